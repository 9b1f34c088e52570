import inspect
import time

import pytest

from quarn._quarn_engine import NativeQueue

ALWAYS = [
    "id", "queue", "job_class", "payload", "priority", "status",
    "attempts", "max_attempts", "retry_delay", "scheduled_at",
]  # fmt: skip


def test_fresh_instance():
    q = NativeQueue()
    assert q.size() == 0
    assert q.watermark_state() == {}
    assert q.queue_backpressure("anything") == "normal"
    assert q.stats() == {
        "queues": {}, "processing": 0, "dead_letter": 0,
        "completed": 0, "scheduled": 0, "watermarks": {},
    }  # fmt: skip
    assert list(q.stats()) == ["queues", "processing", "dead_letter", "completed", "scheduled",
                               "watermarks"]  # fmt: skip


def test_enqueue_and_dequeue_exact_dictionary():
    q = NativeQueue()
    before = time.time()
    assert q.enqueue("j1", "default", "Email", b"\x07", priority="HIGH") == {
        "status": "ok",
        "id": "j1",
    }
    [job] = q.dequeue(["default"])
    assert list(job) == ALWAYS + ["started_at"]
    assert job["priority"] == 2 and job["status"] == "running"
    assert job["payload"] == b"\x07" and type(job["payload"]) is bytes
    assert (job["attempts"], job["max_attempts"], job["retry_delay"]) == (0, 3, 30.0)
    assert before <= job["scheduled_at"] <= job["started_at"] <= time.time()
    assert q.dequeue(["default"]) == []


def test_optional_keys_appear_only_when_set():
    q = NativeQueue()
    q.enqueue("t", "w", "C", [1, 2], "low", 1, 2.5, run_at=1.0, trace_id="trace-9", attempts=0)
    [job] = q.dequeue(["w"])
    assert list(job) == ALWAYS + ["run_at", "started_at", "trace_id"]
    assert (job["run_at"], job["trace_id"], job["payload"]) == (1.0, "trace-9", b"\x01\x02")
    assert q.fail("t", "broken") is True  # budget 1: straight to the dead-letter queue
    [dead] = q.get_dead_letter("w")
    assert list(dead) == ALWAYS + ["run_at", "started_at", "failed_at", "error", "trace_id"]
    assert (dead["status"], dead["attempts"], dead["error"]) == ("failed", 1, "broken")
    assert q.retry_dead_letter("t") is True
    [again] = q.dequeue(["w"])
    assert list(again) == ALWAYS + ["started_at", "failed_at", "trace_id"]
    assert (again["attempts"], again["status"]) == (0, "running")
    assert q.complete("t") is True
    assert q.stats()["completed"] == 1


@pytest.mark.parametrize(
    "text, level",
    [("low", 0), ("Normal", 1), ("high", 2), ("CRITICAL", 3)],
)
def test_priority_names(text, level):
    q = NativeQueue()
    q.enqueue("a", "q", "C", priority=text)
    assert q.dequeue(["q"])[0]["priority"] == level


@pytest.mark.parametrize("text", ["urgent", "", "Hi gh"])
def test_bad_priority_leaves_the_queue_untouched(text):
    q = NativeQueue()
    with pytest.raises(RuntimeError) as info:
        q.enqueue("a", "q", "C", priority=text)
    assert str(info.value) == f"Invalid priority '{text}'. Use: low, normal, high, critical"
    assert q.size("q") == 0 and q.watermark_state() == {}


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda q: q.enqueue("a", "q", "C", "text"), TypeError, "argument 'payload': "),
        (lambda q: q.enqueue("a", "q", "C", 5), TypeError, "argument 'payload': "),
        (lambda q: q.enqueue("a", "q", "C", ["x"]), TypeError, "argument 'payload': "),
        (lambda q: q.enqueue("a", "q", "C", [256]), OverflowError, "payload"),
        (lambda q: q.enqueue(1, "q", "C"), TypeError, "argument 'id': "),
        (lambda q: q.enqueue("a", "q", "C", retry_delay="1"), TypeError, "argument 'retry_delay': "),
        (lambda q: q.enqueue("a", "q", "C", run_at="x"), TypeError, "argument 'run_at': "),
        (lambda q: q.enqueue("a", "q", "C", trace_id=1), TypeError, "argument 'trace_id': "),
        (lambda q: q.enqueue("a", "q", "C", attempts=2**32), OverflowError, "attempts"),
        (lambda q: q.enqueue("a", "q", "C", max_attempts=-1), OverflowError, "max_attempts"),
        (lambda q: q.enqueue("a", "q", "C", priority=None), TypeError, "argument 'priority': "),
        (lambda q: q.dequeue("default"), TypeError, "argument 'queues': "),
        (lambda q: q.dequeue([1]), TypeError, "argument 'queues': "),
        (lambda q: q.dequeue(["q"], -1), OverflowError, "count"),
        (lambda q: q.get_dead_letter("q", -1), OverflowError, "limit"),
        (lambda q: q.complete(None), TypeError, "argument 'job_id': "),
        (lambda q: q.fail("a", 3), TypeError, "argument 'error': "),
        (lambda q: q.configure_queue("q", -1), OverflowError, "capacity"),
        (lambda q: q.configure_queue("q"), TypeError, "'capacity'"),
        (lambda q: q.enqueue("a", "q"), TypeError, "'job_class'"),
        (lambda q: q.enqueue("a", "q", "C", bogus=1), TypeError, "unexpected keyword argument"),
        (lambda q: NativeQueue(capacity=-1), OverflowError, "capacity"),
        (lambda q: NativeQueue(hwm_ratio="x"), TypeError, "argument 'hwm_ratio': "),
    ],
)
def test_argument_errors(call, error, message):
    q = NativeQueue()
    with pytest.raises(error) as info:
        call(q)
    if error is TypeError and message.startswith("argument"):
        assert str(info.value).startswith(message)
    else:
        assert message in str(info.value)
    assert q.stats()["queues"] == {}  # nothing was enqueued


@pytest.mark.parametrize(
    "payload, stored",
    [(b"ab", b"ab"), (bytearray(b"\x00\xff"), b"\x00\xff"), ([104, 105], b"hi"), ((), b"")],
)
def test_payload_forms(payload, stored):
    q = NativeQueue()
    q.enqueue("p", "q", "C", payload)
    assert q.dequeue(["q"])[0]["payload"] == stored


def test_unknown_ids_and_names():
    q = NativeQueue()
    assert (q.complete("nope"), q.fail("nope", "e"), q.retry_dead_letter("nope")) == (
        False,
        False,
        False,
    )
    q.enqueue("a", "q", "C")
    assert q.complete("a") is False  # not dequeued yet
    assert q.dequeue(["missing", "q"], count=5)[0]["id"] == "a"
    assert (q.complete("a"), q.complete("a")) == (True, False)
    assert q.size("missing") == 0 and q.get_dead_letter("missing") == []


def test_capacity_two_watermarks():
    q = NativeQueue(capacity=2)
    states = []
    for i in range(3):
        states.append((q.enqueue(str(i), "default", "C")["status"], q.queue_backpressure()))
    assert states == [("backpressure", "high"), ("ok", "full"), ("full", "full")]
    assert q.size() == 2 and q.stats()["queues"] == {"default": 2}
    assert q.watermark_state() == {"default": "full"}


def test_configure_queue_and_backpressure():
    q = NativeQueue()
    assert q.configure_queue("small", 10, hwm_ratio=0.8) is None
    for i in range(8):
        q.enqueue(str(i), "small", "C")
    assert q.queue_backpressure("small") == "high"
    q.dequeue(["small"])
    assert q.queue_backpressure("small") == "normal"
    assert q.size("small") == 0  # the rest sit in the heap
    q.configure_queue("zero", 0)
    assert q.enqueue("z", "zero", "C")["status"] == "full"


def test_retries_go_to_the_scheduled_set_then_the_dead_letter_queue():
    q = NativeQueue(dlq_retention=3)
    q.enqueue("r", "q", "C", retry_delay=3600.0)
    q.dequeue(["q"])
    assert q.fail("r", "first") is True
    assert q.stats()["scheduled"] == 1 and q.promote_scheduled() == 0
    assert q.dequeue(["q"]) == []
    for i in range(5):
        q.enqueue(f"d{i}", "q", "C", max_attempts=1)
        q.dequeue(["q"])
        q.fail(f"d{i}", "e")
    assert [j["id"] for j in q.get_dead_letter("q")] == ["d4", "d3", "d2"]
    assert [j["id"] for j in q.get_dead_letter("q", 2)] == ["d4", "d3"]
    assert q.get_dead_letter("q", limit=0) == []
    assert q.purge_expired_dlq() == 0  # ttl 0: never expires


def test_future_run_at_waits_past_run_at_does_not():
    q = NativeQueue()
    assert q.enqueue("later", "q", "C", run_at=time.time() + 3600)["status"] == "ok"
    assert q.enqueue("now", "q", "C", run_at=time.time() - 1)["status"] == "ok"
    assert q.stats()["scheduled"] == 1 and q.size("q") == 1
    assert [j["id"] for j in q.dequeue(["q"], 5)] == ["now"]


def test_signatures_and_documentation():
    assert NativeQueue.__text_signature__ == (
        "(capacity=65536, hwm_ratio=0.80, lwm_ratio=0.20, dlq_retention=5000, dlq_ttl_secs=0)"
    )
    assert str(inspect.signature(NativeQueue)) == (
        "(capacity=65536, hwm_ratio=0.8, lwm_ratio=0.2, dlq_retention=5000, dlq_ttl_secs=0)"
    )
    doc = NativeQueue.__doc__
    assert "channel-backed priority queue" in doc
    for name in ["capacity", "hwm_ratio", "lwm_ratio", "dlq_retention", "dlq_ttl_secs"]:
        assert name in doc
    assert NativeQueue.__module__ == "quarn._quarn_engine"
    signatures = {
        "enqueue": "(self, /, id, queue, job_class, payload=Ellipsis, priority='normal', "
        "max_attempts=3, retry_delay=30.0, run_at=None, trace_id=None, attempts=0)",
        "dequeue": "(self, /, queues, count=1)",
        "complete": "(self, /, job_id)",
        "fail": "(self, /, job_id, error)",
        "retry_dead_letter": "(self, /, job_id)",
        "get_dead_letter": "(self, /, queue_name='default', limit=50)",
        "purge_expired_dlq": "(self, /)",
        "watermark_state": "(self, /)",
        "queue_backpressure": "(self, /, queue_name='default')",
        "stats": "(self, /)",
        "size": "(self, /, queue_name='default')",
        "promote_scheduled": "(self, /)",
        "configure_queue": "(self, /, queue_name, capacity, hwm_ratio=0.8, lwm_ratio=0.2, "
        "dlq_retention=5000, dlq_ttl_secs=0)",
    }
    for name, text in signatures.items():
        assert str(inspect.signature(getattr(NativeQueue, name))) == text, name
    assert NativeQueue.purge_expired_dlq.__doc__ == (
        "Prune TTL-expired entries from all dead-letter queues.\n"
        "Returns the number of entries removed."
    )
    assert NativeQueue.watermark_state.__doc__ == (
        'Returns {"queue_name": "normal"|"high"|"full", …} for every known queue.'
    )
    assert NativeQueue.queue_backpressure.__doc__ == (
        "Returns the backpressure state for a single queue."
    )
    assert NativeQueue.enqueue.__doc__ in (None, "")
