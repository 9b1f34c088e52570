"""A raw ASGI application that answers with the scope it was given, as JSON."""

import json


async def app(scope, receive, send):
    if scope["type"] != "http":
        return  # no lifespan here
    first = await receive()
    view = {
        "keys": list(scope),
        "type": scope["type"],
        "asgi": scope["asgi"],
        "http_version": scope["http_version"],
        "method": scope.get("method"),
        "scheme": scope["scheme"],
        "path": scope["path"],
        "raw_path": scope["raw_path"].decode("latin-1"),
        "query_string": scope["query_string"].decode("latin-1"),
        "root_path": scope["root_path"],
        "headers": [[n.decode("latin-1"), v.decode("latin-1")] for n, v in scope["headers"]],
        "header_types": sorted({type(n).__name__ + "/" + type(v).__name__ for n, v in scope["headers"]}),
        "headers_are_tuples": all(type(h) is tuple for h in scope["headers"]),
        "server": list(scope["server"]) if "server" in scope else None,
        "client": list(scope["client"]) if "client" in scope else None,
        "state": scope["state"],
        "extensions": scope.get("extensions"),
        "first": {**first, "body": first["body"].decode("latin-1")},
    }
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"application/json"), (b"X-Case", b"Kept")]})
    await send({"type": "http.response.body", "body": json.dumps(view).encode()})
