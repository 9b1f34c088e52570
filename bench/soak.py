"""Soak: a long run of the FastAPI app of bench/apps.py served by `python3 -m quarn`.

    /usr/bin/python3 bench/soak.py [--requests 1000000] [--idle 10000] [--threads 2]

One server process serves every phase, in this order:
  warm-up      requests over keep-alive and over new connections, then the first RSS sample
  keep-alive   --requests GET /json over 64 kept-alive connections (wrk)
  new conns    --requests GET /json, each on a connection of its own (wrk, Connection: close)
  idle         --idle connections, each after one answer, held open while wrk runs a load;
               afterwards every one of them must still answer (two rounds)
  SIGINT       during a wrk load, with requests under way (a POST whose body the app is
               waiting for, seen by its 100 Continue): those must complete with
               `connection: close`, new connections must be refused, the server must exit 0
RSS (of the server process tree) is sampled after each phase; the target is the keep-alive
and new-connection figures within 5% of the warm-up one. Not part of the test suite.
Needs wrk, python3-fastapi and scripts/build.sh release.
"""

import argparse
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from server_process import BENCH, ROOT, ServerProcess

PYTHON = "/usr/bin/python3"
PATH = "/json"
BODY = b'{"hello":"world"}'

# Each wrk thread stops after its share of the requests and says so; wrk itself sleeps out
# its -d time unless interrupted, which ends the run with its figures for the time taken.
# `close` asks for a connection per request.
LUA = """
local limit, close = 0, false
local answered = 0
function init(args)
    limit = tonumber(args[1])
    close = args[2] == "close"
    if close then wrk.headers["Connection"] = "close" end
end
function response(status, headers, body)
    answered = answered + 1
    if answered == limit then
        io.stderr:write("thread done\\n")
        io.stderr:flush()
        wrk.thread:stop()
    end
end
"""
THREADS = 2


class Runner(ServerProcess):
    """`python3 -m quarn` on a socket that listens before it starts: no port is picked and
    released, and a request sent early waits in the backlog until the server serves."""

    def __init__(self, threads, log_path):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4096)
        self.port = listener.getsockname()[1]
        self.argv = [PYTHON, "-m", "quarn", "apps:quarn_fastapi_app", "--fd", str(listener.fileno()),
                     "--threads", str(threads)]
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "python"), BENCH]))
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(self.argv, cwd=BENCH, env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True,
                                     pass_fds=(listener.fileno(),))
        listener.close()

    def wait_ready(self, timeout=60):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        try:
            assert answer(sock)[0] == 200, self.log_tail()
        finally:
            sock.close()


def answer(sock, request=b"GET /json HTTP/1.1\r\nHost: soak\r\n\r\n"):
    """(status, head, body) of one answer with a content-length."""
    if request:
        sock.sendall(request)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed after {data!r}")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"\r\ncontent-length: *(\d+)", head, re.I).group(1))
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed mid-body")
        body += chunk
    return int(head.split(b" ", 2)[1]), head, body


def wrk(port, requests, connections, close, lua, timeout):
    """`requests` answers (split over the threads); the figures wrk prints."""
    argv = ["wrk", f"-t{THREADS}", f"-c{connections}", f"-d{timeout}s", "--timeout", "10s",
            "-s", lua, f"http://127.0.0.1:{port}{PATH}", "--", str(requests // THREADS),
            "close" if close else "keep"]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    done = 0
    for line in proc.stderr:
        done += line.strip() == "thread done"
        if done == THREADS:
            break
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=60)
    return parse_wrk(out)


def parse_wrk(out):
    done = re.search(r"(\d+) requests in ([\d.]+)(us|ms|s|m)", out)
    if not done:
        raise RuntimeError(f"unreadable wrk output: {out[-800:]}")
    scale = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {
        "requests": int(done.group(1)),
        "seconds": round(float(done.group(2)) * scale[done.group(3)], 1),
        "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
        "non2xx": int(non2xx.group(1)) if non2xx else 0,
        "errors": dict(zip(("connect", "read", "write", "timeout"), map(int, errors.groups())))
        if errors else {},
    }


def hold_idle(port, count):
    """`count` connections, each after one answer."""
    sockets = []
    for start in range(0, count, 500):  # in batches: the backlog stays short
        batch = [socket.create_connection(("127.0.0.1", port), timeout=60)
                 for _ in range(min(500, count - start))]
        for s in batch:
            s.sendall(b"GET /json HTTP/1.1\r\nHost: soak\r\n\r\n")
        for s in batch:
            assert answer(s, None)[2] == BODY
        sockets.extend(batch)
    return sockets


def still_answering(sockets):
    ok = 0
    for s in sockets:
        try:
            ok += answer(s)[2] == BODY
        except OSError:
            pass
    return ok


def under_way(port, count):
    """POSTs whose app is waiting for the body (their 100 Continue has come)."""
    body = json.dumps({"soak": "x" * 1000}, separators=(",", ":")).encode()  # as FastAPI writes it
    sockets = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        s.sendall(b"POST /echo HTTP/1.1\r\nHost: soak\r\nContent-Type: application/json\r\n"
                  b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
        sockets.append(s)
    for s in sockets:
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(1)
            if not chunk:
                raise ConnectionError("closed before 100 Continue")
            got += chunk
        assert got.startswith(b"HTTP/1.1 100 "), got
    return sockets, body


def refused(port, timeout=30):
    """Waits until a new connection is refused; the seconds it took, or None."""
    started = time.monotonic()
    while time.monotonic() - started < timeout:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
        except ConnectionRefusedError:
            return time.monotonic() - started
        except OSError:
            pass
        time.sleep(0.01)
    return None


def sigint_during_load(server, lua, in_flight):
    load = subprocess.Popen(["wrk", "-t2", "-c64", "-d20s", "--timeout", "10s",
                             f"http://127.0.0.1:{server.port}{PATH}"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    time.sleep(3)  # the load is running
    sockets, body = under_way(server.port, in_flight)
    signalled = time.monotonic()
    server.proc.send_signal(signal.SIGINT)
    refused_after = refused(server.port)
    completed = 0
    for s in sockets:
        s.sendall(body)
        try:
            status, head, got = answer(s, None)
            completed += status == 200 and got == body and b"\r\nconnection: close" in head.lower()
        except OSError:
            pass
        s.close()
    code = server.proc.wait(60)
    exited_after = time.monotonic() - signalled
    out, _ = load.communicate(timeout=60)
    return {
        "in_flight": in_flight,
        "in_flight_completed_with_close": completed,
        "new_connections_refused_after_s": None if refused_after is None else round(refused_after, 3),
        "exit_code": code,
        "exited_after_s": round(exited_after, 2),
        "wrk": parse_wrk(out),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--requests", type=int, default=1_000_000)
    parser.add_argument("--idle", type=int, default=10_000)
    parser.add_argument("--idle-load", type=int, default=200_000,
                        help="requests of the load run while the idle connections are held")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--in-flight", type=int, default=20)
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < args.idle + 1000:
        sys.exit(f"RLIMIT_NOFILE hard limit {hard} is below {args.idle + 1000}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the server inherits it

    workdir = tempfile.mkdtemp(prefix="quarn-soak-")
    lua = os.path.join(workdir, "count.lua")
    with open(lua, "w") as f:
        f.write(LUA)
    server = Runner(args.threads, os.path.join(workdir, "server.log"))
    report = {"command": " ".join(sys.argv), "requests": args.requests, "idle": args.idle}
    try:
        server.wait_ready()
        report["rss_kib_started"] = server.rss_kib()
        wrk(server.port, 20_000, 64, False, lua, 600)
        wrk(server.port, 20_000, 32, True, lua, 600)
        rss = report["rss_kib_warm"] = server.rss_kib()
        print(f"warm: RSS {rss} KiB", flush=True)

        for name, connections, close in (("keep_alive", 64, False), ("new_connections", 32, True)):
            result = wrk(server.port, args.requests, connections, close, lua, 7200)
            result["rss_kib_after"] = server.rss_kib()
            result["rss_vs_warm_pct"] = round(100.0 * (result["rss_kib_after"] - rss) / rss, 1)
            report[name] = result
            print(f"{name}: {result}", flush=True)

        # Twice: memory the first round leaves with the allocator must serve the second.
        report["idle"] = []
        for _ in range(2):
            idle = hold_idle(server.port, args.idle)
            result = {"rss_kib_held": server.rss_kib()}
            result["load"] = wrk(server.port, args.idle_load, 64, False, lua, 3600)
            result["idle_still_answering"] = still_answering(idle)
            for s in idle:
                s.close()
            time.sleep(1)  # the server sees the closes
            result["rss_kib_after_close"] = server.rss_kib()
            report["idle"].append(result)
            print(f"idle: {result}", flush=True)

        report["sigint"] = sigint_during_load(server, lua, args.in_flight)
        print(f"sigint: {report['sigint']}", flush=True)
    except BaseException:
        print(f"server log: {server.log_path}", file=sys.stderr)
        raise
    else:
        shutil.rmtree(workdir)
    finally:
        server.stop()
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()
