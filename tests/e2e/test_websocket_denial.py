"""WebSocket handshakes answered with the application's own HTTP response (the
"websocket.http.response" extension): status, headers and a streamed body reach the client
as for an HTTP response, the connection ends with it, and messages out of order raise what
uvicorn raises."""

import asyncio
import socket

import httpx
import pytest
import websockets

from engine_server import EngineServer

HANDSHAKE = {"Upgrade": "websocket", "Connection": "Upgrade",
             "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version": "13"}


def serve():
    return EngineServer("ws_denial_app:app", "--route", "GET:/{path:path}")


@pytest.fixture(scope="module")
def server():
    with serve() as server:
        yield server


def raw_exchange(port, path):
    """The whole answer to a handshake, up to the server's close."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: t\r\n".encode() +
                  b"".join(f"{k}: {v}\r\n".encode() for k, v in HANDSHAKE.items()) + b"\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data


@pytest.mark.parametrize("path, status, headers, body", [
    ("/deny", 418, {"x-reason": "teapot", "content-type": "text/plain", "content-length": "11",
                    "connection": "close"}, b"short stout"),
    ("/deny-streamed", 401, {"www-authenticate": "Bearer", "transfer-encoding": "chunked",
                             "connection": "close"}, b"one two three"),
    ("/out-of-order", 409, {"connection": "close"}, b"conflict"),
    # A close before the accept: the server's own 403.
    ("/close-first", 403, {"content-length": "0", "connection": "close"}, b""),
])
def test_denial_response_reaches_the_client(server, path, status, headers, body):
    with httpx.Client() as client:
        response = client.get(server.url + path, headers=HANDSHAKE, timeout=10)
    assert response.status_code == status
    assert {k: response.headers.get(k) for k in headers} == headers
    assert "date" in response.headers
    assert response.content == body
    # The connection ends with the response (the read sees the close, not its time-out).
    raw = raw_exchange(server.port, path)
    assert raw.startswith(b"HTTP/1.1 %d " % status) and raw.count(b"HTTP/1.1") == 1

    async def refused():
        with pytest.raises(websockets.InvalidStatusCode) as caught:
            await websockets.connect(f"ws://127.0.0.1:{server.port}{path}")
        return caught.value.status_code

    assert asyncio.run(asyncio.wait_for(refused(), 30)) == status


def test_scope_offers_the_extension_and_messages_out_of_order_raise():
    with serve() as server:
        check_events(server)


def check_events(server):
    for path in ("/deny", "/out-of-order", "/close-first", "/accept-close"):
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: t\r\n".encode() +
                      b"".join(f"{k}: {v}\r\n".encode() for k, v in HANDSHAKE.items()) + b"\r\n")
            s.recv(65536)
    expected = [
        "EVENT /deny scope asgi={'version': '3.0', 'spec_version': '2.4'} "
        "extensions={'websocket.http.response': {}}",
        "EVENT /deny body-after-end ok",
        "EVENT /deny send-after-denial RuntimeError: Expected ASGI message "
        "'websocket.http.response.body' but got 'websocket.send'.",
        # The handshake never completed: the session is over without a close frame.
        "EVENT /deny then {'type': 'websocket.disconnect', 'code': 1006}",
        "EVENT /out-of-order send-first RuntimeError: Expected ASGI message 'websocket.accept', "
        "'websocket.close', or 'websocket.http.response.start' but got 'websocket.send'.",
        "EVENT /out-of-order body-first RuntimeError: Expected ASGI message 'websocket.accept', "
        "'websocket.close', or 'websocket.http.response.start' but got "
        "'websocket.http.response.body'.",
        "EVENT /out-of-order status-101 RuntimeError: Invalid HTTP status code '101' in response.",
        "EVENT /out-of-order accept-after-start RuntimeError: Expected ASGI message "
        "'websocket.http.response.body' but got 'websocket.accept'.",
        "EVENT /out-of-order close-after-start RuntimeError: Expected ASGI message "
        "'websocket.http.response.body' but got 'websocket.close'.",
        "EVENT /close-first send-after-close RuntimeError: Expected ASGI message "
        "'websocket.http.response.body' but got 'websocket.send'.",
        "EVENT /close-first body-after-close ok",
        "EVENT /accept-close start-after-close RuntimeError: Unexpected ASGI message "
        "'websocket.http.response.start', after sending 'websocket.close' or response already "
        "completed.",
    ]
    for line in expected:
        assert server.wait_for_log(line), server.log()
    log = server.log().splitlines()
    for path in ("/deny ", "/out-of-order ", "/close-first ", "/accept-close "):
        mine = [line for line in expected if line.startswith("EVENT " + path)]
        assert [line for line in log if line in mine] == mine  # in order, each once


def test_an_application_failing_mid_body_cuts_the_response(server):
    head, _, body = raw_exchange(server.port, "/fail-mid-body").partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 503 ")
    assert b"content-length: 100" in head
    assert body == b"partial"  # short of the promised length, then closed
    assert server.wait_for_log("RuntimeError: boom in the denial body")
