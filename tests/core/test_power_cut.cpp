// Power cuts while profiles and bad-pixel lists are saved to a file-backed simulated camera: a saver process
// is killed at a seeded byte of its flash writes, and the flash it leaves must hold each file whole, as the
// last completed save or the one in flight left it.
//   TQ_POWERCUT_SEED=<n>    replays a run (its seed is printed)    TQ_POWERCUT_ROUNDS=<n>  kills (default 4)
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ccd/kb.h"
#include "core/camera.h"
#include "core/context.h"
#include "imaging/bad_pixels.h"
#include "imaging/bpl_save.h"
#include "sim/models/usb30_camera.h"
#include "support/spawn.h"
#include "tqcam/kv.h"
#include "tqcam/kvfs.h"
#include "transport/usb_sim_fixture.h"

namespace {

using tqsim::Usb30Camera;
using tqsim::Usb30CameraConfig;

constexpr uint32_t kSerial = 0x13380082;
constexpr int kGenerations = 5; // saves of each file per saver run
constexpr const char* kSaverVariable = "TQ_POWERCUT_SAVER";
const std::map<std::string, std::string> kFiles = {{"list", "bad_pixel_list.txt"}, {"profile", "13380082.txt"}};

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 10) : fallback;
}

std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string& s) {
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
}

// The list of generation g: up to about 1500 points, so that "kvf1" reclaims often.
std::string list_text(uint64_t seed, uint64_t g) {
    std::mt19937_64 rng(seed * 1000003 + g);
    const int points = 1 + static_cast<int>(rng() % 1500);
    std::string text =
        "SONY ICX-274 CCD Image Sensor\nSerial Number 1\nPOINTS total : " + std::to_string(points) + "\n";
    for (int i = 0; i < points; ++i)
        text += "Dark Point at " + std::to_string(1 + (i + g) % 1500) + ", " + std::to_string(1 + g % 900) + "\n";
    return text;
}

uint32_t points_of(const std::string& list) {
    const size_t at = list.find("POINTS total : ");
    return at == std::string::npos ? 0 : static_cast<uint32_t>(strtoul(list.c_str() + at + 15, nullptr, 10));
}

class PowerCut : public usbtest::UsbSimTest {
  protected:
    void SetUp() override {
        UsbSimTest::SetUp();
        tqsim::set_fast_timeouts(true);
    }
    void TearDown() override {
        close();
        UsbSimTest::TearDown();
    }
    // The file-backed KD2C, opened, carrying the kb table with an ICX sensor.
    void open(const std::string& path) {
        Usb30CameraConfig config = Usb30CameraConfig::kd2c(kSerial);
        config.info.hardware = 0x274u << 20;
        config.store_file = path;
        std::string error;
        dev_ = Usb30Camera::add(config, &usb30_, &error);
        ASSERT_GE(dev_, 0) << error;
        ASSERT_EQ(kvInitialize(nullptr, kSerial, &h_), 0);
        _DEVICE* d = static_cast<_DEVICE*>(h_);
        _CAMERA* c = d->camera;
        kb_InitFtbl(d, c);
        c->iModelFamily = kFamilyKB;
        c->bTimingText = 1;
        strcpy(c->Sensor, "ICX-274");
        c->ModeCnt = 3;
        c->MinGain = 0;
        c->MaxGain = 40;
        c->MinVsub = 0;
        c->MaxVsub = 30;
        for (int i = 0; i < 3; ++i)
            c->modes[i].DOTune = 1;
    }
    void close() {
        if (h_) {
            EXPECT_EQ(kvUninitialize(h_), 0);
        }
        h_ = nullptr;
        if (dev_ >= 0) tqsim::remove(dev_);
        dev_ = -1;
        usb30_.reset(); // lets the file go
    }
    _CAMERA* camera() const { return static_cast<_DEVICE*>(h_)->camera; }

    int dev_ = -1;
    std::shared_ptr<Usb30Camera> usb30_;
    void* h_ = nullptr;
};

// The saver, run by the test below as a child process: saves generations of both files, printing each
// save's text before it and a mark after a 0 result.
TEST_F(PowerCut, Saver) {
    const char* path = getenv(kSaverVariable);
    if (!path) GTEST_SKIP() << "runs as the child of FilesAreWholeAfterEveryCut";
    const uint64_t seed = env_number("TQ_POWERCUT_SEED", 1), start = env_number("TQ_POWERCUT_START", 0);
    open(path);
    for (uint64_t g = start; g < start + kGenerations; ++g) {
        for (int i = 0; i < 3; ++i) {
            camera()->modes[i].Gain[0] = static_cast<double>((g * 3 + i) % 40);
            camera()->modes[i].Vsub[0] = static_cast<double>((g + i) % 30) + 0.5;
        }
        std::vector<char> text(0xA0000, '\0');
        kb_CreateProfile(static_cast<_DEVICE*>(h_), camera(), text.data());
        std::cout << "text " << g << " profile " << hex(text.data()) << std::endl;
        if (kvSaveCameraProfile(h_) == 0) std::cout << "mark " << g << " profile" << std::endl;

        ASSERT_EQ(kvParseBadPixelsList(h_, list_text(seed, g).c_str(), &camera()->badPixels, 0), 0);
        const tBadPixelRecords own = bad_pixel_records(camera(), camera_local_of(camera()), nullptr);
        std::vector<char> list(bpl_text_capacity(own.count), '\0');
        char sensor[] = "ICX-274";
        kb_CreateBadPixelsList(camera(), list.data(), sensor, kSerial);
        std::cout << "text " << g << " list " << hex(list.data()) << std::endl;
        if (kvSaveBadPixelsList(h_) == 0) std::cout << "mark " << g << " list" << std::endl;
    }
}

TEST_F(PowerCut, FilesAreWholeAfterEveryCut) {
    if (getenv(kSaverVariable)) GTEST_SKIP();
    const uint64_t seed = env_number("TQ_POWERCUT_SEED", static_cast<uint64_t>(time(nullptr)) % 1000000);
    const uint64_t rounds = env_number("TQ_POWERCUT_ROUNDS", 4);
    std::cout << "power-cut seed " << seed << " (TQ_POWERCUT_SEED=" << seed << " replays)" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    const std::string path = dir_ + "/kd2c.flash";
    written_.push_back("kd2c.flash");
    written_.push_back("kd2c.flash.eeprom");
    open(path);
    ASSERT_EQ(kvfsInit(h_), 0);
    ASSERT_EQ(kvfsFormat("kvf1"), 0);
    ASSERT_EQ(kvfsClose(), 0);
    close();

    std::mt19937_64 rng(seed);
    std::map<std::string, std::optional<std::string>> stored; // what the flash holds, by kind
    uint64_t generation = 0;
    int cuts = 0, marks = 0;
    for (uint64_t round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
        // A cut somewhere in the saver's run: its saves store some 10 KB to 100 KB per generation.
        const uint64_t kill_after = rng() % (kGenerations * 40000ull);
        tqtest::Child saver("/proc/self/exe", {"--gtest_filter=PowerCut.Saver"},
                            {std::string(kSaverVariable) + "=" + path, "TQ_POWERCUT_SEED=" + std::to_string(seed),
                             "TQ_POWERCUT_START=" + std::to_string(generation),
                             "TQSIM_KILL_AFTER_BYTES=" + std::to_string(kill_after)});
        ASSERT_TRUE(saver.started());
        std::map<std::string, std::optional<std::string>> in_flight;
        std::string line;
        while (!(line = saver.read_line()).empty()) {
            std::istringstream in(line);
            std::string word, kind;
            uint64_t g = 0;
            in >> word >> g >> kind;
            if (word == "text") {
                std::string data;
                in >> data;
                in_flight[kind] = unhex(data);
                generation = g + 1;
            } else if (word == "mark") {
                stored[kind] = in_flight[kind];
                in_flight.erase(kind);
                ++marks;
            }
        }
        cuts += saver.wait() != 0;

        // The flash as the cut left it.
        open(path);
        ASSERT_EQ(kvfsInit(h_), 0);
        ASSERT_EQ(kvfsMount("kvf1"), 0) << "the volume mounts after the cut";
        std::vector<std::string> names;
        if (IFM_DIR* dir = IFM_Opendir("kvf1/*")) {
            while (IFM_DIRENT* e = IFM_Readdir(dir))
                names.push_back(e->name);
            IFM_Closedir(dir);
        }
        for (const std::string& name : names) {
            bool known = false;
            for (const auto& [kind, file] : kFiles)
                known |= name == file || name == file + ".new";
            EXPECT_TRUE(known) << "an unexpected file " << name;
        }
        for (const auto& [kind, file] : kFiles) {
            std::optional<std::string> found;
            for (const std::string& name : {file, file + ".new"}) {
                IFM_FILE* f = IFM_Open(("kvf1/" + name).c_str(), IFM_O_RDONLY, 0);
                if (!f) continue;
                IFM_STAT st{};
                ASSERT_EQ(IFM_Fstat(f, &st), 0);
                std::string data(st.size, '\0');
                EXPECT_EQ(IFM_Read(f, data.data(), st.size), static_cast<int>(st.size));
                IFM_Close(f);
                found = data;
                break;
            }
            const bool as_before = found == stored[kind];
            const bool as_in_flight = in_flight.count(kind) && found == in_flight[kind];
            EXPECT_TRUE(as_before || as_in_flight)
                << kind << ": " << (found ? std::to_string(found->size()) + " bytes" : "no file") << ", not the last "
                << "completed save (" << (stored[kind] ? std::to_string(stored[kind]->size()) : "none") << ") or the "
                << "one in flight";
            stored[kind] = found;
        }
        EXPECT_EQ(kvfsUnmount("kvf1"), 0);
        EXPECT_EQ(kvfsClose(), 0);
        EXPECT_EQ(kvApplyCameraProfile(h_), 0);
        BADPIXELSTATISTICS* list = nullptr;
        ASSERT_EQ(kvGetBadPixelsList(h_, &list), 0);
        EXPECT_EQ(list->points_total, stored["list"] ? points_of(*stored["list"]) : 0u);
        close();
        if (HasFailure()) break;
    }
    RecordProperty("cuts", cuts);
    std::cout << "saves completed " << marks << ", saver runs cut " << cuts << " of " << rounds << std::endl;
    EXPECT_GT(marks, 0) << "no save completed: nothing was tested";
}

} // namespace
