"""What quarn._routes reads from an application: the routes it gives the engine, and whether
the engine may answer paths no route matches (and GET /api/v1/hello) itself."""

import pytest

pytest.importorskip("fastapi")  # not on the path of the other interpreters the suite runs under

from fastapi import FastAPI  # noqa: E402
from fastapi.middleware.cors import CORSMiddleware  # noqa: E402
from fastapi.responses import PlainTextResponse  # noqa: E402
from starlette.applications import Starlette  # noqa: E402
from starlette.endpoints import HTTPEndpoint  # noqa: E402
from starlette.exceptions import HTTPException  # noqa: E402
from starlette.routing import Host, Mount, Route, WebSocketRoute  # noqa: E402

from quarn._quarn_engine import QuarnEngine  # noqa: E402
from quarn._routes import METHODS, install_routes  # noqa: E402


class Recorder:
    """Takes the calls install_routes makes on an engine."""

    def __init__(self):
        self.routes = []
        self.routing = None

    def add_route(self, method, path):
        self.routes.append((method, path))

    def configure(self, **routing):
        self.routing = routing


def install(app, **options):
    recorder = Recorder()
    install_routes(recorder, app, **options)
    # The engine takes every route given, methods outside the nine included.
    engine = QuarnEngine()
    install_routes(engine, app, **options)
    assert engine.route_count == 1 + len(recorder.routes)
    return recorder


async def plain(scope, receive, send):
    pass


def fastapi_app(*customise):
    app = FastAPI(openapi_url=None, docs_url=None, redoc_url=None)

    @app.get("/items/{item_id}")
    async def item(item_id: int):
        return {}

    for change in customise:
        change(app)
    return app


async def not_found(request, exc):
    return PlainTextResponse("gone", status_code=404)


async def own_http_error(request, exc):
    return PlainTextResponse("own", status_code=exc.status_code)


def add_route(path):
    return lambda app: app.router.routes.append(Route(path, plain))


def own_default(app):
    app.router.default = plain


STOCK = {"native_404": True, "greeting": True, "routing_reason": ""}


@pytest.mark.parametrize("app, reason", [
    (fastapi_app(), ""),
    (fastapi_app(lambda app: app.add_middleware(CORSMiddleware)), "it has middleware of its own"),
    (fastapi_app(lambda app: app.add_exception_handler(404, not_found)), "it has a 404 handler"),
    (fastapi_app(lambda app: app.add_exception_handler(HTTPException, own_http_error)),
     "it has an HTTPException handler"),
    (fastapi_app(own_default), "its router has a default of its own"),
    (fastapi_app(lambda app: app.router.routes.append(Host("api.example", plain))),
     "it has a route of class Host"),
    (fastapi_app(add_route("/docs/{name}.txt")),
     'the route tree cannot follow the path "/docs/{name}.txt"'),
    (fastapi_app(add_route("/v{version}/x")), 'the route tree cannot follow the path "/v{version}/x"'),
    (Starlette(routes=[Route("/", plain)]),
     "it is not a FastAPI application, whose 404 answer the engine gives"),
], ids=["stock", "middleware", "404-handler", "http-exception-handler", "router-default", "host",
        "mid-segment", "prefix-segment", "starlette"])
def test_the_engine_answers_unmatched_paths_only_for_fastapis_stock_404(app, reason):
    routing = install(app).routing
    assert routing == (STOCK if not reason else
                       {"native_404": False, "greeting": False, "routing_reason": reason})


def test_each_kind_of_route_gives_the_tree_its_paths_and_methods():
    class Items(HTTPEndpoint):
        async def get(self, request):
            pass

    app = fastapi_app(lambda app: app.router.routes.extend([
        Route("/purge", plain, methods=["PURGE"]),
        Route("/items", Items),
        WebSocketRoute("/ws", plain),
        Mount("/static", plain),
    ]))
    got = install(app)
    assert got.routing == STOCK
    expected = [
        ("GET", "/items/{item_id}"),
        ("GET", "/purge"),  # outside the nine: its requests reach the application under GET
        *[(m, "/items") for m in METHODS],
        ("GET", "/ws"),
        *[(m, p) for m in METHODS for p in ("/static", "/static/{path:path}")],
    ]
    assert sorted(got.routes) == sorted(expected)


def test_an_application_without_routes_gets_every_path_unless_told_otherwise():
    assert install(plain).routes == [(m, p) for m in METHODS for p in ("/", "/{path:path}")]
    assert install(plain).routing is None  # the engine's own: 404 for what no route takes
    quiet = install(plain, every_path=False)
    assert (quiet.routes, quiet.routing) == ([], None)


def test_a_wrapper_is_read_through_its_fastapi_attribute():
    class Wrapper:
        def __init__(self, app):
            self.fastapi = app

    got = install(Wrapper(fastapi_app()))
    assert (got.routes, got.routing) == ([("GET", "/items/{item_id}")], STOCK)
