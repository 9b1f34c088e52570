"""The supervisor of `python3 -m quarn --workers N` for N > 1, and of --reload.

It is handed the listening sockets and the function a worker runs: it starts N worker
processes, each a fresh interpreter that imports that function (which imports the
application) and runs it on a socket of the supervisor's, and keeps N of them serving:
it restarts the ones that die, replaces the ones that reach --limit-max-requests or stop
beating (--timeout-worker-healthcheck), replaces all of them one at a time on SIGHUP, adds
and removes one on SIGTTIN and SIGTTOU, and passes SIGINT and SIGTERM on. A replacement
serves before the worker it replaces stops accepting: both share the slot's socket, so no
connection waits on a socket nobody accepts from. It never imports the application or the
engine, and runs no thread: a worker's parent-death signal is tied to the thread that
started it.

Each worker writes to its status pipe: "1" once it listens, "." every second from the
thread that runs its application loop, "r" when it has served its requests.
"""

import json
import os
import random
import selectors
import signal
import subprocess
import sys
import time

from quarn._log import STARTUP_FAILURE, log
from quarn._metrics import NoMetrics
from quarn._reload import Watcher
from quarn._sockets import PidFile, announce, url_of

# A worker that served at least this long dies "once"; quicker deaths back off.
STEADY_SECONDS = 10.0
BACKOFF_FIRST_SECONDS = 0.5
BACKOFF_MAX_SECONDS = 30.0
# How long a hung worker has to print its threads' stacks (SIGUSR1, written at once by
# faulthandler) before SIGKILL.
STACK_DUMP_SECONDS = 0.25
# The longest an application's shutdown may take (the engine's lifespan wait).
LIFESPAN_SECONDS = 30.0


def death_reason(status):
    code = os.waitstatus_to_exitcode(status)
    if code < 0:
        try:
            return f"killed by {signal.Signals(-code).name}"
        except ValueError:
            return f"killed by signal {-code}"
    return f"exit code {code}"


def backoff(failures):
    """The pause before the next attempt after `failures` quick failures in a row."""
    if failures <= 1:
        return 0.0
    return min(BACKOFF_FIRST_SECONDS * 2 ** (failures - 2), BACKOFF_MAX_SECONDS)


class Worker:
    """One worker process, from its start until it is reaped."""

    def __init__(self, slot, proc, pipe, generation):
        self.slot = slot
        self.proc = proc
        self.pipe = pipe  # the status pipe's read end; None once the worker closed it
        self.generation = generation  # SIGHUPs before its start
        self.started_at = time.monotonic()
        self.ready = False
        self.last_beat = None
        self.retiring = False  # told to stop: replaced, removed, or everything stops
        self.kill_at = None  # SIGKILL is due then: hung, or not stopping when told
        self.kill_why = None  # said when the SIGKILL goes
        self.cause = None  # why it is replaced: recycled, hung or reload

    @property
    def pid(self):
        return self.proc.pid


class Slot:
    """One of the N places a worker serves in, on one listening socket; a replacement takes
    the same place."""

    def __init__(self, index):
        self.index = index
        self.worker = None  # the one serving (or starting, when the slot has none)
        self.successor = None  # a replacement starting while `worker` serves
        self.quick_deaths = 0
        self.restart_at = None  # a dead worker's replacement is due
        self.failed_successors = 0
        self.replace_at = None  # a successor is due (after one that failed)
        self.replace_cause = None


class Supervisor:
    def __init__(self, args, argv, target, listeners, metrics=None):
        self.args = args
        # --metrics-port's segment and socket, which every worker inherits (quarn._metrics).
        self.metrics = metrics or NoMetrics()
        self.argv = argv
        # Imported by name in each worker: "module:function".
        self.target = f"{target.__module__}:{target.__qualname__}"
        self.listeners = listeners
        self.slots = [Slot(i) for i in range(args.workers)]
        self.workers = {}  # pid -> Worker, every process not reaped yet
        self.selector = selectors.DefaultSelector()
        self.signals = []
        self.stopping = False
        self.any_ready = False
        self.generation = 0
        self.rollout_failed = False
        self.healthcheck = getattr(args, "timeout_worker_healthcheck", 0) or 0
        self.pid_file = PidFile(getattr(args, "pid", None))
        # The drain, then the application's shutdown, then a margin.
        self.stop_grace = (getattr(args, "timeout_graceful_shutdown", None) or 0) + \
            LIFESPAN_SECONDS + 5.0
        # --reload: one worker, replaced when a source file changes, and never restarted
        # otherwise (a failed start waits for the next change).
        self.reloader = None
        self.reloading = False
        if getattr(args, "reload", False):
            dirs = args.reload_dir or [os.getcwd()]
            self.reloader = Watcher(dirs, getattr(args, "reload_include", None),
                                    getattr(args, "reload_exclude", None))
            self.slots = self.slots[:1]
            # A developer stopped at a breakpoint is not a hung worker.
            self.healthcheck = 0

    # --- workers ------------------------------------------------------------------------

    def request_limit(self):
        """This worker's --limit-max-requests, with its jitter: not all at once."""
        limit = getattr(self.args, "limit_max_requests", None)
        if not limit:
            return None
        return limit + random.randint(0, getattr(self.args, "limit_max_requests_jitter", 0) or 0)

    def spawn(self, slot, successor=False):
        status_read, status_write = os.pipe2(os.O_CLOEXEC)
        os.set_blocking(status_read, False)
        listen_fd = self.listeners.fd(slot.index)
        handoff = {
            "target": self.target,
            "args": dict(vars(self.args), fd=listen_fd, workers=1,
                         limit_max_requests=self.request_limit(), limit_max_requests_jitter=0,
                         timeout_worker_healthcheck=self.healthcheck, status_fd=status_write,
                         **self.metrics.worker_args(slot.index)),
            "argv": self.argv,
            "status_fd": status_write,
            "supervisor": os.getpid(),
        }
        env = dict(os.environ, QUARN_WORKER=json.dumps(handoff))
        try:
            # Its own process group: a terminal's Ctrl-C reaches the supervisor only, which
            # passes it on once.
            proc = subprocess.Popen(
                [sys.executable, "-m", "quarn._worker"], env=env, process_group=0,
                pass_fds=(listen_fd, status_write, *self.metrics.fds()))
        finally:
            os.close(status_write)
        worker = Worker(slot, proc, status_read, self.generation)
        self.workers[proc.pid] = worker
        if successor:
            slot.successor = worker
        else:
            slot.worker = worker
            slot.restart_at = None
        self.selector.register(status_read, selectors.EVENT_READ, worker)
        log("info", f"Started worker process [{proc.pid}]")
        return worker

    def close_pipe(self, worker):
        if worker.pipe is not None:
            self.selector.unregister(worker.pipe)
            os.close(worker.pipe)
            worker.pipe = None

    def on_status(self, worker):
        try:
            said = os.read(worker.pipe, 4096)
        except BlockingIOError:
            return
        except OSError:
            said = b""
        if not said:
            self.close_pipe(worker)
            return
        if b"." in said:
            worker.last_beat = time.monotonic()
        if b"1" in said and not worker.ready:
            self.on_ready(worker)
        if b"r" in said:
            self.on_limit(worker)

    def on_ready(self, worker):
        worker.ready = True
        worker.last_beat = time.monotonic()
        log("info", f"Worker process [{worker.pid}] is serving")
        slot = worker.slot
        if slot.successor is worker:
            slot.successor = None
            slot.failed_successors = 0
            old, slot.worker = slot.worker, worker
            if old is not None and old.proc.returncode is None:
                self.metrics.record_restart(slot.replace_cause)
                self.retire(old, f"replaced by [{worker.pid}]")
        if not self.any_ready:
            announce(url_of(*self.listeners.served(), bool(self.args.ssl_certfile)), self.args)
            self.pid_file.write()
        self.any_ready = True

    def on_limit(self, worker):
        slot = worker.slot
        if worker is not slot.worker or worker.retiring or self.stopping:
            return
        log("info", f"Worker process [{worker.pid}] has served its requests "
            "(--limit-max-requests); replacing it")
        self.replace(slot, "recycled")

    def replace(self, slot, cause):
        """Starts a successor for the slot's worker, unless one is starting already."""
        if slot.successor is not None or self.stopping:
            return
        slot.replace_at = None
        slot.replace_cause = cause
        self.spawn(slot, successor=True)

    def retire(self, worker, why):
        """A graceful stop: it finishes what it has begun and exits."""
        if worker.retiring:
            return
        worker.retiring = True
        log("info", f"Stopping worker process [{worker.pid}] ({why})")
        self.kill(worker, signal.SIGTERM)
        self.kill_later(worker)

    def kill_later(self, worker):
        """A worker told to stop that is still there after its drain and its application's
        shutdown could take is killed: nothing is left behind."""
        if worker.kill_at is None:
            worker.kill_at = time.monotonic() + self.stop_grace
            worker.kill_why = "did not stop in time"

    def kill(self, worker, signum):
        if worker.proc.returncode is None:
            try:
                os.kill(worker.pid, signum)
            except ProcessLookupError:
                pass

    def reap(self):
        """Collects every worker that ended; returns them with their wait statuses."""
        ended = []
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                break
            worker = self.workers.pop(pid, None)
            if worker is not None:
                worker.proc.returncode = os.waitstatus_to_exitcode(status)
                ended.append((worker, status))
        return ended

    def live(self):
        return list(self.workers.values())

    def signal_all(self, signum):
        for worker in self.live():
            self.kill(worker, signum)

    # --- health -------------------------------------------------------------------------

    def check_health(self, now):
        """Kills the workers whose application loop has stopped turning: first their stacks,
        then the process."""
        for worker in self.live():
            if worker.kill_at is not None:
                if now >= worker.kill_at:
                    if worker.kill_why:
                        log("warning", f"Worker process [{worker.pid}] {worker.kill_why}; "
                            "killing it")
                    self.kill(worker, signal.SIGKILL)
                    worker.kill_at = float("inf")
                continue
            if not self.healthcheck or not worker.ready or worker.last_beat is None:
                continue
            if now - worker.last_beat > self.healthcheck:
                log("error", f"Worker process [{worker.pid}] has not answered its health check "
                    f"for {self.healthcheck:g} s: its application loop is blocked; killing it "
                    "(its threads' stacks follow)")
                worker.cause = "hung"
                worker.kill_at = now + STACK_DUMP_SECONDS
                worker.kill_why = None
                self.kill(worker, signal.SIGUSR1)

    def next_deadline(self):
        """When the loop must look again without any event: restarts, health, kills."""
        due = [s.restart_at for s in self.slots if s.restart_at is not None]
        if self.reloader is not None and self.reloader.due is not None:
            due.append(self.reloader.due)
        due += [s.replace_at for s in self.slots if s.replace_at is not None]
        for worker in self.live():
            if worker.kill_at is not None:
                if worker.kill_at != float("inf"):
                    due.append(worker.kill_at)
            elif self.healthcheck and worker.ready and worker.last_beat is not None:
                due.append(worker.last_beat + self.healthcheck + 0.01)
        return min(due) if due else None

    # --- signals ------------------------------------------------------------------------

    def on_signal(self, signum, frame):
        self.signals.append(signum)

    def handle_signals(self):
        while self.signals:
            signum = self.signals.pop(0)
            if signum == signal.SIGCHLD:
                continue
            if signum == signal.SIGHUP:
                self.on_hup()
            elif signum == signal.SIGTTIN:
                self.on_ttin()
            elif signum == signal.SIGTTOU:
                self.on_ttou()
            elif not self.stopping:
                self.stopping = True
                log("info", f"Received {signal.Signals(signum).name}: stopping the workers "
                    "(a second signal stops them at once)")
                for slot in self.slots:
                    slot.restart_at = slot.replace_at = None
                self.signal_all(signum)
                for worker in self.live():
                    self.kill_later(worker)
                # New connections are refused from now on instead of waiting for no one.
                self.listeners.close()
            else:
                log("warning", "Second signal: killing the workers")
                self.signal_all(signal.SIGKILL)

    def on_hup(self):
        if self.stopping:
            return
        if self.reloader is not None:
            log("info", "Received SIGHUP: restarting the worker")
            self.restart_for_reload()
            return
        if any(s.successor is not None and s.replace_cause == "reload" for s in self.slots):
            log("info", "Received SIGHUP during a rolling restart: every worker started before "
                "it will be replaced too")
        else:
            log("info", "Received SIGHUP: replacing the workers one at a time")
        self.generation += 1
        self.rollout_failed = False

    def on_ttin(self):
        if self.stopping or self.reloader is not None:
            return
        slot = Slot(len(self.slots))
        self.slots.append(slot)
        log("info", f"Received SIGTTIN: adding a worker ({len(self.slots)} now)")
        if self.any_ready:
            self.spawn(slot)

    def on_ttou(self):
        if self.stopping or self.reloader is not None:
            return
        if len(self.slots) <= 1:
            log("warning", "Received SIGTTOU: one worker is the least; none removed")
            return
        slot = self.slots.pop()
        log("info", f"Received SIGTTOU: removing a worker ({len(self.slots)} now)")
        for worker in (slot.successor, slot.worker):
            if worker is not None and worker.proc.returncode is None:
                self.retire(worker, "one worker fewer")
        # Its socket takes no more connections; the worker serves the ones it accepted.
        self.listeners.renew(slot.index)

    def roll(self):
        """The next step of a rolling restart: one slot at a time, each replacement serving
        before the worker it replaces stops."""
        if self.stopping or self.rollout_failed:
            return
        if any(s.successor is not None for s in self.slots):
            return
        for slot in self.slots:
            worker = slot.worker
            if worker is not None and worker.ready and not worker.retiring and \
                    worker.generation < self.generation:
                self.replace(slot, "reload")
                return

    # --- ends ---------------------------------------------------------------------------

    def on_ended(self, worker, status):
        pid = worker.pid
        self.metrics.process_ended(pid)
        reason = death_reason(status)
        self.close_pipe(worker)
        slot = worker.slot
        if self.stopping or worker.retiring:
            log("info", f"Worker process [{pid}] stopped ({reason})")
            return
        if slot not in self.slots:
            return
        if slot.successor is worker:
            slot.successor = None
            serving = slot.worker.pid if slot.worker is not None else None
            log("error", f"New worker process [{pid}] failed to start ({reason}); worker "
                f"process [{serving}] goes on serving")
            if slot.replace_cause == "reload":
                self.rollout_failed = True
                log("error", "Rolling restart stopped: send SIGHUP again once the application "
                    "starts")
            else:
                slot.failed_successors += 1
                slot.replace_at = time.monotonic() + max(
                    BACKOFF_FIRST_SECONDS, backoff(slot.failed_successors))
            return
        if self.reloader is not None:
            if self.reloading:
                self.reloading = False
                self.metrics.record_restart("reload")
                self.spawn(slot)
            else:
                log("error", f"Worker process [{pid}] ended ({reason}); waiting for a change "
                    "to restart it")
            return
        if not self.any_ready:
            log("error", f"Worker process [{pid}] failed to start ({reason}); exiting")
            # A failed application startup keeps its own exit status, as a single process's.
            code = os.waitstatus_to_exitcode(status)
            raise _CannotStart(STARTUP_FAILURE if code == STARTUP_FAILURE else 1)
        # The slot's worker: its replacement, already starting, takes its place.
        if slot.successor is not None:
            slot.worker, slot.successor = slot.successor, None
            log("warning", f"Worker process [{pid}] died ({reason}); its replacement "
                f"[{slot.worker.pid}] is starting")
            self.metrics.record_restart("hung" if worker.cause == "hung" else "died")
            return
        lived = time.monotonic() - worker.started_at
        slot.quick_deaths = (slot.quick_deaths + 1
                             if lived < STEADY_SECONDS or not worker.ready else 1)
        delay = 0.0 if worker.cause == "hung" else backoff(slot.quick_deaths)
        if worker.cause == "hung":
            log("warning", f"Worker process [{pid}] was hung ({reason}); restarting it")
        else:
            log("warning", f"Worker process [{pid}] died ({reason}); restarting it"
                + (f" in {delay:g} s" if delay else ""))
        if delay:
            self.listeners.renew(slot.index)
        slot.worker = None
        slot.restart_at = time.monotonic() + delay
        self.metrics.record_restart("hung" if worker.cause == "hung" else "died")

    # --- reload -------------------------------------------------------------------------

    def restart_for_reload(self):
        if self.live():
            if not self.reloading:
                self.reloading = True
                self.signal_all(signal.SIGTERM)
        else:
            self.spawn(self.slots[0])

    def check_sources(self):
        changed = self.reloader.changed()
        if not changed:
            return
        names = ", ".join(repr(p) for p in changed)
        log("warning", f"{self.reloader.name} detected changes in {names}. Reloading...")
        self.restart_for_reload()

    # --- the loop -----------------------------------------------------------------------

    def run(self):
        wake_read, wake_write = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        self.selector.register(wake_read, selectors.EVENT_READ, None)
        signal.set_wakeup_fd(wake_write, warn_on_full_buffer=False)
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGCHLD, signal.SIGHUP,
                       signal.SIGTTIN, signal.SIGTTOU):
            signal.signal(signum, self.on_signal)
        if self.reloader is not None:
            self.selector.register(self.reloader.fileno(), selectors.EVENT_READ, self.reloader)
            log("info", f"Will watch for changes in these directories: {self.reloader.dirs}")
            log("info", f"Started reloader process [{os.getpid()}] using {self.reloader.name}")
        else:
            log("info", f"Started parent process [{os.getpid()}]")
        # One worker first: an application that cannot start says so once, not N times.
        self.spawn(self.slots[0])
        others_started = False
        try:
            while True:
                if self.any_ready and not others_started and not self.stopping:
                    others_started = True
                    for slot in self.slots[1:]:
                        if slot.worker is None:
                            self.spawn(slot)
                if self.stopping and not self.live():
                    kind = "reloader" if self.reloader is not None else "parent"
                    log("info", f"Stopping {kind} process [{os.getpid()}]")
                    return 0
                deadline = self.next_deadline()
                timeout = None if deadline is None else max(0.0, deadline - time.monotonic())
                for key, _ in self.selector.select(timeout):
                    if key.data is None:
                        try:
                            while os.read(wake_read, 512):
                                pass
                        except BlockingIOError:
                            pass
                    elif key.data is self.reloader:
                        self.reloader.read()
                    elif key.data.pipe is not None:
                        self.on_status(key.data)
                self.handle_signals()
                for worker, status in self.reap():
                    self.on_ended(worker, status)
                now = time.monotonic()
                self.check_health(now)
                for slot in self.slots:
                    if self.stopping:
                        break
                    if slot.restart_at is not None and slot.restart_at <= now:
                        self.spawn(slot)
                    if slot.replace_at is not None and slot.replace_at <= now and \
                            slot.worker is not None:
                        self.replace(slot, slot.replace_cause)
                self.roll()
                if self.reloader is not None and not self.stopping:
                    self.check_sources()
        except _CannotStart as failure:
            self.signal_all(signal.SIGKILL)
            while self.live():
                self.reap() or time.sleep(0.01)
            return failure.code
        finally:
            signal.set_wakeup_fd(-1)
            self.pid_file.remove()
            if self.reloader is not None:
                self.reloader.close()


class _CannotStart(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def supervise(args, argv, target, sockets, metrics=None):
    """Runs workers until they are stopped; returns the exit status. Each runs
    `target(args, on_listening)` (a module-level function, imported by name in the worker)
    on one of `sockets` (a quarn._sockets.Listeners), with `argv` as its sys.argv, and
    calls `on_listening(host, port)` once it serves. `metrics`: quarn._metrics'
    RunnerMetrics, whose descriptors every worker inherits."""
    return Supervisor(args, argv, target, sockets, metrics).run()
