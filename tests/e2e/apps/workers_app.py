"""A FastAPI application that says which process answers, and records its startup and
shutdown per process in the file QUARN_TEST_MARKER names."""

import asyncio
import os

from fastapi import FastAPI

MARKER = os.environ.get("QUARN_TEST_MARKER", "/tmp/quarn-workers-marker")

app = FastAPI()


def record(event):
    with open(MARKER, "a") as f:
        f.write(f"{event} {os.getpid()}\n")


@app.on_event("startup")
async def startup():
    record("startup")


@app.on_event("shutdown")
async def shutdown():
    record("shutdown")


@app.get("/pid")
async def pid():
    return {"pid": os.getpid()}


@app.get("/slow")
async def slow():
    record("slow")
    await asyncio.sleep(60)
    return {"pid": os.getpid()}
