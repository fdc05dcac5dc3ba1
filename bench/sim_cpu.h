// The process's CPU time over a run on the USB camera simulator, split between the simulator and the rest. The
// simulator's share is its engine threads (which make and send the cameras' streams) and its answers to
// synchronous transfers on the callers' threads; the rest is the library's (its workers, event thread and image
// road) and the benchmark's own few calls. Both come out as per-frame counters in milliseconds, so that an
// end-to-end figure shows how much of it the simulator took.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>

#include "sim/core/tqsim.h"

namespace tqbench {

class SimCpuSplit {
  public:
    // Starts counting.
    SimCpuSplit() : process_(process_cpu_ns()), sim_(sim_cpu_ns()) {}

    // "sim_cpu_ms" and "library_cpu_ms": each side's CPU time since the start, per frame.
    void report(benchmark::State& state, double frames) const {
        if (frames <= 0) return;
        const double sim = static_cast<double>(sim_cpu_ns() - sim_) / 1e6 / frames;
        const double all = static_cast<double>(process_cpu_ns() - process_) / 1e6 / frames;
        state.counters["sim_cpu_ms"] = sim;
        state.counters["library_cpu_ms"] = all - sim;
    }

    // The simulator's CPU time so far (its engines' and its answers on the callers' threads).
    static uint64_t sim_cpu_ns() { return tqsim::engine_cpu_ns() + tqsim::caller_cpu_ns(); }

  private:
    static uint64_t process_cpu_ns() {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
    }

    uint64_t process_;
    uint64_t sim_;
};

} // namespace tqbench
