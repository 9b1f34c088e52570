#!/usr/bin/python3
"""Quarn against uvicorn and hypercorn on the same ASGI apps (bench/apps.py), in one run.

    /usr/bin/python3 bench/asgi_bench.py [--duration 10] [--connections 64] [--workers N]
        [--only quarn,uvicorn,hypercorn] [--scenarios json,path,echo,404,welcome,raw]

Needs the built module (scripts/build.sh release), wrk, and Debian's python3-fastapi,
python3-uvicorn, python3-uvloop, python3-httptools and python3-hypercorn. Each server is
started on its own, answers one request per scenario (status and body checked), then gets
a 2 s wrk warm-up and a measured `wrk -t2 --latency` run per scenario. Prints requests/s,
requests per server CPU-second (user + system time of the process tree during the measured
run; for Quarn also split into the application loop thread and the network threads),
p99 latency, non-2xx answers and the server's peak resident memory (process tree summed),
with the ratios Quarn/uvicorn and Quarn/hypercorn, as a markdown table.
"""

import argparse
import http.client
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from server_process import ServerProcess, free_port

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
PYTHON = "/usr/bin/python3"

# 1 KiB of JSON exactly.
ECHO_BODY = json.dumps({"data": "x" * (1024 - len('{"data": ""}'))})
assert len(ECHO_BODY) == 1024

# name -> (app, method, path, body, expected status, expected body)
SCENARIOS = {
    "json": ("fastapi_app", "GET", "/json", None, 200, {"hello": "world"}),
    "path": ("fastapi_app", "GET", "/items/42", None, 200, {"item_id": 42}),
    "echo": ("fastapi_app", "POST", "/echo", ECHO_BODY, 200, json.loads(ECHO_BODY)),
    "404": ("fastapi_app", "GET", "/no/such/route", None, 404, {"detail": "Not Found"}),
    "welcome": ("fastapi_app", "GET", "/api/v1/hello", None, 200,
                {"message": "Welcome to Quarn!"}),
    "raw": ("raw_app", "GET", "/", None, 200, b"Hello, World!"),
}
EXPECTED_NON_2XX = {"404"}
SERVERS = ("quarn", "uvicorn", "hypercorn")


def server_argv(server, app, port, workers):
    target = f"apps:{app}"
    if server == "quarn":
        if app == "fastapi_app":
            target = "apps:quarn_fastapi_app"
        return [PYTHON, "-m", "quarn", target, "--host", "127.0.0.1", "--port", str(port),
                "--workers", str(workers)]
    if server == "uvicorn":
        return [PYTHON, "-m", "uvicorn", target, "--host", "127.0.0.1", "--port", str(port),
                "--loop", "uvloop", "--http", "httptools", "--workers", "1",
                "--no-access-log", "--log-level", "warning"]
    # hypercorn logs no access lines unless given --access-logfile.
    return [PYTHON, "-m", "hypercorn", target, "--bind", f"127.0.0.1:{port}", "--workers", "1",
            "--log-level", "warning"]




class Server(ServerProcess):
    def __init__(self, server, app, workers, logdir):
        super().__init__(lambda port: server_argv(server, app, port, workers),
                         os.path.join(logdir, f"{server}-{app}.log"))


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


def check(port, scenario):
    """None when the answer is the expected one, else what is wrong."""
    _, method, path, body, status, expected = SCENARIOS[scenario]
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
    argv = ["wrk", "-t2", f"-c{connections}", f"-d{duration}s", "--latency"]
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
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    if not rps or not p99:
        raise RuntimeError(f"unreadable wrk output: {out[-500:]}")
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}[p99.group(2)]
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    return {
        "rps": float(rps.group(1)),
        "p99": float(p99.group(1)) * scale,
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


def run_server(server, scenarios, args, lua, logdir, results, notes):
    apps = []
    for s in scenarios:
        if SCENARIOS[s][0] not in apps:
            apps.append(SCENARIOS[s][0])
    for app in apps:
        mine = [s for s in scenarios if SCENARIOS[s][0] == app]
        srv = Server(server, app, args.workers, logdir)
        try:
            try:
                srv.wait_ready()
            except RuntimeError as exc:
                for s in mine:
                    results[server, s] = "did not start"
                notes.append(f"{server} {app}: did not start: {exc}")
                continue
            nprocs = len(srv.pids())
            print(f"# {server} serving {app}: pid {srv.proc.pid}, {nprocs} process(es): "
                  f"{shlex.join(srv.argv)}", file=sys.stderr)
            for s in mine:
                problem = check(srv.port, s)
                if problem:
                    results[server, s] = "check failed"
                    notes.append(f"{server} {s}: not measured, {problem}")
                    continue
                wrk(srv.port, s, 2, args.connections, lua)  # warm-up
                sampler = PeakRss(srv)
                sampler.start()
                cpu_before = srv.thread_cpu()
                try:
                    r = wrk(srv.port, s, args.duration, args.connections, lua)
                finally:
                    r_peak = sampler.stop()
                r["rss"] = r_peak
                cpu = cpu_split(cpu_before, srv.thread_cpu())
                r["cpu"] = sum(cpu.values())
                r["per_cpu_s"] = r["requests"] / r["cpu"] if r["cpu"] else 0.0
                if server == "quarn" and r["requests"]:
                    per = {k: v * 1e6 / r["requests"] for k, v in cpu.items()}
                    notes.append(f"quarn {s}: CPU per request {sum(per.values()):.1f} us: "
                                 + ", ".join(f"{k} {v:.1f}" for k, v in sorted(per.items())))
                if srv.proc.poll() is not None:
                    notes.append(f"{server} {s}: server exited with {srv.proc.returncode}")
                # A server alive but no longer answering would make the rest meaningless.
                after = check(srv.port, s)
                if after:
                    notes.append(f"{server} {s}: wrong after the run: {after}")
                if r["non2xx"] and s not in EXPECTED_NON_2XX:
                    notes.append(f"{server} {s}: {r['non2xx']} non-2xx answers")
                if r["socket_errors"]:
                    notes.append(f"{server} {s}: wrk {r['socket_detail']} "
                                 f"({r['requests']} requests)")
                results[server, s] = r
                print(f"# {server} {s}: {r['rps']:.0f} req/s, {r['per_cpu_s']:.0f} req/CPU-s, "
                      f"p99 {r['p99']:.2f} ms, "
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


def fmt(value, metric):
    if metric == "rps":
        return f"{value:.0f}"
    if metric == "p99":
        return f"{value:.2f}"
    if metric == "per_cpu_s":
        return f"{value:.0f}"
    if metric == "rss":
        return f"{value / 1024:.1f}"
    return str(value)


def table(servers, scenarios, results):
    metrics = [("rps", "req/s"), ("per_cpu_s", "req per server CPU-s"), ("p99", "p99 ms"), ("non2xx", "non-2xx"),
               ("rss", "peak RSS MiB")]
    ratios = [p for p in ("uvicorn", "hypercorn") if "quarn" in servers and p in servers]
    head = ["scenario", "metric"] + list(servers) + [f"quarn/{p}" for p in ratios]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for s in scenarios:
        for key, label in metrics:
            row = [s, label]
            for server in servers:
                r = results.get((server, s))
                row.append(fmt(r[key], key) if isinstance(r, dict) else (r or "-"))
            for p in ratios:
                q, o = results.get(("quarn", s)), results.get((p, s))
                if key != "non2xx" and isinstance(q, dict) and isinstance(o, dict) and o[key]:
                    row.append(f"{q[key] / o[key]:.2f}")
                else:
                    row.append("")
            lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 2,
                        help="Quarn network worker threads (default: number of cores)")
    parser.add_argument("--only", default=",".join(SERVERS),
                        help="comma-separated subset of " + ",".join(SERVERS))
    parser.add_argument("--scenarios", default=",".join(SCENARIOS),
                        help="comma-separated subset of " + ",".join(SCENARIOS))
    args = parser.parse_args()
    servers = [s for s in args.only.split(",") if s]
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
    lua = os.path.join(tmp, "post.lua")
    with open(lua, "w") as f:
        f.write(f'wrk.method = "POST"\nwrk.body = [==[{ECHO_BODY}]==]\n'
                f'wrk.headers["Content-Type"] = "application/json"\n')
    results, notes = {}, []
    try:
        for server in servers:
            try:
                run_server(server, scenarios, args, lua, tmp, results, notes)
            except RuntimeError as exc:
                # One broken server should not hide the others' figures.
                notes.append(f"{server}: run aborted: {exc}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"{time.strftime('%Y-%m-%d %H:%M')}, {os.uname().nodename}, {os.cpu_count()} cores "
          f"({os.uname().machine}), wrk -t2 -c{args.connections} -d{args.duration}s --latency, "
          f"Quarn --workers {args.workers}, uvicorn and hypercorn --workers 1")
    print("command: " + shlex.join([PYTHON] + sys.argv))
    print()
    print(table(servers, scenarios, results))
    if notes:
        print()
        for note in notes:
            print("- " + note.replace("\n", "\n  "))


if __name__ == "__main__":
    main()
