#!/usr/bin/env bash
# fuzz.sh TARGET|all SECONDS: builds the libFuzzer targets into build-fuzz/ when needed and
# runs TARGET (or every target) for SECONDS on a scratch copy of its corpus, fuzz/corpus/TARGET/.
# Fails on any finding (crash, sanitizer report, leak, hang, out of memory); the input that
# caused it is kept in build-fuzz/findings/TARGET/. `all` runs QUARN_FUZZ_PARALLEL targets at
# a time (default 2). New inputs the run found are in the scratch copy, printed at the end;
# the checked-in corpus is never changed.
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# != 2)) || ! [[ $2 =~ ^[0-9]+$ ]]; then
    echo "usage: $0 TARGET|all SECONDS   (targets: $(ls fuzz/corpus | tr '\n' ' '))" >&2
    exit 2
fi
target=$1
seconds=$2
jobs=${QUARN_JOBS:-2}
parallel=${QUARN_FUZZ_PARALLEL:-2}
cxx=${QUARN_FUZZ_CXX:-clang++-16}
# As scripts/build.sh: another clone's build reuses what this one compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}

if [[ $target == all ]]; then
    targets=($(ls fuzz/corpus))
elif [[ -d fuzz/corpus/$target ]]; then
    targets=("$target")
else
    echo "fuzz.sh: no target $target (targets: $(ls fuzz/corpus | tr '\n' ' '))" >&2
    exit 2
fi

echo "== fuzz: building ${targets[*]}"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
    -DQUARN_FUZZ=ON -DQUARN_BUILD_MODULE=OFF -DQUARN_BUILD_TESTS=OFF \
    -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build-fuzz -j "$jobs" --target "${targets[@]/#/fuzz_}"

scratch=$(mktemp -d /tmp/quarn-fuzz.XXXXXX)
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
symbolizer=/usr/lib/llvm-${cxx##*-}/bin/llvm-symbolizer
if [[ -x $symbolizer ]]; then export ASAN_SYMBOLIZER_PATH=$symbolizer; fi

run_one() {
    local t=$1
    local corpus=$scratch/$t
    rm -rf "build-fuzz/findings/$t"
    mkdir -p "$corpus" "build-fuzz/findings/$t"
    cp -r "fuzz/corpus/$t/." "$corpus/"
    local dict=()
    if [[ -f fuzz/$t.dict ]]; then dict=(-dict="fuzz/$t.dict"); fi
    # -timeout: one input taking this long is a hang (generous: sanitizers, a shared machine).
    "build-fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$t/" "${dict[@]}" \
        "$corpus" >"$scratch/$t.log" 2>&1
}

report() {
    local t=$1 status=$2
    local stats
    stats=$(grep -aE '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb)' \
        "$scratch/$t.log" | tr -s ' \t' ' ' | tr '\n' ' ')
    if ((status == 0)); then
        echo "fuzz $t: clean after ${seconds} s: $stats"
    else
        echo "fuzz $t: FAILED (exit $status): $stats"
        tail -n 60 "$scratch/$t.log"
        ls -1 "build-fuzz/findings/$t/" | sed 's/^/  finding: /'
    fi
}

failed=0
pids=()
names=()
wait_first() {
    local status=0
    wait "${pids[0]}" || status=$?
    report "${names[0]}" "$status"
    ((status == 0)) || failed=1
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
}
for t in "${targets[@]}"; do
    ((${#pids[@]} < parallel)) || wait_first
    run_one "$t" &
    pids+=($!)
    names+=("$t")
done
while ((${#pids[@]} > 0)); do wait_first; done

echo "fuzz: corpora grown by this run are in $scratch"
exit "$failed"
