// The tq device lifecycle and parameters on the simulated colour KF9P: listing, identity by index, opening by
// index and identifier, the first open's defaults, later opens and closes, and the camera's parameter cases.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <atomic>
#include <thread>

#include "api/tq_device.h"
#include "api/tq_param.h"
#include "api/tq_setup.h"
#include "core/context.h"
#include "sim/core/sim_fixture.h"
#include "sim/models/usb20_camera.h"
#include "support/capture_stderr.h"
#include "support/case_watchdog.h"
#include "support/held_mode_requests.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

namespace {

constexpr uint32_t kSerial = 0x13370059;

class TqKf9p : public tqsim::SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_EQ(tqSetParamInt(nullptr, "auto_bandwidth_calculation", 0), 0);
    }
    void TearDown() override {
        for (void* h : handles_)
            tqCloseDevice(h);
        tqSetParamInt(nullptr, "auto_bandwidth_calculation", 1);
        EXPECT_EQ(tq_live_handle_count(), 0u);
        SimTest::TearDown();
    }
    void plug(uint64_t stream_rate = 40'000'000) {
        tqsim::Usb20CameraConfig config = tqsim::Usb20CameraConfig::ready(3);
        config.serial = kSerial;
        config.test_stream_rate = stream_rate;
        dev_ = tqsim::Usb20Camera::add(config, &sim_);
        ASSERT_GE(dev_, 0);
    }
    // Opens index 0 and keeps the handle for the tear-down.
    void* open() {
        void* h = KV_NO_DEVICE;
        EXPECT_EQ(tqOpenDevice(0, &h), 0);
        if (h != KV_NO_DEVICE) handles_.push_back(h);
        return h;
    }
    void close(void* h) {
        std::erase(handles_, h);
        EXPECT_EQ(tqCloseDevice(h), 0);
    }
    std::string read_string(void* h, const char* name) {
        char buf[1024] = {};
        EXPECT_EQ(tqGetParamString(h, name, buf, sizeof buf), 0) << name;
        return buf;
    }

    int dev_ = -1;
    std::shared_ptr<tqsim::Usb20Camera> sim_;
    std::vector<void*> handles_;
};

TEST_F(TqKf9p, IsListedWithItsIdentity) {
    plug();
    uint32_t count = 0;
    ASSERT_EQ(tqGetNumberDevices(&count), 0);
    ASSERT_EQ(count, 1u);
    char buf[64] = {};
    ASSERT_EQ(tqGetDeviceInfoString(0, "device_sn", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "13370059");
    int serial = 0;
    ASSERT_EQ(tqGetDeviceInfoInt(0, "device_sn", &serial), 0);
    EXPECT_EQ(static_cast<uint32_t>(serial), kSerial);
    ASSERT_EQ(tqGetDeviceInfoString(0, "device_type:min", buf, sizeof buf), 0) << "identity answers every suffix";
    EXPECT_STREQ(buf, "USB2.0");
    EXPECT_EQ(tqGetDeviceInfoString(0, "device_inst_path", buf, sizeof buf), 0);
    EXPECT_EQ(tqGetDeviceInfoString(1, "device_sn", buf, sizeof buf), KV_ERR_INVALID_ARG);
    EXPECT_EQ(tqGetDeviceInfoString(0, "device_sn", nullptr, 64), KV_ERR_INVALID_ARG);
    EXPECT_EQ(tqGetDeviceInfoString(0, "exposure", buf, sizeof buf), TQ_ERR_FAMILY);
}

TEST_F(TqKf9p, FirstOpenSetsTheDefaultsAndTheModeOfFactorOne) {
    plug();
    void* h = open();
    ASSERT_NE(h, KV_NO_DEVICE);
    const TQ_DEVICE_SETUP* s = tqGetContext(h);
    ASSERT_NE(s, nullptr);
    KVMODE mode0{};
    ASSERT_EQ(kvGetModeDescriptor(h, 0, &mode0), 0);
    float gmin = 0, gmax = 0;
    uint32_t steps = 0, offset = 0;
    ASSERT_EQ(kvGetGainInfo(h, &gmin, &gmax, &steps, &offset), 0);
    struct Field {
        const char* name;
        double actual, expected;
    };
    const Field fields[] = {
        {"open count", double(s->dwOpenCount), 1},
        {"exposure", double(s->dwExposure), 0},
        {"gain", s->fGain, 0},
        {"gain max", s->fGainMax, gmax},
        {"gain min", s->fGainMin, gmin},
        {"gain limit", s->fAGMaxLimit, gmax},
        {"offsetX", double(s->dwOffsetX), 0},
        {"offsetY", double(s->dwOffsetY), 0},
        {"width", double(s->dwWidth), double(mode0.dwCx)},
        {"height", double(s->dwHeight), double(mode0.dwCy)},
        {"serial", double(s->dwSerial), double(kSerial)},
        {"family", double(s->dwFamily), 2},
        {"model code", double(s->dwModelCode), double(0x5039464Bu)}, // "KF9P"
        {"colour", double(s->dwIsColor), 1},
        {"camera mode", double(s->dwCameraMode), 0},
        {"descriptor width", double(s->modeDescriptor.dwCx), double(mode0.dwCx)},
        {"downsampling", double(s->dwDownsampling), 1},
        {"downsampling max", double(s->dwDownsamplingMax), 4},
        {"binning max", double(s->dwBinningMax), 4},
        {"skipping max", double(s->dwSkippingMax), 7},
        {"taps", double(s->dwSensorTaps), 1},
        {"taps max", double(s->dwTapsMax), 1},
        {"downsampling type", double(s->dwDownsamplingType), 0},
        {"format", double(s->dwImgDataFormat), 0},
        {"sensor bits", double(s->sensorBitDepth[0]), 12},
        {"sensor bits min", double(s->sensorBitDepth[1]), 12},
        {"output bits", double(s->outputBitDepth[0]), 12},
        {"output bits min", double(s->outputBitDepth[1]), 8},
        {"output bits max", double(s->outputBitDepth[2]), 14},
        {"bitmap scale", double(s->bitmap.dwScale), 1},
        {"bitmap stride", double(s->bitmap.dwStride), 1},
        {"bitmap lines", double(s->bitmap.dwLines), 1},
        {"bitmap y offset", double(s->bitmap.dwOffsetY), 1},
        {"buffer policy", double(s->dwBufferPolicy), 0},
        {"trigger source", double(s->dwTriggerSource), 0},
        {"burst count", double(s->dwFrameBurstCount), 1},
        {"input selector", double(s->dwInputSelector), 1},
        {"LED selector", double(s->dwLEDSelector), 1},
        {"input mode", double(s->iLineModes[1]), 0},
        {"LED mode", double(s->iLineModes[33]), 3},
        {"acquisition buffer", double(s->dwAcqBufferSize), 53248000},
        {"transport buffer", double(s->dwTransportBufferSize), 0x100000},
        {"sharpness", s->filter.sharpness, 0},
        {"gammaY", s->filter.gamma_y, 0.47},
        {"gammaC", s->filter.gamma_c, 0.8},
        {"matrix 1,1", s->filter.matrix[1][1], 1},
        {"matrix 0,1", s->filter.matrix[0][1], 0},
        {"exposure priority", s->fExpPriority, 0.8f},
        {"exposure limit", double(s->dwAEMaxLimit), 100000},
        {"target level", double(s->dwAEAGLevel), 40},
        {"target temperature", s->fTargetTemp, 20},
        {"cooling", double(s->dwCooling), 0},
        // USB 2.0 without a measurement: 392 Mbit/s less 5 %.
        {"measured", double(s->dwMeasuredBandwidth), 392},
        {"available", double(s->dwAvailableBandwidth), 392},
        {"limit", double(s->dwBandwidthLimit), 372},
        {"limit min", double(s->dwBandwidthLimitMin), 150},
        {"limit max", double(s->dwBandwidthLimitMax), 392},
        {"sensor modes", double(s->dwSensorModeCount), 7},
        {"mutex slot", double(reinterpret_cast<uintptr_t>(s->hApiMutex)), 0},
    };
    for (const Field& f : fields)
        EXPECT_DOUBLE_EQ(f.actual, f.expected) << f.name;
}

TEST_F(TqKf9p, ALaterOpenOnlyCountsAndItsCloseLeavesTheFirstWorking) {
    plug();
    void* first = open();
    ASSERT_EQ(tqSetParamInt(first, "exposure", 2000), 0);
    TQ_DEVICE_SETUP* s = tqGetContext(first);
    TQ_DEVICE_SETUP before = *s;
    void* second = open();
    ASSERT_NE(second, first);
    EXPECT_EQ(s->dwOpenCount, 2u);
    before.dwOpenCount = 2;
    EXPECT_EQ(memcmp(&before, s, sizeof before), 0) << "a later open changes no setting";
    close(second);
    EXPECT_EQ(s->dwOpenCount, 1u);
    int exposure = 0;
    ASSERT_EQ(tqGetParamInt(first, "exposure", &exposure), 0);
    EXPECT_EQ(exposure, 2000);
    EXPECT_EQ(tqSetParamInt(first, "exposure", 3000), 0);
    // A repeated close of the gone handle counts nothing down.
    EXPECT_EQ(tqCloseDevice(second), 0);
    EXPECT_EQ(s->dwOpenCount, 1u);
    EXPECT_NE(camera_local(static_cast<_DEVICE*>(first))->tq, nullptr);
    close(first);
    EXPECT_EQ(tq_live_handle_count(), 0u);
    EXPECT_EQ(tqCloseDevice(KV_NO_DEVICE), 0);
}

// What the tq calls answer on a handle that kvInitialize gave out and tqOpenDevice did not: 1, changing and reading
// nothing (no write waits for an API mutex, no read gives a value of a block nobody set up), and a stop leaves the
// kv caller's stream running (with `stream`: the camera is set up for one). The kv calls go on working on the handle.
void expect_no_device_handle(void* h, bool stream) {
    EXPECT_EQ(tqSetParamInt(h, "exposure", 1000), KV_ERR_INVALID_HANDLE);
    EXPECT_EQ(tqSetParamFloat(h, "gain", 3), KV_ERR_INVALID_HANDLE);
    EXPECT_EQ(tqSetParamInt(h, "aeag", 1), KV_ERR_INVALID_HANDLE);
    int level = -7;
    EXPECT_EQ(tqGetParamInt(h, "aeag_level", &level), KV_ERR_INVALID_HANDLE);
    EXPECT_EQ(level, -7);
    float top = -7;
    EXPECT_EQ(tqGetParamFloat(h, "gain:max", &top), KV_ERR_INVALID_HANDLE);
    EXPECT_EQ(top, -7);
    uint32_t size = 0;
    TQ_PRM_TYPE type = TQ_PRM_STRING;
    EXPECT_EQ(tqGetParam(h, "width", nullptr, &size, &type), KV_ERR_INVALID_HANDLE) << "a size query";
    EXPECT_EQ(size, 0u);
    TQ_IMG img{};
    img.size = sizeof img;
    EXPECT_EQ(tqStartAcquisition(h), KV_ERR_INVALID_HANDLE);
    EXPECT_EQ(tqGetImage(h, 0, &img), KV_ERR_INVALID_HANDLE);
    EXPECT_EQ(tqStopAcquisition(h), KV_ERR_INVALID_HANDLE);
    if (stream) {
        ASSERT_EQ(kvStartAcquisition(h), 0);
        EXPECT_EQ(tqStopAcquisition(h), KV_ERR_INVALID_HANDLE);
        EXPECT_EQ(kvIsAcquisition(h), 1) << "the kv caller's stream runs on";
        EXPECT_EQ(kvStopAcquisition(h), 0);
    }
    uint32_t model = 0;
    EXPECT_EQ(kvGetModelName(h, &model), 0);
}

// On the simulated KF9P and the virtual KH04 and B274, before and after their hardware initialisation (streaming in
// their smallest modes); on the KF9P also beside a handle tqOpenDevice gave out, which keeps working, also once the
// kv handle's tqCloseDevice closed it as kvUninitialize does.
TEST_F(TqKf9p, CallsOnAHandleOfKvInitializeAnswer1) {
    plug();
    const struct {
        const char* name;
        uint32_t serial, mode;
    } cameras[] = {{nullptr, kSerial, 6}, {"KH04", 0x570057, 1}, {"B274", 0x800080, 2}};
    for (const auto& c : cameras) {
        SCOPED_TRACE(c.name ? c.name : "KF9P");
        void* h = KV_NO_DEVICE;
        ASSERT_EQ(kvInitialize(c.name, c.serial, &h), 0);
        EXPECT_EQ(tqSetParamInt(h, "exposure", 1000), KV_ERR_INVALID_HANDLE) << "before the hardware is up";
        EXPECT_EQ(tqStartAcquisition(h), KV_ERR_INVALID_HANDLE) << "before the hardware is up";
        ASSERT_EQ(kvInitializeHardware(h), 0);
        ASSERT_EQ(kvSetMode(h, 1000, c.mode, 0, 0, 0, 0), 0);
        ASSERT_NO_FATAL_FAILURE(expect_no_device_handle(h, true));
        EXPECT_EQ(tqCloseDevice(h), 0);
        EXPECT_EQ(kvUninitialize(h), KV_ERR_INVALID_HANDLE) << "closed";
    }

    void* tq = open();
    void* kv = KV_NO_DEVICE;
    ASSERT_EQ(kvInitialize(nullptr, kSerial, &kv), 0);
    ASSERT_EQ(tqSetParamInt(tq, "exposure", 2000), 0);
    ASSERT_NO_FATAL_FAILURE(expect_no_device_handle(kv, false));
    int exposure = 0;
    EXPECT_EQ(tqGetParamInt(tq, "exposure", &exposure), 0);
    EXPECT_EQ(exposure, 2000) << "the kv handle's calls changed nothing";
    EXPECT_EQ(tqCloseDevice(kv), 0);
    EXPECT_EQ(tqGetParamInt(tq, "exposure", &exposure), 0);
    EXPECT_EQ(tqGetContext(tq)->dwOpenCount, 1u);
    EXPECT_EQ(tqSetParamInt(tq, "exposure", 3000), 0);
}

// The packets per transfer the opened camera's first mode request carries: 128 unless config.ini says otherwise,
// doubled for the 512-byte packets of the simulated high-speed link.
uint32_t packets_per_transfer(void* h) {
    SETMODE request{};
    request.wSize = sizeof request;
    request.wVersion = 3;
    EXPECT_EQ(kvGetModeEx(h, &request), 0);
    return request.dwPPTB;
}

// A config.ini that is no file (a FIFO, which held the open up waiting for a writer; a folder; a link to /dev/zero,
// which fed the read without end) leaves the defaults: listing and opening answer as without one. A link to a
// regular file is read.
TEST_F(TqKf9p, AConfigIniThatIsNoFileLeavesTheDefaults) {
    plug();
    char folder[] = "/tmp/tqcam_cfg_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder, ini = dir + "/config.ini", real = dir + "/tuned.ini";
    const char* old = getenv("TQCAM_RESOURCES");
    const std::string saved = old ? old : "";
    setenv("TQCAM_RESOURCES", dir.c_str(), 1);
    std::ofstream(real) << "[BrimCode\\kv77api]\nPPTB=64\n";
    const struct {
        const char* what;
        std::function<bool()> make;
        bool read; // the link to a regular file
    } cases[] = {
        {"a FIFO", [&] { return mkfifo(ini.c_str(), 0600) == 0; }, false},
        {"a folder", [&] { return mkdir(ini.c_str(), 0700) == 0; }, false},
        {"a link to /dev/zero", [&] { return symlink("/dev/zero", ini.c_str()) == 0; }, false},
        {"a link to a regular file", [&] { return symlink(real.c_str(), ini.c_str()) == 0; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.make());
        tqtest::CaptureStderr err;
        uint32_t count = 0;
        EXPECT_EQ(tqGetNumberDevices(&count), 0);
        EXPECT_EQ(count, 1u);
        void* h = open();
        ASSERT_NE(h, KV_NO_DEVICE);
        EXPECT_EQ(packets_per_transfer(h), c.read ? 128u : 256u);
        close(h);
        unlink(ini.c_str());
        rmdir(ini.c_str());
    }
    unlink(real.c_str());
    rmdir(dir.c_str());
    setenv("TQCAM_RESOURCES", saved.c_str(), 1);
}

TEST_F(TqKf9p, OpenRefusesANullOutAndAnEmptyBus) {
    void* h = nullptr;
    EXPECT_EQ(tqOpenDevice(0, nullptr), KV_ERR_INVALID_ARG);
    EXPECT_EQ(tqOpenDevice(0, &h), KV_ERR_NO_CAMERA);
    EXPECT_EQ(h, KV_NO_DEVICE);
    EXPECT_EQ(tqOpenDeviceBy(3, "x", &h), KV_ERR_INVALID_HANDLE) << "no camera listed";
}

TEST_F(TqKf9p, OpenByIdentifier) {
    plug();
    char path[1024] = {};
    ASSERT_EQ(tqGetDeviceInfoString(0, "device_inst_path", path, sizeof path), 0);
    struct Case {
        uint32_t kind;
        const char* id;
        int rc;
    };
    const Case cases[] = {{0, path, 0},
                          {1, "13370059", 0},
                          {1, "13370058", KV_ERR_INVALID_HANDLE},
                          {2, "someone", KV_ERR_INVALID_HANDLE},
                          {3, "13370059", TQ_ERR_FAMILY}};
    for (const Case& c : cases) {
        void* h = KV_NO_DEVICE;
        EXPECT_EQ(tqOpenDeviceBy(c.kind, c.id, &h), c.rc) << c.kind << " " << c.id;
        if (h != KV_NO_DEVICE) close(h);
    }
    void* h = nullptr;
    EXPECT_EQ(tqOpenDeviceBy(1, nullptr, &h), KV_ERR_INVALID_ARG);
}

TEST_F(TqKf9p, MeasuredOpenTakesNinetyFivePercentOfTheLink) {
    plug();
    ASSERT_EQ(tqSetParamInt(nullptr, "auto_bandwidth_calculation", 1), 0);
    // The measurement runs on the host's time: a host slowed down (sanitizers, load) may measure less than the
    // camera's 150 Mbit/s minimum, and then the open must refuse it after the log line.
    tqtest::CaptureStderr err;
    void* h = KV_NO_DEVICE;
    const int rc = tqOpenDevice(0, &h);
    const std::string log = err.text();
    if (rc == TQ_ERR_VALUE) {
        const size_t at = log.find("too low for this camera (measure:");
        ASSERT_NE(at, std::string::npos) << log;
        const uint32_t measured = static_cast<uint32_t>(atoi(log.c_str() + at + 33));
        EXPECT_LT(measured * 95 / 100, 150u) << "refused although 95 % of it passes the minimum";
        EXPECT_EQ(h, KV_NO_DEVICE);
        return;
    }
    ASSERT_EQ(rc, 0);
    handles_.push_back(h);
    const TQ_DEVICE_SETUP* s = tqGetContext(h);
    EXPECT_GT(s->dwMeasuredBandwidth, 150u);
    EXPECT_EQ(s->dwAvailableBandwidth, s->dwMeasuredBandwidth);
    EXPECT_EQ(s->dwBandwidthLimit, s->dwMeasuredBandwidth * 95 / 100);
    int limit = 0;
    ASSERT_EQ(tqGetParamInt(h, "limit_bandwidth", &limit), 0);
    EXPECT_EQ(static_cast<uint32_t>(limit), s->dwBandwidthLimit);
}

TEST_F(TqKf9p, TooSlowALinkFailsTheOpenAndLeavesNothingBehind) {
    plug(1'000'000); // 8 Mbit/s
    ASSERT_EQ(tqSetParamInt(nullptr, "auto_bandwidth_calculation", 1), 0);
    void* h = nullptr;
    EXPECT_EQ(tqOpenDevice(0, &h), TQ_ERR_VALUE);
    EXPECT_EQ(h, KV_NO_DEVICE);
    EXPECT_EQ(devlink_entries_in_use(), 0);
    EXPECT_EQ(tq_live_handle_count(), 0u);
    // The count went back: the next open is a first open again.
    ASSERT_EQ(tqSetParamInt(nullptr, "auto_bandwidth_calculation", 0), 0);
    h = open();
    ASSERT_NE(h, KV_NO_DEVICE);
    EXPECT_EQ(tqGetContext(h)->dwOpenCount, 1u);
    EXPECT_EQ(tqGetContext(h)->dwBandwidthLimit, 372u);
}

TEST_F(TqKf9p, ParameterCasesOnTheCamera) {
    plug();
    void* h = open();
    ASSERT_NE(h, KV_NO_DEVICE);
    // Exposure by string, by suffix, and refused values.
    EXPECT_EQ(tqSetParamString(h, "exposure", "1000", 5), 0);
    int v = 0;
    ASSERT_EQ(tqGetParamInt(h, "exposure:value", &v), 0);
    EXPECT_EQ(v, 1000);
    EXPECT_EQ(tqSetParamString(h, "exposure", "abc", 4), TQ_ERR_VALUE);
    EXPECT_EQ(tqSetParam(h, "exposure", "1000", 0, TQ_PRM_STRING), TQ_ERR_SIZE);
    const int eight[2] = {1, 2};
    EXPECT_EQ(tqSetParam(h, "exposure", eight, 8, TQ_PRM_INT), TQ_ERR_SIZE);
    EXPECT_EQ(tqSetParamInt(h, "exposure:bogus", 1500), 0) << "a write ignores an unknown suffix";
    EXPECT_EQ(tqGetParamInt(h, "exposure:bogus", &v), TQ_ERR_SUFFIX);
    EXPECT_EQ(tqSetParamInt(h, "exposure", 1000001), KV_ERR_INVALID_ARG);
    EXPECT_EQ(tqGetParamInt(h, "exposure:max", &v), 0);
    EXPECT_EQ(v, 1000000);
    char small[3];
    uint32_t size = 3;
    TQ_PRM_TYPE type = TQ_PRM_STRING;
    EXPECT_EQ(tqGetParam(h, "exposure", small, &size, &type), TQ_ERR_SIZE);
    EXPECT_EQ(size, 3u);
    type = static_cast<TQ_PRM_TYPE>(3);
    EXPECT_EQ(tqGetParam(h, "exposure", &v, &size, &type), TQ_ERR_TYPE);
    EXPECT_EQ(tqSetParam(h, "exposure", &v, 4, static_cast<TQ_PRM_TYPE>(3)), KV_ERR_INVALID_ARG);

    // Gain: kf refuses direct update and the gain stays.
    float gmax = 0, g = 0;
    ASSERT_EQ(tqGetParamFloat(h, "gain:max", &gmax), 0);
    ASSERT_EQ(tqSetParamFloat(h, "gain", gmax), 0);
    EXPECT_EQ(tqSetParamFloat(h, "gain:direct_update", 0.0f), TQ_ERR_SUFFIX);
    ASSERT_EQ(tqGetParamFloat(h, "gain", &g), 0);
    EXPECT_FLOAT_EQ(g, gmax);
    EXPECT_EQ(tqSetParamFloat(h, "gain", gmax + 1), KV_ERR_INVALID_ARG);
    EXPECT_EQ(tqSetParamFloat(h, "gain", NAN), KV_ERR_INVALID_ARG);
    EXPECT_EQ(tqSetParamString(h, "gain", "nan", 4), KV_ERR_INVALID_ARG);

    // Size queries.
    struct Query {
        const char* name;
        uint32_t size;
        TQ_PRM_TYPE type;
    };
    for (const Query& q : {Query{"gain", 4, TQ_PRM_FLOAT}, Query{"device_name", 1024, TQ_PRM_STRING},
                           Query{"api_version", 64, TQ_PRM_STRING}, Query{"exposure", 4, TQ_PRM_INT}}) {
        uint32_t qs = 0;
        TQ_PRM_TYPE qt = TQ_PRM_INT;
        ASSERT_EQ(tqGetParam(h, q.name, nullptr, &qs, &qt), 0) << q.name;
        EXPECT_EQ(qs, q.size) << q.name;
        EXPECT_EQ(qt, q.type) << q.name;
    }

    // Identity and versions.
    const std::string name = read_string(h, "device_name");
    EXPECT_FALSE(name.empty());
    size = 3;
    type = TQ_PRM_STRING;
    EXPECT_EQ(tqGetParam(h, "device_name", small, &size, &type), TQ_ERR_SIZE);
    EXPECT_EQ(size, name.size() + 1);
    EXPECT_EQ(read_string(h, "api_version"), "4.01.00.16");
    ASSERT_EQ(tqGetParamInt(h, "api_version", &v), 0);
    EXPECT_EQ(v, 67174416);
    EXPECT_EQ(tqSetParamInt(h, "api_version", 1), TQ_ERR_READ_ONLY);
    EXPECT_EQ(tqSetParamString(h, "device_name", "x", 2), TQ_ERR_READ_ONLY);

    // Process-wide settings read through the camera; with a suffix they are no handle-less write.
    ASSERT_EQ(tqGetParamInt(h, "debug_level", &v), 0);
    EXPECT_EQ(v, TraceLevel.load());
    EXPECT_EQ(tqSetParamInt(h, "debug_level:value", 3), TQ_ERR_UNKNOWN_PARAM);
    ASSERT_EQ(tqGetParamInt(h, "auto_bandwidth_calculation:max", &v), 0);
    EXPECT_EQ(v, 1);

    // Bandwidth limit: range from the block, writes within the measured link.
    ASSERT_EQ(tqGetParamInt(h, "limit_bandwidth:min", &v), 0);
    EXPECT_EQ(v, 150);
    ASSERT_EQ(tqGetParamInt(h, "limit_bandwidth:max", &v), 0);
    EXPECT_EQ(v, 392);
    EXPECT_EQ(tqSetParamInt(h, "limit_bandwidth", 393), TQ_ERR_VALUE);
    EXPECT_EQ(tqSetParamInt(h, "limit_bandwidth", 149), TQ_ERR_VALUE);
    EXPECT_EQ(tqSetParamInt(h, "limit_bandwidth", 300), 0);
    ASSERT_EQ(tqGetParamInt(h, "limit_bandwidth", &v), 0);
    EXPECT_EQ(v, 300);

    // An unknown name is refused after the mutex, which another thread then takes at once.
    tq_set_block_wait_ms(0);
    EXPECT_EQ(tqSetParamInt(h, "no_such_parameter", 1), TQ_ERR_UNKNOWN_PARAM);
    int other = -1;
    std::thread([&] { other = tqSetParamInt(h, "exposure", 1000); }).join();
    EXPECT_EQ(other, 0);
    tq_set_block_wait_ms(5000);
    EXPECT_EQ(tqGetParamInt(h, "no_such_parameter", &v), TQ_ERR_UNKNOWN_PARAM);
}

TEST_F(TqKf9p, WritesGet57WhileAnotherThreadHoldsTheMutexAndReadsGoOn) {
    plug();
    void* h = open();
    TQ_DEVICE_SETUP* s = tqGetContext(h);
    tq_set_block_wait_ms(0);
    std::atomic<int> phase{0};
    std::thread holder([&] {
        ASSERT_EQ(BlockIt(1, s), 1);
        phase = 1;
        while (phase.load() != 2)
            std::this_thread::yield();
        UnBlockIt(1, s);
    });
    while (phase.load() != 1)
        std::this_thread::yield();
    EXPECT_EQ(tqSetParamInt(h, "exposure", 1000), TQ_ERR_LOCK_TIMEOUT);
    int v = -1;
    EXPECT_EQ(tqGetParamInt(h, "exposure", &v), 0);
    phase = 2;
    holder.join();
    tq_set_block_wait_ms(5000);
    EXPECT_EQ(tqSetParamInt(h, "exposure", 1000), 0);
}

} // namespace

namespace {

TEST_F(TqKf9p, TwoThreadsOpeningAndClosingOneCameraKeepTheCountRight) {
    plug();
    // A third handle keeps the camera up, so the rounds race on the count and the first open of each burst.
    void* keeper = open();
    ASSERT_NE(keeper, KV_NO_DEVICE);
    const TQ_DEVICE_SETUP* s = tqGetContext(keeper);
    std::atomic<int> failures{0};
    const auto round_trip = [&] {
        void* h = KV_NO_DEVICE;
        if (tqOpenDevice(0, &h) != 0) ++failures;
        if (tqCloseDevice(h) != 0) ++failures;
    };
    for (int round = 0; round < 50; ++round) {
        std::thread a(round_trip), b(round_trip);
        a.join();
        b.join();
        ASSERT_EQ(failures.load(), 0) << "round " << round;
        ASSERT_EQ(std::atomic_ref<const uint32_t>(s->dwOpenCount).load(), 1u) << "round " << round;
    }
    close(keeper);
    // Without a keeper each pair may both find the camera closed: one of them brings it up.
    for (int round = 0; round < 3; ++round) {
        std::thread a(round_trip), b(round_trip);
        a.join();
        b.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(devlink_entries_in_use(), 0);
}

} // namespace

namespace {

// The KF9P only queues a mode request: its status thread applies it in its next round. The calls that wait for their
// request, each road of them (a setter, the tq writes by a setter, by a mode re-apply and by a new mode, the tq start),
// answer 39 at once while the thread is stopped, as kvSetMode does, rather than wait for what nothing applies; once the
// thread is started again they apply. Without that each setter waited 1000 looks of up to 100 ms, and answered 10.
TEST_F(TqKf9p, CallsWaitingForTheirModeRequestAnswer39WhileTheStatusThreadIsStopped) {
    const tqtest::CaseWatchdog watchdog(std::chrono::seconds(60), "a call waiting for a mode request nothing applies");
    plug();
    void* h = KV_NO_DEVICE;
    ASSERT_EQ(tqOpenDeviceBy(1, "13370059", &h), 0);
    handles_.push_back(h);
    float gain = 0;
    ASSERT_EQ(tqGetParamFloat(h, "gain:min", &gain), 0);
    struct Write {
        const char* what;
        std::function<int()> call;
    };
    const Write writes[] = {
        {"kvSetExposure", [&] { return kvSetExposure(h, 5000); }},
        {"kvSetGainAsync", [&] { return kvSetGainAsync(h, gain); }},
        {"exposure", [&] { return tqSetParamInt(h, "exposure", 6000); }},
        {"gain", [&] { return tqSetParamFloat(h, "gain", gain); }},
        {"limit_bandwidth", [&] { return tqSetParamInt(h, "limit_bandwidth", 300); }},
        {"downsampling_type", [&] { return tqSetParamInt(h, "downsampling_type", 0); }},
        {"tqStartAcquisition", [&] { return tqStartAcquisition(h); }},
    };
    for (int started : {0, 1}) {
        ASSERT_EQ(StartCameraStatus(h, nullptr, started), 0);
        for (const Write& w : writes) {
            SCOPED_TRACE(std::string(w.what) + (started ? ", the thread started again" : ", the thread stopped"));
            EXPECT_EQ(w.call(), started ? 0 : KV_ERR_STATUS_THREAD);
        }
        EXPECT_EQ(kvIsAcquisition(h), started) << "a start answering 39 starts nothing";
    }
    int exposure = 0;
    ASSERT_EQ(tqGetParamInt(h, "exposure", &exposure), 0);
    EXPECT_EQ(exposure, 6000);
    EXPECT_EQ(tqStopAcquisition(h), 0);
}

// A call already waiting for its request when the status thread stops, or when another thread closes the handle, ends
// within a look: with 39 for the stop, and as a call on a closed handle (1) for the close, which then ends too. The
// status thread runs its rounds without applying anything until the call is in its wait.
TEST_F(TqKf9p, AStopOfTheStatusThreadOrACloseEndsACallWaitingForItsModeRequest) {
    const tqtest::CaseWatchdog watchdog(std::chrono::seconds(60), "a call waiting for a mode request, or its close");
    plug();
    struct Case {
        const char* what;
        int (*call)(void* h);
        bool close; // else the status thread is stopped
        int answer;
    };
    const Case cases[] = {
        {"kvSetExposure, stop", [](void* h) { return kvSetExposure(h, 5000); }, false, KV_ERR_STATUS_THREAD},
        {"tqStartAcquisition, stop", [](void* h) { return tqStartAcquisition(h); }, false, KV_ERR_STATUS_THREAD},
        {"kvSetExposure, close", [](void* h) { return kvSetExposure(h, 5000); }, true, KV_ERR_INVALID_HANDLE},
        {"tqStartAcquisition, close", [](void* h) { return tqStartAcquisition(h); }, true, KV_ERR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* h = open();
        ASSERT_NE(h, KV_NO_DEVICE);
        tqtest::HeldModeRequests held(h);
        std::atomic<int> answer{-1};
        std::thread waiting([&] { answer = c.call(h); });
        EXPECT_TRUE(held.until_a_look_found_it_unapplied());
        if (c.close)
            close(h);
        else
            EXPECT_EQ(StartCameraStatus(h, nullptr, 0), 0);
        waiting.join();
        EXPECT_EQ(answer, c.answer);
        held.release();
        if (c.close) continue;
        ASSERT_EQ(StartCameraStatus(h, nullptr, 1), 0);
        EXPECT_EQ(c.call(h), 0) << "the thread started again";
        tqStopAcquisition(h);
        close(h);
    }
}

} // namespace
