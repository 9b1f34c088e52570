"""The benchmark's raw WebSocket client against the websockets library's framing."""

import base64
import hashlib
import os
import sys

import pytest
from websockets.frames import OP_BINARY, OP_CLOSE, OP_PING, OP_TEXT, Frame
from websockets.streams import StreamReader

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import ws_load  # noqa: E402


def parse_client_frame(data):
    reader = StreamReader()
    reader.feed_data(data)
    reader.feed_eof()
    parser = Frame.parse(reader.read_exact, mask=True)
    with pytest.raises(StopIteration) as done:
        next(parser)
    return done.value.value


@pytest.mark.parametrize("opcode,payload", [
    (0x1, ws_load.message(0)),
    (0x1, ws_load.message(12345678)),
    (0x9, b""),
    (0x8, (1000).to_bytes(2, "big")),
])
def test_masked_frames_read_back_by_a_server(opcode, payload):
    frame = parse_client_frame(ws_load.masked(opcode, payload))
    assert (frame.opcode.value, frame.data, frame.fin) == (opcode, payload, True)


def test_messages_are_distinct_and_sized():
    assert len({ws_load.message(i) for i in range(1000)}) == 1000
    assert {len(ws_load.message(i)) for i in (0, 99999999)} == {ws_load.MESSAGE_SIZE}


def test_server_frames_of_every_length_form_split_anywhere():
    frames = [Frame(OP_TEXT, b"a" * 32), Frame(OP_PING, b"p"), Frame(OP_BINARY, b"b" * 300),
              Frame(OP_TEXT, b"c" * 70000), Frame(OP_CLOSE, b"\x03\xe8")]
    wire = b"".join(f.serialize(mask=False) for f in frames)
    expected = [(f.opcode.value, f.data) for f in frames]
    for step in (1, 7, 33, 4096, len(wire)):
        buf, got = bytearray(), []
        for i in range(0, len(wire), step):
            buf += wire[i:i + step]
            got += ws_load.parse_frames(buf)
        assert got == expected, step
        assert not buf


@pytest.mark.parametrize("head,ok", [
    (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: %s", True),
    (b"HTTP/1.1 101 Switching Protocols\r\nsec-websocket-accept:   %s  ", True),
    (b"HTTP/1.1 403 Forbidden\r\nSec-WebSocket-Accept: %s", False),
    (b"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: x%s", False),
    (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket", False),
])
def test_handshake_answer(head, ok):
    accept = base64.b64encode(hashlib.sha1(
        ws_load.KEY.encode() + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    assert ws_load.handshake_answer_ok(head % accept if b"%s" in head else head) is ok
