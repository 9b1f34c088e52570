"""WebSocket endpoints served by the engine, driven by python-websockets and raw sockets."""

import asyncio
import base64
import hashlib
import os
import socket
import struct
import time

import pytest
import websockets

from engine_server import EngineServer


@pytest.fixture(scope="module")
def ws_server():
    with EngineServer("ws_app:app") as server:
        yield server


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


def handshake(port, path, extra=b"", key=b"dGhlIHNhbXBsZSBub25jZQ==", upgrade=b"websocket", timeout=10,
              headers=b""):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: t\r\nUpgrade: " + upgrade +
              b"\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
              b"\r\nSec-WebSocket-Version: 13\r\n" + headers + b"\r\n" + extra)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return s, head, rest


def frame(opcode, payload, fin=True):
    mask = os.urandom(4)
    header = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    header += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack("!H", n)
    return header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def read_frame(s, rest=b""):
    data = rest
    while len(data) < 2:
        data += s.recv(65536)
    n = data[1] & 0x7F
    start = 2
    if n == 126:
        while len(data) < 4:
            data += s.recv(65536)
        n, start = struct.unpack("!H", data[2:4])[0], 4
    while len(data) < start + n:
        data += s.recv(65536)
    return data[0] & 0x0F, data[start:start + n], data[start + n:]


def test_handshake_headers_and_close_1000(ws_server):
    key = base64.b64encode(os.urandom(16))
    s, head, rest = handshake(ws_server.port, "/hello", key=key)
    expected = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    assert head.split(b"\r\n") == [
        b"HTTP/1.1 101 Switching Protocols",
        b"upgrade: websocket",
        b"connection: upgrade",
        b"sec-websocket-accept: " + expected,
    ]
    opcode, payload, rest = read_frame(s, rest)
    assert (opcode, payload) == (1, b"hello")
    opcode, payload, rest = read_frame(s, rest)
    assert opcode == 8 and struct.unpack("!H", payload[:2])[0] == 1000
    s.close()


def test_messages_both_ways_and_app_close_codes(ws_server):
    async def both():
        return await session(), await abc()

    async def session():
        async with websockets.connect(f"ws://127.0.0.1:{ws_server.port}/echo", max_size=None) as ws:
            assert await ws.recv() == "first:websocket.connect"
            await ws.send("hi")
            assert await ws.recv() == "echo:hi"
            await ws.send(b"\x00\x01")
            assert await ws.recv() == b"echo:\x00\x01"
            big = "x" * (1 << 20)
            await ws.send(big)
            assert await ws.recv() == "echo:" + big
            await ws.send(["frag", "mented", " message"])  # fragmented client message
            assert await ws.recv() == "echo:fragmented message"
            await ws.send("both")  # text wins over bytes; a send with neither sends nothing
            assert await ws.recv() == "t"
            await ws.send("again")
            assert await ws.recv() == "echo:again"
            await ws.send("close-plain")
            await ws.wait_closed()
            return ws.close_code

    async def abc():
        async with websockets.connect(f"ws://127.0.0.1:{ws_server.port}/echo") as ws:
            await ws.recv()
            await ws.send("close-abc")
            await ws.wait_closed()
            return ws.close_code

    assert run(both()) == (1000, 1000)


@pytest.mark.parametrize("code, seen", [(1001, 1001), (None, 1005)])
def test_client_close_codes_reach_the_app(ws_server, code, seen):
    async def session():
        ws = await websockets.connect(f"ws://127.0.0.1:{ws_server.port}/echo")
        await ws.recv()
        if code is None:
            # A close frame without a status code.
            await ws.write_frame(True, websockets.frames.OP_CLOSE, b"")
            with pytest.raises(websockets.ConnectionClosed):
                await ws.recv()  # until the server's close frame
            ws.transport.close()
        else:
            await ws.close(code)

    before = ws_server.log().count(f"EVENT disconnect {seen}")
    run(session())
    deadline = time.monotonic() + 5
    while ws_server.log().count(f"EVENT disconnect {seen}") == before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert ws_server.log().count(f"EVENT disconnect {seen}") == before + 1


def test_fastapi_endpoint_and_plain_http_on_the_same_app():
    with EngineServer("ws_app:fastapi_app") as server:
        async def session():
            async with websockets.connect(f"ws://127.0.0.1:{server.port}/ws") as ws:
                await ws.send("shout")
                return await ws.recv()

        assert run(session()) == "SHOUT"
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
        conn.request("GET", "/plain")
        assert conn.getresponse().read() == b'{"plain":true}'


def read_to_end(s, data=b""):
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk


def refusal(head):
    lines = head.split(b"\r\n")
    fields = [tuple(line.split(b": ", 1)) for line in lines[1:] if not line.startswith(b"date: ")]
    assert len(fields) == len(dict(fields)), "each header once"
    return lines[0], dict(fields)


@pytest.mark.parametrize("path, status_line, content_type, body", [
    # Closed before the accept: refused, as other servers refuse it.
    ("/forbidden", b"HTTP/1.1 403 Forbidden", b"text/plain", b""),
    # Ended or failed without an answer: the server's own failure.
    ("/unanswered", b"HTTP/1.1 500 Internal Server Error", b"text/plain; charset=utf-8", b"Internal Server Error"),
    ("/unanswered?raise=1", b"HTTP/1.1 500 Internal Server Error", b"text/plain; charset=utf-8",
     b"Internal Server Error"),
])
def test_handshakes_without_a_session_are_refused_and_closed(ws_server, path, status_line, content_type, body):
    s, head, rest = handshake(ws_server.port, path)
    assert refusal(head) == (status_line, {
        b"content-type": content_type, b"connection": b"close", b"content-length": str(len(body)).encode()})
    assert read_to_end(s, rest) == body  # and the server closes the connection
    s.close()
    assert ws_server.wait_for_log("ERROR _quarn_engine::handler: WebSocket connection rejected or failed to accept")


def test_rejections_and_upgrade_header_forms(ws_server):
    async def rejected():
        try:
            await websockets.connect(f"ws://127.0.0.1:{ws_server.port}/forbidden")
        except websockets.InvalidStatusCode as exc:
            return exc.status_code

    assert run(rejected()) == 403

    s, head, _ = handshake(ws_server.port, "/hello", upgrade=b"WebSocket")  # any letter case
    assert head.startswith(b"HTTP/1.1 101 ")
    s.close()

    # A value naming a second protocol is plain HTTP: Starlette finds no HTTP route there.
    s, head, _ = handshake(ws_server.port, "/hello", upgrade=b"websocket, foo")
    assert head.startswith(b"HTTP/1.1 404 ")
    s.close()


def test_frames_sent_with_the_handshake_are_not_lost(ws_server):
    s, head, rest = handshake(ws_server.port, "/echo", extra=frame(1, b"early"))
    assert head.startswith(b"HTTP/1.1 101 ")
    opcode, payload, rest = read_frame(s, rest)
    assert payload == b"first:websocket.connect"
    opcode, payload, rest = read_frame(s, rest)
    assert payload == b"echo:early"
    s.close()


def count_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def accepted_connections(pid, port):
    """Connections the server accepted on `port` whose sockets it still holds."""
    held = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            held.add(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:  # closed meanwhile
            pass
    count = 0
    with open(f"/proc/{pid}/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local_port, state, inode = int(fields[1].split(":")[1], 16), fields[3], fields[9]
            count += local_port == port and state != "0A" and f"socket:[{inode}]" in held
    return count


def count_threads(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


def vanish_clients(server, count):
    sockets = []
    for _ in range(count):
        s, head, _ = handshake(server.port, "/wait")
        assert head.startswith(b"HTTP/1.1 101 ")
        sockets.append(s)
    before = server.log().count("EVENT wait_forever ended 1006")
    threads_while_open = count_threads(server.proc.pid)
    for s in sockets:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()  # no close frame: a reset
    deadline = time.monotonic() + 10
    while server.log().count("EVENT wait_forever ended 1006") < before + count and time.monotonic() < deadline:
        time.sleep(0.05)
    assert server.log().count("EVENT wait_forever ended 1006") == before + count
    return threads_while_open


def settled(measure, target, timeout=5):
    deadline = time.monotonic() + timeout
    while measure() != target and time.monotonic() < deadline:
        time.sleep(0.05)
    return measure()


def test_a_vanished_client_ends_the_apps_receive_and_leaks_nothing(ws_server):
    pid = ws_server.proc.pid
    held = accepted_connections(pid, ws_server.port)  # other tests' connections, if any
    vanish_clients(ws_server, 5)  # first use creates what the process keeps anyway
    assert settled(lambda: accepted_connections(pid, ws_server.port) <= held, True)
    fds, threads = count_fds(pid), count_threads(pid)
    assert vanish_clients(ws_server, 20) == threads, "no thread per session"
    assert settled(lambda: count_fds(pid), fds) == fds
    assert count_threads(pid) == threads


def test_an_app_that_never_accepts_is_refused_after_the_start_timeout():
    with EngineServer("ws_app:app", env={"QUARN_START_TIMEOUT": "2"}) as server:
        started = time.monotonic()
        s, head, rest = handshake(server.port, "/never", timeout=60)
        assert head.startswith(b"HTTP/1.1 500 ")
        assert time.monotonic() - started >= 2  # the full wait for the accept
        assert read_to_end(s, rest) == b"Internal Server Error"
        s.close()


def test_a_message_over_the_limit_closes_with_1009(ws_server):
    async def session():
        async with websockets.connect(f"ws://127.0.0.1:{ws_server.port}/echo", max_size=None) as ws:
            await ws.recv()
            try:
                await ws.send(b"x" * (16 * 1024 * 1024 + 1))
                await ws.recv()
            except websockets.ConnectionClosed as closed:
                return closed.rcvd.code

    assert run(session()) == 1009


def test_subprotocols_offered_chosen_and_accept_headers(ws_server):
    s, head, rest = handshake(ws_server.port, "/subprotocols",
                              headers=b"Sec-WebSocket-Protocol: a, b ,c\r\nSec-WebSocket-Protocol: d\r\n")
    lines = head.split(b"\r\n")
    assert lines[0] == b"HTTP/1.1 101 Switching Protocols"
    assert lines[4:] == [b"sec-websocket-protocol: b", b"x-extra: 1", b"x-case: V"]
    assert ws_server.wait_for_log("EVENT subprotocols ['a', 'b', 'c', 'd']")
    s.close()

    s, head, rest = handshake(ws_server.port, "/subprotocols")  # none offered, none chosen
    assert b"sec-websocket-protocol" not in head.lower()
    assert ws_server.wait_for_log("EVENT subprotocols []")
    s.close()

    async def session():
        async with websockets.connect(f"ws://127.0.0.1:{ws_server.port}/subprotocols",
                                      subprotocols=["chat", "superchat"]) as ws:
            await ws.wait_closed()
            return ws.subprotocol, ws.close_code, ws.close_reason

    assert run(session()) == ("superchat", 4001, "bye now")


def test_out_of_order_messages_raise_as_under_other_servers(ws_server):
    s, head, rest = handshake(ws_server.port, "/out-of-order")
    assert head.startswith(b"HTTP/1.1 101 ")
    opcode, payload, rest = read_frame(s, rest)
    assert opcode == 8 and payload == struct.pack("!H", 4002) + "é".encode() * 61
    s.close()
    expected = [
        "EVENT send-before-accept RuntimeError: Expected ASGI message 'websocket.accept', "
        "'websocket.close', or 'websocket.http.response.start' but got 'websocket.send'.",
        "EVENT accept-twice RuntimeError: Expected ASGI message 'websocket.send' or 'websocket.close', "
        "but got 'websocket.accept'.",
        "EVENT long-reason ValueError: WebSocket close reason is 124 bytes long; a close frame carries at most 123",
        "EVENT send-after-close RuntimeError: Unexpected ASGI message 'websocket.send', after sending "
        "'websocket.close' or response already completed.",
        "EVENT close-after-close RuntimeError: Unexpected ASGI message 'websocket.close', after sending "
        "'websocket.close' or response already completed.",
    ]
    assert ws_server.wait_for_log(expected[-1])
    log = ws_server.log()
    assert [line for line in log.splitlines() if line in expected] == expected, log


GONE = "EVENT send ConnectionError: WebSocket connection is closed: the client has gone"


@pytest.mark.parametrize("vanish", [False, True])
def test_sending_after_the_client_has_gone_raises(ws_server, vanish):
    before = ws_server.log().count(GONE)
    s, head, rest = handshake(ws_server.port, "/until-gone")
    opcode, payload, rest = read_frame(s, rest)
    assert payload == b"ready"
    if vanish:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    else:
        s.sendall(frame(8, struct.pack("!H", 1001)))
    s.close()
    deadline = time.monotonic() + 20
    while ws_server.log().count("EVENT close-when-gone") <= before and time.monotonic() < deadline:
        time.sleep(0.05)
    tail = ws_server.log().split(GONE)[-1].splitlines()
    assert ws_server.log().count(GONE) == before + 1
    assert tail[1:4] == [
        "EVENT send-again ConnectionError: WebSocket connection is closed: the client has gone",
        f"EVENT then {1006 if vanish else 1001}",
        "EVENT close-when-gone ok",  # nothing left to close: not an error
    ]


def test_sending_after_the_disconnect_was_received_raises(ws_server):
    async def session():
        async with websockets.connect(f"ws://127.0.0.1:{ws_server.port}/after-disconnect") as ws:
            await ws.send("one")

    run(session())
    assert ws_server.wait_for_log(
        "EVENT send-after-disconnect ConnectionError: WebSocket connection is closed: the client has gone")


def expected_extensions(offer):
    """What Python's websockets server, with its default permessage-deflate, answers."""
    from websockets.datastructures import Headers
    from websockets.extensions.permessage_deflate import ServerPerMessageDeflateFactory
    from websockets.http11 import Request
    from websockets.server import ServerConnection

    headers = Headers(Host="t", Upgrade="websocket", Connection="Upgrade",
                      **{"Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version": "13"})
    headers["Sec-WebSocket-Extensions"] = offer
    response = ServerConnection(extensions=[ServerPerMessageDeflateFactory()]).accept(Request("/", headers))
    assert response.status_code == 101
    return [value.encode() for value in response.headers.get_all("Sec-WebSocket-Extensions")]


@pytest.mark.parametrize("offer, answer", [(offer, None) for offer in [
    "permessage-deflate",
    "permessage-deflate; client_max_window_bits",  # what python websockets offers
    "permessage-deflate; client_max_window_bits=10",
    "permessage-deflate; server_max_window_bits=10; client_max_window_bits=12",
    'permessage-deflate; server_max_window_bits="11"',
    "permessage-deflate; server_no_context_takeover; client_no_context_takeover",
    "permessage-deflate; server_max_window_bits=15",
    "Permessage-Deflate",  # names are compared exactly
    "x-webkit-deflate-frame, permessage-deflate; client_max_window_bits",
    "permessage-deflate; server_max_window_bits=16",
    "permessage-deflate; server_max_window_bits",
    "permessage-deflate; client_max_window_bits=7",
    "permessage-deflate; server_no_context_takeover=1",
    "permessage-deflate; server_no_context_takeover; server_no_context_takeover",
    "permessage-deflate; unknown_parameter",
    "x-webkit-deflate-frame",
]] + [
    # websockets takes the first offer and then fails (zlib's raw deflate has no 256-byte
    # window): we go on to the next one.
    ("permessage-deflate; server_max_window_bits=8, permessage-deflate; server_max_window_bits=9",
     [b"permessage-deflate; server_max_window_bits=9"]),
    ("permessage-deflate; server_max_window_bits=8", []),
])
def test_permessage_deflate_is_agreed_as_websockets_agrees(ws_server, offer, answer):
    s, head, _ = handshake(ws_server.port, "/hello", headers=b"Sec-WebSocket-Extensions: " + offer.encode() + b"\r\n")
    assert head.startswith(b"HTTP/1.1 101 ")
    agreed = [line.split(b": ", 1)[1] for line in head.split(b"\r\n") if line.startswith(b"sec-websocket-extensions:")]
    assert agreed == (expected_extensions(offer) if answer is None else answer)
    s.close()


@pytest.mark.parametrize("params", [
    {},  # the client's defaults: context takeover both ways
    {"server_no_context_takeover": True, "client_no_context_takeover": True},
    {"server_max_window_bits": 9, "client_max_window_bits": 9},
])
def test_compressed_messages_round_trip(ws_server, params):
    from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory

    messages = ["hi", "hi", "", b"", "x" * 100_000, "é" * 5000, b"\x00\x01" * 1000, os.urandom(300_000),
                "".join(chr(0x20 + i % 90) for i in range(1 << 20)), "hi again",
                os.urandom(1000) * 50]  # repeats 1000 bytes apart: beyond a 512-byte window

    async def session():
        async with websockets.connect(f"ws://127.0.0.1:{ws_server.port}/echo", max_size=None,
                                      extensions=[ClientPerMessageDeflateFactory(**params)]) as ws:
            assert len(ws.extensions) == 1  # the messages below travel compressed
            assert await ws.recv() == "first:websocket.connect"
            for m in messages:
                await ws.send(m)
                assert await ws.recv() == ("echo:" + m if isinstance(m, str) else b"echo:" + m)
            return True

    assert run(session())


def deflated(data):
    import zlib
    c = zlib.compressobj(wbits=-15)
    out = c.compress(data) + c.flush(zlib.Z_SYNC_FLUSH)
    assert out.endswith(b"\x00\x00\xff\xff")
    return out[:-4]


def masked_frame(first_byte, payload):
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        length = bytes([0x80 | n])
    elif n < 65536:
        length = bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        length = bytes([0x80 | 127]) + struct.pack("!Q", n)
    masked = (int.from_bytes(payload, "big") ^ int.from_bytes((mask * (n // 4 + 1))[:n], "big")).to_bytes(n, "big")
    return bytes([first_byte]) + length + mask + masked


@pytest.mark.parametrize("payload, code", [
    (deflated(b"\x00" * (16 * 1024 * 1024 + 1)), 1009),  # small on the wire, too large inflated
    (b"\xff\xff\xff\xff not deflate", 1002),
])
def test_compressed_messages_that_cannot_be_taken_close_the_session(ws_server, payload, code):
    before = ws_server.log().count(f"EVENT disconnect {code}")
    s, head, rest = handshake(ws_server.port, "/echo", headers=b"Sec-WebSocket-Extensions: permessage-deflate\r\n")
    assert b"sec-websocket-extensions: permessage-deflate" in head
    opcode, _, rest = read_frame(s, rest)
    assert opcode == 1
    s.sendall(masked_frame(0x80 | 0x40 | 0x2, payload))  # FIN, RSV1, binary
    opcode, data, rest = read_frame(s, rest)
    assert (opcode, data[:2]) == (8, struct.pack("!H", code))
    s.close()
    deadline = time.monotonic() + 5
    while ws_server.log().count(f"EVENT disconnect {code}") == before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert ws_server.log().count(f"EVENT disconnect {code}") == before + 1


def test_a_final_deflate_block_ends_only_its_message(ws_server):
    import zlib
    s, head, rest = handshake(ws_server.port, "/echo", headers=b"Sec-WebSocket-Extensions: permessage-deflate\r\n")
    inflater = zlib.decompressobj(wbits=-15)  # the server keeps its context: so do we

    def receive():
        nonlocal rest
        opcode, payload, rest = read_frame(s, rest)
        return opcode, inflater.decompress(payload + b"\x00\x00\xff\xff")

    assert receive() == (1, b"first:websocket.connect")
    final = zlib.compressobj(wbits=-15)
    s.sendall(masked_frame(0x80 | 0x40 | 0x1, final.compress(b"closed stream") + final.flush()))
    assert receive() == (1, b"echo:closed stream")
    s.sendall(masked_frame(0x80 | 0x40 | 0x1, deflated(b"a new one")))
    assert receive() == (1, b"echo:a new one")
    s.sendall(masked_frame(0x80 | 0x1, b"plain"))  # uncompressed messages stay allowed
    assert receive() == (1, b"echo:plain")
    s.close()
