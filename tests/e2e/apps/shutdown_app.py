"""Requests that take their time, and a shutdown handler that says it ran."""

import asyncio

from fastapi import FastAPI, WebSocket
from fastapi.responses import StreamingResponse

app = FastAPI()


@app.on_event("shutdown")
async def shutdown():
    print("SHUTDOWN HANDLER RAN", flush=True)


@app.get("/quick")
async def quick():
    return {"quick": True}


@app.get("/slow")
async def slow():
    print("SLOW BEGUN", flush=True)
    await asyncio.sleep(1)
    return {"slow": "done"}


@app.get("/forever")
async def forever():
    async def chunks():
        yield b"first chunk\n"
        print("FOREVER BEGUN", flush=True)
        await asyncio.Event().wait()

    return StreamingResponse(chunks(), media_type="text/plain")


@app.websocket("/ws")
async def ws(websocket: WebSocket):
    await websocket.accept()
    await websocket.send_text("hello")
    message = await websocket.receive()
    print(f"WS ENDED {message['type']} {message.get('code')}", flush=True)
