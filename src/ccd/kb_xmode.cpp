// kb mode requests. Stand-ins until the mode engine is built: SetMode accepts and queues nothing,
// the other entries are not supported yet.
#include "ccd/kb.h"

int kb_SetMode(_DEVICE*, _CAMERA*, uint32_t, uint32_t, KVMODE*, uint32_t, uint32_t, uint32_t, uint32_t) {
    return KV_SUCCESS;
}
int kb_SetModeEx(_DEVICE*, _CAMERA*, SETMODE*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kb_GetModeEx(_DEVICE*, _CAMERA*, SETMODE*) {
    return KV_ERR_NOT_SUPPORTED;
}
// Nonzero: the core's setters see the (empty) request as applied.
int kb_IsSetModeComplete(_DEVICE*, _CAMERA*) {
    return KV_ERR_NOT_SUPPORTED;
}
