"""What a user's logging configuration brings along (named in the tests' --log-config
files): a formatter of its own, and a handler that keeps records rather than lines, as a
structlog or log-shipper handler does."""

import json
import logging
import os

# What a record of quarn.access carries besides the standard attributes.
FIELDS = ("client_addr", "method", "path", "query", "http_version", "request_line",
          "status_code", "reason", "bytes", "duration_ms", "request_id", "user_agent", "referer",
          "headers")


class LineFormatter(logging.Formatter):
    """One JSON object per record: who logged it, where, and what."""

    def format(self, record):
        line = {"logger": record.name, "level": record.levelname, "pid": record.process,
                "message": record.getMessage()}
        line.update({name: getattr(record, name) for name in FIELDS if hasattr(record, name)})
        return json.dumps(line)


class RecordHandler(logging.Handler):
    """Appends each record's attributes, as the handler received them, to `path` as one JSON
    line; an exception's type and message stand for exc_info."""

    def __init__(self, path):
        super().__init__()
        self.path = path

    def emit(self, record):
        kept = {"logger": record.name, "levelno": record.levelno, "msg": record.msg,
                "args": list(record.args) if isinstance(record.args, tuple) else record.args,
                "message": record.getMessage(), "pid": os.getpid()}
        if record.exc_info:
            kept["exc_info"] = [record.exc_info[0].__name__, str(record.exc_info[1])]
        kept.update({name: getattr(record, name) for name in FIELDS if hasattr(record, name)})
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(kept) + "\n")
