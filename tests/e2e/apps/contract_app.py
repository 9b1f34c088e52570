"""Applications written as current Starlette and FastAPI documentation teaches them."""

import contextlib

from fastapi import FastAPI
from fastapi.middleware.trustedhost import TrustedHostMiddleware
from starlette.applications import Starlette
from starlette.responses import JSONResponse, PlainTextResponse
from starlette.routing import Route, WebSocketRoute


@contextlib.asynccontextmanager
async def lifespan(app):
    yield {"pool": ["connection"], "name": "from lifespan"}


async def show_state(request):
    seen = JSONResponse({"pool": request.state.pool, "name": request.state.name})
    # A request changing its state must not change the next request's.
    request.state.name = "changed by a request"
    request.state.pool.append("shared")  # a shallow copy: the objects themselves are shared
    return seen


async def state_socket(websocket):
    await websocket.accept()
    await websocket.send_json({"name": websocket.state.name})
    await websocket.close()


state_app = Starlette(lifespan=lifespan, routes=[Route("/state", show_state),
                                                 WebSocketRoute("/ws", state_socket)])


async def params(request):
    return JSONResponse({"params": request.path_params, "route": request.scope["endpoint"].__name__,
                         "url": str(request.url_for(request.scope["endpoint"].__name__, **request.path_params))})


async def billing(request):
    return await params(request)


async def section(request):
    return await params(request)


async def by_id(request):
    return await params(request)


async def by_slug(request):
    return await params(request)


params_app = Starlette(routes=[
    Route("/orgs/{org}/billing", billing, name="billing"),
    Route("/orgs/{slug}/{section}", section, name="section"),
    Route("/things/{id:int}", by_id, name="by_id"),
    Route("/things/{slug}", by_slug, name="by_slug"),
])

# The stock 404: the engine may answer unmatched paths, and the built-in greeting.
stock_fastapi = FastAPI()


@stock_fastapi.get("/items")
async def items():
    return {"items": []}


# Middleware of its own: every request, the greeting's path too, is the application's.
guarded_fastapi = FastAPI()
guarded_fastapi.add_middleware(TrustedHostMiddleware, allowed_hosts=["example.com"])


@guarded_fastapi.get("/items")
async def guarded_items():
    return {"items": []}


async def unread_body(scope, receive, send):
    """Answers without reading the request body."""
    if scope["type"] != "http":
        return
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-length", b"2")]})
    await send({"type": "http.response.body", "body": b"ok"})


def text(request):
    return PlainTextResponse("ok")
