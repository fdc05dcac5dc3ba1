// What the mode, gain, frame-rate, processing and control calls do beyond the dispatch pattern.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "core/dispatch.h"
#include "core/kv_call_table.h"
#include "core/recording_family.h"
#include "support/virtual_clock.h"
#include "tqcam/kv.h"

namespace {

using tqtest::kVirtualClock;
using tqtest::virtual_now;

// A recording table stands in for the camera family's entries, so a test can see which entry a kv
// call reached, with which arguments, and can choose what that entry answers. Clearing an entry
// imitates a family without that operation, which brings out the fallbacks and the answer 12. The
// fixture opens the camera first and then installs the table, since the table belongs to the open
// device. The correction evaluator and the clock are shared by the process, so the fixture puts
// them back after each test.
int g_correction_calls;
int g_correction_result;
// Replaces the bad-pixel evaluation that follows a mode change. It counts its runs and answers
// what the test chose; that path has no statistics to fill, hence the null check.
int recording_correction(void*, BADPIXELSTATISTICS* stats, int) {
    EXPECT_EQ(stats, nullptr);
    ++g_correction_calls;
    return g_correction_result;
}

class KvCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(kvInitialize("B274", 0x800080, &h_), 0);
        recording::reset();
        recording::install(h_);
        // Gives four modes, each half the size of the one before: 1392x1040, 696x520, 348x260 and
        // 174x130. The mode calls need descriptors to accept an index.
        for (int m = 0; m < 4; ++m) {
            KBMODE& r = camera()->modes[m];
            r.dwCx = 1392 >> m;
            r.dwCy = 1040 >> m;
            r.dwFields = 1;
            r.dwRDO = 1;
        }
        g_correction_calls = 0;
        g_correction_result = 0;
        set_correction_evaluator(recording_correction);
    }
    void TearDown() override {
        set_correction_evaluator(nullptr);
        platform_set_clock(nullptr);
        EXPECT_EQ(kvUninitialize(h_), 0);
    }
    _CAMERA* camera() const { return static_cast<_DEVICE*>(h_)->camera; }
    void clear(const char* name) { recording::clear_entry(h_, recording::slot_of(name)); }
    int count(const char* name) const {
        int n = 0;
        for (int s : recording::slots_called())
            n += s == recording::slot_of(name);
        return n;
    }
    // Returns the latest call to the entry, or a default record if there was none. Tests that go
    // on to read arguments assert the slot first.
    RecordedCall last(const char* name) const {
        RecordedCall found{};
        for (const auto& c : recording::calls())
            if (c.slot == recording::slot_of(name)) found = c;
        return found;
    }
    void* h_ = nullptr;
};

TEST_F(KvCalls, EmptyEntriesAnswerNotSupportedOrTheirDefaults) {
    for (int slot = 0; slot < 74; ++slot)
        recording::clear_entry(h_, slot);
    EXPECT_EQ(kvIsSetModeComplete(h_), 1);
    EXPECT_EQ(kvIsReady(h_), 1);
    int32_t size = -7;
    EXPECT_EQ(kvGetMaxBPLSize(h_, &size), 12);
    EXPECT_EQ(size, -7);
    EXPECT_EQ(kvSetMode(h_, 1000, 0, 0, 0, 0, 0), 11) << "no mode descriptor";
    BADPIXELSTATISTICS stats{};
    EXPECT_EQ(kvCorrectBadPixels(h_, &stats), 12);
    // Skipped are calls without a table slot and those with an answer of their own when the entry
    // is empty: the two status calls default to 1, the mode calls check their input, and the gain
    // calls store the value.
    for (const auto& call : kv_calls()) {
        if (call.slot < 0 || call.name == "kvIsSetModeComplete" || call.name == "kvIsReady" ||
            call.name == "kvSetMode" || call.name == "kvSetModeEx" || call.name == "kvSetGain" ||
            call.name == "kvSetGainVal")
            continue;
        EXPECT_EQ(call.invoke(h_), 12) << call.name;
    }
    EXPECT_TRUE(recording::calls().empty());
    recording::install(h_);
    EXPECT_EQ(kvGetMaxBPLSize(h_, &size), 0);
    EXPECT_EQ(size, 0);
}

TEST_F(KvCalls, SetModeQueuesButAnswers39WithoutAStatusThread) {
    // 39 does not mean that nothing happened: the entry was called and the mode and region were
    // stored. Just the bad-pixel evaluation is left out, which runs once the status thread is
    // marked as running.
    EXPECT_EQ(kvSetMode(h_, 1500, 2, 4, 6, 100, 50), 39);
    const RecordedCall set = last("SetMode");
    ASSERT_EQ(set.slot, 22);
    EXPECT_EQ(set.args[0], 1500);
    EXPECT_EQ(set.args[1], 2);
    EXPECT_EQ(camera()->dwModeIndex, 2u);
    EXPECT_EQ(camera()->dwRegion[2], 100u);
    EXPECT_EQ(g_correction_calls, 0);

    camera()->bStatusRunning = 1;
    EXPECT_EQ(kvSetMode(h_, 1500, 1, 0, 0, 0, 0), 0);
    EXPECT_EQ(g_correction_calls, 1);
    g_correction_result = 30;
    EXPECT_EQ(kvSetMode(h_, 1500, 1, 0, 0, 0, 0), 30) << "the re-derivation's error is the answer";

    recording::reset();
    EXPECT_EQ(kvSetMode(h_, 1500, 9, 0, 0, 0, 0), 11) << "mode 9 is beyond the mode count";
    EXPECT_EQ(kvSetModeEx(h_, nullptr), 11);
    EXPECT_EQ(count("SetMode"), 0);
}

TEST_F(KvCalls, SetModeExPrefersItsEntryThenSetModeThenNothing) {
    SETMODE r{1, 48, 700, 1, 2, 3, 40, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    recording::set_result(30, 5);
    EXPECT_EQ(kvSetModeEx(h_, &r), 5);
    // The recorder keeps arguments as doubles, so the pointer is compared as a number. It shows
    // that the entry gets the caller's own record.
    EXPECT_EQ(last("SetModeEx").args[0], static_cast<double>(reinterpret_cast<uintptr_t>(&r)));
    EXPECT_EQ(g_correction_calls, 0);
    clear("SetModeEx");
    EXPECT_EQ(kvSetModeEx(h_, &r), 0) << "SetMode fallback, no status-thread test";
    EXPECT_EQ(last("SetMode").args[0], 700);
    EXPECT_EQ(camera()->dwRegion[3], 50u);
    EXPECT_EQ(g_correction_calls, 1);
    clear("SetMode");
    EXPECT_EQ(kvSetModeEx(h_, &r), 12);

    recording::install(h_);
    recording::reset();
    // One byte less than the 48 used above is enough for a refusal, before any entry is called.
    r.wSize = 47;
    EXPECT_EQ(kvSetModeEx(h_, &r), 11);
    EXPECT_EQ(kvGetModeEx(h_, &r), 11);
    EXPECT_TRUE(recording::calls().empty());
    EXPECT_EQ(kvSetModeEx(KV_NO_DEVICE, nullptr), 11);
}

TEST_F(KvCalls, SingleValueSettersReapplyTheStoredRequestAndWait) {
    // The waits below run to their full second, which passes on the virtual clock and costs no
    // real time.
    platform_set_clock(&kVirtualClock);
    camera()->bStatusRunning = 1;
    ASSERT_EQ(kvSetMode(h_, 1000, 1, 10, 20, 300, 200), 0);
    // Without an entry of its own the exposure goes through SetMode, which needs a complete
    // request. Mode 1 and the region 10, 20, 300, 200 must come from the stored one, with just the
    // exposure replaced.
    clear("SetExposure");
    recording::reset();
    EXPECT_EQ(kvSetExposure(h_, 2500), 0);
    RecordedCall set = last("SetMode");
    ASSERT_EQ(set.slot, 22);
    const std::vector<double> expected_tail{10, 20, 300, 200};
    EXPECT_EQ(set.args[0], 2500);
    EXPECT_EQ(set.args[1], 1);
    EXPECT_EQ(std::vector<double>(set.args.end() - 4, set.args.end()), expected_tail);
    EXPECT_EQ(count("IsSetModeComplete"), 1);

    recording::set_result(32, 0); // never applied
    const uint64_t t0 = virtual_now();
    EXPECT_EQ(kvSetExposure(h_, 3000), 10);
    // The virtual clock counts microseconds: 1000 pauses of 1000 make 1,000,000, after which the
    // call gives up with 10.
    EXPECT_EQ(virtual_now() - t0, 1000u * 1000u) << "1000 pauses of 1 ms";
    // SetMode now fails with 7 while the mode still never completes. The timeout hides that error,
    // and 7 comes through once the completion entry answers 1 again.
    recording::set_result(22, 7);
    clear("SetWidth");
    EXPECT_EQ(kvSetWidth(h_, 64), 10) << "the wait runs after a failed SetMode too";
    recording::set_result(32, 1);
    EXPECT_EQ(kvSetWidth(h_, 64), 7);

    recording::install(h_); // a kd-like family with its own setter
    recording::reset();
    EXPECT_EQ(kvSetExposure(h_, 4000), 0);
    EXPECT_EQ(count("SetExposure"), 1);
    EXPECT_EQ(count("SetMode"), 0);
    EXPECT_EQ(count("IsSetModeComplete"), 1);
}

float g_gain_min, g_gain_max;
// The scale runs between the two globals in 1024 steps with offset 0, so a test can change it
// between calls.
int gain_info(_DEVICE*, _CAMERA*, float* lo, float* hi, uint32_t* steps, uint32_t* offset) {
    *lo = g_gain_min;
    *hi = g_gain_max;
    *steps = 1024;
    *offset = 0;
    return 0;
}

TEST_F(KvCalls, GainCodeAndValueFollowTheFamilyScale) {
    family_table(static_cast<_DEVICE*>(h_))->afeGainInfo = gain_info;
    clear("afeSetGain");
    g_gain_min = -3.0f;
    g_gain_max = 33.0f;
    // Code 512 is half the scale: -3 + 36 * 512 / 1024 = 15 dB. The code read back is 1024 * 15 /
    // 36, cut to 426, because that direction does not take the minimum into account; a code does
    // not survive the round trip on a scale that starts below 0.
    EXPECT_EQ(kvSetGain(h_, 512), 0);
    float db = 0;
    EXPECT_EQ(kvGetGainVal(h_, &db), 0);
    EXPECT_FLOAT_EQ(db, -3.0f + 36.0f * 512 / 1024);
    int16_t code = 0;
    EXPECT_EQ(kvGetGain(h_, &code), 0);
    EXPECT_EQ(code, static_cast<int16_t>(1024 * db / 36.0f));

    // Gains outside the scale, and codes beyond its steps, are refused before anything is stored.
    EXPECT_EQ(kvSetGainVal(h_, 33.5f), 11);
    EXPECT_EQ(kvSetGainVal(h_, -3.5f), 11);
    EXPECT_EQ(kvSetGainAsync(h_, 1e9f), 11);
    EXPECT_EQ(kvSetGain(h_, 1025), 11);
    EXPECT_EQ(kvGetGainVal(h_, &db), 0);
    EXPECT_FLOAT_EQ(db, -3.0f + 36.0f * 512 / 1024);
    EXPECT_EQ(kvGetGain(h_, &code), 0);
    EXPECT_EQ(code, static_cast<int16_t>(1024 * db / 36.0f));
    EXPECT_EQ(kvSetGain(h_, 1024), 0) << "the top of the scale";
    EXPECT_EQ(kvGetGainVal(h_, &db), 0);
    EXPECT_EQ(db, 33.0f);

    // Minimum and maximum are equal here, so the usual formula would divide by zero; the code is
    // then the scale's offset.
    g_gain_max = g_gain_min; // a flat scale gives the offset
    EXPECT_EQ(kvSetGainVal(h_, g_gain_min), 0);
    EXPECT_EQ(kvGetGain(h_, &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(kvSetGainVal(h_, NAN), 11);
    EXPECT_EQ(kvSetGainVal(h_, INFINITY), 11);
    EXPECT_EQ(kvGetGainVal(h_, &db), 0);
    EXPECT_EQ(db, g_gain_min) << "nothing stored";
    // The span is a single float step, so 1024 * gain / span is about 1.4e10, beyond 32 bits. The
    // result is held at 2147483520, the largest float below 2^31.
    g_gain_min = 1e30f; // a huge code saturates instead of overflowing
    g_gain_max = std::nextafter(g_gain_min, INFINITY);
    EXPECT_EQ(kvSetGainVal(h_, g_gain_max), 0);
    EXPECT_EQ(camera()->iGainCode, 2147483520);
}

TEST_F(KvCalls, FrameRateWithinThePeriodsOfTheFamily) {
    float fps = -1;
    EXPECT_EQ(kvSetFPS(h_, 10.0f), 12) << "family 0";
    camera()->iModelFamily = kFamilyKB;
    EXPECT_EQ(kvSetFPS(h_, 10.0f), 12);
    camera()->iModelFamily = kFamilyKF;
    EXPECT_EQ(kvSetFPS(h_, 10.0f), 11) << "no mode programmed: period 0";
    EXPECT_EQ(kvGetFPS(h_, &fps), 0);
    EXPECT_EQ(fps, 0.0f);
    // The shortest period of 0.04 s allows at most 25 frames per second and the longest of 1 s at
    // least 1, so 26 and 0.5 are refused while exactly 25 is accepted.
    camera()->modeTiming[3] = 0.04f;
    camera()->modeTimingMax[3] = 1.0f;
    camera()->fFrameRateLimit = 1000.0f;
    EXPECT_EQ(kvSetFPS(h_, 1.0f / 0.04f), 0);
    EXPECT_EQ(kvSetFPS(h_, 26.0f), 11);
    EXPECT_EQ(kvSetFPS(h_, 0.5f), 11);
    EXPECT_EQ(kvSetFPS(h_, NAN), 11);
    EXPECT_EQ(kvSetFPS(h_, 12.0f), 0);
    EXPECT_EQ(kvGetFPS(h_, &fps), 0);
    EXPECT_EQ(fps, 12.0f) << "the limit is below 1 / period";
    // For this family the stored 12 is not applied, and the rate is plainly 1 / 0.04.
    camera()->iModelFamily = kFamilyKV;
    EXPECT_EQ(kvGetFPS(h_, &fps), 0);
    EXPECT_FLOAT_EQ(fps, 25.0f);
}

TEST_F(KvCalls, ModeDescriptionTexts) {
    struct Case {
        uint32_t fields, mosaic, descriptor_flags, record_flags;
        const char* text;
    };
    // The text follows the descriptor: one field gives "p" and two give "i", the mosaic picks the
    // pattern with "?" for an unknown one, flag 8 adds "8bpp" and 0x20 adds "(RAW)". Flag 1 leaves
    // no trace.
    const Case cases[] = {
        {1, 0, 1, 1, "0: 1392x1040p BW   "},        {1, 1, 0, 0x20, "0: 1392x1040p RGGB (RAW)  "},
        {2, 4, 8, 0, "0: 1392x1040i BGGR  8bpp  "}, {1, 6, 8, 0x20, "0: 1392x1040p GBRG  8bpp (RAW)  "},
        {1, 7, 0, 0, "0: 1392x1040p ?   "},
    };
    for (const auto& c : cases) {
        KBMODE& r = camera()->modes[0];
        r.dwFields = c.fields;
        r.kvMosaic = c.mosaic;
        r.dwRDO = c.descriptor_flags | c.record_flags;
        char text[128];
        memset(text, 'x', sizeof text);
        ASSERT_EQ(kvGetModeDescriptorString(h_, 0, text, sizeof text), 0);
        EXPECT_STREQ(text, c.text);
    }
    char five[8];
    // The filler shows where writing stops: with length 5 the terminator is the fifth byte and the
    // last three stay "x".
    memset(five, 'x', sizeof five);
    EXPECT_EQ(kvGetModeDescriptorString(h_, 0, five, 5), 0);
    EXPECT_EQ(std::string(five, 8), std::string("0: 1\0xxx", 8)) << "cut to four characters and terminated";
    EXPECT_EQ(kvGetModeDescriptorString(h_, 0, nullptr, 5), 11);
    EXPECT_EQ(kvGetModeDescriptorString(h_, 0, five, 0), 11);
}

TEST_F(KvCalls, ProcessingSettings) {
    // Spoils one element first, so that the identity matrix read back proves a reset and not just
    // an untouched default.
    camera()->filter.matrix[1][2] = 0.7;
    ASSERT_EQ(kvApplyDefaultColorCorrectionMatrix(h_), 0);
    KVFILTER f{};
    ASSERT_EQ(kvGetFilter(h_, &f), 0);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(f.matrix[r][c], r == c ? 1.0 : 0.0);
    // Levels above 14 bits are limited, not refused: 0x4000 is one more than 0x3FFF and becomes
    // 0x3FFF. The bitmap format below is refused instead and keeps its old value.
    EXPECT_EQ(kvSetupCE(h_, 0x4000, 65535), 0);
    EXPECT_EQ(camera()->ceBlack, 0x3FFFu);
    EXPECT_EQ(camera()->ceWhite, 0x3FFFu);
    EXPECT_EQ(kvSetBitmapFormat(h_, 1), 0);
    EXPECT_EQ(kvSetBitmapFormat(h_, 3), 11);
    EXPECT_EQ(kvSetBitmapFormat(h_, -1), 11);
    EXPECT_EQ(camera()->iBitmapFormat, 1);
    KVGETBITMAP bitmap{};
    EXPECT_EQ(kvRetrieveBitmapDn(h_, &bitmap, nullptr, nullptr), 11);
    EXPECT_EQ(kvRetrieveBitmapAdv(h_, nullptr, nullptr), 11);
    // The call releases the block and clears the caller's pointer, so a second call finds null and
    // succeeds. A missing address for the pointer is the error.
    void* buffer = malloc(16);
    EXPECT_EQ(kvFreeBitmap(h_, &buffer), 0);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(kvFreeBitmap(h_, &buffer), 0);
    EXPECT_EQ(kvFreeBitmap(h_, nullptr), 11);

    EXPECT_EQ(kvIsBufferOK(h_), 0) << "no frame";
    tFLW frame{};
    CameraLocal* local = camera_local(static_cast<_DEVICE*>(h_));
    local->current_frame = &frame;
    EXPECT_EQ(kvIsBufferOK(h_), 1);
    frame.lostPackets = 3;
    EXPECT_EQ(kvIsBufferOK(h_), 0);
    // The frame is a local variable, so the device must not keep its address when the test returns
    // and TearDown closes the camera.
    local->current_frame = nullptr;
}

TEST_F(KvCalls, TriggerAndControls) {
    struct Case {
        uint32_t word;
        int rc;
        int32_t mode, flag;
    };
    // The low four bits are the mode and 0x10 is the flag: 0x12 gives mode 2 with flag 1. Mode 2
    // without the flag is refused, as is 5. The rows depend on their order, since a refused word
    // must leave 3 and 0 from the row before.
    const Case cases[] = {{0x12, 0, 2, 1}, {3, 0, 3, 0}, {5, 11, 3, 0}, {2, 11, 3, 0}, {0x14, 0, 4, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(kvSetTrigger(h_, c.word, 1), c.rc) << c.word;
        EXPECT_EQ(camera()->iTriggerMode, c.mode) << c.word;
        EXPECT_EQ(camera()->iTriggerFlag, c.flag) << c.word;
    }
    KVTRIGGER t{0, 3, 5, 1};
    recording::reset();
    EXPECT_EQ(kvSetTriggerEx(h_, &t), 0);
    EXPECT_EQ(count("SetMode"), 0) << "family 0 does not re-apply";
    EXPECT_EQ(camera()->iNegativeEdge, 1);
    camera()->iModelFamily = kFamilyKB;
    EXPECT_EQ(kvSetTriggerEx(h_, &t), 0);
    EXPECT_EQ(count("SetMode"), 1);

    clear("GetFactoryInfo");
    char a[16], b[16], c[16], d[16];
    // Starts at 9 to show that the call overwrites it: even with the answer 12, the texts become
    // "Empty" and the number 0.
    uint32_t n = 9;
    EXPECT_EQ(kvGetFactoryInfo(h_, a, b, c, d, &n), 12);
    EXPECT_STREQ(a, "Empty");
    EXPECT_STREQ(d, "Empty");
    EXPECT_EQ(n, 0u);

    // While this flag is set, the call answers 12 without reaching the entry, although the entry
    // is installed.
    camera()->bDoBPC = 1;
    recording::reset();
    EXPECT_EQ(kvCorrectBadPixels(h_, nullptr), 12);
    EXPECT_EQ(count("CorrectBadPixels"), 0);
    camera()->bDoBPC = 0;

    EXPECT_EQ(kvCheckPrivileges(KV_NO_DEVICE), 1);
    EXPECT_EQ(kvCheckPrivileges(h_), 0);
    // The LED word is cut to its low eight bits before the entry gets it, so 0x1FF arrives as
    // 0xFF.
    EXPECT_EQ(kvSetLED(h_, 0x1FF, 4), 0);
    EXPECT_EQ(last("SetLED").args[0], 0xFF);
    EXPECT_EQ(kvIsColorCamera(h_), 1) << "model number 128";
    EXPECT_EQ(kvIsCooledCamera(h_), 0);
}

} // namespace
