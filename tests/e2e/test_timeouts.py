"""Waits on slow or silent HTTP/1 clients: the keep-alive, request head and request body
time-outs. Deadlines are swept once a second, so a time-out fires up to a second late;
the waits below allow for that and wait for the event, not for a fixed time."""

import csv
import shutil
import socket
import subprocess
import time

import pytest

from engine_server import EngineServer
from native_server import NativeServer

EVENT_WAIT = 10

# Short limits for the native server, in milliseconds.
SHORT = ["--keep-alive-ms", "500", "--head-timeout-ms", "1500", "--body-timeout-ms", "1000"]


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=EVENT_WAIT)


def read_until_closed(sock, timeout=EVENT_WAIT):
    sock.settimeout(timeout)
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


def hello(sock):
    sock.sendall(b"GET /hello HTTP/1.1\r\nhost: x\r\n\r\n")
    sock.settimeout(EVENT_WAIT)
    data = b""
    while not data.endswith(b"hello"):
        chunk = sock.recv(65536)
        assert chunk, data
        data += chunk
    assert data.startswith(b"HTTP/1.1 200 ")


def still_open_after(sock, seconds):
    """True when the server neither answered nor closed within `seconds`."""
    sock.settimeout(seconds)
    try:
        sock.recv(1)
    except TimeoutError:
        return True
    return False


@pytest.mark.parametrize("case, send, answer", [
    # Kept alive after one answer, then silent: closed without a word.
    ("idle keep-alive", None, b""),
    # Connected and silent from the start: closed without a word.
    ("silent new connection", b"", b""),
    # A head cut short: 408, then the close.
    ("partial head", b"GET /hello HTTP/1.1\r\nhost: x\r\n", b"HTTP/1.1 408 Request Timeout\r\n"),
    # A body that stops coming: 408 (no response had begun), then the close.
    ("stalled body", b"POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 100\r\n\r\nten bytes.",
     b"HTTP/1.1 408 Request Timeout\r\n"),
])
def test_a_silent_client_loses_its_connection(case, send, answer):
    with NativeServer(*SHORT) as server:
        sock = connect(server.port)
        if send is None:
            hello(sock)
        else:
            sock.sendall(send)
        got = read_until_closed(sock)
        assert got.startswith(answer) if answer else got == b"", got
        if answer:
            assert b"\r\nconnection: close\r\n" in got
        sock.close()


def test_the_head_time_out_runs_from_the_first_byte_and_a_dribble_does_not_extend_it():
    # Keep-alive 0.5 s, head 1.5 s: a second request begun at once is not cut at 0.5 s...
    with NativeServer(*SHORT) as server:
        sock = connect(server.port)
        hello(sock)
        sock.sendall(b"GET /hello HTTP/1.1\r\n")
        started = time.monotonic()
        assert still_open_after(sock, 1.2)  # past the keep-alive time-out and its sweep
        # ...and a byte now and then does not keep it alive past the head time-out.
        dribbled = 0
        sock.settimeout(0.2)
        while True:
            try:
                first = sock.recv(65536)
                break
            except TimeoutError:
                sock.sendall(b"x")
                dribbled += 1
                assert time.monotonic() - started < EVENT_WAIT
        assert first.startswith(b"HTTP/1.1 408 ") and dribbled > 0
        sock.close()


def test_requests_that_keep_coming_are_not_cut():
    with NativeServer(*SHORT) as server:
        sock = connect(server.port)
        deadline = time.monotonic() + 2.5  # several keep-alive time-outs
        while time.monotonic() < deadline:
            hello(sock)
            time.sleep(0.2)  # the pause between requests a client takes, well under 0.5 s
        hello(sock)
        sock.close()


def test_the_runner_options_set_the_time_outs():
    with EngineServer("fastapi_app:app", "--timeout-keep-alive", "0.5",
                      "--timeout-request-head", "1", runner=True) as server:
        idle = connect(server.port)
        idle.sendall(b"GET /api/v1/hello HTTP/1.1\r\nhost: x\r\n\r\n")
        got = read_until_closed(idle)
        assert got.startswith(b"HTTP/1.1 200 ") and b"connection: close" not in got
        partial = connect(server.port)
        partial.sendall(b"GET /api/v1/hello HTTP/1.1\r\n")
        assert read_until_closed(partial).startswith(b"HTTP/1.1 408 ")
        idle.close()
        partial.close()


@pytest.mark.skipif(shutil.which("slowhttptest") is None, reason="slowhttptest is not installed")
def test_slowloris_connections_are_closed_and_others_are_served(tmp_path):
    with EngineServer("fastapi_app:app", "--timeout-request-head", "2", runner=True) as server:
        prefix = str(tmp_path / "slow")
        # 300 connections, each adding a header line every second for up to 20 s; a probe
        # connection checks every second whether the server still answers.
        proc = subprocess.run(
            ["slowhttptest", "-H", "-c", "300", "-r", "300", "-i", "1", "-l", "20", "-p", "2",
             "-g", "-o", prefix, "-u", f"http://127.0.0.1:{server.port}/api/v1/hello"],
            capture_output=True, text=True, timeout=60)
        with open(prefix + ".csv") as f:
            rows = list(csv.DictReader(f))
        assert rows, proc.stdout
        # The server closed every slow connection itself, long before the test's 20 s,
        # and answered the probe all along (slowhttptest charts an available service at
        # the connection count, an unavailable one at 0).
        assert "No open connections left" in proc.stdout, proc.stdout[-2000:]
        assert int(rows[-1]["Seconds"]) < 10, rows[-1]
        assert max(int(row["Connected"]) for row in rows) >= 250, rows
        assert all(row["Service Available"] != "0" for row in rows), rows
        conn = connect(server.port)
        conn.sendall(b"GET /api/v1/hello HTTP/1.1\r\nhost: x\r\n\r\n")
        assert conn.recv(65536).startswith(b"HTTP/1.1 200 ")
        conn.close()
