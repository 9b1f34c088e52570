"""Serving in this process: the application loaded, the engine set up as the command line
asks, its routes read, and run until a signal."""

import importlib
import os
import sys

from quarn._log import LEVELS, STARTUP_FAILURE, fail, log
from quarn._routes import install_routes
from quarn._sockets import announce, engine_listener, url_of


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

    worker = on_listening is not None
    if not worker:
        log("info", f"Started server process [{os.getpid()}]")
    init_logging()
    app = load_app(args.app, args.app_dir, args.factory)
    engine = QuarnEngine()
    engine.set_limit_request_body(args.limit_request_body)
    engine.set_graceful_shutdown(args.timeout_graceful_shutdown)
    engine.set_root_path(args.root_path)
    engine.set_lifespan(args.lifespan)
    engine.set_backlog(args.backlog)
    engine.set_limit_concurrency(args.limit_concurrency)
    try:
        engine.set_default_headers([tuple(h) for h in args.header])
    except ValueError as exc:
        fail(f"--header: {exc}")
    engine.set_proxy_headers(args.proxy_headers, args.forwarded_allow_ips)
    engine.set_access_log(args.access_log and LEVELS[args.log_level] <= LEVELS["info"])
    if args.ssl_certfile:
        try:
            engine.set_ssl(args.ssl_certfile, keyfile=args.ssl_keyfile,
                           keyfile_password=args.ssl_keyfile_password, ca_certs=args.ssl_ca_certs,
                           cert_reqs=args.ssl_cert_reqs, ciphers=args.ssl_ciphers)
        except (OSError, ValueError) as exc:
            fail(str(exc))
    engine.set_timeouts(keep_alive=args.timeout_keep_alive,
                        request_head=args.timeout_request_head,
                        request_body=args.timeout_request_body)
    engine.set_websocket(max_size=args.ws_max_size, max_queue=args.ws_max_queue,
                         ping_interval=args.ws_ping_interval, ping_timeout=args.ws_ping_timeout,
                         per_message_deflate=args.ws_per_message_deflate)
    if worker:
        engine.set_listening_callback(on_listening)
    else:
        engine.set_listening_callback(
            lambda host, port: announce(url_of(host, port, bool(args.ssl_certfile)), args))
        engine.set_shutdown_callback(lambda: log("info", "Shutting down"))
    try:
        install_routes(engine, app)
        with engine_listener(args) as fd:
            engine.run(app, host=args.host, port=args.port, workers=args.threads, sock_fd=fd)
    except RuntimeError as exc:
        # The engine has logged the application's words and uvicorn's line already.
        if str(exc).startswith("Application startup failed"):
            raise SystemExit(STARTUP_FAILURE) from None
        fail(str(exc))
    except (OSError, ValueError, OverflowError) as exc:
        fail(str(exc))
    if not worker:
        log("info", f"Finished server process [{os.getpid()}]")
