// kb timing-program upload through the fake camera: restart, pending programs and the step RAM
// budget, the trigger input, failures, completion and refused programs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "ccd/kb_mode_fixture.h"
#include "support/virtual_clock.h"

namespace {

using tqtest::virtual_now;
using tqtest::VirtualTime;

using kbfake::device;
using kbmodes::KbModes;
using kbmodes::signalled;

class KbLoadTG : public KbModes {
  protected:
    // Uploads with the fake reporting `pending` programs; answers the result.
    int load(int pending = 0) {
        device().pending = pending;
        return kb_LoadTG(h, camera);
    }
    // Queues the pair of a triggered request.
    void triggered(uint32_t trigger_mode, int32_t negative) {
        camera->iTriggerMode = static_cast<int32_t>(trigger_mode);
        camera->iNegativeEdge = negative;
        ASSERT_EQ(kb_SetMode(h, camera, 500, 0, nullptr, 0, 0, 0, 0), 0);
    }
    std::vector<uint8_t> trigger_bytes() const {
        std::vector<uint8_t> out;
        for (uint8_t b : device().control_bytes())
            if (b != 0x83 && b != 0x03) out.push_back(b);
        return out;
    }
    // The step counts of earlier uploads, which the pending count refers to.
    void forget_history() {
        camera->twLoad.iHist = 0;
        memset(camera->twLoad.dwHist, 0, sizeof camera->twLoad.dwHist);
    }
    int programs() const { return device().block_writes_to(kKbAfeRam, kKbAfeRam + 16 * 128); }
};

TEST_F(KbLoadTG, EmptyListStillReadsTheStatusBlock) {
    EXPECT_EQ(load(3), 0);
    ASSERT_EQ(device().log.size(), 1u);
    EXPECT_EQ(device().log[0].kind, 'r');
    EXPECT_EQ(device().log[0].address, 0xFF0024u);
    EXPECT_EQ(device().log[0].length, 12u);
    EXPECT_EQ(camera->StatusBlock[0], 3) << "kept in the context";
}

TEST_F(KbLoadTG, RestartUploadsFromPositionZeroBetweenTheRestartBytes) {
    camera->bModeChanged = 1;
    ASSERT_EQ(kb::SetMode(h, camera, 50, 0, 0, 0, 0, 0), 0);
    camera->twLoad.iStepPos = 77;
    camera->twLoad.iHist = 5;
    camera->twLoad.dwHist[4] = 200; // would leave no room without the restart
    camera->iXModeRing = 9;
    EXPECT_EQ(load(5), 0);

    const auto controls = device().control_bytes();
    ASSERT_GE(controls.size(), 2u);
    EXPECT_EQ(controls.front(), 0x83) << "line 3 raised: the generator held in reset";
    EXPECT_EQ(controls.back(), 0x03);
    EXPECT_EQ(controls.size(), 2u);
    // The control bytes bracket every other write.
    EXPECT_EQ(device().writes.front().address, kKbControl);
    EXPECT_EQ(device().writes.back().address, kKbControl);

    const tTWORK& tw = camera->twLoad;
    const auto steps = device().steps();
    ASSERT_EQ(static_cast<int>(steps.size()), tw.pc);
    for (int k = 0; k < tw.pc; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(steps[k].position, static_cast<uint32_t>(k));
        EXPECT_EQ(memcmp(steps[k].words, tw.Steps[k], 16), 0);
    }
    EXPECT_EQ(steps.back().words[3] & kStepProgramEnd, kStepProgramEnd);
    EXPECT_EQ(steps.front().words[3] & kStepProgramEnd, 0u);
    // Groups of at most four steps, 8 address units a step.
    for (const auto& w : device().writes)
        if (w.address >= kKbTGRam && w.address < kKbTGRam + 0x800) {
            EXPECT_LE(w.data.size(), 64u);
        }
    EXPECT_EQ(tw.iStepPos, tw.pc);
    EXPECT_EQ(tw.iHist, 1);
    EXPECT_EQ(tw.dwHist[0], tw.pc);

    // The AFE block of the request, in slot 0; the request in ring slot 9.
    const auto slots = device().afe_slots();
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots.begin()->first, 0u);
    EXPECT_EQ(slots.begin()->second[121], 9);
    EXPECT_EQ(camera->iXModeRing, 10u);
    const tXMODE& applied = camera->XModeRing[9];
    EXPECT_EQ(applied.bySlot, 9);
    EXPECT_EQ(applied.dwModeIndex, 0u);
    EXPECT_EQ(applied.dwExposure, 50u);
    EXPECT_EQ(applied.iSeq, camera->iSetMode - 1);
    EXPECT_EQ(head(), nullptr);
    EXPECT_EQ(camera->nXModes, 0u);
    EXPECT_EQ(camera->bModeChanged, 0);
    EXPECT_EQ(camera->lastSetMode, 0u);
    EXPECT_TRUE(signalled(local->set_mode_complete));
    // The value words name the AFE slot in the charge-transfer step.
    bool slot_named = false;
    for (const auto& s : steps)
        slot_named |= (s.words[3] & 0xFFFF) == 0x8000;
    EXPECT_TRUE(slot_named);
}

TEST_F(KbLoadTG, PendingProgramsLimitTheUploads) {
    triggered(1, 0);
    struct Case {
        int pending, uploads;
    } cases[] = {{15, 0}, {14, 1}, {13, 2}};
    uint32_t slot = camera->iXModeRing;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pending);
        device() = kbfake::Device{};
        forget_history();
        EXPECT_EQ(load(c.pending), 0);
        EXPECT_EQ(programs(), c.uploads);
        EXPECT_EQ(camera->iXModeRing, slot + c.uploads);
        slot = camera->iXModeRing;
        EXPECT_EQ(queued(), 2) << "repeating requests stay queued";
    }
    // The pair went out in turn: armed pre-load, then the triggered request.
    EXPECT_EQ(camera->XModeRing[0].dwTrigPhase, 3u);
    EXPECT_EQ(camera->XModeRing[1].dwTrigPhase, 1u);
    EXPECT_EQ(camera->XModeRing[2].dwTrigPhase, 3u);
    EXPECT_EQ(head()->dwTrigPhase, 1u) << "the head moved on";
    EXPECT_EQ(camera->lastSetMode, 0u);
    // With nothing pending the camera is filled up to the step budget.
    device() = kbfake::Device{};
    forget_history();
    EXPECT_EQ(load(0), 0);
    int total = 0;
    for (int i = 0; i < camera->twLoad.iHist; ++i)
        total += camera->twLoad.dwHist[i];
    EXPECT_GT(programs(), 2);
    EXPECT_LT(total, 255);
    EXPECT_EQ(static_cast<int>(device().steps().size()), total);
}

TEST_F(KbLoadTG, ALargeProgramWaitsForRoomInTheStepRam) {
    // Three fields with every dump sequence; the old request's substrate voltage differs, so the
    // frame loop is composed twice.
    camera->modes[2].Vskip = 15;
    camera->Vfield = 33;
    camera->dwModeIndex = 2;
    ASSERT_EQ(kb::SetMode(h, camera, 50, 2, 0, 0, 0, 0), 0);
    ASSERT_EQ(head()->bModeChanged, 0u) << "no restart: the pending programs count";
    head()->bAfeTrack = 1;
    camera->XModeRing[255] = *head();
    camera->XModeRing[255].dVsub += 1.0;
    // Two pending programs of 70 steps: 255 - 140 = 115 entries of room.
    tTWORK& tw = camera->twLoad;
    tw.iHist = 2;
    tw.dwHist[0] = tw.dwHist[1] = 70;
    EXPECT_EQ(load(2), 0);
    const int composed = tw.pc;
    EXPECT_GE(composed, 115);
    EXPECT_LE(composed, kTGMaxSteps);
    EXPECT_EQ(programs(), 0);
    EXPECT_EQ(device().block_writes_to(kKbTGRam, kKbTGRam + 0x800), 0);
    EXPECT_EQ(queued(), 1) << "held back";
    EXPECT_EQ(tw.iAfeSlot, 0) << "its AFE slot given back";
    EXPECT_EQ(camera->iXModeRing, 0u);
    EXPECT_EQ(camera->lastSetMode, 1u);
    // Room for exactly its size: still held (the budget keeps one entry free); one more: it goes.
    tw.dwHist[0] = 255 - composed - tw.dwHist[1];
    EXPECT_EQ(load(2), 0);
    EXPECT_EQ(queued(), 1);
    tw.dwHist[0] -= 1;
    EXPECT_EQ(load(2), 0);
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(static_cast<int>(device().steps().size()), composed);
}

TEST_F(KbLoadTG, TriggerInputIsSetUpOnceForArmedPrograms) {
    struct Case {
        uint32_t mode;
        int32_t negative;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {1, 0, {0x16, 0x84}},
        {1, 1, {0x12, 0x84}},       // polarity changed: sent again
        {4, 1, {0x05, 0x1A, 0x84}}, //
        {2, 1, {0x05, 0x04, 0x1A}}, // any other mode
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.negative);
        triggered(c.mode, c.negative);
        device() = kbfake::Device{};
        forget_history();
        EXPECT_EQ(load(13), 0);
        EXPECT_GE(programs(), 2) << "a new pair restarts the generator: as many as fit";
        EXPECT_EQ(trigger_bytes(), c.bytes);
        // Repeated armed uploads without a change send nothing.
        device() = kbfake::Device{};
        forget_history();
        EXPECT_EQ(load(13), 0);
        EXPECT_EQ(programs(), 2);
        EXPECT_TRUE(trigger_bytes().empty());
    }
    // An armed request in trigger mode 3 (free run with an armed record).
    camera->iTriggerMode = 3;
    SETMODE armed{2, 56, 0, 0, 0, 0, 0, 0, 1, 3, 0, 1, 50, 0, 0, 1, 0};
    ASSERT_EQ(kb_SetModeEx(h, camera, &armed), 0);
    device() = kbfake::Device{};
    forget_history();
    EXPECT_EQ(load(14), 0);
    EXPECT_EQ(trigger_bytes(), (std::vector<uint8_t>{0x04, 0x13}));
    // The bytes decode as the lines and field the camera reads.
    const auto c = kbfake::decode_control(0x13);
    EXPECT_TRUE(c.field);
    EXPECT_EQ(c.index, 0u);
    EXPECT_EQ(c.value, 3u);
    const auto l = kbfake::decode_control(0x84);
    EXPECT_FALSE(l.field);
    EXPECT_EQ(l.line, 4u);
    EXPECT_TRUE(l.level);
}

TEST_F(KbLoadTG, UnreadableStatusAndBusyMutex) {
    ASSERT_EQ(kb::SetMode(h, camera, 50, 0, 0, 0, 0, 0), 0);
    device().fail[kKbStatus] = 2;
    EXPECT_EQ(load(), 2);
    EXPECT_TRUE(device().writes.empty());
    EXPECT_EQ(queued(), 1);
    device().fail.clear();

    VirtualTime vt;
    std::atomic<bool> taken{false}, release{false};
    std::thread holder([&] {
        WaitForSingleObject(local->mode_mutex, 1000);
        taken = true;
        while (!release)
            std::this_thread::yield();
        ReleaseMutex(local->mode_mutex);
    });
    while (!taken)
        std::this_thread::yield();
    const uint32_t timeouts = camera->dwLoadTGTimeout;
    const uint64_t t0 = virtual_now();
    EXPECT_EQ(load(), 10);
    EXPECT_GE(virtual_now() - t0, 5000u);
    EXPECT_EQ(camera->dwLoadTGTimeout, timeouts + 1);
    EXPECT_EQ(queued(), 1);
    release = true;
    holder.join();
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(queued(), 0);
}

TEST_F(KbLoadTG, FailedWritesAreCombinedAndTheProgramCountsAsUploaded) {
    ASSERT_EQ(kb::SetMode(h, camera, 50, 0, 0, 0, 0, 0), 0);
    device().fail[kKbAfeRam] = 1;           // slot 0
    device().fail_nth = {{kKbTGRam, 1, 4}}; // the first step group
    EXPECT_EQ(load(), 1 | 4);
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(camera->iXModeRing, 1u);
    EXPECT_EQ(camera->lastSetMode, 0u);
    EXPECT_GT(device().steps().size(), 0u) << "the other groups went out";
}

TEST_F(KbLoadTG, CompletionIsSignalledWhenTheLastRequestIsUploaded) {
    camera->dwTrigPhase = 1; // two requests queued one after the other
    camera->bAppendRequest = 1;
    ASSERT_EQ(kb::SetMode(h, camera, 50, 0, 0, 0, 0, 0), 0);
    ASSERT_EQ(kb::SetMode(h, camera, 60, 0, 0, 0, 0, 0), 0);
    ASSERT_EQ(camera->lastSetMode, 2u);
    EXPECT_EQ(load(14), 0);
    EXPECT_EQ(camera->lastSetMode, 1u);
    EXPECT_FALSE(signalled(local->set_mode_complete));
    {
        VirtualTime vt;
        EXPECT_EQ(kvIsSetModeComplete(handle), 0);
    }
    EXPECT_EQ(load(14), 0);
    EXPECT_EQ(camera->lastSetMode, 0u);
    EXPECT_TRUE(signalled(local->set_mode_complete));
    EXPECT_EQ(kvIsSetModeComplete(handle), 1);
}

TEST_F(KbLoadTG, ProgramBeyond128StepsIsDroppedAndCountedAsDone) {
    // A request the list accepted, which with its old request no longer composes: a direct node.
    ASSERT_EQ(kb::SetMode(h, camera, 50, 2, 0, 0, 0, 0), 0);
    oversize(head());
    // A second, ordinary request behind it.
    tXMODE* next = xmInsL(camera, &local->mode_list);
    ASSERT_NE(next, nullptr);
    const tXMODE* first = head();
    memcpy(reinterpret_cast<char*>(next) + offsetof(tXMODE, dwTrigRepeat),
           reinterpret_cast<const char*>(first) + offsetof(tXMODE, dwTrigRepeat),
           sizeof(tXMODE) - offsetof(tXMODE, dwTrigRepeat));
    next->mode = camera->modes[0];
    next->dwModeIndex = 0;
    next->bModeChanged = 0;
    next->dExposure = 50e-6;
    camera->lastSetMode = 2;
    camera->iXModeRing = 4;
    tqtest::CaptureStderr err;
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(camera->lastSetMode, 0u);
    EXPECT_TRUE(signalled(local->set_mode_complete));
    // Only the ordinary request went out, in slot 4, as a restart (the dropped one carried it).
    EXPECT_EQ(programs(), 1);
    EXPECT_EQ(camera->iXModeRing, 5u);
    EXPECT_EQ(camera->XModeRing[4].dwModeIndex, 0u);
    EXPECT_EQ(device().control_bytes(), (std::vector<uint8_t>{0x83, 0x03}));
    EXPECT_EQ(device().steps().front().position, 0u);
}

TEST_F(KbLoadTG, DroppedRestartWithNothingBehindItRestartsTheNextRequest) {
    ASSERT_EQ(kb::SetMode(h, camera, 50, 2, 0, 0, 0, 0), 0);
    oversize(head());
    camera->iXModeRing = 4;
    tqtest::CaptureStderr err;
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(programs(), 0);
    EXPECT_EQ(device().steps().size(), 0u);
    EXPECT_EQ(camera->iXModeRing, 4u);
    EXPECT_EQ(camera->XModeRing[4].iSeq, -1) << "the slot is not in use";
    EXPECT_EQ(camera->bModeChanged, 1);
}

} // namespace
