// The virtual B274 that a fuzz target opens once for its whole run, closed again when the process ends, so
// that its camera context does not stay behind in /dev/shm.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/context.h"
#include "core/device.h"
#include "tqcam/kv.h"

struct VirtualB274 {
    VirtualB274() {
        if (kvInitialize("B274", 0x800080, &handle) != KV_SUCCESS) handle = KV_NO_DEVICE;
    }
    ~VirtualB274() {
        if (handle != KV_NO_DEVICE) kvUninitialize(handle);
    }
    VirtualB274(const VirtualB274&) = delete;
    VirtualB274& operator=(const VirtualB274&) = delete;
    bool open() const { return handle != KV_NO_DEVICE; }
    _DEVICE* device() const { return static_cast<_DEVICE*>(handle); }
    void* handle = KV_NO_DEVICE;
};

// The virtual B274 put back before every input, and before it is closed, to the state it had once opened and
// `prepare` (a family's table, a transport hook) had set it up.
struct PristineB274 {
    explicit PristineB274(void (*prepare)(_DEVICE*, _CAMERA*) = nullptr) {
        if (!b274.open()) return;
        camera = b274.device()->camera;
        if (prepare) prepare(b274.device(), camera);
        pristine.assign(reinterpret_cast<const uint8_t*>(camera),
                        reinterpret_cast<const uint8_t*>(camera) + sizeof(_CAMERA));
    }
    ~PristineB274() {
        if (camera) reset();
    }
    void reset() { memcpy(static_cast<void*>(camera), pristine.data(), pristine.size()); }
    VirtualB274 b274;
    _CAMERA* camera = nullptr;
    std::vector<uint8_t> pristine;
};

// For the length of a target's first frame, the camera's frame records are the target's own (`frame` and `processed`,
// which it keeps from input to input): the process's other targets keep records of theirs in the same camera, which
// are put back afterwards.
class OwnFramePath {
  public:
    OwnFramePath(CameraLocal* local, tFLW*& frame, void*& processed)
        : local_(local), frame_(frame), processed_(processed), their_frame_(local->current_frame),
          their_processed_(local->processed_frame) {
        local->current_frame = frame;
        local->processed_frame = processed;
    }
    ~OwnFramePath() {
        frame_ = local_->current_frame;
        processed_ = local_->processed_frame;
        local_->current_frame = their_frame_;
        local_->processed_frame = their_processed_;
    }
    OwnFramePath(const OwnFramePath&) = delete;
    OwnFramePath& operator=(const OwnFramePath&) = delete;

  private:
    CameraLocal* local_;
    tFLW*& frame_;
    void*& processed_;
    tFLW* their_frame_;
    void* their_processed_;
};
