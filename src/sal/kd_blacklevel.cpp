// SensorFtbl overrides of the VITA1300, CMV2000 and CMV300 cameras (black-level models, frame
// pre-processing). Not in this build yet: the table keeps the layer's own entries.
#include "sal/sal.h"

void KD_VITA1300_InitFtbl(_DEVICE*) {}

void KD_CMV2_InitFtbl_REV3(_DEVICE*) {}

void KD_CMV300_InitFtbl(_DEVICE*) {}
