// The kg family table over nb's, the FPGA sample-depth registers after a feature change, and the sensor
// layer's forwarder to them.
#include "ccd2/families.h"
#include "ccd2/kg_family.h"
#include "ccd2/kg_stream.h"
#include "cmos/kd.h"
#include "core/context.h"
#include "core/device.h"
#include "sal/sal.h"
#include "sal/sal_dio.h"

int kg_InitFtbl(_DEVICE* h, _CAMERA* camera) {
    if (int rc = nb_InitFtbl(h, camera)) return rc;
    CameraFtbl* table = family_table(h);
    if (!table || !camera) return KV_ERR_NO_CONTEXT;
    CameraFtbl& t = *table;
    t.WorkerThread = kg_WorkerThread;
    t.PostFeatureSet = kg_PostFeatureSet;
    t.UpdateFrameBuffer = kg_UpdateFrameBuffer;
    t.LoadTG = nullptr;
    t.InitHardware = kg_InitHardware;
    t.ParseProfileNFFS = kd_ParseProfileNFFS;
    t.SetMode = nullptr;
    t.RetrieveBitmapAdv = kg_RetrieveBitmapAdv;
    t.BusSpeedThread = kd_BusSpeedThread;
    t.SetExtentionDouble = kd_SetExtentionDouble;
    t.GetExtentionDouble = kd_GetExtentionDouble;
    t.CreateProfile = kd_CreateProfile;
    // kb's reset writes a register the USB 3.0 transport drops: nothing would reset, and every later open
    // would find the camera in its unknown state again. The link board resets on kd's request.
    t.ResetCamera = kd_ResetCamera;
    if (camera->sal.handlers_set) {
        t.SetGPIO = SAL_TQCAM_SetGPIO;
        t.GetGPIO = SAL_TQCAM_GetGPIO;
        t.SetSWTriggerValue = SAL_TQCAM_SetSWTriggerValue;
        t.PingTrigger = SAL_TQCAM_PingTrigger;
        t.LoadTG = nullptr;
        t.SetMode = kd_SetMode;
        t.IsSetModeComplete = kd_IsSetModeComplete;
        t.Cooler = nullptr;
    }
    return KV_SUCCESS;
}

int kg_PostFeatureSet(_DEVICE* h, _CAMERA* camera) {
    if (!h || !camera) return KV_ERR_INVALID_HANDLE;
    const uint32_t bits = camera->XModeCurrent.dwEffBitDepth;
    const auto format = static_cast<uint16_t>((((16 - bits) << 8) & 0xF00) | 1);
    const bool first = SAL_SetFPGARegister(&h->sal, kKgRegFormat, format) == kSalOk;
    const bool second = SAL_SetFPGARegister(&h->sal, kKgRegFormatAux, 0) == kSalOk;
    return first && second ? KV_SUCCESS : KV_ERR_WRITE;
}

void PostFeatureSet(SAL_ctx_t* ctx) {
    if (!ctx || !ctx->device) return;
    _DEVICE* h = ctx->device;
    CameraFtbl* table = family_table(h);
    _CAMERA* camera = ctx->camera ? ctx->camera : h->camera;
    if (table && table->PostFeatureSet && camera) table->PostFeatureSet(h, camera);
}
