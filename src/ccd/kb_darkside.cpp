// kb dark-border statistics. Stand-in until the statistics are built.
#include "ccd/kb.h"

int kb_DarkSideInfo(_DEVICE*, _CAMERA*, tFLW*) {
    return KV_ERR_NOT_SUPPORTED;
}
