// The kb family table: the base that every other family table starts from.
#include "ccd/families.h"
#include "ccd/kb.h"
#include "core/context.h"

// Points the entries of a device's function table at the kb implementations, so that a call made
// through the table reaches them. Each entry named here is overwritten whatever it held, so a
// family that builds on this table has to run this first and put its own entries in afterwards;
// the other order would lose them. The camera argument is not used.
int kb_InitFtbl(_DEVICE* h, _CAMERA*) {
    CameraFtbl* table = family_table(h);
    // Without a table nothing has been written yet, so a caller that goes on to replace entries
    // must check this result first.
    if (!table) return KV_ERR_NO_CONTEXT;
    // A reference, not a copy: every assignment below lands directly in the table that
    // family_table returned.
    CameraFtbl& t = *table;
    t.LoadTG = kb_LoadTG;
    t.CreateProfile = kb_CreateProfile;
    t.ParseLine = kb_ParseLine;
    t.ParseCCDparams = kb_ParseCCDparams;
    t.InitHardware = kb_InitHardware;
    t.ResetHardware = kb_ResetHardware;
    t.afeGainInfo = kb_afeGainInfo;
    t.SetLED = kb_SetLED;
    t.PingTrigger = kb_PingTrigger;
    t.ResetCamera = kb_ResetCamera;
    t.DarkSideInfo = kb_DarkSideInfo;
    t.SetExtention = kb_SetExtention;
    t.GetExtention = kb_GetExtention;
    t.GetModeDescriptor = kb_GetModeDescriptor;
    t.GetModeDescriptorEx = kb_GetModeDescriptorEx;
    t.GetCurrentModeDescriptorEx = kb_GetCurrentModeDescriptorEx;
    t.GetModeSkipping = kb_GetModeSkipping;
    t.SetMode = kb_SetMode;
    t.SetModeEx = kb_SetModeEx;
    t.GetModeEx = kb_GetModeEx;
    t.IsSetModeComplete = kb_IsSetModeComplete;
    t.IsReady = kb_IsReady;
    t.UpdateFrameBuffer = kb_UpdateFrameBuffer;
    t.UpdateBayerFrameBuffer = kb_UpdateBayerFrameBuffer;
    t.ProcessFrame = kb_ProcessFrame;
    t.RetrieveBitmapAdv = kb_RetrieveBitmapAdv;
    t.RetrieveBitmapDn = kb_RetrieveBitmapDn;
    t.Cooler = kb_Cooler;
    t.SetCooling = kb_SetCooling;
    t.GetTemperature = kb_GetTemperature;
    t.GetTemperatureEx = kb_GetTemperatureEx;
    t.CalibrateTemperature = kb_CalibrateTemperature;
    t.CalibrateTemperature2P = kb_CalibrateTemperature2P;
    t.IsFrameComplete = kb_IsFrameComplete;
    t.RetrieveFrame = kb_RetrieveFrame;
    t.RetrieveFrameEx = kb_RetrieveFrameEx;
    t.RetrieveFrameBayerEx = kb_RetrieveFrameBayerEx;
    t.RetrieveFramePlaneEx = kb_RetrieveFramePlaneEx;
    t.GetRawPixel = kb_GetRawPixel;
    t.GetRawPixelEx = kb_GetRawPixelEx;
    t.GetMeans = kb_GetMeans;
    t.ParseProfile = kb_ParseProfileFFS;
    // Null is stored on purpose rather than left out: it clears what an earlier fill put here,
    // whereas an entry not mentioned would survive.
    t.ParseProfileNFFS = nullptr;
    t.ParseBadPixelsListNFFS = nullptr;
    t.GetFieldInfo = kb_GetFieldInfo;
    // The lambda captures nothing, so it holds no state and forwards both arguments unchanged.
    t.CorrectBadPixels = [](_DEVICE* d, BADPIXELSTATISTICS* list) { return kb_CorrectBadPixels(d, list); };
    t.CreateBadPixelsList = kb_CreateBadPixelsList;
    t.GetTimestamp = kb_GetTimestamp;
    t.U12_16 = kb_U12_16;
    t.GetFactoryInfo = kb_GetFactoryInfo;
    t.UpdateFrameBufferShading = kb_UpdateFrameBufferShading;
    t.SetGPIO = kb_SetGPIO;
    t.GetGPIO = kb_GetGPIO;
    t.SaveBadPixelsList = kv_SaveBadPixelsList;
    // Cleared like the NFFS entries, so a caller has to test it before calling.
    t.SetAcquisitionBufferSize = nullptr;
    t.WorkerThread = kb_WorkerThread;
    // afeSetGain, SetSWTriggerValue, the double extensions, SetDefGain, the single setters,
    // ReadReg, GetMaxBPLSize, SetLUT, the user id and BusSpeedThread are not written: the kb
    // family has none, and a table filled before keeps its entries.
    return 0;
}
