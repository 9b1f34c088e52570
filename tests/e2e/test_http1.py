"""The native HTTP/1.1 server driven by real clients over 127.0.0.1."""

import http
import http.client
import socket
import struct
import subprocess
import time
import types

import pytest

from engine_server import EngineServer
from native_server import NativeServer


def raw(server, data, timeout=5):
    """Sends bytes on a fresh connection and returns everything until the server closes."""
    with socket.create_connection((server.host, server.port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def curl(*args):
    result = subprocess.run(
        ["curl", "-sS", "--max-time", "10", *args], capture_output=True, timeout=20
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_curl_fixed_answer_and_native_404(native_server):
    out = curl("-i", native_server.url + "/hello")
    head, body = out.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"\r\ncontent-length: 5" in head and b"\r\ndate: " in head
    assert body == b"hello"

    out = curl("-i", native_server.url + "/missing?x=1")
    head, body = out.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 404 Not Found\r\n")
    assert b"\r\ncontent-type: application/json" in head
    assert b"\r\ncontent-length: 22" in head
    assert body == b'{"detail":"Not Found"}'
    # A route registered only for GET answers POST with the same 404.
    assert curl("-X", "POST", native_server.url + "/hello") == b'{"detail":"Not Found"}'


def test_keep_alive_serves_many_requests_on_one_connection(native_server):
    conn = http.client.HTTPConnection(native_server.host, native_server.port, timeout=5)
    ports = set()
    for i in range(20):
        conn.request("POST", "/echo", body=f"body-{i}".encode())
        resp = conn.getresponse()
        assert resp.status == 200 and resp.read() == f"body-{i}".encode()
        ports.add(conn.sock.getsockname()[1])
        conn.request("HEAD", "/hello")  # HEAD is a method of its own: no route
        resp = conn.getresponse()
        assert resp.status == 404
        assert resp.getheader("content-length") == "22" and resp.read() == b""
        conn.request("GET", "/missing")
        assert conn.getresponse().read() == b'{"detail":"Not Found"}'
    assert len(ports) == 1, "every request went over the same connection"
    conn.close()


def test_pipelined_requests_are_answered_in_order(native_server):
    requests = (
        b"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\none"
        b"GET /missing HTTP/1.1\r\nHost: t\r\n\r\n"
        b"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n2\r\n!!\r\n0\r\n\r\n"
        b"GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
    )
    reply = raw(native_server, requests)
    bodies = []
    rest = reply
    while rest:
        head, rest = rest.split(b"\r\n\r\n", 1)
        length = int([h for h in head.split(b"\r\n") if h.lower().startswith(b"content-length:")][0].split(b":")[1])
        bodies.append((head.split(b"\r\n")[0], rest[:length]))
        rest = rest[length:]
    assert bodies == [
        (b"HTTP/1.1 200 OK", b"one"),
        (b"HTTP/1.1 404 Not Found", b'{"detail":"Not Found"}'),
        (b"HTTP/1.1 200 OK", b"two!!"),
        (b"HTTP/1.1 200 OK", b"hello"),
    ]


def test_handler_sees_method_path_params_and_addresses(native_server):
    conn = http.client.HTTPConnection(native_server.host, native_server.port, timeout=5)
    # A method outside the nine has no route of its own: never served as GET.
    conn.request("PROPFIND", "/info/x/a/b/?q=1")
    resp = conn.getresponse()
    assert resp.status == 404 and resp.read() == b'{"detail":"Not Found"}'
    conn.request("GET", "/info/x/a/b/?q=1")
    info = dict(line.split("=", 1) for line in conn.getresponse().read().decode().splitlines())
    local_port = conn.sock.getsockname()[1]
    assert info["method"] == "GET" and info["raw_method"] == "GET"
    assert info["path"] == "/info/x/a/b/" and info["target"] == "/info/x/a/b/?q=1"
    assert info["param:a"] == "x@5" and info["param:rest"] == "a/b@7"
    assert info["remote"] == f"127.0.0.1:{local_port}"
    assert info["local"] == f"127.0.0.1:{native_server.port}"


def test_large_bodies_both_ways(native_server, tmp_path):
    payload = bytes(range(256)) * 12000  # ~3 MB; curl sends it with Expect: 100-continue
    path = tmp_path / "payload"
    path.write_bytes(payload)
    assert curl("--data-binary", f"@{path}", native_server.url + "/echo") == payload

    conn = http.client.HTTPConnection(native_server.host, native_server.port, timeout=10)
    conn.request("POST", "/echo", body=iter([payload[:1000], payload[1000:]]), encode_chunked=True,
                 headers={"Transfer-Encoding": "chunked"})
    assert conn.getresponse().read() == payload


def test_streamed_response_arrives_complete_and_in_order(native_server):
    conn = http.client.HTTPConnection(native_server.host, native_server.port, timeout=10)
    conn.request("GET", "/stream/5000")
    resp = conn.getresponse()
    assert resp.getheader("transfer-encoding") == "chunked"
    assert resp.read().decode() == "".join(f"chunk-{i}\n" for i in range(5000))
    # HTTP/1.0 has no chunked encoding: the body ends with the connection.
    reply = raw(native_server, b"GET /stream/3 HTTP/1.0\r\n\r\n")
    head, body = reply.split(b"\r\n\r\n", 1)
    assert b"connection: close" in head.lower() and b"transfer-encoding" not in head.lower()
    assert body == b"chunk-0\nchunk-1\nchunk-2\n"


def test_an_aborted_body_closes_the_connection_without_the_final_chunk(native_server):
    reply = raw(native_server, b"GET /aborted/3 HTTP/1.1\r\nHost: x\r\n\r\n")
    head, body = reply.split(b"\r\n\r\n", 1)
    assert b"transfer-encoding: chunked" in head.lower()
    assert b"chunk-2\n" in body and not body.endswith(b"0\r\n\r\n")
    conn = http.client.HTTPConnection(native_server.host, native_server.port, timeout=10)
    conn.request("GET", "/aborted/3")
    with pytest.raises(http.client.IncompleteRead):
        conn.getresponse().read()
    assert "Connection error for" not in native_server.log()


def test_a_client_that_stops_reading_holds_the_producer(native_server):
    def produced():
        conn = http.client.HTTPConnection(native_server.host, native_server.port, timeout=5)
        conn.request("GET", "/produced")
        return int(conn.getresponse().read())

    stalled = socket.create_connection((native_server.host, native_server.port))
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.sendall(b"GET /endless HTTP/1.1\r\nHost: t\r\n\r\n")
    # Socket buffers fill, then the server stops pulling and the bounded channel stops the
    # producer: the count settles instead of growing without bound.
    previous, deadline = -1, time.monotonic() + 20
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = produced()
        if now == previous and now > 0:
            break
        previous = now
    else:
        pytest.fail(f"the producer never stopped ({previous} chunks)")
    time.sleep(0.5)
    assert produced() == now
    stalled.close()


INVALID = (b"text/plain; charset=utf-8", b"Invalid HTTP request received.")
NOTHING = (None, b"")


@pytest.mark.parametrize(
    "request_bytes, status_line, content",
    [
        (b"GARBAGE\r\n\r\n", b"400 Bad Request", INVALID),
        (b"GET / HTTP/1.1\r\nBad Header\r\n\r\n", b"400 Bad Request", INVALID),
        (b"GET / HTTP/3.0\r\nHost: t\r\n\r\n", b"505 HTTP Version Not Supported", NOTHING),
        (b"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n",
         b"431 Request Header Fields Too Large", NOTHING),
        (b"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999\r\n\r\n",
         b"413 Request Entity Too Large", (b"application/json", b'{"detail":"Request body too large"}')),
    ],
)
def test_bad_requests_are_answered_and_logged(native_server, request_bytes, status_line, content):
    content_type, body = content
    reply = raw(native_server, request_bytes)
    head, _, rest = reply.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    assert lines[0] == b"HTTP/1.1 " + status_line, reply[:100]
    headers = dict(line.lower().split(b": ", 1) for line in lines[1:])
    assert headers[b"connection"] == b"close"
    assert headers[b"content-length"] == str(len(body)).encode()
    assert headers.get(b"content-type") == content_type
    assert rest == body
    assert native_server.wait_for_log("WARN quarn_core::connection: Connection error for 127.0.0.1:")


def test_status_lines_carry_the_standard_phrase_or_none():
    # Python's own list of phrases is what clients of Python servers see.
    cases = [(s.value, s.phrase.encode()) for s in http.HTTPStatus if s.value != 101]
    cases += [(code, b"") for code in (199, 209, 299, 419, 420, 499, 599, 600, 999)]
    with EngineServer("raw_app:app", "--route", "GET:/{path:path}") as server:
        address = types.SimpleNamespace(host="127.0.0.1", port=server.port)
        for code, phrase in cases:
            reply = raw(address, b"GET /status/%d HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n" % code)
            assert reply.split(b"\r\n", 1)[0] == b"HTTP/1.1 %d %s" % (code, phrase)


def test_http2_preface_without_http2_ends_the_connection(native_server):
    reply = raw(native_server, b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
    assert reply == b""
    assert native_server.wait_for_log("HTTP/2 connection preface received but HTTP/2 is not enabled")


def test_a_reset_is_logged_at_trace_only(native_server):
    s = socket.create_connection((native_server.host, native_server.port))
    s.sendall(b"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\npartial")
    assert native_server.wait_for_log("Route matched: POST /echo")  # reading the body now
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()  # RST
    assert native_server.wait_for_log("TRACE quarn_core::connection: Connection closed by peer 127.0.0.1:")
    assert "Connection error for" not in native_server.log()


def test_upgrade_hands_over_the_raw_connection_with_early_bytes(native_server):
    with socket.create_connection((native_server.host, native_server.port), timeout=5) as s:
        s.sendall(b"GET /upgrade HTTP/1.1\r\nHost: t\r\nConnection: upgrade\r\nUpgrade: echo\r\n\r\nearly")
        got = b""
        while b"early" not in got:
            got += s.recv(4096)
        head, rest = got.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101 Switching Protocols\r\n")
        assert b"content-length" not in head.lower() and b"transfer-encoding" not in head.lower()
        assert rest == b"early"
        s.sendall(b"ping")
        assert s.recv(4096) == b"ping"


def test_max_connections():
    with NativeServer("--max-connections", "2") as server:
        clients = []
        for _ in range(2):
            c = http.client.HTTPConnection(server.host, server.port, timeout=5)
            c.request("GET", "/hello")
            assert c.getresponse().read() == b"hello"
            clients.append(c)
        third = socket.create_connection((server.host, server.port), timeout=5)
        third_port = third.getsockname()[1]
        third.sendall(b"GET /hello HTTP/1.1\r\nHost: t\r\n\r\n")
        try:
            assert third.recv(100) == b""
        except ConnectionResetError:
            pass
        third.close()
        assert server.wait_for_log(f"WARN quarn_core::server: Max connections reached, rejecting 127.0.0.1:{third_port}")
        clients[0].close()
        deadline = time.monotonic() + 5
        while True:  # the server notices the close asynchronously
            try:
                assert raw(server, b"GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n").endswith(b"hello")
                break
            except (AssertionError, ConnectionResetError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        clients[1].close()


def test_inherited_descriptor_and_shutdown_sequence():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    port = listener.getsockname()[1]
    with NativeServer("--fd", str(listener.fileno()), pass_fds=(listener.fileno(),)) as server:
        listener.close()
        assert (server.host, server.port) == ("127.0.0.1", port)
        assert curl(f"http://127.0.0.1:{port}/hello") == b"hello"
        assert server.stop() == 0
        log = server.log()
    shutdown = log.index("INFO quarn_core::server: Shutdown signal received, draining connections...")
    assert log.index("INFO quarn_core::server: Server shutdown complete") > shutdown
