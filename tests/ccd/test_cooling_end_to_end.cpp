// Cooling end to end: an L112 brought up by kvInitializeHardware on the fake kb camera (behind every
// virtual open, so the status thread's handle too) with its tuning INI file, and the virtual B274.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "ccd/kb.h"
#include "ccd/kb_fake_device.h"
#include "ccd/kl.h"
#include "core/context.h"
#include "flashfs/ifm.h"
#include "platform/model_code.h"
#include "support/capture_stderr.h"
#include "support/status_thread_wait.h"
#include "tqcam/kvfs.h"
#include "transport/qlets.h"

namespace {

using kbfake::device;

constexpr uint32_t kVirtualSerial = 0x800080; // the name B274 opens this serial
using kbfake::kCooledKlSerial;

std::string temp_resources() {
    char tmpl[] = "/tmp/tqcam_cool_XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    setenv("TQCAM_RESOURCES", (std::string(tmpl) + "/").c_str(), 1);
    return tmpl;
}

class L112EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        resources_ = temp_resources();
        kbfake::reset();
        device().qlets[kQletModel] = model_code("L112");
        device().qlets[kQletSerial] = kVirtualSerial;
        // Ready, nothing pending; housing 25.00 and chip -10.00 degrees.
        device().set_kl_temperatures({-1000, 0, 2500, 0, 0, 0, 0, 0});
        device().blocks[kKbStatus][0] = 0x50;
        device().flash = std::make_shared<tqtest::NorFlash>(kbfake::kFlashSize, kbfake::kFlashSector);
        kbfake::install_everywhere(true);
        ASSERT_EQ(kvInitialize("B274", kVirtualSerial, &handle_), 0);
        _CAMERA* camera = static_cast<_DEVICE*>(handle_)->camera;
        camera->dwSerial = kCooledKlSerial;
        camera->bSimulation = 0; // the fake's stream, not the test pattern
        ASSERT_EQ(kvfsInit(handle_), 0);
        ASSERT_EQ(kvfsFormat("kvf1"), 0);
        ASSERT_EQ(kvfsClose(), 0);
        std::ofstream(resources_ + "/L112.tng") << "[Settings]\nSerialNumber=0\n[Camera]\nTKP=3000\n";
    }
    void TearDown() override {
        if (handle_) {
            EXPECT_EQ(kvUninitialize(handle_), 0);
        }
        kbfake::install_everywhere(false);
        unlink((resources_ + "/L112.tng").c_str());
        rmdir(resources_.c_str());
    }
    // Cooler control bytes (0x00 on, 0x80 off) and PID block addresses written after `from` writes.
    std::string cooler_writes(size_t from) {
        std::lock_guard hold(kbfake::device_lock());
        std::string out;
        for (size_t i = from; i < device().writes.size(); ++i) {
            const auto& w = device().writes[i];
            if (w.address == kKlCameraPid) out += 'C';
            if (w.address == kKlCoolerPid) out += 'H';
            if (w.address == kKbControl && w.data.size() == 1 && (w.data[0] & 0x7F) == 0) out += w.data[0] ? 'f' : 'n';
        }
        return out;
    }
    size_t writes_so_far() {
        std::lock_guard hold(kbfake::device_lock());
        return device().writes.size();
    }
    void* handle_ = nullptr;
    std::string resources_;
};

TEST_F(L112EndToEnd, BringUpLoadsTheTuningAndTheStatusThreadDrivesTheCooler) {
    {
        tqtest::CaptureStderr quiet;
        ASSERT_EQ(kvInitializeHardware(handle_), 0);
    }
    _CAMERA* camera = static_cast<_DEVICE*>(handle_)->camera;
    EXPECT_EQ(camera->tuning.pid[2], 3000);
    EXPECT_EQ(camera->tuning.loaded, 1);

    // The bring-up left the camera its copy.
    ASSERT_EQ(kvfsInit(handle_), 0);
    ASSERT_EQ(kvfsMount("kvf1"), 0);
    IFM_FILE* f = IFM_Open("kvf1/00A10061.tng", IFM_O_RDONLY, 0);
    ASSERT_NE(f, nullptr);
    char text[64] = {};
    EXPECT_GT(IFM_Read(f, text, sizeof text - 1), 0);
    EXPECT_EQ(std::string(text).rfind("TADJ=0.000000", 0), 0u);
    IFM_Close(f);
    kvfsUnmount("kvf1");
    kvfsClose();

    // Off: the status thread keeps the line raised.
    ASSERT_TRUE(tqtest::eventually([&] { return cooler_writes(0).find('f') != std::string::npos; }));
    const size_t on_mark = writes_so_far();
    ASSERT_EQ(kvSetCooling(handle_, 1, 5.0f), 0);
    ASSERT_TRUE(tqtest::eventually([&] { return cooler_writes(on_mark).find("CHn") != std::string::npos; }));

    float housing = 0, chip = 0;
    EXPECT_EQ(kvGetTemperatureEx(handle_, &housing, &chip), 0);
    EXPECT_FLOAT_EQ(housing, 25.0f);
    EXPECT_FLOAT_EQ(chip, -10.0f);

    const size_t off_mark = writes_so_far();
    ASSERT_EQ(kvSetCooling(handle_, 0, 0.0f), 0);
    ASSERT_TRUE(tqtest::eventually([&] {
        const std::string w = cooler_writes(off_mark);
        return std::count(w.begin(), w.end(), 'f') >= 2;
    }));
    const std::string after = cooler_writes(off_mark);
    EXPECT_EQ(after.substr(after.find('f')).find_first_of("CHn"), std::string::npos) << after;
}

// The virtual B274 is not cooled: no cooling, and its chip reads the housing.
TEST(B274Cooling, UncooledCamera) {
    const std::string resources = temp_resources();
    void* handle = nullptr;
    ASSERT_EQ(kvInitialize("B274", kVirtualSerial, &handle), 0);
    {
        tqtest::CaptureStderr quiet;
        ASSERT_EQ(kvInitializeHardware(handle), 0);
    }
    EXPECT_EQ(kvSetCooling(handle, 1, 0.0f), KV_ERR_NOT_SUPPORTED);
    float housing = 1, chip = 2;
    EXPECT_EQ(kvGetTemperatureEx(handle, &housing, &chip), 0);
    EXPECT_EQ(housing, chip);
    EXPECT_EQ(kvUninitialize(handle), 0);
    rmdir(resources.c_str());
}

} // namespace
