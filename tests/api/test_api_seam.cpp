// The first open's rules no simulated camera has, on a virtual camera with the recording family: other model
// bytes, the USB 3.0 bandwidth rules, cameras that program their own modes, failed first opens, and the image
// road's raw paths and path choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/tq_device.h"
#include "api/tq_modes.h"
#include "api/tq_param.h"
#include "api/tq_param_rules.h"
#include "api/tq_setup.h"
#include "core/context.h"
#include "core/recording_family.h"
#include "param_catalogue.h"
#include "support/capture_stderr.h"
#include "support/spawn.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

namespace {

// Answers of the camera's extension reads: 1103 (USB 3.0 camera on a slower port), 1101 (programmed modes).
uint32_t g_slow_port;
uint32_t g_programmed;
int g_extension_result;
// Codes other than these two leave *value as the caller set it, and the status is the same for
// every code. With g_extension_result at 0 an unhandled code therefore counts as a successful read
// of the caller's own starting value.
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
// The list's length is the camera's mode count: asking for mode g_modes.size() or above is
// refused. Size is 640 x 480 throughout, so the modes differ only in their binning and readout
// word.
int programmed_descriptor(_DEVICE*, _CAMERA*, uint32_t mode, KVMODE* out) {
    if (mode >= g_modes.size()) return KV_ERR_INVALID_ARG;
    *out = KVMODE{};
    out->dwCx = 640;
    out->dwCy = 480;
    out->dwBinY = g_modes[mode].bin_y;
    out->dwRDO = g_modes[mode].rdo;
    return KV_SUCCESS;
}

// The characters sit in memory order on a little-endian machine: the low byte 0x44 is D, then 0x4B
// is K, and the two 0x36 are 6. The write-rule test prints a model code by reading its four bytes
// this way.
constexpr uint32_t kModel = 0x36364B44; // "DK66": any four characters

// Base fixture with two handles on one camera. keeper_ is held for the whole test and is what
// setup() and camera() read through, while h_ is the handle under test; after a successful open it
// is known as opened_. A test that ends with h_ never opened has to uninitialise it itself,
// because TearDown releases only opened_ and keeper_ and then expects no handle or link entry to
// be left.
class SeamOpen : public ::testing::Test {
  protected:
    void SetUp() override {
        // The null handle makes this a setting of the whole process, so TearDown puts it back to 1
        // for other tests. While it is 0 the open takes the rate from the port answer, code 1103,
        // and not from the camera's measured bus speed.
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
        // KV_NO_DEVICE marks that there is nothing to close. A test that closes opened_ itself
        // must set it back to this value, or the handle is closed a second time here.
        if (opened_ != KV_NO_DEVICE) {
            EXPECT_EQ(tqCloseDevice(opened_), 0);
        }
        // The keeper goes last: the camera's context has to outlive the close above, and the two
        // counts below reach zero only when both handles are gone.
        EXPECT_EQ(kvUninitialize(keeper_), 0);
        tqSetParamInt(nullptr, "auto_bandwidth_calculation", 1);
        EXPECT_EQ(tq_live_handle_count(), 0u);
        EXPECT_EQ(devlink_entries_in_use(), 0);
    }
    // Gives a fresh handle on the same camera with the recording family in place. It uses EXPECT
    // because a gtest ASSERT can only stand in a function that returns void.
    void* kv_open() {
        void* h = KV_NO_DEVICE;
        EXPECT_EQ(kvInitialize("B274", 0x800080, &h), 0);
        recording::install(h);
        CameraFtbl* t = family_table(static_cast<_DEVICE*>(h));
        // This replacement must follow install, which fills the table with recording entries; the
        // other way round the camera would answer the 1103 and 1101 reads from the recording
        // family.
        t->GetExtention = extension;
        _CAMERA* c = static_cast<_DEVICE*>(h)->camera;
        // Each mode halves the one before: 1392 x 1040, 696 x 520, 348 x 260 and 174 x 130.
        // Readout word 1 has the 8 bit clear, so these count as 16-bit modes when the bandwidth
        // minimum is chosen.
        for (int m = 0; m < 4; ++m) {
            c->modes[m].dwCx = 1392u >> m;
            c->modes[m].dwCy = 1040u >> m;
            c->modes[m].dwFields = 1;
            c->modes[m].dwRDO = 1;
        }
        c->bStatusRunning = 1; // kvSetMode needs the status thread's mark; no thread runs here
        return h;
    }
    // The serial selects the tables: its low byte is the model byte and the digit at bit 16 the
    // variant, so 0x00050060 is model byte 0x60, variant 5. The handle passes to the open, which
    // closes it on failure; opened_ is set only on success.
    int open(uint32_t serial, uint32_t family) {
        return tq_open_initialised_handle(h_, TqTestIdentity{serial, family, kModel}, &opened_);
    }
    // Reads through keeper_ so that it still works after a failed open has closed h_. Both handles
    // share one context, so the fields are those the open wrote.
    TQ_DEVICE_SETUP* setup() { return tqGetContext(keeper_); }
    _CAMERA* camera() { return static_cast<_DEVICE*>(keeper_)->camera; }

    void* keeper_ = KV_NO_DEVICE;
    void* h_ = KV_NO_DEVICE;
    void* opened_ = KV_NO_DEVICE;
};

TEST_F(SeamOpen, ModelByteWithoutTablesFails21AndLeavesNothing) {
    // The second round repeats the failure on a new handle, which would show a count or record
    // left by the first.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(open(0x00070036, 2), KV_ERR_UNKNOWN_MODEL);
        EXPECT_EQ(opened_, KV_NO_DEVICE);
        EXPECT_FALSE(device_is_valid(h_)) << "the open closed its handle";
        EXPECT_EQ(setup()->dwOpenCount, 0u);
        // The link from the camera to its setup record must be gone too, or a later open of this
        // camera would find a record with no open behind it.
        EXPECT_EQ(camera_local(static_cast<_DEVICE*>(keeper_))->tq, nullptr);
        h_ = kv_open();
    }
    kvUninitialize(h_);
}

TEST_F(SeamOpen, UsbThreeBandwidthFromThePort) {
    struct Case {
        uint32_t family, slow, serial;
        uint32_t measured, limit, max, min;
        uint8_t sensor_bits;
    };
    // In a 16-bit mode variant 0 (the VITA1300) has its sensor's floor, 800, and variant 5 the 200 of every
    // variant without a row; family 6 sets its own 200.
    const Case cases[] = {
        {5, 0, 0x00000060, 3600, 3240, 3600, 800, 10},
        {5, 1, 0x00050060, 392, 352, 392, 200, 10},
        {6, 0, 0x00000060, 3600, 3240, 3600, 200, 14},
        {6, 1, 0x00000060, 392, 352, 392, 200, 14},
    };
    // The expected limit is nine tenths of the measured rate, rounded down: 3600 gives 3240, and
    // 392 gives 352 from 352.8. The port answer is read during the open, so each row needs an open
    // of its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << c.family << " slow " << c.slow);
        g_slow_port = c.slow;
        ASSERT_EQ(open(c.serial, c.family), 0);
        const TQ_DEVICE_SETUP* s = setup();
        EXPECT_EQ(s->dwMeasuredBandwidth, c.measured);
        EXPECT_EQ(s->dwAvailableBandwidth, c.measured);
        EXPECT_EQ(s->dwBandwidthLimit, c.limit);
        EXPECT_EQ(s->dwBandwidthLimitMax, c.max);
        EXPECT_EQ(s->dwBandwidthLimitMin, c.min);
        EXPECT_EQ(s->sensorBitDepth[0], c.sensor_bits);
        EXPECT_EQ(s->outputBitDepth[0], 12);
        EXPECT_EQ(tqCloseDevice(opened_), 0);
        // Clearing opened_ keeps TearDown from closing it again. The handle taken next serves the
        // following row, and after the last row it is the one released below the loop.
        opened_ = KV_NO_DEVICE;
        h_ = kv_open();
    }
    kvUninitialize(h_);
}

// The range of "limit_bandwidth" is what its write takes: from the mode's minimum to the link's measured rate
// (at most the interface's maximum, where the limit set at open stays too); a refused mode keeps the camera at
// the rate of the mode in force.
TEST_F(SeamOpen, BandwidthLimitRangeIsWhatItsWriteTakes) {
    struct Case {
        int measured;
        int limit, max;
    };
    // 2949 x 0.9 is 2654.1, so the open sets 2654 and the range ends at the measured 2949. 4200 x
    // 0.9 would be 3780, which is above the interface's 3600, so both the limit and the maximum
    // stop there.
    for (const Case& c : {Case{2949, 2654, 2949}, Case{4200, 3600, 3600}}) {
        SCOPED_TRACE(c.measured);
        ASSERT_EQ(tqSetParamInt(nullptr, "auto_bandwidth_calculation", 1), 0);
        // With the automatic calculation on, the open takes this field as the measured rate, so
        // both have to be set before it. The same field later shows the rate a write has given the
        // camera.
        camera()->iBusSpeed = c.measured;
        ASSERT_EQ(open(0x00020060, 5), 0); // variant 2 in a 16-bit mode: minimum 640
        const auto get = [&](const char* name) {
            int v = -1;
            EXPECT_EQ(tqGetParamInt(opened_, name, &v), 0) << name;
            return v;
        };
        EXPECT_EQ(get("limit_bandwidth"), c.limit);
        EXPECT_EQ(get("limit_bandwidth:min"), 640);
        EXPECT_EQ(get("limit_bandwidth:max"), c.max);
        // Both ends belong to the range, and the middle shows that a write is passed on as it is:
        // 1794 for the first row, 2120 for the second. The maximum comes last on purpose, as the
        // failing write further down expects to find it still in force.
        for (const int v : {640, (640 + c.max) / 2, c.max}) {
            EXPECT_EQ(tqSetParamInt(opened_, "limit_bandwidth", v), 0) << v;
            EXPECT_EQ(get("limit_bandwidth"), v);
            EXPECT_EQ(camera()->iBusSpeed, v);
        }
        // One step outside either end is refused. These calls follow successful writes, so the
        // maximum read afterwards also shows that writing a lower limit does not shrink the range.
        EXPECT_EQ(tqSetParamInt(opened_, "limit_bandwidth", c.max + 1), TQ_ERR_VALUE);
        EXPECT_EQ(tqSetParamInt(opened_, "limit_bandwidth", 639), TQ_ERR_VALUE);
        EXPECT_EQ(get("limit_bandwidth:max"), c.max) << "the range holds";

        // 1000 lies inside the range, so the write passes its own check and fails only at the
        // camera's mode set. The stored limit and the bus speed must then both still be the
        // maximum written last.
        recording::set_result(recording::slot_of("SetMode"), KV_ERR_INVALID_ARG);
        EXPECT_EQ(tqSetParamInt(opened_, "limit_bandwidth", 1000), KV_ERR_INVALID_ARG);
        EXPECT_EQ(get("limit_bandwidth"), c.max);
        EXPECT_EQ(camera()->iBusSpeed, c.max) << "the mode in force keeps its rate";
        // The answer is set for a slot and not for a handle, so it is put back before the close
        // and before the next row opens a camera.
        recording::set_result(recording::slot_of("SetMode"), 0);
        EXPECT_EQ(tqCloseDevice(opened_), 0);
        opened_ = KV_NO_DEVICE;
        h_ = kv_open();
    }
    kvUninitialize(h_);
}

// The limit derived from the rate has to reach the mode's minimum, otherwise the open is refused.
// The log line names the rate before the nine-tenths step, which is why the slow port appears as
// 392 although 352 is what is compared.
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
        // The slow port is set for all rows. The two measuring rows still log 100 and 0, so a
        // measured rate takes precedence over the port's 392, and a measured 0 counts as a rate
        // and not as a missing measurement.
        g_slow_port = 1;
        ASSERT_EQ(tqSetParamInt(nullptr, "auto_bandwidth_calculation", c.measure ? 1 : 0), 0);
        camera()->iBusSpeed = c.bus_speed;
        // The capture has to exist before the open writes its line, and a new one per row keeps an
        // earlier row's text from matching.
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

// Calls UpdateDownsampleTable directly on an initialised handle with a local setup, so the rows
// can be checked without an open. A row is indexed by binning factor and holds the mode number, or
// kNoMode where no mode has that factor.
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
    // The maximum is taken over both rows: the 4 comes from the 8-bit mode 4, while the 16-bit row
    // stops at 2.
    EXPECT_EQ(s.dwBinningMax, 4u) << "the binning-9 mode is left out";
    EXPECT_EQ(s.skipping[1][1], 0);
    EXPECT_EQ(s.dwSkippingMax, 1u);
    EXPECT_EQ(s.dwBandwidthLimitMin, 640u);
    // Without the camera's answer the table's rows stand.
    g_programmed = 0;
    // The same setup is filled again, so entries of the programmed modes must be overwritten:
    // binning[1][1] goes from 3 to 2, and binning8[2] from no mode to 1.
    ASSERT_TRUE(UpdateDownsampleTable(h_, &s));
    EXPECT_EQ(s.binning[1][1], 2);
    EXPECT_EQ(s.binning8[2], 1);
    kvUninitialize(h_);
}

// The mode set looks for a row that suits both the image format and the output depth. A refusal
// must happen before the stored mode number changes, so a caller can go on with the mode in force.
TEST_F(SeamOpen, ColourFormatWithOnlyAnEightBitModeIsRefusedAndTheModeStays) {
    ASSERT_EQ(open(0x00000041, 1), 0);
    TQ_DEVICE_SETUP* s = setup();
    EXPECT_EQ(s->dwCameraMode, 0u);
    // kb family: the fixed bandwidth fields and bit depths.
    EXPECT_EQ(s->dwBandwidthLimit, 400u);
    EXPECT_EQ(s->sensorBitDepth[0], 14);
    s->dwImgDataFormat = 1;
    s->dwIsColor = 1;
    // Being local to the test body, the lock is released before TearDown closes the camera.
    const StateLock state(opened_); // as the writes that choose a mode hold it
    EXPECT_EQ(tqSetMode(opened_, 1), KV_ERR_INVALID_ARG);
    EXPECT_EQ(s->dwCameraMode, 0u);
    // The request for mode 1 is repeated with nothing else changed, so the earlier refusal came
    // from the sample width and not from the mode number. Modes 2 and 9 stay refused even at 8
    // bits.
    s->outputBitDepth[0] = 8;
    EXPECT_EQ(tqSetMode(opened_, 1), 0) << "8-bit output takes the 8-bit row";
    EXPECT_EQ(tqSetMode(opened_, 2), KV_ERR_INVALID_ARG);
    EXPECT_EQ(tqSetMode(opened_, 9), KV_ERR_INVALID_ARG);
}

// Two handles of one process share a setup record with an open count. Closing one of them twice
// must lower the count once, from 2 to 1.
TEST_F(SeamOpen, CloseOfAStaleHandleCountsNothingDown) {
    ASSERT_EQ(open(0x00000060, 1), 0);
    void* second = kv_open();
    void* later = KV_NO_DEVICE;
    ASSERT_EQ(tq_open_initialised_handle(second, TqTestIdentity{0x60, 1, kModel}, &later), 0);
    EXPECT_EQ(setup()->dwOpenCount, 2u);
    EXPECT_EQ(tqCloseDevice(later), 0);
    // The repeated close reports success but has no effect. If it counted down again the record
    // would reach 0 and go away while opened_ is still using it, which the exposure read at the
    // end would show.
    EXPECT_EQ(tqCloseDevice(later), 0);
    EXPECT_EQ(setup()->dwOpenCount, 1u);
    EXPECT_NE(tq_process_record(setup()), nullptr);
    int v = 0;
    EXPECT_EQ(tqGetParamInt(opened_, "exposure", &v), 0);
}

} // namespace

namespace {

// A second process that attaches to a camera already owned gets access 2: it can read the shared
// values, and its writes through the handle end with 52. The two processes talk by text lines, one
// answer read for each command sent, so the order of writes and reads must be kept in step.
TEST_F(SeamOpen, RestrictedProcessReadsTheOwnersValuesAndWritesNothing) {
    ASSERT_EQ(open(0x00800080, 1), 0);
    ASSERT_EQ(tqSetParamInt(opened_, "exposure", 1234), 0);
    TQ_DEVICE_SETUP* s = setup();
    tq_set_block_wait_ms(0);
    // Held for the whole conversation, so that a child call needing this very mutex could not get
    // the answers expected below.
    ASSERT_EQ(BlockIt(1, s), 1); // this process holds its mutex throughout
    {
        tqtest::Child child(TQ_CAMERA_HOLDER, {});
        child.write_line("open B274 800080");
        ASSERT_EQ(child.read_line(), "rc=0 slot=0 access=2");
        child.write_line("tqopen 0 800080");
        ASSERT_EQ(child.read_line(), "rc=0 tq=0");
        // The setup record is shared between the processes: the child's open raises the count seen
        // here to 2, and its close brings it back to 1.
        EXPECT_EQ(s->dwOpenCount, 2u);
        child.write_line("tqget 0 exposure");
        EXPECT_EQ(child.read_line(), "rc=0 value=1234");
        child.write_line("tqset 0 exposure 5");
        EXPECT_EQ(child.read_line(), "rc=52");
        child.write_line("tqset 0 limit_bandwidth 400");
        EXPECT_EQ(child.read_line(), "rc=52");
        // An unknown name gets the same 52 as a known one, so the access check comes before the
        // name is looked up.
        child.write_line("tqset 0 no_such_parameter 1");
        EXPECT_EQ(child.read_line(), "rc=52");
        EXPECT_EQ(s->dwExposure, 1234u);
        // Every row bound to the handle refuses the attached process and leaves the owner's values.
        const TQ_DEVICE_SETUP before = *s;
        for (const tqtest::NamedParam& p : tqtest::kCatalogue) {
            // These two are settings of a process and not of a camera, so they do not fall under
            // the refusal; debug_level is tried on its own below.
            if (!strcmp(p.name, "debug_level") || !strcmp(p.name, "auto_bandwidth_calculation")) continue;
            SCOPED_TRACE(p.name);
            child.write_line(std::string("tqset 0 ") + p.name + " 1");
            EXPECT_EQ(child.read_line(), "rc=52");
        }
        EXPECT_EQ(memcmp(&before, s, sizeof before), 0);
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
    // The wait is a setting of the process, so the 0 used above is put back to 5000 for the tests
    // that follow.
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

// The mode number is ignored: every mode is 640 x 480 without binning, and a test changes the
// readout of all of them through g_rdo.
int road_descriptor(_DEVICE*, _CAMERA*, uint32_t, KVMODE* out) {
    *out = KVMODE{640, 480, 1, 1, 1, 1, g_rdo};
    return KV_SUCCESS;
}

// The settings are read when the call is made, so a field always seems taken with whatever is in
// force at that moment. A skew of 1 makes the exposure disagree by one and the frame count as
// taken with other settings.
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

// Hands out a pointer into g_raw and no copy, so the vector must stay as it is while an image is
// being fetched. Frame number 7 differs from the 9 of the bitmap call, which lets a test tell
// which path filled the image.
int road_bayer_frame(_DEVICE*, _CAMERA*, KVGETFRAMEEX* frame) {
    *frame = KVGETFRAMEEX{};
    frame->pData = reinterpret_cast<uint16_t*>(g_raw->data());
    frame->dwPitch = g_pitch;
    frame->dwLines = g_lines;
    frame->dwRDO = g_rdo; // the readout of the mode it was taken with, whose sample width sizes the copy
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

// The buffer belongs to the bitmap record and is kept between calls while the pixel size stays the
// same. On a change it is freed and allocated anew, so a step from 1 to 4 bytes per pixel gets
// 1,228,800 bytes and not the old 307,200. Allocation and release both use the C heap and must
// stay paired.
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

// Fixture for fetching images without a worker thread. SetUp opens a camera, replaces the frame
// calls and gives the camera a four-slot ring from the fixture's own members; publish() plays the
// worker and tqGetImage consumes. The replaced calls are plain functions, so they reach the
// fixture's buffers through the globals, which SetUp must set for each test.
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
        // Equal read and write positions mean an empty ring.
        c->dwRingRead = c->dwRingWrite = 0;
        for (int i = 0; i < 4; ++i)
            ring_ptrs_[i] = &fields_[i];
        local()->ring = ring_ptrs_;
        local()->ring_slots = 4;
        ResetEvent(local()->field_ready); // the camera's own, made with its record
        c->bAcquisitionRunning = 1;       // as a running worker leaves it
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
        // The ring points at members of this fixture, so it is detached before the base class
        // closes the camera. The cast through keeper_ still works here because that handle is
        // released last.
        camera()->bAcquisitionRunning = 0;
        local()->ring = nullptr;
        local()->ring_slots = 0;
        SeamOpen::TearDown();
    }
    CameraLocal* local() { return camera_local(static_cast<_DEVICE*>(keeper_)); }
    // One field in the ring, as the worker publishes it.
    void publish() {
        _CAMERA* c = camera();
        memset(&fields_[c->dwRingWrite], 0, sizeof(FLD));
        fields_[c->dwRingWrite].mode.mode.dwRDO = g_rdo; // the readout of the mode it was taken with
        c->dwRingWrite = (c->dwRingWrite + 1) % c->dwRingSize;
        SetEvent(local()->field_ready);
    }
    // Pitch counts samples, not bytes: 700 x 50 takes 35,000 bytes at one byte per sample and
    // 70,000 at two. The fill 0x5A makes a copy differ from zeroed memory.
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
    // Readout bit 0x10 offers merged Bayer data and bit 8 means one byte per sample. In the row
    // {6, 1, 0x18} a 16-bit format meets 8-bit samples: the copy is 35,000 bytes and the image
    // reports format 5, so a reader does not take two bytes per sample. The grey flag is set where
    // a colour camera delivers formats 0 or 1 by the processed path.
    const Case cases[] = {
        {0, 1, 0x18, kRaw8, 0, 0, 0, 0, 0},       {5, 1, 0x18, kRaw8, 0, 0, 0, 0, 5},
        {5, 1, 0x10, kProcessed, 3, 8, 0, 0, 5},  {1, 1, 0x10, kRaw16, 0, 0, 0, 0, 1},
        {6, 0, 0x10, kRaw16, 0, 0, 0, 0, 6},      {6, 1, 0x18, kRaw16, 0, 0, 0, 0, 5},
        {6, 0, 0x00, kProcessed, 3, 16, 0, 0, 6}, {0, 1, 0x00, kProcessed, 2, 8, 0, 1, 0},
        {1, 1, 0x00, kProcessed, 2, 16, 0, 1, 1}, {0, 0, 0x00, kProcessed, 3, 8, 0, 0, 0},
        {2, 1, 0x18, kProcessed, 2, 8, 1, 0, 2},  {4, 1, 0x00, kProcessed, 2, 8, 2, 0, 4},
        {3, 0, 0x00, kProcessed, 2, 8, 0, 0, 3},
    };
    // Indexed by image format, 0 to 6.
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
        // No real bitmap format is -1, so finding it unchanged proves that the raw path never
        // chose one.
        camera()->iBitmapFormat = -1;
        // The record is emptied just before the fetch, so the calls counted below belong to this
        // image alone.
        recording::reset();
        publish();
        TQ_IMG img{};
        img.size = sizeof img;
        ASSERT_EQ(tqGetImage(opened_, 1000, &img), 0);
        EXPECT_EQ(img.frm, c.reported);
        const std::vector<int> called = recording::slots_called();
        const bool merged_bayer = std::count(called.begin(), called.end(), bayer) == 1;
        // Formats 2, 3 and 4 need the colour processing, so they use the plain update even when
        // the readout offers merged Bayer data. One of the two updates must be called exactly once
        // and the other not at all.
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
    // The exposure and gain control is not visible from outside, so a recorded afeGainInfo call
    // serves as the sign that it measured the frame.
    const auto measured = [&] {
        const std::vector<int> called = recording::slots_called();
        return std::count(called.begin(), called.end(), gain_info) > 0;
    };
    g_exposure_skew = 1;
    // A short timeout is enough, as the call is expected to use all of it.
    EXPECT_EQ(image(50), KV_ERR_TIMEOUT);
    ASSERT_EQ(tqSetParamInt(opened_, "aeag", 1), 0);
    // Forgets the calls made while aeag was switched on, which could otherwise pass for a
    // measurement.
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
    // Equal gains of 1 give a known start, so that after the balancing step blue must exceed red:
    // the frame holds red 400 and blue 100.
    s->filter.red_gain = s->filter.green_gain = s->filter.blue_gain = 1;
    ASSERT_EQ(tqSetParamInt(opened_, "auto_wb", 1), 0);
    struct Step {
        uint32_t counter;
        bool balances;
    };
    // Counter 2 is 2 modulo 4 but belongs to the first image, so it must not balance. 3, 4 and 5
    // fail the modulo rule, and 6 is the first that meets both conditions.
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
    // SetUp marks the acquisition as running; the mark is cleared so that the start goes through
    // to the mode set, whose 13 it must return.
    camera()->bAcquisitionRunning = 0;
    recording::set_result(recording::slot_of("SetMode"), 13);
    EXPECT_EQ(tqStartAcquisition(opened_), 13);
    tq_set_block_wait_ms(0);
    int taken = -1;
    // Another thread has to try, since a mutex lets the thread that owns it in again and would
    // look free from here even if the start had kept it. With a wait of 0 a held mutex is reported
    // at once, and the join comes before taken is read.
    std::thread other([&] {
        taken = BlockIt(1, setup());
        if (taken == 1) UnBlockIt(1, setup());
    });
    other.join();
    tq_set_block_wait_ms(5000);
    EXPECT_EQ(taken, 1);
}

} // namespace

// ---- Named parameters on the recording family: families and models no simulated camera has, failing camera
// calls, and the values that once slipped through ----

namespace {

std::string g_user_id; // the text the family was given
// Reads up to the terminator, so the stored text also shows where the caller ended the string.
int record_user_id(_DEVICE*, const char* text) {
    g_user_id = text;
    return KV_SUCCESS;
}
uint32_t g_gpio_state;
// Gives the same word for any line. It packs two 16-bit codes, one for the input and one for the
// output mode.
int gpio_state(_DEVICE*, _CAMERA*, uint32_t, uint32_t* state, uint32_t* level) {
    *state = g_gpio_state;
    *level = 0;
    return KV_SUCCESS;
}
float g_housing, g_chip;
int temperatures(_DEVICE*, float* housing, float* chip) {
    *housing = g_housing;
    *chip = g_chip;
    return KV_SUCCESS;
}
uint32_t g_capable; // extension 1325 and 1326 answers
// Other codes succeed without touching *value, so only the two capability answers vary between
// rows.
int capability(_DEVICE*, _CAMERA*, uint32_t code, uint32_t* value) {
    if (code == 1325 || code == 1326) *value = g_capable;
    return KV_SUCCESS;
}

// Fixture for tests that need a different family or model for each row. Nothing is open until the
// test calls open_as, so set_int, get_int and table() may be used only after it.
class SeamParams : public SeamOpen {
  protected:
    // Opens the camera as the given family and model; the one camera open so far is closed first.
    void open_as(uint32_t family, uint32_t model = kModel, uint32_t serial = 0x60) {
        if (opened_ != KV_NO_DEVICE) {
            ASSERT_EQ(tqCloseDevice(opened_), 0);
            opened_ = KV_NO_DEVICE;
            h_ = kv_open();
        }
        ASSERT_EQ(tq_open_initialised_handle(h_, TqTestIdentity{serial, family, model}, &opened_), 0);
        recording::reset();
    }
    CameraFtbl* table() { return family_table(static_cast<_DEVICE*>(opened_)); }
    std::vector<RecordedCall> calls_of(const char* name) {
        std::vector<RecordedCall> out;
        for (const RecordedCall& c : recording::calls())
            if (c.slot == recording::slot_of(name)) out.push_back(c);
        return out;
    }
    int set_int(const char* name, int v) { return tqSetParamInt(opened_, name, v); }
    int get_int(const char* name, int* v) { return tqGetParamInt(opened_, name, v); }
    void TearDown() override {
        // A test that never opened a camera still holds h_ from SetUp, and the base class would
        // find it left over.
        if (opened_ == KV_NO_DEVICE) kvUninitialize(h_);
        SeamOpen::TearDown();
    }
};

// Each fault, with the answer it gets now.
TEST_F(SeamParams, MendedFaultsAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        uint32_t family;
        const char* name;
        TQ_PRM_TYPE type;
        int i;
        float f;
        const char* text;
        int expected;
    };
    // The wrapping rows use 0xFFFFFFF0, a multiple of 16, so the step rule does not catch it.
    // Added to 32 in 32 bits it gives 16, which looks like a valid edge. The NaN rows matter
    // because every ordered comparison with NaN is false, so a check of the form "below minimum or
    // above maximum" does not refuse it; the text "nan" reaches the same check by the string road.
    const Case cases[] = {
        {"offset sum wraps", 2, "offsetX", TQ_PRM_INT, static_cast<int>(0xFFFFFFF0u), 0, nullptr, TQ_ERR_VALUE},
        {"offsetY sum wraps", 2, "offsetY", TQ_PRM_INT, static_cast<int>(0xFFFFFFF0u), 0, nullptr, TQ_ERR_VALUE},
        {"width sum wraps", 2, "width", TQ_PRM_INT, static_cast<int>(0xFFFFFFF0u), 0, nullptr, TQ_ERR_VALUE},
        {"height sum wraps", 2, "height", TQ_PRM_INT, static_cast<int>(0xFFFFFFF0u), 0, nullptr, TQ_ERR_VALUE},
        {"gain NaN", 2, "gain", TQ_PRM_FLOAT, 0, nan, nullptr, KV_ERR_INVALID_ARG},
        {"gain nan text", 2, "gain", TQ_PRM_STRING, 0, 0, "nan", KV_ERR_INVALID_ARG},
        {"wb NaN", 2, "wb_kr", TQ_PRM_FLOAT, 0, nan, nullptr, TQ_ERR_VALUE},
        {"wb nan text", 2, "wb_kb", TQ_PRM_STRING, 0, 0, "nan", TQ_ERR_VALUE},
        {"gammaY NaN", 2, "gammaY", TQ_PRM_FLOAT, 0, nan, nullptr, TQ_ERR_VALUE},
        {"gammaC NaN", 2, "gammaC", TQ_PRM_FLOAT, 0, nan, nullptr, TQ_ERR_VALUE},
        {"sharpness NaN", 2, "sharpness", TQ_PRM_FLOAT, 0, nan, nullptr, TQ_ERR_VALUE},
        {"matrix NaN", 2, "ccMTX12", TQ_PRM_FLOAT, 0, nan, nullptr, TQ_ERR_VALUE},
        {"priority NaN", 2, "exp_priority", TQ_PRM_FLOAT, 0, nan, nullptr, TQ_ERR_VALUE},
        {"gain limit NaN", 2, "ag_max_limit", TQ_PRM_FLOAT, 0, nan, nullptr, TQ_ERR_VALUE},
        {"frame rate NaN", 2, "framerate", TQ_PRM_FLOAT, 0, nan, nullptr, TQ_ERR_VALUE},
        {"target NaN", 1, "target_temp", TQ_PRM_FLOAT, 0, nan, nullptr, TQ_ERR_VALUE},
        {"target infinite", 1, "target_temp", TQ_PRM_FLOAT, 0, inf, nullptr, TQ_ERR_VALUE},
        {"target nan text", 1, "target_temp", TQ_PRM_STRING, 0, 0, "nan", TQ_ERR_VALUE},
        {"LED past the modes", 4, "led_selector", TQ_PRM_INT, 16, 0, nullptr, KV_ERR_INVALID_ARG},
        {"LED past the modes", 6, "led_selector", TQ_PRM_INT, 100, 0, nullptr, KV_ERR_INVALID_ARG},
        {"transport size 0", 4, "acq_transport_buffer_size", TQ_PRM_INT, 0, 0, nullptr, TQ_ERR_VALUE},
        {"transport size negative", 5, "acq_transport_buffer_size", TQ_PRM_INT, -5, 0, nullptr, TQ_ERR_VALUE},
        {"exposure limit -1", 2, "ae_max_limit", TQ_PRM_INT, -1, 0, nullptr, TQ_ERR_VALUE},
        {"downsampling type -1", 2, "downsampling_type", TQ_PRM_INT, -1, 0, nullptr, TQ_ERR_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << " on family " << c.family);
        open_as(c.family);
        TQ_DEVICE_SETUP* s = setup();
        // The partner value must be large enough for the sum to wrap: 0xFFFFFFF0 needs at least
        // 16, and 32 gives that for offsets and sizes alike. The snapshot below is taken after
        // these writes.
        s->dwOffsetX = s->dwOffsetY = 32;
        s->dwWidth = s->dwHeight = 32;
        const TQ_DEVICE_SETUP before = *s;
        int rc;
        if (c.type == TQ_PRM_INT)
            rc = tqSetParamInt(opened_, c.name, c.i);
        else if (c.type == TQ_PRM_FLOAT)
            rc = tqSetParamFloat(opened_, c.name, c.f);
        else
            rc = tqSetParamString(opened_, c.name, c.text, static_cast<uint32_t>(strlen(c.text) + 1));
        EXPECT_EQ(rc, c.expected);
        EXPECT_EQ(memcmp(&before, s, sizeof before), 0) << "nothing stored";
        EXPECT_TRUE(calls_of("SetModeEx").empty());
        EXPECT_TRUE(calls_of("SetOffsetX").empty());
    }
}

TEST_F(SeamParams, LedSelectorStaysWithinTheLedModes) {
    for (uint32_t family : {4u, 6u, 9u}) {
        SCOPED_TRACE(family);
        open_as(family);
        TQ_DEVICE_SETUP* s = setup();
        int v = 0;
        EXPECT_EQ(get_int("led_selector", &v), KV_ERR_UNKNOWN_MODEL) << "the family names no LEDs";
        ASSERT_EQ(set_int("led_selector", 15), 0);
        // The handle is noted before the write and compared after it, as a sign that storing the
        // last LED mode touched nothing else. LED modes start at entry 32, so selector 15 is entry
        // 47.
        const HANDLE after = s->hApiMutex;
        ASSERT_EQ(set_int("led_mode", 8), 0);
        EXPECT_EQ(s->iLineModes[47], 8);
        EXPECT_EQ(s->hApiMutex, after) << "nothing past the line modes";
        const std::vector<RecordedCall> led = calls_of("SetLED");
        ASSERT_EQ(led.size(), 1u);
        EXPECT_EQ(led[0].args, (std::vector<double>{15, 8}));
    }
}

TEST_F(SeamParams, LineCodesBeyondTheTablesReadAsModeZero) {
    open_as(2);
    table()->GetGPIO = gpio_state;
    struct Case {
        uint32_t state;
        int input, output;
    };
    // The middle rows hold codes outside the tables in both halves, and these must read as 0
    // instead of indexing past the end. The outer rows show known codes translated.
    const Case cases[] = {{0x00040007, 1, 5}, {0xFFFF000D, 0, 0}, {0x0010FFFF, 0, 0}, {0x00020009, 2, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.state);
        g_gpio_state = c.state;
        int v = -1;
        ASSERT_EQ(get_int("gpi_mode", &v), 0);
        EXPECT_EQ(v, c.input);
        ASSERT_EQ(get_int("gpo_mode", &v), 0);
        EXPECT_EQ(v, c.output);
    }
}

// A failed read reports its status and leaves the output alone; a family without sensors reads 0.
TEST_F(SeamParams, TemperatureReadsReportFailures) {
    open_as(1);
    table()->GetTemperatureEx = temperatures;
    g_housing = 21.5f;
    g_chip = -5.0f;
    float v = 0;
    ASSERT_EQ(tqGetParamFloat(opened_, "hous_temp", &v), 0);
    EXPECT_EQ(v, 21.5f);
    ASSERT_EQ(tqGetParamFloat(opened_, "chip_temp", &v), 0);
    EXPECT_EQ(v, -5.0f);
    // Installing again puts the recording entry back in place of temperatures(), so that the
    // status set on the next line is the one returned.
    recording::install(opened_);
    recording::set_result(recording::slot_of("GetTemperatureEx"), KV_ERR_READ);
    v = 99;
    EXPECT_EQ(tqGetParamFloat(opened_, "chip_temp", &v), KV_ERR_READ);
    EXPECT_EQ(v, 99.0f);
    // With the entry gone the family has no sensor call at all. That is a success with 0, unlike
    // the failed read above, which leaves 99 in place.
    recording::clear_entry(opened_, recording::slot_of("GetTemperatureEx"));
    EXPECT_EQ(tqGetParamFloat(opened_, "hous_temp", &v), 0);
    EXPECT_EQ(v, 0.0f);
}

// The maximum is the number of whole frames that fit in 126 transport buffers, but never more than
// 126. Both the zero size and the very large one need care, since the frame size is a divisor.
TEST_F(SeamParams, QueueMaximumFromTheFrameAndTheTransportBuffer) {
    open_as(4);
    TQ_DEVICE_SETUP* s = setup();
    s->dwTransportBufferSize = 1048576;
    s->outputBitDepth[0] = 12;
    struct Case {
        uint32_t width, height;
        int max;
    };
    // 126 transport buffers hold 132 MiB.
    const Case cases[] = {{0, 480, 126}, {640, 480, 126}, {4096, 4096, 3}, {8192, 8192, 0}, {65536, 65536, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        s->dwWidth = c.width;
        s->dwHeight = c.height;
        int v = -1;
        ASSERT_EQ(get_int("buffers_queue_size:max", &v), 0);
        EXPECT_EQ(v, c.max);
    }
}

// Packets per transfer rounded up; the size stored only when the camera takes it, and only within the range.
TEST_F(SeamParams, TransportBufferSizeBecomesPacketsPerTransfer) {
    open_as(4);
    TQ_DEVICE_SETUP* s = setup();
    struct Case {
        int size;
        uint32_t packets;
    };
    // A packet is 1024 bytes: 131072 is exactly 128 of them, and one byte more needs a 129th.
    for (const Case c : {Case{131072, 128}, Case{131073, 129}, Case{1048576, 1024}}) {
        SCOPED_TRACE(c.size);
        // The table holds plain function pointers, so the lambda cannot capture anything and
        // passes the packet count out through a camera field.
        table()->SetModeEx = [](_DEVICE*, _CAMERA* camera, SETMODE* r) {
            camera->iBusSpeed = static_cast<int32_t>(r->dwPPTB); // handed back through the context
            return KV_SUCCESS;
        };
        ASSERT_EQ(set_int("acq_transport_buffer_size", c.size), 0);
        EXPECT_EQ(static_cast<uint32_t>(camera()->iBusSpeed), c.packets);
        EXPECT_EQ(s->dwTransportBufferSize, static_cast<uint32_t>(c.size));
    }
    recording::reset();
    // The first two values lie one byte outside the range of 131072 to 1048576. After each refusal
    // the last accepted size must remain.
    for (const int size : {131071, 1048577, 1, INT32_MAX}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(set_int("acq_transport_buffer_size", size), TQ_ERR_VALUE);
        EXPECT_EQ(s->dwTransportBufferSize, 1048576u);
    }
    EXPECT_TRUE(calls_of("SetModeEx").empty());
    // 262144 is within the range, so here the refusal comes from the camera, and the size must not
    // have been stored beforehand.
    table()->SetModeEx = [](_DEVICE*, _CAMERA*, SETMODE*) { return 13; };
    EXPECT_EQ(set_int("acq_transport_buffer_size", 262144), 13);
    EXPECT_EQ(s->dwTransportBufferSize, 1048576u);
}

// Strings are taken from at most the size given, terminated, profile names at most 1023 characters.
TEST_F(SeamParams, WrittenStringsEndWithinTheirSize) {
    open_as(5, model_code("KDEV"));
    TQ_DEVICE_SETUP* s = setup();
    const std::vector<char> long_name(2048, 'p');
    // The size 4 covers no terminator, so the write has to add one and must not read the X
    // characters behind it.
    ASSERT_EQ(tqSetParamString(opened_, "input_cms_profile", "abcdXXXX", 4), 0);
    EXPECT_STREQ(s->inputProfile, "abcd");
    // long_name has no terminator anywhere, so the length comes from the size argument alone. 1024
    // is still accepted and keeps 1023 characters plus the terminator, while 1025 is refused
    // outright.
    ASSERT_EQ(tqSetParamString(opened_, "output_cms_profile", long_name.data(), 1024), 0);
    EXPECT_EQ(strlen(s->outputProfile), 1023u);
    EXPECT_EQ(tqSetParamString(opened_, "output_cms_profile", long_name.data(), 1025), TQ_ERR_VALUE);
    EXPECT_EQ(tqSetParamString(opened_, "input_cms_profile", "", 1), TQ_ERR_VALUE);
    EXPECT_EQ(tqSetParamInt(opened_, "input_cms_profile", 1), TQ_ERR_TYPE);
    char back[8] = {};
    ASSERT_EQ(tqGetParamString(opened_, "input_cms_profile", back, sizeof back), 0);
    EXPECT_STREQ(back, "abcd");
    EXPECT_EQ(tqGetParamString(opened_, "input_cms_profile:max", back, sizeof back), TQ_ERR_SUFFIX);
    table()->SetDeviceUserID = record_user_id;
    ASSERT_EQ(tqSetParamString(opened_, "device_user_id", "xyzQQQ", 3), 0);
    EXPECT_EQ(g_user_id, "xyz");
    EXPECT_EQ(tqSetParamInt(opened_, "device_user_id", 3), TQ_ERR_TYPE);
}

// A failing camera call gives the old region value back.
TEST_F(SeamParams, FailingRegionWriteRestoresTheOldValue) {
    open_as(2);
    TQ_DEVICE_SETUP* s = setup();
    const uint32_t width = s->dwWidth;
    recording::install(opened_);
    recording::set_result(recording::slot_of("SetOffsetX"), 13);
    // Set directly in the record, past the write rules, so that offset 8 ends at 1008 and the
    // write gets as far as the camera call. The same offset fails and then succeeds with only the
    // camera's answer changed.
    s->dwWidth = 1000;
    EXPECT_EQ(set_int("offsetX", 8), 13);
    EXPECT_EQ(s->dwOffsetX, 0u);
    recording::set_result(recording::slot_of("SetOffsetX"), 0);
    EXPECT_EQ(set_int("offsetX", 8), 0);
    EXPECT_EQ(s->dwOffsetX, 8u);
    EXPECT_EQ(set_int("offsetX", 3), TQ_ERR_VALUE) << "odd";
    s->dwWidth = width;
}

// The family and model rules of writes, one camera per row.
TEST_F(SeamParams, FamilyAndModelRulesOnWrites) {
    const uint32_t kd26 = model_code("KD26"), kd42 = model_code("KD42"), kd3c = model_code("KD3C"),
                   kdno = model_code("KDNO"), kdev = model_code("KDEV"), other = model_code("KDZZ");
    struct Case {
        uint32_t family, model;
        uint32_t capable; // extensions 1325 and 1326
        const char* name;
        int value;
        int expected;
    };
    // Rows often come in pairs around one border. On kd26, offset 4 passes with the capability and
    // fails without it, and width 1392 is a multiple of 16 while 1388 is not. On kdno, offset 8
    // fails and 16 passes. The status tells which rule answered: the family, the model's support
    // or the value's range.
    const Case cases[] = {
        {1, kModel, 0, "exposure", 900000000, 0},
        {5, kdev, 0, "exposure", 1000001, KV_ERR_INVALID_ARG},
        {1, kModel, 0, "offsetX", 3, TQ_ERR_VALUE},
        {5, kdno, 0, "offsetX", 8, TQ_ERR_VALUE},
        {5, kdno, 0, "offsetX", 16, 0},
        {5, kd26, 1, "offsetX", 4, 0},
        {5, kd26, 0, "offsetX", 4, TQ_ERR_VALUE},
        {5, kd26, 0, "width", 1392, 0},
        {5, kd26, 0, "width", 1388, TQ_ERR_VALUE},
        {5, kdev, 0, "width", 1390, TQ_ERR_VALUE},
        {2, kModel, 0, "downsampling", 0, TQ_ERR_VALUE},
        {5, kdev, 0, "output_bit_depth", 14, TQ_ERR_VALUE},
        {1, kModel, 0, "output_bit_depth", 14, 0},
        {0, kModel, 0, "output_bit_depth", 8, TQ_ERR_FAMILY},
        {9, kModel, 0, "output_bit_depth", 8, TQ_ERR_FAMILY},
        {5, kd3c, 1, "output_bit_packing", 1, KV_ERR_NOT_SUPPORTED},
        {5, kd42, 0, "output_bit_packing", 1, KV_ERR_NOT_SUPPORTED},
        {2, kModel, 1, "output_bit_packing", 1, TQ_ERR_FAMILY},
        {2, kModel, 0, "sensor_taps", 2, TQ_ERR_FAMILY},
        {6, kModel, 0, "sensor_taps", 3, TQ_ERR_VALUE},
        {2, kModel, 0, "iscolor", 1, TQ_ERR_READ_ONLY},
        {2, kModel, 0, "cfa", 1, TQ_ERR_READ_ONLY},
        {2, kModel, 0, "sensor_bit_depth", 12, TQ_ERR_FAMILY},
        {3, kModel, 0, "LUTIndex", 2000, TQ_ERR_VALUE},
        {3, kModel, 0, "LUTIndex", 1023, 0},
        {5, kdev, 0, "LUTEnable", 1, TQ_ERR_FAMILY},
        {3, kModel, 0, "LUTValue", 300, TQ_ERR_VALUE},
        {5, kdev, 0, "trigger_selector", 1, KV_ERR_NOT_SUPPORTED},
        {5, kd42, 0, "trigger_selector", 3, 0},
        {5, kd42, 0, "trigger_selector", 4, TQ_ERR_VALUE},
        {5, other, 0, "trigger_selector", 0, KV_ERR_NOT_SUPPORTED},
        {5, other, 0, "acq_timing_mode", 1, KV_ERR_NOT_SUPPORTED},
        {5, other, 0, "acq_frame_burst_count", 4, KV_ERR_NOT_SUPPORTED},
        {2, kModel, 0, "acq_frame_burst_count", 65535, 0},
        {2, kModel, 0, "acq_frame_burst_count", 65536, TQ_ERR_VALUE},
        {2, kModel, 0, "acq_frame_burst_count", 0, TQ_ERR_VALUE},
        {4, kModel, 0, "gpi_selector", 3, 0},
        {1, kModel, 0, "gpi_selector", 1, TQ_ERR_FAMILY},
        {1, kModel, 0, "gpo_selector", 2, KV_ERR_INVALID_ARG},
        {6, kModel, 0, "gpo_selector", 2, 0},
        {0, kModel, 0, "gpo_mode", 1, TQ_ERR_FAMILY},
        {2, kModel, 0, "gpo_mode", -1, TQ_ERR_VALUE},
        {5, kdev, 0, "gpo_mode", 9, 0},
        {3, kModel, 0, "led_selector", 0, KV_ERR_INVALID_ARG},
        {3, kModel, 0, "led_selector", 3, KV_ERR_INVALID_ARG},
        {5, kdev, 0, "led_selector", 3, 0},
        {5, kdev, 0, "led_selector", 4, KV_ERR_INVALID_ARG},
        {3, kModel, 0, "led_mode", 0, TQ_ERR_VALUE},
        {3, kModel, 0, "led_mode", 9, TQ_ERR_VALUE},
        {2, kModel, 0, "dbnc_t0", 8192, TQ_ERR_VALUE},
        {2, kModel, 0, "dbnc_t1", 8191, 0},
        {5, kdev, 0, "hdr_t1", 500000, TQ_ERR_VALUE},
        {5, kdev, 0, "hdr_t1", 101, TQ_ERR_VALUE},
        {5, kdev, 0, "hdr_t1", 100, 0},
        {5, kdev, 0, "hdr_t2", 1000001, TQ_ERR_VALUE},
        {3, kModel, 0, "LUTValue", -1, TQ_ERR_VALUE},
        {2, kModel, 0, "hdr", 1, TQ_ERR_FAMILY},
        {3, kModel, 0, "acq_buffer_size", 64000000, KV_ERR_NOT_SUPPORTED},
        {5, kdev, 0, "acq_buffer_size", 64000000, TQ_ERR_FAMILY},
        {3, kModel, 0, "acq_transport_buffer_size", 131072, TQ_ERR_FAMILY},
        {2, kModel, 0, "recent_frame", 1, TQ_ERR_FAMILY},
        {5, kdev, 0, "cooling", 1, TQ_ERR_FAMILY},
        {1, kModel, 0, "cooling", 2, TQ_ERR_VALUE},
        {2, kModel, 0, "buffer_policy", 2, TQ_ERR_VALUE},
        {2, kModel, 0, "aeag_level", 9, TQ_ERR_VALUE},
        {2, kModel, 0, "cms", 3, TQ_ERR_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.value << " on family " << c.family << " model "
                                        << std::string(reinterpret_cast<const char*>(&c.model), 4));
        open_as(c.family, c.model);
        recording::install(opened_);
        g_capable = c.capable;
        // Set after install, which would overwrite it, and after g_capable has this row's answer.
        table()->GetExtention = capability;
        // No family stores an acquisition buffer size of its own.
        recording::clear_entry(opened_, recording::slot_of("SetAcquisitionBufferSize"));
        setup()->dwImgDataFormat = 1; // a 16-bit format: bit depth and packing may change
        // Offset 0 lets the width rows be judged on the width alone. The offset rows get a width
        // of 640 instead, which leaves room, so a refusal there comes from the step and not from
        // the right edge.
        setup()->dwOffsetX = 0;
        if (!strcmp(c.name, "offsetX")) setup()->dwWidth = 640;
        // The buffer size must stay the same for every row, including those accepted and those
        // that write acq_buffer_size itself.
        const uint32_t acq_size = setup()->dwAcqBufferSize;
        EXPECT_EQ(set_int(c.name, c.value), c.expected);
        EXPECT_EQ(setup()->dwAcqBufferSize, acq_size);
    }
}

TEST_F(SeamParams, FamilyRulesOnReadsAndStoredValues) {
    struct Case {
        uint32_t family;
        const char* name;
        int rc;
        int value; // when rc is 0
    };
    // For family 5 the acquisition buffer follows the transport buffer times 126: 131072 gives the
    // minimum 16515072, 1048576 the maximum 132120576, and one 1024-byte packet the step 129024.
    const Case cases[] = {
        {1, "led_selector", TQ_ERR_FAMILY, 0},
        {3, "led_selector:max", 0, 2},
        {5, "led_selector:max", 0, 3},
        {0, "gpi_selector", TQ_ERR_FAMILY, 0},
        {1, "gpi_selector:max", 0, 1},
        {6, "gpo_selector:max", 0, 2},
        {9, "gpi_selector:max", 0, 4},
        {1, "gpi_mode", TQ_ERR_FAMILY, 0},
        {2, "cfa:max", 0, 6},
        {2, "hdr", TQ_ERR_FAMILY, 0},
        {5, "hdr:max", 0, 1},
        {5, "hdr_t1:max", 0, 100},
        {1, "exposure:max", 0, 900000000},
        {1, "height:min", 0, 32},
        {2, "height:min", 0, 2},
        {1, "output_bit_packing", 0, 1},
        {6, "sensor_taps:min", 0, 1},
        {3, "acq_buffer_size:min", 0, 32768000},
        {2, "acq_buffer_size", TQ_ERR_FAMILY, 0},
        {3, "buffers_queue_size:max", 0, 128},
        {5, "acq_buffer_size:min", 0, 16515072},
        {5, "acq_buffer_size:max", 0, 132120576},
        {5, "acq_buffer_size:inc", 0, 129024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " on family " << c.family);
        open_as(c.family, model_code("KDEV"));
        int v = -1;
        EXPECT_EQ(get_int(c.name, &v), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(v, c.value);
        }
    }
    // A kd camera's acquisition buffer is 126 transport buffers, recomputed by the read.
    open_as(5, model_code("KDEV"));
    // Written straight into the record, which leaves the acquisition size out of date until it is
    // read. The read returns 33,030,144 and stores it as well.
    setup()->dwTransportBufferSize = 262144;
    int v = 0;
    ASSERT_EQ(get_int("acq_buffer_size", &v), 0);
    EXPECT_EQ(v, 126 * 262144);
    EXPECT_EQ(setup()->dwAcqBufferSize, 126u * 262144u);
    // LUT entries: the table goes to the camera only while enabled.
    open_as(3);
    // The index chooses the entry that LUTValue reads and writes. While the table is disabled the
    // 255 is kept here and can be read back without a call to the camera.
    ASSERT_EQ(set_int("LUTIndex", 7), 0);
    ASSERT_EQ(set_int("LUTValue", 255), 0);
    ASSERT_EQ(get_int("LUTValue", &v), 0);
    EXPECT_EQ(v, 255);
    EXPECT_TRUE(calls_of("SetLUT").empty());
    ASSERT_EQ(set_int("LUTEnable", 1), 0);
    // Enabling may itself send the table, so the record is emptied to count the next write alone.
    // That write sends entry 7 only, with first and last both 7.
    recording::reset();
    ASSERT_EQ(set_int("LUTValue", 9), 0);
    ASSERT_EQ(calls_of("SetLUT").size(), 1u);
    EXPECT_EQ(setup()->lut.wFirst, 7);
    EXPECT_EQ(setup()->lut.wLast, 7);
    EXPECT_EQ(setup()->lut.dwBypass, 0u);
    // Identity by family.
    char text[64];
    ASSERT_EQ(tqGetParamString(opened_, "device_type", text, sizeof text), 0);
    EXPECT_STREQ(text, "VERDANY");
    open_as(1);
    ASSERT_EQ(tqGetParamString(opened_, "device_type", text, sizeof text), 0);
    EXPECT_STREQ(text, "1394");
    // Replaced after open_as, since the new handle came with its own table. The word is printed as
    // eight upper-case hexadecimal digits, so the leading zeros must survive.
    table()->GetExtention = [](_DEVICE*, _CAMERA*, uint32_t code, uint32_t* value) {
        if (code == 1007) *value = 0x00AB12CD; // the kb hardware word
        return KV_SUCCESS;
    };
    ASSERT_EQ(tqGetParamString(opened_, "version_fpga1", text, sizeof text), 0);
    EXPECT_STREQ(text, "00AB12CD");
}

// Software trigger level: a level selector on software triggering sets the level instead of pulsing.
TEST_F(SeamParams, SoftwareTriggerLevelWithALevelSelector) {
    open_as(5, model_code("KD42"));
    // The source has to be software for the selector to matter here. Selector 1 then passes the
    // written value on as a level, so 1 arrives as the argument and no pulse is sent.
    ASSERT_EQ(set_int("trigger_source", 3), 0);
    ASSERT_EQ(set_int("trigger_selector", 1), 0);
    recording::reset();
    ASSERT_EQ(set_int("trigger_software", 1), 0);
    const std::vector<RecordedCall> level = calls_of("SetSWTriggerValue");
    ASSERT_EQ(level.size(), 1u);
    EXPECT_EQ(level[0].args, std::vector<double>{1});
    EXPECT_TRUE(calls_of("PingTrigger").empty());
    ASSERT_EQ(set_int("trigger_selector", 0), 0);
    recording::reset();
    // With selector 0 the value is not used as a level: even a written 0 sends one pulse. The
    // reset before it keeps the earlier level call out of the count.
    ASSERT_EQ(set_int("trigger_software", 0), 0);
    EXPECT_EQ(calls_of("PingTrigger").size(), 1u);
    EXPECT_TRUE(calls_of("SetSWTriggerValue").empty());
}

} // namespace
