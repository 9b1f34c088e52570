#!/usr/bin/env bash
# file_instructions.sh quarn|uvicorn|nginx file-64k|file-1m N
# User-space instructions per file response (callgrind, which does not vary between runs):
# the server under valgrind with instrumentation off through start-up and a warm-up, then
# N sequential requests on one kept-alive connection, counted and divided by N. The kernel's
# copy of the file (sendfile) is not counted: this is the server's own code.
set -euo pipefail
kind=$1 file=$2 n=$3
bench=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
port=$(/usr/bin/python3 -c "import sys; sys.path.insert(0, '$bench'); from server_process import free_port; print(free_port())")
mkdir "$work/files"
/usr/bin/python3 -c "
import sys; sys.path.insert(0, '$bench')
from asgi_bench import FILE_SIZES, file_bytes
open('$work/files/$file', 'wb').write(file_bytes(FILE_SIZES['$file']))"
export QUARN_BENCH_FILES=$work/files PYTHONPATH=$bench/../python
case $kind in
    quarn) argv=(/usr/bin/python3 -m quarn apps:file_app --port "$port" --threads 1 --no-access-log) ;;
    uvicorn) argv=(/usr/bin/python3 -m uvicorn apps:file_app --port "$port" --loop uvloop
                   --http httptools --no-access-log --log-level warning) ;;
    nginx)
        /usr/bin/python3 -c "import sys; sys.path.insert(0, '$bench')
from server_process import nginx_static_argv; nginx_static_argv('$work', $port, 1, '$work/files', 64)"
        argv=(/usr/sbin/nginx -c "$work/nginx-static.conf" -p "$work" -g "daemon off; master_process off;") ;;
    *) echo "usage: $0 quarn|uvicorn|nginx file-64k|file-1m N" >&2; exit 2 ;;
esac
cd "$bench"
valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.out" "${argv[@]}" \
    >"$work/server.log" 2>&1 &
server=$!
url="127.0.0.1:$port/file/$file"
for _ in $(seq 600); do curl -sf -o /dev/null "$url" && break; sleep 0.5; done
for _ in $(seq 20); do curl -sf -o /dev/null "$url"; done
for _ in $(seq "$n"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$url"; done >"$work/urls"
callgrind_control -i on "$server" >/dev/null
curl -sf -K "$work/urls"
callgrind_control -d "$server" >/dev/null
callgrind_control -i off "$server" >/dev/null
kill -INT "$server"
wait "$server" || true
total=$(awk '/^summary:/ {print $2}' "$work/cg.out.1")
echo "$kind $file: $((total / n)) instructions per request ($n requests)"
