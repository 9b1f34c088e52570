"""Hostile HTTP/1.1 framing against the real server, with the native handler and with an
ASGI application.

Each case goes out on a fresh connection with a request pipelined right behind it. The
server gives the case's answer, then either closes the connection or serves that next
request: nothing else. Requests hidden where a careless reading would find them
("GET /smuggled") must never get an answer of their own (it would be a 404).
"""

import json
import socket
import threading
import types

import pytest

from engine_server import EngineServer
from native_server import NativeServer

SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n"
NEXT = b"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnext"
INVALID = b"Invalid HTTP request received."
TOO_LARGE = b'{"detail":"Request body too large"}'


@pytest.fixture(scope="module", params=["native", "asgi"])
def server(request):
    """A running server, and how to make it answer without reading the request body."""
    if request.param == "native":
        with NativeServer() as s:
            yield types.SimpleNamespace(host=s.host, port=s.port, unread=b"GET /hello", unread_answer=b"hello")
    else:
        with EngineServer("body_app:app") as s:
            yield types.SimpleNamespace(host="127.0.0.1", port=s.port, unread=b"POST /ignore",
                                        unread_answer=b"ignored")
            assert s.proc.poll() is None, s.stderr()[-4000:]


def read_until_closed(s):
    """Everything the server sends until it closes the connection (or resets it)."""
    chunks = []
    try:
        while chunk := s.recv(65536):
            chunks.append(chunk)
    except ConnectionResetError:
        pass
    return b"".join(chunks)


def exchange(server, data, timeout=30):
    """Sends `data` on a fresh connection; returns everything until the server closes."""
    with socket.create_connection((server.host, server.port), timeout=timeout) as s:
        s.sendall(data)
        return read_until_closed(s)


def responses(data):
    """The responses in a byte stream, as (status, headers, body)."""
    found = []
    while data:
        head, sep, data = data.partition(b"\r\n\r\n")
        assert sep, f"cut response head {head!r}"
        status_line, *lines = head.split(b"\r\n")
        status = int(status_line.split(b" ")[1])
        headers = dict((n.strip().lower(), v.strip()) for n, _, v in (line.partition(b":") for line in lines))
        if status < 200:
            body = b""
        elif b"content-length" in headers:
            n = int(headers[b"content-length"])
            body, data = data[:n], data[n:]
        elif headers.get(b"transfer-encoding") == b"chunked":
            body = b""
            while True:
                size, _, data = data.partition(b"\r\n")
                n = int(size, 16)
                body, data = body + data[:n], data[n + 2:]
                if n == 0:
                    break
        else:
            body, data = data, b""
        found.append((status, headers, body))
    return found


def check(server, data, status, body, kept):
    """`data`, then the next request: `status` and `body` answer it, and the next request is
    served only when the connection is `kept`."""
    reply = exchange(server, data + NEXT)
    got = responses(reply)
    assert all(s != 404 for s, _, _ in got), f"a smuggled request was answered: {reply!r}"
    assert [(s, b) for s, _, b in got] == [(status, body)] + ([(200, b"next")] if kept else []), reply
    if not kept:
        assert got[0][1].get(b"connection") == b"close", reply
    # The server is still there for others.
    assert [(s, b) for s, _, b in responses(exchange(server, NEXT))] == [(200, b"next")]


def post(headers, body=b"", version=b"HTTP/1.1"):
    return b"POST /echo " + version + b"\r\nHost: t\r\n" + headers + b"\r\n" + body


def chunked(body):
    return post(b"Transfer-Encoding: chunked\r\n", body)


HELLO = b"5\r\nhello\r\n0\r\n\r\n"
KEPT = (200, b"hello", True)
BAD = (400, INVALID, False)
NOT_IMPLEMENTED = (501, b"", False)

CASES = {
    # Two ways to frame one body: whichever a server picks, a peer may pick the other.
    "content-length then chunked": (post(b"Content-Length: 6\r\nTransfer-Encoding: chunked\r\n",
                                         b"0\r\n\r\n" + SMUGGLED), BAD),
    "chunked then content-length": (post(b"Transfer-Encoding: chunked\r\nContent-Length: 6\r\n",
                                         b"0\r\n\r\n" + SMUGGLED), BAD),
    "gzip with content-length": (post(b"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n",
                                      b"hello" + SMUGGLED), BAD),
    "two content-lengths": (post(b"Content-Length: 5\r\nContent-Length: 40\r\n", b"hello" + SMUGGLED), BAD),
    "two equal content-lengths": (post(b"Content-Length: 5\r\nContent-Length: 5\r\n", b"hello"), KEPT),
    "content-length list of equal values": (post(b"Content-Length: 5, 5\r\n", b"hello"), KEPT),
    "content-length list of different values": (post(b"Content-Length: 5, 6\r\n", b"hello" + SMUGGLED), BAD),
    "signed content-length": (post(b"Content-Length: +5\r\n", b"hello" + SMUGGLED), BAD),
    "negative content-length": (post(b"Content-Length: -1\r\n", SMUGGLED), BAD),
    "content-length past 64 bits": (post(b"Content-Length: 18446744073709551621\r\n", b"hello" + SMUGGLED), BAD),
    "content-length with leading zeros": (post(b"Content-Length: 005\r\n", b"hello"), KEPT),
    # Unless chunked comes last, exactly once, the body has no reliable end.
    "chunked, identity": (post(b"Transfer-Encoding: chunked, identity\r\n", SMUGGLED), BAD),
    "identity": (post(b"Transfer-Encoding: identity\r\n", SMUGGLED), BAD),
    "unknown coding alone": (post(b"Transfer-Encoding: foo\r\n", SMUGGLED), BAD),
    "chunked, gzip": (post(b"Transfer-Encoding: chunked, gzip\r\n", SMUGGLED), BAD),
    "chunked, chunked": (post(b"Transfer-Encoding: chunked, chunked\r\n", HELLO), BAD),
    "chunked in two fields": (post(b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", HELLO), BAD),
    "empty transfer-encoding": (post(b"Transfer-Encoding: \r\n", SMUGGLED), BAD),
    # A coding the server cannot undo would reach the application still encoded.
    "gzip, chunked": (post(b"Transfer-Encoding: gzip, chunked\r\n", HELLO), NOT_IMPLEMENTED),
    "unknown coding, chunked": (post(b"Transfer-Encoding: foo, chunked\r\n", HELLO), NOT_IMPLEMENTED),
    "gzip and chunked in two fields": (post(b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
                                            HELLO), NOT_IMPLEMENTED),
    "chunked in capitals": (post(b"Transfer-Encoding: CHUNKED\r\n", HELLO), KEPT),
    # HTTP/1.0 had no chunked: its framing is not to be trusted for what follows.
    "chunked over HTTP/1.0": (post(b"Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", HELLO,
                                   version=b"HTTP/1.0"), (200, b"hello", False)),
    # The client said this is its last request: what follows is never read.
    "connection: close with a request behind it": (post(b"Connection: close\r\nContent-Length: 5\r\n",
                                                        b"hello" + SMUGGLED), (200, b"hello", False)),
    "HTTP/1.0 with a request behind it": (post(b"Content-Length: 5\r\n", b"hello" + SMUGGLED,
                                               version=b"HTTP/1.0"), (200, b"hello", False)),
    # Line folding is replaced by a space; in a length it leaves a value that is no number.
    "folded header line": (post(b"X-Folded: a\r\n b\r\nContent-Length: 5\r\n", b"hello"), KEPT),
    "folded transfer-encoding": (post(b"Transfer-Encoding:\r\n chunked\r\n", HELLO), KEPT),
    "folded content-length": (post(b"Content-Length: 5\r\n 5\r\n", b"hello" + SMUGGLED), BAD),
    # Lines end with CRLF only.
    "bare LF everywhere": (b"POST /echo HTTP/1.1\nHost: t\nContent-Length: 5\n\nhello", BAD),
    "bare LF after the request line": (b"POST /echo HTTP/1.1\nHost: t\r\nContent-Length: 5\r\n\r\nhello", BAD),
    "bare LF in a header line": (post(b"X-A: 1\nContent-Length: 5\r\n", b"hello"), BAD),
    "bare LF ending the head": (b"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\nhello", BAD),
    "bare CR in a header line": (post(b"X-A: 1\rContent-Length: 5\r\n", b"hello"), BAD),
    "whitespace before the colon": (post(b"Content-Length : 5\r\n", b"hello" + SMUGGLED), BAD),
    "tab before the colon": (post(b"Content-Length\t: 5\r\n", b"hello" + SMUGGLED), BAD),
    "whitespace before the first header": (b"POST /echo HTTP/1.1\r\n Content-Length: 5\r\nHost: t\r\n\r\nhello", BAD),
    "tab in a value": (post(b"X-A: a\tb\r\nContent-Length: 5\r\n", b"hello"), KEPT),
    "obs-text in a value": (post(b"X-A: caf\xe9\r\nContent-Length: 5\r\n", b"hello"), KEPT),
    # Chunk sizes are hex digits that fit 64 bits; past the body limit it is a 413.
    "chunk size past 64 bits": (chunked(b"10000000000000005\r\nhello\r\n0\r\n\r\n"), BAD),
    "largest chunk size": (chunked(b"ffffffffffffffff\r\nhello\r\n0\r\n\r\n"), (413, TOO_LARGE, False)),
    "chunk size with a 0x prefix": (chunked(b"0x5\r\nhello\r\n0\r\n\r\n"), BAD),
    "negative chunk size": (chunked(b"-5\r\nhello\r\n0\r\n\r\n"), BAD),
    "chunk size with a plus sign": (chunked(b"+5\r\nhello\r\n0\r\n\r\n"), BAD),
    "chunk size with a letter after it": (chunked(b"5x\r\nhello\r\n0\r\n\r\n"), BAD),
    "space before the chunk size": (chunked(b" 5\r\nhello\r\n0\r\n\r\n"), BAD),
    "space after the chunk size": (chunked(b"5 \r\nhello\r\n0\r\n\r\n"), BAD),
    "empty chunk size": (chunked(b"\r\nhello\r\n0\r\n\r\n"), BAD),
    "chunk lines ending in LF": (chunked(b"5\nhello\n0\n\n"), BAD),
    "chunk data longer than its size": (chunked(b"5\r\nhelloXX\r\n0\r\n\r\n"), BAD),
    "no last chunk, the next request instead": (chunked(b"5\r\nhello\r\n" + SMUGGLED), BAD),
    "chunk extensions": (chunked(b'5;name=value;q="x y" ; flag\r\nhello\r\n0;last\r\n\r\n'), KEPT),
    "control byte in a chunk extension": (chunked(b"5;\x01\r\nhello\r\n0\r\n\r\n"), BAD),
    "over-long chunk extension": (chunked(b"5;x=" + b"a" * 100_000 + b"\r\nhello\r\n0\r\n\r\n"), BAD),
    "trailer": (chunked(b"5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n"), KEPT),
    "malformed trailer": (chunked(b"5\r\nhello\r\n0\r\nX Trailer: 1\r\n\r\n"), BAD),
    "over-long trailer": (chunked(b"5\r\nhello\r\n0\r\nX-Trailer: " + b"t" * 100_000 + b"\r\n\r\n"), BAD),
}
# Control bytes other than tab, in names and in values.
for byte in (0x00, 0x01, 0x0B, 0x0C, 0x1F, 0x7F):
    CASES[f"byte {byte:#04x} in a name"] = (post(b"X-A%c: 1\r\nContent-Length: 5\r\n" % byte, b"hello"), BAD)
    CASES[f"byte {byte:#04x} in a value"] = (post(b"X-A: a%cb\r\nContent-Length: 5\r\n" % byte, b"hello"), BAD)


@pytest.mark.parametrize("data, answer", CASES.values(), ids=CASES.keys())
def test_framing_case(server, data, answer):
    check(server, data, *answer)


def test_a_chunk_extension_without_end_is_refused_while_it_arrives(server):
    # No line end ever comes: the server must not wait for one, holding all of it.
    sent = [0]

    def send(s):
        try:
            s.sendall(chunked(b"5;x="))
            while sent[0] < 8 * 1024 * 1024:
                s.sendall(b"a" * 65536)
                sent[0] += 65536
        except OSError:
            pass  # refused and closed: expected

    with socket.create_connection((server.host, server.port), timeout=30) as s:
        sender = threading.Thread(target=send, args=(s,))
        sender.start()
        reply = read_until_closed(s)
        sender.join()
    assert responses(reply)[0][:1] == (400,), reply[:200]
    assert sent[0] < 8 * 1024 * 1024


def test_an_unread_body_is_skipped_not_served(server):
    # The body is itself a whole request.
    check(server, server.unread + b" HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % len(SMUGGLED)
          + SMUGGLED, 200, server.unread_answer, True)
    check(server, server.unread + b" HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
          + b"%x\r\n%s\r\n0\r\n\r\n" % (len(SMUGGLED), SMUGGLED), 200, server.unread_answer, True)


def test_a_100_continue_body_never_read_closes_the_connection(server):
    head = server.unread + b" HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\nExpect: 100-continue\r\n\r\n" % len(SMUGGLED)
    # The client waits for the go-ahead, which never comes: the answer says the connection
    # closes, and it does, without the client sending anything more.
    got = responses(exchange(server, head))
    assert [(s, b) for s, _, b in got] == [(200, server.unread_answer)]
    assert got[0][1].get(b"connection") == b"close"
    # A client that sends the body without waiting: it is not read as a request either.
    check(server, head + SMUGGLED, 200, server.unread_answer, False)


def test_absolute_form_target_is_routed_on_its_path_and_host_is_passed_as_sent(native_server):
    # The request target's authority wins over Host for an origin server; it is not passed
    # on: the path is routed, and Host reaches the handler as the client sent it.
    reply = exchange(native_server, b"GET http://other.example/info/x/y?q=1 HTTP/1.1\r\nHost: t\r\n"
                                    b"Connection: close\r\n\r\n")
    (status, _, body), = responses(reply)
    info = dict(line.split("=", 1) for line in body.decode().splitlines())
    assert status == 200 and info["path"] == "/info/x/y"
    assert info["target"] == "http://other.example/info/x/y?q=1"
    with EngineServer("scope_app:app", "--route", "GET:/items/{id}") as engine:
        address = types.SimpleNamespace(host="127.0.0.1", port=engine.port)
        reply = exchange(address, b"GET http://other.example/items/1?q=1 HTTP/1.1\r\nHost: t\r\n"
                                  b"Connection: close\r\n\r\n")
    (status, _, body), = responses(reply)
    scope = json.loads(body)
    assert status == 200 and scope["path"] == "/items/1" and scope["query_string"] == "q=1"
    assert ["host", "t"] in scope["headers"]
