"""Routes with methods beyond the usual ones, as cache purgers and WebDAV clients send them."""

from fastapi import FastAPI, Request

app = FastAPI()


@app.api_route("/resource", methods=["GET", "PURGE"])
async def resource(request: Request):
    return {"method": request.method}


@app.get("/only-get")
async def only_get(request: Request):
    return {"method": request.method}
