// The kj test-pattern source: the ramp, the pacing period, family 3's patterns kept from buffer creation, and
// the mode copy taken from the pending or the last applied request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "ccd/kb_frame_fixture.h"
#include "ccd/kb_mode.h"
#include "ccd/kj.h"

namespace {

using kbframes::KbFrames;
using kbframes::plain_mode;

// Drives the kj functions directly on a 64 by 16 field. A test applies a mode to the ring, builds
// a frame header, lets kj_CheckFieldBuffer prepare a slot, then has kj_U12_16 draw the ramp. The
// slots start null and are kept between calls, so a test can see what a reused buffer retains.
class Kj : public KbFrames {
  protected:
    void SetUp() override {
        KbFrames::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so it is checked here
        // before camera is used.
        if (HasFatalFailure()) return;
        for (tXMODE& slot : camera->XModeRing)
            slot.iSeq = -1;
        camera->Hfield = 64;
        camera->Vfield = 16;
        camera->dwOutBits = 12;
        ASSERT_EQ(kj_InitFtbl(h, camera), 0);
        EXPECT_EQ(family_table(h)->U12_16, kj_U12_16);
        EXPECT_EQ(family_table(h)->WorkerThread, kj_WorkerThread);
    }
    void TearDown() override {
        for (FLD*& f : slots)
            free(f);
        KbFrames::TearDown();
    }
    // Applies a request as the upload does: into the next ring slot.
    void apply(const tXMODE& x) {
        tXMODE& entry = camera->XModeRing[camera->iXModeRing & 0xFF];
        entry = x;
        // Set after the copy, which would otherwise bring in the caller's iSeq.
        entry.iSeq = 0;
        camera->iXModeRing = (camera->iXModeRing + 1) & 0xFF;
    }
    IH header(int32_t frame) const {
        IH h{};
        h.iFrame = frame;
        // The sample width is read from dwOutBits here, so a test changes dwOutBits before it
        // builds the header.
        h.byFlags = static_cast<uint8_t>(camera->dwOutBits | kIHFirstOfTransfer);
        return h;
    }
    std::vector<uint32_t> pattern(FLD* f, size_t n, bool bytes = false) const {
        std::vector<uint32_t> out;
        for (size_t i = 0; i < n; ++i)
            out.push_back(bytes ? reinterpret_cast<const uint8_t*>(f->data)[i] : f->data[i]);
        return out;
    }
    FLD* slots[4] = {};
};

TEST_F(Kj, TheRampStartsAtTheFrameNumberAndSkipsTheAllOnesValue) {
    tXMODE x = plain_mode(8, 2);
    apply(x);
    camera->dwOutBits = 10;
    for (int32_t frame : {1021, 2045}) {
        IH h = header(frame);
        ASSERT_EQ(kj_CheckFieldBuffer(camera, slots[0], &h), 0);
        EXPECT_EQ(slots[0]->frameNumber, frame);
        EXPECT_EQ(slots[0]->dwPixelFormat, 10u);
        EXPECT_EQ(kj_U12_16(camera, slots[0], &h), 0);
        // At 10 bits, 2045 & 1023 is 1021, so both frames give one ramp. After 1022 it goes on at
        // 1, leaving out 1023 and also 0.
        EXPECT_EQ(pattern(slots[0], 16),
                  (std::vector<uint32_t>{1021, 1022, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}))
            << frame;
    }
    camera->dwOutBits = 12;
    IH zero = header(0);
    kj_U12_16(camera, slots[0], &zero);
    EXPECT_EQ(pattern(slots[0], 3), (std::vector<uint32_t>{0, 1, 2}));

    x.mode.dwRDO = 0x08; // 8-bit mode: one byte a sample
    apply(x);
    IH eight = header(253);
    ASSERT_EQ(kj_CheckFieldBuffer(camera, slots[0], &eight), 0);
    kj_U12_16(camera, slots[0], &eight);
    // dwOutBits is still 12 here, yet the ramp wraps after 254: the width follows the applied
    // mode.
    EXPECT_EQ(pattern(slots[0], 5, true), (std::vector<uint32_t>{253, 254, 1, 2, 3}));
}

TEST_F(Kj, ThePeriodIsTheExposureInWholeMillisecondsAtLeastTen) {
    EXPECT_EQ(kj_period_ms(0.0025), 10u);
    // 37.9 ms is cut to 37, not rounded to 38.
    EXPECT_EQ(kj_period_ms(0.0379), 37u);
    EXPECT_EQ(kj_period_ms(0.0), 10u);
    EXPECT_EQ(kj_period_ms(-1.0), 10u);
    EXPECT_EQ(kj_period_ms(2.0), 2000u);
}

TEST_F(Kj, FamilyThreeBuffersKeepThePatternWrittenAtTheirCreation) {
    camera->iModelFamily = kFamilyKH;
    apply(plain_mode(8, 2));
    for (int32_t frame = 0; frame < 4; ++frame) {
        IH h = header(frame);
        ASSERT_EQ(kj_CheckFieldBuffer(camera, slots[frame], &h), 0);
    }
    for (int32_t frame = 4; frame < 12; ++frame) {
        FLD*& slot = slots[frame % 4];
        IH h = header(frame);
        ASSERT_EQ(kj_CheckFieldBuffer(camera, slot, &h), 0);
        EXPECT_EQ(slot->frameNumber, frame);
        // kj_U12_16 is not called in this test. Frame 9 reuses slot 1: its frameNumber becomes 9
        // while data[0] stays 1.
        EXPECT_EQ(slot->data[0], frame % 4) << "the ramp of the buffer's first field";
    }
}

TEST_F(Kj, TheModeCopyIsThePendingRequestElseTheLastApplied) {
    IH h = header(5);
    EXPECT_EQ(kj_CheckFieldBuffer(camera, slots[0], &h), 9) << "nothing pending, nothing applied";
    EXPECT_EQ(slots[0], nullptr);
    tXMODE applied = plain_mode(16, 4);
    applied.dwModeIndex = 1;
    apply(applied);
    ASSERT_EQ(kj_CheckFieldBuffer(camera, slots[0], &h), 0);
    EXPECT_EQ(slots[0]->mode.dwModeIndex, 1u);
    tXMODE* pending = xmInsL(camera, &local->mode_list);
    *pending = plain_mode(32, 4);
    // The assignment above overwrote the links, so the sole entry is linked to itself again as a
    // circular list.
    pending->pNext = pending->pPrev = pending;
    pending->dwModeIndex = 2;
    ASSERT_EQ(kj_CheckFieldBuffer(camera, slots[0], &h), 0);
    EXPECT_EQ(slots[0]->mode.dwModeIndex, 2u);
    // Reports 1 although the request is still in the list. The local h is the frame header, hence
    // this->h for the device.
    EXPECT_EQ(kj_IsSetModeComplete(this->h, camera), 1);
}

} // namespace
