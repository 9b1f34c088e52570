"""Requests that stay under way until the test lets them go: /hold sends its first chunk,
then waits until the file named by `release` exists (20 s at most)."""

import asyncio
import os

from fastapi import FastAPI, WebSocket
from fastapi.responses import StreamingResponse

app = FastAPI()


@app.get("/hold")
async def hold(release: str):
    async def body():
        yield b"held\n"
        for _ in range(2000):
            if os.path.exists(release):
                break
            await asyncio.sleep(0.01)
        yield b"released\n"

    return StreamingResponse(body(), media_type="text/plain")


@app.get("/hello")
async def hello():
    return {"hello": "world"}


@app.websocket("/ws")
async def echo(websocket: WebSocket):
    await websocket.accept()
    await websocket.send_text(await websocket.receive_text())
    await websocket.close()
