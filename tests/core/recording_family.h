// A family table for tests: every entry records its call and answers a programmed result.
// Its mode entries keep the family obligations: SetMode stores the request in the context,
// GetModeDescriptor answers from the context's mode records up to a programmed mode count.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/camera_ftbl.h"

struct RecordedCall {
    int slot;
    const void* handle;       // first argument when it is a device handle
    const void* camera;       // the camera argument, when the entry has one
    std::vector<double> args; // the other arguments (pointers as addresses)
    bool lock_held;           // the calling thread held the context mutex
};

namespace recording {

// Fills this process's table for the handle's camera with recording entries.
void install(void* handle);
void clear_entry(void* handle, int slot);
void set_result(int slot, int result);
void reset(); // results back to their defaults, log cleared, mode count 4
void set_mode_count(uint32_t count);
std::vector<RecordedCall> calls();
std::vector<int> slots_called();
int slot_of(const char* name);

} // namespace recording
