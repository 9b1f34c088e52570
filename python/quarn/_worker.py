"""One worker process of the supervisor in quarn._supervisor: runs the function it was
handed (the runner's serve) on the supervisor's socket, and tells the supervisor once it
listens."""

import argparse
import ctypes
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
    sys.argv = handoff["argv"]
    ready_fd = handoff["ready_fd"]

    def listening(host, port):
        os.write(ready_fd, b"1")
        os.close(ready_fd)

    module, _, name = handoff["target"].partition(":")
    target = getattr(importlib.import_module(module), name)
    target(argparse.Namespace(**handoff["args"]), on_listening=listening)


if __name__ == "__main__":
    main()
