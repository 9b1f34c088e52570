"""Which requests the engine answers itself and which reach the application, and the paths
the application sees. Every expected answer is what the application gives under a Python
ASGI server."""

import http.client
import json
import socket

import pytest

from engine_server import EngineServer

NOT_FOUND = b'{"detail":"Not Found"}'
NOT_ALLOWED = b'{"detail":"Method Not Allowed"}'
WELCOME = b'{"message": "Welcome to Quarn!"}'


def request(server, method, path, headers=None, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.request(method, path, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data


@pytest.fixture(scope="module")
def paths_server():
    with EngineServer("routing_app:app") as server:
        yield server


# (method, path, status, body or None, headers that must be present)
PATH_CASES = [
    ("GET", "/json", 200, b'{"hello":"world"}', {}),
    # A route exists for the path, not for the method: the application's 405.
    ("POST", "/json", 405, NOT_ALLOWED, {"allow": "GET"}),
    ("HEAD", "/json", 405, b"", {"allow": "GET", "content-length": "31"}),
    ("OPTIONS", "/json", 405, NOT_ALLOWED, {"allow": "GET"}),
    ("DELETE", "/submit", 405, NOT_ALLOWED, {"allow": "POST"}),
    # Methods outside the nine keep their name.
    ("PURGE", "/any", 200, b'{"method":"PURGE"}', {}),
    ("PURGE", "/json", 405, NOT_ALLOWED, {"allow": "GET"}),
    ("PROPFIND", "/items/x", 405, NOT_ALLOWED, {"allow": "GET"}),
    # No route for the path: the engine's own 404, the same bytes the application sends.
    ("GET", "/nothing/here", 404, NOT_FOUND, {"content-type": "application/json"}),
    ("PURGE", "/nothing", 404, NOT_FOUND, {}),
    ("GET", "/api/v1/hello", 200, WELCOME, {}),
    # Paths are percent-decoded for routing and for the application; raw_path is as sent.
    ("GET", "/items/a%20b", 200, b'{"item":"a b","path":"/items/a b","raw":"/items/a%20b"}', {}),
    ("GET", "/items/caf%C3%A9", 200,
     '{"item":"café","path":"/items/café","raw":"/items/caf%C3%A9"}'.encode(), {}),
    ("GET", "/caf%C3%A9", 200, b'{"cafe":true}', {}),
    ("GET", "/files/", 200, b'{"file_path":""}', {}),
    ("GET", "/files/a/b%2Fc", 200, b'{"file_path":"a/b/c"}', {}),
    ("GET", "/raw/x%20y?q=1", 200,
     repr({"path": "/x y", "raw_path": b"/raw/x%20y", "root_path": "/raw", "method": "GET"}).encode(),
     {}),
]


@pytest.mark.parametrize("method,path,status,body,headers", PATH_CASES,
                         ids=[f"{c[0]} {c[1]}" for c in PATH_CASES])
def test_answers_and_paths(paths_server, method, path, status, body, headers):
    got_status, got_headers, got_body = request(paths_server, method, path)
    assert got_status == status
    if body is not None:
        assert got_body == body
    for name, value in headers.items():
        assert got_headers.get(name) == value, name


def test_cors_preflight_and_unknown_paths_reach_the_middleware():
    with EngineServer("routing_app:cors_app") as server:
        preflight = {"Origin": "https://front.example", "Access-Control-Request-Method": "POST",
                     "Access-Control-Request-Headers": "x-token"}
        for path in ("/data", "/anywhere"):
            status, headers, body = request(server, "OPTIONS", path, preflight)
            assert (status, body) == (200, b"OK"), path
            assert headers["access-control-allow-origin"] == "https://front.example"
            assert "POST" in headers["access-control-allow-methods"]
        status, headers, body = request(server, "GET", "/missing", {"Origin": "https://front.example"})
        assert (status, body) == (404, NOT_FOUND)
        assert headers["access-control-allow-origin"] == "https://front.example"
        assert "Every request goes to the application: it has middleware of its own" in server.log()


@pytest.mark.parametrize("target,method,path,status,body", [
    ("routing_app:custom_404_app", "GET", "/missing", 404, b"custom 404"),
    ("routing_app:custom_404_app", "POST", "/here", 405, b"custom 405"),
    ("routing_app:own_hello_app", "GET", "/api/v1/hello", 200, b'{"own":"hello"}'),
    ("routing_app:starlette_app", "GET", "/missing", 404, b"Not Found"),
    ("routing_app:mid_segment_app", "GET", "/docs/readme.txt", 200, b'{"name":"readme"}'),
])
def test_applications_that_answer_for_themselves(target, method, path, status, body):
    with EngineServer(target) as server:
        got_status, _, got_body = request(server, method, path)
        assert (got_status, got_body) == (status, body)


def handshake(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
                     .encode())
        return sock.recv(4096).split(b"\r\n", 1)[0]


def test_websocket_handshake_without_a_route_is_forbidden(paths_server):
    assert handshake(paths_server.port, "/no-such-socket") == b"HTTP/1.1 403 Forbidden"
