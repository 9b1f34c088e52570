"""Startup and shutdown handlers that own app state; shutdown leaves a mark in a file."""

import asyncio
import os

from fastapi import FastAPI

app = FastAPI()
MARKS = os.environ.get("COMPAT_MARKS")


def mark(text):
    if MARKS:
        with open(MARKS, "a") as f:
            f.write(text + "\n")


@app.on_event("startup")
async def startup():
    app.state.pool = {"connected": True, "size": 4}
    mark("startup")


@app.on_event("shutdown")
async def shutdown():
    app.state.pool["connected"] = False
    mark("shutdown")


@app.get("/pool")
async def pool():
    return app.state.pool


@app.get("/slow")
async def slow():
    mark("slow started")
    await asyncio.sleep(1.0)
    return {"slow": "done"}
