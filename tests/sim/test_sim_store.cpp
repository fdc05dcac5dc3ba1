// Simulated cameras whose flash and EEPROM live in files: kept over re-adding the camera and over a new
// process, held by one live process at a time, and refused when the file is not the memory it names.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sim/core/sim_fixture.h"
#include "sim/models/usb20_camera.h"
#include "sim/models/usb30_camera.h"
#include "support/spawn.h"

namespace {

using tqsim::Usb20Camera;
using tqsim::Usb20CameraConfig;
using tqsim::Usb30Camera;
using tqsim::Usb30CameraConfig;

// Writes the flash and EEPROM of simulated cameras, removes the camera, adds it again from the
// same store file and compares the bytes that come back. To cross a process border, a test runs
// its own binary again with the file's path in this environment variable; the child reports on
// standard output, which the parent reads. Other cases give paths that must be refused untouched,
// and drive the EEPROM's write time with a hand-moved clock.
constexpr const char* kChildVariable = "TQSIM_STORE_TEST_CHILD";

// Gives each test a fresh directory, so no store file is left over from another test or run.
class SimStore : public tqsim::SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/tqsim_store_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        (void)!system(("rm -rf '" + dir_ + "'").c_str());
        SimTest::TearDown();
    }
    // Returns the same path on every call within a test, which is what lets a second add find the
    // first camera's bytes.
    Usb30CameraConfig kd2c() {
        Usb30CameraConfig c = Usb30CameraConfig::kd2c();
        c.store_file = dir_ + "/kd2c.flash";
        return c;
    }
    std::string dir_;
};

TEST_F(SimStore, FlashAndEepromSurviveReAddingTheCamera) {
    std::shared_ptr<Usb30Camera> camera;
    int id = Usb30Camera::add(kd2c(), &camera);
    ASSERT_GE(id, 0);
    const uint8_t data[3] = {0x12, 0x34, 0x56};
    // Program and erase each need their own write enable. Setting busy to 0 ends the running
    // operation at once; without it the next command would meet a busy flash.
    camera->with([&](Usb30Camera& c) {
        c.flash().write_enable();
        c.flash().page_program(0x100010, data, 3);
        c.flash().set_busy_now(0);
        c.flash().write_enable();
        c.flash().sector_erase(0x110000);
        c.flash().set_busy_now(0);
    });
    std::string error;
    camera->with([&](Usb30Camera& c) { ASSERT_TRUE(c.eeprom().write(0xA0, 0x300, data, 1, &error)) << error; });
    // The camera is removed and the test's own reference dropped before the second add, because a
    // camera that still holds the file makes another add fail.
    tqsim::remove(id);
    camera.reset();

    id = Usb30Camera::add(kd2c(), &camera);
    ASSERT_GE(id, 0);
    EXPECT_EQ(camera->flash_bytes(0x100010, 3), (std::vector<uint8_t>{0x12, 0x34, 0x56}));
    EXPECT_EQ(camera->flash_bytes(0x110000, 1), (std::vector<uint8_t>{0xFF}));
    EXPECT_EQ(camera->eeprom_bytes(0x300, 1), (std::vector<uint8_t>{0x12}));
    tqsim::remove(id);
    camera.reset();

    // The USB 2.0 camera's EEPROM, written over its I2C bus.
    Usb20CameraConfig c20 = Usb20CameraConfig::ready(3);
    c20.store_file = dir_ + "/kf9p.eeprom";
    std::shared_ptr<Usb20Camera> kf;
    id = Usb20Camera::add(c20, &kf);
    ASSERT_GE(id, 0);
    kf->write_eeprom(0x123, {0x77});
    // Device address 0x51 reaches the upper 256 bytes: register 0x24 there is byte 0x124 of the
    // memory, as checked below.
    ASSERT_TRUE(kf->eeprom_part().write(0x51, 0x24, data, 1, &error)) << error;
    tqsim::remove(id);
    kf.reset();
    id = Usb20Camera::add(c20, &kf);
    ASSERT_GE(id, 0);
    EXPECT_EQ(kf->eeprom()[0x124], 0x12);
    EXPECT_NE(kf->eeprom()[0x123], 0x77) << "a direct set-up edit is not stored";
}

TEST_F(SimStore, ANewProcessSeesTheFileAndALiveHolderRefusesIt) {
    // One test body plays both roles: with the variable set it is the child, without it the
    // parent.
    const char* child = getenv(kChildVariable);
    if (child) {
        // The child: add the camera from the file and tell what happened.
        Usb30CameraConfig c = Usb30CameraConfig::kd2c();
        c.store_file = child;
        std::shared_ptr<Usb30Camera> camera;
        std::string error;
        const int id = Usb30Camera::add(c, &camera, &error);
        if (id < 0) {
            std::cout << "refused " << error << std::endl;
        } else {
            std::cout << "byte " << int(camera->flash_bytes(0x100000, 1)[0]) << std::endl;
            tqsim::remove(id);
        }
        // The child must leave here; going on would make it start children of its own.
        return;
    }
    auto run_child = [&](const std::string& path) {
        // /proc/self/exe is the running test binary, and the filter keeps the child to this one
        // test.
        tqtest::Child p("/proc/self/exe", {"--gtest_filter=SimStore.ANewProcessSeesTheFileAndALiveHolderRefusesIt"},
                        {std::string(kChildVariable) + "=" + path});
        std::string out, line;
        // The child's output also holds gtest's own lines, so only a line starting with "refused"
        // or "byte" is kept. An empty line ends the loop.
        while (!(line = p.read_line()).empty())
            if (line.rfind("refused", 0) == 0 || line.rfind("byte", 0) == 0) out = line;
        p.wait();
        return out;
    };
    std::shared_ptr<Usb30Camera> camera;
    const int id = Usb30Camera::add(kd2c(), &camera);
    ASSERT_GE(id, 0);
    const uint8_t data[1] = {0x5A};
    camera->with([&](Usb30Camera& c) {
        c.flash().write_enable();
        c.flash().page_program(0x100000, data, 1);
        c.flash().set_busy_now(0);
    });
    EXPECT_EQ(run_child(kd2c().store_file).rfind("refused", 0), 0u) << "held by this live process";
    tqsim::remove(id);
    camera.reset();
    // The child prints the byte in decimal: 0x5A is 90.
    EXPECT_EQ(run_child(kd2c().store_file), "byte 90");
}

TEST_F(SimStore, FilesThatAreNotTheMemoryAreRefused) {
    const std::string target = dir_ + "/target";
    std::ofstream(target) << "x";
    struct Case {
        const char* what;
        std::string path;
    } cases[] = {
        {"a symlink", dir_ + "/link"},
        {"a file of another size", dir_ + "/short"},
        {"a directory", dir_ + "/folder"},
    };
    ASSERT_EQ(symlink(target.c_str(), cases[0].path.c_str()), 0);
    std::ofstream(cases[1].path) << std::string(1000, '\0');
    ASSERT_EQ(mkdir(cases[2].path.c_str(), 0700), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Usb30CameraConfig config = Usb30CameraConfig::kd2c();
        config.store_file = c.path;
        std::shared_ptr<Usb30Camera> camera;
        std::string error;
        EXPECT_EQ(Usb30Camera::add(config, &camera, &error), -1);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(camera, nullptr);
    }
    // The link's target still holds its "x" and the short file its 1000 bytes: a refusal must
    // neither write through a link nor resize a file.
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x");
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/short").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1000);
}

uint64_t g_now_us = 1000000;
// Time stands still unless the test adds to g_now_us or something sleeps; a sleep of 5 ms adds
// 5000.
const tqsim::Clock kStillClock{[] { return g_now_us; }, [](uint32_t ms) { g_now_us += ms * 1000ull; }};

TEST_F(SimStore, TheUsb20EepromTakesFiveMillisecondsPerWrite) {
    tqsim::set_clock(&kStillClock);
    std::shared_ptr<Usb20Camera> kf;
    ASSERT_GE(Usb20Camera::add(Usb20CameraConfig::ready(3), &kf), 0);
    const uint8_t b[1] = {1};
    std::string error;
    ASSERT_TRUE(kf->eeprom_part().write(0x51, 0, b, 1, &error));
    // No time has passed since the first write, so the part is still in its write cycle. Exactly
    // 5000 microseconds later the same write is taken.
    EXPECT_FALSE(kf->eeprom_part().write(0x51, 1, b, 1, &error));
    EXPECT_NE(error.find("write cycle"), std::string::npos) << error;
    g_now_us += 5000;
    EXPECT_TRUE(kf->eeprom_part().write(0x51, 1, b, 1, &error));
    tqsim::set_clock(nullptr);
}

} // namespace
