"""A raw ASGI application whose answers the access log describes.

    /text?size=N        N bytes, with a content-length
    /chunked?parts=K&size=N   K chunks of N bytes, without one
    /file?path=P        the file at P, sent with http.response.pathsend
    /made-id            a response carrying an X-Request-ID of the application's
    /status?code=N      an empty response with that status
    /boom               raises before the response starts
    /ws                 a WebSocket session: accepted, then closed
"""

import os
from urllib.parse import parse_qs


async def app(scope, receive, send):
    if scope["type"] == "websocket":
        await receive()
        await send({"type": "websocket.accept"})
        await send({"type": "websocket.close", "code": 1000})
        return
    if scope["type"] != "http":
        return
    query = {k: v[0] for k, v in parse_qs(scope["query_string"].decode()).items()}
    path = scope["path"]
    headers = [(b"content-type", b"text/plain")]
    if path == "/boom":
        raise RuntimeError("boom before the start")
    if path == "/text":
        body = b"x" * int(query.get("size", "0"))
        headers.append((b"content-length", str(len(body)).encode()))
        await send({"type": "http.response.start", "status": 200, "headers": headers})
        await send({"type": "http.response.body", "body": body})
    elif path == "/chunked":
        await send({"type": "http.response.start", "status": 200, "headers": headers})
        for _ in range(int(query["parts"])):
            await send({"type": "http.response.body", "body": b"y" * int(query["size"]),
                        "more_body": True})
        await send({"type": "http.response.body", "body": b""})
    elif path == "/file":
        size = os.path.getsize(query["path"])
        headers.append((b"content-length", str(size).encode()))
        await send({"type": "http.response.start", "status": 200, "headers": headers})
        await send({"type": "http.response.pathsend", "path": query["path"]})
    elif path == "/made-id":
        headers.append((b"x-request-id", b"made-by-the-app"))
        await send({"type": "http.response.start", "status": 200, "headers": headers})
        await send({"type": "http.response.body", "body": b"ok"})
    else:
        status = int(query.get("code", "404"))
        await send({"type": "http.response.start", "status": status, "headers": headers})
        await send({"type": "http.response.body", "body": b""})
