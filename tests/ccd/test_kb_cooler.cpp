// kb cooling control through the fake kb camera: the control step over drive tables (its own and the
// refused ones), the 1000 ms rule on the virtual clock, the set point and the temperature readers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ccd/kb.h"
#include "ccd/kb_fake_device.h"
#include "core/camera.h"
#include "support/capture_stderr.h"
#include "support/virtual_clock.h"

namespace {

using kbfake::device;
using kbfake::KbCamera;

constexpr uint32_t kCooledSerial = 0x00010061; // model 97: every variant cooled
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Table {
    double t[6];
    double v[6];
};
// The tests' own drive table: easy to interpolate by hand.
constexpr Table kOwnTable{{0, 5, 10, 20, 30, 40}, {0, 50, 100, 150, 200, 255}};

class KbCooler : public KbCamera {
  protected:
    void SetUp() override {
        KbCamera::SetUp();
        camera->dwSerial = kCooledSerial;
        use_table(kOwnTable);
        camera->TADJ_H = 0.5;
        camera->TADJ_T = 10;
        camera->TADJ_G = 1;
        camera->tHousingMax = 30;
    }
    void use_table(const Table& table) {
        memcpy(camera->PTBL_T, table.t, sizeof table.t);
        memcpy(camera->PTBL_V, table.v, sizeof table.v);
    }
    // What LoadTG leaves in the status block: housing in 1/256 degrees, the chip reading in byte 3.
    void status(double housing, uint8_t chip = 0) {
        const auto raw = static_cast<uint16_t>(static_cast<int16_t>(std::lround(housing * 256)));
        camera->StatusBlock[6] = static_cast<uint8_t>(raw);
        camera->StatusBlock[7] = static_cast<uint8_t>(raw >> 8);
        camera->StatusBlock[3] = chip;
    }
    void cooling(bool on, float set_point) {
        camera->cooling.coolingOn = on;
        camera->cooling.setPoint = set_point;
    }
    // One control step a second after the last.
    int step() {
        tqtest::virtual_sleep(1000);
        return kb_Cooler(h, camera);
    }
    std::vector<uint8_t> peltier_bytes() const {
        std::vector<uint8_t> out;
        for (const auto& w : device().writes_to(kKbPeltier))
            out.push_back(w.at(0));
        return out;
    }
    tqtest::VirtualTime time;
};

struct StepCase {
    const char* name;
    bool on;
    float set_point;
    double housing; // status reading, before TADJ_H
    double tdiff;   // Tdiff before the step
    uint32_t previous_drive;
    double ptd000, ptd255;
    uint8_t chip; // status byte 3
    uint32_t drive;
    double tchip, tdiff_after;
    std::vector<uint8_t> controls, peltier;
};

// TADJ_H 0.5, TADJ_T 10, TADJ_G 1, housing limit 30, table kOwnTable.
const StepCase kOwnCases[] = {
    // e = 20.5 - 10 = 10.5, boosted 21: between 20 and 30, f = 0.9: 0.9 x 150 + 0.1 x 200 = 155.
    {"OnBelowLimit", true, 10, 20, 0, 0, 0, 0, 0, 155, 18.4, 2.1, {0x00}, {155}},
    // 34.5 >= 30: e = (30 - 10) - (34.5 - 30) = 15.5, boosted 31: f = 0.9: 180 + 25.5 = 205.5 -> 206.
    {"OnAboveLimitFoldsBack", true, 10, 34, 0, 0, 0, 0, 0, 206, 31.4, 3.1, {0x00}, {206}},
    // e = -100, boosted -200, clamped 0.001: drive 0; only the off line, no drive write.
    {"OffFromRest", false, 10, 20, 0, 0, 0, 0, 0, 0, 20.4999, 0.0001, {0x80}, {}},
    // Turning off a running cooler: the off line once and drive byte 0.
    {"OffWhileDriving", false, 10, 20, 0, 155, 0, 0, 0, 0, 20.4999, 0.0001, {0x80}, {0}},
    // Boost by the difference still to go: e = 10.5 + (10.5 - 5) = 16: f = 0.4: 40 + 90 = 130.
    {"BoostUsesTdiff", true, 10, 20, 5, 0, 0, 0, 0, 130, 14.4, 6.1, {0x00}, {130}},
    // e = 60.5, boosted 121, clamped 39.999: 254.99 -> 255, already sent: nothing written.
    {"ClampTopUnchangedDriveWritesNothing", true, -40, 20, 0, 255, 0, 0, 0, 255, 16.5001, 3.9999, {}, {}},
    // e = -9.5, boosted -19, clamped 0.001: drive 0 from 100: off line and byte 0.
    {"ClampBottomStopsTheCooler", true, 30, 20, 0, 100, 0, 0, 0, 0, 20.4999, 0.0001, {0x80}, {0}},
    // Chip sensor: -20 + 102 x 50 / 255 = 0; Tdiff = 20.5 - 0.
    {"ChipFromStatusByte3", true, 10, 20, 0, 0, -20, 30, 102, 155, 0.0, 20.5, {0x00}, {155}},
};

TEST_F(KbCooler, ControlStepOverOwnTable) {
    for (const auto& c : kOwnCases) {
        SCOPED_TRACE(c.name);
        device().writes.clear();
        device().log.clear();
        cooling(c.on, c.set_point);
        camera->cooling.Tdiff = c.tdiff;
        camera->cooling.peltierDrive = c.previous_drive;
        camera->PTD000 = c.ptd000;
        camera->PTD255 = c.ptd255;
        status(c.housing, c.chip);
        ASSERT_EQ(step(), 0);
        EXPECT_DOUBLE_EQ(camera->cooling.Thousing, c.housing + 0.5);
        EXPECT_EQ(camera->cooling.peltierDrive, c.drive);
        EXPECT_NEAR(camera->cooling.Tchip, c.tchip, 1e-9);
        EXPECT_NEAR(camera->cooling.Tdiff, c.tdiff_after, 1e-9);
        EXPECT_EQ(device().control_bytes(), c.controls);
        EXPECT_EQ(peltier_bytes(), c.peltier);
    }
}

TEST_F(KbCooler, ControlStepOverTheDocumentedTable) {
    use_table({{-1.5, -1.2, 3, 17.5, 26.7, 32.9}, {0, 50, 100, 150, 200, 250}});
    camera->TADJ_H = 0;
    camera->TADJ_T = 25;
    camera->TADJ_G = 4;
    camera->tHousingMax = 0;
    struct Case {
        bool on;
        float set_point;
        uint32_t drive;
        double tdiff, tchip;
        std::vector<uint8_t> controls, peltier;
    };
    const Case cases[] = {
        {true, 0, 250, 1.31596, 23.68404, {0x00}, {250}},
        {true, 20, 191, 1.0, 24.0, {0x00}, {191}},
        {false, 0, 0, 0.001 / 25 - 1.5 / 25, 0, {0x80}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set_point);
        device().writes.clear();
        cooling(c.on, c.set_point);
        camera->cooling.Tdiff = 0;
        camera->cooling.peltierDrive = 0;
        status(25.0);
        ASSERT_EQ(step(), 0);
        EXPECT_EQ(camera->cooling.peltierDrive, c.drive);
        if (c.on) {
            EXPECT_NEAR(camera->cooling.Tdiff, c.tdiff, 1e-9);
            EXPECT_NEAR(camera->cooling.Tchip, c.tchip, 1e-9);
        }
        EXPECT_EQ(device().control_bytes(), c.controls);
        EXPECT_EQ(peltier_bytes(), c.peltier);
    }
}

TEST_F(KbCooler, StepsComeOncePerSecondAndNeedATimeConstant) {
    cooling(true, 10);
    status(20);
    ASSERT_EQ(step(), 0);
    ASSERT_EQ(camera->cooling.peltierDrive, 155u);
    const size_t writes = device().writes.size();
    status(30); // a changed housing is not even measured within the second
    tqtest::virtual_sleep(500);
    EXPECT_EQ(kb_Cooler(h, camera), 0);
    tqtest::virtual_sleep(499);
    EXPECT_EQ(kb_Cooler(h, camera), 0);
    EXPECT_DOUBLE_EQ(camera->cooling.Thousing, 20.5);
    EXPECT_EQ(device().writes.size(), writes);
    tqtest::virtual_sleep(1);
    EXPECT_EQ(kb_Cooler(h, camera), 0);
    EXPECT_DOUBLE_EQ(camera->cooling.Thousing, 30.5);

    // A text without TADJ_T: the loop never runs.
    camera->TADJ_T = 0;
    status(10);
    EXPECT_EQ(step(), 0);
    EXPECT_DOUBLE_EQ(camera->cooling.Thousing, 30.5);
    camera->TADJ_T = kNaN;
    EXPECT_EQ(step(), 0);
    EXPECT_DOUBLE_EQ(camera->cooling.Thousing, 30.5);
}

TEST_F(KbCooler, LostPeltierWriteIsRepeatedNextStep) {
    cooling(true, 10);
    status(20);
    device().fail[kKbPeltier] = KV_ERR_WRITE;
    ASSERT_EQ(step(), 0);
    EXPECT_EQ(camera->cooling.peltierDrive, 0u) << "the camera never took the drive";
    device().fail.clear();
    camera->cooling.Tdiff = 0;
    ASSERT_EQ(step(), 0);
    EXPECT_EQ(peltier_bytes(), std::vector<uint8_t>{155});
    EXPECT_EQ(camera->cooling.peltierDrive, 155u);
}

// Tables the interpolation cannot use: the cooler stays off (drive 0, line raised), the housing is still
// measured, and one log line says why.
TEST_F(KbCooler, UnusableDriveTablesKeepTheCoolerOff) {
    const Table tables[] = {
        {{40, 30, 20, 10, 5, 0}, {0, 50, 100, 150, 200, 255}},            // descending
        {{0, 5, 5, 20, 30, 40}, {0, 50, 100, 150, 200, 255}},             // equal neighbours
        {{0, 5, kNaN, 20, 30, 40}, {0, 50, 100, 150, 200, 255}},          // not a number
        {{0, 5, 10, 20, 30, 40}, {0, 50, kNaN, 150, 200, 255}},           // drive not a number
        {{0, 0.0005, 0.001, 0.0015, 0.0018, 0.0019}, {0, 1, 2, 3, 4, 5}}, // no room inside the clamp
    };
    for (const auto& t : tables) {
        SCOPED_TRACE(t.t[2]);
        device().writes.clear();
        camera->cooling.tableRefused = 0;
        camera->cooling.peltierDrive = 120;
        use_table(t);
        cooling(true, 10);
        status(20);
        tqtest::CaptureStderr err;
        ASSERT_EQ(step(), 0);
        ASSERT_EQ(step(), 0);
        EXPECT_DOUBLE_EQ(camera->cooling.Thousing, 20.5);
        EXPECT_EQ(camera->cooling.peltierDrive, 0u);
        EXPECT_EQ(device().control_bytes(), (std::vector<uint8_t>{0x80, 0x80}));
        EXPECT_EQ(peltier_bytes(), std::vector<uint8_t>{0});
        const std::string log = err.text();
        EXPECT_NE(log.find("drive table refused"), std::string::npos);
        EXPECT_EQ(log.find("drive table refused"), log.rfind("drive table refused")) << "logged once";
    }
}

TEST_F(KbCooler, DriveValuesOutsideAByteAreHeldAtTheEnds) {
    use_table({{0, 5, 10, 20, 30, 40}, {-80, 50, 100, 150, 200, 300}});
    cooling(true, -40); // top of the table: 300 -> 255
    status(20);
    ASSERT_EQ(step(), 0);
    EXPECT_EQ(camera->cooling.peltierDrive, 255u);
    camera->cooling.Tdiff = 0;
    use_table({{0, 5, 10, 20, 30, 40}, {-80, -60, 100, 150, 200, 300}});
    cooling(true, 30); // bottom: -80 -> 0
    ASSERT_EQ(step(), 0);
    EXPECT_EQ(camera->cooling.peltierDrive, 0u);
    EXPECT_EQ(peltier_bytes(), (std::vector<uint8_t>{255, 0}));
}

TEST_F(KbCooler, SetCoolingAndTheReaders) {
    // Not a number, or infinite: refused, nothing stored.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        EXPECT_EQ(kvSetCooling(handle, 1, bad), KV_ERR_INVALID_ARG);
        EXPECT_EQ(camera->cooling.coolingOn, 0);
        EXPECT_EQ(camera->cooling.setPoint, 0.0f);
    }
    // Below the lowest set point (0): 0 is stored and the call answers 11.
    EXPECT_EQ(kvSetCooling(handle, 1, -5.0f), KV_ERR_INVALID_ARG);
    EXPECT_EQ(camera->cooling.coolingOn, 1);
    EXPECT_EQ(camera->cooling.setPoint, 0.0f);
    EXPECT_EQ(kvSetCooling(handle, 1, 12.5f), 0);
    EXPECT_EQ(camera->cooling.setPoint, 12.5f);

    // The next step comes a second after the call.
    status(-4.75); // -4.25 with TADJ_H
    EXPECT_EQ(kb_Cooler(h, camera), 0);
    tqtest::virtual_sleep(999);
    EXPECT_EQ(kb_Cooler(h, camera), 0);
    EXPECT_EQ(camera->cooling.Thousing, 0.0);
    tqtest::virtual_sleep(1);
    EXPECT_EQ(kb_Cooler(h, camera), 0);
    EXPECT_DOUBLE_EQ(camera->cooling.Thousing, -4.25);

    uint32_t t = 0;
    EXPECT_EQ(kvGetTemperature(handle, &t), 0);
    EXPECT_EQ(static_cast<int32_t>(t), -4) << "truncated through a signed value";
    float housing = 0, chip = 0;
    EXPECT_EQ(kvGetTemperatureEx(handle, &housing, &chip), 0);
    EXPECT_FLOAT_EQ(housing, -4.25f);
    EXPECT_FLOAT_EQ(chip, static_cast<float>(camera->cooling.Tchip));
    EXPECT_NE(housing, chip);
    EXPECT_EQ(kvCalibrateTemperature(handle, 1, 2), 0);
    EXPECT_EQ(kvCalibrateTemperature2P(handle, 1, 2), 0);

    // An uncooled camera: 12 and nothing changes; its chip reads the housing.
    camera->dwSerial = 0x800080;
    EXPECT_EQ(kvSetCooling(handle, 0, 20.0f), KV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(camera->cooling.coolingOn, 1);
    EXPECT_EQ(kvGetTemperatureEx(handle, &housing, &chip), 0);
    EXPECT_EQ(housing, chip);
}

} // namespace
