#!/usr/bin/python3
"""A light WebSocket echo load: raw sockets, pre-built masked frames, one asyncio process.

    /usr/bin/python3 bench/ws_load.py --port P [--path /ws] [--clients 100] [--first 0]

Opens the sessions, keeps each echoing (a client sends its next message when the echo of
the last arrives), then prints "ready". Counting starts on a "go" line on stdin and stops
on "stop"; it then prints one JSON line: messages echoed in the window, round trips (ms),
mismatches, errors and its own CPU seconds in the window, and closes the sessions.

The client stays cheap so that the server gets the CPU: asyncio protocols (uvloop when
present), no per-message coroutine, every frame built once per client.
"""

import argparse
import asyncio
import base64
import hashlib
import json
import os
import signal
import socket
import sys
import time

MESSAGE_SIZE = 32
MASK = b"\x5a\x17\xc3\x88"
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
KEY = base64.b64encode(b"quarn-bench-key!").decode()
ACCEPT = base64.b64encode(hashlib.sha1(KEY.encode() + GUID).digest())
# No session should take this long to answer its handshake on loopback.
OPEN_TIMEOUT = 20
# Bound on the whole process, whatever the driver does.
LIFETIME = 600


def masked(opcode, payload):
    assert len(payload) < 126
    body = bytes(b ^ MASK[i % 4] for i, b in enumerate(payload))
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + MASK + body


def message(cid):
    """A distinct text message per client, so that a cross-wired echo shows."""
    return f"client {cid:08d} ".encode().ljust(MESSAGE_SIZE, b".")


def handshake(host, port, path):
    return (f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {KEY}\r\n"
            f"Sec-WebSocket-Version: 13\r\n\r\n").encode()


def parse_frames(buf):
    """Complete server frames at the head of buf as (opcode, payload); consumes them."""
    frames = []
    while len(buf) >= 2:
        b1 = buf[1] & 0x7F
        head = 2
        if b1 == 126:
            if len(buf) < 4:
                break
            b1, head = int.from_bytes(buf[2:4], "big"), 4
        elif b1 == 127:
            if len(buf) < 10:
                break
            b1, head = int.from_bytes(buf[2:10], "big"), 10
        if buf[1] & 0x80:
            head += 4  # servers do not mask, but skip a key if one does
        if len(buf) < head + b1:
            break
        frames.append((buf[0] & 0x0F, bytes(buf[head:head + b1])))
        del buf[:head + b1]
    return frames


def handshake_answer_ok(head):
    lines = head.split(b"\r\n")
    if not lines[0].startswith(b"HTTP/1.1 101"):
        return False
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"sec-websocket-accept":
            return value.strip() == ACCEPT
    return False


class Stats:
    def __init__(self):
        self.counting = False
        self.messages = 0
        self.mismatches = 0
        self.errors = []
        self.rtts = []


class EchoClient(asyncio.Protocol):
    def __init__(self, cid, request, stats, opened):
        self.request, self.stats, self.opened = request, stats, opened
        self.expected = message(cid)
        self.frame = masked(0x1, self.expected)
        self.buf = bytearray()
        self.open = False
        self.closing = False
        self.sent_at = 0.0

    def connection_made(self, transport):
        self.transport = transport
        sock = transport.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        transport.write(self.request)

    def send(self):
        self.sent_at = time.perf_counter()
        self.transport.write(self.frame)

    def data_received(self, data):
        self.buf += data
        if not self.open:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            head = bytes(self.buf[:end])
            del self.buf[:end + 4]
            if not handshake_answer_ok(head):
                self.fail(f"handshake: {head[:120]!r}")
                return
            self.open = True
            self.opened.set_result(self)
            self.send()
        stats = self.stats
        for opcode, payload in parse_frames(self.buf):
            if opcode == 0x1:
                if stats.counting:
                    stats.messages += 1
                    stats.rtts.append(time.perf_counter() - self.sent_at)
                    if payload != self.expected:
                        stats.mismatches += 1
                if not self.closing:
                    self.send()
            elif opcode == 0x9:
                self.transport.write(masked(0xA, payload))
            elif opcode == 0x8:
                if not self.closing:
                    self.fail(f"server closed the session: {payload[:40]!r}")
                    return
            elif opcode != 0xA:
                self.fail(f"unexpected opcode {opcode}")
                return

    def fail(self, what):
        self.stats.errors.append(what)
        if not self.opened.done():
            self.opened.set_exception(RuntimeError(what))
        self.transport.close()

    def connection_lost(self, exc):
        if not self.closing:
            what = f"connection lost: {exc}" if exc else "connection closed by the server"
            self.stats.errors.append(what)
            if not self.opened.done():
                self.opened.set_exception(RuntimeError(what))

    def close(self):
        self.closing = True
        if not self.transport.is_closing():
            self.transport.write(masked(0x8, (1000).to_bytes(2, "big")))
            self.transport.close()


async def read_command(reader):
    line = await reader.readline()
    return line.decode().strip()


async def run(args):
    loop = asyncio.get_running_loop()
    stats = Stats()
    request = handshake(args.host, args.port, args.path)
    futures = []
    for i in range(args.clients):
        opened = loop.create_future()
        futures.append(opened)
        await loop.create_connection(
            lambda i=i, opened=opened: EchoClient(args.first + i, request, stats, opened),
            args.host, args.port)
    clients = await asyncio.wait_for(asyncio.gather(*futures), OPEN_TIMEOUT)

    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    print("ready", flush=True)
    if await read_command(reader) != "go":
        raise RuntimeError("expected go")
    cpu0 = sum(os.times()[:2])
    t0 = time.perf_counter()
    stats.counting = True
    if await read_command(reader) != "stop":
        raise RuntimeError("expected stop")
    stats.counting = False
    elapsed = time.perf_counter() - t0
    cpu = sum(os.times()[:2]) - cpu0
    for client in clients:
        client.close()
    rtts = sorted(stats.rtts)
    print(json.dumps({
        "messages": stats.messages,
        "elapsed": elapsed,
        "client_cpu": cpu,
        "mismatches": stats.mismatches,
        "errors": stats.errors[:20],
        "error_count": len(stats.errors),
        # A sorted sample is enough for percentiles and keeps the line short.
        "rtts_ms": [r * 1e3 for r in rtts[::max(1, len(rtts) // 20000)]],
    }), flush=True)
    await asyncio.sleep(0.1)  # let the close frames go out


def check(port, path="/ws", host="127.0.0.1", timeout=5):
    """None when one session echoes one message back, else what is wrong. Blocking."""
    try:
        with socket.create_connection((host, port), timeout=timeout) as sock:
            sock.sendall(handshake(host, port, path))
            buf = bytearray()
            while b"\r\n\r\n" not in buf:
                chunk = sock.recv(4096)
                if not chunk:
                    return f"closed during the handshake: {bytes(buf[:120])!r}"
                buf += chunk
            end = buf.find(b"\r\n\r\n")
            if not handshake_answer_ok(bytes(buf[:end])):
                return f"handshake: {bytes(buf[:120])!r}"
            del buf[:end + 4]
            sock.sendall(masked(0x1, message(0)))
            while True:
                for opcode, payload in parse_frames(buf):
                    if opcode == 0x1:
                        sock.sendall(masked(0x8, (1000).to_bytes(2, "big")))
                        if payload != message(0):
                            return f"echo {payload!r}, expected {message(0)!r}"
                        return None
                    if opcode == 0x8:
                        return f"closed: {payload!r}"
                chunk = sock.recv(4096)
                if not chunk:
                    return "closed before the echo"
                buf += chunk
    except OSError as exc:
        return f"{type(exc).__name__}: {exc}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", default="/ws")
    parser.add_argument("--clients", type=int, default=100)
    parser.add_argument("--first", type=int, default=0, help="id of the first client")
    args = parser.parse_args()
    try:
        import uvloop
        uvloop.install()
    except ImportError:
        pass
    # The driver may die without saying stop; do not outlive it for long.
    signal.alarm(LIFETIME)
    asyncio.run(run(args))


if __name__ == "__main__":
    main()
