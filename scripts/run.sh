#!/usr/bin/env bash
# Sets up, builds and serves the example FastAPI application on http://127.0.0.1:8000
# (Ctrl-C stops it: it stops accepting, then waits 30 seconds for open connections).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh release
PYTHONPATH=python exec /usr/bin/python3 -m quarn examples.hello_app:app --host 127.0.0.1 --port "${PORT:-8000}" "$@"
