"""--proxy-headers, --forwarded-allow-ips and --root-path: the scope's client, scheme and
root_path, compared with what uvicorn gives the same application for the same requests."""

import http.client
import json
import os
import signal
import subprocess
import sys

import pytest

from engine_server import HERE, PYTHON_DIR, free_port, wait_accepting

WAIT = 20
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, os.path.join(HERE, "apps")]))
ENV.pop("FORWARDED_ALLOW_IPS", None)

REQUESTS = [
    {},
    {"X-Forwarded-For": "203.0.113.7"},
    {"X-Forwarded-For": "203.0.113.7, 198.51.100.2 ,127.0.0.1"},
    {"X-Forwarded-For": "127.0.0.1"},
    {"X-Forwarded-Proto": " https "},
    {"X-Forwarded-Proto": "http", "X-Forwarded-For": "::1"},
]


def views(cmd, port, requests):
    proc = subprocess.Popen(cmd, env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_accepting(port, proc, WAIT)
        seen = []
        for headers in requests:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
            conn.putrequest("GET", "/where")
            for name, value in headers.items():
                conn.putheader(name, value)
            conn.endheaders()
            view = json.loads(conn.getresponse().read())
            conn.close()
            host, client_port = view["client"]
            # The peer's own port varies; a forwarded client's is 0.
            seen.append((host, client_port == 0, view["scheme"], view["root_path"]))
        proc.send_signal(signal.SIGINT)
        proc.wait(WAIT)
        return seen
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("options", [
    [],
    ["--forwarded-allow-ips", "10.0.0.1", "--root-path", "/api"],
    ["--forwarded-allow-ips", "*"],
    ["--forwarded-allow-ips", " 198.51.100.2, 127.0.0.1"],
    ["--no-proxy-headers"],
], ids=["default", "untrusted-peer", "trust-all", "trusted-chain", "off"])
def test_the_scope_is_uvicorns(options):
    port = free_port()
    expected = views([sys.executable, "-m", "uvicorn", "forwarded_app:app", "--port", str(port),
                      "--lifespan", "off", *options], port, REQUESTS)
    port = free_port()
    got = views([sys.executable, "-m", "quarn", "forwarded_app:app", "--port", str(port), *options],
                port, REQUESTS)
    assert got == expected
    if options == []:  # the table is not all alike: the headers did change something
        assert got[1] == ("203.0.113.7", True, "http", "") and got[4][2] == "https"
