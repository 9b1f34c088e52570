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

echo "== Python and end-to-end tests"
/usr/bin/python3 -m pytest -q tests

echo "== end-to-end tests of the native server built with sanitizers"
QUARN_TEST_SERVER=build-asan/quarn_test_server /usr/bin/python3 -m pytest -q tests/e2e/test_http1.py tests/e2e/test_http2.py \
    tests/e2e/test_http2_abuse.py

echo "== all suites passed in $((SECONDS - start)) s"
