// The EV76C560 and EV76C570 handler sets. Not in this build yet: the fills leave the sensor slots empty,
// so the layer's operations answer 1 for these sensors.
#include "sal/sal.h"

void SAL_Fill_Handlers_EV76C560(SAL_Handlers*) {}

void SAL_Fill_Handlers_EV76C570(SAL_Handlers*) {}
