// kb dark-border statistics: the family's table operation over the imaging measurement.
#include "ccd/kb.h"
#include "imaging/dark_side.h"

int kb_DarkSideInfo(_DEVICE*, _CAMERA*, tFLW* frame) {
    return measure_dark_side(frame);
}
