"""A FastAPI app whose JSON answers are rendered by QuarnJSONResponse under Quarn and by
Starlette's JSONResponse under uvicorn (COMPAT_JSON_PEER names the peer): clients must not
see a difference."""

import datetime
import decimal
import enum
import os
import uuid
from typing import Optional

from fastapi import FastAPI
from pydantic import BaseModel
from starlette.responses import JSONResponse

if os.environ.get("COMPAT_JSON_PEER") == "quarn":
    from quarn import QuarnJSONResponse as Rendering
else:
    Rendering = JSONResponse

app = FastAPI(default_response_class=Rendering)


class Kind(str, enum.Enum):
    BOLT = "bolt"


class Part(BaseModel):
    id: int
    name: str
    price: float
    kind: Kind = Kind.BOLT
    note: Optional[str] = None
    made: datetime.datetime = datetime.datetime(2024, 5, 6, 7, 8, 9, 123456)
    ref: uuid.UUID = uuid.UUID(int=42)
    cost: decimal.Decimal = decimal.Decimal("10.50")
    stock: dict[int, int] = {}


@app.get("/parts/{n}", response_model=list[Part])
async def parts(n: int):
    return [Part(id=i, name=f"part ü{i}\u2028", price=i / 7) for i in range(n)]


@app.get("/stock", response_model=Part)
async def stock():
    return Part(id=1, name="keyed by int", price=1.0, stock={7: 14})


@app.get("/values")
async def values():
    return {"text": "quote\" \\ \n\t\x01 é 日本 🎉", "ints": [0, -1, 2**63, 2**64 - 1, -(2**63)],
            "floats": [0.1 + 0.2, 1e16, 1e-5, -0.0, 5e-324], "flags": [True, False, None],
            "nested": {"a": [{"b": []}]}, "set": {3}}


@app.get("/big-int")
async def big_int():
    return {"n": [2**80, -(2**64)]}


@app.get("/not-a-number")
async def not_a_number():
    return {"x": float("nan")}


@app.post("/created", status_code=201)
async def created(body: dict):
    return body


@app.get("/per-route", response_class=Rendering)
async def per_route():
    return ["per", "route"]


@app.get("/direct")
async def direct():
    return Rendering({"direct": 1}, status_code=202, headers={"x-extra": "1"})


@app.api_route("/with-head", methods=["GET", "HEAD"])
async def with_head():
    return {"length": "told without a body"}
