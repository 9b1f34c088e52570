#!/usr/bin/env bash
# test.sh [--full]: sets up, builds and runs the test suites.
#   (default)  the release build, the native tests, and every Python and end-to-end test
#   --full     also the native tests under ASan/UBSan and under TSan, the Python tests under
#              CPython 3.12 and 3.13 and against the module built with ASan/UBSan, and each
#              fuzz target for a minute (what CI runs)
# The Python suites run in QUARN_TEST_WORKERS parallel processes (default 4: most of their
# time is spent waiting on servers, not computing).
set -euo pipefail
cd "$(dirname "$0")/.."

full=0
case "${1:-}" in
    "") ;;
    --full) full=1 ;;
    *)
        echo "usage: $0 [--full]" >&2
        exit 2
        ;;
esac

scripts/setup.sh
start=$SECONDS
stage() { echo "== $* (at $((SECONDS - start)) s)"; }

workers=${QUARN_TEST_WORKERS:-4}
# Each test file goes to one worker whole, so that a module's servers start once.
parallel=(-n "$workers" --dist loadfile)
# The 3.12 and 3.13 modules are built only for the run that tests them.
if ((!full)) && [[ ! -v QUARN_EXTRA_PYTHONS ]]; then
    export QUARN_EXTRA_PYTHONS=
fi

stage "build (release)"
scripts/build.sh release
stage "native tests"
ctest --test-dir build --output-on-failure -j 2

stage "Python and end-to-end tests"
/usr/bin/python3 -m pytest -q "${parallel[@]}" tests

if ((full)); then
    stage "build (sanitizers)"
    scripts/build.sh asan
    stage "native tests under AddressSanitizer and UndefinedBehaviorSanitizer"
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir build-asan --output-on-failure -j 2

    stage "Python and end-to-end tests under CPython 3.12 and 3.13 (the modules scripts/build.sh release built)"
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
        # The packages' entry points are not linked: xdist's plugin is named.
        scripts/extra-python.sh "$python" -m pytest -q -p xdist.plugin "${parallel[@]}" \
            -W "ignore::DeprecationWarning:_pytest.assertion.rewrite" "${other_python_tests[@]}"
    done

    stage "Python and end-to-end tests against the module built with sanitizers"
    # test_compat.py is left out: it runs every case under uvicorn too, which doubles its time
    # under ASan, and its requests take the paths the other end-to-end files cover. One
    # process: sanitized servers are CPU-bound, and their waits are sized for one at a time.
    scripts/sanitized-python.sh -m pytest -q tests/python tests/e2e --ignore tests/e2e/test_compat.py

    stage "build (ThreadSanitizer)"
    scripts/build.sh tsan
    stage "threaded native tests under ThreadSanitizer"
    ctest --test-dir build-tsan --output-on-failure -j 2

    stage "fuzz targets, one minute each"
    scripts/fuzz.sh all 60
fi

stage "all suites passed"
