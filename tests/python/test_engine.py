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


@pytest.mark.parametrize(
    "value, error, message",
    [
        (-1, OverflowError, None),
        (2**64, OverflowError, None),
        ("1", TypeError, "argument 'limit': 'str' object cannot be interpreted as an integer"),
    ],
)
def test_set_limit_request_body_takes_a_byte_count(value, error, message):
    engine = QuarnEngine()
    assert engine.set_limit_request_body(0) is None  # no limit
    assert engine.set_limit_request_body(2**64 - 1) is None
    with pytest.raises(error) as info:
        engine.set_limit_request_body(value)
    if message:
        assert str(info.value) == message
    assert QuarnEngine.set_limit_request_body.__text_signature__ == "($self, limit)"


@pytest.mark.parametrize(
    "value, error, message",
    [
        (-1, ValueError, "timeout_seconds must be between 0 and 1000000000 seconds"),
        (-0.5, ValueError, "timeout_seconds must be between 0 and 1000000000 seconds"),
        (float("nan"), ValueError, "timeout_seconds must be between 0 and 1000000000 seconds"),
        (float("inf"), ValueError, "timeout_seconds must be between 0 and 1000000000 seconds"),
        (10**9 + 1, ValueError, "timeout_seconds must be between 0 and 1000000000 seconds"),
        (10**400, OverflowError, "argument 'timeout_seconds': int too large to convert to float"),
        ("1", TypeError, None),
        (None, TypeError, None),
    ],
)
def test_set_graceful_shutdown_takes_a_number_of_seconds(value, error, message):
    engine = QuarnEngine()
    for good in (0, 1, 2.5, 10**9):
        assert engine.set_graceful_shutdown(good) is None
    assert engine.set_graceful_shutdown(timeout_seconds=30) is None
    with pytest.raises(error) as info:
        engine.set_graceful_shutdown(value)
    if message:
        assert str(info.value) == message
    assert QuarnEngine.set_graceful_shutdown.__text_signature__ == "($self, timeout_seconds)"


def test_set_listening_callback_takes_a_callable_or_none():
    engine = QuarnEngine()
    assert engine.set_listening_callback(print) is None
    assert engine.set_listening_callback(callback=None) is None
    with pytest.raises(TypeError, match="callback must be callable or None"):
        engine.set_listening_callback(42)
    assert QuarnEngine.set_listening_callback.__text_signature__ == "($self, callback)"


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
engine.set_graceful_shutdown(5)
engine.add_route("GET", "/")
engine.set_listening_callback(listening)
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


@pytest.mark.parametrize("kwargs, error, message", [
    ({"keep_alive": 0}, ValueError, "keep_alive must be above 0 and at most 1000000000 seconds"),
    ({"request_head": -1}, ValueError, "request_head must be above 0 and at most 1000000000 seconds"),
    ({"request_body": float("nan")}, ValueError,
     "request_body must be above 0 and at most 1000000000 seconds"),
    ({"keep_alive": "5"}, TypeError, None),
])
def test_set_timeouts_takes_seconds_above_zero(kwargs, error, message):
    engine = QuarnEngine()
    assert engine.set_timeouts() is None
    assert engine.set_timeouts(0.25, request_body=10**9) is None
    with pytest.raises(error) as info:
        engine.set_timeouts(**kwargs)
    if message:
        assert str(info.value) == message
    assert QuarnEngine.set_timeouts.__text_signature__ == (
        "($self, keep_alive=5.0, request_head=30.0, request_body=30.0)")


@pytest.mark.parametrize("kwargs, error, message", [
    ({"max_size": 0}, ValueError, "max_size and max_queue must be 1 or more"),
    ({"max_queue": -1}, OverflowError, None),
    ({"ping_interval": 0}, ValueError,
     "ping_interval must be None, or above 0 and at most 1000000000 seconds"),
    ({"ping_timeout": float("inf")}, ValueError,
     "ping_timeout must be None, or above 0 and at most 1000000000 seconds"),
    ({"per_message_deflate": "no"}, TypeError, None),
])
def test_set_websocket_checks_its_arguments(kwargs, error, message):
    engine = QuarnEngine()
    assert engine.set_websocket() is None
    assert engine.set_websocket(1, 1, ping_interval=None, ping_timeout=0.5,
                                per_message_deflate=False) is None
    with pytest.raises(error) as info:
        engine.set_websocket(**kwargs)
    if message:
        assert str(info.value) == message
    assert QuarnEngine.set_websocket.__text_signature__ == (
        "($self, max_size=16777216, max_queue=32, ping_interval=20.0, ping_timeout=20.0, "
        "per_message_deflate=True)")


def test_set_access_log_and_set_shutdown_callback_check_their_arguments():
    engine = QuarnEngine()
    assert engine.set_access_log(True) is None
    assert engine.set_access_log(enabled=False) is None
    with pytest.raises(TypeError):
        engine.set_access_log("yes")
    assert engine.set_shutdown_callback(lambda: None) is None
    with pytest.raises(TypeError, match="callback must be callable or None"):
        engine.set_shutdown_callback(1)
    assert QuarnEngine.set_access_log.__text_signature__ == "($self, enabled)"
    assert QuarnEngine.set_shutdown_callback.__text_signature__ == "($self, callback)"


def test_set_root_path_and_set_proxy_headers_check_their_arguments():
    engine = QuarnEngine()
    assert engine.set_root_path("/api") is None
    assert engine.set_proxy_headers(True) is None
    assert engine.set_proxy_headers(enabled=True, forwarded_allow_ips="10.0.0.1, *") is None
    with pytest.raises(TypeError):
        engine.set_root_path(b"/api")
    with pytest.raises(TypeError):
        engine.set_proxy_headers(True, 127)
    assert QuarnEngine.set_root_path.__text_signature__ == "($self, root_path)"
    for mode in ("auto", "on", "off"):
        assert engine.set_lifespan(mode) is None
    with pytest.raises(ValueError, match="lifespan mode must be 'auto', 'on' or 'off'"):
        engine.set_lifespan("yes")
    with pytest.raises(TypeError):
        engine.set_lifespan(True)
    assert QuarnEngine.set_lifespan.__text_signature__ == "($self, mode)"
    assert QuarnEngine.set_proxy_headers.__text_signature__ == (
        "($self, enabled, forwarded_allow_ips='127.0.0.1')")


@pytest.mark.parametrize("headers, error", [
    ([("x-a", "1"), ("X-B", "two words")], None),
    ([], None),
    ([("bad name", "1")], ValueError),
    ([("x-a", "line\nbreak")], ValueError),
    ([("x-a",)], TypeError),
    ([("x-a", 1)], TypeError),
    (None, TypeError),
])
def test_set_default_headers_checks_each_header(headers, error):
    engine = QuarnEngine()
    if error is None:
        assert engine.set_default_headers(headers) is None
    else:
        with pytest.raises(error):
            engine.set_default_headers(headers)


def test_set_backlog_takes_a_positive_count():
    engine = QuarnEngine()
    assert engine.set_backlog(2048) is None
    with pytest.raises(ValueError, match="backlog must be 1 or more"):
        engine.set_backlog(0)
    assert QuarnEngine.set_backlog.__text_signature__ == "($self, backlog)"


def test_set_limit_concurrency_takes_a_count_or_none():
    engine = QuarnEngine()
    assert engine.set_limit_concurrency(10) is None
    assert engine.set_limit_concurrency(None) is None
    for bad, error in ((-1, OverflowError), ("10", TypeError)):
        with pytest.raises(error):
            engine.set_limit_concurrency(bad)
    assert QuarnEngine.set_limit_concurrency.__text_signature__ == "($self, limit)"


@pytest.mark.parametrize("kwargs, error", [
    ({}, None),
    ({"native_404": False, "reason": "it has middleware of its own"}, None),
    ({"native_404": True, "greeting": True}, None),
    ({"native_404": 1}, TypeError),
    ({"greeting": "yes"}, TypeError),
    ({"reason": None}, TypeError),
    ({"why": ""}, TypeError),
])
def test_set_routing_takes_two_flags_and_a_reason(kwargs, error):
    engine = QuarnEngine()
    if error is None:
        assert engine.set_routing(**kwargs) is None
    else:
        with pytest.raises(error):
            engine.set_routing(**kwargs)
    assert QuarnEngine.set_routing.__text_signature__ == (
        "($self, native_404=True, greeting=False, reason='')")
