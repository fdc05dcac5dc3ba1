// The kd family table: the kh table with the kd bring-up, the sensor abstraction layer's mode path and the
// USB 3.0 device operations.
#include "ccd/kb.h"
#include "cmos/families.h"
#include "cmos/kd.h"
#include "core/camera.h"
#include "core/context.h"
#include "sal/sal_dio.h"

int kd_InitFtbl(_DEVICE* h, _CAMERA* camera) {
    kh_InitFtbl(h, camera);
    CameraFtbl* table = family_table(h);
    if (!table) return KV_ERR_NO_CONTEXT;
    CameraFtbl& t = *table;
    t.LoadTG = nullptr; // requests are applied in the caller's thread: the status thread has nothing to load
    t.CreateProfile = kd_CreateProfile;
    t.InitHardware = kd_InitHardware;
    t.SetLED = kd_SetLED;
    t.PingTrigger = kd_PingTrigger;
    t.SetSWTriggerValue = kd_SetSWTriggerValue;
    t.ResetCamera = kd_ResetCamera;
    t.DarkSideInfo = kd_DarkSideInfo;
    t.SetExtention = kd_SetExtention;
    t.GetExtention = kd_GetExtention;
    t.SetExtentionDouble = kd_SetExtentionDouble;
    t.GetExtentionDouble = kd_GetExtentionDouble;
    t.SetMode = kd_SetMode;
    t.SetExposure = kd_SetExposure;
    t.SetOffsetX = kd_SetOffsetX;
    t.SetOffsetY = kd_SetOffsetY;
    t.SetWidth = kd_SetWidth;
    t.SetHeight = kd_SetHeight;
    t.SetGain = kd_SetGain;
    t.SetModeEx = kd_SetModeEx;
    t.IsSetModeComplete = kd_IsSetModeComplete;
    t.IsReady = nullptr;
    t.UpdateFrameBuffer = kd_UpdateFrameBuffer;
    t.UpdateBayerFrameBuffer = kd_UpdateBayerFrameBuffer;
    t.UpdateFrameBufferShading = kd_UpdateFrameBufferShading;
    t.Cooler = nullptr;
    t.GetTemperatureEx = kd_GetTemperatureEx;
    t.ParseProfile = nullptr;
    t.ParseProfileNFFS = kd_ParseProfileNFFS;
    t.ParseBadPixelsListNFFS = nullptr;
    t.GetTimestamp = kd_GetTimestamp;
    t.U12_16 = kd_U12_16;
    t.GetFactoryInfo = kd_GetFactoryInfo;
    t.CorrectBadPixels = [](_DEVICE* d, BADPIXELSTATISTICS* list) { return kd_CorrectBadPixels(d, list); };
    t.SaveBadPixelsList = kv_SaveBadPixelsList;
    t.GetMaxBPLSize = nullptr;
    t.SetLUT = kd_SetLUT;
    t.GetDeviceUserID = kd_GetDeviceUserID;
    t.SetDeviceUserID = kd_SetDeviceUserID;
    t.WorkerThread = kd_WorkerThread;
    t.BusSpeedThread = kd_BusSpeedThread;
    // A camera bound to the sensor abstraction layer triggers and drives its lines through it.
    if (camera && camera->sal.handlers_set) {
        t.PingTrigger = SAL_TQCAM_PingTrigger;
        t.SetSWTriggerValue = SAL_TQCAM_SetSWTriggerValue;
        t.SetGPIO = SAL_TQCAM_SetGPIO;
        t.GetGPIO = SAL_TQCAM_GetGPIO;
    }
    return 0;
}
