"""A raw ASGI application that answers with the scope's client, scheme and root_path."""

import json


async def app(scope, receive, send):
    if scope["type"] != "http":
        return  # no lifespan here
    view = {"client": scope.get("client"), "scheme": scope["scheme"],
            "root_path": scope["root_path"]}
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"application/json")]})
    await send({"type": "http.response.body", "body": json.dumps(view).encode()})
