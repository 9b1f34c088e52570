"""quarn.logging's formatters: uvicorn's lines from the records the runner makes, colours
as uvicorn gives them, and JSON lines."""

import json
import logging
import sys

import pytest

from quarn.logging import AccessFormatter, DefaultFormatter, JSONFormatter

ACCESS_FORMAT = '%(levelprefix)s %(client_addr)s - "%(request_line)s" %(status_code)s'


def record(level=logging.INFO, msg="hello", args=None, exc_info=None, **fields):
    made = logging.LogRecord("quarn.access", level, "_quarn_engine", 0, msg, args, exc_info)
    made.__dict__.update(fields)
    return made


def access_record(request_line, status, reason):
    return record(client_addr="127.0.0.1:5", request_line=request_line, status_code=status,
                  reason=reason)


@pytest.mark.parametrize("level, name, line", [
    (5, "TRACE", "TRACE:    hello"),
    (logging.DEBUG, "DEBUG", "DEBUG:    hello"),
    (logging.INFO, "INFO", "INFO:     hello"),
    (logging.WARNING, "WARNING", "WARNING:  hello"),
    (logging.ERROR, "ERROR", "ERROR:    hello"),
    (logging.CRITICAL, "CRITICAL", "CRITICAL: hello"),
])
def test_level_prefixes_are_uvicorns(level, name, line):
    logging.addLevelName(5, "TRACE")
    assert DefaultFormatter("%(levelprefix)s %(message)s", use_colors=False).format(
        record(level)) == line


@pytest.mark.parametrize("request_line, status, reason, colours, line", [
    ("GET /x HTTP/1.1", 200, "OK", False, '127.0.0.1:5 - "GET /x HTTP/1.1" 200 OK'),
    ("GET /x HTTP/1.1", 599, "", False, '127.0.0.1:5 - "GET /x HTTP/1.1" 599 '),
    ("WebSocket /chat", 101, "Switching Protocols", False, '127.0.0.1:5 - "WebSocket /chat" [accepted]'),
    ("WebSocket /chat", 403, "Forbidden", False, '127.0.0.1:5 - "WebSocket /chat" 403'),
    ("GET /x HTTP/1.1", 404, "Not Found", True,
     '127.0.0.1:5 - "\x1b[1mGET /x HTTP/1.1\x1b[0m" \x1b[31m404 Not Found\x1b[0m'),
])
def test_access_lines_are_uvicorns(request_line, status, reason, colours, line):
    formatter = AccessFormatter(ACCESS_FORMAT, use_colors=colours)
    made = access_record(request_line, status, reason)
    prefix = "\x1b[32mINFO\x1b[0m:     " if colours else "INFO:     "
    assert formatter.format(made) == prefix + line
    # Other handlers of the same record still see its own values.
    assert (made.status_code, made.request_line) == (status, request_line)


def test_other_styles_and_use_colors_from_the_terminal():
    assert AccessFormatter("{levelprefix} {status_code}", style="{", use_colors=False).format(
        access_record("GET / HTTP/1.1", 200, "OK")) == "INFO:     200 OK"
    assert DefaultFormatter().use_colors == sys.stdout.isatty()


def test_json_lines_carry_the_records_own_attributes_and_its_traceback():
    try:
        raise ValueError("bad")
    except ValueError:
        exc_info = sys.exc_info()
    made = record(logging.ERROR, "failed %s", ("here",), exc_info, client_addr="1.2.3.4:5",
                  headers={"x-id": None})
    line = json.loads(JSONFormatter().format(made))
    assert list(line)[:4] == ["time", "level", "logger", "message"]
    assert (line["level"], line["logger"], line["message"]) == ("ERROR", "quarn.access",
                                                                 "failed here")
    assert (line["client_addr"], line["headers"]) == ("1.2.3.4:5", {"x-id": None})
    assert line["exception"].startswith("Traceback") and line["exception"].endswith(
        "ValueError: bad")
