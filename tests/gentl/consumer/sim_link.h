/* Test set-up outside the GenTL calls: the simulated cameras' link rate fixed instead of measured. The first
 * open of a camera measures its link for a second in real time; under a sanitizer or a loaded machine the
 * simulated link measures too slow for the camera and the open fails. With TQ_FIXED_LINK_RATE set (the ctest
 * entries set it), the harness turns the measurement off through the library's own parameter before GCInitLib;
 * the consumer's GenTL use stays the standard's alone. */
#ifndef TQ_TESTS_GENTL_SIM_LINK_H
#define TQ_TESTS_GENTL_SIM_LINK_H

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

/* Answers 0 when the rate is fixed or not asked for, -1 when it was asked for and could not be set. */
static inline int fix_simulated_link_rate(void* library) {
    if (!getenv("TQ_FIXED_LINK_RATE")) return 0;
    int (*set_param)(void*, const char*, int);
    *(void**)&set_param = dlsym(library, "tqSetParamInt");
    if (!set_param || set_param(NULL, "auto_bandwidth_calculation", 0) != 0) return -1;
    printf("test set-up: link rate fixed (auto_bandwidth_calculation 0), not measured\n");
    return 0;
}

#endif
