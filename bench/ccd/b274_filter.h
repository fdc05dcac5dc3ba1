// The virtual B274's filter as the public-path benchmarks set it: colour conversion to 8 bits a channel with a
// luminance gamma of 0.45, as the OpenCV pipeline beside it applies one.
#pragma once

#include "tqcam/kv.h"

namespace tqbench {

inline int set_b274_colour_filter(void* handle) {
    KVFILTER filter;
    if (int rc = kvGetFilter(handle, &filter)) return rc;
    filter.format = 1;
    filter.bits = 8;
    filter.gamma_y = 0.45;
    return kvSetupFilter(handle, &filter);
}

} // namespace tqbench
