// kb packet stream and worker thread. Stand-ins until the stream is built: acquisition answers
// "not supported" through the worker's exit code.
#include "ccd/kb.h"

int kb_U12_16(_CAMERA*, FLD*&, IH*) {
    return KV_ERR_NOT_SUPPORTED;
}
uint32_t kb_WorkerThread(void*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kb_GetTimestamp(_DEVICE*, _CAMERA*, uint32_t*, uint32_t*) {
    return KV_ERR_NOT_SUPPORTED;
}
