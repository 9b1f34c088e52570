"""A FastAPI application for the metrics endpoint's tests: a route with a path parameter,
a body it reads, a request it holds until told, a WebSocket echo, and a lag it reports."""

import asyncio
import os

from fastapi import FastAPI, Request, WebSocket

from quarn._metrics import record_event_loop_lag

app = FastAPI()
released = asyncio.Event()


@app.on_event("startup")
async def startup():
    # What a worker's heartbeat does once a second.
    record_event_loop_lag(0.125)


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
