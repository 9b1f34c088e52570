import inspect
import os
import subprocess
import sys

import pytest

from quarn import _quarn_engine as m

PYTHON_DIR = os.path.dirname(os.path.dirname(m.__file__))

BUILT_CLASSES = [
    "QuarnEngine",
    "MetricsCollector",
    "NativeExecutor",
    "TaskScheduler",
    "PyCancellationToken",
    "NativeQueue",
    "NativeSerde",
    "QuarnBuffer",
    "PyExecutionGraph",
]


def test_module_surface():
    public = [name for name in dir(m) if not name.startswith("__")]
    assert sorted(public) == sorted(BUILT_CLASSES + ["init_logging"])
    assert "AsgiReceive" not in dir(m) and "AsgiSend" not in dir(m)
    assert m.__doc__ == ""
    # Classes are bound in table order, the functions after them.
    bound = [name for name in vars(m) if not name.startswith("__")]
    assert bound == BUILT_CLASSES + ["init_logging"]


@pytest.mark.parametrize(
    "obj, signature",
    [
        (m.QuarnEngine, "()"),
        (m.MetricsCollector, "()"),
        (m.init_logging, "(py_debug=False)"),
        (m.NativeExecutor, "(max_workers=None)"),
        (m.NativeExecutor.run, "(self, /, func, args, kwargs=None)"),
        (m.TaskScheduler, "(workers=None)"),
        (m.TaskScheduler.submit, "(self, /, func, args=None, kwargs=None, priority='normal')"),
        (m.TaskScheduler.stats, "(self, /)"),
        (m.TaskScheduler.shutdown, "(self, /)"),
        (m.PyCancellationToken, "()"),
        (m.PyCancellationToken.cancel, "(self, /)"),
        (m.PyCancellationToken.is_cancelled, "(self, /)"),
        (m.QuarnEngine.add_route, "(self, /, method, path)"),
        (m.QuarnEngine.run, "(self, /, app, host=Ellipsis, port=8000, workers=0, sock_fd=None)"),
        (m.MetricsCollector.push, "(self, /, method, path, status, latency_ns)"),
        (m.MetricsCollector.tail, "(self, /, n=100)"),
        (m.MetricsCollector.drain, "(self, /)"),
        (m.MetricsCollector.increment_event_loop_lag, "(self, /, amt)"),
    ],
)
def test_text_signatures(obj, signature):
    assert str(inspect.signature(obj)) == signature


def test_docstrings():
    assert m.QuarnEngine.__doc__ in (None, "")
    doc = m.MetricsCollector.__doc__
    assert doc.startswith("Native nanosecond-resolution metrics collector exposed to Python.")
    assert "from quarn._quarn_engine import MetricsCollector" in doc
    assert "drain()" in doc
    assert m.MetricsCollector.push.__doc__.startswith("Push a span into the ring buffer.")
    assert m.MetricsCollector.drain.__doc__ == (
        "Drain all spans from the ring buffer, returning them as a list of dicts.\n\n"
        "After this call the buffer is empty.\n"
    )
    assert m.MetricsCollector.tail.__doc__.startswith(
        "Peek at the last *n* spans without draining the buffer."
    )
    assert m.MetricsCollector.buffered.__doc__ == "Number of spans currently buffered."
    assert m.MetricsCollector.capacity.__doc__ == "Maximum ring buffer capacity."
    assert m.MetricsCollector.__module__ == "quarn._quarn_engine"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: m.QuarnEngine(1), TypeError, None),
        (lambda: m.QuarnEngine(x=1), TypeError, "unexpected keyword argument 'x'"),
        (lambda: m.MetricsCollector().push("GET", "/", 200), TypeError, "'latency_ns'"),
        (lambda: m.MetricsCollector().push("GET", "/", 200, 1, 2), TypeError, None),
        (
            lambda: m.MetricsCollector().push("GET", "/", 200, 1, method="GET"),
            TypeError,
            "multiple values for argument 'method'",
        ),
        (lambda: m.init_logging(True, True), TypeError, None),
    ],
)
def test_call_shape_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message:
        assert message in str(info.value)


def run_python(code):
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    return subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60
    )


def test_init_logging_is_a_silent_one_time_switch():
    # A fresh interpreter: the first call installs, later calls change nothing.
    result = run_python(
        "import quarn._quarn_engine as m\n"
        "assert m.init_logging() is None\n"
        "assert m.init_logging(True) is None\n"
        "assert m.init_logging(py_debug=False) is None\n"
        "try:\n"
        "    m.init_logging(1)\n"
        "except TypeError as e:\n"
        "    assert 'py_debug' in str(e), e\n"
        "else:\n"
        "    raise AssertionError('init_logging(1) did not raise')\n"
        "print('done')\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"
    assert result.stderr == ""


@pytest.mark.parametrize("value", [1, 0, None, "yes", 1.0])
def test_init_logging_rejects_non_bool(value):
    with pytest.raises(TypeError, match="argument 'py_debug'"):
        m.init_logging(value)


def test_import_starts_no_thread():
    result = run_python(
        "import threading, os\n"
        "import quarn._quarn_engine as m\n"
        "m.QuarnEngine(); m.MetricsCollector()\n"
        "print(threading.active_count(), len(os.listdir('/proc/self/task')))\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["1", "1"]
