#!/usr/bin/python3
"""Quarn against uvicorn, hypercorn and nginx on the same ASGI apps (bench/apps.py), in one run.

    /usr/bin/python3 bench/asgi_bench.py [--duration 10] [--connections 64] [--threads N]
        [--only quarn,uvicorn,hypercorn,nginx]
        [--scenarios json,json-native,path,echo,stream,404,welcome,raw,ws,json-2p,raw-2p,
                     json-log,file-1m,file-64k]
        [--ws-clients 100]
        [--rounds 1] [--pin]

Needs the built module (scripts/build.sh release), wrk, nginx (nginx-light) and Debian's
python3-fastapi, python3-uvicorn, python3-uvloop, python3-httptools and python3-hypercorn.
Each server is started on its own, answers one request per scenario (status and body
checked), then gets a 2 s warm-up and a measured run per scenario: `wrk -t2 --latency` for
HTTP, bench/ws_load.py (raw-socket clients, each sending its next 32-byte text message when
the echo arrives) for WebSocket. Prints requests (or messages)/s, per server CPU-second and
server CPU per request (user + system time of the process tree during the measured run;
for Quarn also split into the application loop thread and the network threads), p50 and
p99 latency, non-2xx answers and the server's peak resident memory (process tree summed),
with the ratios Quarn/peer, as a markdown table. nginx (`return 200`, 2 workers) only
stands beside the answers Quarn gives natively (404, welcome). The -2p scenarios run every
server with two processes (`--workers 2`); their CPU is the whole process tree's, and a row
shows how the measured requests spread over the worker processes. json-log is json with
every server's access log on (written to its log file); elsewhere access logs are off.
json-native is json with the app's answers rendered by quarn.QuarnJSONResponse (under
every server). file-1m and file-64k send a file of that size (bench/apps.py file_app): the
head FileResponse sends and http.response.pathsend where the server offers it (Quarn),
Starlette's FileResponse elsewhere (uvicorn); nginx serves the same file statically
(sendfile, tcp_nopush). With --pin every server runs on core 0 (nginx with one worker) and
wrk on core 1; with several rounds the table gives medians and, for throughput, the
lowest and highest round.
"""

import argparse
import http.client
import json
import os
import queue
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import ws_load
from apps import STREAM_BODY
from server_process import NGINX, ServerProcess, nginx_argv, nginx_static_argv

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
PYTHON = "/usr/bin/python3"

# 1 KiB of JSON exactly.
ECHO_BODY = json.dumps({"data": "x" * (1024 - len('{"data": ""}'))})
assert len(ECHO_BODY) == 1024

# The files of the file-* scenarios: a pattern whose period (251) is no power of two.
FILE_SIZES = {"file-1m": 1 << 20, "file-64k": 64 << 10}


def file_bytes(size):
    return (bytes(range(251)) * (size // 251 + 1))[:size]


# Set with --pin: servers on core 0, wrk on core 1.
PIN = {"server": [], "wrk": []}

# name -> (app, method, path, body, expected status, expected body)
# Scenarios with their own server processes each: name -> processes.
PROCESSES = {"json-2p": 2, "raw-2p": 2}
# Scenarios run with the servers' access logs on (written to the server's log file).
ACCESS_LOG = {"json-log"}
SCENARIOS = {
    "json": ("fastapi_app", "GET", "/json", None, 200, {"hello": "world"}),
    "json-native": ("native_json_fastapi_app", "GET", "/json", None, 200, {"hello": "world"}),
    "path": ("fastapi_app", "GET", "/items/42", None, 200, {"item_id": 42}),
    "echo": ("fastapi_app", "POST", "/echo", ECHO_BODY, 200, json.loads(ECHO_BODY)),
    "stream": ("fastapi_app", "GET", "/stream", None, 200, STREAM_BODY),
    "404": ("fastapi_app", "GET", "/no/such/route", None, 404, {"detail": "Not Found"}),
    "welcome": ("fastapi_app", "GET", "/api/v1/hello", None, 200,
                {"message": "Welcome to Quarn!"}),
    "raw": ("raw_app", "GET", "/", None, 200, b"Hello, World!"),
    "ws": ("fastapi_app", "WS", "/ws", None, None, None),
    "json-2p": ("counted_fastapi_app", "GET", "/json", None, 200, {"hello": "world"}),
    "raw-2p": ("counted_raw_app", "GET", "/", None, 200, b"Hello, World!"),
    "json-log": ("fastapi_app", "GET", "/json", None, 200, {"hello": "world"}),
    **{name: ("file_app", "GET", f"/file/{name}", None, 200, file_bytes(size))
       for name, size in FILE_SIZES.items()},
}
EXPECTED_NON_2XX = {"404"}
SERVERS = ("quarn", "uvicorn", "hypercorn", "nginx")
# Scenarios Quarn answers without Python; nginx's `return 200` stands beside them.
NATIVE = ("404", "welcome")
NGINX_WORKERS = 2
# Scenarios nginx serves from the file system itself.
STATIC = tuple(FILE_SIZES)
NGINX_BODY = '{"message":"Welcome to Quarn!"}'


def server_argv(server, app, port, threads, processes, logdir, access_log=False):
    return PIN["server"] + unpinned_argv(server, app, port, threads, processes, logdir,
                                         access_log)


def unpinned_argv(server, app, port, threads, processes, logdir, access_log):
    target = f"apps:{app}"
    if server == "nginx":
        workers = 1 if PIN["server"] else NGINX_WORKERS
        if app == "file_app":
            return nginx_static_argv(logdir, port, workers, os.environ["QUARN_BENCH_FILES"])
        return nginx_argv(logdir, port, workers, NGINX_BODY, "application/json")
    if server == "quarn":
        if app == "fastapi_app":
            target = "apps:quarn_fastapi_app"
        argv = [PYTHON, "-m", "quarn", target, "--host", "127.0.0.1", "--port", str(port),
                "--workers", str(processes)] + ([] if access_log else ["--no-access-log"])
        # One process: the given thread count; several: the runner's share of the cores.
        return argv + (["--threads", str(threads)] if processes == 1 else [])
    if server == "uvicorn":
        return [PYTHON, "-m", "uvicorn", target, "--host", "127.0.0.1", "--port", str(port),
                "--loop", "uvloop", "--http", "httptools", "--workers", str(processes)] + (
                    ["--log-level", "info", "--no-use-colors"] if access_log
                    else ["--no-access-log", "--log-level", "warning"])
    # hypercorn logs no access lines unless given --access-logfile.
    return [PYTHON, "-m", "hypercorn", target, "--bind", f"127.0.0.1:{port}", "--workers",
            str(processes), "--log-level", "warning"]




class Server(ServerProcess):
    def __init__(self, server, app, threads, processes, logdir, access_log=False):
        super().__init__(
            lambda port: server_argv(server, app, port, threads, processes, logdir, access_log),
            os.path.join(logdir, f"{server}-{app}.log"))


def connections_per_process(port):
    """PID -> established connections it holds on the server's port (from ss)."""
    out = subprocess.run(["ss", "-Htnp", "state", "established", f"sport = :{port}"],
                         capture_output=True, text=True).stdout
    counts = {}
    for pid in re.findall(r"pid=(\d+)", out):
        counts[int(pid)] = counts.get(int(pid), 0) + 1
    return counts


class ConnectionSample(threading.Thread):
    """The connections per process one second into a run."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.counts = port, {}

    def run(self):
        time.sleep(1)
        self.counts = connections_per_process(self.port) if shutil.which("ss") else {}


def served_per_process(port, processes, attempts=200):
    """PID -> requests answered, from GET /served over new connections until every one of
    the processes has answered (None if some never did)."""
    counts = {}
    for _ in range(attempts):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        try:
            conn.request("GET", "/served")
            answer = json.loads(conn.getresponse().read())
        finally:
            conn.close()
        counts[answer["pid"]] = answer["served"]
        if len(counts) == processes:
            return counts
    return None


class PeakRss(threading.Thread):
    def __init__(self, server):
        super().__init__(daemon=True)
        self.server, self.peak, self.done = server, 0, threading.Event()

    def run(self):
        while not self.done.is_set():
            self.peak = max(self.peak, self.server.rss_kib())
            self.done.wait(0.2)

    def stop(self):
        self.done.set()
        self.join(5)
        return self.peak


def check(port, scenario, server):
    """None when the answer is the expected one, else what is wrong."""
    _, method, path, body, status, expected = SCENARIOS[scenario]
    if method == "WS":
        return ws_load.check(port, path)
    if server == "nginx" and scenario in NATIVE:
        status, expected = 200, json.loads(NGINX_BODY)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        headers = {"content-type": "application/json"} if body else {}
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        got = resp.read()
    except (OSError, http.client.HTTPException) as exc:
        return f"{method} {path}: {type(exc).__name__}: {exc}"
    finally:
        conn.close()
    if isinstance(expected, bytes):
        ok_body = got == expected
    else:
        try:
            ok_body = json.loads(got) == expected
        except ValueError:
            ok_body = False
    if resp.status != status or not ok_body:
        return f"{method} {path}: {resp.status} {got[:200]!r}, expected {status}"
    return None


def wrk(port, scenario, duration, connections, lua):
    _, method, path, body, _, _ = SCENARIOS[scenario]
    argv = PIN["wrk"] + ["wrk", "-t2", f"-c{connections}", f"-d{duration}s", "--latency"]
    if body:
        argv += ["-s", lua]
    argv.append(f"http://127.0.0.1:{port}{path}")
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        out, _ = proc.communicate(timeout=duration + 30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate(timeout=5)
        raise RuntimeError("wrk did not finish")
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p50 = re.search(r"50%\s+([\d.]+)(us|ms|s)\b", out)
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    if not rps or not p50 or not p99:
        raise RuntimeError(f"unreadable wrk output: {out[-500:]}")
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    return {
        "rps": float(rps.group(1)),
        "p50": float(p50.group(1)) * scale[p50.group(2)],
        "p99": float(p99.group(1)) * scale[p99.group(2)],
        "non2xx": int(non2xx.group(1)) if non2xx else 0,
        "socket_errors": sum(map(int, errors.groups())) if errors else 0,
        "socket_detail": errors.group(0) if errors else "",
        "requests": int(re.search(r"(\d+) requests in", out).group(1)),
    }


def cpu_split(before, after):
    """CPU seconds spent between two thread_cpu() samples: the application loop, the
    network threads and everything else."""
    spent = {}
    for name, seconds in after.items():
        delta = seconds - before.get(name, 0.0)
        if name.startswith("quarn-asyncio"):
            group = "loop"
        elif name.startswith("quarn-rt"):
            group = "network"
        else:
            group = "other"
        spent[group] = spent.get(group, 0.0) + delta
    return spent


class Window:
    """The measured span of one run: the server's CPU per thread and its peak memory."""

    def __init__(self, srv):
        self.srv, self.sampler = srv, PeakRss(srv)
        self.before = self.after = None
        self.user_before = self.user_after = None

    def start(self):
        self.sampler.start()
        self.before = self.srv.thread_cpu()
        self.user_before = self.srv.thread_cpu(user_only=True)

    def stop(self):
        if self.after is None and self.before is not None:
            self.after = self.srv.thread_cpu()
            self.user_after = self.srv.thread_cpu(user_only=True)
            self.peak = self.sampler.stop()


def percentile(sorted_values, q):
    if not sorted_values:
        return 0.0
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


def ws_run(port, path, clients, procs, warmup, duration, window):
    """Echo load from bench/ws_load.py over `procs` processes; window spans the count."""
    share = [clients // procs + (i < clients % procs) for i in range(procs)]
    loads, lines = [], []
    try:
        first = 0
        for n in share:
            proc = subprocess.Popen(
                [PYTHON, os.path.join(BENCH, "ws_load.py"), "--port", str(port), "--path", path,
                 "--clients", str(n), "--first", str(first)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            first += n
            got = queue.Queue()
            threading.Thread(target=lambda p=proc, q=got: [q.put(x) for x in p.stdout] + [q.put("")],
                             daemon=True).start()
            loads.append(proc)
            lines.append(got)

        def expect(what, timeout):
            replies = []
            for proc, got in zip(loads, lines):
                try:
                    line = got.get(timeout=timeout)
                except queue.Empty:
                    line = ""
                if not line.strip() or (what and line.strip() != what):
                    proc.kill()
                    err = proc.stderr.read()[-600:]
                    raise RuntimeError(f"WebSocket load: expected {what or 'a result'}, "
                                       f"got {line.strip()!r}: {err}")
                replies.append(line)
            return replies

        expect("ready", 60)
        time.sleep(warmup)
        for proc in loads:
            proc.stdin.write("go\n")
            proc.stdin.flush()
        window.start()
        time.sleep(duration)
        window.stop()
        for proc in loads:
            proc.stdin.write("stop\n")
            proc.stdin.flush()
        reports = [json.loads(line) for line in expect(None, 30)]
    finally:
        window.stop()
        for proc in loads:
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)
    rtts = sorted(x for r in reports for x in r["rtts_ms"])
    messages = sum(r["messages"] for r in reports)
    return {
        "rps": messages / duration,
        "p50": percentile(rtts, 0.50),
        "p99": percentile(rtts, 0.99),
        "non2xx": sum(r["mismatches"] + r["error_count"] for r in reports),
        "socket_errors": 0,
        "requests": messages,
        "client_cpu": sum(r["client_cpu"] for r in reports),
        "errors": [e for r in reports for e in r["errors"]][:5],
    }


def run_server(server, scenarios, args, lua, logdir, results, notes):
    if server == "nginx":
        # nginx has no application: it stands beside Quarn's native answers and static files.
        scenarios = [s for s in scenarios if s in NATIVE or s in STATIC]
    apps = []
    for s in scenarios:
        if SCENARIOS[s][0] not in apps:
            apps.append(SCENARIOS[s][0])
    for app in apps:
        mine = [s for s in scenarios if SCENARIOS[s][0] == app]
        processes = PROCESSES.get(mine[0], 1)
        srv = Server(server, app, args.threads, processes, logdir, mine[0] in ACCESS_LOG)
        try:
            try:
                srv.wait_ready()
            except RuntimeError as exc:
                for s in mine:
                    results[server, s] = "did not start"
                notes.append(f"{server} {app}: did not start: {exc}")
                continue
            if processes > 1 and served_per_process(srv.port, processes, attempts=2000) is None:
                notes.append(f"{server} {app}: not every process answered after start")
            nprocs = len(srv.pids())
            what = ("static files" if app == "file_app" else "return 200") if server == "nginx" \
                else app
            print(f"# {server} serving {what}: pid {srv.proc.pid}, {nprocs} process(es): "
                  f"{shlex.join(srv.argv)}", file=sys.stderr)
            for s in mine:
                problem = check(srv.port, s, server)
                if problem:
                    results[server, s] = "check failed"
                    notes.append(f"{server} {s}: not measured, {problem}")
                    continue
                window = Window(srv)
                if SCENARIOS[s][1] == "WS":
                    try:
                        r = ws_run(srv.port, SCENARIOS[s][2], args.ws_clients, args.ws_procs, 2,
                                   args.duration, window)
                    except RuntimeError as exc:
                        results[server, s] = "load failed"
                        notes.append(f"{server} {s}: not measured, {exc}")
                        continue
                    if r["errors"]:
                        notes.append(f"{server} {s}: client errors: {r['errors']}")
                    notes.append(f"{server} {s}: client CPU {r['client_cpu']:.2f} s "
                                 f"({r['client_cpu'] * 100 / args.duration:.0f}% of a core, "
                                 f"{r['client_cpu'] * 1e6 / max(1, r['requests']):.1f} us "
                                 f"per message)")
                else:
                    wrk(srv.port, s, 2, args.connections, lua)  # warm-up
                    served_before = served_per_process(srv.port, processes) if processes > 1 else None
                    sample = ConnectionSample(srv.port)
                    window.start()
                    if processes > 1:
                        sample.start()
                    try:
                        r = wrk(srv.port, s, args.duration, args.connections, lua)
                    finally:
                        window.stop()
                    if processes > 1:
                        sample.join(5)
                        notes.append(f"{server} {s}: connections per process "
                                     + " / ".join(str(n) for n in sorted(sample.counts.values())))
                        served_after = served_per_process(srv.port, processes)
                        if served_before is None or served_after is None:
                            notes.append(f"{server} {s}: not every process answered /served")
                        else:
                            shares = sorted(served_after[p] - served_before.get(p, 0)
                                            for p in served_after)
                            r["spread"] = shares[-1] / shares[0] if shares[0] else float("inf")
                            notes.append(f"{server} {s}: requests per process "
                                         + " / ".join(str(n) for n in shares))
                r["rss"] = window.peak
                cpu = cpu_split(window.before, window.after)
                r["cpu"] = sum(cpu.values())
                r["per_cpu_s"] = r["requests"] / r["cpu"] if r["cpu"] else 0.0
                if r["requests"]:
                    r["cpu_us"] = r["cpu"] * 1e6 / r["requests"]
                    user = sum(cpu_split(window.user_before, window.user_after).values())
                    r["user_us"] = user * 1e6 / r["requests"]
                if server == "quarn" and r["requests"]:
                    per = {k: v * 1e6 / r["requests"] for k, v in cpu.items()}
                    r["loop_us"] = per.get("loop", 0.0)
                    r["net_us"] = per.get("network", 0.0)
                    notes.append(f"quarn {s}: CPU per {unit(s)} {sum(per.values()):.1f} us: "
                                 + ", ".join(f"{k} {v:.1f}" for k, v in sorted(per.items())))
                if srv.proc.poll() is not None:
                    notes.append(f"{server} {s}: server exited with {srv.proc.returncode}")
                # A server alive but no longer answering would make the rest meaningless.
                after = check(srv.port, s, server)
                if after:
                    notes.append(f"{server} {s}: wrong after the run: {after}")
                if r["non2xx"] and s not in EXPECTED_NON_2XX:
                    notes.append(f"{server} {s}: {r['non2xx']} " + (
                        "mismatched echoes or client errors" if SCENARIOS[s][1] == "WS"
                        else "non-2xx answers"))
                if r["socket_errors"]:
                    notes.append(f"{server} {s}: wrk {r['socket_detail']} "
                                 f"({r['requests']} requests)")
                results[server, s] = r
                print(f"# {server} {s}: {r['rps']:.0f} {unit(s)}/s, "
                      f"{r['per_cpu_s']:.0f} {unit(s)}/CPU-s, "
                      f"p50 {r['p50']:.2f} ms, p99 {r['p99']:.2f} ms, "
                      f"non-2xx {r['non2xx']}, peak RSS {r['rss'] / 1024:.1f} MiB",
                      file=sys.stderr)
            if srv.proc.poll() is None and len(srv.pids()) != nprocs:
                notes.append(f"{server} {app}: {len(srv.pids())} processes at the end, "
                             f"{nprocs} at the start")
        finally:
            srv.stop()
            tail = srv.log_tail()
            if tail:
                notes.append(f"{server} {app} output: {tail[-600:]}")


def unit(scenario):
    return "msg" if SCENARIOS[scenario][1] == "WS" else "req"


# key, label ({u}: req or msg), format; every row but non-2xx gets the Quarn/peer ratios.
METRICS = [
    ("rps", "{u}/s", "{:.0f}"),
    ("per_cpu_s", "{u} per server CPU-s", "{:.0f}"),
    ("cpu_us", "server CPU per {u} us", "{:.1f}"),
    ("user_us", "server user-space CPU per {u} us", "{:.1f}"),
    ("loop_us", "loop thread CPU per {u} us", "{:.1f}"),
    ("net_us", "network threads CPU per {u} us", "{:.1f}"),
    ("p50", "p50 ms", "{:.2f}"),
    ("p99", "p99 ms", "{:.2f}"),
    ("non2xx", "non-2xx", "{}"),
    ("rss", "peak RSS MiB", "{:.1f}"),
    ("spread", "busiest / idlest process", "{:.2f}"),
]


# Figures shown with the lowest and highest round beside the median.
SPREAD = ("rps", "per_cpu_s")


def table(servers, scenarios, results):
    peers = [p for p in ("uvicorn", "hypercorn", "nginx") if "quarn" in servers and p in servers]
    head = ["scenario", "metric"] + list(servers) + [f"quarn/{p}" for p in peers]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for s in scenarios:
        for key, label, form in METRICS:
            if key in ("loop_us", "net_us") and "quarn" not in servers:
                continue
            if key == "spread" and s not in PROCESSES:
                continue
            label = label.format(u=unit(s))
            if key == "non2xx" and SCENARIOS[s][1] == "WS":
                label = "mismatches + errors"
            row = [s, label]
            for server in servers:
                r = results.get((server, s))
                if isinstance(r, dict):
                    value = r.get(key)
                    if value is None:
                        row.append("-")
                    else:
                        text = form.format(value / 1024 if key == "rss" else value)
                        if key in SPREAD and r.get(key + "_lo") != r.get(key + "_hi"):
                            text += (f" ({form.format(r[key + '_lo'])}"
                                     f"–{form.format(r[key + '_hi'])})")
                        row.append(text)
                else:
                    row.append(r or "-")
            for p in peers:
                q, o = results.get(("quarn", s)), results.get((p, s))
                if (key not in ("non2xx", "spread") and isinstance(q, dict) and isinstance(o, dict)
                        and q.get(key) is not None and o.get(key)):
                    row.append(f"{q[key] / o[key]:.2f}")
                else:
                    row.append("")
            lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines)


def glue_line(results):
    """What reaching Python adds to a request on Quarn's loop thread: raw ASGI minus the
    native 404, both served there. bench/asyncio_floor.py gives the event loop's share."""
    raw, native = results.get(("quarn", "raw")), results.get(("quarn", "404"))
    if not (isinstance(raw, dict) and isinstance(native, dict)):
        return None
    parts = []
    for key, what in (("loop_us", "loop thread CPU"), ("user_us", "user-space CPU")):
        if raw.get(key) is not None and native.get(key) is not None:
            parts.append(f"{what} {raw[key] - native[key]:.1f} us")
    return "- quarn ASGI glue per request (raw minus native 404): " + ", ".join(parts)


def median_of(rounds):
    """Per server and scenario, the median of each figure over the rounds that measured it."""
    merged = {}
    for key in {k for r in rounds for k in r}:
        runs = [r[key] for r in rounds if key in r]
        measured = [r for r in runs if isinstance(r, dict)]
        if not measured:
            merged[key] = runs[0]
            continue
        out = {}
        for field in measured[0]:
            values = [m[field] for m in measured if m.get(field) is not None]
            if values and all(isinstance(v, (int, float)) for v in values):
                values.sort()
                if field in SPREAD:
                    out[field + "_lo"], out[field + "_hi"] = values[0], values[-1]
                mid = len(values) // 2
                out[field] = (values[mid] if len(values) % 2
                              else (values[mid - 1] + values[mid]) / 2)
            elif values:
                out[field] = values[0]
        merged[key] = out
    return merged


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 2,
                        help="Quarn's network threads in the one-process scenarios "
                        "(default: number of cores)")
    parser.add_argument("--only", default=",".join(SERVERS),
                        help="comma-separated subset of " + ",".join(SERVERS))
    parser.add_argument("--scenarios", default=",".join(SCENARIOS),
                        help="comma-separated subset of " + ",".join(SCENARIOS))
    parser.add_argument("--ws-clients", type=int, default=100,
                        help="WebSocket echo sessions, each with one message in flight")
    parser.add_argument("--ws-procs", type=int, default=1,
                        help="client processes the WebSocket sessions are spread over")
    parser.add_argument("--rounds", type=int, default=1,
                        help="measure every server this many times, in turn; print medians")
    parser.add_argument("--pin", action="store_true",
                        help="run the servers on core 0 and wrk on core 1 (taskset)")
    args = parser.parse_args()
    if args.pin:
        if not shutil.which("taskset"):
            sys.exit("taskset is missing (util-linux)")
        PIN["server"], PIN["wrk"] = ["taskset", "-c", "0"], ["taskset", "-c", "1"]
    servers = [s for s in args.only.split(",") if s]
    notes = []
    if "nginx" in servers and not os.path.exists(NGINX):
        if "--only" in " ".join(sys.argv):
            sys.exit(f"{NGINX} is missing (apt-get install nginx-light)")
        servers.remove("nginx")
        notes.append(f"nginx not run: {NGINX} is missing (apt-get install nginx-light)")
    scenarios = [s for s in args.scenarios.split(",") if s]
    for name in servers:
        if name not in SERVERS:
            sys.exit(f"unknown server {name!r}")
    for name in scenarios:
        if name not in SCENARIOS:
            sys.exit(f"unknown scenario {name!r}")
    if not shutil.which("wrk"):
        sys.exit("wrk is missing (apt-get install wrk)")
    if "quarn" in servers and not any(
            f.startswith("_quarn_engine") and f.endswith(".so")
            for f in os.listdir(os.path.join(ROOT, "python", "quarn"))):
        sys.exit("the engine is not built (scripts/build.sh release)")

    tmp = tempfile.mkdtemp(prefix="quarn-asgi-bench-")
    files = os.path.join(tmp, "files")
    os.mkdir(files)
    for name, size in FILE_SIZES.items():
        with open(os.path.join(files, name), "wb") as f:
            f.write(file_bytes(size))
    os.environ["QUARN_BENCH_FILES"] = files  # the servers inherit it
    lua = os.path.join(tmp, "post.lua")
    with open(lua, "w") as f:
        f.write(f'wrk.method = "POST"\nwrk.body = [==[{ECHO_BODY}]==]\n'
                f'wrk.headers["Content-Type"] = "application/json"\n')
    rounds = []
    try:
        for i in range(args.rounds):
            results = {}
            # Scenario by scenario, the servers one after the other, each round starting with
            # another: a slow spell of the machine then falls on every server alike.
            order = servers[i % len(servers):] + servers[:i % len(servers)]
            for s in scenarios:
                for server in order:
                    try:
                        run_server(server, [s], args, lua, tmp, results, notes)
                    except RuntimeError as exc:
                        # One broken server should not hide the others' figures.
                        notes.append(f"{server} {s}: run aborted: {exc}")
            rounds.append(results)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    results = median_of(rounds)

    print(f"{time.strftime('%Y-%m-%d %H:%M')}, {os.uname().nodename}, {os.cpu_count()} cores "
          f"({os.uname().machine}), wrk -t2 -c{args.connections} -d{args.duration}s --latency, "
          f"Quarn --threads {args.threads}, uvicorn and hypercorn --workers 1 "
          f"(-2p scenarios: every server --workers 2), "
          f"nginx {1 if args.pin else NGINX_WORKERS} worker(s)"
          + ("; servers pinned to core 0, wrk to core 1" if args.pin else "")
          + f"; WebSocket: {args.ws_clients} clients in "
          f"{args.ws_procs} process(es), {ws_load.MESSAGE_SIZE}-byte text messages"
          + (f"; median of {args.rounds} rounds" if args.rounds > 1 else ""))
    print("command: " + shlex.join([PYTHON] + sys.argv))
    print()
    print(table(servers, scenarios, results))
    glue = glue_line(results)
    if glue:
        print()
        print(glue)
    if notes:
        print()
        for note in notes:
            print("- " + note.replace("\n", "\n  "))


if __name__ == "__main__":
    main()
