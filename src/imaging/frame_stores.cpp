// The kernels' choice between streaming and ordinary stores, and the per-frame fence of a FrameStores scope.
#include "imaging/frame_stores.h"

#include <emmintrin.h>
#include <unistd.h>

#include <algorithm>

#include "imaging/simd/simd_util.h"

namespace {

constexpr size_t kMinThreshold = size_t{8} << 20;
constexpr size_t kMaxThreshold = size_t{32} << 20;

thread_local size_t t_frame_bytes = 0; // the open scope's frame, 0 without one
thread_local bool t_pending = false;   // streamed stores of the open scope not fenced yet

} // namespace

size_t stream_threshold() {
    static const size_t threshold = [] {
        const long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
        return std::clamp(llc > 0 ? static_cast<size_t>(llc) : kMinThreshold, kMinThreshold, kMaxThreshold);
    }();
    return threshold;
}

FrameStores::FrameStores(size_t frame_bytes) : outer_bytes_(t_frame_bytes), outer_pending_(t_pending) {
    t_frame_bytes = frame_bytes ? frame_bytes : 1;
    t_pending = false;
}

FrameStores::~FrameStores() {
    if (t_pending) _mm_sfence();
    t_frame_bytes = outer_bytes_;
    t_pending = outer_pending_;
}

namespace tq::simd {

bool stream_pays(const void* destination, size_t call_bytes) {
    const size_t bytes = t_frame_bytes ? t_frame_bytes : call_bytes;
    return aligned16(destination) && bytes >= stream_threshold();
}

void streamed() {
    if (t_frame_bytes) {
        t_pending = true;
    } else {
        _mm_sfence();
    }
}

} // namespace tq::simd
