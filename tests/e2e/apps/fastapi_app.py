"""A FastAPI application exercising what the engine must carry."""

import asyncio

from fastapi import FastAPI, Request
from fastapi.responses import Response, StreamingResponse
from starlette.routing import Mount

import raw_app

app = FastAPI()

# App-wide asyncio objects, as real applications keep them: they belong to one loop.
lock = asyncio.Lock()
semaphore = asyncio.Semaphore(8)


class SharedClient:
    """Stands in for an app-wide async HTTP or database client."""

    def __init__(self):
        self.queue = asyncio.Queue()
        self.calls = 0

    async def call(self):
        await self.queue.put(1)
        await asyncio.sleep(0)
        await self.queue.get()
        self.calls += 1
        return self.calls


client = SharedClient()


@app.get("/json")
async def json_route():
    return {"hello": "world"}


@app.get("/items/{item_id}")
async def item(item_id: int, q: str | None = None):
    return {"item_id": item_id, "q": q}


@app.post("/echo")
async def echo(request: Request):
    body = await request.body()
    return Response(content=body, media_type="application/octet-stream")


@app.get("/stream")
async def stream(n: int = 1000, size: int = 0):
    async def chunks():
        for i in range(n):
            yield (f"{i}\n" if size == 0 else "x" * size)

    return StreamingResponse(chunks(), media_type="text/plain")


@app.get("/shared")
async def shared():
    async with lock:
        await asyncio.sleep(0.001)
    async with semaphore:
        calls = await client.call()
    return {"calls": calls}


@app.get("/sleep")
async def sleep(ms: int):
    await asyncio.sleep(ms / 1000)
    return {"slept": ms}


app.router.routes.append(Mount("/raw", app=raw_app.app))


@app.get("/thread")
async def thread_names():
    import threading

    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
        native = f.read().strip()
    return {"python": threading.current_thread().name, "native": native}
