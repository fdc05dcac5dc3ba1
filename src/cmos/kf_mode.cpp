// The kf mode path: mode requests from the caller's thread (SetMode, SetModeEx, SetExposure) into the one
// pending request, and the status thread's LoadTG, which applies it through the sensor driver.
#include <algorithm>
#include <atomic>

#include "ccd/kb_mode.h"
#include "cmos/kf.h"
#include "cmos/kf_context.h"
#include "cmos/kf_sensor.h"
#include "core/context.h"
#include "transport/device_ftbl.h"

namespace {

constexpr uint32_t kModeWaitMs = 5000;
constexpr uint32_t kLoadWaitMs = 5;
constexpr uint32_t kMaxBinning = 5; // the drivers' blanking tables end there
constexpr uint32_t kMinPPTB = 5, kMaxPPTB = 256;
// What a request that will mirror says of an axis until the driver records the span of the window it programs.
constexpr uint16_t kMirrorToCome = 1;

uint32_t one_if_zero(uint32_t v) {
    return v ? v : 1;
}

uint32_t to_u32(int64_t v) {
    return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX));
}

int64_t ceil_div(int64_t a, int64_t b) {
    return a >= 0 ? (a + b - 1) / b : a / b;
}

int refuse(uint32_t mode, const char* why) {
    TQ_LOG(4, "SetMode: mode %u refused: %s\r\n", mode, why);
    return KV_ERR_INVALID_ARG;
}

// 0 when a request for the mode can be programmed, else 11.
int check_mode(const _CAMERA* camera, uint32_t mode) {
    const int32_t listed = std::clamp(camera->ModeCnt, 0, kModeRecords);
    if (mode >= static_cast<uint32_t>(listed)) return refuse(mode, "not a listed mode");
    const KBMODE& r = camera->modes[mode];
    if (r.dwFields == 0) return refuse(mode, "no fields per frame");
    if (one_if_zero(r.dwBinX) > kMaxBinning || one_if_zero(r.dwBinY) > kMaxBinning)
        return refuse(mode, "binning above 5");
    return KV_SUCCESS;
}

} // namespace

int uSetMode(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us, uint32_t mode, uint32_t x, uint32_t y, uint32_t width,
             uint32_t height, uint32_t exposure_only) {
    assert_state_locked(camera);
    if (int rc = check_mode(camera, mode)) return rc;
    if (int rc = kb::check_region(camera, mode, x, y, width, height)) return rc;
    if (exposure_us > kKfMaxExposureUs) {
        TQ_LOG(4, "SetMode: exposure %u us refused: above %u us\r\n", exposure_us, kKfMaxExposureUs);
        return KV_ERR_INVALID_ARG;
    }
    CameraLocal* local = camera_local(h);
    if (!local) return KV_ERR_NO_CONTEXT;
    // One pending request at most: a new one overwrites it until LoadTG takes it.
    tXMODE* r = local->mode_list;
    // An exposure change that replaces a pending request programming the whole sensor still programs it whole: the
    // mode, window and flips that request carries would otherwise never reach the sensor.
    const bool whole_pending = r && !r->bKfExposureOnly;
    if (!r) r = xmInsL(camera, &local->mode_list);
    if (!r) {
        TQ_LOG(5, "SetMode: no memory for a mode request\r\n");
        return KV_ERR_NO_MEMORY;
    }
    if (exposure_us != camera->dwExposure || mode != camera->dwModeIndex || width != camera->dwRegion[2] ||
        height != camera->dwRegion[3])
        r->bKfChanged = 1;
    std::atomic_ref<uint32_t>(camera->dwModeIndex).store(mode); // the gain range reads it unlocked
    camera->dwExposure = exposure_us;
    camera->dwRegion[0] = x;
    camera->dwRegion[1] = y;
    camera->dwRegion[2] = width;
    camera->dwRegion[3] = height;

    const KBMODE& rec = camera->modes[mode];
    const uint32_t column = std::min<uint32_t>(camera->dwGainColumn, 3);
    r->mode = rec;
    r->dwModeIndex = mode;
    r->dGain = rec.Gain[column] + gain_value(camera);
    r->dwTriggerMode = static_cast<uint32_t>(camera->iTriggerMode);
    r->bTriggerNeg = static_cast<uint32_t>(camera->iNegativeEdge);
    if (width != 0 && height != 0) {
        r->dwRoiX = x;
        r->dwRoiWidth = width;
        r->dwRoiY = y;
        r->dwRoiHeight = height;
    } else {
        r->dwRoiX = r->dwRoiY = 0;
        r->dwRoiWidth = rec.dwCx;
        r->dwRoiHeight = rec.dwCy;
    }
    r->dwOutWidth = rec.dwCx;
    r->dwOutX = 0;
    // Lines come in pairs (the Bayer rows of a colour sensor); at least minCy, at most the mode.
    const uint64_t even_height = (uint64_t{r->dwRoiHeight} + 1) & ~uint64_t{1};
    r->dwOutLines = static_cast<uint32_t>(std::min<uint64_t>(rec.dwCy, std::max<uint64_t>(rec.minCy, even_height)));
    r->dwOutY = std::min<uint32_t>(r->dwRoiY & ~1u, rec.dwCy - r->dwOutLines);

    const int64_t out = r->dwOutLines;
    r->dwTotalLines =
        to_u32(int64_t{rec.Vorigin} + out + std::max(rec.VgapB, camera->MinGap) + rec.VblackB + rec.VdummyB);
    const int64_t lines = int64_t{rec.VblackT} + rec.VgapT + out + rec.VgapB + rec.VblackB + rec.VdummyB;
    const int64_t fields = rec.dwFields;
    r->dwFieldLines = to_u32(ceil_div(lines, fields));

    // The sensor window. Its first row follows the even output row (dwOutY) in sensor rows, so that a region
    // keeps the colour phase and stays inside the mode.
    const uint32_t skip_y = std::max(one_if_zero(rec.dwBinY), one_if_zero(rec.dwSkpY));
    r->dwKfColStart = 0;
    r->dwKfColCount = to_u32(rec.Hactive ? rec.Hactive : camera->Hactive);
    r->dwKfRowStart = to_u32(int64_t{camera->VactvStart} + int64_t{r->dwOutY} * skip_y);
    if (height != 0)
        r->dwKfRowCount = to_u32(ceil_div(lines * one_if_zero(rec.dwSkpY), fields));
    else
        r->dwKfRowCount = to_u32(int64_t{rec.Vactive ? rec.Vactive : camera->Vactive} - camera->VactvStart);

    r->dExposure = exposure_us / 1e6;
    r->dwExposure = exposure_us;
    r->dwBitDepth = camera->dwOutBits;
    r->dwEffBitDepth = std::min<uint32_t>(camera->dwOutBits, 12);
    // The worker reads the counter while it runs.
    r->iSeq = std::atomic_ref<int32_t>(camera->iSetMode).fetch_add(1);
    r->bKfExposureOnly = exposure_only && !whole_pending ? 1 : 0;
    // Until the status thread applies it, the request says which way its frames will be mirrored, so that the image
    // road can tell them from the frames of the request in force: an exposure-only request keeps the mirror in
    // force, another one takes the flips written so far.
    if (r->bKfExposureOnly) {
        const KfMirror in_force = kf_mirror_in_force(camera);
        r->wMirrorLines = in_force.lines;
        r->wMirrorColumns = in_force.columns;
    } else {
        r->wMirrorLines = kf_context(camera).bFlip1013 ? kMirrorToCome : 0;
        r->wMirrorColumns = kf_context(camera).bFlip1014 ? kMirrorToCome : 0;
    }
    camera->lastSetMode = 1;
    TQ_LOG(2, "kvSetMode %d\r\n", static_cast<int>(camera->lastSetMode));
    camera->Horigin = rec.Horigin;
    camera->Vorigin = rec.Vorigin;
    if (local->new_mode) ResetEvent(local->new_mode);
    if (local->set_mode_complete) ResetEvent(local->set_mode_complete);
    if (local->status_wake) SetEvent(local->status_wake);
    return KV_SUCCESS;
}

int kf_SetMode(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us, uint32_t mode, KVMODE*, uint32_t x, uint32_t y,
               uint32_t width, uint32_t height) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    ModeLock lock(h, camera, kModeWaitMs, "LoadTG dwLoadTGTimeout\r\n", 5);
    if (!lock.held()) return lock.status();
    return uSetMode(h, camera, exposure_us, mode, x, y, width, height, 0);
}

int kf_SetModeEx(_DEVICE* h, _CAMERA* camera, SETMODE* request) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (!request) return KV_ERR_INVALID_ARG;
    ModeLock lock(h, camera, kModeWaitMs, "LoadTG dwLoadTGTimeout\r\n", 5);
    if (!lock.held()) return lock.status();
    // A request that is refused (its mode, region or exposure) changes nothing, its transfer size included; the
    // worker reads the transfer size only when it starts, so it is taken once the request is.
    const int rc = uSetMode(h, camera, request->dwExposure, request->dwMode, request->dwOffsetX, request->dwOffsetY,
                            request->dwWidth, request->dwHeight, 0);
    if (rc == KV_SUCCESS && request->dwPPTB >= kMinPPTB && request->dwPPTB <= kMaxPPTB)
        camera->iPPTB = static_cast<int32_t>(request->dwPPTB);
    return rc;
}

int kf_SetExposure(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    ModeLock lock(h, camera, kModeWaitMs, "LoadTG dwLoadTGTimeout\r\n", 5);
    if (!lock.held()) return lock.status();
    return uSetMode(h, camera, exposure_us, camera->dwModeIndex, camera->dwRegion[0], camera->dwRegion[1],
                    camera->dwRegion[2], camera->dwRegion[3], 1);
}

namespace kf {

int SetMode2Device(_DEVICE* h, _CAMERA* camera, tXMODE* request) {
    SensorFtbl20* sensors = kf_sensors(h);
    return sensors && sensors->SetMode2Device ? sensors->SetMode2Device(h, camera, request) : KV_SUCCESS;
}

} // namespace kf

int kf_LoadTG(_DEVICE* h, _CAMERA* camera) {
    TQ_LOG(2, "kf_LoadTG\r\n");
    CameraLocal* local = camera_local(h);
    if (!local) return KV_SUCCESS;
    // The pending request is looked at only under the mutex its writers hold.
    ModeLock lock(h, camera, kLoadWaitMs, "LoadTG KV77_TIMEOUT\r\n", 2);
    if (!lock.held()) return lock.status();
    tXMODE** head = &local->mode_list;
    if (!*head) return KV_SUCCESS;
    const uint32_t slot = camera->iXModeRing & 0xFF;
    tXMODE& entry = camera->XModeRing[slot];
    entry = **head;
    entry.bySlot = static_cast<uint8_t>(slot);
    xmRem(camera, head);
    kf::SetMode2Device(h, camera, &entry);
    if (camera->lastSetMode > 0) {
        --camera->lastSetMode;
        if (camera->lastSetMode == 0 && local->set_mode_complete) SetEvent(local->set_mode_complete);
    }
    TQ_LOG(2, "lastSetMode %d\r\n", static_cast<int>(camera->lastSetMode));
    camera->iXModeRing = (slot + 1) & 0xFF;
    return KV_SUCCESS;
}
