"""Serving in this process: the application loaded, the engine set up as the command line
asks, its routes read, and run until a signal."""

import importlib
import os
import random
import sys

from quarn._log import (STARTUP_FAILURE, access_options, configure, fail, log,
                        start_engine_logging)
from quarn._metrics import engine_options
from quarn._routes import install_routes
from quarn._sockets import PidFile, announce, engine_listener, url_of


def load_app(target, app_dir=".", factory=False):
    """The application, with uvicorn's words when it cannot be loaded; an import error
    inside the application's own module keeps its traceback, as under uvicorn."""
    module_name, _, attr = target.partition(":")
    if not module_name or not attr:
        fail(f'Error loading ASGI app. Import string "{target}" must be in format '
             '"<module>:<attribute>".')
    sys.path.insert(0, os.path.abspath(app_dir))
    try:
        module = importlib.import_module(module_name)
    except ModuleNotFoundError as exc:
        if exc.name != module_name:
            raise
        fail(f'Error loading ASGI app. Could not import module "{module_name}".')
    app = module
    for part in attr.split("."):
        try:
            app = getattr(app, part)
        except AttributeError:
            fail(f'Error loading ASGI app. Attribute "{attr}" not found in module '
                 f'"{module_name}".')
    if factory:
        try:
            app = app()
        except TypeError as exc:
            fail(f"Error loading ASGI app factory: {exc}")
    return app


def serve(args, on_listening=None):
    """Serves in this process until a signal; the engine is imported only here, so a
    supervisor never loads it. A worker (on_listening given) leaves the lines to its
    supervisor."""
    from quarn._quarn_engine import QuarnEngine, init_logging

    # A worker applies the logging configuration in its own process.
    configure(args)
    worker = on_listening is not None
    if not worker:
        log("info", f"Started server process [{os.getpid()}]")
    start_engine_logging(init_logging)
    app = load_app(args.app, args.app_dir, args.factory)
    engine = QuarnEngine()
    # The options the engine has under the same names, as parsed.
    options = {name: getattr(args, name) for name in (
        "limit_request_body", "timeout_graceful_shutdown", "root_path", "lifespan", "backlog",
        "limit_concurrency", "header", "proxy_headers", "forwarded_allow_ips", "ssl_certfile",
        "ssl_keyfile", "ssl_keyfile_password", "ssl_ca_certs", "ssl_cert_reqs", "ssl_ciphers",
        "timeout_keep_alive", "timeout_request_head", "timeout_request_body", "ws_max_size",
        "ws_max_queue", "ws_ping_interval", "ws_ping_timeout", "ws_per_message_deflate")}
    # With the application imported: its own logging set-up may have changed the loggers.
    options.update(access_options(args))
    options.update(engine_options(args))
    limit = getattr(args, "limit_max_requests", None)
    if limit:
        options["limit_max_requests"] = limit + random.randint(
            0, getattr(args, "limit_max_requests_jitter", 0) or 0)
    status_fd = getattr(args, "status_fd", None)
    pid_file = PidFile(None if worker else getattr(args, "pid", None))
    if worker:
        options["on_listening"] = on_listening
        if status_fd is not None:
            # The supervisor hears the application loop turn, and starts a replacement
            # once this worker has served its requests; until then it serves on.
            if getattr(args, "timeout_worker_healthcheck", 0):
                options["heartbeat_fd"] = status_fd
            options["on_request_limit"] = lambda: os.write(status_fd, b"r")
    else:
        def listening(host, port):
            announce(url_of(host, port, bool(args.ssl_certfile)), args)
            pid_file.write()

        options["on_listening"] = listening
        options["on_shutdown"] = lambda: log("info", "Shutting down")
    try:
        engine.configure(**options)
    except (OSError, ValueError) as exc:
        # The header is the one value the parser leaves to the engine to check.
        fail(f"--header: {exc}" if getattr(exc, "option", None) == "header" else str(exc))
    try:
        install_routes(engine, app)
        with engine_listener(args) as fd:
            try:
                engine.run(app, host=args.host, port=args.port, workers=args.threads, sock_fd=fd)
            finally:
                pid_file.remove()
    except RuntimeError as exc:
        # The engine has logged the application's words and uvicorn's line already.
        if str(exc).startswith("Application startup failed"):
            raise SystemExit(STARTUP_FAILURE) from None
        fail(str(exc))
    except (OSError, ValueError, OverflowError) as exc:
        fail(str(exc))
    if not worker:
        log("info", f"Finished server process [{os.getpid()}]")
