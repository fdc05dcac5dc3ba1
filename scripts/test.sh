#!/usr/bin/env bash
# Builds and runs the whole suite three ways: plain, AddressSanitizer+UBSan, and ThreadSanitizer
# for the tests labelled tsan. Prints how long each phase took.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
phase_start=$(date +%s)
phase() {
    local now; now=$(date +%s)
    echo "== phase '$1' took $((now - phase_start)) s"
    phase_start=$now
}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
phase "build"
(cd build && ctest -j"$jobs" --output-on-failure --timeout 600)
phase "test"

san_flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -O1"
cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTQCAM_BENCH=OFF \
    -DCMAKE_C_FLAGS="$san_flags" -DCMAKE_CXX_FLAGS="$san_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build-san -j"$jobs"
phase "build-san"

# LeakSanitizer needs ptrace-like access that some sandboxes deny; find out before trusting it.
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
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
phase "test-san"

tsan_flags="-fsanitize=thread -fno-omit-frame-pointer -O1"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTQCAM_BENCH=OFF -DTQCAM_TSAN_ONLY=ON \
    -DCMAKE_C_FLAGS="$tsan_flags" -DCMAKE_CXX_FLAGS="$tsan_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build build-tsan -j"$jobs"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
(cd build-tsan && ctest -j"$jobs" --output-on-failure --timeout 600 -L tsan)
phase "test-tsan"
