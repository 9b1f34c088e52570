"""An application with its own error pages and validation answers."""

from fastapi import FastAPI, HTTPException
from fastapi.exceptions import RequestValidationError
from fastapi.responses import HTMLResponse, JSONResponse
from starlette.exceptions import HTTPException as StarletteHTTPException

app = FastAPI()


@app.exception_handler(404)
async def not_found(request, exc):
    return HTMLResponse(f"<h1>Nothing at {request.url.path}</h1>", status_code=404)


@app.exception_handler(StarletteHTTPException)
async def http_error(request, exc):
    return JSONResponse({"error": exc.detail, "status": exc.status_code},
                        status_code=exc.status_code, headers=exc.headers)


@app.exception_handler(RequestValidationError)
async def invalid(request, exc):
    return JSONResponse({"invalid": [e["loc"][-1] for e in exc.errors()]}, status_code=400)


@app.get("/page")
async def page():
    return {"page": 1}


@app.get("/teapot")
async def teapot():
    raise HTTPException(status_code=418, detail="short and stout", headers={"x-pot": "tea"})


@app.get("/missing")
async def missing():
    raise HTTPException(status_code=404, detail="no such thing")


@app.get("/square/{n}")
async def square(n: int):
    return {"square": n * n}
