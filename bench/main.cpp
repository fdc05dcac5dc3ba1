// Shared benchmark main: runs every registered benchmark, then prints for each pair of runs named
// ".../ours" and ".../baseline" how many times faster ours is (baseline time / our time). Runs that also
// have a ".../reference" (the pixel kernels' scalar references) get a three-way table: throughput of the
// kernel, its reference and the comparator, and the two ratios beside their goals. Runs whose ".../ours" sets a
// goal (counter "goal_ratio": the least baseline / ours ratio; "goal_mpx": the least Mpixel/s of ours) get a
// line in the goals table with a MEETS or SHORT word (reported, not asserted); so do runs that set a latency goal
// (counter "goal_p99_us": the most their "p99_us" may be).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "child.h"

extern char** environ;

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
            std::string name = run.benchmark_name();
            // A fixed iteration count is not part of what the run measures: ".../ours/iterations:5" pairs with
            // ".../baseline".
            if (const size_t at = name.find("/iterations:"); at != std::string::npos) {
                const size_t end = name.find('/', at + 1);
                name.erase(at, end == std::string::npos ? std::string::npos : end - at);
            }
            Timing t;
            t.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            for (const auto& [key, counter] : run.counters)
                t.counters[key] = counter.value;
            if (t.counters.count("goal_p99_us")) latency_[name] = t;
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
        goal_table();
        latency_table();
    }

  private:
    // Throughput in megapixels per second of a run, or 0.
    static double mpx(const Timing& t) {
        auto p = t.counters.find("pixels");
        return p == t.counters.end() || t.seconds <= 0 ? 0 : p->second / t.seconds / 1e6;
    }
    static double counter(const Timing& t, const char* name) {
        auto c = t.counters.find(name);
        return c == t.counters.end() ? 0 : c->second;
    }
    // The name without Google Benchmark's own suffixes.
    static std::string shown(const std::string& key) {
        std::string s = key.substr(0, key.find("/min_time"));
        for (const std::string tail : {"/real_time", "/manual_time"})
            if (s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0)
                s.resize(s.size() - tail.size());
        return s;
    }
    void goal_table() const {
        bool header = false;
        for (const auto& [key, ours] : ours_) {
            const double goal_ratio = counter(ours, "goal_ratio"), goal_mpx = counter(ours, "goal_mpx");
            if (goal_ratio <= 0 && goal_mpx <= 0) continue;
            if (!header) {
                std::printf("\ngoals: ours and baseline in Mpixel/s (in ms where no pixel count is set); ratio = "
                            "baseline time / our time (reported, not asserted)\n");
                std::printf("%-52s %9s %9s %7s  %-26s %s\n", "entry", "ours", "baseline", "ratio", "goal", "verdict");
                header = true;
            }
            auto b = baseline_.find(key);
            const bool pixels = mpx(ours) > 0;
            auto speed = [&](const Timing& t, char* out, size_t n) {
                std::snprintf(out, n, pixels ? "%.0f" : "%.2fms", pixels ? mpx(t) : t.seconds * 1e3);
            };
            char o[32], base[32] = "n/a", ratio[32] = "n/a", goal[64] = "";
            speed(ours, o, sizeof o);
            bool meets = true;
            if (goal_ratio > 0) {
                if (b != baseline_.end() && ours.seconds > 0) {
                    const double r = b->second.seconds / ours.seconds;
                    speed(b->second, base, sizeof base);
                    std::snprintf(ratio, sizeof ratio, "%.2f", r);
                    meets = meets && r >= goal_ratio;
                } else {
                    meets = false;
                }
                std::snprintf(goal, sizeof goal, ">= %.2fx", goal_ratio);
            }
            if (goal_mpx > 0) {
                meets = meets && mpx(ours) >= goal_mpx;
                const size_t used = std::strlen(goal);
                std::snprintf(goal + used, sizeof goal - used, "%s>= %.0f Mpx/s", used ? ", " : "", goal_mpx);
            }
            const bool known = goal_ratio <= 0 || b != baseline_.end();
            std::printf("%-52s %9s %9s %7s  %-26s %s\n", shown(key).c_str(), o, base, ratio, goal,
                        !known  ? "n/a (no baseline)"
                        : meets ? "MEETS"
                                : "SHORT");
        }
    }
    void latency_table() const {
        if (latency_.empty()) return;
        std::printf("\nlatency goals: the 99th percentile in microseconds (reported, not asserted)\n");
        std::printf("%-70s %9s %9s  %s\n", "entry", "p99_us", "goal", "verdict");
        for (const auto& [key, t] : latency_) {
            const double p99 = counter(t, "p99_us"), goal = counter(t, "goal_p99_us");
            std::printf("%-70s %9.0f %9s  %s\n", shown(key).c_str(), p99,
                        ("<= " + std::to_string(static_cast<int>(goal))).c_str(), p99 <= goal ? "MEETS" : "SHORT");
        }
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
            const double goal_base = counter(ours, "goal_ratio");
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
            std::printf("%-52s %9.0f %9.2f %9.0f %9s  %-22s %-26s\n", shown(key).c_str(), mpx(ours),
                        ours.seconds > 0 ? bytes / ours.seconds / 1e9 : 0, mpx(r->second), base_speed, ref_ratio,
                        base_ratio);
        }
    }

    std::map<std::string, Timing> ours_, baseline_, reference_;
    std::map<std::string, Timing> latency_; // runs with a latency goal, by name
};

} // namespace

namespace {

// The lock files a run leaves (enumeration, tq opens) under its own prefix: no later run uses those names.
void remove_shared_names(const char* prefix) {
    const size_t n = strlen(prefix);
    if (DIR* shm = opendir("/dev/shm")) {
        while (const dirent* e = readdir(shm))
            if (strncmp(e->d_name, prefix, n) == 0) unlinkat(dirfd(shm), e->d_name, 0);
        closedir(shm);
    }
}

} // namespace

namespace tqbench {

bool run_child(const std::string& name, const std::vector<std::string>& args, std::string& output) {
    static int children_started = 0;
    const char* parent_prefix = getenv("TQCAM_SHM_PREFIX");
    const std::string prefix =
        std::string(parent_prefix ? parent_prefix : "bench_") + "c" + std::to_string(++children_started) + "_";
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "TQCAM_SHM_PREFIX=", 17) != 0) env_strings.emplace_back(*e);
    env_strings.push_back("TQCAM_SHM_PREFIX=" + prefix);
    std::vector<std::string> arg_strings = {"tq_bench", "--child", name};
    arg_strings.insert(arg_strings.end(), args.begin(), args.end());
    auto pointers = [](std::vector<std::string>& v) {
        std::vector<char*> p;
        for (auto& s : v)
            p.push_back(s.data());
        p.push_back(nullptr);
        return p;
    };
    std::vector<char*> argv = pointers(arg_strings), envp = pointers(env_strings);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    output.clear();
    char buffer[4096];
    for (ssize_t n; spawned == 0 && (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = -1;
    if (spawned == 0) waitpid(pid, &status, 0);
    remove_shared_names(prefix.c_str());
    return spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace tqbench

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "--child") == 0) {
        auto it = tqbench::children().find(argv[2]);
        if (it == tqbench::children().end()) return 2;
        return it->second(std::vector<std::string>(argv + 3, argv + argc));
    }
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
    const char* prefix = getenv("TQCAM_SHM_PREFIX");
    if (prefix && strcmp(prefix, own) == 0) remove_shared_names(own);
    return 0;
}
