// When the pixel kernels write with non-temporal (streaming) stores, and the one fence that makes them visible.
#pragma once

#include <cstddef>

// Streaming stores pay only when what is being written will not stay in the last-level cache anyway: a
// destination that fits is read again from the cache (by the next stage) and must not be pushed out to
// memory. Bytes from which the kernels stream: the last-level cache, taken as at least 8 MiB and at most 32 MiB
// (the size one core can count on; some machines report the sum over every core's cache).
size_t stream_threshold();

// A caller that writes one frame through many kernel calls (a line or a packet at a time) names the frame's
// size, so that every call decides as the whole frame would, and the streamed stores of the whole frame are
// fenced once, when the scope ends, rather than once per call. Without a scope each call decides by its own
// destination size and fences its own streamed stores. Scopes are per thread; an inner scope replaces the
// outer one until it ends.
class FrameStores {
  public:
    explicit FrameStores(size_t frame_bytes);
    ~FrameStores();
    FrameStores(const FrameStores&) = delete;
    FrameStores& operator=(const FrameStores&) = delete;

  private:
    size_t outer_bytes_;
    bool outer_pending_;
};
