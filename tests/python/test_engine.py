import pytest

from quarn._quarn_engine import MetricsCollector, QuarnEngine


def test_new_engine():
    engine = QuarnEngine()
    assert engine.route_count == 1
    assert engine.is_running is False


@pytest.mark.parametrize(
    "method, path",
    [("get", "/items/{id}"), ("Patch", "/x"), ("OPTIONS", "/"), ("connect", "")],
)
def test_add_route_accepts_any_case(method, path):
    engine = QuarnEngine()
    assert engine.add_route(method, path) is None
    assert engine.route_count == 2


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("FETCH", "/x"), ValueError, "Unsupported HTTP method: FETCH"),
        (("fetch", "/x"), ValueError, "Unsupported HTTP method: fetch"),
        (("", "/x"), ValueError, "Unsupported HTTP method: "),
        ((b"GET", "/x"), TypeError, "argument 'method'"),
        (("GET", None), TypeError, "argument 'path'"),
        (("GET", 1), TypeError, "argument 'path': 'int' object cannot be converted to 'PyString'"),
    ],
)
def test_add_route_errors_leave_the_counter(args, error, message):
    engine = QuarnEngine()
    engine.add_route("GET", "/a")
    with pytest.raises(error) as info:
        engine.add_route(*args)
    assert str(info.value).startswith(message)
    if error is ValueError:
        assert str(info.value) == message
    assert engine.route_count == 2


def test_route_count_counts_every_route():
    engine = QuarnEngine()
    for i in range(5):
        engine.add_route("GET", f"/r/{i}")
    engine.add_route("GET", "/r/0")  # a repeat is still a route passed to the router
    assert engine.route_count == 7


def test_metrics_views_share_the_engine_ring():
    engine = QuarnEngine()
    first, second = engine.metrics, engine.metrics
    assert isinstance(first, MetricsCollector)
    assert first is not second
    first.push("GET", "/a", 200, 10)
    assert second.buffered == 1
    assert second.drain() == [
        {"method": "GET", "path": "/a", "status": 200, "latency_ns": 10, "latency_ms": 1e-05}
    ]
    assert first.buffered == 0
    # A collector made directly has a ring of its own.
    MetricsCollector().push("GET", "/b", 200, 1)
    assert engine.metrics.buffered == 0


def test_engines_are_independent():
    a, b = QuarnEngine(), QuarnEngine()
    a.add_route("GET", "/")
    a.metrics.push("GET", "/", 200, 1)
    assert b.route_count == 1
    assert b.metrics.buffered == 0


def test_configure_takes_keyword_options_only():
    engine = QuarnEngine()
    assert engine.configure() is None
    with pytest.raises(TypeError, match=r"^configure\(\) got an unknown option 'limit'$"):
        engine.configure(limit_request_body=1, limit=2)
    with pytest.raises(TypeError, match=r"^configure\(\) takes keyword options only$"):
        engine.configure(1)
    assert QuarnEngine.configure.__text_signature__ == "($self, /, **options)"


def test_configure_takes_every_value_the_runner_gives():
    engine = QuarnEngine()
    assert engine.configure(
        limit_request_body=0, limit_concurrency=None, backlog=2048,
        timeout_graceful_shutdown=30, timeout_keep_alive=0.25, timeout_request_head=30,
        timeout_request_body=10**9, timeout_drain=0, timeout_start=2.5, timeout_lifespan=None,
        root_path="/api", header=[("x-a", "1"), ["X-B", "two words"]], access_log=True,
        lifespan="off", proxy_headers=True, forwarded_allow_ips="10.0.0.1, *",
        ssl_certfile=None, ssl_keyfile=None, ssl_keyfile_password=None, ssl_ca_certs=None,
        ssl_cert_reqs=0, ssl_ciphers=None, ws_max_size=1, ws_max_queue=1,
        ws_ping_interval=None, ws_ping_timeout=0.5, ws_per_message_deflate=False,
        native_404=False, greeting=True, routing_reason="it has middleware of its own",
        on_listening=print, on_shutdown=None, access_log_format="{method} {header:x-id}",
        access_log_json=True, access_log_handler=print) is None
    for good in ({"limit_request_body": 2**64 - 1}, {"limit_concurrency": 10}, {"header": []},
                 {"timeout_graceful_shutdown": None}, {"timeout_graceful_shutdown": 10**9},
                 {"access_log_format": None}, {"access_log_handler": None}):
        assert engine.configure(**good) is None


SECONDS = "1000000000 seconds"


@pytest.mark.parametrize("option, value, error, message", [
    ("limit_request_body", -1, OverflowError, None),
    ("limit_request_body", 2**64, OverflowError, None),
    ("limit_request_body", "1", TypeError,
     "argument 'limit_request_body': 'str' object cannot be interpreted as an integer"),
    ("limit_concurrency", -1, OverflowError, None),
    ("limit_concurrency", "10", TypeError, None),
    ("backlog", 0, ValueError, "backlog must be 1 or more"),
    ("timeout_graceful_shutdown", -0.5, ValueError,
     f"timeout_graceful_shutdown must be None, or between 0 and {SECONDS}"),
    ("timeout_graceful_shutdown", float("nan"), ValueError,
     f"timeout_graceful_shutdown must be None, or between 0 and {SECONDS}"),
    ("timeout_graceful_shutdown", 10**9 + 1, ValueError,
     f"timeout_graceful_shutdown must be None, or between 0 and {SECONDS}"),
    ("timeout_graceful_shutdown", 10**400, OverflowError,
     "argument 'timeout_graceful_shutdown': int too large to convert to float"),
    ("timeout_graceful_shutdown", "1", TypeError, None),
    ("timeout_keep_alive", 0, ValueError,
     f"timeout_keep_alive must be above 0 and at most {SECONDS}"),
    ("timeout_request_head", -1, ValueError,
     f"timeout_request_head must be above 0 and at most {SECONDS}"),
    ("timeout_request_body", float("nan"), ValueError,
     f"timeout_request_body must be above 0 and at most {SECONDS}"),
    ("timeout_keep_alive", None, TypeError, None),
    ("timeout_keep_alive", "5", TypeError, None),
    ("timeout_drain", -1, ValueError, f"timeout_drain must be None, or between 0 and {SECONDS}"),
    ("timeout_start", float("inf"), ValueError,
     f"timeout_start must be None, or between 0 and {SECONDS}"),
    ("timeout_lifespan", 1e10, ValueError,
     f"timeout_lifespan must be None, or between 0 and {SECONDS}"),
    ("root_path", b"/api", TypeError, None),
    ("header", [("bad name", "1")], ValueError, "Invalid header: bad name: 1"),
    ("header", [("x-a", "line\nbreak")], ValueError, None),
    ("header", [("x-a",)], TypeError, "header must be a sequence of (name, value)"),
    ("header", ["ab"], TypeError, "header must be a sequence of (name, value)"),
    ("header", [("x-a", 1)], TypeError, None),
    ("header", None, TypeError, "header must be a sequence of (name, value)"),
    ("access_log", "yes", TypeError, None),
    ("access_log_format", b"{method}", TypeError, None),
    ("access_log_format", "{method} {size}", ValueError, "access_log_format: unknown field "
     "{size}; the fields are client_addr, method, path, query, http_version, request_line, "
     "status_code, reason, bytes, duration_ms, request_id, user_agent, referer, time, header:NAME"),
    ("access_log_json", 1, TypeError, None),
    ("access_log_handler", "print", TypeError, "access_log_handler must be callable or None"),
    ("lifespan", "yes", ValueError, "lifespan must be 'auto', 'on' or 'off'"),
    ("lifespan", True, TypeError, None),
    ("proxy_headers", 1, TypeError, None),
    ("forwarded_allow_ips", 127, TypeError, None),
    ("ssl_certfile", 1, TypeError, None),
    ("ssl_cert_reqs", "2", TypeError, None),
    ("ws_max_size", 0, ValueError, "ws_max_size must be 1 or more"),
    ("ws_max_queue", -1, OverflowError, None),
    ("ws_ping_interval", 0, ValueError,
     f"ws_ping_interval must be None, or above 0 and at most {SECONDS}"),
    ("ws_ping_timeout", float("inf"), ValueError,
     f"ws_ping_timeout must be None, or above 0 and at most {SECONDS}"),
    ("ws_per_message_deflate", "no", TypeError, None),
    ("native_404", 1, TypeError, None),
    ("greeting", "yes", TypeError, None),
    ("routing_reason", None, TypeError, None),
    ("on_listening", 42, TypeError, "on_listening must be callable or None"),
    ("on_shutdown", 1, TypeError, "on_shutdown must be callable or None"),
])
def test_a_bad_value_is_refused_with_the_options_name(option, value, error, message):
    engine = QuarnEngine()
    with pytest.raises(error) as info:
        engine.configure(**{option: value})
    if message:
        assert str(info.value) == message
    assert info.value.option == option


@pytest.mark.parametrize("options, route_count", [({}, 3), ({"native_404": False}, 1)])
def test_run_reads_the_applications_routes_unless_its_routing_is_configured(options, route_count):
    from starlette.applications import Starlette
    from starlette.routing import Route

    async def endpoint(request):
        pass

    app = Starlette(routes=[Route("/a", endpoint, methods=["GET"])])  # GET, and HEAD with it
    engine = QuarnEngine()
    engine.configure(**options)
    with pytest.raises(ValueError, match="^Invalid address"):
        engine.run(app, host="bad")
    assert engine.route_count == route_count


@pytest.mark.parametrize("options, error, message", [
    ({"ssl_keyfile": "key.pem"}, ValueError, "ssl_keyfile given without ssl_certfile"),
    ({"ssl_certfile": "/nonexistent/cert.pem"}, FileNotFoundError,
     "[Errno 2] No such file or directory: '/nonexistent/cert.pem'"),
])
def test_the_ssl_options_make_the_tls_context_together(options, error, message):
    with pytest.raises(error) as info:
        QuarnEngine().configure(**options)
    assert str(info.value) == message


LISTENING_SCRIPT = r"""
import http.client, os, signal, sys
from quarn._quarn_engine import QuarnEngine

async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        await receive()
        print("startup", flush=True)
        await send({"type": "lifespan.startup.complete"})
        await receive()
        await send({"type": "lifespan.shutdown.complete"})
        return
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": b"served"})

def listening(host, port):
    print("listening", host, port, flush=True)
    raise RuntimeError("a broken callback")

engine = QuarnEngine()
engine.configure(timeout_graceful_shutdown=5, on_listening=listening)
engine.add_route("GET", "/")
engine.run(app, host="127.0.0.1", port=0, workers=1)
print("returned", flush=True)
"""


def test_the_listening_callback_gets_the_real_port_after_startup_and_may_fail(tmp_path):
    import os
    import signal
    import subprocess
    import sys
    import urllib.request

    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(__import__("quarn").__file__)))
    proc = subprocess.Popen([sys.executable, "-c", LISTENING_SCRIPT], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert proc.stdout.readline() == "startup\n"
        word, host, port = proc.stdout.readline().split()
        assert (word, host) == ("listening", "127.0.0.1") and int(port) != 0
        # The callback's exception is reported, and the server serves all the same.
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10) as resp:
            assert resp.read() == b"served"
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
        assert out == "returned\n" and proc.returncode == 0
        assert "RuntimeError: a broken callback" in err
    finally:
        proc.kill()
        proc.wait()


WAITS_SCRIPT = r"""
import asyncio, http.client, os, signal, threading
for name in ("QUARN_DRAIN_TIMEOUT", "QUARN_START_TIMEOUT", "QUARN_LIFESPAN_TIMEOUT"):
    os.environ[name] = "not a number"  # never read: each wait is given as an option
from quarn._quarn_engine import QuarnEngine

async def silent(scope, receive, send):
    await receive()
    await asyncio.Event().wait()

engine = QuarnEngine()
engine.configure(timeout_lifespan=0.25, timeout_start=30, timeout_drain=30)
try:
    engine.run(silent, host="127.0.0.1", port=0, workers=1)
except RuntimeError as exc:
    print(exc, flush=True)

async def stall(scope, receive, send):
    if scope["type"] == "lifespan":
        while (message := await receive())["type"] != "lifespan.shutdown":
            await send({"type": "lifespan.startup.complete"})
        await send({"type": "lifespan.shutdown.complete"})
        return
    await asyncio.Event().wait()  # the response never starts

def listening(host, port):
    def client():
        for method, body in (("POST", b"x" * 100), ("GET", None)):
            conn = http.client.HTTPConnection(host, port, timeout=30)
            conn.request(method, "/", body=body)
            print("status", conn.getresponse().status, flush=True)
            conn.close()
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=client).start()

engine = QuarnEngine()
engine.configure(limit_request_body=10, timeout_start=0.25, timeout_drain=0,
                 timeout_lifespan=30, on_listening=listening)
try:
    engine.configure(limit_request_body=10**6, backlog=0)
except ValueError as exc:
    print(exc, flush=True)
engine.add_route("GET", "/")
engine.add_route("POST", "/")
engine.run(stall, host="127.0.0.1", port=0, workers=1)
print("returned", flush=True)
"""


def test_the_waits_given_as_options_replace_the_environments():
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(__import__("quarn").__file__)))
    result = subprocess.run([sys.executable, "-c", WAITS_SCRIPT], capture_output=True, text=True,
                            env=env, timeout=60)
    assert result.stdout.splitlines() == [
        "Application startup failed: no answer within 0.25 seconds",
        "backlog must be 1 or more",
        "status 413",  # the refused configure() left the first one's limit
        "status 500",  # no response start within timeout_start
        "returned",
    ], result.stderr
