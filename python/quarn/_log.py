"""The runner's own lines, in uvicorn's format ("INFO:     message") on standard error,
filtered by --log-level. The engine prints its events in the same format on the same
stream (QUARN_LOG_FORMAT=uvicorn); access lines go to standard output."""

import sys

LEVELS = {"critical": 50, "error": 40, "warning": 30, "info": 20, "debug": 10, "trace": 5}
# --log-level -> the engine's filter directives (QUARN_LOG); it has no critical level. At
# info, the server's own start and stop events are left out: the runner says the same in
# uvicorn's words.
ENGINE_DIRECTIVES = {"critical": "error", "error": "error", "warning": "warn",
                     "info": "quarn_core::server=warn,info", "debug": "debug", "trace": "trace"}

# The exit status of a failed application startup, as uvicorn's.
STARTUP_FAILURE = 3

_threshold = LEVELS["info"]


def set_level(name):
    global _threshold
    _threshold = LEVELS[name]


def log(level, message):
    """level: one of LEVELS, upper-cased in the line as uvicorn does."""
    if LEVELS[level] >= _threshold:
        print(f"{level.upper() + ':':<10}{message}", file=sys.stderr, flush=True)


def fail(message):
    """An error line in uvicorn's format, then exit status 1."""
    log("error", message)
    raise SystemExit(1)
