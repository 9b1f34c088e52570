"""The runner's access log: the lines uvicorn writes for the same requests, none with
--no-access-log or above --log-level info."""

import http.client
import os
import re
import signal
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


def serve_and_collect(cmd, port):
    proc = subprocess.Popen(cmd, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        wait_accepting(port, proc, WAIT)
        for method, target in REQUESTS:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
            conn.request(method, target)
            conn.getresponse().read()
            conn.close()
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
