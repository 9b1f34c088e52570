"""Raw WebSocket frames that break the protocol, sent over a raw socket to a Starlette
endpoint. Each case: the close frame the server answers with (decoded by the websockets
library, not by our own code), a clean end of the TCP connection, the code the application
hears, and the application's task ending. uvicorn (websockets) answers the same table."""

import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import pytest
from websockets.frames import Close, Frame, Opcode
from websockets.streams import StreamReader

from engine_server import HERE, PYTHON_DIR, EngineServer

CONT, TEXT, BINARY, CLOSE, PING, PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA
IO_TIMEOUT = 20


def frame(opcode, payload=b"", fin=True, rsv=0, mask=True):
    head = bytes([(0x80 if fin else 0) | rsv << 4 | opcode])
    n = len(payload)
    bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    masked = (int.from_bytes(payload, "big") ^ int.from_bytes((key * (n // 4 + 1))[:n], "big")).to_bytes(n, "big")
    return head + key + masked


def close(code, reason=b""):
    return frame(CLOSE, struct.pack("!H", code) + reason)


class Peer:
    """The server's side of one connection, read as the websockets library parses frames."""

    def __init__(self, port, path, extra_headers=""):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                          f"{extra_headers}\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(65536)
            assert chunk, data
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 101 "), head
        self.reader = StreamReader()
        self.reader.feed_data(rest)
        self.eof = False

    def next_frame(self):
        """The next frame, or None once the server has closed the connection."""
        parser = Frame.parse(self.reader.read_exact, mask=False)
        try:
            next(parser)
            while True:
                data = b"" if self.eof else self.sock.recv(65536)
                if not data:
                    if self.eof:
                        return None
                    self.eof = True
                    self.reader.feed_eof()
                else:
                    self.reader.feed_data(data)
                next(parser)
        except StopIteration as done:
            return done.value
        except EOFError:
            assert not self.reader.buffer, "the connection ended inside a frame"
            return None

    def frames_until_close(self):
        """What came before the close frame, and the close frame decoded."""
        seen = []
        while True:
            f = self.next_frame()
            assert f is not None, f"the connection ended without a close frame after {seen}"
            if f.opcode is Opcode.CLOSE:
                return seen, Close.parse(f.data)
            seen.append((int(f.opcode), f.data))

    def ends_cleanly(self):
        """True once the server has closed its side with no more frames; a reset fails."""
        return self.next_frame() is None


def ping_pong(payload):
    return [frame(PING, payload)], [(PONG, payload)]


# Frames sent after the handshake; what the server sends back before its close frame; then
# the close code it sends, which is also the code the application hears. Cases ending in
# 1000 close from the client side once the replies are in.
CASES = {
    "ping": ([frame(PING, b"are you there")], [(PONG, b"are you there")], 1000),
    "ping-empty": ([frame(PING)], [(PONG, b"")], 1000),
    "ping-125-bytes": ([frame(PING, b"p" * 125)], [(PONG, b"p" * 125)], 1000),
    "unsolicited-pong": ([frame(PONG, b"x"), frame(TEXT, b"after")], [(TEXT, b"after")], 1000),
    "ping-between-fragments": (
        [frame(TEXT, b"frag", fin=False), frame(PING, b"mid"), frame(CONT, b"men", fin=False), frame(PING),
         frame(CONT, b"ted")],
        [(PONG, b"mid"), (PONG, b""), (TEXT, b"fragmented")], 1000),
    "code-point-split-across-fragments": (
        [frame(TEXT, b"\xe2\x82", fin=False), frame(CONT, b"\xac")], [(TEXT, "€".encode())], 1000),
    "4-byte-code-point-in-3-fragments": (
        [frame(TEXT, b"\xf0\x9f", fin=False), frame(CONT, b"\x98", fin=False), frame(CONT, b"\x80")],
        [(TEXT, "😀".encode())], 1000),
    "binary-is-not-utf-8": ([frame(BINARY, b"\xff\xfe")], [(BINARY, b"\xff\xfe")], 1000),
    # Invalid UTF-8 in text.
    "invalid-byte": ([frame(TEXT, b"ok\xff")], [], 1007),
    "overlong-encoding": ([frame(TEXT, b"\xc0\xaf")], [], 1007),
    "surrogate": ([frame(TEXT, b"\xed\xa0\x80")], [], 1007),
    "beyond-u10ffff": ([frame(TEXT, b"\xf4\x90\x80\x80")], [], 1007),
    "truncated-at-the-end": ([frame(TEXT, b"abc\xe2\x82")], [], 1007),
    "invalid-across-fragments": ([frame(TEXT, b"ok\xe2\x82", fin=False), frame(CONT, b"(")], [], 1007),
    "truncated-at-the-last-fragment": ([frame(TEXT, b"a", fin=False), frame(CONT, b"\xf0\x9f\x98")], [], 1007),
    "invalid-in-an-unfinished-message": ([frame(TEXT, b"\xff", fin=False)], [], 1007),
    "close-reason-not-utf-8": ([close(1000, b"\xff")], [], 1007),
    # Framing violations.
    "unmasked-frame": ([frame(TEXT, b"hi", mask=False)], [], 1002),
    # What follows a refused frame is never read: the close must still arrive, and the end be clean.
    "unmasked-frame-then-more": ([frame(TEXT, b"hi", mask=False), frame(BINARY, os.urandom(200_000))], [], 1002),
    "ping-126-bytes-then-more": ([frame(PING, b"p" * 126), frame(BINARY, os.urandom(200_000))], [], 1002),
    "rsv1-without-extension": ([frame(TEXT, b"hi", rsv=4)], [], 1002),
    "rsv2": ([frame(TEXT, b"hi", rsv=2)], [], 1002),
    "rsv3": ([frame(BINARY, b"hi", rsv=1)], [], 1002),
    "rsv-on-a-ping": ([frame(PING, b"hi", rsv=4)], [], 1002),
    **{f"opcode-{op:#x}": ([frame(op, b"x")], [], 1002) for op in (3, 4, 5, 6, 7, 0xB, 0xC, 0xD, 0xE, 0xF)},
    "ping-126-bytes": ([frame(PING, b"p" * 126)], [], 1002),
    "close-126-bytes": ([close(1000, b"r" * 124)], [], 1002),
    "fragmented-ping": ([frame(PING, b"a", fin=False), frame(CONT, b"b")], [], 1002),
    "fragmented-close": ([frame(CLOSE, struct.pack("!H", 1000), fin=False)], [], 1002),
    "continuation-without-start": ([frame(CONT, b"x")], [], 1002),
    "text-inside-a-fragmented-message": ([frame(TEXT, b"a", fin=False), frame(TEXT, b"b")], [], 1002),
    "binary-inside-a-fragmented-message": ([frame(BINARY, b"a", fin=False), frame(BINARY, b"b")], [], 1002),
    "close-payload-of-1-byte": ([frame(CLOSE, b"\x03")], [], 1002),
    **{f"close-code-{code}": ([close(code)], [], 1002)
       for code in (0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535)},
}

# Codes a client may close with: echoed, and heard by the application.
VALID_CLOSE_CODES = (1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 4000, 4999)


class UvicornServer(EngineServer):
    """The same app under uvicorn with its websockets implementation."""

    def __enter__(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(128)
        self.port = listener.getsockname()[1]
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, os.path.join(HERE, "apps")]))
        self.output = tempfile.NamedTemporaryFile(prefix="ws-uvicorn-", suffix=".log", delete=False)
        self.errors = tempfile.NamedTemporaryFile(prefix="ws-uvicorn-", suffix=".err", delete=False)
        # The socket listens already: connections wait in its backlog until uvicorn serves.
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "uvicorn_fd.py"), self.app,
                                      str(listener.fileno())], stdout=self.output, stderr=self.errors,
                                     env=env, pass_fds=(listener.fileno(),))
        listener.close()
        return self


@pytest.fixture(scope="module", params=["quarn", "uvicorn"])
def server(request):
    with (EngineServer if request.param == "quarn" else UvicornServer)("ws_protocol_app:app") as s:
        s.kind = request.param
        yield s


def run_case(server, name, frames, replies, code):
    peer = Peer(server.port, f"/echo?case={name}")
    peer.sock.sendall(b"".join(frames))
    if code == 1000:
        seen = []
        while len(seen) < len(replies):
            f = peer.next_frame()
            assert f is not None, seen
            seen.append((int(f.opcode), f.data))
        assert seen == replies
        peer.sock.sendall(close(1000))
        seen, closing = peer.frames_until_close()
        assert seen == []
    else:
        seen, closing = peer.frames_until_close()
        assert seen == replies
    assert closing.code == code
    assert peer.ends_cleanly()
    peer.sock.close()
    application_heard(server, name, code)


def application_heard(server, name, code):
    # uvicorn is the reference for the wire only: it tells the application 1006 when the
    # client does not answer its close, some seconds later; we tell it why the session ended,
    # at once.
    if server.kind == "quarn":
        assert server.wait_for_log(f"EVENT {name} disconnect {code}"), server.log()[-2000:]
        assert server.wait_for_log(f"EVENT {name} done")


@pytest.mark.parametrize("name", CASES)
def test_protocol_table(server, name):
    run_case(server, name, *CASES[name])


@pytest.mark.parametrize("code", VALID_CLOSE_CODES)
def test_valid_close_codes_are_echoed_and_reach_the_application(server, code):
    name = f"valid-close-{code}"
    peer = Peer(server.port, f"/echo?case={name}")
    peer.sock.sendall(close(code, b"bye"))
    seen, closing = peer.frames_until_close()
    assert (seen, closing.code) == ([], code)
    assert peer.ends_cleanly()
    peer.sock.close()
    application_heard(server, name, code)


def test_the_first_reason_to_close_is_the_one_sent(server):
    """A compressed message too large once inflated (1009), and in the same write a frame the
    framing refuses on its own (1002): the session ends for the first, on the wire and for
    the application, which hears of it once."""
    name = "too-big-then-bad-frame"
    peer = Peer(server.port, f"/echo?case={name}", "Sec-WebSocket-Extensions: permessage-deflate\r\n")
    compressor = zlib.compressobj(wbits=-15)
    payload = compressor.compress(bytes(16 * 1024 * 1024 + 1)) + compressor.flush(zlib.Z_SYNC_FLUSH)
    peer.sock.sendall(frame(BINARY, payload[:-4], rsv=4) + frame(PING, b"p" * 126))
    seen, closing = peer.frames_until_close()
    assert (seen, closing.code) == ([], 1009)
    assert peer.ends_cleanly()
    peer.sock.close()
    application_heard(server, name, 1009)
    if server.kind == "quarn":
        assert server.log().count(f"EVENT {name} disconnect") == 1


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def count_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


# Violations that can follow the first fragment of a message.
AFTER_A_FRAGMENT = [frame(TEXT, b"hi", mask=False), frame(CONT, b"x", rsv=4), frame(3, b"x"), frame(PING, b"p" * 126),
                    frame(TEXT, b"b"), close(1005)]


def refuse_sessions(server, name, count, fragment):
    for i in range(count):
        peer = Peer(server.port, f"/echo?case={name}")
        peer.sock.sendall(frame(BINARY, fragment, fin=False) + AFTER_A_FRAGMENT[i % len(AFTER_A_FRAGMENT)])
        seen, closing = peer.frames_until_close()
        assert (seen, closing.code) == ([], 1002)
        assert peer.ends_cleanly()
        peer.sock.close()
    deadline = time.monotonic() + IO_TIMEOUT
    while server.log().count(f"EVENT {name} done") < count and time.monotonic() < deadline:
        time.sleep(0.05)
    assert server.log().count(f"EVENT {name} done") == count


def test_refused_sessions_leave_nothing_behind(server):
    """Each session holds half a megabyte of an unfinished message when it is refused: kept
    sessions would show in the server's memory, and their sockets in its descriptors."""
    if server.kind != "quarn":
        pytest.skip("the application's task ends some seconds later under uvicorn")
    pid, fragment = server.proc.pid, os.urandom(512 * 1024)
    refuse_sessions(server, "warm-up", 20, fragment)
    rss, fds = rss_kib(pid), count_fds(pid)
    refuse_sessions(server, "refused", 200, fragment)  # 100 MiB if each session were kept
    deadline = time.monotonic() + IO_TIMEOUT
    while count_fds(pid) != fds and time.monotonic() < deadline:
        time.sleep(0.05)
    assert count_fds(pid) == fds
    assert rss_kib(pid) - rss < 32 * 1024
