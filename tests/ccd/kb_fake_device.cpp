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
#include "support/capture_stderr.h"
#include "tqcam/kv.h"
#include "tqcam/kvfs.h"
#include "transport/qlets.h"
#include "transport/virtual.h"

namespace kbfake {

// The fake answers at the addresses of the CCD model while the driver uses its own constants, so a
// change on one side alone stops the build here instead of showing up as unexplained read failures
// in the tests.
static_assert(kKbSpace == tqsim::kCcdSpace && kKbControl == tqsim::kCcdControl && kKbAfeRam == tqsim::kCcdAfeSlots &&
                  kKbTGRam == tqsim::kCcdTGRam && kKbAfeSerial == tqsim::kCcdAfeSerial &&
                  kKbStatus == tqsim::kCcdStatus && kLineTGLoad == tqsim::kCcdLoadLine,
              "the kb driver and the CCD address-space model agree on the device addresses");

namespace {

Device g_device;
// Guards g_device in the slots below that use it. A std::mutex is not recursive, so a test must
// let go of device_lock() before it calls the driver on the same thread.
std::mutex g_lock;

int failure(uint32_t address) {
    return g_device.failure(address);
}

// The access is logged before the failure check, so a failed attempt still counts in reads_of().
// An address without an entry in qlets times out, and with move_no_data the call succeeds but
// leaves *value as the caller set it.
int read_qlet(_DEVICE*, uint32_t address, uint32_t* value) {
    std::lock_guard hold(g_lock);
    g_device.log.push_back({'q', address, 4});
    if (int rc = failure(address)) return rc;
    auto it = g_device.qlets.find(address);
    if (it == g_device.qlets.end()) return KV_ERR_TIMEOUT;
    if (!g_device.move_no_data) *value = it->second;
    return KV_SUCCESS;
}

// A write is only recorded: qlets stays as it is, so a later read of the same address still gives
// the value the test put there. A write that fails by programme appears in log but not in
// qlet_writes.
int write_qlet(_DEVICE*, uint32_t address, uint32_t value) {
    std::lock_guard hold(g_lock);
    g_device.log.push_back({'Q', address, 4});
    if (int rc = failure(address)) return rc;
    g_device.qlet_writes.push_back({address, value});
    return KV_SUCCESS;
}

int read_block(_DEVICE*, uint16_t space, uint32_t address, uint32_t length, void* buffer) {
    std::lock_guard hold(g_lock);
    g_device.log.push_back({'r', address, length});
    // A programmed failure comes before the space check, so its code is the one returned even when
    // the space is wrong too.
    if (int rc = failure(address)) return rc;
    if (space != kKbSpace) return KV_ERR_INVALID_ARG;
    if (g_device.move_no_data) return KV_SUCCESS;
    return g_device.read(address, static_cast<uint8_t*>(buffer), length);
}

int write_block(_DEVICE*, uint16_t space, uint32_t address, uint32_t length, void* buffer) {
    std::lock_guard hold(g_lock);
    g_device.log.push_back({'w', address, length});
    return g_device.write(space, address, static_cast<const uint8_t*>(buffer), length);
}

// The call is counted before the camera check, so detect_calls includes attempts that end in
// KV_ERR_NO_CONTEXT.
int detect_eeprom(_DEVICE* h) {
    std::lock_guard hold(g_lock);
    ++g_device.detect_calls;
    if (!h->camera) return KV_ERR_NO_CONTEXT;
    h->camera->flashSize = g_device.detect_size;
    h->camera->factoryInfoAddress = g_device.info_base;
    return KV_SUCCESS;
}

int read_eeprom(_DEVICE*, uint32_t address, uint32_t length, uint8_t* buffer) {
    std::lock_guard hold(g_lock);
    g_device.log.push_back({'e', address, length});
    if (int rc = failure(address)) return rc;
    if (g_device.move_no_data) return KV_SUCCESS;
    for (uint32_t i = 0; i < length; ++i) {
        // The subtraction is unsigned: an address below info_base wraps to a huge index and reads
        // as blank 0xFF, as does one past the end. With info_base 0x1000, a two-byte read at
        // 0x0FFF gives 0xFF and then eeprom[0].
        const size_t at = static_cast<size_t>(address) + i - static_cast<size_t>(g_device.info_base);
        buffer[i] = at < g_device.eeprom.size() ? g_device.eeprom[at] : 0xFF;
    }
    return KV_SUCCESS;
}

// The flash slots turn the NorFlash result into a KV code. They neither log nor ask for programmed
// failures, so flash reads do not count in reads_of().
int read_flash(_DEVICE*, uint32_t address, uint32_t length, uint8_t* buffer) {
    std::lock_guard hold(g_lock);
    return g_device.flash->read(address, length, buffer) ? KV_SUCCESS : KV_ERR_READ;
}

int write_flash(_DEVICE*, uint32_t address, uint32_t length, uint8_t* buffer) {
    std::lock_guard hold(g_lock);
    return g_device.flash->program(address, length, buffer) ? KV_SUCCESS : KV_ERR_WRITE;
}

int erase_flash(_DEVICE*, uint32_t address, uint32_t size) {
    std::lock_guard hold(g_lock);
    return g_device.flash->erase(address, size) ? KV_SUCCESS : KV_ERR_WRITE;
}

// Takes no lock because it writes only to the handle's camera. The first area is 0x60000 bytes
// long, so the second, "kvf1", runs from 0x60000 up to 0xA0000, and the third is empty.
int detect_flash(_DEVICE* h) {
    if (!h->camera) return KV_ERR_NO_CONTEXT;
    _CAMERA* c = h->camera;
    c->flashSize = kFlashSize;
    c->flashEraseBlock = kFlashSector;
    c->flashSub1Size = kKvf1Base;
    c->flashSub2Size = kKvf1Size;
    c->flashSub3Start = 0;
    c->flashSub3Size = 0;
    return KV_SUCCESS;
}

} // namespace

void Device::set_kl_temperatures(const std::array<int16_t, 8>& t) {
    std::vector<uint8_t> block(20, 0);
    // Words 0 and 6 carry no temperature and stay zero. T5 goes to word 7, low byte first: a value
    // of -2 (0xFFFE) puts 0xFE in byte 14 and 0xFF in byte 15.
    const int words[8] = {1, 2, 3, 4, 5, 7, 8, 9};
    for (int k = 0; k < 8; ++k) {
        block[2 * words[k]] = static_cast<uint8_t>(t[k]);
        block[2 * words[k] + 1] = static_cast<uint8_t>(static_cast<uint16_t>(t[k]) >> 8);
    }
    blocks[kKbStatus] = block;
}

// Keeps the order of the writes and skips those that are not exactly eleven 16-bit words, 22
// bytes, long. The bytes 0x34 0x12 decode to 0x1234.
std::vector<std::array<uint16_t, 11>> Device::pid_writes(uint32_t address) const {
    std::vector<std::array<uint16_t, 11>> out;
    for (const auto& w : writes) {
        if (w.address != address || w.data.size() != 22) continue;
        std::array<uint16_t, 11> words{};
        for (int k = 0; k < 11; ++k)
            words[k] = static_cast<uint16_t>(w.data[2 * k] | w.data[2 * k + 1] << 8);
        out.push_back(words);
    }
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

// Drops the logs, programmed reads, flash and TG write hook together. Slots already placed in a
// handle are not touched, so install() has to run again for new settings to take effect there.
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
    t.WriteBlock = g_device.tg_write;
    // Has to follow the EEPROM slots above, because a flash replaces both the read and the
    // detection chosen there, whatever has_detect says.
    if (g_device.flash) {
        t.ReadEEPROM = read_flash;
        t.WriteEEPROM = write_flash;
        t.EraseEEPROM = erase_flash;
        t.DetectEEPROMsize = detect_flash;
    }
}

void install_everywhere(bool on) {
    set_virtual_table_hook(on ? install : nullptr);
}

std::mutex& device_lock() {
    return g_lock;
}

// The flash must exist before install(), which picks the flash slots only when it is set. The file
// system is closed again at the end, so a test starts with a formatted volume and opens it itself.
void attach_flash(_DEVICE* h) {
    g_device.flash = std::make_shared<tqtest::NorFlash>(kFlashSize, kFlashSector);
    install(h);
    ASSERT_EQ(kvfsInit(h), 0);
    ASSERT_EQ(kvfsFormat("kvf1"), 0);
    ASSERT_EQ(kvfsClose(), 0);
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
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the handle may still be
    // null here.
    if (handle) {
        EXPECT_EQ(kvUninitialize(handle), 0);
    }
    // rmdir removes only an empty folder, so each file written through write_resource() has to go
    // first.
    for (const auto& f : files)
        unlink((resources + "/" + f).c_str());
    rmdir(resources.c_str());
}

void KbCamera::write_resource(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the caller goes on.
    std::ofstream(resources + "/" + name, std::ios::binary) << text;
    files.push_back(name);
}

void TextCamera::open(uint32_t model, const char* file, void (*prepare)()) {
    char tmpl[] = "/tmp/tqcam_text_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    resources_ = tmpl;
    file_ = file;
    setenv("TQCAM_RESOURCES", (resources_ + "/").c_str(), 1);
    reset();
    // Runs after reset(), which would wipe its settings, and before the model and serial are
    // stored, so those two win over what it put there.
    if (prepare) prepare();
    device().qlets[kQletModel] = model;
    device().qlets[kQletSerial] = 0x800080; // the serial the name B274 opens
    // The hook must be in place before the open, so that the open itself already meets the fake
    // with this model and serial; KbCamera swaps the fake in only afterwards.
    install_everywhere(true);
    ASSERT_EQ(kvInitialize("B274", 0x800080, &handle_), 0);
    static_cast<_DEVICE*>(handle_)->camera->bSimulation = 0;
}

void TextCamera::TearDown() {
    if (handle_) {
        kvStopAcquisition(handle_);
        EXPECT_EQ(kvUninitialize(handle_), 0);
    }
    // Without this, virtual handles opened by later tests in the process would get the fake too.
    install_everywhere(false);
    unlink((resources_ + "/" + file_).c_str());
    rmdir(resources_.c_str());
}

// Each call replaces the whole text file, so one open camera can be brought up with several texts
// in turn. The capture starts after the write and covers only the bring-up.
int TextCamera::bring_up(const std::string& text, std::string* log) {
    std::ofstream(resources_ + "/" + file_, std::ios::binary) << text;
    tqtest::CaptureStderr err;
    const int rc = kvInitializeHardware(handle_);
    *log = err.text();
    return rc;
}

_CAMERA* TextCamera::camera() const {
    return static_cast<_DEVICE*>(handle_)->camera;
}

} // namespace kbfake
