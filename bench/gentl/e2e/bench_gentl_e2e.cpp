// The GenTL producer end to end: frames per second through the producer on the simulated KDEV (start,
// EventGetData, requeue) beside a tqGetImage loop on the same camera, which is the producer's overhead per frame;
// and DevGetPort's search of the device description file for its last section beside memmem of the same marker.
// The KDEV shows the scene, rendered once and then sent from the simulator's cache at the link's pace; the frame
// entries split the process's CPU time per frame between the simulator and the library (sim_cpu.h).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "gentl/fake_backend.h"
#include "gentl/gentl_lib.h"
#include "sim/core/tqsim.h"
#include "sim/models/usb30_camera.h"
#include "sim/parts/kd_frame_source.h"
#include "tqcam/tq.h"

#include "../stderr_target.h"
#include "sim_cpu.h"

// The calls a producer build without buffers, acquisition or ports lacks: the runs that need them skip.
#pragma weak DevGetPort
#pragma weak GCReadPort
#pragma weak GCRegisterEvent
#pragma weak GCUnregisterEvent
#pragma weak EventGetData
#pragma weak DSAllocAndAnnounceBuffer
#pragma weak DSQueueBuffer
#pragma weak DSFlushQueue
#pragma weak DSRevokeBuffer
#pragma weak DSStartAcquisition
#pragma weak DSStopAcquisition

namespace {

constexpr uint32_t kKdevSerial = 0x13320150;
constexpr size_t kBufferBytes = 4u << 20; // above any KDEV image (1280 x 1024, one byte per pixel)
constexpr int kBuffers = 4;

// A simulated KDEV for one run.
struct SimulatedKdev {
    std::shared_ptr<tqsim::Usb30Camera> sim;
    SimulatedKdev() {
        tqsim::reset();
        tqsim::Usb30CameraConfig config = tqsim::Usb30CameraConfig::kdev(kKdevSerial);
        config.image = tqsim::SensorImage::Scene;
        tqsim::Usb30Camera::add(config, &sim);
    }
    ~SimulatedKdev() { tqsim::reset(); }
    // Frames the camera has started sending so far.
    uint64_t frames_sent() const {
        const std::shared_ptr<tqsim::KdFrameSource> frames = sim ? sim->sensor_frames() : nullptr;
        return frames ? frames->frames_started() : 0;
    }
};

// The CPU split per frame delivered, and "sent_per_frame": the frames the camera sent per frame delivered (above
// 1 when frames were lost on the way, whose cost then falls on the ones delivered).
void frame_counters(benchmark::State& state, const SimulatedKdev& kdev, const tqbench::SimCpuSplit& cpu,
                    uint64_t sent) {
    const auto frames = static_cast<double>(state.iterations());
    state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    cpu.report(state, frames);
    if (frames > 0) state.counters["sent_per_frame"] = static_cast<double>(kdev.frames_sent() - sent) / frames;
}

bool acquisition_served() {
    return DSAllocAndAnnounceBuffer && DSQueueBuffer && DSFlushQueue && DSRevokeBuffer && GCRegisterEvent &&
           GCUnregisterEvent && EventGetData && DSStartAcquisition && DSStopAcquisition;
}

void gentl_e2e_frames_ours(benchmark::State& state) {
    if (!acquisition_served()) {
        state.SkipWithError("the producer does not serve buffers and acquisition in this build");
        return;
    }
    SimulatedKdev kdev;
    gentl_bench::Stderr quiet(false); // the producer writes a log line per call
    TL_HANDLE tl = nullptr;
    IF_HANDLE usb3 = nullptr;
    DEV_HANDLE dev = nullptr;
    DS_HANDLE ds = nullptr;
    EVENT_HANDLE event = nullptr;
    std::vector<BUFFER_HANDLE> buffers(kBuffers);
    char id[16];
    snprintf(id, sizeof id, "%x", kKdevSerial);
    bool ok = GCInitLib() == GC_ERR_SUCCESS && TLOpen(&tl) == GC_ERR_SUCCESS &&
              TLOpenInterface(tl, "USB3", &usb3) == GC_ERR_SUCCESS &&
              IFUpdateDeviceList(usb3, nullptr, 1000) == GC_ERR_SUCCESS &&
              IFOpenDevice(usb3, id, DEVICE_ACCESS_CONTROL, &dev) == GC_ERR_SUCCESS &&
              DevOpenDataStream(dev, "Stream1", &ds) == GC_ERR_SUCCESS;
    for (auto& b : buffers)
        ok = ok && DSAllocAndAnnounceBuffer(ds, kBufferBytes, nullptr, &b) == GC_ERR_SUCCESS &&
             DSQueueBuffer(ds, b) == GC_ERR_SUCCESS;
    ok = ok && GCRegisterEvent(ds, EVENT_NEW_BUFFER, &event) == GC_ERR_SUCCESS &&
         DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, UINT64_MAX) == GC_ERR_SUCCESS;
    if (!ok) state.SkipWithError("the simulated KDEV does not stream through the producer");
    const tqbench::SimCpuSplit cpu;
    const uint64_t sent = kdev.frames_sent();
    for (auto _ : state) {
        if (!ok) break;
        EVENT_NEW_BUFFER_DATA data{};
        size_t size = sizeof data;
        if (EventGetData(event, &data, &size, 5000) != GC_ERR_SUCCESS || DSQueueBuffer(ds, data.BufferHandle)) {
            state.SkipWithError("a frame did not come");
            break;
        }
    }
    frame_counters(state, kdev, cpu, sent);
    if (ds) {
        DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT);
        if (event) GCUnregisterEvent(ds, EVENT_NEW_BUFFER);
        DSFlushQueue(ds, ACQ_QUEUE_ALL_DISCARD);
        for (auto b : buffers)
            if (b) DSRevokeBuffer(ds, b, nullptr, nullptr);
    }
    GCCloseLib();
}

void gentl_e2e_frames_baseline(benchmark::State& state) {
    SimulatedKdev kdev;
    gentl_bench::Stderr quiet(false); // the producer writes a log line per call
    void* handle = nullptr;
    char serial[16];
    snprintf(serial, sizeof serial, "%08X", kKdevSerial);
    bool ok = tqOpenDeviceBy(TQ_OPEN_BY_SERIAL, serial, &handle) == 0 &&
              tqSetParamInt(handle, "exposure", 10000) == 0 && tqSetParamInt(handle, "acq_timing_mode", 1) == 0 &&
              tqSetParamInt(handle, "imgdataformat", TQ_IMG_MONO8) == 0 && tqStartAcquisition(handle) == 0;
    if (!ok) state.SkipWithError("the simulated KDEV does not stream through the tq interface");
    const tqbench::SimCpuSplit cpu;
    const uint64_t sent = kdev.frames_sent();
    for (auto _ : state) {
        if (!ok) break;
        TQ_IMG image{};
        image.size = sizeof image;
        if (tqGetImage(handle, 5000, &image) != 0) {
            state.SkipWithError("a frame did not come");
            break;
        }
    }
    frame_counters(state, kdev, cpu, sent);
    if (handle) {
        tqStopAcquisition(handle);
        tqCloseDevice(handle);
    }
}

// The device description file and the name of its last section ("" when the file has no section).
struct DescriptionFile {
    const char* text = nullptr;
    size_t size = 0;
    std::string last_name;
    DescriptionFile() {
        text = static_cast<const char*>(LoadResource(nullptr, gentl::kResourceDeviceDescription));
        size = SizeofResource(nullptr, gentl::kResourceDeviceDescription);
        if (!text) return;
        static const char kMarker[] = "<!--Camera model ";
        const char* last = nullptr;
        for (const char* at = text;
             (at = static_cast<const char*>(memmem(at, size - (at - text), kMarker, sizeof kMarker - 1))) != nullptr;
             at += sizeof kMarker - 1)
            last = at;
        if (!last) return;
        const char* name = last + sizeof kMarker - 1;
        const char* end = static_cast<const char*>(memmem(name, size - (name - text), "-->", 3));
        if (end) last_name.assign(name, end);
    }
};

void gentl_e2e_dev_get_port_ours(benchmark::State& state) {
    DescriptionFile file;
    if (!DevGetPort) {
        state.SkipWithError("the producer does not serve ports in this build");
        return;
    }
    if (file.last_name.empty()) {
        state.SkipWithError("the device description file has no camera section");
        return;
    }
    gentl_bench::Stderr quiet(false); // the producer writes a log line per call
    gentl_test::FakeBackend& fake = gentl_test::FakeBackend::instance();
    fake.reset();
    fake.install();
    gentl_test::FakeCamera camera;
    camera.serial = 0x1050; // a kd key, listed on "USB3"
    camera.device_name = file.last_name;
    fake.add_camera(camera);
    TL_HANDLE tl = nullptr;
    bool ok = GCInitLib() == GC_ERR_SUCCESS && TLOpen(&tl) == GC_ERR_SUCCESS;
    for (auto _ : state) {
        // The port is made (and the file searched) once per device record: a fresh record each time.
        state.PauseTiming();
        IF_HANDLE usb3 = nullptr;
        DEV_HANDLE dev = nullptr;
        ok = ok && TLOpenInterface(tl, "USB3", &usb3) == GC_ERR_SUCCESS &&
             IFUpdateDeviceList(usb3, nullptr, 0) == GC_ERR_SUCCESS &&
             IFOpenDevice(usb3, "1050", DEVICE_ACCESS_CONTROL, &dev) == GC_ERR_SUCCESS;
        state.ResumeTiming();
        PORT_HANDLE port = nullptr;
        if (!ok || DevGetPort(dev, &port) != GC_ERR_SUCCESS) {
            state.SkipWithError("DevGetPort did not find the last section");
            break;
        }
        state.PauseTiming();
        IFClose(usb3);
        state.ResumeTiming();
    }
    GCCloseLib();
    fake.uninstall();
}

void gentl_e2e_dev_get_port_baseline(benchmark::State& state) {
    DescriptionFile file;
    if (file.last_name.empty()) {
        state.SkipWithError("the device description file has no camera section");
        return;
    }
    const std::string marker = "<!--Camera model " + file.last_name + "-->";
    for (auto _ : state)
        benchmark::DoNotOptimize(memmem(file.text, file.size, marker.data(), marker.size()));
}

} // namespace

BENCHMARK(gentl_e2e_frames_ours)->Name("gentl_e2e/kdev_frames/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(gentl_e2e_frames_baseline)
    ->Name("gentl_e2e/kdev_frames/baseline")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(gentl_e2e_dev_get_port_ours)->Name("gentl_e2e/dev_get_port_last_section/ours");
BENCHMARK(gentl_e2e_dev_get_port_baseline)->Name("gentl_e2e/dev_get_port_last_section/baseline");
