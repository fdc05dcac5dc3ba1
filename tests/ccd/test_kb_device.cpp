// kb family table and device operations through the fake kb camera.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>

#include "ccd/kb.h"
#include "ccd/kb_fake_device.h"
#include "core/context.h"
#include "support/capture_stderr.h"

namespace {

using kbfake::device;
using kbfake::KbCamera;

// Microseconds, starting at one second. The clock is shared by the tests in this program and only
// moves when virtual_sleep adds to it.
std::atomic<uint64_t> g_now_us{1'000'000};
uint64_t virtual_now() {
    return g_now_us.load();
}
std::atomic<int> g_sleeps{0};
void virtual_sleep(uint32_t ms) {
    ++g_sleeps;
    // The 64-bit factor widens ms before the multiplication, so long sleeps cannot wrap at 32
    // bits: 20 ms adds 20000.
    g_now_us += ms * 1000ull;
}
const PlatformClock kVirtualClock{virtual_now, virtual_sleep};
// Puts the virtual clock in place for one scope. The sleep count restarts at zero but the time
// runs on, so tests must compare differences, not absolute times. The destructor also runs when an
// ASSERT leaves the test early, so the clock does not leak into the next one.
struct VirtualTime {
    VirtualTime() {
        g_sleeps = 0;
        platform_set_clock(&kVirtualClock);
    }
    ~VirtualTime() { platform_set_clock(nullptr); }
};

// Views the family table as a plain array of pointers, so that the slot numbers in the sets below
// can index it. This holds only while the table consists of pointer-sized entries.
void** slots_of(_DEVICE* h) {
    return reinterpret_cast<void**>(family_table(h));
}

// Slots that kb_InitFtbl leaves as it finds them, unlike kCleared, which it sets to null. On a
// fresh table both read as null; only a prefilled table tells them apart. The two sets must stay
// disjoint.
const std::set<int> kNotWritten = {6, 10, 15, 16, 21, 23, 24, 25, 26, 27, 28, 29, 63, 67, 68, 70, 71, 73};
const std::set<int> kCleared = {54, 55, 69};

using KbTable = KbCamera;

TEST_F(KbTable, FreshTableLeavesNotWrittenSlotsEmptyAndFillsTheRest) {
    void** slots = slots_of(h);
    for (int s = 0; s < kFamilyTableSlots; ++s) {
        SCOPED_TRACE(s);
        if (kNotWritten.count(s) || kCleared.count(s))
            EXPECT_EQ(slots[s], nullptr);
        else
            EXPECT_NE(slots[s], nullptr);
    }
}

TEST_F(KbTable, FilledTableKeepsNotWrittenSlotsAndClearsThree) {
    void** slots = slots_of(h);
    // The address of a local static is unique and not null, so a slot that still holds it was
    // skipped, and one that holds null was cleared.
    static int marker;
    for (int s = 0; s < kFamilyTableSlots; ++s)
        slots[s] = &marker;
    // The fixture's table has been filled over with markers, so this second call is the one under
    // test.
    ASSERT_EQ(kb_InitFtbl(h, camera), 0);
    for (int s = 0; s < kFamilyTableSlots; ++s) {
        SCOPED_TRACE(s);
        if (kCleared.count(s))
            EXPECT_EQ(slots[s], nullptr);
        else if (kNotWritten.count(s))
            EXPECT_EQ(slots[s], &marker);
        else
            EXPECT_NE(slots[s], &marker);
    }
    // The loop only proves that a slot was written; these two check that the right function landed
    // in the named member.
    CameraFtbl* t = family_table(h);
    EXPECT_EQ(t->ParseProfile, kb_ParseProfileFFS);
    EXPECT_EQ(t->SaveBadPixelsList, kv_SaveBadPixelsList);
}

using KbDevice = KbCamera;

TEST_F(KbDevice, LedResetAndHardwareReset) {
    EXPECT_EQ(kb_SetLED(h, camera, 5, 7), 0);
    EXPECT_EQ(kb_ResetCamera(h, camera), 0);
    // An ASSERT, because the lines below index both entries.
    ASSERT_EQ(device().qlet_writes.size(), 2u);
    EXPECT_EQ(device().qlet_writes[0].address, 0x48CCu);
    EXPECT_EQ(device().qlet_writes[0].value, 5u) << "the index is written, the mode is not";
    EXPECT_EQ(device().qlet_writes[1].address, 0x48FCu);
    EXPECT_EQ(device().qlet_writes[1].value, 0u);
    // The fake fails by address, and kb_SetLED must hand that same code back to its caller.
    device().fail[0x48CC] = 3;
    EXPECT_EQ(kb_SetLED(h, camera, 1, 0), 3);
    // Cleared first, so that the 1 afterwards can only come from the reset.
    camera->bModeChanged = 0;
    EXPECT_EQ(kb_ResetHardware(h, camera), 0);
    EXPECT_EQ(camera->bModeChanged, 1);
}

TEST_F(KbDevice, IsReadyReadsTheStatusBlock) {
    struct Case {
        uint8_t status;
        int fail;
        // Either 0x40 or 0x10 alone means ready, while the low four bits do not count. In the last
        // case the block would say ready, but the failed read wins and the answer is 0.
        int ready;
    } cases[] = {{0x40, 0, 1}, {0x10, 0, 1}, {0x0F, 0, 0}, {0x40, 2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.status) << " fail " << c.fail);
        device().blocks[0xFF0024] = {c.status, 1, 2, 3};
        device().fail.clear();
        if (c.fail) device().fail[0xFF0024] = c.fail;
        tqtest::CaptureStderr err;
        EXPECT_EQ(kb_IsReady(h, camera), c.ready);
        EXPECT_EQ(err.text().find("kvReadBlockRaw error\r\n") != std::string::npos, c.fail != 0);
        // The request is for 12 bytes although the fake block holds only four.
        EXPECT_EQ(device().log.back().length, 12u);
    }
}

TEST_F(KbDevice, PingTriggerWaitsForReadinessThenPulsesLineFive) {
    // Without the virtual clock the timeout cases would wait for real.
    VirtualTime vt;
    // Never ready: 21 reads, 20 pauses, no pulse.
    device().blocks[0xFF0024] = {0x00};
    {
        tqtest::CaptureStderr err;
        EXPECT_EQ(kb_PingTrigger(h, camera), 49);
        EXPECT_NE(err.text().find("Ping timeout\r\n"), std::string::npos);
    }
    EXPECT_EQ(device().reads_of(0xFF0024), 21);
    // One pause fewer than reads: the last read gives up at once instead of sleeping again.
    EXPECT_EQ(g_sleeps.load(), 20);
    EXPECT_TRUE(device().control_bytes().empty());

    // Ready but a mode change pending counts as not ready.
    device() = kbfake::Device{};
    device().blocks[0xFF0024] = {0x40};
    camera->bModeChanged = 1;
    EXPECT_EQ(kb_PingTrigger(h, camera), 49);

    // Ready: one read, the pulse 0x85 then 0x05.
    device() = kbfake::Device{};
    device().blocks[0xFF0024] = {0x50};
    camera->bModeChanged = 0;
    EXPECT_EQ(kb_PingTrigger(h, camera), 0);
    EXPECT_EQ(device().reads_of(0xFF0024), 1);
    EXPECT_EQ(device().control_bytes(), (std::vector<uint8_t>{0x85, 0x05}));
    EXPECT_EQ(device().writes[0].address, 0x830000u);

    // A failed status read still sends the pulse; a failed pulse write is reported.
    device() = kbfake::Device{};
    // An unreadable status is not treated as "not ready": the wait ends, the error is only logged,
    // and the call still returns 0.
    device().fail[0xFF0024] = 2;
    {
        tqtest::CaptureStderr err;
        EXPECT_EQ(kb_PingTrigger(h, camera), 0);
        EXPECT_NE(err.text().find("Ping read error\r\n"), std::string::npos);
    }
    EXPECT_EQ(device().control_bytes(), (std::vector<uint8_t>{0x85, 0x05}));
    device() = kbfake::Device{};
    device().blocks[0xFF0024] = {0x40};
    device().fail[0x830000] = 3;
    EXPECT_EQ(kb_PingTrigger(h, camera), 3);
}

TEST_F(KbDevice, GpioLineOneTakesTriggerModesOnly) {
    struct Case {
        uint32_t line, mode;
        int result;
    } cases[] = {{2, 3, 11}, {0, 3, 11}, {1, 0, 11}, {1, 1, 11}, {1, 2, 11}, {1, 4, 11},
                 {1, 8, 11}, {1, 3, 0},  {1, 5, 0},  {1, 6, 0},  {1, 7, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.line << "/" << c.mode);
        // 99 is no mode used here, so a refused call that stored something anyway would show.
        camera->GPIOMode[0] = 99;
        EXPECT_EQ(kb_SetGPIO(h, camera, c.line, c.mode), c.result);
        EXPECT_EQ(camera->GPIOMode[0], c.result == 0 ? c.mode : 99u);
    }
    uint32_t mode = 0, level = 1234;
    EXPECT_EQ(kb_SetGPIO(h, camera, 1, 7), 0);
    EXPECT_EQ(kb_GetGPIO(h, camera, 1, &mode, &level), 0);
    // The stored mode 7 comes back with bit 18 set: 0x40000 + 7.
    EXPECT_EQ(mode, 0x40007u);
    EXPECT_EQ(level, 1234u) << "level is not written";
    EXPECT_EQ(kb_GetGPIO(h, camera, 2, &mode, &level), 11);
    EXPECT_EQ(kb_GetGPIO(h, camera, 1, nullptr, nullptr), 0);
    EXPECT_TRUE(device().log.empty()) << "nothing reaches the camera";
}

// The steps build on each other: gain and Vsub go to the column that code 1006 last selected,
// which is 0 at first and 2 after the set table. Reordering the rows changes which array element
// the checks must look at.
TEST_F(KbDevice, ExtensionCodes) {
    camera->MinGain = 0.0;
    camera->MaxGain = 30.0;
    // With a count of 5, column 4 passes the count check but lies past the end of the four-element
    // arrays, so a second bound is needed.
    camera->GainCnt = 5; // more columns than the four per-column values
    camera->dwModeIndex = 2;
    KBMODE& m = camera->modes[2];

    struct Step {
        uint32_t code, value;
        int result;
    };
    // Set codes: 1000 takes only the low 24 bits; 1001 is clamped to the gain range. No kb camera (the virtual B274
    // among them) reads out mirrored: the flips 1013 and 1014 are not its codes, to a set or a get.
    const Step sets[] = {{1000, 1u << 24, 0}, {1001, 40u << 16, 0}, {1002, 77, 0}, {1005, 9, 0},  {1005, 14, 0},
                         {1006, 4, 0},        {1006, 2, 0},         {1003, 1, 11}, {1004, 1, 11}, {1007, 1, 11},
                         {1013, 1, 11},       {1014, 1, 11},        {999, 1, 11}};
    // Values are 16.16 fixed point. 1 << 24 has nothing in its low 24 bits and stores 0.0; 40 <<
    // 16 is 40.0 and is cut to MaxGain, 30. An unusable depth or column still returns 0 but is
    // ignored, so the result alone does not show whether a value was taken.
    for (const auto& s : sets) {
        SCOPED_TRACE(testing::Message() << "set " << s.code << " " << s.value);
        EXPECT_EQ(kb_SetExtention(h, camera, s.code, s.value), s.result);
        if (s.code == 1000) {
            EXPECT_EQ(m.Vsub[0], 0.0);
        }
        if (s.code == 1001) {
            EXPECT_EQ(m.Gain[0], 30.0);
        }
        if (s.code == 1005 && s.value == 9) {
            EXPECT_EQ(camera->dwOutBits, 0u) << "9 is no bit depth";
        }
        if (s.code == 1006 && s.value == 4) {
            EXPECT_EQ(camera->dwGainColumn, 0u) << "column 4 has no values";
        }
    }
    EXPECT_EQ(camera->dwGainColumn, 2u);
    // 0x0A8000 is 10 + 0x8000 / 65536 = 10.5.
    EXPECT_EQ(kb_SetExtention(h, camera, 1001, 0x0A8000), 0); // 10.5 dB in column 2
    EXPECT_EQ(m.Gain[2], 10.5);
    EXPECT_EQ(kb_SetExtention(h, camera, 1000, 0x0B4000), 0); // 11.25 V
    EXPECT_EQ(m.Vsub[2], 11.25);

    camera->GainCnt = 1;
    EXPECT_EQ(kb_SetExtention(h, camera, 1006, 3), 0);
    EXPECT_EQ(camera->dwGainColumn, 2u) << "above GainCnt: ignored";

    // Lowest byte first, so code 1007 reads 0x12345678.
    device().blocks[0x8D0000] = {0x78, 0x56, 0x34, 0x12};
    struct Get {
        uint32_t code;
        int result;
        uint32_t value;
    } gets[] = {{1000, 0, 0x0B4000},   {1001, 0, 0x0A8000}, {1002, 0, 77},      {1005, 0, 14},      {1006, 0, 2},
                {1007, 0, 0x12345678}, {1003, 11, 0xEEEE},  {1004, 11, 0xEEEE}, {1013, 11, 0xEEEE}, {1014, 11, 0xEEEE}};
    for (const auto& g : gets) {
        SCOPED_TRACE(testing::Message() << "get " << g.code);
        // A marker value: refused codes must leave the caller's variable alone.
        uint32_t v = 0xEEEE;
        EXPECT_EQ(kb_GetExtention(h, camera, g.code, &v), g.result);
        EXPECT_EQ(v, g.value);
    }
    // Four refused codes follow 1007 in the table, so this also shows that they never reached the
    // device.
    EXPECT_EQ(device().log.back().address, 0x8D0000u);
    EXPECT_EQ(device().log.back().length, 4u);
    device().fail[0x8D0000] = 2;
    uint32_t v = 0;
    EXPECT_EQ(kb_GetExtention(h, camera, 1007, &v), 2) << "the transport's result";
    EXPECT_EQ(kb_GetExtention(h, camera, 1005, nullptr), 11);
}

// The limits are offsets from the gain in use: 0 - 8 = -8 and 32 - 8 = 24. The current step is the
// gain's place in the range, 8 / 32 x 1024 = 256.
TEST_F(KbDevice, AfeGainInfoIsRelativeToTheCurrentGain) {
    camera->MinGain = 0.0;
    camera->MaxGain = 32.0;
    camera->dwModeIndex = 0xFFFFFFFF; // no mode yet: record 0
    camera->modes[0].Gain[0] = 8.0;
    float lo = 0, hi = 0;
    uint32_t steps = 0, current = 0;
    EXPECT_EQ(kb_afeGainInfo(h, camera, &lo, &hi, &steps, &current), 0);
    EXPECT_EQ(lo, -8.0f);
    EXPECT_EQ(hi, 24.0f);
    EXPECT_EQ(steps, 1024u);
    EXPECT_EQ(current, 256u);
    // With MinGain equal to MaxGain the step calculation would divide by zero; the answer has to
    // be 0 instead.
    camera->MaxGain = 0.0; // an empty range
    current = 99;
    EXPECT_EQ(kb_afeGainInfo(h, camera, &lo, &hi, &steps, &current), 0);
    EXPECT_EQ(current, 0u);
}

// Builds a 4096-byte factory image: the value at byte 12 and field i in the 256 bytes from 256 x
// (i + 1), so field 2 starts at 768. Fields not named stay 0xFF, which reads as "Not set". An
// index above 14 or a text over 256 bytes would run out of its place.
std::vector<uint8_t> image_with(std::initializer_list<std::pair<int, std::string>> fields, uint32_t value) {
    std::vector<uint8_t> image(4096, 0xFF);
    memcpy(&image[12], &value, 4);
    for (const auto& [index, text] : fields) {
        std::fill(image.begin() + 256 * (index + 1), image.begin() + 256 * (index + 2), 0);
        memcpy(&image[256 * (index + 1)], text.data(), text.size());
    }
    return image;
}

TEST_F(KbDevice, FactoryInformation) {
    char t[4][300];
    uint32_t value = 7;
    // Refills the buffers with 'x' before each call, so that text left from the last call or a
    // missing terminator cannot pass. The value is not reset here; cases that depend on it do so
    // themselves.
    auto get = [&] {
        for (auto& b : t)
            memset(b, 'x', sizeof b);
        return kb_GetFactoryInfo(h, t[0], t[1], t[2], t[3], &value);
    };

    // Blank EEPROM, found by the detector.
    EXPECT_EQ(get(), 0);
    for (auto& b : t)
        EXPECT_STREQ(b, "Not set");
    EXPECT_EQ(value, 0xFFFFFFFFu);
    EXPECT_EQ(device().detect_calls, 1);

    // Written fields, one of them all 256 bytes: 255 characters and a terminator.
    device().eeprom = image_with({{0, "KB274-0042"}, {2, std::string(256, 'Q')}}, 0x800080);
    EXPECT_EQ(get(), 0);
    EXPECT_STREQ(t[0], "KB274-0042");
    EXPECT_STREQ(t[1], "Not set");
    EXPECT_EQ(strlen(t[2]), 255u);
    EXPECT_STREQ(t[3], "Not set");
    EXPECT_EQ(value, 0x800080u);

    // A factory base elsewhere in the EEPROM is read at that address.
    camera->flashSize = 0;
    device().info_base = 0x1000;
    EXPECT_EQ(get(), 0);
    EXPECT_EQ(device().log.back().address, 0x1000u);
    EXPECT_EQ(device().log.back().length, 4096u);

    // A read error: "Not set" and the error, the value untouched.
    device().fail[0x1000] = 2;
    value = 7;
    EXPECT_EQ(get(), 2);
    EXPECT_STREQ(t[0], "Not set");
    EXPECT_EQ(value, 7u);

    // No EEPROM and no detector.
    camera->flashSize = 0;
    h->ftbl.DetectEEPROMsize = nullptr;
    EXPECT_EQ(get(), 12);
    for (auto& b : t)
        EXPECT_STREQ(b, "Not set");
    EXPECT_EQ(value, 0u);

    // A transport that moves no data reads as zero fields, never as old buffer contents.
    camera->flashSize = 4096;
    device().fail.clear();
    device().move_no_data = true;
    EXPECT_EQ(get(), 0);
    EXPECT_STREQ(t[0], "");
    EXPECT_EQ(value, 0u);
}

} // namespace
