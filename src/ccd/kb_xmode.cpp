// kb mode requests: the request list, the request builder and the mode operations of the table
// (SetMode, SetModeEx, GetModeEx, IsSetModeComplete).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ccd/kb.h"
#include "ccd/kb_mode.h"
#include "core/context.h"

namespace {

// Checks mode requests, builds them from the camera context and keeps them in a circular list
// whose head is in the process's CameraLocal. The table operations take the mode mutex, set the
// trigger words in the context and call kb::SetMode, which composes the request on a local copy
// and commits it to the list only if it fits. In a triggered mode, set_mode queues two requests,
// the armed pre-load and then the triggered one. After a commit the status thread is woken, and
// kb_IsSetModeComplete waits for its completion event.
constexpr uint32_t kModeWaitMs = 5000;
constexpr uint32_t kCompleteWaitMs = 100;
constexpr uint32_t kMinHeight = 32;
constexpr uint32_t kMinPPTB = 5, kMaxPPTB = 100;
// The selector is written to the camera times 8, and 31 * 8 = 248 still fits the single byte.
constexpr uint32_t kMaxChunkSelector = 31;
constexpr uint32_t kRdoAlternate = 0x10; // the record is a mode's alternate, listed at mode + ModeCnt

// A replacement must return zeroed memory that free() accepts, because nodes are released with
// free.
XModeAllocator g_allocator = calloc;

// The release order makes the links of a node visible to a thread that loads the head with
// acquire, so the links must be set before this call.
void store_head(tXMODE** head, tXMODE* node) {
    std::atomic_ref<tXMODE*>(*head).store(node, std::memory_order_release);
}

// Links a zeroed node directly before *head, that is at the tail of the list.
void link_tail(_CAMERA* camera, tXMODE** head, tXMODE* node) {
    tXMODE* h = *head;
    if (!h) {
        node->pNext = node->pPrev = node;
        store_head(head, node);
    } else {
        node->pNext = h;
        node->pPrev = h->pPrev;
        h->pPrev->pNext = node;
        h->pPrev = node;
    }
    ++camera->nXModes;
}

// Step-flag words of the armed pre-load and of the triggered request, by the GPIO mode of line 1.
struct StepFlags {
    uint32_t armed_new, armed_old, triggered_new, triggered_old;
};
// The values follow the field order of StepFlags. Mode 5, for example, leaves the new flag of the
// armed pre-load clear and sets the other three.
StepFlags step_flags(uint32_t gpio_mode) {
    switch (gpio_mode) {
    case 5:
        return {0, kStepUserFlag, kStepUserFlag, kStepUserFlag};
    case 6:
        return {kStepUserFlag, kStepUserFlag, 0, 0};
    case 7:
        return {0, 0, kStepUserFlag, kStepUserFlag};
    default:
        return {kStepUserFlag, 0, 0, 0};
    }
}

// A trigger mode that is in neither this set nor triggered() runs neither branch of the operations
// below, and the step flags, bSkipOldReadout and bArm then stay as the last request left them.
bool free_run(int32_t trigger_mode) {
    return trigger_mode == 0 || trigger_mode == 3;
}
bool triggered(int32_t trigger_mode) {
    return trigger_mode == 1 || trigger_mode == 2 || trigger_mode == 4;
}

// The named sequence of that name, or null.
const KBSEQ* sequence(const _CAMERA* camera, const char* name) {
    const int count = std::clamp(camera->nSeq, 0, kNamedSequences);
    for (int i = 0; i < count; ++i)
        if (strncmp(camera->Seq[i].name, name, sizeof camera->Seq[i].name) == 0) return &camera->Seq[i];
    return nullptr;
}

// Returns the error itself, so a check can trace and leave in one statement.
int refuse(uint32_t mode, const char* why) {
    TQ_LOG(4, "SetMode: mode %u refused: %s\r\n", mode, why);
    return KV_ERR_INVALID_ARG;
}

// Saturates instead of wrapping: -5 becomes 0, not a huge line count.
uint32_t to_u32(int64_t v) {
    return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX));
}

// Fills a request for the mode from the context's trigger words, gain column and settings.
void build_request(const _CAMERA* camera, tXMODE& r, uint32_t exposure_us, uint32_t mode, uint32_t x, uint32_t y,
                   uint32_t width, uint32_t height) {
    const KBMODE& rec = camera->modes[mode];
    // The per-gain arrays are read at columns 0 to 3; a larger column number uses the last.
    const uint32_t column = std::min<uint32_t>(camera->dwGainColumn, 3);
    r.dwTrigRepeat = camera->dwTrigRepeat;
    r.dwTrigPhase = camera->dwTrigPhase;
    r.dwTrigTag = camera->dwTrigTag;
    r.mode = rec;
    r.dwModeIndex = mode;
    r.dClamp = rec.Clamp[column];
    double vsub = rec.Vsub[column];
    // The upper limit is applied last, so it wins if the two limits ever cross; std::clamp would
    // be undefined in that case.
    if (vsub < camera->MinVsub) vsub = camera->MinVsub;
    if (vsub > camera->MaxVsub) vsub = camera->MaxVsub;
    r.dVsub = vsub;
    r.dwMult = rec.MULT[column];
    r.dGain = rec.Gain[column] + gain_value(camera);
    r.dwTriggerMode = static_cast<uint32_t>(camera->iTriggerMode);
    r.bTriggerNeg = static_cast<uint32_t>(camera->iNegativeEdge);
    r.dwFlashMode = static_cast<uint32_t>(camera->iFlashMode);
    r.bSkipOldReadout = camera->bSkipOldReadout;
    r.bArm = camera->bArm;
    r.dwStepFlagsNew = camera->dwStepFlagsNew;
    r.dwStepFlagsOld = camera->dwStepFlagsOld;

    // Either size being 0 selects the whole mode, the same rule as in check_region.
    if (width != 0 && height != 0) {
        r.dwRoiX = x;
        r.dwRoiWidth = width;
        r.dwRoiY = y;
        r.dwRoiHeight = height;
    } else {
        r.dwRoiX = r.dwRoiY = 0;
        r.dwRoiWidth = rec.dwCx;
        r.dwRoiHeight = rec.dwCy;
    }
    // Only lines are saved by a smaller region: the output keeps the full mode width from column
    // 0, whatever the region's x and width.
    r.dwOutWidth = rec.dwCx;
    r.dwOutX = 0;
    // Lines come in pairs (the Bayer rows of a colour sensor); at least minCy, at most the mode.
    const uint64_t even_height = (uint64_t{r.dwRoiHeight} + 1) & ~uint64_t{1};
    // The mode height is applied last and so beats minCy. With dwCy 1000 and minCy 100, a region
    // of 33 lines gives 34, then 100.
    const uint64_t lines = std::min<uint64_t>(rec.dwCy, std::max<uint64_t>(rec.minCy, even_height));
    r.dwOutLines = static_cast<uint32_t>(lines);
    // The start is rounded down to an even line and moved up if the window would pass the end.
    // With dwCy 1000 and 100 output lines, y = 950 starts at 900.
    r.dwOutY = std::min<uint32_t>(r.dwRoiY & ~1u, rec.dwCy - r.dwOutLines);

    const int64_t out = r.dwOutLines;
    r.dwTotalLines =
        to_u32(int64_t{rec.Vorigin} + out + std::max(rec.VgapB, camera->MinGap) + rec.VblackB + rec.VdummyB);
    const int64_t field_sum = int64_t{rec.VblackT} + rec.VgapT + out + rec.VgapB + rec.VblackB + rec.VdummyB;
    const int64_t fields = rec.dwFields;
    // Rounds up so that the fields together hold all lines: 1001 lines in 2 fields give 501. A
    // negative sum ends as 0. check_request has already refused dwFields 0, which would divide by
    // zero here.
    r.dwFieldLines = to_u32(field_sum >= 0 ? (field_sum + fields - 1) / fields : field_sum / fields);

    r.dExposure = exposure_us / 1e6;
    r.dwExposure = exposure_us;
    r.dwBitDepth = camera->dwOutBits;
    // Takes the number before kb::SetMode advances it, so the armed pre-load carries -1 and the
    // triggered request after it 0.
    r.iSeq = camera->iSetMode;
    r.bAfeTrack = static_cast<uint32_t>(camera->bAfeTrack);
}

void reset_event(HANDLE e) {
    if (e) ResetEvent(e);
}

} // namespace

// ---- The request list ----------------------------------------------------------------------------------

void xm_set_allocator(XModeAllocator allocator) {
    // Passing null restores calloc.
    g_allocator = allocator ? allocator : calloc;
}

// Inserts directly after the head, which stays where it is; in an empty list the new node becomes
// the head. Returns null with the list unchanged when memory runs out.
tXMODE* xmInsR(_CAMERA* camera, tXMODE** head) {
    auto* node = static_cast<tXMODE*>(g_allocator(1, sizeof(tXMODE)));
    if (!node) return nullptr;
    tXMODE* h = *head;
    if (!h) {
        node->pNext = node->pPrev = node;
        store_head(head, node);
    } else {
        node->pPrev = h;
        node->pNext = h->pNext;
        h->pNext->pPrev = node;
        h->pNext = node;
    }
    ++camera->nXModes;
    return node;
}

// The node goes to the tail, so requests added this way leave the list through xmRem in the order
// they came.
tXMODE* xmInsL(_CAMERA* camera, tXMODE** head) {
    auto* node = static_cast<tXMODE*>(g_allocator(1, sizeof(tXMODE)));
    if (!node) return nullptr;
    link_tail(camera, head, node);
    return node;
}

// Unlinks and frees the head and returns the new one, or null once the list is empty. Pointers to
// the removed node are invalid afterwards.
tXMODE* xmRem(_CAMERA* camera, tXMODE** head) {
    tXMODE* h = *head;
    if (h) {
        tXMODE* next = nullptr;
        // A node that points to itself is the only one, so next stays null.
        if (h->pNext != h) {
            h->pPrev->pNext = h->pNext;
            h->pNext->pPrev = h->pPrev;
            next = h->pNext;
        }
        free(h);
        store_head(head, next);
    }
    if (camera->nXModes) --camera->nXModes;
    return *head;
}

// ---- Requests ------------------------------------------------------------------------------------------

namespace kb {

// Reads the context without changing it, so the table operations can run it before they take the
// mutex or alter a trigger word. kb::SetMode runs it again for its own sake.
int check_request(const _CAMERA* camera, uint32_t mode, uint32_t height) {
    const int32_t count = std::clamp(camera->ModeCnt, 0, kModeRecords);
    if (mode >= static_cast<uint32_t>(count)) return refuse(mode, "not a listed mode");
    // A height of 0 passes because it asks for the whole mode. The trace text repeats the value of
    // kMinHeight.
    if (height != 0 && height < kMinHeight) return refuse(mode, "height below 32 lines");
    const KBMODE& r = camera->modes[mode];
    if (r.dwFields == 0 || r.dwFields > static_cast<uint32_t>(kMaxFields)) return refuse(mode, "fields per frame");
    if (r.HW_BinX <= 0 || r.HW_BinY <= 0) return refuse(mode, "hardware binning");
    // The negated comparison also refuses a NaN clock.
    if (!(r.TG_Freq > 0.0) || !std::isfinite(r.TG_Freq)) return refuse(mode, "timing-generator clock");
    if (r.HSSEL < 0 || r.HSSEL >= kAfeRows || r.FSEL < 0 || r.FSEL >= kAfeRows) return refuse(mode, "AFE rows");
    if (r.CH_REV < 0 || r.CH_REV > 2) return refuse(mode, "output channel option");
    // RP1 is required from two fields on and RP2 from three; the null entries are skipped in the
    // loop. A sequence whose header gave no ticks counts as empty.
    const char* needed[] = {
        "H1US", "H10US", "SWP1", r.RD, r.RP0, r.dwFields >= 2 ? r.RP1 : nullptr, r.dwFields >= 3 ? r.RP2 : nullptr};
    for (const char* name : needed) {
        if (!name) continue;
        const KBSEQ* s = sequence(camera, name);
        if (!s || s->ticks <= 0) {
            TQ_LOG(4, "SetMode: mode %u refused: sequence %.15s missing or empty\r\n", mode, name);
            return KV_ERR_INVALID_ARG;
        }
    }
    return KV_SUCCESS;
}

int check_exposure(uint32_t exposure_us) {
    if (exposure_us <= kKbMaxExposureUs) return KV_SUCCESS;
    TQ_LOG(4, "SetMode: exposure %u us refused: above %u us\r\n", exposure_us, kKbMaxExposureUs);
    return KV_ERR_INVALID_ARG;
}

int check_region(const _CAMERA* camera, uint32_t mode, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    // Guards only the index into the table. Whether the mode is listed is decided by
    // check_request.
    if (mode >= static_cast<uint32_t>(kModeRecords)) return refuse(mode, "not a listed mode");
    const KBMODE& r = camera->modes[mode];
    // A size of 0 asks for the whole mode, whose region starts at 0.
    if (width == 0 || height == 0) {
        width = r.dwCx;
        height = r.dwCy;
    }
    if (width > UINT16_MAX || height > UINT16_MAX) return refuse(mode, "region size");
    if (!region_inside(x, y, width, height, r.dwCx, r.dwCy)) return refuse(mode, "region outside the mode");
    return KV_SUCCESS;
}

// Queues one request. The context's trigger words, bFlushQueue and bAppendRequest are inputs that
// the caller sets under the mode mutex. Either the request is refused with the list and the
// current mode unchanged, or it is committed and the status thread woken.
int SetMode(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us, uint32_t mode, uint32_t x, uint32_t y, uint32_t width,
            uint32_t height, tXMODE* queued) {
    if (int rc = check_request(camera, mode, height)) return rc;
    if (int rc = check_region(camera, mode, x, y, width, height)) return rc;
    if (int rc = check_exposure(exposure_us)) return rc;
    CameraLocal* local = camera_local(h);
    if (!local) return KV_ERR_NO_CONTEXT;
    tXMODE** head = &local->mode_list;

    // What the request changes is decided first; nothing is touched until it is known to compose.
    bool changed = camera->bModeChanged != 0 || mode != camera->dwModeIndex;
    const bool listed = *head != nullptr;
    bool flush = false;
    // With requests listed, a free-running request replaces them even without bFlushQueue, but
    // counts as a mode change only if the flag is set, bModeChanged was pending or the mode
    // differs.
    if (camera->dwTrigPhase == kPhaseFreeRun && listed) {
        flush = true;
        if (camera->bFlushQueue) changed = true;
    } else if (camera->bFlushQueue && listed) {
        flush = true;
        changed = true;
    }
    // Without flush or append the head node is overwritten in place, so the list does not grow.
    const bool reuse_head = listed && !flush && !camera->bAppendRequest;
    tXMODE* fresh = nullptr;
    if (!reuse_head) {
        // Allocated before anything is composed or flushed, so running out of memory leaves the
        // old requests in force.
        fresh = static_cast<tXMODE*>(g_allocator(1, sizeof(tXMODE)));
        if (!fresh) {
            TQ_LOG(5, "SetMode: no memory for a mode request\r\n");
            return KV_ERR_NO_MEMORY;
        }
    }

    tXMODE request{};
    build_request(camera, request, exposure_us, mode, x, y, width, height);
    request.bModeChanged = changed ? 1 : 0;
    tTWORK& tw = camera->twPreview;
    const int composed = SetMode2Device(h, camera, &request, &request, tw, 0);
    // The request does not fit. pMode is cleared because the composed request lives on this call's
    // stack, and the unused node is released; free accepts the null of the reuse case.
    if (tw.bOverflow) {
        tw.pMode = nullptr;
        free(fresh);
        TQ_LOG(4, "SetMode: mode %u with exposure %u us refused: %s\r\n", mode, exposure_us, kb::overflow_reason(tw));
        return KV_ERR_INVALID_ARG;
    }

    camera->bModeChanged = changed ? 1 : 0;
    std::atomic_ref<uint32_t>(camera->dwModeIndex).store(mode); // the gain range reads it unlocked
    camera->dwExposure = exposure_us;
    camera->dwRegion[0] = x;
    camera->dwRegion[1] = y;
    camera->dwRegion[2] = width;
    camera->dwRegion[3] = height;
    // Emptied only now that the new request is known to compose. The fresh node then becomes the
    // head in link_tail.
    if (flush)
        while (*head)
            xmRem(camera, head);
    camera->bFlushQueue = 0;
    tXMODE* node = reuse_head ? *head : fresh;
    // The assignment below overwrites the whole node, links included. They are saved and put back,
    // otherwise a reused head would drop out of its own list.
    tXMODE* const next = node->pNext;
    tXMODE* const prev = node->pPrev;
    *node = request;
    node->pNext = next;
    node->pPrev = prev;
    if (!reuse_head) link_tail(camera, head, node);
    // Points the preview at the listed node, which outlives this call, rather than at the local
    // request.
    tw.pMode = node;
    // The caller gets a copy, so it does not depend on the node staying in the list once the mutex
    // is released.
    if (queued) *queued = request;

    // Restarts at 1 after a flush and otherwise counts on.
    camera->lastSetMode = flush ? 1 : camera->lastSetMode + 1;
    TQ_LOG(2, "kvSetMode %d\r\n", static_cast<int>(camera->lastSetMode));
    std::atomic_ref<int32_t>(camera->iSetMode).fetch_add(1); // read by the worker
    camera->Horigin = request.mode.Horigin;
    camera->Vorigin = request.mode.Vorigin;
    // Both events are cleared before the wake-up. In the other order the status thread could
    // finish first and its completion signal would be erased; without the reset, an earlier
    // completion would answer for this request.
    reset_event(local->new_mode);
    reset_event(local->set_mode_complete);
    if (local->status_wake) SetEvent(local->status_wake);
    return composed;
}

} // namespace kb

// ---- The mode mutex ------------------------------------------------------------------------------------

ModeLock::ModeLock(_DEVICE* h, _CAMERA* camera, uint32_t timeout_ms, const char* timeout_trace, int gate) {
    // A process without a mode mutex gets KV_ERR_ACCESS at once, which kb_GetModeEx tells apart
    // from a timeout.
    CameraLocal* local = camera_local(h);
    mutex_ = local ? local->mode_mutex : nullptr;
    if (!mutex_) {
        status_ = KV_ERR_ACCESS; // only the owner process queues requests
        return;
    }
    if (WaitPolled(mutex_, timeout_ms, 1) == WAIT_OBJECT_0) {
        status_ = KV_SUCCESS;
        return;
    }
    // Forgotten so that the destructor does not release a mutex this object does not hold.
    mutex_ = nullptr;
    // Counted atomically because the mutex that would protect the counter was not obtained.
    std::atomic_ref<uint32_t>(camera->dwLoadTGTimeout).fetch_add(1);
    TQ_LOG(gate, "%s", timeout_trace);
    status_ = KV_ERR_TIMEOUT;
}

ModeLock::~ModeLock() {
    if (mutex_) ReleaseMutex(mutex_);
}

// ---- The table's mode operations -----------------------------------------------------------------------

namespace {

int set_mode(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us, uint32_t mode, uint32_t x, uint32_t y, uint32_t width,
             uint32_t height, tXMODE& queued) {
    // The checks come before the lock and before the first change to the context, so a refused
    // call leaves the trigger words alone.
    if (int rc = kb::check_request(camera, mode, height)) return rc;
    if (int rc = kb::check_region(camera, mode, x, y, width, height)) return rc;
    if (int rc = kb::check_exposure(exposure_us)) return rc;
    ModeLock lock(h, camera, kModeWaitMs, "LoadTG dwLoadTGTimeout\r\n", 5);
    if (!lock.held()) return lock.status();
    const StepFlags flags = step_flags(camera->GPIOMode[0]);
    if (free_run(camera->iTriggerMode)) {
        // A nonzero dwTrigRepeat is left over from triggered requests, which must be flushed. It
        // has to be read before the next statement clears it.
        camera->bFlushQueue = camera->dwTrigRepeat != 0;
        camera->dwTrigRepeat = camera->dwTrigPhase = camera->dwTrigTag = 0;
        camera->bAppendRequest = 0;
        camera->dwStepFlagsNew = camera->dwStepFlagsOld = 0;
        camera->bSkipOldReadout = camera->bArm = 0;
    } else if (triggered(camera->iTriggerMode)) {
        // The armed pre-load goes first; the camera then alternates it with the triggered request.
        camera->dwTrigPhase = kPhaseArmed;
        camera->dwTrigTag = 0;
        camera->bAppendRequest = 1;
        // The pre-load flushes the old queue. The triggered request below is appended without a
        // flush, since flushing again would remove the pre-load just queued.
        camera->bFlushQueue = 1;
        camera->dwTrigRepeat = 1;
        std::atomic_ref<int32_t>(camera->iSetMode).store(-1);
        camera->dwStepFlagsNew = flags.armed_new;
        camera->dwStepFlagsOld = flags.armed_old;
        camera->bSkipOldReadout = 0;
        camera->bArm = 1;
        // Exposure 0 for the pre-load; the caller's exposure goes into the triggered request at
        // the end.
        kb::SetMode(h, camera, 0, mode, x, y, width, height);
        camera->dwTrigPhase = kPhaseTriggered;
        camera->dwTrigTag = 1;
        camera->bAppendRequest = 1;
        camera->bFlushQueue = 0;
        camera->dwTrigRepeat = 1;
        // Set outright instead of relying on the step from -1 made by the pre-load, so the
        // triggered request starts its count at 0 in any case.
        std::atomic_ref<int32_t>(camera->iSetMode).store(0);
        camera->dwStepFlagsNew = flags.triggered_new;
        camera->dwStepFlagsOld = flags.triggered_old;
        camera->bSkipOldReadout = camera->bDoCCCD == 0 ? 1 : 0;
        camera->bArm = 0;
    }
    return kb::SetMode(h, camera, exposure_us, mode, x, y, width, height, &queued);
}

int set_mode_ex(_DEVICE* h, _CAMERA* camera, SETMODE* r, tXMODE& queued) {
    if (int rc = kb::check_request(camera, r->dwMode, r->dwHeight)) return rc;
    if (int rc = kb::check_region(camera, r->dwMode, r->dwOffsetX, r->dwOffsetY, r->dwWidth, r->dwHeight)) return rc;
    // The record's exposure, also where an armed pre-load runs without one: a record the camera could not apply
    // as given is refused whole, its transfer size and trigger words included.
    if (int rc = kb::check_exposure(r->dwExposure)) return rc;
    ModeLock lock(h, camera, kModeWaitMs, "LoadTG dwLoadTGTimeout\r\n", 5);
    if (!lock.held()) return lock.status();
    // The branch words may be read only if the version defines them and the record is large enough
    // to contain them. Older records get defaults that depend on the trigger mode.
    const bool has_branch = r->wVersion >= 2 && r->wSize >= 56;
    const StepFlags flags = step_flags(camera->GPIOMode[0]);
    uint32_t exposure = r->dwExposure;
    camera->dwTrigRepeat = r->dwTrigger0;
    camera->dwTrigPhase = r->dwRequest;
    camera->dwTrigTag = r->dwTrigger1;
    // Only the low 16 bits count: 0x00050001 is read as 1.
    camera->bFlushQueue = static_cast<uint16_t>(r->dwFlush);
    camera->bAppendRequest = 1;
    if (free_run(camera->iTriggerMode)) {
        camera->dwStepFlagsNew = camera->dwStepFlagsOld = 0;
        camera->bSkipOldReadout = has_branch ? r->wBranch0 : 0;
        camera->bArm = has_branch ? r->wBranch1 : 0;
    } else if (triggered(camera->iTriggerMode)) {
        if (r->dwRequest == kPhaseArmed) {
            std::atomic_ref<int32_t>(camera->iSetMode).store(-1);
            camera->dwStepFlagsNew = flags.armed_new;
            camera->dwStepFlagsOld = flags.armed_old;
            camera->bSkipOldReadout = has_branch ? r->wBranch0 : 0;
            camera->bArm = has_branch ? r->wBranch1 : 1;
            // An armed pre-load runs with exposure 0, whatever the record asked for.
            exposure = 0;
        } else {
            std::atomic_ref<int32_t>(camera->iSetMode).store(0);
            camera->dwStepFlagsNew = flags.triggered_new;
            camera->dwStepFlagsOld = flags.triggered_old;
            camera->bSkipOldReadout = has_branch ? r->wBranch0 : 1;
            camera->bArm = has_branch ? r->wBranch1 : 0;
        }
    }
    // A value outside 5 to 100, 0 included, is ignored and the current iPPTB stays.
    if (r->dwPPTB >= kMinPPTB && r->dwPPTB <= kMaxPPTB) camera->iPPTB = static_cast<int32_t>(r->dwPPTB);
    // The selector is changed only while no acquisition runs, because it sets the chunk and
    // payload sizes again. A failure in this block returns before the request is queued.
    if (r->wVersion >= 1 && r->wSize >= 52 && r->wChunkSel <= kMaxChunkSelector &&
        !std::atomic_ref<int32_t>(camera->bAcquisitionRunning).load()) {
        camera->dwIsoChunkSel = r->wChunkSel * 8;
        const uint8_t byte = static_cast<uint8_t>(camera->dwIsoChunkSel);
        if (int rc = kb_write_block(h, kKbChunkSelector, 1, &byte)) return rc;
        uint32_t chunk = 0;
        if (int rc = kvGetStreamingChunkSize(h, &chunk)) return rc;
        camera->iChunk = static_cast<int32_t>(chunk);
        camera->iHeaderSize = 16;
        camera->iPayload = camera->iChunk - camera->iHeaderSize;
    }
    if (r->wVersion >= 3 && r->wSize >= 56) std::atomic_ref<uint32_t>(camera->bSequence).store(r->wSequence);
    return kb::SetMode(h, camera, exposure, r->dwMode, r->dwOffsetX, r->dwOffsetY, r->dwWidth, r->dwHeight, &queued);
}

} // namespace

// The buffers of the new mode's first frame are made ready once the mode mutex is released.
int kb_SetMode(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us, uint32_t mode, KVMODE*, uint32_t x, uint32_t y,
               uint32_t width, uint32_t height) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    tXMODE queued{};
    const int rc = set_mode(h, camera, exposure_us, mode, x, y, width, height, queued);
    if (rc == KV_SUCCESS) kb_ready_frame_buffers(h, camera, queued);
    return rc;
}

int kb_SetModeEx(_DEVICE* h, _CAMERA* camera, SETMODE* r) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (!r) return KV_ERR_INVALID_ARG;
    tXMODE queued{};
    // The lock object lives inside set_mode_ex, so the mutex has been released by the time this
    // call returns.
    const int rc = set_mode_ex(h, camera, r, queued);
    if (rc == KV_SUCCESS) kb_ready_frame_buffers(h, camera, queued);
    return rc;
}

int kb_GetModeEx(_DEVICE* h, _CAMERA* camera, SETMODE* r) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (!r) return KV_ERR_INVALID_ARG;
    // The request is read under the lock its writers hold; a process that queues nothing has no mode
    // mutex and reads it as it stands.
    ModeLock lock(h, camera, kModeWaitMs, "GetModeEx dwLoadTGTimeout\r\n", 5);
    // Only a timeout stops the read. The missing-mutex status is let through.
    if (lock.status() == KV_ERR_TIMEOUT) return KV_ERR_TIMEOUT;
    uint32_t mode = camera->dwModeIndex;
    const uint32_t listed = static_cast<uint32_t>(std::clamp(camera->ModeCnt, 0, kModeRecords));
    // Reports an alternate under the number of its base mode: with 10 listed modes, record 13
    // carrying the flag is returned as mode 3.
    if (mode < static_cast<uint32_t>(kModeRecords) && mode >= listed && (camera->modes[mode].dwRDO & kRdoAlternate))
        mode -= listed;
    r->dwExposure = camera->dwExposure;
    r->dwMode = mode;
    r->dwOffsetX = camera->dwRegion[0];
    r->dwOffsetY = camera->dwRegion[1];
    r->dwWidth = camera->dwRegion[2];
    r->dwHeight = camera->dwRegion[3];
    r->dwTrigger0 = camera->dwTrigRepeat;
    r->dwRequest = camera->dwTrigPhase;
    r->dwTrigger1 = camera->dwTrigTag;
    // The flush word is 16 bits; the two bytes after it are not used.
    r->dwFlush = (r->dwFlush & 0xFFFF0000u) | (camera->bFlushQueue & 0xFFFFu);
    r->dwPPTB = static_cast<uint32_t>(camera->iPPTB);
    // Undoes the scaling by 8, so 192 is reported as 24. The version and size tests keep the write
    // inside the caller's record.
    if (r->wVersion >= 1 && r->wSize >= 52) r->wChunkSel = static_cast<uint16_t>(camera->dwIsoChunkSel / 8);
    if (r->wVersion >= 2 && r->wSize >= 56) {
        r->wBranch0 = static_cast<uint16_t>(camera->bSkipOldReadout);
        r->wBranch1 = static_cast<uint16_t>(camera->bArm);
    }
    if (r->wVersion >= 3 && r->wSize >= 56) r->wSequence = 0;
    return KV_SUCCESS;
}

// Returns 1 once the request has been applied and 0 if that takes longer than 100 ms, so a caller
// can ask again.
int kb_IsSetModeComplete(_DEVICE* h, _CAMERA*) {
    CameraLocal* local = camera_local(h);
    HANDLE applied = local ? local->set_mode_complete : nullptr;
    if (!applied) return 1; // a process that queues nothing waits for nothing
    // The status thread applies the request in a round under the state lock: the caller's hold is let go meanwhile.
    StateLockReleased released(h);
    if (WaitPolled(applied, kCompleteWaitMs, 1) == WAIT_TIMEOUT) return 0;
    TQ_LOG(2, "complete\r\n");
    return 1;
}
