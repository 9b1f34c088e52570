"""FastAPI and Starlette applications served by the engine, driven by real clients."""

import concurrent.futures
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import time

import pytest

from engine_server import PYTHON_DIR, ROOT, EngineServer

WELCOME = b'{"message": "Welcome to Quarn!"}'


@pytest.fixture(scope="module")
def fastapi_server():
    with EngineServer("fastapi_app:app", "--threads", "4") as server:
        yield server


def get(server, path, method="GET", body=None, headers=None, timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout)
    conn.request(method, path, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, dict((k.lower(), v) for k, v in resp.getheaders()), data


def test_json_routes_params_and_native_answers(fastapi_server):
    assert get(fastapi_server, "/json")[::2] == (200, b'{"hello":"world"}')
    assert json.loads(get(fastapi_server, "/items/7?q=x%20y")[2]) == {"item_id": 7, "q": "x y"}
    assert get(fastapi_server, "/items/abc")[0] == 422  # the app validates; the tree does not
    status, headers, body = get(fastapi_server, "/nothing/here")
    assert (status, body) == (404, b'{"detail":"Not Found"}')
    assert headers["content-type"] == "application/json"
    # A GET-only route asked with HEAD: the application's own 405.
    status, headers, body = get(fastapi_server, "/json", method="HEAD")
    assert (status, headers["content-length"], headers["allow"], body) == (405, "31", "GET", b"")
    status, headers, body = get(fastapi_server, "/api/v1/hello")
    assert (status, headers["content-type"], body) == (200, "application/json", WELCOME)


def test_request_bodies(fastapi_server):
    payload = os.urandom(300_000)
    assert get(fastapi_server, "/echo", "POST", body=payload)[2] == payload
    conn = http.client.HTTPConnection("127.0.0.1", fastapi_server.port, timeout=10)
    conn.request("POST", "/echo", body=iter([b"abc", b"", b"defg"]), encode_chunked=True,
                 headers={"Transfer-Encoding": "chunked"})
    assert conn.getresponse().read() == b"abcdefg"
    assert get(fastapi_server, "/echo", "POST", body=b"")[2] == b""


def test_streaming_responses_arrive_whole_and_in_order(fastapi_server):
    status, headers, body = get(fastapi_server, "/stream?n=3000")
    assert status == 200 and headers["transfer-encoding"] == "chunked"
    assert body == "".join(f"{i}\n" for i in range(3000)).encode()
    assert get(fastapi_server, "/raw/chunks")[2] == b"one two three four"


def test_mount_reaches_the_app_with_the_path_param(fastapi_server):
    assert get(fastapi_server, "/raw/css/site.css")[2] == b"[('path', 'css/site.css')]"


def test_the_application_sees_its_loop_thread_by_the_native_name(fastapi_server):
    names = json.loads(get(fastapi_server, "/thread")[2])
    assert names == {"python": "quarn-asyncio-loop-0", "native": "quarn-asyncio-0"}


def test_app_failures_become_500s_at_once():
    with EngineServer("raw_app:app", "--route", "GET:/{path:path}") as server:
        for path in ("/boom", "/noreply"):
            status, headers, body = get(server, path, timeout=10)  # far below the 30 s wait
            # uvicorn's own 500, and the connection closes.
            assert (status, body) == (500, b"Internal Server Error"), path
            assert (headers["content-type"], headers["connection"]) == ("text/plain; charset=utf-8", "close")
        # The exception is logged as itself, the silent return as the missing start.
        assert "ERROR _quarn_engine::asgi: Exception in ASGI application\nTraceback" in server.log()
        assert "ERROR _quarn_engine::asgi: ASGI callable returned without starting response." in server.log()
        assert "Timeout or error waiting for ASGI response start" not in server.log()
        assert "Task exception was never retrieved" not in server.log() + server.stderr()
        assert get(server, "/chunks")[2] == b"one two three four"


def test_a_response_start_that_never_comes_is_a_500_after_the_start_timeout():
    with EngineServer("raw_app:app", "--route", "GET:/{path:path}",
                      env={"QUARN_START_TIMEOUT": "0.5"}) as server:
        assert get(server, "/stall", timeout=30)[0] == 500
        assert server.wait_for_log("Timeout or error waiting for ASGI response start")
        assert get(server, "/chunks")[2] == b"one two three four"  # the stalled task blocks nothing


@pytest.mark.parametrize("name, value", [
    ("QUARN_DRAIN_TIMEOUT", "abc"),
    ("QUARN_START_TIMEOUT", "-1"),
    ("QUARN_LIFESPAN_TIMEOUT", "1e10"),
    ("QUARN_DRAIN_TIMEOUT", ""),
    ("QUARN_DRAIN_TIMEOUT", "nan"),
    ("QUARN_DRAIN_TIMEOUT", "2s"),
])
def test_a_bad_timeout_setting_fails_the_run_before_serving(name, value):
    result = run_in_process(
        "import os\n"
        f"os.environ[{name!r}] = {value!r}\n"
        "from quarn._quarn_engine import QuarnEngine\n"
        "async def app(scope, receive, send):\n"
        "    raise AssertionError('served')\n"
        "try:\n"
        "    QuarnEngine().run(app, host='127.0.0.1', port=0)\n"
        "except ValueError as exc:\n"
        "    print(exc)\n"
    )
    assert result.stdout == (f"{name} must be a number of seconds between 0 and 1000000000, "
                             f"got '{value}'\n"), result.stderr


def test_invalid_status_is_a_500_with_the_apps_status_in_the_span(fastapi_server):
    assert get(fastapi_server, "/raw/status99")[0] == 500
    assert fastapi_server.wait_for_log("Failed to build response: invalid status code 99")
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        spans = [s for s in fastapi_server.spans() if s["path"] == "/raw/status99"]
        if spans:
            break
        time.sleep(0.05)
    assert [s["status"] for s in spans] == [99]


def test_spans_are_recorded_per_answered_request_with_their_latency(fastapi_server):
    started = time.monotonic_ns()
    assert get(fastapi_server, "/sleep?ms=50")[0] == 200
    elapsed = time.monotonic_ns() - started
    get(fastapi_server, "/api/v1/hello")
    assert get(fastapi_server, "/nothing/here/either")[0] == 404  # the native 404: no span
    get(fastapi_server, "/items/2")  # recorded after the 404's would be
    wanted = {("GET", "/sleep", 200), ("GET", "/api/v1/hello", 200), ("GET", "/items/2", 200)}
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        spans = fastapi_server.spans()
        if wanted <= {(s["method"], s["path"], s["status"]) for s in spans}:
            break
        time.sleep(0.05)
    else:
        pytest.fail(f"spans missing: {spans}")
    assert not [s for s in spans if s["path"] == "/nothing/here/either"]
    # The span's time is the server's part of what the client waited, the app's 50 ms included.
    (slept,) = [s for s in spans if s["path"] == "/sleep"]
    assert 50_000_000 <= slept["latency_ns"] <= elapsed
    assert all(s["latency_ns"] > 0 for s in spans)


def test_app_wide_asyncio_objects_under_concurrent_load(fastapi_server):
    with concurrent.futures.ThreadPoolExecutor(32) as pool:
        results = list(pool.map(lambda _: get(fastapi_server, "/shared"), range(400)))
    assert all(status == 200 for status, _, _ in results)
    assert max(json.loads(body)["calls"] for _, _, body in results) >= 400
    assert "bound to a different event loop" not in fastapi_server.log()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def test_a_stalled_reader_blocks_nothing_and_memory_stays_bounded(fastapi_server):
    stalled = socket.create_connection(("127.0.0.1", fastapi_server.port))
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.sendall(b"GET /stream?n=100000000&size=16384 HTTP/1.1\r\nHost: t\r\n\r\n")
    samples = []
    for _ in range(12):
        time.sleep(0.5)
        assert get(fastapi_server, "/json", timeout=5)[0] == 200  # others are still served
        samples.append(rss_kib(fastapi_server.proc.pid))
    # Once the channel (1024 chunks) and the socket buffers are full the app waits:
    # the last samples no longer grow.
    assert max(samples[-4:]) - min(samples[-4:]) < 8 * 1024, samples
    assert max(samples) < min(samples) + 200 * 1024, samples
    stalled.close()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_an_idle_server_does_not_spin():
    # The loop's selector also drives the connections: when neither has work it must block,
    # before the first connection as with idle keep-alive connections open.
    with EngineServer("fastapi_app:app") as server:
        pid = server.proc.pid
        before = cpu_seconds(pid)
        time.sleep(1.0)
        assert cpu_seconds(pid) - before < 0.3
        idle = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(3)]
        for sock in idle:
            sock.sendall(b"GET /json HTTP/1.1\r\nHost: t\r\n\r\n")
            assert sock.recv(65536).startswith(b"HTTP/1.1 200")
        before = cpu_seconds(pid)
        time.sleep(1.0)
        assert cpu_seconds(pid) - before < 0.3
        for sock in idle:
            sock.close()


def test_exact_scope():
    with EngineServer("scope_app:app", "--route", "GET:/items/{id}", "--route", "POST:/items/{id}") as server:
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
        conn.putrequest("POST", "/items/7/?x=1", skip_host=True, skip_accept_encoding=True)
        for name, value in [("Host", "t"), ("Accept", "a"), ("X-Token", "t1"), ("accept", "b"),
                            ("Content-Length", "3")]:
            conn.putheader(name, value)
        conn.endheaders(b"abc")
        local_port = conn.sock.getsockname()[1]
        resp = conn.getresponse()
        assert resp.getheader("x-case") == "Kept"  # names lower-cased, values kept
        assert ("x-case", "Kept") in resp.getheaders()
        view = json.loads(resp.read())
    assert view["keys"] == ["type", "asgi", "http_version", "method", "scheme", "path", "raw_path",
                            "query_string", "root_path", "headers", "server", "client", "state",
                            "extensions"]
    assert view["type"] == "http" and view["asgi"] == {"version": "3.0", "spec_version": "2.3"}
    assert (view["http_version"], view["method"], view["scheme"]) == ("1.1", "POST", "http")
    assert (view["path"], view["query_string"], view["root_path"]) == ("/items/7/", "x=1", "")
    assert view["headers"] == [["host", "t"], ["accept", "a"], ["accept", "b"], ["x-token", "t1"],
                               ["content-length", "3"]]
    assert view["header_types"] == ["bytes/bytes"] and view["headers_are_tuples"]
    assert view["server"] == ["127.0.0.1", server.port]
    assert view["client"] == ["127.0.0.1", local_port]
    assert view["state"] == {}  # no ASGI server puts path_params in the scope
    assert view["extensions"] == {"http.response.pathsend": {}}  # no "tls" without TLS
    assert view["first"] == {"type": "http.request", "body": "abc", "more_body": False}


def test_borrow_rules_while_serving_and_stop_by_sigint():
    with EngineServer("fastapi_app:app", "--probe") as server:
        assert server.wait_for_log("PROBE run:", timeout=15)
        log = server.log()
        assert "PROBE route_count: RuntimeError: Already mutably borrowed" in log
        assert "PROBE add_route: RuntimeError: Already mutably borrowed" in log
        assert "PROBE run: RuntimeError: Already borrowed" in log
        server.proc.send_signal(signal.SIGINT)
        assert server.wait_for_log("Shutdown signal received, draining connections...")
        assert server.proc.wait(60) == 0  # after the 30-second drain
        log = server.log()
        assert log.index("Server shutdown complete") < log.index("RUN RETURNED is_running=True")


def test_address_in_use_is_reported_and_run_raises():
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    port = holder.getsockname()[1]
    with EngineServer("fastapi_app:app", "--port", str(port), bind=False) as server:
        assert server.proc.wait(30) == 1
        assert server.stderr().startswith("Server error: ")
        assert f"OSError: [Errno 98] cannot bind 127.0.0.1:{port}: Address already in use" in server.stderr()
        assert "RUN RETURNED" not in server.log()
    holder.close()


def run_in_process(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR,
                                                        os.path.join(ROOT, "tests", "e2e", "apps")]))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)


def test_bad_run_arguments_fail_before_serving():
    result = run_in_process(
        "from quarn._quarn_engine import QuarnEngine\n"
        "import threading\n"
        "from fastapi_app import app\n"
        "for kwargs in ({'host': 'localhost'}, {'host': '::1'}, {'sock_fd': -1}, {'port': 70000}):\n"
        "    e = QuarnEngine()\n"
        "    try:\n"
        "        e.run(app, **kwargs)\n"
        "    except Exception as exc:\n"
        "        print(type(exc).__name__, str(exc), e.is_running)\n"
        "    try:\n"
        "        e.add_route('GET', '/x')\n"
        "    except RuntimeError as exc:\n"
        "        print('add_route:', exc)\n"
        "print('threads', threading.active_count())\n"
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "ValueError Invalid address: invalid socket address syntax True"
    assert lines[2].startswith("ValueError Invalid address: ")
    assert lines[4].startswith("ValueError ") and "-1" in lines[4]
    assert lines[6].startswith("OverflowError ") and lines[6].endswith("False")
    assert lines[1] == "add_route: Cannot add routes while server is running"
    assert lines[-1] == "threads 1"


# The runner's way, and run() called on its own, which reads the routes itself.
@pytest.mark.parametrize("install", [
    "install_routes(e, app)\n",
    "try:\n    e.run(app, host='bad')\nexcept ValueError:\n    pass\n",
], ids=["install_routes", "run"])
def test_route_discovery_of_a_starlette_app(install):
    result = run_in_process(
        "from starlette.applications import Starlette\n"
        "from starlette.routing import Route, WebSocketRoute, Mount\n"
        "from quarn._quarn_engine import QuarnEngine\n"
        "from quarn._routes import install_routes\n"
        "async def ep(request): pass\n"
        "async def ws(websocket): pass\n"
        "app = Starlette(routes=[Route('/a', ep, methods=['GET']), WebSocketRoute('/ws', ws),\n"
        "                        Mount('/static', app=ep), Route('/b', ep, methods=['post', 'put'])])\n"
        "e = QuarnEngine()\n"
        + install +
        "print(e.route_count)\n"
    )
    assert result.returncode == 0, result.stderr
    # GET+HEAD for /a (Starlette adds HEAD), GET /ws, the mount's two paths for each of the
    # nine methods, POST and PUT for /b.
    assert result.stdout.strip() == str(1 + 2 + 1 + 18 + 2)
