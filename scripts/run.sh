#!/usr/bin/env bash
# Sets up, builds and shows the engine's Python surface.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh release
PYTHONPATH=python exec /usr/bin/python3 examples/surface.py
