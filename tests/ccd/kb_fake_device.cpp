// The recording kb camera of the ccd tests.
#include "ccd/kb_fake_device.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "ccd/kb.h"
#include "core/context.h"
#include "tqcam/kv.h"

namespace kbfake {

namespace {

Device g_device;

int failure(uint32_t address) {
    auto it = g_device.fail.find(address);
    return it == g_device.fail.end() ? 0 : it->second;
}

int read_qlet(_DEVICE*, uint32_t address, uint32_t* value) {
    g_device.log.push_back({'q', address, 4});
    if (int rc = failure(address)) return rc;
    auto it = g_device.qlets.find(address);
    if (it == g_device.qlets.end()) return KV_ERR_TIMEOUT;
    if (!g_device.move_no_data) *value = it->second;
    return KV_SUCCESS;
}

int write_qlet(_DEVICE*, uint32_t address, uint32_t value) {
    g_device.log.push_back({'Q', address, 4});
    if (int rc = failure(address)) return rc;
    g_device.qlet_writes.push_back({address, value});
    return KV_SUCCESS;
}

int read_block(_DEVICE*, uint16_t space, uint32_t address, uint32_t length, void* buffer) {
    g_device.log.push_back({'r', address, length});
    if (int rc = failure(address)) return rc;
    if (space != kKbSpace) return KV_ERR_INVALID_ARG;
    if (g_device.move_no_data) return KV_SUCCESS;
    auto* out = static_cast<uint8_t*>(buffer);
    memset(out, 0, length);
    auto it = g_device.blocks.find(address);
    if (it != g_device.blocks.end()) memcpy(out, it->second.data(), std::min<size_t>(length, it->second.size()));
    return KV_SUCCESS;
}

int write_block(_DEVICE*, uint16_t space, uint32_t address, uint32_t length, void* buffer) {
    g_device.log.push_back({'w', address, length});
    if (int rc = failure(address)) return rc;
    const auto* in = static_cast<const uint8_t*>(buffer);
    g_device.writes.push_back({space, address, std::vector<uint8_t>(in, in + length)});
    return KV_SUCCESS;
}

int detect_eeprom(_DEVICE* h) {
    ++g_device.detect_calls;
    if (!h->camera) return KV_ERR_NO_CONTEXT;
    h->camera->flashSize = g_device.detect_size;
    h->camera->factoryInfoAddress = g_device.info_base;
    return KV_SUCCESS;
}

int read_eeprom(_DEVICE*, uint32_t address, uint32_t length, uint8_t* buffer) {
    g_device.log.push_back({'e', address, length});
    if (int rc = failure(address)) return rc;
    if (g_device.move_no_data) return KV_SUCCESS;
    for (uint32_t i = 0; i < length; ++i) {
        const size_t at = static_cast<size_t>(address) + i - static_cast<size_t>(g_device.info_base);
        buffer[i] = at < g_device.eeprom.size() ? g_device.eeprom[at] : 0xFF;
    }
    return KV_SUCCESS;
}

} // namespace

std::vector<std::vector<uint8_t>> Device::writes_to(uint32_t address) const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& w : writes)
        if (w.address == address) out.push_back(w.data);
    return out;
}

std::vector<uint8_t> Device::control_bytes() const {
    std::vector<uint8_t> out;
    for (const auto& w : writes)
        if (w.address == kKbControl && w.data.size() == 1) out.push_back(w.data[0]);
    return out;
}

int Device::reads_of(uint32_t address) const {
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const Access& a) {
        return (a.kind == 'r' || a.kind == 'q' || a.kind == 'e') && a.address == address;
    }));
}

Device& device() {
    return g_device;
}

void reset() {
    g_device = Device{};
}

void install(_DEVICE* h) {
    DeviceFtbl& t = h->ftbl;
    t.ReadQlet = read_qlet;
    t.WriteQlet = write_qlet;
    t.ReadBlockRaw = read_block;
    t.WriteBlockRaw = write_block;
    t.ReadEEPROM = read_eeprom;
    t.DetectEEPROMsize = g_device.has_detect ? detect_eeprom : nullptr;
}

void KbCamera::SetUp() {
    char tmpl[] = "/tmp/tqcam_kb_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    resources = tmpl;
    setenv("TQCAM_RESOURCES", (resources + "/").c_str(), 1);
    reset();
    ASSERT_EQ(kvInitialize("B274", 0x800080, &handle), 0);
    h = static_cast<_DEVICE*>(handle);
    camera = h->camera;
    install(h);
    ASSERT_EQ(kb_InitFtbl(h, camera), 0);
}

void KbCamera::TearDown() {
    if (handle) {
        EXPECT_EQ(kvUninitialize(handle), 0);
    }
    for (const auto& f : files)
        unlink((resources + "/" + f).c_str());
    rmdir(resources.c_str());
}

void KbCamera::write_resource(const std::string& name, const std::string& text) {
    std::ofstream(resources + "/" + name, std::ios::binary) << text;
    files.push_back(name);
}

} // namespace kbfake
