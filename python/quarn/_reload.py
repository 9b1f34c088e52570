"""--reload: which .py files changed since the last look (mtimes, looked at every 0.25 s,
as uvicorn's StatReload does when no watching library is installed)."""

import os

INTERVAL_SECONDS = 0.25


class StatReload:
    def __init__(self, dirs):
        self.dirs = [os.path.abspath(d) for d in dirs]
        self.mtimes = self.scan()

    def scan(self):
        found = {}
        for top in self.dirs:
            for root, subdirs, files in os.walk(top):
                # Hidden directories and caches are not the application's source.
                subdirs[:] = [d for d in subdirs if not d.startswith(".") and d != "__pycache__"]
                for name in files:
                    if name.endswith(".py"):
                        path = os.path.join(root, name)
                        try:
                            found[path] = os.stat(path).st_mtime_ns
                        except OSError:
                            pass
        return found

    def changed(self):
        """The files added, changed or removed since the last call (relative names)."""
        now = self.scan()
        paths = sorted(p for p in now.keys() | self.mtimes.keys()
                       if now.get(p) != self.mtimes.get(p))
        self.mtimes = now
        return [os.path.relpath(p) for p in paths]
