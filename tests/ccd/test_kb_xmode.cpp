// kb mode requests: the request list, the request builder and the mode operations of the table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "ccd/kb_mode_fixture.h"
#include "support/mutex_holder.h"
#include "support/virtual_clock.h"

namespace {

using tqtest::virtual_now;
using tqtest::VirtualTime;

using kbfake::device;
using kbmodes::KbModes;
using kbmodes::signalled;

// Has the two-argument shape of calloc and stands in for a heap that has run out. Passing null to
// xm_set_allocator brings the normal one back.
void* failing_allocator(size_t, size_t) {
    return nullptr;
}

using tqtest::MutexHolder;

TEST(KbModeList, RemoveFromEmptyAndInsertIntoOne) {
    // The list functions get a bare zeroed record, without the fixture, since the test looks at
    // nothing but the list head and nXModes.
    auto* camera = static_cast<_CAMERA*>(calloc(1, sizeof(_CAMERA)));
    tXMODE* head = nullptr;
    camera->nXModes = 2;
    EXPECT_EQ(xmRem(camera, &head), nullptr);
    EXPECT_EQ(camera->nXModes, 1u) << "a nonzero count is lowered even on an empty list";
    camera->nXModes = 0;
    EXPECT_EQ(xmRem(camera, &head), nullptr);
    // A count of zero must stay there; lowering it would wrap the unsigned value.
    EXPECT_EQ(camera->nXModes, 0u);

    tXMODE* first = xmInsR(camera, &head);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(head, first);
    // A single request forms a ring by pointing at itself both ways.
    EXPECT_EQ(first->pNext, first);
    EXPECT_EQ(first->pPrev, first);
    tXMODE* second = xmInsL(camera, &head);
    ASSERT_NE(second, nullptr);
    // Inserting on the left of the head puts the request at the end of the ring, which is how the
    // queue keeps its order of arrival.
    EXPECT_EQ(head, first) << "the head stays";
    EXPECT_EQ(first->pNext, second);
    EXPECT_EQ(first->pPrev, second);
    EXPECT_EQ(second->pNext, first);
    EXPECT_EQ(second->pPrev, first);
    EXPECT_EQ(camera->nXModes, 2u);
    tXMODE* third = xmInsR(camera, &head); // directly after the head
    EXPECT_EQ(first->pNext, third);
    EXPECT_EQ(third->pNext, second);
    // The result is the request that now follows in the ring, not the old head: third, then
    // second, and null once the last one has gone. Three calls bring the count from 3 to 0.
    EXPECT_EQ(xmRem(camera, &head), third);
    EXPECT_EQ(xmRem(camera, &head), second);
    EXPECT_EQ(xmRem(camera, &head), nullptr);
    EXPECT_EQ(camera->nXModes, 0u);
    free(camera);
}

using KbSetMode = KbModes;

TEST_F(KbSetMode, FreeRunReplacesTheQueueAndAPhaseOverwritesTheHead) {
    // A nonzero trigger phase together with the append flag makes SetMode add to the queue; the
    // test then takes each of them away in turn.
    camera->dwTrigPhase = 1;
    camera->bAppendRequest = 1;
    ASSERT_EQ(kb::SetMode(h, camera, 100, 0, 0, 0, 0, 0), 0);
    ASSERT_EQ(kb::SetMode(h, camera, 200, 1, 0, 0, 0, 0), 0);
    EXPECT_EQ(queued(), 2);
    EXPECT_EQ(camera->nXModes, 2u);
    EXPECT_EQ(camera->lastSetMode, 2u);
    EXPECT_EQ(head()->dwExposure, 100u);
    EXPECT_EQ(head()->pNext->dwExposure, 200u);
    // Requests queued one after the other carry consecutive sequence numbers.
    EXPECT_EQ(head()->iSeq + 1, head()->pNext->iSeq);

    // Phase set, no append: the head request is filled again in place.
    camera->bAppendRequest = 0;
    // Keeps the address, so the check after the next request can tell a refill in place from a new
    // allocation.
    tXMODE* const first = head();
    ASSERT_EQ(kb::SetMode(h, camera, 300, 2, 0, 0, 0, 0), 0);
    EXPECT_EQ(head(), first);
    EXPECT_EQ(queued(), 2);
    EXPECT_EQ(first->dwExposure, 300u);
    EXPECT_EQ(first->dwModeIndex, 2u);
    EXPECT_EQ(camera->lastSetMode, 3u) << "still counted";

    // Free run: the pending requests are replaced by the new one.
    camera->dwTrigPhase = 0;
    ASSERT_EQ(kb::SetMode(h, camera, 400, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(queued(), 1);
    EXPECT_EQ(camera->nXModes, 1u);
    // The count starts again with the replaced queue, so it is 1 and not 4.
    EXPECT_EQ(camera->lastSetMode, 1u);
    EXPECT_EQ(head()->dwExposure, 400u);
    EXPECT_EQ(camera->dwModeIndex, 0u);
    EXPECT_EQ(camera->dwExposure, 400u);
    EXPECT_EQ(head()->bModeChanged, 1u) << "the mode differs from the one selected before";
}

TEST_F(KbSetMode, RegionLinesAndTotals) {
    KBMODE& m = camera->modes[0];
    m.dwCy = 1236;
    m.minCy = 32;
    struct Case {
        uint32_t x, y, width, height;
        // The first pair is the region as asked for, the second the lines actually read, which are
        // widened to an even start and an even count.
        uint32_t roi_y, roi_height, out_y, out_lines;
    } cases[] = {
        {0, 0, 0, 0, 0, 1236, 0, 1236},        // no height: the whole mode
        {0, 0, 16, 0, 0, 1236, 0, 1236},       // width without height: the same
        {0, 101, 16, 33, 101, 33, 100, 34},    // 33 lines read as 34, odd offset rounded down
        {0, 6, 16, 40, 6, 40, 6, 40},          //
        {0, 1203, 16, 33, 1203, 33, 1202, 34}, // the line pair kept inside the mode
        {0, 0, 16, 1236, 0, 1236, 0, 1236},    // the whole height
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.y << " " << c.height);
        ASSERT_EQ(kb::SetMode(h, camera, 50, 0, c.x, c.y, c.width, c.height), 0);
        const tXMODE& r = *head();
        EXPECT_EQ(r.dwRoiY, c.roi_y);
        EXPECT_EQ(r.dwRoiHeight, c.roi_height);
        EXPECT_EQ(r.dwOutY, c.out_y);
        EXPECT_EQ(r.dwOutLines, c.out_lines);
        EXPECT_EQ(r.dwOutX, 0u);
        // A zero size takes the mode's own width, which is 16 as well, so the same value holds for
        // all the rows.
        EXPECT_EQ(r.dwOutWidth, 16u);
        // Vorigin 4, MinGap 2 above VgapB 1; the field holds VblackT 2 + VgapT 1 + lines + VgapB 1.
        EXPECT_EQ(r.dwTotalLines, 4 + c.out_lines + 2);
        // For the 34 lines of the third row this gives 4 + 34 + 2 = 40 total lines and 2 + 1 + 34
        // + 1 = 38 field lines.
        EXPECT_EQ(r.dwFieldLines, 2 + 1 + c.out_lines + 1);
        // The camera remembers the region as the caller gave it, unrounded and with a zero height
        // left at zero.
        EXPECT_EQ(camera->dwRegion[1], c.y);
        EXPECT_EQ(camera->dwRegion[3], c.height);
    }
    // Two fields: the field's lines rounded up.
    ASSERT_EQ(kb::SetMode(h, camera, 50, 1, 0, 0, 0, 0), 0);
    EXPECT_EQ(head()->dwFieldLines, 6u); // (2 + 1 + 8 + 1) / 2
}

TEST_F(KbSetMode, RequestCarriesGainColumnTriggerAndSettings) {
    KBMODE& m = camera->modes[1];
    m.Gain[2] = 12.0;
    m.Vsub[2] = 20.0; // above MaxVsub 14
    m.Clamp[2] = 70.0;
    m.MULT[2] = 70000;
    m.Vsub[1] = 1.0; // below MinVsub 6
    // Picks the column of the record's gain, Vsub, clamp and multiplier arrays that the request
    // takes.
    camera->dwGainColumn = 2;
    camera->dGainValue = 1.5;
    camera->iTriggerMode = 3;
    camera->iNegativeEdge = 1;
    camera->iFlashMode = 1;
    camera->bAfeTrack = 1;
    camera->dwOutBits = 10;
    camera->iSetMode = 41;
    ASSERT_EQ(kb::SetMode(h, camera, 2500, 1, 0, 0, 0, 0), 0);
    const tXMODE& r = *head();
    // The camera's gain value is added to the column's gain: 12.0 + 1.5.
    EXPECT_EQ(r.dGain, 13.5);
    EXPECT_EQ(r.dVsub, 14.0);
    EXPECT_EQ(r.dClamp, 70.0);
    // Larger than 16 bits can hold, so this also shows the multiplier is carried at full width.
    EXPECT_EQ(r.dwMult, 70000);
    // The exposure is given in microseconds and also kept in seconds: 2500 becomes 0.0025.
    EXPECT_EQ(r.dExposure, 0.0025);
    EXPECT_EQ(r.dwExposure, 2500u);
    EXPECT_EQ(r.dwTriggerMode, 3u);
    EXPECT_EQ(r.bTriggerNeg, 1u);
    EXPECT_EQ(r.dwFlashMode, 1u);
    EXPECT_EQ(r.bAfeTrack, 1u);
    EXPECT_EQ(r.dwBitDepth, 10u);
    EXPECT_EQ(r.dwEffBitDepth, 10u);
    // Ten output bits still travel as 16-bit words on the bus.
    EXPECT_EQ(r.dwBusBitDepth, 16u);
    // The request takes the counter's value and the counter then moves on, so 41 is used and 42 is
    // left for the next.
    EXPECT_EQ(r.iSeq, 41);
    EXPECT_EQ(camera->iSetMode, 42);
    // The request holds its own copy of the mode record, so it is compared byte for byte and not
    // by address.
    EXPECT_EQ(memcmp(&r.mode, &camera->modes[1], sizeof(KBMODE)), 0);
    EXPECT_EQ(camera->Horigin, camera->modes[1].Horigin);
    EXPECT_EQ(camera->Vorigin, camera->modes[1].Vorigin);
    camera->dwGainColumn = 1;
    ASSERT_EQ(kb::SetMode(h, camera, 2500, 1, 0, 0, 0, 0), 0);
    // The limits work in both directions: 20 was lowered to 14 above, and 1 is raised to 6 here.
    EXPECT_EQ(head()->dVsub, 6.0);
}

TEST_F(KbSetMode, EventsAreResetAndTheStatusThreadWoken) {
    ResetEvent(local->status_wake); // the camera's own, made with its record (no status thread runs here)
    // Both events are set first, so that finding them reset can only be the work of SetMode.
    SetEvent(local->new_mode);
    SetEvent(local->set_mode_complete);
    ASSERT_EQ(kb::SetMode(h, camera, 50, 0, 0, 0, 0, 0), 0);
    EXPECT_FALSE(signalled(local->set_mode_complete));
    EXPECT_FALSE(signalled(local->new_mode));
    EXPECT_TRUE(signalled(local->status_wake));
}

// Everything a refused request must leave as it was.
struct Snapshot {
    // The head is compared by address, together with the count beside it, so a request that was
    // added, removed or replaced shows up.
    tXMODE* head;
    uint32_t count, last, mode, exposure;
    int32_t seq, changed;
    uint32_t trig[3], flush, append;
    float timing[4];
    // Whether set_mode_complete is signalled. The tests of invalid requests set it beforehand, so
    // a refused request that had already reset the event would be noticed.
    bool applied;
    explicit Snapshot(const _CAMERA* c, const CameraLocal* l)
        : head(l->mode_list), count(c->nXModes), last(c->lastSetMode), mode(c->dwModeIndex), exposure(c->dwExposure),
          seq(c->iSetMode), changed(c->bModeChanged), trig{c->dwTrigPhase, c->dwTrigRepeat, c->dwTrigTag},
          flush(c->bFlushQueue),
          append(c->bAppendRequest), timing{c->modeTiming[0], c->modeTiming[1], c->modeTiming[2], c->modeTiming[3]},
          applied(signalled(l->set_mode_complete)) {}
    // The timing values are compared as bytes, which asks for the identical floats and not merely
    // equal ones.
    bool operator==(const Snapshot& o) const {
        return head == o.head && count == o.count && last == o.last && mode == o.mode && exposure == o.exposure &&
               seq == o.seq && changed == o.changed && memcmp(trig, o.trig, sizeof trig) == 0 && flush == o.flush &&
               append == o.append && memcmp(timing, o.timing, sizeof timing) == 0 && applied == o.applied;
    }
};

TEST_F(KbSetMode, InvalidRequestsAnswer11AndChangeNothing) {
    // A valid request first, so there is a queued head, a selected mode and a counter that a
    // refusal could damage.
    ASSERT_EQ(kb::SetMode(h, camera, 50, 1, 0, 0, 0, 0), 0);
    SetEvent(local->set_mode_complete);
    camera->iTriggerMode = 1; // the table entry would otherwise touch the trigger words first
    auto sequence = [&](const char* name) -> KBSEQ& {
        for (int i = 0; i < camera->nSeq; ++i)
            if (strcmp(camera->Seq[i].name, name) == 0) return camera->Seq[i];
        // A reference must be returned even when the name is not found; this spare entry lets the
        // test record the failure and go on.
        static KBSEQ none;
        ADD_FAILURE() << name;
        return none;
    };
    struct Case {
        const char* what;
        uint32_t mode, height;
        // Damages one field of the record before the call; null when the arguments or a sequence
        // are at fault instead. The lambdas capture nothing and so convert to a plain function
        // pointer.
        void (*spoil)(_CAMERA*);
        const char* sequence = nullptr; // spoilt by renaming it (missing) or by zero ticks
        bool zero_ticks = false;
    } cases[] = {
        {"mode beyond ModeCnt", 3, 0, nullptr},
        {"height 1", 0, 1, nullptr},
        {"height 31", 0, 31, nullptr},
        {"no fields", 0, 0, [](_CAMERA* c) { c->modes[0].dwFields = 0; }},
        {"four fields", 0, 0, [](_CAMERA* c) { c->modes[0].dwFields = 4; }},
        {"HW_BinX 0", 0, 0, [](_CAMERA* c) { c->modes[0].HW_BinX = 0; }},
        {"HW_BinY 0", 0, 0, [](_CAMERA* c) { c->modes[0].HW_BinY = 0; }},
        {"TG_Freq 0", 0, 0, [](_CAMERA* c) { c->modes[0].TG_Freq = 0; }},
        {"TG_Freq negative", 0, 0, [](_CAMERA* c) { c->modes[0].TG_Freq = -1e6; }},
        {"HSSEL -1", 0, 0, [](_CAMERA* c) { c->modes[0].HSSEL = -1; }},
        {"HSSEL 32", 0, 0, [](_CAMERA* c) { c->modes[0].HSSEL = 32; }},
        {"FSEL 32", 0, 0, [](_CAMERA* c) { c->modes[0].FSEL = 32; }},
        {"CH_REV 3", 0, 0, [](_CAMERA* c) { c->modes[0].CH_REV = 3; }},
        {"CH_REV -1", 0, 0, [](_CAMERA* c) { c->modes[0].CH_REV = -1; }},
        {"no H1US", 0, 0, nullptr, "H1US"},
        {"H10US of 0 ticks", 0, 0, nullptr, "H10US", true},
        {"no SWP1", 0, 0, nullptr, "SWP1"},
        {"no RD", 0, 0, nullptr, "RD1"},
        {"RD of 0 ticks", 0, 0, nullptr, "RD1", true},
        {"no RP0", 0, 0, nullptr, "RP0"},
        {"two fields without RP1", 1, 0, nullptr, "RP1"},
        {"three fields with an RP2 of 0 ticks", 2, 0, nullptr, "RP2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Saved before the damage and put back at the end of the pass, so a row is refused for its
        // own reason and not for one left by an earlier row.
        const KBMODE saved = camera->modes[c.mode];
        KBSEQ saved_seq{};
        if (c.spoil) c.spoil(camera);
        if (c.sequence) {
            KBSEQ& s = sequence(c.sequence);
            saved_seq = s;
            if (c.zero_ticks)
                s.ticks = 0;
            else
                s.name[0] = 'x';
        }
        // Taken after the damage, so that the comparison covers what the calls do and not what the
        // test did.
        const Snapshot before(camera, local);
        tqtest::CaptureStderr quiet;
        EXPECT_EQ(kb::SetMode(h, camera, 70, c.mode, 0, 0, 16, c.height), 11);
        // The same request goes through the inner builder and both table entries, since the table
        // entries touch camera state of their own before building.
        EXPECT_EQ(kb_SetMode(h, camera, 70, c.mode, nullptr, 0, 0, 16, c.height), 11);
        // The record asks for 50 packets, selector 4 and the sequence flag, so taking over even a
        // part of it would show in the checks below.
        SETMODE ex{3, 56, 70, c.mode, 0, 0, 16, c.height, 1, 1, 1, 0, 50, 4, 0, 0, 1};
        EXPECT_EQ(kb_SetModeEx(h, camera, &ex), 11);
        EXPECT_TRUE(Snapshot(camera, local) == before);
        EXPECT_EQ(camera->iPPTB, 100) << "nothing of the record is taken";
        EXPECT_EQ(camera->bSequence, 0u);
        EXPECT_TRUE(device().writes.empty());
        // The row with mode 3 damages no record, so there is nothing to put back.
        if (c.mode < 3) camera->modes[c.mode] = saved;
        // A renamed sequence has to be looked up under its changed name: H1US became x1US. With
        // zero ticks the name is unchanged.
        if (c.sequence) sequence(c.zero_ticks ? c.sequence : (std::string("x") + (c.sequence + 1)).c_str()) = saved_seq;
    }
    // Guards the table itself: if a pass had not restored its damage, this valid request would be
    // refused.
    EXPECT_EQ(kb::SetMode(h, camera, 70, 0, 0, 0, 0, 0), 0) << "everything restored";
}

TEST_F(KbSetMode, RegionOutsideTheModeOrThe16BitWordsIsRefusedAndChangesNothing) {
    ASSERT_EQ(kb::SetMode(h, camera, 50, 1, 0, 0, 0, 0), 0);
    SetEvent(local->set_mode_complete);
    camera->iTriggerMode = 1;
    camera->modes[0].dwCy = 1236; // room for the 32 lines a region needs at least
    const uint32_t cx = camera->modes[0].dwCx, cy = camera->modes[0].dwCy;
    struct Case {
        const char* what;
        uint32_t x, y, width, height;
    } cases[] = {
        {"all ones", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
        {"x at the mode's width", cx, 0, 16, 40},
        {"y at the mode's height", 0, cy, 16, 40},
        {"width above 16 bits", 0, 0, 0x10000, 40},
        {"height above 16 bits", 0, 0, 16, 0x10000},
        {"wider than the mode", 0, 0, cx + 4, 40},
        {"taller than the mode", 0, 0, 16, cy + 2},
        {"x plus width past the mode", 4, 0, cx, 40},
        {"y plus height past the mode", 0, cy - 38, 16, 40},
        {"an offset with the whole mode", 0, 2, 0, 0},
        {"an offset that wraps the sum", 0xFFFFFFFC, 0, 16, 40},
    };
    // The sums need care at the 32-bit limit: 0xFFFFFFFC + 16 wraps to 12, which would look like a
    // region inside the mode. A zero size means the whole mode, so with it even an offset of 2
    // runs past the edge.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Snapshot before(camera, local);
        tqtest::CaptureStderr quiet;
        EXPECT_EQ(kb::SetMode(h, camera, 70, 0, c.x, c.y, c.width, c.height), 11);
        EXPECT_EQ(kb_SetMode(h, camera, 70, 0, nullptr, c.x, c.y, c.width, c.height), 11);
        SETMODE ex{3, 56, 70, 0, c.x, c.y, c.width, c.height, 1, 1, 1, 0, 50, 4, 0, 0, 1};
        EXPECT_EQ(kb_SetModeEx(h, camera, &ex), 11);
        EXPECT_TRUE(Snapshot(camera, local) == before);
        EXPECT_TRUE(device().writes.empty());
    }
    EXPECT_EQ(kb::SetMode(h, camera, 70, 0, 0, 0, cx, cy), 0) << "the whole mode";
    // The largest regions that still fit: 4 + (cx - 4) equals cx, and (cy - 40) + 40 equals cy.
    EXPECT_EQ(kb::SetMode(h, camera, 70, 0, 4, cy - 40, cx - 4, 40), 0) << "a region touching two edges";
}

TEST_F(KbSetMode, AllocationFailureAnswers15AndChangesNothing) {
    const Snapshot before(camera, local);
    xm_set_allocator(failing_allocator);
    tqtest::CaptureStderr quiet;
    EXPECT_EQ(kb::SetMode(h, camera, 50, 0, 0, 0, 0, 0), 15);
    // The allocation must come before the camera's words change, otherwise a failure would leave
    // them describing a request that is not queued.
    EXPECT_TRUE(Snapshot(camera, local) == before);
    EXPECT_EQ(head(), nullptr);
    // Overwriting the head in place needs no memory.
    xm_set_allocator(nullptr);
    ASSERT_EQ(kb::SetMode(h, camera, 50, 0, 0, 0, 0, 0), 0);
    // A trigger phase without the append flag selects the refill of the head, the one path that
    // allocates nothing.
    camera->dwTrigPhase = 1;
    xm_set_allocator(failing_allocator);
    EXPECT_EQ(kb::SetMode(h, camera, 60, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(head()->dwExposure, 60u);
    // Appending needs a new entry, so the same failing allocator now matters, and the one queued
    // request stays as it was.
    camera->bAppendRequest = 1;
    EXPECT_EQ(kb::SetMode(h, camera, 70, 0, 0, 0, 0, 0), 15);
    EXPECT_EQ(queued(), 1);
}

TEST_F(KbSetMode, ProgramBeyond128StepsAnswers11AndQueuesNothing) {
    oversize();
    const Snapshot before(camera, local);
    tqtest::CaptureStderr quiet;
    EXPECT_EQ(kb::SetMode(h, camera, 50, 2, 0, 0, 0, 0), 11);
    // The program is first built into twPreview, where the step counter stops at the limit and the
    // overflow is flagged. The refusal follows from that, before the queue is touched.
    EXPECT_EQ(camera->twPreview.bOverflow, 1u);
    EXPECT_EQ(camera->twPreview.pc, kTGMaxSteps);
    EXPECT_TRUE(Snapshot(camera, local) == before);
}

using KbSetModeOp = KbModes;

// In trigger mode one kb_SetMode call queues a pair: an armed pre-load with zero exposure, then
// the shot with the caller's exposure. The test walks from the first pair to its replacement and
// back to free run.
TEST_F(KbSetModeOp, TriggeredRequestQueuesTheArmedPreLoadFirst) {
    camera->iTriggerMode = 1;
    ASSERT_EQ(kb_SetMode(h, camera, 500, 0, nullptr, 0, 0, 0, 0), 0);
    ASSERT_EQ(queued(), 2);
    const tXMODE& armed = *head();
    const tXMODE& shot = *head()->pNext;
    EXPECT_EQ(armed.dwExposure, 0u);
    // The pre-load takes no number from the counter, so the shot behind it gets 0 and the counter
    // ends at 1.
    EXPECT_EQ(armed.iSeq, -1);
    EXPECT_EQ(armed.bArm, 1u);
    EXPECT_EQ(armed.dwTrigPhase, 3u);
    EXPECT_EQ(armed.dwTrigRepeat, 1u);
    EXPECT_EQ(armed.dwTrigTag, 0u);
    EXPECT_EQ(shot.dwExposure, 500u);
    EXPECT_EQ(shot.iSeq, 0);
    EXPECT_EQ(shot.bArm, 0u);
    EXPECT_EQ(shot.dwTrigPhase, 1u);
    EXPECT_EQ(shot.dwTrigTag, 1u);
    EXPECT_EQ(shot.bSkipOldReadout, 0u) << "DoCCCD 1 reads the old frame";
    EXPECT_EQ(camera->iSetMode, 1);
    EXPECT_EQ(camera->lastSetMode, 2u);

    // Again: the pre-load flushes both and the pair is queued anew; without DoCCCD the triggered
    // request leaves out the old frame's readout.
    camera->bDoCCCD = 0;
    ASSERT_EQ(kb_SetMode(h, camera, 600, 0, nullptr, 0, 0, 0, 0), 0);
    ASSERT_EQ(queued(), 2);
    EXPECT_EQ(head()->pNext->dwExposure, 600u);
    EXPECT_EQ(head()->pNext->bSkipOldReadout, 1u);
    // Two again and not four, as the flush restarts the count for the new pair.
    EXPECT_EQ(camera->lastSetMode, 2u);

    // Back to free run: the repeating pair is flushed and the request restarts the generator.
    camera->iTriggerMode = 0;
    // Cleared so that the 1 found in the request below comes from leaving trigger mode; the mode
    // number itself stays 0.
    camera->bModeChanged = 0;
    ASSERT_EQ(kb_SetMode(h, camera, 700, 0, nullptr, 0, 0, 0, 0), 0);
    ASSERT_EQ(queued(), 1);
    EXPECT_EQ(head()->dwTrigRepeat, 0u);
    EXPECT_EQ(head()->bModeChanged, 1u);
    EXPECT_EQ(camera->bFlushQueue, 0u);
    EXPECT_EQ(camera->lastSetMode, 1u);
}

TEST_F(KbSetModeOp, StepFlagsFollowTheGpioMode) {
    struct Case {
        uint32_t gpio;
        // The expected step flags for the new and old frame, first of the armed request and then
        // of the shot. GPIO mode 5, for example, sets 0x800 everywhere except in the armed
        // request's new-frame flags.
        uint32_t armed_new, armed_old, shot_new, shot_old;
    } cases[] = {
        {3, 0x800, 0, 0, 0},     {4, 0x800, 0, 0, 0},     {5, 0, 0x800, 0x800, 0x800},
        {6, 0x800, 0x800, 0, 0}, {7, 0, 0, 0x800, 0x800}, {0, 0x800, 0, 0, 0},
    };
    camera->iTriggerMode = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gpio);
        camera->GPIOMode[0] = c.gpio;
        ASSERT_EQ(kb_SetMode(h, camera, 500, 0, nullptr, 0, 0, 0, 0), 0);
        // Each pass flushes the pair of the one before, so the queue stays at two.
        ASSERT_EQ(queued(), 2);
        EXPECT_EQ(head()->dwStepFlagsNew, c.armed_new);
        EXPECT_EQ(head()->dwStepFlagsOld, c.armed_old);
        EXPECT_EQ(head()->pNext->dwStepFlagsNew, c.shot_new);
        EXPECT_EQ(head()->pNext->dwStepFlagsOld, c.shot_old);
    }
    camera->iTriggerMode = 0;
    ASSERT_EQ(kb_SetMode(h, camera, 500, 0, nullptr, 0, 0, 0, 0), 0);
    EXPECT_EQ(head()->dwStepFlagsNew | head()->dwStepFlagsOld, 0u) << "free run clears both";
}

TEST_F(KbSetModeOp, ModeMutexHeldElsewhereTimesOutAfter5Seconds) {
    // The waits run on the virtual clock, so the two 5-second timeouts do not cost real time.
    VirtualTime vt;
    // The mutex has to be held by another thread, because its owner could take it again without
    // waiting.
    MutexHolder holder(local->mode_mutex, 1000);
    const uint32_t timeouts = camera->dwLoadTGTimeout;
    const uint64_t t0 = virtual_now();
    tqtest::CaptureStderr err;
    EXPECT_EQ(kb_SetMode(h, camera, 50, 0, nullptr, 0, 0, 0, 0), 10);
    SETMODE ex{0, 48, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 50, 0, 0, 0, 0};
    EXPECT_EQ(kb_SetModeEx(h, camera, &ex), 10);
    // Both entries count their timeout, so the counter goes up by two.
    EXPECT_EQ(camera->dwLoadTGTimeout, timeouts + 2);
    // The virtual clock counts microseconds: two waits of 5000 ms each.
    EXPECT_GE(virtual_now() - t0, 2 * 5000 * 1000ull);
    EXPECT_EQ(head(), nullptr);
    EXPECT_NE(err.text().find("kv77api: LoadTG dwLoadTGTimeout\r\n"), std::string::npos);
}

using KbSetModeEx = KbModes;

TEST_F(KbSetModeEx, PacketsPerTransferWithinFiveToHundred) {
    struct Case {
        uint32_t pptb;
        // A value out of range is ignored, not moved to the nearest limit: 4 leaves the old 100
        // and does not become 5.
        int32_t kept;
    } cases[] = {{4, 100}, {101, 100}, {5, 5}, {100, 100}, {50, 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pptb);
        camera->iPPTB = 100;
        SETMODE r{0, 48, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, c.pptb, 0, 0, 0, 0};
        ASSERT_EQ(kb_SetModeEx(h, camera, &r), 0);
        EXPECT_EQ(camera->iPPTB, c.kept);
    }
}

// The selector is written when the version is at least 1, the size at least 52, the selector at
// most 31 and no acquisition is running. Among the refused rows each breaks one of these
// conditions.
TEST_F(KbSetModeEx, ChunkSelectorOnlyWithVersion1Size52AndNoAcquisition) {
    struct Case {
        uint16_t version, size, selector;
        int32_t running;
        bool written;
    } cases[] = {
        {0, 56, 20, 0, false}, {1, 48, 20, 0, false}, {1, 52, 20, 0, true},
        {3, 56, 31, 0, true},  {1, 52, 32, 0, false}, {1, 52, 20, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.version << " " << c.size << " " << c.selector << " " << c.running);
        device() = kbfake::Device{};
        device().qlets[0x48BC] = 5200;
        camera->dwIsoChunkSel = 184;
        camera->iChunk = 3072;
        camera->bAcquisitionRunning = c.running;
        SETMODE r{c.version, c.size, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 50, c.selector, 0, 0, 0};
        ASSERT_EQ(kb_SetModeEx(h, camera, &r), 0);
        if (c.written) {
            // The register takes the selector times 8 in one byte: 31 gives 248, while 32 would
            // give 256 and no longer fit.
            EXPECT_EQ(device().writes_to(0xFF003C), (std::vector<std::vector<uint8_t>>{{uint8_t(c.selector * 8)}}));
            EXPECT_EQ(camera->dwIsoChunkSel, c.selector * 8);
            EXPECT_EQ(camera->iChunk, 5200);
            // The payload follows the newly read chunk size, 5200 - 16 = 5184.
            EXPECT_EQ(camera->iPayload, 5184);
        } else {
            EXPECT_TRUE(device().writes_to(0xFF003C).empty());
            EXPECT_EQ(camera->dwIsoChunkSel, 184);
            EXPECT_EQ(camera->iChunk, 3072);
        }
    }
    camera->bAcquisitionRunning = 0;
    camera->iChunk = 3072;
    camera->iPayload = 3056;
}

TEST_F(KbSetModeEx, FailingSelectorWriteQueuesNothingAndFreesTheMutex) {
    device().fail[0xFF003C] = 3;
    SETMODE r{1, 52, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 50, 10, 0, 0, 0};
    EXPECT_EQ(kb_SetModeEx(h, camera, &r), 3);
    EXPECT_EQ(head(), nullptr);
    bool free_elsewhere = false;
    // Tried from a second thread, because the calling thread could take a mutex it still owned and
    // the test would not see that it was held.
    std::thread([&] {
        free_elsewhere = WaitForSingleObject(local->mode_mutex, 0) == WAIT_OBJECT_0;
        // Released by the thread that took it; a mutex whose owner ends without releasing it is
        // left abandoned.
        if (free_elsewhere) ReleaseMutex(local->mode_mutex);
    }).join();
    EXPECT_TRUE(free_elsewhere);
    device().fail.clear();
    // Now the selector write succeeds and the read of the chunk size after it fails. The status is
    // passed on and nothing is queued here either.
    device().fail[0x48BC] = 2; // the chunk size that follows
    EXPECT_EQ(kb_SetModeEx(h, camera, &r), 2);
    EXPECT_EQ(head(), nullptr);
}

TEST_F(KbSetModeEx, RecordWordsAndTriggerPhase) {
    // Free run, version 2: skip and arm from the record, flush word 16 bits.
    SETMODE r{2, 56, 80, 1, 0, 0, 0, 0, 7, 3, 0x1234, 0x10001, 50, 0, 1, 1, 0};
    ASSERT_EQ(kb_SetModeEx(h, camera, &r), 0);
    // The record's dwTrigger0, dwRequest and dwTrigger1 words become the repeat count, phase and
    // tag.
    EXPECT_EQ(camera->dwTrigRepeat, 7u);
    EXPECT_EQ(camera->dwTrigPhase, 3u);
    EXPECT_EQ(camera->dwTrigTag, 0x1234u);
    EXPECT_EQ(head()->bSkipOldReadout, 1u);
    EXPECT_EQ(head()->bArm, 1u);
    EXPECT_EQ(head()->dwExposure, 80u);
    EXPECT_EQ(camera->bAppendRequest, 1u);
    EXPECT_EQ(camera->bFlushQueue, 0u) << "cleared once used";

    // Triggered, an armed record below version 2: exposure 0, arm 1, sequence number -1.
    camera->iTriggerMode = 1;
    // The caller's exposure of 80 is overruled, because phase 3 in trigger mode marks an armed
    // pre-load.
    SETMODE armed{1, 52, 80, 0, 0, 0, 0, 0, 1, 3, 0, 1, 50, 0, 0, 0, 0};
    ASSERT_EQ(kb_SetModeEx(h, camera, &armed), 0);
    ASSERT_EQ(queued(), 1) << "the flush word empties the list first";
    EXPECT_EQ(head()->dwExposure, 0u);
    EXPECT_EQ(head()->bArm, 1u);
    EXPECT_EQ(head()->bSkipOldReadout, 0u);
    EXPECT_EQ(head()->iSeq, -1);
    EXPECT_EQ(head()->dwStepFlagsNew, 0x800u);
    // Phase 1 with a zero flush word, so this request joins the armed one instead of replacing it.
    SETMODE shot{1, 52, 90, 0, 0, 0, 0, 0, 1, 1, 1, 0, 50, 0, 0, 0, 0};
    ASSERT_EQ(kb_SetModeEx(h, camera, &shot), 0);
    ASSERT_EQ(queued(), 2);
    EXPECT_EQ(head()->pNext->dwExposure, 90u);
    // Below version 2 the record has no skip and arm words, so both are derived from the trigger
    // phase: the shot skips the old readout and the armed request does not.
    EXPECT_EQ(head()->pNext->bSkipOldReadout, 1u);
    EXPECT_EQ(head()->pNext->bArm, 0u);
    EXPECT_EQ(head()->pNext->iSeq, 0);
}

TEST_F(KbSetModeEx, Version3SetsTheSequenceFlagAndLoadTGThenUploadsNothing) {
    SETMODE r{3, 56, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 50, 0, 0, 0, 1};
    ASSERT_EQ(kb_SetModeEx(h, camera, &r), 0);
    EXPECT_EQ(camera->bSequence, 1u);
    ASSERT_NE(head(), nullptr);
    // Empties the device log, so that an entry found afterwards must come from kb_LoadTG.
    device() = kbfake::Device{};
    EXPECT_EQ(kb_LoadTG(h, camera), 0);
    EXPECT_TRUE(device().log.empty()) << "not even the status block";
    // The request is still queued: with the sequence flag set, kb_LoadTG returns success without
    // taking it.
    EXPECT_NE(head(), nullptr);
    // Version 3 but two bytes short of the sequence word. The zero it carries there must not clear
    // the flag that is already set.
    SETMODE short_record{3, 54, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 50, 0, 0, 0, 0};
    ASSERT_EQ(kb_SetModeEx(h, camera, &short_record), 0);
    EXPECT_EQ(camera->bSequence, 1u) << "a record below 56 bytes has no sequence word";
    SETMODE cleared{3, 56, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 50, 0, 0, 0, 0};
    ASSERT_EQ(kb_SetModeEx(h, camera, &cleared), 0);
    EXPECT_EQ(camera->bSequence, 0u);
}

TEST_F(KbSetModeEx, GetModeExHonoursVersionAndSize) {
    camera->iTriggerMode = 0;
    camera->modes[1].dwCy = 36; // room for 32 lines at row 4
    SETMODE set{2, 56, 1234, 1, 2, 4, 12, 32, 5, 6, 7, 1, 60, 12, 1, 1, 0};
    ASSERT_EQ(kb_SetModeEx(h, camera, &set), 0);
    camera->dwTrigRepeat = 5; // as the record left them
    // Has bits above the lower 16, so the check below can tell that the record gets 2 and not the
    // whole word.
    camera->bFlushQueue = 0x10002;
    struct Case {
        uint16_t version, size;
        // Which optional words the record should receive. The version and the size both have to
        // allow a word: version 2 with 52 bytes still gets no branch words.
        bool selector, branch, sequence;
    } cases[] = {{0, 56, false, false, false},
                 {1, 52, true, false, false},
                 {2, 52, true, false, false},
                 {2, 56, true, true, false},
                 {3, 56, true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.version << " " << c.size);
        SETMODE r;
        // Filled with a pattern, so a word the call leaves alone can be recognised by its 0xEEEE.
        memset(&r, 0xEE, sizeof r);
        r.wVersion = c.version;
        r.wSize = c.size;
        ASSERT_EQ(kb_GetModeEx(h, camera, &r), 0);
        EXPECT_EQ(r.dwExposure, 1234u);
        EXPECT_EQ(r.dwMode, 1u);
        EXPECT_EQ(r.dwOffsetX, 2u);
        EXPECT_EQ(r.dwOffsetY, 4u);
        EXPECT_EQ(r.dwWidth, 12u);
        EXPECT_EQ(r.dwHeight, 32u);
        EXPECT_EQ(r.dwTrigger0, 5u);
        EXPECT_EQ(r.dwRequest, 6u);
        EXPECT_EQ(r.dwTrigger1, 7u);
        EXPECT_EQ(r.dwFlush, 0xEEEE0002u) << "16 bits; the two bytes after it untouched";
        EXPECT_EQ(r.dwPPTB, 60u);
        // The caller gets back 12 as it was set, although the camera keeps the selector multiplied
        // by 8.
        EXPECT_EQ(r.wChunkSel, c.selector ? 12 : 0xEEEE);
        EXPECT_EQ(r.wBranch0, c.branch ? 1 : 0xEEEE);
        EXPECT_EQ(r.wBranch1, c.branch ? 1 : 0xEEEE);
        EXPECT_EQ(r.wSequence, c.sequence ? 0 : 0xEEEE);
    }
    // An alternate record is reported by its listed number.
    camera->modes[4].dwRDO = 0x10;
    // Record 4 lies past the three listed modes; less the mode count it is 4 - 3 = 1, the number
    // reported.
    camera->dwModeIndex = 4;
    SETMODE r{};
    r.wSize = 48;
    ASSERT_EQ(kb_GetModeEx(h, camera, &r), 0);
    EXPECT_EQ(r.dwMode, 1u);
}

TEST_F(KbModes, IsSetModeCompleteWaits100Ms) {
    VirtualTime vt;
    ResetEvent(local->set_mode_complete);
    const uint64_t t0 = virtual_now();
    // An event that is not signalled gives 0 after the full wait, so a caller can poll again; once
    // it is set the answer is 1.
    EXPECT_EQ(kb_IsSetModeComplete(h, camera), 0);
    EXPECT_GE(virtual_now() - t0, 100 * 1000ull);
    SetEvent(local->set_mode_complete);
    EXPECT_EQ(kb_IsSetModeComplete(h, camera), 1);
}

} // namespace
