"""Shared by every Python suite.

QUARN_TEST_BUILD names a build directory whose own quarn package (<build>/python/quarn, made by
sanitized builds) the tests import instead of python/quarn; servers the tests start take the
package from the same place (engine_server.PYTHON_DIR). QUARN_SANITIZER_LOGS names the directory
where sanitizer runtimes write their reports: a report written by any process during a test fails
that test. QUARN_TEST_PYTHON is the interpreter command for the Python subprocesses tests start.
scripts/sanitized-python.sh sets all three. Under pytest-xdist each worker watches the reports of
the processes it started (and its own).
"""

import os
import re
import sys

import pytest

_build = os.environ.get("QUARN_TEST_BUILD")
if _build:
    _package_parent = os.path.join(os.path.abspath(_build), "python")
    if not os.path.isdir(os.path.join(_package_parent, "quarn")):
        raise pytest.UsageError(f"QUARN_TEST_BUILD: no quarn package in {_package_parent}")
    sys.path.insert(0, _package_parent)

_python = os.environ.get("QUARN_TEST_PYTHON")
if _python:
    # The script puts the sanitizer runtime back into each Python it starts; other programs run
    # without it (curl, for one, deadlocks in setlocale with ASan preloaded).
    sys.executable = _python
    os.environ.pop("LD_PRELOAD", None)

_LOGS = os.environ.get("QUARN_SANITIZER_LOGS")
_WORKER = os.environ.get("PYTEST_XDIST_WORKER")
_seen = set()

if _LOGS and _WORKER:
    # A parallel worker: the processes its tests start report into a directory of its own,
    # so that a report fails the test during which this worker's server wrote it, not
    # whatever test another worker runs then. Its own reports keep their place, named by pid.
    _own_logs = os.path.join(_LOGS, _WORKER)
    os.makedirs(_own_logs, exist_ok=True)
    os.environ["QUARN_SANITIZER_LOGS"] = _own_logs
    for _var in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        os.environ[_var] = re.sub(r"log_path=[^:]*/", f"log_path={_own_logs}/",
                                  os.environ.get(_var, ""))


def _report_files():
    if not _LOGS or not os.path.isdir(_LOGS):
        return set()
    if not _WORKER:
        return {path for name in os.listdir(_LOGS) if os.path.isfile(path := os.path.join(_LOGS, name))}
    own = {os.path.join(_own_logs, name) for name in os.listdir(_own_logs)}
    mine = f".{os.getpid()}"
    return own | {os.path.join(_LOGS, name) for name in os.listdir(_LOGS) if name.endswith(mine)}


def _new_reports():
    new = sorted(_report_files() - _seen)
    _seen.update(new)
    text = []
    for path in new:
        with open(path, encoding="utf-8", errors="replace") as f:
            text.append(f"== {os.path.basename(path)}\n{f.read()}")
    return text


def _fail_on_reports(when):
    reports = _new_reports()
    if reports:
        pytest.fail(f"sanitizer report {when}:\n" + "\n".join(reports)[-30000:], pytrace=False)


@pytest.fixture(autouse=True)
def no_sanitizer_reports():
    # Before: a module-scoped server may have written one after the previous test.
    _fail_on_reports("written before this test")
    yield
    _fail_on_reports("written during this test")
