"""The runner's loggers and the formatters of their lines, for a log configuration of
your own (``--log-config``), as uvicorn's are for uvicorn's loggers.

``quarn.error`` carries the runner's and the engine's lines (start and stop, warnings and
errors, the application's tracebacks); ``quarn.access`` one line per request, as a record
whose message is uvicorn's access message (or the ``--access-log-format`` line) and whose
attributes are the request's fields (`ACCESS_FIELDS`). `LOGGING_CONFIG` is the
configuration applied when no ``--log-config`` is given.
"""

import datetime
import http
import json
import logging
import sys

TRACE_LOG_LEVEL = 5

# The attributes an access record carries besides the standard ones, in this order; JSON
# lines list them so. A --access-log-format template names them as {field}, a request
# header as {header:NAME}, and the time the line is written as {time}.
ACCESS_FIELDS = ("client_addr", "method", "path", "query", "http_version", "request_line",
                 "status_code", "reason", "bytes", "duration_ms", "request_id", "user_agent",
                 "referer", "headers")
_TEMPLATE_FIELDS = ACCESS_FIELDS[:-1] + ("time",)
_FIELD_NAMES = ", ".join(_TEMPLATE_FIELDS) + ", header:NAME"
_UNPAIRED = "a '{' or '}' without its pair (write '{{' or '}}' for a brace)"
_TOKEN = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&'*+-.^_`|~")

LOGGING_CONFIG = {
    "version": 1,
    "disable_existing_loggers": False,
    "formatters": {
        "default": {
            "()": "quarn.logging.DefaultFormatter",
            "fmt": "%(levelprefix)s %(message)s",
            "use_colors": False,
        },
        "access": {
            "()": "quarn.logging.AccessFormatter",
            "fmt": '%(levelprefix)s %(client_addr)s - "%(request_line)s" %(status_code)s',
            "use_colors": False,
        },
    },
    "handlers": {
        "default": {"formatter": "default", "class": "logging.StreamHandler",
                    "stream": "ext://sys.stderr"},
        "access": {"formatter": "access", "class": "logging.StreamHandler",
                   "stream": "ext://sys.stdout"},
    },
    "loggers": {
        "quarn": {"handlers": ["default"], "level": "INFO", "propagate": False},
        "quarn.error": {"level": "INFO"},
        "quarn.access": {"handlers": ["access"], "level": "INFO", "propagate": False},
    },
}


def _style(code):
    return lambda text: f"\x1b[{code}m{text}\x1b[0m"


class _Attributes:
    """What a format style reads of a record: its attributes, here a mapping of them (a
    formatter adds its own without copying the record, which other handlers still see)."""

    def __init__(self, values):
        self.__dict__ = values


class DefaultFormatter(logging.Formatter):
    """uvicorn's: ``%(levelprefix)s`` is the level's name and a colon padded to nine
    characters (``INFO:    ``), coloured with `use_colors` (None: when standard output is a
    terminal, as uvicorn decides)."""

    level_name_colors = {
        TRACE_LOG_LEVEL: _style(34),
        logging.DEBUG: _style(36),
        logging.INFO: _style(32),
        logging.WARNING: _style(33),
        logging.ERROR: _style(31),
        logging.CRITICAL: _style(91),
    }

    def __init__(self, fmt=None, datefmt=None, style="%", use_colors=None):
        self.use_colors = use_colors if use_colors in (True, False) else sys.stdout.isatty()
        super().__init__(fmt=fmt, datefmt=datefmt, style=style)
        # A plain %-format is applied here at once; other styles get the record's stand-in.
        self._percent = type(self._style) is logging.PercentStyle and not self._style._defaults
        self._prefixes = {}

    def color_level_name(self, level_name, level_no):
        return self.level_name_colors.get(level_no, str)(level_name)

    def formatMessage(self, record):
        values = record.__dict__.copy()
        self.add_fields(values)
        if self._percent:
            return self._fmt % values
        return self._style.format(_Attributes(values))

    def add_fields(self, values):
        """Adds what the format may name besides the record's attributes."""
        name = values["levelname"]
        prefix = self._prefixes.get(name)
        if prefix is None:
            shown = self.color_level_name(name, values["levelno"]) if self.use_colors else name
            prefix = self._prefixes[name] = shown + ":" + " " * (8 - len(name))
        values["levelprefix"] = prefix
        if self.use_colors and "color_message" in values:  # the message with colours of its own
            args = values["args"]
            values["message"] = values["color_message"] % args if args else values["color_message"]


class AccessFormatter(DefaultFormatter):
    """uvicorn's access formatter: ``%(client_addr)s``, ``%(request_line)s`` and
    ``%(status_code)s`` as its status and phrase (``200 OK``; a WebSocket handshake's
    ``[accepted]`` or its refusal's status)."""

    status_code_colours = {1: _style(1), 2: _style(32), 3: _style(33), 4: _style(31),
                           5: _style(91)}

    def get_status_code(self, status_code):
        try:
            phrase = http.HTTPStatus(status_code).phrase
        except ValueError:
            phrase = ""
        text = f"{status_code} {phrase}"
        if self.use_colors:
            colour = self.status_code_colours.get(status_code // 100)
            if colour is not None:
                return colour(text)
        return text

    def add_fields(self, values):
        super().add_fields(values)
        request_line = values.get("request_line")
        if request_line is None:  # not an access record
            return
        status = values.get("status_code")
        if request_line.startswith("WebSocket "):
            values["status_code"] = "[accepted]" if status == 101 else str(status)
        elif isinstance(status, int):
            reason = values.get("reason")
            values["status_code"] = (f"{status} {reason}" if reason is not None and not self.use_colors
                                     else self.get_status_code(status))
        values["request_line"] = (f"\x1b[1m{request_line}\x1b[0m" if self.use_colors
                                  else request_line)


_STANDARD = frozenset(logging.LogRecord("", 0, "", 0, "", (), None).__dict__) | {
    "message", "asctime", "taskName", "levelprefix", "color_message"}


class JSONFormatter(logging.Formatter):
    """One JSON object per record, on one line: ``time`` (ISO 8601, local, milliseconds),
    ``level``, ``logger``, ``message``, then the record's own attributes (an access record's
    fields; what ``extra=`` gave), and ``exception`` with the traceback when there is one."""

    def __init__(self, fmt=None, datefmt=None, style="%", **_ignored):
        super().__init__(fmt=fmt, datefmt=datefmt, style=style)

    def format(self, record):
        out = {
            "time": datetime.datetime.fromtimestamp(record.created).astimezone()
            .isoformat(timespec="milliseconds"),
            "level": record.levelname,
            "logger": record.name,
            "message": record.getMessage(),
        }
        for key, value in record.__dict__.items():
            if key not in _STANDARD and key not in out:
                out[key] = value
        if record.exc_info:
            out["exception"] = self.formatException(record.exc_info)
        elif record.exc_text:
            out["exception"] = record.exc_text
        if record.stack_info:
            out["stack"] = self.formatStack(record.stack_info)
        return json.dumps(out, ensure_ascii=False, separators=(",", ":"), default=str)


def check_access_format(template):
    """Raises ValueError saying what is wrong with an --access-log-format template, in the
    engine's words: an unknown {field}, a header name that is none, or a brace without its
    pair. Returns the lower-cased names of the headers it names."""
    headers = []
    i = 0
    while i < len(template):
        c = template[i]
        if c in "{}" and template[i + 1:i + 2] == c:  # a brace written twice
            i += 2
            continue
        if c == "}":
            raise ValueError(_UNPAIRED)
        if c != "{":
            i += 1
            continue
        close = template.find("}", i + 1)
        if close < 0:
            raise ValueError(_UNPAIRED)
        name = template[i + 1:close]
        i = close + 1
        if name == "header" or name.startswith("header:"):
            header = name[7:].lower()
            if not header or not set(header) <= _TOKEN:
                raise ValueError(f"{{{name}}} does not name a header")
            if header not in headers:
                headers.append(header)
        elif name not in _TEMPLATE_FIELDS:
            raise ValueError(f"unknown field {{{name}}}; the fields are {_FIELD_NAMES}")
    return headers
