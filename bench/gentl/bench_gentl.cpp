// GenTL handle checks and log lines: GetModuleType on the last buffer of a full tree (4 interfaces, 16 devices,
// 256 buffers) against a walk of the whole tree and a std::unordered_set lookup, and one TLGetInfo with its log
// line written to /dev/null against the same call with stderr closed (the share of the call spent logging).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <unordered_set>
#include <vector>

#include "gentl/fake_backend.h"
#include "gentl/gentl_lib.h"
#include "gentl/module_walk.h"
#include "stderr_target.h"

namespace {

using gentl_bench::Stderr;
using gentl_test::FakeBackend;

// A full tree on the fake backend: four interfaces with four open devices each, a stream on every device and
// 256 buffers on the last stream (placed and registered as the buffer announcement does).
class FullTree {
  public:
    FullTree() {
        Stderr quiet(false);
        FakeBackend& fake = FakeBackend::instance();
        fake.reset();
        fake.install();
        const uint32_t keys[4][4] = {{0x30, 0x31, 0x32, 0x33},
                                     {0x00070059, 0x00080058, 0x00080059, 0x00090058},
                                     {0x52, 0x53, 0x54, 0x55},
                                     {0x50, 0x00010050, 0x00020050, 0x00030050}};
        for (const auto& row : keys)
            for (uint32_t key : row) {
                gentl_test::FakeCamera camera;
                camera.serial = key | 0x1000;
                fake.add_camera(camera);
            }
        GCInitLib();
        TLOpen(&tl_);
        for (const char* id : {"IIDC", "UVC", "Custom", "USB3"}) {
            IF_HANDLE iface = nullptr;
            TLOpenInterface(tl_, id, &iface);
            IFUpdateDeviceList(iface, nullptr, 0);
            for (gentl::DEV_Record* device : static_cast<gentl::IF_Record*>(iface)->devices) {
                if (!device) continue;
                DEV_HANDLE dev = nullptr;
                DS_HANDLE ds = nullptr;
                IFOpenDevice(iface, device->id, DEVICE_ACCESS_CONTROL, &dev);
                DevOpenDataStream(dev, "Stream1", &ds);
                if (ds) last_stream_ = static_cast<gentl::STREAM_Record*>(ds);
                ++devices_;
            }
        }
        for (auto& buffer : buffers_) {
            buffer.stream = last_stream_;
            gentl::register_handle(&buffer, gentl::kTypeBuffer);
        }
        for (size_t i = 0; i < gentl::kSlots; ++i)
            last_stream_->buffers[i] = &buffers_[i];
    }
    ~FullTree() {
        Stderr quiet(false);
        for (auto& buffer : buffers_)
            gentl::forget_handle(&buffer);
        for (auto*& slot : last_stream_->buffers)
            slot = nullptr;
        GCCloseLib();
        FakeBackend::instance().uninstall();
    }
    const void* last_buffer() const { return &buffers_[gentl::kSlots - 1]; }
    size_t devices() const { return devices_; }

  private:
    TL_HANDLE tl_ = nullptr;
    gentl::STREAM_Record* last_stream_ = nullptr;
    std::vector<gentl::BUFFER_Record> buffers_ = std::vector<gentl::BUFFER_Record>(gentl::kSlots);
    size_t devices_ = 0;
};

void gentl_module_type_ours(benchmark::State& state) {
    FullTree tree;
    if (tree.devices() != 16) state.SkipWithError("the tree is not full");
    const void* handle = tree.last_buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(gentl::GetModuleType(handle));
}

void gentl_module_type_baseline(benchmark::State& state) {
    FullTree tree;
    const void* handle = tree.last_buffer();
    for (auto _ : state) {
        gentl::TreeLock hold(gentl::tree_mutex());
        benchmark::DoNotOptimize(gentl_test::walk_module_type(handle));
    }
}

// The registry again beside a bare std::unordered_set of the same handles under the same lock.
void gentl_module_type_set_baseline(benchmark::State& state) {
    FullTree tree;
    std::unordered_set<const void*> live;
    for (int i = 0; i < 16 * 2 + 4 + 1 + 256; ++i)
        live.insert(reinterpret_cast<const char*>(tree.last_buffer()) - i * 64);
    const void* handle = tree.last_buffer();
    for (auto _ : state) {
        gentl::TreeLock hold(gentl::tree_mutex());
        benchmark::DoNotOptimize(live.count(handle));
    }
}

void gentl_tl_get_info(benchmark::State& state, bool stderr_closed) {
    GCInitLib();
    TL_HANDLE tl = nullptr;
    TLOpen(&tl);
    {
        Stderr target(stderr_closed);
        char text[256];
        for (auto _ : state) {
            INFO_DATATYPE type = 0;
            size_t size = sizeof text;
            benchmark::DoNotOptimize(TLGetInfo(tl, TL_INFO_VENDOR, &type, text, &size));
        }
    }
    GCCloseLib();
}

void gentl_tl_get_info_ours(benchmark::State& state) {
    gentl_tl_get_info(state, false);
}
void gentl_tl_get_info_baseline(benchmark::State& state) {
    gentl_tl_get_info(state, true);
}

} // namespace

BENCHMARK(gentl_module_type_ours)->Name("gentl_module_type/ours");
BENCHMARK(gentl_module_type_baseline)->Name("gentl_module_type/baseline");
BENCHMARK(gentl_module_type_ours)->Name("gentl_module_type_vs_set/ours");
BENCHMARK(gentl_module_type_set_baseline)->Name("gentl_module_type_vs_set/baseline");
BENCHMARK(gentl_tl_get_info_ours)->Name("gentl_tl_get_info_logged_vs_stderr_closed/ours");
BENCHMARK(gentl_tl_get_info_baseline)->Name("gentl_tl_get_info_logged_vs_stderr_closed/baseline");
