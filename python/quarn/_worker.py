"""One worker process of the supervisor in quarn._supervisor: runs the function it was
handed (the runner's serve) on the supervisor's socket, and tells the supervisor through
its status pipe once it listens (the engine then beats on the same pipe, and says when the
worker has served its requests)."""

import argparse
import ctypes
import faulthandler
import importlib
import json
import os
import signal
import sys

PR_SET_PDEATHSIG = 1


def stop_with_supervisor(supervisor_pid):
    """A SIGTERM (the graceful stop) when the supervisor goes, however it goes."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG)")
    # Gone before the request took effect: the signal would never come.
    if os.getppid() != supervisor_pid:
        sys.exit(1)


def main():
    handoff = json.loads(os.environ.pop("QUARN_WORKER"))
    stop_with_supervisor(handoff["supervisor"])
    # A supervisor that finds this worker hung asks for its threads' stacks before killing
    # it; faulthandler prints them even while the application holds the interpreter.
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    sys.argv = handoff["argv"]
    status_fd = handoff["status_fd"]

    def listening(host, port):
        os.write(status_fd, b"1")

    module, _, name = handoff["target"].partition(":")
    target = getattr(importlib.import_module(module), name)
    target(argparse.Namespace(**handoff["args"]), on_listening=listening)


if __name__ == "__main__":
    main()
