// GenTL streams on the fake camera returning a prefilled image at once, stderr to /dev/null: the copy and hand-over
// of one image (EventGetData, DSQueueBuffer, 4 buffers) beside a bare memcpy of its bytes; the fixed cost of one
// 1 x 1 image with 8, 64 and 256 buffers, logged against stderr closed; the latency from an image leaving the
// camera interface to EventGetData returning it, beside a condition-variable ping-pong; and DSGetInfo beside an
// atomic load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "gentl/fake_backend.h"
#include "gentl/gentl_lib.h"
#include "stderr_target.h"

namespace {

using gentl_bench::Stderr;
using gentl_test::FakeBackend;

constexpr uint32_t kSerial = 0xABC20050; // a mono USB 3.0 camera, device id "abc20050"

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One open stream of width x height in `format` with `buffers` producer buffers of the image's size, all queued,
// its new-buffer event registered and acquisition running without end.
class RunningStream {
  public:
    RunningStream(uint32_t width, uint32_t height, int format, size_t buffers, bool start = true) {
        FakeBackend& fake = FakeBackend::instance();
        fake.reset();
        fake.install();
        fake.set_prefilled(true);
        fake.set_call_log(false);
        gentl_test::FakeCamera camera;
        camera.serial = kSerial;
        const size_t index = fake.add_camera(camera);
        GCInitLib();
        TLOpen(&tl_);
        IF_HANDLE iface = nullptr;
        TLOpenInterface(tl_, "USB3", &iface);
        IFUpdateDeviceList(iface, nullptr, 0);
        DEV_HANDLE dev = nullptr;
        IFOpenDevice(iface, "abc20050", DEVICE_ACCESS_CONTROL, &dev);
        DevOpenDataStream(dev, "Stream1", &ds_);
        fake.set_param(index, "width", static_cast<int>(width));
        fake.set_param(index, "height", static_cast<int>(height));
        fake.set_param(index, "imgdataformat", format);
        bytes_ = size_t{width} * height * gentl::bytes_per_pixel(static_cast<uint32_t>(format));
        for (size_t i = 0; i < buffers; ++i) {
            BUFFER_HANDLE b = nullptr;
            DSAllocAndAnnounceBuffer(ds_, bytes_, nullptr, &b);
            DSQueueBuffer(ds_, b);
        }
        GCRegisterEvent(ds_, EVENT_NEW_BUFFER, &event_);
        if (!start) return;
        ok_ = event_ && DSStartAcquisition(ds_, ACQ_START_FLAGS_DEFAULT, gentl::GENTL_INFINITE) == GC_ERR_SUCCESS;
        // Every buffer filled once: its pages are in before the timing starts.
        for (size_t i = 0; ok_ && i < 2 * buffers; ++i) {
            BUFFER_HANDLE b = take();
            ok_ = b != nullptr;
            requeue(b);
        }
    }
    ~RunningStream() {
        GCCloseLib();
        FakeBackend::instance().uninstall();
    }
    bool ok() const { return ok_; }
    size_t bytes() const { return bytes_; }
    DS_HANDLE stream() const { return ds_; }

    // Takes the next filled buffer; null on a time-out.
    BUFFER_HANDLE take() {
        EVENT_NEW_BUFFER_DATA entry{};
        size_t size = sizeof entry;
        return EventGetData(event_, &entry, &size, 1000) == GC_ERR_SUCCESS ? entry.BufferHandle : nullptr;
    }
    void requeue(BUFFER_HANDLE b) { DSQueueBuffer(ds_, b); }

  private:
    TL_HANDLE tl_ = nullptr;
    DS_HANDLE ds_ = nullptr;
    EVENT_HANDLE event_ = nullptr;
    size_t bytes_ = 0;
    bool ok_ = false;
};

// One image copied into a buffer and handed over: args width, height, image format.
void gentl_stream_handover(benchmark::State& state) {
    Stderr quiet(false);
    RunningStream stream(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)),
                         static_cast<int>(state.range(2)), 4);
    if (!stream.ok()) state.SkipWithError("the stream did not start");
    for (auto _ : state) {
        BUFFER_HANDLE b = stream.take();
        if (!b) {
            state.SkipWithError("no image within 1 s");
            break;
        }
        stream.requeue(b);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes()));
}

void gentl_stream_memcpy(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0) * state.range(1)) *
                         gentl::bytes_per_pixel(static_cast<uint32_t>(state.range(2)));
    std::vector<uint8_t> source(bytes, 0x5A);
    std::vector<std::vector<uint8_t>> targets(4, std::vector<uint8_t>(bytes));
    size_t next = 0;
    for (auto _ : state) {
        memcpy(targets[next].data(), source.data(), bytes);
        benchmark::DoNotOptimize(targets[next].data());
        next = (next + 1) % targets.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The fixed cost of one 1 x 1 image with `range(0)` buffers announced and queued, its log lines going to
// /dev/null or refused by a closed stderr.
void gentl_stream_fixed_cost(benchmark::State& state, bool stderr_closed) {
    Stderr target(stderr_closed);
    RunningStream stream(1, 1, 0, static_cast<size_t>(state.range(0)));
    if (!stream.ok()) state.SkipWithError("the stream did not start");
    for (auto _ : state) {
        BUFFER_HANDLE b = stream.take();
        if (!b) {
            state.SkipWithError("no image within 1 s");
            break;
        }
        stream.requeue(b);
    }
}
void gentl_stream_fixed_cost_logged(benchmark::State& state) {
    gentl_stream_fixed_cost(state, false);
}
void gentl_stream_fixed_cost_stderr_closed(benchmark::State& state) {
    gentl_stream_fixed_cost(state, true);
}

void report_percentiles(benchmark::State& state, std::vector<int64_t>& samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = static_cast<double>(samples[samples.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(samples[samples.size() * 99 / 100]) / 1000.0;
}

// From the image leaving tqGetImage to EventGetData returning its buffer, one 1 x 1 buffer in the pool.
void gentl_stream_latency(benchmark::State& state) {
    Stderr quiet(false);
    RunningStream stream(1, 1, 0, 1);
    if (!stream.ok()) state.SkipWithError("the stream did not start");
    std::vector<int64_t> samples;
    samples.reserve(1 << 16);
    for (auto _ : state) {
        BUFFER_HANDLE b = stream.take();
        const int64_t taken = now_ns();
        if (!b) {
            state.SkipWithError("no image within 1 s");
            break;
        }
        uint64_t frame = 0;
        INFO_DATATYPE type = 0;
        size_t size = sizeof frame;
        DSGetBufferInfo(stream.stream(), b, BUFFER_INFO_FRAMEID, &type, &frame, &size);
        samples.push_back(taken - FakeBackend::instance().image_time_ns(static_cast<uint32_t>(frame)));
        stream.requeue(b);
    }
    report_percentiles(state, samples);
}

// A bare condition-variable hand-over between two threads: notify to wake-up, the same sample points.
void gentl_stream_latency_baseline(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable cv;
    int64_t posted = 0;
    bool ready = false, done = false, taken = true;
    std::thread poster([&] {
        std::unique_lock hold(mutex);
        while (!done) {
            cv.wait(hold, [&] { return taken || done; });
            if (done) break;
            taken = false;
            ready = true;
            posted = now_ns();
            cv.notify_all();
        }
    });
    std::vector<int64_t> samples;
    samples.reserve(1 << 16);
    for (auto _ : state) {
        std::unique_lock hold(mutex);
        cv.wait(hold, [&] { return ready; });
        samples.push_back(now_ns() - posted);
        ready = false;
        taken = true;
        cv.notify_all();
    }
    {
        std::lock_guard hold(mutex);
        done = true;
    }
    cv.notify_all();
    poster.join();
    report_percentiles(state, samples);
}

void gentl_stream_get_info(benchmark::State& state) {
    Stderr quiet(false);
    RunningStream stream(1, 1, 0, 0, false);
    for (auto _ : state) {
        uint64_t value = 0;
        INFO_DATATYPE type = 0;
        size_t size = sizeof value;
        benchmark::DoNotOptimize(DSGetInfo(stream.stream(), STREAM_INFO_NUM_DELIVERED, &type, &value, &size));
    }
}

void gentl_stream_get_info_baseline(benchmark::State& state) {
    std::atomic<uint64_t> delivered{7};
    for (auto _ : state)
        benchmark::DoNotOptimize(delivered.load());
}

void image_sizes(benchmark::internal::Benchmark* b) {
    b->Args({640, 480, TQ_IMG_MONO8})->Args({2048, 2048, TQ_IMG_MONO8})->Args({2048, 2048, TQ_IMG_BGRA32});
    b->ArgNames({"w", "h", "format"})->UseRealTime();
}

} // namespace

BENCHMARK(gentl_stream_handover)->Apply(image_sizes)->Name("gentl_stream_copy_and_handover/ours");
BENCHMARK(gentl_stream_memcpy)->Apply(image_sizes)->Name("gentl_stream_copy_and_handover/baseline");
BENCHMARK(gentl_stream_fixed_cost_logged)
    ->Arg(8)
    ->Arg(64)
    ->Arg(256)
    ->ArgName("buffers")
    ->UseRealTime()
    ->Name("gentl_stream_1x1_logged_vs_stderr_closed/ours");
BENCHMARK(gentl_stream_fixed_cost_stderr_closed)
    ->Arg(8)
    ->Arg(64)
    ->Arg(256)
    ->ArgName("buffers")
    ->UseRealTime()
    ->Name("gentl_stream_1x1_logged_vs_stderr_closed/baseline");
BENCHMARK(gentl_stream_latency)->UseRealTime()->Name("gentl_stream_delivery_to_event/ours");
BENCHMARK(gentl_stream_latency_baseline)->UseRealTime()->Name("gentl_stream_delivery_to_event/baseline");
BENCHMARK(gentl_stream_get_info)->Name("gentl_stream_get_info/ours");
BENCHMARK(gentl_stream_get_info_baseline)->Name("gentl_stream_get_info/baseline");
