"""A JSON API called from a browser front end on another origin."""

from fastapi import FastAPI
from fastapi.middleware.cors import CORSMiddleware

app = FastAPI()
app.add_middleware(
    CORSMiddleware,
    allow_origins=["https://front.example"],
    allow_methods=["GET", "POST", "PUT"],
    allow_headers=["content-type", "x-token"],
    allow_credentials=True,
    expose_headers=["x-total"],
)


@app.get("/api/items")
async def items():
    return [{"id": 1}, {"id": 2}]


@app.put("/api/items/{item_id}")
async def put_item(item_id: int, body: dict):
    return {"id": item_id, **body}
