"""The runner's Prometheus metrics: --metrics-port and its segment.

Every server process adds its counts to its own cell of one shared-memory segment (a memfd
the runner makes before the processes start; they inherit its descriptor as they inherit
the listening sockets), and GET /metrics, answered natively by any of them on the socket
bound here, sums every cell. A cell's counts outlive its process: the supervisor frees the
cell of a process that ended (its gauges zeroed) and the replacement claims it and adds on
top, so counters never go backwards. The layout is src/metrics/segment.hpp's; this module
writes it in pure Python, because the supervisor never imports the engine.
"""

import math
import mmap
import os
import re

from quarn._log import log

DEFAULT_BUCKETS = (0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5, 0.75, 1.0, 2.5, 5.0, 7.5, 10.0)
# Restart causes shown (with 0) before any restart.
CAUSES = ("died", "recycled", "hung", "reload")

# The layout, as src/metrics/segment.hpp has it: 64-bit words.
_MAGIC = b"QRNMETR1"
_VERSION = 1
_HEADER_BYTES = 4096
_MAX_BUCKETS = 64
_MAX_CAUSES = 16
_CAUSE_NAME_BYTES = 32
_BUCKETS_AT = 256
_CAUSES_AT = _BUCKETS_AT + 8 * _MAX_BUCKETS
_CAUSE_BYTES = _CAUSE_NAME_BYTES + 8
(_H_MAGIC, _H_VERSION, _H_CELL_COUNT, _H_CELL_BYTES, _H_CELLS_OFFSET, _H_ROUTE_CAPACITY,
 _H_ROUTES_OFFSET, _H_ARENA_BYTES, _H_ARENA_OFFSET, _H_REQUEST_CAPACITY, _H_REQUESTS_OFFSET,
 _H_HISTOGRAM_CAPACITY, _H_HISTOGRAMS_OFFSET, _H_HISTOGRAM_ENTRY_BYTES, _H_BUCKET_COUNT,
 _H_ROUTE_COUNT, _H_ARENA_USED, _H_CLAIMS, _H_TOTAL_BYTES) = range(19)
_C_OWNER = 0
_C_GAUGES = range(8, 13)  # in flight, connections by protocol, event loop lag
_CELL_HEADER_WORDS = 64
_REQUEST_CAPACITY = 4096
_HISTOGRAM_CAPACITY = 1024
_ROUTE_CAPACITY = 4096
_ARENA_BYTES = 256 * 1024

_CAUSE = re.compile(r"[a-z][a-z0-9_]{0,30}")


def _round_up(n, to):
    return (n + to - 1) // to * to


def parse_buckets(text):
    """--metrics-buckets: comma-separated upper bounds in seconds, increasing; a last +Inf
    may be given (every histogram has it anyway)."""
    parts = [part.strip() for part in text.split(",")]
    try:
        bounds = [float(part) for part in parts]
    except ValueError:
        raise ValueError(f"--metrics-buckets expects seconds separated by commas (e.g. "
                         f"0.01,0.1,1), not {text!r}") from None
    if bounds and bounds[-1] == math.inf:
        bounds.pop()
    if not bounds:
        raise ValueError("--metrics-buckets needs at least one finite bound")
    if len(bounds) > _MAX_BUCKETS:
        raise ValueError(f"--metrics-buckets takes at most {_MAX_BUCKETS} bounds")
    for bound in bounds:
        if not (math.isfinite(bound) and bound > 0):
            raise ValueError(f"--metrics-buckets bounds must be finite seconds above 0, not "
                             f"{bound!r}")
    if any(b <= a for a, b in zip(bounds, bounds[1:])):
        raise ValueError(f"--metrics-buckets bounds must be strictly increasing: {text!r}")
    return tuple(bounds)


class MetricsSegment:
    """The shared segment, with `cells` cells: one per process that may run at once. Only
    the supervisor writes it from Python: it frees cells and counts restarts; the
    processes themselves write through the engine."""

    def __init__(self, cells, buckets=DEFAULT_BUCKETS):
        request_offset = _CELL_HEADER_WORDS * 8
        entry_bytes = 8 * (2 + len(buckets) + 1)
        histograms_offset = request_offset + _REQUEST_CAPACITY * 16
        cell_bytes = _round_up(histograms_offset + _HISTOGRAM_CAPACITY * entry_bytes, 4096)
        routes_offset = _HEADER_BYTES
        arena_offset = routes_offset + _ROUTE_CAPACITY * 8
        cells_offset = _round_up(arena_offset + _ARENA_BYTES, 4096)
        total = cells_offset + cells * cell_bytes
        self.fd = os.memfd_create("quarn-metrics", os.MFD_CLOEXEC)
        os.ftruncate(self.fd, total)
        self._map = mmap.mmap(self.fd, total)
        # Whole aligned words, each stored at once: a process may read any of them any time.
        self._words = memoryview(self._map).cast("Q")
        header = {
            _H_VERSION: _VERSION, _H_CELL_COUNT: cells, _H_CELL_BYTES: cell_bytes,
            _H_CELLS_OFFSET: cells_offset, _H_ROUTE_CAPACITY: _ROUTE_CAPACITY,
            _H_ROUTES_OFFSET: routes_offset, _H_ARENA_BYTES: _ARENA_BYTES,
            _H_ARENA_OFFSET: arena_offset, _H_REQUEST_CAPACITY: _REQUEST_CAPACITY,
            _H_REQUESTS_OFFSET: request_offset, _H_HISTOGRAM_CAPACITY: _HISTOGRAM_CAPACITY,
            _H_HISTOGRAMS_OFFSET: histograms_offset, _H_HISTOGRAM_ENTRY_BYTES: entry_bytes,
            _H_BUCKET_COUNT: len(buckets), _H_TOTAL_BYTES: total,
        }
        for word, value in header.items():
            self._words[word] = value
        doubles = memoryview(self._map)[_BUCKETS_AT:_BUCKETS_AT + 8 * len(buckets)].cast("d")
        for i, bound in enumerate(buckets):
            doubles[i] = bound
        for cause in CAUSES:
            self._cause_entry(cause)
        self._map[0:8] = _MAGIC
        self._cells = cells
        self._cells_offset = cells_offset
        self._cell_bytes = cell_bytes

    def _cell_word(self, cell, word):
        return (self._cells_offset + cell * self._cell_bytes) // 8 + word

    def process_ended(self, pid):
        """Frees the cell of a process that has ended (its counts stay; its gauges go)."""
        for cell in range(self._cells):
            owner = self._cell_word(cell, _C_OWNER)
            if self._words[owner] == pid:
                for word in _C_GAUGES:
                    self._words[self._cell_word(cell, word)] = 0
                self._words[owner] = 0

    def _cause_entry(self, cause):
        """The word index of `cause`'s count, the entry made if there is none yet."""
        name = cause.encode("ascii")
        for i in range(_MAX_CAUSES):
            at = _CAUSES_AT + i * _CAUSE_BYTES
            held = bytes(self._map[at:at + _CAUSE_NAME_BYTES]).rstrip(b"\0")
            if held == name or not held:
                if not held:
                    # The name before its count: a scrape shows a cause once it is named.
                    self._map[at:at + len(name)] = name
                return (at + _CAUSE_NAME_BYTES) // 8
        return None

    def record_restart(self, cause):
        """Counts a worker restart under `cause` (died, recycled, hung, reload, or another
        lower-case word); beyond 16 causes, further new ones are not counted."""
        if not _CAUSE.fullmatch(cause):
            raise ValueError(f"a restart cause is a lower-case word, not {cause!r}")
        word = self._cause_entry(cause)
        if word is not None:
            self._words[word] += 1

    def close(self):
        self._words.release()
        self._map.close()
        os.close(self.fd)


def bind_listener(host, port):
    """The listening socket of the metrics endpoint, or OSError saying which port failed."""
    from quarn._sockets import bind_socket, parse_host

    family, address = parse_host(host)
    try:
        return bind_socket(family, address, host, port, 128)
    except OSError as exc:
        raise OSError(exc.errno, f"cannot bind the metrics endpoint {host}:{port}: "
                      f"{os.strerror(exc.errno)}") from None


class RunnerMetrics:
    """What --metrics-port sets up in the runner's process: the segment and the endpoint's
    socket, and what a worker process inherits of them."""

    def __init__(self, args, processes, supervised):
        self.listener = bind_listener(args.metrics_host, args.metrics_port)
        # Under a supervisor, room for a replacement that starts before its predecessor's
        # cell is freed.
        cells = 2 * processes + 2 if supervised else 1
        try:
            self.segment = MetricsSegment(cells, args.metrics_buckets or DEFAULT_BUCKETS)
        except BaseException:
            self.listener.close()
            raise
        host, port = self.listener.getsockname()[:2]
        shown = f"[{host}]" if ":" in host else host
        log("info", f"Metrics on http://{shown}:{port}/metrics")

    def fds(self):
        return (self.segment.fd, self.listener.fileno())

    def worker_args(self, worker):
        """Options of a worker process: the descriptors it inherits, its slot."""
        return {"metrics_segment_fd": self.segment.fd,
                "metrics_listener_fd": self.listener.fileno(), "metrics_worker": worker}

    def serve_here(self, args):
        """For serving in this process: the engine takes the endpoint's socket over."""
        args.metrics_segment_fd = self.segment.fd
        args.metrics_listener_fd = self.listener.detach()
        args.metrics_worker = 0

    def process_ended(self, pid):
        self.segment.process_ended(pid)

    def record_restart(self, cause):
        self.segment.record_restart(cause)


class NoMetrics:
    """RunnerMetrics without --metrics-port: nothing to hand on or record."""

    def fds(self):
        return ()

    def worker_args(self, worker):
        return {}

    def process_ended(self, pid):
        pass

    def record_restart(self, cause):
        pass


def open_metrics(args, processes, supervised):
    """RunnerMetrics for --metrics-port, NoMetrics without; OSError if its port is taken."""
    if getattr(args, "metrics_port", None) is None:
        return NoMetrics()
    return RunnerMetrics(args, processes, supervised)


def engine_options(args):
    """The engine's metrics options for a process serving with `args`."""
    fd = getattr(args, "metrics_segment_fd", None)
    if fd is None:
        return {}
    return {"metrics_segment": fd, "metrics_listener": args.metrics_listener_fd,
            "metrics_worker": args.metrics_worker}

