"""Back-pressure on WebSocket sessions: a client that does not read makes the application's
send wait, an application that does not receive stops the reading from its client; memory
stays bounded either way, other sessions go on, and nothing is lost once things move."""

import asyncio
import os
import re
import select
import socket
import time

import pytest
import websockets

from engine_server import EngineServer
from test_websocket_protocol import BINARY, IO_TIMEOUT, Peer, close, frame, rss_kib

MESSAGES, PAYLOAD = 1000, b"x" * 65536  # as in ws_flood_app
MIB = 1024


@pytest.fixture(scope="module")
def server():
    routes = [arg for path in ("/flood-out", "/flood-in", "/release", "/echo") for arg in ("--route", f"GET:{path}")]
    with EngineServer("ws_flood_app:app", *routes) as s:
        yield s


def echo_round_trip(port):
    async def session():
        async with websockets.connect(f"ws://127.0.0.1:{port}/echo") as ws:
            await ws.send("still served")
            return await ws.recv()

    return asyncio.run(asyncio.wait_for(session(), IO_TIMEOUT))


def test_a_client_that_does_not_read_makes_the_application_wait(server):
    pid = server.proc.pid
    assert echo_round_trip(server.port) == "still served"
    rss = rss_kib(pid)
    peer = Peer(server.port, "/flood-out")  # and reads nothing for now
    assert server.wait_for_log("EVENT flood-out waits after", timeout=IO_TIMEOUT), server.log()[-2000:]
    waited_after = int(re.search(r"EVENT flood-out waits after (\d+)", server.log()).group(1))
    # The queue, the socket buffers of both ends and one message on its way: far from all.
    assert waited_after < MESSAGES // 2
    assert echo_round_trip(server.port) == "still served"  # the loop and other sessions go on
    assert "EVENT flood-out all sent" not in server.log()
    assert rss_kib(pid) - rss < 32 * MIB
    # Reading again lets the application finish; every message arrives, in full.
    for _ in range(MESSAGES):
        f = peer.next_frame()
        assert (int(f.opcode), len(f.data)) == (BINARY, len(PAYLOAD))
    assert server.wait_for_log("EVENT flood-out all sent")
    peer.sock.sendall(close(1000))
    assert server.wait_for_log("EVENT flood-out ended 1000")
    peer.sock.close()


def test_a_refused_frame_is_answered_after_what_the_client_has_not_read_yet(server):
    before = server.log().count("EVENT flood-out waits after")
    peer = Peer(server.port, "/flood-out")
    deadline = time.monotonic() + IO_TIMEOUT
    while server.log().count("EVENT flood-out waits after") == before and time.monotonic() < deadline:
        time.sleep(0.05)
    peer.sock.sendall(frame(BINARY, b"unmasked", mask=False))
    seen, closing = peer.frames_until_close()
    assert {(opcode, len(data)) for opcode, data in seen} == {(BINARY, len(PAYLOAD))}
    assert closing.code == 1002
    assert peer.ends_cleanly()
    peer.sock.close()
    # The application's sends fail from then on: the client is gone.
    assert server.wait_for_log("EVENT flood-out send failed: WebSocket connection is closed: the client has gone")


def test_an_application_that_does_not_receive_stops_the_reading(server):
    pid = server.proc.pid
    rss = rss_kib(pid)
    peer = Peer(server.port, "/flood-in")
    assert peer.next_frame().data == b"ready"
    message = frame(BINARY, PAYLOAD)
    peer.sock.setblocking(False)
    sent = 0
    # Until the client's socket stays full: the server has stopped reading.
    while sent < 64 * MIB * 1024:
        try:
            sent += peer.sock.send(message[sent % len(message):])
        except BlockingIOError:
            if not select.select([], [peer.sock], [], 5)[1]:
                break
    assert sent < 64 * MIB * 1024, "the server read everything the client sent"
    assert rss_kib(pid) - rss < 32 * MIB
    assert echo_round_trip(server.port) == "still served"
    # Once the application receives, the reading resumes and nothing is lost.
    async def release():
        async with websockets.connect(f"ws://127.0.0.1:{server.port}/release") as ws:
            await ws.wait_closed()

    asyncio.run(asyncio.wait_for(release(), IO_TIMEOUT))
    peer.sock.setblocking(True)
    peer.sock.settimeout(IO_TIMEOUT * 3)
    rest = len(message) - sent % len(message)
    peer.sock.sendall(message[sent % len(message):] + message * 10)
    count = (sent + rest) // len(message) + 10
    peer.sock.sendall(close(1000))
    expected = f"EVENT flood-in received {count} {count * len(PAYLOAD)} then 1000"
    assert server.wait_for_log(expected, timeout=IO_TIMEOUT * 3), server.log()[-2000:]
    peer.sock.close()
