// Store helpers shared by the SSE2 kernels: streaming or unaligned 16-byte stores and exact tails.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tq::simd {

inline bool aligned16(const void* p) {
    return (reinterpret_cast<uintptr_t>(p) & 15) == 0;
}

// Whether a kernel call writing `call_bytes` at `destination` uses streaming stores: only for a destination
// larger than the last-level cache (the caller's whole frame when a FrameStores scope is open, else the call's
// own bytes), and only when it is 16-byte aligned (the kernels check their other pointers themselves).
bool stream_pays(const void* destination, size_t call_bytes);
// After a call's streamed stores: the fence, or, inside a FrameStores scope, a note for the scope's one fence.
void streamed();

// Streaming stores bypass the caches (the destination is not read again soon) but need 16-byte alignment;
// the kernels pick Stream = true only after checking every pointer of the loop is aligned.
template <bool Stream> inline void store(void* p, __m128i v) {
    if constexpr (Stream) {
        _mm_stream_si128(static_cast<__m128i*>(p), v);
    } else {
        _mm_storeu_si128(static_cast<__m128i*>(p), v);
    }
}

inline __m128i load(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
inline __m128i load64(const void* p) {
    return _mm_loadl_epi64(static_cast<const __m128i*>(p));
}
inline __m128i load32(const void* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

// Writes the first `bytes` (0 to 16) bytes of v and nothing else.
inline void store_partial(void* p, __m128i v, size_t bytes) {
    alignas(16) uint8_t tmp[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(tmp), v);
    std::memcpy(p, tmp, bytes);
}

// Zero bytes at p (padding of bitmap lines).
inline void zero_bytes(void* p, size_t bytes) {
    if (bytes) std::memset(p, 0, bytes);
}

template <typename T> inline T* advance(T* p, ptrdiff_t bytes) {
    return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(bytes));
}

} // namespace tq::simd
