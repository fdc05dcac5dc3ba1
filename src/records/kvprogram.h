// The kv family's timing-generator state in the camera context: the composed program, its mode blocks and
// the two step-RAM halves' bookkeeping.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records/frame.h"

constexpr int kKvStepSlots = 128; // both halves of the step RAM
constexpr int kKvHalfSteps = 64;  // one half: the most steps a program may have

// Duration of one step: its repeat count and the seconds of one pass of its named sequence.
struct tKVSTEPINFO {
    int32_t repeats;
    int32_t reserved;
    double seconds;
};
static_assert(sizeof(tKVSTEPINFO) == 16);

struct tKVPROGRAM {
    int32_t bModeChanged;  // the next upload reloads the TG from reset into the lower half
    int32_t bProgramReady; // a composed program waits for its upload
    int32_t iNewHalf;      // half and mode block of the newest program; compositions fill 1 - iNewHalf
    int32_t iRunHalf;      // half the camera runs, as its packets report it (atomic access)
    uint32_t nKvSteps;     // steps of the composed program
    int32_t iRunLastStep;  // absolute index (0..127) of the running program's last step
    uint32_t dwKvControl;  // last value given to the control word after a reload
    uint32_t nPatternWords;
    uint32_t KvFirstStep[4]; // step 0 as the first composition pass wrote it
    uint32_t KvSteps[kKvStepSlots][4];
    tKVSTEPINFO KvStepInfo[kKvStepSlots];
    tKVBLOCK KvBlock[2];
};
static_assert(sizeof(tKVPROGRAM) == 4400);
static_assert(offsetof(tKVPROGRAM, KvSteps) == 48);
static_assert(offsetof(tKVPROGRAM, KvBlock) == 4144);
