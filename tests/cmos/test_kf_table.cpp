// The kf and kh family tables (the kb table with the listed overrides) and the payload descrambler table.
#include <algorithm>
#include <iterator>
#include <set>

#include "ccd/families.h"
#include "cmos/kf_lfsr.h"
#include "cmos/kf_process.h"
#include "kf_fixture.h"

namespace kftest {
namespace {

using Slot = void*;

// Treats the table as an array of pointers and copies one entry out by index, so entries of
// different function types can be compared in one loop.
Slot slot_of(const CameraFtbl& t, size_t index) {
    Slot s;
    memcpy(&s, reinterpret_cast<const char*>(&t) + index * sizeof(void*), sizeof s);
    return s;
}

// Brings a function pointer to the same untyped form that slot_of returns.
template <typename F> Slot fn(F f) {
    return reinterpret_cast<Slot>(f);
}

// The kf overrides by slot; nullptr: the entry is cleared.
std::map<size_t, Slot> kf_overrides(const CameraFtbl& kf) {
// Turns a member's byte offset into its index among the pointers, which is the map's key.
#define SLOT(name) offsetof(CameraFtbl, name) / sizeof(void*)
    return {
        {SLOT(LoadTG), fn(kf_LoadTG)},
        {SLOT(CreateProfile), nullptr},
        {SLOT(ParseCCDparams), fn(kf_ParseCCDparams)},
        {SLOT(InitHardware), fn(kf_InitHardware)},
        {SLOT(SetLED), fn(kf_SetLED)},
        {SLOT(PingTrigger), fn(kf_PingTrigger)},
        {SLOT(ResetCamera), fn(kf_ResetCamera)},
        {SLOT(DarkSideInfo), fn(kf_DarkSideInfo)},
        {SLOT(SetExtention), fn(kf_SetExtention)},
        {SLOT(GetExtention), fn(kf_GetExtention)},
        {SLOT(GetExtentionDouble), fn(kf_GetExtentionDouble)},
        {SLOT(SetMode), fn(kf_SetMode)},
        {SLOT(SetExposure), fn(kf_SetExposure)},
        {SLOT(SetModeEx), fn(kf_SetModeEx)},
        {SLOT(IsReady), fn(kf_IsReady)},
        {SLOT(UpdateFrameBuffer), fn(kf_UpdateFrameBuffer)},
        {SLOT(UpdateBayerFrameBuffer), fn(kf_UpdateBayerFrameBuffer)},
        {SLOT(ProcessFrame), fn(kf_ProcessFrame)},
        {SLOT(GetTemperatureEx), fn(kf_GetTemperatureEx)},
        {SLOT(ParseProfile), nullptr},
        {SLOT(ParseProfileNFFS), nullptr},
        {SLOT(ParseBadPixelsListNFFS), fn(kf_ParseBadPixelsListNFFS)},
        {SLOT(CorrectBadPixels), slot_of(kf, SLOT(CorrectBadPixels))}, // a forwarder, checked below
        {SLOT(CreateBadPixelsList), fn(kf_CreateBadPixelsList)},
        {SLOT(U12_16), fn(kf_U12_16)},
        {SLOT(GetFactoryInfo), fn(kf_GetFactoryInfo)},
        {SLOT(UpdateFrameBufferShading), fn(kf_UpdateFrameBufferShading)},
        {SLOT(ReadReg), fn(kf_ReadReg)},
        {SLOT(SetGPIO), fn(kf_SetGPIO)},
        {SLOT(GetGPIO), fn(kf_GetGPIO)},
        {SLOT(SaveBadPixelsList), fn(kf_SaveBadPixelsList)},
        {SLOT(GetMaxBPLSize), fn(kf_GetMaxBPLSize)},
        {SLOT(SetAcquisitionBufferSize), nullptr},
        {SLOT(WorkerThread), fn(kf_WorkerThread)},
        {SLOT(BusSpeedThread), fn(kf_BusSpeedThread)},
    };
#undef SLOT
}

using KfTable = KfCamera;

TEST_F(KfTable, KfTableIsTheKbTableWithItsOverrides) {
    open(kKf9pColour);
    // The table is filled in place, so each state is copied before the next init call replaces it.
    // Clearing it in between keeps kf entries from passing as kb ones.
    const CameraFtbl kf = *table;
    *table = CameraFtbl{};
    ASSERT_EQ(kb_InitFtbl(h, camera), 0);
    const CameraFtbl kb = *table;
    const std::map<size_t, Slot> overrides = kf_overrides(kf);
    // A slot listed twice would silently collapse into one map entry; the fixed count catches
    // that, and also an override added or dropped in the list.
    EXPECT_EQ(overrides.size(), 35u);
    for (size_t i = 0; i < sizeof(CameraFtbl) / sizeof(void*); ++i) {
        SCOPED_TRACE(i);
        auto it = overrides.find(i);
        // A listed slot must hold its override, and any other must equal the kb entry, so a change
        // outside the list fails here with its index.
        EXPECT_EQ(slot_of(kf, i), it != overrides.end() ? it->second : slot_of(kb, i));
    }
    // The expected value of this slot was taken from the kf table itself, so the loop above proves
    // nothing about it. It is checked by differing from kb and by giving the same result as the kf
    // function for the same arguments.
    EXPECT_NE(kf.CorrectBadPixels, kb.CorrectBadPixels);
    EXPECT_EQ(kf.CorrectBadPixels(h, nullptr), kf_CorrectBadPixels(h, nullptr)) << "forwards to the kf correction";
}

// The kh table is the kf table with the kh merges, and extension handlers that refuse the flips (no sensor reads
// out mirrored behind a kh camera) and hand every other code to the kf ones.
TEST_F(KfTable, KhTableChangesTheTwoMergesAndRefusesTheFlips) {
    // The camera is opened as a kh one here, and the kf table is then built over the same device
    // for comparison.
    open(kKf9pColour, 3, true);
    const CameraFtbl kh = *table;
    *table = CameraFtbl{};
    ASSERT_EQ(kf_InitFtbl(h, camera), 0);
    const CameraFtbl kf = *table;
    EXPECT_EQ(kh.UpdateFrameBuffer, kh_UpdateFrameBuffer);
    EXPECT_EQ(kh.UpdateBayerFrameBuffer, kh_UpdateBayerFrameBuffer);
    EXPECT_EQ(kh.UpdateFrameBufferShading, kf_UpdateFrameBufferShading) << "the kf shading merge stays";
    // The four slots that may differ. The loop below skips them and demands equality everywhere
    // else, so a new kh override has to be added here.
    const size_t changed[] = {offsetof(CameraFtbl, UpdateFrameBuffer) / sizeof(void*),
                              offsetof(CameraFtbl, UpdateBayerFrameBuffer) / sizeof(void*),
                              offsetof(CameraFtbl, SetExtention) / sizeof(void*),
                              offsetof(CameraFtbl, GetExtention) / sizeof(void*)};
    for (size_t i = 0; i < sizeof(CameraFtbl) / sizeof(void*); ++i)
        if (std::find(std::begin(changed), std::end(changed), i) == std::end(changed)) {
            EXPECT_EQ(slot_of(kh, i), slot_of(kf, i)) << i;
        }
    // Both directions are refused for the flip codes, and the refused reads leave v at 77.
    uint32_t v = 77;
    for (uint32_t code : {1013u, 1014u}) {
        EXPECT_EQ(kh.SetExtention(h, camera, code, 1), KV_ERR_INVALID_ARG) << code;
        EXPECT_EQ(kh.GetExtention(h, camera, code, &v), KV_ERR_INVALID_ARG) << code;
    }
    EXPECT_EQ(v, 77u);
    // A depth set through the kh handler reads back as 10, which shows that other codes are passed
    // on.
    EXPECT_EQ(kh.SetExtention(h, camera, 1005, 10), 0);
    ASSERT_EQ(kh.GetExtention(h, camera, 1005, &v), 0);
    EXPECT_EQ(v, 10u) << "the kf handlers";
}

TEST(KfLfsr, SeedThenTheShiftRuleAndNoWordRepeats) {
    // From zero the shift rule would produce zeros for ever, and the payload would not be
    // scrambled at all.
    EXPECT_NE(kLfsrSeed, 0);
    EXPECT_EQ(LFSR[0], kLfsrSeed);
    std::set<uint16_t> seen;
    for (int i = 0; i < kLfsrWords; ++i) {
        if (i > 0) {
            const uint16_t p = LFSR[i - 1];
            // The new low bit is the XOR of bits 15, 14, 12 and 3 of the previous word. For 0x0008
            // only bit 3 is set, so the bit is 1 and the next word is 0x0011; the cast drops what
            // is shifted out at the top.
            const unsigned bit = ((p >> 15) ^ (p >> 14) ^ (p >> 12) ^ (p >> 3)) & 1u;
            EXPECT_EQ(LFSR[i], static_cast<uint16_t>(p << 1 | bit)) << i;
        }
        seen.insert(LFSR[i]);
    }
    // A repeated word would make the set smaller than the table.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kLfsrWords));
    // The taps give the longest sequence: the seed comes back after 65535 steps, not before.
    uint16_t w = kLfsrSeed;
    // 65535 is the number of nonzero 16-bit states, so a full period visits each of them once. The
    // bound in the loop ends it even if the seed never returns; period is then 65536 and the check
    // fails.
    int period = 0;
    do {
        w = lfsr_next(w);
        ++period;
    } while (w != kLfsrSeed && period <= 65535);
    EXPECT_EQ(period, 65535);
}

} // namespace
} // namespace kftest
