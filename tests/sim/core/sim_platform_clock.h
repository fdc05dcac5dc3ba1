// Binds the simulator's clock hook to the library's clock seam (white-box tests only).
#pragma once

#include "platform/platform.h"
#include "sim/core/tqsim.h"

namespace tqsim {

inline void bind_clock_to_platform() {
    static const Clock clock{[] { return platform_clock().wall_us(); },
                             [](uint32_t ms) { platform_clock().sleep_ms(ms); }};
    set_clock(&clock);
}

} // namespace tqsim
