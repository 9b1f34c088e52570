"""Hostile HTTP/2 clients against the native server: floods, resets, window abuse, header bombs.

Each case checks what the abusive client is told (a GOAWAY with its error code, or a stream
error), that the server's memory stays bounded whatever the client sent, and that another
connection is served while the abusive one is open and after it is gone. Raw frames are
built with hyperframe and hpack, because h2 refuses to send most of them.
"""

import collections
import os
import socket
import sys
import time

import hpack
import pytest
from h2.errors import ErrorCodes
from hyperframe.frame import (
    ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame, PriorityFrame,
    RstStreamFrame, SettingsFrame, WindowUpdateFrame,
)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# The server fixture too: the native server with HTTP/2 on, on a port the kernel gave it.
from test_http2 import Client, server  # noqa: E402,F401

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
MIB = 1024 * 1024
# What a flooding client sends at most; an unbounded server would hold a good part of it.
FLOOD_BYTES = 48 * MIB
# Growth of the server's resident memory that no case may exceed: far below what the
# floods would cost a server that kept what they ask for.
RSS_ALLOWANCE = 24 * MIB
# The server's limits (src/core/limits.hpp) that the cases are built around, and the
# HPACK table size it keeps at the protocol's default.
MAX_CONCURRENT_STREAMS = 200
RESET_BURST = 1000
MAX_SETTINGS_ENTRIES = 32
HEADER_TABLE_SIZE = 4096


def rss(server):
    with open(f"/proc/{server.proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def bounded_growth(server, before, *samples):
    """Whether the server's memory grew by less than RSS_ALLOWANCE. Under AddressSanitizer
    freed memory is held back on purpose, so there only its own checks at exit count."""
    with open(f"/proc/{server.proc.pid}/maps") as f:
        if "libasan" in f.read():
            return True
    return max(samples) - before < RSS_ALLOWANCE


def get(server, path):
    """A well-behaved client on a connection of its own."""
    client = Client(server.port)
    try:
        [(status, _, body)] = client.wait(client.request("GET", path))
    finally:
        client.close()
    return status, body


def served(server):
    return get(server, "/hello") == (200, b"hello")


def handler_calls(server):
    """Requests that reached the handler so far, this one left out."""
    return int(get(server, "/calls")[1])


class Raw:
    """A client that writes whatever frames it is given and parses what comes back."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.sock.sendall(PREFACE + SettingsFrame(0).serialize())
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.pending = b""
        self.frames = []
        self.closed = False

    def close(self):
        self.sock.close()

    def send(self, data):
        """False once the server has closed the connection."""
        try:
            self.sock.sendall(data)
            return True
        except (BrokenPipeError, ConnectionResetError):
            return False

    def send_all(self, chunks, limit):
        """Sends chunks until `limit` bytes went out or the server closed; returns the bytes sent."""
        sent = 0
        for chunk in chunks:
            if sent >= limit or not self.send(chunk):
                break
            sent += len(chunk)
        return sent

    def block(self, fields):
        return self.encoder.encode(fields)

    def request(self, sid, path="/hello", method="GET", end_stream=True, extra=()):
        frame = HeadersFrame(sid, flags=["END_HEADERS"] + (["END_STREAM"] if end_stream else []))
        frame.data = self.block(
            [(":method", method), (":path", path), (":scheme", "http"), (":authority", "x"), *extra])
        return frame.serialize()

    def read(self, until=lambda frame: False, timeout=20):
        """Reads frames until one satisfies `until` (returned) or the server closes (None)."""
        deadline = time.monotonic() + timeout
        while True:
            while len(self.pending) >= 9:
                frame, length = Frame.parse_frame_header(memoryview(self.pending[:9]))
                if len(self.pending) < 9 + length:
                    break
                frame.parse_body(memoryview(self.pending[9:9 + length]))
                self.pending = self.pending[9 + length:]
                if isinstance(frame, HeadersFrame):
                    frame.fields = dict(self.decoder.decode(frame.data))
                self.frames.append(frame)
                if until(frame):
                    return frame
            if self.closed:
                return None
            remaining = deadline - time.monotonic()
            assert remaining > 0, f"the server neither answered nor closed: {self.kinds()}"
            self.sock.settimeout(remaining)
            try:
                data = self.sock.recv(65536)
            except ConnectionResetError:
                data = b""
            if not data:
                self.closed = True
            self.pending += data

    def read_until_closed(self, timeout=20):
        self.read(timeout=timeout)
        return self.goaway()

    def goaway(self):
        found = [f for f in self.frames if isinstance(f, GoAwayFrame)]
        return found[0] if found else None

    def answered(self, sid, timeout=20):
        """The status of the response on `sid`, or the code of its reset."""
        frame = self.read(lambda f: f.stream_id == sid and isinstance(f, (HeadersFrame, RstStreamFrame)),
                          timeout)
        assert frame is not None, f"closed before stream {sid} was answered: {self.kinds()}"
        if isinstance(frame, RstStreamFrame):
            return ErrorCodes(frame.error_code)
        return int(frame.fields[":status"])

    def kinds(self):
        """The frames received so far, counted by type (for failure messages)."""
        return dict(collections.Counter(type(f).__name__ for f in self.frames))


# Floods and broken frames after which the server ends the connection: each yields the
# bytes the client sends (it stops early when the server closes) and the GOAWAY code.

def ping_flood(raw):
    # Never read: the acks would pile up in the server.
    chunk = PingFrame(0, opaque_data=b"flooding").serialize() * 4096
    return iter(lambda: chunk, None)


def settings_flood(raw):
    chunk = SettingsFrame(0, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 65535}).serialize() * 4096
    return iter(lambda: chunk, None)


def settings_with_too_many_entries(raw):
    frame = SettingsFrame(0)
    frame.settings = {0x100 + i: i for i in range(MAX_SETTINGS_ENTRIES + 1)}  # unknown ids are legal
    return [frame.serialize()]


def endless_header_block(raw):
    # HEADERS without END_HEADERS, then CONTINUATION frames that never end the block.
    head = HeadersFrame(1, flags=["END_STREAM"])
    head.data = raw.block([(":method", "GET"), (":path", "/hello"), (":scheme", "http"),
                           (":authority", "x")])
    more = ContinuationFrame(1)
    more.data = raw.block([("x-filler", "f" * 8000)])
    chunk = more.serialize() * 64
    yield head.serialize()
    while True:
        yield chunk


def streams_reset_at_once(then):
    """Streams opened and at once ended by `then(sid)`, in batches, for as long as the
    server reads them."""
    def frames(raw):
        sid = 1
        while True:
            batch = b""
            for _ in range(500):
                batch += raw.request(sid, "/stream/1000") + then(sid)
                sid += 2
            yield batch
    return frames


# HEADERS followed by RST_STREAM: the server must not run handlers for them all.
rapid_reset = streams_reset_at_once(
    lambda sid: RstStreamFrame(sid, error_code=ErrorCodes.CANCEL).serialize())
# No RST_STREAM from the client: each stream's window is overflowed so that the server resets
# it instead, which must count against the client as much as its own resets.
provoked_resets = streams_reset_at_once(
    lambda sid: WindowUpdateFrame(sid, window_increment=2**31 - 1).serialize())


def connection_window_overflow(raw):
    return [WindowUpdateFrame(0, window_increment=2**31 - 1).serialize()]


def zero_window_increment(stream):
    def frames(raw):
        # hyperframe refuses a zero increment: the frame is written by hand.
        zero = (4).to_bytes(3, "big") + bytes([0x8, 0]) + stream.to_bytes(4, "big") + bytes(4)
        return [(raw.request(stream, "/echo", "POST", end_stream=False) if stream else b"") + zero]
    return frames


def oversized_table_size_update(raw):
    # A dynamic table size update beyond the SETTINGS_HEADER_TABLE_SIZE the server announced.
    block = hpack.Encoder()
    block.header_table_size = HEADER_TABLE_SIZE * 16
    frame = HeadersFrame(1, flags=["END_HEADERS", "END_STREAM"])
    frame.data = block.encode([(":method", "GET"), (":path", "/hello"), (":scheme", "http"),
                               (":authority", "x")])
    return [frame.serialize()]


def streams_over_acknowledged_limit(raw):
    # The client acknowledged the limit, then ignores it.
    raw.read(lambda f: isinstance(f, SettingsFrame) and "ACK" not in f.flags)
    raw.send(SettingsFrame(0, flags=["ACK"]).serialize() + PingFrame(0, opaque_data=b"acked!!!").serialize())
    raw.read(lambda f: isinstance(f, PingFrame) and "ACK" in f.flags)
    return [b"".join(raw.request(1 + 2 * i, "/echo", "POST", end_stream=False)
                     for i in range(MAX_CONCURRENT_STREAMS + 1))]


ENDING = [
    ("ping-flood", ping_flood, ErrorCodes.ENHANCE_YOUR_CALM),
    ("settings-flood", settings_flood, ErrorCodes.ENHANCE_YOUR_CALM),
    ("settings-with-too-many-entries", settings_with_too_many_entries, ErrorCodes.ENHANCE_YOUR_CALM),
    ("endless-header-block", endless_header_block, ErrorCodes.ENHANCE_YOUR_CALM),
    ("rapid-reset", rapid_reset, ErrorCodes.ENHANCE_YOUR_CALM),
    ("provoked-resets", provoked_resets, ErrorCodes.ENHANCE_YOUR_CALM),
    ("connection-window-overflow", connection_window_overflow, ErrorCodes.FLOW_CONTROL_ERROR),
    # RFC 9113 allows a stream's zero increment to end the whole connection, as nghttp2 does.
    ("zero-increment-on-connection", zero_window_increment(0), ErrorCodes.PROTOCOL_ERROR),
    ("zero-increment-on-stream", zero_window_increment(1), ErrorCodes.PROTOCOL_ERROR),
    ("oversized-table-size-update", oversized_table_size_update, ErrorCodes.COMPRESSION_ERROR),
    # Past the limit the client acknowledged it is a connection error (before, see below).
    ("streams-over-acknowledged-limit", streams_over_acknowledged_limit, ErrorCodes.PROTOCOL_ERROR),
]


@pytest.mark.parametrize("attack,code", [case[1:] for case in ENDING], ids=[case[0] for case in ENDING])
def test_abuse_ends_the_connection_with_goaway(server, attack, code):
    assert served(server)
    calls_before, rss_before = handler_calls(server), rss(server)
    raw = Raw(server.port)
    try:
        raw.send_all(attack(raw), FLOOD_BYTES)
        rss_during = rss(server)
        assert served(server)  # while the abusive connection may still be open
        goaway = raw.read_until_closed()
        assert raw.closed
        assert goaway is not None, f"closed without GOAWAY: {raw.kinds()}"
        assert ErrorCodes(goaway.error_code) == code
    finally:
        raw.close()
    assert served(server)
    assert bounded_growth(server, rss_before, rss_during, rss(server))
    # Streams reset as they are opened start at most the handlers the reset budget allows;
    # and those reset in the read that opened them none at all.
    calls = handler_calls(server) - calls_before - 2
    assert calls <= RESET_BURST
    if attack in (rapid_reset, provoked_resets):
        assert calls < RESET_BURST // 5


def unread_by_server(server_port, client_port):
    """Bytes waiting in the server's receive queue of the connection from `client_port`."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote, queues = fields[1], fields[2], fields[4]
            if int(local.split(":")[1], 16) == server_port and int(remote.split(":")[1], 16) == client_port:
                return int(queues.split(":")[1], 16)
    return 0


def test_a_flood_from_a_client_that_never_reads_still_ends_the_connection(server):
    # Long responses into a tiny receive buffer that the client never reads: the server's
    # writes block. Then it floods, in batches no single read would find too many. Neither
    # the acks nor the GOAWAY can go out, and the connection must end all the same.
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", server.port))
    sock.settimeout(20)
    try:
        encoder = hpack.Encoder()
        requests = b""
        for sid in (1, 3, 5, 7):
            request = HeadersFrame(sid, flags=["END_HEADERS", "END_STREAM"])
            request.data = encoder.encode([(":method", "GET"), (":path", "/stream/1000000"),
                                           (":scheme", "http"), (":authority", "x")])
            requests += request.serialize()
        sock.sendall(PREFACE
                     + SettingsFrame(0, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 2**31 - 1}).serialize()
                     + WindowUpdateFrame(0, window_increment=2**31 - 1 - 65535).serialize()
                     + requests)
        # Each batch is read before the next goes out: only acks the server cannot write
        # add up to a flood.
        pings = PingFrame(0, opaque_data=b"flooding").serialize() * 64
        client_port = sock.getsockname()[1]
        for _ in range(20_000):
            if "Flooding was detected" in server.log():
                break
            sock.sendall(pings)
            deadline = time.monotonic() + 20
            while unread_by_server(server.port, client_port) > 0:
                assert time.monotonic() < deadline, "the server stopped reading"
        assert server.wait_for_log("Flooding was detected")
        # More input the server will not read: closing now resets the connection.
        try:
            sock.sendall(pings)
        except (BrokenPipeError, ConnectionResetError):
            pass
        assert server.wait_for_log("Connection error for 127.0.0.1:", timeout=20), \
            "the server kept the connection of a flooding client"
        assert served(server)
    finally:
        sock.close()


def test_streams_over_the_limit_before_the_ack_are_refused(server):
    # Before the client can know the limit, the streams past it are refused one by one
    # (REFUSED_STREAM: safe to retry) and the connection goes on.
    raw = Raw(server.port)
    try:
        sids = [1 + 2 * i for i in range(MAX_CONCURRENT_STREAMS + 50)]
        raw.send(b"".join(raw.request(sid, "/echo", "POST", end_stream=False) for sid in sids))
        refused = sids[MAX_CONCURRENT_STREAMS:]
        for sid in refused:
            assert raw.answered(sid) == ErrorCodes.REFUSED_STREAM
        assert served(server)
        # The streams within the limit are served once their bodies end.
        first = sids[0]
        raw.send(DataFrame(first, data=b"body", flags=["END_STREAM"]).serialize())
        assert raw.answered(first) == 200
        assert raw.goaway() is None
    finally:
        raw.close()
    assert served(server)


def big_header_block(raw):
    """Many large literal headers, 8 frames' worth (the CONTINUATIONs the server allows)."""
    fields = [(":method", "GET"), (":path", "/hello"), (":scheme", "http"), (":authority", "x")]
    fields += [(f"x-large-{i}", "v" * 4000) for i in range(30)]
    return raw.encoder.encode(fields)


def hpack_bomb(raw):
    """A 4000-byte header put in the dynamic table once, then referenced by one byte each
    time: 8 frames of it decode to well over half a gigabyte."""
    fields = [(":method", "GET"), (":path", "/hello"), (":scheme", "http"), (":authority", "x")]
    first = raw.encoder.encode(fields + [("x-bomb", "b" * 4000)])
    reference = raw.encoder.encode([("x-bomb", "b" * 4000)])
    assert len(reference) == 1
    return first + reference * (8 * 16384 - len(first) - 64)


def split(sid, block):
    """One HEADERS (ending the stream) and the CONTINUATION frames for `block`."""
    size = 16384
    parts = [block[i:i + size] for i in range(0, len(block), size)]
    frames = []
    for i, part in enumerate(parts):
        frame = HeadersFrame(sid, flags=["END_STREAM"]) if i == 0 else ContinuationFrame(sid)
        if i == len(parts) - 1:
            frame.flags.add("END_HEADERS")
        frame.data = part
        frames.append(frame.serialize())
    return b"".join(frames)


@pytest.mark.parametrize("block", [big_header_block, hpack_bomb], ids=["large-headers", "hpack-bomb"])
def test_an_oversized_header_list_is_a_431_and_the_connection_goes_on(server, block):
    rss_before = rss(server)
    raw = Raw(server.port)
    try:
        raw.send(split(1, block(raw)))
        assert raw.answered(1) == 431
        # The compression state stayed in step: the next request on the connection decodes.
        raw.send(raw.request(3))
        assert raw.answered(3) == 200
        assert raw.goaway() is None
        assert served(server)
    finally:
        raw.close()
    assert bounded_growth(server, rss_before, rss(server))


def test_a_stream_window_overflow_resets_only_that_stream(server):
    raw = Raw(server.port)
    try:
        raw.send(raw.request(1, "/echo", "POST", end_stream=False)
                 + WindowUpdateFrame(1, window_increment=2**31 - 1).serialize())
        assert raw.answered(1) == ErrorCodes.FLOW_CONTROL_ERROR
        raw.send(raw.request(3))
        assert raw.answered(3) == 200
        assert raw.goaway() is None
    finally:
        raw.close()


def close_by_response(raw):
    raw.send(raw.request(1))
    raw.read(lambda f: f.stream_id == 1 and "END_STREAM" in f.flags)


def close_by_reset(raw):
    raw.send(raw.request(1, "/echo", "POST", end_stream=False)
             + RstStreamFrame(1, error_code=ErrorCodes.CANCEL).serialize())


@pytest.mark.parametrize("close", [close_by_response, close_by_reset], ids=["answered", "reset"])
def test_data_on_a_closed_stream_is_dropped_and_its_window_given_back(server, close):
    # Twice the connection window on a stream that is gone: were its credit kept, the client
    # could send nothing more on the connection.
    raw = Raw(server.port)
    try:
        # The server's first update opens the connection window; only later ones count.
        raw.read(lambda f: isinstance(f, WindowUpdateFrame) and f.stream_id == 0)
        close(raw)
        sent = 2 * MIB
        credit = 0
        for _ in range(sent // 16384):
            assert raw.send(DataFrame(1, data=b"x" * 16384).serialize())
        while credit < sent:
            update = raw.read(lambda f: isinstance(f, WindowUpdateFrame) and f.stream_id == 0)
            assert update is not None, raw.kinds()
            credit += update.window_increment
        raw.send(raw.request(3, "/echo", "POST", end_stream=False)
                 + DataFrame(3, data=b"after", flags=["END_STREAM"]).serialize())
        assert raw.answered(3) == 200
        assert raw.goaway() is None
    finally:
        raw.close()
    assert served(server)


def empty_data_frames(raw):
    chunk = DataFrame(1, data=b"").serialize() * 4096
    return iter(lambda: chunk, None)


def priorities_for_idle_streams(raw):
    # Each names a stream that was never opened: none may be kept for long.
    sid = 3
    while True:
        yield b"".join(PriorityFrame(sid + 2 * i, depends_on=sid + 2 * i - 2, stream_weight=10).serialize()
                       for i in range(4096))
        sid += 2 * 4096


# On a slow build (the sanitizers, a busy machine) the flood outlasts the request body
# time-out, and the open stream would rightly be answered 408 before the flood ends.
@pytest.mark.parametrize("server", [("--body-timeout-ms", "600000")], indirect=True,
                         ids=["long-body-wait"])
@pytest.mark.parametrize("flood", [empty_data_frames, priorities_for_idle_streams],
                         ids=["empty-data-frames", "priorities-for-idle-streams"])
def test_floods_of_frames_that_cost_nothing_to_answer_are_absorbed(server, flood):
    # Legal frames that ask for no answer: the server reads them all at bounded cost, and
    # the open stream is answered afterwards.
    rss_before = rss(server)
    raw = Raw(server.port)
    try:
        raw.send(raw.request(1, "/echo", "POST", end_stream=False))
        assert raw.send_all(flood(raw), 16 * MIB) >= 16 * MIB
        rss_during = rss(server)
        assert served(server)
        raw.send(DataFrame(1, data=b"end", flags=["END_STREAM"]).serialize())
        assert raw.answered(1) == 200
        assert raw.goaway() is None
    finally:
        raw.close()
    assert bounded_growth(server, rss_before, rss_during, rss(server))
