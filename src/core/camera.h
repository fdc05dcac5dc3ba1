// _CAMERA: the camera context, one block in a POSIX shared-memory object per camera, mapped by
// every process that opens the camera. Pointer and HANDLE slots keep the layout only: a process
// never uses a pointer another process stored; its own objects live in its CameraLocal record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/kbmode.h"
#include "platform/platform.h"
#include "tqcam/kv.h"

constexpr size_t kCameraContextSize = 408464;
constexpr size_t kSalHandlersOffset = 408208;
constexpr int kFamilyTableSlots = 74;
constexpr int kModeRecords = 64;

// Model family numbers.
constexpr int32_t kFamilyKV = 0;
constexpr int32_t kFamilyKB = 1; // kb, kl and nb
constexpr int32_t kFamilyKF = 2;
constexpr int32_t kFamilyKH = 3;
constexpr int32_t kFamilyKD = 5;

// The sensor abstraction layer's handler slots at the very end of the context.
struct SAL_HandlersBlock {
    void* handlers[31];
    int32_t handlers_set;
    int32_t packing;
};

struct _CAMERA {
    int32_t ownerPID;     // 0: no owner
    uint32_t dwModelCode; // four ASCII characters, the first in the lowest byte
    int32_t iModelFamily;
    uint32_t dwSerial;
    uint8_t familyA[1024];

    void* pTransferBuffer;   // published by the transport's AcquireFirstImage / AcquireImage
    int32_t m_maxBytes;      // packet size
    int32_t m_maxBufferSize; // transfer size
    int32_t bHardwareInitialised;
    HANDLE hContextMutex_slot;
    uint32_t dwAcquireCount; // feeds traces only
    int32_t bAcquisitionRunning;
    int32_t iWorkerStartStatus;
    HANDLE hWorkerThread_slot;
    // Bus-speed measurement.
    int32_t bBusSpeedRunning;
    int32_t iBusSpeedStartStatus;
    HANDLE hBusSpeedThread_slot;
    int32_t iBusSpeed;         // link speed setting, Mbit/s
    int32_t iMeasuredBusSpeed; // Mbit/s, written by the bus-speed thread
    int32_t iBusErrors;
    uint8_t busSpeedReserved[36];
    HANDLE hFieldRingMutex_slot;
    void* pCurrentFrame_slot;
    int32_t bLinearLayout;

    // Mode, gain and frame-rate state of the kv interface.
    uint32_t dwModeIndex;   // last mode index given to SetMode
    uint32_t dwExposure;    // last exposure given to SetMode, microseconds
    uint32_t dwRegion[4];   // last offset X, offset Y, width, height given to SetMode
    int32_t iGainCode;      // analog-front-end gain code
    double dGainValue;      // gain in dB, added to the mode's default gain by the next request
    float modeTiming[4];    // current mode; [3] is the frame period in seconds
    float modeTimingMax[4]; // slowest setting; [3] is the longest frame period
    float fFrameRateLimit;  // frames per second
    // Trigger and flash, copied into the next mode request.
    int32_t iTriggerMode; // 0, 1, 3 or 4
    int32_t iTriggerFlag; // bit 0x10 of the mode word, as 0 or 1
    int32_t iNegativeEdge;
    int32_t iFlashMode;
    // Field ring: the worker fills records and advances the write index, the consumer takes them.
    uint32_t dwRingSize;
    uint32_t dwRingWrite;
    uint32_t dwRingRead;
    uint8_t fieldCopy[1280]; // the field last taken
    int32_t iFrameType;      // never written: 0
    KVAVERAGE averaging;
    int32_t bDataPacking;
    uint32_t dwBlackLevel; // black level of the last merge
    uint8_t familyB[2684];

    // Sensor geometry from the timing text.
    int32_t Htotal, Vtotal, Fields, Mosaic, Hrecord, Vrecord, Horigin, Vorigin, Hfield, Hactive, Vactive, MinGap, NCR,
        BPL_Xoff, BPL_Yoff;
    KVFILTER filter;
    int32_t iBitmapFormat; // 0 BGRA, 1 BGR, 2 planar
    // Flash geometry, filled by the transport's DetectEEPROMsize; flash size 0 = not detected.
    int32_t flashSize, flashEraseBlock, flashSub1Size, flashSub2Size, flashSub3Start, flashSub3Size, factoryInfoAddress;
    uint32_t ceBlack, ceWhite;
    HANDLE hStatusThread_slot;
    int32_t bStatusRunning;
    HANDLE hStatusWake_slot;
    BADPIXELSTATISTICS badPixels; // its records pointer is process-local
    int32_t bHostCopy;            // config.ini "ife"
    int32_t bActiveArea;
    void* ftbl_slot[kFamilyTableSlots];
    int32_t iChunk;
    uint32_t dwFrameLock; // bit 2: the frame-buffer spin lock
    int32_t iModeBankStart;
    KBMODE modes[kModeRecords];
    HANDLE hSetModeComplete_slot;
    uint8_t familyC[320000];

    int32_t iOpenHandles; // open device handles of the camera in all processes
    int32_t bProfileApplied;
    int32_t iPPTB, iPPTBInitial;
    HANDLE hModeMutex_slot;
    int32_t bDoBPC;
    int32_t bDoCCCD;
    int32_t bSimulation;
    int32_t bAltModeBank;
    int32_t iWorkerResult;
    double defaultMatrix[3][3];
    double defaultWB[3];
    uint8_t tqSetup[32768]; // TQ_DEVICE_SETUP
    void* kdCalibration_slot[2];
    int32_t bTimingText;
    uint8_t familyD[9596];

    SAL_HandlersBlock sal;
};

static_assert(sizeof(_CAMERA) == kCameraContextSize, "_CAMERA layout");
static_assert(offsetof(_CAMERA, sal) == kSalHandlersOffset, "SAL handlers end the context");
