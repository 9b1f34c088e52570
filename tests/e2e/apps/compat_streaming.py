"""Streamed downloads (one fails half-way) and a streamed upload counter."""

import asyncio

from fastapi import FastAPI, Request
from fastapi.responses import JSONResponse, StreamingResponse

app = FastAPI()


async def lines(n, fail_at=None):
    for i in range(n):
        if i == fail_at:
            raise RuntimeError("the export source went away")
        yield f"line {i}\n".encode()
        if i % 50 == 0:
            await asyncio.sleep(0)


@app.get("/export")
async def export(n: int = 200):
    return StreamingResponse(lines(n), media_type="text/csv")


@app.get("/export-broken")
async def export_broken():
    return StreamingResponse(lines(200, fail_at=100), media_type="text/csv")


@app.post("/upload")
async def upload(request: Request):
    total = 0
    async for chunk in request.stream():
        total += len(chunk)
    return {"total": total}


@app.post("/members-only")
async def members_only():
    # Answers without reading the upload: a client that asked to continue never sends it.
    return JSONResponse({"detail": "log in first"}, status_code=401)
