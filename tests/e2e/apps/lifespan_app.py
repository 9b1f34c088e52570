"""Applications with startup and shutdown work."""

import asyncio
import contextlib
import os

from fastapi import FastAPI
from starlette.applications import Starlette
from starlette.responses import JSONResponse
from starlette.routing import Route

MARKER = os.environ.get("QUARN_TEST_MARKER", "/tmp/quarn-lifespan-marker")

app = FastAPI()
state = {}


@app.on_event("startup")
async def open_resources():
    state["lock"] = asyncio.Lock()  # bound to the loop that later serves requests
    state["pool"] = asyncio.Queue()
    state["pool"].put_nowait("connection")
    state["started"] = True


@app.on_event("shutdown")
async def close_resources():
    with open(MARKER, "w") as f:
        f.write("shut down")


@app.get("/resource")
async def resource():
    async with state["lock"]:
        connection = await state["pool"].get()
        state["pool"].put_nowait(connection)
    return {"started": state["started"], "connection": connection}


@app.get("/slow")
async def slow():
    print("SLOW BEGUN", flush=True)
    await asyncio.sleep(1)
    return {"slow": "done"}


greetings = {}


@contextlib.asynccontextmanager
async def lifespan(app):
    greetings["text"] = "hello from lifespan"
    yield
    with open(MARKER, "w") as f:
        f.write("context closed")


async def greeting(request):
    return JSONResponse({"greeting": greetings["text"]})


# FastAPI 0.92 (Debian 12) does not take lifespan=; Starlette does.
context_app = Starlette(lifespan=lifespan, routes=[Route("/greeting", greeting)])


failing_app = FastAPI()


@failing_app.on_event("startup")
async def refuse():
    raise RuntimeError("database unreachable")


async def raw_app(scope, receive, send):
    if scope["type"] != "http":
        raise ValueError(f"unsupported scope {scope['type']}")
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": b"raw ok"})


async def receiving_then_raising_app(scope, receive, send):
    """Reads the startup, then fails without answering: it does not speak lifespan."""
    if scope["type"] == "lifespan":
        await receive()
        raise RuntimeError("lifespan is not handled here")
    await raw_app(scope, receive, send)


async def raises_on_shutdown_app(scope, receive, send):
    """Starts up, then fails at shutdown without saying so."""
    if scope["type"] == "lifespan":
        await receive()
        await send({"type": "lifespan.startup.complete"})
        await receive()
        raise RuntimeError("shutdown went wrong")
    await raw_app(scope, receive, send)


async def silent_app(scope, receive, send):
    """Reads each lifespan event and never answers it."""
    if scope["type"] == "lifespan":
        while True:
            await receive()
    await raw_app(scope, receive, send)
