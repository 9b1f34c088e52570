"""WebSocket endpoints: subprotocol choice, close with a reason, rejection, and a sender
that keeps sending after the client left (what it saw is served at /ws-log)."""

import asyncio

from fastapi import FastAPI, WebSocket, WebSocketDisconnect

app = FastAPI()
seen = []


@app.websocket("/ws/proto")
async def proto(ws: WebSocket):
    await ws.accept(subprotocol="b" if "b" in ws.scope["subprotocols"] else None)
    await ws.send_text(",".join(ws.scope["subprotocols"]))
    await ws.close()


@app.websocket("/ws/echo")
async def echo(ws: WebSocket):
    await ws.accept()
    try:
        while True:
            await ws.send_text("echo " + await ws.receive_text())
    except WebSocketDisconnect as exc:
        seen.append(f"echo disconnect {exc.code}")


@app.websocket("/ws/bye")
async def bye(ws: WebSocket):
    await ws.accept()
    await ws.receive_text()
    await ws.close(code=4001, reason="bye")


@app.websocket("/ws/reject")
async def reject(ws: WebSocket):
    await ws.close(code=1008)


@app.websocket("/ws/firehose")
async def firehose(ws: WebSocket):
    await ws.accept()
    await ws.receive_text()  # the client says go, then leaves
    try:
        for i in range(400):
            await ws.send_text(f"tick {i}")
            await asyncio.sleep(0.005)
        seen.append("firehose: every send succeeded")
    except Exception:  # which exception is the server's business; that one comes is not
        seen.append("firehose: send raised")


@app.get("/ws-log")
async def ws_log():
    return seen
