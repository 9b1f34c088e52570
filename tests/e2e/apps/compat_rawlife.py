"""A raw ASGI app that reads the first message before it looks at the scope type."""


async def app(scope, receive, send):
    message = await receive()
    if scope["type"] == "lifespan":
        if message["type"] == "lifespan.startup":
            raise RuntimeError("this app does not do lifespan")
        return
    body = f"{scope['type']} {message['type']}".encode()
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"text/plain"), (b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})
