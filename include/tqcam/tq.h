/* The tq camera interface: listing, opening and closing cameras, and parameters read and written by name. */
#ifndef TQCAM_TQ_H
#define TQCAM_TQ_H

#include <stddef.h>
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
#define TQ_ERR_LOCK_TIMEOUT 57   /* another writer held the camera's parameter lock for 5 s */
#define TQ_ERR_UNKNOWN_PARAM 100 /* unknown or null parameter name */
#define TQ_ERR_VALUE 101         /* value out of range or not accepted, or null value on a write */
#define TQ_ERR_TYPE 103          /* wrong value type */
#define TQ_ERR_SIZE 104          /* wrong value size, or string buffer too small */
#define TQ_ERR_IMAGE_BUFFER 105  /* image buffer too small */
#define TQ_ERR_FAMILY 106        /* not supported for this camera family, or unknown kind of identifier */
#define TQ_ERR_SUFFIX 107        /* unknown suffix on a read, or ":direct_update" refused */
#define TQ_ERR_IMAGE_FORMAT 108  /* image format error */
#define TQ_ERR_READ_ONLY 109     /* the parameter is read-only */

/* Kinds of identifier of tqOpenDeviceBy. */
#define TQ_OPEN_BY_INST_PATH 0 /* "device_inst_path" */
#define TQ_OPEN_BY_SERIAL 1    /* "device_sn" */
#define TQ_OPEN_BY_USER_ID 2   /* "device_user_id" */

/* Image data formats of "imgdataformat" and of a delivered image. */
#define TQ_IMG_MONO8 0  /* grey, 8 bits */
#define TQ_IMG_MONO16 1 /* grey, 16 bits */
#define TQ_IMG_BGR24 2  /* packed BGR, 8 bits per channel */
#define TQ_IMG_BGRA32 3 /* packed BGRA, 8 bits per channel; the fourth byte is 0 in every image */
#define TQ_IMG_PLANAR 4 /* three 8-bit planes of width x height: R, then G, then B */
#define TQ_IMG_RAW8 5   /* sensor data, 8 bits */
#define TQ_IMG_RAW16 6  /* sensor data, 16 bits */

/* The caller's image record of tqGetImage. The caller sets size to the bytes of the record it provides; a
   field is written only when the size reaches its end (at least up to the frame number; above 56 counts as
   56). Under buffer policy 0 the interface sets bp to its own image, valid until the next tqGetImage, and
   bp_size to 0 (none of it is the caller's); under policy 1 the image is copied into bp (bp_size bytes), and
   a null bp gets a buffer of the interface that lives until the last close. */
typedef struct TQ_IMG {
    uint32_t size;
    void* bp;
    uint32_t bp_size;
    uint32_t frm;    /* image data format */
    uint32_t width;  /* pixels per line */
    uint32_t height; /* lines */
    uint32_t nframe; /* frame number */
    uint32_t tsSec;  /* timestamp */
    uint32_t tsUSec;
    uint32_t GPI_level; /* input line levels of the frame */
    uint32_t black_level;
} TQ_IMG;

#ifdef __cplusplus
static_assert(sizeof(TQ_IMG) == 56, "TQ_IMG layout");
static_assert(offsetof(TQ_IMG, bp) == 8 && offsetof(TQ_IMG, bp_size) == 16 && offsetof(TQ_IMG, frm) == 20 &&
                  offsetof(TQ_IMG, width) == 24 && offsetof(TQ_IMG, height) == 28 && offsetof(TQ_IMG, nframe) == 32 &&
                  offsetof(TQ_IMG, tsSec) == 36 && offsetof(TQ_IMG, tsUSec) == 40 &&
                  offsetof(TQ_IMG, GPI_level) == 44 && offsetof(TQ_IMG, black_level) == 48,
              "TQ_IMG offsets");
#else
_Static_assert(sizeof(TQ_IMG) == 56, "TQ_IMG layout");
_Static_assert(offsetof(TQ_IMG, nframe) == 32 && offsetof(TQ_IMG, GPI_level) == 44 &&
                   offsetof(TQ_IMG, black_level) == 48,
               "TQ_IMG offsets");
#endif

/* A device handle is one that tqOpenDevice or tqOpenDeviceBy gave out; it is a handle of kvInitialize, so the kv
   calls take it too. (void*)-1 is the invalid handle. A handle that kvInitialize gave out itself is no device handle:
   the tq calls answer 1 on it and change nothing, and tqCloseDevice closes it as kvUninitialize does. */
TQ_API int tqGetNumberDevices(uint32_t* count);
TQ_API int tqOpenDevice(uint32_t index, void** handle);
TQ_API int tqOpenDeviceBy(uint32_t kind, const char* identifier, void** handle);
TQ_API int tqCloseDevice(void* handle);

/* Parameters by name, optionally with a suffix: ":value", ":min", ":max", ":inc" on reads (another answers 107),
   ":direct_update" on writes of "exposure" and "gain" (on another name 107). A write ignores any other suffix and
   takes the value. A null value buffer on a read asks for the size and type. */
TQ_API int tqSetParam(void* handle, const char* name, const void* value, uint32_t size, TQ_PRM_TYPE type);
TQ_API int tqGetParam(void* handle, const char* name, void* value, uint32_t* size, TQ_PRM_TYPE* type);
TQ_API int tqSetParamInt(void* handle, const char* name, int value);
TQ_API int tqSetParamFloat(void* handle, const char* name, float value);
TQ_API int tqSetParamString(void* handle, const char* name, const char* value, uint32_t size);
TQ_API int tqGetParamInt(void* handle, const char* name, int* value);
TQ_API int tqGetParamFloat(void* handle, const char* name, float* value);
/* Strings are read with their terminating NUL; a text that does not fit with it gives 104. */
TQ_API int tqGetParamString(void* handle, const char* name, char* buffer, uint32_t size);

/* Acquisition: start (a second start answers 41), stop, and the next image within timeout_ms (10 when none
   came in time; 0 polls once). */
TQ_API int tqStartAcquisition(void* handle);
TQ_API int tqStopAcquisition(void* handle);
TQ_API int tqGetImage(void* handle, uint32_t timeout_ms, TQ_IMG* image);

/* Identity of an enumerated camera without opening it: "device_sn", "device_name", "device_inst_path",
   "device_type", "device_user_id". */
TQ_API int tqGetDeviceInfo(uint32_t index, const char* name, void* value, uint32_t* size, TQ_PRM_TYPE* type);
TQ_API int tqGetDeviceInfoInt(uint32_t index, const char* name, int* value);
TQ_API int tqGetDeviceInfoString(uint32_t index, const char* name, char* buffer, uint32_t size);

TQ_EXTERN_C_END

#endif
