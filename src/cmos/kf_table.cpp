// The kf family table: the kb table with the USB 2.0 CMOS cameras' own operations.
#include "ccd/families.h"
#include "cmos/families.h"
#include "cmos/kf.h"
#include "cmos/kf_process.h"
#include "core/context.h"

// Builds the handle's table in layers: kb fills it first, then single slots are replaced, so a
// slot not assigned here keeps its kb entry. kh_InitFtbl calls this function the same way and then
// replaces four slots, so other changes made here reach the kh cameras too.
int kf_InitFtbl(_DEVICE* h, _CAMERA* camera) {
    kb_InitFtbl(h, camera); // kf starts from the kb table
    CameraFtbl* table = family_table(h);
    if (!table) return KV_ERR_NO_CONTEXT;
    CameraFtbl& t = *table;
    t.LoadTG = kf_LoadTG;
    // Null overwrites whatever kb stored; without this line the kb entry would stay in force.
    t.CreateProfile = nullptr;
    t.ParseCCDparams = kf_ParseCCDparams;
    t.InitHardware = kf_InitHardware;
    t.SetLED = kf_SetLED;
    t.PingTrigger = kf_PingTrigger;
    t.ResetCamera = kf_ResetCamera;
    t.DarkSideInfo = kf_DarkSideInfo;
    t.SetExtention = kf_SetExtention;
    t.GetExtention = kf_GetExtention;
    t.GetExtentionDouble = kf_GetExtentionDouble;
    t.SetMode = kf_SetMode;
    t.SetExposure = kf_SetExposure;
    t.SetModeEx = kf_SetModeEx;
    t.IsReady = kf_IsReady;
    t.UpdateFrameBuffer = kf_UpdateFrameBuffer;
    t.UpdateBayerFrameBuffer = kf_UpdateBayerFrameBuffer;
    t.ProcessFrame = kf_ProcessFrame;
    t.GetTemperatureEx = kf_GetTemperatureEx;
    t.ParseProfile = nullptr;
    t.ParseProfileNFFS = nullptr;
    t.ParseBadPixelsListNFFS = kf_ParseBadPixelsListNFFS;
    // A lambda without captures converts to a plain function pointer, so it must not capture
    // anything.
    t.CorrectBadPixels = [](_DEVICE* d, BADPIXELSTATISTICS* list) { return kf_CorrectBadPixels(d, list); };
    t.CreateBadPixelsList = kf_CreateBadPixelsList;
    t.U12_16 = kf_U12_16;
    t.GetFactoryInfo = kf_GetFactoryInfo;
    t.UpdateFrameBufferShading = kf_UpdateFrameBufferShading;
    t.ReadReg = kf_ReadReg;
    t.SetGPIO = kf_SetGPIO;
    t.GetGPIO = kf_GetGPIO;
    t.SaveBadPixelsList = kf_SaveBadPixelsList;
    t.GetMaxBPLSize = kf_GetMaxBPLSize;
    t.SetAcquisitionBufferSize = nullptr;
    // start_acquisition runs this slot on its own thread with the handle as argument, and answers
    // KV_ERR_NOT_SUPPORTED when it is null.
    t.WorkerThread = kf_WorkerThread;
    t.BusSpeedThread = kf_BusSpeedThread;
    return 0;
}
