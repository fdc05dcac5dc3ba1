// Flash files end to end on the simulated USB 3.0 camera (a KD2C: 2 MiB SPI flash, "kvf1" = 4 x 64 KiB at
// 0x100000): the callers' brackets, a new process reading the files back, where the flash is touched,
// a write past a file's end, and lost replies and commands through an overwrite and a new file.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "flashfs/ifm.h"
#include "kvfs_fixture.h"
#include "sim/models/usb30_camera.h"
#include "support/spawn.h"
#include "tqcam/kv.h"
#include "tqcam/kvfs.h"
#include "transport/usb_sim_fixture.h"

namespace {

using tqsim::NorFlash;
using tqsim::Usb30Camera;
using tqsim::Usb30CameraConfig;
using Files = std::map<std::string, std::string>;

constexpr uint32_t kSerial = 0x13380082;
constexpr uint32_t kKvf1 = 0x100000, kKvf1End = 0x140000;
constexpr const char* kImageVariable = "TQ_KVFS_CHILD_IMAGE";

std::string bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 17;
    for (char& c : s)
        c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
    return s;
}

std::string hex_name(const char* ending) {
    char name[32];
    snprintf(name, sizeof name, "%08X%s", kSerial, ending);
    return name;
}

// The callers' three files, 100 B to 40 KiB.
Files callers_files() {
    return {{hex_name(".txt"), bytes(100, 1)},
            {"bad_pixel_list.txt", bytes(40 * 1024, 2)},
            {hex_name(".tng"), bytes(3000, 3)}};
}

class KvfsUsb30 : public usbtest::UsbSimTest {
  protected:
    void SetUp() override {
        UsbSimTest::SetUp();
        tqsim::set_fast_timeouts(true);
    }
    void TearDown() override {
        close();
        EXPECT_EQ(ifm_live_handles(), 0u);
        UsbSimTest::TearDown();
    }
    // Plugs a KD2C in (its flash from `image` when given) and opens it.
    void plug(const std::vector<uint8_t>* image = nullptr) {
        dev_ = Usb30Camera::add(Usb30CameraConfig::kd2c(kSerial), &camera_);
        if (image) camera_->with([&](Usb30Camera& c) { c.flash().memory() = *image; });
        open();
    }
    void open() { ASSERT_EQ(kvInitialize(nullptr, kSerial, &h_), 0); }
    void close() {
        if (h_) {
            EXPECT_EQ(kvUninitialize(h_), 0);
        }
        h_ = nullptr;
    }
    std::vector<NorFlash::Op> flash_log() {
        std::vector<NorFlash::Op> log;
        camera_->with([&](Usb30Camera& c) { log = c.flash().log(); });
        return log;
    }
    std::vector<uint8_t> image() {
        std::vector<uint8_t> copy;
        camera_->with([&](Usb30Camera& c) { copy = c.flash().memory(); });
        return copy;
    }
    // Every file of "kvf1" read through a fresh binding (the bracket a reader uses), or the problem.
    std::string read_back(Files* files) { return tqtest::read_bracket(h_, files); }

    int dev_ = -1;
    std::shared_ptr<Usb30Camera> camera_;
    void* h_ = nullptr;
};

TEST_F(KvfsUsb30, TheCallersFilesOnTheDefaultCameraReadBackInANewProcess) {
    plug();
    const Files files = callers_files();
    ASSERT_EQ(tqtest::write_bracket(h_, files), "");
    for (const NorFlash::Op& op : flash_log()) {
        EXPECT_GE(op.address, kKvf1) << "program or erase below kvf1";
        EXPECT_LE(op.address + op.length, kKvf1End) << "program or erase beyond kvf1";
        EXPECT_NE(op.kind, NorFlash::Op::BulkErase);
    }
    EXPECT_FALSE(flash_log().empty());

    // A new process, with a camera whose flash is this one's, reads every file back (this one has let
    // the camera go: a process that still held it would make the new one's handle restricted).
    close();
    char path[] = "/tmp/tqcam_kvfs_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> flash = image();
    ASSERT_EQ(write(fd, flash.data(), flash.size()), static_cast<ssize_t>(flash.size()));
    ::close(fd);
    tqtest::Child child("/proc/self/exe", {"--gtest_filter=KvfsUsb30.AChildReadsTheFilesOfItsImage"},
                        {std::string(kImageVariable) + "=" + path});
    ASSERT_TRUE(child.started());
    std::string output, line;
    while (!(line = child.read_line()).empty())
        output += line + "\n";
    EXPECT_EQ(child.wait(), 0) << output;
    EXPECT_NE(output.find("[       OK ] KvfsUsb30.AChildReadsTheFilesOfItsImage"), std::string::npos) << output;
    unlink(path);
}

// The other half of the test above, run in the child process it starts.
TEST_F(KvfsUsb30, AChildReadsTheFilesOfItsImage) {
    const char* path = getenv(kImageVariable);
    if (!path) {
        GTEST_SKIP() << "runs as the child of TheCallersFilesOnTheDefaultCameraReadBackInANewProcess";
    }
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> flash((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(flash.size(), 2u << 20);
    plug(&flash);
    const Files expected = callers_files();
    Files files;
    for (const auto& [name, data] : expected)
        files[name];
    ASSERT_EQ(read_back(&files), "");
    for (const auto& [name, data] : expected)
        EXPECT_TRUE(files[name] == data) << name << ": " << files[name].size() << " bytes read back";
}

// A write past a file's end at an odd offset; reads at odd offsets cross the flash's 256-byte pages.
TEST_F(KvfsUsb30, AWritePastTheEndAtAnOddOffsetReadsBackAcrossPages) {
    plug();
    std::string expected = bytes(1001, 4);
    ASSERT_EQ(tqtest::write_bracket(h_, {{"odd", expected}}), "");
    ASSERT_EQ(kvfsInit(h_), 0);
    ASSERT_EQ(kvfsMount("kvf1"), 0);
    IFM_FILE* f = IFM_Open("kvf1/odd", 0x0C, 0); // read and write, at the end
    ASSERT_NE(f, nullptr);
    const std::string tail = bytes(700, 5);
    ASSERT_EQ(IFM_Write(f, tail.data(), 700), 700);
    expected += tail;
    for (uint32_t at : {0u, 1u, 255u, 257u, 999u, 1000u, 1001u, 1023u, 1279u, 1600u}) {
        char buffer[400];
        ASSERT_EQ(IFM_Lseek(f, static_cast<int32_t>(at), 0), static_cast<int>(at));
        const int n = IFM_Read(f, buffer, sizeof buffer);
        const size_t want = std::min<size_t>(sizeof buffer, expected.size() - at);
        ASSERT_EQ(n, static_cast<int>(want)) << at;
        EXPECT_EQ(std::string(buffer, want), expected.substr(at, want)) << at;
    }
    EXPECT_EQ(IFM_Close(f), 0);
    EXPECT_EQ(kvfsUnmount("kvf1"), 0);
    EXPECT_EQ(kvfsClose(), 0);
    Files back{{"odd", ""}};
    ASSERT_EQ(read_back(&back), "");
    EXPECT_TRUE(back["odd"] == expected);
}

// A lost reply (the command ran, its answer never came) or a lost command (it never reached the camera)
// at positions spread over an overwrite of one file and the creation of another: each call either fails
// with an error number or the loss is absorbed, and a remount shows every file before or after.
TEST_F(KvfsUsb30, LostRepliesAndCommandsLeaveEveryFileBeforeOrAfter) {
    // A program whose command bytes were answered late stops before its data: the chip sees a program
    // without data, which programs nothing.
    expect_violation("without data");
    plug();
    const std::string old_a = bytes(2500, 6), new_a = bytes(2500, 7), new_b = bytes(900, 8);
    ASSERT_EQ(tqtest::write_bracket(h_, {{"a", old_a}}), "");
    const std::vector<uint8_t> base = image();

    // One pass of the work; true when every call succeeded. Failed calls must leave an error number.
    auto work = [&](std::string* problem) {
        bool all = true;
        auto failed = [&](const char* call) {
            all = false;
            if (ifm_thread_errno() == 0 && problem->empty()) *problem = std::string(call) + " failed without errno";
        };
        if (kvfsInit(h_) != 0 || kvfsMount("kvf1") != 0) {
            kvfsUnmount("kvf1");
            kvfsClose();
            return false;
        }
        // "a" is overwritten in place by one write (each write to an existing file is one edit); "b" is
        // created, and exists once it is closed.
        const struct {
            const char* path;
            int mode;
            const std::string* data;
        } steps[] = {{"kvf1/a", 0x02, &new_a}, {"kvf1/b", IFM_O_WRITE_NEW, &new_b}};
        for (const auto& [path, mode, data] : steps) {
            ifm_clear_thread_errno();
            IFM_FILE* f = IFM_Open(path, mode, 0);
            if (!f) {
                failed("open");
                continue;
            }
            if (IFM_Write(f, data->data(), static_cast<uint32_t>(data->size())) != static_cast<int>(data->size()))
                failed("write");
            if (IFM_Close(f) != 0) failed("close");
        }
        kvfsUnmount("kvf1");
        kvfsClose();
        return all;
    };

    // Transfers on the two bulk endpoints during one clean pass.
    auto transfers = [&](uint8_t endpoint) {
        size_t n = 0;
        for (const tqsim::WireEntry& e : tqsim::wire_log(tqsim::Wire::Bulk, dev_))
            n += e.endpoint == endpoint;
        return n;
    };
    tqsim::clear_wire_log();
    std::string problem;
    ASSERT_TRUE(work(&problem));
    const size_t commands = transfers(Usb30Camera::kCommandOut), replies = transfers(Usb30Camera::kCommandIn);
    ASSERT_GT(commands, 100u);

    int failures = 0, absorbed = 0;
    for (const uint8_t endpoint : {Usb30Camera::kCommandIn, Usb30Camera::kCommandOut}) {
        const size_t total = endpoint == Usb30Camera::kCommandIn ? replies : commands;
        for (size_t k = 0; k < 63; ++k) {
            const int skip = static_cast<int>(k * total / 63);
            SCOPED_TRACE(std::string(endpoint == Usb30Camera::kCommandIn ? "lost reply " : "lost command ") +
                         std::to_string(skip));
            close();
            tqsim::remove(dev_);
            plug(&base);
            tqsim::fail_transfers(dev_, endpoint, LIBUSB_TRANSFER_TIMED_OUT, 1, skip);
            problem.clear();
            (work(&problem) ? absorbed : failures)++;
            EXPECT_EQ(problem, "");
            EXPECT_EQ(ifm_live_handles(), 0u);

            // A remount from the flash as it is: every file before or after.
            close();
            const std::vector<uint8_t> after = image();
            tqsim::remove(dev_);
            plug(&after);
            Files back{{"a", ""}, {"b", ""}};
            ASSERT_EQ(read_back(&back), "");
            EXPECT_TRUE(back["a"] == old_a || back["a"] == new_a) << "a: " << back["a"].size() << " bytes";
            EXPECT_TRUE(back["b"].empty() || back["b"] == new_b) << "b: " << back["b"].size() << " bytes";
        }
    }
    EXPECT_GT(failures, 0) << "some losses must reach the caller";
    RecordProperty("absorbed", absorbed);
}

} // namespace
