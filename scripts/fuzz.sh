#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for FUZZ_SECONDS (default 60),
# starting from its seeds and regressions; prints executions per second, edges and corpus size.
# FUZZ_TARGETS="a b" runs only those targets; FUZZ_TIMEOUT (default 10) is the seconds one input may take
# before it counts as a hang. TQ_JOBS sets the build parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
timeout_s=${FUZZ_TIMEOUT:-10}
jobs=${TQ_JOBS:-$(nproc)}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTQCAM_FUZZ=ON -DTQCAM_BENCH=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
# The target list spans several lines of tests/fuzz/CMakeLists.txt: take everything up to its closing parenthesis.
targets=${FUZZ_TARGETS:-$(sed -n '/^set(TQ_FUZZ_TARGETS/,/)/p' tests/fuzz/CMakeLists.txt | sed 's/^set(TQ_FUZZ_TARGETS//; s/).*//' | xargs)}
for t in $targets; do cmake --build build-fuzz -j"$jobs" --target "fuzz_$t" >/dev/null; done
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
# The targets open the virtual cameras: their shared objects carry a prefix of this run's, so that another run or a
# program using the same camera on the machine meets none of them, and go when it ends.
export TQCAM_SHM_PREFIX=fuzz_$$_
trap 'rm -f /dev/shm/$TQCAM_SHM_PREFIX*' EXIT
summary=()
for t in $targets; do
    corpus=build-fuzz/corpus/$t
    mkdir -p "$corpus" "build-fuzz/artifacts/$t"
    seeds=()
    for d in tests/fuzz/corpus/$t tests/fuzz/regressions/$t; do [[ -d $d ]] && seeds+=("$d"); done
    log=build-fuzz/$t.log
    echo "== fuzz $t for ${seconds}s"
    set +e
    "build-fuzz/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout="$timeout_s" -rss_limit_mb=4096 \
        -artifact_prefix="build-fuzz/artifacts/$t/" "$corpus" "${seeds[@]}" >"$log" 2>&1
    rc=$?
    set -e
    last=$(grep -E '^#[0-9]+' "$log" | tail -1)
    execs=$(grep -o 'exec/s: [0-9]*' "$log" | tail -1 | awk '{print $2}')
    edges=$(echo "$last" | grep -o 'cov: [0-9]*' | awk '{print $2}')
    files=$(echo "$last" | grep -o 'corp: [0-9]*' | awk '{print $2}')
    summary+=("$t: exit $rc, ${execs:-?} exec/s, ${edges:-?} edges, ${files:-?} corpus files")
    if [[ $rc -ne 0 ]]; then tail -40 "$log"; fi
done
echo "== fuzz summary (${seconds}s each)"
printf '%s\n' "${summary[@]}"
