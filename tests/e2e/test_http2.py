"""The native server speaking HTTP/2 with prior knowledge, driven by curl and python h2."""

import os
import socket
import subprocess
import time
import zlib

import h2.config
import h2.errors
import h2.connection
import h2.errors
import h2.events
import pytest

from native_server import BINARY, NativeServer


class Server(NativeServer):
    """The native server with HTTP/2 on, on the port the kernel gave it."""

    def __init__(self, *args):
        super().__init__("--http2", *args, log="quarn_core=debug,info")


@pytest.fixture
def server(request):
    if not os.path.exists(BINARY):
        pytest.fail(f"{BINARY} is not built")
    with Server(*getattr(request, "param", ())) as s:
        yield s


def curl(*args):
    result = subprocess.run(
        ["curl", "-sS", "--http2-prior-knowledge", "--max-time", "20", *args],
        capture_output=True, timeout=30,
    )
    assert result.returncode == 0, result.stderr
    return result


class Client:
    """A minimal h2 client: requests go out at once, answers are collected per stream."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        config = h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(config=config)
        self.conn.initiate_connection()
        self.flush()
        self.status, self.headers, self.bodies, self.ended, self.resets = {}, {}, {}, set(), {}

    def close(self):
        self.sock.close()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request(self, method, path, body=None, headers=(), end=True):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(
            sid,
            [(":method", method), (":path", path), (":scheme", "http"),
             (":authority", "127.0.0.1"), *headers],
            end_stream=body is None and end,
        )
        self.flush()
        if body is not None:
            self.send_body(sid, body)
        return sid

    def send_body(self, sid, body, end=True):
        view, pos = memoryview(body), 0
        while pos < len(body):
            room = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if room <= 0:
                self.pump()  # until the server opens the window again
                continue
            self.conn.send_data(sid, view[pos:pos + room].tobytes())
            pos += room
            self.flush()
        if end:
            self.conn.end_stream(sid)
            self.flush()

    def pump(self):
        data = self.sock.recv(65536)
        assert data, "server closed the connection"
        for event in self.conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                headers = dict(event.headers)
                self.status[event.stream_id] = int(headers.pop(":status"))
                self.headers[event.stream_id] = headers
            elif isinstance(event, h2.events.DataReceived):
                self.bodies.setdefault(event.stream_id, bytearray()).extend(event.data)
                # Credit goes back only as data is taken, as a real client does.
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                self.ended.add(event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                self.resets[event.stream_id] = event.error_code
        self.flush()

    def wait(self, *sids, timeout=20):
        deadline = time.monotonic() + timeout
        while not all(s in self.ended or s in self.resets for s in sids):
            assert time.monotonic() < deadline, "no complete answer in time"
            self.pump()
        return [(self.status.get(s), self.headers.get(s, {}), bytes(self.bodies.get(s, b""))) for s in sids]


@pytest.fixture
def client(server):
    c = Client(server.port)
    yield c
    c.close()


def stream_body(n):
    return "".join(f"chunk-{i}\n" for i in range(n)).encode()


def test_curl_get_hello(server):
    result = curl("-v", server.url + "/hello")
    assert result.stdout == b"hello"
    assert b"< HTTP/2 200" in result.stderr
    assert b"< content-length: 5" in result.stderr and b"< date: " in result.stderr


def test_unknown_path_is_a_json_404(server):
    result = curl("-i", server.url + "/missing")
    head, body = result.stdout.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/2 404")
    assert b"\r\ncontent-type: application/json" in head
    assert body == b'{"detail":"Not Found"}'


def test_stream_arrives_complete_and_in_order(server):
    assert curl(server.url + "/stream/500").stdout == stream_body(500)


def test_an_aborted_body_resets_its_stream_and_spares_the_others(client):
    aborted, whole = client.request("GET", "/aborted/3"), client.request("GET", "/stream/3")
    [_, (status, _, body)] = client.wait(aborted, whole)
    assert client.resets.get(aborted) == h2.errors.ErrorCodes.INTERNAL_ERROR
    assert aborted not in client.ended
    # What was produced before the abort still goes out, then the reset instead of the end.
    assert client.status[aborted] == 200 and bytes(client.bodies[aborted]) == stream_body(3)
    assert (status, body) == (200, stream_body(3))


def test_info_shows_method_path_and_params(server):
    lines = curl(server.url + "/info/x/a/b?q=1").stdout.decode().splitlines()
    for expected in ("method=GET", "path=/info/x/a/b", "target=/info/x/a/b?q=1",
                     "param:a=x@5", "param:rest=a/b@7"):
        assert expected in lines


def test_large_echo_crosses_many_windows(client):
    # 3 MB up against 1 MiB receive windows, and back against h2's 64 KiB default window.
    body = os.urandom(3 * 1024 * 1024)
    sid = client.request("POST", "/echo", body=body)
    [(status, _, echoed)] = client.wait(sid)
    assert status == 200 and echoed == body


def test_concurrent_streams_on_one_connection(client):
    paths = ["/stream/50" if i % 2 else "/hello" for i in range(20)]
    sids = [client.request("GET", p) for p in paths]
    answers = client.wait(*sids)
    for path, (status, _, body) in zip(paths, answers):
        assert status == 200
        assert body == (stream_body(50) if path == "/stream/50" else b"hello")


def test_head_has_length_but_no_body(client):
    # HEAD is a method of its own: no route, so the 404 without its body.
    [(status, headers, body)] = client.wait(client.request("HEAD", "/hello"))
    assert status == 404 and headers["content-length"] == "22" and body == b""


def test_oversized_requests_are_refused_without_the_handler(client):
    big_body = client.request("POST", "/echo", headers=[("content-length", str(10**12))], end=False)
    big_head = client.request("GET", "/hello", headers=[("x-big", "a" * 20000)])
    [(body_status, _, _), (head_status, _, _)] = client.wait(big_body, big_head)
    assert (body_status, head_status) == (413, 431)
    # The connection still serves.
    assert client.wait(client.request("GET", "/hello"))[0][2] == b"hello"


def fed(body):
    """The /fed answer: chunks, bytes, Adler-32 and how the body ended."""
    fields = body.decode().split()
    return int(fields[0][7:]), int(fields[1][6:]), int(fields[2][8:]), fields[3]


@pytest.mark.parametrize("delay_ms", [0, 1], ids=["prompt", "slow"])
def test_a_fed_body_crosses_many_windows_intact(client, delay_ms):
    # Three times the windows: the client can only finish as the consumer takes chunks.
    payload = os.urandom(3 * 1024 * 1024)
    [(status, _, body)] = client.wait(client.request("POST", f"/fed?delay_ms={delay_ms}", body=payload))
    chunks, size, adler, outcome = fed(body)
    assert (status, size, adler, outcome) == (200, len(payload), zlib.adler32(payload), "complete")
    assert chunks > 1


LIMIT = 100_000
TOO_LARGE = b'{"detail":"Request body too large"}'


@pytest.mark.parametrize("server", [("--limit-request-body", str(LIMIT))], indirect=True)
@pytest.mark.parametrize("declared", [True, False], ids=["declared", "undeclared"])
def test_a_body_past_the_limit_is_a_json_413(client, declared):
    headers = [("content-length", str(LIMIT + 1))] if declared else []
    sid = client.request("POST", "/fed", headers=headers, end=False)
    if not declared:
        client.send_body(sid, b"x" * (LIMIT + 1), end=False)
    [(status, headers, body)] = client.wait(sid)
    assert (status, headers["content-type"], body) == (413, "application/json", TOO_LARGE)
    # Up to the limit is fine, and the connection still serves.
    [(status, _, body)] = client.wait(client.request("POST", "/fed", body=b"y" * LIMIT))
    assert (status, fed(body)[1:2]) == (200, (LIMIT,))


@pytest.mark.parametrize("server", [("--limit-request-body", str(LIMIT))], indirect=True)
def test_a_body_past_the_limit_after_the_response_began_resets_the_stream(client):
    sid = client.request("POST", "/fed?early=1", end=False)
    while sid not in client.status:
        client.pump()  # the response has begun
    client.send_body(sid, b"x" * (LIMIT + 1), end=False)
    client.wait(sid)
    assert client.resets.get(sid) == h2.errors.ErrorCodes.CANCEL
    [(status, _, body)] = client.wait(client.request("POST", "/fed", body=b"y" * 10))
    assert (status, fed(body)[3]) == (200, "complete")


def test_a_reset_stream_leaves_the_connection_usable(client):
    endless = client.request("GET", "/endless")
    while endless not in client.bodies:
        client.pump()
    client.conn.reset_stream(endless)
    client.flush()
    assert client.wait(client.request("GET", "/hello"))[0][2] == b"hello"


def test_http1_client_is_closed_and_logged(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
        reply = b""
        try:
            while chunk := s.recv(65536):
                reply += chunk
        except ConnectionResetError:
            pass
    assert b"HTTP/1.1" not in reply
    assert server.wait_for_log("WARN quarn_core::connection: Connection error for 127.0.0.1:")
    assert "HTTP/2 connection preface expected but not received" in server.log()
