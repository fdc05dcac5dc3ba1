// kl cooler tuning. Stand-in until the tuning file is built: no tuning is loaded.
#include "ccd/kb.h"

int kl_SetCoolingParams(_DEVICE*, _CAMERA*) {
    return KV_SUCCESS;
}
