// Saving of the kb table's bad-pixel list. A stand-in until it is built; the correction entry is the
// image-processing code's kb_CorrectBadPixels.
#include "ccd/kb.h"

int kv_SaveBadPixelsList(_DEVICE*, _CAMERA*) {
    return KV_ERR_NOT_SUPPORTED;
}
