// The library version word.
#include "tqcam/kv.h"

extern "C" TQ_API int kvGetDLLVersion(uint32_t* version) {
    if (!version) return KV_ERR_INVALID_ARG;
    *version = KV_DLL_VERSION;
    return KV_SUCCESS;
}
