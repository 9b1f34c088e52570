"""A raw ASGI application that answers with files through http.response.pathsend.

    /send?path=P[&status=N][&length=N|none][&before=TEXT]

sends a head with content-length N (by default the file's size, "none" for no length),
then TEXT as a first body part when given, then the file at P. A send that raises is
printed as "SEND-ERROR <type>: <text>" and raised again. /extensions answers with the
scope's extensions as JSON."""

import json
import os
import sys
from urllib.parse import parse_qs


async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    if scope["path"] == "/extensions":
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"application/json")]})
        await send({"type": "http.response.body",
                    "body": json.dumps(scope.get("extensions")).encode()})
        return
    query = {k: v[0] for k, v in parse_qs(scope["query_string"].decode()).items()}
    path = query["path"]
    before = query.get("before", "").encode()
    length = query.get("length")
    if length is None:
        try:
            length = str(len(before) + os.stat(path).st_size)
        except OSError:
            length = "0"
    headers = [(b"content-type", b"application/octet-stream")]
    if length != "none":
        headers.append((b"content-length", length.encode()))
    await send({"type": "http.response.start", "status": int(query.get("status", "200")),
                "headers": headers})
    if before:
        await send({"type": "http.response.body", "body": before, "more_body": True})
    try:
        await send({"type": "http.response.pathsend", "path": path})
    except Exception as e:
        print(f"SEND-ERROR {type(e).__name__}: {e}", flush=True)
        sys.stdout.flush()
        raise
