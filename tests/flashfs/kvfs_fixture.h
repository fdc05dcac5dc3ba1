// A camera for the flash file system's entry points: a virtual camera's context and device handle whose
// flash slots (read, program, erase, detection) reach a NOR model of the camera's flash.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/camera.h"
#include "core/device.h"
#include "support/nor_flash.h"

namespace tqtest {

// What the camera's detection reports: the flash, its erase block, the region below "kvf1" (also
// where "kvf1" starts), the size of "kvf1", and the base and size of "kvf2".
struct FlashGeometry {
    int32_t flash_size;
    int32_t block;
    int32_t kernel;
    int32_t kvf1;
    int32_t kvf2_base;
    int32_t kvf2_size;
};
// A USB 3.0 camera's layout: 2 MiB, 64 KiB sectors, "kvf1" = 4 sectors at 0x100000, no "kvf2".
constexpr FlashGeometry kUsb30Flash{0x200000, 0x10000, 0x100000, 0x40000, 0, 0};
// Small sectors and both volumes, clear of the descriptor and information page.
constexpr FlashGeometry kTwoVolumeFlash{0x100000, 0x1000, 0x60000, 0x20000, 0x80000, 0x20000};

class FlashCamera {
  public:
    // The camera of this serial (name: as kvInitialize takes it) with a flash of this geometry, not yet
    // detected (flash size 0 in its context).
    FlashCamera(const char* name, uint32_t serial, FlashGeometry geometry);
    ~FlashCamera();
    FlashCamera(const FlashCamera&) = delete;
    FlashCamera& operator=(const FlashCamera&) = delete;

    void* handle() const { return handle_; }
    _DEVICE* device() const { return static_cast<_DEVICE*>(handle_); }
    _CAMERA* camera() const { return device()->camera; }
    NorFlash& flash() { return *flash_; }
    uint32_t serial() const { return serial_; }
    uint32_t use_count() const { return camera()->dwAcquireCount; }
    // Writes the geometry into the context as detection would.
    void set_geometry(const FlashGeometry& g);
    FlashGeometry geometry;

  private:
    static FlashCamera* of(_DEVICE* h);
    static int read(_DEVICE* h, uint32_t address, uint32_t count, uint8_t* buffer);
    static int write(_DEVICE* h, uint32_t address, uint32_t count, uint8_t* buffer);
    static int erase(_DEVICE* h, uint32_t address, uint32_t size);
    static int detect(_DEVICE* h);

    void* handle_ = nullptr;
    uint32_t serial_;
    std::unique_ptr<NorFlash> flash_;
    std::mutex io_; // one flash request at a time, as the transport's resource mutex keeps it
};

// The callers' brackets. Write: bind, mount (formatting once when the mount fails), write each file
// whole, unmount, close. Read: bind, mount, read each file (size from byte 8 of IFM_Fstat), unmount,
// close. Both return "" or what went wrong.
std::string write_bracket(void* handle, const std::map<std::string, std::string>& files);
std::string read_bracket(void* handle, std::map<std::string, std::string>* files);

} // namespace tqtest
