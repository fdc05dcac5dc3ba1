// _CAMERA: the camera context, one block in a POSIX shared-memory object per camera, mapped by
// every process that opens the camera. Pointer and HANDLE slots keep the layout only: a process
// never uses a pointer another process stored; its own objects live in its CameraLocal record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "records/family.h"
#include "records/kbmode.h"
#include "records/kvprogram.h"
#include "records/txmode.h"
#include "platform/platform.h"
#include "tqcam/kv.h"

constexpr size_t kCameraContextSize = 408464;
constexpr size_t kSalHandlersOffset = 408208;
constexpr int kFamilyTableSlots = 74;
constexpr int kModeRecords = 64;

// The sensor abstraction layer's handler slots at the very end of the context.
struct SAL_HandlersBlock {
    void* handlers[31];
    int32_t handlers_set; // atomic: set by the camera's first open, read without the state lock
    int32_t packing;
};

// Timing-text tables of the CCD families (kb parse state).
constexpr int kTGWordBuffer = 640;  // words the reader keeps
constexpr int kTGWordRam = 512;     // words the camera's TG word RAM holds
constexpr int kNamedSequences = 32; // named-sequence table entries
constexpr int kAfeRows = 32;        // rows of each AFE table

// A named sequence of TG words; start counts word pairs from TG word RAM address 256.
struct KBSEQ {
    char name[16];
    int32_t start;
    int32_t words;
    int32_t ticks;
};
// AFE horizontal timing row.
struct KBHST {
    int32_t H1LOC[3], H2LOC[3], HLLOC[3], RGLOC[3]; // position, negative edge, polarity
    int32_t SHLOC[3];                               // SHD, SHP, SHPW
    int32_t HDS[6];                                 // drive strengths of H1, H2, H3, H4, HL, RG
    int32_t HS[2];                                  // HS[0]: 1 = 49.152 MHz horizontal clock
};
// AFE horizontal blanking pattern row.
struct KBAPAT {
    int32_t HTO[6], HTE[6]; // toggles of odd and even lines
    int32_t CT[3];          // optical-black clamp toggles
    int32_t PT[2];          // PBLK toggles
};
// AFE field row.
struct KBAFLD {
    int32_t SCP[9];   // sequence change positions
    int32_t SEL[9];   // pattern selectors
    int32_t PBM[6];   // PBLK mask start and end, 1 to 3
    int32_t HSyn0[2]; // sync position for Hshift 0 and binning 1
};

// kb cooling state. The status thread's Cooler step and callers' threads use it without a lock: every
// access goes through std::atomic_ref (relaxed), each value written whole.
struct alignas(8) tCOOLING {
    int32_t coolingOn;
    float setPoint;        // wanted sensor temperature, degrees C
    double minSetPoint;    // lowest accepted set point; never written, so 0
    double Thousing;       // degrees C
    double Tchip;          // estimated sensor temperature, degrees C
    double Tdiff;          // estimated Thousing - Tchip
    uint32_t peltierDrive; // last drive value the camera took
    uint32_t coolerTime;   // timeGetTime() of the last control step
    int32_t tableRefused;  // the drive table was refused (logged once per bring-up)
    int32_t reserved;
};
static_assert(sizeof(tCOOLING) == 56, "tCOOLING layout");

// kl cooler tuning and the last kl status block, used without a lock like tCOOLING.
constexpr int kPidWords = 22; // camera side 0 to 10, cooler side 11 to 21
constexpr int kKlTemperatures = 8;
constexpr int kKlStatusWords = 10;
struct alignas(8) tTUNING {
    uint16_t pid[kPidWords];
    uint16_t status[kKlStatusWords]; // last kl status block read whole, 16-bit little-endian words
    double offsets[kKlTemperatures]; // degrees C, offset k belongs to temperature k
    int32_t loaded;                  // the PID words and offsets hold a tuning (file or defaults)
    int32_t readStatus;              // status of the last kl status read; nonzero: no temperatures
};
static_assert(sizeof(tTUNING) == 136, "tTUNING layout");

struct _CAMERA {
    int32_t ownerPID;     // 0: no owner
    uint32_t dwModelCode; // four ASCII characters, the first in the lowest byte
    int32_t iModelFamily;
    uint32_t dwSerial;
    // Sensor-wide keys of the timing text (the shared geometry follows further down).
    char Sensor[16];
    char MosaicName[16];     // the text of the Mosaic key
    int32_t Vfield;          // lines per field, the largest over all modes: the column height of bad-pixel lists
    int32_t AFE;             // AFE type, 9970 or 29970
    int32_t GainCnt;         // highest gain column, 0 to 3
    int32_t dwIsoChunkSel;   // chunk selector base; 8 x the base once a text is parsed
    int32_t Frequency;       // sensor clock, Hz
    int32_t VactvStart;      // first active line
    double MinVsub, MaxVsub; // volts
    double MinGain, MaxGain; // dB
    double tHousingMax;      // housing temperature limit, degrees C
    double kVsub;            // Vsub volts to DAC code
    double CTM;              // seconds per timer count
    int32_t ModeCnt;         // column base while a text is read, then the mode count
    // kb device state.
    uint8_t StatusBlock[20]; // last read of the status block (12 bytes kb, 20 kl)
    int32_t bModeChanged;    // the next LoadTG restarts the timing generator
    uint32_t GPIOMode[4];    // GPIO function per line, [0] is line 1
    uint32_t dwGainColumn;   // 0 to GainCnt
    int32_t iGainOffsetB;    // channel-B gain offset (extension 1002)
    uint32_t dwOutBits;      // output bit depth: 0, 8, 10, 12 or 14
    int32_t iHeaderSize;     // packet header bytes
    int32_t iPayload;        // payload bytes per chunk
    int32_t bEdgeRepair;
    int32_t bAfeTrack;
    int32_t bFlashProfile_slot; // layout only: bTimingText tells whether the camera's flash holds its files
    int32_t HScnt;              // AFE row selectors; APatCnt and AFldCnt become counts after a parse
    double dTimestampOffset;    // host seconds minus camera seconds
    // Temperature and cooling constants.
    double TADJ_H, TADJ_C, TADJ_N, TADJ_K, TADJ_T, TADJ_G;
    double PTD000, PTD255; // chip temperature at status 0 and 255
    double PTBL_V[6], PTBL_T[6];
    // AFE scalars.
    uint32_t HCLKMODE, HBLKMASK, HL_HBLKE;
    int32_t PX0pos, LVDel, DOutPhase[3];
    int32_t APatCnt, AFldCnt;
    int32_t nSeq;     // named sequences
    int32_t nTGWords; // TG word buffer write position
    tCOOLING cooling; // kb cooling control
    tTUNING tuning;   // kl cooler tuning and temperatures
    uint8_t familyA[616 - sizeof(tCOOLING) - sizeof(tTUNING)];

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
    int32_t iGainCode;      // analog-front-end gain code (gain_code)
    double dGainValue;      // gain in dB, added to the mode's default gain by the next request (gain_value)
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
    uint8_t familyB[2672];
    // kv-family timing values of the sensor line: dummy and black columns.
    int32_t Hdummy, HblackLeft, HblackRight;

    // Sensor geometry from the timing text.
    int32_t Htotal, Vtotal, Fields, Mosaic, Hrecord, Vrecord, Horigin, Vorigin, Hfield, Hactive, Vactive, MinGap, NCR,
        BPL_Xoff, BPL_Yoff;
    KVFILTER filter;
    int32_t iBitmapFormat; // 0 BGRA, 1 BGR, 2 planar
    // Flash geometry, filled by the transport's DetectEEPROMsize; flash size 0 = not detected.
    int32_t flashSize, flashEraseBlock, flashSub1Size, flashSub2Size, flashSub3Start, flashSub3Size, factoryInfoAddress;
    uint32_t ceBlack, ceWhite;
    HANDLE hStatusThread_slot;
    int32_t bStatusRunning; // atomic (status_running): the status thread, its start and its stop write it unlocked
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
    // Timing-generator words, named sequences and AFE tables of the timing text.
    uint32_t TGWords[kTGWordBuffer];
    KBSEQ Seq[kNamedSequences];
    KBHST HST[kAfeRows];
    KBAPAT APAT[kAfeRows];
    KBAFLD AFLD[kAfeRows];
    // kb mode engine. The pending requests themselves are heap nodes of the owner process (its
    // CameraLocal); what every process may read is the ring of applied requests.
    tXMODE XModeRing[kXModeRingSlots];
    tXMODE XModeCurrent, XModePrevious; // last requests pushed to a SAL sensor
    tTWORK twPreview;                   // composition of SetMode (nothing uploaded)
    tTWORK twLoad;                      // composition and upload bookkeeping of LoadTG
    uint32_t nXModes;                   // pending requests
    uint32_t iXModeRing;                // next ring slot
    // Trigger words and step options of the next request.
    uint32_t dwTrigPhase, dwTrigRepeat, dwTrigTag;
    uint32_t bSkipOldReadout, bArm, dwStepFlagsNew, dwStepFlagsOld;
    uint32_t bFlushQueue;     // the next SetMode empties the list first
    uint32_t bAppendRequest;  // SetMode appends even to a non-empty list
    int32_t iSetMode;         // sequence number of the next request
    uint32_t lastSetMode;     // requests queued and not yet uploaded
    uint32_t dwLoadTGTimeout; // time-outs on the mode mutex
    uint32_t bSequence;       // nonzero: no program is uploaded
    uint32_t modeEngineReserved;
    // kb packet stream: the packets per transfer of the running acquisition and the unpack state,
    // touched by the worker alone.
    int32_t iPPTBInUse;
    int32_t iLastPacket; // index of the packet unpacked last; -16 at the start
    int32_t iCarried;    // bytes of an incomplete group carried to the next packet, 0 to 27
    uint8_t carriedBytes[36];
    tKVPROGRAM kv; // kv family: composed program, mode blocks, step-RAM halves
    uint8_t familyC[64192 - sizeof(tKVPROGRAM)];

    int32_t iOpenHandles; // open device handles of the camera in all processes
    int32_t bProfileApplied;
    int32_t iPPTB, iPPTBInitial;
    HANDLE hModeMutex_slot;
    int32_t bDoBPC;
    int32_t bDoCCCD;
    int32_t bSimulation; // atomic (simulated_camera): every open of the camera sets it, the status thread's too
    int32_t bAltModeBank;
    int32_t iWorkerResult;
    double defaultMatrix[3][3];
    double defaultWB[3];
    uint8_t tqSetup[32768]; // TQ_DEVICE_SETUP
    void* kdCalibration_slot[2];
    // Set once the family initialised the camera from its timing text: the camera keeps its profile and
    // bad-pixel list on its flash volume, which kvApplyCameraProfile reads.
    int32_t bTimingText;
    // Values of a kv-family camera profile (kvParseProfile).
    int32_t iGainOffset;
    int32_t iDefGain;
    float TCa, TCb, THa, THb; // temperature-conversion coefficients
    float VSUB;               // substrate voltage
    uint8_t familyD[9568];

    SAL_HandlersBlock sal;
};

static_assert(sizeof(_CAMERA) == kCameraContextSize, "_CAMERA layout");
static_assert(offsetof(_CAMERA, sal) == kSalHandlersOffset, "SAL handlers end the context");
// The family regions keep their places: the shared fields around them do not move.
static_assert(offsetof(_CAMERA, pTransferBuffer) == 1040, "familyA region");
static_assert(offsetof(_CAMERA, Htotal) == 5276, "familyB region");
static_assert(offsetof(_CAMERA, iOpenHandles) == 365680, "familyC region");
static_assert(offsetof(_CAMERA, kv) % 8 == 0, "kv program alignment");
static_assert(offsetof(_CAMERA, XModeRing) % alignof(tXMODE) == 0, "mode ring alignment");
static_assert(offsetof(_CAMERA, cooling) % 8 == 0 && offsetof(_CAMERA, tuning) % 8 == 0, "cooling records alignment");

static_assert(offsetof(_CAMERA, dGainValue) % alignof(double) == 0, "the gain value is read and written whole");

// The gain the kv gain calls store: a caller's thread writes it while a mode request of another thread (under the
// mode mutex) adds it to its mode's default gain, and the gain reads take no lock, so each value is read and
// written whole.
inline double gain_value(const _CAMERA* camera) {
    return std::atomic_ref(const_cast<double&>(camera->dGainValue)).load(std::memory_order_relaxed);
}
inline void set_gain_value(_CAMERA* camera, double gain_db) {
    std::atomic_ref(camera->dGainValue).store(gain_db, std::memory_order_relaxed);
}
inline int32_t gain_code(const _CAMERA* camera) {
    return std::atomic_ref(const_cast<int32_t&>(camera->iGainCode)).load(std::memory_order_relaxed);
}
inline void set_gain_code(_CAMERA* camera, int32_t code) {
    std::atomic_ref(camera->iGainCode).store(code, std::memory_order_relaxed);
}

// Whether the camera's status thread runs. The thread sets the flag as it begins and clears it as it ends, and its
// start and stop (StartCameraStatus, on any thread) write it, none of them holding the state lock that a mode request
// holds as it reads the flag (a stop lets go of it to wait for the thread): so it is read and written whole.
inline bool status_running(const _CAMERA* camera) {
    return std::atomic_ref(const_cast<int32_t&>(camera->bStatusRunning)).load() != 0;
}

// The camera came through a simulated transport. Every open of the camera sets the flag under the enumeration lock
// alone (the status thread opens a handle of its own at each start), while a hardware initialisation on another handle
// reads it under the state lock: so it too is read and written whole.
inline bool simulated_camera(const _CAMERA* camera) {
    return std::atomic_ref(const_cast<int32_t&>(camera->bSimulation)).load(std::memory_order_relaxed) != 0;
}
inline void set_simulated_camera(_CAMERA* camera) {
    std::atomic_ref(camera->bSimulation).store(1, std::memory_order_relaxed);
}

// The switch to a mode's companion record (its 8-bit readout): a format change sets it while the image road of
// another thread reads the mode it describes, so it too is read and written whole.
inline bool alt_mode_bank(const _CAMERA* camera) {
    return std::atomic_ref(const_cast<int32_t&>(camera->bAltModeBank)).load(std::memory_order_relaxed) != 0;
}
inline void set_alt_mode_bank(_CAMERA* camera, bool on) {
    std::atomic_ref(camera->bAltModeBank).store(on ? 1 : 0, std::memory_order_relaxed);
}
