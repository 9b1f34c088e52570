"""Running a fleet with the runner: workers replaced after --limit-max-requests, hung
workers found by their heartbeat, rolling restarts on SIGHUP, SIGTTIN/SIGTTOU, --pid. Load
comes from wrk, keep-alive and a new connection per request; no request may fail while
workers come and go."""

import http.client
import json
import os
import re
import signal
import subprocess
import sys
import threading

import pytest

from engine_server import HERE, PYTHON_DIR
from test_metrics_endpoint import metrics_port, scrape_when, value
from test_workers import WAIT, Supervised, answering_pids, connection_to, wait_gone

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, os.path.join(HERE, "apps")]))
FLEET = ("fleet_app:app", "--lifespan", "off", "--no-access-log")


class Load:
    """wrk against the server until stopped: one run on kept-alive connections, one with a new
    connection per request. stop() returns what each reported."""

    def __init__(self, port, path="/pid"):
        url = f"http://127.0.0.1:{port}{path}"
        self.runs = [
            subprocess.Popen(["wrk", "-t1", "-c8", "-d600s", url], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True),
            subprocess.Popen(["wrk", "-t1", "-c4", "-d600s", "-H", "Connection: close", url],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True),
        ]

    def stop(self):
        reports = []
        for run in self.runs:
            run.send_signal(signal.SIGINT)  # wrk stops and reports
            reports.append(run.communicate(timeout=WAIT)[0])
        return reports

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for run in self.runs:
            if run.poll() is None:
                run.kill()
                run.wait()


def assert_no_failure(reports):
    for report in reports:
        served = re.search(r"(\d+) requests in", report)
        assert served and int(served.group(1)) > 0, report
        # wrk prints these lines only when something failed.
        assert "Socket errors" not in report and "Non-2xx" not in report, report


def answer(port, path="/pid"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    try:
        conn.request("GET", path)
        return json.loads(conn.getresponse().read())
    finally:
        conn.close()


def replaced(server):
    """(old, new) for each worker replaced by a new one that serves."""
    return [(int(a), int(b)) for a, b in
            re.findall(r"Stopping worker process \[(\d+)\] \(replaced by \[(\d+)\]\)",
                       server.stderr())]


def test_workers_are_replaced_after_their_requests_without_a_failed_request():
    with Supervised(*FLEET, "--workers", "2", "--limit-max-requests", "300",
                    "--limit-max-requests-jitter", "100", "--metrics-port", "0",
                    bind=False) as server:
        server.wait_serving(2)
        with Load(server.port) as load:
            assert server.wait_for(lambda: len(replaced(server)) >= 4), server.stderr()
            reports = load.stop()
        assert_no_failure(reports)
        err = server.stderr()
        assert "has served its requests (--limit-max-requests); replacing it" in err
        # Each worker replaced drained and stopped by itself.
        for old, _ in replaced(server):
            assert server.wait_for(lambda: f"Worker process [{old}] stopped (exit code 0)"
                                   in server.stderr()), server.stderr()
        recycled = len(replaced(server))
        scrape_when(metrics_port(server.stderr()), lambda text: value(
            text, "quarn_worker_restarts_total", cause="recycled") == recycled)


def test_one_process_stops_after_its_requests_as_uvicorn_does():
    proc = subprocess.Popen([sys.executable, "-m", "quarn", *FLEET, "--port", "0",
                             "--limit-max-requests", "3"],
                            env=ENV, text=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        seen = []
        for line in proc.stderr:
            seen.append(line)
            if match := re.search(r"running on http://127\.0\.0\.1:(\d+) ", line):
                break
        port = int(match.group(1))
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
        for _ in range(3):
            conn.request("GET", "/pid")
            assert conn.getresponse().read()
        assert proc.wait(WAIT) == 0
        err = "".join(seen) + proc.stderr.read()
        assert "WARNING:  Maximum request limit of 3 exceeded. Terminating process.\n" in err, err
        assert "Finished server process" in err
    finally:
        proc.kill()
        proc.wait()


def test_a_blocked_worker_is_killed_and_replaced_and_a_busy_one_is_not():
    with Supervised(*FLEET, "--workers", "2", "--timeout-worker-healthcheck", "2",
                    "--metrics-port", "0", bind=False) as server:
        server.wait_serving(2)
        busy_pid, blocked_pid = server.worker_pids()
        busy = connection_to(server.port, busy_pid)
        blocked = connection_to(server.port, blocked_pid)
        busy_answer = {}

        def keep_busy():
            # Four seconds of work, twice the health check's time, the loop turning.
            busy.request("GET", "/busy/4")
            busy_answer.update(json.loads(busy.getresponse().read()))

        worker = threading.Thread(target=keep_busy)
        worker.start()
        blocked.request("GET", "/block")
        assert server.wait_for(lambda: "was hung" in server.stderr()), server.stderr()
        worker.join(WAIT)
        assert busy_answer == {"pid": busy_pid, "version": "1"}
        err = server.stderr()
        assert f"ERROR:    Worker process [{blocked_pid}] has not answered its health check " \
            "for 2 s: its application loop is blocked; killing it" in err
        # What it was doing: its threads' stacks, the blocking call among them.
        assert "in block_the_loop" in err, err
        assert f"Worker process [{blocked_pid}] was hung (killed by SIGKILL); restarting it" in err
        assert f"[{busy_pid}] has not answered" not in err
        server.wait_serving(3)
        assert answering_pids(server.port, {busy_pid, server.serving_pids()[2]}) == {
            busy_pid, server.serving_pids()[2]}
        scrape_when(metrics_port(server.stderr()), lambda text: value(
            text, "quarn_worker_restarts_total", cause="hung") == 1
            and value(text, "quarn_worker_restarts_total", cause="died") == 0)
        blocked.close()
        busy.close()


@pytest.fixture
def version(tmp_path):
    """The file the application reads its version from when it loads."""
    path = tmp_path / "version"
    path.write_text("1")
    return path


def versioned(version):
    return Supervised(*FLEET, "--workers", "2", bind=False,
                      env={"QUARN_TEST_VERSION": str(version)})


def test_sighup_replaces_every_worker_one_at_a_time_under_load_with_the_new_code(version):
    with versioned(version) as server:
        server.wait_serving(2)
        first = set(server.worker_pids())
        with Load(server.port) as load:
            version.write_text("2")
            server.proc.send_signal(signal.SIGHUP)
            assert server.wait_for(lambda: len(replaced(server)) == 2), server.stderr()
            reports = load.stop()
        assert_no_failure(reports)
        err = server.stderr()
        assert "INFO:     Received SIGHUP: replacing the workers one at a time\n" in err
        pairs = replaced(server)
        assert {old for old, _ in pairs} == first
        # One at a time: the second replacement started after the first took over.
        assert err.index(f"Started worker process [{pairs[1][1]}]") > err.index(
            f"Stopping worker process [{pairs[0][0]}]")
        assert wait_gone(list(first)) == []
        assert {answer(server.port)["version"] for _ in range(20)} == {"2"}


def test_a_new_worker_that_cannot_start_leaves_the_old_ones_serving(version):
    with versioned(version) as server:
        server.wait_serving(2)
        first = set(server.worker_pids())
        version.unlink()  # the new code cannot load its version: its import fails
        server.proc.send_signal(signal.SIGHUP)
        assert server.wait_for(lambda: "Rolling restart stopped" in server.stderr()), \
            server.stderr()
        assert re.search(r"New worker process \[\d+\] failed to start \(exit code 1\); worker "
                         r"process \[\d+\] goes on serving", server.stderr())
        assert answering_pids(server.port, first) == first
        assert {answer(server.port)["version"] for _ in range(10)} == {"1"}


def test_sighup_during_a_rolling_restart_and_sigterm_in_the_middle_of_one():
    with Supervised(*FLEET, "--workers", "2", bind=False) as server:
        server.wait_serving(2)
        server.proc.send_signal(signal.SIGHUP)
        assert server.wait_for(lambda: len(server.worker_pids()) == 3), server.stderr()
        server.proc.send_signal(signal.SIGHUP)
        assert server.wait_for(lambda: "Received SIGHUP during a rolling restart" in
                               server.stderr()), server.stderr()
        server.proc.send_signal(signal.SIGTERM)
        assert server.proc.wait(WAIT) == 0, server.stderr()
        assert wait_gone(server.worker_pids()) == []


def test_sigttin_adds_a_worker_and_sigttou_removes_one_down_to_one():
    with Supervised(*FLEET, "--workers", "2", bind=False) as server:
        server.wait_serving(2)
        server.proc.send_signal(signal.SIGTTIN)
        server.wait_serving(3)
        assert "Received SIGTTIN: adding a worker (3 now)" in server.stderr()
        assert answering_pids(server.port, set(server.worker_pids())) == set(server.worker_pids())
        workers = server.worker_pids()
        for left in (2, 1):
            server.proc.send_signal(signal.SIGTTOU)
            assert server.wait_for(
                lambda: f"Received SIGTTOU: removing a worker ({left} now)" in server.stderr())
        removed = workers[1:]
        assert wait_gone(removed) == []
        server.proc.send_signal(signal.SIGTTOU)
        assert server.wait_for(
            lambda: "Received SIGTTOU: one worker is the least; none removed" in server.stderr())
        assert {answer(server.port)["pid"] for _ in range(20)} == {workers[0]}


@pytest.mark.parametrize("workers", ["1", "2"])
def test_the_pid_file_names_the_serving_process_and_goes_at_exit(tmp_path, workers):
    pid_file = tmp_path / "quarn.pid"
    with Supervised(*FLEET, "--workers", workers, "--pid", str(pid_file), bind=False) as server:
        assert server.wait_for(lambda: pid_file.exists()), server.stderr()
        answer(server.port)
        assert pid_file.read_text() == f"{server.proc.pid}\n"
        server.proc.send_signal(signal.SIGTERM)
        assert server.proc.wait(WAIT) == 0
        assert not pid_file.exists()


@pytest.mark.parametrize("option, error", [
    (["--limit-max-requests", "0"], "--limit-max-requests must be 1 or more"),
    (["--limit-max-requests-jitter", "-1"], "--limit-max-requests-jitter must be 0 or more"),
    (["--timeout-worker-healthcheck", "-1"], "--timeout-worker-healthcheck must be 0 or more"),
    (["--pid", "/nonexistent/dir/quarn.pid"], "--pid: cannot write a file in /nonexistent/dir"),
])
def test_bad_fleet_options_are_refused(option, error):
    done = subprocess.run([sys.executable, "-m", "quarn", *FLEET, *option], env=ENV,
                          capture_output=True, text=True, timeout=WAIT)
    assert done.returncode == 2 and error in done.stderr, done.stderr
