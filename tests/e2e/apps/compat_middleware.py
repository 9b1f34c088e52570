"""An application behind GZip, a trusted-host check and its own timing middleware."""

from fastapi import FastAPI, Request
from fastapi.middleware.gzip import GZipMiddleware
from fastapi.middleware.trustedhost import TrustedHostMiddleware
from fastapi.responses import PlainTextResponse

app = FastAPI()
app.add_middleware(GZipMiddleware, minimum_size=500)
app.add_middleware(TrustedHostMiddleware, allowed_hosts=["127.0.0.1", "localhost", "*.example.com"])


@app.middleware("http")
async def tag(request: Request, call_next):
    response = await call_next(request)
    response.headers["x-app"] = "compat"
    response.headers["x-path"] = request.url.path
    return response


@app.get("/big")
async def big():
    return PlainTextResponse("All work and no play makes Jack a dull boy.\n" * 400)


@app.get("/small")
async def small():
    return {"small": True}
