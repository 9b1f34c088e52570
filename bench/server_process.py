"""A benchmarked server process: start, readiness, process-tree memory and threads, stop."""

import os
import signal
import socket
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)


NGINX = "/usr/sbin/nginx"
# Run in the foreground with `-g 'daemon off;'`; everything it writes stays in dir.
NGINX_CONF = """
worker_processes {workers};
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections {connections}; }}
http {{
    access_log off;
    client_body_temp_path {dir};
    proxy_temp_path {dir};
    fastcgi_temp_path {dir};
    uwsgi_temp_path {dir};
    scgi_temp_path {dir};
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        default_type {content_type};
        location / {{ return 200 '{body}'; }}
    }}
}}
"""

# Static files from `root` under /file/, as Debian's nginx.conf sends them (sendfile on,
# tcp_nopush on).
NGINX_STATIC_CONF = NGINX_CONF.replace(
    "location / {{ return 200 '{body}'; }}",
    "sendfile on;\n        tcp_nopush on;\n        location /file/ {{ alias {root}/; }}")


def nginx_argv(dir, port, workers, body, content_type="text/plain", connections=20000):
    """Writes an nginx config answering every request with `return 200 body`."""
    conf = os.path.join(dir, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(workers=workers, dir=dir, port=port, body=body,
                                  content_type=content_type, connections=connections))
    return [NGINX, "-c", conf, "-p", dir, "-g", "daemon off;"]


def nginx_static_argv(dir, port, workers, root, connections=20000):
    """Writes an nginx config serving the files in `root` under /file/."""
    conf = os.path.join(dir, "nginx-static.conf")
    with open(conf, "w") as f:
        f.write(NGINX_STATIC_CONF.format(workers=workers, dir=dir, port=port, root=root,
                                         content_type="application/octet-stream",
                                         connections=connections))
    return [NGINX, "-c", conf, "-p", dir, "-g", "daemon off;"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServerProcess:
    """One server process in its own session, so that its children go with it."""

    def __init__(self, argv_for_port, log_path):
        self.port = free_port()
        self.argv = argv_for_port(self.port)
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([os.path.join(ROOT, "python"), BENCH])
        self.log_path = log_path
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(self.argv, cwd=BENCH, env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)

    def wait_ready(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"exited with {self.proc.returncode}: {self.log_tail()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"nothing listens on {self.port} after {timeout} s")

    def pids(self):
        """The server and its descendants."""
        children = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    # The name may hold spaces; the parent follows the closing parenthesis.
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
        found, todo = [], [self.proc.pid]
        while todo:
            pid = todo.pop()
            found.append(pid)
            todo.extend(children.get(pid, []))
        return found

    def status(self):
        """VmRSS (KiB) and Threads, summed over the process tree."""
        rss = threads = 0
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/status") as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            rss += int(line.split()[1])
                        elif line.startswith("Threads:"):
                            threads += int(line.split()[1])
            except OSError:
                pass
        return rss, threads

    def thread_cpu(self, user_only=False):
        """CPU seconds (user + system, or user alone) per thread name, summed over the
        process tree."""
        tick = os.sysconf("SC_CLK_TCK")
        by_name = {}
        for pid in self.pids():
            try:
                tids = os.listdir(f"/proc/{pid}/task")
            except OSError:
                continue
            for tid in tids:
                try:
                    with open(f"/proc/{pid}/task/{tid}/stat") as f:
                        stat = f.read()
                except OSError:
                    continue
                name = stat[stat.index("(") + 1:stat.rindex(")")]
                fields = stat.rsplit(")", 1)[1].split()
                # utime and stime are fields 14 and 15 of stat; 12 and 13 after the name.
                seconds = (int(fields[11]) + (0 if user_only else int(fields[12]))) / tick
                by_name[name] = by_name.get(name, 0.0) + seconds
        return by_name

    def rss_kib(self):
        return self.status()[0]

    def log_tail(self, size=2000):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read()[-size:].decode(errors="replace").strip()

    def stop(self):
        # Quarn drains for 30 s after SIGINT; a benchmark need not wait for that.
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(2)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            print(f"warning: pid {self.proc.pid} survived SIGKILL", file=sys.stderr)
        self.log.close()
