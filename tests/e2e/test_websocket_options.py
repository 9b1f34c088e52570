"""The runner's WebSocket options, with uvicorn's names: pings and their time-out, the
message size limit, the queue toward the application and permessage-deflate; and the close
code and reason the application hears."""

import asyncio
import re

import pytest
import websockets
from websockets.frames import Opcode

from engine_server import EngineServer
from test_websocket_protocol import CLOSE, IO_TIMEOUT, PING, PONG, TEXT, Peer, close, frame


def serve(*options):
    return EngineServer("ws_flood_app:app", *options, runner=True)


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, IO_TIMEOUT))


def test_pings_keep_an_answering_client_and_close_a_silent_one():
    # A time-out ten times the interval: only pongs that count keep the session that long.
    with serve("--ws-ping-interval", "0.1", "--ws-ping-timeout", "1") as server:
        peer = Peer(server.port, "/echo")
        payloads = set()
        while len(payloads) < 20:
            f = peer.next_frame()
            assert f.opcode is Opcode.PING
            payloads.add(bytes(f.data))  # a new payload each time
            peer.sock.sendall(frame(PONG, f.data))
        peer.sock.sendall(frame(TEXT, b"still here"))
        while (f := peer.next_frame()).opcode is Opcode.PING:
            pass
        assert f.data == b"still here"
        peer.sock.sendall(close(4000, b"bye now"))
        assert peer.frames_until_close()[1].code == 4000
        assert server.wait_for_log("EVENT echo disconnect 4000 'bye now'")

        # One that never answers: a 1011 close, and the connection ends without waiting for
        # the client's close; the application hears an abnormal end.
        peer = Peer(server.port, "/echo")
        seen, closing = peer.frames_until_close()
        assert [opcode for opcode, _ in seen] == [PING]
        assert (closing.code, closing.reason) == (1011, "keepalive ping timeout")
        assert peer.ends_cleanly()
        assert server.wait_for_log("EVENT echo disconnect 1006 ''")

        # A close frame without a code: 1005, no reason.
        peer = Peer(server.port, "/echo")
        peer.sock.sendall(frame(CLOSE))
        peer.frames_until_close()
        assert server.wait_for_log("EVENT echo disconnect 1005 ''")


def test_max_size_bounds_messages_compressed_or_not():
    with serve("--ws-max-size", "1000") as server:
        async def session(message):
            async with websockets.connect(f"ws://127.0.0.1:{server.port}/echo") as ws:
                assert ws.extensions  # the client's messages travel compressed
                await ws.send(message)
                try:
                    return await ws.recv()
                except websockets.ConnectionClosed as closed:
                    return closed.rcvd.code

        assert run(session("x" * 1000)) == "x" * 1000
        assert run(session("x" * 1001)) == 1009  # a few bytes on the wire, too many inflated
        peer = Peer(server.port, "/echo")
        peer.sock.sendall(frame(TEXT, b"y" * 1001))
        assert peer.frames_until_close()[1].code == 1009


@pytest.mark.parametrize("value, agreed", [("false", False), ("0", False), ("True", True)])
def test_per_message_deflate_can_be_turned_off(value, agreed):
    with serve("--ws-per-message-deflate", value) as server:
        async def session():
            async with websockets.connect(f"ws://127.0.0.1:{server.port}/echo") as ws:
                await ws.send("hi")
                return bool(ws.extensions), await ws.recv()

        assert run(session()) == (agreed, "hi")
        if not agreed:
            # A compressed frame is then a protocol error.
            peer = Peer(server.port, "/echo", "Sec-WebSocket-Extensions: permessage-deflate\r\n")
            peer.sock.sendall(frame(TEXT, b"\xf2\x48\x05\x00", rsv=4))
            assert peer.frames_until_close()[1].code == 1002


@pytest.mark.parametrize("options, most_waiting", [(["--ws-max-queue", "2"], 2), ([], 10)])
def test_max_queue_bounds_the_messages_waiting_for_the_application(options, most_waiting):
    with serve(*options) as server:
        peer = Peer(server.port, "/queue")
        assert peer.next_frame().data == b"ready"
        # Small, all in one read: none is framed past the bound all the same.
        peer.sock.sendall(b"".join(frame(TEXT, b"m%d" % i) for i in range(10)) + frame(PING, b"p"))
        if most_waiting == 10:
            # Answered once the ten messages are queued.
            assert peer.next_frame().opcode is Opcode.PONG

        async def release():
            async with websockets.connect(f"ws://127.0.0.1:{server.port}/release") as ws:
                await ws.wait_closed()

        run(release())
        assert server.wait_for_log("EVENT queue had ")
        waiting = int(re.search(r"EVENT queue had (\d+) waiting", server.log()).group(1))
        if most_waiting == 10:
            assert waiting == 10
        else:
            assert waiting <= most_waiting
            assert peer.next_frame().opcode is Opcode.PONG  # read on once they were taken
        peer.sock.sendall(close(1000))
        assert server.wait_for_log("EVENT queue received 10 then 1000")
