// The automatic controls of the image road: exposure and gain, and white balance (automatic and one-shot),
// as plain functions over a frame, the setup block and the few camera calls they make.
#pragma once

#include <cstdint>
#include <functional>

#include "core/field_ring.h"
#include "core/tq_device_setup.h"
#include "tqcam/kv.h"

// The camera calls of the controls; the image road passes the kv calls of its handle, tests a recording.
class TqControlCamera {
  public:
    virtual ~TqControlCamera() = default;
    virtual int black_level(uint32_t* level) = 0;
    virtual int gain_info(float* min_db, float* max_db, uint32_t* steps, uint32_t* offset) = 0;
    virtual int set_gain(float gain_db) = 0;
    virtual int set_exposure(uint32_t exposure_us) = 0;
    virtual int means(uint32_t x, uint32_t y, uint32_t width, uint32_t height, float* means) = 0;
    // Runs `read` over the frame's samples and answers true, or answers false without running it when they are
    // gone. A frame the caller holds stays while it is read: `read` runs at once.
    virtual bool read_frame(const KVGETFRAMEEX& /*frame*/, const std::function<void()>& read) {
        read();
        return true;
    }
};

// The kv calls of one handle. camera_frame: the frames handed to the controls are the camera's current frame (the
// processed road's), which the next merge replaces and a stop on any thread releases; they are read under the
// camera's lock while they stay current. Otherwise they are the caller's own (the raw road's copy).
class KvControlCamera : public TqControlCamera {
  public:
    explicit KvControlCamera(void* handle, bool camera_frame = false) : handle_(handle), camera_frame_(camera_frame) {}
    int black_level(uint32_t* level) override { return kvGetBlackLevel(handle_, level); }
    int gain_info(float* min_db, float* max_db, uint32_t* steps, uint32_t* offset) override {
        return kvGetGainInfo(handle_, min_db, max_db, steps, offset);
    }
    int set_gain(float gain_db) override { return kvSetGainAsync(handle_, gain_db); }
    int set_exposure(uint32_t exposure_us) override { return kvSetExposure(handle_, exposure_us); }
    int means(uint32_t x, uint32_t y, uint32_t width, uint32_t height, float* out) override {
        return kvGetMeans(handle_, x, y, width, height, out);
    }
    bool read_frame(const KVGETFRAMEEX& frame, const std::function<void()>& read) override {
        if (!camera_frame_) return TqControlCamera::read_frame(frame, read);
        return read_processed_frame(handle_, frame, read) == KV_SUCCESS;
    }

  private:
    void* handle_;
    bool camera_frame_;
};

// How a frame's lines hold their columns: the even columns, then the odd ones (a frame merged to be processed), or
// in order (a raw frame).
enum class LineLayout { kSplit, kLinear };

// Frames whose counter is below this are not measured: the camera's first frames after a start.
uint32_t aeag_skip_count(uint32_t serial);

// Moves exposure and gain of the camera and the block towards the target level from the mean of the frame's
// region, the pixels the image shows. Bits 16: 16-bit samples (processed and raw 16-bit paths), 8: bytes (raw
// 8-bit path).
void AutomaticAEAG(TqControlCamera& camera, const KVGETFRAMEEX& frame, TQ_DEVICE_SETUP* setup, uint32_t bits,
                   LineLayout layout);

// Moves the filter's white-balance gains half-way towards those that make the neutral cells of the frame grey.
// The grid is that of the previous bitmap (its size and black level in the block).
void AutomaticWB(const KVGETFRAMEEX& frame, TQ_DEVICE_SETUP* setup);

// One white balance from the centre window of the previous bitmap, found in the frame from the region's origin
// that the frame's description gives; means that cannot give gains leave them. has_bitmap: an earlier processed
// image exists.
void OneShotWB(TqControlCamera& camera, const KVGETFRAMEEX& frame, TQ_DEVICE_SETUP* setup, bool has_bitmap);
