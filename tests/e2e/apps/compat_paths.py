"""Path convertors, percent-encoded parameters, repeated query keys and slash redirects."""

import uuid
from typing import List

from fastapi import FastAPI, Query, Request

app = FastAPI()


@app.get("/users/{id:int}")
async def user(id: int):
    return {"id": id, "type": type(id).__name__}


@app.get("/ratio/{x:float}")
async def ratio(x: float):
    return {"x": x}


@app.get("/objects/{u:uuid}")
async def obj(u: uuid.UUID):
    return {"u": str(u)}


@app.get("/files/{p:path}")
async def files(p: str):
    return {"p": p}


@app.get("/names/{name}")
async def names(name: str, request: Request):
    raw_path = request.scope.get("raw_path")
    return {"name": name, "path": request.url.path, "raw_path": raw_path and raw_path.decode("latin-1")}


@app.get("/search")
async def search(request: Request, tag: List[str] = Query(default=[])):
    return {"tag": tag, "query": request.url.query, "items": sorted(request.query_params.multi_items())}


@app.get("/items/")
async def items():
    return ["a", "b"]
