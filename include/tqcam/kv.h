/* Core camera interface: the kv records, status codes and entry points. */
#ifndef TQCAM_KV_H
#define TQCAM_KV_H

#include <stddef.h>
#include <stdint.h>

#include "tq_export.h"

TQ_EXTERN_C_BEGIN

/* ---- Status codes of the kv interface (0 is success; docs/status-codes.md gives every cause of each). ---- */
#define KV_SUCCESS 0
#define KV_ERR_INVALID_HANDLE 1      /* no-device handle, or the camera has gone */
#define KV_ERR_READ 2                /* register, flash or EEPROM read over the link failed */
#define KV_ERR_WRITE 3               /* a flash, EEPROM, raw block or register write over the link failed */
#define KV_ERR_NO_DATA 9             /* field ring empty, or a wait ended without data */
#define KV_ERR_TIMEOUT 10            /* event wait, mode poll, mutex or thread join timed out */
#define KV_ERR_INVALID_ARG 11        /* null pointer, value out of range, unknown code */
#define KV_ERR_NOT_SUPPORTED 12      /* the family does not offer the operation */
#define KV_ERR_SUBMIT 13             /* a streaming transfer could not be submitted */
#define KV_ERR_NO_MEMORY 15          /* out of memory, or a sync object could not be made */
#define KV_ERR_CONTEXT_CREATE 16     /* the camera context could not be created or opened */
#define KV_ERR_CONTEXT_ATTACH 17     /* a context already mapped here could not be attached (never answered) */
#define KV_ERR_TOO_MANY_CAMERAS 19   /* too many cameras bound in this process */
#define KV_ERR_NO_CONTEXT 20         /* no camera context behind the handle */
#define KV_ERR_UNKNOWN_MODEL 21      /* unknown model code, device or interface kind */
#define KV_ERR_TIMING_MEMORY 22      /* no memory for the timing text */
#define KV_ERR_TIMING_KEY 23         /* unknown key in a kv-family timing text */
#define KV_ERR_TIMING_KEY_MISSING 24 /* a kv-family timing text lacks one of its keys */
#define KV_ERR_SHADING_BRIGHT 27     /* shading calibration: light level above 4000 */
#define KV_ERR_SHADING_DARK 28       /* shading calibration: light level of 255 or less */
#define KV_ERR_SYNTAX 30             /* syntax error in a bad-pixel list or camera profile */
#define KV_ERR_LIST_FULL 31          /* a bad-pixel list's record array cannot grow */
#define KV_ERR_FLASH_FS 33           /* the camera's flash file system could not be mounted */
#define KV_ERR_PROFILE_WRITE 34      /* profile not written to flash, or stored record invalid */
#define KV_ERR_NO_FRAME 36           /* no frame has been merged yet */
#define KV_ERR_NO_SNAPSHOT 38        /* no raw-data snapshot is loaded */
#define KV_ERR_STATUS_THREAD 39      /* the camera status thread is not running */
#define KV_ERR_BPL_WRITE 40          /* bad-pixel list not written; kf: GPIO register failed; kd: sensor time-out */
#define KV_ERR_BUSY 41               /* acquisition or a bus-speed measurement is running */
#define KV_ERR_WAIT_FAILED 43        /* waiting on an event failed */
#define KV_ERR_RAW_FRAME 44          /* the frame holds raw sensor data, which cannot be processed */
#define KV_ERR_NOT_ACQUIRING 45      /* acquisition is not running */
#define KV_ERR_SENSOR_LAYER 49       /* the sensor abstraction layer reported a failure */
#define KV_ERR_ACCESS 52             /* another live process owns the camera context */
#define KV_ERR_NO_TIMING_TEXT 54     /* the model's embedded timing text is empty */
#define KV_ERR_DEVICE_RESET 55       /* a camera left in an unknown state was reset at bring-up: open it again */
#define KV_ERR_NO_CAMERA 56          /* no camera with the requested serial number */

/* Library version word: major, minor, 0, build. */
#define KV_DLL_VERSION 0x04010010u

/* ---- Extension codes of kvSetExtention / kvGetExtention (and the Double variants). Each family
   answers the codes it knows and 11 to the others. ---- */
#define KV_EXT_SUBSTRATE_VOLTAGE 1000   /* 16.16 volts */
#define KV_EXT_GAIN_DB 1001             /* 16.16 dB (kb, kl); AFE gain code (kv) */
#define KV_EXT_GAIN_OFFSET 1002         /* whole dB added to every gain */
#define KV_EXT_RAW_WRITE 1003           /* kv: raw 4-byte camera access */
#define KV_EXT_RAW_READ 1004
#define KV_EXT_OUTPUT_BIT_DEPTH 1005    /* 0 (family default), 8, 10, 12, 14 */
#define KV_EXT_GAIN_RANGE 1006
#define KV_EXT_HARDWARE_VERSION 1007
#define KV_EXT_LUT_8BIT_RAW 1009
#define KV_EXT_RESPONSE_CURVE 1012
#define KV_EXT_FLIP_VERTICAL 1013
#define KV_EXT_FLIP_HORIZONTAL 1014
#define KV_EXT_COOLER_TUNING_FIRST 1015 /* to 1036 */
#define KV_EXT_COOLER_TUNING_LAST 1036
#define KV_EXT_RAW_SECOND_BANK 1046
#define KV_EXT_DEBOUNCE_INPUT 1047
#define KV_EXT_DEBOUNCE_ENABLE 1048
#define KV_EXT_DEBOUNCE_T0 1049
#define KV_EXT_DEBOUNCE_T1 1050
#define KV_EXT_DEBOUNCE_POLARITY 1051
#define KV_EXT_RECENT_FRAME 1052
#define KV_EXT_HDR_ON 1070
#define KV_EXT_HDR_T1 1071
#define KV_EXT_HDR_T2 1072
#define KV_EXT_HDR_KNEEPOINT1 1074
#define KV_EXT_HDR_KNEEPOINT2 1075
#define KV_EXT_SENSOR_CLOCK 1079
#define KV_EXT_BPL_ACTIVE_AREA 1095
#define KV_EXT_ORIGIN_X 1096
#define KV_EXT_ORIGIN_Y 1097
#define KV_EXT_BLACK_OFFSET 1098
#define KV_EXT_DIRECT_UPDATE 1100
#define KV_EXT_TRANSPORT_VARIANT 1101
#define KV_EXT_CAMERA_REGISTER14 1102
#define KV_EXT_USB2_LINK 1103
#define KV_EXT_CAP_FREE_HROI 1325
#define KV_EXT_CAP_BIT_PACKING 1326
#define KV_EXT_SENSOR_REGISTER_ADDRESS 4000
#define KV_EXT_SENSOR_REGISTER_VALUE 4001

/* Mosaic codes of a mode. */
#define KVM_NONE 0
#define KVM_RGGB 1
#define KVM_CMYG 2
#define KVM_RGR 3
#define KVM_BGGR 4
#define KVM_GRBG 5
#define KVM_GBRG 6

/* ---- Value types of the device controls. ---- */
typedef uint32_t LED;  /* LED setting 0 to 8 */
typedef uint32_t GPIO; /* line function code 0 to 12 */

/* Noise parameters of the denoising bitmap call; their content belongs to the family. */
typedef struct NOISE_PARAMS NOISE_PARAMS;

/* ---- Mode descriptors. ---- */
typedef struct KVMODE {
    uint32_t dwCx;     /* width in pixels */
    uint32_t dwCy;     /* height in lines */
    uint32_t dwFields; /* fields per frame; 1 is progressive scan */
    uint32_t dwBinX;   /* horizontal binning */
    uint32_t dwBinY;   /* vertical binning */
    uint32_t kvMosaic; /* KVM_* mosaic code */
    uint32_t dwRDO;    /* readout schema (low two bits) and flags 0x08 8-bit, 0x10 second bank, 0x20 raw */
} KVMODE;

typedef struct KVMODEX {
    uint32_t dwCx;
    uint32_t dwCy;
    uint32_t dwFields;
    uint32_t dwBinX;
    uint32_t dwBinY;
    uint32_t kvMosaic;
    uint32_t dwRDO;
    uint32_t minCy;
    uint32_t swBinX;
    uint32_t swBinY;
    char description[64];
    int32_t Hshift;
    int32_t SynPos;
    int32_t HblackL;
    int32_t HgapL;
    int32_t Horigin;
    int32_t HgapR;
    int32_t HblackR;
    int32_t Htotal;
    int32_t Vtotal;
    int32_t Vskip;
    int32_t VblackT;
    int32_t VgapT;
    int32_t Vorigin;
    int32_t VgapB;
    int32_t VblackB;
    int32_t VdummyB;
} KVMODEX;

/* ---- Extended mode request (versioned: filled and read as far as wVersion and wSize allow). ---- */
typedef struct SETMODE {
    uint16_t wVersion;    /* 0 to 3 */
    uint16_t wSize;       /* bytes of the record as the caller declares it */
    uint32_t dwExposure;  /* microseconds */
    uint32_t dwMode;      /* mode index */
    uint32_t dwOffsetX;
    uint32_t dwOffsetY;
    uint32_t dwWidth;
    uint32_t dwHeight;
    uint32_t dwTrigger0;  /* first trigger word of the request */
    uint32_t dwRequest;   /* request kind */
    uint32_t dwTrigger1;  /* second trigger word of the request */
    uint32_t dwFlush;     /* non-zero discards every queued request before this one */
    uint32_t dwPPTB;      /* packets per transfer buffer */
    uint16_t wChunkSel;   /* version >= 1, size >= 52 */
    uint16_t wBranch0;    /* version >= 2, size >= 56 */
    uint16_t wBranch1;    /* version >= 2, size >= 56 */
    uint16_t wSequence;   /* version >= 3, size >= 56 */
} SETMODE;

/* ---- Field record (versioned 1 to 4). ---- */
typedef struct FIELDINFO {
    uint16_t wVersion;
    uint16_t wSize;
    uint32_t dwField;        /* field number */
    uint32_t dwMode;         /* version >= 1, size >= 12 */
    uint16_t wOffsetX;       /* version >= 2, size >= 20 */
    uint16_t wOffsetY;
    uint16_t wWidth;
    uint16_t wHeight;
    uint32_t dwExposure;     /* version >= 3, size >= 28 */
    float fGain;             /* dB */
    uint32_t dwDirectUpdate; /* version >= 4, size >= 32 */
} FIELDINFO;

/* ---- Frame descriptions. ---- */
typedef struct KVGETFRAME {
    uint16_t* pData;        /* first byte of the 16-bit pixel buffer */
    uint32_t dwOffsetX;     /* region's first column in the mode, pixels; not a buffer index: a kd camera
                               sends only the region, so its buffer lines start with that column */
    uint32_t dwWidth;       /* region width in pixels */
    uint32_t dwOffsetY;     /* region's first line in the mode; likewise not a buffer index */
    uint32_t dwHeight;      /* region height in lines */
    uint32_t dwBinX;        /* horizontal binning of the mode */
    uint32_t dwBinY;        /* vertical binning of the mode */
    uint32_t dwFields;      /* fields of the mode */
    uint32_t dwBitDepth;    /* output depth requested with extension 1005 (0: family default) */
    uint32_t dwMosaic;      /* mosaic code of the mode */
    uint32_t dwRDO;         /* readout schema and flags of the mode */
    uint32_t dwFamilyValue; /* family-defined */
    uint32_t dwPitch;       /* 16-bit words per buffer line */
    uint32_t dwFirstLine;   /* first read-out line of the region */
    uint32_t dwLines;       /* lines in the buffer */
    uint32_t dwBinX2;       /* horizontal binning (repeated) */
    uint32_t dwSwBinY;      /* software vertical binning of the mode */
    uint32_t dwBits;        /* significant bits per pixel */
    uint32_t dwMosaic2;     /* mosaic code (repeated) */
    uint32_t dwFrame;       /* frame counter of the current frame */
} KVGETFRAME;

typedef struct KVGETFRAMEEX {
    uint16_t* pData;
    uint32_t dwOffsetX;
    uint32_t dwWidth;
    uint32_t dwOffsetY;
    uint32_t dwHeight;
    uint32_t dwBinX;
    uint32_t dwBinY;
    uint32_t dwFields;
    uint32_t dwBitDepth;
    uint32_t dwMosaic;
    uint32_t dwRDO;
    uint32_t dwFamilyValue;
    uint32_t dwPitch;
    uint32_t dwFirstLine;
    uint32_t dwLines;
    uint32_t dwBinX2;
    uint32_t dwSwBinY;
    uint32_t dwBits;
    uint32_t dwMosaic2;
    uint32_t dwFrame;
    uint32_t dwHorigin; /* first column of the region in the buffer line, pixels: where the bitmap's window starts */
    uint32_t dwVorigin; /* first line of the region in the buffer */
} KVGETFRAMEEX;

/* ---- Device controls. ---- */
typedef struct KVTRIGGER {
    uint32_t dwReserved;     /* not read */
    uint32_t dwTriggerMode;  /* as kvSetTrigger's mode word */
    uint16_t wNegativeEdge;  /* stored as 0 or 1 */
    uint16_t wApply;         /* non-zero: re-apply the stored mode at once */
} KVTRIGGER;

typedef struct LUT {
    uint16_t wVersion; /* 1 */
    uint16_t wSize;    /* 4108 */
    uint8_t table[4096];
    uint16_t wFirst;
    uint16_t wLast;
    uint32_t dwBypass;
} LUT;

typedef struct KVAVERAGE {
    uint32_t dwMode;    /* 1: mean of dwFrames frames; other: running average */
    uint32_t dwEnable;  /* 0 switches averaging off */
    uint32_t dwRestart; /* non-zero restarts the accumulation */
    uint32_t dwFrames;  /* frame count of mode 1 */
    uint32_t dwWeight;  /* weight of the newest frame in percent (running average) */
} KVAVERAGE;

/* ---- Processing and bitmaps. ---- */
typedef struct KVFILTER {
    uint32_t format;     /* 0 grey->BGRA64, 1 colour->BGRA64, 2 colour with detail transfer, 3 grey->grey16 */
    uint32_t reserved0;
    double red_gain;     /* white-balance gains */
    double green_gain;
    double blue_gain;
    double matrix[4][4]; /* row-major user colour matrix; column 3 is an offset in full-scale units */
    double sharpness;    /* -4 to 4 */
    double gamma_y;      /* luminance gamma; 1.0 and above: none */
    double gamma_c;      /* how far chroma follows the luminance gamma gain, 0 to 1 */
    int32_t bits;        /* output bits per channel, 8 or 16 */
    uint32_t reserved1;
} KVFILTER;

typedef struct KVGETBITMAP {
    void* pData;          /* pixel buffer; released with free() */
    uint32_t dwScale;     /* window scale; 0 is taken as 1 */
    uint32_t dwStride;    /* pixels per bitmap line: width rounded up to a multiple of 4 */
    uint32_t dwLines;     /* allocated lines */
    uint32_t dwWidth;     /* pixels written per line */
    uint32_t dwHeight;    /* lines written */
    uint32_t dwOffsetX;   /* window origin in the processed frame */
    uint32_t dwOffsetY;
    uint32_t dwFrame;     /* frame number */
    uint32_t dwMode;      /* mode value */
    uint32_t dwFactorX;   /* horizontal factor */
    uint32_t dwFactorY;   /* vertical factor */
    uint32_t dwBytesPerPixel;
    double info[20];      /* frame information / dark statistics */
} KVGETBITMAP;

typedef struct KVGETBITMAPOPT {
    uint32_t dwFullFrame; /* non-zero: the whole processed frame */
    uint32_t dwRotate;    /* non-zero: transposed window (kv family) */
    uint32_t dwGrey;      /* non-zero: one-channel output */
    uint32_t dwScale;
} KVGETBITMAPOPT;

/* ---- Shading correction planes (split layout of the frame). ---- */
typedef struct KVSHADING {
    uint32_t width;   /* pixels per plane line (the frame's line pitch in pixels) */
    uint32_t lines;
    int16_t* offsets; /* per-pixel offsets */
    int16_t* gains;   /* per-pixel gains */
} KVSHADING;

/* A field record of the acquisition (1280 bytes; its content belongs to the camera family). */
typedef struct FLD FLD;

/* ---- Bad-pixel lists. ---- */
#define BP_END 1
#define BP_CORRECT 2
#define BP_COLUMN 4
#define BP_CLUSTER 16
#define BP_DARK 32
#define BP_HIGH_DARK_CURRENT 64
#define BP_BRIGHT 128

typedef struct BADPIXEL {
    uint32_t kind; /* BP_* flags */
    uint32_t x;    /* sensor column */
    uint32_t y;    /* sensor row */
    uint32_t n;    /* correction pixels chosen, 0 to 4 */
    int32_t dx[8];
    int32_t dy[8];
} BADPIXEL;

typedef struct BADPIXELSTATISTICS {
    uint32_t points_total;
    uint32_t columns_total;
    uint32_t spare;
    uint32_t clusters_total;
    uint32_t cluster_pixels;
    uint32_t record_count; /* BADPIXEL records, the end record included */
    char sensor[256];
    char serial[256];
    float VAB;
    int32_t colour;        /* 1 for a colour camera's list */
    BADPIXEL* records;     /* heap array of the parsing process; NULL when empty */
} BADPIXELSTATISTICS;

/* ---- Entry points. ----
   A device handle is the opaque value kvInitialize stores; (void*)-1 means no handle. */
#define KV_NO_DEVICE ((void*)(intptr_t)-1)

/* Enumeration and opening. name: NULL or "" lists USB cameras; "B274", "KH04", "KH13", "KH50"
   the virtual cameras. */
TQ_API int kvGetNumberDevices(const char* name, uint32_t* count);
TQ_API int kvGetDevice(uint32_t index, uint32_t* serial);
TQ_API int kvGetDeviceInstancePathById(uint32_t index, char* buffer, uint32_t length);
TQ_API int kvGetDeviceUserIDById(uint32_t index, char* buffer, uint32_t length);
TQ_API int kvGetModelFamilyById(uint32_t index, uint32_t* kind); /* 2 USB 2.0, 5 USB 3.0, 4 virtual */
TQ_API int kvInitialize(const char* name, uint32_t serial, void** handle);
TQ_API int kvUninitialize(void* handle);

/* Identification. */
TQ_API int kvGetModelName(void* handle, uint32_t* model);
TQ_API int kvGetSerialNumber(void* handle, uint32_t* serial);
TQ_API int kvGetHWN2(void* handle, uint32_t* value);
TQ_API int kvGetFWVersion(void* handle, uint32_t* version);
TQ_API int kvGetSYSVersion(void* handle, uint32_t* version);
TQ_API int kvGetDLLVersion(uint32_t* version);
TQ_API int kvGetVersion(void* handle, uint32_t kind, uint32_t* version);
TQ_API int kvGetModelFamily(void* handle, int32_t* family);
TQ_API int kvGetDeviceName(void* handle, char* buffer, uint32_t length);
TQ_API int kvGetDeviceNameBySerialNumber(uint32_t serial, char* buffer, uint32_t length);
TQ_API int kvGetDeviceInstancePath(void* handle, char* buffer, uint32_t length);
TQ_API int kvGetDeviceUserID(void* handle, char* buffer, uint32_t* length);
TQ_API int kvSetDeviceUserID(void* handle, const char* text);
TQ_API int kvReadReg(void* handle, uint32_t address, uint32_t* value);
TQ_API int kvIsDeviceExist(void* handle);

/* Modes, exposure, geometry and gain. */
TQ_API int kvGetModeDescriptor(void* handle, uint32_t mode, KVMODE* descriptor);
TQ_API int kvGetModeDescriptorEx(void* handle, uint32_t mode, KVMODEX* descriptor);
TQ_API int kvGetCurrentModeDescriptorEx(void* handle, KVMODEX* descriptor);
TQ_API int kvGetModeSkipping(void* handle, uint32_t mode, uint32_t* skip_x, uint32_t* skip_y, int* skipping);
TQ_API int kvGetModeDescriptorString(void* handle, uint32_t mode, char* text, uint32_t length);
TQ_API int kvSetMode(void* handle, uint32_t exposure_us, uint32_t mode, uint32_t offset_x, uint32_t offset_y,
                     uint32_t width, uint32_t height);
TQ_API int kvSetModeEx(void* handle, SETMODE* request);
TQ_API int kvGetModeEx(void* handle, SETMODE* request);
TQ_API int kvSetExposure(void* handle, uint32_t exposure_us);
TQ_API int kvSetOffsetX(void* handle, uint32_t offset);
TQ_API int kvSetOffsetY(void* handle, uint32_t offset);
TQ_API int kvSetWidth(void* handle, uint32_t width);
TQ_API int kvSetHeight(void* handle, uint32_t height);
TQ_API int kvIsSetModeComplete(void* handle); /* answer: non-zero when applied (20 without context) */
TQ_API int kvIsReady(void* handle);           /* answer: non-zero when ready (20 without context) */
TQ_API int kvGetModeTiming(void* handle, float* t1, float* t2, float* t3, float* period);
TQ_API int kvGetModeTimingMaximum(void* handle, float* t1, float* t2, float* t3, float* period);
TQ_API int kvSetFPS(void* handle, float frames_per_second);
TQ_API int kvGetFPS(void* handle, float* frames_per_second);
TQ_API int kvSetGain(void* handle, uint16_t code);
TQ_API int kvSetGainVal(void* handle, float gain_db);
TQ_API int kvSetGainAsync(void* handle, float gain_db);
TQ_API int kvGetGain(void* handle, int16_t* code);
TQ_API int kvGetGainVal(void* handle, float* gain_db);
TQ_API int kvGetGainInfo(void* handle, float* min_db, float* max_db, uint32_t* steps, uint32_t* offset);

/* Processing and bitmaps. */
TQ_API int kvSetupFilter(void* handle, const KVFILTER* filter);
TQ_API int kvGetFilter(void* handle, KVFILTER* filter);
TQ_API int kvApplyDefaultColorCorrectionMatrix(void* handle);
TQ_API int kvApplyDefaultWhiteBalance(void* handle);
TQ_API int kvSetupCE(void* handle, uint32_t black, uint32_t white);
TQ_API int kvSetBitmapFormat(void* handle, int32_t format); /* 0 BGRA, 1 BGR, 2 planar */
TQ_API int kvProcessFrame(void* handle);
TQ_API int kvRetrieveBitmapAdv(void* handle, KVGETBITMAP* bitmap, const KVGETBITMAPOPT* options);
TQ_API int kvRetrieveBitmapDn(void* handle, KVGETBITMAP* bitmap, KVGETBITMAPOPT* options, NOISE_PARAMS* noise);
TQ_API int kvInitCMS(void* handle, void* profile, void* argument1, void* argument2);
TQ_API int kvUninitCMS(void* handle);
TQ_API int kvApplyPCS(void* handle, void* bitmap_data);
TQ_API int kvIsBufferOK(void* handle); /* answer: 1 when no packet of the frame was lost */
TQ_API int kvFreeBitmap(void* handle, void** buffer);

/* Device controls. */
TQ_API int kvSetLED(void* handle, uint32_t led, LED setting);
TQ_API int kvSetTrigger(void* handle, uint32_t mode_word, uint32_t negative_edge);
TQ_API int kvSetTriggerEx(void* handle, KVTRIGGER* trigger);
TQ_API int kvGetTrigger(void* handle, int32_t* mode, int32_t* negative_edge);
TQ_API int kvSetSWTriggerValue(void* handle, int32_t level);
TQ_API int kvPingTrigger(void* handle);
TQ_API int kvSetGPIO(void* handle, uint32_t line, GPIO function);
TQ_API int kvGetGPIO(void* handle, uint32_t line, uint32_t* state, uint32_t* level);
TQ_API int kvSetFlashMode(void* handle, int32_t mode);
TQ_API int kvGetFlashMode(void* handle, int32_t* mode);
TQ_API int kvResetHardware(void* handle);
TQ_API int kvResetCamera(void* handle);
TQ_API int kvSetExtention(void* handle, uint32_t code, uint32_t value);
TQ_API int kvGetExtention(void* handle, uint32_t code, uint32_t* value);
TQ_API int kvSetExtentionDouble(void* handle, uint32_t code, double value);
TQ_API int kvGetExtentionDouble(void* handle, uint32_t code, double* value);
TQ_API int kvGetFactoryInfo(void* handle, char* text1, char* text2, char* text3, char* text4, uint32_t* number);
TQ_API int kvSetLUT(void* handle, LUT* lut);
TQ_API int kvGetTimestamp(void* handle, uint32_t* seconds, uint32_t* microseconds);
TQ_API int kvSetCooling(void* handle, uint32_t on, float target_celsius);
TQ_API int kvGetTemperature(void* handle, uint32_t* temperature);
TQ_API int kvGetTemperatureEx(void* handle, float* housing, float* chip);
TQ_API int kvCalibrateTemperature(void* handle, float value1, float value2);
TQ_API int kvCalibrateTemperature2P(void* handle, float value1, float value2);
TQ_API int kvCorrectBadPixels(void* handle, BADPIXELSTATISTICS* statistics);
TQ_API int kvGetMaxBPLSize(void* handle, int32_t* size);
TQ_API int kvCheckPrivileges(void* handle);
TQ_API int kvIsCooledCamera(void* handle); /* answer */
TQ_API int kvIsColorCamera(void* handle);  /* answer */

/* Hardware initialisation and the camera status thread. */
TQ_API int kvInitializeHardware(void* handle);
TQ_API int StartCameraStatus(void* handle, void* camera, int start);

/* Streaming (used by the family worker threads). */
TQ_API int kvStartImageStreaming(void* handle, void* camera, uint32_t packets, uint32_t a, uint32_t b,
                                 uint32_t transfers);
TQ_API int kvStopImageStreaming(void* handle, void* camera);
TQ_API int kvStartDataStreaming(void* handle, void* camera, uint32_t packets, uint32_t a, uint32_t b,
                                uint32_t transfers);
TQ_API int kvStopDataStreaming(void* handle, void* camera);
TQ_API int kvWaitForImage(void* handle, void* camera, uint32_t timeout_ms);
TQ_API int kvAcquireFirstImage(void* handle, void* camera, void** buffer);
TQ_API int kvAcquireImage(void* handle, void** buffer);
TQ_API int kvGetStreamingChunkSize(void* handle, uint32_t* size);

/* Acquisition and bus speed. */
TQ_API int kvStartAcquisition(void* handle);
TQ_API int kvStopAcquisition(void* handle);
TQ_API int kvIsAcquisition(void* handle); /* answer: the acquisition-running flag */
TQ_API int kvStartBusSpeed(void* handle);
TQ_API int kvStopBusSpeed(void* handle);
TQ_API int kvTuneBusSpeed(void* handle, uint32_t* speed, int32_t* errors, uint32_t duration_ms);
TQ_API int kvGetAvailableBusSpeed(void* handle, int32_t* speed, int32_t* errors);
TQ_API int kvGetBusSpeed(void* handle, int32_t* speed);
TQ_API int kvSetBusSpeed(void* handle, int32_t speed);

/* Field ring and frames. */
TQ_API int kvIsFieldReady(void* handle);
TQ_API int kvWaitForField(void* handle, uint32_t timeout_ms);
TQ_API int kvAcquireField(void* handle, FLD** field);
TQ_API int kvGetFieldInfo(void* handle, FIELDINFO* info);
TQ_API int kvWaitForFieldEx(void* handle, uint32_t timeout_ms, FIELDINFO* info);
TQ_API int kvWaitForEvent(void* handle, int32_t selector, uint32_t timeout_ms);
TQ_API int kvWaitForNewMode(void* handle, uint32_t timeout_ms);
TQ_API int kvResetFieldBuffersQueue(void* handle);
TQ_API int kvSetNumberFieldBuffers(void* handle, uint32_t count);
TQ_API int kvGetNumberFieldBuffers(void* handle, uint32_t* count);
TQ_API int kvSetAcquisitionBufferSize(void* handle, uint32_t size);
TQ_API int kvEnableDataPacking(void* handle, int32_t flag);
TQ_API int kvUpdateFrame(void* handle, FLD* field);
TQ_API int kvUpdateBayerFrame(void* handle, FLD* field);
TQ_API int kvUpdateFrameShading(void* handle, FLD* field, KVSHADING* shading);
TQ_API int kvAverageFrame(void* handle, KVAVERAGE* parameters);
TQ_API int kvIsFrameComplete(void* handle);
TQ_API int kvRetrieveFrame(void* handle, KVGETFRAME* frame);
TQ_API int kvRetrieveFrameEx(void* handle, KVGETFRAMEEX* frame);
TQ_API int kvRetrieveFrameBayerEx(void* handle, KVGETFRAMEEX* frame);
TQ_API int kvRetrieveFramePlaneEx(void* handle, KVGETFRAMEEX* frame, uint32_t plane);
TQ_API int kvRetrieveFrameType(void* handle, int32_t* type);
TQ_API int kvGetMeans(void* handle, uint32_t x, uint32_t y, uint32_t width, uint32_t height, float* means);
TQ_API int kvGetBlackLevel(void* handle, uint32_t* level);
TQ_API int kvGetRawPixel(void* handle, uint32_t x, uint32_t y, uint16_t* value);
TQ_API int kvGetRawPixelEx(void* handle, uint32_t x, uint32_t y, uint16_t* value);

/* Bad-pixel lists. A list's records are heap memory of the process that made them; the camera's own list
   (list NULL) keeps its totals in the camera context and its records in each process. */
TQ_API int kvParseBadPixelsList(void* handle, const char* text, BADPIXELSTATISTICS* list, int colour);
TQ_API int kvEvaluateCorrectionPixels(void* handle, BADPIXELSTATISTICS* list, int colour);
TQ_API int kvSetBadPixelsList(void* handle, BADPIXELSTATISTICS* list);
TQ_API int kvGetBadPixelsList(void* handle, BADPIXELSTATISTICS** list);
TQ_API int kvReleaseBadPixelsList(void* handle, BADPIXELSTATISTICS* list);
/* The families' correction operations (kvCorrectBadPixels reaches the camera's one); 12 on a camera of another
   family. */
TQ_API int kb_CorrectBadPixels(void* handle, BADPIXELSTATISTICS* list);
TQ_API int kv_CorrectBadPixels(void* handle, BADPIXELSTATISTICS* list);
TQ_API int kf_CorrectBadPixels(void* handle, BADPIXELSTATISTICS* list);
TQ_API int kd_CorrectBadPixels(void* handle, BADPIXELSTATISTICS* list);
/* Writes the camera's own list back to the camera: a text file on the flash volume "kvf1", or the kf and kh
   cameras' EEPROM. 40 when the host copy or the flash file could not be written, 3 for a failed EEPROM write. */
TQ_API int kvSaveBadPixelsList(void* handle);

/* Camera profiles. kvApplyCameraProfile reads the camera-kept bad-pixel list and profile once per camera
   (30: not parsable, 33: the flash could not be read); kvSaveCameraProfile writes the profile to the
   camera's flash (33: no flash or no profile writer, 34: not written); kvParseProfile reads a kv-family
   profile text. */
TQ_API int kvApplyCameraProfile(void* handle);
TQ_API int kvSaveCameraProfile(void* handle);
TQ_API int kvParseProfile(void* handle, char* text);
/* Shading correction planes (split layout of the frame). The calculate functions take dark and flat frames of
   width x lines samples (width even). Live gains have unity 16384, raw gains 4096. */
TQ_API int kvInitializeShading(void* handle, KVSHADING* shading, uint32_t width, uint32_t lines, int32_t offset,
                               int32_t gain);
TQ_API int kvCalculateShading(void* handle, KVSHADING* shading, uint32_t width, uint32_t lines, const uint16_t* dark,
                              const uint16_t* flat);
TQ_API int kvCalculateShadingRaw(KVSHADING* shading, uint32_t width, uint32_t lines, const uint16_t* dark,
                                 const uint16_t* flat);
TQ_API int kvSetShadingRaw(KVSHADING* shading);     /* corrects the loaded snapshot in place */
TQ_API int kvReleaseShadingRaw(KVSHADING* shading); /* frees both planes */

/* Raw-data snapshots: a KV_RAW_HEADER_SIZE-byte header, the frame's 16-bit samples and 4 spare bytes, in one
   block that kvRetrieveRaw allocates and kvReleaseRaw frees. One snapshot at a time is loaded per process; the
   offline calls below work on it without a camera and must be called from one thread at a time. A bitmap call
   ends the loaded state. */
#define KV_RAW_HEADER_SIZE 1472
TQ_API int kvRetrieveRaw(void* handle, void** snapshot, uint32_t* size); /* snapshot NULL: size upper bound */
TQ_API int kvReleaseRaw(void* snapshot);
TQ_API int kvSetRawData(const void* snapshot); /* 38: a header the loader refuses; nothing loaded */
TQ_API int kvSetSrcData(void);                 /* not supported: 12 */
TQ_API int kvSetupFilterRaw(const KVFILTER* filter);
TQ_API int kvGetFilterRaw(KVFILTER* filter);
TQ_API int kvSetupCERaw(uint32_t black, uint32_t white);
TQ_API int kvRetrieveRawFrameEx(KVGETFRAMEEX* frame);
TQ_API int kvProcessRawFrame(void);
TQ_API int kvRetrieveBitmapAdvRaw(KVGETBITMAP* bitmap, const KVGETBITMAPOPT* options);
/* kvRetrieveBitmapDnRaw (kb-family snapshots; kv-family ones answer 12): the options' scale divides the size of the
   window, but the kb bitmap writers write at scale 1, so a scale of 2 or more gives the window's top-left part (a
   crop), not a scaled image. The noise parameters are not read. */
TQ_API int kvRetrieveBitmapDnRaw(KVGETBITMAP* bitmap, KVGETBITMAPOPT* options, NOISE_PARAMS* noise);
TQ_API int kvFreeBitmapRaw(void** buffer);
TQ_API int kvGetRawMeans(uint32_t x, uint32_t y, uint32_t width, uint32_t height, float* means);

/* Non-volatile memory of a virtual camera (none: answers 0 and reads nothing). */
TQ_API int kvReadEEPROMVIRT(void* handle, uint32_t address, uint32_t length, uint8_t* buffer);

/* The I2C EEPROM of a USB 2.0 camera (2 KiB or 16 KiB): 0, 1 when a read fails, 11 for a range
   beyond the EEPROM or a NULL buffer. kvDetectEEPROMsizeUSB20 records its size as the camera's
   flash size. */
TQ_API int kvReadEEPROMUSB20(void* handle, uint32_t address, uint32_t length, uint8_t* buffer);
TQ_API int kvDetectEEPROMsizeUSB20(void* handle);

/* The SPI flash of a USB 3.0 camera (24-bit addresses, 64 KiB erase sectors): 0; 2 when a read fails,
   3 when a program or erase fails; 11 for a range beyond 16 MiB or a NULL buffer. An erase clears every
   sector the range touches (an empty range: the sector holding the address). kvDetectEEPROMsizeUSB30
   records the flash geometry from the camera's flash descriptor, or answers 2 and records nothing when
   the descriptor is missing or inconsistent. */
TQ_API int kvReadEEPROMUSB30(void* handle, uint32_t address, uint32_t length, uint8_t* buffer);
TQ_API int kvWriteEEPROMUSB30(void* handle, uint32_t address, uint32_t length, uint8_t* buffer);
TQ_API int kvEraseEEPROMUSB30(void* handle, uint32_t address, uint32_t length);
TQ_API int kvDetectEEPROMsizeUSB30(void* handle);

/* ---- Layout checks. ---- */
TQ_CHECK_SIZE(KVMODE, 28);
TQ_CHECK_OFFSET(KVMODE, dwCx, 0);
TQ_CHECK_OFFSET(KVMODE, dwCy, 4);
TQ_CHECK_OFFSET(KVMODE, dwFields, 8);
TQ_CHECK_OFFSET(KVMODE, dwBinX, 12);
TQ_CHECK_OFFSET(KVMODE, dwBinY, 16);
TQ_CHECK_OFFSET(KVMODE, kvMosaic, 20);
TQ_CHECK_OFFSET(KVMODE, dwRDO, 24);
TQ_CHECK_SIZE(KVMODEX, 168);
TQ_CHECK_OFFSET(KVMODEX, dwCx, 0);
TQ_CHECK_OFFSET(KVMODEX, dwCy, 4);
TQ_CHECK_OFFSET(KVMODEX, dwFields, 8);
TQ_CHECK_OFFSET(KVMODEX, dwBinX, 12);
TQ_CHECK_OFFSET(KVMODEX, dwBinY, 16);
TQ_CHECK_OFFSET(KVMODEX, kvMosaic, 20);
TQ_CHECK_OFFSET(KVMODEX, dwRDO, 24);
TQ_CHECK_OFFSET(KVMODEX, minCy, 28);
TQ_CHECK_OFFSET(KVMODEX, swBinX, 32);
TQ_CHECK_OFFSET(KVMODEX, swBinY, 36);
TQ_CHECK_OFFSET(KVMODEX, description, 40);
TQ_CHECK_OFFSET(KVMODEX, Hshift, 104);
TQ_CHECK_OFFSET(KVMODEX, SynPos, 108);
TQ_CHECK_OFFSET(KVMODEX, HblackL, 112);
TQ_CHECK_OFFSET(KVMODEX, HgapL, 116);
TQ_CHECK_OFFSET(KVMODEX, Horigin, 120);
TQ_CHECK_OFFSET(KVMODEX, HgapR, 124);
TQ_CHECK_OFFSET(KVMODEX, HblackR, 128);
TQ_CHECK_OFFSET(KVMODEX, Htotal, 132);
TQ_CHECK_OFFSET(KVMODEX, Vtotal, 136);
TQ_CHECK_OFFSET(KVMODEX, Vskip, 140);
TQ_CHECK_OFFSET(KVMODEX, VblackT, 144);
TQ_CHECK_OFFSET(KVMODEX, VgapT, 148);
TQ_CHECK_OFFSET(KVMODEX, Vorigin, 152);
TQ_CHECK_OFFSET(KVMODEX, VgapB, 156);
TQ_CHECK_OFFSET(KVMODEX, VblackB, 160);
TQ_CHECK_OFFSET(KVMODEX, VdummyB, 164);
TQ_CHECK_SIZE(SETMODE, 56);
TQ_CHECK_OFFSET(SETMODE, wVersion, 0);
TQ_CHECK_OFFSET(SETMODE, wSize, 2);
TQ_CHECK_OFFSET(SETMODE, dwExposure, 4);
TQ_CHECK_OFFSET(SETMODE, dwMode, 8);
TQ_CHECK_OFFSET(SETMODE, dwOffsetX, 12);
TQ_CHECK_OFFSET(SETMODE, dwOffsetY, 16);
TQ_CHECK_OFFSET(SETMODE, dwWidth, 20);
TQ_CHECK_OFFSET(SETMODE, dwHeight, 24);
TQ_CHECK_OFFSET(SETMODE, dwTrigger0, 28);
TQ_CHECK_OFFSET(SETMODE, dwRequest, 32);
TQ_CHECK_OFFSET(SETMODE, dwTrigger1, 36);
TQ_CHECK_OFFSET(SETMODE, dwFlush, 40);
TQ_CHECK_OFFSET(SETMODE, dwPPTB, 44);
TQ_CHECK_OFFSET(SETMODE, wChunkSel, 48);
TQ_CHECK_OFFSET(SETMODE, wBranch0, 50);
TQ_CHECK_OFFSET(SETMODE, wBranch1, 52);
TQ_CHECK_OFFSET(SETMODE, wSequence, 54);
TQ_CHECK_SIZE(FIELDINFO, 32);
TQ_CHECK_OFFSET(FIELDINFO, wVersion, 0);
TQ_CHECK_OFFSET(FIELDINFO, wSize, 2);
TQ_CHECK_OFFSET(FIELDINFO, dwField, 4);
TQ_CHECK_OFFSET(FIELDINFO, dwMode, 8);
TQ_CHECK_OFFSET(FIELDINFO, wOffsetX, 12);
TQ_CHECK_OFFSET(FIELDINFO, wOffsetY, 14);
TQ_CHECK_OFFSET(FIELDINFO, wWidth, 16);
TQ_CHECK_OFFSET(FIELDINFO, wHeight, 18);
TQ_CHECK_OFFSET(FIELDINFO, dwExposure, 20);
TQ_CHECK_OFFSET(FIELDINFO, fGain, 24);
TQ_CHECK_OFFSET(FIELDINFO, dwDirectUpdate, 28);
TQ_CHECK_SIZE(KVGETFRAME, 88);
TQ_CHECK_OFFSET(KVGETFRAME, pData, 0);
TQ_CHECK_OFFSET(KVGETFRAME, dwOffsetX, 8);
TQ_CHECK_OFFSET(KVGETFRAME, dwWidth, 12);
TQ_CHECK_OFFSET(KVGETFRAME, dwOffsetY, 16);
TQ_CHECK_OFFSET(KVGETFRAME, dwHeight, 20);
TQ_CHECK_OFFSET(KVGETFRAME, dwBinX, 24);
TQ_CHECK_OFFSET(KVGETFRAME, dwBinY, 28);
TQ_CHECK_OFFSET(KVGETFRAME, dwFields, 32);
TQ_CHECK_OFFSET(KVGETFRAME, dwBitDepth, 36);
TQ_CHECK_OFFSET(KVGETFRAME, dwMosaic, 40);
TQ_CHECK_OFFSET(KVGETFRAME, dwRDO, 44);
TQ_CHECK_OFFSET(KVGETFRAME, dwFamilyValue, 48);
TQ_CHECK_OFFSET(KVGETFRAME, dwPitch, 52);
TQ_CHECK_OFFSET(KVGETFRAME, dwFirstLine, 56);
TQ_CHECK_OFFSET(KVGETFRAME, dwLines, 60);
TQ_CHECK_OFFSET(KVGETFRAME, dwBinX2, 64);
TQ_CHECK_OFFSET(KVGETFRAME, dwSwBinY, 68);
TQ_CHECK_OFFSET(KVGETFRAME, dwBits, 72);
TQ_CHECK_OFFSET(KVGETFRAME, dwMosaic2, 76);
TQ_CHECK_OFFSET(KVGETFRAME, dwFrame, 80);
TQ_CHECK_SIZE(KVGETFRAMEEX, 96);
TQ_CHECK_OFFSET(KVGETFRAMEEX, pData, 0);
TQ_CHECK_OFFSET(KVGETFRAMEEX, dwOffsetX, 8);
TQ_CHECK_OFFSET(KVGETFRAMEEX, dwWidth, 12);
TQ_CHECK_OFFSET(KVGETFRAMEEX, dwOffsetY, 16);
TQ_CHECK_OFFSET(KVGETFRAMEEX, dwHeight, 20);
TQ_CHECK_OFFSET(KVGETFRAMEEX, dwBinX, 24);
TQ_CHECK_OFFSET(KVGETFRAMEEX, dwBinY, 28);
TQ_CHECK_OFFSET(KVGETFRAMEEX, dwFields, 32);
TQ_CHECK_OFFSET(KVGETFRAMEEX, dwBitDepth, 36);
TQ_CHECK_OFFSET(KVGETFRAMEEX, dwMosaic, 40);
TQ_CHECK_OFFSET(KVGETFRAMEEX, dwRDO, 44);
TQ_CHECK_OFFSET(KVGETFRAMEEX, dwFamilyValue, 48);
TQ_CHECK_OFFSET(KVGETFRAMEEX, dwPitch, 52);
TQ_CHECK_OFFSET(KVGETFRAMEEX, dwFirstLine, 56);
TQ_CHECK_OFFSET(KVGETFRAMEEX, dwLines, 60);
TQ_CHECK_OFFSET(KVGETFRAMEEX, dwBinX2, 64);
TQ_CHECK_OFFSET(KVGETFRAMEEX, dwSwBinY, 68);
TQ_CHECK_OFFSET(KVGETFRAMEEX, dwBits, 72);
TQ_CHECK_OFFSET(KVGETFRAMEEX, dwMosaic2, 76);
TQ_CHECK_OFFSET(KVGETFRAMEEX, dwFrame, 80);
TQ_CHECK_OFFSET(KVGETFRAMEEX, dwHorigin, 84);
TQ_CHECK_OFFSET(KVGETFRAMEEX, dwVorigin, 88);
TQ_CHECK_SIZE(KVTRIGGER, 12);
TQ_CHECK_OFFSET(KVTRIGGER, dwReserved, 0);
TQ_CHECK_OFFSET(KVTRIGGER, dwTriggerMode, 4);
TQ_CHECK_OFFSET(KVTRIGGER, wNegativeEdge, 8);
TQ_CHECK_OFFSET(KVTRIGGER, wApply, 10);
TQ_CHECK_SIZE(LUT, 4108);
TQ_CHECK_OFFSET(LUT, wVersion, 0);
TQ_CHECK_OFFSET(LUT, wSize, 2);
TQ_CHECK_OFFSET(LUT, table, 4);
TQ_CHECK_OFFSET(LUT, wFirst, 4100);
TQ_CHECK_OFFSET(LUT, wLast, 4102);
TQ_CHECK_OFFSET(LUT, dwBypass, 4104);
TQ_CHECK_SIZE(KVAVERAGE, 20);
TQ_CHECK_OFFSET(KVAVERAGE, dwMode, 0);
TQ_CHECK_OFFSET(KVAVERAGE, dwEnable, 4);
TQ_CHECK_OFFSET(KVAVERAGE, dwRestart, 8);
TQ_CHECK_OFFSET(KVAVERAGE, dwFrames, 12);
TQ_CHECK_OFFSET(KVAVERAGE, dwWeight, 16);
TQ_CHECK_SIZE(KVFILTER, 192);
TQ_CHECK_OFFSET(KVFILTER, format, 0);
TQ_CHECK_OFFSET(KVFILTER, reserved0, 4);
TQ_CHECK_OFFSET(KVFILTER, red_gain, 8);
TQ_CHECK_OFFSET(KVFILTER, green_gain, 16);
TQ_CHECK_OFFSET(KVFILTER, blue_gain, 24);
TQ_CHECK_OFFSET(KVFILTER, matrix, 32);
TQ_CHECK_OFFSET(KVFILTER, sharpness, 160);
TQ_CHECK_OFFSET(KVFILTER, gamma_y, 168);
TQ_CHECK_OFFSET(KVFILTER, gamma_c, 176);
TQ_CHECK_OFFSET(KVFILTER, bits, 184);
TQ_CHECK_OFFSET(KVFILTER, reserved1, 188);
TQ_CHECK_SIZE(KVGETBITMAP, 216);
TQ_CHECK_OFFSET(KVGETBITMAP, pData, 0);
TQ_CHECK_OFFSET(KVGETBITMAP, dwScale, 8);
TQ_CHECK_OFFSET(KVGETBITMAP, dwStride, 12);
TQ_CHECK_OFFSET(KVGETBITMAP, dwLines, 16);
TQ_CHECK_OFFSET(KVGETBITMAP, dwWidth, 20);
TQ_CHECK_OFFSET(KVGETBITMAP, dwHeight, 24);
TQ_CHECK_OFFSET(KVGETBITMAP, dwOffsetX, 28);
TQ_CHECK_OFFSET(KVGETBITMAP, dwOffsetY, 32);
TQ_CHECK_OFFSET(KVGETBITMAP, dwFrame, 36);
TQ_CHECK_OFFSET(KVGETBITMAP, dwMode, 40);
TQ_CHECK_OFFSET(KVGETBITMAP, dwFactorX, 44);
TQ_CHECK_OFFSET(KVGETBITMAP, dwFactorY, 48);
TQ_CHECK_OFFSET(KVGETBITMAP, dwBytesPerPixel, 52);
TQ_CHECK_OFFSET(KVGETBITMAP, info, 56);
TQ_CHECK_SIZE(KVGETBITMAPOPT, 16);
TQ_CHECK_OFFSET(KVGETBITMAPOPT, dwFullFrame, 0);
TQ_CHECK_OFFSET(KVGETBITMAPOPT, dwRotate, 4);
TQ_CHECK_OFFSET(KVGETBITMAPOPT, dwGrey, 8);
TQ_CHECK_OFFSET(KVGETBITMAPOPT, dwScale, 12);
TQ_CHECK_SIZE(KVSHADING, 24);
TQ_CHECK_OFFSET(KVSHADING, width, 0);
TQ_CHECK_OFFSET(KVSHADING, lines, 4);
TQ_CHECK_OFFSET(KVSHADING, offsets, 8);
TQ_CHECK_OFFSET(KVSHADING, gains, 16);
TQ_CHECK_SIZE(BADPIXEL, 80);
TQ_CHECK_OFFSET(BADPIXEL, kind, 0);
TQ_CHECK_OFFSET(BADPIXEL, x, 4);
TQ_CHECK_OFFSET(BADPIXEL, y, 8);
TQ_CHECK_OFFSET(BADPIXEL, n, 12);
TQ_CHECK_OFFSET(BADPIXEL, dx, 16);
TQ_CHECK_OFFSET(BADPIXEL, dy, 48);
TQ_CHECK_SIZE(BADPIXELSTATISTICS, 552);
TQ_CHECK_OFFSET(BADPIXELSTATISTICS, points_total, 0);
TQ_CHECK_OFFSET(BADPIXELSTATISTICS, columns_total, 4);
TQ_CHECK_OFFSET(BADPIXELSTATISTICS, spare, 8);
TQ_CHECK_OFFSET(BADPIXELSTATISTICS, clusters_total, 12);
TQ_CHECK_OFFSET(BADPIXELSTATISTICS, cluster_pixels, 16);
TQ_CHECK_OFFSET(BADPIXELSTATISTICS, record_count, 20);
TQ_CHECK_OFFSET(BADPIXELSTATISTICS, sensor, 24);
TQ_CHECK_OFFSET(BADPIXELSTATISTICS, serial, 280);
TQ_CHECK_OFFSET(BADPIXELSTATISTICS, VAB, 536);
TQ_CHECK_OFFSET(BADPIXELSTATISTICS, colour, 540);
TQ_CHECK_OFFSET(BADPIXELSTATISTICS, records, 544);

TQ_EXTERN_C_END

#endif
