"""What the event loop alone costs per raw ASGI request, with no server around it.

Each simulated request does what every ASGI server's loop must do for one: a scope dict
copied from a template, the application's coroutine with two sends that complete at once,
a Task, a done callback, and the loop turns that run them. The rest of a server's cost per
request (parsing, the socket, the scope's own values, send and receive) comes on top.

    /usr/bin/python3 bench/asyncio_floor.py            # user-space instructions per request
    /usr/bin/python3 bench/asyncio_floor.py run N LOOP  # just run N requests (asyncio|uvloop)

Instructions are counted with callgrind, two runs of different lengths differenced, so
start-up and import cost cancel out.
"""

import asyncio
import os
import re
import subprocess
import sys
import tempfile

BATCH = 32  # requests created per loop turn, as a loaded server sees them


def run(count, kind):
    if kind == "uvloop":
        import uvloop

        loop = uvloop.new_event_loop()
    else:
        loop = asyncio.SelectorEventLoop()
    asyncio.set_event_loop(loop)
    done = loop.create_future()
    done.set_result(None)
    template = {
        "type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1",
        "server": ("127.0.0.1", 8000), "client": ("127.0.0.1", 5000), "scheme": "http",
        "method": "GET", "root_path": "", "path": "/", "raw_path": b"/", "query_string": b"",
        "headers": [(b"host", b"127.0.0.1:8000")],
    }
    start = {"type": "http.response.start", "status": 200,
             "headers": [(b"content-type", b"text/plain")]}
    body = {"type": "http.response.body", "body": b"Hello, world!"}

    def send(message):  # a send that completes at once, as a native one does
        return done

    def receive():
        return done

    async def app(scope, receive, send):
        await send(start)
        await send(body)

    def finished(task):
        pass

    left = [count]

    def produce():
        for _ in range(BATCH):
            task = asyncio.Task(app(template.copy(), receive, send), loop=loop)
            task.add_done_callback(finished)
        left[0] -= BATCH
        loop.call_soon(produce if left[0] > 0 else loop.stop)

    loop.call_soon(produce)
    loop.run_forever()
    loop.close()


def instructions(count, kind):
    with tempfile.TemporaryDirectory() as tmp:
        out = subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={tmp}/cg.out",
             sys.executable, os.path.abspath(__file__), "run", str(count), kind],
            capture_output=True, text=True, check=True)
    return int(re.search(r"Collected : (\d+)", out.stderr).group(1))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "run":
        run(int(sys.argv[2]), sys.argv[3])
        return
    small, large = 3200, 35200
    for kind in ("asyncio", "uvloop"):
        per = (instructions(large, kind) - instructions(small, kind)) / (large - small)
        print(f"{kind:8s} {per / 1000:6.1f}k instructions per request")


if __name__ == "__main__":
    main()
