// The nb work area's step encoding and its three emitters (plain, exposure cut, PIV cut).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "ccd2/nb.h"

namespace {

// A work area with a few sequences; the clock is 1 Hz so that ticks are seconds and times stay exact.
struct Work {
    std::unique_ptr<tnbTWORK> w = std::make_unique<tnbTWORK>();
    NbClock clock{1.0};
    // The address of SHT, 0x1A5, has different nonzero low digits, so a test can tell which of its
    // bits landed in which word. A run of A lasts 100 s, one of H1US 1 s.
    Work() {
        memset(w.get(), 0, sizeof(tnbTWORK));
        add("H1US", 256, 1);
        add("H10US", 258, 10);
        add("SHT", 0x1A5, 5);
        add("A", 300, 100);
    }
    // Appends without a bounds check and fills no sequence words, as the step tests need just the
    // name, address and ticks.
    void add(const char* name, int addr, int ticks) {
        tnbSEQ& s = w->seq[w->seqCount++];
        strcpy(s.name, name);
        s.addr = addr;
        s.wordCount = 4;
        s.ticks = ticks;
    }
    // The tests read a step's four words so: the low 12 bits of words 0 and 1 are the halves of
    // the end count, with address bits above them; word 2 has the next step in its low 8 bits and
    // flags above; word 3 is the caller's value.
    const uint32_t* step(int i) const { return w->steps[i]; }
};

// The end count 0x2468A splits into 0x68A for word 0 and 0x024 for word 1. A next of -1 means
// falling through, so step 0 names step 1.
TEST(NbSteps, EndCountSpansTwelveBitHalves) {
    Work k;
    EXPECT_EQ(PT1(k.w.get(), k.clock, 0x2468A, "A", 0, -1, 0x1234), 0);
    EXPECT_EQ(k.step(0)[0], 0x68Au);
    EXPECT_EQ(k.step(0)[1], 0x024u);
    EXPECT_EQ(k.step(0)[2], 1u);
    EXPECT_EQ(k.step(0)[3], 0x1234u);
    EXPECT_EQ(k.w->log[0].endCount, 0x2468A);
    EXPECT_DOUBLE_EQ(k.w->elapsed, 0x2468A * 100.0);
}

// A step's address and flags are stored in the step that leads into it, so appending SHT changes
// step 0. Its address 0x1A5 puts 5 above the count in word 0 and 0xA above that in word 1.
TEST(NbSteps, FallThroughCarriesAddressAndFlagsIntoThePreviousStep) {
    Work k;
    PT1(k.w.get(), k.clock, 3, "A", 0, -1, 0);
    PT1(k.w.get(), k.clock, 1, "SHT", 0x31000, -1, 0); // SHT at address 0x1A5
    EXPECT_EQ(k.step(0)[0], 3u | (0x5u << 12));
    EXPECT_EQ(k.step(0)[1], 0xAu << 12) << "address bits 4-7, bit 8 inverted (0 for a valid address)";
    EXPECT_EQ(k.step(0)[2], 1u | 0x31000u);
    // An address of 256 leaves both fields 0.
    PT1(k.w.get(), k.clock, 1, "H1US", 0, -1, 0);
    EXPECT_EQ(k.step(1)[0] & 0xF000u, 0u);
    EXPECT_EQ(k.step(1)[1] & 0x1F000u, 0u);
}

TEST(NbSteps, LoopCopiesOnlyTheEntryBitsOfTheStepBeforeTheTarget) {
    Work k;
    PT1(k.w.get(), k.clock, 1, "H1US", 0x8000, -1, 0); // 0
    PT1(k.w.get(), k.clock, 2, "SHT", 0x800, -1, 0);   // 1: step 0 leads into it
    PT1(k.w.get(), k.clock, 3, "A", 0x4400, -1, 0);    // 2
    // A looping step leads into its target just as the step before the target does, so it needs
    // the same address and flag bits. Those are already in step 0, from where they are copied.
    PT1(k.w.get(), k.clock, 4, "H10US", 0, 1, 0);      // 3: loops back to step 1
    const uint32_t* into = k.step(0);
    EXPECT_EQ(k.step(3)[2] & 0xFFu, 1u);
    EXPECT_EQ(k.step(3)[0] & 0x3F000u, into[0] & 0x3F000u);
    EXPECT_EQ(k.step(3)[1] & 0x3F000u, into[1] & 0x3F000u);
    EXPECT_EQ(k.step(3)[2] & 0x3FF00u, into[2] & 0x3FF00u);
    // The count runs on through the program: 1 + 2 + 3 + 4 = 10. Copying whole words from step 0
    // would have put its count of 1 here.
    EXPECT_EQ(k.step(3)[0] & 0xFFFu, 10u) << "count bits stay the step's own";
    // Appending after a loop leaves the looping step's address and flags untouched.
    const uint32_t before[4] = {k.step(3)[0], k.step(3)[1], k.step(3)[2], k.step(3)[3]};
    // Step 3 goes to step 1 and not to the new step, so the entry bits of the new one must not
    // overwrite it.
    PT1(k.w.get(), k.clock, 1, "SHT", 0x31000, -1, 0);
    EXPECT_EQ(0, memcmp(before, k.step(3), sizeof before));
}

TEST(NbSteps, ClockResetRestartsTheCount) {
    Work k;
    PT1(k.w.get(), k.clock, 7, "A", 0, -1, 0);
    // Without the reset flag the second end count would be 7 + 5 = 12.
    PT1(k.w.get(), k.clock, 5, "A", kNbClockReset, -1, 0);
    EXPECT_EQ(k.w->log[1].endCount, 5);
    EXPECT_EQ(k.step(1)[0] & 0xFFFu, 5u);
}

TEST(NbSteps, NothingAppendedForNoRepeatOrUnknownName) {
    Work k;
    PT1(k.w.get(), k.clock, 1, "A", 0, -1, 0);
    // The return value is the step count, unchanged at 1, and not an error code. A caller that
    // must know whether a step was added has to compare counts.
    EXPECT_EQ(PT1(k.w.get(), k.clock, 0, "A", 0, -1, 0), 1);
    EXPECT_EQ(PT1(k.w.get(), k.clock, 3, "nope", 0, -1, 0), 1);
    EXPECT_EQ(k.w->stepCount, 1);
    EXPECT_DOUBLE_EQ(k.w->getT("nope", 1.0), 1.0);
    EXPECT_EQ(k.w->getTS("a"), -1) << "names compare case-sensitively";
}

TEST(NbSteps, StepsBeyondTheProgramAreRefused) {
    Work k;
    for (int i = 0; i < kNbMaxSteps; ++i)
        ASSERT_EQ(PT1(k.w.get(), k.clock, 1, "H1US", 0, -1, 0), i);
    EXPECT_EQ(k.w->refused, 0);
    EXPECT_EQ(PT1(k.w.get(), k.clock, 1, "H1US", 0, -1, 0), kNbMaxSteps);
    EXPECT_EQ(k.w->stepCount, kNbMaxSteps);
    // A full program drops the step and records that in refused, which stays set until
    // nb_ClearSteps.
    EXPECT_EQ(k.w->refused, 1);
    nb_ClearSteps(k.w.get());
    EXPECT_EQ(k.w->refused, 0);
    EXPECT_EQ(k.w->stepCount, 0);
}

// The cut is counted in runs from the clock reset. For 25 runs cut at 10, PT emits 10 of A, two of
// SHT and the other 15 of A: the shutter is added to the runs and replaces none. A step that ends
// exactly at the cut still gets its shutter, and one that stops short of it stays whole.
TEST(NbSteps, ExposureCutInsertsTheTwoRunShutterStep) {
    struct Case {
        const char* what;
        uint32_t repeat;
        int32_t split_at;
        int steps;
        uint32_t repeats[3];
        const char* names[3];
    };
    const Case cases[] = {
        {"repeat past the cut", 25, 10, 3, {10, 2, 15}, {"A", "SHT", "A"}},
        {"repeat ends at the cut", 10, 10, 2, {10, 2, 0}, {"A", "SHT", ""}},
        {"repeat short of the cut", 10, 30, 1, {10, 0, 0}, {"A", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Work k;
        k.w->splitOn = 1;
        k.w->splitAt = c.split_at;
        // PT returns the index of the last step it wrote, whatever the number of parts.
        const int last = PT(k.w.get(), k.clock, c.repeat, "A", kNbClockReset, 9, 7);
        ASSERT_EQ(k.w->stepCount, c.steps);
        EXPECT_EQ(last, c.steps - 1);
        for (int i = 0; i < c.steps; ++i) {
            EXPECT_EQ(static_cast<uint32_t>(k.w->log[i].repeat), c.repeats[i]) << i;
            EXPECT_STREQ(k.w->log[i].name, c.names[i]) << i;
            EXPECT_EQ(k.step(i)[3], i == 0 ? 7u : 0u) << "only the first part keeps the value";
        }
        EXPECT_EQ(k.step(c.steps - 1)[2] & 0xFFu, 9u) << "the last step carries the caller's next";
        // splitDone is set once the shutter step has been inserted, and stays 0 while the cut has
        // not been reached.
        EXPECT_EQ(k.w->splitDone, c.steps > 1 ? 1 : 0);
    }
}

TEST(NbSteps, PivCutPutsMarkersOnTheGridBeforeEachEvent) {
    Work k;
    const NbPivTimes times{250, 2000, 1000}; // T2 after T3: T3 (SHT) comes first
    // T1 at 250 falls inside the third run of A. Two runs reach 200, 50 runs of H1US fill up to
    // 250, the marker ends at 260, and the three runs left make up the five asked for.
    PV(k.w.get(), k.clock, times, 5, "A", kNbClockReset, -1, 9);
    // 0-500 s of A runs cover T1 only: two runs, 50 H1US to 250, the H10US marker, the rest of A.
    ASSERT_EQ(k.w->stepCount, 4);
    const char* names[] = {"A", "H1US", "H10US", "A"};
    const int repeats[] = {2, 50, 1, 3};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(k.w->log[i].name, names[i]) << i;
        EXPECT_EQ(k.w->log[i].repeat, repeats[i]) << i;
    }
    EXPECT_EQ(k.step(0)[3], 9u);
    EXPECT_EQ(k.step(1)[3], 0u);
    // The low bits name step 2, the marker, and its 0x800 sits in step 1 because that step leads
    // into it.
    EXPECT_EQ(k.step(1)[2], 2u | 0x800u) << "the marker enters with 0x800";
    EXPECT_EQ(k.step(0)[2] & 0x8000u, 0u) << "the clock reset stays on the first step";
    EXPECT_DOUBLE_EQ(k.w->log[2].endTime, 260.0);

    // A later step crossing T3 (1000) then T2 (2000): SHT marker first, then H10US.
    PV(k.w.get(), k.clock, times, 20, "A", 0, -1, 0);
    std::string seen;
    // Starts at 4 to leave out the steps of the first call.
    for (int i = 4; i < k.w->stepCount; ++i)
        seen += std::string(k.w->log[i].name) + " ";
    EXPECT_EQ(seen, "A H1US SHT A H1US H10US A ");
}

TEST(NbSteps, PivCutWithoutAClockAddsNoHugeRepeats) {
    Work k;
    k.clock.hz = 0.0; // every duration 0: no event is crossed, one plain step
    // With runs of no length, the gap to an event has no finite number of runs to fill it, so the
    // five runs must stay one step.
    PV(k.w.get(), k.clock, {1e-3, 2e-3, 3e-3}, 5, "A", 0, -1, 0);
    EXPECT_EQ(k.w->stepCount, 1);
    EXPECT_EQ(k.w->log[0].repeat, 5);
}

} // namespace
