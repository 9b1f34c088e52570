"""`pip install .` with Debian's pip and setuptools (no downloads, no build isolation) into
a fresh virtual environment gives a `quarn` command that serves."""

import http.client
import os
import re
import shutil
import signal
import subprocess
import sys

import pytest

import quarn._quarn_engine

from engine_server import HERE

ROOT = os.path.dirname(os.path.dirname(HERE))
WAIT = 120


@pytest.mark.skipif(bool(os.environ.get("QUARN_TEST_BUILD")),
                    reason="a sanitized build is not what a package ships")
def test_pip_install_gives_a_working_quarn_command(tmp_path):
    # The build directory of the module under test: pip reuses it instead of compiling
    # the engine again (QUARN_BUILD_DIR), from a copy of the sources so that the build
    # writes nothing into the checkout.
    build_dir = os.path.dirname(os.path.dirname(os.path.realpath(quarn._quarn_engine.__file__)))
    source = tmp_path / "source"
    shutil.copytree(ROOT, source, symlinks=True, ignore=shutil.ignore_patterns(
        "build*", ".git", "__pycache__", "*.so", "corpus", ".pytest_cache"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, timeout=WAIT)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    install = subprocess.run(
        [str(venv / "bin" / "pip"), "install", "--no-build-isolation", "--no-index", str(source)],
        env=dict(env, QUARN_BUILD_DIR=build_dir), capture_output=True, text=True, timeout=WAIT)
    assert install.returncode == 0, install.stdout[-3000:] + install.stderr[-3000:]

    version = subprocess.run([str(venv / "bin" / "quarn"), "--version"], env=env,
                             capture_output=True, text=True, timeout=WAIT)
    assert version.stdout.startswith("Quarn ")
    proc = subprocess.Popen(
        [str(venv / "bin" / "quarn"), "fastapi_app:app", "--app-dir", os.path.join(HERE, "apps"),
         "--port", "0"], env=env, cwd=tmp_path, text=True, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE)
    try:
        for line in proc.stderr:
            if match := re.search(r"Quarn running on http://127\.0\.0\.1:(\d+) ", line):
                break
        else:
            pytest.fail("the installed command did not serve")
        conn = http.client.HTTPConnection("127.0.0.1", int(match.group(1)), timeout=20)
        conn.request("GET", "/json")
        resp = conn.getresponse()
        assert resp.status == 200 and resp.read() == b'{"hello":"world"}'
        conn.close()
        # The module it serves with is the installed one, not the checkout's.
        where = subprocess.run([str(venv / "bin" / "python"), "-c",
                                "import quarn._quarn_engine as e; print(e.__file__)"],
                               env=env, cwd=tmp_path, capture_output=True, text=True, timeout=WAIT)
        assert where.stdout.startswith(str(venv)), where.stdout + where.stderr
        proc.send_signal(signal.SIGINT)
        assert proc.wait(20) == 0
    finally:
        proc.kill()
        proc.wait()
