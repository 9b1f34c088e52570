"""Application startup and shutdown around serving."""

import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import time

from engine_server import HERE, PYTHON_DIR, EngineServer


def get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", path)
    resp = conn.getresponse()
    return resp.status, resp.read()


def cli(app, *args, env=None):
    """Runs python3 -m quarn on a socket we own; returns (process, port)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port = listener.getsockname()[1]
    env = dict(os.environ, **(env or {}),
               PYTHONPATH=os.pathsep.join([PYTHON_DIR, os.path.join(HERE, "apps")]))
    proc = subprocess.Popen([sys.executable, "-m", "quarn", app, "--fd", str(listener.fileno()), *args],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            pass_fds=(listener.fileno(),))
    listener.close()
    return proc, port


def wait_serving(port, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            return get(port, "/api/v1/hello")
        except OSError:
            time.sleep(0.05)
    raise AssertionError("not serving")


def test_startup_resources_serve_requests_and_shutdown_runs_after_the_drain(tmp_path):
    marker = tmp_path / "marker"
    os.environ["QUARN_TEST_MARKER"] = str(marker)
    try:
        with EngineServer("lifespan_app:app") as server:
            status, body = get(server.port, "/resource")
            assert (status, json.loads(body)) == (200, {"started": True, "connection": "connection"})
            assert not marker.exists()
            server.proc.send_signal(signal.SIGINT)
            assert server.proc.wait(60) == 0  # the drain, then shutdown
            assert marker.read_text() == "shut down"
    finally:
        del os.environ["QUARN_TEST_MARKER"]


def test_sigterm_drains_like_sigint_and_the_interpreter_gets_its_handlers_back(tmp_path):
    marker = tmp_path / "marker"
    os.environ["QUARN_TEST_MARKER"] = str(marker)
    try:
        # The drain gives the request under way time to finish.
        with EngineServer("lifespan_app:app", "--signals", env={"QUARN_DRAIN_TIMEOUT": "5"}) as server:
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
            conn.request("GET", "/slow")
            assert server.wait_for_log("SLOW BEGUN")
            server.proc.send_signal(signal.SIGTERM)  # while the request is in flight
            resp = conn.getresponse()
            assert (resp.status, json.loads(resp.read())) == (200, {"slow": "done"})
            assert server.proc.wait(60) == 0  # the drain, then shutdown
            assert marker.read_text() == "shut down"
            log = server.log()
            assert "Shutdown signal received, draining connections..." in log
            # After run() the interpreter's own handlers answer again.
            assert log.index("RUN RETURNED") < log.index("PYTHON SIGTERM HANDLER")
            assert "CTRL-C RAISES KeyboardInterrupt" in log
    finally:
        del os.environ["QUARN_TEST_MARKER"]


def test_lifespan_context_manager_app():
    with EngineServer("lifespan_app:context_app") as server:
        assert json.loads(get(server.port, "/greeting")[1]) == {"greeting": "hello from lifespan"}


def test_the_runner_prints_uvicorns_lifecycle_lines_in_order():
    proc, port = cli("lifespan_app:app")
    try:
        assert wait_serving(port)[0] == 200
    finally:
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    expected = [f"INFO:     Started server process [{proc.pid}]",
                "INFO:     Waiting for application startup.",
                "INFO:     Application startup complete.",
                f"INFO:     Quarn running on http://127.0.0.1:{port} (Press CTRL+C to quit)",
                "INFO:     Shutting down",
                "INFO:     Waiting for application shutdown.",
                "INFO:     Application shutdown complete.",
                f"INFO:     Finished server process [{proc.pid}]"]
    lines = err.splitlines()
    assert [line for line in lines if line in expected] == expected, err
    # Standard error holds every line but the access lines, all in one format.
    assert all(line[:10] in ("INFO:     ", "WARNING:  ", "ERROR:    ") for line in lines), err
    # Standard output holds the access lines.
    assert out and all(line.startswith("INFO:     127.0.0.1:") and
                       line.endswith('"GET /api/v1/hello HTTP/1.1" 200 OK')
                       for line in out.splitlines()), out


def test_an_application_error_is_logged_with_its_traceback_on_standard_error():
    proc, port = cli("raw_app:app")
    try:
        wait_serving(port)
        assert get(port, "/boom")[0] == 500
    finally:
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    assert "ERROR:    Exception in ASGI application\nTraceback (most recent call last):" in err
    assert "RuntimeError: boom before the response start" in err
    assert "Traceback" not in out


def test_a_failing_startup_serves_nothing_and_exits_3():
    proc, port = cli("lifespan_app:failing_app")
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 3
    # The application's own words first (Starlette's traceback), then uvicorn's line.
    assert "database unreachable" in err
    assert err.rstrip().endswith("ERROR:    Application startup failed. Exiting."), err
    assert "Application startup complete." not in err
    with socket.socket() as probe:
        assert probe.connect_ex(("127.0.0.1", port)) != 0  # nothing listens


def test_apps_without_lifespan_still_serve_and_the_modes_change_that():
    proc, port = cli("lifespan_app:raw_app")  # raises on the lifespan scope: auto serves anyway
    try:
        assert wait_serving(port) == (200, b"raw ok")
        assert get(port, "/anything") == (200, b"raw ok")
    finally:
        proc.kill()
        _, err = proc.communicate()
    assert "INFO:     ASGI 'lifespan' protocol appears unsupported.\nINFO:     Application startup complete." in err

    proc, _ = cli("lifespan_app:raw_app", "--lifespan", "on")
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 3
    assert "ERROR:    Exception in 'lifespan' protocol\nTraceback" in err
    assert "ValueError: unsupported scope lifespan" in err

    proc, port = cli("lifespan_app:failing_app", "--lifespan", "off")  # startup skipped
    try:
        assert wait_serving(port)[0] == 200
    finally:
        proc.kill()
        _, err = proc.communicate()
    assert "startup" not in err


def test_an_exception_after_reading_the_startup_means_unsupported_unless_lifespan_is_on():
    proc, port = cli("lifespan_app:receiving_then_raising_app", "--log-level", "debug")
    try:
        assert wait_serving(port)[0] == 200
        assert get(port, "/anything") == (200, b"raw ok")
    finally:
        proc.kill()
        out, err = proc.communicate()
    assert "INFO:     ASGI 'lifespan' protocol appears unsupported." in err
    assert "startup failed" not in out + err

    proc, _ = cli("lifespan_app:receiving_then_raising_app", "--lifespan", "on")
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 3 and "ERROR:    Exception in 'lifespan' protocol" in err
    assert "lifespan is not handled here" in err


def test_an_exception_at_shutdown_fails_the_shutdown_only_with_lifespan_on():
    runs = {mode: cli("lifespan_app:raises_on_shutdown_app", "--log-level", "debug", "--lifespan", mode)
            for mode in ("auto", "on")}
    for proc, port in runs.values():
        assert wait_serving(port)[0] == 200
        proc.send_signal(signal.SIGINT)
    seen = {}
    for mode, (proc, _) in runs.items():
        out, err = proc.communicate(timeout=90)
        assert proc.returncode == 0, err
        seen[mode] = out + err
    assert "INFO:     ASGI 'lifespan' protocol appears unsupported." in seen["auto"]
    assert "shutdown failed" not in seen["auto"]
    assert "ERROR:    Exception in 'lifespan' protocol\nTraceback" in seen["on"]
    assert "RuntimeError: shutdown went wrong" in seen["on"]
    assert "ERROR:    Application shutdown failed. Exiting." in seen["on"]


def test_an_unanswered_lifespan_event_fails_after_the_lifespan_timeout():
    proc, port = cli("lifespan_app:silent_app", env={"QUARN_LIFESPAN_TIMEOUT": "0.5"})
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 3
    assert "ERROR:    no answer within 0.5 seconds\nERROR:    Application startup failed. Exiting." in err
    with socket.socket() as probe:
        assert probe.connect_ex(("127.0.0.1", port)) != 0  # nothing listens
