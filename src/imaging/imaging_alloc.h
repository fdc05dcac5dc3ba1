// Allocation of processed frames and bitmap buffers, with a test seam that makes allocations fail.
#pragma once

#include <cstddef>

// A zeroed, 16-byte aligned block released with free(): processed frames (GlobalAlloc) and bitmap buffers
// (VirtualAlloc, reserved and committed at once). Null on failure.
void* processed_frame_alloc(size_t bytes);
void* bitmap_buffer_alloc(size_t bytes);

// Test seam: the next `count` allocations above fail (0 clears). Thread-safe.
void imaging_fail_next_allocations(int count);
// Test seam: size asked for by this thread's last allocation above (also when it failed), and the number of
// allocations this thread has asked for.
size_t imaging_last_allocation_size();
unsigned imaging_allocation_count();

// A block made ready before it is asked for: zeroed, 16-byte aligned, released with free(), its pages already
// faulted in, so that the first frame written into it runs as fast as the next. Made at a mode change for the
// new mode's first processed frame or bitmap, and taken by the allocation it fits.
// A block a stop parked here (see park_reserve) still holds its last frame: it is cleared when it is made ready or
// taken, so that either still gives a zeroed block.
struct tBlockReserve {
    void* block;
    size_t bytes;
    bool parked;
};
// Makes `r` hold a ready block of `bytes` (the one it holds when it has that size already; otherwise that one is
// released first). False without memory (the reserve is then empty).
bool ready_reserve(tBlockReserve& r, size_t bytes);
// The reserved block when it fits a request of `bytes` (at least that, at most twice as large), and the reserve
// is empty afterwards either way: a block that does not fit the first request after a mode change is released.
// Null when there is no block or it does not fit.
void* take_reserve(tBlockReserve* r, size_t bytes);
void release_reserve(tBlockReserve& r);
// Keeps `block` (`bytes` long, released with free()) in an empty reserve for the next start, whose pages then need
// no faulting in again; ready_reserve keeps it for any size it fits as take_reserve counts it. A reserve that holds
// a block already keeps that one, and `block` is released.
void park_reserve(tBlockReserve& r, void* block, size_t bytes);
