// Sensor abstraction layer core: binding, status translation, FPGA and sensor register access, the
// controller's streaming requests and the simple SensorFtbl operations.
#include "sal/sal.h"

#include <atomic>
#include <cstring>

#include "core/catalogue.h"
#include "core/context.h"
#include "core/device.h"
#include "records/frame.h"
#include "sal/sal_dio.h"
#include "tqcam/kv.h"
#include "transport/transport.h"
#include "transport/usb30.h"

namespace {

// kv codes of the layer's failures that the interface's header does not name.
constexpr uint32_t kApiConfigurationNotSupported = 26;
constexpr uint32_t kApiSensorNotSettled = 40;
constexpr uint32_t kApiUnknownSalStatus = 1000;

// The transport's register format of each sensor type's SPI registers.
constexpr int kSensorFormat[] = {
    2, // VITA1300: 9-bit address, 16-bit data
    0, // EV76C560: 7-bit address, 16-bit data
    0, // EV76C570
    1, // CMV2000: 7-bit address, 8-bit data
    3, // CMV300: 7-bit address, 8-bit data
};

_DEVICE* device_of(const SAL_ctx_t* ctx) {
    return ctx ? ctx->device : nullptr;
}

// The transport's mode, format and register width of a register kind for the context's sensor; false on
// the kg board, which has no sensor registers.
bool register_format(const SAL_ctx_t* ctx, int kind, int* mode, int* format, int* width) {
    if (kind == kSalRegisterFpga) {
        *mode = kSpiFpga;
        *format = kFormatNone;
    } else {
        if (ctx->sensor_type > kSensorCMV300) return false;
        *mode = kSpiSensor;
        *format = kSensorFormat[ctx->sensor_type];
    }
    *width = spi_register_width(*mode, *format);
    return true;
}

int controller_request(SAL_ctx_t* ctx, uint8_t request) {
    _DEVICE* h = device_of(ctx);
    if (!h) return kSalInvalid;
    return u3VrReq(h, request, 0, 0, nullptr, 0, true, true) == 0 ? kSalOk : kSalTransfer;
}

} // namespace

// ---- Binding ---------------------------------------------------------------------------------------------

SensorFtbl30* SAL_GetSensorTable(_DEVICE* h) {
    if (!h || &transport_for(kInterfaceUSB30) != &kUsb30Transport) return nullptr;
    tUSB30CTX* ctx = usb30_context(h);
    return ctx ? &ctx->sensors : nullptr;
}

SAL_Handlers* SAL_GetHandlers(const _DEVICE* h) {
    CameraLocal* local = camera_local(h);
    return local ? &local->sal_handlers : nullptr;
}

SAL_Handlers* SAL_GetHandlers(const SAL_ctx_t* ctx) {
    return SAL_GetHandlers(device_of(ctx));
}

void SAL_tqCAM_InitFtbl(_DEVICE* h, uint32_t sensor_type) {
    if (!h) return;
    if (SensorFtbl30* table = SAL_GetSensorTable(h)) {
        SensorFtbl30& s = *table;
        s.StartVideoStream = SAL_KD_TQCAM_StartVideoStream;
        s.StopVideoStream = SAL_KD_TQCAM_StopVideoStream;
        s.SetMode2Device = SAL_KD_TQCAM_SetMode2Device;
        s.EnableSensor = SAL_KD_TQCAM_EnableSensor;
        s.DisableSensor = SAL_KD_TQCAM_DisableSensor;
        s.DisableDevice = SAL_KD_TQCAM_DisableDevice;
        s.DarkSideInfo = SAL_KD_TQCAM_DarkSideInfo;
        // PreProcess belongs to the sensor driver alone.
        s.SetLUT = SAL_KD_TQCAM_SetLUT;
        s.SetMode = SAL_KD_TQCAM_SetMode;
        s.SetExposure = SAL_KD_TQCAM_SetExposure;
        s.SetOffsetX = SAL_KD_TQCAM_SetOffsetX;
        s.SetOffsetY = SAL_KD_TQCAM_SetOffsetY;
        s.SetWidth = SAL_KD_TQCAM_SetWidth;
        s.SetHeight = SAL_KD_TQCAM_SetHeight;
        s.SetGain = SAL_KD_TQCAM_SetGain;
    }
    // The sensor's own SensorFtbl entries belong to this handle's transport context.
    switch (sensor_type) {
    case kSensorVITA1300:
        KD_VITA1300_InitFtbl(h);
        break;
    case kSensorEV76C560:
    case kSensorEV76C570:
        KD_EV_InitFtbl(h);
        break;
    case kSensorCMV2000:
        KD_CMV2_InitFtbl_REV3(h);
        break;
    case kSensorCMV300:
        KD_CMV300_InitFtbl(h);
        break;
    default:
        break;
    }
    // The slots are this process's: every process fills its own at its first open. A later open in the same
    // process (the status thread's) finds the set in place and leaves it: rewriting the slots while another
    // thread calls through them would race.
    CameraLocal* local = camera_local(h);
    SAL_Handlers* handlers = SAL_GetHandlers(h);
    if (handlers && local->sal_filled_type != sensor_type + 1) {
        local->sal_filled_type = sensor_type + 1;
        SAL_Fill_KD_DIO_Handlers(handlers);
        switch (sensor_type) {
        case kSensorVITA1300:
            SAL_Fill_Handlers_VITA1300(handlers);
            break;
        case kSensorEV76C560:
            SAL_Fill_Handlers_EV76C560(handlers);
            break;
        case kSensorEV76C570:
            SAL_Fill_Handlers_EV76C570(handlers);
            break;
        case kSensorCMV2000:
            SAL_Fill_Handlers_CMV2000(handlers);
            break;
        case kSensorCMV300:
            SAL_Fill_Handlers_CMV300(handlers);
            break;
        case kSensorKgCCD:
            // The kg CCD timing code sits above this layer (src/ccd2): its set comes down with the catalogue.
            if (SensorHandlerFiller fill = catalogue_sensor_handlers(sensor_type)) fill(handlers);
            SAL_Fill_KG_DIO_Handlers(handlers);
            break;
        default:
            TQ_LOG(5, "SAL_tqCAM_InitFtbl - error: unknown SAL sensor type %d\n", static_cast<int>(sensor_type));
            break;
        }
    }
    // Set once, by the camera's first open in the context's life: a later open (a second handle, the status thread's)
    // writes nothing while other threads of the process read the mark without the state lock.
    if (h->camera) {
        std::atomic_ref<int32_t> handlers_set(h->camera->sal.handlers_set);
        if (!handlers_set.load()) handlers_set.store(1);
    }
    h->sal.device = h;
    h->sal.camera = h->camera;
    h->sal.sensor_type = sensor_type;
}

uint32_t ParseSALErrorToAPIError(uint32_t status) {
    switch (status) {
    case kSalOk:
        return KV_SUCCESS;
    case kSalInvalid:
        return KV_ERR_INVALID_ARG;
    case kSalWrongSensor:
        return KV_ERR_UNKNOWN_MODEL;
    case kSalTransfer:
        return KV_ERR_WRITE;
    case kSalTimeout:
        return kApiSensorNotSettled;
    case kSalNotSupported:
        return kApiConfigurationNotSupported;
    case kSalBusy:
        return KV_ERR_SENSOR_LAYER;
    default:
        return kApiUnknownSalStatus;
    }
}

// ---- Register access -------------------------------------------------------------------------------------

int SetRegisterType(SAL_ctx_t* ctx, uint16_t address, int value, int kind) {
    _DEVICE* h = device_of(ctx);
    if (!h) return kSalInvalid;
    int mode = 0, format = 0, width = 0;
    if (!register_format(ctx, kind, &mode, &format, &width)) return kSalWrongSensor;
    // The transport takes the value little-endian and sends it high byte first.
    const uint8_t bytes[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>((value >> 8) & 0xFF)};
    return WriteSPI(h, address, bytes, width, mode, format) == 0 ? kSalOk : kSalTransfer;
}

int GetRegisterType(SAL_ctx_t* ctx, uint16_t address, uint16_t* value, int kind) {
    _DEVICE* h = device_of(ctx);
    if (!h || !value) return kSalInvalid;
    int mode = 0, format = 0, width = 0;
    if (!register_format(ctx, kind, &mode, &format, &width)) return kSalWrongSensor;
    uint8_t bytes[2] = {};
    if (ReadSPI(h, address, bytes, width, mode, format) != 0) return kSalTransfer;
    *value = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    return kSalOk;
}

int SAL_SetFPGARegister(SAL_ctx_t* ctx, uint16_t address, uint16_t value) {
    return SetRegisterType(ctx, address, value, kSalRegisterFpga);
}

int SAL_GetFPGARegister(SAL_ctx_t* ctx, uint16_t address, uint16_t* value) {
    return GetRegisterType(ctx, address, value, kSalRegisterFpga);
}

int SAL_SetSensorRegister(SAL_ctx_t* ctx, uint16_t address, uint16_t value) {
    return SetRegisterType(ctx, address, value, kSalRegisterSensor);
}

int SAL_GetSensorRegister(SAL_ctx_t* ctx, uint16_t address, uint16_t* value) {
    return GetRegisterType(ctx, address, value, kSalRegisterSensor);
}

FpgaUpdate SAL_UpdateFPGARegister(SAL_ctx_t* ctx, uint16_t address, const std::function<bool(uint16_t&)>& change) {
    _DEVICE* h = device_of(ctx);
    if (!h) return FpgaUpdate::ReadFailed;
    // The transport takes the same recursive mutex for each transfer; holding it here makes the pair one step.
    ResourceLock held(h);
    if (!held) {
        TQ_LOG(5, "FPGA register %u: the resource lock was not had\n", static_cast<unsigned>(address));
        return FpgaUpdate::ReadFailed;
    }
    uint16_t value = 0;
    if (SAL_GetFPGARegister(ctx, address, &value) != kSalOk) return FpgaUpdate::ReadFailed;
    if (!change(value)) return FpgaUpdate::Unchanged;
    return SAL_SetFPGARegister(ctx, address, value) == kSalOk ? FpgaUpdate::Written : FpgaUpdate::WriteFailed;
}

// ---- Controller streaming requests ----------------------------------------------------------------------

int SAL_FX3StartStreaming(SAL_ctx_t* ctx) {
    return controller_request(ctx, kU3ImageStart);
}

int SAL_FX3StopStreaming(SAL_ctx_t* ctx) {
    return controller_request(ctx, kU3ImageStop);
}

// ---- SensorFtbl operations -------------------------------------------------------------------------------

int SAL_KD_TQCAM_StartVideoStream(_DEVICE* h, int, _CAMERA*) {
    SAL_Handlers* s = SAL_GetHandlers(h);
    if (!s || !s->StartStreaming) return KV_ERR_INVALID_HANDLE;
    TQ_LOG(2, "StartVideoStream\n");
    SAL_ctx_t* ctx = &h->sal;
    uint32_t r = 0;
    // Each step runs even after a failure of the one before: the camera is left as started as it can be. The first
    // failure is the answer.
    if (s->SetTriggerMode) keep_first_status(r, s->SetTriggerMode(ctx));
    keep_first_status(r, s->StartStreaming(ctx));
    if (s->StartAcquisition) keep_first_status(r, s->StartAcquisition(ctx));
    return static_cast<int>(r);
}

int SAL_KD_TQCAM_StopVideoStream(_DEVICE* h) {
    SAL_Handlers* s = SAL_GetHandlers(h);
    if (!s || !s->StopStreaming || !s->StopAcquisition) return KV_ERR_INVALID_HANDLE;
    // A stop is never refused: what failed to stop is stopped again by the next start.
    s->StopAcquisition(&h->sal);
    s->StopStreaming(&h->sal);
    return KV_SUCCESS;
}

int SAL_KD_TQCAM_EnableSensor(_DEVICE* h, _CAMERA*) {
    TQ_LOG(2, "Enable sensor\n");
    SAL_Handlers* s = SAL_GetHandlers(h);
    if (!s || !s->EnableSensor) return KV_ERR_INVALID_HANDLE;
    return s->EnableSensor(&h->sal) == kSalOk ? KV_SUCCESS : KV_ERR_SENSOR_LAYER;
}

// The device core ignores the results of the two calls below, made at the last close.
int SAL_KD_TQCAM_DisableSensor(_DEVICE* h) {
    TQ_LOG(2, "DisableSensor\n");
    SAL_Handlers* s = SAL_GetHandlers(h);
    if (!s || !s->DisableSensor) return KV_ERR_INVALID_HANDLE;
    s->DisableSensor(&h->sal);
    return 1;
}

int SAL_KD_TQCAM_DisableDevice(_DEVICE* h) {
    TQ_LOG(2, "DisableDevice\n");
    SAL_Handlers* s = SAL_GetHandlers(h);
    if (!s || !s->ResetSensor) return KV_ERR_INVALID_HANDLE;
    s->ResetSensor(&h->sal);
    return 1;
}

int SAL_KD_TQCAM_DarkSideInfo(_DEVICE*, _CAMERA*, tFLW* frame) {
    if (!frame) return KV_ERR_INVALID_ARG;
    frame->blackLevel = 0.0;
    return KV_SUCCESS;
}

int SAL_KD_TQCAM_SetLUT(_DEVICE*, _CAMERA*, void*) {
    return static_cast<int>(kApiConfigurationNotSupported); // the sensors have no look-up table
}

int SAL_KD_isEV_Sensor(_DEVICE* h, _CAMERA*) {
    if (!h) return 0;
    return h->sal.sensor_type == kSensorEV76C560 || h->sal.sensor_type == kSensorEV76C570 ? 1 : 0;
}
