// kv and tq calls on one camera from several threads at once, the test the ThreadSanitizer pass runs: tq writes of
// every writable parameter, kv mode, region and exposure requests, starts and stops, images and reads of every
// parameter, on a camera of each kind (the KF9P, a CMV2000 KD2C, the EV76C560 KDEV and the VITA1300 KDNO), the
// writes switching the buffer policy between 1 and 0 as they go. Afterwards the camera answers in step: the tq block
// reads the request the camera keeps, and images of the last settings come. TQ_STRESS_SECONDS runs each case that
// long (make stress).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/tq_device.h"
#include "param_catalogue.h"
#include "sim/models/usb20_camera.h"
#include "sim/models/usb30_camera.h"
#include "sim/parts/kf_image_source.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"
#include "tq_sim_test.h"

namespace {

enum class Camera { Kf9p, Kd2c, Kdev, Kdno };

struct MixedCase {
    Camera camera;
    const char* name;
};

// A small window keeps each image cheap under the sanitizers; the writes alternate between it and the one below.
constexpr int kWindowWidth = 128, kWindowHeight = 64;
constexpr int kOtherWidth = 64, kOtherHeight = 32;
constexpr int kImageWaitMs = 300;
constexpr int kRounds = 2;      // starts and stops of a case in the short run
constexpr int kRoundImages = 2; // images a round waits for before it stops
// A round that gets no image stops anyway (a loaded machine); the last one waits for the writer's pass as long.
constexpr auto kRoundCap = std::chrono::seconds(5);
constexpr auto kPassCap = std::chrono::seconds(60);

// Writes that would stop images from coming (an outside trigger, a slower frame rate or link) keep their value, and
// so does the user id (the camera's EEPROM); handle-less writes change the process, not the camera.
bool keeps_its_value(const char* name) {
    for (const char* kept :
         {"trigger_source", "trigger_selector", "acq_timing_mode", "framerate", "limit_bandwidth", "device_user_id"})
        if (!strcmp(name, kept)) return true;
    return false;
}
bool handle_less(const char* name) {
    return !strcmp(name, "debug_level") || !strcmp(name, "auto_bandwidth_calculation");
}
// A read of "available_bandwidth" measures the link with the camera's test stream, which a camera streaming images
// refuses.
bool measures_link(const char* name) {
    return !strcmp(name, "available_bandwidth");
}
// Writes that choose the mode again, which sets the mode's whole frame: the window is written after them.
bool sets_whole_frame(const char* name) {
    for (const char* mode : {"imgdataformat", "sensor_mode", "downsampling", "downsampling_type", "sensor_taps",
                             "output_bit_depth", "sensor_bit_depth"})
        if (!strcmp(name, mode)) return true;
    return false;
}

// One writable parameter with the two values the writer alternates between: its value after the set-up and its
// minimum (or the value again where keeps_its_value says so). The first pass writes the minimum.
struct Writable {
    const char* name;
    tqtest::Kind kind;
    int ints[2] = {};
    float floats[2] = {};
    std::string text;
};

class MixedThreads : public tqtest::TqSimTest, public ::testing::WithParamInterface<MixedCase> {
  protected:
    void SetUp() override {
        TqSimTest::SetUp();
        switch (GetParam().camera) {
        case Camera::Kf9p: {
            std::shared_ptr<tqsim::Usb20Camera> kf;
            ASSERT_GE(tqsim::Usb20Camera::add(tqsim::Usb20CameraConfig::ready(3), &kf), 0);
            kf->set_source(std::make_shared<tqsim::KfImageSource>());
            break;
        }
        case Camera::Kd2c:
            ASSERT_GE(tqsim::Usb30Camera::add(tqsim::Usb30CameraConfig::kd2c_sensor()), 0);
            break;
        case Camera::Kdev:
            ASSERT_GE(tqsim::Usb30Camera::add(tqsim::Usb30CameraConfig::kdev()), 0);
            break;
        case Camera::Kdno:
            ASSERT_GE(tqsim::Usb30Camera::add(tqsim::Usb30CameraConfig::kdno()), 0);
            break;
        }
        uint32_t count = 0;
        ASSERT_EQ(tqGetNumberDevices(&count), 0); // the listing of the case's camera, not of the one before
        ASSERT_EQ(tqOpenDevice(0, &h_), 0);
        // The writes alternate the buffer policy between this and its minimum, 0.
        ASSERT_EQ(tqSetParamInt(h_, "buffer_policy", 1), 0);
        // Small transfers keep each start cheap: the kd cameras take the size as a parameter, the kf as a mode
        // request's packets per transfer.
        if (GetParam().camera != Camera::Kf9p) {
            ASSERT_EQ(tqSetParamInt(h_, "acq_transport_buffer_size", 131072), 0);
        } else {
            SETMODE r{};
            r.wSize = sizeof r;
            ASSERT_EQ(kvGetModeEx(h_, &r), 0);
            r.dwPPTB = 8;
            ASSERT_EQ(kvSetModeEx(h_, &r), 0);
        }
        set_window();
    }
    void set_window(int width = kWindowWidth, int height = kWindowHeight) {
        tqSetParamInt(h_, "width", width);
        tqSetParamInt(h_, "height", height);
    }
    // The parameters the camera reads, each with its two values (a read-only one refuses them at once). A write of a
    // parameter's own value runs its whole write, the camera's part too.
    std::vector<Writable> writables() {
        std::vector<Writable> list;
        for (const tqtest::NamedParam& p : tqtest::kCatalogue) {
            if (handle_less(p.name) || measures_link(p.name)) continue;
            Writable w{p.name, p.kind, {}, {}, {}};
            const bool keep = keeps_its_value(p.name);
            char range[64];
            snprintf(range, sizeof range, "%s:min", p.name);
            switch (p.kind) {
            case tqtest::Kind::Int:
                if (tqGetParamInt(h_, p.name, &w.ints[0]) != 0) continue;
                w.ints[1] = w.ints[0];
                if (!keep) tqGetParamInt(h_, range, &w.ints[1]);
                break;
            case tqtest::Kind::Float:
                if (tqGetParamFloat(h_, p.name, &w.floats[0]) != 0) continue;
                w.floats[1] = w.floats[0];
                if (!keep) tqGetParamFloat(h_, range, &w.floats[1]);
                break;
            case tqtest::Kind::String: {
                char text[1024] = {};
                if (tqGetParamString(h_, p.name, text, sizeof text) != 0) continue;
                w.text = text;
                break;
            }
            case tqtest::Kind::Command:
                w.ints[0] = w.ints[1] = 1;
                break;
            case tqtest::Kind::Version:
                continue; // read only
            }
            list.push_back(w);
        }
        return list;
    }
    int write(const Writable& w, int which) {
        switch (w.kind) {
        case tqtest::Kind::Float:
            return tqSetParamFloat(h_, w.name, w.floats[which]);
        case tqtest::Kind::String:
            return tqSetParamString(h_, w.name, w.text.c_str(), static_cast<uint32_t>(w.text.size() + 1));
        default:
            return tqSetParamInt(h_, w.name, w.ints[which]);
        }
    }
    // Reads the k-th of every parameter's value and range reads; what a read answers is the camera's business here.
    void read_one(size_t k) {
        static constexpr const char* kSuffixes[] = {"", ":min", ":max", ":inc"};
        const tqtest::NamedParam& p = tqtest::kCatalogue[k / 4 % std::size(tqtest::kCatalogue)];
        if (measures_link(p.name)) return;
        char name[64], text[1024];
        snprintf(name, sizeof name, "%s%s", p.name, kSuffixes[k % 4]);
        tqGetParamString(h_, name, text, sizeof text);
    }
};

// Rounds of the run: kRounds, or as many as TQ_STRESS_SECONDS seconds take when that is set.
class MixedSpan {
  public:
    MixedSpan() {
        const char* seconds = getenv("TQ_STRESS_SECONDS");
        seconds_ = seconds ? atoi(seconds) : 0;
        end_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
    }
    bool more(int round) const { return seconds_ > 0 ? std::chrono::steady_clock::now() < end_ : round < kRounds; }

  private:
    int seconds_;
    std::chrono::steady_clock::time_point end_;
};

bool answered_one_of(int rc, std::initializer_list<int> codes) {
    for (int c : codes)
        if (rc == c) return true;
    return false;
}

TEST_P(MixedThreads, KvAndTqCallsFromSeveralThreadsKeepTheCameraInStep) {
    const std::vector<Writable> list = writables();
    ASSERT_GT(list.size(), 40u);
    set_window();

    std::atomic<bool> done{false};
    std::atomic<int> passes{0}; // the writer's passes over every writable parameter
    std::mutex lock;
    int images = 0;
    std::vector<std::thread> threads;
    // Every writable parameter in turn, each alternating between its two values, the window after a mode choice.
    threads.emplace_back([&] {
        for (int pass = 0; !done; ++pass) {
            for (const Writable& w : list) {
                if (done) break;
                write(w, 1 - pass % 2);
                if (sets_whole_frame(w.name)) {
                    if (pass % 2)
                        set_window();
                    else
                        set_window(kOtherWidth, kOtherHeight);
                }
            }
            ++passes;
        }
    });
    // The kv requests of a mode, a width, an offset and an exposure, beside the tq writes of the same.
    threads.emplace_back([&] {
        for (int i = 0; !done; ++i) {
            SETMODE now{};
            now.wSize = sizeof now;
            if (kvGetModeEx(h_, &now) == 0)
                kvSetMode(h_, 1000 + 500 * (i % 3), now.dwMode, 0, 0, kWindowWidth, kWindowHeight);
            kvSetWidth(h_, i % 2 ? kOtherWidth : kWindowWidth);
            kvSetOffsetY(h_, 8 * (i % 2));
            kvSetExposure(h_, 2000 + 1000 * (i % 2));
            float gain = 0;
            kvGetGainVal(h_, &gain);
            uint32_t value = 0;
            kvGetExtention(h_, 1005, &value);
        }
    });
    // Images while the camera acquires, every other one into a buffer of the caller's (used under policy 1); a stop
    // or a new mode on another thread ends a call early.
    threads.emplace_back([&] {
        std::vector<uint8_t> own(size_t{kWindowWidth} * kWindowHeight * 8);
        for (int i = 0; !done; ++i) {
            TQ_IMG img{};
            img.size = sizeof img;
            if (i % 2) {
                img.bp = own.data();
                img.bp_size = static_cast<uint32_t>(own.size());
            }
            const int rc = tqGetImage(h_, kImageWaitMs, &img);
            EXPECT_TRUE(answered_one_of(rc, {0, KV_ERR_TIMEOUT, KV_ERR_NOT_ACQUIRING, KV_ERR_NO_DATA, KV_ERR_NO_FRAME,
                                             KV_ERR_RAW_FRAME, TQ_ERR_IMAGE_FORMAT, TQ_ERR_IMAGE_BUFFER}))
                << rc;
            std::lock_guard hold(lock);
            images += rc == 0;
        }
    });
    // Starts and stops here, each round once its images came (or after kRoundCap), and reads of every parameter
    // meanwhile. The last round waits for the writer's first pass too, and acquires on into the check below.
    const MixedSpan span;
    for (int round = 0;; ++round) {
        const int rc = tqStartAcquisition(h_);
        EXPECT_TRUE(answered_one_of(rc, {0, KV_ERR_BUSY})) << "start " << round << ": " << rc;
        const bool last = !span.more(round + 1);
        const auto start = std::chrono::steady_clock::now();
        int seen;
        {
            std::lock_guard hold(lock);
            seen = images;
        }
        for (size_t k = round;; ++k) {
            read_one(k);
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard hold(lock);
            const bool came = images >= seen + kRoundImages || now > start + kRoundCap;
            if (came && (!last || passes > 0 || now > start + kPassCap)) break;
        }
        if (last) break;
        EXPECT_EQ(tqStopAcquisition(h_), 0) << round;
    }
    done = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_GT(passes, 0) << "every writable parameter written while the others ran";

    // In step afterwards: the block reads the request the camera keeps, and images of the last settings come.
    ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", 0), 0);
    ASSERT_EQ(tqSetParamInt(h_, "offsetY", 0), 0);
    set_window(); // a KD2C without the horizontal window keeps the whole width
    ASSERT_EQ(tqSetParamInt(h_, "exposure", 1500), 0);
    SETMODE now{};
    now.wSize = sizeof now;
    ASSERT_EQ(kvGetModeEx(h_, &now), 0);
    int width = 0, height = 0, exposure = 0;
    ASSERT_EQ(tqGetParamInt(h_, "width", &width), 0);
    ASSERT_EQ(tqGetParamInt(h_, "height", &height), 0);
    ASSERT_EQ(tqGetParamInt(h_, "exposure", &exposure), 0);
    EXPECT_EQ(now.dwExposure, static_cast<uint32_t>(exposure));
    EXPECT_EQ(now.dwHeight, static_cast<uint32_t>(height));
    EXPECT_EQ(height, kWindowHeight);
    TQ_IMG img{};
    img.size = sizeof img;
    ASSERT_EQ(tqGetImage(h_, 10000, &img), 0);
    EXPECT_EQ(img.width, static_cast<uint32_t>(width));
    EXPECT_EQ(img.height, static_cast<uint32_t>(height));
    EXPECT_EQ(img.frm, 0u);
    EXPECT_EQ(tqStopAcquisition(h_), 0);
}

INSTANTIATE_TEST_SUITE_P(EachKind, MixedThreads,
                         ::testing::Values(MixedCase{Camera::Kf9p, "KF9P"}, MixedCase{Camera::Kd2c, "KD2C"},
                                           MixedCase{Camera::Kdev, "KDEV"}, MixedCase{Camera::Kdno, "KDNO"}),
                         [](const ::testing::TestParamInfo<MixedCase>& info) { return std::string(info.param.name); });

} // namespace
