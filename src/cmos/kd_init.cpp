// kd hardware bring-up: FPGA type check, start-state recovery, timing text, bus speed, defaults and a first mode.
#include "cmos/kd.h"
#include "cmos/kf.h"
#include "core/camera.h"
#include "core/context.h"
#include "core/device.h"
#include "sal/kd_sal_context.h"
#include "sal/sal.h"
#include "transport/usb30.h"

namespace {

constexpr uint16_t kFpgaTypeKd = 0x4B44;
constexpr uint16_t kFpgaTypeCl = 0x434C;
constexpr int32_t kBusSpeedHighSpeed = 384;   // Mbit/s on a USB 2.0 link
constexpr int32_t kBusSpeedSuperSpeed = 3600; // Mbit/s on a USB 3.0 link
constexpr int kConfigAbsent = 1234;           // config.ini's value for "not set"
constexpr int kDefaultPPTB = 1024, kMinPPTB = 128, kMaxPPTB = 1024;
constexpr uint32_t kFieldBuffers = 4;
constexpr uint32_t kDefaultOutBits = 12;
constexpr uint32_t kGpiNotTrigger = 8;

// The "PPTB" key of config.ini, or the default for a value that would give empty or oversized transfers.
int packets_per_transfer() {
    const int configured = GetRegIntOrDefault("PPTB", kConfigAbsent);
    if (configured == kConfigAbsent) return kDefaultPPTB;
    if (configured >= kMinPPTB && configured <= kMaxPPTB) return configured;
    TQ_LOG(5, "PPTB %d outside %d..%d: %d packets per transfer\n", configured, kMinPPTB, kMaxPPTB, kDefaultPPTB);
    return kDefaultPPTB;
}

void take_defaults(_CAMERA* camera) {
    const int bpc = GetRegIntOrDefault("DoBPC", kConfigAbsent);
    camera->bDoBPC = bpc == kConfigAbsent ? 0 : bpc;
    camera->iPPTB = camera->iPPTBInitial = packets_per_transfer();
    KdSalContext& io = kd_sal(camera);
    io.dwGpiMode[0] = kGpiNotTrigger;
    io.dwGpoMode[0] = 0;
    io.byHdrT1 = 60;
    io.byHdrT2 = 30;
    io.wHdrKneePoint1 = 40;
    io.wHdrKneePoint2 = 60;
    io.wLinLog = 1;
    camera->nXModes = 0;
    camera->dwRingSize = kFieldBuffers;
    camera->filter.red_gain = camera->defaultWB[0];
    camera->filter.green_gain = camera->defaultWB[1];
    camera->filter.blue_gain = camera->defaultWB[2];
}

// Steps 1-11 of a first bring-up; 0 or the code that ends it. `parsed` gets the timing text's result.
int bring_up(_DEVICE* h, _CAMERA* camera, char* text, int& parsed) {
    SAL_ctx_t* ctx = &h->sal;
    tUSB30CTX* u3 = usb30_context(h);
    SensorFtbl30* s = u3 ? &u3->sensors : nullptr;
    uint16_t type = 0;
    if (SAL_GetFPGARegister(ctx, kKdRegFpgaType, &type) != kSalOk) return KV_ERR_READ;
    if (type != kFpgaTypeKd && type != kFpgaTypeCl) {
        TQ_LOG(5, "Error: kd_InitHardware unknown FPGA KD type:x%04x\n", static_cast<unsigned>(type));
        return KV_ERR_UNKNOWN_MODEL;
    }
    // Ring slots start unused: a packet naming a slot nothing was applied to is not taken.
    for (tXMODE& slot : camera->XModeRing)
        slot.iSeq = -1;
    camera->XModeCurrent.iSeq = camera->XModePrevious.iSeq = -1;
    camera->iXModeRing = 0;
    if (s && s->StopVideoStream) s->StopVideoStream(h);
    uint16_t state = 0;
    if (SAL_GetFPGARegister(ctx, kKdRegDeviceState, &state) != kSalOk) return KV_ERR_READ;
    if (state != 0) {
        if (!u3 || !u3_firmware_27(u3)) {
            // Older firmware cannot leave this state by a register write: only a reset brings it back.
            TQ_LOG(5, "Error: kd_InitHardware unknown device state - reset started\n");
            CameraFtbl* table = family_table(h);
            if (table && table->ResetCamera) table->ResetCamera(h, camera);
            return KV_ERR_DEVICE_RESET;
        }
        if (SAL_SetFPGARegister(ctx, kKdRegDeviceState, 0) != kSalOk) return KV_ERR_READ;
    }
    CameraFtbl* table = family_table(h);
    if (!text) return KV_ERR_INVALID_ARG;
    parsed =
        table && table->ParseCCDparams ? table->ParseCCDparams(h, camera, text) : kf_ParseCCDparams(h, camera, text);
    if (parsed == KV_SUCCESS) {
        // A text whose modes the sensor cannot run stops the bring-up before the sensor is enabled with them.
        // A sensor without a downsampling handler reads every pixel.
        KbTextBounds bounds = kKdTextBounds;
        const SAL_Handlers* s = SAL_GetHandlers(h);
        if (!s || !s->SetDownsampling) bounds.max_step = 1;
        if (int rc = kb_CheckTimingText(camera, text, kKfTextRowBuffer, bounds)) return parsed = rc;
    }
    camera->iBusSpeed = u3 && u3->below_super ? kBusSpeedHighSpeed : kBusSpeedSuperSpeed;
    if (table && table->ParseProfileNFFS) {
        if (int rc = table->ParseProfileNFFS(h, nullptr)) TQ_LOG(5, "Error parsing Profile (%d)\n", rc);
    }
    if (s && s->EnableSensor) {
        if (int rc = s->EnableSensor(h, camera)) return rc;
    }
    take_defaults(camera);
    return KV_SUCCESS;
}

} // namespace

const KbTextBounds kKdTextBounds = [] {
    KbTextBounds b = kKbCmosBounds;
    b.max_step = 2;        // the sensors that subsample do so by two
    b.pixel_step = true;   // the sensor layer takes the step factors as they stand
    b.max_dummy_lines = 0; // a kd frame record holds the window's lines and the two the converters read below
    return b;
}();

int kd_InitHardware(_DEVICE* h, _CAMERA* camera, char* text) {
    if (!h || !camera) return KV_ERR_INVALID_HANDLE;
    const bool first = !camera->bHardwareInitialised;
    int parsed = KV_SUCCESS;
    if (first) {
        if (int rc = bring_up(h, camera, text, parsed)) return rc;
    }
    if (camera->dwOutBits == 0) camera->dwOutBits = kDefaultOutBits;
    CameraFtbl* table = family_table(h);
    // A text that did not parse gives no mode to apply; the flag stays clear so the next call starts over.
    if (first && parsed == KV_SUCCESS && table && table->SetMode) table->SetMode(h, camera, 0, 0, nullptr, 0, 0, 0, 0);
    camera->bEdgeRepair = 1;
    if (parsed == KV_SUCCESS) {
        camera->bHardwareInitialised = 1;
        camera->bTimingText = 1; // its profile and bad-pixel list are on its flash
    }
    return parsed;
}
