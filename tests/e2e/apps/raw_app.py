"""A raw ASGI application: failures and responses FastAPI would shape itself."""

import asyncio


async def app(scope, receive, send):
    if scope["type"] != "http":
        return  # no lifespan here
    path = scope["path"][1:]
    if path == "boom":
        raise RuntimeError("boom before the response start")
    if path == "noreply":
        return
    if path == "stall":
        await asyncio.Event().wait()
    if path == "status99":
        await send({"type": "http.response.start", "status": 99, "headers": []})
        await send({"type": "http.response.body", "body": b""})
        return
    if path.startswith("status/"):
        await send({"type": "http.response.start", "status": int(path[7:]), "headers": []})
        await send({"type": "http.response.body", "body": b""})
        return
    if path == "chunks":
        await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
        for part in (b"one ", b"two ", b"three "):
            await send({"type": "http.response.body", "body": part, "more_body": True})
        await send({"type": "http.response.body", "body": b"four", "more_body": False})
        return
    body = repr(sorted({"path": path}.items())).encode()
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": body})
