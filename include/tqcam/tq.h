/* The tq camera interface: listing, opening and closing cameras, and parameters read and written by name. */
#ifndef TQCAM_TQ_H
#define TQCAM_TQ_H

#include <stdint.h>

#include "tq_export.h"

TQ_EXTERN_C_BEGIN

/* Value type of a parameter read or write. */
typedef enum TQ_PRM_TYPE {
    TQ_PRM_INT = 0,    /* 4-byte signed integer */
    TQ_PRM_FLOAT = 1,  /* 4-byte single-precision float */
    TQ_PRM_STRING = 2, /* byte string; written strings end with a NUL byte */
    TQ_PRM_TYPE_FORCE_32 = 0x7FFFFFFF
} TQ_PRM_TYPE;

/* Status codes of the tq interface beyond the kv codes it passes through (tqcam/kv.h). */
#define TQ_ERR_UNKNOWN_PARAM 100 /* unknown or null parameter name */
#define TQ_ERR_VALUE 101         /* value out of range or not accepted, or null value on a write */
#define TQ_ERR_TYPE 103          /* wrong value type */
#define TQ_ERR_SIZE 104          /* wrong value size, or string buffer too small */
#define TQ_ERR_IMAGE_BUFFER 105  /* image buffer too small */
#define TQ_ERR_FAMILY 106        /* not supported for this camera family, or unknown kind of identifier */
#define TQ_ERR_SUFFIX 107        /* unknown suffix, or ":direct_update" refused */
#define TQ_ERR_IMAGE_FORMAT 108  /* image format error */
#define TQ_ERR_READ_ONLY 109     /* the parameter is read-only */

/* Kinds of identifier of tqOpenDeviceBy. */
#define TQ_OPEN_BY_INST_PATH 0 /* "device_inst_path" */
#define TQ_OPEN_BY_SERIAL 1    /* "device_sn" */
#define TQ_OPEN_BY_USER_ID 2   /* "device_user_id" */

/* A device handle is the handle of kvInitialize; (void*)-1 is the invalid handle. */
TQ_API int tqGetNumberDevices(uint32_t* count);
TQ_API int tqOpenDevice(uint32_t index, void** handle);
TQ_API int tqOpenDeviceBy(uint32_t kind, const char* identifier, void** handle);
TQ_API int tqCloseDevice(void* handle);

/* Parameters by name, optionally with a suffix: ":value", ":min", ":max", ":inc" on reads, ":direct_update"
   on writes of "exposure" and "gain". A null value buffer on a read asks for the size and type. */
TQ_API int tqSetParam(void* handle, const char* name, const void* value, uint32_t size, TQ_PRM_TYPE type);
TQ_API int tqGetParam(void* handle, const char* name, void* value, uint32_t* size, TQ_PRM_TYPE* type);
TQ_API int tqSetParamInt(void* handle, const char* name, int value);
TQ_API int tqSetParamFloat(void* handle, const char* name, float value);
TQ_API int tqSetParamString(void* handle, const char* name, const char* value, uint32_t size);
TQ_API int tqGetParamInt(void* handle, const char* name, int* value);
TQ_API int tqGetParamFloat(void* handle, const char* name, float* value);
/* Strings are read with their terminating NUL; a text that does not fit with it gives 104. */
TQ_API int tqGetParamString(void* handle, const char* name, char* buffer, uint32_t size);

/* Identity of an enumerated camera without opening it: "device_sn", "device_name", "device_inst_path",
   "device_type", "device_user_id". */
TQ_API int tqGetDeviceInfo(uint32_t index, const char* name, void* value, uint32_t* size, TQ_PRM_TYPE* type);
TQ_API int tqGetDeviceInfoInt(uint32_t index, const char* name, int* value);
TQ_API int tqGetDeviceInfoString(uint32_t index, const char* name, char* buffer, uint32_t size);

TQ_EXTERN_C_END

#endif
