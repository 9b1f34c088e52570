"""Serve an ASGI application with the Quarn engine.

    python3 -m quarn module:app [--host 127.0.0.1] [--port 8000] [--workers N] [--threads N]
        [--fd N] [--limit-request-body BYTES] [--timeout-graceful-shutdown SECONDS]
"""

import argparse
import os
import sys

from quarn._log import LEVELS, check_format, configure, fail
from quarn._metrics import open_metrics, parse_buckets
from quarn._serve import serve
from quarn._sockets import Listeners


def load_env_file(path):
    """KEY=VALUE lines (an optional "export ", quotes, # comments) into the environment,
    leaving variables already set alone, as uvicorn's --env-file does."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as exc:
        fail(f"cannot read --env-file {path!r}: {exc.strerror}")
    for line in lines:
        line = line.strip()
        if not line or line.startswith("#") or "=" not in line:
            continue
        key, _, value = line.removeprefix("export ").partition("=")
        key, value = key.strip(), value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
            value = value[1:-1]
        elif " #" in value:
            value = value.split(" #", 1)[0].rstrip()
        os.environ.setdefault(key, value)


_TRUE = ("1", "true", "t", "yes", "y", "on")
_FALSE = ("0", "false", "f", "no", "n", "off")


def bool_value(text):
    """A yes/no option value, spelled as uvicorn's command line accepts it."""
    word = text.strip().lower()
    if word in _TRUE or word in _FALSE:
        return word in _TRUE
    raise argparse.ArgumentTypeError(f"{text!r} is not a valid boolean")


def build_parser():
    parser = argparse.ArgumentParser(
        prog="python3 -m quarn",
        description="Serve an ASGI (FastAPI or Starlette) application on the Quarn engine. "
        "The application's routes are read into the engine; a plain ASGI callable without "
        "routes gets every path. Stop it with Ctrl-C (SIGINT) or SIGTERM: it stops accepting, "
        "closes idle connections, lets requests under way finish (30 seconds at most, see "
        "--timeout-graceful-shutdown), runs the application's shutdown and exits.",
    )
    parser.add_argument("app", help="the application, as module:attribute (e.g. main:app)")
    parser.add_argument("--version", action="version", version=f"Quarn {version()}",
                        help="print the version and exit")
    parser.add_argument("--host", default="127.0.0.1", help="IP address to bind (default 127.0.0.1; IPv6 in brackets, e.g. [::1])")
    parser.add_argument("--port", type=int, default=8000, help="port to bind (default 8000)")
    parser.add_argument(
        "--workers", type=int, default=None, metavar="N",
        help="server processes, each importing the application and serving on the same "
        "socket under a supervisor that restarts the ones that die (default: the "
        "WEB_CONCURRENCY environment variable if set, else 1: no supervisor)")
    parser.add_argument(
        "--threads", type=int, default=None, metavar="N",
        help="network threads of each process (default: the CPU count divided by the number "
        "of processes, at least 1); connections are served on the application loop's thread")
    parser.add_argument("--uds", default=None, metavar="PATH",
                        help="serve on this Unix domain socket instead of --host/--port (a "
                        "stale socket file there is replaced; default none)")
    parser.add_argument("--fd", type=int, default=None, help="serve on this already listening socket descriptor instead of binding")
    parser.add_argument(
        "--log-level", choices=list(LEVELS), default=None,
        help="the level of the loggers quarn.error (the runner's and the engine's lines; the "
        "QUARN_LOG environment variable, when set, gives the engine's filter instead) and "
        "quarn.access (default: info, or what --log-config sets)")
    parser.add_argument(
        "--log-config", default=None, metavar="FILE",
        help="logging configuration applied in every process, as uvicorn applies it: .json "
        "and .yaml/.yml files through logging.config.dictConfig, others (.ini) through "
        "fileConfig (default: uvicorn's, for the loggers quarn.error and quarn.access)")
    parser.add_argument(
        "--log-format", choices=["text", "json"], default="text",
        help="the default configuration's lines: text as uvicorn's, or json, one JSON object "
        "per line with every field (default text)")
    parser.add_argument(
        "--access-log-format", default=None, metavar="FORMAT",
        help="each access line from this template: {client_addr} {method} {path} {query} "
        "{http_version} {request_line} {status_code} {reason} {bytes} {duration_ms} "
        "{request_id} {user_agent} {referer} {time}, {header:NAME} for any request header, "
        "{{ and }} for braces (default: uvicorn's line)")
    parser.add_argument(
        "--proxy-headers", action=argparse.BooleanOptionalAction, default=True,
        help="take the client's address and the scheme from X-Forwarded-For and "
        "X-Forwarded-Proto when the peer is one of --forwarded-allow-ips (default on)")
    parser.add_argument(
        "--forwarded-allow-ips", default=os.environ.get("FORWARDED_ALLOW_IPS", "127.0.0.1"),
        metavar="IPS", help="comma-separated peers whose forwarded headers are believed, '*' "
        "for all (default: the FORWARDED_ALLOW_IPS environment variable, else 127.0.0.1)")
    parser.add_argument("--root-path", default="", metavar="PATH",
                        help="the scope's root_path, for an application mounted below a path by "
                        "a proxy (default empty)")
    parser.add_argument("--app-dir", default=".", metavar="DIR",
                        help="look for the application's module here first (default .)")
    parser.add_argument("--factory", action="store_true",
                        help="the application is a function that returns it (default off)")
    parser.add_argument("--env-file", default=None, metavar="PATH",
                        help="set the environment variables this file lists (KEY=VALUE lines) "
                        "that are not set already, before the application loads (default none)")
    parser.add_argument("--reload", action="store_true",
                        help="for development: serve from a child process and replace it when a "
                        ".py file under --reload-dir changes (default off)")
    parser.add_argument("--reload-dir", action="append", default=[], metavar="DIR",
                        help="a directory --reload watches (repeatable; default: the current one)")
    parser.add_argument("--reload-include", action="append", default=None, metavar="GLOB",
                        help="with --reload: files whose name or path matches this pattern are "
                        "watched (repeatable; default *.py)")
    parser.add_argument("--reload-exclude", action="append", default=None, metavar="GLOB",
                        help="with --reload: files and directories matching this pattern are not "
                        "(repeatable; default .*, .py[cod], .sw.*, ~*)")
    parser.add_argument("--backlog", type=int, default=2048, metavar="N",
                        help="connections the kernel queues before they are accepted (default 2048)")
    parser.add_argument("--header", action="append", default=[], metavar="NAME:VALUE",
                        help="a header added to every response (repeatable; default none)")
    parser.add_argument(
        "--access-log", action=argparse.BooleanOptionalAction, default=True,
        help="one line per request to the logger quarn.access (standard output, in uvicorn's "
        "format), while its level is info or lower (default on; --no-access-log turns it off)")
    parser.add_argument(
        "--lifespan", choices=["auto", "on", "off"], default="auto",
        help="run the application's startup and shutdown (ASGI lifespan) before serving and "
        "after the drain: auto uses it when the application speaks it, on requires it, off skips "
        "it; the application has 30 seconds to answer each (default auto)")
    parser.add_argument(
        "--limit-concurrency", type=int, default=None, metavar="N",
        help="answer requests with 503 beyond N open connections, or with N requests under "
        "way, in each process (default none)")
    parser.add_argument(
        "--limit-max-requests", type=int, default=None, metavar="N",
        help="replace a worker once it has served N requests (with one process: stop after N, "
        "for a process manager to restart); the replacement serves before the worker stops "
        "(default none)")
    parser.add_argument(
        "--limit-max-requests-jitter", type=int, default=0, metavar="N",
        help="add a random 0 to N to each worker's --limit-max-requests, so that workers are not "
        "all replaced at once (default 0)")
    parser.add_argument(
        "--timeout-worker-healthcheck", type=float, default=5.0, metavar="SECONDS",
        help="with --workers: a worker whose application loop has not turned for this long is "
        "killed, after printing its threads' stacks, and replaced; 0 turns the check off "
        "(default 5)")
    parser.add_argument(
        "--pid", default=None, metavar="FILE",
        help="write the serving process's PID (the supervisor's, with --workers) to FILE once it "
        "serves; removed at exit (default none)")
    parser.add_argument(
        "--limit-request-body", type=int, default=67108864, metavar="BYTES",
        help="answer requests with a longer body with 413 (default 67108864, 64 MiB; 0 for no limit)")
    parser.add_argument(
        "--timeout-graceful-shutdown", type=int, default=30, metavar="SECONDS",
        help="on SIGINT or SIGTERM, how long requests under way may take to finish before "
        "their connections are cut (default 30)")
    parser.add_argument(
        "--timeout-keep-alive", type=float, default=5, metavar="SECONDS",
        help="close a kept-alive connection that sends no new request for this long (default 5)")
    parser.add_argument(
        "--timeout-request-head", type=float, default=30, metavar="SECONDS",
        help="answer 408 and close when a request head is not complete this long after it "
        "began (default 30)")
    parser.add_argument(
        "--timeout-request-body", type=float, default=30, metavar="SECONDS",
        help="close the connection (408 if no response has begun) when a request body the "
        "application reads stalls for this long (default 30)")
    parser.add_argument("--ws-max-size", type=int, default=16777216, metavar="BYTES",
                        help="close a WebSocket session (1009) whose client sends a message "
                        "larger than this, compressed or not (default 16777216)")
    parser.add_argument("--ws-max-queue", type=int, default=32, metavar="N",
                        help="WebSocket messages received and not yet taken by the application; "
                        "with this many waiting the client is read no more (default 32)")
    parser.add_argument("--ws-ping-interval", type=float, default=20.0, metavar="SECONDS",
                        help="ping each WebSocket client this often (default 20.0)")
    parser.add_argument("--ws-ping-timeout", type=float, default=20.0, metavar="SECONDS",
                        help="close a WebSocket session (1011) whose client leaves a ping "
                        "unanswered this long (default 20.0)")
    parser.add_argument("--ws-per-message-deflate", type=bool_value, default=True,
                        metavar="BOOL", help="agree to compress WebSocket messages "
                        "(permessage-deflate) when a client offers it (default True)")
    parser.add_argument("--ssl-certfile", default=None, metavar="PATH",
                        help="serve HTTPS with this PEM certificate (and its chain); with TLS, "
                        "clients that offer HTTP/2 by ALPN get it (default none: plain HTTP)")
    parser.add_argument("--ssl-keyfile", default=None, metavar="PATH",
                        help="the certificate's PEM private key (default: in --ssl-certfile)")
    parser.add_argument("--ssl-keyfile-password", default=None, metavar="PASSWORD",
                        help="the password of an encrypted --ssl-keyfile (default none)")
    parser.add_argument("--ssl-ca-certs", default=None, metavar="PATH",
                        help="PEM file of the CAs that client certificates are checked against "
                        "(default none)")
    parser.add_argument("--ssl-cert-reqs", type=int, default=0, choices=[0, 1, 2], metavar="N",
                        help="client certificates: 0 not asked for, 1 checked when sent, 2 "
                        "required, as Python's ssl.CERT_NONE, CERT_OPTIONAL, CERT_REQUIRED "
                        "(default 0)")
    parser.add_argument("--ssl-ciphers", default=None, metavar="CIPHERS",
                        help="OpenSSL cipher list for TLS 1.2 (TLS 1.2 is the oldest version "
                        "accepted; default: OpenSSL's own list)")
    parser.add_argument("--metrics-port", type=int, default=None, metavar="PORT",
                        help="serve Prometheus metrics (GET /metrics), summed over every "
                        "process, on this port; 0 picks a free one (default: none)")
    parser.add_argument("--metrics-host", default="127.0.0.1", metavar="HOST",
                        help="IP address the metrics endpoint binds (default 127.0.0.1)")
    parser.add_argument("--metrics-buckets", type=metrics_buckets, default=None,
                        metavar="SECONDS,...",
                        help="upper bounds of http_request_duration_seconds' buckets, comma-"
                        "separated (default 0.005,0.01,0.025,0.05,0.075,0.1,0.25,0.5,0.75,1,"
                        "2.5,5,7.5,10)")
    return parser


def metrics_buckets(text):
    try:
        return parse_buckets(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def version():
    from importlib import metadata

    try:
        return metadata.version("quarn")
    except metadata.PackageNotFoundError:
        from quarn import __version__

        return __version__


def parse_args(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.env_file is not None:
        load_env_file(args.env_file)
    if args.backlog < 1:
        parser.error("--backlog must be 1 or more")
    headers = []
    for header in args.header:
        name, colon, value = header.partition(":")
        if not colon or not name.strip():
            parser.error(f"--header expects NAME:VALUE, not {header!r}")
        headers.append((name.strip(), value.strip()))
    args.header = headers
    if args.workers is None:
        concurrency = os.environ.get("WEB_CONCURRENCY")
        try:
            args.workers = int(concurrency) if concurrency else 1
        except ValueError:
            parser.error(f"WEB_CONCURRENCY must be a number of processes, not {concurrency!r}")
    if args.workers < 1:
        parser.error("--workers must be 1 or more")
    if args.threads is None:
        args.threads = max(1, len(os.sched_getaffinity(0)) // args.workers)
    elif args.threads < 1:
        parser.error("--threads must be 1 or more")
    if args.limit_concurrency is not None and args.limit_concurrency < 1:
        parser.error("--limit-concurrency must be 1 or more")
    if args.ssl_keyfile and not args.ssl_certfile:
        parser.error("--ssl-keyfile needs --ssl-certfile")
    if args.limit_request_body < 0:
        parser.error("--limit-request-body must be 0 or more")
    if args.limit_max_requests is not None and args.limit_max_requests < 1:
        parser.error("--limit-max-requests must be 1 or more")
    if args.limit_max_requests_jitter < 0:
        parser.error("--limit-max-requests-jitter must be 0 or more")
    if not 0 <= args.timeout_worker_healthcheck <= 1e9:
        parser.error("--timeout-worker-healthcheck must be 0 or more")
    if args.pid is not None:
        folder = os.path.dirname(os.path.abspath(args.pid))
        if not os.path.isdir(folder) or not os.access(folder, os.W_OK):
            parser.error(f"--pid: cannot write a file in {folder}")
    if args.timeout_graceful_shutdown < 0:
        parser.error("--timeout-graceful-shutdown must be 0 or more")
    if args.metrics_port is not None and not 0 <= args.metrics_port <= 65535:
        parser.error("--metrics-port must be between 0 and 65535")
    if args.ws_max_size < 1 or args.ws_max_queue < 1:
        parser.error("--ws-max-size and --ws-max-queue must be 1 or more")
    for name in ("timeout_keep_alive", "timeout_request_head", "timeout_request_body",
                 "ws_ping_interval", "ws_ping_timeout"):
        if not 0 < getattr(args, name) <= 1e9:
            parser.error(f"--{name.replace('_', '-')} must be above 0 and at most 1000000000")
    if args.log_config is not None and not os.path.isfile(args.log_config):
        parser.error(f"--log-config: no file {args.log_config!r}")
    configure(args)
    check_format(args)
    return args


def main(argv=None):
    args = parse_args(argv)
    supervised = args.reload or args.workers > 1
    try:
        metrics = open_metrics(args, 1 if args.reload else args.workers, supervised)
    except (OSError, ValueError) as exc:
        fail(str(exc))
    if supervised:
        from quarn._supervisor import supervise

        try:
            sockets = Listeners(args)
        except (OSError, ValueError) as exc:
            fail(str(exc))
        with sockets:
            raise SystemExit(supervise(args, sys.argv if argv is None else argv, serve, sockets,
                                       metrics))
    if args.metrics_port is not None:
        metrics.serve_here(args)
    serve(args)


if __name__ == "__main__":
    main()
