// nb mode requests: the request pair of the triggered modes, one request built from the mode, the
// camera's settings and the region, checked by a trial composition on the scratch area, then queued
// for the status thread's upload; and mode 0 composed on trial at bring-up, with the value at fault named.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ccd/kb_mode.h"
#include "ccd2/nb.h"
#include "core/context.h"

namespace {

constexpr uint32_t kSetModeWaitMs = 5000;
constexpr int kEveryTraceLevel = 1 << 30;
constexpr uint32_t kPhase = 0x800;

struct PhaseFlags {
    uint32_t a, b;
};
// The first value goes to dwStepFlagsNew, the second to dwStepFlagsOld. With the selector 3 that
// bring-up sets, the first request gets 0x800 and 0, and the second one gets 0 and 0.
PhaseFlags first_request_flags(int32_t selector) {
    switch (selector) {
    case 5:
        return {0, kPhase};
    case 6:
        return {kPhase, kPhase};
    case 7:
        return {0, 0};
    default:
        return {kPhase, 0};
    }
}
PhaseFlags second_request_flags(int32_t selector) {
    return selector == 5 || selector == 7 ? PhaseFlags{kPhase, kPhase} : PhaseFlags{0, 0};
}

// Saturates instead of wrapping: -3 becomes 0, and a value past 32 bits becomes UINT32_MAX.
uint32_t to_u32(int64_t v) {
    return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX));
}

void clear_list(_CAMERA* camera, tXMODE** head) {
    while (*head)
        xmRem(camera, head);
}

} // namespace

// Fills the request from the mode, the camera settings and the region without changing the camera.
// The mode index is used unchecked, so callers must have validated it. The list links and iSeq are
// not set here; callers pass a zeroed request.
void nb_BuildRequest(_CAMERA* camera, tXMODE& r, uint32_t exposure_us, uint32_t mode, uint32_t x, uint32_t y,
                     uint32_t width, uint32_t height) {
    const NbState* nb = nb_state(camera);
    const KBMODE& m = camera->modes[mode];
    // The per-gain tables of the mode are read with this index, so it is held to columns 0 to 3.
    const uint32_t g = std::min<uint32_t>(camera->dwGainColumn, 3);
    r.dwTrigRepeat = camera->dwTrigRepeat;
    r.dwTrigPhase = camera->dwTrigPhase;
    r.dwTrigTag = camera->dwTrigTag;
    r.mode = m;
    r.dwModeIndex = mode;
    r.dClamp = m.Clamp[g];
    double vsub = m.Vsub[g];
    // A camera VSUB of 3 or less leaves the mode's own value in force. The limits apply to either
    // one, the upper limit last, so MaxVsub wins if the two conflict.
    if (camera->VSUB > 3) vsub = camera->VSUB;
    vsub = std::max(vsub, camera->MinVsub);
    vsub = std::min(vsub, camera->MaxVsub);
    r.dVsub = vsub;
    r.dwMult = m.MULT[g];
    r.dGain = m.Gain[g] + gain_value(camera);
    r.dExposure = exposure_us * 1e-6;
    r.dwExposure = exposure_us;
    for (int i = 0; i < 5; ++i)
        r.dNbTiming[i] = nb->pivTimes[i] * 1e-6;
    r.bModeChanged = static_cast<uint32_t>(camera->bModeChanged);
    // Bit 0x20 comes from pivMode and travels with the trigger mode. arm_trigger masks it off,
    // while nb_LoadTG advances iNbSeq by 2 when it is set.
    r.dwTriggerMode = static_cast<uint32_t>(camera->iTriggerMode) | static_cast<uint32_t>(nb->pivMode & 0x20);
    r.bTriggerNeg = static_cast<uint32_t>(camera->iNegativeEdge);
    r.dwStepFlagsNew = camera->dwStepFlagsNew;
    r.dwStepFlagsOld = camera->dwStepFlagsOld;

    // If either size is 0 the whole mode area is taken, and x and y are ignored.
    if (width != 0 && height != 0) {
        r.dwRoiX = x, r.dwRoiWidth = width, r.dwRoiY = y, r.dwRoiHeight = height;
    } else {
        r.dwRoiX = 0, r.dwRoiWidth = m.dwCx, r.dwRoiY = 0, r.dwRoiHeight = m.dwCy;
    }
    r.dwOutWidth = m.dwCx;
    r.dwOutX = 0;
    const int64_t even_height = (static_cast<int64_t>(r.dwRoiHeight) + 1) & ~int64_t{1};
    // An odd height is rounded up to even, then held between minCy and the mode's height: 101 rows
    // with a minCy of 64 and a dwCy of 2000 give 102 lines.
    const int64_t lines = std::min<int64_t>(m.dwCy, std::max<int64_t>(m.minCy, even_height));
    r.dwOutLines = to_u32(lines);
    // The start is rounded down to even and pulled back when the window would pass the bottom: row
    // 1951 with 102 lines of 2000 gives the smaller of 1950 and 1898, which is 1898.
    r.dwOutY = to_u32(std::min<int64_t>(r.dwRoiY & ~1u, static_cast<int64_t>(m.dwCy) - lines));
    r.dwTotalLines =
        to_u32(int64_t{m.Vorigin} + lines + std::max<int64_t>(camera->MinGap, m.VgapB) + m.VblackB + m.VdummyB);
    const int64_t field = lines + int64_t{m.VgapB} + m.VblackB + m.VdummyB + m.VblackT + m.VgapT;
    const int64_t fields = std::max<int64_t>(1, m.dwFields);
    // Division rounds up, so 1001 lines in two fields give 501 a field. A dwFields of 0 counts as
    // one field.
    r.dwFieldLines = to_u32((field + fields - 1) / fields);
    // CH_REV bit 0x10 fixes the depth at 14 whatever dwOutBits says; otherwise a dwOutBits of 0
    // means 12.
    r.dwBitDepth = (m.CH_REV & 0x10) ? 14 : (camera->dwOutBits ? camera->dwOutBits : 12);
    r.bAfeTrack = static_cast<uint32_t>(camera->bAfeTrack);
}

// Runs with the mode lock held by nb_SetMode, since it edits the list that nb_LoadTG consumes. It
// builds the request, tries it out, flushes the list if asked, queues the request and wakes the
// status thread. The flush, append, phase and repeat fields of the camera are its hidden
// arguments.
int kv_SetMode1(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us, uint32_t mode, KVMODE*, uint32_t x, uint32_t y,
                uint32_t width, uint32_t height) {
    CameraLocal* local = camera_local(h);
    if (!local) return KV_ERR_NO_CONTEXT;
    if (!nb_ModeUsable(camera, mode)) {
        TQ_LOG(4, "SetMode: mode %u cannot be set\r\n", mode);
        return KV_ERR_INVALID_ARG;
    }
    // The trial composition first: a request that cannot be composed is refused before the list changes.
    tXMODE request{};
    nb_BuildRequest(camera, request, exposure_us, mode, x, y, width, height);
    NbState* nb = nb_state(camera);
    // The trial starts from the same slots and pattern as the real upload area but works on a
    // copy, so nothing nb_LoadTG relies on moves. nb_LoadTG composes the request again when it
    // loads it.
    nb->work[kNbScratch] = nb->work[kNbUpload];
    const int composed = SetMode2Device(h, camera, &request, &request, &nb->work[kNbScratch], 0);
    if (composed != KV_SUCCESS) {
        TQ_LOG(4, "SetMode: mode %u with exposure %u us cannot be composed\r\n", mode, exposure_us);
        return composed;
    }
    std::atomic_ref<uint32_t>(camera->dwModeIndex).store(mode); // the gain range reads it unlocked

    tXMODE** head = &local->mode_list;
    bool flushed = false;
    // Phase 0 is a single request, which replaces whatever waits. The requests of a triggered pair
    // carry phases 3 and 1 and skip this, so the second does not remove the first.
    if (camera->dwTrigPhase == 0 && *head) {
        clear_list(camera, head);
        if (camera->bFlushQueue) camera->bModeChanged = 1;
        flushed = true;
    }
    if (camera->bFlushQueue) {
        clear_list(camera, head);
        camera->bModeChanged = 1;
        // The flush works once. The first request of a pair uses it up, and the second then joins
        // the first instead of clearing it.
        camera->bFlushQueue = 0;
        flushed = true;
    }
    // Taken again, because a flush above may have set the flag after nb_BuildRequest copied it.
    request.bModeChanged = static_cast<uint32_t>(camera->bModeChanged);
    // Without bAppendRequest a waiting head is overwritten in place; otherwise, or with an empty
    // list, a new node is inserted.
    tXMODE* node = (*head && !camera->bAppendRequest) ? *head : xmInsL(camera, head);
    if (!node) return KV_ERR_NO_MEMORY;
    // The built request has null links, so the node's own are saved and put back around the copy;
    // otherwise the list would be cut.
    tXMODE* const next = node->pNext;
    tXMODE* const prev = node->pPrev;
    *node = request;
    node->pNext = next;
    node->pPrev = prev;

    // Flushed requests will never be loaded and must not be waited for, so the count restarts at
    // 1. A triggered pair thus counts 1, then 2.
    camera->lastSetMode = flushed ? 1 : camera->lastSetMode + 1;
    node->iSeq = std::atomic_ref<int32_t>(camera->iSetMode).fetch_add(1); // read by the worker
    // Both events are cleared before the status thread is woken, so the completion of this request
    // cannot be wiped out by a late reset.
    if (local->new_mode) ResetEvent(local->new_mode);
    if (local->set_mode_complete) ResetEvent(local->set_mode_complete);
    if (local->status_wake) SetEvent(local->status_wake);
    return KV_SUCCESS;
}

int nb_SetMode(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us, uint32_t mode, KVMODE* descriptor, uint32_t x,
               uint32_t y, uint32_t width, uint32_t height) {
    // Before the trigger words are set: a refused request leaves them, and the queue, as they were.
    if (int rc = kb::check_exposure(exposure_us)) return rc;
    ModeLock lock(h, camera, kSetModeWaitMs, "LoadTG dwLoadTGTimeout\r\n", kEveryTraceLevel);
    if (!lock.held()) return lock.status();
    const NbState* nb = nb_state(camera);
    const int32_t trigger = camera->iTriggerMode & 0x1F;
    // Only trigger modes 1 and 4 need the pair. The others, mode 3 included, queue one request
    // with the phase flag in both step words.
    if (trigger != 1 && trigger != 4) {
        camera->dwStepFlagsNew = camera->dwStepFlagsOld = kPhase;
        return kv_SetMode1(h, camera, exposure_us, mode, descriptor, x, y, width, height);
    }
    // An armed idle program and the triggered exposure, both kept and loaded in turn. The answer is the sum of
    // the two requests' answers: 22 for a mode that cannot be set, which queues neither. A first request that
    // cannot be composed leaves the second one out: no triggered exposure without its idle program.
    camera->dwTrigPhase = 3, camera->dwTrigTag = 0, camera->bFlushQueue = 1, camera->dwTrigRepeat = 1;
    PhaseFlags f = first_request_flags(nb->pivSelector);
    camera->dwStepFlagsNew = f.a, camera->dwStepFlagsOld = f.b;
    const bool usable = nb_ModeUsable(camera, mode);
    int result = kv_SetMode1(h, camera, exposure_us, mode, descriptor, x, y, width, height);
    // Appending is what gives the second request its own node; without it the first request at the
    // head would be overwritten.
    camera->dwTrigPhase = 1, camera->dwTrigTag = 1, camera->dwTrigRepeat = 1, camera->bAppendRequest = 1;
    f = second_request_flags(nb->pivSelector);
    camera->dwStepFlagsNew = f.a, camera->dwStepFlagsOld = f.b;
    if (result == KV_SUCCESS || !usable)
        result += kv_SetMode1(h, camera, exposure_us, mode, descriptor, x, y, width, height);
    // Phase and repeat go back to the single-request state. The flush flag is left set for the
    // next request: the pair repeats and never leaves the list by being loaded, so something has
    // to clear it.
    camera->dwTrigTag = 0, camera->dwTrigPhase = 0, camera->bAppendRequest = 1, camera->bFlushQueue = 1;
    camera->dwTrigRepeat = 0;
    return result;
}

namespace {

// A bring-up request composed on trial on a copy of the upload area: true when it composes.
bool composes(_DEVICE* h, _CAMERA* camera, tXMODE request) {
    auto scratch = std::make_unique<tnbTWORK>(nb_state(camera)->work[kNbUpload]);
    return SetMode2Device(h, camera, &request, &request, scratch.get(), 0) == KV_SUCCESS;
}

} // namespace

// Causes are tested in a fixed order and the first that fits is the one reported: AFE line end,
// link line end, readout pulse offset, then TG_Freq for the rest. Ticks of 0 or -1 pass both
// limits and lead on to the offset test.
int nb_RefuseComposition(_CAMERA* camera, const char* text, int afe_pattern, const NbLineEndTicks& ticks,
                         const char* line, const char* link_key, const std::function<bool()>& composes_without_offset) {
    char what[240];
    if (ticks.afe > kNbTickMask) {
        snprintf(what, sizeof what,
                 "the readout's line end with the AFE pattern at %lld ticks passes the 4095 of a tick",
                 static_cast<long long>(ticks.afe));
        return nb_RefuseKey(text, 0, "HTO", what, afe_pattern);
    }
    if (ticks.link > kNbTickMask) {
        snprintf(what, sizeof what, "%s in %lld ticks, past the 4095 of a line end", line,
                 static_cast<long long>(ticks.link));
        // The key to blame is link_key if given, else the part nb_LineAtFault names, else TG_Freq.
        const char* part = nb_LineAtFault(camera, camera->modes[0]);
        return nb_RefuseKey(text, 0, link_key ? link_key : part ? part : "TG_Freq", what);
    }
    // Called last because it runs another trial composition, which is needed only when both line
    // ends fit.
    if (composes_without_offset())
        return nb_RefuseKey(text, 0, "RP_offs",
                            "the readout pulse offset takes the exposure's step counts past 24 bits");
    return nb_RefuseKey(text, 0, "TG_Freq", "mode 0 cannot be composed at the bring-up's exposure");
}

int nb_RefuseUncomposable(_DEVICE* h, _CAMERA* camera, const char* text, const char* link_key) {
    tXMODE request{};
    // Mode 0 with no exposure and no size, so the whole mode area: the same values nb_InitHardware
    // passes to SetMode.
    nb_BuildRequest(camera, request, 0, 0, 0, 0, 0, 0);
    if (composes(h, camera, request)) return KV_SUCCESS;
    const KBMODE& m = request.mode;
    int n = 0;
    const uint32_t* words = nb_ReadoutWords(camera, m.RD, &n);
    const int64_t bandwidth = nb_state(camera)->linkBandwidth;
    const NbLineEndTicks t = words ? nb_LineEndTicks(camera, words, n, &request, bandwidth) : NbLineEndTicks{0, 0};
    char line[160];
    snprintf(line, sizeof line,
             "a line of %d pixels at a TG clock of %.0f Hz leaves over a link of %lld bytes a second", m.Htotal,
             m.TG_Freq, static_cast<long long>(bandwidth));
    return nb_RefuseComposition(camera, text, m.FSEL, t, line, link_key, [&] {
        tXMODE without_offset = request;
        // If the request composes once the offset is 0, the offset alone was in the way.
        without_offset.mode.RP_offs = 0.0;
        return composes(h, camera, without_offset);
    });
}
