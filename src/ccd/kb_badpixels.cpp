// Bad-pixel correction and saving of the kb table. Stand-ins until they are built.
#include "ccd/kb.h"

int kb_CorrectBadPixels(_DEVICE*, BADPIXELSTATISTICS*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kv_SaveBadPixelsList(_DEVICE*, _CAMERA*) {
    return KV_ERR_NOT_SUPPORTED;
}
