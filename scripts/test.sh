#!/usr/bin/env bash
# Sets up, builds and runs every suite: native, native under ASan/UBSan, and Python.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
start=$SECONDS

echo "== build (release)"
scripts/build.sh release
echo "== native tests"
ctest --test-dir build --output-on-failure -j 2

echo "== build (sanitizers)"
scripts/build.sh asan
echo "== native tests under AddressSanitizer and UndefinedBehaviorSanitizer"
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j 2

echo "== Python tests"
/usr/bin/python3 -m pytest -q tests

echo "== all suites passed in $((SECONDS - start)) s"
