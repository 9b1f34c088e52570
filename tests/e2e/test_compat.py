"""The same applications under uvicorn and under Quarn answer the same requests the same way.

Each app in apps/compat_*.py runs once under uvicorn 0.17.6 (h11, websockets) and once under
`python3 -m quarn`, both on a listening socket handed over by the test. Every row sends one
request to both and compares what the client sees: status, reason phrase, headers and body.

Intended differences, and only these, are left out of the comparison:
- the `date` and `server` headers;
- the request size limits (413 for bodies, 431 for headers): no row goes near them;
- `connection: close` on an answer to a request whose 100-continue body was never asked for:
  Quarn closes that connection (the body will not come) and says so, where uvicorn would read
  the client's next request as that body.
The port number in headers and bodies is replaced by PORT, and gzip bodies are compared unpacked
(the gzip header carries a time stamp).

COMPAT_SECOND=uvicorn serves the "quarn" side with uvicorn too: every row must then pass, which
checks the table itself (a row that differs between two uvicorns compares something unstable).
"""

import asyncio
import contextlib
import gzip
import http.client
import io
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import pytest
import websockets.client
import websockets.exceptions

from engine_server import HERE, PYTHON_DIR

START_TIMEOUT = float(os.environ.get("COMPAT_START_TIMEOUT", "20"))
IO_TIMEOUT = float(os.environ.get("COMPAT_IO_TIMEOUT", "10"))

APPS = os.path.join(HERE, "apps")
PYTHONPATH = os.pathsep.join([PYTHON_DIR, APPS])
IGNORED_HEADERS = {"date", "server"}
STOP_GRACE = 10
PEERS = ("uvicorn", "quarn")


def runs_uvicorn(kind):
    return kind == "uvicorn" or os.environ.get("COMPAT_SECOND") == "uvicorn"


class Peer:
    """One server process serving one app on a socket we bound."""

    def __init__(self, kind, target, env):
        self.kind, self.target, self.env = kind, target, env

    def start(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(128)
        self.port = listener.getsockname()[1]
        fd = str(listener.fileno())
        if runs_uvicorn(self.kind):
            cmd = [sys.executable, os.path.join(HERE, "uvicorn_fd.py"), self.target, fd]
        else:
            cmd = [sys.executable, "-m", "quarn", self.target, "--fd", fd]
        env = dict(os.environ, **self.env, PYTHONPATH=PYTHONPATH)
        self.out = tempfile.NamedTemporaryFile(prefix=f"compat-{self.kind}-", suffix=".log", delete=False)
        self.proc = subprocess.Popen(cmd, stdout=self.out, stderr=subprocess.STDOUT, env=env,
                                     pass_fds=(listener.fileno(),), cwd=APPS)
        listener.close()  # the child's copy is the only one: if it dies, clients see it at once
        self._wait_ready()
        return self

    def _wait_ready(self):
        # The socket already listens, so a request waits in the backlog until the server serves.
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=1)
                conn.request("GET", "/compat-ready-probe")
                conn.getresponse().read()
                conn.close()
                return
            except (OSError, http.client.HTTPException):
                time.sleep(0.05)
        output = self.output()
        self.close()
        raise RuntimeError(f"{self.kind} did not start {self.target}:\n{output}")

    def stop(self, sig=signal.SIGKILL, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        return self.proc.returncode

    def output(self):
        with open(self.out.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for_output(self, *texts, timeout=IO_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if all(t in self.output() for t in texts):
                return True
            time.sleep(0.05)
        return False

    def close(self):
        self.stop()
        os.unlink(self.out.name)


@contextlib.contextmanager
def serve(target, env=None):
    """Both servers on the same app; env values may name the peer as {peer}."""
    peers = {}
    try:
        for kind in PEERS:
            peers[kind] = Peer(kind, target, {k: v.format(peer=kind) for k, v in (env or {}).items()}).start()
        yield peers
    finally:
        for peer in peers.values():
            peer.close()


def module_servers(target, **env):
    @pytest.fixture(scope="module")
    def fixture():
        with serve(target, env) as peers:
            yield peers
    return fixture


# --- what a client sees --------------------------------------------------------------------------

def H(method, path, headers=(), body=None, chunks=None):
    return {"method": method, "path": path, "headers": list(headers), "body": body, "chunks": chunks}


def RAW(data, compare=("status", "reason", "headers", "body", "closed_after")):
    """Bytes sent as they are. For answers the server makes itself, `compare` names what must
    agree: how such a body is framed (length or close) is the server's own choice."""
    return {"raw": data, "compare": compare}


def _answer(resp, port):
    """Status, reason, headers and body of a response, with the peer's port masked."""
    def mask(text):
        return text.replace(f":{port}", ":PORT")
    headers = sorted((k.lower(), mask(v)) for k, v in resp.getheaders() if k.lower() not in IGNORED_HEADERS)
    # Starlette lists allowed methods from a set: its order changes from process to process.
    headers = [(k, ", ".join(sorted(v.split(", "))) if k == "allow" else v) for k, v in headers]
    try:
        body = resp.read()
        complete = True
    except (http.client.IncompleteRead, ConnectionError) as exc:
        body, complete = b"", f"failed: {type(exc).__name__}"
    if complete is True and dict(headers).get("content-encoding") == "gzip":
        body = gzip.decompress(body)
    try:
        body = mask(body.decode())
    except UnicodeDecodeError:
        pass
    return {"status": resp.status, "reason": resp.reason, "headers": headers, "body": body,
            "complete": complete}


def fetch(port, req):
    if "raw" in req:
        answer = fetch_raw(port, req["raw"])
        return {k: v for k, v in answer.items() if k in req["compare"]}
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=IO_TIMEOUT)
    try:
        conn.putrequest(req["method"], req["path"], skip_accept_encoding=True,
                        skip_host=any(k.lower() == "host" for k, _ in req["headers"]))
        for k, v in req["headers"]:
            conn.putheader(k, v)
        if req["chunks"] is not None:
            conn.putheader("Transfer-Encoding", "chunked")
            conn.endheaders()
            for chunk in req["chunks"]:
                conn.send(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            conn.send(b"0\r\n\r\n")
        elif req["body"] is not None:
            conn.putheader("Content-Length", str(len(req["body"])))
            conn.endheaders(req["body"])
        else:
            conn.endheaders()
        resp = conn.getresponse()
        return _answer(resp, port)
    finally:
        conn.close()


def fetch_raw(port, data):
    """Sends bytes as they are; also tells whether the server then closed the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as sock:
        sock.sendall(data)
        resp = http.client.HTTPResponse(sock, method="GET")
        resp.begin()
        answer = _answer(resp, port)
        answer["closed_after"] = _closed(sock)
        answer.update((k, v) for k, v in answer["headers"] if k != "content-length")
        return answer


def _closed(sock):
    sock.settimeout(3)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def same(peers, req):
    seen = {kind: fetch(peer.port, req) for kind, peer in peers.items()}
    assert seen["quarn"] == seen["uvicorn"], differences(seen)
    return seen["uvicorn"]


def differences(seen):
    quarn, uvicorn = seen["quarn"], seen["uvicorn"]
    lines = []
    for key in sorted(set(quarn) | set(uvicorn)):
        if quarn.get(key) != uvicorn.get(key):
            lines.append(f"{key}: quarn {str(quarn.get(key))[:400]}\n"
                         f"{' ' * len(key)}  uvicorn {str(uvicorn.get(key))[:400]}")
    return "\n".join(lines)


def rows(*table):
    return pytest.mark.parametrize("req", [r for _, r in table], ids=[name for name, _ in table])


ORIGIN = ("Origin", "https://front.example")
JSON = ("Content-Type", "application/json")

# --- CORS ----------------------------------------------------------------------------------------

cors = module_servers("compat_cors:app")


@rows(
    ("preflight-allowed", H("OPTIONS", "/api/items", [ORIGIN, ("Access-Control-Request-Method", "GET"),
                                                    ("Access-Control-Request-Headers", "content-type, x-token")])),
    ("preflight-put-on-param-route", H("OPTIONS", "/api/items/3", [ORIGIN, ("Access-Control-Request-Method", "PUT")])),
    ("preflight-bad-origin", H("OPTIONS", "/api/items", [("Origin", "https://evil.example"),
                                                       ("Access-Control-Request-Method", "GET")])),
    ("preflight-bad-method", H("OPTIONS", "/api/items", [ORIGIN, ("Access-Control-Request-Method", "DELETE")])),
    ("preflight-bad-header", H("OPTIONS", "/api/items", [ORIGIN, ("Access-Control-Request-Method", "GET"),
                                                       ("Access-Control-Request-Headers", "x-other")])),
    ("preflight-unknown-path", H("OPTIONS", "/nowhere", [ORIGIN, ("Access-Control-Request-Method", "GET")])),
    ("options-without-preflight", H("OPTIONS", "/api/items", [ORIGIN])),
    ("simple-get-with-origin", H("GET", "/api/items", [ORIGIN])),
    ("simple-get-other-origin", H("GET", "/api/items", [("Origin", "https://evil.example")])),
    ("get-without-origin", H("GET", "/api/items")),
    ("unknown-path-with-origin", H("GET", "/nowhere", [ORIGIN])),
    ("put-with-origin", H("PUT", "/api/items/3", [ORIGIN, JSON], b'{"name":"x"}')),
)
def test_cors(cors, req):
    same(cors, req)


# --- custom error handlers -----------------------------------------------------------------------

errors = module_servers("compat_errors:app")


@rows(
    ("ok", H("GET", "/page")),
    ("unknown-path-custom-404", H("GET", "/nowhere/at/all")),
    ("post-to-get-route-405", H("POST", "/page", [JSON], b"{}")),
    ("delete-to-get-route-405", H("DELETE", "/page")),
    ("head-on-get-route", H("HEAD", "/page")),
    ("route-raises-418", H("GET", "/teapot")),
    ("route-raises-404", H("GET", "/missing")),
    ("validation-handler", H("GET", "/square/abc")),
    ("valid-param", H("GET", "/square/12")),
)
def test_error_handlers(errors, req):
    same(errors, req)


# --- middleware ----------------------------------------------------------------------------------

middleware = module_servers("compat_middleware:app")
GZIP = ("Accept-Encoding", "gzip")


@rows(
    ("gzip-large", H("GET", "/big", [GZIP])),
    ("large-without-gzip", H("GET", "/big")),
    ("gzip-small-stays-plain", H("GET", "/small", [GZIP])),
    ("untrusted-host-400", H("GET", "/small", [("Host", "evil.test")])),
    ("trusted-wildcard-host", H("GET", "/small", [("Host", "api.example.com")])),
    ("unknown-path-gets-header", H("GET", "/nope", [GZIP])),
    ("post-to-get-route", H("POST", "/small", [JSON], b"{}")),
    ("head-small", H("HEAD", "/small")),
)
def test_middleware(middleware, req):
    same(middleware, req)


# --- mounts --------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def mounts(tmp_path_factory):
    static = tmp_path_factory.mktemp("static")
    for name, text in [("a b.txt", "spaced\n"), ("café.txt", "accented\n"), ("plain.txt", "plain\n"),
                       ("sub/inner.txt", "inner\n"), ("sub/index.html", "<p>index</p>\n")]:
        (static / name).parent.mkdir(exist_ok=True)
        (static / name).write_text(text, encoding="utf-8")
    with serve("compat_mounts:app", {"COMPAT_STATIC_DIR": str(static)}) as peers:
        yield peers


@rows(
    ("static-plain", H("GET", "/static/plain.txt")),
    ("static-space", H("GET", "/static/a%20b.txt")),
    ("static-accent", H("GET", "/static/caf%C3%A9.txt")),
    ("static-subdir", H("GET", "/static/sub/inner.txt")),
    ("static-dir-no-html", H("GET", "/static/sub/")),
    ("static-missing", H("GET", "/static/missing.txt")),
    ("static-head", H("HEAD", "/static/plain.txt")),
    ("static-post", H("POST", "/static/plain.txt", body=b"")),
    ("static-range", H("GET", "/static/plain.txt", [("Range", "bytes=0-2")])),
    ("sub-app", H("GET", "/sub/hello")),
    ("sub-app-param-encoded", H("GET", "/sub/items/a%20b")),
    ("sub-app-unknown", H("GET", "/sub/nope")),
    ("raw-app-scope", H("GET", "/raw/x/y?q=1&q=2")),
    ("raw-app-encoded", H("GET", "/raw/caf%C3%A9/a%20b")),
    ("raw-app-root", H("GET", "/raw/")),
    ("route-before-catch-all", H("GET", "/api/ping")),
    ("catch-all", H("GET", "/anything/deep/down")),
    ("catch-all-post", H("POST", "/form", body=b"a=1")),
    ("catch-all-head", H("HEAD", "/anything")),
    ("catch-all-other-method", H("DELETE", "/anything")),
)
def test_mounts(mounts, req):
    same(mounts, req)


# --- paths ---------------------------------------------------------------------------------------

paths = module_servers("compat_paths:app")
UUID = str(uuid.UUID(int=0x1234567890ABCDEF))


@rows(
    ("int", H("GET", "/users/42")),
    ("int-negative-no-match", H("GET", "/users/-1")),
    ("int-letters-no-match", H("GET", "/users/abc")),
    ("float", H("GET", "/ratio/1.5")),
    ("float-whole", H("GET", "/ratio/2")),
    ("uuid", H("GET", f"/objects/{UUID}")),
    ("uuid-bad", H("GET", "/objects/not-a-uuid")),
    ("path-deep", H("GET", "/files/a/b/c.txt")),
    ("path-empty-rest", H("GET", "/files/")),
    ("path-encoded", H("GET", "/files/dir%20one/caf%C3%A9.txt")),
    ("param-space", H("GET", "/names/a%20b")),
    ("param-accent", H("GET", "/names/caf%C3%A9")),
    ("param-encoded-slash", H("GET", "/names/a%2Fb")),
    ("param-plus", H("GET", "/names/a+b")),
    ("query-repeated-keys", H("GET", "/search?tag=a&tag=b&tag=c%20d&x=%C3%A9")),
    ("query-empty-values", H("GET", "/search?tag=&tag")),
    ("trailing-slash-redirect", H("GET", "/items")),
    ("trailing-slash-redirect-keeps-query", H("GET", "/items?page=2")),
    ("trailing-slash-ok", H("GET", "/items/")),
    ("unknown", H("GET", "/no/such/path")),
    ("purge-on-get-route-405", H("PURGE", "/items/")),
    ("propfind-on-get-route-405", H("PROPFIND", "/users/1")),
)
def test_paths(paths, req):
    same(paths, req)


methods = module_servers("compat_methods:app")


@rows(
    ("purge-route", H("PURGE", "/resource")),
    ("get-on-purge-route", H("GET", "/resource")),
    ("purge-on-get-route-405", H("PURGE", "/only-get")),
    ("propfind-on-get-route-405", H("PROPFIND", "/only-get")),
    ("head-on-get-route", H("HEAD", "/only-get")),
    ("post-on-get-route-405", H("POST", "/only-get", body=b"")),
    ("options-on-get-route-405", H("OPTIONS", "/only-get")),
)
def test_methods(methods, req):
    same(methods, req)


# --- streaming -----------------------------------------------------------------------------------

streaming = module_servers("compat_streaming:app")


@rows(
    ("stream", H("GET", "/export?n=500")),
    ("stream-empty", H("GET", "/export?n=0")),
    ("stream-head", H("HEAD", "/export?n=5")),
    ("stream-fails-midway", H("GET", "/export-broken")),
    ("upload-chunked", H("POST", "/upload", chunks=[os.urandom(n) for n in (1, 1000, 65536, 7, 300000)])),
    ("upload-sized", H("POST", "/upload", body=os.urandom(200000))),
    ("upload-empty", H("POST", "/upload", body=b"")),
)
def test_streaming(streaming, req):
    answer = same(streaming, req)
    if req["path"] == "/export-broken":
        assert answer["complete"] is not True, "the client must see the failure"


def test_stream_failing_midway_is_logged(streaming):
    for kind, peer in streaming.items():
        fetch(peer.port, H("GET", "/export-broken"))  # what the client sees is a row above
        assert peer.wait_for_output("Exception in ASGI application", "Traceback (most recent call last)",
                                    "RuntimeError: the export source went away"), (kind, peer.output()[-3000:])


def expect_continue(port, path, body):
    """Sends the head with Expect: 100-continue and the body only once the server asks for it."""
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as sock:
        sock.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(body)}\r\n"
                     "Expect: 100-continue\r\n\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data and (more := sock.recv(65536)):
            data += more
        interim = data.startswith((b"HTTP/1.1 100 ", b"HTTP/1.0 100 "))
        if interim:
            data = data[data.index(b"\r\n\r\n") + 4:]
            sock.sendall(body)
        resp = http.client.HTTPResponse(_Replay(sock, data), method="POST")
        resp.begin()
        return {"interim-100": interim, **_answer(resp, port)}


class _Replay(io.RawIOBase):
    """A socket's bytes, after the ones already taken from it; passes for the socket itself."""

    def __init__(self, sock, taken):
        self.sock, self.taken = sock, taken

    def makefile(self, mode):
        return io.BufferedReader(self)

    def readable(self):
        return True

    def readinto(self, b):
        if not self.taken:
            return self.sock.recv_into(b)
        n = min(len(b), len(self.taken))
        b[:n], self.taken = self.taken[:n], self.taken[n:]
        return n


@rows(
    ("read-by-app", "/upload"),
    ("answered-unread", "/members-only"),
)
def test_expect_continue(streaming, req):
    seen = {kind: expect_continue(peer.port, req, b"x" * 100_000) for kind, peer in streaming.items()}
    if not seen["quarn"]["interim-100"] and not runs_uvicorn("quarn"):
        headers = seen["quarn"]["headers"]
        assert ("connection", "close") in headers, seen["quarn"]
        headers.remove(("connection", "close"))
    assert seen["quarn"] == seen["uvicorn"], differences(seen)


# --- lifespan ------------------------------------------------------------------------------------

lifespan = module_servers("compat_lifespan:app")
rawlife = module_servers("compat_rawlife:app")


def test_startup_state_reaches_routes(lifespan):
    assert json.loads(same(lifespan, H("GET", "/pool"))["body"]) == {"connected": True, "size": 4}


def test_app_reading_before_checking_scope_type_starts(rawlife):
    assert same(rawlife, H("GET", "/hello"))["body"] == "http http.request"
    same(rawlife, H("POST", "/hello", body=b"data"))


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["sigint", "sigterm"])
def test_stop_signal_drains_and_runs_shutdown(tmp_path, sig):
    # The server gets as long as `docker stop` gives before its SIGKILL.
    marks = str(tmp_path / "marks-{peer}")
    with serve("compat_lifespan:app", {"COMPAT_MARKS": marks}) as peers:
        seen = {}
        for kind, peer in peers.items():
            path = marks.format(peer=kind)
            result = {}
            # A kept-alive connection that sits idle, as browsers and proxies leave them.
            idle = http.client.HTTPConnection("127.0.0.1", peer.port, timeout=IO_TIMEOUT)
            idle.request("GET", "/pool")
            idle.getresponse().read()

            def in_flight(port=peer.port):
                try:
                    result.update(fetch(port, H("GET", "/slow")))
                except (OSError, http.client.HTTPException) as exc:
                    result["body"] = f"failed: {type(exc).__name__}"
            slow = threading.Thread(target=in_flight)
            slow.start()
            deadline = time.monotonic() + IO_TIMEOUT
            while time.monotonic() < deadline and "slow started" not in _read(path):
                time.sleep(0.02)
            code = peer.stop(sig, timeout=STOP_GRACE)
            slow.join(IO_TIMEOUT)
            idle.close()
            seen[kind] = {"in-flight": (result.get("status"), result.get("body")), "exit": code,
                          "marks": _read(path).split("\n")}
        assert seen["quarn"] == seen["uvicorn"], differences(seen)


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


# --- errors and HTTP details ---------------------------------------------------------------------

plain = module_servers("compat_plain:app")


def test_unhandled_exception_is_500_and_logged(plain):
    answer = same(plain, H("GET", "/boom"))
    assert (answer["status"], answer["body"]) == (500, "Internal Server Error")
    for kind, peer in plain.items():
        assert peer.wait_for_output("Exception in ASGI application", "Traceback (most recent call last)",
                                    "LedgerError: ledger 42 is locked"), (kind, peer.output()[-3000:])


SERVER_MADE = ("status", "reason", "body", "content-type", "connection", "closed_after")


@rows(
    ("created-201", H("POST", "/orders", [JSON], b'{"id": 1}')),
    ("status-201", H("GET", "/status/201")),
    ("status-418", H("GET", "/status/418")),
    ("status-425", H("GET", "/status/425")),
    ("status-451", H("GET", "/status/451")),
    ("status-299-no-phrase", H("GET", "/status/299")),
    ("status-599-no-phrase", H("GET", "/status/599")),
    ("get-plain", H("GET", "/orders")),
    ("head-on-get-route", H("HEAD", "/orders")),
    ("put-on-get-post-route", H("PUT", "/orders", body=b"")),
    ("unknown", H("GET", "/nope")),
    ("loop-scheduling", H("GET", "/loop")),
    ("loop-scheduling-again", H("GET", "/loop")),
    ("malformed-request-line", RAW(b"GARBAGE\r\n\r\n", SERVER_MADE)),
    ("malformed-header-line", RAW(b"GET /orders HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", SERVER_MADE)),
)
def test_http_details(plain, req):
    same(plain, req)


# --- WebSocket -----------------------------------------------------------------------------------

ws_app = module_servers("compat_ws:app")


def ws_outcome(port, path, scenario):
    """Runs one client scenario and returns what the client saw."""
    async def run():
        url = f"ws://127.0.0.1:{port}{path}"
        try:
            async with websockets.client.connect(url, subprotocols=scenario.get("offer"),
                                                 open_timeout=IO_TIMEOUT, close_timeout=IO_TIMEOUT) as ws:
                seen = {"subprotocol": ws.subprotocol}
                if scenario.get("extensions"):
                    seen["extensions"] = [e.name for e in ws.extensions]
                for text in scenario.get("send", []):
                    await ws.send(text)
                received = seen["received"] = []
                for _ in range(scenario.get("recv", 0)):
                    received.append(await asyncio.wait_for(ws.recv(), IO_TIMEOUT))
                if scenario.get("leave"):
                    return seen
                try:
                    while True:
                        received.append(await asyncio.wait_for(ws.recv(), IO_TIMEOUT))
                except websockets.exceptions.ConnectionClosed as exc:
                    seen["close"] = (exc.rcvd.code, exc.rcvd.reason) if exc.rcvd else None
                return seen
        except websockets.exceptions.InvalidStatusCode as exc:
            return {"rejected": exc.status_code}
    return asyncio.run(run())


def handshake(path):
    # A refused handshake: that it is refused and the connection closed is what counts.
    return RAW(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n".encode(),
               ("status", "reason", "closed_after"))


@rows(
    ("subprotocol-chosen", ("/ws/proto", {"offer": ["a", "b"]})),
    ("subprotocol-none-fits", ("/ws/proto", {"offer": ["c"]})),
    ("no-subprotocol", ("/ws/proto", {})),
    ("echo-then-leave", ("/ws/echo", {"send": ["hi", "there"], "recv": 2, "leave": True})),
    ("compressed-echo", ("/ws/echo", {"send": ["hi", "x" * 70000], "recv": 2, "leave": True, "extensions": True})),
    ("close-code-and-reason", ("/ws/bye", {"send": ["go"]})),
    ("close-before-accept", ("/ws/reject", {})),
    ("unknown-path", ("/ws/nowhere", {})),
)
def test_websocket(ws_app, req):
    seen = {kind: ws_outcome(peer.port, *req) for kind, peer in ws_app.items()}
    assert seen["quarn"] == seen["uvicorn"], differences(seen)


@rows(
    ("close-before-accept", handshake("/ws/reject")),
    ("unknown-path", handshake("/ws/nowhere")),
)
def test_websocket_rejection_answer(ws_app, req):
    answer = same(ws_app, req)
    assert answer["status"] == 403


def test_websocket_send_after_client_left_raises(ws_app):
    seen = {}
    for kind, peer in ws_app.items():
        ws_outcome(peer.port, "/ws/firehose", {"send": ["go"], "leave": True})
        deadline = time.monotonic() + IO_TIMEOUT
        log = []
        while time.monotonic() < deadline:
            log = [line for line in json.loads(fetch(peer.port, H("GET", "/ws-log"))["body"])
                   if line.startswith("firehose")]
            if log:
                break
            time.sleep(0.05)
        seen[kind] = log
    assert seen["quarn"] == seen["uvicorn"] == ["firehose: send raised"]


# --- a raw ASGI application failing at each point of a response --------------------------------

failing = module_servers("failing_app:app")


def GET(path):
    # The server's own 500: its framing (length or chunks) is the server's choice.
    return RAW(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode(), SERVER_MADE)


@rows(
    ("raises-before-start", GET("/before-start")),
    ("returns-without-start", GET("/no-start")),
    ("raises-system-exit", GET("/system-exit")),
    ("raises-mid-chunked-body", H("GET", "/mid-chunked")),
    ("raises-mid-sized-body", H("GET", "/mid-length")),
    ("raises-after-the-body", H("GET", "/after-body")),
    ("returns-mid-chunked-body", H("GET", "/unfinished")),
    ("returns-mid-sized-body", H("GET", "/unfinished-length")),
)
def test_raw_application_failures(failing, req):
    answer = same(failing, req)
    if "mid" in str(req.get("path")) or "unfinished" in str(req.get("path")):
        assert answer["complete"] is not True, "the client must see the failure"


def test_a_websocket_application_failing_after_the_accept_ends_without_a_close_frame(failing):
    seen = {kind: ws_outcome(peer.port, "/ws/after-accept", {}) for kind, peer in failing.items()}
    assert seen["quarn"] == seen["uvicorn"], differences(seen)
    assert seen["uvicorn"]["close"] is None


# --- start-up failures ---------------------------------------------------------------------------

def test_address_in_use_fails_the_start():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = str(taken.getsockname()[1])
        env = dict(os.environ, PYTHONPATH=PYTHONPATH)
        codes = {}
        for kind in PEERS:
            server = ["uvicorn", "--http", "h11"] if runs_uvicorn(kind) else ["quarn"]
            cmd = ["-m", *server, "compat_plain:app", "--port", port]
            proc = subprocess.run([sys.executable, *cmd], env=env, cwd=APPS,
                                  capture_output=True, timeout=START_TIMEOUT)
            codes[kind] = proc.returncode
        assert codes["quarn"] == codes["uvicorn"] == 1


# --- JSON responses rendered natively ------------------------------------------------------------

responses = module_servers("compat_responses:app", COMPAT_JSON_PEER="{peer}")


@rows(
    ("models", H("GET", "/parts/3")),
    ("many-models", H("GET", "/parts/2000")),
    ("no-models", H("GET", "/parts/0")),
    ("int-keys", H("GET", "/stock")),
    ("values", H("GET", "/values")),
    ("big-int", H("GET", "/big-int")),
    ("nan-is-500", H("GET", "/not-a-number")),
    ("echo-created", H("POST", "/created", [JSON], '{"k": [1, 2.5e300, null, "é\\u2028"]}'.encode())),
    ("echo-big-int", H("POST", "/created", [JSON], b'{"n": 123456789012345678901234567890}')),
    ("per-route-class", H("GET", "/per-route")),
    ("direct-response", H("GET", "/direct")),
    ("head", H("HEAD", "/with-head")),
)
def test_native_json_response(responses, req):
    same(responses, req)
