// The kv family (KV82): its operations, device registers and the TG RAM layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records/kvprogram.h"
#include "tqcam/kv.h"

struct _DEVICE;
struct _CAMERA;
struct tFLW;
struct FLD;
namespace raw {
struct tKvTiming;
}

// Word registers of the kv camera.
constexpr uint32_t kKvControl = 0x48C0;   // 1 holds the TG in reset; after a reload the trigger setup
constexpr uint32_t kKvAfeWrite = 0x48C4;  // bits 7-0 AFE register, bits 31-8 its value
constexpr uint32_t kKvSubstrate = 0x4880; // substrate-voltage code 0..255
constexpr uint32_t kKvLED = 0x48CC;
constexpr uint32_t kKvResetCamera = 0x48FC; // 0 resets the camera
constexpr uint32_t kKvControlReset = 1;
constexpr uint32_t kKvSoftwareTrigger = 0x40; // control-word bit
constexpr uint32_t kKvExtension1007 = 0xCD0000;
constexpr uint16_t kKvRawSpace = 0xFFFF;

// TG RAM, addressed in 16-bit units.
constexpr uint32_t kKvStepRam = 0x5000;    // step s at + 8 x s
constexpr uint32_t kKvPatternRam = 0x5400; // pattern word w at + 2 x w
constexpr uint32_t kKvHeaderLower = 0x5808;
constexpr uint32_t kKvHeaderUpper = 0x5908;
constexpr int kKvPatternWords = 512;
constexpr uint32_t kKvPatternBase = 256; // TG address of the first pattern-word pair
constexpr double kKvTickHz = 24576000.0;

// Packet geometry of the kv stream.
constexpr uint32_t kKvPacketStride = 4640;
constexpr uint32_t kKvPacketHeader = 32;
constexpr uint32_t kKvPixelBits = 12;

constexpr int kKvModes = 10;
constexpr int kKvBadHeaderRow = -2; // kv_LoadHS: a '/' row with fewer than two fields

// The family table.
int kv_InitFtbl(_DEVICE* h, _CAMERA* camera);

// Timing text (kv_timing.cpp).
int GetParam(char* row, uint32_t* out);
int Get4char(char* row, void* out);
int kv_ParseLine(_CAMERA* camera, char* row);
int kv_ParseCCDparams(_DEVICE* h, _CAMERA* camera, char* text);
// The row of `text` that gave the '-' key its value (the last one whose value reads), its text cut to `size` - 1
// characters in `row`: its number as an editor counts lines, or 0 when no row gives one.
int kv_key_row(const char* text, const char* key, char* row, size_t size);
// The '/' row that opens the sequence `name` (the first of that name), as kv_key_row answers.
int kv_sequence_row(const char* text, const char* name, char* row, size_t size);

// The check of a text the reader and the pattern load took (kv_check.cpp): every value held to what the ten modes,
// their frames and bitmaps and the timing generator can carry, and every mode whose sequences the text has composed
// on trial. 0, or 11 with one log line naming the row (or the key or mode) at fault.
int kv_CheckCCDparams(_CAMERA* camera, const char* text);

// Bring-up and device operations (kv_init.cpp).
void KV_WRITE_AFE(_DEVICE* h, uint32_t word);
void KV_SET_VSUB(_DEVICE* h, float volts);
uint32_t kv_vsub_code(double volts);
void kv_afeInit(_DEVICE* h);
int kv_InitHardware(_DEVICE* h, _CAMERA* camera, char* text);
int kv_ResetHardware(_DEVICE* h, _CAMERA* camera);
int kv_afeSetGain(_DEVICE* h, _CAMERA* camera, uint32_t code);
int kv_afeGainInfo(_DEVICE* h, _CAMERA* camera, float* min_gain, float* max_gain, uint32_t* steps, uint32_t* current);
int kv_SetDefGain(_DEVICE* h, _CAMERA* camera);
int kv_SetLED(_DEVICE* h, _CAMERA* camera, uint32_t value, LED mode);
int kv_PingTrigger(_DEVICE* h, _CAMERA* camera);
int kv_ResetCamera(_DEVICE* h, _CAMERA* camera);
int kv_SetExtention(_DEVICE* h, _CAMERA* camera, uint32_t code, uint32_t value);
int kv_GetExtention(_DEVICE* h, _CAMERA* camera, uint32_t code, uint32_t* value);
int kv_CreateProfile(_DEVICE* h, _CAMERA* camera, char* text);
// The kv family's exported camera-status entry: the device core runs the status thread, so it does nothing.
extern "C" TQ_API int kv_StartCameraStatus(_DEVICE* h, _CAMERA* camera, int flag);

// Modes and the timing program (kv_program.cpp).
int kv_GetModeDescriptor(_DEVICE* h, _CAMERA* camera, uint32_t mode, KVMODE* out);
// The camera's timing values a kv frame's lines follow from.
struct KvLineTiming {
    int32_t Vtotal, Vorigin, Vrecord, Fields;
};
KvLineTiming kv_line_timing(const _CAMERA& camera);
// Lines of each field of a request for a region `roi_height` lines high read in `fields` fields with vertical
// binning `bin_y`, on the camera's timing: the region's lines and the lines ahead of the recorded ones in pairs, at
// least 32 and at most the field's share of the frame; 0 for a timing or a request no mode has.
uint32_t kv_field_lines(const KvLineTiming& timing, uint32_t roi_height, uint32_t fields, uint32_t bin_y);
// The line length and line count of the frames the kv camera of this timing text gives for the request a raw-data
// snapshot's header describes, when the header carries that camera's timing values; false otherwise.
bool kv_timing_frame_lines(const char* timing_file, int resource, const raw::tKvTiming& timing, uint32_t& line_length,
                           uint32_t& lines);
int kv_GetModeSkipping(_DEVICE* h, _CAMERA* camera, uint32_t mode, uint32_t* skip_x, uint32_t* skip_y, int* differs);
// The words of a mode block that follow from the mode and the camera's timing (its region already in the block).
void kv_fill_block(const _CAMERA& camera, const KVMODE& mode_descriptor, uint32_t mode, uint32_t exposure_us,
                   tKVBLOCK& block);
int kv_SetMode(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us, uint32_t mode, KVMODE* desc, uint32_t roiX,
               uint32_t roiY, uint32_t roiWidth, uint32_t roiHeight);

// TG RAM upload (kv_loadtg.cpp).
int kv_LoadHS(_DEVICE* h, _CAMERA* camera, const char* text);
int kv_LoadTG(_DEVICE* h, _CAMERA* camera);

namespace kv {

// What the pattern load did: the sequence count (or kKvBadHeaderRow) and a status, 0 when the whole text
// went into the camera, 23 for a text the RAM cannot hold, 12 without a block write, or the write's own.
struct PatternLoad {
    int sequences;
    int status;
};
PatternLoad load_patterns(_DEVICE* h, _CAMERA* camera, const char* text);

// One composition, built apart from the camera context so that a refused request changes nothing there.
struct Work {
    const _CAMERA* camera; // the named-sequence table
    uint32_t steps[kKvStepSlots][4];
    tKVSTEPINFO info[kKvStepSlots];
    bool jumps[kKvStepSlots]; // the step's successor is not the step after it
    bool refused;             // a step past one half, a count past its bits or a sequence without ticks
};
// Writes one step (nothing for 0 repeats); answers the index of the step written, or the unchanged index.
int PT(Work& w, int& index, int& count, uint32_t repeats, const char* name, uint32_t flags, int next, int loop);

// A composed program with its timing.
struct Composed {
    Work work;
    uint32_t nSteps;
    uint32_t firstStep[4];
    float timing[4]; // Tail[0], Tail[1], Cycle[0], Cycle[1], seconds
    bool triggered;
    const char* why; // a refusal's reason
};
// Composes the program of a mode block: 0, or 11 with the reason logged.
int compose(const _CAMERA* camera, const tKVBLOCK& block, int fields, int readout, int binY, Composed& out);
// The same without the log line: 0, or 11 with the reason in out.why.
int compose_quietly(const _CAMERA* camera, const tKVBLOCK& block, int fields, int readout, int binY, Composed& out);
// The first sequence that the program of a mode of readout scheme `readout` and readout binning `K` (1 to 4) runs and
// the camera's table lacks, or holds without ticks; null when it has them all. *every_mode (when given) tells whether
// every mode's program runs it.
const char* missing_sequence(const _CAMERA* camera, int readout, int K, bool* every_mode);
// Every sequence name some mode's program runs, each once.
extern const char* const kProgramSequences[17];
// Composes the program of mode block 1 - iNewHalf into the context: 0 or 11 (nothing changed).
int SetMode2Device(_DEVICE* h, _CAMERA* camera, int fields, int readout, int binY);

} // namespace kv
