// GoogleTest fixture for tests on the simulator: starts empty, fails on unexpected violations.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/core/tqsim.h"

namespace tqsim {

class SimTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        for (const std::string& v : violations()) {
            bool expected = false;
            for (const std::string& part : expected_)
                expected |= v.find(part) != std::string::npos;
            if (!expected) {
                ADD_FAILURE() << "simulator violation: " << v;
            }
        }
        reset();
    }
    // A violation containing `part` is what the test is about.
    void expect_violation(std::string part) { expected_.push_back(std::move(part)); }

  private:
    std::vector<std::string> expected_;
};

} // namespace tqsim
