"""The runner's logging through Python's logging: the loggers quarn.error and quarn.access,
--log-config, --access-log-format, --log-format json and --log-level, with real requests
to the runner as a subprocess."""

import datetime
import http.client
import json
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import time
import zoneinfo

import pytest

from engine_server import HERE, PYTHON_DIR, free_port

WAIT = 20
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, os.path.join(HERE, "apps")]))
ENV.pop("QUARN_LOG", None)
ENV.pop("QUARN_LOG_FORMAT", None)

from quarn import _quarn_engine  # noqa: E402 (after the environment the servers get)
from quarn.logging import LOGGING_CONFIG  # noqa: E402


class Runner:
    """python3 -m quarn APP --port P ARGS..., its standard output and error in files;
    stopped with SIGINT on leaving (`returncode`, `out`, `err` then)."""

    def __init__(self, tmp_path, *args, app="logging_app:app", env=None, host="127.0.0.1",
                 files=None):
        self.port = free_port()
        self.host = host
        # At most this many open descriptors in the runner.
        self.limit = None
        if files:
            self.limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))
        self.env = dict(ENV, **(env or {}))
        self.cmd = [sys.executable, "-m", "quarn", app, "--port", str(self.port),
                    "--host", f"[{host}]" if ":" in host else host,
                    "--timeout-graceful-shutdown", "1", *args]
        self.tmp = tmp_path
        name = os.urandom(4).hex()
        self.out_path, self.err_path = tmp_path / f"{name}.out", tmp_path / f"{name}.err"

    def __enter__(self):
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(self.cmd, env=self.env, cwd=self.tmp, stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL, preexec_fn=self.limit)
        deadline = time.monotonic() + WAIT
        while True:
            try:
                socket.create_connection((self.host, self.port), timeout=1).close()
                return self
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.proc.kill()
                    pytest.fail(f"the runner did not serve:\n{self.err_path.read_text()}")
                time.sleep(0.05)

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            self.returncode = self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            pytest.fail(f"the runner did not stop on SIGINT:\n{self.err_path.read_text()}")
        self.out = self.out_path.read_text(errors="replace")
        self.err = self.err_path.read_text(errors="replace")


def request(port, method, target, headers=None, body=None, host="127.0.0.1"):
    conn = http.client.HTTPConnection(host, port, timeout=WAIT)
    conn.request(method, target, body=body, headers=headers or {})
    response = conn.getresponse()
    response.read()
    conn.close()
    return response.status


def websocket_handshake(port, target):
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n".encode())
        s.sendall(b"\x88\x80\x00\x00\x00\x00")  # a close frame
        while s.recv(65536):
            pass


def write_config(tmp_path, name, config):
    path = tmp_path / name
    path.write_text(config if isinstance(config, str) else json.dumps(config))
    return str(path)


def capture_config(path, formatter=None, loggers=("quarn",), level="INFO", **extra):
    """A dictConfig sending `loggers` to a RecordHandler (or, with a formatter, a FileHandler)
    writing to `path`."""
    handler = ({"class": "logging.FileHandler", "filename": str(path), "formatter": "f"}
               if formatter else {"()": "log_capture.RecordHandler", "path": str(path)})
    config = {"version": 1, "disable_existing_loggers": False, "handlers": {"h": handler},
              "loggers": {name: {"handlers": ["h"], "level": level, "propagate": False}
                          for name in loggers}, **extra}
    if formatter:
        config["formatters"] = {"f": {"()": formatter}}
    return config


def read_json_lines(path):
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


# What every output of the access log says of the same requests -----------------------------

FILE_SIZE = 70001
HEADERS = {"User-Agent": "ua/1", "Referer": "http://r.example/", "X-Request-ID": "rid-1",
           "X-Custom": "c1"}
# (method, target, request headers, the fields of its line; None: no such value).
REQUESTS = [
    ("GET", "/text?size=5", HEADERS,
     dict(method="GET", path="/text", query="size=5", http_version="1.1",
          request_line="GET /text?size=5 HTTP/1.1", status_code=200, reason="OK", bytes=5,
          request_id="rid-1", user_agent="ua/1", referer="http://r.example/", custom="c1")),
    ("GET", "/chunked?parts=3&size=4", {},
     dict(method="GET", path="/chunked", query="parts=3&size=4", http_version="1.1",
          request_line="GET /chunked?parts=3&size=4 HTTP/1.1", status_code=200, reason="OK",
          bytes=12, request_id=None, user_agent=None, referer=None, custom=None)),
    ("HEAD", "/text?size=5", {},
     dict(method="HEAD", path="/text", query="size=5", http_version="1.1",
          request_line="HEAD /text?size=5 HTTP/1.1", status_code=200, reason="OK", bytes=0,
          request_id=None, user_agent=None, referer=None, custom=None)),
    ("POST", "/status?code=418", {"Content-Length": "0"},
     dict(method="POST", path="/status", query="code=418", http_version="1.1",
          request_line="POST /status?code=418 HTTP/1.1", status_code=418, reason="I'm a Teapot",
          bytes=0, request_id=None, user_agent=None, referer=None, custom=None)),
    # An id the application made up answers for a request that came without one.
    ("GET", "/made-id", {},
     dict(method="GET", path="/made-id", query="", http_version="1.1",
          request_line="GET /made-id HTTP/1.1", status_code=200, reason="OK", bytes=2,
          request_id="made-by-the-app", user_agent=None, referer=None, custom=None)),
    ("GET", "/n%C3%A9o%20x", {},
     dict(method="GET", path="/n%C3%A9o%20x", query="", http_version="1.1",
          request_line="GET /n%C3%A9o%20x HTTP/1.1", status_code=404, reason="Not Found",
          bytes=0, request_id=None, user_agent=None, referer=None, custom=None)),
    # Bytes that would break a line or its quoting, and one outside ASCII (Latin-1).
    ("GET", "/text", {"User-Agent": 'a"b\\c\td\xe9', "X-Custom": "two", "x-custom": "three"},
     dict(method="GET", path="/text", query="", http_version="1.1",
          request_line="GET /text HTTP/1.1", status_code=200, reason="OK", bytes=0,
          request_id=None, user_agent='a"b\\c\td\xe9', referer=None, custom="two, three")),
    ("GET", "/file?path=FILE", {},
     dict(method="GET", path="/file", query="path=FILE", http_version="1.1",
          request_line="GET /file?path=FILE HTTP/1.1", status_code=200, reason="OK",
          bytes=FILE_SIZE, request_id=None, user_agent=None, referer=None, custom=None)),
    ("WS", "/ws?room=1", {},
     dict(method="GET", path="/ws", query="room=1", http_version="1.1",
          request_line="WebSocket /ws?room=1", status_code=101, reason="Switching Protocols",
          bytes=0, request_id=None, user_agent=None, referer=None, custom=None)),
]
# Their text in a template: as the value, "-" for none, and header bytes escaped.
TEXT_OVERRIDES = {6: {"user_agent": 'a\\x22b\\x5Cc\\x09d\\xE9'}}
TEMPLATE_FIELDS = ["client_addr", "method", "path", "query", "http_version", "request_line",
                   "status_code", "reason", "bytes", "request_id", "user_agent", "referer"]
TEMPLATE = "|".join("{%s}" % f for f in TEMPLATE_FIELDS) + "|{header:X-Custom}|{duration_ms}|{time}"


def send_requests(port, tmp_path):
    data = tmp_path / "data.bin"
    data.write_bytes(b"z" * FILE_SIZE)
    for method, target, headers, _ in REQUESTS:
        target = target.replace("FILE", str(data))
        if method == "WS":
            websocket_handshake(port, target)
        else:
            request(port, method, target, headers)
    return str(data)


def expected(fields, data):
    return {k: v.replace("FILE", data) if isinstance(v, str) else v for k, v in fields.items()}


def test_template_fields_as_text(tmp_path):
    # A zone west of UTC by hours and minutes: the time's offset has a sign and both parts.
    zone = "America/St_Johns"
    offset = datetime.datetime.now(zoneinfo.ZoneInfo(zone)).strftime("%z")
    with Runner(tmp_path, "--access-log-format", TEMPLATE, env={"TZ": zone}) as runner:
        data = send_requests(runner.port, tmp_path)
    assert runner.returncode == 0, runner.err
    lines = runner.out.splitlines()
    assert len(lines) == len(REQUESTS), runner.out
    for i, (line, (_, _, _, fields)) in enumerate(zip(lines, REQUESTS)):
        want = expected(fields, data) | TEXT_OVERRIDES.get(i, {})
        got = line.split("|")
        assert re.fullmatch(r"127\.0\.0\.1:\d+", got[0]), line
        texts = ["-" if want[f] in (None, "") else str(want[f]) for f in TEMPLATE_FIELDS[1:]]
        assert got[1:len(TEMPLATE_FIELDS)] == texts, line
        assert got[len(TEMPLATE_FIELDS)] == (want["custom"] or "-"), line
        assert float(got[-2]) >= 0, line
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d", got[-1]), line
        assert got[-1].endswith(f"{offset[:3]}:{offset[3:]}"), line


def check_fields(record, want):
    """An access record's (or JSON line's) fields against a REQUESTS row."""
    assert re.fullmatch(r"127\.0\.0\.1:\d+", record["client_addr"]), record
    for name in ("method", "path", "query", "http_version", "request_line", "status_code",
                 "reason", "bytes", "request_id", "user_agent", "referer"):
        assert record[name] == want[name], (name, record)
    assert isinstance(record["duration_ms"], float) and record["duration_ms"] >= 0, record


def test_json_lines_carry_every_field(tmp_path):
    with Runner(tmp_path, "--log-format", "json", "--access-log-format",
                "{method} {header:x-custom}") as runner:
        data = send_requests(runner.port, tmp_path)
    assert runner.returncode == 0, runner.err
    access = [json.loads(line) for line in runner.out.splitlines()]
    assert len(access) == len(REQUESTS), runner.out
    for line, (_, _, _, fields) in zip(access, REQUESTS):
        want = expected(fields, data)
        check_fields(line, want)
        assert (line["level"], line["logger"]) == ("INFO", "quarn.access")
        assert line["message"] == f"{want['method']} {want['custom'] or '-'}", line
        assert line["headers"] == {"x-custom": want["custom"]}, line
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d", line["time"])
    # quarn.error's lines too, in the same shape.
    errors = [json.loads(line) for line in runner.err.splitlines()]
    assert {(e["level"], e["logger"]) for e in errors} == {("INFO", "quarn.error")}, runner.err
    assert [e["message"] for e in errors][-1] == f"Finished server process [{runner.proc.pid}]"


def test_a_python_handler_gets_records_with_the_fields(tmp_path):
    """What a structlog or log-shipper handler sees: LogRecords carrying each field as an
    attribute, uvicorn's message and arguments, and the application's exception as
    exc_info."""
    records = tmp_path / "records.jsonl"
    config = write_config(tmp_path, "log.json",
                          capture_config(records, loggers=("quarn.error", "quarn.access")))
    with Runner(tmp_path, "--log-config", config) as runner:
        data = send_requests(runner.port, tmp_path)
        assert request(runner.port, "GET", "/boom") == 500
    assert runner.returncode == 0, runner.err
    assert runner.out == runner.err == ""
    kept = read_json_lines(records)
    access = [r for r in kept if r["logger"] == "quarn.access"]
    assert len(access) == len(REQUESTS) + 1, kept
    for record, (_, _, _, fields) in zip(access, REQUESTS):
        want = expected(fields, data)
        check_fields(record, want)
        assert record["headers"] == {}
        if want["request_line"].startswith("WebSocket "):
            assert record["msg"] == '%s - "WebSocket %s" [accepted]'
            assert record["args"] == [record["client_addr"], "/ws?room=1"]
        else:
            # uvicorn's message and arguments, which uvicorn's own AccessFormatter unpacks.
            full_path = want["request_line"].split(" ")[1]
            assert record["msg"] == '%s - "%s %s HTTP/%s" %d'
            assert record["args"] == [record["client_addr"], want["method"], full_path, "1.1",
                                      want["status_code"]]
        assert record["message"] == record["msg"] % tuple(record["args"])
    errors = [r for r in kept if r["logger"] == "quarn.error"]
    failure = [r for r in errors if r["message"] == "Exception in ASGI application"]
    assert len(failure) == 1 and failure[0]["levelno"] == 40, errors
    assert failure[0]["exc_info"] == ["RuntimeError", "boom before the start"]
    assert "Started server process" in errors[0]["message"]


# The default lines, whichever way they go ---------------------------------------------------

def normalized(text, runner):
    text = re.sub(r"127\.0\.0\.1:\d+ ", "127.0.0.1:PORT ", text)
    return text.replace(f"[{runner.proc.pid}]", "[PID]").replace(str(runner.port), "PORT")


def test_default_lines_are_the_same_through_python_handlers(tmp_path):
    # The default configuration again, from a file: the same lines, through Python's handlers.
    config = write_config(tmp_path, "same.json", LOGGING_CONFIG)
    seen = []
    for args in ([], ["--log-config", config]):
        with Runner(tmp_path, *args) as runner:
            send_requests(runner.port, tmp_path)
            request(runner.port, "GET", "/boom")
        assert runner.returncode == 0, runner.err
        seen.append((normalized(runner.out, runner), normalized(runner.err, runner)))
    assert seen[0] == seen[1]
    out, err = seen[0]
    assert out.splitlines()[0] == 'INFO:     127.0.0.1:PORT - "GET /text?size=5 HTTP/1.1" 200 OK'
    assert 'INFO:     127.0.0.1:PORT - "WebSocket /ws?room=1" [accepted]' in out.splitlines()
    assert "ERROR:    Exception in ASGI application\nTraceback (most recent call last):" in err
    assert err.rstrip().endswith("INFO:     Finished server process [PID]")


@pytest.mark.parametrize("workers", [1, 2])
def test_log_config_with_a_formatter_of_its_own_captures_every_process(tmp_path, workers):
    lines = tmp_path / "quarn.jsonl"
    config = write_config(tmp_path, "log.json",
                          capture_config(lines, formatter="log_capture.LineFormatter"))
    with Runner(tmp_path, "--log-config", config, "--workers", str(workers)) as runner:
        if workers > 1:
            # Both workers serve (the supervisor's own lines say so, in the file).
            deadline = time.monotonic() + WAIT
            while sum("is serving" in line.get("message", "")
                      for line in read_json_lines(lines)) < workers:
                assert time.monotonic() < deadline, lines.read_text()
                time.sleep(0.05)
        for _ in range(6):
            assert request(runner.port, "GET", "/text?size=3") == 200
    assert runner.returncode == 0, runner.err
    assert runner.out == runner.err == ""
    kept = read_json_lines(lines)
    access = [line for line in kept if line["logger"] == "quarn.access"]
    assert len(access) == 6 and {a["bytes"] for a in access} == {3}, access
    errors = [line for line in kept if line["logger"] == "quarn.error"]
    # The runner's own lines and each serving process's engine lines.
    engine = "Application startup complete."
    engine_pids = {e["pid"] for e in errors if e["message"] == engine}
    assert len(engine_pids) == workers, errors
    if workers == 1:
        assert errors[0]["message"] == f"Started server process [{runner.proc.pid}]"
    else:
        assert errors[0]["message"] == f"Started parent process [{runner.proc.pid}]"
        assert runner.proc.pid not in engine_pids
        assert errors[-1]["message"] == f"Stopping parent process [{runner.proc.pid}]"


# --log-level and the configuration's levels --------------------------------------------------

ROOT_ONLY = {"version": 1, "root": {"handlers": ["h"], "level": "INFO"}}


@pytest.mark.parametrize("args, config, info_lines, access_lines", [
    # The default configuration.
    (["--log-level", "warning"], None, False, False),
    (["--log-level", "info"], None, True, True),
    # A file's levels, unless --log-level is given.
    (["--log-level", "warning"], {"level": "DEBUG"}, False, False),
    ([], {"level": "WARNING"}, False, False),
    (["--log-level", "info"], {"level": "WARNING"}, True, True),
    # As under uvicorn: a dictConfig that neither names the runner's error logger nor keeps
    # existing loggers silences it; the access logger, made later, reaches the root's handler.
    ([], ROOT_ONLY, False, True),
])
def test_levels(tmp_path, args, config, info_lines, access_lines):
    lines = tmp_path / "quarn.jsonl"
    if config is not None:
        body = (dict(config, handlers={"h": {"class": "logging.FileHandler",
                                             "filename": str(lines), "formatter": "f"}},
                     formatters={"f": {"()": "log_capture.LineFormatter"}})
                if config is ROOT_ONLY else
                capture_config(lines, formatter="log_capture.LineFormatter", **config))
        args = [*args, "--log-config", write_config(tmp_path, "log.json", body)]
    with Runner(tmp_path, *args) as runner:
        assert request(runner.port, "GET", "/text?size=1") == 200
    assert runner.returncode == 0, runner.err
    if config is None:
        info = "INFO:     Application startup complete." in runner.err
        access = 'INFO:     127.0.0.1:' in runner.out
    else:
        kept = read_json_lines(lines)
        info = any(k["message"] == "Application startup complete." for k in kept)
        access = any(k["logger"] == "quarn.access" for k in kept)
    assert (info, access) == (info_lines, access_lines), (runner.err, runner.out)


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
def test_the_client_address_is_uvicorns(tmp_path, host):
    with Runner(tmp_path, host=host) as runner:
        with socket.create_connection((host, runner.port), timeout=WAIT) as s:
            s.sendall(b"GET /text?size=1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            while s.recv(65536):
                pass
            client_port = s.getsockname()[1]
    assert runner.out == f'INFO:     {host}:{client_port} - "GET /text?size=1 HTTP/1.1" 200 OK\n'


def test_debug_level_shows_the_engines_own_listening_line_in_the_same_form(tmp_path):
    with Runner(tmp_path, "--log-level", "debug") as runner:
        pass
    listening = [line for line in runner.err.splitlines() if "QUARN engine listening on" in line]
    assert len(listening) == 1, runner.err
    assert listening[0].startswith(
        f"DEBUG:    QUARN engine listening on 127.0.0.1:{runner.port} (workers: "), runner.err


def self_signed(tmp_path):
    cert, key = str(tmp_path / "cert.pem"), str(tmp_path / "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-subj", "/CN=127.0.0.1", "-days", "1"], check=True, capture_output=True,
                   timeout=WAIT)
    return cert, key


def test_events_of_threads_without_the_interpreter_lock_arrive_while_serving(tmp_path):
    """The accept loop runs on a network thread, which never takes the interpreter lock: out
    of descriptors, its errors reach quarn.error through the delivery thread while the
    server serves, and the server's own last events come before the runner's last line."""
    with Runner(tmp_path, "--log-level", "debug", files=64) as runner:
        clients = []
        try:
            for _ in range(80):
                clients.append(socket.create_connection(("127.0.0.1", runner.port), timeout=WAIT))
            deadline = time.monotonic() + WAIT
            while "ERROR:    Accept error: Too many open files" not in runner.err_path.read_text():
                assert time.monotonic() < deadline, runner.err_path.read_text()
                time.sleep(0.05)
        finally:
            for client in clients:
                client.close()
    assert runner.returncode == 0, runner.err
    lines = runner.err.splitlines()
    assert lines.index("INFO:     Server shutdown complete") < lines.index(
        f"INFO:     Finished server process [{runner.proc.pid}]"), runner.err


def test_http2_lines_count_the_body_sent_in_data_frames(tmp_path):
    cert, key = self_signed(tmp_path)
    data = tmp_path / "data.bin"
    data.write_bytes(b"z" * FILE_SIZE)
    with Runner(tmp_path, "--ssl-certfile", cert, "--ssl-keyfile", key,
                "--access-log-format", "{request_line} {status_code} {bytes}") as runner:
        url = f"https://127.0.0.1:{runner.port}"
        curl = ["-sS", "-k", "--http2", "-o", os.devnull]
        run = subprocess.run(["curl", *curl, f"{url}/text?size=100000", "--next", *curl,
                              f"{url}/chunked?parts=5&size=20000", "--next", *curl,
                              f"{url}/file?path={data}", "--next", *curl, "--head",
                              f"{url}/text?size=9"],
                             capture_output=True, text=True, timeout=WAIT)
        assert run.returncode == 0, run.stderr
    assert runner.out.splitlines() == [
        "GET /text?size=100000 HTTP/2 200 100000",
        "GET /chunked?parts=5&size=20000 HTTP/2 200 100000",
        f"GET /file?path={data} HTTP/2 200 {FILE_SIZE}",
        "HEAD /text?size=9 HTTP/2 200 0",
    ], runner.out


# What is refused before anything starts ------------------------------------------------------

BAD_FORMATS = [
    ("{nope}", "unknown field {nope}; the fields are client_addr, method, path, query, "
               "http_version, request_line, status_code, reason, bytes, duration_ms, request_id, "
               "user_agent, referer, time, header:NAME"),
    ("{method", "a '{' or '}' without its pair (write '{{' or '}}' for a brace)"),
    ("method}", "a '{' or '}' without its pair (write '{{' or '}}' for a brace)"),
    ("{header:}", "{header:} does not name a header"),
    ("{header:a b}", "{header:a b} does not name a header"),
    ("{status_code:>5}", "unknown field {status_code:>5}; the fields are"),
]


@pytest.mark.parametrize("template, message", BAD_FORMATS)
def test_bad_access_formats_are_refused_by_the_runner_and_the_engine(template, message):
    run = subprocess.run([sys.executable, "-m", "quarn", "logging_app:app", "--port", "0",
                          "--access-log-format", template], env=ENV, capture_output=True,
                         text=True, timeout=WAIT)
    assert run.returncode == 1, run.stderr
    assert run.stderr.startswith(f"ERROR:    --access-log-format: {message}"), run.stderr
    assert "Started server process" not in run.stderr
    with pytest.raises(ValueError) as refused:
        _quarn_engine.QuarnEngine().configure(access_log_format=template)
    assert str(refused.value).startswith(f"access_log_format: {message}")
    assert refused.value.option == "access_log_format"


BAD_CONFIGS = [
    ("syntax.json", '{"version": 1,', "JSONDecodeError"),
    ("handler.json", json.dumps({"version": 1, "handlers": {"h": {"class": "no.such.Handler"}}}),
     "Unable to configure handler 'h'"),
    ("version.json", json.dumps({"handlers": {}}), "dictionary doesn't specify a version"),
    ("sections.ini", "[loggers]\nkeys=root\n", "KeyError"),
    ("syntax.yaml", "version: [1\n", "ParserError"),
]


@pytest.mark.parametrize("workers", ["1", "2"])
@pytest.mark.parametrize("name, text, reason", BAD_CONFIGS)
def test_a_log_config_that_does_not_apply_is_an_error(tmp_path, name, text, reason, workers):
    path = write_config(tmp_path, name, text)
    run = subprocess.run([sys.executable, "-m", "quarn", "logging_app:app", "--port", "0",
                          "--workers", workers, "--log-config", path], env=ENV,
                         capture_output=True, text=True, timeout=WAIT)
    assert run.returncode == 1, run.stderr
    line, = run.stderr.splitlines()
    assert line.startswith(f"ERROR:    cannot apply --log-config {path}: ") and reason in line, line


def test_a_missing_log_config_is_a_usage_error(tmp_path):
    run = subprocess.run([sys.executable, "-m", "quarn", "logging_app:app", "--log-config",
                          str(tmp_path / "absent.json")], env=ENV, capture_output=True,
                         text=True, timeout=WAIT)
    assert run.returncode == 2 and "usage:" in run.stderr, run.stderr
    assert "--log-config: no file" in run.stderr
