// The first open's rules no simulated camera has, on a virtual camera with the recording family: other model
// bytes, the USB 3.0 bandwidth rules, cameras that program their own modes, failed first opens, and the image
// road's raw paths and path choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

// ---- The image road on the recording family: paths no simulated camera reaches ----

namespace {

uint32_t g_rdo;                     // readout word of every mode descriptor
std::vector<unsigned char>* g_raw;  // the merged frame: exactly pitch x lines x sample bytes
uint32_t g_pitch, g_lines;          // its extent
uint32_t g_bitmap_bpp;              // bytes per pixel the family's bitmap holds
KVGETBITMAPOPT g_options;           // the last bitmap options
TQ_DEVICE_SETUP* g_setup;           // fields carry these settings
uint32_t g_exposure_skew;           // added to the fields' exposure: a setting the camera never applied
uint32_t g_frame_counter;           // of the processed path's frame
std::vector<uint16_t>* g_processed; // its samples: 640 x 480, split Bayer lines

int road_descriptor(_DEVICE*, _CAMERA*, uint32_t, KVMODE* out) {
    *out = KVMODE{640, 480, 1, 1, 1, 1, g_rdo};
    return KV_SUCCESS;
}

int road_field_info(_DEVICE*, _CAMERA*, FIELDINFO* info) {
    info->dwMode = g_setup->dwCameraMode;
    info->dwExposure = g_setup->dwExposure + g_exposure_skew;
    info->fGain = g_setup->fGain;
    info->wOffsetX = static_cast<uint16_t>(g_setup->dwOffsetX);
    info->wOffsetY = static_cast<uint16_t>(g_setup->dwOffsetY);
    info->wWidth = static_cast<uint16_t>(g_setup->dwWidth);
    info->wHeight = static_cast<uint16_t>(g_setup->dwHeight);
    return KV_SUCCESS;
}

int road_bayer_frame(_DEVICE*, _CAMERA*, KVGETFRAMEEX* frame) {
    *frame = KVGETFRAMEEX{};
    frame->pData = reinterpret_cast<uint16_t*>(g_raw->data());
    frame->dwPitch = g_pitch;
    frame->dwLines = g_lines;
    frame->dwFrame = 7;
    return KV_SUCCESS;
}

int road_frame(_DEVICE*, _CAMERA*, KVGETFRAMEEX* frame) {
    *frame = KVGETFRAMEEX{};
    frame->pData = g_processed->data();
    frame->dwWidth = frame->dwPitch = 640;
    frame->dwHeight = frame->dwLines = 480;
    frame->dwBits = 12;
    frame->dwMosaic = 1;
    frame->dwFrame = g_frame_counter;
    return KV_SUCCESS;
}

int road_bitmap(_DEVICE*, _CAMERA*, KVGETBITMAP* bm, KVGETBITMAPOPT* options) {
    g_options = *options;
    if (bm->pData && bm->dwBytesPerPixel != g_bitmap_bpp) {
        free(bm->pData);
        bm->pData = nullptr;
    }
    bm->dwWidth = bm->dwStride = 640;
    bm->dwHeight = bm->dwLines = 480;
    bm->dwBytesPerPixel = g_bitmap_bpp;
    bm->dwFrame = 9;
    if (!bm->pData) bm->pData = calloc(size_t{640} * 480, g_bitmap_bpp);
    return KV_SUCCESS;
}

class SeamRoad : public SeamOpen {
  protected:
    void SetUp() override {
        SeamOpen::SetUp();
        ASSERT_EQ(open(0x00000060, 1), 0);
        g_setup = setup();
        CameraFtbl* t = family_table(static_cast<_DEVICE*>(opened_));
        t->GetModeDescriptor = road_descriptor;
        t->GetFieldInfo = road_field_info;
        t->RetrieveFrameBayerEx = road_bayer_frame;
        t->RetrieveFrameEx = road_frame;
        t->RetrieveBitmapAdv = road_bitmap;
        _CAMERA* c = camera();
        c->dwRingSize = 4;
        c->dwRingRead = c->dwRingWrite = 0;
        for (int i = 0; i < 4; ++i)
            ring_ptrs_[i] = &fields_[i];
        local()->ring = ring_ptrs_;
        local()->field_ready = CreateEvent(nullptr, 1, 0, nullptr);
        c->bAcquisitionRunning = 1; // as a running worker leaves it
        g_raw = &raw_;
        g_exposure_skew = 0;
        g_frame_counter = 9;
        // A dim red-cast field: red 400, greens 200, blue 100 (RGGB in the split layout).
        processed_.assign(size_t{640} * 480, 0);
        for (uint32_t y = 0; y < 480; ++y)
            for (uint32_t x = 0; x < 640; ++x)
                processed_[size_t{y} * 640 + (x % 2) * 320 + x / 2] =
                    y % 2 == 0 ? (x % 2 ? 200 : 400) : (x % 2 ? 100 : 200);
        g_processed = &processed_;
    }
    void TearDown() override {
        camera()->bAcquisitionRunning = 0;
        CloseHandle(local()->field_ready);
        local()->field_ready = nullptr;
        local()->ring = nullptr;
        SeamOpen::TearDown();
    }
    CameraLocal* local() { return camera_local(static_cast<_DEVICE*>(keeper_)); }
    // One field in the ring, as the worker publishes it.
    void publish() {
        _CAMERA* c = camera();
        memset(&fields_[c->dwRingWrite], 0, sizeof(FLD));
        c->dwRingWrite = (c->dwRingWrite + 1) % c->dwRingSize;
        SetEvent(local()->field_ready);
    }
    void frame_of(uint32_t pitch, uint32_t lines, uint32_t sample_bytes) {
        g_pitch = pitch;
        g_lines = lines;
        raw_.assign(size_t{pitch} * lines * sample_bytes, 0x5A);
        raw_.shrink_to_fit(); // ASan sees a read past the frame's end
    }
    // One image of the current format; its status.
    int image(uint32_t timeout_ms = 1000) {
        publish();
        TQ_IMG img{};
        img.size = sizeof img;
        return tqGetImage(opened_, timeout_ms, &img);
    }
    FLD fields_[4];
    FLD* ring_ptrs_[4];
    std::vector<unsigned char> raw_;
    std::vector<uint16_t> processed_;
};

// Path, filter, bitmap format and grey flag over format x colour x readout bits; raw images never read past the
// merged frame, the 8-bit mode asked for 16-bit samples included.
TEST_F(SeamRoad, PathChoiceByFormatColourAndReadout) {
    enum Path { kRaw8, kRaw16, kProcessed };
    struct Case {
        uint32_t format, colour, rdo;
        Path path;
        uint32_t filter, bits, bitmap_format, grey, reported;
    };
    const Case cases[] = {
        {0, 1, 0x18, kRaw8, 0, 0, 0, 0, 0},       {5, 1, 0x18, kRaw8, 0, 0, 0, 0, 5},
        {5, 1, 0x10, kProcessed, 3, 8, 0, 0, 5},  {1, 1, 0x10, kRaw16, 0, 0, 0, 0, 1},
        {6, 0, 0x10, kRaw16, 0, 0, 0, 0, 6},      {6, 1, 0x18, kRaw16, 0, 0, 0, 0, 5},
        {6, 0, 0x00, kProcessed, 3, 16, 0, 0, 6}, {0, 1, 0x00, kProcessed, 2, 8, 0, 1, 0},
        {1, 1, 0x00, kProcessed, 2, 16, 0, 1, 1}, {0, 0, 0x00, kProcessed, 3, 8, 0, 0, 0},
        {2, 1, 0x18, kProcessed, 2, 8, 1, 0, 2},  {4, 1, 0x00, kProcessed, 2, 8, 2, 0, 4},
        {3, 0, 0x00, kProcessed, 2, 8, 0, 0, 3},
    };
    const uint32_t bytes_per_pixel[] = {1, 2, 3, 4, 3, 1, 2};
    ASSERT_EQ(tqSetParamInt(opened_, "buffer_policy", 1), 0);
    const int bayer = recording::slot_of("UpdateBayerFrameBuffer");
    const int plain = recording::slot_of("UpdateFrameBuffer");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " colour " << c.colour << " rdo " << c.rdo);
        TQ_DEVICE_SETUP* s = setup();
        s->dwImgDataFormat = c.format;
        s->dwIsColor = c.colour;
        g_rdo = c.rdo;
        g_bitmap_bpp = bytes_per_pixel[c.format];
        frame_of(700, 50, c.rdo & 8 ? 1 : 2);
        camera()->iBitmapFormat = -1;
        recording::reset();
        publish();
        TQ_IMG img{};
        img.size = sizeof img;
        ASSERT_EQ(tqGetImage(opened_, 1000, &img), 0);
        EXPECT_EQ(img.frm, c.reported);
        const std::vector<int> called = recording::slots_called();
        const bool merged_bayer = std::count(called.begin(), called.end(), bayer) == 1;
        EXPECT_EQ(merged_bayer, c.format != 2 && c.format != 3 && c.format != 4 && (c.rdo & 0x10));
        EXPECT_EQ(std::count(called.begin(), called.end(), plain), merged_bayer ? 0 : 1);
        if (c.path == kProcessed) {
            EXPECT_EQ(camera()->filter.format, c.filter);
            EXPECT_EQ(camera()->filter.bits, static_cast<int32_t>(c.bits));
            EXPECT_EQ(camera()->iBitmapFormat, static_cast<int32_t>(c.bitmap_format));
            EXPECT_EQ(g_options.dwGrey, c.grey);
            EXPECT_EQ(img.width, 640u);
            EXPECT_EQ(img.bp_size, 640u * 480u * bytes_per_pixel[c.format]);
        } else {
            EXPECT_EQ(camera()->iBitmapFormat, -1) << "no bitmap on a raw path";
            EXPECT_EQ(img.width, 700u);
            EXPECT_EQ(img.height, 50u);
            EXPECT_EQ(img.nframe, 7u);
            EXPECT_EQ(img.bp_size, raw_.size());
            EXPECT_EQ(memcmp(img.bp, raw_.data(), raw_.size()), 0);
        }
    }
}

// A frame of settings the camera never applied: dropped with the automatic control off (the call ends at its
// deadline), delivered but not measured with it on.
TEST_F(SeamRoad, FramesOfOtherSettingsFeedNoControl) {
    TQ_DEVICE_SETUP* s = setup();
    const int gain_info = recording::slot_of("afeGainInfo");
    const auto measured = [&] {
        const std::vector<int> called = recording::slots_called();
        return std::count(called.begin(), called.end(), gain_info) > 0;
    };
    g_exposure_skew = 1;
    EXPECT_EQ(image(50), KV_ERR_TIMEOUT);
    ASSERT_EQ(tqSetParamInt(opened_, "aeag", 1), 0);
    recording::reset();
    EXPECT_EQ(image(), 0);
    EXPECT_EQ(s->dwSettingsChanged, 1u);
    EXPECT_FALSE(measured());
    g_exposure_skew = 0;
    EXPECT_EQ(image(), 0);
    EXPECT_EQ(s->dwSettingsChanged, 0u);
    EXPECT_TRUE(measured()) << "a dim frame of the current settings is measured";
}

// The automatic balance runs on processed colour images whose counter is 2 modulo 4, never on the first.
TEST_F(SeamRoad, AutomaticWhiteBalanceOnEveryFourthImageAfterTheFirst) {
    TQ_DEVICE_SETUP* s = setup();
    g_rdo = 0;
    g_bitmap_bpp = 3;
    s->dwIsColor = 1;
    s->dwImgDataFormat = 2;
    s->filter.red_gain = s->filter.green_gain = s->filter.blue_gain = 1;
    ASSERT_EQ(tqSetParamInt(opened_, "auto_wb", 1), 0);
    struct Step {
        uint32_t counter;
        bool balances;
    };
    for (const Step& step : {Step{2, false}, Step{3, false}, Step{4, false}, Step{5, false}, Step{6, true}}) {
        SCOPED_TRACE(step.counter);
        const double before = s->filter.blue_gain;
        g_frame_counter = step.counter;
        ASSERT_EQ(image(), 0);
        EXPECT_EQ(s->filter.blue_gain != before, step.balances);
    }
    EXPECT_GT(s->filter.blue_gain, s->filter.red_gain) << "blue is the weak channel";
}

// A failing mode set ends the start with its status and the API mutex free for other threads.
TEST_F(SeamRoad, FailingStartReturnsTheModeStatusWithTheMutexFree) {
    camera()->bAcquisitionRunning = 0;
    recording::set_result(recording::slot_of("SetMode"), 13);
    EXPECT_EQ(tqStartAcquisition(opened_), 13);
    tq_set_block_wait_ms(0);
    int taken = -1;
    std::thread other([&] {
        taken = BlockIt(1, setup());
        if (taken == 1) UnBlockIt(1, setup());
    });
    other.join();
    tq_set_block_wait_ms(5000);
    EXPECT_EQ(taken, 1);
}

} // namespace
