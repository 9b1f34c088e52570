#!/usr/bin/env bash
# instructions.sh quarn|uvicorn|nginx SCENARIO N [SERVER OPTION...]
# User-space instructions per request of one asgi_bench.py scenario (json, raw, echo, 404,
# file-64k, ...; nginx serves the file ones) under callgrind, which does not vary between
# runs: the server under valgrind with instrumentation off through start-up and a warm-up,
# then N sequential requests on one kept-alive connection, counted and divided by N. The
# kernel's work (sendfile's copy among it) is not counted: this is the server's own code.
# Options after N go to the server's command line (quarn: --metrics-port 0, say, or
# --access-log to turn its access log back on, with --log-config FILE to send it through
# FILE's handlers; a relative FILE is taken from bench/).
set -euo pipefail
kind=$1 scenario=$2 n=$3
extra=("${@:4}")
bench=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
port=$(/usr/bin/python3 -c "import sys; sys.path.insert(0, '$bench'); from server_process import free_port; print(free_port())")
mkdir "$work/files"
# The scenario's app, method, path and body (to a file), and its files.
read -r app method path < <(/usr/bin/python3 -c "
import sys; sys.path.insert(0, '$bench')
from asgi_bench import FILE_SIZES, SCENARIOS, file_bytes
app, method, path, body, _, _ = SCENARIOS['$scenario']
for name, size in FILE_SIZES.items():
    open('$work/files/' + name, 'wb').write(file_bytes(size))
open('$work/body', 'wb').write(body.encode() if isinstance(body, str) else body or b'')
print(app, method, path)")
export QUARN_BENCH_FILES=$work/files PYTHONPATH=$bench/../python
case $kind in
    quarn) argv=(/usr/bin/python3 -m quarn "apps:$app" --port "$port" --threads 1 --no-access-log
                 "${extra[@]}") ;;
    uvicorn) argv=(/usr/bin/python3 -m uvicorn "apps:$app" --port "$port" --loop uvloop
                   --http httptools --no-access-log --log-level warning) ;;
    nginx)
        /usr/bin/python3 -c "import sys; sys.path.insert(0, '$bench')
from server_process import nginx_static_argv; nginx_static_argv('$work', $port, 1, '$work/files', 64)"
        argv=(/usr/sbin/nginx -c "$work/nginx-static.conf" -p "$work" -g "daemon off; master_process off;") ;;
    *) echo "usage: $0 quarn|uvicorn|nginx SCENARIO N" >&2; exit 2 ;;
esac
cd "$bench"
valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.out" "${argv[@]}" \
    >"$work/server.log" 2>&1 &
server=$!
url="127.0.0.1:$port$path"
request=(-s -o /dev/null -X "$method")
[[ -s $work/body ]] && request+=(-H "content-type: application/json" --data-binary "@$work/body")
for _ in $(seq 600); do curl "${request[@]}" "$url" && break; sleep 0.5; done
for _ in $(seq 20); do curl "${request[@]}" "$url"; done
# One curl, N requests on its one connection.
args=()
for i in $(seq "$n"); do
    ((i > 1)) && args+=(--next)
    args+=("${request[@]}" "$url")
done
callgrind_control -i on "$server" >/dev/null 2>&1
curl "${args[@]}"
callgrind_control -d "$server" >/dev/null 2>&1
callgrind_control -i off "$server" >/dev/null 2>&1
kill -INT "$server"
wait "$server" || true
total=$(awk '/^summary:/ {print $2}' "$work/cg.out.1")
echo "$kind $scenario: $((total / n)) instructions per request ($n requests)"
