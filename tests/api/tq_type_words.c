/* The tq calls that take a type, made from C: C converts any integer to an enumeration without a check, so a
   C caller hands the library whatever word it holds. */
#include "tq_type_words.h"

#include "tqcam/tq.h"

int tq_set_param_word(void* handle, const char* name, const void* value, uint32_t size, uint32_t type) {
    return tqSetParam(handle, name, value, size, (TQ_PRM_TYPE)type);
}

int tq_get_param_word(void* handle, const char* name, void* value, uint32_t* size, uint32_t* type) {
    TQ_PRM_TYPE word = (TQ_PRM_TYPE)*type;
    const int rc = tqGetParam(handle, name, value, size, &word);
    *type = (uint32_t)word;
    return rc;
}

int tq_get_device_info_word(uint32_t index, const char* name, void* value, uint32_t* size, uint32_t* type) {
    TQ_PRM_TYPE word = (TQ_PRM_TYPE)*type;
    const int rc = tqGetDeviceInfo(index, name, value, size, &word);
    *type = (uint32_t)word;
    return rc;
}
