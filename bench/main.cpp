// Shared benchmark main: runs every registered benchmark, then prints for each pair of runs named
// ".../ours" and ".../baseline" how many times faster ours is (baseline time / our time). Runs that also
// have a ".../reference" (the pixel kernels' scalar references) get a three-way table: throughput of the
// kernel, its reference and the comparator, and the two ratios beside their goals (reported, not asserted).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct Timing {
    double seconds = 0;                     // real time per iteration
    std::map<std::string, double> counters; // as the benchmark set them
};

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const std::string name = run.benchmark_name();
            Timing t;
            t.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            for (const auto& [key, counter] : run.counters)
                t.counters[key] = counter.value;
            for (const char* side : {"/ours", "/baseline", "/reference"}) {
                const size_t at = name.find(side);
                if (at == std::string::npos) continue;
                std::string key = name.substr(0, at) + name.substr(at + std::string(side).size());
                const std::string s(side);
                (s == "/ours" ? ours_ : s == "/baseline" ? baseline_ : reference_)[key] = t;
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nours/baseline (above 1.00: ours is faster)\n");
        for (const auto& [key, ours] : ours_) {
            auto b = baseline_.find(key);
            if (b == baseline_.end() || ours.seconds <= 0) continue;
            std::printf("%s: ours/baseline = %.2f\n", key.c_str(), b->second.seconds / ours.seconds);
        }
        kernel_table();
    }

  private:
    // Throughput in megapixels per second of a run, or 0.
    static double mpx(const Timing& t) {
        auto p = t.counters.find("pixels");
        return p == t.counters.end() || t.seconds <= 0 ? 0 : p->second / t.seconds / 1e6;
    }
    void kernel_table() const {
        if (reference_.empty()) return;
        std::printf("\npixel kernels: throughput in Mpixel/s of the frame; ratios are speed-ups of the SIMD kernel "
                    "(goals reported, not asserted)\n");
        std::printf("%-52s %9s %9s %9s %9s  %-22s %-26s\n", "kernel/frame", "SIMD", "GB/s", "reference", "comparator",
                    "SIMD/reference (goal)", "SIMD/comparator (goal)");
        for (const auto& [key, ours] : ours_) {
            auto r = reference_.find(key);
            if (r == reference_.end()) continue;
            auto b = baseline_.find(key);
            const double bytes = ours.counters.count("bytes") ? ours.counters.at("bytes") : 0;
            const double goal_ref = ours.counters.count("goal_ref") ? ours.counters.at("goal_ref") : 0;
            const double goal_base = ours.counters.count("goal_base") ? ours.counters.at("goal_base") : 0;
            const bool opencv = ours.counters.count("opencv") && ours.counters.at("opencv") != 0;
            char ref_ratio[64], base_ratio[64], base_speed[32];
            const double rr = ours.seconds > 0 ? r->second.seconds / ours.seconds : 0;
            if (goal_ref > 0) {
                std::snprintf(ref_ratio, sizeof ref_ratio, "%.2f (>= %.1f)%s", rr, goal_ref,
                              rr < goal_ref ? " below" : "");
            } else {
                std::snprintf(ref_ratio, sizeof ref_ratio, "%.2f", rr);
            }
            if (b != baseline_.end() && ours.seconds > 0) {
                const double br = b->second.seconds / ours.seconds;
                std::snprintf(base_speed, sizeof base_speed, "%.0f", mpx(b->second));
                std::snprintf(base_ratio, sizeof base_ratio, "%.2f (>= %.1f%s %s)%s", br, goal_base,
                              opencv ? ", aim 1.5" : "", opencv ? "OpenCV" : "memcpy", br < goal_base ? " below" : "");
            } else {
                std::snprintf(base_speed, sizeof base_speed, "n/a");
                std::snprintf(base_ratio, sizeof base_ratio, "n/a (no OpenCV)");
            }
            const std::string shown = key.substr(0, key.find("/min_time"));
            std::printf("%-52s %9.0f %9.2f %9.0f %9s  %-22s %-26s\n", shown.c_str(), mpx(ours),
                        ours.seconds > 0 ? bytes / ours.seconds / 1e9 : 0, mpx(r->second), base_speed, ref_ratio,
                        base_ratio);
        }
    }

    std::map<std::string, Timing> ours_, baseline_, reference_;
};

} // namespace

int main(int argc, char** argv) {
    // The cameras the benchmarks open live in shared memory under names of their own for this run, so
    // that two runs (or a run beside an application) never share a camera context. The library reads
    // the prefix when it is loaded: the program starts again with it set (the process id stays).
    char own[32];
    snprintf(own, sizeof own, "bench%d_", static_cast<int>(getpid()));
    if (!getenv("TQCAM_SHM_PREFIX")) {
        setenv("TQCAM_SHM_PREFIX", own, 1);
        execv("/proc/self/exe", argv);
        perror("tq_bench: running with the shared names of applications");
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The run's enumeration lock file has a name no later run uses.
    const char* prefix = getenv("TQCAM_SHM_PREFIX");
    if (prefix && strcmp(prefix, own) == 0) {
        char lock[96];
        snprintf(lock, sizeof lock, "/dev/shm/%stqcam_InterEnumMutex.%u", own, static_cast<unsigned>(geteuid()));
        unlink(lock);
    }
    return 0;
}
