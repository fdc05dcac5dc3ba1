// Two threads changing their own bit of one FPGA register never lose each other's change: the layer's
// read-modify-write holds the device's resource mutex across the read and the write.
#include <gtest/gtest.h>

#include <thread>

#include "sal/sal_dio.h"
#include "sal/sal_fixture.h"

namespace saltest {
namespace {

using SalLock = SalTest;

TEST_F(SalLock, ConcurrentBitChangesOfRegister3AreAllKept) {
    open();
    constexpr int kRounds = 1000;
    // The output level (bit 7) and the input inverter (bit 12): two handlers, one register. After each of
    // its changes a thread reads its bit back: only it changes that bit, so it must hold what it wrote.
    struct Run {
        int failures = 0;
        int lost = 0;
    };
    auto run = [this](int (*set)(SAL_ctx_t*, int, int), uint16_t bit, Run* r) {
        for (int i = 0; i < kRounds; ++i) {
            const int on = i % 2;
            if (set(ctx(), 0, on) != 0) ++r->failures;
            uint16_t v = 0;
            if (SAL_GetFPGARegister(ctx(), kKdRegIo, &v) != 0) ++r->failures;
            if (((v & bit) != 0) != (on != 0)) ++r->lost;
        }
    };
    Run ra, rb;
    std::thread a(run, KD_SetOutputState, kKdIoOutputLevel, &ra);
    std::thread b(run, KD_SetInputInverter, kKdIoInputInverter, &rb);
    a.join();
    b.join();
    EXPECT_EQ(ra.failures + rb.failures, 0);
    EXPECT_EQ(ra.lost, 0) << "changes of the output level were lost";
    EXPECT_EQ(rb.lost, 0) << "changes of the input inverter were lost";
    // Each thread's last call set its bit (round 999 is odd).
    EXPECT_EQ(sim_->fpga_register(kKdRegIo) & (kKdIoOutputLevel | kKdIoInputInverter),
              kKdIoOutputLevel | kKdIoInputInverter);
}

} // namespace
} // namespace saltest
