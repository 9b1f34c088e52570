#!/usr/bin/python3
"""Quarn against uvicorn over HTTPS, with the same certificate, in one run.

    /usr/bin/python3 bench/https_bench.py [--duration 10] [--connections 64] [--rounds 1]
        [--idle 10000] [--only quarn,uvicorn]

Makes a throw-away self-signed ECDSA P-256 certificate (openssl), then per server
(Quarn: apps:quarn_fastapi_app; uvicorn 0.17 with uvloop and httptools: apps:fastapi_app;
access logs off):
- h1-keepalive: `wrk -t2` over https, GET /json on kept-alive connections;
- h1-handshakes: the same with "Connection: close", so every request is a new TCP
  connection and a full TLS handshake (requests/s = new handshakes/s);
- h2: `h2load` (nghttp2-client), GET /json, 64 clients x 10 streams; uvicorn has no
  HTTP/2, so its row is h2load speaking HTTP/1.1 (--h1) with the same clients;
- idle: N TLS connections opened, handshaked and left idle, the server's resident memory
  before and after (KiB per connection).
Prints requests/s, requests per server CPU-second (user + system of the process tree
during the measured run) and the ratio Quarn/uvicorn as a markdown table.
"""

import argparse
import asyncio
import os
import re
import resource
import ssl
import subprocess
import sys
import tempfile
import time

from server_process import ServerProcess

PYTHON = "/usr/bin/python3"
SERVERS = ("quarn", "uvicorn")


def make_certificate(dir):
    cert, key = os.path.join(dir, "cert.pem"), os.path.join(dir, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    return cert, key


def argv(server, port, cert, key):
    tls = ["--ssl-certfile", cert, "--ssl-keyfile", key]
    if server == "quarn":
        return [PYTHON, "-m", "quarn", "apps:quarn_fastapi_app", "--host", "127.0.0.1",
                "--port", str(port), "--no-access-log"] + tls
    return [PYTHON, "-m", "uvicorn", "apps:fastapi_app", "--host", "127.0.0.1", "--port",
            str(port), "--loop", "uvloop", "--http", "httptools", "--no-access-log",
            "--log-level", "warning"] + tls


def cpu(srv):
    return sum(srv.thread_cpu().values())


def run_wrk(port, duration, connections, close):
    cmd = ["wrk", "-t2", f"-c{connections}", f"-d{duration}s"]
    if close:
        cmd += ["-H", "Connection: close"]
    cmd.append(f"https://127.0.0.1:{port}/json")
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + 60).stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    requests = re.search(r"(\d+) requests in", out)
    errors = re.search(r"Socket errors: (.*)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if not rps:
        raise RuntimeError(f"unreadable wrk output: {out[-500:]}")
    return float(rps.group(1)), int(requests.group(1)), (errors.group(1) if errors else "") + (
        f" non-2xx {non2xx.group(1)}" if non2xx else "")


def run_h2load(port, duration, h1):
    cmd = ["h2load", "-c64", "-m10", "-t2", f"-D{duration}", "--warm-up-time=2"]
    if h1:
        cmd.append("--h1")
    cmd.append(f"https://127.0.0.1:{port}/json")
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + 60).stdout
    done = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded", out)
    rps = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out)
    proto = re.search(r"Application protocol: (\S+)", out)
    if not done or not rps:
        raise RuntimeError(f"unreadable h2load output: {out[-800:]}")
    failed = int(done.group(1)) - int(done.group(2))
    return float(rps.group(1)), int(done.group(2)), f"{proto.group(1) if proto else '?'}" + (
        f", {failed} failed" if failed else "")


async def hold_idle(port, count, ready):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    writers = []
    for start in range(0, count, 200):
        batch = await asyncio.gather(*(asyncio.open_connection("127.0.0.1", port, ssl=context)
                                       for _ in range(start, min(count, start + 200))))
        writers += [w for _, w in batch]
    await ready(len(writers))
    for w in writers:
        w.close()


def idle_memory(srv, count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 1000)), hard))
    time.sleep(1)
    before = srv.rss_kib()
    figures = {}

    async def ready(n):
        await asyncio.sleep(2)  # every handshake's effects settled
        figures["after"] = srv.rss_kib()
        figures["count"] = n

    asyncio.run(hold_idle(srv.port, count, ready))
    return before, figures["after"], figures["count"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--idle", type=int, default=10000)
    parser.add_argument("--only", default=",".join(SERVERS))
    args = parser.parse_args()
    servers = [s for s in args.only.split(",") if s]
    results = {}  # (scenario, server) -> [(rps, rps per cpu-s, note)]
    idle = {}
    with tempfile.TemporaryDirectory() as dir:
        cert, key = make_certificate(dir)
        for _ in range(args.rounds):
            for server in servers:
                srv = ServerProcess(lambda port: argv(server, port, cert, key),
                                    os.path.join(dir, f"{server}.log"))
                try:
                    srv.wait_ready()
                    time.sleep(1)
                    run_wrk(srv.port, 2, args.connections, False)  # warm-up
                    for scenario in ("h1-keepalive", "h1-handshakes", "h2"):
                        c0 = cpu(srv)
                        if scenario == "h2":
                            rps, n, note = run_h2load(srv.port, args.duration, server != "quarn")
                        else:
                            rps, n, note = run_wrk(srv.port, args.duration, args.connections,
                                                   scenario == "h1-handshakes")
                        used = cpu(srv) - c0
                        results.setdefault((scenario, server), []).append(
                            (rps, n / used if used else 0.0, note.strip()))
                    if args.idle:
                        idle[server] = idle_memory(srv, args.idle)
                finally:
                    srv.stop()
    print(f"{time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, wrk -t2 -c{args.connections}"
          f" / h2load -c64 -m10, {args.duration} s per run, median of {args.rounds} round(s)")
    print("| scenario | metric | " + " | ".join(servers) + " | quarn/uvicorn |")
    print("|---|---|" + "---|" * (len(servers) + 1))
    for scenario in ("h1-keepalive", "h1-handshakes", "h2"):
        for i, metric in enumerate(("req/s", "req per CPU-s")):
            cells, values = [], {}
            for server in servers:
                runs = sorted(r[i] for r in results.get((scenario, server), []))
                v = runs[len(runs) // 2] if runs else None
                values[server] = v
                cells.append(f"{v:,.0f}" if v else "-")
            ratio = (f"{values['quarn'] / values['uvicorn']:.2f}"
                     if values.get("quarn") and values.get("uvicorn") else "-")
            print(f"| {scenario} | {metric} | " + " | ".join(cells) + f" | {ratio} |")
    notes = {f"{s}/{srv}": r[-1][2] for (s, srv), r in results.items() if r[-1][2]}
    if notes:
        print("\nnotes: " + "; ".join(f"{k}: {v}" for k, v in notes.items()))
    for server, (before, after, n) in idle.items():
        print(f"\nidle TLS connections, {server}: {n} held, RSS {before} -> {after} KiB, "
              f"{(after - before) / max(n, 1):.1f} KiB per connection")


if __name__ == "__main__":
    sys.exit(main())
