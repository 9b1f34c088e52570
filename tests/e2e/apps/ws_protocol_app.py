"""A Starlette WebSocket endpoint that echoes what it receives and reports how its session
ended, for tests that break the protocol on purpose."""

from starlette.applications import Starlette
from starlette.routing import WebSocketRoute
from starlette.websockets import WebSocket


async def echo(ws: WebSocket):
    case = ws.query_params.get("case", "")
    await ws.accept()
    try:
        while True:
            message = await ws.receive()
            if message["type"] == "websocket.disconnect":
                print(f"EVENT {case} disconnect {message['code']}", flush=True)
                return
            if message.get("text") is not None:
                await ws.send_text(message["text"])
            else:
                await ws.send_bytes(message["bytes"])
    finally:
        print(f"EVENT {case} done", flush=True)


app = Starlette(routes=[WebSocketRoute("/echo", echo)])
