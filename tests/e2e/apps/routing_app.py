"""Applications whose answers depend on which requests reach them."""

from fastapi import FastAPI, HTTPException, Request
from fastapi.middleware.cors import CORSMiddleware
from fastapi.responses import JSONResponse, PlainTextResponse
from starlette.applications import Starlette
from starlette.exceptions import HTTPException as StarletteHTTPException
from starlette.routing import Mount, Route


async def scope_echo(scope, receive, send):
    """A raw ASGI app reporting the paths it was given."""
    body = repr({k: scope.get(k) for k in ("path", "raw_path", "root_path", "method")}).encode()
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": body})


def paths_app():
    app = FastAPI()

    @app.get("/json")
    async def json_route():
        return {"hello": "world"}

    @app.post("/submit")
    async def submit():
        return {"ok": True}

    @app.api_route("/any", methods=["GET", "PURGE"])
    async def any_method(request: Request):
        return {"method": request.method}

    @app.get("/items/{item}")
    async def item(item: str, request: Request):
        return {"item": item, "path": request.url.path, "raw": request.scope["raw_path"].decode()}

    @app.get("/files/{file_path:path}")
    async def files(file_path: str):
        return {"file_path": file_path}

    @app.get("/café")
    async def cafe():
        return {"cafe": True}

    app.mount("/raw", scope_echo)
    return app


app = paths_app()


cors_app = FastAPI()
cors_app.add_middleware(CORSMiddleware, allow_origins=["https://front.example"],
                        allow_methods=["GET", "POST"], allow_headers=["x-token"])


@cors_app.get("/data")
async def data():
    return {"data": 1}


custom_404_app = FastAPI()


@custom_404_app.exception_handler(StarletteHTTPException)
async def custom_http_error(request, exc):
    return PlainTextResponse(f"custom {exc.status_code}", status_code=exc.status_code)


@custom_404_app.get("/here")
async def here():
    return {"here": True}


own_hello_app = FastAPI()


@own_hello_app.get("/api/v1/{name}")
async def own_hello(name: str):
    return {"own": name}


async def homepage(request):
    return PlainTextResponse("home")


starlette_app = Starlette(routes=[Route("/", homepage)])


mid_segment_app = FastAPI()


@mid_segment_app.get("/docs/{name}.txt")
async def doc(name: str):
    return {"name": name}
