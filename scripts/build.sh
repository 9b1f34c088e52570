#!/usr/bin/env bash
# build.sh [release|asan]: configures and builds into build/ or build-asan/.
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
        # Native tests only: the extension module would need the sanitizer runtime preloaded.
        cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=ON \
            -DQUARN_BUILD_MODULE=OFF -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
        cmake --build build-asan -j "$jobs"
        ;;
    *)
        echo "usage: $0 [release|asan]" >&2
        exit 2
        ;;
esac
