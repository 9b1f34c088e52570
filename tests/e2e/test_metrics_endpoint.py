"""The runner's --metrics-port: GET /metrics in Prometheus's text format, summed over every
worker process, read by Prometheus's own tools: prometheus_client's parser, promtool and a
Prometheus server scraping it."""

import asyncio
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import pytest
import websockets
from prometheus_client.parser import text_string_to_metric_families

from engine_server import HERE, PYTHON_DIR, EngineServer, free_port
from test_workers import WAIT, Supervised, connection_to

ITEMS = "/items/{item_id}"
ENV_PYTHONPATH = os.pathsep.join([PYTHON_DIR, os.path.join(HERE, "apps")])


def metrics_port(log):
    match = re.search(r"Metrics on http://127\.0\.0\.1:(\d+)/metrics", log)
    assert match, log
    return int(match.group(1))


def fetch(port, path="/metrics", method="GET"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    try:
        conn.request(method, path)
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read().decode()
    finally:
        conn.close()


def scrape(port):
    status, headers, text = fetch(port)
    assert status == 200, text
    assert headers["content-type"] == "text/plain; version=0.0.4; charset=utf-8"
    return text


def scrape_when(port, predicate):
    """The first scrape for which `predicate(text)` holds: a request is counted once its
    response is out, a moment after its client has it."""
    deadline = time.monotonic() + WAIT
    while not predicate(text := scrape(port)):
        assert time.monotonic() < deadline, text
        time.sleep(0.01)
    return text


def samples(text):
    """{(name, frozenset(labels)): value} of every sample."""
    return {(s.name, frozenset(s.labels.items())): s.value
            for family in text_string_to_metric_families(text) for s in family.samples}


def value(text, name, **labels):
    return samples(text).get((name, frozenset(labels.items())), 0)


def requests_of(text, route):
    """http_requests_total of `route`, every method and status."""
    return sum(v for (name, labels), v in samples(text).items()
               if name == "http_requests_total" and ("route", route) in labels)


def get(conn, path):
    conn.request("GET", path)
    resp = conn.getresponse()
    body = resp.read()
    return resp.status, body


def promtool_check(text):
    result = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                            capture_output=True, timeout=WAIT)
    assert result.returncode == 0, result.stdout + result.stderr


class Prometheus:
    """A Prometheus server on loopback scraping `target` every second, its data in a
    temporary directory."""

    def __init__(self, target):
        self.target = target

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="quarn-prometheus-")
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: quarn\n    static_configs:\n"
                    f"      - targets: ['{self.target}']\n")
        self.port = free_port()
        self.log = open(os.path.join(self.dir, "log"), "w+")
        self.proc = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={self.dir}/data",
             f"--web.listen-address=127.0.0.1:{self.port}"],
            stdout=self.log, stderr=self.log)
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def query(self, expression):
        url = (f"http://127.0.0.1:{self.port}/api/v1/query?"
               + urllib.parse.urlencode({"query": expression}))
        try:
            with urllib.request.urlopen(url, timeout=WAIT) as resp:
                result = json.loads(resp.read())["data"]["result"]
        except OSError:
            return None  # not up yet
        return float(result[0]["value"][1]) if result else None

    def wait_for(self, expression, expected):
        deadline = time.monotonic() + 3 * WAIT
        seen = None
        while time.monotonic() < deadline:
            seen = self.query(expression)
            if seen == expected:
                return
            assert self.proc.poll() is None, self.output()
            time.sleep(0.2)
        pytest.fail(f"{expression} is {seen}, not {expected}:\n{self.output()}")

    def output(self):
        self.log.seek(0)
        return self.log.read()


def test_two_workers_are_summed_and_a_killed_one_keeps_its_counts():
    with Supervised("metrics_app:app", "--workers", "2", "--metrics-port", "0",
                    bind=False) as server:
        server.wait_serving(2)
        port = metrics_port(server.stderr())
        first, second = server.serving_pids()[:2]
        sent = {first: 7, second: 5}
        for pid, count in sent.items():
            conn = connection_to(server.port, pid)
            for i in range(count):
                assert get(conn, f"/items/{pid + i}")[0] == 200
            conn.close()
        scrape_when(port, lambda text: requests_of(text, ITEMS) == 12)
        # Whichever process answers, a scrape sees both.
        for _ in range(6):
            assert requests_of(scrape(port), ITEMS) == 12

        os.kill(first, signal.SIGKILL)
        assert server.wait_for(lambda: len(server.serving_pids()) == 3), server.stderr()
        text = scrape(port)
        assert requests_of(text, ITEMS) == 12
        assert value(text, "quarn_worker_restarts_total", cause="died") == 1
        replacement = server.serving_pids()[2]
        for pid in (replacement, second):
            conn = connection_to(server.port, pid)
            for i in range(4):
                assert get(conn, f"/items/{i}")[0] == 200
            conn.close()
        text = scrape_when(port, lambda text: requests_of(text, ITEMS) == 20)
        # Each live worker's lag, under its slot; the dead one's
        # is gone.
        assert 0 <= value(text, "quarn_worker_event_loop_lag_seconds", worker="0") < 5
        assert 0 <= value(text, "quarn_worker_event_loop_lag_seconds", worker="1") < 5
        assert {dict(labels).get("worker") for (name, labels) in samples(text)
                if name == "quarn_worker_event_loop_lag_seconds"} == {"0", "1"}
        promtool_check(text)

        with Prometheus(f"127.0.0.1:{port}") as prometheus:
            prometheus.wait_for(f'sum(http_requests_total{{route="{ITEMS}"}})', 20)
            prometheus.wait_for('sum(quarn_worker_restarts_total{cause="died"})', 1)


def test_route_templates_are_the_labels_and_unmatched_paths_share_one():
    with EngineServer("metrics_app:app", "--metrics-port", "0", runner=True) as server:
        port = metrics_port(server.log())
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
        for i in range(50):
            assert get(conn, f"/items/{i * 7919}")[0] == 200
        for i in range(5):
            assert get(conn, f"/nowhere/{i}")[0] == 404
        assert get(conn, "/items/not-a-number")[0] == 422
        conn.close()
        text = scrape_when(port, lambda text: requests_of(text, ITEMS) == 51)
        routes = {dict(labels)["route"] for (name, labels) in samples(text)
                  if name == "http_requests_total"}
        assert routes == {ITEMS, "none"}
        assert value(text, "http_requests_total", method="GET", route=ITEMS, status="200") == 50
        assert value(text, "http_requests_total", method="GET", route=ITEMS, status="422") == 1
        assert value(text, "http_requests_total", method="GET", route="none", status="404") == 5
        assert value(text, "http_request_duration_seconds_count", method="GET", route=ITEMS) == 51
        assert value(text, "http_request_duration_seconds_bucket", method="GET", route=ITEMS,
                     le="+Inf") == 51
        promtool_check(text)


def test_the_endpoint_answers_only_get_and_head_on_its_path():
    with EngineServer("metrics_app:app", "--metrics-port", "0", runner=True) as server:
        port = metrics_port(server.log())
        cases = [("GET", "/metrics", 200), ("GET", "/metrics?x=1", 200), ("HEAD", "/metrics", 200),
                 ("POST", "/metrics", 405), ("DELETE", "/metrics", 405), ("GET", "/", 404),
                 ("GET", "/metrics/x", 404), ("POST", "/other", 404)]
        for method, path, expected in cases:
            status, headers, body = fetch(port, path, method)
            assert status == expected, (method, path, body)
            if expected == 405:
                assert headers["allow"] == "GET, HEAD"
            if method == "HEAD":
                assert body == "" and int(headers["content-length"]) > 0
        # The endpoint's own traffic counts nowhere.
        text = scrape(port)
        assert value(text, "quarn_received_bytes_total") == 0
        assert not any(name == "http_requests_total" for (name, _) in samples(text))


def test_buckets_gauges_refusals_bytes_and_websocket_messages():
    with EngineServer("metrics_app:app", "--metrics-port", "0", "--metrics-buckets",
                      "0.001, 0.5,2", "--limit-request-body", "100", runner=True) as server:
        port = metrics_port(server.log())
        # A held request is in flight on its open connection.
        held = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
        held.request("GET", "/hold")
        text = scrape_when(port, lambda text: value(text, "http_requests_in_flight") == 1)
        assert value(text, "quarn_open_connections", protocol="http/1.1") == 1

        async def talk():
            async with websockets.connect(f"ws://127.0.0.1:{server.port}/ws") as ws:
                for word in ("one", "two", "three"):
                    await ws.send(word)
                    assert await ws.recv() == word
                return scrape(port)

        text = asyncio.run(asyncio.wait_for(talk(), WAIT))
        assert value(text, "quarn_open_connections", protocol="websocket") == 1
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
        assert get(conn, "/release")[0] == 200
        assert held.getresponse().status == 200
        held.close()
        conn.request("POST", "/echo", body=b"x" * 101)
        assert conn.getresponse().status == 413
        conn.close()
        with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT) as raw:
            raw.sendall(b"GET / HTTP/1.1\r\nhost: x\r\nbig: " + b"y" * 70000 + b"\r\n\r\n")
            assert raw.recv(100).startswith(b"HTTP/1.1 431")

        text = scrape_when(port, lambda text: value(text, "http_requests_in_flight") == 0)
        promtool_check(text)
        assert value(text, "quarn_websocket_messages_received_total") == 3
        assert value(text, "quarn_websocket_messages_sent_total") == 3
        assert value(text, "quarn_refused_requests_total", status="413") == 1
        assert value(text, "quarn_refused_requests_total", status="431") == 1
        assert value(text, "http_requests_total", method="GET", route="/ws", status="101") == 1
        assert value(text, "http_requests_total", method="GET", route="/hold", status="200") == 1
        # The head of the 431 alone is over 70000 bytes.
        assert value(text, "quarn_received_bytes_total") > 70000
        assert value(text, "quarn_sent_bytes_total") > 0
        bounds = sorted({dict(labels)["le"] for (name, labels) in samples(text)
                         if name == "http_request_duration_seconds_bucket"})
        assert bounds == sorted(["0.001", "0.5", "2", "+Inf"])
        hold = [(dict(labels)["le"], v) for (name, labels), v in samples(text).items()
                if name == "http_request_duration_seconds_bucket"
                and dict(labels)["route"] == "/hold"]
        # Held for more than a millisecond.
        assert dict(hold)["0.001"] == 0 and dict(hold)["+Inf"] == 1
        # A loop blocked for a second and a half: a beat due meanwhile comes at least half a
        # second late.
        stalled = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
        stalled.request("GET", "/stall")
        assert stalled.getresponse().status == 200
        stalled.close()
        scrape_when(port, lambda text: value(
            text, "quarn_worker_event_loop_lag_seconds", worker="0") >= 0.4)


def test_http2_requests_are_counted_like_http1_ones(tmp_path):
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=localhost", "-days",
                    "1", "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True,
                   timeout=WAIT)
    with EngineServer("metrics_app:app", "--metrics-port", "0", "--ssl-certfile", str(cert),
                      "--ssl-keyfile", str(key), runner=True) as server:
        port = metrics_port(server.log())
        urls = [arg for i in range(6)
                for arg in ("-o", "/dev/null", f"https://127.0.0.1:{server.port}/items/{i}")]
        result = subprocess.run(["curl", "-sk", "--http2", "-w", "%{http_version} %{http_code}\n",
                                 *urls],
                                capture_output=True, text=True, timeout=WAIT)
        assert result.stdout.split("\n")[:6] == ["2 200"] * 6, result
        text = scrape_when(port, lambda text: requests_of(text, ITEMS) == 6)
        assert value(text, "http_requests_total", method="GET", route=ITEMS, status="200") == 6
        # One connection, closed by now, and what went through it as the plain text.
        assert value(text, "quarn_open_connections", protocol="h2") == 0
        assert value(text, "quarn_received_bytes_total") > 0
        assert value(text, "quarn_sent_bytes_total") > value(text, "quarn_received_bytes_total")


@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_metrics_port_in_use_is_an_error_line_and_exit_status_1(workers):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        result = subprocess.run(
            [sys.executable, "-m", "quarn", "metrics_app:app", "--port", "0", "--workers",
             workers, "--metrics-port", str(port)],
            env=dict(os.environ, PYTHONPATH=ENV_PYTHONPATH), capture_output=True, text=True,
            timeout=WAIT)
    assert result.returncode == 1, result.stderr
    assert (f"ERROR:    [Errno 98] cannot bind the metrics endpoint 127.0.0.1:{port}: "
            "Address already in use"
            in result.stderr.splitlines())
    assert "Started" not in result.stderr


@pytest.mark.parametrize("buckets, says", [
    ("0.1,abc", "expects seconds separated by commas"),
    ("1,0.5", "strictly increasing"),
    ("0.5,0.5", "strictly increasing"),
    ("-1,2", "above 0"),
    ("0,2", "above 0"),
    ("nan", "above 0"),
    ("+Inf", "at least one finite bound"),
    (",".join(str(i) for i in range(1, 66)), "at most 64"),
])
def test_bad_buckets_are_refused(buckets, says):
    result = subprocess.run(
        [sys.executable, "-m", "quarn", "metrics_app:app", "--metrics-port", "0",
         f"--metrics-buckets={buckets}"],
        env=dict(os.environ, PYTHONPATH=ENV_PYTHONPATH), capture_output=True, text=True,
        timeout=WAIT)
    assert result.returncode == 2
    assert "--metrics-buckets" in result.stderr and says in result.stderr, result.stderr
