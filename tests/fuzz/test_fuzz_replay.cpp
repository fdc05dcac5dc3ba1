// Replays every seed and regression input of every fuzz target, so that what fuzzing found stays
// fixed in the normal build.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"

namespace {

struct Target {
    const char* name;
    FuzzTarget fn;
};

// One entry per line from here on, so that targets added in parallel do not reflow each other's lines.
// clang-format off
const Target kTargets[] = {
    {"timing_text", fuzz_timing_text},     {"bad_pixel_list", fuzz_bad_pixel_list}, {"flash_mount", fuzz_flash_mount},
    {"raw_snapshot", fuzz_raw_snapshot},   {"usb20_sections", fuzz_usb20_sections}, {"usb30_reply", fuzz_usb30_reply},
    {"cooler_tuning", fuzz_cooler_tuning}, {"kv_timing_text", fuzz_kv_timing_text},
    {"nb_timing_text", fuzz_nb_timing_text},
    {"kv_stream", fuzz_kv_stream},
    {"kg_link_stream", fuzz_kg_link_stream},
    {"gentl_ports", fuzz_gentl_ports},
    {"gentl_section", fuzz_gentl_section},
};
// clang-format on

std::vector<std::filesystem::path> inputs_of(const std::string& target) {
    std::vector<std::filesystem::path> files;
    for (const char* kind : {"corpus", "regressions"}) {
        const std::filesystem::path dir = std::filesystem::path(TQ_FUZZ_DIR) / kind / target;
        if (!std::filesystem::is_directory(dir)) continue;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.is_regular_file()) files.push_back(e.path());
    }
    return files;
}

TEST(FuzzReplay, EverySeedAndRegressionRunsClean) {
    for (const Target& t : kTargets) {
        const auto files = inputs_of(t.name);
        EXPECT_FALSE(files.empty()) << t.name << " has no inputs";
        for (const auto& path : files) {
            SCOPED_TRACE(path.string());
            std::ifstream in(path, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(t.fn(bytes.data(), bytes.size()), 0);
        }
    }
}

// A process that replayed every target and ended has left no camera context behind in /dev/shm: the targets
// that open the virtual B274 close it again.
TEST(FuzzReplay, AFinishedReplayLeavesNoCameraContext) {
    const std::string prefix = "fz" + std::to_string(getpid()) + "_";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "TQCAM_SHM_PREFIX=", 17) != 0) env.emplace_back(*e);
    env.push_back("TQCAM_SHM_PREFIX=" + prefix);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=FuzzReplay.EverySeedAndRegressionRunsClean";
    char* argv[] = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), &quiet, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&quiet);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the replay failed";
    std::vector<std::filesystem::path> childs;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm"))
        if (e.path().filename().string().rfind(prefix, 0) == 0) childs.push_back(e.path());
    bool context_left = false;
    for (const auto& path : childs) {
        context_left = context_left || path.filename().string() == prefix + "tqcam_00800080";
        std::filesystem::remove(path);
    }
    EXPECT_FALSE(context_left) << "the virtual B274's context stayed in /dev/shm";
}

} // namespace
