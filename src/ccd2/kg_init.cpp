// kg hardware initialisation: a camera left streaming or in an unknown state, the settings, the register
// writers, the timing text, the sensor enable, the packet size by link speed and the first mode request (a text
// whose mode 0 cannot be composed refused).
#include "ccd2/kg.h"
#include "ccd2/kg_family.h"
#include "ccd2/nb.h"
#include "core/context.h"
#include "core/device.h"
#include "sal/sal.h"
#include "transport/usb30.h"

namespace {

constexpr int kConfigAbsent = 1234; // config.ini's value for "not set"
constexpr int kMinPPTB = 1, kMaxPPTB = 1024, kDefaultPPTB = 1024;
constexpr uint32_t kFieldBuffers = 4;
constexpr int32_t kPivSelector = 3;
constexpr int32_t kHighSpeedPacket = 512, kSuperSpeedPacket = 1024;
constexpr uint32_t kDefaultOutBits = 12;

// A setting of config.ini, or its default when the key is absent or set to 1234.
int setting(const char* key, int fallback) {
    const int v = GetRegIntOrDefault(key, kConfigAbsent);
    return v == kConfigAbsent ? fallback : v;
}

void read_settings(_CAMERA* camera) {
    int pptb = setting("PPTB", kDefaultPPTB);
    if (pptb < kMinPPTB || pptb > kMaxPPTB) {
        TQ_LOG(5, "config.ini: PPTB = %d outside %d to %d, %d taken\n", pptb, kMinPPTB, kMaxPPTB, kDefaultPPTB);
        pptb = kDefaultPPTB;
    }
    camera->iPPTB = camera->iPPTBInitial = pptb;
    camera->bDoBPC = setting("DoBPC", 0);
    camera->bDoCCCD = setting("DoCCCD", 1);
}

// Steps of a first initialisation up to the packet size: 0, or the code that ends it.
int bring_up(_DEVICE* h, _CAMERA* camera, const char* text) {
    tUSB30CTX* u3 = usb30_context(h);
    SensorFtbl30* sensors = u3 ? &u3->sensors : nullptr;
    // Stopping the stream clears the state word of a camera left streaming.
    if (sensors && sensors->StopVideoStream) sensors->StopVideoStream(h);
    uint16_t state = 0;
    if (SAL_GetFPGARegister(&h->sal, kKgRegDeviceState, &state) != kSalOk) {
        TQ_LOG(5, "kg_InitHardware: device state not read\n");
        return KV_ERR_READ;
    }
    if (state != 0) {
        if (!u3 || !u3_firmware_27(u3)) {
            // Older firmware leaves this state only by a reset.
            TQ_LOG(5, "Error: kd_InitHardware unknown device state - reset started\n");
            CameraFtbl* table = family_table(h);
            if (table && table->ResetCamera) table->ResetCamera(h, camera);
            return KV_ERR_DEVICE_RESET;
        }
        if (SAL_SetFPGARegister(&h->sal, kKgRegDeviceState, 0) != kSalOk) {
            TQ_LOG(5, "kg_InitHardware: device state not cleared\n");
            return KV_ERR_READ;
        }
    }
    if (text) {
        camera->iBusSpeed = kKgBusSpeed;
        read_settings(camera);
        if (int rc = nb_InstallWriters(h)) return rc;
        kg_InitCCDparams(h, camera);
        if (int rc = kg_ParseCCDparams(h, camera, text)) return rc;
        if (int rc = kg_CheckCCDparams(h, camera)) return rc;
        if (int rc = nb_RefuseText(camera, text, false)) return rc;
        if (sensors && sensors->EnableSensor) {
            if (int rc = sensors->EnableSensor(h, camera)) return rc;
        }
        camera->dwRingSize = kFieldBuffers;
        nb_state(camera)->pivSelector = kPivSelector;
        camera->filter.red_gain = camera->defaultWB[0];
        camera->filter.green_gain = camera->defaultWB[1];
        camera->filter.blue_gain = camera->defaultWB[2];
        camera->bTimingText = 1;
    }
    camera->iChunk = u3 && u3->below_super ? kHighSpeedPacket : kSuperSpeedPacket;
    return KV_SUCCESS;
}

} // namespace

int kg_InitHardware(_DEVICE* h, _CAMERA* camera, char* text) {
    if (!h || !camera) return KV_ERR_INVALID_HANDLE;
    const bool first = !camera->bHardwareInitialised;
    int status = KV_SUCCESS;
    if (first) {
        for (tXMODE& slot : camera->XModeRing)
            slot.iSeq = -1;
        if (int rc = bring_up(h, camera, text)) return rc;
    }
    // The TG restarts at the next camera update.
    camera->bModeChanged = 1;
    if (camera->dwOutBits == 0) camera->dwOutBits = kDefaultOutBits;
    camera->bEdgeRepair = 1;
    camera->bAfeTrack = 1;
    CameraFtbl* table = family_table(h);
    if (first && table && table->SetMode && table->SetMode(h, camera, 0, 0, nullptr, 0, 0, 0, 0) != KV_SUCCESS &&
        text) {
        // A text whose mode 0 cannot be composed opens to a camera that never streams.
        status = kg_RefuseUncomposable(h, camera, text);
        if (status != KV_SUCCESS) camera->bTimingText = 0;
    }
    camera->bModeChanged = 1;
    if (status == KV_SUCCESS) camera->bHardwareInitialised = 1;
    return status;
}
