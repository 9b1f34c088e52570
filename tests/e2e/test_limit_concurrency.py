"""--limit-concurrency: beyond the limit, requests get uvicorn's 503 and their connection
closes; requests under way (a streamed body included) and open connections both count."""

import os
import signal
import socket
import subprocess
import sys

import pytest
from engine_server import HERE, PYTHON_DIR, free_port, wait_accepting

WAIT = 20
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, os.path.join(HERE, "apps")]))
ENV.pop("QUARN_LOG", None)


@pytest.fixture
def serve():
    procs = []

    def start(server, limit):
        port = free_port()
        if server == "uvicorn":
            cmd = [sys.executable, "-m", "uvicorn", "--http", "httptools"]
        else:
            cmd = [sys.executable, "-m", "quarn"]
        cmd += ["held_app:app", "--port", str(port), "--limit-concurrency", str(limit),
                "--no-access-log"]
        proc = subprocess.Popen(cmd, env=ENV, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        procs.append(proc)
        wait_accepting(port, proc, WAIT)
        return port

    yield start
    for proc in procs:
        proc.send_signal(signal.SIGINT)
        try:
            proc.communicate(timeout=WAIT)
        finally:
            proc.kill()
            proc.wait()


def open_conn(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    return sock, sock.makefile("rb")


def request(sock, target, headers=""):
    sock.sendall(f"GET {target} HTTP/1.1\r\nhost: x\r\n{headers}\r\n".encode())


def read_head(reader):
    status = reader.readline().decode().rstrip("\r\n")
    headers = {}
    while (line := reader.readline()) not in (b"\r\n", b""):
        name, _, value = line.decode().partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers


def read_body(reader, headers):
    """The body as it was framed: chunked or by length."""
    if headers.get("transfer-encoding") != "chunked":
        return reader.read(int(headers.get("content-length", 0)))
    body = b""
    while size := int(reader.readline(), 16):
        body += reader.read(size)
        reader.readline()
    reader.readline()
    return body


def read_response(reader):
    status, headers = read_head(reader)
    return status, headers, read_body(reader, headers)


WEBSOCKET = ("upgrade: websocket\r\nconnection: Upgrade\r\nsec-websocket-version: 13\r\n"
             "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n")


def refused(port, target="/hello", headers=""):
    """A fresh connection's request: the answer, and whether the server then closed it."""
    sock, reader = open_conn(port)
    with sock:
        request(sock, target, headers)
        status, headers, body = read_response(reader)
        return status, headers, body, reader.read() == b""


def test_the_refusal_is_uvicorns(serve, tmp_path):
    # uvicorn counts the request's own connection against the limit: with 1 it refuses all.
    expected = refused(serve("uvicorn", 1))
    port = serve("quarn", 1)
    sock, reader = open_conn(port)
    with sock:
        request(sock, f"/hold?release={tmp_path / 'go'}")
        assert read_head(reader)[0] == "HTTP/1.1 200 OK"
        status, headers, body, closed = refused(port)
        (tmp_path / "go").touch()
    # uvicorn chunks the body; the framing aside, the answers are the same.
    for h in (expected[1], headers):
        for name in ("date", "server", "content-length", "transfer-encoding"):
            h.pop(name, None)
    assert (status, headers, body, closed) == expected
    assert status == "HTTP/1.1 503 Service Unavailable" and body == b"Service Unavailable"


def test_requests_under_way_and_open_connections_count(serve, tmp_path):
    port = serve("quarn", 2)
    release = tmp_path / "go"
    held = [open_conn(port) for _ in range(2)]
    try:
        heads = []
        for sock, reader in held:
            request(sock, f"/hold?release={release}")
            status, headers = read_head(reader)
            assert status == "HTTP/1.1 200 OK"
            heads.append(headers)
            # The first chunk is out: the request stays under way while its body streams.
            assert reader.readline() == b"5\r\n"
        assert refused(port)[0] == "HTTP/1.1 503 Service Unavailable"
        # A WebSocket handshake too, as uvicorn refuses it.
        assert refused(port, "/ws", WEBSOCKET)[0] == "HTTP/1.1 503 Service Unavailable"

        release.touch()
        for (sock, reader), headers in zip(held, heads):
            assert reader.readline() + reader.readline() == b"held\n\r\n"
            assert read_body(reader, headers) == b"released\n"
            # Once its request has ended, a kept-alive connection is served again...
            request(sock, "/hello")
            assert read_response(reader)[0] == "HTTP/1.1 200 OK"
        # ...but a third connection is one too many while both stay open.
        assert refused(port)[0] == "HTTP/1.1 503 Service Unavailable"
    finally:
        for sock, _ in held:
            sock.close()
