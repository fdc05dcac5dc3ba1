// kv bring-up, device operations, extension codes and the kv profile lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ccd/kv_fixture.h"
#include "ccd/kv_stream.h"

namespace {

using kbfake::device;
using kvtest::KvCamera;
using kvtest::shipped_text;

// Returns a copy made under the device lock, so a test can index it while other threads go on
// writing.
std::vector<kbfake::QletWrite> qlets() {
    std::lock_guard hold(kbfake::device_lock());
    return device().qlet_writes;
}

// Packs an AFE write as the camera takes it: the register in the low 8 bits, the value above.
// Register 0x04 with 0x64 gives 0x6404.
uint32_t afe(uint32_t reg, uint32_t value) {
    return value << 8 | reg;
}

// Checks the order of a bring-up through the fake device's log. The TG is held before the AFE is
// programmed, and the pattern words go in last, after the TG is held a second time.
TEST_F(KvCamera, BringUpHoldsTheTGThenProgramsTheAFEThenThePatternRam) {
    write_resource("config.ini", "[BrimCode\\kv77api]\nPPTB=50\nDoBPC=1\n");
    std::string text = shipped_text();
    ASSERT_EQ(kv_InitHardware(h, camera, text.data()), 0);
    const auto q = qlets();
    // One control write to hold the TG, fifty AFE writes, and one more control write before the
    // pattern load.
    ASSERT_EQ(q.size(), 1u + 50u + 1u);
    EXPECT_EQ(q[0].address, kKvControl);
    EXPECT_EQ(q[0].value, 1u);
    EXPECT_EQ(q[1].address, kKvAfeWrite);
    EXPECT_EQ(q[1].value, afe(0x10, 1));
    // Register 0x04 is the gain, and 0x64 is the 100 that the shipped text gives as DefGain.
    EXPECT_EQ(q[10].value, afe(0x04, 0x64));
    EXPECT_EQ(q[23].value, afe(0x23, 0xB7CB4A));
    EXPECT_EQ(q[50].value, afe(0x14, 0));
    EXPECT_EQ(q[51].address, kKvControl); // the pattern load holds the TG again
    // The pattern words come after every register write.
    size_t last_qlet = 0, first_block = SIZE_MAX;
    // The log keeps both kinds of write in one sequence, so their indices can be compared: the
    // last register write against the first block write. SIZE_MAX marks that no block write has
    // been met yet.
    for (size_t k = 0; k < device().log.size(); ++k) {
        if (device().log[k].kind == 'Q') last_qlet = k;
        if (device().log[k].kind == 'W' && first_block == SIZE_MAX) first_block = k;
    }
    EXPECT_LT(last_qlet, first_block);
    EXPECT_EQ(kvfake::writes().size(), 28u);
    EXPECT_EQ(camera->bHardwareInitialised, 1);
    EXPECT_EQ(camera->kv.bModeChanged, 1);
    EXPECT_EQ(camera->kv.iNewHalf, 1);
    EXPECT_EQ(camera->kv.iRunHalf, 1);
    EXPECT_EQ(camera->iPPTB, 50);
    EXPECT_EQ(camera->iPPTBInitial, 50);
    EXPECT_EQ(camera->bDoBPC, 1);

    // The configuration is read at the first bring-up only.
    write_resource("config.ini", "[BrimCode\\kv77api]\nPPTB=20\nDoBPC=0\n");
    // A second bring-up, without a text, still succeeds. The file now says 20 and 0, but the
    // camera must keep 50 and 1.
    ASSERT_EQ(kv_InitHardware(h, camera, nullptr), 0);
    EXPECT_EQ(camera->iPPTB, 50);
    EXPECT_EQ(camera->bDoBPC, 1);
}

// A PPTB of 400 ends up as 100, and DoBPC, left out of the file, as 0.
TEST_F(KvCamera, PacketsPerTransferOutsideItsRangeCountAs100) {
    write_resource("config.ini", "[BrimCode\\kv77api]\nPPTB=400\n");
    std::string text = shipped_text();
    ASSERT_EQ(kv_InitHardware(h, camera, text.data()), 0);
    EXPECT_EQ(camera->iPPTB, 100);
    EXPECT_EQ(camera->bDoBPC, 0);
}

// The three cases fail at successively later points: a missing key before any AFE write, a
// malformed sequence row after the AFE writes, and a device write that fails during the pattern
// load. Each must return its own code and leave the camera not initialised.
TEST_F(KvCamera, BringUpStopsOnABadTextOrPatternRamThatDidNotLoad) {
    struct Case {
        std::string text;
        int fail_address; // 0: none
        int result;
        bool afe_written;
    };
    const std::string good = shipped_text();
    std::string no_mosaic = good;
    // 12 is the length of "-Mosaic=RGGB"; the line end stays behind as an empty row.
    no_mosaic.erase(no_mosaic.find("-Mosaic=RGGB"), 12);
    std::string bad_row = good;
    // This sequence row has a name but no numbers after it.
    bad_row.insert(bad_row.find("/RP2P"), "/RD9\n");
    const Case cases[] = {
        {no_mosaic, 0, KV_ERR_TIMING_KEY_MISSING, false},
        {bad_row, 0, KV_ERR_TIMING_KEY, true},
        {good, static_cast<int>(kKvPatternRam + 64), KV_ERR_WRITE, true},
    };
    for (const Case& c : cases) {
        // The cases share one camera, so the flag, the log and the injected failures are all
        // cleared first; otherwise one case's result could pass for the next one's.
        camera->bHardwareInitialised = 0;
        clear_log();
        device().fail.clear();
        if (c.fail_address) device().fail[c.fail_address] = KV_ERR_WRITE;
        // kv_InitHardware takes a writable buffer, so each run gets its own copy.
        std::string text = c.text;
        EXPECT_EQ(kv_InitHardware(h, camera, text.data()), c.result);
        EXPECT_EQ(camera->bHardwareInitialised, 0);
        const auto q = qlets();
        // The first register write holds the TG, so only a count above one shows that the AFE was
        // reached.
        EXPECT_EQ(q.size() > 1, c.afe_written);
        if (!c.afe_written) {
            EXPECT_TRUE(kvfake::writes().empty());
        }
    }
}

TEST_F(KvCamera, DeviceOperationsWriteTheirRegisters) {
    bring_up();
    // Two distinctive values: the trigger must keep the 28 while it pulses bit 0x40, writing 92
    // and then 28, and the default gain row must send 77.
    camera->kv.dwKvControl = 28;
    camera->iDefGain = 77;
    struct Case {
        const char* name;
        // A plain function pointer: operations with just these two parameters go in directly, and
        // captureless lambdas supply the extra arguments of the others.
        int (*call)(_DEVICE*, _CAMERA*);
        std::vector<kbfake::QletWrite> writes;
    };
    // Extension 1000 takes volts in 16.16 fixed point and writes 17 steps a volt: 5 V gives 85 and
    // 10 V gives 170. 16 V would be 272, so it is held at 255. The 1001 row has to come after the
    // default gain row, because it replaces the 77 with 90.
    const Case cases[] = {
        {"LED", [](_DEVICE* d, _CAMERA* c) { return kv_SetLED(d, c, 0x5A, static_cast<LED>(0)); }, {{kKvLED, 0x5A}}},
        {"reset camera", kv_ResetCamera, {{kKvResetCamera, 0}}},
        {"trigger", kv_PingTrigger, {{kKvControl, 28 | 0x40}, {kKvControl, 28}}},
        {"AFE gain", [](_DEVICE* d, _CAMERA* c) { return kv_afeSetGain(d, c, 0x123); }, {{kKvAfeWrite, 0x12301}}},
        {"default gain", kv_SetDefGain, {{kKvAfeWrite, 77 << 8 | 4}}},
        {"hardware reset", kv_ResetHardware, {{kKvControl, 1}}},
        {"1000: 5 V",
         [](_DEVICE* d, _CAMERA* c) { return kv_SetExtention(d, c, 1000, 0x00050000); },
         {{kKvSubstrate, 85}}},
        {"1000: 10 V",
         [](_DEVICE* d, _CAMERA* c) { return kv_SetExtention(d, c, 1000, 0x000A0000); },
         {{kKvSubstrate, 170}}},
        {"1000: 16 V",
         [](_DEVICE* d, _CAMERA* c) { return kv_SetExtention(d, c, 1000, 0x00100000); },
         {{kKvSubstrate, 255}}},
        {"1001", [](_DEVICE* d, _CAMERA* c) { return kv_SetExtention(d, c, 1001, 90); }, {{kKvAfeWrite, 90 << 8 | 4}}},
    };
    for (const Case& c : cases) {
        clear_log();
        EXPECT_EQ(c.call(h, camera), 0) << c.name;
        const auto q = qlets();
        // Asserted rather than expected, so the loop below cannot index past the shorter list.
        ASSERT_EQ(q.size(), c.writes.size()) << c.name;
        for (size_t k = 0; k < q.size(); ++k) {
            EXPECT_EQ(q[k].address, c.writes[k].address) << c.name;
            EXPECT_EQ(q[k].value, c.writes[k].value) << c.name;
        }
    }
    EXPECT_EQ(camera->kv.bModeChanged, 1); // the hardware reset
    EXPECT_EQ(camera->iDefGain, 90);
    float lo = 0, hi = 0;
    uint32_t steps = 0, current = 0;
    // The current gain reported is the 90 set through extension 1001.
    EXPECT_EQ(kv_afeGainInfo(h, camera, &lo, &hi, &steps, &current), 0);
    EXPECT_EQ(lo, 6.0f);
    EXPECT_EQ(hi, 42.0f);
    EXPECT_EQ(steps, 1024u);
    EXPECT_EQ(current, 90u);
}

TEST_F(KvCamera, ExtensionCodes) {
    clear_log();
    uint32_t v = 0;
    EXPECT_EQ(kv_SetExtention(h, camera, 1000, 0xFF050000), 0); // the top byte is not part of the voltage
    EXPECT_FLOAT_EQ(camera->VSUB, 5.0f);
    EXPECT_EQ(kv_GetExtention(h, camera, 1000, &v), 0);
    EXPECT_EQ(v, 0x00050000u);
    // A profile may hold any voltage: the answer stays inside the 24 bits.
    camera->VSUB = 1000.0f;
    EXPECT_EQ(kv_GetExtention(h, camera, 1000, &v), 0);
    EXPECT_EQ(v, 0xFFFFFFu);
    camera->VSUB = -3.0f;
    EXPECT_EQ(kv_GetExtention(h, camera, 1000, &v), 0);
    EXPECT_EQ(v, 0u);
    camera->iDefGain = 64;
    EXPECT_EQ(kv_GetExtention(h, camera, 1001, &v), 0);
    EXPECT_EQ(v, 64u);
    // Codes between the supported ones and just outside them are refused for both setting and
    // reading.
    for (uint32_t code : {1002u, 1005u, 1006u, 999u, 1008u}) {
        EXPECT_EQ(kv_SetExtention(h, camera, code, 1), KV_ERR_INVALID_ARG) << code;
        EXPECT_EQ(kv_GetExtention(h, camera, code, &v), KV_ERR_INVALID_ARG) << code;
    }
    // 1007 can be read, as shown below, but not set.
    EXPECT_EQ(kv_SetExtention(h, camera, 1007, 1), KV_ERR_INVALID_ARG);

    // Raw words: 1003/1004 write the top byte to the low 24 bits' address; reads come back whole.
    clear_log();
    // The word 0x5A123456 splits into the address 0x123456 and the byte 0x5A, which goes out first
    // in a four-byte block padded with zeros.
    EXPECT_EQ(kv_SetExtention(h, camera, 1003, 0x5A123456), 0);
    EXPECT_EQ(kv_SetExtention(h, camera, 1004, 0x01ABCDEF), 0);
    {
        std::lock_guard hold(kbfake::device_lock());
        ASSERT_EQ(device().writes.size(), 2u);
        EXPECT_EQ(device().writes[0].address, 0x123456u);
        EXPECT_EQ(device().writes[0].data, (std::vector<uint8_t>{0x5A, 0, 0, 0}));
        EXPECT_EQ(device().writes[1].address, 0xABCDEFu);
        EXPECT_EQ(device().writes[1].data, (std::vector<uint8_t>{0x01, 0, 0, 0}));
    }
    device().blocks[0x00C0FE] = {1, 2, 3, 4};
    device().blocks[kKvExtension1007] = {0x78, 0x56, 0x34, 0x12};
    // For a read, v carries the address in and the word out. The bytes are little-endian: 1, 2, 3,
    // 4 come back as 0x04030201.
    v = 0x00C0FE;
    EXPECT_EQ(kv_GetExtention(h, camera, 1003, &v), 0);
    EXPECT_EQ(v, 0x04030201u);
    // 1007 reads its own fixed address, so the 0 passed in does not choose where it reads.
    v = 0;
    EXPECT_EQ(kv_GetExtention(h, camera, 1007, &v), 0);
    EXPECT_EQ(v, 0x12345678u);
    // A failed device read must come back as its own error code.
    device().fail[0x00BEEF] = KV_ERR_READ;
    v = 0x00BEEF;
    EXPECT_EQ(kv_GetExtention(h, camera, 1004, &v), KV_ERR_READ);
}

TEST_F(KvCamera, ProfileLinesRoundTripThroughTheProfileReader) {
    bring_up();
    char text[512] = "";
    ASSERT_EQ(kv_CreateProfile(h, camera, text), 0);
    EXPECT_STREQ(text, "-DefGain=100\n-THa=2.987990e-02\n-THb=-2.677612e+02\n-VSUB=0.0\n");

    // Every value in the profile is changed first, so the matches below can only come from parsing
    // the text.
    camera->iDefGain = 7;
    camera->THa = camera->THb = 0;
    camera->VSUB = 9.5f;
    // Drops the writes of the bring-up, leaving only those that parsing the profile causes.
    clear_log();
    ASSERT_EQ(kvParseProfile(handle, text), 0);
    EXPECT_EQ(camera->iDefGain, 100);
    EXPECT_FLOAT_EQ(camera->THa, 0.0298799f);
    EXPECT_FLOAT_EQ(camera->THb, -267.7612f);
    EXPECT_FLOAT_EQ(camera->VSUB, 0.0f);
    // InitHardware without a text (the TG held), then the default gain; the voltage is not written.
    const auto q = qlets();
    bool held = false, gain = false;
    for (const auto& w : q) {
        held = held || (w.address == kKvControl && w.value == 1);
        // 100 << 8 | 4 is the profile's gain, 100, sent to AFE register 4.
        gain = gain || (w.address == kKvAfeWrite && w.value == (100u << 8 | 4));
        EXPECT_NE(w.address, kKvSubstrate);
    }
    EXPECT_TRUE(held);
    EXPECT_TRUE(gain);
    EXPECT_TRUE(kvfake::writes().empty()); // no pattern load without a text
}

// Compares the table's entries with the kv functions, then calls a few entries to check their
// answers where there is no frame or the operation is not supported.
TEST_F(KvCamera, TableHoldsTheKvOperationsOverKb) {
    const CameraFtbl& t = *family_table(h);
    EXPECT_EQ(t.LoadTG, kv_LoadTG);
    EXPECT_EQ(t.InitHardware, kv_InitHardware);
    EXPECT_EQ(t.SetMode, kv_SetMode);
    EXPECT_EQ(t.GetModeSkipping, kv_GetModeSkipping);
    EXPECT_EQ(t.SetDefGain, kv_SetDefGain);
    EXPECT_EQ(t.DarkSideInfo, kv_DarkSideInfo);
    // A null frame is answered with an error code.
    EXPECT_EQ(t.DarkSideInfo(h, camera, nullptr), KV_ERR_NO_FRAME);
    EXPECT_EQ(t.WorkerThread, kv_WorkerThread);
    EXPECT_EQ(t.UpdateFrameBuffer, kv_UpdateFrameBuffer);
    EXPECT_EQ(t.UpdateBayerFrameBuffer, kv_UpdateBayerFrameBuffer);
    EXPECT_EQ(t.UpdateFrameBufferShading, kv_UpdateFrameBufferShading);
    EXPECT_EQ(t.ProcessFrame, kv_ProcessFrame);
    EXPECT_EQ(t.RetrieveBitmapAdv, kv_RetrieveBitmapAdv);
    EXPECT_EQ(t.RetrieveFrameBayerEx, kv_RetrieveFrameBayerEx);
    EXPECT_EQ(t.GetRawPixelEx, kv_GetRawPixelEx);
    EXPECT_EQ(t.GetFieldInfo, kv_GetFieldInfo);
    // kb's entries of slots 19, 38 and 59 would read kv records as kb ones.
    KVMODEX modex{};
    EXPECT_EQ(t.GetCurrentModeDescriptorEx(h, camera, &modex), KV_ERR_NOT_SUPPORTED);
    uint32_t seconds = 0, micros = 0;
    EXPECT_EQ(t.GetTimestamp(h, camera, &seconds, &micros), KV_ERR_NOT_SUPPORTED);
    KVGETBITMAP bitmap{};
    KVGETBITMAPOPT options{};
    EXPECT_EQ(t.RetrieveBitmapDn(h, camera, &bitmap, &options, nullptr), KV_ERR_NO_FRAME) << "the kv bitmap";
    EXPECT_EQ(bitmap.pData, nullptr);
    EXPECT_EQ(t.ParseProfileNFFS, nullptr);
    EXPECT_NE(t.GetModeEx, nullptr); // kb's
    uint32_t sx = 0, sy = 0;
    // Starts at 1, so the 0 expected below proves that the call wrote it. Mode 9 is accepted and
    // mode 10 refused, which pins the upper limit of the mode number.
    int differs = 1;
    EXPECT_EQ(t.GetModeSkipping(h, camera, 9, &sx, &sy, &differs), 0);
    EXPECT_EQ(sx, 1u);
    EXPECT_EQ(differs, 0);
    EXPECT_EQ(t.GetModeSkipping(h, camera, 10, &sx, &sy, &differs), KV_ERR_INVALID_ARG);
}

} // namespace
