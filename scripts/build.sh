#!/usr/bin/env bash
# build.sh [release|asan|tsan]: configures and builds into build/, build-asan/ or build-tsan/.
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-release}
jobs=${QUARN_JOBS:-2}
# ccache keys on paths relative to the clone, so that another clone of the same sources (CI's
# fresh one, a second worktree) reuses what this one compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}

# The other CPython versions the module supports, where installed (pyenv's, else the system's):
# the release build makes a module for each beside Debian's 3.11. QUARN_EXTRA_PYTHONS (a
# ;-separated list of interpreters, possibly empty) replaces the search.
extra_pythons() {
    if [[ -v QUARN_EXTRA_PYTHONS ]]; then
        echo "$QUARN_EXTRA_PYTHONS"
        return
    fi
    local found=() minor prefix candidate python
    for minor in 3.12 3.13; do
        python=
        prefix=$(pyenv prefix "$minor" 2>/dev/null) || prefix=/nonexistent
        for candidate in "$prefix/bin/python$minor" "/usr/bin/python$minor" "/usr/local/bin/python$minor"; do
            if [[ -x $candidate ]]; then
                python=$candidate
                break
            fi
        done
        if [[ -n $python ]]; then
            found+=("$python")
        else
            echo "build: no Python $minor found; its module is not built" >&2
        fi
    done
    (IFS=';'; echo "${found[*]}")
}
case "$kind" in
    release)
        cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DPython3_EXECUTABLE=/usr/bin/python3 "-DQUARN_EXTRA_PYTHONS=$(extra_pythons)" >/dev/null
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
