// The kv family table: the kb table with the kv operations over it.
#include "ccd/families.h"
#include "ccd/kb.h"
#include "ccd/kv.h"
#include "ccd/kv_stream.h"
#include "core/context.h"
#include "core/profile.h"

int kv_InitFtbl(_DEVICE* h, _CAMERA* camera) {
    if (int rc = kb_InitFtbl(h, camera)) return rc; // kv starts from the kb table
    CameraFtbl& t = *family_table(h);
    t.LoadTG = kv_LoadTG;
    t.CreateProfile = kv_CreateProfile;
    t.ParseLine = kv_ParseLine;
    t.ParseCCDparams = kv_ParseCCDparams;
    t.InitHardware = kv_InitHardware;
    t.ResetHardware = kv_ResetHardware;
    t.afeSetGain = kv_afeSetGain;
    t.afeGainInfo = kv_afeGainInfo;
    t.SetLED = kv_SetLED;
    t.PingTrigger = kv_PingTrigger;
    t.ResetCamera = kv_ResetCamera;
    t.DarkSideInfo = kv_DarkSideInfo;
    t.SetExtention = kv_SetExtention;
    t.GetExtention = kv_GetExtention;
    t.GetModeDescriptor = kv_GetModeDescriptor;
    t.GetModeSkipping = kv_GetModeSkipping; // kb's knows no kv mode
    t.SetDefGain = kv_SetDefGain;
    t.SetMode = kv_SetMode;
    t.UpdateFrameBuffer = kv_UpdateFrameBuffer;
    t.UpdateBayerFrameBuffer = kv_UpdateBayerFrameBuffer;
    t.ProcessFrame = kv_ProcessFrame;
    t.RetrieveBitmapAdv = kv_RetrieveBitmapAdv;
    t.IsFrameComplete = kv_IsFrameComplete;
    t.RetrieveFrame = kv_RetrieveFrame;
    t.RetrieveFrameEx = kv_RetrieveFrameEx;
    t.RetrieveFrameBayerEx = kv_RetrieveFrameBayerEx;
    t.RetrieveFramePlaneEx = kv_RetrieveFramePlaneEx;
    t.GetRawPixel = kv_GetRawPixel;
    t.GetRawPixelEx = kv_GetRawPixelEx;
    t.GetMeans = kv_GetMeans;
    t.ParseProfile = [](_DEVICE* d, char* text) { return kvParseProfile(d, text); };
    t.ParseProfileNFFS = nullptr;
    t.ParseBadPixelsListNFFS = nullptr;
    t.GetFieldInfo = kv_GetFieldInfo;
    t.UpdateFrameBufferShading = kv_UpdateFrameBufferShading;
    t.WorkerThread = kv_WorkerThread;
    // kb's correction maps list positions through kb mode records onto a kb frame record.
    t.CorrectBadPixels = [](_DEVICE* d, BADPIXELSTATISTICS* list) { return kv_CorrectBadPixels(d, list); };
    // kb's entries would read kv frame records and processed frames as kb ones.
    t.GetCurrentModeDescriptorEx = kv_GetCurrentModeDescriptorEx;
    t.RetrieveBitmapDn = kv_RetrieveBitmapDn;
    t.GetTimestamp = kv_GetTimestamp;
    return KV_SUCCESS;
}
