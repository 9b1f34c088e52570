"""Static files, a mounted sub-application, a raw ASGI app and a catch-all mount."""

import json
import os

from fastapi import FastAPI
from fastapi.staticfiles import StaticFiles
from starlette.responses import PlainTextResponse
from starlette.applications import Starlette
from starlette.routing import Route

STATIC = os.environ["COMPAT_STATIC_DIR"]

sub = FastAPI()


@sub.get("/hello")
async def sub_hello():
    return {"sub": "hello"}


@sub.get("/items/{name}")
async def sub_item(name: str):
    return {"name": name}


async def raw(scope, receive, send):
    body = json.dumps({
        "path": scope["path"],
        "raw_path": scope["raw_path"].decode("latin-1") if scope.get("raw_path") is not None else None,
        "root_path": scope.get("root_path"),
        "query_string": scope["query_string"].decode("latin-1"),
    }).encode()
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})


async def fallback(request):
    return PlainTextResponse(f"fallback {request.method} {request.url.path}")


app = FastAPI()


@app.get("/api/ping")
async def ping():
    return {"ping": "pong"}


app.mount("/static", StaticFiles(directory=STATIC), name="static")
app.mount("/sub", sub)
app.mount("/raw", raw)
app.mount("/", app=Starlette(routes=[Route("/{rest:path}", fallback, methods=["GET", "POST"])]))
