// kb AFE programming. Stand-in until the AFE programming is built: nothing is sent.
#include "ccd/kb.h"

int kb_afeInit(_DEVICE*, _CAMERA*) {
    return KV_SUCCESS;
}
