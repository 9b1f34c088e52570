"""The two origins of the browser test.

`page` serves a page whose script checks, on its own, what a browser gets from the server and
writes the results into the page; it also has a WebSocket echo. `api` is a second origin the
page calls across origins: its CORS policy allows the origin in BROWSER_TEST_ORIGIN, and it
counts the preflights it answers (GET /preflights)."""

import os

from fastapi import FastAPI, Request, WebSocket
from fastapi.responses import HTMLResponse
from starlette.middleware.cors import CORSMiddleware

# What each step may wait in the page before it records a time-out instead of a result.
STEP_TIMEOUT_MS = 20_000

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>quarn browser test</title><link rel="icon" href="data:,"></head>
<body><pre id="results"></pre>
<script>
"use strict";
const STEP_TIMEOUT_MS = %(timeout)d;
const results = {};

function bounded(promise, what) {
  return Promise.race([promise, new Promise((_, reject) =>
    setTimeout(() => reject(new Error(what + ": no answer in " + STEP_TIMEOUT_MS + " ms")),
               STEP_TIMEOUT_MS))]);
}

async function crossOriginPost() {
  const api = new URLSearchParams(location.search).get("api");
  const response = await fetch(api + "/echo", {
    method: "POST",
    headers: {"Content-Type": "application/json", "X-Test": "from the page"},
    body: JSON.stringify({greeting: "h\\u00e9llo", numbers: [1, 2.5, -3]}),
  });
  return {status: response.status, seen: await response.json()};
}

// The echo endpoint first tells its scope's scheme and the extensions the handshake offered.
async function webSocketEcho() {
  const ws = new WebSocket("wss://" + location.host + "/echo");
  ws.binaryType = "arraybuffer";
  const queue = [], waiting = [];
  let failed = null;
  ws.onmessage = (event) => waiting.length ? waiting.shift().resolve(event.data) : queue.push(event.data);
  const closed = new Promise((resolve) => ws.onclose = (event) => {
    failed = failed || new Error("closed with " + event.code);
    waiting.splice(0).forEach((w) => w.reject(failed));
    resolve({code: event.code, wasClean: event.wasClean});
  });
  const next = () => queue.length ? Promise.resolve(queue.shift())
      : new Promise((resolve, reject) => failed ? reject(failed) : waiting.push({resolve, reject}));
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error("the WebSocket failed to open"));
  });
  const got = {extensions: ws.extensions, protocol: ws.protocol};
  got.scope = JSON.parse(await next());
  // Long and repetitive, so that a compressing peer really compresses it.
  const text = "h\\u00e9llo \\u2713 ".repeat(2000);
  ws.send(text);
  got.textEchoed = (await next()) === text;
  const bytes = new Uint8Array(4096);
  for (let i = 0; i < bytes.length; i++) bytes[i] = i %% 256;
  ws.send(bytes);
  const echoed = await next();
  got.binaryIsArrayBuffer = echoed instanceof ArrayBuffer;
  got.binaryEchoed = Array.from(new Uint8Array(echoed));
  failed = new Error("closed by the page");
  ws.close(1000, "done");
  got.close = await closed;
  return got;
}

async function step(name, run) {
  try {
    results[name] = await bounded(run(), name);
  } catch (error) {
    results[name] = {error: String(error)};
  }
}

(async () => {
  const navigation = performance.getEntriesByType("navigation")[0];
  results.navigation = {protocol: navigation ? navigation.nextHopProtocol : null};
  await step("fetch", crossOriginPost);
  await step("websocket", webSocketEcho);
  document.getElementById("results").textContent = JSON.stringify(results);
  document.body.dataset.done = "1";
})();
</script></body></html>
""" % {"timeout": STEP_TIMEOUT_MS}

page = FastAPI()


@page.get("/")
async def index():
    return HTMLResponse(PAGE)


@page.websocket("/echo")
async def echo(websocket: WebSocket):
    await websocket.accept()
    await websocket.send_json({"scheme": websocket.scope["scheme"],
                               "offered": websocket.headers.get("sec-websocket-extensions")})
    while True:
        message = await websocket.receive()
        if message["type"] == "websocket.disconnect":
            return
        if message.get("text") is not None:
            await websocket.send_text(message["text"])
        else:
            await websocket.send_bytes(message["bytes"])


_api = FastAPI()
_api.add_middleware(CORSMiddleware, allow_origins=[os.environ.get("BROWSER_TEST_ORIGIN", "")],
                    allow_methods=["POST"], allow_headers=["Content-Type", "X-Test"])
preflights = []


@_api.post("/echo")
async def api_echo(request: Request):
    return {"method": request.method, "x_test": request.headers.get("x-test"),
            "origin": request.headers.get("origin"), "body": await request.json(),
            "http_version": request.scope["http_version"], "scheme": request.scope["scheme"]}


@_api.get("/preflights")
async def api_preflights():
    return preflights


async def api(scope, receive, send):
    # CORSMiddleware answers a preflight itself, so it is counted before it gets there.
    if scope["type"] == "http" and scope["method"] == "OPTIONS":
        headers = dict(scope["headers"])
        if b"access-control-request-method" in headers:
            preflights.append({
                "path": scope["path"],
                "method": headers[b"access-control-request-method"].decode(),
                "headers": headers.get(b"access-control-request-headers", b"").decode(),
            })
    await _api(scope, receive, send)
