"""Applications served by bench/asgi_bench.py, the same module for every server.

    fastapi_app  the FastAPI routes of the JSON, path parameter, echo, 404 and welcome runs
    raw_app      a bare ASGI callable answering 13 bytes of text
"""

from fastapi import FastAPI, Request

fastapi_app = FastAPI()


@fastapi_app.get("/json")
async def small_json():
    return {"hello": "world"}


@fastapi_app.get("/items/{item_id}")
async def item(item_id: int):
    return {"item_id": item_id}


@fastapi_app.post("/echo")
async def echo(request: Request):
    return await request.json()


# Quarn answers this path itself; the peers need the route to answer the same.
@fastapi_app.get("/api/v1/hello")
async def welcome():
    return {"message": "Welcome to Quarn!"}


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
