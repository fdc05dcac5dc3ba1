// Images beside exposure or gain writes: one thread takes BGR24 images back to back from a free-running simulated
// camera showing the scene (each of the six cameras of the default set-up), while another writes "exposure"
// alternately 4000 and 6000 µs, or "gain" alternately 0 and 6 dB, every 100 ms or once for each image delivered
// (`…/every_frame`), as a user's exposure control or a viewer's slider does. Each entry takes images for
// kQuietSeconds without writes, then for kBusySeconds with them. Counters: quiet_per_s, the rate without writes;
// images_per_s, the rate with them; share, their ratio; max_gap_ms, the longest wait for an image with the writes
// running (from their start); writes_per_s; lost_per_write, the images a second the writes cost, per write;
// skipped_per_write, the camera's frame numbers the images skipped with the writes beyond the rate at which they
// skipped without them (frames the consumer did not take in time), per write. The entry's time is the mean time
// between images with the writes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/core/tqsim.h"
#include "sim/models/usb20_camera.h"
#include "sim/models/usb30_camera.h"
#include "sim/parts/kf_image_source.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kQuietSeconds = 2.0, kBusySeconds = 3.0;
constexpr auto kWritePeriod = std::chrono::milliseconds(100);
constexpr uint32_t kImageWaitMs = 2000;
constexpr int kWarmUpImages = 3;
constexpr int kBgr24 = 2;

enum class Model { Kf9p, Kd2c, Kdev, Kd3c, Kdno, Kd2cColour };
enum class Setting { Exposure, Gain };
enum class Pace { Every100ms, EveryFrame };

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The camera added to the simulator as the default set-up has it, opened through tq in BGR24 and acquiring
// free-running; stopped, closed and unplugged at the end.
class SceneCamera {
  public:
    ~SceneCamera() {
        if (handle_ != KV_NO_DEVICE) {
            tqStopAcquisition(handle_);
            tqCloseDevice(handle_);
        }
        if (device_ >= 0) tqsim::remove(device_);
    }
    std::string start(Model model) {
        uint32_t serial = 0;
        if (model == Model::Kf9p) {
            tqsim::Usb20CameraConfig config = tqsim::Usb20CameraConfig::ready(3);
            config.image = tqsim::SensorImage::Scene;
            std::shared_ptr<tqsim::Usb20Camera> camera;
            device_ = tqsim::Usb20Camera::add(config, &camera);
            if (device_ < 0) return "no simulated KF9P";
            camera->set_source(std::make_shared<tqsim::KfImageSource>());
            serial = config.serial;
        } else {
            tqsim::Usb30CameraConfig config = model == Model::Kd2c   ? tqsim::Usb30CameraConfig::kd2c_sensor()
                                              : model == Model::Kdev ? tqsim::Usb30CameraConfig::kdev()
                                              : model == Model::Kd3c ? tqsim::Usb30CameraConfig::kd3c()
                                              : model == Model::Kdno ? tqsim::Usb30CameraConfig::kdno()
                                                                     : tqsim::Usb30CameraConfig::kd2c_colour();
            config.image = tqsim::SensorImage::Scene;
            config.kvf1_formatted = true;
            device_ = tqsim::Usb30Camera::add(config);
            if (device_ < 0) return "no simulated kd camera";
            serial = config.info.serial;
        }
        char id[16];
        std::snprintf(id, sizeof id, "%08X", serial);
        if (int rc = tqOpenDeviceBy(TQ_OPEN_BY_SERIAL, id, &handle_)) return failed("tqOpenDeviceBy", rc);
        if (int rc = tqSetParamInt(handle_, "imgdataformat", kBgr24)) return failed("imgdataformat", rc);
        if (int rc = tqSetParamInt(handle_, "exposure", 4000)) return failed("exposure", rc);
        if (int rc = tqStartAcquisition(handle_)) return failed("tqStartAcquisition", rc);
        TQ_IMG img{};
        img.size = sizeof img;
        for (int i = 0; i < kWarmUpImages; ++i)
            if (int rc = tqGetImage(handle_, kImageWaitMs, &img)) return failed("warm-up tqGetImage", rc);
        return {};
    }
    void* handle() const { return handle_; }

  private:
    static std::string failed(const char* call, int rc) {
        return std::string(call) + " answered " + std::to_string(rc);
    }
    void* handle_ = KV_NO_DEVICE;
    int device_ = -1;
};

// Images taken for `seconds`: how many, and the longest wait for one (from the start).
struct Taken {
    uint64_t images = 0;
    uint64_t skipped = 0; // frame numbers between two images taken one after the other
    double longest_gap = 0;
    int failure = KV_SUCCESS;
};

// Takes images for `seconds`, telling `on_image` of each.
template <typename OnImage> Taken take_images(void* h, double seconds, OnImage on_image) {
    Taken t;
    TQ_IMG img{};
    img.size = sizeof img;
    const Clock::time_point start = Clock::now();
    Clock::time_point last = start;
    bool numbered = false;
    uint32_t number = 0;
    for (Clock::time_point now = start; seconds_between(start, now) < seconds; now = Clock::now()) {
        const int rc = tqGetImage(h, kImageWaitMs, &img);
        const Clock::time_point at = Clock::now();
        if (rc != KV_SUCCESS) {
            t.longest_gap = std::max(t.longest_gap, seconds_between(last, at));
            if (rc != KV_ERR_TIMEOUT) {
                t.failure = rc;
                return t;
            }
            continue;
        }
        ++t.images;
        if (numbered && img.nframe > number) t.skipped += img.nframe - number - 1;
        numbered = true;
        number = img.nframe;
        t.longest_gap = std::max(t.longest_gap, seconds_between(last, at));
        last = at;
        on_image();
    }
    return t;
}

// Writes the setting's two values in turn, every kWritePeriod or once for each image it is told of, until stopped.
class Writer {
  public:
    Writer(void* h, Setting setting, Pace pace) : h_(h), setting_(setting), pace_(pace), thread_([this] { run(); }) {}
    ~Writer() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    void image_taken() {
        {
            std::lock_guard lock(m_);
            ++images_;
        }
        cv_.notify_all();
    }
    uint64_t writes() const { return writes_.load(); }
    int failure() const { return failure_.load(); }

  private:
    void run() {
        uint64_t seen = 0;
        for (int i = 0;; ++i) {
            {
                std::unique_lock lock(m_);
                if (pace_ == Pace::EveryFrame) {
                    cv_.wait(lock, [&] { return stop_ || images_ != seen; });
                    seen = images_;
                } else if (i > 0) {
                    cv_.wait_for(lock, kWritePeriod, [&] { return stop_; });
                }
                if (stop_) return;
            }
            const int rc = setting_ == Setting::Exposure ? tqSetParamInt(h_, "exposure", i % 2 ? 4000 : 6000)
                                                         : tqSetParamFloat(h_, "gain", i % 2 ? 0.0f : 6.0f);
            if (rc != KV_SUCCESS) failure_ = rc;
            ++writes_;
        }
    }

    void* h_;
    Setting setting_;
    Pace pace_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    uint64_t images_ = 0;
    std::atomic<uint64_t> writes_{0};
    std::atomic<int> failure_{KV_SUCCESS};
    std::thread thread_;
};

void settings_beside_images(benchmark::State& state, Model model, Setting setting, Pace pace) {
    SceneCamera camera;
    if (const std::string error = camera.start(model); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    void* h = camera.handle();
    for (auto _ : state) {
        const Taken quiet = take_images(h, kQuietSeconds, [] {});
        if (quiet.failure != KV_SUCCESS || quiet.images == 0) {
            state.SkipWithError(("no images without writes: " + std::to_string(quiet.failure)).c_str());
            return;
        }
        Taken busy;
        uint64_t writes = 0;
        {
            Writer writer(h, setting, pace);
            busy = take_images(h, kBusySeconds, [&writer] { writer.image_taken(); });
            writes = writer.writes();
            if (writer.failure() != KV_SUCCESS) {
                state.SkipWithError(("write answered " + std::to_string(writer.failure())).c_str());
                return;
            }
        }
        if (busy.failure != KV_SUCCESS) {
            state.SkipWithError(("tqGetImage answered " + std::to_string(busy.failure)).c_str());
            return;
        }
        const double quiet_rate = static_cast<double>(quiet.images) / kQuietSeconds;
        const double busy_rate = static_cast<double>(busy.images) / kBusySeconds;
        state.SetIterationTime(busy.images ? kBusySeconds / static_cast<double>(busy.images) : kBusySeconds);
        state.counters["quiet_per_s"] = quiet_rate;
        state.counters["images_per_s"] = busy_rate;
        state.counters["share"] = busy_rate / quiet_rate;
        state.counters["max_gap_ms"] = busy.longest_gap * 1000;
        const double writes_per_s = static_cast<double>(writes) / kBusySeconds;
        state.counters["writes_per_s"] = writes_per_s;
        if (writes_per_s > 0) {
            state.counters["lost_per_write"] = (quiet_rate - busy_rate) / writes_per_s;
            state.counters["skipped_per_write"] = (static_cast<double>(busy.skipped) / kBusySeconds -
                                                   static_cast<double>(quiet.skipped) / kQuietSeconds) /
                                                  writes_per_s;
        }
    }
}

const int kRegistered = [] {
    struct Camera {
        Model model;
        const char* name;
    };
    const Camera cameras[] = {{Model::Kf9p, "KF9P"}, {Model::Kd2c, "KD2C"}, {Model::Kdev, "KDEV"},
                              {Model::Kd3c, "KD3C"}, {Model::Kdno, "KDNO"}, {Model::Kd2cColour, "KD2C_colour"}};
    for (const Camera& c : cameras)
        for (Setting setting : {Setting::Exposure, Setting::Gain})
            for (Pace pace : {Pace::Every100ms, Pace::EveryFrame}) {
                const std::string name = std::string("api/settings_beside_images/") + c.name + "/" +
                                         (setting == Setting::Exposure ? "exposure" : "gain") + "/" +
                                         (pace == Pace::Every100ms ? "every_100ms" : "every_frame");
                benchmark::RegisterBenchmark(name.c_str(), settings_beside_images, c.model, setting, pace)
                    ->Iterations(1)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            }
    return 0;
}();

} // namespace
