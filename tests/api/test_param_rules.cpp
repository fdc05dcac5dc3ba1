// The parameters' family and model-code tables walked without a camera: line function codes and their lookup
// back, region alignment by family, model and capability, and the family rows.
#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "api/tq_param_rules.h"
#include "core/camera.h"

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

bool same_rule(const RoiRule& a, const RoiRule& b) {
    return a.offset_inc == b.offset_inc && a.width_min == b.width_min && a.width_inc == b.width_inc &&
           a.offset_step == b.offset_step && a.width_step == b.width_step;
}

// Which region rule a camera gets: by family, and on family 5 by the sensor its catalogue row binds and whether
// the camera reports the free region.
TEST(ParamRules, RegionAlignmentByFamilyModelAndCapability) {
    struct Case {
        uint32_t family, model;
        bool capable;
        const RoiRule& expected;
        const char* name;
    };
    const Case cases[] = {
        {0, 0, false, kRoiWide, "wide"},         {1, kKD26, true, kRoiWide, "wide"},
        {2, 0, false, kRoiNarrow, "narrow"},     {3, 0, false, kRoiNarrow, "narrow"},
        {4, 0, false, kRoiNarrow, "narrow"},     {6, kKDNO, false, kRoiNarrow, "narrow"},
        {9, 0, false, kRoiNarrow, "narrow"},     {5, kKDNO, true, kRoiKdNo, "VITA1300"},
        {5, kKD3C, true, kRoiKdFree, "free"},    {5, kKD26, false, kRoiKdFixed, "fixed"},
        {5, kKDEV, false, kRoiKdOther, "other"}, {5, model_code("ABCD"), true, kRoiKdOther, "other"},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(same_rule(roi_rule(c.family, c.model, c.capable), c.expected))
            << "family " << c.family << " model " << std::hex << c.model << ": not the " << c.name << " rule";
    // The rules differ where a region write can be refused: a fixed region takes the full width only, a free one
    // any multiple of its step, and the VITA1300 steps of 16.
    EXPECT_EQ(kRoiKdFixed.offset_step, 0u);
    EXPECT_NE(kRoiKdFree.offset_step, 0u);
    EXPECT_GT(kRoiKdNo.width_step, kRoiKdOther.width_step);
}

// A row added for a new kd model on a known sensor gets that sensor's rules: those of every model on it.
TEST(ParamRules, ANewKdRowTakesTheRegionRulesOfItsSensor) {
    const CameraCatalogue& own = own_camera_catalogue();
    for (uint32_t like : {kKDNO, kKD26, kKD3C, kKDEV}) {
        std::vector<CameraModel> models(own.models.begin(), own.models.end());
        CameraModel added{};
        for (const CameraModel& row : own.models)
            if (row.code == like) added = row;
        added.code = model_code("KD5C");
        models.push_back(added);
        CameraCatalogue catalogue = own;
        catalogue.models = models;
        set_camera_catalogue(&catalogue);
        for (bool capable : {false, true})
            EXPECT_TRUE(same_rule(roi_rule(5, added.code, capable), roi_rule(5, like, capable)))
                << "like " << std::hex << like << ", capable " << capable;
        set_camera_catalogue(nullptr);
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
