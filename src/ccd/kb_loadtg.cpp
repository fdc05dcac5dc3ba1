// kb timing-program upload. Stand-in until the upload is built: the camera status thread polls it,
// so it answers success and uploads nothing.
#include "ccd/kb.h"

int kb_LoadTG(_DEVICE*, _CAMERA*) {
    return KV_SUCCESS;
}
