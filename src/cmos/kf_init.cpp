// kf hardware bring-up and timing-text reader, the sensor-operation table of the handle and the dark-side
// forwarder.
#include "ccd/kb.h"
#include "ccd/kb_text_check.h"
#include "cmos/kf.h"
#include "core/context.h"
#include "platform/text_reader.h"
#include "transport/usb20.h"

namespace {

constexpr uint8_t kFpgaPacketLength = 12;
constexpr uint8_t kFpgaRegister13 = 13;
constexpr uint16_t kPacketLarge = 1024, kPacketSmall = 512;
constexpr int32_t kBusSpeedMbit = 384;
constexpr int32_t kHeaderBytes = 16;
constexpr uint32_t kFieldBuffers = 4;
constexpr uint32_t kDefaultOutBits = 12;
// Packets per transfer: one transfer holds 128 KiB of 1024-byte packets, or twice as many 512-byte ones.
constexpr int kDefaultPPTB = 128;
constexpr int kMinPPTB = 5, kMaxPPTB = 256;

// The "PPTB" key of config.ini, or the default for a value that would give empty or oversized transfers.
int packets_per_transfer() {
    const int configured = GetRegIntOrDefault("PPTB", kDefaultPPTB);
    if (configured >= kMinPPTB && configured <= kMaxPPTB) return configured;
    TQ_LOG(5, "PPTB %d outside %d..%d: %d packets per transfer\n", configured, kMinPPTB, kMaxPPTB, kDefaultPPTB);
    return kDefaultPPTB;
}

// Settings that hold only after the camera took its sensor: bad-pixel correction, transfer size, field ring,
// white balance.
void take_settings(_CAMERA* camera) {
    camera->bDoBPC = GetRegIntOrDefault("DoBPC", 0);
    int pptb = packets_per_transfer();
    if (camera->dwIsoChunkSel == 0) pptb *= 2;
    camera->iPPTB = camera->iPPTBInitial = camera->iPPTBInUse = pptb;
    camera->dwRingSize = kFieldBuffers;
    camera->filter.red_gain = camera->defaultWB[0];
    camera->filter.green_gain = camera->defaultWB[1];
    camera->filter.blue_gain = camera->defaultWB[2];
}

} // namespace

SensorFtbl20* kf_sensors(_DEVICE* h) {
    tUSB20CTX* ctx = usb20_context(h);
    return ctx ? &ctx->sensors : nullptr;
}

int kf_ParseCCDparams(_DEVICE* h, _CAMERA* camera, char* text) {
    CameraFtbl* table = family_table(h);
    auto parse_line = table && table->ParseLine ? table->ParseLine : kb_ParseLine;
    // The packet size is the transport's, set before the text is read: a text's chunk selector does not choose it.
    const uint32_t chunk_selector = camera->dwIsoChunkSel;
    parse_line(camera, nullptr);
    char row[kKfTextRowBuffer];
    for (const char* at = text; at && (at = GetRow(at, row, kKfTextRowBuffer)) != nullptr;)
        if (skip_ws(row)) parse_line(camera, row);
    camera->dwIsoChunkSel = chunk_selector;
    uint32_t chunk = 0;
    if (int rc = kvGetStreamingChunkSize(h, &chunk)) return rc;
    camera->iChunk = static_cast<int32_t>(chunk);
    camera->iHeaderSize = kHeaderBytes;
    camera->iPayload = camera->iChunk - kHeaderBytes;
    return kb_CheckCCDparams(h, camera, false);
}

int kf_InitHardware(_DEVICE* h, _CAMERA* camera, char* text) {
    CameraFtbl* table = family_table(h);
    SensorFtbl20* sensors = kf_sensors(h);
    const bool first = !camera->bHardwareInitialised;
    int result = KV_SUCCESS;
    if (first) {
        // Ring slots start unused: a packet naming a slot nothing was applied to is not taken.
        for (tXMODE& slot : camera->XModeRing)
            slot.iSeq = -1;
        camera->XModeCurrent.iSeq = camera->XModePrevious.iSeq = -1;
        if (h->ftbl.StopVideoStream) h->ftbl.StopVideoStream(h);
        tUSB20CTX* ctx = usb20_context(h);
        camera->dwIsoChunkSel = ctx ? ctx->packet_setting : 0;
        kf_WriteWordAx(h, kFpgaPacketLength, camera->dwIsoChunkSel ? kPacketLarge : kPacketSmall);
        kf_WriteWordAx(h, kFpgaRegister13, 0);
        if (!text) return KV_ERR_INVALID_ARG;
        result = table && table->ParseCCDparams ? table->ParseCCDparams(h, camera, text)
                                                : kf_ParseCCDparams(h, camera, text);
        if (result == KV_SUCCESS) result = kb_CheckTimingText(camera, text, kKfTextRowBuffer, kKbCmosBounds);
        camera->iBusSpeed = kBusSpeedMbit;
        // A text that did not parse leaves the camera as it was: no sensor, no mode, not initialised.
        if (result != KV_SUCCESS) return result;
        if (sensors && sensors->EnableSensor) {
            if (int rc = sensors->EnableSensor(h, camera)) return rc;
        }
        take_settings(camera);
    }
    if (camera->dwOutBits == 0) camera->dwOutBits = kDefaultOutBits;
    if (first && table && table->SetMode) table->SetMode(h, camera, 0, 0, nullptr, 0, 0, 0, 0);
    camera->bEdgeRepair = 1;
    if (result == KV_SUCCESS) camera->bHardwareInitialised = 1;
    return result;
}

int kf_DarkSideInfo(_DEVICE* h, _CAMERA* camera, tFLW* frame) {
    SensorFtbl20* sensors = kf_sensors(h);
    if (sensors && sensors->DarkSideInfo) sensors->DarkSideInfo(h, camera, frame);
    return KV_SUCCESS;
}
