"""A FastAPI application for the HTTPS tests: it tells the scheme and HTTP version it was
served with, sends and takes large bodies, and echoes WebSocket messages."""

import asyncio
import hashlib
import os

from fastapi import FastAPI, Request, WebSocket
from fastapi.responses import Response
from starlette.websockets import WebSocketDisconnect

app = FastAPI()


def pattern(size):
    """Bytes whose period (251) is no power of two: a lost or repeated TLS record shows."""
    return (bytes(range(251)) * (size // 251 + 1))[:size]


@app.get("/scope")
async def scope(request: Request):
    return {"scheme": request.scope["scheme"], "http_version": request.scope["http_version"],
            "pid": os.getpid()}


@app.get("/big")
async def big(size: int):
    return Response(pattern(size), media_type="application/octet-stream")


@app.post("/digest")
async def digest(request: Request):
    sha, length = hashlib.sha256(), 0
    async for chunk in request.stream():
        sha.update(chunk)
        length += len(chunk)
    return {"length": length, "sha256": sha.hexdigest()}


@app.get("/slow")
async def slow(ms: int):
    print("slow request started", flush=True)
    await asyncio.sleep(ms / 1000)
    return {"slept": ms}


@app.websocket("/ws")
async def echo(websocket: WebSocket):
    await websocket.accept()
    tls = websocket.scope.get("extensions", {}).get("tls", {})
    await websocket.send_json({"scheme": websocket.scope["scheme"],
                               "http_version": websocket.scope["http_version"],
                               "tls_version": tls.get("tls_version")})
    try:
        while True:
            message = await websocket.receive()
            if message["type"] == "websocket.disconnect":
                return
            if message.get("text") is not None:
                await websocket.send_text(message["text"])
            else:
                await websocket.send_bytes(message["bytes"])
    except WebSocketDisconnect:
        pass
