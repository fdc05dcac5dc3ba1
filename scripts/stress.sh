#!/usr/bin/env bash
# The long thread runs under ThreadSanitizer: test_api_mix (the mix of the whole public surface) and the thread cases
# of test_api_kdev from the TSan build folder (configured as the TSan pass of scripts/test.sh configures it), each
# case running TQ_STRESS_SECONDS seconds (default 60).
# TQ_JOBS sets the build parallelism (default: every core). The shared-memory objects carry a prefix of this run
# and are removed when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TQ_JOBS:-$(nproc)}
tsan_flags="-fsanitize=thread -fno-omit-frame-pointer -O1"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTQCAM_BENCH=OFF -DTQCAM_TSAN_ONLY=ON \
    -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DCMAKE_C_FLAGS="$tsan_flags" -DCMAKE_CXX_FLAGS="$tsan_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build build-tsan -j"$jobs" --target test_api_kdev test_api_mix
export TQCAM_SHM_PREFIX=stress_$$_
trap 'rm -f /dev/shm/$TQCAM_SHM_PREFIX*' EXIT
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
export TQ_STRESS_SECONDS=${TQ_STRESS_SECONDS:-60}
cd build-tsan/tests/api
TQCAM_RESOURCES=$PWD/test_api_mix.resources/ ./test_api_mix
TQCAM_RESOURCES=$PWD/test_api_kdev.resources/ ./test_api_kdev \
    --gtest_filter='TqKdev.*Threads*:TqKdev.RawImagesAreWholeFramesWhileTheTransportRuns:BothFamilies/LinkMeasurement.*'
