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


app = Starlette(routes=[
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
