#!/usr/bin/env bash
# build.sh [release|asan|tsan]: configures and builds into build/, build-asan/ or build-tsan/.
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-release}
jobs=${QUARN_JOBS:-2}
case "$kind" in
    release)
        cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
        cmake --build build -j "$jobs"
        ;;
    asan)
        # The native tests and the module; scripts/sanitized-python.sh runs Python against it.
        cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=ON \
            -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
        cmake --build build-asan -j "$jobs"
        ;;
    tsan)
        # Native tests only: an interpreter that is not built for TSan cannot host the module.
        cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE_THREAD=ON \
            -DQUARN_BUILD_MODULE=OFF -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
        cmake --build build-tsan -j "$jobs" --target threaded_tests
        ;;
    *)
        echo "usage: $0 [release|asan|tsan]" >&2
        exit 2
        ;;
esac
