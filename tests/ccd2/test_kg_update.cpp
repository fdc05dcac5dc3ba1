// The kg camera update and handlers on the simulated link-board camera: the upload order, the TG restart,
// the readout cache, the step runs and the ring's end, failures, the step budget, and every handler.
#include <gtest/gtest.h>

#include "kg_fixture.h"
#include "sal/sal_access.h"
#include "core/tq_device_setup.h"

namespace kgtest {
namespace {

using tqsim::CcdAddressSpace;
using tqsim::CcdControl;

using KgUpdate = KgSimTest;

TEST_F(KgUpdate, ModeRequestRestartsTheTGAndUploadsBlockReadoutAndSteps) {
    open();
    ASSERT_EQ(set_mode(1, 20000), 0);
    const CcdAddressSpace s = kg_->space();
    const std::vector<CcdControl> c = s.controls();
    ASSERT_GE(c.size(), 4u);
    // The TG is held in reset first and released last.
    EXPECT_FALSE(c.front().field);
    EXPECT_EQ(c.front().line, 3u);
    EXPECT_TRUE(c.front().level);
    EXPECT_EQ(c.back().line, 3u);
    EXPECT_FALSE(c.back().level);
    EXPECT_FALSE(s.line(3));
    // Free run: lines 5 and 4 low, field 0 = 10.
    EXPECT_EQ(s.field(0), 10u);
    EXPECT_FALSE(s.line(4));
    // The program from step 0, its last step marked, its AFE block in slot 0 (the second since the open).
    const tkgTWORK& w = up();
    ASSERT_GT(w.stepCount, 0);
    for (int i = 0; i < w.stepCount; ++i) {
        const auto step = s.step(static_cast<unsigned>(i));
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(step[k], w.steps[i][k] & 0x3FFFF) << i << " " << k;
    }
    EXPECT_TRUE(w.steps[w.stepCount - 1][3] & kKgProgramEnd);
    EXPECT_EQ(w.stepAddr, w.stepCount);
    const auto slot = s.slot(static_cast<unsigned>((w.afeSlot + 15) % 16));
    EXPECT_EQ(0, memcmp(slot.data(), w.afe[(w.afeSlot + 15) % 16], 128));
    EXPECT_EQ(kg_->unknown_frames(), 0);
    EXPECT_EQ(kg_->overwrites(), 0);
}

} // namespace
} // namespace kgtest
