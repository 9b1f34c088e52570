"""What the runner (python3 -m quarn) tells an operator: its start-up and shutdown lines,
--log-level, and --help."""

import http.client
import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest

from engine_server import HERE, PYTHON_DIR

WAIT = 20
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, os.path.join(HERE, "apps")]))
ENV.pop("QUARN_LOG", None)


def runner(*args):
    return subprocess.Popen([sys.executable, "-m", "quarn", *args], env=ENV, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def wait_line(stream, pattern, seen):
    """Reads lines until one matches; every line read is kept in `seen`."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        line = stream.readline()
        if not line:
            break
        seen.append(line)
        if match := re.search(pattern, line):
            return match
    pytest.fail(f"no line matching {pattern!r} in:\n{''.join(seen)}")


@pytest.mark.parametrize("workers", ["1", "2"])
def test_the_start_up_line_names_the_real_port_and_shutdown_is_told(workers):
    proc = runner("fastapi_app:app", "--port", "0", "--workers", workers)
    try:
        seen = []
        port = int(wait_line(proc.stderr, r"^INFO:     Quarn running on http://127\.0\.0\.1:(\d+) "
                                          r"\(Press CTRL\+C to quit\)$", seen).group(1))
        assert port != 0
        processes = "1 process" if workers == "1" else "2 worker processes"
        wait_line(proc.stderr, rf"^INFO:     Application fastapi_app:app: {processes}, "
                               r"\d+ network threads? each$", seen)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
        conn.request("GET", "/api/v1/hello")
        assert conn.getresponse().status == 200
        conn.close()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=WAIT)
        assert proc.returncode == 0
        lines = "".join(seen) + err
        if workers == "1":
            assert re.search(r"^INFO:     Started server process \[\d+\]$", lines, re.M)
            assert lines.index("INFO:     Shutting down\n") < lines.index(
                f"INFO:     Finished server process [{proc.pid}]\n")
        else:
            assert f"INFO:     Started parent process [{proc.pid}]\n" in lines
            assert f"INFO:     Stopping parent process [{proc.pid}]\n" in lines
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("level, runner_info, engine_info", [
    ("info", True, True),
    ("warning", False, False),
    ("error", False, False),
])
def test_log_level_filters_the_runner_and_the_engine(level, runner_info, engine_info):
    proc = runner("fastapi_app:app", "--port", "0", "--log-level", level)
    try:
        # The engine's own first line, or the serving line: either tells it serves.
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and not _listening(proc.pid):
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=WAIT)
        assert proc.returncode == 0
        assert ("INFO:     Quarn running on" in err) == runner_info, err
        # The engine's lines come in the runner's format on the same stream.
        assert ("INFO:     Waiting for application startup." in err) == engine_info, err
    finally:
        proc.kill()
        proc.wait()


def _listening(pid):
    """Whether the process has a listening TCP socket (from /proc)."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return False
    with open("/proc/net/tcp") as f:
        next(f)
        return any(line.split()[3] == "0A" and line.split()[9] in inodes for line in f)


def test_help_lists_every_option_with_its_default():
    out = subprocess.run([sys.executable, "-m", "quarn", "--help"], env=ENV, capture_output=True,
                         text=True, timeout=WAIT).stdout
    options = re.findall(r"^  (--[a-z-]+)", out, re.M)
    assert {"--workers", "--threads", "--log-level", "--timeout-keep-alive"} <= set(options)
    # Each option's paragraph (up to the next option) states its default.
    paragraphs = re.split(r"\n  (?=--)", out.split("options:", 1)[1])
    for text in paragraphs:
        name = text.split()[0]
        if name in ("-h,", "--help", "--fd", "--version"):
            continue
        assert "default" in text, text


def test_app_dir_factory_and_env_file(tmp_path):
    (tmp_path / "made.py").write_text(
        "import os\n"
        "def create():\n"
        "    async def app(scope, receive, send):\n"
        "        if scope['type'] != 'http':\n"
        "            return\n"
        "        body = (os.environ['QUARN_TEST_GREETING'] + '/' + os.environ['QUARN_TEST_KEPT']).encode()\n"
        "        await send({'type': 'http.response.start', 'status': 200, 'headers': []})\n"
        "        await send({'type': 'http.response.body', 'body': body})\n"
        "    return app\n")
    (tmp_path / "settings.env").write_text(
        "# comment\nexport QUARN_TEST_GREETING=\"hello there\"\nQUARN_TEST_KEPT=from-file\n")
    env = dict(ENV, QUARN_TEST_KEPT="from-environment")
    proc = subprocess.Popen(
        [sys.executable, "-m", "quarn", "made:create", "--factory", "--app-dir", str(tmp_path),
         "--env-file", str(tmp_path / "settings.env"), "--port", "0", "--lifespan", "off"],
        env=env, text=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        port = int(wait_line(proc.stderr, r"Quarn running on http://127\.0\.0\.1:(\d+) ", []).group(1))
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
        conn.request("GET", "/")
        # The file sets what is unset, and leaves what the environment has.
        assert conn.getresponse().read() == b"hello there/from-environment"
        conn.close()
        proc.send_signal(signal.SIGINT)
        assert proc.wait(WAIT) == 0
    finally:
        proc.kill()
        proc.wait()


def test_version():
    run = subprocess.run([sys.executable, "-m", "quarn", "--version"], env=ENV,
                         capture_output=True, text=True, timeout=WAIT)
    assert run.returncode == 0 and re.fullmatch(r"Quarn \d+\.\d+\.\d+\n", run.stdout)


@pytest.mark.parametrize("workers", ["1", "2"])
def test_header_and_backlog(workers):
    proc = runner("fastapi_app:app", "--port", "0", "--workers", workers, "--backlog", "7",
                  "--header", "X-Served-By: quarn", "--header", "Cache-Control:no-store")
    try:
        port = int(wait_line(proc.stderr, r"Quarn running on http://127\.0\.0\.1:(\d+) ", []).group(1))
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
        conn.request("GET", "/json")
        resp = conn.getresponse()
        resp.read()
        names = [name for name, _ in resp.getheaders()]
        # Before the application's own, names in lower case, as uvicorn sends them.
        assert names[:2] == ["x-served-by", "cache-control"], resp.getheaders()
        assert resp.getheader("x-served-by") == "quarn"
        conn.close()
        # The kernel reports a listening socket's backlog as its send queue size.
        ss = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True, text=True).stdout
        assert ss.split() and all(line.split()[2] == "7" for line in ss.splitlines()), ss
        proc.send_signal(signal.SIGINT)
        assert proc.wait(WAIT) == 0
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("header, error", [
    ("NoColon", "--header expects NAME:VALUE"),
    ("Bad Name:x", "ERROR:    --header: Invalid header: Bad Name: x"),
])
def test_a_bad_header_is_refused(header, error):
    run = subprocess.run([sys.executable, "-m", "quarn", "fastapi_app:app", "--port", "0",
                          "--header", header], env=ENV, capture_output=True, text=True, timeout=WAIT)
    assert run.returncode != 0 and error in run.stderr, run.stderr


def test_reload_serves_the_edited_code_and_waits_out_a_broken_edit(tmp_path):
    source = tmp_path / "edited.py"

    def write(version, broken=False):
        source.write_text(
            "async def app(scope, receive, send):\n"
            "    if scope['type'] != 'http':\n"
            "        return\n"
            "    await send({'type': 'http.response.start', 'status': 200, 'headers': []})\n"
            f"    await send({{'type': 'http.response.body', 'body': b'{version}'}})\n"
            + ("this is not python(\n" if broken else ""))
        # A new mtime even within the file system's time granularity.
        stamp = time.time() + version
        os.utime(source, (stamp, stamp))

    def body(port):
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            conn.request("GET", "/")
            return conn.getresponse().read()
        except OSError:
            return None

    def serves(port, expected):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if body(port) == expected:
                return True
            time.sleep(0.1)
        return False

    write(1)
    proc = subprocess.Popen(
        [sys.executable, "-m", "quarn", "edited:app", "--reload", "--reload-dir", str(tmp_path),
         "--app-dir", str(tmp_path), "--port", "0", "--lifespan", "off"],
        env=ENV, text=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=tmp_path)
    try:
        seen = []
        port = int(wait_line(proc.stderr, r"Quarn running on http://127\.0\.0\.1:(\d+) ", seen).group(1))
        assert body(port) == b"1"
        write(2)
        assert serves(port, b"2")
        write(3, broken=True)
        wait_line(proc.stderr, r"ended \(exit code 1\); waiting for a change to restart it", seen)
        assert any("SyntaxError" in line for line in seen), "".join(seen)
        write(4)
        assert serves(port, b"4")
        proc.send_signal(signal.SIGINT)
        assert proc.wait(WAIT) == 0
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("server", ["uvicorn", "quarn", "quarn-2-workers"])
def test_uds_serves_curl_and_the_scope_has_no_addresses(server, tmp_path):
    path = str(tmp_path / "app.sock")
    cmd = {"uvicorn": [sys.executable, "-m", "uvicorn", "forwarded_app:app", "--lifespan", "off"],
           "quarn": [sys.executable, "-m", "quarn", "forwarded_app:app"],
           "quarn-2-workers": [sys.executable, "-m", "quarn", "forwarded_app:app", "--workers", "2"],
           }[server] + ["--uds", path]
    proc = subprocess.Popen(cmd, env=ENV, text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + WAIT
        answer = None
        while time.monotonic() < deadline and answer is None:
            curl = subprocess.run(["curl", "-s", "--unix-socket", path, "http://localhost/where"],
                                  capture_output=True, text=True, timeout=WAIT)
            answer = curl.stdout if curl.returncode == 0 and curl.stdout else None
            if answer is None:
                time.sleep(0.1)
        assert answer is not None, proc.stderr.read() if proc.poll() is not None else "no answer"
        assert json.loads(answer) == {"client": None, "scheme": "http", "root_path": ""}
        assert oct(os.stat(path).st_mode & 0o777) == oct(0o666)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=WAIT)
        assert proc.returncode == 0, err
        if server.startswith("quarn"):
            assert f"Quarn running on unix socket {path} (Press CTRL+C to quit)" in err
            assert 'INFO:      - "GET /where HTTP/1.1" 200 OK' in out  # as uvicorn writes it
            assert not os.path.exists(path)
    finally:
        proc.kill()
        proc.wait()


def test_reload_watches_what_include_and_exclude_say(tmp_path):
    (tmp_path / "edited.py").write_text(
        "async def app(scope, receive, send):\n"
        "    if scope['type'] != 'http':\n"
        "        return\n"
        "    await send({'type': 'http.response.start', 'status': 200, 'headers': []})\n"
        "    await send({'type': 'http.response.body', 'body': b'ok'})\n")
    proc = subprocess.Popen(
        [sys.executable, "-m", "quarn", "edited:app", "--reload", "--reload-dir", str(tmp_path),
         "--app-dir", str(tmp_path), "--port", "0", "--lifespan", "off",
         "--reload-include", "*.cfg", "--reload-exclude", "skip_*.py"],
        env=ENV, text=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=tmp_path)
    try:
        seen = []
        wait_line(proc.stderr, r"Quarn running on ", seen)
        assert any("using InotifyReload" in line for line in seen), "".join(seen)
        # Written together: one reload, naming only what is watched (not the excluded .py,
        # nor a file no pattern includes).
        (tmp_path / "skip_me.py").write_text("x = 1\n")
        (tmp_path / "notes.txt").write_text("x\n")
        (tmp_path / "settings.cfg").write_text("x\n")
        line = wait_line(proc.stderr, r"detected changes in .*", seen).group(0)
        assert line == "detected changes in 'settings.cfg'. Reloading...", "".join(seen)
        wait_line(proc.stderr, r"Worker process \[\d+\] is serving", seen)
        proc.send_signal(signal.SIGINT)
        assert proc.wait(WAIT) == 0
    finally:
        proc.kill()
        proc.wait()
