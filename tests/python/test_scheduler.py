import asyncio
import contextlib
import itertools
import os
import subprocess
import sys
import threading
import time
import weakref

import pytest

from quarn import _quarn_engine as m

PYTHON_DIR = os.path.dirname(os.path.dirname(m.__file__))
STATS_KEYS = [
    "tasks_submitted",
    "tasks_completed",
    "tasks_failed",
    "active_workers",
    "queue_depth",
    "queue_depth_high",
    "queue_depth_normal",
    "queue_depth_low",
]


def wait_for(pred, patience=30.0):
    # A hang guard only: returns as soon as the condition holds.
    deadline = time.monotonic() + patience
    while not pred():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.001)


def completed(s, n):
    return lambda: s.stats()["tasks_completed"] >= n


def os_thread_name():
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
        return f.read().strip()


def run_python(code):
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    return subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120
    )


@contextlib.contextmanager
def busy_worker():
    """A one-worker pool whose worker is held until `release` is set: tasks queue up."""
    s = m.TaskScheduler(1)
    release = threading.Event()
    started = threading.Event()
    try:
        s.submit(lambda: (started.set(), release.wait(30)))
        assert started.wait(30)
        yield s, release
    finally:
        release.set()
        s.shutdown()


@pytest.fixture
def sched():
    s = m.TaskScheduler(2)
    yield s
    s.shutdown()


def test_call_with_args_and_kwargs_runs_on_a_named_worker(sched):
    seen = []
    done = threading.Event()

    def f(*args, **kwargs):
        seen.append((args, kwargs, os_thread_name(), threading.get_ident(), threading.current_thread().name))
        done.set()

    assert sched.submit(f, (1,), {"x": 2}) is None
    assert done.wait(30)
    args, kwargs, name, ident, python_name = seen[0]
    assert (args, kwargs) == ((1,), {"x": 2})
    assert name in ("quarn-worker-0", "quarn-worker-1")
    assert python_name == name  # threading sees the worker's name, not "Dummy-N"
    assert ident != threading.get_ident()


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (None, None, ((), {})),
        ((), None, ((), {})),
        ((1, "a"), None, ((1, "a"), {})),
        (None, {"k": [1]}, ((), {"k": [1]})),
    ],
)
def test_argument_shapes(sched, args, kwargs, expected):
    seen = []
    sched.submit(lambda *a, **k: seen.append((a, k)), args, kwargs)
    wait_for(completed(sched, 1))
    assert seen == [expected]


@pytest.mark.parametrize("args, kwargs", [([1], None), ((1,), [("x", 2)]), ("ab", None)])
def test_wrong_argument_objects_never_call_func(sched, args, kwargs):
    called = []
    assert sched.submit(lambda *a, **k: called.append(1), args, kwargs) is None
    wait_for(completed(sched, 1))
    assert called == []
    stats = sched.stats()
    assert (stats["tasks_submitted"], stats["tasks_completed"], stats["tasks_failed"]) == (1, 1, 0)


def test_stats_of_an_idle_pool():
    s = m.TaskScheduler(4)
    try:
        stats = s.stats()
        assert list(stats) == STATS_KEYS
        assert all(type(v) is int and v == 0 for v in stats.values())
    finally:
        s.shutdown()


@pytest.mark.parametrize(
    "priority, level",
    [
        ("low", "low"),
        ("LOW", "low"),
        ("normal", "normal"),
        ("Normal", "normal"),
        ("high", "high"),
        ("HiGh", "high"),
        ("critical", "critical"),
        ("Critical", "critical"),
    ],
)
def test_priority_names_are_case_insensitive_and_pick_their_level(priority, level):
    # Behind a busy worker the task waits in its level's queue. Critical shares the high
    # depth counter, so it is told from high by running ahead of a high task queued first.
    with busy_worker() as (s, release):
        order = []
        s.submit(order.append, ("high",), priority="high")
        s.submit(order.append, (priority,), priority=priority)
        stats = s.stats()
        depths = {name: stats[f"queue_depth_{name}"] for name in ("high", "normal", "low")}
        expected = {"high": 1, "normal": 0, "low": 0}
        expected["high" if level == "critical" else level] += 1
        assert depths == expected
        release.set()
        wait_for(completed(s, 3))
        assert order == ([priority, "high"] if level == "critical" else ["high", priority])


@pytest.mark.parametrize("priority", ["urgent", "", "normal "])
def test_unknown_priority_submits_nothing(sched, priority):
    with pytest.raises(RuntimeError) as info:
        sched.submit(print, priority=priority)
    assert str(info.value) == f"Invalid priority '{priority}'. Use: low, normal, high, critical"
    assert sched.stats()["tasks_submitted"] == 0


def test_priority_order_behind_a_busy_worker():
    with busy_worker() as (s, release):
        order = []
        for label, priority in [("A", "normal"), ("B", "normal"), ("D", "low"), ("H", "high")]:
            s.submit(order.append, (label,), priority=priority)
        s.submit(order.append, ("C",), priority="critical")
        stats = s.stats()
        assert (stats["queue_depth_high"], stats["queue_depth_normal"]) == (2, 2)
        assert (stats["queue_depth_low"], stats["queue_depth"], stats["active_workers"]) == (1, 5, 1)
        release.set()
        wait_for(completed(s, 6))
        assert order == ["C", "H", "B", "A", "D"]


def test_task_references_are_released_after_the_call(sched):
    class Arg:
        pass

    arg = Arg()
    ref = weakref.ref(arg)
    sched.submit(lambda a: None, (arg,))
    del arg
    wait_for(completed(sched, 1))
    assert ref() is None


def test_queued_tasks_run_after_shutdown(sched):
    release = threading.Event()
    ran = []
    sched.submit(lambda: release.wait(30))
    sched.submit(lambda: release.wait(30))
    for i in range(5):
        sched.submit(ran.append, (i,))
    assert sched.shutdown() is None
    release.set()
    wait_for(completed(sched, 7))
    assert sorted(ran) == [0, 1, 2, 3, 4]


def test_token_is_visible_across_threads(sched):
    token = m.PyCancellationToken()
    assert token.is_cancelled() is False
    seen = []
    sched.submit(lambda t: seen.append(t.is_cancelled()), (token,))
    wait_for(completed(sched, 1))
    assert token.cancel() is None
    reader = threading.Thread(target=lambda: seen.append(token.is_cancelled()))
    reader.start()
    reader.join(30)
    sched.submit(lambda t: seen.append(t.is_cancelled()), (token,))
    wait_for(completed(sched, 2))
    token.cancel()
    assert token.is_cancelled() is True
    assert seen == [False, True, True]
    assert m.PyCancellationToken().is_cancelled() is False


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: m.TaskScheduler("2"), TypeError, "argument 'workers'"),
        (lambda: m.TaskScheduler(2.0), TypeError, "argument 'workers'"),
        (lambda: m.TaskScheduler(-1), OverflowError, "workers"),
        (lambda: m.TaskScheduler(1, 2), TypeError, None),
        (lambda: m.TaskScheduler(threads=1), TypeError, "'threads'"),
        (lambda: m.PyCancellationToken(1), TypeError, None),
        (lambda: m.NativeExecutor("4"), TypeError, "argument 'max_workers'"),
        (lambda: m.NativeExecutor(-2), OverflowError, "max_workers"),
    ],
)
def test_constructor_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message:
        assert message in str(info.value)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({}, TypeError, "'func'"),
        ({"func": print, "priority": 1}, TypeError, "argument 'priority'"),
        ({"func": print, "priority": None}, TypeError, "argument 'priority'"),
        ({"func": print, "when": 1}, TypeError, "'when'"),
    ],
)
def test_submit_argument_errors(sched, kwargs, error, message):
    with pytest.raises(error, match=message):
        sched.submit(**kwargs)
    assert sched.stats()["tasks_submitted"] == 0


def test_error_event_is_logged_and_counted_as_completed():
    result = run_python(
        "import time\n"
        "import quarn._quarn_engine as m\n"
        "m.init_logging()\n"
        "s = m.TaskScheduler(2)\n"
        "def bad():\n"
        "    raise ValueError('bad value 7')\n"
        "s.submit(bad)\n"
        "deadline = time.monotonic() + 60\n"
        "while s.stats()['tasks_completed'] < 1 and time.monotonic() < deadline:\n"
        "    time.sleep(0.001)\n"
        "st = s.stats()\n"
        "print('STATS', st['tasks_completed'], st['tasks_failed'], flush=True)\n"
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    errors = [line for line in lines if "Scheduled task error" in line]
    assert len(errors) == 1, result.stdout
    assert "ERROR" in errors[0] and "_quarn_engine::scheduler" in errors[0]
    assert errors[0].endswith("Scheduled task error: ValueError: bad value 7")
    assert lines[-1] == "STATS 1 0"


def test_worker_counts_and_unrun_tasks_released_in_a_fresh_process():
    # One process per count keeps other pools' threads out of the picture.
    result = run_python(
        "import os, time, weakref\n"
        "import quarn._quarn_engine as m\n"
        "def names():\n"
        "    out = []\n"
        "    for t in os.listdir('/proc/self/task'):\n"
        "        try:\n"
        "            out.append(open(f'/proc/self/task/{t}/comm').read().strip())\n"
        "        except OSError:  # the thread ended meanwhile\n"
        "            pass\n"
        "    return sorted(out)\n"
        "def count(prefix):\n"
        "    return sum(n.startswith(prefix) for n in names())\n"
        "def wait(pred):\n"
        "    deadline = time.monotonic() + 60\n"
        "    while not pred():\n"
        "        assert time.monotonic() < deadline\n"
        "        time.sleep(0.001)\n"
        "cpus = len(os.sched_getaffinity(0))\n"
        "s = m.TaskScheduler(0)\n"
        "wait(lambda: count('quarn-worker') == 1)\n"
        "assert [n for n in names() if n.startswith('quarn-w')] == ['quarn-worker-0']\n"
        "s.shutdown()\n"
        "wait(lambda: count('quarn-worker') == 0)\n"
        "class A: pass\n"
        "a = A(); r = weakref.ref(a)\n"
        "s.submit(print, (a,))\n"
        "del a\n"
        "assert r() is not None and s.stats()['tasks_submitted'] == 1\n"
        "del s\n"
        "assert r() is None\n"
        "d = m.TaskScheduler()\n"
        "wait(lambda: count('quarn-worker') == 2 * cpus)\n"
        "d.shutdown()\n"
        "wait(lambda: count('quarn-worker') == 0)\n"
        "e = m.NativeExecutor(max_workers=2)\n"
        "wait(lambda: count('quarn-exec') == 2)\n"
        "del e\n"
        "assert count('quarn-exec') == 0\n"
        "e = m.NativeExecutor(0)\n"
        "wait(lambda: count('quarn-exec') == 1)\n"
        "assert e.run(int, ('5',)) == 5\n"
        "del e\n"
        "e = m.NativeExecutor()\n"
        "wait(lambda: count('quarn-exec') == 4 * cpus)\n"
        "print('ok')\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


@pytest.mark.parametrize("priority", ["normal", "high"])
def test_interpreter_exits_cleanly_with_tasks_in_flight(priority):
    # Workers blocked in a call, or waiting for the interpreter lock, when it finalizes.
    result = run_python(
        "import time\n"
        "import quarn._quarn_engine as m\n"
        "s = m.TaskScheduler(4)\n"
        "for _ in range(5000):\n"
        f"    s.submit(time.sleep, (0.001,), priority={priority!r})\n"
        "while s.stats()['tasks_completed'] == 0:\n"  # the workers are under way
        "    time.sleep(0.001)\n"
        "print('bye')\n"
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, "bye\n", "")


# ---------------------------------------------------------------------------------------
# NativeExecutor


@pytest.fixture(scope="module")
def executor():
    return m.NativeExecutor(max_workers=2)


def test_run_returns_the_result_on_the_calling_thread(executor):
    seen = []

    def add(a, b, scale=1):
        seen.append(threading.get_ident())
        return (a + b) * scale

    assert executor.run(add, (2, 3)) == 5
    assert executor.run(add, (2, 3), {"scale": 10}) == 50
    assert executor.run(add, (2, 3), None) == 5
    assert executor.run(func=add, args=(1, 1), kwargs={"scale": 3}) == 6
    assert seen == [threading.get_ident()] * 4


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ([2, 3], None, "argument 'args'"),
        ("23", None, "argument 'args'"),
        ((2, 3), [("scale", 2)], "argument 'kwargs'"),
    ],
)
def test_run_refuses_wrong_argument_objects(executor, args, kwargs, message):
    called = []
    with pytest.raises(TypeError, match=message):
        executor.run(lambda *a, **k: called.append(1), args, kwargs)
    assert called == []


def test_run_passes_the_exception_through_unchanged(executor):
    error = KeyError("missing")

    def fail():
        raise error

    with pytest.raises(KeyError) as info:
        executor.run(fail, ())
    assert info.value is error
    assert info.traceback[-1].name == "fail"


def test_run_returns_a_coroutine_unstarted(executor):
    async def job():
        return 7

    coro = executor.run(job, ())
    assert asyncio.iscoroutine(coro)
    assert asyncio.run(coro) == 7


def test_run_call_shape_errors(executor):
    with pytest.raises(TypeError, match="'args'"):
        executor.run(print)
    with pytest.raises(TypeError):
        executor.run(print, (), None, 1)


def calls_until_another_thread_runs(executor, limit):
    # The calls are driven by C code only (sum, map, takewhile, len), so nothing but run()
    # itself lets the interpreter lock go; the other thread, once in, ends the loop.
    args = ((1,),)
    go = [args]
    woken = threading.Event()
    other = threading.Thread(target=lambda: (woken.wait(30), go.clear()))
    other.start()
    calls = map(executor.run, itertools.repeat(len),
                itertools.takewhile(go.__contains__, itertools.repeat(args, limit)))
    woken.set()  # from here the other thread waits for the lock
    count = sum(calls)
    other.join(30)
    return count


def test_run_lets_other_threads_in_and_serves_several_callers(executor):
    limit = 2_000_000
    for _ in range(5):
        calls = calls_until_another_thread_runs(executor, limit)
        if calls > 0:  # 0: the other thread got in before the first call
            break
    assert 0 < calls < limit, "no other thread ran during the calls"

    results = []
    lock = threading.Lock()

    def caller(i):
        value = executor.run(lambda x: x * x, (i,))
        with lock:
            results.append(value)

    threads = [threading.Thread(target=caller, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert sorted(results) == [i * i for i in range(8)]
