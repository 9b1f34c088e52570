"""A Starlette application that shows how request bodies reach it."""

import asyncio
import hashlib

from starlette.applications import Starlette
from starlette.responses import JSONResponse, Response
from starlette.routing import Route

# What the last /watch request received, for the client that went away to ask about.
watched = {"messages": [], "done": asyncio.Event()}


async def messages(request):
    """Every message up to the end of the body: sizes, more_body flags and a digest."""
    seen, digest, total = [], hashlib.sha256(), 0
    while True:
        message = await request.receive()
        if message["type"] != "http.request":
            seen.append([message["type"]])
            break
        digest.update(message["body"])
        total += len(message["body"])
        seen.append([len(message["body"]), message["more_body"]])
        if not message["more_body"]:
            break
    return JSONResponse({"messages": seen, "total": total, "sha256": digest.hexdigest()})


async def slow(request):
    """Reads slowly and keeps nothing."""
    delay = float(request.query_params.get("delay", "0"))
    total = count = 0
    while True:
        message = await request.receive()
        if message["type"] != "http.request":
            return JSONResponse({"disconnected": True, "total": total}, status_code=499)
        total += len(message["body"])
        count += 1
        if delay and count % 64 == 0:
            await asyncio.sleep(delay)
        if not message["more_body"]:
            return JSONResponse({"total": total, "messages": count})


async def ignore(request):
    """Answers without reading the body."""
    return Response(b"ignored", media_type="text/plain")


async def watch(request):
    """Reads until the body ends or the client goes, recording each message type."""
    watched["messages"] = []
    watched["done"] = asyncio.Event()
    try:
        while True:
            message = await request.receive()
            watched["messages"].append(message["type"])
            if message["type"] != "http.request" or not message["more_body"]:
                break
    finally:
        watched["done"].set()
    return Response(b"done")


class Early:
    """Starts its response before reading the body, then reports what it read (raw ASGI)."""

    async def __call__(self, scope, receive, send):
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"text/plain")]})
        await send({"type": "http.response.body", "body": b"started\n", "more_body": True})
        total = 0
        while True:
            message = await receive()
            if message["type"] != "http.request":
                outcome = message["type"]
                break
            total += len(message["body"])
            if not message["more_body"]:
                outcome = "complete"
                break
        await send({"type": "http.response.body", "body": f"{outcome} {total}".encode()})


async def last_watch(request):
    await asyncio.wait_for(watched["done"].wait(), 10)
    return JSONResponse(watched["messages"])


async def echo(request):
    return Response(await request.body(), media_type="application/octet-stream")


async def _await(receive):
    return await receive()


# The ways applications and libraries wait for receive()'s result.
WAYS = {
    "await": _await,
    "wait_for": lambda receive: asyncio.wait_for(receive(), 5),
    "ensure_future": lambda receive: asyncio.ensure_future(receive()),
    "gather": lambda receive: asyncio.gather(receive()),
    "create_task": lambda receive: asyncio.get_running_loop().create_task(_await(receive)),
}


async def ways(request):
    """The first message, received the way the query names, then the rest of the body."""
    way = request.query_params["way"]
    first = await WAYS[way](request.receive)
    if isinstance(first, list):
        (first,) = first
    body = first["body"]
    more = first["more_body"]
    while more:
        message = await request.receive()
        body += message["body"]
        more = message["more_body"]
    return JSONResponse({"type": first["type"], "sha256": hashlib.sha256(body).hexdigest()})


async def tamper(request):
    """What receive() gave, before this application changes that message in place."""
    message = await request.receive()
    seen = {"type": message["type"], "body": message["body"].decode(),
            "more_body": message["more_body"], "keys": sorted(message)}
    message["body"] = b"changed"
    message["more_body"] = True
    message["extra"] = 1
    return JSONResponse(seen)


app = Starlette(routes=[
    Route("/tamper", tamper, methods=["GET", "POST"]),
    Route("/ways", ways, methods=["POST"]),
    Route("/messages", messages, methods=["POST", "PUT"]),
    Route("/slow", slow, methods=["POST"]),
    Route("/ignore", ignore, methods=["POST"]),
    Route("/watch", watch, methods=["POST"]),
    Route("/watch", last_watch, methods=["GET"]),
    Route("/echo", echo, methods=["POST"]),
    Route("/early", Early(), methods=["POST"]),
])
