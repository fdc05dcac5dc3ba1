// The first open's rules no simulated camera has, on a virtual camera with the recording family: other model
// bytes, the USB 3.0 bandwidth rules, cameras that program their own modes, and failed first opens.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/tq_device.h"
#include "api/tq_modes.h"
#include "api/tq_param.h"
#include "api/tq_setup.h"
#include "core/context.h"
#include "core/recording_family.h"
#include "support/capture_stderr.h"
#include "support/spawn.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

namespace {

// Answers of the camera's extension reads: 1103 (USB 3.0 camera on a slower port), 1101 (programmed modes).
uint32_t g_slow_port;
uint32_t g_programmed;
int g_extension_result;
int extension(_DEVICE*, _CAMERA*, uint32_t code, uint32_t* value) {
    if (code == 1103) *value = g_slow_port;
    if (code == 1101) *value = g_programmed;
    return g_extension_result;
}

// Programmed modes: vertical binning and readout word per mode.
struct Programmed {
    uint32_t bin_y, rdo;
};
std::vector<Programmed> g_modes;
int programmed_descriptor(_DEVICE*, _CAMERA*, uint32_t mode, KVMODE* out) {
    if (mode >= g_modes.size()) return KV_ERR_INVALID_ARG;
    *out = KVMODE{};
    out->dwCx = 640;
    out->dwCy = 480;
    out->dwBinY = g_modes[mode].bin_y;
    out->dwRDO = g_modes[mode].rdo;
    return KV_SUCCESS;
}

constexpr uint32_t kModel = 0x36364B44; // "DK66": any four characters

class SeamOpen : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(tqSetParamInt(nullptr, "auto_bandwidth_calculation", 0), 0);
        g_slow_port = 0;
        g_programmed = 0;
        g_extension_result = 0;
        g_modes.clear();
        recording::reset();
        // A second handle keeps the context, so what a failed open leaves behind can be seen.
        ASSERT_EQ(kvInitialize("B274", 0x800080, &keeper_), 0);
        h_ = kv_open();
    }
    void TearDown() override {
        if (opened_ != KV_NO_DEVICE) EXPECT_EQ(tqCloseDevice(opened_), 0);
        EXPECT_EQ(kvUninitialize(keeper_), 0);
        tqSetParamInt(nullptr, "auto_bandwidth_calculation", 1);
        EXPECT_EQ(tq_live_handle_count(), 0u);
        EXPECT_EQ(devlink_entries_in_use(), 0);
    }
    void* kv_open() {
        void* h = KV_NO_DEVICE;
        EXPECT_EQ(kvInitialize("B274", 0x800080, &h), 0);
        recording::install(h);
        CameraFtbl* t = family_table(static_cast<_DEVICE*>(h));
        t->GetExtention = extension;
        _CAMERA* c = static_cast<_DEVICE*>(h)->camera;
        for (int m = 0; m < 4; ++m) {
            c->modes[m].dwCx = 1392u >> m;
            c->modes[m].dwCy = 1040u >> m;
            c->modes[m].dwFields = 1;
            c->modes[m].dwRDO = 1;
        }
        c->bStatusRunning = 1; // kvSetMode needs the status thread's mark; no thread runs here
        return h;
    }
    int open(uint32_t serial, uint32_t family) {
        return tq_open_initialised_handle(h_, TqTestIdentity{serial, family, kModel}, &opened_);
    }
    TQ_DEVICE_SETUP* setup() { return tqGetContext(keeper_); }
    _CAMERA* camera() { return static_cast<_DEVICE*>(keeper_)->camera; }

    void* keeper_ = KV_NO_DEVICE;
    void* h_ = KV_NO_DEVICE;
    void* opened_ = KV_NO_DEVICE;
};

TEST_F(SeamOpen, ModelByteWithoutTablesFails21AndLeavesNothing) {
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(open(0x00070036, 2), KV_ERR_UNKNOWN_MODEL);
        EXPECT_EQ(opened_, KV_NO_DEVICE);
        EXPECT_FALSE(device_is_valid(h_)) << "the open closed its handle";
        EXPECT_EQ(setup()->dwOpenCount, 0u);
        EXPECT_EQ(camera_local(static_cast<_DEVICE*>(keeper_))->tq, nullptr);
        h_ = kv_open();
    }
    kvUninitialize(h_);
}

TEST_F(SeamOpen, UsbThreeBandwidthFromThePort) {
    struct Case {
        uint32_t family, slow;
        uint32_t measured, limit, max, min;
        uint8_t sensor_bits;
    };
    // Variant 0 in a 16-bit mode: minimum 160; family 6 sets its own 200.
    const Case cases[] = {
        {5, 0, 3600, 3240, 3600, 160, 10},
        {5, 1, 392, 352, 392, 160, 10},
        {6, 0, 3600, 3240, 3600, 200, 14},
        {6, 1, 392, 352, 392, 200, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << c.family << " slow " << c.slow);
        g_slow_port = c.slow;
        ASSERT_EQ(open(0x00000060, c.family), 0);
        const TQ_DEVICE_SETUP* s = setup();
        EXPECT_EQ(s->dwMeasuredBandwidth, c.measured);
        EXPECT_EQ(s->dwAvailableBandwidth, c.measured);
        EXPECT_EQ(s->dwBandwidthLimit, c.limit);
        EXPECT_EQ(s->dwBandwidthLimitMax, c.max);
        EXPECT_EQ(s->dwBandwidthLimitMin, c.min);
        EXPECT_EQ(s->sensorBitDepth[0], c.sensor_bits);
        EXPECT_EQ(s->outputBitDepth[0], 12);
        EXPECT_EQ(tqCloseDevice(opened_), 0);
        opened_ = KV_NO_DEVICE;
        h_ = kv_open();
    }
    kvUninitialize(h_);
}

TEST_F(SeamOpen, TooLowABandwidthFailsTheOpenAfterTheLogLine) {
    struct Case {
        const char* what;
        uint32_t serial;
        bool measure;
        int bus_speed;
        const char* line;
    };
    const Case cases[] = {
        // Variant 3 in a 16-bit mode needs 2368 Mbit/s; a slow port gives 352.
        {"slow port", 0x00030060, false, 0, "too low for this camera (measure:392 Mbps"},
        {"measured 100", 0x00000060, true, 100, "too low for this camera (measure:100 Mbps"},
        {"measured 0", 0x00000060, true, 0, "too low for this camera (measure:0 Mbps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_slow_port = 1;
        ASSERT_EQ(tqSetParamInt(nullptr, "auto_bandwidth_calculation", c.measure ? 1 : 0), 0);
        camera()->iBusSpeed = c.bus_speed;
        tqtest::CaptureStderr err;
        EXPECT_EQ(open(c.serial, 5), TQ_ERR_VALUE);
        EXPECT_NE(err.text().find(c.line), std::string::npos) << err.text();
        EXPECT_EQ(opened_, KV_NO_DEVICE);
        EXPECT_FALSE(device_is_valid(h_));
        EXPECT_EQ(setup()->dwOpenCount, 0u);
        EXPECT_EQ(camera_local(static_cast<_DEVICE*>(keeper_))->tq, nullptr);
        h_ = kv_open();
    }
    kvUninitialize(h_);
}

TEST_F(SeamOpen, ProgrammedModesFillTheBinningRowsWithinEightFactors) {
    g_programmed = 1;
    // mode: vertical binning, readout word (8: 8 bits per pixel)
    g_modes = {{1, 8}, {2, 0}, {9, 0}, {1, 0}, {4, 8}, {0, 0}};
    family_table(static_cast<_DEVICE*>(h_))->GetModeDescriptor = programmed_descriptor;
    TQ_DEVICE_SETUP s{};
    s.dwSerial = 0x00090051;
    s.dwSensorTaps = 1;
    ASSERT_TRUE(UpdateDownsampleTable(h_, &s));
    const uint8_t none = kNoMode;
    const uint8_t binning8[9] = {none, 0, none, none, 4, none, none, none, none};
    const uint8_t binning1[9] = {none, 3, 1, none, none, none, none, none, none};
    EXPECT_EQ(memcmp(s.binning8, binning8, 9), 0);
    EXPECT_EQ(memcmp(s.binning[1], binning1, 9), 0);
    EXPECT_EQ(s.dwBinningMax, 4u) << "the binning-9 mode is left out";
    EXPECT_EQ(s.skipping[1][1], 0);
    EXPECT_EQ(s.dwSkippingMax, 1u);
    EXPECT_EQ(s.dwBandwidthLimitMin, 640u);
    // Without the camera's answer the table's rows stand.
    g_programmed = 0;
    ASSERT_TRUE(UpdateDownsampleTable(h_, &s));
    EXPECT_EQ(s.binning[1][1], 2);
    EXPECT_EQ(s.binning8[2], 1);
    kvUninitialize(h_);
}

TEST_F(SeamOpen, ColourFormatWithOnlyAnEightBitModeIsRefusedAndTheModeStays) {
    ASSERT_EQ(open(0x00000041, 1), 0);
    TQ_DEVICE_SETUP* s = setup();
    EXPECT_EQ(s->dwCameraMode, 0u);
    // kb family: the fixed bandwidth fields and bit depths.
    EXPECT_EQ(s->dwBandwidthLimit, 400u);
    EXPECT_EQ(s->sensorBitDepth[0], 14);
    s->dwImgDataFormat = 1;
    s->dwIsColor = 1;
    EXPECT_EQ(tqSetMode(opened_, 1), KV_ERR_INVALID_ARG);
    EXPECT_EQ(s->dwCameraMode, 0u);
    s->outputBitDepth[0] = 8;
    EXPECT_EQ(tqSetMode(opened_, 1), 0) << "8-bit output takes the 8-bit row";
    EXPECT_EQ(tqSetMode(opened_, 2), KV_ERR_INVALID_ARG);
    EXPECT_EQ(tqSetMode(opened_, 9), KV_ERR_INVALID_ARG);
}

TEST_F(SeamOpen, CloseOfAStaleHandleCountsNothingDown) {
    ASSERT_EQ(open(0x00000060, 1), 0);
    void* second = kv_open();
    void* later = KV_NO_DEVICE;
    ASSERT_EQ(tq_open_initialised_handle(second, TqTestIdentity{0x60, 1, kModel}, &later), 0);
    EXPECT_EQ(setup()->dwOpenCount, 2u);
    EXPECT_EQ(tqCloseDevice(later), 0);
    EXPECT_EQ(tqCloseDevice(later), 0);
    EXPECT_EQ(setup()->dwOpenCount, 1u);
    EXPECT_NE(tq_process_record(setup()), nullptr);
    int v = 0;
    EXPECT_EQ(tqGetParamInt(opened_, "exposure", &v), 0);
}

} // namespace

namespace {

TEST_F(SeamOpen, RestrictedProcessReadsTheOwnersValuesAndWritesNothing) {
    ASSERT_EQ(open(0x00800080, 1), 0);
    ASSERT_EQ(tqSetParamInt(opened_, "exposure", 1234), 0);
    TQ_DEVICE_SETUP* s = setup();
    tq_set_block_wait_ms(0);
    ASSERT_EQ(BlockIt(1, s), 1); // this process holds its mutex throughout
    {
        tqtest::Child child(TQ_CAMERA_HOLDER, {});
        child.write_line("open B274 800080");
        ASSERT_EQ(child.read_line(), "rc=0 slot=0 access=2");
        child.write_line("tqopen 0 800080");
        ASSERT_EQ(child.read_line(), "rc=0 tq=0");
        EXPECT_EQ(s->dwOpenCount, 2u);
        child.write_line("tqget 0 exposure");
        EXPECT_EQ(child.read_line(), "rc=0 value=1234");
        child.write_line("tqset 0 exposure 5");
        EXPECT_EQ(child.read_line(), "rc=52");
        child.write_line("tqset 0 limit_bandwidth 400");
        EXPECT_EQ(child.read_line(), "rc=52");
        child.write_line("tqset 0 no_such_parameter 1");
        EXPECT_EQ(child.read_line(), "rc=52");
        EXPECT_EQ(s->dwExposure, 1234u);
        child.write_line("tqset 0 debug_level 3");
        EXPECT_EQ(child.read_line(), "rc=0") << "handle-less writes stay open";
        child.write_line("tqlock 0");
        EXPECT_EQ(child.read_line(), "rc=1") << "the child has its own mutex";
        child.write_line("tqclose 0");
        EXPECT_EQ(child.read_line(), "rc=0");
        child.write_line("quit");
        EXPECT_EQ(child.wait(), 0);
    }
    UnBlockIt(1, s);
    tq_set_block_wait_ms(5000);
    EXPECT_EQ(s->dwOpenCount, 1u);
    EXPECT_EQ(tqSetParamInt(opened_, "exposure", 2000), 0);
    EXPECT_EQ(s->dwExposure, 2000u);
}

} // namespace
