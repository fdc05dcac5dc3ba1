// Side-by-side timing in one run: ours, the baseline (and the scalar reference where there is one) timed round by
// round in turn, each side's time the median of its rounds, so that every ratio comes from one honest pair under
// the same load. The ".../ours" entry runs the rounds; its ".../baseline" and ".../reference" entries, registered
// after it, report the medians it kept.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tqbench {

// One side's call: a measured operation, or empty when the entry has no such side.
using Side = std::function<void()>;

struct RoundBudget {
    int min_rounds = 7;             // at least this many rounds of ours and the baseline
    int max_rounds = 201;           // at most
    double seconds = 1.0;           // rounds go on until this much time went by (and min_rounds are done)
    int min_reference = 3;          // the slow scalar reference: at least this many rounds
    double reference_seconds = 0.6; // and then no more once its own time is spent
};

struct Medians {
    double ours = 0, baseline = 0, reference = 0; // seconds a call
    int rounds = 0;
};

// A side's time of one call.
inline double time_of(const Side& side) {
    const auto start = std::chrono::steady_clock::now();
    side();
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs the rounds: ours, then the baseline, then (while its budget lasts) the reference; the order alternates each
// round so that neither side always follows the other's cache footprint.
inline Medians interleave(const Side& ours, const Side& baseline, const Side& reference = {},
                          const RoundBudget& budget = {}) {
    std::vector<double> o, b, r;
    double reference_spent = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < budget.max_rounds; ++round) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (round >= budget.min_rounds && elapsed >= budget.seconds) break;
        if (round % 2 == 0) {
            o.push_back(time_of(ours));
            if (baseline) b.push_back(time_of(baseline));
        } else {
            if (baseline) b.push_back(time_of(baseline));
            o.push_back(time_of(ours));
        }
        if (reference &&
            (static_cast<int>(r.size()) < budget.min_reference || reference_spent < budget.reference_seconds)) {
            r.push_back(time_of(reference));
            reference_spent += r.back();
        }
    }
    return {median(o), median(b), median(r), static_cast<int>(o.size())};
}

// What an ours entry kept for its baseline and reference entries: their medians and the counters to show.
struct Kept {
    Medians medians;
    std::map<std::string, double> counters;
};

inline std::map<std::string, Kept>& kept() {
    static std::map<std::string, Kept> k;
    return k;
}

// Shows the counters on the ours entry and keeps its medians for the entries registered after it.
inline void keep(benchmark::State& state, const std::string& key, const Medians& m,
                 const std::map<std::string, double>& counters) {
    for (const auto& [name, value] : counters)
        state.counters[name] = value;
    state.counters["rounds"] = m.rounds;
    kept()[key] = {m, counters};
}

// The ours entry: runs the rounds (in the benchmark's one iteration), reports ours' median as the entry's time and
// keeps the rest under `key` for the entries registered after it.
inline Medians measure_pair(benchmark::State& state, const std::string& key, const Side& ours, const Side& baseline,
                            const Side& reference, const std::map<std::string, double>& counters,
                            const RoundBudget& budget = {}) {
    Medians m;
    for (auto _ : state) {
        m = interleave(ours, baseline, reference, budget);
        state.SetIterationTime(m.ours);
    }
    keep(state, key, m, counters);
    return m;
}

enum class Kind { Baseline, Reference };

// A baseline or reference entry: the median its ours entry measured beside it.
inline void report_kept(benchmark::State& state, const std::string& key, Kind kind) {
    auto it = kept().find(key);
    for (auto _ : state) {
        if (it == kept().end()) break;
        const Medians& m = it->second.medians;
        state.SetIterationTime(kind == Kind::Baseline ? m.baseline : m.reference);
    }
    if (it == kept().end()) return state.SkipWithError("timed by its ours entry, which did not run");
    for (const auto& [name, value] : it->second.counters)
        state.counters[name] = value;
    state.counters["rounds"] = it->second.medians.rounds;
}

// Registers "<base>ours" (which calls `run` to measure and report, see measure_pair) and "<base>baseline" (and
// "<base>reference") when asked, all timed once with manual time.
inline void register_pair(const std::string& base, std::function<void(benchmark::State&, const std::string&)> run,
                          bool with_reference = false, bool with_baseline = true) {
    const std::string key = base;
    const auto timed_once = [](benchmark::internal::Benchmark* b) {
        b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    timed_once(benchmark::RegisterBenchmark((base + "ours").c_str(), [run, key](benchmark::State& s) { run(s, key); }));
    if (with_baseline)
        timed_once(benchmark::RegisterBenchmark((base + "baseline").c_str(),
                                                [key](benchmark::State& s) { report_kept(s, key, Kind::Baseline); }));
    if (with_reference)
        timed_once(benchmark::RegisterBenchmark((base + "reference").c_str(),
                                                [key](benchmark::State& s) { report_kept(s, key, Kind::Reference); }));
}

} // namespace tqbench
