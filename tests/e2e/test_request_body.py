"""Request bodies reach the application as they arrive: messages, back-pressure, 100-continue,
the body limit, clients that go away and bodies the application leaves unread."""

import hashlib
import http.client
import json
import os
import socket
import threading
import time

import pytest

from engine_server import EngineServer

LIMIT = 100_000
TOO_LARGE = b'{"detail":"Request body too large"}'


@pytest.fixture(scope="module")
def server():
    with EngineServer("body_app:app") as s:
        yield s


@pytest.fixture(scope="module")
def limited():
    with EngineServer("body_app:app", "--limit-request-body", str(LIMIT)) as s:
        yield s


def post(server, path, body, chunked=False, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout)
    if chunked:
        conn.request("POST", path, body=body, encode_chunked=True, headers={"Transfer-Encoding": "chunked"})
    else:
        conn.request("POST", path, body=body)
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, data


def raw(server, timeout=30):
    return socket.create_connection(("127.0.0.1", server.port), timeout=timeout)


def read_response(sock):
    """One response with a content-length or chunked body: (head text, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        more = sock.recv(65536)
        if not more:
            raise AssertionError(f"connection closed after {data!r}")
        data += more
    head, rest = data.split(b"\r\n\r\n", 1)
    text = head.decode("latin-1")
    headers = {line.split(":", 1)[0].lower(): line.split(":", 1)[1].strip() for line in text.split("\r\n")[1:]}
    if "content-length" in headers:
        length = int(headers["content-length"])
        while len(rest) < length:
            more = sock.recv(65536)
            assert more, "connection closed mid-body"
            rest += more
        return text, rest[:length]
    while not rest.endswith(b"0\r\n\r\n"):
        more = sock.recv(65536)
        assert more, "connection closed mid-body"
        rest += more
    body, pos = b"", 0
    while True:
        end = rest.index(b"\r\n", pos)
        size = int(rest[pos:end], 16)
        if size == 0:
            return text, body
        body += rest[end + 2:end + 2 + size]
        pos = end + 4 + size


def read_until_closed(sock):
    data = b""
    while True:
        try:
            more = sock.recv(65536)
        except ConnectionResetError:
            return data
        if not more:
            return data
        data += more


@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
def test_a_large_body_arrives_as_several_messages_intact(server, chunked):
    payload = os.urandom(1 << 20)
    body = (payload[i:i + 65536] for i in range(0, len(payload), 65536)) if chunked else payload
    status, data = post(server, "/messages", body, chunked=chunked)
    assert status == 200
    view = json.loads(data)
    assert (view["total"], view["sha256"]) == (len(payload), hashlib.sha256(payload).hexdigest())
    flags = [more for _, more in view["messages"]]
    assert len(flags) > 1 and flags[-1] is False and all(flags[:-1]), view["messages"]


def test_a_body_that_came_with_the_head_is_one_message(server):
    status, data = post(server, "/messages", b"hello")
    assert json.loads(data)["messages"] == [[5, False]]
    status, data = post(server, "/messages", b"")
    assert json.loads(data)["messages"] == [[0, False]]


def test_a_message_changed_by_the_application_is_not_given_to_the_next_request(server):
    # An empty body's message is the same every time; each request must still get its own.
    pristine = {"type": "http.request", "body": "", "more_body": False,
                "keys": ["body", "more_body", "type"]}
    for method in ("GET", "POST", "GET", "POST"):
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
        try:
            conn.request(method, "/tamper", body=b"" if method == "POST" else None)
            response = conn.getresponse()
            assert response.status == 200
            assert json.loads(response.read()) == pristine, method
        finally:
            conn.close()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


@pytest.mark.parametrize("way", ["await", "wait_for", "ensure_future", "gather", "create_task"])
@pytest.mark.parametrize("size", [0, 10, 200_000])
def test_every_way_of_awaiting_receive_gets_the_message(server, way, size):
    body = os.urandom(size)
    status, data = post(server, f"/ways?way={way}", body)
    assert status == 200, data
    assert json.loads(data) == {"type": "http.request", "sha256": hashlib.sha256(body).hexdigest()}


def test_a_slow_reader_holds_back_a_huge_upload_in_little_memory():
    size = 1 << 30
    block = b"\0" * (1 << 20)
    # Through the runner, without a body limit: a body far past the default goes through.
    with EngineServer("body_app:app", "--limit-request-body", "0", runner=True) as server:
        pid = server.proc.pid
        before = rss_kib(pid)
        peak = [before]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], rss_kib(pid))
                done.wait(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            with raw(server, timeout=120) as sock:
                sock.sendall(b"POST /slow?delay=0.001 HTTP/1.1\r\nHost: t\r\n"
                             b"Content-Length: %d\r\n\r\n" % size)
                for _ in range(size // len(block)):
                    sock.sendall(block)
                head, body = read_response(sock)
        finally:
            done.set()
            sampler.join()
        assert head.startswith("HTTP/1.1 200"), (head, body)
        assert json.loads(body)["total"] == size
        # Nothing near the body's size was ever held.
        assert peak[0] - before < 64 * 1024, (before, peak[0])


@pytest.mark.parametrize("path, continued", [("/messages", True), ("/ignore", False)])
def test_100_continue_goes_out_only_when_the_app_reads(server, path, continued):
    with raw(server) as sock:
        sock.sendall(f"POST {path} HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n"
                     "Expect: 100-continue\r\n\r\n".encode())
        if continued:
            interim = sock.recv(25)
            assert interim == b"HTTP/1.1 100 Continue\r\n\r\n"
            sock.sendall(b"hello")
            head, body = read_response(sock)
            assert json.loads(body)["total"] == 5
        else:
            head, body = read_response(sock)
            assert body == b"ignored"
            assert "100 Continue" not in head
        assert head.startswith("HTTP/1.1 200"), head


def test_a_client_gone_mid_body_is_a_disconnect_for_the_app(server):
    with raw(server) as sock:
        sock.sendall(b"POST /watch HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n")
        sock.sendall(b"x" * 200_000)
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    conn.request("GET", "/watch")
    seen = json.loads(conn.getresponse().read())
    assert seen[-1] == "http.disconnect" and set(seen[:-1]) <= {"http.request"}, seen


@pytest.mark.parametrize("request_bytes", [
    b"POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + b"a" * 100000,
    b"POST /ignore HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
    + b"4000\r\n" + b"b" * 0x4000 + b"\r\n" + b"12\r\nGET / HTTP/1.1\r\n\r\n\r\n0\r\n\r\n",
], ids=["content-length", "chunked"])
def test_an_unread_body_is_never_read_as_the_next_request(server, request_bytes):
    with raw(server) as sock:
        sock.sendall(request_bytes)
        head, body = read_response(sock)
        assert head.startswith("HTTP/1.1 200") and body == b"ignored"
        sock.sendall(b"POST /messages HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc")
        head, body = read_response(sock)
        assert json.loads(body)["messages"] == [[3, False]]


def test_a_large_unread_body_closes_the_connection_after_the_answer(server):
    with raw(server) as sock:
        sock.sendall(b"POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 50000000\r\n\r\n")
        sender = threading.Thread(target=lambda: _send_quietly(sock, b"c" * 4_000_000))
        sender.start()
        head, body = read_response(sock)
        assert head.startswith("HTTP/1.1 200") and body == b"ignored"
        assert read_until_closed(sock) == b""
        sender.join()


def _send_quietly(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass  # the server closed: expected


def test_a_declared_length_past_the_limit_is_refused_before_the_app(limited):
    with raw(limited) as sock:
        sock.sendall(b"POST /messages HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % (LIMIT + 1))
        head, body = read_response(sock)  # without a byte of the body sent
        assert head.startswith("HTTP/1.1 413") and body == TOO_LARGE
        assert "content-type: application/json" in head.lower()
        assert read_until_closed(sock) == b""
    assert post(limited, "/messages", b"z" * LIMIT)[0] == 200  # up to the limit is fine


def test_a_chunked_body_past_the_limit_before_the_response_is_a_413(limited):
    with raw(limited) as sock:
        sock.sendall(b"POST /messages HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n")
        for _ in range(LIMIT // 10_000 + 1):
            _send_quietly(sock, b"%x\r\n%s\r\n" % (10_000, b"d" * 10_000))
        head, body = read_response(sock)
        assert head.startswith("HTTP/1.1 413") and body == TOO_LARGE
        assert read_until_closed(sock) == b""


def test_a_body_past_the_limit_after_the_response_began_ends_the_request(limited):
    with raw(limited) as sock:
        sock.sendall(b"POST /early HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n")
        for _ in range(LIMIT // 10_000 + 1):
            _send_quietly(sock, b"%x\r\n%s\r\n" % (10_000, b"e" * 10_000))
        head, body = read_response(sock)
        assert head.startswith("HTTP/1.1 200"), head
        assert body.startswith(b"started\nhttp.disconnect "), body
        assert read_until_closed(sock) == b""
