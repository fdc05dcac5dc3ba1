# Entry points: every target first installs the Debian packages that are missing.
SHELL := /bin/bash
JOBS ?= $(or $(TQ_JOBS),$(shell nproc))
CONFIGURE := cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: deps build run test bench fuzz crash-long stress install clean

deps:
	@scripts/deps.sh

build: deps
	@$(CONFIGURE) -DTQCAM_BENCH=ON >/dev/null
	@cmake --build build -j$(JOBS)

# Only what the example needs: the two libraries, the simulator that stands in for libusb, the example.
RUN_TARGETS := tqcam tqcam_gentl tqsim tq_example

run: deps
	@$(CONFIGURE) >/dev/null
	@cmake --build build -j$(JOBS) --target $(RUN_TARGETS)
	@cd build && TQSIM_SETUP=default examples/tq_example $(CAMERA)

# The two libraries, the public headers, the Resources folder, the .cti link, tqcam.pc and the CMake package.
# The build is configured with the prefix, so that the installed library reads its Resources folder there.
PREFIX ?= /usr/local
install: deps
	@$(CONFIGURE) -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DTQCAM_RESOURCES_DIR= >/dev/null
	@cmake --build build -j$(JOBS) --target tqcam tqcam_gentl
	@cmake --install build --prefix $(PREFIX)

test: deps
	@scripts/test.sh

bench: deps
	@scripts/deps.sh libopencv-dev
	@$(CONFIGURE) -DTQCAM_BENCH=ON >/dev/null
	@cmake --build build -j$(JOBS) --target tq_bench
	@build/bench/tq_bench

fuzz: deps
	@scripts/deps.sh clang libclang-rt-14-dev
	@scripts/fuzz.sh

# The power-cut tests with many seeds and long workloads (not part of make test): the flash file system's,
# every bit of the spare block worn or cleared, and killed saves of profiles and bad-pixel lists on a
# file-backed simulated camera. Its shared objects carry a prefix of their own (with this run's process id),
# so that another use of the same camera serial on the machine meets none of them, and go when it ends.
crash-long: deps
	@$(CONFIGURE) >/dev/null
	@cmake --build build -j$(JOBS) --target test_flashfs_crash test_flashfs_mfm test_core_power_cut
	@export TQCAM_SHM_PREFIX=crashlong_$$$$_ && trap 'rm -f /dev/shm/$$TQCAM_SHM_PREFIX*' EXIT && \
	TQ_CRASH_SEEDS=$${TQ_CRASH_SEEDS:-12} TQ_CRASH_OPS=$${TQ_CRASH_OPS:-4000} TQ_CRASH_SWEEP_RUNS=100000 \
		TQ_CRASH_SWEEP_OPS=$${TQ_CRASH_SWEEP_OPS:-150} build/tests/flashfs/test_flashfs_crash && \
	TQ_SPARE_SWEEP_STRIDE=1 build/tests/flashfs/test_flashfs_mfm \
		--gtest_filter=Reclaim.NoClearedOrWornBitOfTheSpareMakesTheVolumeUnmountable && \
	TQ_POWERCUT_ROUNDS=$${TQ_POWERCUT_ROUNDS:-200} build/tests/core/test_core_power_cut

# The thread cases of test_api_kdev under ThreadSanitizer, each for TQ_STRESS_SECONDS seconds (default 60): the
# camera state lock's long run (not part of make test, whose TSan pass runs them briefly).
stress: deps
	@scripts/stress.sh

clean: deps
	rm -rf build build-san build-tsan build-fuzz
