#!/usr/bin/env bash
# sanitized-python.sh ARGS...: runs /usr/bin/python3 ARGS with the AddressSanitizer runtime
# preloaded, the tests pointed at the module in build-asan/ (scripts/build.sh asan;
# QUARN_TEST_BUILD picks another build), for example
#     scripts/sanitized-python.sh -m pytest -q tests/python
# Sanitizer reports of every process started from it go into one directory; tests/conftest.py
# fails the test during which a report appeared, and this script prints every report and fails
# when any was written. Tests start their Python subprocesses through this script again
# (QUARN_TEST_PYTHON), and other programs without the runtime.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

export QUARN_TEST_BUILD=${QUARN_TEST_BUILD:-$root/build-asan}
export QUARN_TEST_SERVER=${QUARN_TEST_SERVER:-$QUARN_TEST_BUILD/quarn_test_server}
export QUARN_TEST_PYTHON=$root/scripts/sanitized-python.sh
if [[ ! -d $QUARN_TEST_BUILD/python/quarn ]]; then
    echo "sanitized-python: no module in $QUARN_TEST_BUILD (run scripts/build.sh asan)" >&2
    exit 2
fi

nested=${QUARN_SANITIZER_LOGS:+1}
logs=${QUARN_SANITIZER_LOGS:-$(mktemp -d "${TMPDIR:-/tmp}/quarn-sanitizer.XXXXXX")}
export QUARN_SANITIZER_LOGS=$logs
# UBSan's runtime is linked into the module (see CMakeLists.txt); ASan's must come first.
export LD_PRELOAD=$(gcc -print-file-name=libasan.so)
# The interpreter keeps much of what it allocates until exit, so leak checking is off.
# A small quarantine keeps the memory-bound tests meaningful; it still catches recent frees.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:quarantine_size_mb=16:log_path=$logs/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
# Every Python object then comes from malloc, so ASan sees a reference dropped once too often.
export PYTHONMALLOC=malloc

# Started by a test: same process id for its signals, reports left to the outer run.
[[ -n $nested ]] && exec /usr/bin/python3 "$@"

/usr/bin/python3 "$@"
rc=$?
# Parallel test workers report into directories of their own (see tests/conftest.py).
mapfile -t reports < <(find "$logs" -type f | sort)
if ((${#reports[@]} > 0)); then
    for report in "${reports[@]}"; do
        echo "== sanitizer report $report" >&2
        cat "$report" >&2
    done
    ((rc == 0)) && rc=1
fi
rm -rf "$logs"
exit "$rc"
