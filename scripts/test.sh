#!/usr/bin/env bash
# Sets up, builds and runs every suite: native, native under ASan/UBSan and TSan, and Python,
# also under CPython 3.12 and 3.13 and against the module built with ASan/UBSan.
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

echo "== Python and end-to-end tests under CPython 3.12 and 3.13 (the modules scripts/build.sh release built)"
# The suites whose peers run there: Debian's FastAPI needs a typing_extensions too old for 3.12,
# uvicorn and pip's build backend are 3.11's only, msgpack's Python fallback reads no buffers.
other_python_tests=(tests/python --ignore tests/python/test_responses.py
    --deselect tests/python/test_quarn_buffer.py::test_output_decodes_with_independent_decoders
    tests/e2e/test_errors.py tests/e2e/test_http1.py tests/e2e/test_http1_abuse.py
    tests/e2e/test_http2.py tests/e2e/test_http2_abuse.py tests/e2e/test_pathsend.py
    tests/e2e/test_request_body.py tests/e2e/test_websocket_backpressure.py tests/e2e/test_websocket_denial.py
    tests/e2e/test_websocket_protocol.py -k "not uvicorn")
mapfile -t other_pythons < build/extra-pythons.txt
for python in "${other_pythons[@]}"; do
    echo "-- $python"
    # Debian's pytest 7.2 rewrites asserts with ast nodes 3.12 deprecates.
    scripts/extra-python.sh "$python" -m pytest -q \
        -W "ignore::DeprecationWarning:_pytest.assertion.rewrite" "${other_python_tests[@]}"
done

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
