// SensorFtbl overrides of the EV76C5x0 cameras (black level, frame pre-processing). Not in this build
// yet: the table keeps the layer's own entries.
#include "sal/sal.h"

void KD_EV_InitFtbl(_DEVICE*) {}
