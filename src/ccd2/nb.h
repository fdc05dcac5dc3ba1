// The nb driver (L814): device addresses, the register writers, the timing work area and its step
// emitters, the timing-text reader and the driver state kept in the camera context's family region.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/camera.h"
#include "core/register_writers.h"

struct _DEVICE;

// Device address space of the second-generation CCD cameras (raw block space 0xFFFF).
constexpr uint16_t kNbSpace = 0xFFFF;
constexpr uint32_t kNbAfePort = 0xFD001C; // one 40-bit AFE register write, 5 bytes little-endian
constexpr uint32_t kNbControl = 0x830000; // control byte: line level or 4-bit field value
constexpr uint32_t kNbMicroInternal = 0xFF0000;
constexpr uint32_t kNbMicroExternal = 0xFF8000;
constexpr uint32_t kNbFpgaRam8 = 0x800000;  // byte-wide FPGA RAM, bank << 16
constexpr uint32_t kNbFpgaRam18 = 0xC00000; // 18-bit FPGA RAM, bank << 16, one 32-bit word per 2 offsets
constexpr uint32_t kNbTimestamp = 0x8C000C; // 32-bit camera time stamp
constexpr uint32_t kNbBusInfo = 0xFE0001;   // low 6 bits: bus speed code
constexpr uint32_t kNbStatusAddress = 0x24; // microcontroller: 20-byte status block
constexpr uint32_t kNbStatusBytes = 20;
constexpr uint32_t kNbChunkAddress = 0x3C;   // microcontroller: chunk selector << 3
constexpr uint32_t kNbAfeBank = 6;           // FPGA RAM bank of the AFE block ring
constexpr uint32_t kNbTGBank = 8;            // FPGA RAM bank of TG steps and pattern words
constexpr uint32_t kNbPatternOffset = 0x400; // pattern word w at 0x400 + 2 w

// Control lines and the trigger field the driver drives.
constexpr int kNbLineClear = 1;   // cleared at the end of TG bring-up
constexpr int kNbLineReset = 3;   // holds the TG in reset
constexpr int kNbLineArm = 4;     // trigger modes 1 and 4 armed
constexpr int kNbLineArm2 = 5;    // cleared for trigger mode 4 and free run
constexpr int kNbLineLoad = 7;    // raised while pattern words are written
constexpr int kNbLineShutter = 8; // single shutter without an "SHT" sequence
constexpr int kNbFieldTrigger = 0;

// Upload chunking of the writers' callers.
constexpr int kNbWordsPerCall = 32; // pattern words (128 bytes)
constexpr int kNbStepsPerCall = 4;  // TG steps (64 bytes)

// Register writers: each sends one raw block and returns the transport's result unchanged.
int xAFE_Write(_DEVICE* h, const uint8_t* packet);
int xBit_Write(_DEVICE* h, int line, int value);
int xB4_Write(_DEVICE* h, int index, int value);
int xM51_Read(_DEVICE* h, uint32_t address, uint32_t length, void* buffer);
int xM51_Write(_DEVICE* h, uint32_t address, uint32_t length, const void* buffer);
int xX51_Write(_DEVICE* h, uint32_t address, uint32_t length, const void* buffer);
int xFRAM_Write(_DEVICE* h, uint32_t bank, uint32_t offset, uint32_t length, const void* buffer);
int xFR18_Write(_DEVICE* h, uint32_t bank, uint32_t offset, uint32_t length, const void* buffer);

// Fills this process's writer entries of the handle's camera. Returns 0, 20 without a context.
int nb_InstallWriters(_DEVICE* h);
// This process's writer entries of the handle's camera, or null when the handle has none.
const RegisterWriterSlots* nb_writers(_DEVICE* h);

// ---- Timing work area ----

constexpr int kNbSequences = 32;
constexpr int kNbWords = 512;
constexpr int kNbStepSlots = 129;
constexpr int kNbMaxSteps = 128;
constexpr int kNbLogEntries = 128;
constexpr int kNbAfeSlots = 16;
constexpr int kNbAfeBytes = 128;
constexpr int kNbHistory = 16;
constexpr uint32_t kNbEndWord = 0xFFFFF;
constexpr uint32_t kNbClockReset = 0x8000; // entry flag: the running count restarts
constexpr int kNbCountMask = 0xFFFFFF;     // the step time is 24 bits
constexpr int kNbTickMask = 0xFFF;         // a pattern word's tick

struct tnbSEQ {
    char name[16];
    int32_t addr; // 256 + word index / 2
    int32_t wordCount;
    int32_t ticks; // one run
};
static_assert(sizeof(tnbSEQ) == 28, "named-sequence record");

struct tnbLOG {
    double endTime; // seconds from the program start after the step
    char name[16];
    int32_t endCount;
    int32_t repeat;
    double seqTime; // seconds of one run
};
static_assert(sizeof(tnbLOG) == 40, "step log record");

struct tXMODE;

struct tnbTWORK {
    double elapsed;
    int32_t stepCount;
    int32_t count;
    int32_t afeSlot;
    int32_t stepAddr;
    int32_t historyPos;
    int32_t rdSlot;
    int32_t rdDirty;
    int32_t history[kNbHistory];
    int32_t armedTrigger;
    int32_t armedTrigger2;
    union {
        tXMODE* xmode; // nb: set by each composition, in the composing process
        double tgFreq; // kg: the TG clock of the mode being composed, Hz
    };
    int32_t seqCount;
    int32_t seqWords;
    int32_t rdSlots;
    int32_t rdSlotWords;
    int32_t rdWords;
    tnbSEQ seq[kNbSequences];
    uint32_t words[kNbWords];
    uint32_t steps[kNbStepSlots][4];
    tnbLOG log[kNbLogEntries];
    uint8_t afe[kNbAfeSlots][kNbAfeBytes];
    float frameTime[4];
    int32_t splitOn;
    int32_t splitAt;
    int32_t splitDone;
    int32_t refused; // a step beyond kNbMaxSteps was refused in this composition

    // Index of the first of records 0..seqCount-1 named exactly `name`, or -1.
    int getTS(const char* name) const;
    // Seconds of one run of `name` at the clock of `clock_hz`; 1.0 for an unknown name.
    double getT(const char* name, double clock_hz) const;
};
static_assert(offsetof(tnbTWORK, history) == 36);
static_assert(offsetof(tnbTWORK, xmode) == 112);
static_assert(offsetof(tnbTWORK, tgFreq) == 112 && sizeof(double) == sizeof(tXMODE*), "tgFreq takes xmode's place");
static_assert(offsetof(tnbTWORK, seq) == 140);
static_assert(offsetof(tnbTWORK, words) == 1036);
static_assert(offsetof(tnbTWORK, steps) == 3084);
static_assert(offsetof(tnbTWORK, log) == 5152);
static_assert(offsetof(tnbTWORK, afe) == 10272);
static_assert(offsetof(tnbTWORK, frameTime) == 12320);
static_assert(offsetof(tnbTWORK, splitOn) == 12336);
static_assert(sizeof(tnbTWORK) == 12352, "tnbTWORK layout");

// What the step emitters need besides the work area: the TG clock of the mode being composed and the
// family's step rules (the defaults are nb's).
struct NbClock {
    double hz;             // TG_Freq of the mode
    bool stepLink = false; // kg: a value word 0x6000 | i takes bits 10-17 of step i's word 2 into word 1
    uint32_t cutClear = 0; // kg: 0x800, the entry flags the step ending at the shutter position drops
};

// Step emitters. `repeat` and `flags` unsigned, `next` < 0: the following step.
int PT1(tnbTWORK* w, const NbClock& clock, uint32_t repeat, const char* name, uint32_t flags, int next, uint32_t value);
int PT(tnbTWORK* w, const NbClock& clock, uint32_t repeat, const char* name, uint32_t flags, int next, uint32_t value);
// PIV cut at the event times t1, t2, t3 (seconds from the program start).
struct NbPivTimes {
    double t1, t2, t3;
};
int PV(tnbTWORK* w, const NbClock& clock, const NbPivTimes& times, uint32_t repeat, const char* name, uint32_t flags,
       int next, uint32_t value);
// Starts a composition: no steps, count and elapsed 0, no refusal.
void nb_ClearSteps(tnbTWORK* w);

// ---- Driver state in the camera context ----

enum NbWorkArea { kNbParsed = 0, kNbUpload = 1, kNbScratch = 2 };

struct NbState {
    tnbTWORK work[3];             // parsed, upload, scratch (kg: areas 0, 1, 2)
    void* writerSlots[8];         // layout only: the entries live in each process's CameraLocal
    int64_t linkBandwidth;        // bytes per second of the streaming link (payload / 125 us)
    int32_t dwBusSpeed;           // the timing text's "dwBusSpeed"
    int32_t validated;            // 1 once the text passed nb_CheckCCDparams
    uint8_t usable[kModeRecords]; // per mode: passes the checks composition depends on
    double pivTimes[5];           // P0..P4, microseconds
    int32_t pivSelector;          // phase flags of the two-request trigger modes
    int32_t pivMode;              // 0x20: triggered requests compose the double-exposure program
};
static_assert(sizeof(NbState) % 8 == 0);

// The nb driver state lives at the start of the context's family region C.
static_assert(offsetof(_CAMERA, familyC) % alignof(NbState) == 0, "nb state alignment");
static_assert(sizeof(NbState) <= sizeof(_CAMERA::familyC), "nb state fits its region");
inline NbState* nb_state(_CAMERA* camera) {
    return reinterpret_cast<NbState*>(camera->familyC);
}

// ---- Timing text ----

constexpr int kNbErrText = 22; // malformed timing text, or no usable readout
constexpr int kNbMaxRdWords = 128;
constexpr int kNbMaxRdName = 14;

// Reset of the timing description. Returns 0.
int nb_InitCCDparams(_DEVICE* h, _CAMERA* camera);
// Reads the NUL-terminated text into the description and the parsed and upload work areas.
// Returns 0, or 22 for a malformed sequence header, bad word counts, too many sequences or words,
// or no readout sequence.
int nb_ParseCCDparams(_DEVICE* h, _CAMERA* camera, const char* text);
// Derives every mode's geometry and marks the usable modes. Returns 0.
int nb_CheckCCDparams(_DEVICE* h, _CAMERA* camera);
// Whether mode `index` can be composed: the checks of nb_CheckCCDparams, done again.
bool nb_ModeUsable(_CAMERA* camera, uint32_t index);
// The geometry and checks of nb_CheckCCDparams; `afeLayouts` refuses readout layouts other than 0, 1, 2
// (nb's AFE block has clock words for those only; kg's block does not depend on the layout).
int nb_CheckModes(_CAMERA* camera, bool afeLayouts);
// After the checks: 0 when the camera can be brought up with the text, else 11 with one log line naming the row of
// the value at fault (or its key): no active columns or a negative gap on the sensor, no mode, a mode 0 (the
// mode bring-up applies) that cannot be set, or a sensor field (Hfield x Vfield) past a field buffer. Other modes
// that cannot be set stay refused by their requests.
int nb_RefuseText(_CAMERA* camera, const char* text, bool afeLayouts);
// The refusal of a text at bring-up: one log line naming the row that gave `key` its value for `mode` (a sensor
// key's row whatever the mode; with `afePattern` >= 0 the key's row in that row of the AFE pattern table), else
// the mode and key in front of `what`. Returns 11.
int nb_RefuseKey(const char* text, int mode, const char* key, const char* what, int afePattern = -1);
// The key of the largest part of the mode's line other than its image (a right gap derived from the sensor's active
// columns is "Hactive"), or null when the image is the largest: what a line too long for its clock names.
const char* nb_LineAtFault(_CAMERA* camera, const KBMODE& mode);
// Mode 0 as bring-up requests it (exposure 0), composed on trial once the link is known: 0 when it composes, else 11
// with the log line of nb_RefuseKey naming the value at fault (the AFE pattern, or for the link `linkKey` when the
// text chose a link too slow, else the TG clock, when the readout's line end passes the 12-bit tick; the readout
// pulse offset when the request composes without it; else the TG clock).
int nb_RefuseUncomposable(_DEVICE* h, _CAMERA* camera, const char* text, const char* linkKey);

// ---- Readout splice and AFE block ----

// Index of the word that ends a readout's line: the word before its closing end word, or its very last
// word when none closes it. Only the last word counts as the closing one: a second end word before it
// ends the line itself. -1 when no word before the line end is left to time it from.
int nb_LineEndWord(const uint32_t* words, int n);
// Stretches the line end of the `n` readout words at `words` for `mode`; returns the new duration in
// ticks, or 0 (words unchanged) when nb_LineEndWord finds no line end or the stretched end passes the
// 12-bit tick field. `bandwidth` is the link's bytes per second (0: no link term).
int AdjRD(_CAMERA* camera, uint32_t* words, int n, const tXMODE* mode, int64_t bandwidth);
// The ticks a readout's line end needs for the AFE (the last toggle of its words plus the pattern's) and for the
// link (one line's bytes at `bandwidth` bytes per second; 0 without a link term); AdjRD places the larger. afe -1
// when nb_LineEndWord finds no line end.
struct NbLineEndTicks {
    int64_t afe, link;
};
NbLineEndTicks nb_LineEndTicks(_CAMERA* camera, const uint32_t* words, int n, const tXMODE* mode, int64_t bandwidth);
// What nb_RefuseUncomposable and kg's refuse once their bring-up request did not compose: one log line of
// nb_RefuseKey naming the value at fault. With the readout's line-end `ticks` past the 12-bit tick: for the AFE
// pattern, the HTO row of the request's `afePattern` row; for the link, `linkKey` (a link the text chose slower than
// the family's), else the longest part of mode 0's line other than its image, else the TG clock, `line` saying the line
// and the link ("a line of ... leaves over a link of ..."). Otherwise the readout pulse offset when
// `composesWithoutOffset` says the request composes without it, else the TG clock. Returns 11.
int nb_RefuseComposition(_CAMERA* camera, const char* text, int afePattern, const NbLineEndTicks& ticks,
                         const char* line, const char* linkKey, const std::function<bool()>& composesWithoutOffset);
// The words of the parsed readout sequence `name` (at most 15 characters read) and their count, or null.
const uint32_t* nb_ReadoutWords(_CAMERA* camera, const char* name, int* count);
// Builds the spliced readout pair of `previous` and `current` into `work`'s last two records and its
// readout cache. Returns 0, 11 when a mode names a readout the text lacks or a line end cannot be placed,
// 22 without a cache slot.
int CopyRD(_CAMERA* camera, const tXMODE* previous, const tXMODE* current, tnbTWORK* work);
// The readout pair spliced into `work`'s cache: the readouts named `previous` and `current` (copies of the
// parsed records), each line end stretched by `adjust(state, words, n, which)` (which: 1 the previous, 0
// the current; it answers the new tick count, or 0 to refuse). Returns 0, 11 or 22 as CopyRD.
using NbLineEnd = int (*)(void* state, uint32_t* words, int n, int which);
int nb_SpliceReadouts(_CAMERA* camera, const char* previous, const char* current, tnbTWORK* work, NbLineEnd adjust,
                      void* state);

// The AFE register block of `mode` into the next slot of `work`'s ring; returns the slot, or -1 for a
// readout layout other than 0, 1 and 2 (nothing stored).
int nb_LoadAR(_CAMERA* camera, const tXMODE* mode, tnbTWORK* work, uint32_t tag);
// The substrate voltage code of an AFE block: kVsub x Vsub rounded, 255 when out of range or NaN.
uint32_t nb_VsubCode(double kvsub, double vsub);

// ---- Composition ----

// Composes the program of `current` (after `previous`) in `work`; `build` also splices into the
// upload cache and takes an AFE block. Returns 0, or 11 when the program cannot be composed (a mode
// the checks refused, a filler count past 24 bits, more than 128 steps).
int SetMode2Device(_DEVICE* h, _CAMERA* camera, tXMODE* previous, tXMODE* current, tnbTWORK* work, int build);
int SetMode2Device_Trig(_DEVICE* h, _CAMERA* camera, tXMODE* previous, tXMODE* current, tnbTWORK* work, int build);
int SetMode2Device_PIV(_DEVICE* h, _CAMERA* camera, tXMODE* previous, tXMODE* current, tnbTWORK* work, int build);

// Walks the runs of steps `last` down to `first` (`first` less `rpOffs`) against the exposure `e`: the
// time of the runs that end before it, and how many runs end at or after it.
struct NbWalk {
    double before;
    int64_t after;
};
NbWalk nb_WalkRuns(const tnbTWORK* w, int first, int last, double e, double rpOffs);

// Request fields as the nb driver uses them.
constexpr int kNbPiv0 = 0, kNbPiv1 = 1, kNbPiv2 = 2, kNbPiv3 = 3, kNbPiv4 = 4; // dNbTiming: P0..P4, seconds
constexpr int kNbPivT4 = 5;                                                    // dNbTiming: end of the first exposure

// ---- Mode requests, upload, bring-up ----

// Driver settings besides the work areas (in NbState): see nb_InitHardware.
int nb_SetMode(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us, uint32_t mode, KVMODE* descriptor, uint32_t x,
               uint32_t y, uint32_t width, uint32_t height);
int kv_SetMode1(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us, uint32_t mode, KVMODE* descriptor, uint32_t x,
                uint32_t y, uint32_t width, uint32_t height);
// The request for `mode` from the camera's words and settings, as kv_SetMode1 builds it.
void nb_BuildRequest(_CAMERA* camera, tXMODE& request, uint32_t exposure_us, uint32_t mode, uint32_t x, uint32_t y,
                     uint32_t width, uint32_t height);
int nb_LoadTG(_DEVICE* h, _CAMERA* camera);
int nb_InitHardware(_DEVICE* h, _CAMERA* camera, char* text);
int nb_InitTG(_DEVICE* h, _CAMERA* camera, const char* text);
// The streaming chunk selector from the bus information's speed code (low 6 bits).
int32_t nb_ChunkFromBusCode(uint32_t code);
