// Headers that nearly every benchmark source includes, compiled once into a precompiled header: Google
// Benchmark and the standard library parts the benchmarks use most. Parsing them was about a third of
// each benchmark source's compile time.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>
