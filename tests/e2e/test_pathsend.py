"""http.response.pathsend: files sent by the engine itself, over plain HTTP/1.1 (sendfile),
and over TLS with HTTP/1.1 and h2 (read in pieces). Framing follows the application's head
as for any body; a file that cannot be sent fails the response."""

import http.client
import os
import socket
import subprocess
import time
from urllib.parse import quote

import pytest

from engine_server import EngineServer
from test_tls import Runner, pki, tls_args  # noqa: F401  (pki: the certificates fixture)

WAIT = 20


def pattern(size):
    return (bytes(range(251)) * (size // 251 + 1))[:size]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    where = tmp_path_factory.mktemp("files")
    made = {}
    for name, size in [("small", 1000), ("mid", 64 << 10), ("big", 1 << 20), ("empty", 0)]:
        (where / name).write_bytes(pattern(size))
        made[name] = str(where / name)
    made["dir"] = str(where)
    return made


@pytest.fixture(scope="module")
def server():
    with EngineServer("pathsend_app:app", "--route", "GET:/{p:path}", "--route",
                      "HEAD:/{p:path}") as s:
        yield s


def send_url(path, **params):
    query = "&".join(f"{k}={quote(str(v))}" for k, v in {"path": path, **params}.items())
    return "/send?" + query


def open_fds(pid, path):
    """The descriptors process `pid` holds on `path`."""
    found = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            found += os.readlink(f"/proc/{pid}/fd/{fd}") == path
        except OSError:
            pass
    return found


def wait_closed(pid, path):
    deadline = time.monotonic() + WAIT
    while open_fds(pid, path) and time.monotonic() < deadline:
        time.sleep(0.02)
    return open_fds(pid, path) == 0


def raw_exchange(port, request):
    """Sends `request` and reads until the server closes: (head, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as sock:
        sock.sendall(request)
        data = b""
        while chunk := sock.recv(1 << 16):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


@pytest.mark.parametrize("name", ["small", "mid", "big", "empty"])
def test_files_come_whole_and_the_connection_goes_on(server, files, name):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
    for method in ["GET", "HEAD", "GET"]:
        conn.request(method, send_url(files[name]))
        resp = conn.getresponse()
        body = resp.read()
        assert resp.status == 200
        assert resp.getheader("content-length") == str(os.path.getsize(files[name]))
        assert body == (b"" if method == "HEAD" else pattern(os.path.getsize(files[name])))
    assert not resp.will_close
    conn.close()
    assert wait_closed(server.proc.pid, files[name])


@pytest.mark.parametrize("params, expected", [
    # No length: chunked, the file as one chunk after what came before it.
    ({"length": "none"}, pattern(1000)),
    ({"length": "none", "before": "head-"}, b"head-" + pattern(1000)),
    ({"before": "head-"}, b"head-" + pattern(1000)),
    # Bodiless statuses send no body, whatever the application sends.
    ({"status": 204}, b""),
    ({"status": 304}, b""),
])
def test_framing_is_the_engines_as_for_any_body(server, files, params, expected):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
    conn.request("GET", send_url(files["small"], **params))
    resp = conn.getresponse()
    assert resp.read() == expected
    assert (resp.getheader("transfer-encoding") == "chunked") == (params.get("length") == "none")
    conn.request("GET", send_url(files["small"]))  # and the connection goes on
    assert conn.getresponse().read() == pattern(1000)
    conn.close()


@pytest.mark.parametrize("length, sent", [
    (500, 500),  # a shorter promise: what was promised, then the close
    (2000, 1000),  # a longer one: the file's bytes, then the close
])
def test_a_length_that_does_not_match_the_file_closes_the_connection(server, files, length,
                                                                     sent):
    head, body = raw_exchange(server.port, (
        f"GET {send_url(files['small'], length=length)} HTTP/1.1\r\nHost: x\r\n\r\n"
        f"GET {send_url(files['small'])} HTTP/1.1\r\nHost: x\r\n\r\n").encode())
    assert head.startswith("HTTP/1.1 200 ") and f"content-length: {length}" in head
    assert body == pattern(1000)[:sent]  # the second request is never answered


@pytest.mark.parametrize("path, error", [
    ("/nonexistent/file", "FileNotFoundError: [Errno 2] No such file or directory: "
                          "'/nonexistent/file'"),
    ("relative/file", "FileNotFoundError: [Errno 2] No such file or directory: "
                      "'relative/file'"),
    ("dir", "IsADirectoryError: [Errno 21] Is a directory: "),
])
def test_a_file_that_cannot_be_opened_fails_the_send_and_the_response_is_a_500(
        server, files, path, error):
    path = files.get(path, path)
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
    conn.request("GET", send_url(path, length=10))
    resp = conn.getresponse()
    assert (resp.status, resp.read()) == (500, b"Internal Server Error")
    assert resp.getheader("connection") == "close"
    assert server.wait_for_log("SEND-ERROR " + error)
    assert server.wait_for_log("Exception in ASGI application")
    conn.close()


def test_a_relative_path_is_the_server_process_own(server, files):
    # FileResponse("static/x") under uvicorn opens the file from the working directory.
    relative = os.path.relpath(files["small"], os.readlink(f"/proc/{server.proc.pid}/cwd"))
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
    conn.request("GET", send_url(relative))
    assert conn.getresponse().read() == pattern(1000)
    conn.close()


def test_a_client_that_leaves_mid_file_leaves_no_descriptor(server, tmp_path):
    big = tmp_path / "huge"
    with open(big, "wb") as f:
        f.truncate(256 << 20)  # far more than the socket buffers hold
    for _ in range(3):
        with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT) as sock:
            sock.sendall(f"GET {send_url(str(big))} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            assert sock.recv(4096).startswith(b"HTTP/1.1 200 ")
            assert open_fds(server.proc.pid, str(big)) == 1  # sending: the file is open
    assert wait_closed(server.proc.pid, str(big))


def test_a_file_that_shrinks_while_sent_closes_the_connection_short(server, tmp_path):
    big = tmp_path / "shrinking"
    size = 256 << 20
    with open(big, "wb") as f:
        f.truncate(size)
    with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT) as sock:
        sock.sendall(f"GET {send_url(str(big))} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        received = len(sock.recv(4096))
        os.truncate(big, 1 << 20)  # the client has not read the rest yet
        while chunk := sock.recv(1 << 20):
            received += len(chunk)
    assert received < size  # cut, never padded nor ended as if whole
    assert wait_closed(server.proc.pid, str(big))


@pytest.fixture(scope="module")
def tls_server(pki, tmp_path_factory):
    with Runner(tmp_path_factory.mktemp("runner"), "pathsend_app:app", *tls_args(pki)) as runner:
        yield runner


def runner_pid(runner):
    """The worker serving for a runner with one process: the runner itself."""
    return runner.proc.pid


@pytest.mark.parametrize("flag, version", [("--http2", "2"), ("--http1.1", "1.1")])
def test_over_tls_files_are_read_and_written_in_pieces(tls_server, pki, files, tmp_path, flag,
                                                      version):
    base = f"https://127.0.0.1:{tls_server.port}"
    names = ["big", "mid", "empty"]
    outs = [tmp_path / n for n in names]
    curl = ["-sS", flag, "--cacert", pki.path("ca.pem"), "--max-time", str(WAIT),
            "-w", r"%{http_version} %{response_code}\n"]
    run = subprocess.run(
        ["curl", "--parallel", *curl,
         *[a for n, out in zip(names, outs) for a in ("-o", str(out), base + send_url(files[n]))],
         "-o", str(tmp_path / "missing"), base + send_url("/nonexistent/file", length=10)],
        capture_output=True, text=True, timeout=WAIT * 2)
    assert run.returncode == 0, run.stderr
    assert sorted(run.stdout.split("\n")[:-1]) == [f"{version} 200"] * 3 + [f"{version} 500"]
    for name, out in zip(names, outs):
        assert out.read_bytes() == pattern(os.path.getsize(files[name])), name
    assert wait_closed(runner_pid(tls_server), files["big"])


@pytest.mark.parametrize("flag", ["--http2", "--http1.1"])
def test_over_tls_a_file_that_shrinks_is_cut_short(tls_server, pki, tmp_path, flag):
    big = tmp_path / "shrinking"
    size = 256 << 20
    with open(big, "wb") as f:
        f.truncate(size)
    proc = subprocess.Popen(
        ["curl", "-sS", flag, "--cacert", pki.path("ca.pem"), "--max-time", str(WAIT), "-o", "-",
         f"https://127.0.0.1:{tls_server.port}{send_url(str(big))}"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    got = len(proc.stdout.read(1 << 16))
    assert open_fds(runner_pid(tls_server), str(big)) == 1
    os.truncate(big, 1 << 20)
    got += len(proc.stdout.read())
    proc.wait(WAIT)
    # h2: the stream is reset; HTTP/1.1: the connection closes before the promised length.
    assert proc.returncode in (16, 18, 56, 92), proc.stderr.read()
    assert got < size
    assert wait_closed(runner_pid(tls_server), str(big))


def test_the_scope_offers_pathsend(server):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
    conn.request("GET", "/extensions")
    assert conn.getresponse().read() == b'{"http.response.pathsend": {}}'
    conn.close()
