#!/usr/bin/env bash
# Sets up, builds and runs every suite: native, native under ASan/UBSan and TSan, and Python,
# also against the module built with ASan/UBSan.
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

echo "== Python and end-to-end tests against the module built with sanitizers"
# test_compat.py is left out: it runs every case under uvicorn too, which doubles its time
# under ASan, and its requests take the paths the other end-to-end files cover.
scripts/sanitized-python.sh -m pytest -q tests/python tests/e2e --ignore tests/e2e/test_compat.py

echo "== build (ThreadSanitizer)"
scripts/build.sh tsan
echo "== threaded native tests under ThreadSanitizer"
ctest --test-dir build-tsan --output-on-failure -j 2

echo "== fuzz targets, one minute each"
scripts/fuzz.sh all 60

echo "== all suites passed in $((SECONDS - start)) s"
