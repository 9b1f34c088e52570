"""Starts the native test server (no Python handler involved) and stops it again."""

import os
import re
import signal
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.environ.get("QUARN_TEST_SERVER", os.path.join(ROOT, "build", "quarn_test_server"))
LISTENING = re.compile(r"QUARN engine listening on (\S+):(\d+) \(workers: \d+, http2: (true|false)\)")


class NativeServer:
    def __init__(self, *args, log="quarn_core=trace,info", pass_fds=()):
        self.output_path = None
        self.args = [BINARY, "--log", log, "--drain-ms", "200", *args]
        if "--port" not in args and "--fd" not in args:
            self.args += ["--port", "0"]
        self.pass_fds = pass_fds
        self.proc = None
        self.host = self.port = None

    def __enter__(self):
        import tempfile

        self.output = tempfile.NamedTemporaryFile(prefix="quarn-server-", suffix=".log", delete=False)
        self.proc = subprocess.Popen(
            self.args, stdout=self.output, stderr=subprocess.STDOUT, pass_fds=self.pass_fds
        )
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            match = LISTENING.search(self.log())
            if match:
                self.host, self.port = match.group(1), int(match.group(2))
                return self
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        self.stop()
        raise RuntimeError("server did not start:\n" + self.log())

    def __exit__(self, *exc):
        code = self.stop()
        log = self.log()
        os.unlink(self.output.name)
        if exc[0] is None:
            assert code == 0, f"server exited with {code}:\n{log[-4000:]}"
            for marker in ("AddressSanitizer", "LeakSanitizer", "runtime error:"):
                assert marker not in log, log[-8000:]

    def log(self):
        with open(self.output.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for_log(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            time.sleep(0.02)
        return False

    def stop(self, timeout=15):
        """SIGINT, then the drain wait; returns the exit code."""
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise

    @property
    def url(self):
        return f"http://{self.host}:{self.port}"
