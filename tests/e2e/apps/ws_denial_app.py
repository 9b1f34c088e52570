"""A raw ASGI application that answers WebSocket handshakes with its own HTTP responses
(the "websocket.http.response" extension), and reports what it saw and what its sends
raised."""


def event(text):
    print(f"EVENT {text}", flush=True)


async def attempt(label, send, message):
    try:
        await send(message)
        event(f"{label} ok")
    except Exception as exc:
        event(f"{label} {type(exc).__name__}: {exc}")


def start(status, headers=()):
    return {"type": "websocket.http.response.start", "status": status, "headers": list(headers)}


def body(data, more=False):
    return {"type": "websocket.http.response.body", "body": data, "more_body": more}


async def app(scope, receive, send):
    if scope["type"] != "websocket":
        return
    path = scope["path"]
    event(f"{path} scope asgi={scope['asgi']} extensions={scope.get('extensions')}")
    await receive()  # websocket.connect
    if path == "/deny":
        # A declared length: sent as given.
        await send(start(418, [(b"X-Reason", b"teapot"), (b"content-type", b"text/plain"),
                               (b"content-length", b"11")]))
        await send(body(b"short ", more=True))
        await send(body(b"stout"))
        await attempt("/deny body-after-end", send, body(b"ignored"))
        await attempt("/deny send-after-denial", send, {"type": "websocket.send", "text": "x"})
        event(f"/deny then {await receive()}")
    elif path == "/deny-streamed":
        # No length: the body streams as it is given.
        await send(start(401, [(b"www-authenticate", b"Bearer")]))
        for part in (b"one ", b"two ", b"three"):
            await send(body(part, more=True))
        await send(body(b""))
    elif path == "/out-of-order":
        await attempt("/out-of-order send-first", send, {"type": "websocket.send", "text": "x"})
        await attempt("/out-of-order body-first", send, body(b"x"))
        await attempt("/out-of-order status-101", send, start(101))
        await send(start(409))
        await attempt("/out-of-order accept-after-start", send, {"type": "websocket.accept"})
        await attempt("/out-of-order close-after-start", send, {"type": "websocket.close"})
        await send(body(b"conflict"))
    elif path == "/close-first":
        await send({"type": "websocket.close", "code": 1008})
        await attempt("/close-first send-after-close", send, {"type": "websocket.send", "text": "x"})
        await attempt("/close-first body-after-close", send, body(b"x"))
    elif path == "/accept-close":
        await send({"type": "websocket.accept"})
        await send({"type": "websocket.close"})
        await attempt("/accept-close start-after-close", send, start(403))
    elif path == "/fail-mid-body":
        await send(start(503, [(b"content-length", b"100")]))
        await send(body(b"partial", more=True))
        raise RuntimeError("boom in the denial body")
