"""The supervisor of `python3 -m quarn --workers N` for N > 1, and of --reload.

It is handed the listening sockets and the function a worker runs: it starts N worker
processes, each a fresh interpreter that imports that function (which imports the
application) and runs it on a socket of the supervisor's, restarts the ones that die, and
passes SIGINT and SIGTERM on. It never imports the application or the engine, and runs no
thread: a worker's parent-death signal is tied to the thread that started it.
"""

import json
import os
import selectors
import signal
import subprocess
import sys
import time

from quarn._log import STARTUP_FAILURE, log
from quarn._reload import INTERVAL_SECONDS, StatReload
from quarn._sockets import announce, url_of

# A worker that served at least this long dies "once"; quicker deaths back off.
STEADY_SECONDS = 10.0
BACKOFF_FIRST_SECONDS = 0.5
BACKOFF_MAX_SECONDS = 30.0


def death_reason(status):
    code = os.waitstatus_to_exitcode(status)
    if code < 0:
        try:
            return f"killed by {signal.Signals(-code).name}"
        except ValueError:
            return f"killed by signal {-code}"
    return f"exit code {code}"


class Slot:
    """One of the N places a worker runs in; its replacement takes the same place."""

    def __init__(self, index):
        self.index = index
        self.proc = None
        self.ready_pipe = None  # read end while the worker has not said it listens
        self.ready = False
        self.started_at = 0.0
        self.quick_deaths = 0
        self.restart_at = None


class Supervisor:
    def __init__(self, args, argv, target, listeners):
        self.args = args
        self.argv = argv
        # Imported by name in each worker: "module:function".
        self.target = f"{target.__module__}:{target.__qualname__}"
        self.listeners = listeners
        self.slots = [Slot(i) for i in range(args.workers)]
        self.selector = selectors.DefaultSelector()
        self.signals = []
        self.stopping = False
        self.any_ready = False
        # --reload: one worker, replaced when a source file changes, and never restarted
        # otherwise (a failed start waits for the next change).
        self.reloader = None
        self.reloading = False
        if getattr(args, "reload", False):
            dirs = args.reload_dir or [os.getcwd()]
            self.reloader = StatReload(dirs)
            self.slots = self.slots[:1]

    # --- workers ------------------------------------------------------------------------

    def spawn(self, slot):
        ready_read, ready_write = os.pipe()
        listen_fd = self.listeners.fd(slot.index)
        handoff = {
            "target": self.target,
            "args": dict(vars(self.args), fd=listen_fd, workers=1),
            "argv": self.argv,
            "ready_fd": ready_write,
            "supervisor": os.getpid(),
        }
        env = dict(os.environ, QUARN_WORKER=json.dumps(handoff))
        try:
            # Its own process group: a terminal's Ctrl-C reaches the supervisor only, which
            # passes it on once.
            slot.proc = subprocess.Popen(
                [sys.executable, "-m", "quarn._worker"], env=env, process_group=0,
                pass_fds=(listen_fd, ready_write))
        finally:
            os.close(ready_write)
        slot.ready_pipe = ready_read
        slot.ready = False
        slot.started_at = time.monotonic()
        slot.restart_at = None
        self.selector.register(ready_read, selectors.EVENT_READ, slot)
        log("info", f"Started worker process [{slot.proc.pid}]")

    def close_ready_pipe(self, slot):
        if slot.ready_pipe is not None:
            self.selector.unregister(slot.ready_pipe)
            os.close(slot.ready_pipe)
            slot.ready_pipe = None

    def on_ready_pipe(self, slot):
        try:
            said = os.read(slot.ready_pipe, 16)
        except OSError:
            said = b""
        self.close_ready_pipe(slot)
        if said:
            slot.ready = True
            log("info", f"Worker process [{slot.proc.pid}] is serving")
            if not self.any_ready:
                announce(url_of(*self.listeners.served(), bool(self.args.ssl_certfile)), self.args)
            self.any_ready = True

    def reap(self):
        """Collects every worker that ended; returns the slots they left."""
        ended = []
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                break
            for slot in self.slots:
                if slot.proc is not None and slot.proc.pid == pid:
                    slot.proc.returncode = os.waitstatus_to_exitcode(status)
                    ended.append((slot, status))
        return ended

    def live(self):
        return [s for s in self.slots if s.proc is not None and s.proc.returncode is None]

    def signal_all(self, signum):
        for slot in self.live():
            try:
                os.kill(slot.proc.pid, signum)
            except ProcessLookupError:
                pass

    # --- the loop -----------------------------------------------------------------------

    def on_signal(self, signum, frame):
        self.signals.append(signum)

    def handle_signals(self):
        while self.signals:
            signum = self.signals.pop(0)
            if signum == signal.SIGCHLD:
                continue
            if not self.stopping:
                self.stopping = True
                log("info", f"Received {signal.Signals(signum).name}: stopping the workers "
                    "(a second signal stops them at once)")
                for slot in self.slots:
                    slot.restart_at = None
                self.signal_all(signum)
                # New connections are refused from now on instead of waiting for no one.
                self.listeners.close()
            else:
                log("warning", "Second signal: killing the workers")
                self.signal_all(signal.SIGKILL)

    def on_ended(self, slot, status):
        pid = slot.proc.pid
        reason = death_reason(status)
        was_ready = slot.ready
        self.close_ready_pipe(slot)
        if self.stopping:
            log("info", f"Worker process [{pid}] stopped ({reason})")
            return
        if self.reloader is not None:
            if self.reloading:
                self.reloading = False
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
        lived = time.monotonic() - slot.started_at
        slot.quick_deaths = slot.quick_deaths + 1 if lived < STEADY_SECONDS or not was_ready else 1
        delay = 0.0
        if slot.quick_deaths > 1:
            delay = min(BACKOFF_FIRST_SECONDS * 2 ** (slot.quick_deaths - 2), BACKOFF_MAX_SECONDS)
        log("warning", f"Worker process [{pid}] died ({reason}); restarting it"
            + (f" in {delay:g} s" if delay else ""))
        if delay:
            self.listeners.renew(slot.index)
        slot.restart_at = time.monotonic() + delay

    def check_sources(self):
        changed = self.reloader.changed()
        if not changed:
            return
        names = ", ".join(repr(p) for p in changed)
        log("warning", f"StatReload detected changes in {names}. Reloading...")
        if self.live():
            if not self.reloading:
                self.reloading = True
                self.signal_all(signal.SIGTERM)
        else:
            self.spawn(self.slots[0])

    def run(self):
        wake_read, wake_write = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        self.selector.register(wake_read, selectors.EVENT_READ, None)
        signal.set_wakeup_fd(wake_write, warn_on_full_buffer=False)
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGCHLD):
            signal.signal(signum, self.on_signal)
        if self.reloader is not None:
            log("info", f"Will watch for changes in these directories: {self.reloader.dirs}")
            log("info", f"Started reloader process [{os.getpid()}] using StatReload")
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
                        self.spawn(slot)
                if self.stopping and not self.live():
                    kind = "reloader" if self.reloader is not None else "parent"
                    log("info", f"Stopping {kind} process [{os.getpid()}]")
                    return 0
                timeout = INTERVAL_SECONDS if self.reloader is not None else None
                due = [s.restart_at for s in self.slots if s.restart_at is not None]
                if due:
                    wait = max(0.0, min(due) - time.monotonic())
                    timeout = wait if timeout is None else min(timeout, wait)
                for key, _ in self.selector.select(timeout):
                    if key.data is None:
                        try:
                            while os.read(wake_read, 512):
                                pass
                        except BlockingIOError:
                            pass
                    elif key.data.ready_pipe is not None:
                        self.on_ready_pipe(key.data)
                self.handle_signals()
                for slot, status in self.reap():
                    self.on_ended(slot, status)
                if self.reloader is not None and not self.stopping:
                    self.check_sources()
                now = time.monotonic()
                for slot in self.slots:
                    if slot.restart_at is not None and slot.restart_at <= now and not self.stopping:
                        self.spawn(slot)
        except _CannotStart as failure:
            self.signal_all(signal.SIGKILL)
            while self.live():
                self.reap() or time.sleep(0.01)
            return failure.code
        finally:
            signal.set_wakeup_fd(-1)


class _CannotStart(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def supervise(args, argv, target, sockets):
    """Runs workers until they are stopped; returns the exit status. Each runs
    `target(args, on_listening)` (a module-level function, imported by name in the worker)
    on one of `sockets` (a quarn._sockets.Listeners), with `argv` as its sys.argv, and
    calls `on_listening(host, port)` once it serves."""
    return Supervisor(args, argv, target, sockets).run()
