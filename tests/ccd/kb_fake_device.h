// A recording kb camera behind a real virtual-camera handle: the 0xFFFF block space (the shared CCD
// address-space model, with programmable reads), word registers, an EEPROM with or without size detection, a log of
// every write and per-address failures. The fixture opens B274 on the virtual transport (the test's own shared-memory
// prefix), swaps this device in and points TQCAM_RESOURCES at a temporary folder. Optionally the camera carries a NOR
// flash behind its EEPROM slots (the flash file system's volume "kvf1"), and it can stand behind every virtual open of
// the process (the status thread's too), with every operation then serialised by device_lock().
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/camera.h"
#include "core/device.h"
#include "sim/parts/ccd_address_space.h"
#include "support/nor_flash.h"

namespace kbfake {

// The address-space records of the shared CCD model, under the names the kb tests use.
using BlockWrite = tqsim::CcdWrite;
using Control = tqsim::CcdControl;
using AfePacket = tqsim::AfePacket;
using StepEntry = tqsim::CcdStep;
using NthFailure = tqsim::NthFailure;
using tqsim::decode_control;

struct QletWrite {
    uint32_t address;
    uint32_t value;
};

struct Access {
    char kind; // 'r' block read, 'w' block write, 'q' qlet read, 'Q' qlet write, 'e' EEPROM read
    uint32_t address;
    uint32_t length;
};

// The camera: its 0xFFFF block space is the shared CCD address-space model (lines, fields, AFE registers and
// slots, step and pattern RAM, held programs, write log, failures, decoders); the rest is the fake's own.
struct Device : tqsim::CcdAddressSpace {
    // What reads answer besides the block space.
    std::map<uint32_t, uint32_t> qlets{{0x48BC, 3072}}; // chunk size 3072: 3056 payload bytes
    bool move_no_data = false;                          // reads succeed and copy nothing
    // EEPROM of 4096 bytes at the factory-information base, blank (0xFF) at first.
    std::vector<uint8_t> eeprom = std::vector<uint8_t>(4096, 0xFF);
    bool has_detect = true;
    int32_t detect_size = 4096;
    int32_t info_base = 0;
    // What happened besides block writes.
    std::vector<QletWrite> qlet_writes;
    std::vector<Access> log;
    int detect_calls = 0;
    // The camera's flash behind the EEPROM slots when set (see attach_flash).
    std::shared_ptr<tqtest::NorFlash> flash;
    // The transport's TG RAM block write when set (kv cameras, see kv_fake_tg.h); empty otherwise.
    int (*tg_write)(_DEVICE* h, uint32_t address, uint32_t length, void* data) = nullptr;

    int reads_of(uint32_t address) const;

    // kl cameras: the 20-byte status block with temperatures T0..T7 (words 1-5 and 7-9) and the PID
    // blocks written to one of the two PID addresses, decoded as eleven little-endian words.
    void set_kl_temperatures(const std::array<int16_t, 8>& t);
    std::vector<std::array<uint16_t, 11>> pid_writes(uint32_t address) const;
};

Device& device();
void reset();
// Swaps the fake into a handle's transport table (the transport's own close stays).
void install(_DEVICE* h);
// Installs the fake in every virtual handle opened from now on (false: no longer).
void install_everywhere(bool on);
// Held by every operation of the fake; tests hold it while they read what threads record.
std::mutex& device_lock();

// The flash geometry of attach_flash: 1 MiB in 4 KiB sectors, "kvf1" = 256 KiB at 0x60000.
constexpr uint32_t kFlashSize = 0x100000, kFlashSector = 0x1000, kKvf1Base = 0x60000, kKvf1Size = 0x40000;
// Gives the fake camera an erased flash (installed on the handle) and formats "kvf1" on it.
void attach_flash(_DEVICE* h);

// Test fixture: a B274 handle on the virtual transport with the fake device and a kb table.
class KbCamera : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // A file in the temporary Resources folder.
    void write_resource(const std::string& name, const std::string& text);
    void* handle = nullptr;
    _DEVICE* h = nullptr;
    _CAMERA* camera = nullptr;
    std::string resources;
    std::vector<std::string> files;
};

// Test fixture of the damaged-text tables: a fake camera of one model behind the virtual open, with a Resources folder
// of its own where a table writes the camera's timing text before it brings the camera up.
class TextCamera : public ::testing::Test {
  protected:
    // Opens the fake camera of the model code `model` (serial 0x800080), whose text takes the name `file` in the
    // Resources folder; `prepare` sets the device up after its reset, before the open.
    void open(uint32_t model, const char* file, void (*prepare)() = nullptr);
    void TearDown() override;
    // `text` as the camera's timing text, and the camera brought up with it: its code, and its log in *log.
    int bring_up(const std::string& text, std::string* log);
    _CAMERA* camera() const;
    void* handle_ = nullptr;
    std::string resources_, file_;
};

// The serial of a cooled kl camera (model 0x61, a cooled variant), for the cooler tests.
inline constexpr uint32_t kCooledKlSerial = 0x00A10061;

} // namespace kbfake
