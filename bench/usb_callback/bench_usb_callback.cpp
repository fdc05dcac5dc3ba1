// Completion latency: a transfer completion delivered by libusb_handle_events on the USB event thread,
// waking a thread that waits on the slot event, against a bare condition-variable hop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/core/script_device.h"
#include "transport/usb_common.h"

namespace {

constexpr int kSamples = 2000;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double percentile(std::vector<double>& v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// A device whose IN endpoint always has data; notes when the simulator completes each transfer.
class StampDevice : public tqsim::Model {
  public:
    tqsim::Answer bulk_in(uint8_t, size_t, std::vector<uint8_t>& in) override {
        in.assign(64, 0);
        stamp_ns = now_ns();
        return tqsim::Answer::Ok;
    }
    std::atomic<int64_t> stamp_ns{0};
};

// Time from the device's answer to the waiting thread's wake-up: the simulator completes the
// transfer, the library's event thread runs process_event, the slot event wakes the waiter.
void completion_wake_ours(benchmark::State& state, double p) {
    tqsim::reset();
    tqsim::set_wire_log_enabled(false);
    auto dev = std::make_shared<StampDevice>();
    const int id = tqsim::add_device(tqsim::ScriptDevice::describe(0x6C3A, 0x3001), dev);
    const uint16_t usb = tqsim::usb_id(id);
    libusb_device_handle* h = no_usb_handle();
    HANDLE lock = nullptr;
    _USB_DEVICE_DESCRIPTOR desc{};
    {
        UsbLock hold;
        if (!usb_context_start() || !OpenDevice(usb, &h, &desc, &lock, 1)) {
            state.SkipWithError("no simulated device");
            return;
        }
    }
    std::vector<uint8_t> buffer(512);
    tXFERSLOT slot{};
    slot.buffer = buffer.data();
    slot.ov.hEvent = CreateEvent(nullptr, 1, 0, nullptr);
    std::vector<double> latency(kSamples);
    for (auto _ : state) {
        for (double& sample : latency) {
            ResetEvent(slot.ov.hEvent);
            libusb_transfer* t = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(t, h, 0x82, slot.buffer, 512, process_event, &slot.ov, 0);
            t->flags = LIBUSB_TRANSFER_FREE_TRANSFER;
            slot.ov.transfer = t;
            libusb_submit_transfer(t);
            WaitForSingleObject(slot.ov.hEvent, 5000);
            sample = static_cast<double>(now_ns() - dev->stamp_ns.load());
        }
        state.SetIterationTime(percentile(latency, p) * 1e-9);
    }
    CloseHandle(slot.ov.hEvent);
    {
        UsbLock hold;
        CloseDevice(&h, usb, &lock, 1);
        usb_context_end();
    }
    tqsim::reset();
}

// Time from a notify to the waiting thread's wake-up on a plain condition variable.
void completion_wake_baseline(benchmark::State& state, double p) {
    std::mutex m;
    std::condition_variable go_cv, done_cv;
    bool go = false, done = false, stop = false;
    int64_t stamp = 0;
    std::thread completer([&] {
        std::unique_lock lock(m);
        for (;;) {
            go_cv.wait(lock, [&] { return go || stop; });
            if (stop) return;
            go = false;
            stamp = now_ns();
            done = true;
            done_cv.notify_one();
        }
    });
    std::vector<double> latency(kSamples);
    for (auto _ : state) {
        for (double& sample : latency) {
            std::unique_lock lock(m);
            go = true;
            go_cv.notify_one();
            done_cv.wait(lock, [&] { return done; });
            done = false;
            sample = static_cast<double>(now_ns() - stamp);
        }
        state.SetIterationTime(percentile(latency, p) * 1e-9);
    }
    {
        std::lock_guard lock(m);
        stop = true;
    }
    go_cv.notify_one();
    completer.join();
}

const bool registered = [] {
    for (auto [name, p] : {std::pair{"p50", 0.50}, std::pair{"p99", 0.99}}) {
        const std::string group = std::string("usb_callback/wake_") + name;
        benchmark::RegisterBenchmark((group + "/ours").c_str(), completion_wake_ours, p)
            ->UseManualTime()
            ->Iterations(5)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((group + "/baseline").c_str(), completion_wake_baseline, p)
            ->UseManualTime()
            ->Iterations(5)
            ->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

} // namespace
