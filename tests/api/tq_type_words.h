// The tq calls that take a type, made from C as a C caller makes them: with any 32-bit word as the type.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int tq_set_param_word(void* handle, const char* name, const void* value, uint32_t size, uint32_t type);
// *type: the word handed in, then the word the call left there.
int tq_get_param_word(void* handle, const char* name, void* value, uint32_t* size, uint32_t* type);
int tq_get_device_info_word(uint32_t index, const char* name, void* value, uint32_t* size, uint32_t* type);

#ifdef __cplusplus
}
#endif
