// Trigger and GPIO operations of the kd and kg family tables over the digital-I/O handlers, and the
// application of a line's stored output function.
#include "core/context.h"
#include "core/device.h"
#include "records/frame.h"
#include "platform/platform.h"
#include "sal/kd_sal_context.h"
#include "sal/sal.h"
#include "sal/sal_dio.h"
#include "tqcam/kv.h"

namespace {

constexpr int kMaxFunction = 12;
constexpr int kFunctionTriggerInput = 4;
constexpr int kFunctionInputUnused = 8;
constexpr int kFunctionRefused = 2;
constexpr uint32_t kSettleMs = 10;   // before the handlers touch the lines
constexpr int kLineFrameLevels = -1; // GetGPIO: the input levels the current frame was taken with

_CAMERA* camera_of(_DEVICE* h, _CAMERA* camera) {
    return camera ? camera : h ? h->camera : nullptr;
}

// Lines 1 and 2 on the kg board, line 1 on every kd sensor.
bool valid_line(const _DEVICE* h, int64_t line) {
    const int64_t lines = h->sal.sensor_type == kSensorKgCCD ? 2 : 1;
    return line >= 1 && line <= lines;
}

// The SAL output source of an output function (0: none), and whether it is inverted.
struct OutputSource {
    int source;
    bool inverted;
};
OutputSource output_source(uint32_t function) {
    switch (function) {
    case 0:
    case 1:
        return {1, false};
    case 3:
        return {3, false};
    case 5:
        return {3, true};
    case 6:
        return {2, false};
    case 7:
        return {2, true};
    case 9:
        return {4, false};
    case 10:
        return {4, true};
    case 11:
        return {5, false};
    case 12:
        return {5, true};
    default:
        return {0, false};
    }
}

} // namespace

int SAL_TQCAM_SetGPIO(_DEVICE* h, _CAMERA* camera, uint32_t line, uint32_t function_code) {
    const auto function = static_cast<int32_t>(function_code);
    camera = camera_of(h, camera);
    if (!h || !camera) return KV_ERR_INVALID_HANDLE;
    if (!valid_line(h, line)) return KV_ERR_INVALID_ARG;
    // A negative function would be stored as a huge output code: refused with the others out of range.
    if (function < 0 || function > kMaxFunction) return KV_ERR_INVALID_ARG;
    TQ_LOG(2, "SetGPIO %d set to %d\n", static_cast<int>(line), function);
    const uint32_t k = line - 1;
    KdSalContext& io = kd_sal(camera);
    SAL_Handlers* s = SAL_GetHandlers(h);
    if (io.dwGpoMode[k] <= 1 && function <= 1) {
        // Level to level: only the level changes.
        if (!s || !s->SetOutputState) return KV_ERR_INVALID_HANDLE;
        if (s->SetOutputState(&h->sal, static_cast<int>(k), function == 1) != 0) return KV_ERR_SENSOR_LAYER;
        io.dwGpoMode[k] = static_cast<uint32_t>(function);
        return KV_SUCCESS;
    }
    if (function == kFunctionRefused) return KV_ERR_INVALID_ARG;
    const bool input = function == kFunctionTriggerInput || function == kFunctionInputUnused;
    uint32_t& word = input ? io.dwGpiMode[k] : io.dwGpoMode[k];
    const uint32_t old = word;
    word = static_cast<uint32_t>(function); // SetGPIO_SAL applies the stored words
    const int rc = SetGPIO_SAL(h, camera, k);
    // A function the handlers refused is not kept: GetGPIO reports, and the next mode applies, the one before.
    if (rc != KV_SUCCESS) word = old;
    return rc;
}

int SetGPIO_SAL(_DEVICE* h, _CAMERA* camera, uint32_t index) {
    camera = camera_of(h, camera);
    if (!h || !camera) return KV_ERR_INVALID_HANDLE;
    if (index >= 4) return KV_ERR_INVALID_ARG;
    Sleep(kSettleMs);
    SAL_Handlers* s = SAL_GetHandlers(h);
    if (!s || !s->SetOutputInverter || !s->SetOutputState || !s->SetOutputSource) return KV_ERR_INVALID_HANDLE;
    SAL_ctx_t* ctx = &h->sal;
    const KdSalContext& io = kd_sal(camera);
    const uint32_t m = io.dwGpoMode[index];
    const OutputSource out = output_source(m);
    const int k = static_cast<int>(index);
    // The sequence stops at the first handler that fails.
    if (out.source == 1 && s->SetOutputState(ctx, k, m == 1) != 0) return KV_ERR_SENSOR_LAYER;
    if (s->SetOutputSource(ctx, k, out.source) != 0) return KV_ERR_SENSOR_LAYER;
    if (s->SetOutputInverter(ctx, k, out.inverted) != 0) return KV_ERR_SENSOR_LAYER;
    if (io.dwGpiMode[index] == kFunctionTriggerInput) {
        if (!s->SetTriggerSource) return KV_ERR_INVALID_HANDLE;
        if (s->SetTriggerSource(ctx, k) != 0) return KV_ERR_SENSOR_LAYER;
    }
    if (!s->SetTriggerMode) return KV_ERR_INVALID_HANDLE;
    if (s->SetTriggerMode(ctx) != 0) return KV_ERR_SENSOR_LAYER;
    return KV_SUCCESS;
}

int SAL_TQCAM_GetGPIO(_DEVICE* h, _CAMERA* camera, uint32_t line_code, uint32_t* mode, uint32_t* level) {
    const auto line = static_cast<int32_t>(line_code);
    camera = camera_of(h, camera);
    if (!h || !camera) return KV_ERR_INVALID_HANDLE;
    if (line == kLineFrameLevels) {
        if (h->sal.sensor_type == kSensorKgCCD) return KV_ERR_INVALID_ARG;
        // The frame record lives in the owner process only.
        if (h->access == kAccessRestricted) return KV_ERR_ACCESS;
        if (!level) return KV_SUCCESS;
        // The merge replaces the frame record under the context lock.
        ContextGuard locked(h, 1);
        const CameraLocal* local = camera_local(h);
        const FLD* field = local && local->current_frame ? current_field(*local->current_frame) : nullptr;
        *level = field ? field->dwInputLevels : 0;
        return KV_SUCCESS;
    }
    if (!valid_line(h, line)) return KV_ERR_INVALID_ARG;
    const uint32_t k = static_cast<uint32_t>(line - 1);
    const KdSalContext& io = kd_sal(camera);
    if (mode) *mode = io.dwGpiMode[k] << 16 | io.dwGpoMode[k];
    if (level) {
        SAL_Handlers* s = SAL_GetHandlers(h);
        if (!s || !s->GetInputState) return KV_ERR_INVALID_HANDLE;
        // The handler answers the level, or a status when the line could not be read: never a level then.
        const int v = s->GetInputState(&h->sal, static_cast<int>(k));
        if (v != 0 && v != 1) return KV_ERR_SENSOR_LAYER;
        *level = static_cast<uint32_t>(v);
    }
    return KV_SUCCESS;
}

int SAL_TQCAM_PingTrigger(_DEVICE* h, _CAMERA*) {
    SAL_Handlers* s = SAL_GetHandlers(h);
    if (!s || !s->SoftwareTrigger) return KV_ERR_INVALID_HANDLE;
    return s->SoftwareTrigger(&h->sal, 1) == 0 ? KV_SUCCESS : KV_ERR_SENSOR_LAYER;
}

int SAL_TQCAM_SetSWTriggerValue(_DEVICE* h, _CAMERA*, int value) {
    if (!h) return KV_ERR_INVALID_HANDLE;
    if (h->sal.sensor_type == kSensorKgCCD) return KV_ERR_INVALID_ARG;
    SAL_Handlers* s = SAL_GetHandlers(h);
    if (!s || !s->SoftwareTrigger) return KV_ERR_INVALID_HANDLE;
    return s->SoftwareTrigger(&h->sal, value != 0 ? 1 : 0) == 0 ? KV_SUCCESS : KV_ERR_SENSOR_LAYER;
}
