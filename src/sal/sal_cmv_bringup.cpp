// The CMV2000 and CMV300 handler sets. Not in this build yet: the fills leave the sensor slots empty, so
// the layer's operations answer 1 for these sensors.
#include "sal/sal.h"

void SAL_Fill_Handlers_CMV2000(SAL_Handlers*) {}

void SAL_Fill_Handlers_CMV300(SAL_Handlers*) {}
