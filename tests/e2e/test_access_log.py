"""The runner's access log: the lines uvicorn writes for the same requests, none with
--no-access-log or above --log-level info."""

import http.client
import os
import re
import signal
import socket
import subprocess
import sys

import pytest

from engine_server import HERE, PYTHON_DIR, free_port, wait_accepting

WAIT = 20
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, os.path.join(HERE, "apps")]))
ENV.pop("QUARN_LOG", None)

# Encoded and plain paths, queries (an empty one too), another method, answers from the
# application, from its 405 and from the native 404 (uvicorn's through FastAPI).
REQUESTS = [
    ("GET", "/json"),
    ("GET", "/json?name=x&y=%20z"),
    ("GET", "/json?"),
    ("GET", "/items/5"),
    ("GET", "/n%C3%A9o%7E/a%2Fb%20c"),
    ("POST", "/items/5"),
    ("DELETE", "/no/such/route"),
]


def http_requests(port):
    for method, target in REQUESTS:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
        conn.request(method, target)
        conn.getresponse().read()
        conn.close()


def serve_and_collect(cmd, port, requests=http_requests):
    proc = subprocess.Popen(cmd, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        wait_accepting(port, proc, WAIT)
        requests(port)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=WAIT)
    finally:
        proc.kill()
        proc.wait()
    lines = [re.sub(r"127\.0\.0\.1:\d+ ", "127.0.0.1:PORT ", line)
             for line in out.splitlines() if re.match(r"INFO: +127\.0\.0\.1:", line)]
    return lines


def quarn(port, *args):
    return [sys.executable, "-m", "quarn", "fastapi_app:app", "--port", str(port), *args]


def test_access_lines_are_uvicorns():
    port = free_port()
    expected = serve_and_collect([sys.executable, "-m", "uvicorn", "fastapi_app:app", "--port",
                                  str(port), "--http", "httptools", "--no-use-colors"], port)
    assert len(expected) == len(REQUESTS), expected
    port = free_port()
    assert serve_and_collect(quarn(port), port) == expected


@pytest.mark.parametrize("args", [["--no-access-log"], ["--log-level", "warning"]])
def test_no_access_lines(args):
    port = free_port()
    assert serve_and_collect(quarn(port, *args), port) == []


# WebSocket handshakes of a raw application, each answered to the end before the next: an
# accept, a close before the accept, the application's own denial response, and no answer at
# all (the server's 500, for which uvicorn 0.35 writes no line).
HANDSHAKES = ["/accept-close", "/close-first", "/deny?q=%20x", "/n%C3%A9o/unanswered"]
WEBSOCKET_LINES = [
    'INFO:     127.0.0.1:PORT - "WebSocket /accept-close" [accepted]',
    'INFO:     127.0.0.1:PORT - "WebSocket /close-first" 403',
    'INFO:     127.0.0.1:PORT - "WebSocket /deny?q=%20x" 418',
]


def handshakes(port):
    for target in HANDSHAKES:
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n".encode())
            s.sendall(b"\x88\x80\x00\x00\x00\x00")  # a close frame: no wait for one
            while s.recv(65536):  # to the server's close
                pass


@pytest.mark.parametrize("args, expected", [([], WEBSOCKET_LINES), (["--no-access-log"], [])])
def test_websocket_handshake_lines_are_uvicorns(args, expected):
    port = free_port()
    cmd = [sys.executable, "-m", "quarn", "ws_denial_app:app", "--port", str(port), *args]
    assert serve_and_collect(cmd, port, handshakes) == expected
