// Parameter reads beside an image loop: while one thread takes BGR24 images back to back from a free-running
// simulated colour camera (the KF9P at 2592 x 1944, the KD2C at 2048 x 1088), the timed thread reads the exposure
// (tqGetParamInt "exposure"), the gain (tqGetParamFloat "gain") or the gain through kvGetGainVal, a read every
// millisecond or so (kPollInterval after each) for kReadSeconds. Counters: p50_us and p99_us, the reads' latency
// percentiles; reads_per_s; images_per_s, the loop's rate beside them. The entry's time is the median read.
// `…/no_images` reads with the camera acquiring and no image taken: what a read costs when nothing else wants the
// camera. The entries beside images carry the goal for the p99 (goal_p99_us): a read waits for no image's merge or
// processing, so what is left is the machine's scheduling.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/core/tqsim.h"
#include "sim/models/usb20_camera.h"
#include "sim/models/usb30_camera.h"
#include "sim/parts/kf_image_source.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kReadSeconds = 3.0;
// A viewer polls a few values per refresh: the reads come apart, so that they meet the image loop at any point of
// its round rather than in the gaps that back-to-back reads would fill.
constexpr auto kPollInterval = std::chrono::milliseconds(1);
constexpr uint32_t kImageWaitMs = 2000;
constexpr int kWarmUpImages = 3; // the processed frame and bitmap exist after these
constexpr int kBgr24 = 2;
constexpr uint32_t kKd2cSerial = 0x13340551;
constexpr double kGoalP99Us = 2000;

enum class Model { Kf9p, Kd2c };
enum class Read { Exposure, Gain, KvGain };

int read_once(void* h, Read read) {
    switch (read) {
    case Read::Exposure: {
        int value = 0;
        const int rc = tqGetParamInt(h, "exposure", &value);
        benchmark::DoNotOptimize(value);
        return rc;
    }
    case Read::Gain: {
        float value = 0;
        const int rc = tqGetParamFloat(h, "gain", &value);
        benchmark::DoNotOptimize(value);
        return rc;
    }
    case Read::KvGain: {
        float value = 0;
        const int rc = kvGetGainVal(h, &value);
        benchmark::DoNotOptimize(value);
        return rc;
    }
    }
    return KV_ERR_INVALID_ARG;
}

// The simulated camera opened through tq in BGR24, acquiring free-running; stopped, closed and unplugged at the end.
class StreamingCamera {
  public:
    ~StreamingCamera() {
        if (handle_ != KV_NO_DEVICE) {
            tqStopAcquisition(handle_);
            tqCloseDevice(handle_);
        }
        if (device_ >= 0) tqsim::remove(device_);
        tqSetParamInt(nullptr, "auto_bandwidth_calculation", 1);
    }
    // Empty when the camera is acquiring; otherwise what failed.
    std::string start(Model model) {
        tqSetParamInt(nullptr, "auto_bandwidth_calculation", 0);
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
            serial = kKd2cSerial;
            device_ = tqsim::Usb30Camera::add(tqsim::Usb30CameraConfig::kd2c_colour(serial));
            if (device_ < 0) return "no simulated KD2C";
        }
        char id[16];
        std::snprintf(id, sizeof id, "%08X", serial);
        if (int rc = tqOpenDeviceBy(TQ_OPEN_BY_SERIAL, id, &handle_)) return failed("tqOpenDeviceBy", rc);
        if (int rc = tqSetParamInt(handle_, "imgdataformat", kBgr24)) return failed("imgdataformat", rc);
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

// Takes images back to back on a thread of its own until it is destroyed.
class ImageLoop {
  public:
    explicit ImageLoop(void* h)
        : thread_([this, h] {
              TQ_IMG img{};
              img.size = sizeof img;
              while (!stop_.load(std::memory_order_relaxed))
                  if (tqGetImage(h, kImageWaitMs, &img) == KV_SUCCESS) images_.fetch_add(1);
          }) {}
    ~ImageLoop() {
        stop_ = true;
        thread_.join();
    }
    ImageLoop(const ImageLoop&) = delete;
    ImageLoop& operator=(const ImageLoop&) = delete;
    uint64_t images() const { return images_.load(); }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> images_{0};
    std::thread thread_;
};

double percentile_us(const std::vector<double>& sorted_us, double p) {
    if (sorted_us.empty()) return 0;
    const size_t i = std::min(sorted_us.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted_us.size())));
    return sorted_us[i];
}

void read_beside_images(benchmark::State& state, Model model, Read read, bool images) {
    StreamingCamera camera;
    if (const std::string error = camera.start(model); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    void* h = camera.handle();
    std::vector<double> latencies_us;
    latencies_us.reserve(1 << 20);
    uint64_t images_taken = 0;
    double seconds = 0;
    for (auto _ : state) {
        std::unique_ptr<ImageLoop> loop;
        if (images) loop = std::make_unique<ImageLoop>(h);
        const uint64_t images_before = loop ? loop->images() : 0;
        const Clock::time_point start = Clock::now();
        const Clock::time_point end =
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kReadSeconds));
        int rc = KV_SUCCESS;
        for (Clock::time_point now = start; now < end && rc == KV_SUCCESS; now = Clock::now()) {
            rc = read_once(h, read);
            latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - now).count());
            std::this_thread::sleep_for(kPollInterval);
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (loop) images_taken = loop->images() - images_before;
        if (rc != KV_SUCCESS) {
            state.SkipWithError(("read answered " + std::to_string(rc)).c_str());
            return;
        }
        std::sort(latencies_us.begin(), latencies_us.end());
        state.SetIterationTime(percentile_us(latencies_us, 0.5) / 1e6);
    }
    state.counters["p50_us"] = percentile_us(latencies_us, 0.5);
    state.counters["p99_us"] = percentile_us(latencies_us, 0.99);
    state.counters["reads_per_s"] = seconds > 0 ? static_cast<double>(latencies_us.size()) / seconds : 0;
    if (images) {
        state.counters["images_per_s"] = seconds > 0 ? static_cast<double>(images_taken) / seconds : 0;
        state.counters["goal_p99_us"] = kGoalP99Us;
    }
}

const int kRegistered = [] {
    struct Camera {
        Model model;
        const char* name;
    };
    struct Reader {
        Read read;
        const char* name;
    };
    const Camera cameras[] = {{Model::Kf9p, "KF9P_BGR24"}, {Model::Kd2c, "KD2C_BGR24"}};
    const Reader readers[] = {{Read::Exposure, "exposure"}, {Read::Gain, "gain"}, {Read::KvGain, "kvGetGainVal"}};
    for (const Camera& c : cameras) {
        const std::string base = std::string("api/read_beside_images/") + c.name + "/";
        for (const Reader& r : readers)
            benchmark::RegisterBenchmark((base + r.name).c_str(), read_beside_images, c.model, r.read, true)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((base + "exposure/no_images").c_str(), read_beside_images, c.model, Read::Exposure,
                                     false)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    return 0;
}();

} // namespace
