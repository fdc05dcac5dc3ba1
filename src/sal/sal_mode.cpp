// SAL mode application: new modes, exposure, gain and window turned into XModeRing entries and pushed to
// the sensor handlers, the ring slot and output format to the FPGA, frame timing into the camera context.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "core/acquisition_settings.h"
#include "core/camera.h"
#include "core/context.h"
#include "core/device.h"
#include "records/txmode.h"
#include "sal/kd_sal_context.h"
#include "sal/sal.h"
#include "sal/sal_access.h"
#include "sal/sal_dio.h"
#include "tqcam/kv.h"
#include "transport/usb30.h"

namespace {

constexpr int32_t kFamilyKg = 6; // the kg CCD cameras: their timing code applies a request as a whole
constexpr uint32_t kRdoEightBitReadout = 0x08;
constexpr uint32_t kRdoNoBorders = 0x10;
constexpr uint32_t kRdoAltCompanion = 0x20;
constexpr int32_t kChRevFourChannel = 0x80;
constexpr uint16_t kFpgaRegSlotPixelCode = 8;
constexpr uint16_t kFpgaRegOutputFormat = 9;
// The longest frame period the FPGA's frame-period register holds: 2^27 periods of 10 ns.
constexpr float kLongestFramePeriod = 1.3421773f;
constexpr uint64_t kBytesPerSecondPerMbit = 125000;

uint32_t prev_slot(uint32_t i) {
    return (i + kXModeRingSlots - 1) % kXModeRingSlots;
}

bool is_kg(const _CAMERA* camera) {
    return camera->iModelFamily == kFamilyKg;
}

// The record's output pixels per sensor pixel must be known: a zero step would divide by zero.
bool record_usable(const KBMODE& m) {
    return m.effSkpX != 0 && m.effSkpY != 0;
}

// A new ring entry at the next slot, a copy of the request before it.
tXMODE& new_entry(_CAMERA* camera) {
    const uint32_t i = camera->iXModeRing % kXModeRingSlots;
    tXMODE& e = camera->XModeRing[i];
    e = camera->XModeRing[prev_slot(i)];
    return e;
}

double linear_gain(double db) {
    return std::pow(10.0, db / 20.0);
}

// A request that has been pushed to the sensor (the ring's slots start out unused).
bool applied(const tXMODE& e) {
    return e.iSeq >= 0 && record_usable(e.mode);
}

// 11 unless the window lies inside the mode record and the sensor can take it: in a direction whose window
// handler it lacks, a sensor reads whole lines (or whole frames), so there only the whole mode is possible.
int check_window(const KBMODE& record, const SAL_Handlers& s, uint32_t x0, uint32_t y0, uint32_t width,
                 uint32_t height) {
    if (!region_inside(x0, y0, width, height, record.dwCx, record.dwCy)) {
        TQ_LOG(4, "SAL SetMode: window %u,%u %ux%u outside the mode's %ux%u\n", x0, y0, width, height, record.dwCx,
               record.dwCy);
        return KV_ERR_INVALID_ARG;
    }
    if ((!s.SetOffsetX && x0 != 0) || (!s.SetWidth && width != record.dwCx)) {
        TQ_LOG(4, "SAL SetMode: the sensor reads whole lines, window %u %u wide refused\n", x0, width);
        return KV_ERR_INVALID_ARG;
    }
    if ((!s.SetOffsetY && y0 != 0) || (!s.SetHeight && height != record.dwCy)) {
        TQ_LOG(4, "SAL SetMode: the sensor reads whole frames, window %u %u high refused\n", y0, height);
        return KV_ERR_INVALID_ARG;
    }
    return KV_SUCCESS;
}

// Steps 3 to 12 of a mode push: the request's clock, downsampling, window, exposure, gain and black shift to the
// sensor handlers, in the order the sensors need them. The kv code of the first failure.
uint32_t push_to_sensor(_DEVICE* h, _CAMERA* camera, SAL_Handlers* s, const tXMODE& e) {
    SAL_ctx_t* ctx = &h->sal;
    uint32_t r = 0;
    if (s->SetDataRate_Bps) {
        // In 64 bits: a link of more than 34359 Mbit/s overflows 32.
        const uint64_t mbit = static_cast<uint32_t>(camera->iBusSpeed);
        keep_first_status(r, s->SetDataRate_Bps(ctx, 1, mbit * kBytesPerSecondPerMbit));
    }
    if (s->SetSensorSpecificStuff) keep_first_status(r, s->SetSensorSpecificStuff(ctx));
    if (s->SetDownsampling) {
        const uint8_t factors[4] = {static_cast<uint8_t>(e.mode.dwBinX), static_cast<uint8_t>(e.mode.dwBinY),
                                    static_cast<uint8_t>(e.mode.dwSkpX), static_cast<uint8_t>(e.mode.dwSkpY)};
        keep_first_status(r, s->SetDownsampling(ctx, factors));
    }
    if (s->SetOffsetX) keep_first_status(r, s->SetOffsetX(ctx, e.dwOutX));
    if (s->SetOffsetY) keep_first_status(r, s->SetOffsetY(ctx, e.dwOutY));
    if (s->SetWidth) keep_first_status(r, s->SetWidth(ctx, e.dwOutWidth));
    if (s->SetHeight) keep_first_status(r, s->SetHeight(ctx, e.dwOutLines));
    if (s->SetExposure) keep_first_status(r, s->SetExposure(ctx, e.dwExposure));
    if (s->SetGain) keep_first_status(r, s->SetGain(ctx, static_cast<float>(linear_gain(e.dGain))));
    if (s->SetDefaultBlackShift) keep_first_status(r, s->SetDefaultBlackShift(ctx));
    return r;
}

void update_fps(_DEVICE* h, _CAMERA* camera, SAL_Handlers* s) {
    float now = 1.0f, max = 1.0f;
    if (s->GetFPS) s->GetFPS(&h->sal, &now, &max); // a failed read leaves 1 frame per second
    UpdateFpsInfo(camera, now, max);
}

// The camera's record of the request in force, as SetMode found it.
struct InForce {
    uint32_t mode, exposure, region[4], transfer_bits;
    int32_t sequence, mode_changed, h_origin, v_origin;
    tXMODE current, previous;
    bool new_mode_seen;
};

InForce save_in_force(_DEVICE* h, _CAMERA* camera) {
    InForce f{};
    f.mode = camera->dwModeIndex;
    f.exposure = camera->dwExposure;
    std::memcpy(f.region, camera->dwRegion, sizeof f.region);
    f.transfer_bits = kd_sal(camera).dwTransferBits;
    f.sequence = std::atomic_ref<int32_t>(camera->iSetMode).load();
    f.mode_changed = camera->bModeChanged;
    f.h_origin = camera->Horigin;
    f.v_origin = camera->Vorigin;
    f.current = camera->XModeCurrent;
    f.previous = camera->XModePrevious;
    CameraLocal* local = camera_local(h);
    f.new_mode_seen = local && local->new_mode && WaitForSingleObject(local->new_mode, 0) == WAIT_OBJECT_0;
    return f;
}

// A refused request changes nothing: the camera's record goes back to the request in force.
void restore_in_force(_DEVICE* h, _CAMERA* camera, const InForce& f) {
    std::atomic_ref<uint32_t>(camera->dwModeIndex).store(f.mode);
    camera->dwExposure = f.exposure;
    std::memcpy(camera->dwRegion, f.region, sizeof f.region);
    kd_sal(camera).dwTransferBits = f.transfer_bits;
    std::atomic_ref<int32_t>(camera->iSetMode).store(f.sequence);
    camera->bModeChanged = f.mode_changed;
    camera->Horigin = f.h_origin;
    camera->Vorigin = f.v_origin;
    camera->XModeCurrent = f.current;
    camera->XModePrevious = f.previous;
    CameraLocal* local = camera_local(h);
    if (f.new_mode_seen && local && local->new_mode) SetEvent(local->new_mode);
}

// Which window value a window setter replaces.
enum class WindowPart { OffsetX, OffsetY, Width, Height };

// The read-out mirror of a request's frames (tXMODE's wMirrorLines, wMirrorColumns): the EV76C5x0 mirrors its
// window exactly, so a mirrored frame shows the window's last line or column first. Kept in step with the window.
void set_readout_mirror(tXMODE& e, bool lines, bool columns) {
    const auto span = [](uint32_t n) { return static_cast<uint16_t>(std::clamp<uint32_t>(n, 1, UINT16_MAX)); };
    e.wMirrorLines = lines ? span(e.dwOutLines) : 0;
    e.wMirrorColumns = columns ? span(e.dwOutWidth) : 0;
}

} // namespace

int SetModeIndex(_DEVICE* h, _CAMERA* camera, tXMODE* e) {
    uint16_t reg8 = 0, reg9 = 0;
    const uint16_t slot = static_cast<uint16_t>(e->bySlot) << 8;
    if (e->mode.dwRDO & kRdoEightBitReadout) {
        reg8 = slot | 8;
        reg9 = 0x11;
    } else {
        switch (camera->dwOutBits) {
        case 8:
            reg8 = slot | 8;
            reg9 = 1;
            break;
        case 10:
            reg8 = slot | 10;
            reg9 = 2;
            if (camera->bDataPacking) {
                reg8 |= 0x10;
                reg9 |= 0x20;
            }
            break;
        case 12:
        case 14:
            reg8 = slot | 12;
            reg9 = 3;
            break;
        default:
            break;
        }
    }
    // A failed write shows in the next frame's header; the request itself stands.
    SAL_SetFPGARegister(&h->sal, kFpgaRegSlotPixelCode, reg8);
    SAL_SetFPGARegister(&h->sal, kFpgaRegOutputFormat, reg9);
    camera->iXModeRing = (camera->iXModeRing + 1) % kXModeRingSlots;
    return 0;
}

void UpdateFpsInfo(_CAMERA* camera, float fps_now, float fps_max) {
    camera->modeTiming[0] = camera->modeTiming[2] = 1.0f / fps_max;
    camera->modeTimingMax[0] = camera->modeTimingMax[2] = 1.0f / fps_max;
    camera->modeTiming[1] = camera->modeTiming[3] = 1.0f / fps_now;
    if (acquisition_settings(camera).timing_mode == 1) {
        camera->modeTimingMax[1] = camera->modeTimingMax[3] = kLongestFramePeriod;
    } else {
        camera->fFrameRateLimit = fps_now;
        camera->modeTimingMax[1] = camera->modeTimingMax[3] = 1.0f / fps_now;
    }
}

void SAL_UpdateImageResolutionDesc(_CAMERA* camera, uint32_t x0, uint32_t y0, uint32_t width, uint32_t height,
                                   tXMODE* e) {
    camera->dwRegion[0] = x0;
    camera->dwRegion[1] = y0;
    camera->dwRegion[2] = width;
    camera->dwRegion[3] = height;
    e->dwRoiX = x0;
    e->dwRoiY = y0;
    e->dwRoiWidth = width;
    e->dwRoiHeight = height;
    KBMODE& m = e->mode;
    const uint32_t rx = m.effSkpX, ry = m.effSkpY;
    const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    uint32_t* w = &e->dwKfColStart; // words 0-3: start column, width, start row, rows
    const bool kg = is_kg(camera);
    if (m.dwRDO & kRdoNoBorders) {
        m.Vtotal = static_cast<int32_t>(m.dwCy);
        e->dwTotalLines = e->dwFieldLines = height;
        w[0] = x0 * rx;
        w[1] = width * rx;
        w[2] = y0 * ry;
        w[3] = height * ry;
    } else if (!kg) {
        const int32_t gap = m.VgapB > camera->MinGap ? m.VgapB : camera->MinGap;
        e->dwTotalLines = e->dwFieldLines = u(m.Vorigin) + height + u(gap) + u(m.VblackB) + u(m.VdummyB);
        w[0] = x0 * rx;
        w[1] = (u(m.HblackL) + u(m.HgapL) + width + u(m.HgapR) + u(m.HblackR)) * rx;
        w[2] = y0 * ry;
        w[3] = (u(m.VblackT) + u(m.VgapT) + height + u(m.VgapB) + u(m.VblackB)) * ry;
    } else {
        if ((m.CH_REV & kChRevFourChannel) && height < m.dwCy) {
            uint32_t rows = height > m.minCy ? height : m.minCy;
            if (rows > m.dwCy) rows = m.dwCy;
            // The four channels read from both ends towards the middle: the window is made symmetric.
            const int32_t other = static_cast<int32_t>(m.dwCy - rows - y0);
            const int32_t s = static_cast<int32_t>(y0) < other ? static_cast<int32_t>(y0) : other;
            e->dwRowShift = y0 - u(s);
            w[2] = u(s);
            w[3] = u(m.VblackT) + u(m.VgapT) + (m.dwCy - 2 * u(s)) + u(m.VgapB) + u(m.VblackB);
        } else {
            e->dwRowShift = 0;
            w[2] = y0;
            w[3] = u(m.VblackT) + u(m.VgapT) + height + u(m.VgapB) + u(m.VblackB);
        }
        w[0] = 0;
        w[1] = u(m.HblackL) + u(m.HgapL) + m.dwCx + u(m.HgapR) + u(m.HblackR);
        e->dwTotalLines = e->dwFieldLines = w[3];
    }
    if (kg) {
        e->dwOutX = w[0];
        e->dwOutWidth = w[1];
        e->dwOutY = w[2];
        e->dwOutLines = w[3];
    } else if (rx != 0 && ry != 0) {
        e->dwOutX = w[0] / rx;
        e->dwOutWidth = w[1] / rx;
        e->dwOutY = w[2] / ry;
        e->dwOutLines = w[3] / ry;
    }
}

int SAL_KD_TQCAM_SetMode(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us, uint32_t mode, uint32_t x0, uint32_t y0,
                         uint32_t width, uint32_t height, int extra) {
    if (!h || !camera) return KV_ERR_INVALID_HANDLE;
    const uint32_t count = static_cast<uint32_t>(camera->ModeCnt);
    const bool alt = alt_mode_bank(camera);
    // The mode number must name one of the context's records, also after the companion step.
    if (mode >= (alt ? 2 * count : count) || mode >= kModeRecords) return KV_ERR_INVALID_ARG;
    if ((x0 | y0 | width | height) & 1 || width % 4 != 0) return KV_ERR_INVALID_ARG;
    if ((camera->modes[mode].dwRDO & kRdoAltCompanion) && alt) {
        mode += count;
        if (mode >= kModeRecords) return KV_ERR_INVALID_ARG;
    }
    const KBMODE& record = camera->modes[mode];
    SAL_Handlers* s = SAL_GetHandlers(h);
    if (!s) return KV_ERR_INVALID_HANDLE;
    // A size of 0 is the whole mode; the window it gives must lie inside the mode too.
    if (width == 0) width = record.dwCx;
    if (height == 0) height = record.dwCy;
    if (int rc = check_window(record, *s, x0, y0, width, height)) return rc;
    if (!record_usable(record)) {
        TQ_LOG(5, "SAL SetMode: mode %u has no pixel step\n", mode);
        return KV_ERR_INVALID_ARG;
    }
    // What a refused request must leave as it was.
    const InForce in_force = save_in_force(h, camera);
    std::atomic_ref<uint32_t>(camera->dwModeIndex).store(mode); // the gain range reads it unlocked
    camera->dwExposure = exposure_us;

    const uint32_t i = camera->iXModeRing % kXModeRingSlots;
    tXMODE& e = new_entry(camera);
    e.bDirectUpdate = 0;
    e.mode = record;
    const bool eight_bit = (record.dwRDO & kRdoEightBitReadout) != 0;
    kd_sal(camera).dwTransferBits = eight_bit ? 8 : 16;
    const uint32_t c = camera->dwGainColumn & 3;
    e.dwModeIndex = mode;
    e.dClamp = record.Clamp[c];
    e.dVsub = record.Vsub[c];
    e.dwMult = record.MULT[c];
    e.dGain = record.Gain[c] + gain_value(camera);
    e.dwTriggerMode = static_cast<uint32_t>(camera->iTriggerMode);
    e.bTriggerNeg = static_cast<uint32_t>(camera->iNegativeEdge);
    SAL_UpdateImageResolutionDesc(camera, x0, y0, width, height, &e);
    // The request takes the flip words in force now; only the EV76C5x0 sensors read out mirrored.
    const bool flips = SAL_KD_isEV_Sensor(h, camera) != 0;
    set_readout_mirror(e, flips && SAL_GetVerticalFlip(&h->sal) != 0, flips && SAL_GetHorizontalFlip(&h->sal) != 0);
    TQ_LOG(2, "VS %d HS %d\n", record.VactvStart, record.HactvStart);
    e.dExposure = exposure_us / 1e6;
    e.dwExposure = exposure_us;
    const uint32_t bits = camera->dwOutBits;
    const uint32_t cap = is_kg(camera) ? 14 : 12;
    e.dwBitDepth = eight_bit ? 8 : bits;
    e.dwEffBitDepth = eight_bit ? 8 : (bits > cap ? cap : bits);
    e.iSeq = std::atomic_ref<int32_t>(camera->iSetMode).fetch_add(1); // read by the worker
    e.bKfExposureOnly = static_cast<uint32_t>(extra);                 // window word 4
    e.bySlot = static_cast<uint8_t>(i);
    e.bModeChanged = static_cast<uint32_t>(camera->bModeChanged);
    camera->bModeChanged = 0;
    camera->lastSetMode = 1;
    TQ_LOG(2, "SetMode modeIDLast %d\n", static_cast<int>(camera->lastSetMode));
    camera->Horigin = e.mode.Horigin;
    camera->Vorigin = e.mode.Vorigin;
    if (CameraLocal* local = camera_local(h); local && local->new_mode) ResetEvent(local->new_mode);
    camera->XModeCurrent = e;
    camera->XModePrevious = e.bModeChanged ? e : camera->XModeRing[prev_slot(i)];

    tUSB30CTX* u3 = usb30_context(h);
    const int r = u3 && u3->sensors.SetMode2Device ? u3->sensors.SetMode2Device(h, camera, &e) : KV_ERR_NOT_SUPPORTED;
    if (r != KV_SUCCESS && !is_kg(camera)) restore_in_force(h, camera, in_force);
    return r;
}

int SAL_KD_TQCAM_SetMode2Device(_DEVICE* h, _CAMERA* camera, tXMODE* e) {
    if (!h || !camera || !e) return KV_ERR_INVALID_HANDLE;
    SAL_Handlers* s = SAL_GetHandlers(h);
    if (!s) return KV_ERR_INVALID_HANDLE;
    SAL_ctx_t* ctx = &h->sal;
    uint32_t r = 0;
    if (!is_kg(camera)) {
        if (s->StopAcquisition) keep_first_status(r, s->StopAcquisition(ctx));
        if (StreamSwitch held(h); s->StopStreaming && !held.test_stream_on())
            keep_first_status(r, s->StopStreaming(ctx));
        keep_first_code(r, push_to_sensor(h, camera, s, *e));
        if (r == 0) {
            keep_first_code(r, static_cast<uint32_t>(SetGPIO_SAL(h, camera, 0)));
            keep_first_code(r, static_cast<uint32_t>(SetModeIndex(h, camera, e)));
        } else {
            // A request the sensor did not take whole does not get its slot: the FPGA goes on tagging frames with
            // the slot in force, whose values go back to the sensor, so the frames keep the geometry the host
            // expects of them. The handlers read the window in force from XModeCurrent.
            TQ_LOG(5, "SetMode2Device: request refused (%u), the one in force stays\n", r);
            const tXMODE& before = camera->XModeRing[prev_slot(camera->iXModeRing % kXModeRingSlots)];
            if (applied(before)) {
                camera->XModeCurrent = before;
                // So do the data-rate handlers read its transfer depth: the refused request's would size the
                // clock for another depth (and refuse an 8-bit request at a link too slow for 16 bits).
                kd_sal(camera).dwTransferBits = before.mode.dwRDO & kRdoEightBitReadout ? 8 : 16;
                if (push_to_sensor(h, camera, s, before) != 0)
                    TQ_LOG(5, "SetMode2Device: the request in force could not be pushed again\n");
            }
        }
        update_fps(h, camera, s);
        if (std::atomic_ref<int32_t>(camera->bAcquisitionRunning).load() != 0) {
            if (StreamSwitch held(h); s->StartStreaming && !held.test_stream_on()) s->StartStreaming(ctx);
            if (s->StartAcquisition) keep_first_status(r, s->StartAcquisition(ctx));
        }
    } else if (s->UpdateCameraSettings) {
        const int status = s->UpdateCameraSettings(ctx);
        keep_first_status(r, status);
        if (status == kSalOk) {
            camera->iXModeRing = (camera->iXModeRing + 1) % kXModeRingSlots;
            keep_first_code(r, static_cast<uint32_t>(SetGPIO_SAL(h, camera, 0)));
            update_fps(h, camera, s);
        }
    }
    TQ_LOG(2, "SetMode2Device_end\n");
    return static_cast<int>(r);
}

namespace {

// The frame every single-value setter shares: stop what the change needs stopped, make the change, and
// restart what was stopped, also when the stop or the change failed. `change` answers a kv code.
template <typename Change>
int with_sensor_stopped(_DEVICE* h, _CAMERA* camera, SAL_Handlers* s, bool direct, Change change) {
    SAL_ctx_t* ctx = &h->sal;
    const bool ev = SAL_KD_isEV_Sensor(h, camera) != 0;
    const bool kg = is_kg(camera);
    uint32_t r = 0;
    bool stopped_ok = true;
    if (!direct && ev && s->StopAcquisition) {
        const int status = s->StopAcquisition(ctx);
        if (status != kSalOk) {
            keep_first_status(r, status);
            stopped_ok = false;
        }
    }
    // A link measurement's test stream holds the controller: the image stream is neither stopped nor started under
    // it (the controller would refuse the start, and the measurement would lose its data). Each switch is checked
    // and made as one step to the measurement's own start and stop.
    if (StreamSwitch held(h); stopped_ok && !direct && !kg && s->StopStreaming && !held.test_stream_on()) {
        const int status = s->StopStreaming(ctx);
        if (status != kSalOk) {
            keep_first_status(r, status);
            stopped_ok = false;
        }
    }
    if (stopped_ok) keep_first_code(r, change());
    if (StreamSwitch held(h); !direct && !kg && s->StartStreaming && !held.test_stream_on())
        keep_first_status(r, s->StartStreaming(ctx));
    if (!direct && ev && std::atomic_ref<int32_t>(camera->bAcquisitionRunning).load() != 0 && s->StartAcquisition)
        keep_first_status(r, s->StartAcquisition(ctx));
    return static_cast<int>(r);
}

// Stamps a setter's new entry as the applied request and advances the ring (kg: only advances it).
uint32_t apply_entry(_DEVICE* h, _CAMERA* camera, tXMODE& e, uint32_t slot) {
    if (is_kg(camera)) {
        camera->iXModeRing = (camera->iXModeRing + 1) % kXModeRingSlots;
        return 0;
    }
    e.bySlot = static_cast<uint8_t>(slot);
    camera->XModeCurrent = e;
    return static_cast<uint32_t>(SetModeIndex(h, camera, &e));
}

int window_setter(_DEVICE* h, _CAMERA* camera, WindowPart part, uint32_t value) {
    if (!h || !camera) return KV_ERR_INVALID_HANDLE;
    SAL_Handlers* s = SAL_GetHandlers(h);
    if (!s) return KV_ERR_INVALID_HANDLE;
    switch (part) {
    case WindowPart::Width:
        if (value == 0 || value % 4 != 0) return KV_ERR_INVALID_ARG;
        break;
    case WindowPart::Height:
        if (value == 0 || value % 2 != 0) return KV_ERR_INVALID_ARG;
        break;
    default:
        if (value % 2 != 0) return KV_ERR_INVALID_ARG;
        break;
    }
    // The new window is derived from the request before it: without an applied one there is no geometry.
    const uint32_t i = camera->iXModeRing % kXModeRingSlots;
    const tXMODE& before = camera->XModeRing[prev_slot(i)];
    if (!applied(before)) {
        TQ_LOG(5, "SAL window setter: no mode applied yet\n");
        return KV_ERR_INVALID_ARG;
    }
    uint32_t window[4];
    std::memcpy(window, camera->dwRegion, sizeof window);
    uint32_t next[4];
    std::memcpy(next, window, sizeof next);
    next[static_cast<int>(part)] = value;
    if (int rc = check_window(before.mode, *s, next[0], next[1], next[2], next[3])) return rc;
    return with_sensor_stopped(h, camera, s, false, [&]() -> uint32_t {
        // The new window goes into the current ring slot, a copy of the one before it (kg's handlers
        // read it there and apply the slot as a whole).
        tXMODE& e = new_entry(camera);
        e.bDirectUpdate = 0;
        SAL_UpdateImageResolutionDesc(camera, next[0], next[1], next[2], next[3], &e);
        set_readout_mirror(e, e.wMirrorLines != 0, e.wMirrorColumns != 0);
        int status = kSalOk;
        switch (part) {
        case WindowPart::OffsetX:
            if (s->SetOffsetX) status = s->SetOffsetX(&h->sal, e.dwOutX);
            break;
        case WindowPart::OffsetY:
            if (s->SetOffsetY) status = s->SetOffsetY(&h->sal, e.dwOutY);
            break;
        case WindowPart::Width:
            if (s->SetWidth) status = s->SetWidth(&h->sal, e.dwOutWidth);
            break;
        case WindowPart::Height:
            if (s->SetHeight) status = s->SetHeight(&h->sal, e.dwOutLines);
            break;
        }
        if (status != kSalOk) {
            // The sensor kept its window: so does the camera's stored one.
            std::memcpy(camera->dwRegion, window, sizeof window);
            return ParseSALErrorToAPIError(static_cast<uint32_t>(status));
        }
        uint32_t r = apply_entry(h, camera, e, i);
        if (part == WindowPart::Width || part == WindowPart::Height) update_fps(h, camera, s);
        return r;
    });
}

} // namespace

int SAL_KD_TQCAM_SetExposure(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us) {
    if (!h || !camera) return KV_ERR_INVALID_HANDLE;
    SAL_Handlers* s = SAL_GetHandlers(h);
    if (!s) return KV_ERR_INVALID_HANDLE;
    const bool direct = direct_update(camera) != 0;
    return with_sensor_stopped(h, camera, s, direct, [&]() -> uint32_t {
        SAL_ctx_t* ctx = &h->sal;
        uint32_t r = 0;
        int status = kSalOk;
        if (s->SetExposure) status = s->SetExposure(ctx, exposure_us);
        // A black shift that succeeds after a refused exposure must not make the refusal a success.
        if (s->SetDefaultBlackShift) {
            const int shift = s->SetDefaultBlackShift(ctx);
            if (status == kSalOk) status = shift;
        }
        if (status == kSalOk) {
            camera->dwExposure = exposure_us;
            const uint32_t i = camera->iXModeRing % kXModeRingSlots;
            if (is_kg(camera)) {
                camera->iXModeRing = (camera->iXModeRing + 1) % kXModeRingSlots;
            } else {
                tXMODE& e = new_entry(camera);
                e.dExposure = exposure_us / 1e6;
                e.dwExposure = exposure_us;
                e.bDirectUpdate = direct ? 1 : 0;
                keep_first_code(r, apply_entry(h, camera, e, i));
            }
        } else {
            keep_first_status(r, status);
        }
        float now = 1.0f, max = 1.0f;
        if (s->GetFPS) s->GetFPS(ctx, &now, &max);
        UpdateFpsInfo(camera, now, max);
        // A new exposure may change the frame rate: the frame-rate registers follow (NaN counts as changed).
        if (!(max == now) && s->SetTriggerMode) keep_first_status(r, s->SetTriggerMode(ctx));
        return r;
    });
}

int SAL_KD_TQCAM_SetGain(_DEVICE* h, _CAMERA* camera, float gain_db) {
    if (!h || !camera) return KV_ERR_INVALID_HANDLE;
    SAL_Handlers* s = SAL_GetHandlers(h);
    if (!s) return KV_ERR_INVALID_HANDLE;
    const bool direct = direct_update(camera) != 0;
    return with_sensor_stopped(h, camera, s, direct, [&]() -> uint32_t {
        int status = kSalOk;
        if (s->SetGain) status = s->SetGain(&h->sal, static_cast<float>(linear_gain(gain_db)));
        if (status != kSalOk) return ParseSALErrorToAPIError(static_cast<uint32_t>(status));
        const uint32_t i = camera->iXModeRing % kXModeRingSlots;
        if (is_kg(camera)) {
            camera->iXModeRing = (camera->iXModeRing + 1) % kXModeRingSlots;
            return 0;
        }
        tXMODE& e = new_entry(camera);
        // The request's gain is the mode's default plus the camera's gain value, as SetMode forms it.
        e.dGain = e.mode.Gain[camera->dwGainColumn & 3] + gain_value(camera);
        e.bDirectUpdate = direct ? 1 : 0;
        return apply_entry(h, camera, e, i);
    });
}

int SAL_KD_TQCAM_SetOffsetX(_DEVICE* h, _CAMERA* camera, uint32_t value) {
    return window_setter(h, camera, WindowPart::OffsetX, value);
}

int SAL_KD_TQCAM_SetOffsetY(_DEVICE* h, _CAMERA* camera, uint32_t value) {
    return window_setter(h, camera, WindowPart::OffsetY, value);
}

int SAL_KD_TQCAM_SetWidth(_DEVICE* h, _CAMERA* camera, uint32_t value) {
    return window_setter(h, camera, WindowPart::Width, value);
}

int SAL_KD_TQCAM_SetHeight(_DEVICE* h, _CAMERA* camera, uint32_t value) {
    return window_setter(h, camera, WindowPart::Height, value);
}
