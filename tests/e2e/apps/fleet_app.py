"""A plain ASGI application for running a fleet of workers: it says which process and which
version of the code answer (the version is read from the file QUARN_TEST_VERSION names when
the application loads), and can block its event loop or keep it busy."""

import asyncio
import json
import os
import time

VERSION_FILE = os.environ.get("QUARN_TEST_VERSION")
VERSION = open(VERSION_FILE).read().strip() if VERSION_FILE else "1"


def block_the_loop():
    # A blocking call in an async handler: the loop stops turning.
    time.sleep(3600)


async def keep_busy(seconds):
    # Busy, but the loop turns between slices of work.
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        stop = time.monotonic() + 0.05
        while time.monotonic() < stop:
            pass
        await asyncio.sleep(0)


async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    path = scope["path"]
    if path == "/block":
        block_the_loop()
    elif path.startswith("/busy/"):
        await keep_busy(float(path.rsplit("/", 1)[1]))
    body = json.dumps({"pid": os.getpid(), "version": VERSION}).encode()
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"application/json")]})
    await send({"type": "http.response.body", "body": body})
