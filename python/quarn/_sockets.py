"""The runner's listening sockets: the Unix socket of --uds, the sockets a supervisor's
workers share, the descriptor a serving process hands to the engine, and the line that
says where it serves."""

import contextlib
import os
import socket
import stat

from quarn._log import log

# Path -> inode of the socket files made here: one still there at exit is removed.
_unix_files = {}


def bind_unix(path, backlog):
    """A listening Unix socket at `path`; a socket file left there by a server that is gone
    is replaced, and the file keeps its permissions (0o666 for a new one), as uvicorn does."""
    mode = 0o666
    try:
        st = os.stat(path)
        if stat.S_ISSOCK(st.st_mode):
            mode = stat.S_IMODE(st.st_mode)
            os.remove(path)
    except FileNotFoundError:
        pass
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.bind(path)
        os.chmod(path, mode)
        sock.listen(backlog)
        _unix_files[path] = os.stat(path).st_ino
    except OSError as exc:
        sock.close()
        raise OSError(exc.errno, f"cannot bind unix socket {path}: {exc.strerror}") from None
    return sock


def unbind_unix(path, sock):
    """Removes the socket file if it is still the one `sock` made."""
    try:
        if os.stat(path).st_ino == _unix_files.pop(path, None):
            os.remove(path)
    except OSError:
        pass
    sock.close()


@contextlib.contextmanager
def engine_listener(args):
    """The descriptor the engine serves on: --fd as given, a Unix socket bound for --uds
    (its file removed afterwards), or None: the engine binds --host and --port itself."""
    if not args.uds or args.fd is not None:
        yield args.fd
        return
    unix = bind_unix(args.uds, args.backlog)
    try:
        yield os.dup(unix.fileno())  # the engine takes this one over
    finally:
        unbind_unix(args.uds, unix)


def parse_host(host):
    if host.startswith("[") and host.endswith("]"):
        family, address = socket.AF_INET6, host[1:-1]
    else:
        family, address = socket.AF_INET, host
    try:
        socket.inet_pton(family, address)
    except OSError:
        raise ValueError("Invalid address: invalid socket address syntax") from None
    return family, address


def bind_socket(family, address, host, port, backlog, reuse_port=False, listen=True):
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if reuse_port:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        sock.bind((address, port))
        if listen:
            sock.listen(backlog)
    except OSError as exc:
        sock.close()
        raise OSError(exc.errno, f"cannot bind {host}:{port}: {exc.strerror}") from None
    return sock


class Listeners:
    """The listening sockets a supervisor's workers serve on, one per worker slot.

    With one shared socket, the kernel wakes every worker for a new connection and the first
    to accept takes it: measured here, one worker took 43 of 64 connections, and uvicorn's
    two workers 64 and 0. So where the address allows it, each slot gets its own socket on
    the same address (SO_REUSEPORT), and the kernel spreads connections by their addresses.
    The supervisor keeps every socket open: connections waiting on a dead worker's socket
    are served by its replacement instead of being reset. --fd and --uds are one shared
    socket.
    """

    def __init__(self, args):
        self.shared = None
        self.owned = args.fd is None
        self.sockets = {}
        self.uds = None
        if not self.owned:
            self.shared = args.fd
            return
        if args.uds:
            self.uds = args.uds
            self.shared_socket = bind_unix(args.uds, args.backlog)
            self.shared = self.shared_socket.fileno()
            return
        family, address = parse_host(args.host)
        # A plain bind first: it fails when anything listens on the address, where sockets
        # with SO_REUSEPORT would silently join another server's group.
        self.backlog = args.backlog
        probe = bind_socket(family, address, args.host, args.port, args.backlog, listen=False)
        self.family, self.address, self.host = family, address, args.host
        self.port = probe.getsockname()[1]
        if not hasattr(socket, "SO_REUSEPORT"):
            probe.listen(args.backlog)
            self.shared_socket = probe
            self.shared = probe.fileno()
            return
        probe.close()

    def served(self):
        """(host, port) served (a Unix socket's announcement names its path instead)."""
        if self.uds:
            return "", 0
        if self.owned:
            return self.host, self.port
        with socket.socket(fileno=os.dup(self.shared)) as sock:
            return sock.getsockname()[:2]

    def fd(self, slot):
        if self.shared is not None:
            return self.shared
        if slot not in self.sockets:
            self.sockets[slot] = bind_socket(self.family, self.address, self.host, self.port,
                                             self.backlog, reuse_port=True)
        return self.sockets[slot].fileno()

    def renew(self, slot):
        """Closes a slot's own socket (a fresh one is made for its next worker): for a
        worker restarted after a pause, whose waiting connections would wait that long."""
        sock = self.sockets.pop(slot, None)
        if sock is not None:
            sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for sock in self.sockets.values():
            sock.close()
        self.sockets.clear()
        if self.owned and self.shared is not None:
            if self.uds:
                unbind_unix(self.uds, self.shared_socket)
            else:
                self.shared_socket.close()
        self.shared = None


def url_of(host, port, tls=False):
    host = host[1:-1] if host.startswith("[") else host
    scheme = "https" if tls else "http"
    return f"{scheme}://[{host}]:{port}" if ":" in host else f"{scheme}://{host}:{port}"


def announce(url, args):
    where = f"unix socket {args.uds}" if args.uds else url
    log("info", f"Quarn running on {where} (Press CTRL+C to quit)")
    processes = "1 process" if args.workers == 1 else f"{args.workers} worker processes"
    threads = "1 network thread" if args.threads == 1 else f"{args.threads} network threads"
    log("info", f"Application {args.app}: {processes}, {threads} each")


class PidFile:
    """--pid: the serving process's PID (the supervisor's, with workers) in a file, written
    once it serves and removed when it stops, unless another process has taken the file."""

    def __init__(self, path):
        self.path = path
        self.written = False

    def write(self):
        if not self.path or self.written:
            return
        pid = f"{os.getpid()}\n"
        # Whole or not at all: a reader never sees a half-written PID.
        partial = f"{self.path}.{os.getpid()}.tmp"
        with open(partial, "w", encoding="ascii") as f:
            f.write(pid)
        os.replace(partial, self.path)
        self.written = True

    def remove(self):
        if not self.written:
            return
        self.written = False
        try:
            with open(self.path, encoding="ascii") as f:
                if f.read().strip() != str(os.getpid()):
                    return
            os.unlink(self.path)
        except OSError:
            pass
