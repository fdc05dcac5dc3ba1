// The VITA1300 handler set. Not in this build yet: the fill leaves the sensor slots empty, so the layer's
// operations answer 1 for this sensor.
#include "sal/sal.h"

void SAL_Fill_Handlers_VITA1300(SAL_Handlers*) {}
