"""Application failures as clients and the server's output see them, under the runner."""

import contextlib
import http.client
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

import pytest

from engine_server import HERE, PYTHON_DIR
from test_websocket import handshake

# An engine event, or one of the runner's own lines (the access log's among them).
ENTRY = re.compile(r"^(\d{4}-\d\d-\d\dT\S+ |[A-Z]+: +)", re.M)


@contextlib.contextmanager
def runner(app, *args):
    """python3 -m quarn with its default options on a socket we own; yields (port, log)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port = listener.getsockname()[1]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, os.path.join(HERE, "apps")]))
    out = tempfile.NamedTemporaryFile(prefix="quarn-runner-", suffix=".log", delete=False)
    proc = subprocess.Popen([sys.executable, "-m", "quarn", app, "--fd", str(listener.fileno()), *args],
                            env=env, stdout=out, stderr=subprocess.STDOUT, pass_fds=(listener.fileno(),))
    listener.close()  # the child listens; requests queue until it accepts

    def log():
        with open(out.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    try:
        yield port, log
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(10)
        os.unlink(out.name)


def wait_for(condition, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def entries(log):
    """The log's events, each with the lines that follow it (a traceback)."""
    starts = [m.start() for m in ENTRY.finditer(log)] + [len(log)]
    return [log[a:b] for a, b in zip(starts, starts[1:])]


def fetch(port, path):
    """(status, body, complete) of one request on its own connection."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        try:
            return resp.status, resp.read(), True
        except http.client.IncompleteRead as cut:
            return resp.status, cut.partial, False
    finally:
        conn.close()


# path, status, body the client gets, whether it may take the body for whole, logged text
HTTP_FAILURES = [
    ("/before-start", 500, b"Internal Server Error", True, "RuntimeError: boom before the start"),
    ("/no-start", 500, b"Internal Server Error", True, None),
    # asyncio lets SystemExit out of the loop: it must fail this request only.
    ("/system-exit", 500, b"Internal Server Error", True, "SystemExit: 3"),
    ("/mid-chunked", 200, b"first part", False, "RuntimeError: boom in a chunked body"),
    ("/mid-length", 200, b"first part", False, "RuntimeError: boom in a sized body"),
    ("/after-body", 200, b"whole", True, "RuntimeError: boom after the body"),
    ("/unfinished", 200, b"first part", False, None),
    ("/unfinished-length", 200, b"first part", False, None),
]


def test_application_exceptions_are_logged_by_default_and_cut_the_response_short():
    with runner("failing_app:app") as (port, log):
        for path, status, body, complete, _ in HTTP_FAILURES:
            assert fetch(port, path) == (status, body, complete), path
        assert fetch(port, "/fine") == (200, b"fine", True)  # the server goes on serving

        # The exception after a complete body may be logged after the client has it.
        assert wait_for(lambda: "boom after the body" in log()), log()
        raised = [e for e in entries(log()) if "Exception in ASGI application" in e]
        for path, _, _, _, text in HTTP_FAILURES:
            if text is None:
                continue
            [entry] = [e for e in raised if text in e]
            assert entry.startswith("ERROR:    Exception in ASGI application\n"
                                    "Traceback (most recent call last):\n"), entry
            assert 'failing_app.py", line' in entry and entry.rstrip().endswith(text), entry
        assert len(raised) == 5
        assert "ERROR:    ASGI callable returned without starting response." in log()
        unfinished = [e for e in entries(log()) if "returned without completing response" in e]
        assert len(unfinished) == 2
        assert "ERROR:    ASGI callable returned without completing response." in unfinished[0]
        assert "Task exception was never retrieved" not in log()
        assert "Connection error" not in log()


def test_a_response_abandoned_while_the_client_lags_is_cut_short_and_its_buffer_bounded():
    with runner("failing_app:app") as (port, log):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        sock.connect(("127.0.0.1", port))
        with sock:
            sock.sendall(b"GET /stalled HTTP/1.1\r\nHost: x\r\n\r\n")
            assert wait_for(lambda: "boom: the client stalled" in log(), timeout=60), log()
            sent = int(re.search(r"the client stalled, (\d+) bytes sent", log()).group(1))
            # Socket buffers plus the server's bounded queue, not the 64 MiB that 1024
            # queued chunks of 64 KiB would hold.
            assert sent < 16 * 1024 * 1024, sent
            sock.settimeout(30)
            received = bytearray()
            while chunk := sock.recv(1 << 20):
                received += chunk
        head, _, body = bytes(received).partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200") and b"transfer-encoding: chunked" in head.lower()
        # What the application sent before it gave up; never the last chunk that would make it
        # look whole.
        assert len(body) > 65536 and not body.endswith(b"0\r\n\r\n"), body[-64:]


def websocket_status(port, path):
    """The status line the server answers a WebSocket handshake with."""
    sock, head, _ = handshake(port, path)
    sock.close()
    return head.split(b"\r\n", 1)[0]


def test_websocket_application_exceptions_are_logged_and_fail_the_handshake_before_accept():
    with runner("failing_app:app") as (port, log):
        assert websocket_status(port, "/ws/before-accept") == b"HTTP/1.1 500 Internal Server Error"
        assert websocket_status(port, "/ws/after-accept") == b"HTTP/1.1 101 Switching Protocols"
        for text in ("RuntimeError: boom before the accept", "RuntimeError: boom after the accept"):
            assert wait_for(lambda: any(text in e for e in entries(log()))), log()
            [entry] = [e for e in entries(log()) if text in e]
            assert "ERROR:    Exception in ASGI application\nTraceback" in entry
        assert "WebSocket connection rejected" not in log()


def test_a_server_that_cannot_start_raises_and_the_runner_exits_with_one_line():
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    port = holder.getsockname()[1]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, os.path.join(HERE, "apps")]))
    try:
        for args, kwargs, errno, cause in [
            (["--port", str(port)], {"host": "127.0.0.1", "port": port}, 98,
             f"cannot bind 127.0.0.1:{port}: Address already in use"),
            (["--fd", "1000"], {"sock_fd": 1000}, 9, "inherited descriptor: Bad file descriptor"),
        ]:
            run = subprocess.run([sys.executable, "-m", "quarn", "failing_app:app", *args], env=env,
                                 capture_output=True, text=True, timeout=60)
            assert run.returncode == 1, run.stderr
            # The runner's own start-up line ("INFO:     Started server process [PID]") aside.
            errors = [line for line in run.stderr.splitlines() if not line.startswith("INFO:")]
            assert errors == [f"ERROR:    [Errno {errno}] {cause}"]

            code = ("from quarn._quarn_engine import QuarnEngine\nfrom failing_app import app\n"
                    f"try:\n    QuarnEngine().run(app, **{kwargs!r})\n"
                    "except OSError as exc:\n    print(type(exc).__name__, exc.errno, exc.strerror)\n")
            run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                                 timeout=60)
            assert run.stdout.splitlines() == [f"OSError {errno} {cause}"], run.stderr
    finally:
        holder.close()
