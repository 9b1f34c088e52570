"""Typed surface of the native engine module."""

from collections.abc import Callable, Sequence
from typing import Any, Literal, NotRequired, TypedDict, TypeVar, final

_T = TypeVar("_T")

class Span(TypedDict):
    method: str
    path: str
    status: int
    latency_ns: int
    latency_ms: float

@final
class QuarnEngine:
    def __init__(self) -> None: ...
    def add_route(self, method: str, path: str) -> None: ...
    # Each option named sets one setting; the others keep theirs (a new engine's are the
    # runner's defaults but backlog=128, access_log=False, proxy_headers=False,
    # timeout_graceful_shutdown=None). Not while run() serves. An unknown option raises
    # TypeError; a bad value raises before anything is set, with the option's name in the
    # exception's `option` attribute. The ssl_* options make the TLS context together
    # (ssl_certfile=None: plain TCP). The timeout_drain/_start/_lifespan waits, when None,
    # come from QUARN_DRAIN_TIMEOUT, QUARN_START_TIMEOUT and QUARN_LIFESPAN_TIMEOUT, else 30 s.
    # native_404, greeting and routing_reason are quarn._routes.install_routes' decision
    # (defaults True, False, "").
    def configure(
        self,
        *,
        limit_request_body: int = ...,
        limit_concurrency: int | None = ...,
        backlog: int = ...,
        timeout_graceful_shutdown: float | None = ...,
        timeout_keep_alive: float = ...,
        timeout_request_head: float = ...,
        timeout_request_body: float = ...,
        timeout_drain: float | None = ...,
        timeout_start: float | None = ...,
        timeout_lifespan: float | None = ...,
        root_path: str = ...,
        header: Sequence[tuple[str, str]] = ...,
        access_log: bool = ...,
        # A template of named fields (None: uvicorn's line), JSON lines, and a callable that
        # takes each line's fields instead of their being written (quarn._log's handler).
        access_log_format: str | None = ...,
        access_log_json: bool = ...,
        access_log_handler: Callable[..., object] | None = ...,
        lifespan: Literal["auto", "on", "off"] = ...,
        proxy_headers: bool = ...,
        forwarded_allow_ips: str = ...,
        ssl_certfile: str | None = ...,
        ssl_keyfile: str | None = ...,
        ssl_keyfile_password: str | None = ...,
        ssl_ca_certs: str | None = ...,
        ssl_cert_reqs: int | None = ...,
        ssl_ciphers: str | None = ...,
        ws_max_size: int = ...,
        ws_max_queue: int = ...,
        ws_ping_interval: float | None = ...,
        ws_ping_timeout: float | None = ...,
        ws_per_message_deflate: bool = ...,
        native_404: bool = ...,
        greeting: bool = ...,
        routing_reason: str = ...,
        on_listening: Callable[[str, int], object] | None = ...,
        on_shutdown: Callable[[], object] | None = ...,
        # quarn._metrics' shared segment (a descriptor, kept by the caller), this process's
        # worker slot, and a listening TCP socket for GET /metrics (taken over by run()).
        metrics_segment: int | None = ...,
        metrics_worker: int = ...,
        metrics_listener: int | None = ...,
    ) -> None: ...
    @property
    def route_count(self) -> int: ...
    @property
    def is_running(self) -> bool: ...
    @property
    def metrics(self) -> MetricsCollector: ...

@final
class MetricsCollector:
    def __init__(self) -> None: ...
    def push(self, method: str, path: str, status: int, latency_ns: int) -> None: ...
    def drain(self) -> list[Span]: ...
    def tail(self, n: int = 100) -> list[Span]: ...
    @property
    def buffered(self) -> int: ...
    @property
    def capacity(self) -> int: ...
    def increment_serialization_time(self, amt: int) -> None: ...
    def increment_database_wait_time(self, amt: int) -> None: ...
    def increment_scheduling_latency(self, amt: int) -> None: ...
    def increment_event_loop_lag(self, amt: int) -> None: ...
    @property
    def serialization_time_ns(self) -> int: ...
    @property
    def database_wait_time_ns(self) -> int: ...
    @property
    def scheduling_latency_ns(self) -> int: ...
    @property
    def event_loop_lag_ns(self) -> int: ...

WatermarkState = Literal["normal", "high", "full"]

class Job(TypedDict):
    id: str
    queue: str
    job_class: str
    payload: bytes
    priority: int
    status: Literal["pending", "scheduled", "running", "completed", "failed", "retry"]
    attempts: int
    max_attempts: int
    retry_delay: float
    scheduled_at: float
    run_at: NotRequired[float]
    started_at: NotRequired[float]
    completed_at: NotRequired[float]
    failed_at: NotRequired[float]
    error: NotRequired[str]
    trace_id: NotRequired[str]

class EnqueueResult(TypedDict):
    status: Literal["ok", "backpressure", "full"]
    id: str

class QueueStats(TypedDict):
    queues: dict[str, int]
    processing: int
    dead_letter: int
    completed: int
    scheduled: int
    watermarks: dict[str, WatermarkState]

@final
class NativeExecutor:
    def __init__(self, max_workers: int | None = None) -> None: ...
    def run(
        self, func: Callable[..., _T], args: tuple[Any, ...], kwargs: dict[str, Any] | None = None
    ) -> _T: ...

class SchedulerStats(TypedDict):
    tasks_submitted: int
    tasks_completed: int
    tasks_failed: int
    active_workers: int
    queue_depth: int
    queue_depth_high: int
    queue_depth_normal: int
    queue_depth_low: int

@final
class TaskScheduler:
    def __init__(self, workers: int | None = None) -> None: ...
    def submit(
        self,
        func: Callable[..., object],
        args: tuple[Any, ...] | None = None,
        kwargs: dict[str, Any] | None = None,
        priority: str = "normal",
    ) -> None: ...
    def stats(self) -> SchedulerStats: ...
    def shutdown(self) -> None: ...

@final
class PyCancellationToken:
    def __init__(self) -> None: ...
    def cancel(self) -> None: ...
    def is_cancelled(self) -> bool: ...

@final
class NativeQueue:
    def __init__(
        self,
        capacity: int = 65536,
        hwm_ratio: float = 0.80,
        lwm_ratio: float = 0.20,
        dlq_retention: int = 5000,
        dlq_ttl_secs: int = 0,
    ) -> None: ...
    def enqueue(
        self,
        id: str,
        queue: str,
        job_class: str,
        payload: bytes | bytearray | Sequence[int] = ...,
        priority: str = "normal",
        max_attempts: int = 3,
        retry_delay: float = 30.0,
        run_at: float | None = None,
        trace_id: str | None = None,
        attempts: int = 0,
    ) -> EnqueueResult: ...
    def dequeue(self, queues: Sequence[str], count: int = 1) -> list[Job]: ...
    def complete(self, job_id: str) -> bool: ...
    def fail(self, job_id: str, error: str) -> bool: ...
    def size(self, queue_name: str = "default") -> int: ...
    def stats(self) -> QueueStats: ...
    def configure_queue(
        self,
        queue_name: str,
        capacity: int,
        hwm_ratio: float = 0.80,
        lwm_ratio: float = 0.20,
        dlq_retention: int = 5000,
        dlq_ttl_secs: int = 0,
    ) -> None: ...
    def get_dead_letter(self, queue_name: str = "default", limit: int = 50) -> list[Job]: ...
    def retry_dead_letter(self, job_id: str) -> bool: ...
    def watermark_state(self) -> dict[str, WatermarkState]: ...
    def promote_scheduled(self) -> int: ...
    def purge_expired_dlq(self) -> int: ...
    def queue_backpressure(self, queue_name: str = "default") -> WatermarkState: ...

@final
class NativeSerde:
    def __init__(self) -> None: ...
    def serialize_to_buffer(self, data: object, format: str = "json") -> QuarnBuffer: ...
    def serialize(self, data: object, format: str = "json") -> bytes: ...
    def deserialize(self, data: bytes, format: str = "json") -> Any: ...
    def serialize_msgpack(self, data: bytes) -> bytes: ...
    def deserialize_msgpack(self, data: bytes) -> bytes: ...
    @property
    def pool_size(self) -> int: ...
    def get_type_name(self, obj: object) -> str: ...

@final
class QuarnBuffer:
    def to_memoryview(self) -> memoryview: ...
    def to_bytes(self) -> bytes: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

def init_logging(py_debug: bool = False) -> None: ...

@final
class PyExecutionGraph:
    def __init__(self) -> None: ...
    def add_middleware_node(self, id: str, name: str, headers: dict[str, str]) -> None: ...
    def add_dependency_node(self, id: str, name: str, resolver_type: str) -> None: ...
    def add_query_node(self, id: str, name: str, sql: str) -> None: ...
    def add_format_node(self, id: str, name: str, format_type: str) -> None: ...
    def add_python_fallback_node(self, id: str, name: str) -> None: ...
    def add_edge(self, from_: str, to: str, /) -> None: ...
    def add_root(self, id: str) -> None: ...
    def execute(self) -> str: ...
