#!/usr/bin/python3
"""WebSocket echo and idle sessions: Quarn against uvicorn (bench/ws_apps.py), in one run.

    /usr/bin/python3 bench/ws_bench.py [--duration 5] [--clients 1,100,1000] [--idle 10000]
        [--only quarn,uvicorn] [--procs 2] [--threads N] [--batch 50]

Needs the built module (scripts/build.sh release) and Debian's python3-websockets,
python3-uvicorn, python3-uvloop and python3-httptools. For each server and each client
count, the clients (python websockets, split over --procs processes) open sessions to
/echo in batches, then each sends a 32-byte text message, waits for the echo, records
the round trip and repeats for --duration seconds. Then a fresh server gets --idle
sessions to /idle; its resident memory and thread count are read before and after.
Prints a markdown table with the ratios Quarn/uvicorn.
"""

import argparse
import array
import asyncio
import multiprocessing
import os
import resource
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time

import websockets

from server_process import ServerProcess, free_port

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
PYTHON = "/usr/bin/python3"
SERVERS = ("quarn", "uvicorn")
MESSAGE_SIZE = 32
# Past the measured duration, a client still waiting this long for its echo is hung.
HANG_GRACE = 10


def server_argv(server, port, threads):
    if server == "quarn":
        return [PYTHON, "-m", "quarn", "ws_apps:app", "--host", "127.0.0.1",
                "--port", str(port), "--threads", str(threads)]
    return [PYTHON, "-m", "uvicorn", "ws_apps:app", "--host", "127.0.0.1", "--port", str(port),
            "--loop", "uvloop", "--http", "httptools", "--ws", "websockets", "--workers", "1",
            "--no-access-log", "--log-level", "warning"]




def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


class Server(ServerProcess):
    def __init__(self, server, threads, logdir, tag):
        self.name = server
        super().__init__(lambda port: server_argv(server, port, threads),
                         os.path.join(logdir, f"{server}-{tag}.log"))


# ---- load generator, run in child processes ----

def describe(exc):
    text = f"{type(exc).__name__}: {exc}".strip()
    return text[:160]


async def open_many(uri, n, batch, errors):
    """Opens up to n sessions, batch by batch so the accept backlog is not overrun."""
    conns = []
    failed = 0
    for start in range(0, n, batch):
        tries = [websockets.connect(uri, compression=None, ping_interval=None,
                                    open_timeout=10, close_timeout=2, max_queue=None)
                 for _ in range(min(batch, n - start))]
        results = await asyncio.gather(*tries, return_exceptions=True)
        ok = 0
        for r in results:
            if isinstance(r, BaseException):
                failed += 1
                errors[describe(r)] = errors.get(describe(r), 0) + 1
            else:
                conns.append(r)
                ok += 1
        # A server out of descriptors or memory will not recover while we hold sessions.
        if ok == 0 or failed > max(20, n // 100):
            break
    return conns


async def close_all(conns, batch):
    for start in range(0, len(conns), batch * 4):
        part = conns[start:start + batch * 4]
        await asyncio.wait([asyncio.ensure_future(c.close()) for c in part], timeout=5)


async def echo_client(ws, cid, deadline, rtts, stats):
    clock = time.perf_counter
    seq = 0
    try:
        while True:
            sent_at = clock()
            if sent_at >= deadline:
                return
            message = f"{cid:07d}:{seq:024d}"
            await ws.send(message)
            got = await ws.recv()
            rtts.append(clock() - sent_at)
            if got != message:
                stats["mismatches"] += 1
            seq += 1
    except Exception as exc:  # noqa: BLE001 - every failure is a result to report
        stats["errors"][describe(exc)] = stats["errors"].get(describe(exc), 0) + 1


async def echo_run(port, n, first_id, duration, batch, barrier):
    errors = {}
    conns = await open_many(f"ws://127.0.0.1:{port}/echo", n, batch, errors)
    # Every process starts sending at once, whatever it managed to open.
    try:
        barrier.wait(120)
    except Exception:  # noqa: BLE001 - a broken barrier still lets us measure
        pass
    rtts = array.array("d")
    stats = {"mismatches": 0, "errors": errors}
    start = time.perf_counter()
    deadline = start + duration
    tasks = [asyncio.ensure_future(echo_client(ws, first_id + i, deadline, rtts, stats))
             for i, ws in enumerate(conns)]
    hung = 0
    if tasks:
        _, pending = await asyncio.wait(tasks, timeout=duration + HANG_GRACE)
        hung = len(pending)
        for t in pending:
            t.cancel()
    elapsed = time.perf_counter() - start
    await close_all(conns, batch)
    return {"opened": len(conns), "count": len(rtts), "rtts": rtts.tobytes(),
            "mismatches": stats["mismatches"], "errors": errors, "hung": hung,
            "elapsed": elapsed}


async def idle_run(queue, release, port, n, batch):
    errors = {}
    conns = await open_many(f"ws://127.0.0.1:{port}/idle", n, batch, errors)
    queue.put(("opened", len(conns), errors))
    # Polled, not waited on, so the loop keeps reading closes from the server.
    deadline = time.monotonic() + 120
    while not release.is_set() and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    held = sum(1 for c in conns if c.open)
    await close_all(conns, batch)
    return {"held": held}


def child(kind, queue, *args):
    raise_nofile()
    try:
        import uvloop
        uvloop.install()
    except ImportError:
        pass
    try:
        if kind == "echo":
            result = asyncio.run(echo_run(*args))
        else:
            result = asyncio.run(idle_run(queue, *args))
        queue.put(("done", result))
    except BaseException as exc:  # noqa: BLE001 - reported by the parent
        queue.put(("failed", describe(exc)))


def split(n, procs):
    procs = max(1, min(procs, n))
    return [n // procs + (1 if i < n % procs else 0) for i in range(procs)]


def collect(queue, procs, want, timeout):
    """Messages of kind `want` from every child, or fewer when they take too long."""
    got, notes = [], []
    deadline = time.monotonic() + timeout
    while len(got) < len(procs) and time.monotonic() < deadline:
        try:
            msg = queue.get(timeout=0.5)
        except Exception:  # noqa: BLE001 - queue.Empty
            if all(not p.is_alive() for p in procs) and queue.empty():
                break
            continue
        if msg[0] == want:
            got.append(msg)
        elif msg[0] == "failed":
            notes.append(f"load process failed: {msg[1]}")
            got.append(None)
    return got, notes


def reap(procs):
    for p in procs:
        p.join(10)
        if p.is_alive():
            p.terminate()
            p.join(2)
        if p.is_alive():
            p.kill()
            p.join(2)


def percentile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


def run_echo(port, clients, args, ctx):
    shares = split(clients, args.procs)
    queue = ctx.Queue()
    barrier = ctx.Barrier(len(shares))
    procs, first = [], 0
    for share in shares:
        p = ctx.Process(target=child, args=("echo", queue, port, share, first, args.duration,
                                              args.batch, barrier))
        p.start()
        procs.append(p)
        first += share
    try:
        got, notes = collect(queue, procs, "done", 120 + args.duration + HANG_GRACE + 30)
    finally:
        reap(procs)
    parts = [m[1] for m in got if m]
    if len(parts) < len(shares):
        notes.append(f"{len(shares) - len(parts)} of {len(shares)} load processes "
                     "reported nothing")
    rtts = array.array("d")
    for part in parts:
        rtts.frombytes(part["rtts"])
    ordered = sorted(rtts)
    errors = {}
    for part in parts:
        for k, v in part["errors"].items():
            errors[k] = errors.get(k, 0) + v
    elapsed = max((p["elapsed"] for p in parts), default=0)
    return {
        "procs": len(shares),
        "opened": sum(p["opened"] for p in parts),
        "mps": len(rtts) / elapsed if elapsed else 0.0,
        "p50": percentile(ordered, 0.50) * 1e3,
        "p99": percentile(ordered, 0.99) * 1e3,
        "count": len(rtts),
        "mismatches": sum(p["mismatches"] for p in parts),
        "errors": errors,
        "hung": sum(p["hung"] for p in parts),
    }, notes


def run_idle(srv, n, args, ctx):
    shares = split(n, args.procs)
    queue = ctx.Queue()
    release = ctx.Event()
    rss0, threads0 = srv.status()
    procs = []
    for share in shares:
        p = ctx.Process(target=child, args=("idle", queue, release, srv.port, share,
                                              args.batch))
        p.start()
        procs.append(p)
    try:
        opened, notes = collect(queue, procs, "opened", 600)
        time.sleep(1)
        rss1, threads1 = srv.status()
        alive = srv.proc.poll() is None
        release.set()
        done, more = collect(queue, procs, "done", 120)
        notes += more
    finally:
        release.set()
        reap(procs)
    errors = {}
    for m in opened:
        if m:
            for k, v in m[2].items():
                errors[k] = errors.get(k, 0) + v
    held = sum(m[1]["held"] for m in done if m)
    count = sum(m[1] for m in opened if m)
    if not alive:
        notes.append(f"server exited with {srv.proc.returncode} while holding idle sessions")
    return {
        "procs": len(shares), "opened": count, "held": held,
        "rss0": rss0, "rss1": rss1,
        "per": (rss1 - rss0) / held if held else float("nan"),
        "threads0": threads0, "threads1": threads1, "errors": errors,
        "nprocs": len(srv.pids()),
    }, notes


def run_server(name, args, logdir, results, notes, ctx):
    srv = Server(name, args.threads, logdir, "echo")
    try:
        srv.wait_ready()
        print(f"# {name}: pid {srv.proc.pid}, {len(srv.pids())} process(es): "
              f"{shlex.join(srv.argv)}", file=sys.stderr)
        for clients in args.clients:
            r, more = run_echo(srv.port, clients, args, ctx)
            notes += [f"{name} {clients} clients: {m}" for m in more]
            results[name, f"echo{clients}"] = r
            print(f"# {name} {clients} clients ({r['procs']} procs, {r['opened']} opened): "
                  f"{r['mps']:.0f} msg/s, p50 {r['p50']:.2f} ms, p99 {r['p99']:.2f} ms, "
                  f"{r['mismatches']} mismatches, {r['hung']} hung, errors {r['errors']}",
                  file=sys.stderr)
            if r["opened"] < clients:
                notes.append(f"{name} {clients} clients: only {r['opened']} opened")
            if r["mismatches"]:
                notes.append(f"{name} {clients} clients: {r['mismatches']} echoes differed")
            if r["hung"]:
                notes.append(f"{name} {clients} clients: {r['hung']} clients got no echo "
                             f"within {HANG_GRACE} s after the end")
            for err, count in r["errors"].items():
                notes.append(f"{name} {clients} clients: {count} x {err}")
            if srv.proc.poll() is not None:
                notes.append(f"{name}: exited with {srv.proc.returncode} after {clients} clients")
                break
    finally:
        srv.stop()
        tail = srv.log_tail()
        if tail:
            notes.append(f"{name} echo server output: {tail[-600:]}")
    if not args.idle:
        return
    # A fresh server, so the idle figures do not carry the echo runs' memory.
    srv = Server(name, args.threads, logdir, "idle")
    try:
        srv.wait_ready()
        time.sleep(0.5)
        r, more = run_idle(srv, args.idle, args, ctx)
        notes += [f"{name} idle: {m}" for m in more]
        results[name, "idle"] = r
        print(f"# {name} idle: {r['opened']} opened, {r['held']} held, RSS {r['rss0']} -> "
              f"{r['rss1']} KiB, threads {r['threads0']} -> {r['threads1']}, "
              f"errors {r['errors']}", file=sys.stderr)
        if r["held"] < args.idle:
            notes.append(f"{name} idle: held {r['held']} of {args.idle} sessions "
                         f"({r['opened']} opened)")
        for err, count in r["errors"].items():
            notes.append(f"{name} idle: {count} x {err}")
    finally:
        srv.stop()
        tail = srv.log_tail()
        if tail:
            notes.append(f"{name} idle server output: {tail[-600:]}")


def table(servers, args, results):
    both = "quarn" in servers and "uvicorn" in servers
    head = ["test", "metric"] + list(servers) + (["quarn/uvicorn"] if both else [])
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]

    def row(test, label, key, fmt, ratio=True):
        cells = [test, label]
        values = []
        for s in servers:
            r = results.get((s, key[0]))
            v = r.get(key[1]) if r else None
            values.append(v)
            cells.append("-" if v is None else fmt(v))
        if both:
            q, u = values
            ok = ratio and isinstance(q, (int, float)) and isinstance(u, (int, float)) and u
            cells.append(f"{q / u:.2f}" if ok else "")
        lines.append("| " + " | ".join(cells) + " |")

    for c in args.clients:
        test = f"echo, {c} client{'s' if c > 1 else ''}"
        row(test, "messages/s", (f"echo{c}", "mps"), lambda v: f"{v:.0f}")
        row(test, "p50 ms", (f"echo{c}", "p50"), lambda v: f"{v:.2f}")
        row(test, "p99 ms", (f"echo{c}", "p99"), lambda v: f"{v:.2f}")
        row(test, "mismatches / errors", (f"echo{c}", "bad"), str, ratio=False)
    if args.idle:
        test = f"{args.idle} idle"
        row(test, "sessions held", ("idle", "held"), str, ratio=False)
        row(test, "RSS before MiB", ("idle", "rss0"), lambda v: f"{v / 1024:.1f}")
        row(test, "RSS after MiB", ("idle", "rss1"), lambda v: f"{v / 1024:.1f}")
        row(test, "RSS per session KiB", ("idle", "per"), lambda v: f"{v:.1f}")
        row(test, "threads before", ("idle", "threads0"), str, ratio=False)
        row(test, "threads after", ("idle", "threads1"), str, ratio=False)
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--duration", type=float, default=5, help="seconds per echo run")
    parser.add_argument("--clients", default="1,100,1000", help="comma-separated client counts")
    parser.add_argument("--idle", type=int, default=10000, help="idle sessions (0: skip)")
    parser.add_argument("--only", default=",".join(SERVERS),
                        help="comma-separated subset of " + ",".join(SERVERS))
    parser.add_argument("--procs", type=int, default=2, help="load generator processes")
    parser.add_argument("--batch", type=int, default=50,
                        help="handshakes in flight per load process")
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 2,
                        help="Quarn network worker threads (default: number of cores)")
    args = parser.parse_args()
    args.clients = [int(c) for c in args.clients.split(",") if c]
    servers = [s for s in args.only.split(",") if s]
    for name in servers:
        if name not in SERVERS:
            sys.exit(f"unknown server {name!r}")
    if "quarn" in servers and not any(
            f.startswith("_quarn_engine") and f.endswith(".so")
            for f in os.listdir(os.path.join(ROOT, "python", "quarn"))):
        sys.exit("the engine is not built (scripts/build.sh release)")
    # The servers inherit this too: 1000 clients and the idle sessions need the descriptors.
    nofile = raise_nofile()
    ctx = multiprocessing.get_context("fork")

    results, notes = {}, []
    with tempfile.TemporaryDirectory(prefix="quarn-ws-bench-") as tmp:
        for name in servers:
            try:
                run_server(name, args, tmp, results, notes, ctx)
            except RuntimeError as exc:
                # One broken server should not hide the other's figures.
                notes.append(f"{name}: run aborted: {exc}")
    for key, r in results.items():
        if key[1].startswith("echo"):
            r["bad"] = f"{r['mismatches']} / {sum(r['errors'].values()) + r['hung']}"

    print(f"{time.strftime('%Y-%m-%d %H:%M')}, {os.uname().nodename}, {os.cpu_count()} cores "
          f"({os.uname().machine}), echo {args.duration:g} s per run, 32-byte text messages, "
          f"load: python websockets {websockets.__version__} on uvloop in "
          f"{args.procs} processes (1 for one client), "
          f"Quarn --threads {args.threads}, uvicorn --workers 1, RLIMIT_NOFILE {nofile}")
    print("command: " + shlex.join([PYTHON] + sys.argv))
    print()
    print(table(servers, args, results))
    if notes:
        print()
        for note in notes:
            print("- " + note.replace("\n", "\n  "))


if __name__ == "__main__":
    main()
