"""WebSocket application served by bench/ws_bench.py, the same module for every server.

    /echo  accepts, then sends every text message back until the client goes away
    /idle  accepts, then waits in receive until the client goes away
"""

from starlette.applications import Starlette
from starlette.routing import WebSocketRoute
from starlette.websockets import WebSocketDisconnect


async def echo(websocket):
    await websocket.accept()
    try:
        while True:
            await websocket.send_text(await websocket.receive_text())
    except WebSocketDisconnect:
        pass


async def idle(websocket):
    await websocket.accept()
    try:
        while True:
            await websocket.receive_text()
    except WebSocketDisconnect:
        pass


app = Starlette(routes=[WebSocketRoute("/echo", echo), WebSocketRoute("/idle", idle)])
