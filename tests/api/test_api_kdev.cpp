// The named parameters on the simulated KDEV (kd family, EV76C560): the GenTL producer's names and ranges, the
// open's link values, the raw image paths and format switches, the bandwidth minimum, the mode timing read
// beside exposure writes, direct update, lines and LEDs, the user id in the EEPROM, the buffer and queue
// rules of the family, exposure and gain set through the kv calls while tq streams, a refused mode change, the
// orientation of images after a flip and a mode request on a region, the geometry of images after a mode or region
// write while fields of a direct update or the automatic control wait in the queue, writes, starts and images from
// several threads on two handles, gain and exposure requests from several threads beside the automatic control, raw
// images that stay whole while the transport runs, and a stop and start on another thread while an image call
// measures its frame (here and on a KF9P), and a last close while other threads are in image calls and reads on the
// handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/tq_device.h"
#include "api/tq_setup.h"
#include "sal/kd_sal_context.h"
#include "core/context.h"
#include "param_catalogue.h"
#include "sim/models/usb20_camera.h"
#include "sim/models/usb30_camera.h"
#include "sim/parts/kd_frame_source.h"
#include "sim/parts/kf_image_source.h"
#include "tqcam/kv.h"
#include "tqcam/kv77.h"
#include "tqcam/tq.h"
#include "transport/usb30.h"
#include "flip_rounds.h"
#include "tq_sim_test.h"

namespace {

constexpr uint32_t kSerial = 0x13320150;
// An image that must come, after a start or a write that restarts the stream too: several seconds, which a stream
// that runs keeps to on a loaded machine under a sanitizer as well; one that stopped for good never delivers.
constexpr uint32_t kWaitMs = 10000;

class TqKdev : public tqtest::TqSimTest {
  protected:
    void plug(bool super_speed = true) {
        tqsim::Usb30CameraConfig config = tqsim::Usb30CameraConfig::kdev(kSerial);
        config.super_speed = super_speed;
        ASSERT_GE(tqsim::Usb30Camera::add(config, &sim_), 0);
        ASSERT_EQ(tqOpenDevice(0, &h_), 0);
        s_ = tqGetContext(h_);
        ASSERT_NE(s_, nullptr);
    }
    int read_int(const char* name) {
        int v = -12345;
        EXPECT_EQ(tqGetParamInt(h_, name, &v), 0) << name;
        return v;
    }
    KdSalContext& kd() { return kd_sal(static_cast<_DEVICE*>(h_)->camera); }

    std::shared_ptr<tqsim::Usb30Camera> sim_;
    TQ_DEVICE_SETUP* s_ = nullptr;
};

TEST_F(TqKdev, GentlNamesAndRangesAnswer) {
    plug();
    for (const tqtest::ContractRead& c : tqtest::kGentlReads) {
        SCOPED_TRACE(c.name);
        int rc = 0;
        if (c.type == 0) {
            int v = 0;
            rc = tqGetParamInt(h_, c.name, &v);
        } else if (c.type == 1) {
            float v = 0;
            rc = tqGetParamFloat(h_, c.name, &v);
        } else {
            char buf[64];
            memset(buf, 'x', sizeof buf);
            rc = tqGetParamString(h_, c.name, buf, sizeof buf);
            if (rc == 0) {
                EXPECT_NE(memchr(buf, '\0', sizeof buf), nullptr) << "terminated";
            }
        }
        int expected = 0;
        if (!strncmp(c.name, "LUT", 3)) expected = TQ_ERR_FAMILY; // kd cameras have no LUT rows
        if (!strcmp(c.name, "manual_wb")) expected = TQ_ERR_SUFFIX;
        EXPECT_EQ(rc, expected);
    }
    for (const char* name : tqtest::kGentlRanges) {
        SCOPED_TRACE(name);
        float v = 0;
        EXPECT_EQ(tqGetParamFloat(h_, name, &v), strncmp(name, "LUT", 3) ? 0 : TQ_ERR_FAMILY);
    }
    char text[64];
    ASSERT_EQ(tqGetParamString(h_, "device_type", text, sizeof text), 0);
    EXPECT_STREQ(text, "USB3.0");
}

// Without a measurement the link's nominal rate less 10 %, on SuperSpeed and on a high-speed port.
TEST_F(TqKdev, OpenSetsTheLinkFromThePort) {
    struct Case {
        bool super_speed;
        uint32_t measured, limit;
    };
    for (const Case& c : {Case{true, 3600, 3240}, Case{false, 392, 352}}) {
        SCOPED_TRACE(c.super_speed);
        plug(c.super_speed);
        EXPECT_EQ(s_->dwMeasuredBandwidth, c.measured);
        EXPECT_EQ(s_->dwAvailableBandwidth, c.measured);
        EXPECT_EQ(s_->dwBandwidthLimitMax, c.measured);
        EXPECT_EQ(s_->dwBandwidthLimit, c.limit);
        EXPECT_EQ(read_int("limit_bandwidth"), static_cast<int>(c.limit));
        EXPECT_GT(read_int("limit_bandwidth:min"), 0);
        ASSERT_EQ(tqCloseDevice(h_), 0);
        h_ = KV_NO_DEVICE;
        tqsim::reset();
    }
}

// Raw formats deliver the frame as the sensor sent it: 8-bit samples from the 8-bit mode, 16-bit ones from the
// other; a 16-bit raw request with 8 output bits gets the 8-bit mode's samples, reported as format 5.
TEST_F(TqKdev, RawFormatsDeliverTheirModesFrames) {
    plug();
    ASSERT_EQ(tqSetParamInt(h_, "buffer_policy", 1), 0);
    struct Case {
        int format, output_bits;
        uint32_t reported, sample_bytes;
    };
    const Case cases[] = {{0, 0, 0, 1}, {5, 0, 5, 1}, {1, 0, 1, 2}, {6, 0, 6, 2}, {6, 8, 5, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " bits " << c.output_bits);
        ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", c.format), 0);
        if (c.output_bits) {
            ASSERT_EQ(tqSetParamInt(h_, "output_bit_depth", c.output_bits), 0);
        }
        ASSERT_EQ(tqStartAcquisition(h_), 0);
        TQ_IMG img{};
        img.size = sizeof img;
        ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
        EXPECT_EQ(img.frm, c.reported);
        EXPECT_EQ(img.width, s_->dwWidth);
        EXPECT_EQ(img.height, s_->dwHeight);
        EXPECT_EQ(img.bp_size, img.width * img.height * c.sample_bytes);
        ASSERT_EQ(tqStopAcquisition(h_), 0);
    }
}

// A mode's raw and processed readouts, and its 8- and 16-bit ones, share its number (formats 1 and 6 read mode 1
// raw, 2 to 4 processed, 0 and 5 its 8-bit companion): the first image after a switch either way comes at once,
// in the new format; fields of the old readout still in the ring are dropped, also while automatic exposure takes
// fields of earlier settings. A 16-bit image holds the 12-bit sensor's samples: an 8-bit field read as 16-bit
// samples (pairs of bytes) would not, and would be read past its end.
TEST_F(TqKdev, FormatSwitchesBetweenReadoutsDeliverAtOnce) {
    plug();
    ASSERT_EQ(tqSetParamInt(h_, "buffer_policy", 1), 0);
    for (const int aeag : {0, 1}) {
        ASSERT_EQ(tqSetParamInt(h_, "aeag", aeag), 0);
        ASSERT_EQ(tqStartAcquisition(h_), 0);
        for (const int format : {1, 2, 6, 3, 1, 4, 6, 2, 0, 1, 5, 6, 0, 6}) {
            SCOPED_TRACE(testing::Message() << "aeag " << aeag << " format " << format);
            ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", format), 0);
            TQ_IMG img{};
            img.size = sizeof img;
            ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
            EXPECT_EQ(img.frm, static_cast<uint32_t>(format));
            EXPECT_EQ(img.width, s_->dwWidth);
            EXPECT_EQ(img.height, s_->dwHeight);
            if (format == 1 || format == 6) {
                const auto* samples = static_cast<const uint16_t*>(img.bp);
                EXPECT_LE(*std::max_element(samples, samples + size_t{img.width} * img.height), 4095);
            }
        }
        ASSERT_EQ(tqStopAcquisition(h_), 0);
    }
}

// A format write on another thread switches between the raw readout (format 1) and the processed one (format 2)
// while images are taken: each image is whole and of the format and readout in force when its field was taken,
// never a raw field handed to the processed road (which answered 44) nor the reverse.
TEST_F(TqKdev, FormatWritesOnAnotherThreadGiveImagesOfOneReadout) {
    plug();
    // A new format sets the mode's whole frame, the same for either readout.
    ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", 2), 0);
    const uint32_t width = s_->dwWidth, height = s_->dwHeight;
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; !done; ++i)
            EXPECT_EQ(tqSetParamInt(h_, "imgdataformat", 1 + i % 2), 0) << i;
    });
    for (int i = 0; i < 8; ++i) {
        TQ_IMG img{};
        img.size = sizeof img;
        const int rc = tqGetImage(h_, kWaitMs, &img);
        EXPECT_EQ(rc, 0) << i;
        EXPECT_TRUE(img.frm == 1 || img.frm == 2) << i << ": format " << img.frm;
        if (rc != 0 || (img.frm != 1 && img.frm != 2)) break;
        EXPECT_EQ(img.width, width) << i;
        EXPECT_EQ(img.height, height) << i;
        if (img.frm == 1) {
            const auto* samples = static_cast<const uint16_t*>(img.bp);
            EXPECT_LE(*std::max_element(samples, samples + size_t{img.width} * img.height), 4095) << i;
        }
    }
    done = true;
    writer.join();
    EXPECT_EQ(tqStopAcquisition(h_), 0);
}

// The 16-bit modes of serial variant 2 ask for 640 Mbit/s; a high-speed port carries 392: the minimum stays
// at what the link carries (with a line saying so), so the limit keeps a value it can take, and images come.
TEST_F(TqKdev, BandwidthMinimumStaysWithinWhatTheLinkCarries) {
    struct Case {
        bool super_speed;
        int format;
        int min, max;
        bool kept_within_link;
    };
    for (const Case& c : {Case{true, 0, 320, 3600, false}, Case{true, 1, 640, 3600, false},
                          Case{false, 0, 320, 392, false}, Case{false, 1, 392, 392, true}}) {
        SCOPED_TRACE(testing::Message() << "super speed " << c.super_speed << " format " << c.format);
        plug(c.super_speed);
        testing::internal::CaptureStderr();
        ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", c.format), 0);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_int("limit_bandwidth:min"), c.min);
        EXPECT_EQ(read_int("limit_bandwidth:max"), c.max);
        EXPECT_EQ(log.find("less than the 640 Mbps minimum") != std::string::npos, c.kept_within_link) << log;
        ASSERT_EQ(tqSetParamInt(h_, "limit_bandwidth", c.min), 0);
        EXPECT_EQ(tqSetParamInt(h_, "limit_bandwidth", c.min - 1), TQ_ERR_VALUE);
        ASSERT_EQ(tqStartAcquisition(h_), 0);
        TQ_IMG img{};
        img.size = sizeof img;
        ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
        EXPECT_EQ(img.frm, static_cast<uint32_t>(c.format));
        ASSERT_EQ(tqStopAcquisition(h_), 0);
        ASSERT_EQ(tqCloseDevice(h_), 0);
        h_ = KV_NO_DEVICE;
        tqsim::reset();
    }
}

// Each exposure write recomputes the frame timing on the writer's thread, under the mode mutex; the readers
// take it too and see whole values. A read that waits out a mode change longer than 5 s answers 10.
TEST_F(TqKdev, ModeTimingReadBesideExposureWrites) {
    plug();
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(tqSetParamInt(h_, "exposure", i % 2 ? 20000 : 2000), 0);
        done = true;
    });
    int reads = 0;
    const auto answered = [](int rc) { return rc == KV_SUCCESS || rc == KV_ERR_TIMEOUT; };
    while (!done.load() || reads == 0) {
        float t1 = 0, t2 = 0, t3 = 0, period = 0, longest = 0, fps = 0;
        const int timing = kvGetModeTiming(h_, &t1, &t2, &t3, &period);
        const int maximum = kvGetModeTimingMaximum(h_, &t1, &t2, &t3, &longest);
        const int rate = kvGetFPS(h_, &fps);
        EXPECT_TRUE(answered(timing) && answered(maximum) && answered(rate)) << timing << maximum << rate;
        if (timing != KV_SUCCESS || rate != KV_SUCCESS) continue;
        EXPECT_GT(period, 0.0f);
        EXPECT_GT(fps, 0.0f);
        // The limit set here may meet a new mode timing that no longer takes it.
        const int rc = kvSetFPS(h_, fps);
        EXPECT_TRUE(rc == KV_SUCCESS || rc == KV_ERR_INVALID_ARG || rc == KV_ERR_TIMEOUT) << rc;
        ++reads;
    }
    writer.join();
    TQ_IMG img{};
    img.size = sizeof img;
    EXPECT_EQ(tqGetImage(h_, 10000, &img), 0) << "images come on after the writes";
}

TEST_F(TqKdev, DirectUpdateLastsUntilTheNextWrite) {
    plug();
    float gmax = 0;
    ASSERT_EQ(tqGetParamFloat(h_, "gain:max", &gmax), 0);
    // While acquiring, a plain gain write stops and restarts the sensor (it polls its state register); a
    // direct update writes the gain alone.
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    const uint64_t before_plain = sim_->ev_sensor()->status_polls();
    ASSERT_EQ(tqSetParamFloat(h_, "gain", gmax / 4), 0);
    const uint64_t before_direct = sim_->ev_sensor()->status_polls();
    ASSERT_EQ(tqSetParamFloat(h_, "gain:direct_update", gmax / 2), 0);
    EXPECT_EQ(kd().dwDirectUpdate, 1u);
    EXPECT_GT(before_direct, before_plain) << "the plain write stops and starts the sensor";
    EXPECT_EQ(sim_->ev_sensor()->status_polls(), before_direct) << "no sensor stop or start";
    ASSERT_EQ(tqStopAcquisition(h_), 0);
    ASSERT_EQ(tqSetParamInt(h_, "aeag_level", 50), 0);
    EXPECT_EQ(kd().dwDirectUpdate, 0u);
    EXPECT_EQ(tqSetParamInt(h_, "exposure", 1000001), KV_ERR_INVALID_ARG);
}

TEST_F(TqKdev, LinesLedsAndTrigger) {
    plug();
    ASSERT_EQ(tqSetParamInt(h_, "gpo_selector", 1), 0);
    ASSERT_EQ(tqSetParamInt(h_, "gpo_mode", 7), 0);
    EXPECT_EQ(kd().dwGpoMode[0], 10u) << "the sensor layer got function 10";
    EXPECT_EQ(read_int("gpo_mode"), 7) << "function 10 reads back as mode 7";
    EXPECT_EQ(tqSetParamInt(h_, "gpo_mode", 10), TQ_ERR_VALUE);
    EXPECT_EQ(tqSetParamInt(h_, "gpo_selector", 2), KV_ERR_INVALID_ARG);
    EXPECT_EQ(tqSetParamInt(h_, "led_selector", 3), 0);
    EXPECT_EQ(tqSetParamInt(h_, "led_selector", 4), KV_ERR_INVALID_ARG);
    EXPECT_EQ(read_int("led_selector"), 3);
    ASSERT_EQ(tqSetParamInt(h_, "led_mode", 7), 0);
    EXPECT_EQ(read_int("led_mode"), 7);
    EXPECT_NE(sim_->fpga_register(7) & 0x8000, 0) << "LED 3's bit in the LED register";
    EXPECT_EQ(tqSetParamInt(h_, "led_mode", 2), TQ_ERR_VALUE) << "LED 3 is off (7) or on (8)";
    EXPECT_EQ(read_int("led_mode"), 7) << "a refused mode changes nothing";
    EXPECT_EQ(tqSetParamInt(h_, "trigger_selector", 1), KV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(tqSetParamInt(h_, "trigger_selector", 2), 0);
    EXPECT_EQ(read_int("trigger_selector"), 2);
}

TEST_F(TqKdev, UserIdRoundTripsThroughTheEeprom) {
    plug();
    ASSERT_EQ(tqSetParamString(h_, "device_user_id", "line 4 camera", 14), 0);
    char text[64] = {};
    ASSERT_EQ(tqGetParamString(h_, "device_user_id", text, sizeof text), 0);
    EXPECT_STREQ(text, "line 4 camera");
    ASSERT_EQ(tqGetDeviceInfoString(0, "device_user_id", text, sizeof text), 0);
    EXPECT_STREQ(text, "line 4 camera");
    EXPECT_EQ(tqSetParamInt(h_, "device_user_id", 4), TQ_ERR_TYPE);
}

// The acquisition buffer is 126 transport buffers; the queue holds at most the frames they take.
TEST_F(TqKdev, BufferSizesAndQueueFollowTheTransportBuffer) {
    plug();
    ASSERT_EQ(tqSetParamInt(h_, "recent_frame", 1), 0);
    EXPECT_EQ(kd().dwKeepNewest, 1u);
    ASSERT_EQ(tqSetParamInt(h_, "acq_transport_buffer_size", 131072), 0);
    SETMODE request{};
    request.wSize = sizeof request;
    request.wVersion = 3;
    ASSERT_EQ(kvGetModeEx(h_, &request), 0);
    EXPECT_EQ(request.dwPPTB, 128u);
    EXPECT_EQ(read_int("acq_transport_buffer_size"), 131072);
    EXPECT_EQ(read_int("acq_buffer_size"), 126 * 131072);
    EXPECT_EQ(read_int("acq_buffer_size:min"), 16515072);
    EXPECT_EQ(read_int("acq_buffer_size:max"), 132120576);
    EXPECT_EQ(read_int("acq_buffer_size:inc"), 129024);
    EXPECT_EQ(tqSetParamInt(h_, "acq_buffer_size", 16515072), TQ_ERR_FAMILY);
    const uint64_t frame = uint64_t{s_->dwWidth} * s_->dwHeight * (s_->outputBitDepth[0] <= 8 ? 1 : 2);
    const uint64_t fit = 126ull * 131072 / frame;
    EXPECT_EQ(read_int("buffers_queue_size:max"), static_cast<int>(fit < 126 ? fit : 126));
    // The HDR times are percentages the camera keeps in a byte: a write takes what the read range says.
    EXPECT_EQ(tqSetParamInt(h_, "hdr_t1", 500000), TQ_ERR_VALUE);
    EXPECT_EQ(tqSetParamInt(h_, "hdr_t1", 100), 0);
    EXPECT_EQ(read_int("hdr_t1"), 100);
}

// Exposure and gain set through the kv calls of a handle that tq streams: the next tq image comes within a second
// and the "exposure" and "gain" reads follow what the camera applies, also across a stop and start. A gain outside
// the range the camera reports is refused and leaves the stored one.
TEST_F(TqKdev, KvExposureAndGainKeepTqImagesComing) {
    plug();
    ASSERT_EQ(tqSetParamInt(h_, "height", 64), 0); // small frames: many a second
    float lo = 0, hi = 0;
    uint32_t steps = 0, offset = 0;
    ASSERT_EQ(kvGetGainInfo(h_, &lo, &hi, &steps, &offset), 0);
    ASSERT_LT(lo, hi);
    const auto next_image = [&](uint32_t timeout_ms) {
        TQ_IMG img{};
        img.size = sizeof img;
        return tqGetImage(h_, timeout_ms, &img);
    };
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    ASSERT_EQ(next_image(kWaitMs), 0);
    const float half = (lo + hi) / 2;
    ASSERT_EQ(kvSetGainAsync(h_, half), 0);
    EXPECT_EQ(next_image(kWaitMs), 0) << "after kvSetGainAsync";
    EXPECT_EQ(s_->fGain, half);
    ASSERT_EQ(kvSetExposure(h_, 3000), 0);
    EXPECT_EQ(next_image(kWaitMs), 0) << "after kvSetExposure";
    EXPECT_EQ(read_int("exposure"), 3000);
    ASSERT_EQ(kvSetGain(h_, static_cast<uint16_t>(steps / 4)), 0);
    EXPECT_EQ(next_image(kWaitMs), 0) << "after kvSetGain";
    // Stored only: the next mode request (the start) applies it.
    ASSERT_EQ(kvSetGainVal(h_, hi), 0);
    EXPECT_EQ(next_image(kWaitMs), 0) << "after kvSetGainVal";
    ASSERT_EQ(tqStopAcquisition(h_), 0);
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    EXPECT_EQ(next_image(kWaitMs), 0) << "after a stop and start";
    float gain = 0;
    ASSERT_EQ(tqGetParamFloat(h_, "gain", &gain), 0);
    EXPECT_EQ(gain, hi);
    EXPECT_EQ(read_int("exposure"), 3000);

    for (const float refused : {hi + 6, lo - 1, 1e9f, -1e9f}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(kvSetGainVal(h_, refused), KV_ERR_INVALID_ARG);
        EXPECT_EQ(kvSetGainAsync(h_, refused), KV_ERR_INVALID_ARG);
    }
    EXPECT_EQ(kvSetGain(h_, static_cast<uint16_t>(steps + 1)), KV_ERR_INVALID_ARG);
    ASSERT_EQ(kvGetGainVal(h_, &gain), 0);
    EXPECT_EQ(gain, hi) << "nothing stored";
    EXPECT_EQ(next_image(kWaitMs), 0);
}

// A mode change that the camera refuses (here a sensor write that fails while the new mode is pushed) leaves the
// block on the mode the camera keeps, and on its format: the images of that mode go on coming, and a later change
// goes through.
TEST_F(TqKdev, RefusedModeChangeKeepsTheModeTheCameraKeeps) {
    plug();
    ASSERT_EQ(tqSetParamInt(h_, "height", 64), 0);
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    TQ_IMG img{};
    img.size = sizeof img;
    ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
    const uint32_t mode = s_->dwCameraMode;
    const auto camera_mode = [&] {
        SETMODE request{};
        request.wSize = sizeof request;
        request.wVersion = 3;
        EXPECT_EQ(kvGetModeEx(h_, &request), 0);
        return request.dwMode;
    };
    ASSERT_EQ(camera_mode(), mode);
    sim_->fail_requests(kU3SensorWrite);
    EXPECT_NE(tqSetParamInt(h_, "imgdataformat", 1), 0) << "the 16-bit format's mode is refused";
    EXPECT_EQ(camera_mode(), mode);
    EXPECT_EQ(s_->dwCameraMode, mode);
    EXPECT_EQ(read_int("height"), 64) << "the region of the mode in force";
    EXPECT_EQ(read_int("imgdataformat"), 0) << "the format of the mode in force";
    ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0) << "the images of the mode in force come on";
    EXPECT_EQ(img.height, 64u);
    EXPECT_EQ(img.frm, 0u);
    // A later change goes through; an output depth refused with its mode leaves the mode and the depth.
    ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", 1), 0);
    const uint32_t sixteen = s_->dwCameraMode;
    EXPECT_NE(sixteen, mode);
    EXPECT_EQ(camera_mode(), sixteen);
    sim_->fail_requests(kU3SensorWrite);
    EXPECT_NE(tqSetParamInt(h_, "output_bit_depth", 10), 0);
    EXPECT_EQ(s_->dwCameraMode, sixteen);
    EXPECT_EQ(read_int("output_bit_depth"), 12);
    EXPECT_EQ(static_cast<_DEVICE*>(h_)->camera->dwOutBits, 12u) << "the camera keeps its depth too";
}

// A caller slower than the camera finds a full queue whose frames it can still read: every size the range
// offers delivers images, and the queue holds what it says (the image taken is the oldest of the last size - 1
// frames, so at least size - 2 frames the camera sent came after it). Frames of 256 x 256 16-bit samples on
// transport buffers of 128 KiB take two transfers each: the larger sizes hold more than 126 transfers.
TEST_F(TqKdev, EveryOfferedQueueSizeDeliversToASlowCaller) {
    plug();
    ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", 1), 0);
    ASSERT_EQ(tqSetParamInt(h_, "width", 256), 0);
    ASSERT_EQ(tqSetParamInt(h_, "height", 256), 0);
    ASSERT_EQ(tqSetParamInt(h_, "acq_transport_buffer_size", 131072), 0);
    const int max = read_int("buffers_queue_size:max");
    EXPECT_EQ(max, 126);
    const std::shared_ptr<tqsim::KdFrameSource> frames = sim_->sensor_frames();
    ASSERT_NE(frames, nullptr);
    for (const int queue : {3, max}) {
        SCOPED_TRACE(testing::Message() << "queue " << queue);
        ASSERT_EQ(tqSetParamInt(h_, "buffers_queue_size", queue), 0);
        ASSERT_EQ(tqStartAcquisition(h_), 0);
        // The camera fills the queue and turns it over while the caller is away.
        const uint64_t until = frames->frames_started() + 2 * static_cast<uint64_t>(queue) + 2;
        while (frames->frames_started() < until)
            std::this_thread::yield();
        TQ_IMG img{};
        img.size = sizeof img;
        ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
        const uint64_t sent = frames->frames_started();
        EXPECT_LE(uint64_t{img.nframe} + static_cast<uint64_t>(queue) - 2, sent - 1);
        ASSERT_EQ(tqStopAcquisition(h_), 0);
    }
}

// Start rounds of the stress test below: `rounds`, or as many as TQ_STRESS_SECONDS seconds take when that is set
// (a longer run under ThreadSanitizer).
class StressSpan {
  public:
    explicit StressSpan(int rounds) : rounds_(rounds) {
        const char* seconds = getenv("TQ_STRESS_SECONDS");
        seconds_ = seconds ? atoi(seconds) : 0;
        end_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
    }
    bool more(int round) const { return seconds_ > 0 ? std::chrono::steady_clock::now() < end_ : round < rounds_; }

  private:
    int rounds_;
    int seconds_;
    std::chrono::steady_clock::time_point end_;
};

constexpr int kStressWidth = 128, kStressHeight = 64;
constexpr int kSmallTransportBuffer = 131072; // each start builds a ring of these: small ones keep starts cheap
constexpr int kQueueWritesPerStart = 20;

bool one_of(int rc, std::initializer_list<int> codes) {
    return std::find(codes.begin(), codes.end(), rc) != codes.end();
}

// A write the others crowded out of the API mutex for 5 s (a loaded machine) answers 57.
constexpr int kApiMutexNotHad = 57;
bool written(int rc, std::initializer_list<int> also = {}) {
    return rc == 0 || rc == kApiMutexNotHad || one_of(rc, also);
}

// Two handles on one camera: direct and plain writes of gain and exposure, gain range reads (which refresh the
// gain limits), format, window and queue writes, starts and stops, and images, each from its own thread while
// the starts go on. The other reads stay out: they take no lock. Afterwards the block is in step: the gain
// limit within the camera's range, and images come in the format written last.
TEST_F(TqKdev, WritesStartsAndImagesFromSeveralThreadsOnTwoHandles) {
    plug();
    void* b = KV_NO_DEVICE;
    ASSERT_EQ(tqOpenDevice(0, &b), 0);
    float gmin = 0, gmax = 0;
    ASSERT_EQ(tqGetParamFloat(h_, "gain:min", &gmin), 0);
    ASSERT_EQ(tqGetParamFloat(h_, "gain:max", &gmax), 0);
    ASSERT_EQ(tqSetParamInt(h_, "width", kStressWidth), 0);
    ASSERT_EQ(tqSetParamInt(h_, "height", kStressHeight), 0);
    ASSERT_EQ(tqSetParamInt(h_, "acq_transport_buffer_size", kSmallTransportBuffer), 0);
    const StressSpan span(2);
    // The starter stops once an image came after its start (or 2 s passed); the imager waits while stopped;
    // the writers go on until the starter is done.
    std::mutex turn;
    std::condition_variable changed;
    bool acquiring = false;
    int images = 0, starts = 0;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    // Writes may meet a gain range another thread changed.
    threads.emplace_back([&] {
        for (int i = 0; !done; ++i) {
            const float g = gmin + (gmax - gmin) * static_cast<float>(i % 4) / 4;
            EXPECT_TRUE(written(tqSetParamFloat(h_, "gain:direct_update", g), {KV_ERR_INVALID_ARG})) << i;
            EXPECT_TRUE(written(tqSetParamInt(h_, "exposure:direct_update", 2000 + 1000 * (i % 3)))) << i;
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !done; ++i) {
            EXPECT_TRUE(written(tqSetParamFloat(b, "gain", gmin + (gmax - gmin) / 3), {KV_ERR_INVALID_ARG})) << i;
            EXPECT_TRUE(written(tqSetParamFloat(b, "ag_max_limit", gmax - static_cast<float>(i % 3)), {TQ_ERR_VALUE}))
                << i;
            EXPECT_TRUE(written(tqSetParamInt(b, "exposure", 3000))) << i;
            float v = 0;
            EXPECT_EQ(tqGetParamFloat(i % 2 ? h_ : b, i % 3 ? "gain:max" : "gain:min", &v), 0) << i;
        }
    });
    threads.emplace_back([&] {
        // A new format sets the mode's whole frame: a small one keeps the images cheap.
        for (int i = 0; !done; ++i) {
            EXPECT_TRUE(written(tqSetParamInt(b, "imgdataformat", i % 2))) << i;
            EXPECT_TRUE(written(tqSetParamInt(b, "width", kStressWidth))) << i;
            EXPECT_TRUE(written(tqSetParamInt(b, "height", kStressHeight))) << i;
        }
    });
    // The queue size meets the starts: refused while the camera acquires, else in force at the next start.
    threads.emplace_back([&] {
        for (int seen = 0;;) {
            {
                std::unique_lock hold(turn);
                changed.wait(hold, [&] { return starts > seen || done; });
                if (done) return;
                seen = starts;
            }
            for (int i = 0; i < kQueueWritesPerStart; ++i)
                EXPECT_TRUE(written(tqSetParamInt(b, "buffers_queue_size", 3 + i % 4), {KV_ERR_BUSY})) << i;
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; span.more(i); ++i) {
            {
                std::lock_guard hold(turn);
                ++starts;
                changed.notify_all();
            }
            EXPECT_EQ(tqStartAcquisition(h_), 0) << i;
            std::unique_lock hold(turn);
            const int seen = images;
            acquiring = true;
            changed.notify_all();
            changed.wait_for(hold, std::chrono::seconds(2), [&] { return images > seen; });
            acquiring = false;
            hold.unlock();
            EXPECT_EQ(tqStopAcquisition(h_), 0) << i;
        }
        std::lock_guard hold(turn);
        done = true;
        changed.notify_all();
    });
    threads.emplace_back([&] {
        for (;;) {
            {
                std::unique_lock hold(turn);
                changed.wait(hold, [&] { return acquiring || done; });
                if (done) return;
            }
            TQ_IMG img{};
            img.size = sizeof img;
            const int rc = tqGetImage(b, 500, &img);
            // A stop on the other thread ends a call with 45 before its frame came, 36 once it took it.
            EXPECT_TRUE(one_of(rc, {0, KV_ERR_TIMEOUT, KV_ERR_NOT_ACQUIRING, KV_ERR_NO_DATA, KV_ERR_NO_FRAME})) << rc;
            std::lock_guard hold(turn);
            if (rc == 0) ++images;
            changed.notify_all();
        }
    });
    for (std::thread& t : threads)
        t.join();
    EXPECT_GT(images, 0);
    EXPECT_LE(s_->fAGMaxLimit, s_->fGainMax);
    ASSERT_EQ(tqSetParamInt(b, "imgdataformat", 1), 0);
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    TQ_IMG img{};
    img.size = sizeof img;
    ASSERT_EQ(tqGetImage(b, kWaitMs, &img), 0);
    EXPECT_EQ(img.frm, 1u);
    EXPECT_EQ(img.width, s_->dwWidth);
    EXPECT_EQ(img.height, s_->dwHeight);
    EXPECT_EQ(tqStopAcquisition(h_), 0);
    EXPECT_EQ(tqCloseDevice(b), 0);
}

// Raw images taken while the transport goes on writing its ring: each is one whole frame, the frame it names, and
// a policy-0 image stays so until the next image call. The camera's pattern tells every sample's column, row and
// frame ((row x 64 + column + frame) at the sensor's depth), so a copy that mixes two frames, or an image written
// over after its delivery, shows. The queue holds as many frames as the transfer buffers do: the caller takes
// the oldest, the next the transport writes over.
TEST_F(TqKdev, RawImagesAreWholeFramesWhileTheTransportRuns) {
    plug();
    ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", 6), 0);
    ASSERT_EQ(tqSetParamInt(h_, "width", 128), 0);
    ASSERT_EQ(tqSetParamInt(h_, "height", 32), 0);
    ASSERT_EQ(tqSetParamInt(h_, "acq_transport_buffer_size", 131072), 0);
    const int queue = read_int("buffers_queue_size:max");
    ASSERT_EQ(tqSetParamInt(h_, "buffers_queue_size", queue), 0);
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    int place = -1; // the low byte of (frame - frame number) that the window's origin gives every frame
    // Samples whose low byte of (sample - row x 64 - column) is not the frame's.
    const auto foreign_samples = [&](const TQ_IMG& img) {
        const auto* samples = static_cast<const uint16_t*>(img.bp);
        const auto frame_at = [&](uint32_t x, uint32_t y) {
            return static_cast<uint8_t>(samples[size_t{y} * img.width + x] - y * 64 - x);
        };
        const uint8_t frame = static_cast<uint8_t>(img.nframe + static_cast<uint32_t>(place));
        int foreign = 0;
        for (uint32_t y = 0; y < img.height; ++y)
            for (uint32_t x = 0; x < img.width; ++x)
                foreign += frame_at(x, y) != frame;
        return foreign;
    };
    const std::shared_ptr<tqsim::KdFrameSource> frames = sim_->sensor_frames();
    ASSERT_NE(frames, nullptr);
    const StressSpan span(12);
    TQ_IMG kept{}; // the last policy-0 image
    for (int i = 0; span.more(i); ++i) {
        SCOPED_TRACE(i);
        // The caller is away while the camera fills the queue and turns it over (and with it the transfer
        // buffers, which hold the queue and little more).
        const uint64_t until = frames->frames_started() + static_cast<uint64_t>(queue) + 4;
        while (frames->frames_started() < until)
            std::this_thread::yield();
        if (kept.bp) {
            EXPECT_EQ(foreign_samples(kept), 0) << "policy-0 image of frame " << kept.nframe << " written over";
        }
        ASSERT_EQ(tqSetParamInt(h_, "buffer_policy", i % 2), 0);
        TQ_IMG img{};
        img.size = sizeof img;
        ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
        ASSERT_EQ(img.frm, 6u);
        ASSERT_EQ(img.width * img.height, 128u * 32u);
        if (place < 0) place = static_cast<uint8_t>(static_cast<const uint16_t*>(img.bp)[0] - img.nframe);
        EXPECT_EQ(foreign_samples(img), 0) << "frame " << img.nframe;
        kept = i % 2 == 0 ? img : TQ_IMG{};
    }
    ASSERT_EQ(tqStopAcquisition(h_), 0);
}

// A flip (extension codes 1013, 1014) followed by a mode request with the same mode and region while another thread
// takes images, as an application's image thread does: no image whose call began after both had answered shows the
// picture the old way round, in grey 8 and 16 bits, on a region of 640 x 512 away from the sensor's origin. The
// sensor shows a chart of its columns and rows alone (no frame number), read in order once as the reference; every
// later image is compared whole with that reference turned over as the flips in force say. The rounds step through
// each flip alone and both at once, and back.
TEST_F(TqKdev, NoImageAfterAFlipAndAModeRequestShowsTheOldOrientation) {
    TQ_FLIP_ROUNDS_OUTSIDE_TSAN();
    plug();
    sim_->ev_sensor()->set_image([](uint64_t, uint32_t column, uint32_t row) {
        return static_cast<uint16_t>((column * 5 + row * 11) % 4096); // unlike its mirror image either way
    });
    struct Flips {
        bool vertical, horizontal;
    };
    const Flips rounds[] = {{true, false}, {true, true}, {false, true}, {false, false}, {true, true}, {false, false}};
    for (const int format : {0, 1}) {
        SCOPED_TRACE(format == 0 ? "grey 8" : "grey 16");
        const size_t bytes = format == 0 ? 1 : 2;
        ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", format), 0);
        ASSERT_EQ(tqSetParamInt(h_, "width", 640), 0);
        ASSERT_EQ(tqSetParamInt(h_, "height", 512), 0);
        ASSERT_EQ(tqSetParamInt(h_, "offsetX", 64), 0);
        ASSERT_EQ(tqSetParamInt(h_, "offsetY", 32), 0);
        // The longest queue: the frames taken before a request stay in it until the image thread comes for them.
        ASSERT_EQ(tqSetParamInt(h_, "buffers_queue_size", read_int("buffers_queue_size:max")), 0);
        const uint32_t exposure = s_->dwExposure, mode = s_->dwCameraMode;
        const uint32_t region[4] = {s_->dwOffsetX, s_->dwOffsetY, s_->dwWidth, s_->dwHeight};
        ASSERT_EQ(tqStartAcquisition(h_), 0);
        TQ_IMG first{};
        first.size = sizeof first;
        ASSERT_EQ(tqGetImage(h_, kWaitMs, &first), 0);
        ASSERT_EQ(size_t{first.width} * first.height, size_t{640} * 512);
        const uint32_t width = first.width, height = first.height;
        // The reference turned over as each pair of flips says ([vertical][horizontal]), made once.
        const auto* reference = static_cast<const uint8_t*>(first.bp);
        std::vector<uint8_t> turned[2][2];
        for (const bool vertical : {false, true})
            for (const bool horizontal : {false, true}) {
                std::vector<uint8_t>& t = turned[vertical][horizontal];
                t.resize(bytes * width * height);
                for (uint32_t y = 0; y < height; ++y)
                    for (uint32_t x = 0; x < width; ++x) {
                        const uint32_t from_y = vertical ? height - 1 - y : y, from_x = horizontal ? width - 1 - x : x;
                        memcpy(&t[bytes * (size_t{y} * width + x)],
                               reference + bytes * (size_t{from_y} * width + from_x), bytes);
                    }
            }
        // Pixels that differ from the reference turned over as the flips say.
        const auto differing = [&](const TQ_IMG& img, bool vertical, bool horizontal) {
            if (img.width != width || img.height != height || !img.bp) return size_t{width} * height;
            const auto* p = static_cast<const uint8_t*>(img.bp);
            const std::vector<uint8_t>& t = turned[vertical][horizontal];
            if (memcmp(p, t.data(), t.size()) == 0) return size_t{0};
            size_t n = 0;
            for (size_t i = 0; i < t.size(); i += bytes)
                n += memcmp(p + i, &t[i], bytes) != 0;
            return n;
        };
        {
            tqtest::FlipRounds flips(h_, 3, [&](const TQ_IMG& img, bool vertical, bool horizontal) {
                const size_t n = differing(img, vertical, horizontal);
                EXPECT_EQ(n, 0u) << "frame " << img.nframe << ", flips " << vertical << horizontal;
            });
            for (const Flips& f : rounds) {
                ASSERT_TRUE(flips.round(f.vertical, f.horizontal, [&] {
                    // A frame of the orientation before waits in the queue as the flips are written.
                    return kvWaitForField(h_, kWaitMs) == 0 && kvSetExtention(h_, 1013, f.vertical) == 0 &&
                           kvSetExtention(h_, 1014, f.horizontal) == 0 &&
                           kvSetMode(h_, exposure, mode, region[0], region[1], region[2], region[3]) == 0;
                }));
            }
        }
        ASSERT_EQ(tqStopAcquisition(h_), 0);
    }
}

// A field taken before a mode or region write waits in the queue as the write answers 0: a direct update marks it,
// and the automatic control takes fields of other exposures and gains, but neither may make it the next image. The
// camera sends one frame after the mark and none until the write is made; the first image after the write must be
// a later frame, of the geometry the write asked for, and the same picture as the image after it.
TEST_F(TqKdev, NoImageAfterAModeOrRegionWriteIsOfAnEarlierGeometry) {
    plug();
    // The picture of each sensor column and row, the same in every frame, so that two frames of one request match.
    sim_->ev_sensor()->set_image(
        [](uint64_t, uint32_t column, uint32_t row) { return static_cast<uint16_t>((column * 7 + row * 13) % 4096); });
    const auto set = [&](const char* name, int value) { return tqSetParamInt(h_, name, value); };
    struct Case {
        const char* name;
        std::function<int()> mark, write;
    };
    const Case cases[] = {
        {"direct exposure, then width", [&] { return set("exposure:direct_update", 2000); },
         [&] { return set("width", 128); }},
        {"direct gain, then offsetX", [&] { return tqSetParamFloat(h_, "gain:direct_update", 2.0f); },
         [&] { return set("offsetX", 16); }},
        {"direct exposure, then kvSetHeight", [&] { return set("exposure:direct_update", 3000); },
         [&] { return kvSetHeight(h_, 32); }},
        {"automatic control, then height", [&] { return set("aeag", 1); }, [&] { return set("height", 32); }},
        // The skipping mode, read out as the full one is (last: the block's mode choice follows it).
        {"direct exposure, then kvSetMode", [&] { return set("exposure:direct_update", 2000); },
         [&] { return kvSetMode(h_, 2000, 2, 0, 0, 64, 64); }},
    };
    const std::shared_ptr<tqsim::KdFrameSource> frames = sim_->sensor_frames();
    // Grey 16: the full mode and the skipping one have the same readout.
    ASSERT_EQ(set("imgdataformat", 1), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(set("aeag", 0), 0);
        ASSERT_EQ(set("offsetX", 0), 0);
        ASSERT_EQ(set("width", 64), 0);
        ASSERT_EQ(set("height", 64), 0);
        frames->limit_frames(frames->frames_started());
        ASSERT_EQ(tqStartAcquisition(h_), 0);
        ASSERT_EQ(c.mark(), 0);
        // One frame of the marked request, in the queue before the write.
        frames->limit_frames(frames->frames_started() + 1);
        tqsim::kick();
        ASSERT_EQ(kvWaitForField(h_, kWaitMs), 0);
        const uint64_t first_later = frames->frames_started();
        ASSERT_EQ(c.write(), 0);
        frames->limit_frames(~uint64_t{0});
        tqsim::kick();
        SETMODE request{};
        request.wSize = sizeof request;
        ASSERT_EQ(kvGetModeEx(h_, &request), 0);
        const int width = read_int("width"), height = read_int("height");
        EXPECT_EQ(request.dwWidth, static_cast<uint32_t>(width));
        EXPECT_EQ(request.dwHeight, static_cast<uint32_t>(height));
        EXPECT_EQ(request.dwOffsetX, static_cast<uint32_t>(read_int("offsetX")));
        TQ_IMG image[2]{};
        std::vector<uint8_t> picture[2];
        for (int i = 0; i < 2; ++i) {
            image[i].size = sizeof image[i];
            ASSERT_EQ(tqGetImage(h_, kWaitMs, &image[i]), 0);
            EXPECT_EQ(image[i].width, static_cast<uint32_t>(width)) << i;
            EXPECT_EQ(image[i].height, static_cast<uint32_t>(height)) << i;
            const auto* p = static_cast<const uint8_t*>(image[i].bp);
            picture[i].assign(p, p + size_t{image[i].width} * image[i].height * 2);
        }
        EXPECT_GE(image[0].nframe, first_later) << "a frame sent before the write";
        EXPECT_TRUE(picture[0] == picture[1]) << "the first image is not the picture of the one after it";
        ASSERT_EQ(tqStopAcquisition(h_), 0);
    }
}

// Gain and exposure requests from every side at once while images come with automatic exposure and gain on (whose
// gain and exposure requests run in the image thread, without the API mutex): tq gain writes, two threads of
// kvSetGainAsync, exposure written through kvSetExposure, direct tq exposure writes and other tq writes, which end
// a direct update. Afterwards the block reads the gain the camera took last, and with the automatic control off
// images of the last request come at once.
TEST_F(TqKdev, GainAndExposureRequestsFromSeveralThreadsBesideAutomaticControl) {
    plug();
    ASSERT_EQ(tqSetParamInt(h_, "width", kStressWidth), 0);
    ASSERT_EQ(tqSetParamInt(h_, "height", kStressHeight), 0);
    float lo = 0, hi = 0;
    uint32_t steps = 0, offset = 0;
    ASSERT_EQ(kvGetGainInfo(h_, &lo, &hi, &steps, &offset), 0);
    ASSERT_EQ(tqSetParamInt(h_, "aeag", 1), 0);
    ASSERT_EQ(tqSetParamInt(h_, "aeag_level", 90), 0); // a target the scene keeps the control chasing
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    const StressSpan span(40);
    std::atomic<int> writers{0};
    std::vector<std::thread> threads;
    const auto writer = [&](auto body) {
        ++writers;
        threads.emplace_back([&writers, &span, body] {
            for (int i = 0; span.more(i); ++i)
                body(i);
            --writers;
        });
    };
    const auto gain = [lo, hi](int i, int k) { return lo + (hi - lo) * static_cast<float>((i + k) % 5) / 5; };
    writer([&](int i) { EXPECT_TRUE(written(tqSetParamFloat(h_, "gain", gain(i, 0)), {KV_ERR_INVALID_ARG})) << i; });
    writer([&](int i) { EXPECT_EQ(kvSetGainAsync(h_, gain(i, 1)), 0) << i; });
    writer([&](int i) { EXPECT_EQ(kvSetGainAsync(h_, gain(i, 2)), 0) << i; });
    writer([&](int i) { EXPECT_EQ(kvSetExposure(h_, 1000 + 500 * (i % 4)), 0) << i; });
    writer(
        [&](int i) { EXPECT_TRUE(written(tqSetParamInt(h_, "exposure:direct_update", 2000 + 700 * (i % 3)))) << i; });
    // Every write on the handle ends a direct update before it looks at its name, a refused one too.
    writer([&](int i) { EXPECT_TRUE(written(tqSetParamInt(h_, "iscolor", 1), {TQ_ERR_READ_ONLY})) << i; });
    int images = 0;
    while (writers > 0) {
        TQ_IMG img{};
        img.size = sizeof img;
        const int rc = tqGetImage(h_, 500, &img);
        EXPECT_TRUE(one_of(rc, {0, KV_ERR_TIMEOUT})) << rc;
        images += rc == 0;
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_GT(images, 0);
    ASSERT_EQ(tqSetParamInt(h_, "aeag", 0), 0);
    float camera_gain = 0, tq_gain = 0;
    ASSERT_EQ(kvGetGainVal(h_, &camera_gain), 0);
    ASSERT_EQ(tqGetParamFloat(h_, "gain", &tq_gain), 0);
    EXPECT_EQ(tq_gain, camera_gain);
    TQ_IMG img{};
    img.size = sizeof img;
    EXPECT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
}

// A stop and a start asked of another thread while an image call measures its frame. The automatic exposure
// reads the clock just before it measures: armed, that read on the image thread hands the stop and the start to the
// other thread and goes on at once; wait_served() waits until both have answered.
class StopAtClockRead {
  public:
    explicit StopAtClockRead(void* handle) : handle_(handle), stopper_([this] { serve(); }) {
        current_ = this;
        platform_set_clock(&kClock);
    }
    ~StopAtClockRead() {
        armed_ = false;
        platform_set_clock(nullptr);
        {
            std::lock_guard hold(lock_);
            quit_ = true;
        }
        changed_.notify_all();
        stopper_.join();
    }
    StopAtClockRead(const StopAtClockRead&) = delete;
    StopAtClockRead& operator=(const StopAtClockRead&) = delete;

    // The next clock read on this thread asks the other thread to stop and start the acquisition.
    void arm() {
        imager_ = std::this_thread::get_id();
        armed_ = true;
    }
    bool fired() const { return fired_; }
    // Waits until the stop and the start have answered; false when they did not within 10 s.
    bool wait_served() {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(10), [this] { return served_; });
    }
    int stop_rc() const { return stop_rc_; }
    int start_rc() const { return start_rc_; }

  private:
    // Every thread reads the clock: only the armed one, whose object lives while it waits in the image call, goes
    // past the two words that outlive the object.
    static uint64_t wall_us() {
        if (std::this_thread::get_id() == imager_.load() && armed_.exchange(false)) current_.load()->hand_over();
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    }
    static void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    void hand_over() {
        {
            std::lock_guard hold(lock_);
            requested_ = true;
            fired_ = true;
        }
        changed_.notify_all();
    }
    void serve() {
        std::unique_lock hold(lock_);
        for (;;) {
            changed_.wait(hold, [this] { return requested_ || quit_; });
            if (quit_) return;
            requested_ = false;
            hold.unlock();
            stop_rc_ = tqStopAcquisition(handle_);
            start_rc_ = tqStartAcquisition(handle_);
            hold.lock();
            served_ = true;
            changed_.notify_all();
        }
    }

    static constexpr PlatformClock kClock{wall_us, sleep_ms};
    static inline std::atomic<std::thread::id> imager_{};
    static inline std::atomic<bool> armed_{false};
    static inline std::atomic<StopAtClockRead*> current_{nullptr};
    void* handle_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool requested_ = false, quit_ = false, served_ = false;
    std::atomic<bool> fired_{false};
    std::atomic<int> stop_rc_{-1}, start_rc_{-1};
    std::thread stopper_; // last: it runs on the members above
};

// Image calls with the automatic exposure and white balance on, each met by a stop and a start asked of another
// thread while it measures its frame: the stop waits until the call has made its image from the frame it measures
// (the frame is the camera's, which the stop releases), so the call delivers it; then the stop and the start answer
// 0 and the new start's images come. The formats 0 to 4 are shared out between the monochrome KDEV (its grey formats
// raw, the colour ones processed) and the colour KF9P (processed in colour, which the white balance reads too): one
// road measures alike in every format, and each start costs the sanitizer passes much.
TEST_F(TqKdev, StopAndStartOnAnotherThreadWhileAnImageIsMeasured) {
    plug();
    std::shared_ptr<tqsim::Usb20Camera> kf9p;
    tqsim::Usb20CameraConfig kf9p_config = tqsim::Usb20CameraConfig::ready(3);
    kf9p_config.serial = 0x13370059;
    ASSERT_GE(tqsim::Usb20Camera::add(kf9p_config, &kf9p), 0);
    kf9p->set_source(std::make_shared<tqsim::KfImageSource>());
    void* kf = KV_NO_DEVICE;
    ASSERT_EQ(tqOpenDeviceBy(1, "13370059", &kf), 0);
    ASSERT_EQ(tqSetParamInt(h_, "acq_transport_buffer_size", kSmallTransportBuffer), 0);
    ASSERT_EQ(tqSetParamInt(kf, "downsampling", 4), 0); // its smallest mode keeps the images cheap
    struct Camera {
        void* handle;
        const char* name;
        std::vector<int> formats;
    };
    const Camera cameras[] = {{h_, "KDEV", {0, 1, 2, 4}}, {kf, "KF9P", {3}}};
    for (const Camera& camera : cameras) {
        void* h = camera.handle;
        ASSERT_EQ(tqSetParamInt(h, "aeag", 1), 0);
        ASSERT_EQ(tqSetParamInt(h, "auto_wb", 1), 0);
        ASSERT_EQ(tqStartAcquisition(h), 0);
        for (int format : camera.formats) {
            SCOPED_TRACE(testing::Message() << camera.name << " format " << format);
            ASSERT_EQ(tqSetParamInt(h, "imgdataformat", format), 0);
            // A format sets the mode's whole frame: a small window keeps the images cheap (four white-balance cells).
            ASSERT_EQ(tqSetParamInt(h, "width", 256), 0);
            ASSERT_EQ(tqSetParamInt(h, "height", 128), 0);
            StopAtClockRead stop(h);
            stop.arm();
            // Frames the exposure control does not measure (taken with earlier settings, the first ones after a
            // start) come without a clock read; the white balance runs on every fourth one once a bitmap exists.
            int rc = 0;
            for (int i = 0; i < 40 && !stop.fired(); ++i) {
                TQ_IMG img{};
                img.size = sizeof img;
                rc = tqGetImage(h, kWaitMs, &img);
                if (!stop.fired()) {
                    ASSERT_EQ(rc, 0) << i;
                }
            }
            ASSERT_TRUE(stop.fired());
            EXPECT_EQ(rc, 0) << "the image measured is delivered";
            ASSERT_TRUE(stop.wait_served());
            EXPECT_EQ(stop.stop_rc(), 0);
            EXPECT_EQ(stop.start_rc(), 0);
        }
        TQ_IMG img{};
        img.size = sizeof img;
        EXPECT_EQ(tqGetImage(h, kWaitMs, &img), 0) << camera.name << ": images after the last start";
        ASSERT_EQ(tqStopAcquisition(h), 0);
    }
    EXPECT_EQ(tqCloseDevice(kf), 0);
}

// What a call on a closed handle answers: image and parameter calls, a start and kv calls that check the handle 1, as
// for no handle; the kv calls that skip that check 20 (no context), a repeated close 0.
void expect_closed_answers(void* h) {
    TQ_IMG img{};
    img.size = sizeof img;
    EXPECT_EQ(tqGetImage(h, 0, &img), KV_ERR_INVALID_HANDLE);
    int v = 0;
    EXPECT_EQ(tqGetParamInt(h, "exposure", &v), KV_ERR_INVALID_HANDLE);
    EXPECT_EQ(tqSetParamInt(h, "exposure", 1000), KV_ERR_INVALID_HANDLE);
    uint32_t model = 0;
    EXPECT_EQ(kvGetModelName(h, &model), KV_ERR_INVALID_HANDLE);
    EXPECT_EQ(kvIsAcquisition(h), KV_ERR_NO_CONTEXT);
    EXPECT_EQ(tqStartAcquisition(h), KV_ERR_INVALID_HANDLE);
    EXPECT_EQ(tqCloseDevice(h), 0);
    EXPECT_EQ(kvUninitialize(h), KV_ERR_INVALID_HANDLE);
}

// Closes `closing` with `close` (tqCloseDevice, kvUninitialize or kv77Uninitialize) while two threads loop in
// tqGetImage on it (with a time-out far longer than the close may take) and one reads tq and kv values of it. Until
// the close begins the image calls deliver, or end as a stop ends them (45 before their frame came, 36 when it went
// with the stop); a call the close shuts out answers as on a closed handle (1), and so does every call once the close
// returned.
void close_while_called(void* closing, uint32_t timeout_ms, int (*close)(void*)) {
    std::atomic<bool> closed{false};
    std::atomic<int> calls{0};
    const auto reader = [&] {
        TQ_IMG img{};
        img.size = sizeof img;
        // Until an answer other than the open handle's (1 as a rule: any other fails below, and ends the loop).
        for (int rc = 0; one_of(rc, {0, KV_ERR_NOT_ACQUIRING, KV_ERR_NO_FRAME});) {
            ++calls;
            rc = tqGetImage(closing, timeout_ms, &img);
            EXPECT_TRUE(one_of(rc, {0, KV_ERR_NOT_ACQUIRING, KV_ERR_NO_FRAME, KV_ERR_INVALID_HANDLE})) << rc;
        }
        closed.wait(false);
        EXPECT_EQ(tqGetImage(closing, timeout_ms, &img), KV_ERR_INVALID_HANDLE) << "an image call after the close";
    };
    // Answers of tq and kv reads: the parameter reads and a kv call that checks the handle, then kvIsAcquisition.
    const auto read = [closing] {
        int v = 0;
        float f = 0;
        char text[64] = {};
        uint32_t model = 0;
        return std::vector<int>{tqGetParamInt(closing, "exposure", &v), tqGetParamFloat(closing, "gain", &f),
                                tqGetParamString(closing, "device_sn", text, sizeof text),
                                kvGetModelName(closing, &model), kvIsAcquisition(closing)};
    };
    const auto getter = [&] {
        for (bool shut_out = false; !shut_out;) {
            const std::vector<int> rcs = read();
            for (size_t i = 0; i + 1 < rcs.size(); ++i) {
                EXPECT_TRUE(one_of(rcs[i], {0, KV_ERR_INVALID_HANDLE})) << rcs[i];
                shut_out |= rcs[i] == KV_ERR_INVALID_HANDLE;
            }
            EXPECT_TRUE(one_of(rcs.back(), {0, 1, KV_ERR_NO_CONTEXT})) << rcs.back();
        }
        closed.wait(false);
        const std::vector<int> closed_answers = {1, 1, 1, 1, KV_ERR_NO_CONTEXT};
        EXPECT_EQ(read(), closed_answers) << "reads after the close";
    };
    std::vector<std::thread> threads;
    threads.emplace_back(reader);
    threads.emplace_back(reader);
    threads.emplace_back(getter);
    // Both image calls inside (one waits for its frame, the other for its turn).
    while (calls < 2 || device_calls_inside(closing) < 2)
        std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(close(closing), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    closed = true;
    closed.notify_all();
    for (std::thread& t : threads)
        t.join();
    EXPECT_LT(took, std::chrono::milliseconds(timeout_ms)) << "the close waited for the image calls' time-out";
    expect_closed_answers(closing);
}

// A last close while other threads are in calls on the handle, and the close of one of two handles of the camera,
// under both buffer policies: the acquisition runs on the closing handle or the other one, its camera runs free
// (frames keep coming) or waits for a software trigger that never comes (the image calls wait until the close ends
// them), or it was stopped (the image calls loop on 45). The handle left open keeps working. Each of the three calls
// that close a device handle closes it in turn.
TEST_F(TqKdev, CloseWhileOtherThreadsAreInCallsOnTheHandle) {
    struct Case {
        uint32_t policy;
        bool other_open;     // a second handle of the camera stays open
        bool start_on_other; // the acquisition runs on that handle
        bool triggered;
        bool stopped;
        int (*close)(void*); // each of the calls that close a device handle
    };
    const Case cases[] = {
        {0, false, false, false, false, tqCloseDevice}, {1, false, false, false, false, kv77Uninitialize},
        {1, false, false, true, false, kvUninitialize}, {0, false, false, false, true, kvUninitialize},
        {1, true, false, false, false, tqCloseDevice},  {0, true, true, true, false, kv77Uninitialize}};
    tqsim::Usb30CameraConfig config = tqsim::Usb30CameraConfig::kdev(kSerial);
    ASSERT_GE(tqsim::Usb30Camera::add(config, &sim_), 0);
    uint32_t listed = 0; // index 0 is this camera from now on
    ASSERT_EQ(tqGetNumberDevices(&listed), 0);
    ASSERT_EQ(listed, 1u);
    const StressSpan span(1);
    for (int round = 0; span.more(round); ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "round " << round << " policy " << c.policy << " other " << c.other_open
                                            << " start on other " << c.start_on_other << " triggered " << c.triggered
                                            << " stopped " << c.stopped);
            void* closing = KV_NO_DEVICE;
            ASSERT_EQ(tqOpenDevice(0, &closing), 0);
            void* other = KV_NO_DEVICE;
            if (c.other_open) {
                ASSERT_EQ(tqOpenDevice(0, &other), 0);
            }
            ASSERT_EQ(tqSetParamInt(closing, "buffer_policy", static_cast<int>(c.policy)), 0);
            ASSERT_EQ(tqSetParamInt(closing, "width", kStressWidth), 0);
            ASSERT_EQ(tqSetParamInt(closing, "height", kStressHeight), 0);
            ASSERT_EQ(tqSetParamInt(closing, "acq_transport_buffer_size", kSmallTransportBuffer), 0);
            ASSERT_EQ(tqSetParamInt(closing, "trigger_source", c.triggered ? 3 : 0), 0);
            void* starter = c.start_on_other ? other : closing;
            ASSERT_EQ(tqStartAcquisition(starter), 0);
            if (c.stopped) {
                ASSERT_EQ(tqStopAcquisition(starter), 0);
            }
            close_while_called(closing, kWaitMs, c.close);
            if (!c.other_open) continue;
            // The other handle reads, and delivers images once its camera runs free.
            int v = 0;
            EXPECT_EQ(tqGetParamInt(other, "exposure", &v), 0);
            EXPECT_EQ(tqStopAcquisition(other), 0);
            EXPECT_EQ(tqSetParamInt(other, "trigger_source", 0), 0);
            EXPECT_EQ(tqStartAcquisition(other), 0);
            TQ_IMG img{};
            img.size = sizeof img;
            EXPECT_EQ(tqGetImage(other, kWaitMs, &img), 0);
            EXPECT_EQ(tqStopAcquisition(other), 0);
            EXPECT_EQ(tqCloseDevice(other), 0);
        }
    }
}

} // namespace
