// nb bring-up, mode requests and TG upload through the fake camera: settings and packet geometry, the
// TG bring-up writes, the request pair of the triggered modes, the step budget, the restart order,
// trigger arming, a failed write resent after a restart, and a step run split at the ring's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ccd/kb_fake_device.h"
#include "ccd2/families.h"
#include "ccd2/l814_text.h"
#include "ccd2/nb.h"
#include "core/context.h"

namespace {

using kbfake::device;

// Virtual time in microseconds, which moves only when code sleeps. It is atomic because the mutex
// test runs a second thread that may use the clock as well.
std::atomic<uint64_t> g_now_us{1'000'000};
uint64_t virtual_now() {
    return g_now_us.load();
}
// Returns at once and moves the clock forward instead, so a timeout runs out without any real
// waiting.
void virtual_sleep(uint32_t ms) {
    g_now_us += ms * 1000ull;
}
const PlatformClock kVirtualClock{virtual_now, virtual_sleep};

using nbtest::l814;

// Replaces the first match only. If the pattern is absent the text comes back unchanged and
// without an error, so the pattern must match the timing text character for character, spaces
// included.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Adds the nb operations to the fake camera fixture. Nothing is initialised in SetUp: a test calls
// init() to read a text and queue mode 0, then load() to send what is queued.
class NbCamera : public kbfake::KbCamera {
  protected:
    void SetUp() override {
        // The base fixture has to run first, because it provides the handle and camera that
        // nb_InitFtbl works on.
        KbCamera::SetUp();
        ASSERT_EQ(nb_InitFtbl(h, camera), 0);
        local = camera_local(h);
    }
    // Takes the text by value, so nb_InitHardware gets a buffer of its own that lives until the
    // call returns.
    int init(std::string text) { return nb_InitHardware(h, camera, text.data()); }
    int load() { return nb_LoadTG(h, camera); }
    // A reference to the live upload state, so tests can preset ring positions and program lengths
    // as well as read them.
    tnbTWORK& up() { return nb_state(camera)->work[kNbUpload]; }
    int control_index(uint8_t byte, size_t from = 0) const {
        const auto bytes = device().control_bytes();
        for (size_t i = from; i < bytes.size(); ++i)
            if (bytes[i] == byte) return static_cast<int>(i);
        return -1;
    }
    CameraLocal* local = nullptr;
};

TEST_F(NbCamera, TableTakesNbOperationsOverKl) {
    CameraFtbl* t = family_table(h);
    EXPECT_EQ(t->LoadTG, nb_LoadTG);
    EXPECT_EQ(t->InitHardware, nb_InitHardware);
    EXPECT_EQ(t->SetMode, nb_SetMode);
}

TEST_F(NbCamera, ChunkSelectorGivesThePacketGeometry) {
    // With selector 27 the chunk is 27 * 144 + 1312 = 5200 bytes and the payload 16 less, 5184.
    // The bandwidth is 5184 * 8000 = 41472000, and the byte sent to the device is 27 << 3 = 0xD8.
    ASSERT_EQ(init(replaced(l814(), "-dwIsoChunkSel = 0", "-dwIsoChunkSel = 27")), 0);
    EXPECT_EQ(camera->iChunk, 5200);
    EXPECT_EQ(camera->iPayload, 5184);
    EXPECT_EQ(nb_state(camera)->linkBandwidth, 41472000);
    const auto chunk = device().writes_to(0xFF003C);
    ASSERT_EQ(chunk.size(), 1u);
    EXPECT_EQ(chunk[0], std::vector<uint8_t>{0xD8});
    EXPECT_EQ(camera->bHardwareInitialised, 1);
    EXPECT_EQ(camera->bTimingText, 1);

    struct Case {
        uint32_t code;
        int32_t selector;
    };
    // A higher bus code gives a lower selector, and so a smaller chunk.
    for (const Case& c : {Case{3, 29}, Case{20, 28}, Case{63, 24}})
        EXPECT_EQ(nb_ChunkFromBusCode(c.code), c.selector) << c.code;
}

TEST_F(NbCamera, AutomaticSelectorFallsBackWhenTheBusCannotBeRead) {
    // L814 has selector 0, so the bus code is read, and here that read fails. Initialisation still
    // succeeds with selector 24, the value that bus code 63 gives.
    device().fail[0xFE0001] = 2;
    ASSERT_EQ(init(l814()), 0);
    EXPECT_EQ(camera->dwIsoChunkSel, 24);
    EXPECT_EQ(camera->iChunk, 24 * 144 + 1312);
}

TEST_F(NbCamera, OutOfRangeSelectorIsChosenFromTheBus) {
    // Bus code 20 maps to selector 28. Getting 28 shows that 40 was discarded and not clamped to a
    // limit.
    device().blocks[0xFE0001] = {20};
    ASSERT_EQ(init(replaced(l814(), "-dwIsoChunkSel = 0", "-dwIsoChunkSel = 40")), 0);
    EXPECT_EQ(camera->dwIsoChunkSel, 28);
}

TEST_F(NbCamera, SingleShutterLineFollowsNcrAndTheShutterSequence) {
    ASSERT_EQ(init(l814()), 0);
    EXPECT_GE(control_index(0x08), 0) << "NCR 1 with an SHT sequence: line 8 low";
    EXPECT_LT(control_index(0x88), 0);

    kbfake::reset();
    kbfake::install(h);
    // Without clearing this flag the second init would return before reading the changed text. The
    // log was emptied too, so the byte found below comes from this run.
    camera->bHardwareInitialised = 0;
    ASSERT_EQ(init(replaced(l814(), "/SHT 4 48", "/SHX 4 48")), 0);
    EXPECT_GE(control_index(0x88), 0) << "NCR 1 without SHT: line 8 high";
}

TEST_F(NbCamera, PatternWordsGoUpInCallsOfThirtyTwo) {
    std::string pad = "/PAD 220 300\n";
    // 219 rows of one word and the closing FFFFF make the 220 words of the header. With the text's
    // own 48 fixed words, 268 have to go up.
    for (int i = 0; i < 219; ++i)
        pad += ".00001\n";
    pad += ".FFFFF\n";
    ASSERT_EQ(init(l814() + pad), 0);
    ASSERT_EQ(up().seqWords, 48 + 220);
    int calls = 0;
    size_t last = 0;
    for (const auto& w : device().writes)
        if (w.tg_words && w.address >= 0xC80400) ++calls, last = w.data.size();
    // 268 words: 8 calls of 32 and one of 12 (then the first program's readout words, not yet loaded).
    EXPECT_EQ(calls, 9);
    // The remaining 12 words at 4 bytes each.
    EXPECT_EQ(last, 48u);
    for (int i = 0; i < up().seqWords; ++i)
        ASSERT_EQ(device().pattern_word(static_cast<unsigned>(i)), up().words[i]) << "pattern RAM word " << i;
    const auto bytes = device().control_bytes();
    EXPECT_EQ(bytes.front(), 0x83) << "the TG is held in reset first";
}

TEST_F(NbCamera, InitialisedContextReadsNoTextAndQueuesNoMode) {
    ASSERT_EQ(init(l814()), 0);
    ASSERT_NE(local->mode_list, nullptr) << "mode 0 requested";
    const size_t writes = device().writes.size();
    // The text is nonsense on purpose: a result of 0 is only possible if it is never parsed. An
    // initialised context just gets its mode-changed flag set.
    EXPECT_EQ(init("not a timing text"), 0);
    EXPECT_EQ(camera->bModeChanged, 1);
    EXPECT_EQ(device().writes.size(), writes) << "nothing uploaded again";

    NbCamera* self = this;
    (void)self;
    camera->bHardwareInitialised = 0;
    EXPECT_EQ(nb_InitHardware(h, camera, nullptr), 0);
    EXPECT_EQ(camera->bHardwareInitialised, 1) << "without a text the context is marked all the same";
}

TEST_F(NbCamera, ReaderErrorLeavesTheContextUninitialised) {
    // A header with only a name is a reader error, and nb_InitHardware hands the reader's code on
    // to its caller.
    EXPECT_EQ(init(l814() + "/X\n"), kNbErrText);
    EXPECT_EQ(camera->bHardwareInitialised, 0);
    EXPECT_EQ(nb_state(camera)->pivSelector, 3) << "PIV settings are made all the same";
}

TEST_F(NbCamera, FailedTimeStampReadKeepsTheClockOffset) {
    camera->dTimestampOffset = 123.5;
    // This read supplies the time stamp. Its failure does not fail the initialisation, and the
    // offset held before must survive.
    device().fail[0x8C000C] = 2;
    ASSERT_EQ(init(l814()), 0);
    EXPECT_EQ(camera->dTimestampOffset, 123.5);
}

TEST_F(NbCamera, FirstLoadRestartsTheTGAndReleasesTheRequest) {
    ASSERT_EQ(init(l814()), 0);
    ASSERT_EQ(camera->lastSetMode, 1u);
    // Initialisation writes 0x83 as well, so the log is cleared to make sure the control bytes
    // below come from the load alone.
    kbfake::reset();
    kbfake::install(h);
    ASSERT_EQ(load(), 0);
    const auto bytes = device().control_bytes();
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.front(), 0x83);
    EXPECT_EQ(bytes.back(), 0x03);
    const auto steps = device().steps();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front().position, 0u);
    EXPECT_EQ(steps.back().words[3] & 0x20000u, 0x20000u) << "the program's last step is marked";
    for (const auto& step : steps) {
        // Compares what the step memory holds at the end with what was sent, which also catches a
        // later write landing on an earlier step.
        const auto held = device().step(step.position);
        EXPECT_TRUE(std::equal(held.begin(), held.end(), step.words)) << "step RAM at " << step.position;
    }
    EXPECT_FALSE(device().line(kNbLineReset)) << "the TG runs";
    // lastSetMode is 1 while a request waits and returns to 0 once it is loaded. Other tests use
    // it to tell whether a load took place.
    EXPECT_EQ(camera->lastSetMode, 0u);
    EXPECT_EQ(local->mode_list, nullptr);
    ASSERT_EQ(device().afe_slots().count(0), 1u);
    const auto slot = device().slot(0);
    EXPECT_TRUE(std::equal(slot.begin(), slot.end(), device().afe_slots()[0].begin()));
    EXPECT_EQ(camera->XModeRing[0].dwModeIndex, 0u);
}

TEST_F(NbCamera, ModeRequestsAreCheckedAndTheRepeatedPairNeedsNoWords) {
    ASSERT_EQ(init(l814()), 0);
    ASSERT_EQ(load(), 0);
    // The text has four modes, so 4 is the first invalid index. A refused request must leave the
    // queue empty, or a later load would send it.
    EXPECT_EQ(nb_SetMode(h, camera, 1000, 4, nullptr, 0, 0, 0, 0), KV_ERR_INVALID_ARG);
    EXPECT_EQ(nb_SetMode(h, camera, 1000, 0xFFFFFFFFu, nullptr, 0, 0, 0, 0), KV_ERR_INVALID_ARG);
    EXPECT_EQ(local->mode_list, nullptr);
    for (uint32_t m = 0; m < 4; ++m) {
        SCOPED_TRACE(m);
        ASSERT_EQ(nb_SetMode(h, camera, 20000, m, nullptr, 0, 0, 0, 0), 0);
        ASSERT_EQ(load(), 0);
        EXPECT_EQ(camera->lastSetMode, 0u);
    }
    // The same mode again: its readout pair is in the cache.
    ASSERT_EQ(nb_SetMode(h, camera, 20000, 3, nullptr, 0, 0, 0, 0), 0);
    kbfake::reset();
    kbfake::install(h);
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(control_index(0x87), -1) << "no readout words uploaded";
}

TEST_F(NbCamera, StepBudgetCountsTheProgramsTheCameraHolds) {
    ASSERT_EQ(init(l814()), 0);
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(nb_SetMode(h, camera, 20000, 0, nullptr, 0, 0, 0, 0), 0);
    ASSERT_EQ(load(), 0);
    // history is a ring of 16 program lengths, and historyPos points behind the newest. The mask
    // also covers position 0, where -1 & 15 gives 15.
    const int steps = up().history[(up().historyPos - 1) & 15];
    ASSERT_GT(steps, 0);
    struct Case {
        int held_steps; // of two held programs
        bool loads;
    };
    // The new program and those still held may come to 254 steps at most. Holding 255 - steps
    // makes the sum 255 and the request waits; one step less and it loads.
    for (const Case& c : {Case{255 - steps, false}, Case{254 - steps, true}}) {
        SCOPED_TRACE(c.held_steps);
        ASSERT_EQ(nb_SetMode(h, camera, 20000, 0, nullptr, 0, 0, 0, 0), 0);
        // With two programs pending, the two newest entries are added up. Splitting the total into
        // held_steps - 10 and 10 shows that both are counted.
        up().history[(up().historyPos - 1) & 15] = c.held_steps - 10;
        up().history[(up().historyPos - 2) & 15] = 10;
        device().pending = 2;
        // A full camera is not an error: the load returns 0 and leaves the request queued for a
        // later call.
        ASSERT_EQ(load(), 0);
        EXPECT_EQ(local->mode_list == nullptr, c.loads);
        EXPECT_EQ(camera->lastSetMode == 0, c.loads);
        // Once the camera holds nothing, the waiting request goes through. This also empties the
        // queue for the next case.
        device().pending = 0;
        ASSERT_EQ(load(), 0);
        EXPECT_EQ(local->mode_list, nullptr);
    }
    // The number of programs is limited separately from the steps.
    device().pending = 15;
    ASSERT_EQ(nb_SetMode(h, camera, 20000, 0, nullptr, 0, 0, 0, 0), 0);
    ASSERT_EQ(load(), 0);
    EXPECT_NE(local->mode_list, nullptr) << "a camera holding 15 programs takes none";
}

TEST_F(NbCamera, FailedStepWriteIsResentAfterARestart) {
    ASSERT_EQ(init(l814()), 0);
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(nb_SetMode(h, camera, 20000, 1, nullptr, 0, 0, 0, 0), 0);
    const int ring = static_cast<int>(camera->iXModeRing);
    const int afe = up().afeSlot;
    // Makes the first write to the next free step fail with code 7. Each step takes 8 bytes, hence
    // the factor.
    device().fail_nth = {{0xC80000 + static_cast<uint32_t>(up().stepAddr) * 8, 1, 7}};
    EXPECT_EQ(load(), 7);
    EXPECT_EQ(camera->lastSetMode, 1u) << "nothing signalled";
    ASSERT_NE(local->mode_list, nullptr);
    // The request stays queued and marked as changed, and neither ring moves on. The next load can
    // therefore send the whole program again, from step 0 with the TG restarted, instead of
    // continuing behind a half-written run.
    EXPECT_EQ(local->mode_list->bModeChanged, 1u);
    EXPECT_EQ(static_cast<int>(camera->iXModeRing), ring);
    EXPECT_EQ(up().afeSlot, afe);
    kbfake::reset();
    kbfake::install(h);
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(device().control_bytes().front(), 0x83) << "the TG restarts";
    EXPECT_EQ(device().steps().front().position, 0u);
    EXPECT_EQ(camera->lastSetMode, 0u);
    EXPECT_EQ(local->mode_list, nullptr);
}

TEST_F(NbCamera, StepRunIsSplitAtTheEndOfTheStepRing) {
    ASSERT_EQ(init(l814()), 0);
    ASSERT_EQ(load(), 0);
    // Leaves room for two steps before the ring of 256 ends, so a program of three or more has to
    // continue at position 0.
    up().stepAddr = 254;
    ASSERT_EQ(nb_SetMode(h, camera, 20000, 0, nullptr, 0, 0, 0, 0), 0);
    kbfake::reset();
    kbfake::install(h);
    ASSERT_EQ(load(), 0);
    const auto steps = device().steps();
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps[0].position, 254u);
    EXPECT_EQ(steps[1].position, 255u);
    EXPECT_EQ(steps[2].position, 0u);
    EXPECT_EQ(device().overrun_bytes(), 0) << "no step past the ring";
    const auto wrapped = device().step(0);
    EXPECT_TRUE(std::equal(wrapped.begin(), wrapped.end(), steps[2].words)) << "the run goes on at step 0";
}

TEST_F(NbCamera, TriggerModesArmAndSetPhaseFlags) {
    ASSERT_EQ(init(l814()), 0);
    ASSERT_EQ(load(), 0);
    struct Arm {
        int32_t mode;
        std::vector<uint8_t> bytes;
    };
    const Arm arms[] = {{3, {0x04, 0x13}}, {1, {0x16, 0x84}}, {4, {0x05, 0x1A, 0x84}}, {0, {0x05, 0x04, 0x1A}}};
    for (const Arm& a : arms) {
        SCOPED_TRACE(a.mode);
        camera->iTriggerMode = a.mode;
        ASSERT_EQ(nb_SetMode(h, camera, 20000, 0, nullptr, 0, 0, 0, 0), 0);
        kbfake::reset();
        kbfake::install(h);
        ASSERT_EQ(load(), 0);
        auto bytes = device().control_bytes();
        std::vector<uint8_t> arming;
        for (uint8_t b : bytes)
            if ((b & 0x7F) == 4 || (b & 0x7F) == 5 || (b & 0xF0) == 0x10) arming.push_back(b);
        EXPECT_EQ(arming, a.bytes);
        // The kept requests of the trigger modes stay queued: the next mode flushes them.
    }

    // a is the new-step flag and b the old-step flag, with 1 and 2 for the first and second
    // request of the pair. Selector 5, for example, leaves only the first request's new flag
    // clear.
    struct Flags {
        int32_t selector;
        uint32_t a1, b1, a2, b2;
    };
    const Flags flags[] = {
        {3, 0x800, 0, 0, 0}, {5, 0, 0x800, 0x800, 0x800}, {6, 0x800, 0x800, 0, 0}, {7, 0, 0, 0x800, 0x800}};
    for (int32_t trigger : {1, 4})
        for (const Flags& f : flags) {
            SCOPED_TRACE(trigger * 100 + f.selector);
            camera->iTriggerMode = trigger;
            // Initialisation sets this selector to 3, so it has to be overridden before nb_SetMode
            // builds the pair. Nothing is loaded here: the flags are read from the queued
            // requests.
            nb_state(camera)->pivSelector = f.selector;
            ASSERT_EQ(nb_SetMode(h, camera, 20000, 0, nullptr, 0, 0, 0, 0), 0);
            const tXMODE* first = local->mode_list;
            ASSERT_NE(first, nullptr);
            const tXMODE* second = first->pNext;
            // The pair must be two separate requests. A single one linked to itself would fail
            // here.
            ASSERT_NE(second, first);
            EXPECT_EQ(first->dwStepFlagsNew, f.a1);
            EXPECT_EQ(first->dwStepFlagsOld, f.b1);
            EXPECT_EQ(second->dwStepFlagsNew, f.a2);
            EXPECT_EQ(second->dwStepFlagsOld, f.b2);
            EXPECT_EQ(first->dwTrigPhase, 3u);
            EXPECT_EQ(second->dwTrigTag, 1u);
            EXPECT_EQ(first->dwTrigRepeat, 1u);
        }
}

TEST_F(NbCamera, BusyModeMutexTimesOutAndCounts) {
    ASSERT_EQ(init(l814()), 0);
    // Installed before the wait for the mutex, so load() and nb_SetMode reach their timeouts
    // without delaying the test.
    platform_set_clock(&kVirtualClock);
    std::atomic<bool> taken{false}, release{false};
    // The mutex is held by another thread, so the calls under test have to wait for it.
    std::thread holder([&] {
        WaitForSingleObject(local->mode_mutex, 1000);
        taken = true;
        while (!release)
            std::this_thread::yield();
        ReleaseMutex(local->mode_mutex);
    });
    // Without this wait load() could get the mutex first and succeed.
    while (!taken)
        std::this_thread::yield();
    const uint32_t timeouts = camera->dwLoadTGTimeout;
    EXPECT_EQ(load(), 10);
    EXPECT_EQ(camera->dwLoadTGTimeout, timeouts + 1);
    // Both entry points return 10 on a timeout and add to the same counter.
    EXPECT_EQ(nb_SetMode(h, camera, 20000, 0, nullptr, 0, 0, 0, 0), 10);
    EXPECT_EQ(camera->dwLoadTGTimeout, timeouts + 2);
    release = true;
    // The holder has finished before the virtual clock is removed, so no thread is left using it.
    // The load after that shows that the timeouts left the queue and mutex in working order.
    holder.join();
    platform_set_clock(nullptr);
    EXPECT_EQ(load(), 0);
}

} // namespace
