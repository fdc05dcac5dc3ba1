#!/usr/bin/env bash
# Builds and runs the whole suite three ways: plain, AddressSanitizer+UBSan, and ThreadSanitizer
# for the tests labelled tsan. Prints the wall time and the CPU time (user+sys of every process the
# phase ran) of each phase, and the totals.
# The plain pass builds everything but the benchmarks (tools and the example too, so that they keep
# compiling; `make bench` builds the benchmarks); the sanitizer passes build only the target tq_tests
# (the tests and what they run; in the TSan pass the labelled tests and what they link). TQ_JOBS sets the parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TQ_JOBS:-$(nproc)}

# CPU time of the finished children of this shell, in milliseconds (bash's `times`, second line).
# `times` must run in this shell, not in a $(...) subshell, which starts at zero.
cpu_file=$(mktemp)
children_cpu_ms() {
    times >"$cpu_file"
    local line total=0 part m s
    line=$(sed -n 2p "$cpu_file")
    for part in $line; do
        [[ $part =~ ^([0-9]+)m([0-9]+)[.,]([0-9]{3})s$ ]] || continue
        m=${BASH_REMATCH[1]}; s=${BASH_REMATCH[2]}
        total=$((total + (10#$m * 60 + 10#$s) * 1000 + 10#${BASH_REMATCH[3]}))
    done
    cpu_now=$total
}
children_cpu_ms
run_start=$(date +%s); run_cpu=$cpu_now
phase_start=$run_start; phase_cpu=$cpu_now
summary=""
phase() {
    local now; now=$(date +%s)
    children_cpu_ms
    local line
    line=$(printf "== phase '%s' took %d s wall, %d s CPU (user+sys)" "$1" $((now - phase_start)) \
        $(((cpu_now - phase_cpu + 500) / 1000)))
    echo "$line"
    summary+="$line"$'\n'
    phase_start=$now; phase_cpu=$cpu_now
}
finish() {
    local rc=$?
    children_cpu_ms
    printf '%s' "$summary"
    printf "== make test: %d s wall, %d s CPU (user+sys) on %d cores%s\n" $(($(date +%s) - run_start)) \
        $(((cpu_now - run_cpu + 500) / 1000)) "$jobs" "$([[ $rc -eq 0 ]] || echo ", FAILED ($rc)")"
    rm -f "$cpu_file"
    [[ -z ${probe_dir:-} ]] || rm -rf "$probe_dir"
}
trap finish EXIT

# Fails a pass that left anything in /dev/shm under its build folder's prefix (t<tag>_*, the TQCAM_SHM_PREFIX of
# every ctest entry, cmake/tqcam.cmake), and lists it: every test leaves /dev/shm as it found it, and a leftover
# would pile up on a machine that runs fresh clones, whose tags all differ.
shm_left() {
    local glob left
    glob=$(grep -o '/dev/shm/t[0-9a-f]*_\*' "$1/CTestCustom.cmake" | head -1 || true)
    [[ -n $glob ]] || { echo "test: no shared-memory prefix in $1/CTestCustom.cmake"; return 1; }
    left=$(compgen -G "$glob" || true)
    [[ -z $left ]] && return 0
    echo "test: the tests of $1 left these in /dev/shm:"
    # shellcheck disable=SC2086 # one path a line, none with blanks (the prefix rule)
    ls -l $left
    return 1
}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQCAM_BENCH=OFF >/dev/null
cmake --build build -j"$jobs"
phase "build"
(cd build && ctest -j"$jobs" --output-on-failure --timeout 600)
shm_left build
phase "test"

# The sanitizer builds carry line tables only (-g1): a report's stack trace names file, line and function,
# and full debug information cost a quarter of the library's compile time. Under ASan+UBSan the tests'
# own sources are not optimised (-O0): on that instrumented code the optimiser's passes took up to twice
# the compile time (under TSan they did not, so that pass keeps -Og). The library and the simulator keep -O1.
# Every pass compiles the library's modules and the simulator as a few unity units each (TQCAM_LIBRARY_UNITY,
# on by default), as they ship; this one takes them in the reverse order (TQCAM_UNITY_REVERSED, in
# cmake/tqcam.cmake), so that each source has other neighbours in its unit than in the plain pass.
san_flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -O1"
cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTQCAM_BENCH=OFF -DTQCAM_UNITY_REVERSED=ON \
    -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DTQCAM_TEST_OPT_FLAGS=-O0 \
    -DCMAKE_C_FLAGS="$san_flags" -DCMAKE_CXX_FLAGS="$san_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build-san -j"$jobs" --target tq_tests
phase "build-san"

# LeakSanitizer needs ptrace-like access that some sandboxes deny; find out before trusting it.
probe_dir=$(mktemp -d)
printf '#include <stdlib.h>\nvoid* volatile p;\nint main(void){p=malloc(7);p=0;return 0;}\n' >"$probe_dir/leak.c"
cc -fsanitize=address -g "$probe_dir/leak.c" -o "$probe_dir/leak"
leaks=1
if ASAN_OPTIONS=detect_leaks=1 "$probe_dir/leak" 2>"$probe_dir/out"; then leaks=0; fi
if [[ $leaks -eq 1 ]] && grep -q "detected memory leaks" "$probe_dir/out"; then
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
else
    echo "test: LeakSanitizer does not work here; running with detect_leaks=0"
    export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0"
fi
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd build-san && ctest -j"$jobs" --output-on-failure --timeout 600)
shm_left build-san
phase "test-san"

tsan_flags="-fsanitize=thread -fno-omit-frame-pointer -O1"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTQCAM_BENCH=OFF -DTQCAM_TSAN_ONLY=ON \
    -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DCMAKE_C_FLAGS="$tsan_flags" -DCMAKE_CXX_FLAGS="$tsan_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build build-tsan -j"$jobs" --target tq_tests
phase "build-tsan"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
(cd build-tsan && ctest -j"$jobs" --output-on-failure --timeout 600 -L tsan)
shm_left build-tsan
phase "test-tsan"
