"""A FastAPI application for the metrics endpoint's tests: a route with a path parameter,
a body it reads, a request it holds until told, a WebSocket echo, and a call that blocks
its event loop for a moment."""

import asyncio
import os
import time

from fastapi import FastAPI, Request, WebSocket

app = FastAPI()
released = asyncio.Event()


@app.get("/stall")
async def stall():
    # A blocking call in an async handler, longer than a beat apart: the next beat is late.
    time.sleep(1.5)
    return {"pid": os.getpid()}


@app.get("/items/{item_id}")
async def item(item_id: int):
    return {"id": item_id, "pid": os.getpid()}


@app.get("/pid")
async def pid():
    return {"pid": os.getpid()}


@app.post("/echo")
async def echo(request: Request):
    return {"size": len(await request.body())}


@app.get("/hold")
async def hold():
    await released.wait()
    released.clear()
    return {"held": True}


@app.get("/release")
async def release():
    released.set()
    return {}


@app.websocket("/ws")
async def ws(websocket: WebSocket):
    await websocket.accept()
    while True:
        text = await websocket.receive_text()
        await websocket.send_text(text)
