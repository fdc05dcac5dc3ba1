// nb TG program composition on the L814 text: free run with and without a reset and a shutter cut,
// the triggered idle and exposure programs, the PIV program, and what cannot be composed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ccd2/nb.h"
#include "ccd2/nb_compose_fixture.h"

namespace {

struct L814 : nbtest::L814Compose {
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (int i = 0; i < w->stepCount; ++i)
            n.push_back(w->log[i].name);
        return n;
    }
    int count(const std::string& name) const {
        int k = 0;
        for (const auto& n : names())
            k += n == name;
        return k;
    }
};

TEST(NbCompose, FreeRunLoopsOverTheCurrentFrame) {
    L814 k;
    k.c->NCR = 0; // no shutter cut: the cut count rides in the value words
    tXMODE p = k.request(0, 0.05), c = k.request(0, 0.05);
    ASSERT_EQ(SetMode2Device(nullptr, k.c, &p, &c, k.w, 0), 0);
    const int last = k.w->stepCount - 1;
    const auto names = k.names();
    EXPECT_EQ(names.front(), "H1US");
    EXPECT_EQ(names.back(), "H1US");
    EXPECT_GE(k.count("RD10"), 1) << "the previous mode's frame";
    EXPECT_GE(k.count("RD11"), 1) << "the current mode's frame";
    const int sC = static_cast<int>(k.w->steps[last][2] & 0xFF);
    EXPECT_EQ(std::string(k.w->log[sC].name), "H1US") << "the loop goes back to the frame start";
    EXPECT_EQ(k.w->steps[sC][3] & 0xF000u, 0xC000u);
    EXPECT_EQ(k.w->steps[1][3] & 0xF000u, 0xC000u);
    EXPECT_EQ(k.w->steps[sC + 1][3] & 0x8000u, 0x8000u) << "RP0 names the AFE slot";
    EXPECT_EQ(k.count("SHT"), 0);
    EXPECT_GT(k.w->frameTime[0], 0.0f);
    EXPECT_EQ(k.w->frameTime[0], k.c->modeTiming[0]);
    EXPECT_EQ(c.dwLinePos[1], 3u);
}

TEST(NbCompose, SubstrateStepAboveATenthResettles) {
    struct Case {
        double dv;
        bool reset;
    };
    for (const Case& t : {Case{0.1, false}, Case{0.11, true}}) {
        SCOPED_TRACE(t.dv);
        L814 k;
        tXMODE p = k.request(0, 0.01), c = k.request(0, 0.01);
        c.dVsub = p.dVsub + t.dv;
        ASSERT_EQ(SetMode2Device(nullptr, k.c, &p, &c, k.w, 0), 0);
        // Frames of the current mode: the RP0 transfers.
        EXPECT_EQ(k.count("RP0"), t.reset ? 2 : 1);
    }
}

TEST(NbCompose, ShutterCutInsertsTheShutterStep) {
    L814 k; // NCR 1 and an SHT sequence
    tXMODE p = k.request(0, 0.02), c = k.request(0, 0.02);
    ASSERT_EQ(SetMode2Device(nullptr, k.c, &p, &c, k.w, 0), 0);
    EXPECT_EQ(k.w->splitOn, 1);
    EXPECT_EQ(k.w->steps[1][3], 0xCFFFu);
    EXPECT_GE(k.count("SHT"), 1);
}

TEST(NbCompose, ExposureWhoseFillersPassTwentyFourBitsIsRefused) {
    L814 k;
    tXMODE p = k.request(0, 4000.0), c = k.request(0, 4000.0);
    EXPECT_EQ(SetMode2Device(nullptr, k.c, &p, &c, k.w, 0), KV_ERR_INVALID_ARG);
    tXMODE bad = k.request(0, 0.01);
    bad.dwModeIndex = 9; // a mode the text does not have
    EXPECT_EQ(SetMode2Device(nullptr, k.c, &bad, &bad, k.w, 0), KV_ERR_INVALID_ARG);
}

TEST(NbCompose, TriggeredIdleAndExposurePrograms) {
    L814 k;
    tXMODE idle = k.request(0, 0.01, 1, 0);
    ASSERT_EQ(SetMode2Device(nullptr, k.c, &idle, &idle, k.w, 0), 0);
    const std::vector<std::string> idle_names = {"H1US",  "H10US", "H10US", "RD11", "H10US",
                                                 "H10US", "SHT",   "RD11",  "H10US"};
    EXPECT_EQ(k.names(), idle_names);
    EXPECT_EQ(k.w->steps[8][2] & 0xFF, 4u) << "the idle loop returns to step 5";
    EXPECT_EQ(k.c->modeTiming[0], 1.0f);

    tXMODE expo = k.request(0, 0.01, 1, 1);
    ASSERT_EQ(SetMode2Device(nullptr, k.c, &expo, &expo, k.w, 0), 0);
    // Mode 0 starts at line 0: the swap before the readout has no runs and is left out.
    const std::vector<std::string> expo_names = {"H1US", "SHT", "RD11", "H1US", "RP0", "HSWP", "RD11", "SWP1", "H10US"};
    EXPECT_EQ(k.names(), expo_names);
    EXPECT_EQ(k.w->steps[8][3], 0x5001u);
    EXPECT_EQ(k.w->steps[5][2] & 0x31000u, 0x31000u) << "the active lines enter flagged";
    // k = trunc(d / t(RD)) - 1 readout runs during the exposure.
    const double t_rd = k.w->log[2].seqTime;
    EXPECT_EQ(k.w->log[2].repeat, static_cast<int>(std::trunc((0.01 - 2e-6) / t_rd)) - 1);
    EXPECT_GT(k.c->modeTiming[0], 0.01f);
}

TEST(NbCompose, PivWithShortFirstDelayHasNoEarlyReadout) {
    L814 k;
    tXMODE c = k.request(0, 0.001, 1 | 0x20, 1);
    c.dNbTiming[kNbPiv1] = 100e-6; // below two readout lines: the early readout count would be negative
    ASSERT_EQ(SetMode2Device(nullptr, k.c, &c, &c, k.w, 0), 0);
    const auto names = k.names();
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "H1US");
    EXPECT_EQ(names[1], "H1US");
    EXPECT_NE(names[2], "RD11") << "no readout runs before the first exposure";
    for (int i = 0; i < k.w->stepCount; ++i)
        EXPECT_LE(k.w->log[i].repeat, kNbCountMask) << i;
    EXPECT_NEAR(c.dNbTiming[kNbPivT4], 100e-6 + 0.001, 1e-12);
    // Markers: two H10US (T1, T2) and the shutter steps (step 5 and T3).
    EXPECT_GE(k.count("H10US"), 2);
    EXPECT_GE(k.count("SHT"), 2);
}

} // namespace
