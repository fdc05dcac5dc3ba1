// The kv family table: the kb table with the kv operations over it. The stream, frame and bitmap slots
// hold stand-ins that answer 12 (not supported) until the kv frame path is in.
#include "ccd/families.h"
#include "ccd/kb.h"
#include "ccd/kv.h"
#include "core/context.h"
#include "core/profile.h"

namespace {

// The frame path's stand-ins. The kb dark-border measurement is not one of them: it reads the kb layout
// of a frame record, which a kv frame record does not have.
namespace pending {
int DarkSideInfo(_DEVICE*, _CAMERA*, tFLW*) {
    return KV_ERR_NOT_SUPPORTED;
}
int UpdateFrameBuffer(_CAMERA*, tFLW*&, FLD*) {
    return KV_ERR_NOT_SUPPORTED;
}
int UpdateFrameBufferShading(_CAMERA*, tFLW*&, FLD*, int16_t*, int16_t*) {
    return KV_ERR_NOT_SUPPORTED;
}
int ProcessFrame(_DEVICE*, _CAMERA*) {
    return KV_ERR_NOT_SUPPORTED;
}
int RetrieveBitmapAdv(_DEVICE*, _CAMERA*, KVGETBITMAP*, KVGETBITMAPOPT*) {
    return KV_ERR_NOT_SUPPORTED;
}
int IsFrameComplete(_DEVICE*, _CAMERA*) {
    return 0; // an answer: no frame
}
int RetrieveFrame(_DEVICE*, _CAMERA*, KVGETFRAME*) {
    return KV_ERR_NOT_SUPPORTED;
}
int RetrieveFrameEx(_DEVICE*, _CAMERA*, KVGETFRAMEEX*) {
    return KV_ERR_NOT_SUPPORTED;
}
int RetrieveFramePlaneEx(_DEVICE*, _CAMERA*, KVGETFRAMEEX*, uint32_t) {
    return KV_ERR_NOT_SUPPORTED;
}
int GetRawPixel(_DEVICE*, _CAMERA*, uint32_t, uint32_t, uint16_t*) {
    return KV_ERR_NOT_SUPPORTED;
}
int GetMeans(_CAMERA*, uint32_t, uint32_t, uint32_t, uint32_t, float*) {
    return KV_ERR_NOT_SUPPORTED;
}
int GetFieldInfo(_DEVICE*, _CAMERA*, FIELDINFO*) {
    return KV_ERR_NOT_SUPPORTED;
}
uint32_t WorkerThread(void*) {
    return KV_ERR_NOT_SUPPORTED;
}
} // namespace pending

} // namespace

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
    t.DarkSideInfo = pending::DarkSideInfo;
    t.SetExtention = kv_SetExtention;
    t.GetExtention = kv_GetExtention;
    t.GetModeDescriptor = kv_GetModeDescriptor;
    t.GetModeSkipping = kv_GetModeSkipping; // kb's knows no kv mode
    t.SetDefGain = kv_SetDefGain;
    t.SetMode = kv_SetMode;
    t.UpdateFrameBuffer = pending::UpdateFrameBuffer;
    t.UpdateBayerFrameBuffer = pending::UpdateFrameBuffer;
    t.ProcessFrame = pending::ProcessFrame;
    t.RetrieveBitmapAdv = pending::RetrieveBitmapAdv;
    t.IsFrameComplete = pending::IsFrameComplete;
    t.RetrieveFrame = pending::RetrieveFrame;
    t.RetrieveFrameEx = pending::RetrieveFrameEx;
    t.RetrieveFrameBayerEx = pending::RetrieveFrameEx;
    t.RetrieveFramePlaneEx = pending::RetrieveFramePlaneEx;
    t.GetRawPixel = pending::GetRawPixel;
    t.GetRawPixelEx = pending::GetRawPixel;
    t.GetMeans = pending::GetMeans;
    t.ParseProfile = [](_DEVICE* d, char* text) { return kvParseProfile(d, text); };
    t.ParseProfileNFFS = nullptr;
    t.ParseBadPixelsListNFFS = nullptr;
    t.GetFieldInfo = pending::GetFieldInfo;
    t.UpdateFrameBufferShading = pending::UpdateFrameBufferShading;
    t.WorkerThread = pending::WorkerThread;
    return KV_SUCCESS;
}
