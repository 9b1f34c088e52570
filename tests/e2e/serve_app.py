"""Serves module:app with QuarnEngine for end-to-end tests.

    serve_app.py module:app --fd N [--threads N] [--route METHOD:PATH ...] [--host H --port P]
        [--limit-request-body N]

Prints each span as "SPAN <json>" as it is recorded, and, with --probe, what other
threads see of the engine while it serves. With --signals, a Python SIGTERM handler is
installed before serving, and once run() returns SIGTERM and SIGINT are sent to the
process to show which handlers are in place then.
"""

import argparse
import importlib
import json
import os
import signal
import socket
import sys
import threading
import time

from quarn._quarn_engine import QuarnEngine, init_logging
from quarn._routes import install_routes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("--fd", type=int)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--route", action="append", default=[])
    parser.add_argument("--probe", action="store_true")
    parser.add_argument("--signals", action="store_true")
    parser.add_argument("--limit-request-body", type=int)
    args = parser.parse_args()

    # Each print() is two writes (the text, then the end); with PYTHONUNBUFFERED each write is a
    # system call that lets another thread's print in between. Line buffering makes it one.
    sys.stdout.reconfigure(line_buffering=True, write_through=False)
    init_logging(True)
    module_name, _, attr = args.app.partition(":")
    app = getattr(importlib.import_module(module_name), attr)
    engine = QuarnEngine()
    if args.limit_request_body is not None:
        engine.configure(limit_request_body=args.limit_request_body)
    for route in args.route:
        method, _, path = route.partition(":")
        engine.add_route(method, path)
    # The application's own routes; a plain ASGI callable gets only the --route ones.
    install_routes(engine, app, every_path=False)
    spans = engine.metrics  # taken before run: shares the ring while run holds the engine

    def report():
        while True:
            for span in spans.drain():
                print("SPAN " + json.dumps(span), flush=True)
            time.sleep(0.02)

    def probe():
        while not engine.is_running:  # run() holds the engine from here on
            time.sleep(0.01)
        for name, action in [("route_count", lambda: engine.route_count),
                             ("add_route", lambda: engine.add_route("GET", "/x")),
                             ("run", lambda: engine.run(app))]:
            try:
                action()
                print(f"PROBE {name}: ok", flush=True)
            except Exception as exc:
                print(f"PROBE {name}: {type(exc).__name__}: {exc}", flush=True)

    threading.Thread(target=report, daemon=True).start()
    if args.probe:
        threading.Thread(target=probe, daemon=True).start()
    if args.signals:
        signal.signal(signal.SIGTERM, lambda *_: print("PYTHON SIGTERM HANDLER", flush=True))
        # The interpreter's own Ctrl-C, even when started with SIGINT ignored (as a shell
        # starts background commands), which Python would then leave ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.stdout.flush()
    engine.run(app, host=args.host, port=args.port, workers=args.threads, sock_fd=args.fd)
    print(f"RUN RETURNED is_running={engine.is_running}", flush=True)
    if args.signals:
        os.kill(os.getpid(), signal.SIGTERM)
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(30)
        except KeyboardInterrupt:
            print("CTRL-C RAISES KeyboardInterrupt", flush=True)


if __name__ == "__main__":
    main()
