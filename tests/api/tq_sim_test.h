// Fixture of the tq tests that open one simulated camera: the link measurement off while a test runs (the
// simulator's links give no figure worth waiting for), and the handle stopped and closed afterwards, with no
// handle left behind.
#pragma once

#include <gtest/gtest.h>

#include "api/tq_device.h"
#include "sim/core/sim_fixture.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

namespace tqtest {

class TqSimTest : public tqsim::SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_EQ(tqSetParamInt(nullptr, "auto_bandwidth_calculation", 0), 0);
    }
    void TearDown() override {
        if (h_ != KV_NO_DEVICE) {
            tqStopAcquisition(h_);
            tqCloseDevice(h_);
        }
        tqSetParamInt(nullptr, "auto_bandwidth_calculation", 1);
        EXPECT_EQ(tq_live_handle_count(), 0u);
        SimTest::TearDown();
    }

    void* h_ = KV_NO_DEVICE;
};

} // namespace tqtest
