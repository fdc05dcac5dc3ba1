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
