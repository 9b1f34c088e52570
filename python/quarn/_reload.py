"""--reload: which source files changed, told by inotify. Nothing is read or scanned while
nothing changes; the changes of one save (several events) are reported together, once the
files have been quiet for a moment."""

import ctypes
import fnmatch
import os
import struct
import time

# Events worth a reload: written, touched, created, removed or renamed, in a watched
# directory; a directory created or moved in is watched too.
IN_MODIFY = 0x2
IN_ATTRIB = 0x4
IN_CLOSE_WRITE = 0x8
IN_MOVED_FROM = 0x40
IN_MOVED_TO = 0x80
IN_CREATE = 0x100
IN_DELETE = 0x200
IN_Q_OVERFLOW = 0x4000
IN_IGNORED = 0x8000
IN_ONLYDIR = 0x01000000
IN_ISDIR = 0x40000000
MASK = (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE
        | IN_DELETE)
EVENT = struct.Struct("iIII")

# uvicorn's defaults.
DEFAULT_INCLUDE = ["*.py"]
DEFAULT_EXCLUDE = [".*", ".py[cod]", ".sw.*", "~*"]
# Changes closer together than this are one reload.
QUIET_SECONDS = 0.1


class Watcher:
    name = "InotifyReload"

    def __init__(self, dirs, include=None, exclude=None):
        self.dirs = [os.path.abspath(d) for d in dirs]
        self.include = list(include or DEFAULT_INCLUDE)
        self.exclude = list(exclude or DEFAULT_EXCLUDE)
        # A pattern given to both is included (uvicorn's rule).
        self.exclude = [p for p in self.exclude if p not in self.include]
        self._libc = ctypes.CDLL(None, use_errno=True)
        self._fd = self._libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self._fd < 0:
            errno = ctypes.get_errno()
            raise OSError(errno, f"inotify: {os.strerror(errno)}")
        self._dirs = {}  # watch descriptor -> directory
        self.pending = set()
        self.due = None  # when the pending changes are reported
        for top in self.dirs:
            self._watch_tree(top)

    def fileno(self):
        return self._fd

    def close(self):
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1

    def _skipped_dir(self, name):
        return name == "__pycache__" or any(fnmatch.fnmatch(name, p) for p in self.exclude)

    def _wanted(self, path):
        name = os.path.basename(path)
        if not any(fnmatch.fnmatch(name, p) or fnmatch.fnmatch(path, p) for p in self.include):
            return False
        return not any(fnmatch.fnmatch(name, p) or fnmatch.fnmatch(path, p)
                       for p in self.exclude)

    def _watch_tree(self, top, report=False):
        """Watches `top` and every directory below it; with `report`, the files found there
        count as changed (they appeared before their directory was watched)."""
        for root, subdirs, files in os.walk(top):
            subdirs[:] = [d for d in subdirs if not self._skipped_dir(d)]
            wd = self._libc.inotify_add_watch(self._fd, os.fsencode(root), MASK | IN_ONLYDIR)
            if wd >= 0:
                self._dirs[wd] = root
            if report:
                self.pending.update(p for p in (os.path.join(root, f) for f in files)
                                    if self._wanted(p))

    def read(self):
        """Takes the events that came; what they change is reported by changed()."""
        while True:
            try:
                data = os.read(self._fd, 65536)
            except BlockingIOError:
                break
            if not data:
                break
            offset = 0
            while offset < len(data):
                wd, mask, _, length = EVENT.unpack_from(data, offset)
                raw = data[offset + EVENT.size:offset + EVENT.size + length]
                offset += EVENT.size + length
                if mask & IN_Q_OVERFLOW:
                    # Events were lost: which files changed is unknown, so all may have.
                    self.pending.add(self.dirs[0])
                    continue
                if mask & IN_IGNORED:
                    self._dirs.pop(wd, None)
                    continue
                root = self._dirs.get(wd)
                if root is None:
                    continue
                path = os.path.join(root, os.fsdecode(raw.rstrip(b"\0")))
                if mask & IN_ISDIR:
                    if mask & (IN_CREATE | IN_MOVED_TO) and \
                            not self._skipped_dir(os.path.basename(path)):
                        self._watch_tree(path, report=True)
                elif self._wanted(path):
                    self.pending.add(path)
        if self.pending:
            self.due = time.monotonic() + QUIET_SECONDS

    def changed(self):
        """The files changed since the last report (relative names), once they have been
        quiet for a moment; none before."""
        if self.due is None or time.monotonic() < self.due:
            return []
        paths = sorted(self.pending)
        self.pending.clear()
        self.due = None
        return [os.path.relpath(p) for p in paths]
