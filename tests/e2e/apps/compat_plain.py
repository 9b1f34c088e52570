"""A plain FastAPI app: a failing route, uncommon statuses and a POST-only route."""

from fastapi import FastAPI, Response

app = FastAPI()


class LedgerError(Exception):
    pass


@app.get("/boom")
async def boom():
    raise LedgerError("ledger 42 is locked")


@app.get("/status/{code}")
async def status(code: int):
    return Response(f"status {code}", status_code=code, media_type="text/plain")


@app.post("/orders", status_code=201)
async def create_order(order: dict):
    return {"created": order}


@app.get("/orders")
async def list_orders():
    return []
