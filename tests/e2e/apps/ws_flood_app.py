"""A raw ASGI application (the server's own send, whose futures it can look at) with
WebSocket endpoints that send faster than their client reads, or do not receive what
their client sends until told to, for back-pressure tests."""

import asyncio

MESSAGES = 1000
PAYLOAD = b"x" * 65536
released = None  # set once /release is visited


def release_event():
    global released
    if released is None:
        released = asyncio.Event()
    return released


async def flood_out(receive, send):
    waited = False
    try:
        for i in range(MESSAGES):
            sent = send({"type": "websocket.send", "bytes": PAYLOAD})
            if not waited and not sent.done():
                waited = True
                print(f"EVENT flood-out waits after {i}", flush=True)
            await sent
    except ConnectionError as exc:
        print(f"EVENT flood-out send failed: {exc}", flush=True)
        return
    print("EVENT flood-out all sent", flush=True)
    print(f"EVENT flood-out ended {(await receive())['code']}", flush=True)


async def flood_in(receive, send):
    await send({"type": "websocket.send", "text": "ready"})
    await release_event().wait()
    count = size = 0
    while (message := await receive())["type"] != "websocket.disconnect":
        count += 1
        size += len(message["bytes"])
    print(f"EVENT flood-in received {count} {size} then {message['code']}", flush=True)


async def release(receive, send):
    release_event().set()
    await send({"type": "websocket.close"})


async def echo(receive, send):
    while (message := await receive())["type"] != "websocket.disconnect":
        key = "text" if message.get("text") is not None else "bytes"
        await send({"type": "websocket.send", key: message[key]})
    print(f"EVENT echo disconnect {message['code']} {message.get('reason')!r}", flush=True)


async def queue(receive, send):
    """Receives nothing until released, then tells how many messages were waiting."""
    await send({"type": "websocket.send", "text": "ready"})
    await release_event().wait()
    # Receives answered at once (awaited without a turn of the loop) take the messages the
    # session had queued already.
    waiting = 0
    pending = receive()
    while not isinstance(pending, asyncio.Future):
        await pending
        waiting += 1
        pending = receive()
    print(f"EVENT queue had {waiting} waiting", flush=True)
    total = waiting
    while (message := await pending)["type"] != "websocket.disconnect":
        total += 1
        pending = receive()
    print(f"EVENT queue received {total} then {message['code']}", flush=True)


ROUTES = {"/flood-out": flood_out, "/flood-in": flood_in, "/release": release, "/echo": echo,
          "/queue": queue}


async def app(scope, receive, send):
    if scope["type"] != "websocket":
        return
    await receive()
    await send({"type": "websocket.accept"})
    await ROUTES[scope["path"]](receive, send)
