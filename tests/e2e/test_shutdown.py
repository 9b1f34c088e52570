"""Graceful shutdown: idle connections close at once, requests under way finish, and the
server exits as soon as no connection is left (or the graceful time-out has passed)."""

import http.client
import json
import os
import signal
import socket
import subprocess
import sys

import hpack
import hyperframe.frame
import pytest

from engine_server import PYTHON_DIR, EngineServer
from native_server import NativeServer
from test_http2 import Client, Server as Http2Server
from test_websocket import handshake, read_frame

# Event waits, not measurements: every one of these is far below the 30-second drain
# the server would otherwise wait.
EXIT_WAIT = 10


def exit_code(proc, timeout=EXIT_WAIT):
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("the server did not exit once its connections were done")


def idle_keep_alive(port, path):
    """A connection that has had one answer and now waits, as pools leave them."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=EXIT_WAIT)
    conn.request("GET", path)
    resp = conn.getresponse()
    resp.read()
    assert resp.getheader("connection") is None
    return conn


def closed_by_server(conn):
    conn.sock.settimeout(EXIT_WAIT)
    return conn.sock.recv(1) == b""


# --- the native server -------------------------------------------------------------------------


def raw_post_started(port, body_head, body_length):
    sock = socket.create_connection(("127.0.0.1", port), timeout=EXIT_WAIT)
    sock.sendall(b"POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: %d\r\n\r\n" % body_length
                 + body_head)
    return sock


def read_until_closed(sock):
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


def test_http1_idle_connections_close_and_a_request_under_way_finishes_with_close():
    with NativeServer("--graceful", "--drain-ms", "60000") as server:
        idle = idle_keep_alive(server.port, "/hello")
        busy = raw_post_started(server.port, b"first half ", 22)
        assert server.wait_for_log("Route matched: POST /echo")  # under way, not idle
        server.proc.send_signal(signal.SIGINT)
        assert server.wait_for_log("draining connections")
        assert closed_by_server(idle)
        busy.sendall(b"second half")  # the request goes on after the signal
        answer = read_until_closed(busy)
        head, _, body = answer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 ")
        assert b"\r\nconnection: close" in head.lower()
        assert body == b"first half second half"
        assert exit_code(server.proc) == 0
        idle.close()
        busy.close()


def h2_frames(sock):
    """Frames as the server sends them, until it closes the connection."""
    data = b""
    while True:
        while len(data) >= 9:
            frame, length = hyperframe.frame.Frame.parse_frame_header(memoryview(data[:9]))
            if len(data) < 9 + length:
                break
            frame.parse_body(memoryview(data[9:9 + length]))
            data = data[9 + length:]
            yield frame
        chunk = sock.recv(65536)
        if not chunk:
            return
        data += chunk


def test_http2_goaway_lets_open_streams_finish_then_the_server_exits():
    with Http2Server("--graceful", "--drain-ms", "60000") as server:
        client = Client(server.port)
        try:
            sid = client.request("POST", "/echo", end=False)
            client.send_body(sid, b"before ", end=False)
            client.conn.ping(b"in order")
            client.flush()
            frames = h2_frames(client.sock)
            # Frames are handled in order: once the ping is answered, the stream is open.
            next(f for f in frames if isinstance(f, hyperframe.frame.PingFrame) and "ACK" in f.flags)
            server.proc.send_signal(signal.SIGINT)
            goaway = next(f for f in frames if isinstance(f, hyperframe.frame.GoAwayFrame))
            assert (goaway.error_code, goaway.last_stream_id) == (0, sid)
            # The open stream goes on: its body ends after the GOAWAY (h2's state machine
            # would refuse to send now, so the frame is made by hand).
            client.sock.sendall(hyperframe.frame.DataFrame(sid, b"after", flags=["END_STREAM"]).serialize())
            decoder = hpack.Decoder()
            status, body, ended = None, b"", False
            for frame in frames:  # to the end: no stream left, the server closes
                if isinstance(frame, hyperframe.frame.HeadersFrame) and frame.stream_id == sid:
                    status = dict(decoder.decode(frame.data))[":status"]
                elif isinstance(frame, hyperframe.frame.DataFrame) and frame.stream_id == sid:
                    body += frame.data
                ended = ended or ("END_STREAM" in frame.flags and frame.stream_id == sid)
            assert (status, body, ended) == ("200", b"before after", True)
            assert exit_code(server.proc) == 0
        finally:
            client.close()


# --- the runner -------------------------------------------------------------------------------


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["sigterm", "sigint"])
def test_runner_exits_at_once_with_an_idle_connection_and_runs_shutdown(sig):
    with EngineServer("shutdown_app:app", runner=True) as server:
        idle = idle_keep_alive(server.port, "/quick")
        server.proc.send_signal(sig)
        assert exit_code(server.proc) == 0
        assert "SHUTDOWN HANDLER RAN" in server.log()
        assert closed_by_server(idle)
        idle.close()


def test_runner_lets_a_slow_request_finish_then_exits():
    with EngineServer("shutdown_app:app", runner=True) as server:
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=EXIT_WAIT)
        conn.request("GET", "/slow")
        assert server.wait_for_log("SLOW BEGUN")
        server.proc.send_signal(signal.SIGINT)
        resp = conn.getresponse()
        assert (resp.status, json.loads(resp.read())) == (200, {"slow": "done"})
        assert resp.getheader("connection") == "close"
        assert exit_code(server.proc) == 0
        log = server.log()
        assert log.index("SLOW BEGUN") < log.index("SHUTDOWN HANDLER RAN")
        conn.close()


def test_runner_cuts_a_request_that_outlasts_the_graceful_timeout():
    with EngineServer("shutdown_app:app", "--timeout-graceful-shutdown", "1", runner=True) as server:
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=EXIT_WAIT)
        conn.request("GET", "/forever")
        resp = conn.getresponse()
        assert resp.status == 200
        assert resp.fp.readline() == b"c\r\n"  # chunked: the first chunk's size line
        assert server.wait_for_log("FOREVER BEGUN")
        server.proc.send_signal(signal.SIGTERM)
        assert exit_code(server.proc) == 0
        with pytest.raises(http.client.IncompleteRead):
            resp.read()
        log = server.log()
        assert "Graceful shutdown timed out with 1 connection(s) open" in log
        assert "SHUTDOWN HANDLER RAN" in log
        conn.close()


def test_runner_ends_websocket_sessions_before_the_shutdown_handler():
    with EngineServer("shutdown_app:app", runner=True) as server:
        sock, head, rest = handshake(server.port, "/ws", timeout=EXIT_WAIT)
        assert head.startswith(b"HTTP/1.1 101 ")
        assert read_frame(sock, rest)[:2] == (0x1, b"hello")
        server.proc.send_signal(signal.SIGTERM)
        assert exit_code(server.proc) == 0
        # As when the client vanishes: no close frame, the application sees 1006.
        assert read_until_closed(sock) == b""
        sock.close()
        log = server.log()
        assert log.index("WS ENDED websocket.disconnect 1006") < log.index("SHUTDOWN HANDLER RAN")


@pytest.mark.parametrize("value", ["-1", "soon"])
def test_runner_refuses_a_bad_graceful_timeout(value):
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    with pytest.raises(subprocess.CalledProcessError) as info:
        subprocess.run([sys.executable, "-m", "quarn", "x:app", "--timeout-graceful-shutdown", value],
                       capture_output=True, check=True, timeout=30, env=env)
    assert info.value.returncode == 2
    assert b"--timeout-graceful-shutdown" in info.value.stderr
