// GenTL ports on the fake camera, stderr to /dev/null: GCReadPort of a cached remote register, of a register that
// reads an int parameter, and of a 64 KB description file, beside a direct tqGetParamInt on the fake and a memcpy
// of the same bytes; and DevGetPort's first search of a 5 MB description blob whose camera marker lies near its
// end, beside glibc's memmem over the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gentl/fake_backend.h"
#include "gentl/gentl_lib.h"
#include "stderr_target.h"

namespace {

using gentl_bench::Stderr;
using gentl_test::FakeBackend;

constexpr uint32_t kSerial = 0xABC20050; // "TQ-KDEV Mono" on "USB3", device id "abc20050"
constexpr uint64_t kAcquisitionModeReg = 0x103000;
constexpr uint64_t kWidthReg = 0x102100;
constexpr size_t kXmlBytes = 64 * 1024;
constexpr size_t kBlobBytes = 5 * 1024 * 1024;

// A description blob of `size` bytes of filler sections with the camera's section near the end.
std::string description_blob(size_t size) {
    std::string blob = "<?xml version=\"1.0\"?>\n";
    const std::string filler = "<!--Camera model TQ-FILLER-->\n<IntReg Name=\"X\"><Address>0x1</Address></IntReg>\n";
    while (blob.size() + filler.size() + 200 < size)
        blob += filler;
    blob += "<!--Camera model TQ-KDEV Mono-->\n<section/>\n<!--End of file-->\n";
    return blob + std::string("\0\n", 2);
}

// An open tree: the mono camera's device, its remote-device port and the system port with a 64 KB file.
class OpenTree {
  public:
    explicit OpenTree(const std::string& blob) {
        FakeBackend& fake = FakeBackend::instance();
        fake.reset();
        fake.install();
        fake.set_call_log(false);
        fake.set_resource(gentl::kResourceDeviceDescription, blob);
        fake.set_resource(gentl::kResourceSystemXml, std::string(kXmlBytes - 2, 'x') + std::string("\0\n", 2));
        gentl_test::FakeCamera camera;
        camera.serial = kSerial;
        fake.add_camera(camera);
        GCInitLib();
        TLOpen(&tl);
        IF_HANDLE iface = nullptr;
        TLOpenInterface(tl, "USB3", &iface);
        IFUpdateDeviceList(iface, nullptr, 0);
        IFOpenDevice(iface, "abc20050", DEVICE_ACCESS_CONTROL, &dev);
    }
    ~OpenTree() {
        GCCloseLib();
        FakeBackend::instance().uninstall();
        FakeBackend::instance().reset();
    }
    PORT_HANDLE remote() {
        PORT_HANDLE port = nullptr;
        DevGetPort(dev, &port);
        return port;
    }
    TL_HANDLE tl = nullptr;
    DEV_HANDLE dev = nullptr;
};

void gentl_port_read_cached(benchmark::State& state) {
    Stderr quiet(false);
    OpenTree tree(description_blob(4096));
    PORT_HANDLE port = tree.remote();
    uint32_t value = 0;
    for (auto _ : state) {
        size_t size = 4;
        GCReadPort(port, kAcquisitionModeReg, &value, &size);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(gentl_port_read_cached)->Name("gentl_port_read_cached/ours");

void gentl_port_read_int_param(benchmark::State& state) {
    Stderr quiet(false);
    OpenTree tree(description_blob(4096));
    PORT_HANDLE port = tree.remote();
    uint32_t value = 0;
    for (auto _ : state) {
        size_t size = 4;
        GCReadPort(port, kWidthReg, &value, &size);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(gentl_port_read_int_param)->Name("gentl_port_read_int_param/ours");

void gentl_port_direct_tqGetParamInt(benchmark::State& state) {
    Stderr quiet(false);
    OpenTree tree(description_blob(4096));
    void* camera = static_cast<gentl::DEV_Record*>(tree.dev)->camera;
    int value = 0;
    for (auto _ : state) {
        FakeBackend::tqGetParamInt(camera, "width", &value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(gentl_port_direct_tqGetParamInt)->Name("gentl_port_read_int_param/baseline");
BENCHMARK(gentl_port_direct_tqGetParamInt)->Name("gentl_port_read_cached/baseline");

void gentl_port_read_xml_64k(benchmark::State& state) {
    Stderr quiet(false);
    OpenTree tree(description_blob(4096));
    const auto* port = static_cast<gentl::TL_Record*>(tree.tl)->port;
    std::vector<char> out(kXmlBytes);
    for (auto _ : state) {
        size_t size = out.size();
        GCReadPort(tree.tl, port->xml_address, out.data(), &size);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kXmlBytes));
}
BENCHMARK(gentl_port_read_xml_64k)->Name("gentl_port_read_xml_64k/ours");

void gentl_port_memcpy_64k(benchmark::State& state) {
    std::vector<char> in(kXmlBytes, 'x'), out(kXmlBytes);
    for (auto _ : state) {
        memcpy(out.data(), in.data(), kXmlBytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kXmlBytes));
}
BENCHMARK(gentl_port_memcpy_64k)->Name("gentl_port_read_xml_64k/baseline");

// Each iteration frees the remote port (a close of the library) so that the next DevGetPort searches again.
void gentl_dev_get_port_first_search_5mb(benchmark::State& state) {
    Stderr quiet(false);
    const std::string blob = description_blob(kBlobBytes);
    for (auto _ : state) {
        state.PauseTiming();
        auto tree = std::make_unique<OpenTree>(blob);
        state.ResumeTiming();
        benchmark::DoNotOptimize(tree->remote());
        state.PauseTiming();
        tree.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobBytes));
}
BENCHMARK(gentl_dev_get_port_first_search_5mb)
    ->Name("gentl_dev_get_port_search_5mb/ours")
    ->Unit(benchmark::kMicrosecond);

void gentl_memmem_5mb(benchmark::State& state) {
    const std::string blob = description_blob(kBlobBytes);
    const char marker[] = "<!--Camera model TQ-KDEV Mono-->";
    for (auto _ : state)
        benchmark::DoNotOptimize(memmem(blob.data(), blob.size(), marker, sizeof marker - 1));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobBytes));
}
BENCHMARK(gentl_memmem_5mb)->Name("gentl_dev_get_port_search_5mb/baseline")->Unit(benchmark::kMicrosecond);

} // namespace
