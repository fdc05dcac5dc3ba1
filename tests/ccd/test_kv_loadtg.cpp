// kv TG RAM upload: the reload from reset, the seamless switch between the step-RAM halves, the refusals,
// failing writes and two uploaders racing a composer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "ccd/kb_mode.h"
#include "ccd/kv_fixture.h"
#include "support/virtual_clock.h"

namespace {

using kbfake::device;
using kvtest::KvCamera;

// Bring-up runs first, so each test starts with no program ready and the newest half at 1. The two
// log readers return copies taken under the device lock, which stay valid after clear_log.
class KvUpload : public KvCamera {
  protected:
    void SetUp() override {
        KvCamera::SetUp();
        bring_up();
    }
    tKVPROGRAM& p() { return camera->kv; }
    std::vector<kvfake::TgWrite> tg() {
        std::lock_guard hold(kbfake::device_lock());
        return kvfake::writes();
    }
    std::vector<kbfake::QletWrite> qlets() {
        std::lock_guard hold(kbfake::device_lock());
        return device().qlet_writes;
    }
    // The camera reports the newest half in its packets.
    void camera_switches() { p().iRunHalf = p().iNewHalf; }
    tqtest::VirtualTime time_;
};

TEST_F(KvUpload, NothingIsWrittenBeforeAProgramIsReadyOrWhileTheOtherHalfMayRun) {
    EXPECT_EQ(kv_LoadTG(h, camera), KV_ERR_INVALID_ARG);
    ASSERT_EQ(kv_SetMode(h, camera, 1000, 1, nullptr, 0, 0, 0, 0), 0);
    // With bModeChanged cleared the upload cannot go by a reload, and the differing half indices
    // say the camera has yet to reach the newest half. The program must stay ready for a later
    // try.
    p().bModeChanged = 0;
    p().iRunHalf = 1;
    p().iNewHalf = 0;
    EXPECT_EQ(kv_LoadTG(h, camera), KV_ERR_INVALID_ARG);
    EXPECT_TRUE(tg().empty());
    EXPECT_TRUE(qlets().empty());
    EXPECT_EQ(p().bProgramReady, 1);
}

TEST_F(KvUpload, ReloadHoldsTheTGWritesTheLowerHalfAndReleasesWithTheTriggerSetup) {
    // `control` is the word that the release writes, and `first_step` tells whether step 0 is
    // written once more at the end. In trigger mode 1 the edge changes the word by 16, 12 against
    // 28.
    struct Case {
        int trigger, negative_edge;
        uint32_t control;
        bool first_step;
    };
    const Case cases[] = {{0, 0, 0, false}, {1, 1, 12, true}, {1, 0, 28, true}, {2, 0, 0, true},
                          {3, 0, 6, false}, {4, 0, 44, true}, {5, 0, 0, false}};
    for (const Case& c : cases) {
        camera->iTriggerMode = c.trigger;
        camera->iNegativeEdge = c.negative_edge;
        p().bModeChanged = 1;
        ASSERT_EQ(kv_SetMode(h, camera, 1000, 1, nullptr, 0, 0, 0, 0), 0);
        const uint32_t n = p().nKvSteps;
        clear_log();
        ASSERT_EQ(kv_LoadTG(h, camera), 0) << c.trigger;
        const auto q = qlets();
        ASSERT_EQ(q.size(), 2u);
        // The first write, 1, holds the TG; the second releases it with the trigger setup, and the
        // same word is kept in dwKvControl.
        EXPECT_EQ(q[0].value, 1u);
        EXPECT_EQ(q[1].value, c.control) << c.trigger;
        EXPECT_EQ(p().dwKvControl, c.control);
        const auto w = tg();
        ASSERT_GE(w.size(), 2u);
        EXPECT_EQ(w[0].address, kKvHeaderLower);
        EXPECT_EQ(w[0].data, (std::vector<uint8_t>{0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        // Up to four steps of 16 bytes go up per write: 39 steps make 10 writes, the last with 3
        // steps or 48 bytes. Addresses rise by 32 for each 64 bytes, so a step takes 8.
        const size_t chunks = (n + 3) / 4;
        ASSERT_EQ(w.size(), 1 + chunks + (c.first_step ? 1 : 0)) << c.trigger;
        for (size_t k = 0; k < chunks; ++k) {
            EXPECT_EQ(w[1 + k].address, kKvStepRam + 32 * k);
            EXPECT_EQ(w[1 + k].data.size(), 16 * std::min<size_t>(4, n - 4 * k));
        }
        const kvfake::Ram ram = kvfake::ram();
        if (c.first_step) {
            EXPECT_EQ(w.back().address, kKvStepRam); // after the release
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(ram.step(0)[k], p().KvFirstStep[k]);
        }
        for (uint32_t s = 1; s < n; ++s)
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(ram.step(s)[k], p().KvSteps[s][k]);
        EXPECT_EQ(p().bModeChanged, 0);
        EXPECT_EQ(p().bProgramReady, 0);
        EXPECT_EQ(p().iNewHalf, 0);
        EXPECT_EQ(p().iRunLastStep, static_cast<int32_t>(n) - 1);
        camera_switches();
    }
}

TEST_F(KvUpload, ReloadPutsTheNewModeIntoBlockZeroFromEitherHalf) {
    struct Case {
        int new_half, run_half;
        uint32_t mode;
    };
    // {0, 1}: the composer filled block 1 while the camera ran the upper half; block 0 must not keep the older mode.
    for (const Case c : {Case{0, 1, 4}, Case{1, 1, 5}, Case{0, 0, 6}}) {
        // No case uses mode 9, so a block 0 that the upload failed to fill is told apart from a
        // fresh one.
        p().KvBlock[0].mode = p().KvBlock[1].mode = 9;
        p().iNewHalf = c.new_half;
        p().iRunHalf = c.run_half;
        p().bModeChanged = 1;
        ASSERT_EQ(kv_SetMode(h, camera, 1000, c.mode, nullptr, 0, 0, 0, 0), 0);
        ASSERT_EQ(kv_LoadTG(h, camera), 0);
        EXPECT_EQ(p().KvBlock[0].mode, c.mode);
        EXPECT_EQ(p().iNewHalf, 0);
    }
}

TEST_F(KvUpload, FreeRunningModesSwitchHalvesWithoutAReload) {
    ASSERT_EQ(kv_SetMode(h, camera, 1000, 1, nullptr, 0, 0, 0, 0), 0);
    ASSERT_EQ(kv_LoadTG(h, camera), 0); // the reload after bring-up
    const uint32_t first_last = p().nKvSteps - 1;
    camera_switches();

    ASSERT_EQ(kv_SetMode(h, camera, 5000, 3, nullptr, 0, 0, 0, 0), 0);
    EXPECT_EQ(p().bModeChanged, 0);
    const uint32_t n = p().nKvSteps;
    clear_log();
    ASSERT_EQ(kv_LoadTG(h, camera), 0);
    EXPECT_TRUE(qlets().empty()); // the TG keeps running
    auto w = tg();
    // One header, the step chunks and a closing jump write. The jump comes last, so the running
    // program is led into the upper half only once that half is complete.
    ASSERT_EQ(w.size(), 1 + (n + 3) / 4 + 1);
    EXPECT_EQ(w[0].address, kKvHeaderUpper);
    EXPECT_EQ(w[0].data[6], 0x80);
    EXPECT_EQ(w[1].address, 0x5200u); // steps 64-67
    EXPECT_EQ(w[2].address, 0x5220u);
    // A step spans 8 addresses for its four words, so word 2 starts at + 4; with first_last 33
    // this is 0x510C. The bytes 40 80 are the low half of that word: successor 64 and flag 0x8000.
    EXPECT_EQ(w.back().address, kKvStepRam + 8 * first_last + 4);
    EXPECT_EQ(w.back().data, (std::vector<uint8_t>{0x40, 0x80, 0x00}));
    const kvfake::Ram ram = kvfake::ram();
    bool looped = false;
    for (uint32_t s = 0; s < n; ++s) {
        const auto step = ram.step(64 + s);
        // The program is moved by 64 steps as it goes up: a successor word 0xC402 becomes 0xC442,
        // and a loop word 0x838A gains bit 14 and becomes 0xC38A.
        EXPECT_EQ(step[2], p().KvSteps[s][2] + 64) << s;
        const uint32_t loop = p().KvSteps[s][3];
        EXPECT_EQ(step[3], loop & 0x8000 ? loop | 0x4000 : loop) << s;
        looped = looped || (loop & 0x8000);
    }
    EXPECT_TRUE(looped);
    EXPECT_EQ(p().iRunLastStep, static_cast<int32_t>(64 + n - 1));
    EXPECT_EQ(p().iNewHalf, 1);
    // The context keeps the program as composed.
    EXPECT_LT(p().KvSteps[n - 1][2] & 0xFF, 64u);

    // Until the packets report the upper half, the lower one may still run.
    ASSERT_EQ(kv_SetMode(h, camera, 7000, 1, nullptr, 0, 0, 0, 0), 0);
    clear_log();
    EXPECT_EQ(kv_LoadTG(h, camera), KV_ERR_INVALID_ARG);
    EXPECT_TRUE(tg().empty());
    camera_switches();
    ASSERT_EQ(kv_LoadTG(h, camera), 0);
    w = tg();
    EXPECT_EQ(w[0].address, kKvHeaderLower);
    EXPECT_EQ(w[1].address, kKvStepRam);
    EXPECT_EQ(w.back().address, kKvStepRam + 8 * (64 + n - 1) + 4);
    EXPECT_EQ(w.back().data, (std::vector<uint8_t>{0x00, 0x80, 0x00}));
    EXPECT_EQ(p().iNewHalf, 0);
}

TEST_F(KvUpload, WithoutABlockWriteTheUploadAnswers12AndKeepsItsFlags) {
    ASSERT_EQ(kv_SetMode(h, camera, 1000, 1, nullptr, 0, 0, 0, 0), 0);
    // The missing function has to be noticed before the TG is held; otherwise it would stay
    // stopped with no program loaded.
    h->ftbl.WriteBlock = nullptr;
    EXPECT_EQ(kv_LoadTG(h, camera), KV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(p().bProgramReady, 1);
    EXPECT_EQ(p().bModeChanged, 1);
    EXPECT_EQ(p().iNewHalf, 1);
    EXPECT_TRUE(qlets().empty());
}

TEST_F(KvUpload, AFailingWriteKeepsTheProgramAndTheNextUploadReloads) {
    ASSERT_EQ(kv_SetMode(h, camera, 1000, 1, nullptr, 0, 0, 0, 0), 0);
    ASSERT_EQ(kv_LoadTG(h, camera), 0);
    camera_switches();
    ASSERT_EQ(kv_SetMode(h, camera, 2000, 1, nullptr, 0, 0, 0, 0), 0);
    clear_log();
    device().fail_nth.push_back({0x5220, 1, KV_ERR_WRITE}); // the second step chunk of the upper half
    EXPECT_EQ(kv_LoadTG(h, camera), KV_ERR_WRITE);
    EXPECT_EQ(p().bProgramReady, 1);
    // Setting bModeChanged sends the retry down the reload path, which does not wait for the
    // camera to change halves; the half index stays at 0 as no switch took place.
    EXPECT_EQ(p().bModeChanged, 1);
    EXPECT_EQ(p().iNewHalf, 0);
    const uint32_t composed_mode = p().KvBlock[1].mode;
    // The next upload reloads from reset into the lower half, with the composed block in block 0.
    clear_log();
    ASSERT_EQ(kv_LoadTG(h, camera), 0);
    const auto q = qlets();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].value, 1u);
    EXPECT_EQ(tg()[0].address, kKvHeaderLower);
    // Both programs use mode 1, so only the exposure, 2000 us against 1000, proves that the block
    // is the second one.
    EXPECT_DOUBLE_EQ(p().KvBlock[0].exposure, 0.002);
    EXPECT_EQ(p().KvBlock[0].mode, composed_mode);
    EXPECT_EQ(p().bModeChanged, 0);
}

// One thread composes free-running modes, two upload them (the camera switching halves at once): every
// upload is one of the composed programs, and none goes up twice.
TEST_F(KvUpload, TwoUploadersAndAComposerNeverInterleave) {
    using Program = std::vector<uint32_t>;
    std::set<Program> composed;
    std::atomic<bool> done{false};
    std::atomic<int> uploaded{0};
    auto ready = [&] {
        ModeLock lock(h, camera, 5000, "", 5);
        return p().bProgramReady != 0;
    };
    auto loader = [&] {
        // A loader leaves only when composing has ended and no program is waiting, so a last
        // pending one still goes up.
        while (!done.load() || ready()) {
            if (kv_LoadTG(h, camera) == 0) {
                ModeLock lock(h, camera, 5000, "", 5);
                // Plays the part of the packets' report: without it the next seamless upload would
                // be refused, as the other half might still run.
                std::atomic_ref<int32_t>(p().iRunHalf).store(p().iNewHalf);
                ++uploaded;
            }
            std::this_thread::yield();
        }
    };
    std::thread a(loader), b(loader);
    for (uint32_t k = 1; k <= 300; ++k) {
        // The exposure differs for each k, so no two compositions should give the same program,
        // which the check for double uploads relies on.
        if (kv_SetMode(h, camera, 1000 * k, k % 2 ? 1 : 3, nullptr, 0, 0, 0, 0) != 0) {
            ADD_FAILURE() << "composition " << k; // the threads are joined below
            break;
        }
        {
            ModeLock lock(h, camera, 5000, "", 5);
            // Only this thread composes and an upload leaves KvSteps as they are, so the steps
            // still belong to composition k even if a loader got in between.
            Program prog(&p().KvSteps[0][0], &p().KvSteps[0][0] + 4 * p().nKvSteps);
            composed.insert(prog);
        }
        // Now and then the uploaders get the program before the next one replaces it.
        if (k % 3 == 0) {
            const int before = uploaded.load();
            for (int spin = 0; spin < 100000 && uploaded.load() == before; ++spin)
                std::this_thread::yield();
        }
    }
    done = true;
    a.join();
    b.join();
    // Rebuild the uploads from the writes: a header template starts one, step chunks follow.
    std::vector<Program> uploads;
    uint32_t base = 0;
    for (const auto& w : tg()) {
        if (w.address == kKvHeaderLower || w.address == kKvHeaderUpper) {
            uploads.emplace_back();
            base = w.address == kKvHeaderUpper ? 64 : 0;
            continue;
        }
        // Drops the 3-byte jump writes by their size, and anything below the half being loaded.
        if (uploads.empty() || w.data.size() % 16 || w.address < kKvStepRam + 8 * base) continue;
        if (w.address >= kKvPatternRam) continue;
        for (size_t k = 0; k < w.data.size(); k += 4) {
            uint32_t v;
            memcpy(&v, &w.data[k], 4);
            uploads.back().push_back(v);
        }
    }
    ASSERT_GT(uploads.size(), 1u);
    std::set<Program> seen;
    for (Program u : uploads) {
        // Undoes the shift: composed successors are below 64, so a first step pointing to 64 or
        // above marks an upload into the upper half. Subtracting 64 and clearing bit 14 of the
        // loop words gives back the composed form.
        if (u.size() >= 4 && (u[2] & 0xFF) >= 64)
            for (size_t s = 0; s + 3 < u.size(); s += 4) {
                u[s + 2] -= 64;
                if (u[s + 3] & 0x8000) u[s + 3] &= ~0x4000u;
            }
        EXPECT_TRUE(composed.count(u)) << "an upload that no composition made";
        EXPECT_TRUE(seen.insert(u).second) << "a program uploaded twice";
    }
}

} // namespace
