// Shared benchmark main: runs every registered benchmark, then prints for each pair of runs named
// ".../ours" and ".../baseline" how many times faster ours is (baseline time / our time).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const std::string name = run.benchmark_name();
            const double t = run.GetAdjustedRealTime();
            for (const char* side : {"/ours", "/baseline"}) {
                const size_t at = name.find(side);
                if (at == std::string::npos) continue;
                std::string key = name.substr(0, at) + name.substr(at + std::string(side).size());
                (std::string(side) == "/ours" ? ours_ : baseline_)[key] = t;
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nours/baseline (above 1.00: ours is faster)\n");
        for (const auto& [key, ours] : ours_) {
            auto b = baseline_.find(key);
            if (b == baseline_.end() || ours <= 0) continue;
            std::printf("%s: ours/baseline = %.2f\n", key.c_str(), b->second / ours);
        }
    }

  private:
    std::map<std::string, double> ours_, baseline_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
