// kb bring-up, camera profile and bad-pixel texts, and mode descriptors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ccd/kb.h"
#include "ccd/kb_fake_device.h"
#include "ccd/kb_mode_fixture.h"
#include "core/context.h"
#include "support/capture_stderr.h"

namespace {

using kbfake::device;
using kbfake::KbCamera;

// The least a text needs for bring-up: an AFE type and one mode with its readout sequences.
const char* const kText = "-Hactive = 1640\n-MinGap = 2\n-WBR = 1.5\n-WBG = 1.25\n-WBB = 2\n-AFE = 9970\n"
                          ":ModeCnt = 0\n:dwCx = 1628\n:dwCy = 1236\n:dwFields = 1\n:HW_BinX = 1\n:HW_BinY = 1\n"
                          ":TG_Freq = 12288000\n:RD = RD1\n:RP0 = RP0\n:ModeCnt = 1\n"
                          "/H1US 4 12\n.01000 0000B FFFFF FFFFF\n/H10US 4 12\n.01000 0000B FFFFF FFFFF\n"
                          "/SWP1 4 12\n.01000 0000B FFFFF FFFFF\n/RD1 4 12\n.01000 0000B FFFFF FFFFF\n"
                          "/RP0 4 12\n.01000 0000B FFFFF FFFFF\n";

// Counted in a global because the SetMode entry of the family table is a plain function pointer,
// which cannot capture the fixture. KbBringUp::SetUp zeroes it, so each test counts from 0.
int g_set_mode_calls;
// Takes the place of the family's SetMode in the KbBringUp tests. It reports success without
// composing or queuing anything, so what these tests see in the device log comes from the bring-up
// itself and not from a mode request.
int count_set_mode(_DEVICE*, _CAMERA*, uint32_t, uint32_t, KVMODE*, uint32_t, uint32_t, uint32_t, uint32_t) {
    ++g_set_mode_calls;
    return 0;
}

// Runs kb_InitHardware on the fake camera with the mode request replaced by a counter. The test
// further down that needs a real queued request uses KbCamera directly, where the family's own
// SetMode is still in the table.
class KbBringUp : public KbCamera {
  protected:
    // The base's SetUp comes first, since the table entry is replaced through the handle h.
    void SetUp() override {
        KbCamera::SetUp();
        g_set_mode_calls = 0;
        family_table(h)->SetMode = count_set_mode;
    }
    // Hands the bring-up a private copy, because it takes the text through a writable pointer and
    // kText is a constant used again by later calls. Answers the bring-up's own return code.
    int init(const std::string& text) {
        std::string copy = text;
        tqtest::CaptureStderr quiet;
        return kb_InitHardware(h, camera, copy.data());
    }
};

// With no config.ini the chunk selector is the fixed 184, written once, and the bus information is
// left unread. SettingsFromConfigIni shows the other path, where Chunk=0 has the selector derived
// from that read.
TEST_F(KbBringUp, DefaultsWithoutConfigIni) {
    // Four zero bytes make the camera's clock read 0, so the timestamp offset checked at the end
    // is just the host's clock at bring-up. The tolerance of 5 there allows for the time between
    // that moment and the check.
    device().blocks[0x8C000C] = {0, 0, 0, 0};
    ASSERT_EQ(init(kText), 0);
    EXPECT_EQ(camera->dwIsoChunkSel, 184);
    EXPECT_EQ(device().writes_to(0xFF003C), (std::vector<std::vector<uint8_t>>{{184}}));
    EXPECT_EQ(device().reads_of(0xFE0001), 0) << "no read of the bus information";
    EXPECT_EQ(camera->iPPTB, 100);
    EXPECT_EQ(camera->iPPTBInitial, 100);
    EXPECT_EQ(camera->bDoBPC, 0);
    EXPECT_EQ(camera->bDoCCCD, 1);
    EXPECT_EQ(camera->iBusSpeed, 400);
    EXPECT_EQ(camera->GPIOMode[0], 3u);
    EXPECT_EQ(camera->dwRingSize, 4u);
    EXPECT_EQ(camera->filter.red_gain, 1.5);
    EXPECT_EQ(camera->filter.green_gain, 1.25);
    EXPECT_EQ(camera->filter.blue_gain, 2.0);
    EXPECT_EQ(camera->dwOutBits, 12u);
    EXPECT_EQ(camera->bEdgeRepair, 1);
    EXPECT_EQ(camera->bAfeTrack, 1);
    EXPECT_EQ(camera->bModeChanged, 1);
    EXPECT_EQ(camera->bHardwareInitialised, 1);
    EXPECT_EQ(camera->bTimingText, 1);
    EXPECT_EQ(camera->modes[0].Htotal, 1644) << "the modes are completed";
    EXPECT_EQ(g_set_mode_calls, 1);
    // The order counts as well as the values. The first two bytes belong to the first bring-up
    // only: SecondCallNeitherParsesNorSetsAMode expects the last three alone.
    EXPECT_EQ(device().control_bytes(), (std::vector<uint8_t>{0x87, 0x07, 0x83, 0x01, 0x08}));
    EXPECT_EQ(device().reads_of(0x8C000C), 1);
    EXPECT_NEAR(camera->dTimestampOffset, RDTSC(0), 5.0) << "camera time 0";
}

TEST_F(KbBringUp, SettingsFromConfigIni) {
    // DoCCCD=1234 has to give the same 1 as a missing key, while PPTB and DoBPC get values that
    // differ from the defaults 100 and 0, so a file that was not read would fail the test.
    write_resource("config.ini", "[BrimCode\\kv77api]\nChunk=0\nPPTB=50\nDoBPC=1\nDoCCCD=1234\n");
    device().blocks[0xFE0001] = {0x25};
    ASSERT_EQ(init(kText), 0);
    EXPECT_EQ(camera->dwIsoChunkSel, 208) << "selector from the bus information";
    EXPECT_EQ(camera->iPPTB, 50);
    EXPECT_EQ(camera->bDoBPC, 1);
    EXPECT_EQ(camera->bDoCCCD, 1) << "1234 reads as not configured";
}

// The last control byte changes in its top bit only: 0x88 when NCR is set and the text has no SHT
// sequence, 0x08 otherwise.
TEST_F(KbBringUp, NcrLineFollowsTheShutterSequence) {
    struct Case {
        const char* name;
        std::string extra;
        uint8_t line8;
    } cases[] = {
        {"NCR with SHT", "-NCR = 1\n/SHT 2 5\n.00004 FFFFF\n", 0x08},
        {"NCR without SHT", "-NCR = 1\n", 0x88},
        {"no NCR", "-NCR = 0\n", 0x08},
    };
    // The cases share one camera, so the order matters: the second text has no SHT and follows one
    // that had it, which also shows that a new parse drops the earlier sequence. Clearing
    // bHardwareInitialised is what makes each round parse again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device() = kbfake::Device{};
        camera->bHardwareInitialised = 0;
        ASSERT_EQ(init(kText + c.extra), 0);
        EXPECT_EQ(device().control_bytes().back(), c.line8);
    }
}

// A depth already set is kept, even one unlike the model's default (14 on B655, 8 on B274). Only 0
// is replaced, by 10 for B655 and 12 for B274.
TEST_F(KbBringUp, OutputBitDepthDefaults) {
    struct Case {
        const char* model;
        uint32_t before, after;
    } cases[] = {{"B655", 14, 14}, {"B655", 0, 10}, {"B274", 0, 12}, {"B274", 8, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.model << " " << c.before);
        // The model code is the four characters themselves, without a terminator, so exactly 4
        // bytes are copied.
        memcpy(&camera->dwModelCode, c.model, 4);
        camera->dwOutBits = c.before;
        camera->bHardwareInitialised = 0;
        ASSERT_EQ(init(kText), 0);
        EXPECT_EQ(camera->dwOutBits, c.after);
    }
}

// The second text would set Hactive to 5 if it were parsed, so 1640 proves that it was skipped.
// The device log is emptied in between to show the second call's traffic alone, and bModeChanged
// is cleared to show that this call sets it again.
TEST_F(KbBringUp, SecondCallNeitherParsesNorSetsAMode) {
    ASSERT_EQ(init(kText), 0);
    device() = kbfake::Device{};
    camera->bModeChanged = 0;
    ASSERT_EQ(init("-Hactive = 5\n"), 0);
    EXPECT_EQ(camera->Hactive, 1640) << "not parsed again";
    EXPECT_EQ(g_set_mode_calls, 1);
    EXPECT_EQ(device().control_bytes(), (std::vector<uint8_t>{0x83, 0x01, 0x08}));
    EXPECT_TRUE(device().writes_to(0xFF003C).empty());
    EXPECT_EQ(camera->bModeChanged, 1);
}

TEST_F(KbBringUp, ParseErrorIsReturnedAndLeavesTheCameraUninitialised) {
    // Makes the chunk selector's write fail with 3. That code must come back as the bring-up's
    // answer, and both flags must stay 0, since bHardwareInitialised at 1 would make the retry
    // below skip the parse.
    device().fail[0xFF003C] = 3;
    EXPECT_EQ(init(kText), 3);
    EXPECT_EQ(camera->bHardwareInitialised, 0);
    EXPECT_EQ(camera->bTimingText, 0);
    EXPECT_EQ(g_set_mode_calls, 1) << "mode 0 is still requested";
    device().fail.clear();
    EXPECT_EQ(init(kText), 0) << "the next call repeats the whole sequence";
    EXPECT_EQ(camera->bHardwareInitialised, 1);
    EXPECT_EQ(camera->bTimingText, 1);
}

// With the family's own SetMode: the AFE is programmed and mode 0 waits in the list for the
// status thread's upload.
TEST_F(KbCamera, BringUpProgramsTheAfeAndQueuesModeZero) {
    std::string text = kbmodes::kSyntheticText;
    {
        tqtest::CaptureStderr quiet;
        ASSERT_EQ(kb_InitHardware(h, camera, text.data()), 0);
    }
    const auto packets = device().afe_packets();
    EXPECT_EQ(packets.size(), 34u + 16 * 1 + 16 * 1 + 8);
    // front() on an empty vector is undefined, so an empty log has to end the test here.
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.front(), (kbfake::AfePacket{0x10, 1}));
    // A sequence number of -1 marks a ring slot that no applied request has filled yet; the first
    // upload below gives slot 0 the number 0.
    for (const tXMODE& slot : camera->XModeRing)
        EXPECT_EQ(slot.iSeq, -1);
    tXMODE* queued = camera_local(h)->mode_list;
    ASSERT_NE(queued, nullptr);
    // The list is circular, so a single waiting request is its own successor.
    EXPECT_EQ(queued->pNext, queued);
    EXPECT_EQ(queued->dwModeIndex, 0u);
    EXPECT_EQ(queued->bModeChanged, 1u);
    EXPECT_EQ(queued->dwEffBitDepth, 12u);
    EXPECT_EQ(camera->lastSetMode, 1u);
    EXPECT_EQ(camera->bModeChanged, 1);
    EXPECT_GT(camera->modeTiming[3], 0.0f);
    // The first upload restarts the timing generator with it.
    device() = kbfake::Device{};
    // The test makes the upload call itself. It moves the request from the list to ring slot 0,
    // which leaves the list null.
    EXPECT_EQ(kb_LoadTG(h, camera), 0);
    EXPECT_EQ(camera_local(h)->mode_list, nullptr);
    EXPECT_EQ(camera->XModeRing[0].dwModeIndex, 0u);
    EXPECT_EQ(camera->XModeRing[0].iSeq, 0);
    EXPECT_EQ(device().control_bytes(), (std::vector<uint8_t>{0x83, 0x03}));
    EXPECT_FALSE(device().steps().empty());
}

using KbProfile = KbCamera;

// The profile is appended to what the buffer holds, so the buffer must already be a terminated
// string with room behind it. Per-mode values form one row with a column per mode, framed by
// ModeCnt rows: 0 puts the reader back at the first column, and the closing one gives the count.
TEST_F(KbProfile, WritesTheProfileRows) {
    camera->ModeCnt = 3;
    const double vsub[] = {10.6, 7.6, 12.7};
    for (int i = 0; i < 3; ++i) {
        camera->modes[i].Vsub[0] = vsub[i];
        camera->modes[i].Gain[0] = 9.6;
    }
    camera->TADJ_T = 0.05;
    std::vector<char> text(4096, 0);
    strcpy(text.data(), "; head\n");
    ASSERT_EQ(kb_CreateProfile(h, camera, text.data()), 0);
    EXPECT_STREQ(text.data(), "; head\n"
                              ": Version= 1.000000\n"
                              ": Tadj_H= 0.000000\n: Tadj_C= 0.000000\n: Tadj_N= 0.000000\n: Tadj_K= 0.000000\n"
                              ": Tadj_T= 0.050000\n: Tadj_G= 0.000000\n"
                              ": ModeCnt= 0\n"
                              ": DefVsub= 10.600000 7.600000 12.700000 \n"
                              ": DefGain= 9.600000 9.600000 9.600000 \n"
                              ": ModeCnt= 3\n");
}

// A gain read from the profile survives only in a mode with DOTune set, and then with DefGainOffs
// added. Other modes get back the gain that kb_CheckCCDparams saved. A profile can lower the mode
// count but not raise it.
TEST_F(KbProfile, ReadingLimitsModesAndKeepsOnlyTunedGains) {
    auto parse = [&](const std::string& t) {
        std::string copy = t;
        return kb_ParseProfileFFS(h, copy.data());
    };
    camera->ModeCnt = 16;
    for (int i = 0; i < 16; ++i) {
        camera->modes[i].dwFields = 1;
        camera->modes[i].Gain[0] = 6.0;
        camera->modes[i].Vsub[0] = 10.0;
    }
    kb_CheckCCDparams(h, camera, false); // the timing text's values are saved
    camera->modes[1].DOTune = 1;
    camera->modes[1].DefGainOffs = 0.5;

    std::vector<char> text(8192, 0);
    // Three different gains tell the sources apart: 6.0 is saved from the timing text, 12.0 goes
    // into the profile, and 1.0 is what the camera holds just before reading. Mode 1 must then end
    // at 12.0 + 0.5 = 12.5 and the others at 6.0.
    for (int i = 0; i < 16; ++i)
        camera->modes[i].Gain[0] = 12.0;
    ASSERT_EQ(kb_CreateProfile(h, camera, text.data()), 0);
    for (int i = 0; i < 16; ++i)
        camera->modes[i].Gain[0] = 1.0;
    ASSERT_EQ(parse(text.data()), 0);
    EXPECT_EQ(camera->ModeCnt, 16);
    EXPECT_EQ(camera->modes[0].Gain[0], 6.0) << "restored: no DOTune";
    EXPECT_EQ(camera->modes[1].Gain[0], 12.5) << "the profile's gain, offset";
    EXPECT_EQ(camera->modes[9].Gain[0], 6.0);

    camera->modes[1].DOTune = 0;
    EXPECT_EQ(parse(":ModeCnt= 20\n"), 0);
    EXPECT_EQ(camera->ModeCnt, 16);
    EXPECT_EQ(parse(":ModeCnt= 4\n"), 0);
    EXPECT_EQ(camera->ModeCnt, 4);

    // Only the timing text's key names are read: TADJ_H, not Tadj_H.
    EXPECT_EQ(parse(": Tadj_H= 2.5\n: TADJ_H =1.5\n"), 0);
    EXPECT_EQ(camera->TADJ_H, 1.5);

    // A header row with one field stops the reading; what came before stays.
    camera->ModeCnt = 4;
    // Mode 0 is tuned with no offset, so its gain shows exactly what was read.
    camera->modes[0].DOTune = 1;
    camera->modes[0].DefGainOffs = 0.0;
    // Reading ends with 22 at /X, so the gain of 4 and the closing ModeCnt of 4 are never reached.
    // The first row had put the column at 0, and the mode count falls from 4 to that.
    EXPECT_EQ(parse(":ModeCnt = 0\n:DefGain = 3\n/X\n:DefGain = 4\n:ModeCnt = 4\n"), 22);
    EXPECT_EQ(camera->modes[0].Gain[0], 3.0);
    EXPECT_EQ(camera->ModeCnt, 0) << "limited by the column the profile had reached";
}

// A profile read from the camera's flash reaches every key of the timing text: one that would leave a mode the family
// cannot run is refused (30) with a log line naming its row, and the camera keeps the values its text gave.
TEST_F(KbCamera, AProfileWithAValueTheFamilyCannotRunIsRefusedWhole) {
    std::string text = kbmodes::kSyntheticText;
    {
        tqtest::CaptureStderr quiet;
        ASSERT_EQ(kb_InitHardware(h, camera, text.data()), 0);
    }
    // Kept as a byte copy so that memcmp covers the whole record. In the first profile the gains
    // of row 3 are acceptable and come before the bad row 4, so an unchanged record shows that
    // they were not kept either.
    const KBMODE before = camera->modes[1];
    const struct {
        const char* profile;
        int row;
    } cases[] = {
        {": Version= 1.0\n:ModeCnt = 0\n:DefGain = 9 9 9\n:dwFields = 1 99999\n:ModeCnt = 3\n", 4},
        {":ModeCnt = 1\n:Gain[1] = 99\n:ModeCnt = 3\n", 2},
        {"-MinGap = 99999\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        std::string profile = c.profile;
        tqtest::CaptureStderr err;
        EXPECT_EQ(kb_ParseProfileFFS(h, profile.data()), KV_ERR_SYNTAX);
        EXPECT_NE(err.text().find("Camera profile refused: row " + std::to_string(c.row) + " \""), std::string::npos)
            << err.text();
        EXPECT_EQ(memcmp(&camera->modes[1], &before, sizeof before), 0) << "the camera keeps its text's mode";
        EXPECT_EQ(camera->MinGap, 2);
    }
    // The first refused profile without its Version and dwFields rows. Its acceptance shows that
    // the gains were not the reason for the refusal.
    std::string good = ":ModeCnt = 0\n:DefGain = 9 9 9\n:ModeCnt = 3\n";
    EXPECT_EQ(kb_ParseProfileFFS(h, good.data()), 0);
}

using KbBadPixelText = KbCamera;

// A sensor name of neither known maker is refused with 30 and leaves the text empty. The serial
// number 0x800080 is printed in decimal, as 8388736.
TEST_F(KbBadPixelText, WritesMakerSerialAndPoints) {
    char sony[] = "ICX-274AQ", kodak[] = "KAI-2020", other[] = "MT9P031";
    std::vector<char> text(4096, 0);
    auto write = [&](char* sensor) {
        std::fill(text.begin(), text.end(), 0);
        return kb_CreateBadPixelsList(camera, text.data(), sensor, 0x800080);
    };
    EXPECT_EQ(write(other), 30);
    EXPECT_STREQ(text.data(), "");

    camera->badPixels.points_total = 0;
    EXPECT_EQ(write(kodak), 0);
    EXPECT_STREQ(text.data(), "Kodak KAI-2020 CCD Image Sensor\nSerial Number 8388736\n");

    auto* records = static_cast<BADPIXEL*>(calloc(3, sizeof(BADPIXEL)));
    // One record with two flags gives two lines, a dark and a bright point at the same place. The
    // record count of 3 set below includes the BP_END record, while the points total of 2 does
    // not.
    records[0] = {BP_DARK | BP_BRIGHT, 12, 34, 0, {}, {}};
    records[1] = {BP_HIGH_DARK_CURRENT, 5, 6, 0, {}, {}};
    records[2] = {BP_END, 0, 0, 0, {}, {}};
    camera_local(h)->bad_pixels = records; // freed with the context
    camera_local(h)->bad_pixel_count = 3;
    camera->badPixels.record_count = 3;
    camera->badPixels.points_total = 2;
    camera->bActiveArea = 1;
    EXPECT_EQ(write(sony), 0);
    EXPECT_STREQ(text.data(), "SONY ICX-274AQ CCD Image Sensor\nSerial Number 8388736\nActive area\n"
                              "POINTS total : 2\nDark Point at 12, 34\nBright Point at 12, 34\n"
                              "HighDPIX Point at 5, 6\n");
}

using KbDescriptors = KbCamera;

TEST_F(KbDescriptors, AnswerFromTheModeRecords) {
    camera->ModeCnt = 3;
    // Fills twice as many records as ModeCnt, because a mode's alternate lies ModeCnt records
    // after it: 1 + 3 = 4. Each dwCx is 100 plus the index, so the answer names the record it came
    // from.
    for (uint32_t i = 0; i < 6; ++i) {
        camera->modes[i].dwCx = 100 + i;
        camera->modes[i].dwRDO = i;
        camera->modes[i].VdummyB = static_cast<int32_t>(i);
    }
    KVMODE m;
    KVMODEX x;
    EXPECT_EQ(kb_GetModeDescriptor(h, camera, 2, &m), 0);
    EXPECT_EQ(memcmp(&m, &camera->modes[2], sizeof m), 0);
    EXPECT_EQ(kb_GetModeDescriptorEx(h, camera, 2, &x), 0);
    EXPECT_EQ(memcmp(&x, &camera->modes[2], 168), 0);

    // A fill pattern that no record holds, so that a refused call which still wrote to the
    // caller's memory would show.
    memset(&m, 0xAB, sizeof m);
    memset(&x, 0xAB, sizeof x);
    EXPECT_EQ(kb_GetModeDescriptor(h, camera, 3, &m), 11);
    EXPECT_EQ(kb_GetModeDescriptorEx(h, camera, 3, &x), 11);
    uint32_t sx = 77, sy = 77;
    int differs = 77;
    EXPECT_EQ(kb_GetModeSkipping(h, camera, 3, &sx, &sy, &differs), 11);
    EXPECT_EQ(m.dwCx, 0xABABABABu) << "the caller's record is untouched";
    EXPECT_EQ(x.dwCx, 0xABABABABu);
    EXPECT_EQ(sx + sy + static_cast<uint32_t>(differs), 3u * 77);

    // Alternate records: mode 1 is marked, its alternate is record 4.
    camera->modes[1].dwRDO = 0x20;
    camera->bAltModeBank = 0;
    EXPECT_EQ(kb_GetModeDescriptor(h, camera, 1, &m), 0);
    EXPECT_EQ(m.dwCx, 101u);
    camera->bAltModeBank = 1;
    EXPECT_EQ(kb_GetModeDescriptor(h, camera, 1, &m), 0);
    EXPECT_EQ(m.dwCx, 104u);
    EXPECT_EQ(kb_GetModeDescriptor(h, camera, 0, &m), 0);
    EXPECT_EQ(m.dwCx, 100u) << "unmarked modes answer for themselves";
    // The alternate's index is now 1 + 63 = 64, which is refused although mode 1 itself is in
    // range.
    camera->ModeCnt = 63;
    EXPECT_EQ(kb_GetModeDescriptor(h, camera, 1, &m), 11) << "its alternate lies beyond the table";

    camera->dwModeIndex = 1;
    EXPECT_EQ(kb_GetCurrentModeDescriptorEx(h, camera, &x), 0);
    EXPECT_EQ(x.dwCx, 101u) << "the selected mode, without the alternate";
}

// If either skip is 0, both are reported as 1. The last value compares the vertical skip with
// dwBinY from the record, not from the reported pair: skips 0 and 2 with dwBinY 1 report 1 and 1,
// yet differ. A vertical skip of 0 with dwBinY 1 does not count as a difference.
TEST_F(KbDescriptors, Skipping) {
    camera->ModeCnt = 1;
    KBMODE& r = camera->modes[0];
    struct Case {
        uint32_t skpX, skpY, binY;
        uint32_t x, y;
        int differs;
    } cases[] = {{2, 0, 1, 1, 1, 0}, {0, 2, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 0}, {4, 2, 1, 4, 2, 1}, {2, 4, 4, 2, 4, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.skpX << " " << c.skpY << " " << c.binY);
        r.dwSkpX = c.skpX;
        r.dwSkpY = c.skpY;
        r.dwBinY = c.binY;
        r.dwBinX = 9; // only the vertical comparison is reported
        uint32_t x = 0, y = 0;
        // Starts at a value that is neither expected answer, so a call that left it unset would
        // fail.
        int d = -1;
        EXPECT_EQ(kb_GetModeSkipping(h, camera, 0, &x, &y, &d), 0);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(d, c.differs);
    }
}

} // namespace
