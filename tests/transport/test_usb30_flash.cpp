// The USB 3.0 camera's flash through the transport: reads, programs across pages, erases by range,
// busy waits, injected failures, the information page and qlets, and the flash descriptor.
#include "core/camera.h"
#include "sim/parts/nor_flash.h"
#include "usb30_fixture.h"

namespace usb30test {
namespace {

using tqsim::NorFlash;

// Bytes step by 13 and wrap at 256. As 13 is odd, 256 bytes in a row are all different, and the
// sequence then repeats.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

// Copies the log out inside the camera's callback, so the caller walks a snapshot that later flash
// operations do not change.
std::vector<NorFlash::Op> flash_log(Usb30Camera& camera) {
    std::vector<NorFlash::Op> log;
    camera.with([&](Usb30Camera& c) { log = c.flash().log(); });
    return log;
}

void clear_flash_log(Usb30Camera& camera) {
    camera.with([](Usb30Camera& c) { c.flash().clear_log(); });
}

TEST_F(Usb30Test, ReadOf300BytesIsTwoPieces) {
    open();
    const Bytes content = pattern(300, 3);
    camera_->with([&](Usb30Camera& c) { c.flash().load(0x80000, content); });
    Bytes got(300);
    EXPECT_EQ(kvReadEEPROMUSB30(h_, 0x80000, 300, got.data()), 0);
    EXPECT_EQ(got, content);
    // 300 bytes are cut into 256 and 44, the second piece at 0x80100. The pattern repeats after
    // 256 bytes, so the data alone would not show a second piece read from 0x80000 again; the
    // address bytes do.
    const std::vector<Command> c = camera_->commands(0xE4);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].data, (Bytes{0x03, 0x08, 0x00, 0x00, 32, 0, 0, 0}));
    EXPECT_EQ(c[1].data, (Bytes{0x03, 0x08, 0x01, 0x00, 32, 0, 0, 0}));
    const std::vector<Command> reads = camera_->commands(0xE6);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].length, 256);
    EXPECT_EQ(reads[1].length, 44);
}

// A piece ends at 64 bytes or at a 256-byte page boundary, whichever comes first. From 0x100F0
// only 16 bytes are left in the page, then come 64, 64 and the last 56, which makes 200. The same
// cuts are expected with framed and with control commands.
TEST_F(Usb30Test, ProgramIsCutAtPageBoundaries) {
    for (const bool framed : {true, false}) {
        SCOPED_TRACE(framed ? "framed" : "control");
        open(firmware(2, 7, framed));
        const Bytes data = pattern(200, 9);
        EXPECT_EQ(kvWriteEEPROMUSB30(h_, 0x100F0, 200, const_cast<uint8_t*>(data.data())), 0);
        Bytes back(200);
        EXPECT_EQ(kvReadEEPROMUSB30(h_, 0x100F0, 200, back.data()), 0);
        EXPECT_EQ(back, data);
        EXPECT_EQ(camera_->flash_bytes(0x100F0, 200), data);
        // The neighbours on both sides of the range must still read as erased.
        EXPECT_EQ(camera_->flash_bytes(0x100EF, 1), Bytes{0xFF});
        EXPECT_EQ(camera_->flash_bytes(0x100F0 + 200, 1), Bytes{0xFF});
        std::vector<std::pair<uint32_t, uint32_t>> programs;
        for (const NorFlash::Op& op : flash_log(*camera_))
            if (op.kind == NorFlash::Op::Program) programs.emplace_back(op.address, op.length);
        const std::vector<std::pair<uint32_t, uint32_t>> want = {
            {0x100F0, 16}, {0x10100, 64}, {0x10140, 64}, {0x10180, 56}};
        EXPECT_EQ(programs, want);
        // The next pass opens a camera with the other command path, so this one has to go first.
        close();
        tqsim::remove(dev_);
    }
}

// Sectors are 64 KiB, and the range is widened to whole ones. 0x12F000 plus 0x2000 ends at
// 0x130FFF, so 0x120000 and 0x130000 are erased. 0x10FFFF plus 0x10002 ends at 0x120000, whose
// single byte costs a third sector. Length 0 is no no-op here: it erases the sector holding the
// address.
TEST_F(Usb30Test, EraseClearsEverySectorTheRangeTouches) {
    open();
    struct Case {
        const char* what;
        uint32_t address, length;
        std::vector<uint32_t> sectors;
    };
    const Case cases[] = {
        {"one aligned sector", 0x100000, 0x10000, {0x100000}},
        {"inside the information page's sector", 0x51000, 0x100, {0x50000}},
        {"an empty range: the sector holding the address", 0x51000, 0, {0x50000}},
        {"across a sector boundary", 0x12F000, 0x2000, {0x120000, 0x130000}},
        {"three sectors", 0x10FFFF, 0x10002, {0x100000, 0x110000, 0x120000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_flash_log(*camera_);
        camera_->with([](Usb30Camera& cam) { cam.flash().load(0x12FFFF, {0x00, 0x00}); });
        EXPECT_EQ(kvEraseEEPROMUSB30(h_, c.address, c.length), 0);
        std::vector<uint32_t> erased;
        for (const NorFlash::Op& op : flash_log(*camera_)) {
            EXPECT_EQ(op.kind, NorFlash::Op::SectorErase);
            EXPECT_EQ(op.length, 0x10000u);
            erased.push_back(op.address);
        }
        EXPECT_EQ(erased, c.sectors);
    }
    EXPECT_EQ(camera_->flash_bytes(0x50000, 4), Bytes(4, 0xFF)) << "the information page went with its sector";
    clear_flash_log(*camera_);
    camera_->clear_commands();
    // The end counts, not just the start: 0xFFF000 + 0x2000 is 0x1001000, past the last 24-bit
    // address 0xFFFFFF. The next call fails on its address alone, with an empty range.
    EXPECT_EQ(kvEraseEEPROMUSB30(h_, 0xFFF000, 0x2000), 11) << "beyond 24 bits";
    EXPECT_EQ(kvEraseEEPROMUSB30(h_, 0x1000000, 0), 11);
    EXPECT_EQ(kvReadEEPROMUSB30(h_, 0xFFFFFF, 2, nullptr), 11);
    uint8_t b[2];
    EXPECT_EQ(kvReadEEPROMUSB30(h_, 0xFFFFFF, 2, b), 11);
    EXPECT_EQ(kvWriteEEPROMUSB30(h_, 0xFFFFFF, 2, b), 11);
    // An empty read succeeds even without a buffer, unlike an empty erase, which does work.
    EXPECT_EQ(kvReadEEPROMUSB30(h_, 0, 0, nullptr), 0);
    // The range checks come before any traffic: neither the refused calls nor the empty read sent
    // a command.
    EXPECT_TRUE(camera_->commands().empty());
    EXPECT_EQ(kvReadEEPROMUSB30(nullptr, 0, 2, b), 1);
    EXPECT_EQ(kvEraseEEPROMUSB30(KV_NO_DEVICE, 0, 2), 1);
}

TEST_F(Usb30Test, ProgramWaitsUpTo301StatusReads) {
    open();
    const Bytes data = pattern(8, 1);
    // The first number is how many status reads find the chip busy after a program, the second the
    // same for an erase. With 300, the 301st read finds it ready and the write succeeds; with 301,
    // the last permitted read is still busy and the write gives 3.
    camera_->with([](Usb30Camera& c) { c.flash().set_busy_reads(300, 2); });
    EXPECT_EQ(kvWriteEEPROMUSB30(h_, 0x110000, 8, const_cast<uint8_t*>(data.data())), 0);
    EXPECT_EQ(camera_->flash_bytes(0x110000, 8), data);
    camera_->with([](Usb30Camera& c) { c.flash().set_busy_reads(301, 2); });
    // The count below must cover the second write alone.
    camera_->clear_commands();
    EXPECT_EQ(kvWriteEEPROMUSB30(h_, 0x110100, 8, const_cast<uint8_t*>(data.data())), 3);
    // 301 status reads of 4 requests each, and no write disable sent to a busy chip.
    EXPECT_EQ(camera_->commands(0xB1).size(), 301u);
    // The write gave up on a chip that was still busy; this ends the busy state it left.
    camera_->with([](Usb30Camera& c) { c.flash().set_busy_now(0); });
}

TEST_F(Usb30Test, LostStatusReadsAreToleratedUpToThreeInARow) {
    open();
    const Bytes data = pattern(8, 2);
    camera_->with([](Usb30Camera& c) { c.flash().set_busy_reads(3, 2); });
    // Two lost status reads are bridged by the next good one. Below, a third loss in a row ends
    // the write with 3, although the program itself had been sent.
    camera_->fail_requests(0xB1, 2);
    EXPECT_EQ(kvWriteEEPROMUSB30(h_, 0x130000, 8, const_cast<uint8_t*>(data.data())), 0);
    EXPECT_EQ(camera_->flash_bytes(0x130000, 8), data);
    camera_->fail_requests(0xB1, 3);
    EXPECT_EQ(kvWriteEEPROMUSB30(h_, 0x130100, 8, const_cast<uint8_t*>(data.data())), 3);
    camera_->with([](Usb30Camera& c) { c.flash().set_busy_now(0); });
}

TEST_F(Usb30Test, BulkEraseClearsTheWholeFlash) {
    open();
    EXPECT_EQ(BulkEraseSPI(h_), 0);
    const std::vector<NorFlash::Op> log = flash_log(*camera_);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, NorFlash::Op::BulkErase);
    EXPECT_EQ(camera_->flash_bytes(0x40000, 4), Bytes(4, 0xFF));
}

// Times are taken from the simulation's virtual clock. An erase that is busy for 50 status reads
// finishes within a second; one that never ends is given up with 3 between 10,000 and 10,100 ms.
TEST_F(Usb30Test, EraseGivesUpAfterTenSecondsBusy) {
    open();
    camera_->with([](Usb30Camera& c) { c.flash().set_busy_reads(1, 50); });
    uint64_t before = virtual_ms();
    EXPECT_EQ(kvEraseEEPROMUSB30(h_, 0x100000, 0x10000), 0);
    EXPECT_LT(virtual_ms() - before, 1000u);
    camera_->with([](Usb30Camera& c) { c.flash().set_busy_reads(1, NorFlash::kForever); });
    before = virtual_ms();
    EXPECT_EQ(kvEraseEEPROMUSB30(h_, 0x100000, 0x10000), 3);
    EXPECT_GE(virtual_ms() - before, 10000u);
    EXPECT_LT(virtual_ms() - before, 10100u);
    // Both are needed: the first call shortens later erases, the second ends the one still
    // running.
    camera_->with([](Usb30Camera& c) {
        c.flash().set_busy_reads(1, 2);
        c.flash().set_busy_now(0);
    });
}

// A failed request comes back as 2 from a read and as 3 from a write or an erase, whichever step
// of the sequence was lost.
TEST_F(Usb30Test, InjectedFailuresAnswerReadAndWriteCodes) {
    open();
    uint8_t b[16] = {};
    camera_->fail_requests(0xE6);
    EXPECT_EQ(kvReadEEPROMUSB30(h_, 0x100000, 16, b), 2);
    camera_->fail_requests(0xB0); // the write enable: no program is sent
    EXPECT_EQ(kvWriteEEPROMUSB30(h_, 0x100000, 16, b), 3);
    // The last argument lets one 0xB0 request through, the write enable, so that the failure hits
    // the command after it.
    camera_->fail_requests(0xB0, 1, 1); // the erase command
    EXPECT_EQ(kvEraseEEPROMUSB30(h_, 0x100000, 0x10000), 3);
    // The chip is left ready for what comes next.
    const Bytes data = pattern(16, 5);
    EXPECT_EQ(kvEraseEEPROMUSB30(h_, 0x100000, 0x10000), 0);
    EXPECT_EQ(kvWriteEEPROMUSB30(h_, 0x100000, 16, const_cast<uint8_t*>(data.data())), 0);
    EXPECT_EQ(camera_->flash_bytes(0x100000, 16), data);
}

// A chip-select sequence goes on only while its requests go through: program data shifted behind lost
// command bytes would reach the chip, its write latch set, as a command (here 0xC7: erase everything).
TEST_F(Usb30Test, ALostProgramCommandKeepsItsDataOffTheBus) {
    open();
    // All 2 MiB are compared, since a stray command could change any part of the flash.
    const Bytes before = camera_->flash_bytes(0, 0x200000);
    Bytes data = pattern(64, 1);
    data[0] = 0xC7;
    camera_->fail_requests(0xB0, 1, 1); // the page program's command bytes, after the write enable
    EXPECT_EQ(kvWriteEEPROMUSB30(h_, 0x100000, 64, data.data()), 3);
    // The data would go out as one piece of 64 bytes, so a request of that size can only be the
    // program data.
    for (const Command& c : camera_->commands(0xB0))
        EXPECT_NE(c.data.size(), 64u) << "the data went out";
    EXPECT_TRUE(camera_->flash_bytes(0, 0x200000) == before);
    for (const NorFlash::Op& op : flash_log(*camera_))
        EXPECT_NE(op.kind, NorFlash::Op::BulkErase);
    camera_->clear_commands();
    camera_->fail_requests(0xB0); // a status read's command: no read follows it
    // The preset value shows that a failed status read leaves the caller's variable alone.
    uint8_t status = 0xAA;
    EXPECT_NE(ReadSPISR(h_, &status), 0);
    EXPECT_EQ(status, 0xAA);
    EXPECT_TRUE(camera_->commands(0xB1).empty());
}

TEST_F(Usb30Test, FailedProgramWaitsForTheFlashBeforeReturning) {
    open();
    camera_->with([](Usb30Camera& c) { c.flash().set_busy_reads(5, 2); });
    const Bytes data = pattern(16, 7);
    // The release after the program data is answered wrongly twice: the program started.
    for (int i = 0; i < 6; ++i)
        camera_->tamper_next_reply([](Bytes&) {});
    // Tampers are used up one per reply: six pass unchanged, then the seventh and eighth get a
    // flipped bit in their first byte. A change in how many requests the write sends before the
    // release moves the damage to another step, and the six must follow.
    for (int i = 0; i < 2; ++i)
        camera_->tamper_next_reply([](Bytes& r) { r[0] ^= 1; });
    EXPECT_EQ(kvWriteEEPROMUSB30(h_, 0x120000, 16, const_cast<uint8_t*>(data.data())), 3);
    EXPECT_FALSE(camera_->flash().busy()) << "the failure waited for the chip";
    // A busy flash ignores a write enable, so without the wait above this program would be
    // dropped.
    EXPECT_EQ(kvWriteEEPROMUSB30(h_, 0x120100, 16, const_cast<uint8_t*>(data.data())), 0);
    EXPECT_EQ(camera_->flash_bytes(0x120100, 16), data) << "the next write is not lost";
}

// Covers where each value comes from and how it is packed. The FPGA version 0x0105 appears twice:
// at 10 in the upper half (0x01050000), at 0x4834 split into 1 and 5 (0x00010005). Unknown
// addresses give 12. On each failure checked here the output keeps its preset value.
TEST_F(Usb30Test, QletTable) {
    Usb30CameraConfig config = Usb30CameraConfig::kd2c(0x13380082);
    config.info.hardware = 0x00020001;
    config.info.revision = 0x0304;
    config.fpga_version = 0x0105;
    open(config);
    struct Case {
        uint32_t address;
        int status;
        uint32_t value;
    };
    // The first letter is in the lowest byte: 'K' 0x4B, 'D' 0x44, '2' 0x32 and 'C' 0x43 make
    // 0x4332444B.
    const uint32_t kd2c = 'K' | 'D' << 8 | '2' << 16 | static_cast<uint32_t>('C') << 24;
    const Case cases[] = {
        {10, 0, 0x01050000},     {12, 0, 0x02070000},     {14, 0, 0x0304},         {0x4830, 0, kd2c},
        {0x4834, 0, 0x00010005}, {0x4858, 0, 0x13380082}, {0x485A, 0, 0x00020001}, {0x48BC, 0, 1024},
        {0x4800, 12, 0xAAAA},    {0xA000, 12, 0xAAAA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        uint32_t v = 0xAAAA;
        EXPECT_EQ(kvReadQletUSB30(h_, c.address, &v), c.status);
        EXPECT_EQ(v, c.value);
    }
    EXPECT_EQ(kvReadQletUSB30(h_, 0x4858, nullptr), 11);

    // Each call makes one request fail, so it has to be armed again before every read.
    camera_->fail_requests(0xE7);
    uint32_t v = 0xAAAA;
    EXPECT_EQ(kvReadQletUSB30(h_, 10, &v), 2) << "a failed FPGA read";
    camera_->fail_requests(0xE7);
    EXPECT_EQ(kvReadQletUSB30(h_, 0x4834, &v), 2);
    camera_->fail_requests(0xE6);
    EXPECT_EQ(kvReadQletUSB30(h_, 0x4858, &v), 2) << "a failed flash read";
    EXPECT_EQ(v, 0xAAAAu);
    close();
    tqsim::remove(dev_);

    // A page of version 3 is not accepted: whatever is stored in it answers 21, while values from
    // the FPGA still work.
    config.info.version = 3;
    open(config);
    for (uint32_t a : {14u, 0x4830u, 0x4858u, 0x485Au}) {
        SCOPED_TRACE(a);
        v = 0xAAAA;
        EXPECT_EQ(kvReadQletUSB30(h_, a, &v), 21);
        EXPECT_EQ(v, 0xAAAAu);
    }
    EXPECT_EQ(kvReadQletUSB30(h_, 10, &v), 0) << "the FPGA does not need the page";
    uint8_t out[8];
    EXPECT_EQ(Read_KD_EEINFOPAGE_Value(h_, 8, out, 4), 21);
    close();
    tqsim::remove(dev_);

    config.info.version = 1;
    open(config);
    // The page is 304 bytes long: offset 300 with 4 bytes just fits, 301 would end at 305.
    EXPECT_EQ(Read_KD_EEINFOPAGE_Value(h_, 300, out, 4), 0);
    EXPECT_EQ(Read_KD_EEINFOPAGE_Value(h_, 301, out, 4), 11) << "past the page's end";
    EXPECT_EQ(Read_KD_EEINFOPAGE_Value(h_, 0, nullptr, 4), 11);
}

// The chunk follows the bulk packet size of the connection: 512 bytes at high speed, 1024 at
// SuperSpeed as in the table test.
TEST_F(Usb30Test, HighSpeedChunkSizeIs512) {
    Usb30CameraConfig c = Usb30CameraConfig::kd2c();
    c.super_speed = false;
    open(c);
    uint32_t v = 0;
    EXPECT_EQ(kvReadQletUSB30(h_, 0x48BC, &v), 0);
    EXPECT_EQ(v, 512u);
}

// A camera opened through enumeration, for the calls that need its camera context.
class Usb30Detect : public Usb30Test {
  protected:
    // Closes a handle that a failed assertion left open, before the base class takes its turn.
    // After close_bound the handle is null and nothing is closed twice.
    void TearDown() override {
        if (handle_) {
            EXPECT_EQ(kvUninitialize(handle_), 0);
        }
        Usb30Test::TearDown();
    }
    // Opens by serial number through kvInitialize, which gives the device the camera context that
    // the descriptor test fills and reads.
    void open_bound(const Usb30CameraConfig& config) {
        dev_ = Usb30Camera::add(config, &camera_);
        ASSERT_EQ(kvInitialize(nullptr, config.info.serial, &handle_), 0);
        d_ = static_cast<_DEVICE*>(handle_);
    }
    void close_bound() {
        EXPECT_EQ(kvUninitialize(handle_), 0);
        handle_ = nullptr;
        tqsim::remove(dev_);
    }
    void* handle_ = nullptr;
    // The same object as handle_, typed. It is valid only until close_bound, which resets handle_
    // alone.
    _DEVICE* d_ = nullptr;
};

// Detection is all or nothing: a good descriptor sets all seven geometry fields, a bad one gives 2
// and changes none. Each bad case differs from the good descriptor in one field, so the status can
// be traced to that field.
TEST_F(Usb30Detect, DescriptorSetsTheFlashGeometryOrNothing) {
    struct Case {
        const char* what;
        tqsim::FlashDescriptor descriptor;
        int status;
    };
    tqsim::FlashDescriptor good;
    tqsim::FlashDescriptor v2 = good;
    v2.version = 2;
    tqsim::FlashDescriptor size95 = good;
    size95.size = 95;
    tqsim::FlashDescriptor odd_flash = good;
    odd_flash.flash_size = 0x300000;
    tqsim::FlashDescriptor beyond = good;
    beyond.sub_array[1] = 0x180000;
    tqsim::FlashDescriptor factory_outside = good;
    // The flash ends at 0x1FFFFF, so this is the first address outside it.
    factory_outside.factory_address = 0x200000;
    const Case cases[] = {
        {"the default image", good, 0},
        {"version 2", v2, 2},
        {"size 95", size95, 2},
        {"a flash of 3 MiB", odd_flash, 2},
        {"sub-arrays past the flash", beyond, 2},
        {"factory information outside", factory_outside, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Usb30CameraConfig config = Usb30CameraConfig::kd2c();
        config.descriptor = c.descriptor;
        open_bound(config);
        _CAMERA* cam = d_->camera;
        // No expected value is 7, so it shows both a field that was wrongly left alone and one
        // that was wrongly written. Zero would not do, as the third sub-array's start and size are
        // expected to be 0.
        cam->flashSize = cam->flashEraseBlock = cam->flashSub1Size = cam->flashSub2Size = 7;
        cam->flashSub3Start = cam->flashSub3Size = cam->factoryInfoAddress = 7;
        EXPECT_EQ(kvDetectEEPROMsizeUSB30(handle_), c.status);
        if (c.status == 0) {
            EXPECT_EQ(cam->flashSize, 0x200000);
            EXPECT_EQ(cam->flashEraseBlock, 0x10000);
            EXPECT_EQ(cam->flashSub1Size, 0x100000);
            EXPECT_EQ(cam->flashSub2Size, 0x40000);
            EXPECT_EQ(cam->flashSub3Start, 0);
            EXPECT_EQ(cam->flashSub3Size, 0);
            EXPECT_EQ(cam->factoryInfoAddress, 0x60000);
        } else {
            for (int32_t f : {cam->flashSize, cam->flashEraseBlock, cam->flashSub1Size, cam->flashSub2Size,
                              cam->flashSub3Start, cam->flashSub3Size, cam->factoryInfoAddress})
                EXPECT_EQ(f, 7) << "geometry untouched";
        }
        // This runs detection a second time on the same device, so it also shows that a repeat
        // gives the same status.
        EXPECT_EQ(d_->ftbl.DetectEEPROMsize(d_), c.status) << "the table slot is the same call";
        close_bound();
    }
}

} // namespace
} // namespace usb30test
