// Device lifecycle of the tq interface: the first open's set-up, the live-handle set and the per-camera open lock.
#pragma once

#include <cstdint>

#include "core/tq_device_setup.h"
#include "platform/platform.h"

// What a test gives the first open in place of the camera: its serial, family and model code. The open then
// skips the steps that need the USB camera (hardware initialisation and the identity reads).
struct TqTestIdentity {
    uint32_t serial;
    uint32_t family;
    uint32_t model_code;
};

// Test entry: counts an open of an already initialised kv handle (as tqOpenDevice does after kvInitialize)
// and, when it is the camera's first, runs the set-up with the given identity. On failure the handle is closed.
int tq_open_initialised_handle(void* handle, const TqTestIdentity& identity, void** out);

// Serialises opens and closes of one camera across threads and processes: a process mutex per serial number
// and the lock file "tqcam_OpenLock_%08X", which is gone again once no process holds it.
class CameraOpenLock {
  public:
    explicit CameraOpenLock(uint32_t serial);
    ~CameraOpenLock();
    CameraOpenLock(const CameraOpenLock&) = delete;
    CameraOpenLock& operator=(const CameraOpenLock&) = delete;

  private:
    void* mutex_;
    char name_[32] = {};
    LockFile file_{name_};
};

// Number of live tq handles of this process (tests).
size_t tq_live_handle_count();

// Whether the handle is a device handle of this interface: one that tqOpenDevice gave out and whose tqCloseDevice
// has not begun. A handle of kvInitialize that it did not give out is not, even where its camera is open through
// another handle: it has no open of the interface behind it, and its calls would read a block that nobody set up
// and wait for an API mutex that this process may not have.
bool tq_handle_is_open(const void* handle);
// The setup block of such a handle; null for any other handle.
TQ_DEVICE_SETUP* tq_open_handle_setup(void* handle);
