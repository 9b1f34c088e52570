"""The runner with --workers N: a supervisor process and N worker processes on one socket."""

import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

from engine_server import HERE, PYTHON_DIR

WAIT = 20  # event waits: starting interpreters, importing FastAPI, a drain


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Supervised:
    """python3 -m quarn --workers N, on a socket we own (--fd, which the workers share)
    unless bind is False: then the supervisor binds a port (a socket per worker)."""

    def __init__(self, app, *args, env=None, bind=True, marker=None):
        self.app, self.args, self.bind = app, list(args), bind
        self.env = dict(env or {})
        if marker is not None:
            self.env["QUARN_TEST_MARKER"] = str(marker)

    def __enter__(self):
        cmd = [sys.executable, "-m", "quarn", self.app, *self.args]
        pass_fds = ()
        listener = None
        if self.bind:
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(1024)
            self.port = listener.getsockname()[1]
            cmd += ["--fd", str(listener.fileno())]
            pass_fds = (listener.fileno(),)
        else:
            self.port = free_port()
            cmd += ["--port", str(self.port)]
        env = dict(os.environ, **self.env,
                   PYTHONPATH=os.pathsep.join([PYTHON_DIR, os.path.join(HERE, "apps")]))
        self.errors = tempfile.NamedTemporaryFile(prefix="quarn-workers-", suffix=".err")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=self.errors,
                                     env=env, pass_fds=pass_fds)
        if listener is not None:
            listener.close()
        return self

    def __exit__(self, *exc):
        pids = self.worker_pids()
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(WAIT)
        for pid in pids:  # a failed test must not leave workers behind either
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.errors.close()

    def stderr(self):
        with open(self.errors.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def worker_pids(self):
        return [int(p) for p in re.findall(r"Started worker process \[(\d+)\]", self.stderr())]

    def serving_pids(self):
        return [int(p) for p in re.findall(r"Worker process \[(\d+)\] is serving", self.stderr())]

    def wait_for(self, predicate, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            if self.proc.poll() is not None:
                return predicate()
            time.sleep(0.02)
        return False

    def wait_serving(self, count):
        assert self.wait_for(lambda: len(self.serving_pids()) >= count), self.stderr()


def pid_on(conn):
    conn.request("GET", "/pid")
    resp = conn.getresponse()
    assert resp.status == 200
    return json.loads(resp.read())["pid"]


def pid_of_answer(port):
    """One request on a new connection: the PID of the worker that answered."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    try:
        return pid_on(conn)
    finally:
        conn.close()


def connection_to(port, pid, attempts=400):
    """A keep-alive connection the worker `pid` serves."""
    for _ in range(attempts):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
        if pid_on(conn) == pid:
            return conn
        conn.close()
    pytest.fail(f"worker {pid} never took a connection")


def answering_pids(port, wanted, attempts=400):
    """PIDs seen over new connections, until `wanted` are all among them."""
    seen = set()
    for _ in range(attempts):
        seen.add(pid_of_answer(port))
        if wanted <= seen:
            break
    return seen


def gone(pid):
    """Exited (a zombie no one reaps counts as gone: it runs nothing)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError):
        # Reaped before, or between the open and the read.
        return True


def wait_gone(pids, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not all(gone(p) for p in pids):
        time.sleep(0.02)
    return [p for p in pids if not gone(p)]


def network_threads(pid):
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            names.append(f.read().strip())
    return sum(name.startswith("quarn-rt") for name in names)


def test_requests_reach_every_worker_and_sigterm_stops_them_after_their_shutdown(tmp_path):
    marker = tmp_path / "events"
    with Supervised("workers_app:app", "--workers", "2", marker=marker) as server:
        server.wait_serving(2)
        workers = server.worker_pids()
        assert len(workers) == 2 and os.getpid() not in workers
        assert answering_pids(server.port, set(workers)) == set(workers)
        threads = max(1, len(os.sched_getaffinity(0)) // 2)  # --threads' default
        assert [network_threads(p) for p in workers] == [threads, threads]
        # The startup ran once in each worker, as under uvicorn.
        assert sorted(marker.read_text().split("\n")[:-1]) == sorted(f"startup {p}" for p in workers)

        server.proc.send_signal(signal.SIGTERM)
        assert server.proc.wait(WAIT) == 0, server.stderr()
        assert wait_gone(workers) == []
        events = marker.read_text().split("\n")[:-1]
        assert sorted(e for e in events if e.startswith("shutdown")) == sorted(
            f"shutdown {p}" for p in workers)
        assert server.stderr().count("stopped (exit code 0)") == 2


@pytest.mark.parametrize("bind", [True, False], ids=["shared-fd", "socket-per-worker"])
def test_a_killed_worker_is_replaced_while_the_other_serves_and_quick_deaths_back_off(bind):
    with Supervised("workers_app:app", "--workers", "2", bind=bind) as server:
        server.wait_serving(2)
        victim, survivor = server.worker_pids()
        held = connection_to(server.port, survivor)
        os.kill(victim, signal.SIGKILL)
        # The survivor serves throughout; new connections all get an answer (with a socket
        # per worker, those waiting on the victim's get it from the replacement).
        seen = []
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and (len(server.serving_pids()) < 3 or
                                               server.serving_pids()[2] not in seen):
            assert pid_on(held) == survivor
            seen.append(pid_of_answer(server.port))
        replacement = server.serving_pids()[2]
        assert set(seen) <= {survivor, replacement} and replacement in seen, seen
        held.close()
        assert f"Worker process [{victim}] died (killed by SIGKILL); restarting it\n" in server.stderr()

        # The replacement dies at once too: it is restarted after a pause, not in a loop.
        os.kill(replacement, signal.SIGKILL)
        assert server.wait_for(lambda: len(server.serving_pids()) == 4), server.stderr()
        assert f"Worker process [{replacement}] died (killed by SIGKILL); restarting it in 0.5 s" \
            in server.stderr()
        assert answering_pids(server.port, {survivor, server.serving_pids()[3]}) == {
            survivor, server.serving_pids()[3]}


def test_a_second_signal_stops_workers_that_are_still_draining(tmp_path):
    marker = tmp_path / "events"
    with Supervised("workers_app:app", "--workers", "2", marker=marker) as server:
        server.wait_serving(2)
        slow = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
        slow.request("GET", "/slow")  # keeps its worker draining for a minute
        assert server.wait_for(lambda: "slow" in marker.read_text())
        server.proc.send_signal(signal.SIGINT)
        assert server.wait_for(lambda: "stopped (exit code 0)" in server.stderr())
        server.proc.send_signal(signal.SIGINT)
        assert server.proc.wait(WAIT) == 0, server.stderr()
        assert "Second signal: killing the workers" in server.stderr()
        assert wait_gone(server.worker_pids()) == []
        slow.close()


def test_a_killed_supervisor_leaves_no_worker_running():
    with Supervised("workers_app:app", env={"WEB_CONCURRENCY": "2"}) as server:
        server.wait_serving(2)
        workers = server.worker_pids()
        assert len(workers) == 2
        server.proc.kill()
        server.proc.wait(WAIT)
        assert wait_gone(workers, timeout=5) == []


@pytest.mark.parametrize("app, error, code", [
    ("no_such_module:app", 'ERROR:    Error loading ASGI app. Could not import module "no_such_module".', 1),
    # A failed startup exits 3, as one process does.
    ("lifespan_app:failing_app", "ERROR:    Application startup failed. Exiting.", 3),
])
def test_an_application_that_cannot_start_makes_the_runner_exit_once(app, error, code):
    with Supervised(app, "--workers", "3") as server:
        assert server.proc.wait(WAIT * 2) == code
        err = server.stderr()
        assert err.count(error) == 1, err
        assert len(server.worker_pids()) == 1 and f"failed to start (exit code {code}); exiting" in err
        assert wait_gone(server.worker_pids()) == []


def test_the_supervisor_binds_a_socket_per_worker_and_the_kernel_spreads_connections():
    with Supervised("workers_app:app", "--workers", "2", bind=False) as server:
        server.wait_serving(2)
        workers = server.worker_pids()
        # One connection at a time: with one shared socket, the same worker takes nearly
        # all of them.
        answers = [pid_of_answer(server.port) for _ in range(100)]
        assert sorted(answers.count(p) for p in workers)[0] >= 25, answers
        # A second server cannot join the address, which sockets with SO_REUSEPORT allow.
        for argv in (["--workers", "2"], []):
            second = subprocess.run(
                [sys.executable, "-m", "quarn", "workers_app:app", "--port", str(server.port), *argv],
                env=dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, os.path.join(HERE, "apps")])),
                capture_output=True, text=True, timeout=WAIT)
            assert second.returncode == 1
            assert f"cannot bind 127.0.0.1:{server.port}: Address already in use" in second.stderr
        assert answering_pids(server.port, set(workers)) == set(workers)


SUPERVISE = r"""
import argparse, sys
from quarn._sockets import Listeners
from quarn._supervisor import supervise
from socket_worker import serve

args = argparse.Namespace(app="socket_worker:serve", workers=2, threads=1, uds=sys.argv[1],
                          fd=None, backlog=16, ssl_certfile=None)
with Listeners(args) as sockets:
    code = supervise(args, sys.argv, serve, sockets)
assert "quarn._quarn_engine" not in sys.modules, "the supervisor loaded the engine"
sys.exit(code)
"""


def test_the_supervisor_runs_the_function_it_is_handed_on_its_unix_socket(tmp_path):
    path = str(tmp_path / "workers.sock")
    errors = tmp_path / "supervisor.err"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, os.path.join(HERE, "apps")]))
    with open(errors, "w") as err:
        proc = subprocess.Popen([sys.executable, "-c", SUPERVISE, path], stderr=err, env=env)

    def stderr():
        return errors.read_text()

    workers = []
    try:
        deadline = time.monotonic() + WAIT
        while stderr().count("is serving") < 2 and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        workers = [int(p) for p in re.findall(r"Started worker process \[(\d+)\]", stderr())]
        assert len(workers) == 2 and stderr().count("is serving") == 2, stderr()
        assert f"Quarn running on unix socket {path} (Press CTRL+C to quit)" in stderr()
        with socket.socket(socket.AF_UNIX) as client:
            client.settimeout(WAIT)
            client.connect(path)
            assert int(client.makefile().readline()) in workers
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(WAIT) == 0, stderr()
        assert stderr().count("stopped (killed by SIGTERM)") == 2
        assert not os.path.exists(path)
    finally:
        proc.kill()
        proc.wait()
        for pid in workers:  # a failed test must not leave workers behind either
            if not gone(pid):
                os.kill(pid, signal.SIGKILL)
