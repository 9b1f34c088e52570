#!/usr/bin/env python3
"""Native HTTP server against nginx on this machine, side by side in one run.

    /usr/bin/python3 bench/http_bench.py [--duration 10] [--connections 64] [--idle 10000]

Needs build/quarn_test_server (scripts/build.sh release), wrk and nginx (nginx-light).
Prints requests/s and p99 latency for the native 404, the native fixed answer and
nginx's `return 200`, the ratios to nginx, and the server's resident memory per idle
keep-alive connection.
"""

import argparse
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_process import nginx_argv  # noqa: E402

SERVER = os.environ.get("QUARN_TEST_SERVER", os.path.join(ROOT, "build", "quarn_test_server"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def wrk(url, duration, connections):
    out = subprocess.run(
        ["wrk", "-t2", f"-c{connections}", f"-d{duration}s", "--latency", url],
        capture_output=True, text=True, timeout=duration + 60, check=True,
    ).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}[p99.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, float(p99.group(1)) * scale, out


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def idle_connections(port, pid, count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    before = rss_kib(pid)
    sockets = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"GET /hello HTTP/1.1\r\nHost: b\r\n\r\n")
            sockets.append(s)
        for s in sockets:
            got = b""
            while not got.endswith(b"hello"):
                got += s.recv(4096)
        time.sleep(1)
        after = rss_kib(pid)
    finally:
        for s in sockets:
            s.close()
    return before, after


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--idle", type=int, default=10000)
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 2)
    args = parser.parse_args()
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            sys.exit(f"{tool} is missing (apt-get install wrk nginx-light)")

    quarn_port, nginx_port = free_port(), free_port()
    tmp = tempfile.mkdtemp(prefix="quarn-bench-")
    quarn = subprocess.Popen([SERVER, "--port", str(quarn_port), "--threads", str(args.threads),
                              "--drain-ms", "0"], stdout=subprocess.DEVNULL)
    nginx = subprocess.Popen(nginx_argv(tmp, nginx_port, args.threads, "hello"),
                             stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        wait_port(quarn_port)
        wait_port(nginx_port)
        results = {}
        for name, url in [
            ("nginx return 200", f"http://127.0.0.1:{nginx_port}/hello"),
            ("quarn native 404", f"http://127.0.0.1:{quarn_port}/missing"),
            ("quarn fixed answer", f"http://127.0.0.1:{quarn_port}/hello"),
        ]:
            wrk(url, 2, args.connections)  # warm-up
            results[name] = wrk(url, args.duration, args.connections)
        base = results["nginx return 200"][0]
        print(f"{time.strftime('%Y-%m-%d')} {os.uname().nodename} {os.cpu_count()} cores, "
              f"wrk -t2 -c{args.connections} -d{args.duration}s, {args.threads} server threads (nginx: workers)")
        print(f"{'':22}{'req/s':>12}{'p99 ms':>10}{'vs nginx':>10}")
        for name, (rps, p99, _) in results.items():
            print(f"{name:22}{rps:12.0f}{p99:10.2f}{rps / base:10.2f}")
        if args.idle:
            before, after = idle_connections(quarn_port, quarn.pid, args.idle)
            per = (after - before) * 1024 / args.idle
            print(f"quarn RSS: {before} KiB idle, {after} KiB with {args.idle} idle keep-alive "
                  f"connections: {per:.0f} bytes per connection")
    finally:
        for proc in (quarn, nginx):
            proc.send_signal(2 if proc is quarn else 15)
        for proc in (quarn, nginx):
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
