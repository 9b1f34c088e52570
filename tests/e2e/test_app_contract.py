"""What applications written for current Starlette and FastAPI rely on the server for:
lifespan state, root_path inside path, no path_params of the server's own, the built-in
greeting only where the engine's 404 is the application's, and an unread request body."""

import asyncio
import json
import socket

import httpx
import pytest
import websockets

from engine_server import EngineServer


def test_lifespan_state_reaches_every_request_as_a_shallow_copy():
    with EngineServer("contract_app:state_app", "--route", "GET:/state", "--route", "GET:/ws") as server:
        with httpx.Client(base_url=server.url) as client:
            first = client.get("/state")
            second = client.get("/state")
        assert first.status_code == 200, first.text
        assert first.json() == {"pool": ["connection"], "name": "from lifespan"}
        # The name a request set stays its own; the list is the lifespan's own object.
        assert second.json() == {"pool": ["connection", "shared"], "name": "from lifespan"}

        async def greeting():
            async with websockets.connect(f"ws://127.0.0.1:{server.port}/ws") as ws:
                return json.loads(await ws.recv())

        assert asyncio.run(greeting()) == {"name": "from lifespan"}


def test_root_path_leads_path_and_raw_path_and_the_access_line(tmp_path):
    with EngineServer("scope_app:app", "--root-path", "/api", runner=True) as server:
        view = httpx.post(f"{server.url}/items/%37?x=1", content=b"abc").json()
        assert (view["root_path"], view["path"]) == ("/api", "/api/items/7")
        assert view["raw_path"] == "/api/items/%37"
        assert server.wait_for_log('"POST /api/items/7?x=1 HTTP/1.1" 200 OK')


@pytest.mark.parametrize("path, endpoint, params", [
    ("/orgs/acme/billing", "billing", {"org": "acme"}),
    ("/orgs/acme/members", "section", {"slug": "acme", "section": "members"}),
    ("/things/7", "by_id", {"id": 7}),
    ("/things/seven", "by_slug", {"slug": "seven"}),
])
def test_each_route_gets_only_its_own_parameters(path, endpoint, params):
    with EngineServer("contract_app:params_app") as server:
        answer = httpx.get(server.url + path)
        assert answer.status_code == 200, answer.text
        assert answer.json() == {"params": params, "route": endpoint,
                                 "url": server.url + path}


GREETING = {"message": "Welcome to Quarn!"}


@pytest.mark.parametrize("app, runner, host, status, body", [
    # FastAPI's stock 404 and no route of its own: the engine's greeting.
    ("contract_app:stock_fastapi", False, "example.com", 200, GREETING),
    # Its own middleware must see the request: here it refuses the host.
    ("contract_app:guarded_fastapi", False, "other.org", 400, "Invalid host header"),
    ("contract_app:guarded_fastapi", False, "example.com", 404, {"detail": "Not Found"}),
    # A plain ASGI application gets every path, this one too.
    ("raw_app:app", True, "example.com", 200, "[('path', 'api/v1/hello')]"),
])
def test_the_built_in_greeting_only_where_the_engine_404_is_the_apps(app, runner, host, status, body):
    with EngineServer(app, runner=runner) as server:
        answer = httpx.get(f"{server.url}/api/v1/hello", headers={"host": host})
        assert answer.status_code == status
        assert (answer.json() if isinstance(body, dict) else answer.text) == body


def exchange(sock, request):
    """Sends `request` and reads one response: (head, body)."""
    sock.sendall(request)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        assert chunk, data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    while len(body) < 2:
        body += sock.recv(65536)
    return head.decode().lower(), body


@pytest.mark.parametrize("framing, size, kept", [
    ("length", 200 * 1024, True),        # skipped after the response: the connection goes on
    ("length", 2 * 1024 * 1024, False),  # too much to skip: the response says close
    ("chunked", 1024, True),             # the rest is not known: skipped after the response
])
def test_an_unread_body_is_skipped_or_the_response_says_close(framing, size, kept):
    with EngineServer("contract_app:unread_body", "--route", "POST:/upload", "--route", "GET:/next") as server:
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
            if framing == "length":
                head = f"POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: {size}\r\n\r\n".encode()
                sock.sendall(head + b"x" * 1024)  # the rest follows the response
            else:
                sock.sendall(b"POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                             b"400\r\n" + b"x" * 1024 + b"\r\n")
            response, _ = exchange(sock, b"")
            assert response.startswith("http/1.1 200")
            assert ("connection: close" not in response) == kept, response
            try:
                if framing == "length":
                    sock.sendall(b"x" * (size - 1024))
                else:
                    sock.sendall(b"0\r\n\r\n")
                if kept:
                    response, body = exchange(sock, b"GET /next HTTP/1.1\r\nHost: t\r\n\r\n")
                    assert response.startswith("http/1.1 200") and body == b"ok"
            except (BrokenPipeError, ConnectionResetError):
                assert not kept
