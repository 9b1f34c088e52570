"""Runs an application on the engine in a subprocess, on a listening socket we own."""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

import quarn

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# The engine's drain after a stop signal (30 s by default), waited in full.
DRAIN_SECONDS = "1"
# Where the quarn package these tests import lives (python/, or the build tests/conftest.py picks):
# servers started in subprocesses must import the same one.
PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(quarn.__file__)))


class EngineServer:
    """With runner=True the application is served by the runner (python3 -m quarn) instead.
    `env` adds to the environment, QUARN_DRAIN_TIMEOUT to set another drain."""

    def __init__(self, app, *args, bind=True, runner=False, env=None):
        self.app, self.args, self.bind, self.runner = app, list(args), bind, runner
        self.env = {"QUARN_DRAIN_TIMEOUT": DRAIN_SECONDS, **(env or {})}
        self.listener = None

    def __enter__(self):
        if self.runner:
            cmd = [sys.executable, "-m", "quarn", self.app, "--log-level", "debug", *self.args]
        else:
            cmd = [sys.executable, os.path.join(HERE, "serve_app.py"), self.app, *self.args]
        pass_fds = ()
        if self.bind:
            self.listener = socket.socket()
            self.listener.bind(("127.0.0.1", 0))
            self.listener.listen(1024)
            self.port = self.listener.getsockname()[1]
            cmd += ["--fd", str(self.listener.fileno())]
            pass_fds = (self.listener.fileno(),)
        env = dict(os.environ, **self.env, PYTHONPATH=os.pathsep.join([PYTHON_DIR, os.path.join(HERE, "apps")]))
        self.output = tempfile.NamedTemporaryFile(prefix="quarn-engine-", suffix=".log", delete=False)
        self.errors = tempfile.NamedTemporaryFile(prefix="quarn-engine-", suffix=".err", delete=False)
        # The runner prints the engine's lines on standard error, among its own: one log here.
        stderr = self.output if self.runner else self.errors
        self.proc = subprocess.Popen(cmd, stdout=self.output, stderr=stderr, env=env, pass_fds=pass_fds)
        if self.listener is not None:
            self.listener.close()
            if not self.wait_for_log("QUARN engine listening on" if not self.runner else "running on",
                                     timeout=20):
                self.kill()
                raise RuntimeError("engine did not start:\n" + self.log() + self.stderr())
        return self

    def __exit__(self, *exc):
        self.kill()
        os.unlink(self.output.name)
        os.unlink(self.errors.name)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)

    def log(self):
        with open(self.output.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.errors.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for_log(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            if self.proc.poll() is not None:
                return text in self.log()
            time.sleep(0.02)
        return False

    def spans(self):
        return [json.loads(line[5:]) for line in self.log().splitlines() if line.startswith("SPAN ")]

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_accepting(port, proc, timeout=20):
    """Until something accepts on 127.0.0.1:port; fails with the process's stderr if it
    exits or the time runs out first."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() >= deadline or proc.poll() is not None:
                raise AssertionError(proc.stderr.read() if proc.stderr else "server did not start")
            time.sleep(0.05)
