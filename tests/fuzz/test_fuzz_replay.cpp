// Replays every seed and regression input of every fuzz target, so that what fuzzing found stays
// fixed in the normal build.
#include <gtest/gtest.h>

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

} // namespace
