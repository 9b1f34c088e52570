"""The runner's logging, through Python's logging as uvicorn's: the runner's own lines and
the engine's go to the logger quarn.error, access lines to quarn.access (quarn.logging has
the formatters and the default configuration).

Each process applies the configuration once (configure): the default one (uvicorn's,
under quarn's names), or --log-config's file as uvicorn applies it; then --log-level sets
both loggers' level and --no-access-log takes quarn.access's handlers away. The engine's
events reach quarn.error as records (attach_engine). Access lines stay the engine's own,
written in batches, while quarn.access has only the default handler; once anything else
would receive them, each line reaches quarn.access as a LogRecord carrying its fields
(access_options decides, once, when the server starts)."""

import atexit
import json
import logging
import logging.config
import os
import threading

from quarn.logging import LOGGING_CONFIG, TRACE_LOG_LEVEL, check_access_format

LEVELS = {"critical": 50, "error": 40, "warning": 30, "info": 20, "debug": 10, "trace": 5}
# quarn.error's level -> the engine's filter directives (QUARN_LOG); it has no critical
# level. At info, the server's own start and stop events are left out: the runner says
# the same in uvicorn's words.
_ENGINE_DIRECTIVES = [(LEVELS["error"], "error"), (LEVELS["warning"], "warn"),
                      (LEVELS["info"], "quarn_core::server=warn,info"),
                      (LEVELS["debug"], "debug"), (0, "trace")]

# The exit status of a failed application startup, as uvicorn's.
STARTUP_FAILURE = 3

logging.addLevelName(TRACE_LOG_LEVEL, "TRACE")
# Made before any configuration is applied, as uvicorn's "uvicorn.error" is: a dictConfig
# file that neither names it (or "quarn") nor keeps existing loggers disables it, as it
# would uvicorn's. quarn.access is made only once the configuration is in place.
error_logger = logging.getLogger("quarn.error")

_configured = False
# The handler the default configuration gives quarn.access, and what it was made with:
# while it is quarn.access's only receiver, access lines need no Python.
_default_access = None


def default_config(access_log_format=None, log_format="text"):
    """LOGGING_CONFIG with the runner's --access-log-format and --log-format."""
    config = json.loads(json.dumps(LOGGING_CONFIG))
    formatters = config["formatters"]
    if access_log_format:
        # The template is the whole line.
        formatters["access"] = {"format": "%(message)s"}
    if log_format == "json":
        formatters["default"] = formatters["access"] = {"()": "quarn.logging.JSONFormatter"}
    return config


def _apply_default(args=None):
    global _default_access
    logging.config.dictConfig(default_config(getattr(args, "access_log_format", None),
                                             getattr(args, "log_format", "text")))
    handler = logging.getLogger("quarn.access").handlers[0]
    _default_access = (handler, handler.stream, handler.formatter)


def _apply_file(path):
    """As uvicorn applies --log-config: JSON and YAML files through dictConfig, as they
    say (their disable_existing_loggers, True when absent, included), anything else
    through fileConfig, keeping the loggers that exist."""
    if path.endswith(".json"):
        with open(path, encoding="utf-8") as f:
            logging.config.dictConfig(json.load(f))
    elif path.endswith((".yaml", ".yml")):
        try:
            import yaml
        except ImportError:
            raise ValueError("a YAML file needs PyYAML (Debian: python3-yaml)") from None
        with open(path, encoding="utf-8") as f:
            logging.config.dictConfig(yaml.safe_load(f))
    else:
        logging.config.fileConfig(path, disable_existing_loggers=False)


def _reason(exc):
    """The exception (and what caused it) on one line."""
    text = f"{type(exc).__name__}: {exc}"
    cause = exc.__cause__ or exc.__context__
    if cause is not None and str(cause) not in text:
        text += f" ({type(cause).__name__}: {cause})"
    return " ".join(text.split())


def configure(args):
    """Applies the logging configuration the command line asks for, once per process (the
    runner's, each worker's). A --log-config file that cannot be applied: an error line
    and exit status 1."""
    global _configured
    if _configured:
        return
    _configured = True
    if args.log_config:
        try:
            _apply_file(args.log_config)
        except Exception as exc:  # whatever the file's handlers and formatters raise
            _apply_default(args)
            error_logger.disabled = False
            fail(f"cannot apply --log-config {args.log_config}: {_reason(exc)}")
    else:
        _apply_default(args)
    if args.log_level is not None:
        for name in ("quarn.error", "quarn.access"):
            logging.getLogger(name).setLevel(LEVELS[args.log_level])
    if not args.access_log:
        access = logging.getLogger("quarn.access")
        access.handlers = []
        access.propagate = False


def log(level, message):
    """level: one of LEVELS. Before any configuration (a command line error), the default."""
    if not _configured:
        configure_default()
    error_logger.log(LEVELS[level], message)


def configure_default():
    global _configured
    _configured = True
    _apply_default()


def fail(message):
    """An error line, then exit status 1."""
    log("error", message)
    raise SystemExit(1)


def engine_directives():
    """The engine's filter for quarn.error's level."""
    if error_logger.disabled:
        return "off"
    level = error_logger.getEffectiveLevel()
    return next(directives for least, directives in _ENGINE_DIRECTIVES if level >= least)


def start_engine_logging(init_logging):
    """Sends the engine's events to quarn.error, filtered at its level unless QUARN_LOG
    gives the engine's filter."""
    os.environ.setdefault("QUARN_LOG", engine_directives())
    os.environ["QUARN_LOG_FORMAT"] = "logging"
    init_logging()


def engine_line(level, message, exc=None):
    """One event of the engine's. Its level was decided by the engine's filter (which
    follows quarn.error's level unless QUARN_LOG gives another), so the logger's is not
    asked again; its handlers and filters decide as for any record."""
    exc_info = (type(exc), exc, exc.__traceback__) if exc is not None else None
    error_logger.handle(error_logger.makeRecord(error_logger.name, level, "_quarn_engine", 0,
                                                message, None, exc_info))


def attach_engine(take, stop):
    """Called by the engine's init_logging: starts the thread that delivers the events of
    threads without the interpreter lock (take() waits for them and delivers them, False
    once stop() was called), stopped and drained at exit; returns engine_line."""
    thread = threading.Thread(target=_deliver, args=(take,), name="quarn-log", daemon=True)
    thread.start()
    atexit.register(_stop_delivery, stop, thread)
    return engine_line


def _deliver(take):
    while take():
        pass


def _stop_delivery(stop, thread):
    stop()
    thread.join()


def _reaches_a_handler(logger):
    while logger is not None:
        if logger.handlers:
            return True
        logger = logger.parent if logger.propagate else None
    return False


def _only_default_handler(logger):
    if _default_access is None or logger.filters or logger.propagate:
        return False
    handler, stream, formatter = _default_access
    return (logger.handlers == [handler] and not handler.filters
            and handler.level <= logging.INFO and handler.stream is stream
            and handler.formatter is formatter)


def access_options(args):
    """The engine's access log options, decided once, with the configuration in place and
    the application imported (which may have changed it)."""
    logger = logging.getLogger("quarn.access")
    if (not args.access_log or logger.disabled or not logger.isEnabledFor(logging.INFO)
            or not _reaches_a_handler(logger)):
        return {"access_log": False}
    options = {"access_log": True, "access_log_format": args.access_log_format or None}
    if _only_default_handler(logger):
        options["access_log_json"] = args.log_format == "json"
    else:
        options["access_log_handler"] = access_handler(logger)
    return options


def access_handler(logger):
    """The engine's access lines as records of `logger`: the engine gives uvicorn's message
    and arguments (or the --access-log-format line and None) and the fields, each an
    attribute of the record."""
    name = logger.name
    handle = logger.handle
    enabled = logger.isEnabledFor
    info = logging.INFO
    factory = logging.getLogRecordFactory

    def access_line(msg, args, fields):
        if enabled(info):
            record = factory()(name, info, "_quarn_engine", 0, msg, args, None)
            record.__dict__.update(fields)
            handle(record)

    return access_line


def check_format(args):
    """--access-log-format's template, checked before anything starts."""
    if args.access_log_format:
        try:
            check_access_format(args.access_log_format)
        except ValueError as exc:
            fail(f"--access-log-format: {exc}")
