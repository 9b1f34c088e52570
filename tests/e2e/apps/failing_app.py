"""A raw ASGI application that fails at each point of a response."""

import asyncio


async def app(scope, receive, send):
    if scope["type"] == "websocket":
        await receive()  # the connect message
        if scope["path"] == "/ws/after-accept":
            await send({"type": "websocket.accept"})
            raise RuntimeError("boom after the accept")
        raise RuntimeError("boom before the accept")
    if scope["type"] != "http":
        return
    path = scope["path"]
    if path == "/before-start":
        raise RuntimeError("boom before the start")
    if path == "/no-start":
        return
    if path == "/system-exit":
        raise SystemExit(3)
    if path == "/mid-chunked":
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"first part", "more_body": True})
        raise RuntimeError("boom in a chunked body")
    if path == "/mid-length":
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-length", b"100")]})
        await send({"type": "http.response.body", "body": b"first part", "more_body": True})
        raise RuntimeError("boom in a sized body")
    if path == "/after-body":
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"whole"})
        raise RuntimeError("boom after the body")
    if path == "/unfinished":
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"first part", "more_body": True})
        return
    if path == "/unfinished-length":
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-length", b"100")]})
        await send({"type": "http.response.body", "body": b"first part", "more_body": True})
        return
    if path == "/stalled":
        # Streams to a client that does not read, and gives up once a send has to wait.
        await send({"type": "http.response.start", "status": 200, "headers": []})
        chunk, sent = b"x" * 65536, 0
        while True:
            accepted = send({"type": "http.response.body", "body": chunk, "more_body": True})
            sent += len(chunk)
            try:
                await asyncio.wait_for(accepted, 1.0)
            except asyncio.TimeoutError:
                raise RuntimeError(f"boom: the client stalled, {sent} bytes sent") from None
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": b"fine"})
