// Bulk copy (streaming stores where they pay) and the time-stamp counter read.
#include <emmintrin.h>
#include <x86intrin.h>

#include "imaging/simd/simd_util.h"
#include "tqcam/kernels.h"

namespace {

using namespace tq::simd;

// No software prefetch: the hardware prefetchers follow this linear stream, and a non-temporal prefetch
// ahead of the loads measured a third slower on whole frames.
template <bool Stream> inline void copy64(uint8_t*& d, const uint8_t*& s, size_t& n) {
    for (; n >= 64; n -= 64) {
        const __m128i a = load(s), b = load(s + 16), c = load(s + 32), e = load(s + 48);
        store<Stream>(d, a);
        store<Stream>(d + 16, b);
        store<Stream>(d + 32, c);
        store<Stream>(d + 48, e);
        s += 64;
        d += 64;
    }
}

} // namespace

extern "C" {

TQ_API void xmmcpy_x64(void* destination, const void* source, size_t bytes) {
    if (!destination || !source || bytes == 0) return;
    uint8_t* d = static_cast<uint8_t*>(destination);
    const uint8_t* s = static_cast<const uint8_t*>(source);
    size_t n = bytes;
    if (stream_pays(d, bytes)) {
        copy64<true>(d, s, n);
        streamed();
    } else {
        copy64<false>(d, s, n);
    }
    if (n) std::memcpy(d, s, n);
}

TQ_API void RDTSC_x64(uint64_t* result) {
    if (result) *result = __rdtsc();
}

} // extern "C"
