// The kg CCD cameras' sensor handlers for the sensor abstraction layer. Not in this build yet: the fill
// leaves the sensor slots empty.
#include "sal/sal.h"

void SAL_Fill_Handlers_KG(SAL_Handlers*) {}
