"""The application's routes, read into the engine's route tree, and which requests the engine
may answer without the application: the one place that looks into Starlette's and FastAPI's
objects. The engine answers natively only what the application would answer the same way."""

# The methods the engine's router knows. An endpoint class, a mount or a plain ASGI callable
# takes them all (and answers 405 itself where it must).
METHODS = ("GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "TRACE", "CONNECT")

_STOCK_CONVERTORS = ("str", "int", "float", "uuid", "path")
_ABSENT = object()


def install_routes(engine, app, every_path=True):
    """Adds the routes `app` lists to `engine` and sets its routing. An application that
    lists no routes gets every path when `every_path`, else only the routes added already."""
    target = getattr(app, "fastapi", app)
    routes = getattr(target, "routes", _ABSENT)
    if routes is _ABSENT:
        if every_path:
            # A plain ASGI callable lists no routes: every path is its own.
            for method in METHODS:
                engine.add_route(method, "/")
                engine.add_route(method, "/{path:path}")
        return
    listed, why = _read(routes)
    if not why:
        why = _own_unmatched_answer(target)
    for method, path in listed:
        # A method outside the nine still puts its path in the tree, so that its requests
        # reach the application; under GET, whose requests the application then answers.
        engine.add_route(method if method in METHODS else "GET", path)
    # The greeting only where the application would answer its path with the stock 404
    # that the engine gives (the engine leaves it out where a route takes the path): an
    # application with middleware (hosts, CORS, authentication) or a 404 of its own must
    # see the request.
    engine.configure(native_404=not why, greeting=not why, routing_reason=why)


def _read(routes):
    """[(method, path)] in the application's order, and why the route tree cannot answer
    for the application ("" when it can)."""
    from starlette.routing import Mount, Route, WebSocketRoute

    listed = []
    why = ""
    for route in routes:
        if isinstance(route, Route):
            # None: an endpoint class or ASGI app, which takes every method.
            methods = METHODS if route.methods is None else [m.upper() for m in route.methods]
            paths = [route.path]
        elif isinstance(route, WebSocketRoute):
            methods, paths = ["GET"], [route.path]
        elif isinstance(route, Mount):
            methods, paths = METHODS, [route.path, route.path.rstrip("/") + "/{path:path}"]
        else:
            # Host routes and routes of the application's own classes match what they like.
            why = why or f"it has a route of class {type(route).__name__}"
            continue
        for method in methods:
            for path in paths:
                if not why and not _tree_covers(path):
                    why = f'the route tree cannot follow the path "{path}"'
                listed.append((method, path))
    return listed, why


def _tree_covers(pattern):
    """Whether the route tree matches at least every path the application's router matches
    for `pattern`: parameters that fill whole segments, with the stock convertors. A parameter
    inside a segment ("{name}.txt") or a custom convertor would make the tree miss paths
    the application serves."""
    pos = 0
    while (pos := pattern.find("{", pos)) != -1:
        close = pattern.find("}", pos)
        if close == -1:
            return False
        if pos > 0 and pattern[pos - 1] != "/":
            return False
        if close + 1 < len(pattern) and pattern[close + 1] != "/":
            return False
        _, colon, convertor = pattern[pos + 1:close].partition(":")
        if colon and convertor not in _STOCK_CONVERTORS:
            return False
        pos = close + 1
    return True


def _own_unmatched_answer(app):
    """Why `app` may answer a path no route matches otherwise than FastAPI's stock
    {"detail":"Not Found"}: "" when it cannot."""
    try:
        from fastapi import FastAPI
    except ImportError:
        FastAPI = None
    if FastAPI is None or not isinstance(app, FastAPI):
        return "it is not a FastAPI application, whose 404 answer the engine gives"
    try:
        from fastapi.exception_handlers import http_exception_handler
        from starlette.exceptions import HTTPException
        from starlette.routing import Router
    except ImportError:
        return "its framework is not the one the engine knows"
    if len(app.user_middleware) > 0:
        return "it has middleware of its own"
    handlers = app.exception_handlers
    if not isinstance(handlers, dict):
        return "its exception handlers are not a dict"
    for key, handler in handlers.items():
        if isinstance(key, int) and key == 404:
            return "it has a 404 handler"
        if key is HTTPException and handler is not http_exception_handler:
            return "it has an HTTPException handler"
    fallback = getattr(getattr(app, "router", None), "default", None)
    if getattr(fallback, "__func__", None) is not Router.not_found:
        return "its router has a default of its own"
    return ""
