// Heap allocations made by the calling thread, as counted by the benchmark program's allocation entry points.
#pragma once

#include <cstdint>

namespace tqbench {

// Blocks this thread has asked the heap for so far (malloc, calloc, realloc, the aligned forms, and so operator
// new); the difference over an operation is what it allocated.
uint64_t thread_allocations();
// False where the program keeps another allocator (a sanitizer build): the count then stays 0.
bool allocations_counted();

} // namespace tqbench
