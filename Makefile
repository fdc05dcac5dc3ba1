# Entry points: every target first installs the Debian packages that are missing.
SHELL := /bin/bash
JOBS := $(shell nproc)
CONFIGURE := cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: deps build run test bench fuzz clean

deps:
	@scripts/deps.sh

build: deps
	@$(CONFIGURE) >/dev/null
	@cmake --build build -j$(JOBS)

run: deps build
	@TQSIM_SETUP=default build/examples/tq_example build/b274.ppm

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

clean: deps
	rm -rf build build-san build-tsan build-fuzz
