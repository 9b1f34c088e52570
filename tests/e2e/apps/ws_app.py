"""WebSocket endpoints on Starlette and FastAPI."""

import asyncio

from fastapi import FastAPI, WebSocket
from starlette.applications import Starlette
from starlette.routing import WebSocketRoute
from starlette.websockets import WebSocketDisconnect

events = []  # what the application saw, for the tests to read back


async def echo(websocket):
    first = await websocket.receive()  # the connect message, before accepting
    await websocket.accept()
    await websocket.send_text(f"first:{first['type']}")
    while True:
        message = await websocket.receive()
        if message["type"] == "websocket.disconnect":
            print(f"EVENT disconnect {message['code']}", flush=True)
            return
        if message.get("text") is not None:
            if message["text"] == "close-plain":
                await websocket.send({"type": "websocket.close"})
                return
            if message["text"] == "close-abc":
                await websocket.send({"type": "websocket.close", "code": "abc"})
                return
            if message["text"] == "both":
                await websocket.send({"type": "websocket.send", "text": "t", "bytes": b"b"})
                await websocket.send({"type": "websocket.send"})  # nothing is sent
                continue
            await websocket.send_text("echo:" + message["text"])
        else:
            await websocket.send_bytes(b"echo:" + message["bytes"])


async def hello_close(websocket):
    await websocket.accept()
    await websocket.send_text("hello")
    await websocket.close(1000)


async def never_accepts(websocket):
    await asyncio.sleep(3600)


async def forbidden(websocket):
    await websocket.close(1008)  # before accepting: Starlette sends a 403 response start


async def wait_forever(websocket):
    await websocket.accept()
    try:
        while True:
            await websocket.receive_text()
    except WebSocketDisconnect as exc:
        print(f"EVENT wait_forever ended {exc.code}", flush=True)


async def subprotocols(websocket):
    offered = websocket.scope["subprotocols"]
    print(f"EVENT subprotocols {offered}", flush=True)
    await websocket.accept(subprotocol=offered[1] if len(offered) > 1 else None,
                           headers=[(b"x-extra", b"1"), (b"X-Case", b"V")])
    await websocket.close(4001, "bye now")


async def fails_before_accepting(websocket):
    if websocket.query_params.get("raise"):
        raise RuntimeError("boom before the accept")


class Raw:
    """A raw ASGI endpoint: Starlette hands it the server's own receive and send."""

    def __init__(self, fn):
        self.fn = fn

    async def __call__(self, scope, receive, send):
        await self.fn(receive, send)


async def attempt(label, send, message):
    try:
        await send(message)
        print(f"EVENT {label} ok", flush=True)
        return True
    except Exception as exc:
        print(f"EVENT {label} {type(exc).__name__}: {exc}", flush=True)
        return False


async def out_of_order(receive, send):
    await receive()
    await attempt("send-before-accept", send, {"type": "websocket.send", "text": "x"})
    await send({"type": "websocket.accept"})
    await attempt("accept-twice", send, {"type": "websocket.accept"})
    await attempt("long-reason", send, {"type": "websocket.close", "reason": "r" * 124})
    await send({"type": "websocket.close", "code": 4002, "reason": "é" * 61})  # 122 bytes
    await attempt("send-after-close", send, {"type": "websocket.send", "text": "x"})
    await attempt("close-after-close", send, {"type": "websocket.close"})


async def sends_until_gone(receive, send):
    await receive()
    await send({"type": "websocket.accept"})
    await send({"type": "websocket.send", "text": "ready"})
    for _ in range(1000):  # bounded: about 20 s
        if not await attempt("send", send, {"type": "websocket.send", "text": "tick"}):
            break
        await asyncio.sleep(0.02)
    await attempt("send-again", send, {"type": "websocket.send", "bytes": b"x"})
    print(f"EVENT then {(await receive())['code']}", flush=True)
    await attempt("close-when-gone", send, {"type": "websocket.close"})


async def sends_after_disconnect(receive, send):
    await receive()
    await send({"type": "websocket.accept"})
    while (await receive())["type"] != "websocket.disconnect":
        pass
    await attempt("send-after-disconnect", send, {"type": "websocket.send", "text": "x"})


app = Starlette(routes=[
    WebSocketRoute("/subprotocols", subprotocols),
    WebSocketRoute("/unanswered", fails_before_accepting),
    WebSocketRoute("/out-of-order", Raw(out_of_order)),
    WebSocketRoute("/until-gone", Raw(sends_until_gone)),
    WebSocketRoute("/after-disconnect", Raw(sends_after_disconnect)),
    WebSocketRoute("/echo", echo),
    WebSocketRoute("/hello", hello_close),
    WebSocketRoute("/never", never_accepts),
    WebSocketRoute("/forbidden", forbidden),
    WebSocketRoute("/wait", wait_forever),
])

fastapi_app = FastAPI()


@fastapi_app.websocket("/ws")
async def fastapi_ws(websocket: WebSocket):
    await websocket.accept()
    data = await websocket.receive_text()
    await websocket.send_text(data.upper())
    await websocket.close()


@fastapi_app.get("/plain")
async def plain():
    return {"plain": True}
