// The kb mode engine inside the driver: request list, request builder, timing-generator program
// composition, exposure placement and AFE blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records/txmode.h"
#include "platform/platform.h"

struct _DEVICE;
struct _CAMERA;

// Step flag bits of the camera's step RAM (word 2, bits 8 and up).
constexpr uint32_t kStepCountReset = 0x8000;
constexpr uint32_t kStepUserFlag = 0x800; // the GPIO-selected step-flag word
constexpr uint32_t kStepChargeTransfer = 0xC400;
constexpr uint32_t kStepBlackLines = 0x21000;   // black lines of a frame that is sent
constexpr uint32_t kStepActiveLines = 0x31000;  // active lines of a frame that is sent
constexpr uint32_t kStepProgramEnd = 0x20000;   // value word of a program's last step
constexpr uint32_t kStepMaxEndCount = 0xFFFFFF; // words 0 and 1 hold 24 bits of a step's end count

// Trigger phases of a request.
constexpr uint32_t kPhaseFreeRun = 0;
constexpr uint32_t kPhaseTriggered = 1;
constexpr uint32_t kPhaseArmed = 3;

constexpr int kMaxFields = 3; // a frame of more fields never completes

// The request list. `head` is the caller's list head; the count lives in the camera context.
tXMODE* xmInsR(_CAMERA* camera, tXMODE** head);
tXMODE* xmInsL(_CAMERA* camera, tXMODE** head);
tXMODE* xmRem(_CAMERA* camera, tXMODE** head);
// Allocation of request nodes (zeroed); nullptr restores calloc. Nodes are released with free().
using XModeAllocator = void* (*)(size_t count, size_t size);
void xm_set_allocator(XModeAllocator allocator);

// AFE.
void kb_setGain(_CAMERA* camera, double gain_db, uint32_t* vga_a, uint32_t* vga_b, uint32_t* pga);
int kb_AFE_Write(_DEVICE* h, _CAMERA* camera, uint64_t packet);

// The mode mutex of the camera context for one operation: taken within the time-out on the
// platform clock, released on every path. A time-out is counted in dwLoadTGTimeout and traced.
class ModeLock {
  public:
    ModeLock(_DEVICE* h, _CAMERA* camera, uint32_t timeout_ms, const char* timeout_trace, int gate);
    ~ModeLock();
    ModeLock(const ModeLock&) = delete;
    ModeLock& operator=(const ModeLock&) = delete;
    bool held() const { return status_ == 0; }
    int status() const { return status_; } // 0, 10 on time-out, 52 without a mode mutex

  private:
    HANDLE mutex_ = nullptr;
    int status_ = 0;
};

namespace kb {

// The request builder: validates, queues and previews one request. Every caller holds the mode
// mutex. `queued` (when given) receives a copy of the request queued.
int SetMode(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us, uint32_t mode, uint32_t x, uint32_t y, uint32_t width,
            uint32_t height, tXMODE* queued = nullptr);
// 0 when a request for the mode can be composed, else 11 (with a log line naming the reason).
int check_request(const _CAMERA* camera, uint32_t mode, uint32_t height);
// 0, or 11 (with a log line) for an exposure above kKbMaxExposureUs. The kb, kv and nb mode requests check it
// before they store anything.
int check_exposure(uint32_t exposure_us);
// 0, or 11 for a region that does not lie inside the mode or whose size does not fit the 16-bit words the
// fields report it in (a width or height of 0 asks for the whole mode, at offset 0).
int check_region(const _CAMERA* camera, uint32_t mode, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

// Composition.
// Why a composition that set tw.bOverflow was refused, for a log line.
const char* overflow_reason(const tTWORK& tw);
int getTS(const tTWORK& tw, const char* name);
int PT1(tTWORK& tw, int64_t repeats, const char* name, uint32_t flags, int next, uint32_t value);
int PT(tTWORK& tw, int64_t repeats, const char* name, uint32_t flags, int next, uint32_t value);
int SetMode2Device(_DEVICE* h, _CAMERA* camera, tXMODE* old_request, tXMODE* new_request, tTWORK& tw, int upload);

// The AFE block of a request into the next AfeRing slot; answers the slot.
int LoadAR(_CAMERA* camera, const tXMODE* request, tTWORK& tw, int32_t skip);

// What the composition passes between its two passes and the exposure placement.
struct Composition {
    // Counts of the old-frame readout and of the three field blocks (RP2, RP1, RP0).
    int64_t X1 = 0, X2 = 0, Y1 = 1;
    int64_t Z1[3] = {0, 0, 0}, Z2[3] = {0, 0, 0}, W[3] = {1, 1, 1};
    int64_t hOld = 1, hNew = 1; // shutter positions
    bool afe_change = false;
    int64_t NB = 0;             // lines read per field of the new request
    int64_t Lold = 0, Lnew = 0; // lines per transfer buffer
    // Step indices noted during a pass (the last run of the frame loop where there are two).
    int o2 = 0, oData = 0, oEnd = 0, s3 = 0, s2 = 0, r1 = 0, s1 = 0, h10 = 0, h1 = 0, start = 0, close = 0;
    // Block and frame durations of passes 0 and 1, seconds.
    double Tfield[2] = {0, 0}, Tframe[2] = {0, 0};
};

// Seconds of steps a..b of the composed program (inclusive; empty when out of order).
double dur(const tTWORK& tw, int a, int b);
// After each pass: the field and frame durations.
void pass_timing(const tTWORK& tw, const tXMODE& old_request, const tXMODE& new_request, Composition& c, int pass);
// After pass 0: shutter positions and extra reads that place the exposure.
void place_exposure(const tTWORK& tw, const tXMODE& new_request, Composition& c);
// After pass 0: the AFE line positions of the new request.
void line_positions(const _CAMERA* camera, tXMODE& new_request, const Composition& c);

} // namespace kb
