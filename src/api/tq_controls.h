// The automatic controls of the image road: exposure and gain, and white balance (automatic and one-shot),
// as plain functions over a frame, the setup block and the few camera calls they make.
#pragma once

#include <cstdint>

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
};

// The kv calls of one handle.
class KvControlCamera : public TqControlCamera {
  public:
    explicit KvControlCamera(void* handle) : handle_(handle) {}
    int black_level(uint32_t* level) override { return kvGetBlackLevel(handle_, level); }
    int gain_info(float* min_db, float* max_db, uint32_t* steps, uint32_t* offset) override {
        return kvGetGainInfo(handle_, min_db, max_db, steps, offset);
    }
    int set_gain(float gain_db) override { return kvSetGainAsync(handle_, gain_db); }
    int set_exposure(uint32_t exposure_us) override { return kvSetExposure(handle_, exposure_us); }
    int means(uint32_t x, uint32_t y, uint32_t width, uint32_t height, float* out) override {
        return kvGetMeans(handle_, x, y, width, height, out);
    }

  private:
    void* handle_;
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
