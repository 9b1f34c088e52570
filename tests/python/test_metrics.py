import threading

import pytest

from quarn._quarn_engine import MetricsCollector

U64_MAX = 2**64 - 1


def keys_in_order(span):
    return list(span)


def test_push_and_drain_span_dict():
    mc = MetricsCollector()
    assert mc.push("GET", "/api/users", 200, 45123) is None
    [span] = mc.drain()
    assert keys_in_order(span) == ["method", "path", "status", "latency_ns", "latency_ms"]
    assert span == {
        "method": "GET",
        "path": "/api/users",
        "status": 200,
        "latency_ns": 45123,
        "latency_ms": 0.045123,
    }
    big = MetricsCollector()
    big.push("POST", "/ü", 65535, U64_MAX)
    [span] = big.tail()
    assert span["latency_ns"] == U64_MAX
    assert span["path"] == "/ü"
    assert span["latency_ms"] == float(U64_MAX) / 1000000.0


def test_ring_keeps_the_newest_10000():
    mc = MetricsCollector()
    for i in range(10001):
        mc.push("GET", f"/{i}", 200, i)
    assert mc.buffered == 10000
    assert mc.capacity == 10000
    assert mc.tail(1)[0]["latency_ns"] == 10000
    spans = mc.drain()
    assert [s["latency_ns"] for s in spans] == list(range(1, 10001))


def test_tail_and_drain():
    mc = MetricsCollector()
    assert mc.tail() == [] and mc.drain() == []
    for i in range(150):
        mc.push("GET", "/", 200, i)
    assert mc.tail(0) == []
    assert [s["latency_ns"] for s in mc.tail()] == list(range(50, 150))
    assert len(mc.tail(n=1000)) == 150
    assert len(mc.tail(U64_MAX)) == 150
    assert mc.tail(3) == mc.tail(3)
    assert len(mc.drain()) == 150
    assert mc.drain() == []
    assert mc.buffered == 0
    assert mc.capacity == 10000


@pytest.mark.parametrize(
    "args, error, name",
    [
        (("GET", "/", 70000, 1), OverflowError, "status"),
        (("GET", "/", -1, 1), OverflowError, "status"),
        (("GET", "/", 200, -1), OverflowError, "latency_ns"),
        (("GET", "/", 200, 2**64), OverflowError, "latency_ns"),
        ((b"GET", "/", 200, 1), TypeError, "method"),
        (("GET", None, 200, 1), TypeError, "path"),
        (("GET", "/", 200.0, 1), TypeError, "status"),
        (("GET", "/", "200", 1), TypeError, "status"),
        (("GET", "/", 200, 1.5), TypeError, "latency_ns"),
    ],
)
def test_push_rejects_bad_arguments_and_records_nothing(args, error, name):
    mc = MetricsCollector()
    with pytest.raises(error, match=f"argument '{name}'"):
        mc.push(*args)
    assert mc.buffered == 0


@pytest.mark.parametrize("n, error", [(-1, OverflowError), (2**64, OverflowError), ("1", TypeError)])
def test_tail_rejects_bad_n(n, error):
    with pytest.raises(error, match="argument 'n'"):
        MetricsCollector().tail(n)


COUNTERS = [
    ("increment_event_loop_lag", "event_loop_lag_ns"),
    ("increment_database_wait_time", "database_wait_time_ns"),
    ("increment_scheduling_latency", "scheduling_latency_ns"),
    ("increment_serialization_time", "serialization_time_ns"),
]


@pytest.mark.parametrize("adder, getter", COUNTERS)
def test_counters_are_process_wide_and_wrap(adder, getter):
    a, b = MetricsCollector(), MetricsCollector()
    others = {g: getattr(a, g) for _, g in COUNTERS if g != getter}
    before = getattr(b, getter)
    assert getattr(a, adder)(5) is None
    assert getattr(b, getter) == (before + 5) % 2**64
    # Bring the counter to 2^64-1, then add 2: it reads 1.
    getattr(a, adder)((U64_MAX - getattr(a, getter)) % 2**64)
    assert getattr(b, getter) == U64_MAX
    getattr(a, adder)(2)
    assert getattr(b, getter) == 1
    assert {g: getattr(b, g) for g in others} == others


@pytest.mark.parametrize("amt, error", [(-1, OverflowError), (2**64, OverflowError), (1.0, TypeError), (None, TypeError)])
def test_counter_adders_reject_bad_amounts(amt, error):
    mc = MetricsCollector()
    before = mc.event_loop_lag_ns
    with pytest.raises(error, match="argument 'amt'"):
        mc.increment_event_loop_lag(amt)
    assert mc.event_loop_lag_ns == before


def test_python_threads_push_concurrently_without_loss():
    mc = MetricsCollector()

    def pusher(t):
        for i in range(1000):
            mc.push("GET", str(t), 200, i)

    threads = [threading.Thread(target=pusher, args=(t,)) for t in range(4)]
    for th in threads:
        th.start()
    drained = []
    while any(th.is_alive() for th in threads):
        drained += mc.drain()
    for th in threads:
        th.join()
    drained += mc.drain()
    assert len(drained) == 4000
    for t in range(4):
        assert [s["latency_ns"] for s in drained if s["path"] == str(t)] == list(range(1000))
