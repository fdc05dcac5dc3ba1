// The parameters' family and model-code tables walked without a camera: line function codes and their lookup
// back, region alignment by family, model and capability, and the family rows.
#include <gtest/gtest.h>

#include <iterator>

#include "api/tq_param_rules.h"

namespace {

constexpr uint32_t kKDNO = model_code("KDNO"), kKD26 = model_code("KD26"), kKD3C = model_code("KD3C"),
                   kKDEV = model_code("KDEV");

// Every mode written reads back as itself; codes no mode writes, and codes beyond the tables, read as 0.
TEST(ParamRules, LineFunctionCodesReadBackAsTheirModes) {
    for (uint32_t mode = 0; mode < std::size(kInputFunction); ++mode)
        EXPECT_EQ(input_mode_of(kInputFunction[mode]), static_cast<int32_t>(mode)) << mode;
    for (uint32_t mode = 0; mode < std::size(kOutputFunction); ++mode)
        EXPECT_EQ(output_mode_of(kOutputFunction[mode]), static_cast<int32_t>(mode)) << mode;
    for (uint32_t code : {0u, 8u, 15u, 16u, 0xFFFFu})
        EXPECT_EQ(input_mode_of(code), 0) << code;
    for (uint32_t code : {0u, 2u, 4u, 8u, 13u, 14u, 0xFFFFu})
        EXPECT_EQ(output_mode_of(code), 0) << code;
}

TEST(ParamRules, RegionAlignmentByFamilyModelAndCapability) {
    struct Case {
        uint32_t family, model;
        bool capable;
        RoiRule expected;
    };
    const Case cases[] = {
        {0, 0, false, {2, 32, 4, 2, 4}},    {1, kKD26, true, {2, 32, 4, 2, 4}},
        {2, 0, false, {2, 4, 4, 2, 4}},     {3, 0, false, {2, 4, 4, 2, 4}},
        {4, 0, false, {2, 4, 4, 2, 4}},     {6, kKDNO, false, {2, 4, 4, 2, 4}},
        {9, 0, false, {2, 4, 4, 2, 4}},     {5, kKDNO, true, {16, 16, 16, 16, 16}},
        {5, kKD3C, true, {4, 4, 0, 4, 4}},  {5, kKD26, false, {0, 0, 0, 0, 4}},
        {5, kKDEV, false, {4, 4, 4, 4, 4}}, {5, model_code("ABCD"), true, {4, 4, 4, 4, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << c.family << " model " << std::hex << c.model);
        const RoiRule r = roi_rule(c.family, c.model, c.capable);
        EXPECT_EQ(r.offset_inc, c.expected.offset_inc);
        EXPECT_EQ(r.width_min, c.expected.width_min);
        EXPECT_EQ(r.width_inc, c.expected.width_inc);
        EXPECT_EQ(r.offset_step, c.expected.offset_step);
        EXPECT_EQ(r.width_step, c.expected.width_step);
    }
}

TEST(ParamRules, FamilyRowsAboveSixShareOneRowAndDepthSetsFollowTheFamily) {
    EXPECT_EQ(&family_rule(7), &family_rule(200));
    EXPECT_TRUE(bit_depth_allowed(family_rule(1), 14));
    EXPECT_FALSE(bit_depth_allowed(family_rule(5), 14));
    EXPECT_TRUE(bit_depth_allowed(family_rule(5), 12));
    EXPECT_FALSE(bit_depth_allowed(family_rule(2), 0)) << "the end mark is no depth";
    for (uint32_t f : {0u, 4u, 7u})
        EXPECT_FALSE(has_bit_depths(family_rule(f))) << f;
    EXPECT_EQ(model_code("KDEV"), 0x5645444Bu);
    // LED selectors: no family may select past the 16 LED modes the setup keeps.
    for (const FamilyRule& r : kFamilyRules)
        EXPECT_LE(r.led_max, 15);
}

} // namespace
