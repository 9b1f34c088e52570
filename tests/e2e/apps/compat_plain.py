"""A plain FastAPI app: a failing route, uncommon statuses, a POST-only route and a look at
how the running loop schedules callbacks."""

import asyncio
import contextvars

from fastapi import FastAPI, Response

app = FastAPI()


class LedgerError(Exception):
    pass


@app.get("/boom")
async def boom():
    raise LedgerError("ledger 42 is locked")


@app.get("/status/{code}")
async def status(code: int):
    return Response(f"status {code}", status_code=code, media_type="text/plain")


@app.post("/orders", status_code=201)
async def create_order(order: dict):
    return {"created": order}


@app.get("/orders")
async def list_orders():
    return []


var = contextvars.ContextVar("var", default="unset")


@app.get("/loop")
async def loop_scheduling():
    """call_soon as the application sees it: order, arguments, contexts, cancelling, errors
    and debug mode."""
    loop = asyncio.get_running_loop()
    task = asyncio.current_task()
    # What an earlier request set must not show through: each request has its own context.
    first = {"var-at-start": var.get(), "task": task is not None and task.get_name()[:5]}
    seen = []

    def note(tag, *rest):
        seen.append([tag, var.get(), *rest])

    var.set("request")
    given = contextvars.copy_context()
    given.run(var.set, "given")
    done = loop.create_future()
    plain = loop.call_soon(note, "plain", 1, 2)
    loop.call_soon(note, "given", context=given)
    dropped = loop.call_soon(note, "dropped")
    dropped.cancel()
    var.set("changed")
    loop.call_soon(note, "after-change")
    loop.call_soon(done.set_result, None)
    await done
    out = {**first, "seen": seen, "handle": type(plain).__module__ + "." + type(plain).__qualname__,
           "cancelled": [plain.cancelled(), dropped.cancelled()],
           "repr": repr(dropped).startswith("<Handle cancelled"), "debug": loop.get_debug()}
    for name, call in (("no-callback", lambda: loop.call_soon()),
                       ("bad-keyword", lambda: loop.call_soon(note, "x", bogus=1))):
        try:
            call()
            out[name] = "accepted"
        except TypeError:
            out[name] = "TypeError"
    loop.set_debug(True)
    try:
        out["debug-on"] = loop.get_debug()
        try:
            loop.call_soon(42)
        except TypeError as e:
            out["debug-not-callable"] = str(e)
        out["debug-traceback"] = loop.call_soon(note, "debug")._source_traceback is not None
    finally:
        loop.set_debug(False)
    return out
