// Fuzz target: a script of port reads and writes on an open producer tree over the fake camera interface. Each
// step picks a port (system, interface, device, stream, remote device, a buffer, an event, or a revoked buffer's
// stale handle), a read or a write, an address (a known register, a port's description address or any 64-bit
// value), a size and the data. Nothing may crash, nothing may be written past the size the step gives, a read
// that answers success must have written the caller's bytes, and a string register written with success must
// read back what was written.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "fuzz/gentl_fuzz_tree.h"
#include "gentl/gentl_remote_map.h"

namespace {

constexpr size_t kGuard = 32;
constexpr uint8_t kGuardByte = 0xCD;
constexpr size_t kMaxSteps = 64;
constexpr const char kBlob[] = "<?xml version=\"1.0\"?>\n<!--Camera model TQ-KDEV Mono-->\n<section/>\n"
                               "<!--End of file-->\n";

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint64_t u64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = v << 8 | byte();
        return v;
    }
};

uint64_t xml_address(void* handle) {
    using namespace gentl;
    switch (GetModuleType(handle)) {
    case kTypeSystem:
        return static_cast<TL_Record*>(handle)->port->xml_address;
    case kTypeInterface:
        return static_cast<IF_Record*>(handle)->port->xml_address;
    case kTypeDevice: {
        const PORT_Record* port = static_cast<DEV_Record*>(handle)->port;
        return port ? port->xml_address : 0;
    }
    case kTypeRemotePort:
        return static_cast<PORT_Record*>(handle)->xml_address;
    case kTypeStream:
        return static_cast<STREAM_Record*>(handle)->port->xml_address;
    default:
        return 0;
    }
}

// A read of a buffer preset with the given bytes: whether it answered success without writing any of them. Run
// twice with complementary presets, a read that writes anything changes at least one of the two.
bool read_left_untouched(void* handle, uint64_t address, std::vector<uint8_t>& bytes, size_t given) {
    const std::vector<uint8_t> before(bytes.begin(), bytes.begin() + given);
    size_t io = given;
    return GCReadPort(handle, address, bytes.data(), &io) == GC_ERR_SUCCESS &&
           std::equal(before.begin(), before.end(), bytes.begin());
}

// A string register of the remote port that took a write reads back the text written: up to its first zero, or
// the whole register.
void expect_text_read_back(void* remote, const gentl::RemoteRegister& reg, const uint8_t* written) {
    const size_t n = strnlen(reinterpret_cast<const char*>(written), reg.length);
    std::vector<uint8_t> back(reg.length, kGuardByte);
    size_t io = back.size();
    if (GCReadPort(remote, reg.address, back.data(), &io) != GC_ERR_SUCCESS) abort();
    if (memcmp(back.data(), written, n) != 0 || (n < reg.length && back[n] != 0)) abort();
}

} // namespace

int fuzz_gentl_ports(const uint8_t* data, size_t size) {
    gentl_fuzz::Quiet quiet;
    gentl_fuzz::ExactResource resource(gentl::kResourceDeviceDescription, reinterpret_cast<const uint8_t*>(kBlob),
                                       sizeof kBlob - 1);
    gentl_test::FakeCamera camera;
    camera.serial = 0xABC20050;
    const size_t index = gentl_test::FakeBackend::instance().add_camera(camera);
    gentl_test::FakeBackend::instance().set_param(index, "device_user_id", std::string());
    TL_HANDLE tl = nullptr;
    IF_HANDLE iface = nullptr;
    DEV_HANDLE dev = gentl_fuzz::open_device(&tl, &iface, camera.serial);
    DS_HANDLE ds = nullptr;
    PORT_HANDLE remote = nullptr;
    BUFFER_HANDLE buffer = nullptr, stale = nullptr;
    EVENT_HANDLE event = nullptr;
    if (!dev || DevOpenDataStream(dev, "Stream1", &ds) || DevGetPort(dev, &remote) ||
        DSAllocAndAnnounceBuffer(ds, 256, nullptr, &buffer) || DSAllocAndAnnounceBuffer(ds, 256, nullptr, &stale) ||
        DSRevokeBuffer(ds, stale, nullptr, nullptr) || GCRegisterEvent(ds, EVENT_NEW_BUFFER, &event))
        abort();
    void* const handles[8] = {tl, iface, dev, ds, remote, buffer, event, stale};

    std::vector<uint64_t> addresses = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                       0x0A, 0x40, 0x44, 0x48, 0x4C, 0x8C, 0xAC, 0xCC, 0xD0};
    for (const gentl::RemoteRegister& r : gentl::kRemoteRegisters)
        addresses.push_back(r.address);

    Reader in{data, size};
    for (size_t step = 0; step < kMaxSteps && in.n; ++step) {
        void* handle = handles[in.byte() % 8];
        const uint8_t op = in.byte();
        const uint8_t pick = in.byte();
        uint64_t address;
        if (pick < 0xC0)
            address = addresses[pick % addresses.size()];
        else if (pick < 0xE0)
            address = xml_address(handle) + (pick & 1);
        else
            address = in.u64();
        const size_t given = (static_cast<size_t>(in.byte()) | static_cast<size_t>(in.byte()) << 8) % 1200;

        std::vector<uint8_t> bytes(given + kGuard, kGuardByte);
        for (size_t i = 0; i < given; ++i)
            bytes[i] = in.byte();
        void* buffer_data = (op & 2) ? nullptr : bytes.data();
        size_t io = given;
        size_t* size_out = (op & 0x1C) == 0x1C ? nullptr : &io;
        if (op & 1) {
            const GC_ERROR rc = GCWritePort(handle, address, buffer_data, size_out);
            const gentl::RemoteRegister* reg = gentl::find_remote_register(address);
            if (rc == GC_ERR_SUCCESS && handle == remote && reg && reg->type == gentl::RegisterType::String)
                expect_text_read_back(remote, *reg, bytes.data());
        } else if (buffer_data && size_out && given) {
            // The read twice, the second time over the complement of the first preset.
            const bool first = read_left_untouched(handle, address, bytes, given);
            for (size_t i = 0; i < given; ++i)
                bytes[i] = static_cast<uint8_t>(~bytes[i]);
            if (first && read_left_untouched(handle, address, bytes, given)) abort(); // success, nothing written
        } else {
            GCReadPort(handle, address, buffer_data, size_out);
        }
        for (size_t i = given; i < bytes.size(); ++i)
            if (bytes[i] != kGuardByte) abort(); // written past the size the caller gave
    }
    return 0;
}

TQ_FUZZ_EXPORT(fuzz_gentl_ports)
