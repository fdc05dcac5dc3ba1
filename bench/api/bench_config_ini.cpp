// A config.ini of 100,000 keys (just under the 1 MiB an INI file may have) against one of the few keys it holds
// otherwise, on the `default` set-up's six cameras: listing them (tqGetNumberDevices), and opening the KF9P through
// tq, taking one BGR24 image and closing it again. `config_ini/parse_1MiB` is one key read of the large file just
// rewritten (so that the reader parses it again) against what a key read cost when each parsed the whole file with
// iniparser alone (iniparser_load, iniparser_getint, iniparser_freedict).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../gentl/stderr_target.h"
#include "interleave.h"
#include "platform/platform.h"
#include "sim/core/tqsim.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

extern "C" {
#include <iniparser.h>
}

namespace {

constexpr int kKeys = 100000;
constexpr uint32_t kImageWaitMs = 10000;
constexpr const char* kKf9pSerial = "13370059";

// The large file's text: the settings a user would keep, after 100,000 keys of nine or ten bytes.
std::string large_text(int pptb) {
    std::string text = "[BrimCode\\kv77api]\n";
    char line[32];
    for (int i = 0; i < kKeys; ++i) {
        snprintf(line, sizeof line, "%05d=%d\n", i, i % 89);
        text += line;
    }
    return text + "PPTB=" + std::to_string(pptb) + "\nDoBPC=0\n";
}
const std::string kSmallText = "[BrimCode\\kv77api]\nPPTB=128\nDoBPC=0\n";

// A Resources folder of its own with a config.ini, named by TQCAM_RESOURCES while it lives; the `default` set-up's
// cameras are plugged in with it and go again with it.
class ConfigFolder {
  public:
    ConfigFolder() {
        char folder[] = "/tmp/tqcam_bench_cfg_XXXXXX";
        if (mkdtemp(folder)) dir_ = std::string(folder) + "/";
        const char* given = getenv("TQCAM_RESOURCES");
        had_ = given != nullptr;
        if (given) saved_ = given;
        setenv("TQCAM_RESOURCES", dir_.c_str(), 1);
        tqSetParamInt(nullptr, "auto_bandwidth_calculation", 0);
        const std::vector<int> before = tqsim::devices();
        tqsim::install_setup("default");
        for (int id : tqsim::devices())
            if (std::find(before.begin(), before.end(), id) == before.end()) added_.push_back(id);
    }
    ~ConfigFolder() {
        for (int id : added_)
            tqsim::remove(id);
        tqSetParamInt(nullptr, "auto_bandwidth_calculation", 1);
        unlink(path().c_str());
        rmdir(dir_.c_str());
        if (had_)
            setenv("TQCAM_RESOURCES", saved_.c_str(), 1);
        else
            unsetenv("TQCAM_RESOURCES");
    }
    bool ready() const { return !dir_.empty() && added_.size() == 6; }
    std::string path() const { return dir_ + "config.ini"; }
    void write(const std::string& text) const { std::ofstream(path(), std::ios::binary | std::ios::trunc) << text; }

  private:
    std::string dir_, saved_;
    bool had_ = false;
    std::vector<int> added_;
};

// Opens the KF9P, takes one BGR24 image and closes it again; 0 or the first failing call's answer.
int open_image_close() {
    void* h = KV_NO_DEVICE;
    int rc = tqOpenDeviceBy(TQ_OPEN_BY_SERIAL, kKf9pSerial, &h);
    if (rc) return rc;
    TQ_IMG img{};
    img.size = sizeof img;
    rc = tqSetParamInt(h, "imgdataformat", TQ_IMG_BGR24);
    if (!rc) rc = tqStartAcquisition(h);
    if (!rc) rc = tqGetImage(h, kImageWaitMs, &img);
    tqStopAcquisition(h);
    tqCloseDevice(h);
    return rc;
}

void end_to_end(benchmark::State& state, const std::string& key, bool open) {
    gentl_bench::Stderr quiet(false);
    ConfigFolder folder;
    if (!folder.ready()) return state.SkipWithError("no Resources folder or no default set-up");
    const std::string large = large_text(128);
    int failed = 0;
    const auto step = [&](const std::string& text) {
        return [&folder, &failed, &text, open] {
            folder.write(text);
            uint32_t count = 0;
            const int rc = open ? open_image_close() : tqGetNumberDevices(&count);
            if (rc || (!open && count != 6)) failed = rc ? rc : -1;
        };
    };
    // The first listing after the cameras are plugged in loads the USB 2.0 camera's program: not what is measured.
    uint32_t count = 0;
    tqGetNumberDevices(&count);
    tqbench::RoundBudget budget;
    budget.min_rounds = 3;
    budget.seconds = 0;
    tqbench::measure_pair(state, key, step(large), step(kSmallText), {},
                          {{"config_bytes", static_cast<double>(large.size())}}, budget);
    if (failed) state.SkipWithError(("a listing or an image failed: " + std::to_string(failed)).c_str());
}

void parse_1mib(benchmark::State& state, const std::string& key) {
    gentl_bench::Stderr quiet(false);
    ConfigFolder folder;
    if (!folder.ready()) return state.SkipWithError("no Resources folder or no default set-up");
    const std::string path = folder.path();
    const std::string texts[2] = {large_text(100), large_text(200)};
    int round = 0, wrong = 0;
    const tqbench::Side ours = [&] {
        // Each round a text of the same size with the other value: the read finds it changed and parses it.
        const int which = round++ % 2;
        folder.write(texts[which]);
        if (GetRegIntOrDefault("PPTB", 0) != (which ? 200 : 100)) ++wrong;
    };
    const tqbench::Side baseline = [&] {
        dictionary* d = iniparser_load(path.c_str());
        if (!d || iniparser_getint(d, "brimcode\\kv77api:pptb", 0) == 0) ++wrong;
        iniparser_freedict(d);
    };
    tqbench::RoundBudget budget;
    budget.min_rounds = 3;
    budget.seconds = 0;
    tqbench::measure_pair(state, key, ours, baseline, {},
                          {{"keys", kKeys}, {"config_bytes", static_cast<double>(texts[0].size())}}, budget);
    if (wrong) state.SkipWithError("a read gave another value than the file's");
}

const int kRegistered = [] {
    tqbench::register_pair("config_ini/parse_1MiB/", parse_1mib);
    tqbench::register_pair("config_ini/list/",
                           [](benchmark::State& s, const std::string& key) { end_to_end(s, key, false); });
    tqbench::register_pair("config_ini/open_kf9p_image/",
                           [](benchmark::State& s, const std::string& key) { end_to_end(s, key, true); });
    return 0;
}();

} // namespace
