"""Applications served by bench/asgi_bench.py, the same module for every server.

    fastapi_app  the FastAPI routes of the JSON, path parameter, echo, streaming, WebSocket
                 echo, 404 and welcome runs (quarn_fastapi_app for Quarn: the same without
                 the welcome route, which Quarn answers natively)
    native_json_fastapi_app
                 the same routes without the welcome route, every answer rendered by
                 quarn.QuarnJSONResponse (default_response_class); built on first use, so
                 that the other apps never load the engine into a peer's process
    raw_app      a bare ASGI callable answering 13 bytes of text
    counted_fastapi_app, counted_raw_app
                 the same JSON and raw answers, also counting the requests each process
                 answers: GET /served tells the process's PID and count (runs with several
                 processes)
"""

import json
import os

from fastapi import FastAPI, Request, WebSocket, WebSocketDisconnect
from fastapi.responses import StreamingResponse

# 64 KiB in 16 chunks; each chunk its own letter, so that a lost or reordered chunk shows.
STREAM_CHUNKS = [bytes([ord("a") + i]) * 4096 for i in range(16)]
STREAM_BODY = b"".join(STREAM_CHUNKS)


# Requests this process answered (counted apps only).
served = 0


def build_fastapi_app(with_welcome_route, counted=False, **options):
    app = FastAPI(**options)

    if counted:
        @app.get("/json")
        async def small_json():
            global served
            served += 1
            return {"hello": "world"}

        @app.get("/served")
        async def served_here():
            return {"pid": os.getpid(), "served": served}
    else:
        @app.get("/json")
        async def small_json():
            return {"hello": "world"}

    @app.get("/items/{item_id}")
    async def item(item_id: int):
        return {"item_id": item_id}

    @app.post("/echo")
    async def echo(request: Request):
        return await request.json()

    @app.get("/stream")
    async def stream():
        async def chunks():
            for chunk in STREAM_CHUNKS:
                yield chunk
        return StreamingResponse(chunks(), media_type="application/octet-stream")

    @app.websocket("/ws")
    async def ws_echo(ws: WebSocket):
        await ws.accept()
        try:
            while True:
                await ws.send_text(await ws.receive_text())
        except WebSocketDisconnect:
            pass

    if with_welcome_route:
        # The peers need the route to give Quarn's built-in answer.
        @app.get("/api/v1/hello")
        async def welcome():
            return {"message": "Welcome to Quarn!"}

    return app


fastapi_app = build_fastapi_app(with_welcome_route=True)
# Quarn gives its built-in welcome answer only to an application without a route for it.
quarn_fastapi_app = build_fastapi_app(with_welcome_route=False)
counted_fastapi_app = build_fastapi_app(with_welcome_route=False, counted=True)


def __getattr__(name):
    if name == "native_json_fastapi_app":
        from quarn import QuarnJSONResponse

        app = build_fastapi_app(with_welcome_route=False, default_response_class=QuarnJSONResponse)
        globals()[name] = app
        return app
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


async def raw_app(scope, receive, send):
    # uvicorn and hypercorn send lifespan events; returning lets them carry on without it.
    if scope["type"] != "http":
        return
    await send({
        "type": "http.response.start",
        "status": 200,
        "headers": [(b"content-type", b"text/plain")],
    })
    await send({"type": "http.response.body", "body": b"Hello, World!"})


async def counted_raw_app(scope, receive, send):
    global served
    if scope["type"] != "http":
        return
    if scope["path"] == "/served":
        body = json.dumps({"pid": os.getpid(), "served": served}).encode()
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"application/json")]})
        await send({"type": "http.response.body", "body": body})
        return
    served += 1
    await send({
        "type": "http.response.start",
        "status": 200,
        "headers": [(b"content-type", b"text/plain")],
    })
    await send({"type": "http.response.body", "body": b"Hello, World!"})


# Files served from QUARN_BENCH_FILES (set by asgi_bench.py): /file/NAME is the file NAME there.
FILES_DIR = os.environ.get("QUARN_BENCH_FILES", "/nonexistent")


def _file_head(path):
    """The head Starlette's FileResponse gives a file, made once per file."""
    import hashlib
    from email.utils import formatdate

    st = os.stat(path)
    etag = hashlib.md5(f"{st.st_mtime}-{st.st_size}".encode()).hexdigest()
    return [(b"content-type", b"application/octet-stream"), (b"accept-ranges", b"bytes"),
            (b"content-length", str(st.st_size).encode()),
            (b"last-modified", formatdate(st.st_mtime, usegmt=True).encode()),
            (b"etag", f'"{etag}"'.encode())]


_file_heads = {}
_starlette_files = None


async def file_app(scope, receive, send):
    """A file: where the server offers http.response.pathsend, the head FileResponse sends
    and the path (as Starlette's FileResponse does where it is offered); elsewhere
    Starlette's own FileResponse, reading the file in chunks."""
    global _starlette_files
    if scope["type"] != "http":
        return
    path = os.path.join(FILES_DIR, os.path.basename(scope["path"]))
    if "http.response.pathsend" in scope.get("extensions", {}):
        head = _file_heads.get(path) or _file_heads.setdefault(path, _file_head(path))
        await send({"type": "http.response.start", "status": 200, "headers": head})
        await send({"type": "http.response.pathsend", "path": path})
        return
    if _starlette_files is None:
        from starlette.responses import FileResponse

        _starlette_files = FileResponse
    await _starlette_files(path, media_type="application/octet-stream")(scope, receive, send)
