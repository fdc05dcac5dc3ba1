// The kv call table of the dispatch tests.
#include "core/kv_call_table.h"

#include <cstring>

#include "records/frame.h"
#include "tqcam/kv.h"

namespace {

// The lambdas in the table capture nothing, so the records and outputs they pass by address live
// at namespace scope. Those without an initialiser start out zeroed.
KVMODE g_mode;
// Output of two rows, the descriptor by index and the current one, so it holds what the later of
// them wrote.
KVMODEX g_modex;
// The values are positional and follow the member order of SETMODE: the first three are set, the
// rest are zero. The kvGetModeEx row passes the same record as its output, so a kvSetModeEx that
// runs after it sends whatever the record holds by then, not necessarily these values.
SETMODE g_setmode{1, 56, 1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Scratch outputs that many rows share. No lambda reads them back, so rows may overwrite each
// other's results. g_u32d is the exception in use: its row sets it before the call.
uint32_t g_u32a, g_u32b, g_u32c, g_u32d;
// The trigger and flash setters pass literals, so what their getters write here does not flow back
// into a later set.
int32_t g_i32a, g_i32b;
int16_t g_i16;
int g_int;
// The two timing rows need all four floats; the frame rate, gain and temperature rows reuse the
// first one or two.
float g_fa, g_fb, g_fc, g_fd;
double g_d;
// Four buffers because kvGetFactoryInfo fills four texts at once. That call gets no lengths, so 64
// bytes must be enough for each of its texts. The descriptor string and user id rows use the first
// buffer and do pass its size, which has to change together with this one.
char g_text[4][64];
KVFILTER g_filter;
// Both bitmap rows pass this record with g_options, and no lambda fills in a field of either.
KVGETBITMAP g_bitmap;
KVGETBITMAPOPT g_options;
// Positional as well; its second member holds the same 3 that the kvSetTrigger row passes as its
// first argument.
KVTRIGGER g_trigger{0, 3, 0, 0};
// Passed to kvSetLUT without being filled. The 0 expected there is the recording family's default
// answer from entry 68 and says nothing about the contents of the table.
LUT g_lut;
BADPIXELSTATISTICS g_stats;
// Starts null and is passed by address, to kvFreeBitmap and to the two image acquire rows. Nothing
// here points it at memory of its own.
void* g_buffer;
// kvAcquireField takes the address of this pointer, while the update rows take a whole FLD. They
// use g_field_record instead, and so do not depend on a field having been acquired first.
FLD* g_field;
FLD g_field_record;
// Positional, with the first two members set. Both rows that pass it expect 45, because nothing is
// being acquired when they run.
FIELDINFO g_info{4, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0};
KVGETFRAME g_frame;
// Shared by the Ex, BayerEx and PlaneEx rows, which reach entries 47, 48 and 49; plain
// kvRetrieveFrame takes a different type and has its own record.
KVGETFRAMEEX g_frame_ex;
KVSHADING g_shading;
KVAVERAGE g_average;
// One output for both raw pixel rows. They differ in their checks, none for kvGetRawPixel and full
// for kvGetRawPixelEx, and in the entry they reach, 50 or 51.
uint16_t g_pixel;
// kvGetMeans gets the array without its length, so it has to hold everything the call writes.
float g_means[16];

} // namespace

// Each row follows the member order of KvCall. kvSetMode, for example, runs both checks, takes the
// lock, reaches entry 22 and answers the owner 39, while kvGetModeTiming runs no checks, takes the
// lock and reaches no entry (-1). Lock, entry and answer are all plain ints, so two of them
// swapped in a new row would still compile.
const std::vector<KvCall>& kv_calls() {
    using C = Checks;
    // Built on the first call and kept until the program ends. The expected answer is not always
    // 0: kvIsReady gives 1, and kvWaitForField gives 45 while nothing is acquired. An entry does
    // not identify a row, since kvSetGainVal and kvGetGainInfo share 7, and kvGetModeDescriptor
    // and kvGetModeDescriptorString share 17. The NoAttach rows all have lock 0 and entry -1,
    // because without an attachment there is nothing to lock or dispatch through.
    static const std::vector<KvCall> calls = {
        // Modes, exposure, geometry and gain.
        {"kvGetModeDescriptor", C::None, 1, 17, 0, [](void* h) { return kvGetModeDescriptor(h, 0, &g_mode); }},
        {"kvGetModeDescriptorEx", C::None, 1, 18, 0, [](void* h) { return kvGetModeDescriptorEx(h, 0, &g_modex); }},
        {"kvGetCurrentModeDescriptorEx", C::None, 1, 19, 0,
         [](void* h) { return kvGetCurrentModeDescriptorEx(h, &g_modex); }},
        {"kvGetModeSkipping", C::None, 1, 20, 0,
         [](void* h) { return kvGetModeSkipping(h, 0, &g_u32a, &g_u32b, &g_int); }},
        {"kvGetModeDescriptorString", C::None, 1, 17, 0,
         [](void* h) { return kvGetModeDescriptorString(h, 0, g_text[0], 64); }},
        {"kvSetMode", C::Full, 1, 22, 39, [](void* h) { return kvSetMode(h, 1000, 0, 0, 0, 0, 0); }},
        {"kvSetModeEx", C::Full, 1, 30, 0, [](void* h) { return kvSetModeEx(h, &g_setmode); }},
        {"kvGetModeEx", C::None, 1, 31, 0, [](void* h) { return kvGetModeEx(h, &g_setmode); }},
        {"kvSetExposure", C::Full, 1, 24, 0, [](void* h) { return kvSetExposure(h, 500); }},
        {"kvSetOffsetX", C::Full, 1, 25, 0, [](void* h) { return kvSetOffsetX(h, 8); }},
        {"kvSetOffsetY", C::Full, 1, 26, 0, [](void* h) { return kvSetOffsetY(h, 8); }},
        {"kvSetWidth", C::Full, 1, 27, 0, [](void* h) { return kvSetWidth(h, 64); }},
        {"kvSetHeight", C::Full, 1, 28, 0, [](void* h) { return kvSetHeight(h, 64); }},
        {"kvIsSetModeComplete", C::None, 1, 32, 1, [](void* h) { return kvIsSetModeComplete(h); }},
        {"kvIsReady", C::None, 1, 33, 1, [](void* h) { return kvIsReady(h); }},
        {"kvGetModeTiming", C::None, 1, -1, 0, [](void* h) { return kvGetModeTiming(h, &g_fa, &g_fb, &g_fc, &g_fd); }},
        {"kvGetModeTimingMaximum", C::None, 1, -1, 0,
         [](void* h) { return kvGetModeTimingMaximum(h, &g_fa, &g_fb, &g_fc, &g_fd); }},
        {"kvSetFPS", C::Full, 1, -1, 12, [](void* h) { return kvSetFPS(h, 10.0f); }},
        {"kvGetFPS", C::None, 1, -1, 0, [](void* h) { return kvGetFPS(h, &g_fa); }},
        // The recording family's gain scale is the single value 0 dB (code 0).
        {"kvSetGain", C::Full, 1, 6, 0, [](void* h) { return kvSetGain(h, 0); }},
        {"kvSetGainVal", C::Full, 1, 7, 0, [](void* h) { return kvSetGainVal(h, 0.0f); }},
        {"kvSetGainAsync", C::Full, 1, 29, 0, [](void* h) { return kvSetGainAsync(h, 0.0f); }},
        {"kvGetGain", C::None, 1, -1, 0, [](void* h) { return kvGetGain(h, &g_i16); }},
        {"kvGetGainVal", C::Full, 1, -1, 0, [](void* h) { return kvGetGainVal(h, &g_fa); }},
        {"kvGetGainInfo", C::None, 1, 7, 0,
         [](void* h) { return kvGetGainInfo(h, &g_fa, &g_fb, &g_u32a, &g_u32b); }},
        // Processing and bitmaps.
        {"kvSetupFilter", C::Full, 1, -1, 0, [](void* h) {
             // Loads the current filter settings first, so that the setter gets a record the
             // library filled and not a zeroed one. This makes one invoke two kv calls, and
             // anything a test records around it covers both. By the table neither reaches a
             // family entry, so the expected -1 still holds.
             kvGetFilter(h, &g_filter);
             // Only the setter's answer is returned. The two calls differ in their checks: for a
             // restricted process the getter is still served, and the row's result is the setter's
             // refusal.
             return kvSetupFilter(h, &g_filter);
         }},
        {"kvGetFilter", C::None, 1, -1, 0, [](void* h) { return kvGetFilter(h, &g_filter); }},
        {"kvApplyDefaultColorCorrectionMatrix", C::Full, 1, -1, 0,
         [](void* h) { return kvApplyDefaultColorCorrectionMatrix(h); }},
        {"kvApplyDefaultWhiteBalance", C::Full, 1, -1, 0, [](void* h) { return kvApplyDefaultWhiteBalance(h); }},
        {"kvSetupCE", C::Full, 1, -1, 0, [](void* h) { return kvSetupCE(h, 0, 4095); }},
        {"kvSetBitmapFormat", C::Full, 1, -1, 0, [](void* h) { return kvSetBitmapFormat(h, 0); }},
        {"kvProcessFrame", C::Full, 1, 36, 0, [](void* h) { return kvProcessFrame(h); }},
        {"kvRetrieveBitmapAdv", C::Full, 1, 37, 0, [](void* h) { return kvRetrieveBitmapAdv(h, &g_bitmap, &g_options); }},
        {"kvRetrieveBitmapDn", C::Full, 1, 38, 0,
         [](void* h) { return kvRetrieveBitmapDn(h, &g_bitmap, &g_options, nullptr); }},
        {"kvInitCMS", C::NoAttach, 0, -1, 0, [](void* h) { return kvInitCMS(h, nullptr, nullptr, nullptr); }},
        {"kvUninitCMS", C::NoAttach, 0, -1, 0, [](void* h) { return kvUninitCMS(h); }},
        {"kvApplyPCS", C::NoAttach, 0, -1, 0, [](void* h) { return kvApplyPCS(h, nullptr); }},
        {"kvIsBufferOK", C::Full, 1, -1, 0, [](void* h) { return kvIsBufferOK(h); }},
        {"kvFreeBitmap", C::NoHandle, 0, -1, 0, [](void* h) { return kvFreeBitmap(h, &g_buffer); }},
        // Device controls.
        {"kvSetLED", C::None, 1, 8, 0, [](void* h) { return kvSetLED(h, 0x101, 2); }},
        {"kvSetTrigger", C::Full, 1, -1, 0, [](void* h) { return kvSetTrigger(h, 3, 0); }},
        {"kvSetTriggerEx", C::Full, 1, -1, 0, [](void* h) { return kvSetTriggerEx(h, &g_trigger); }},
        {"kvGetTrigger", C::None, 1, -1, 0, [](void* h) { return kvGetTrigger(h, &g_i32a, &g_i32b); }},
        {"kvSetSWTriggerValue", C::None, 1, 10, 0, [](void* h) { return kvSetSWTriggerValue(h, 1); }},
        {"kvPingTrigger", C::Full, 1, 9, 0, [](void* h) { return kvPingTrigger(h); }},
        {"kvSetGPIO", C::Full, 1, 64, 0, [](void* h) { return kvSetGPIO(h, 1, 3); }},
        {"kvGetGPIO", C::None, 1, 65, 0, [](void* h) { return kvGetGPIO(h, 1, &g_u32a, &g_u32b); }},
        {"kvSetFlashMode", C::Full, 1, -1, 0, [](void* h) { return kvSetFlashMode(h, 1); }},
        {"kvGetFlashMode", C::None, 1, -1, 0, [](void* h) { return kvGetFlashMode(h, &g_i32a); }},
        {"kvResetHardware", C::Full, 1, 5, 0, [](void* h) { return kvResetHardware(h); }},
        {"kvResetCamera", C::Full, 1, 11, 0, [](void* h) { return kvResetCamera(h); }},
        {"kvSetExtention", C::Full, 1, 13, 0, [](void* h) { return kvSetExtention(h, 1005, 8); }},
        {"kvGetExtention", C::None, 1, 14, 0, [](void* h) { return kvGetExtention(h, 1005, &g_u32a); }},
        {"kvSetExtentionDouble", C::Full, 1, 15, 0, [](void* h) { return kvSetExtentionDouble(h, 1315, 1.5); }},
        {"kvGetExtentionDouble", C::None, 1, 16, 0, [](void* h) { return kvGetExtentionDouble(h, 1315, &g_d); }},
        {"kvGetFactoryInfo", C::None, 1, 61, 0,
         [](void* h) { return kvGetFactoryInfo(h, g_text[0], g_text[1], g_text[2], g_text[3], &g_u32a); }},
        {"kvSetLUT", C::Full, 1, 68, 0, [](void* h) { return kvSetLUT(h, &g_lut); }},
        {"kvGetTimestamp", C::None, 1, 59, 0, [](void* h) { return kvGetTimestamp(h, &g_u32a, &g_u32b); }},
        {"kvSetCooling", C::Full, 1, 40, 0, [](void* h) { return kvSetCooling(h, 1, -10.0f); }},
        {"kvGetTemperature", C::None, 1, 41, 0, [](void* h) { return kvGetTemperature(h, &g_u32a); }},
        {"kvGetTemperatureEx", C::None, 1, 42, 0, [](void* h) { return kvGetTemperatureEx(h, &g_fa, &g_fb); }},
        {"kvCalibrateTemperature", C::Full, 1, 43, 0, [](void* h) { return kvCalibrateTemperature(h, 1, 2); }},
        {"kvCalibrateTemperature2P", C::Full, 1, 44, 0, [](void* h) { return kvCalibrateTemperature2P(h, 1, 2); }},
        {"kvCorrectBadPixels", C::Full, 1, 57, 0, [](void* h) { return kvCorrectBadPixels(h, &g_stats); }},
        {"kvGetMaxBPLSize", C::None, 1, 67, 0, [](void* h) { return kvGetMaxBPLSize(h, &g_i32a); }},
        {"kvSaveBadPixelsList", C::Full, 1, 66, 0, [](void* h) { return kvSaveBadPixelsList(h); }},
        {"kvCheckPrivileges", C::NoAttach, 0, -1, 0, [](void* h) { return kvCheckPrivileges(h); }},
        {"kvIsCooledCamera", C::None, 1, -1, 0, [](void* h) { return kvIsCooledCamera(h); }},
        {"kvIsColorCamera", C::None, 1, -1, 1, [](void* h) { return kvIsColorCamera(h); }},
        // Family calls of the identification group.
        {"kvReadReg", C::None, 1, 63, 0, [](void* h) { return kvReadReg(h, 0x10, &g_u32c); }},
        {"kvGetDeviceUserID", C::HandleOnly, 1, 70, 0, [](void* h) {
             // The length goes in by pointer, so the call can change it. Setting it again on each
             // invoke gives every run the full size of g_text[0], whatever an earlier run or
             // another handle left behind.
             g_u32d = 64;
             return kvGetDeviceUserID(h, g_text[0], &g_u32d);
         }},
        {"kvSetDeviceUserID", C::Full, 1, 71, 0, [](void* h) { return kvSetDeviceUserID(h, "cam"); }},
        // Streaming (on the virtual transport).
        {"kvStartImageStreaming", C::NoAttach, 0, -1, 0,
         [](void* h) { return kvStartImageStreaming(h, nullptr, 100, 9, 0, 10); }},
        {"kvStopImageStreaming", C::NoAttach, 0, -1, 0, [](void* h) { return kvStopImageStreaming(h, nullptr); }},
        {"kvStartDataStreaming", C::NoAttach, 0, -1, 12,
         [](void* h) { return kvStartDataStreaming(h, nullptr, 100, 9, 0, 10); }},
        {"kvStopDataStreaming", C::NoAttach, 0, -1, 0, [](void* h) { return kvStopDataStreaming(h, nullptr); }},
        {"kvWaitForImage", C::NoAttach, 0, -1, 12, [](void* h) { return kvWaitForImage(h, nullptr, 10); }},
        {"kvAcquireFirstImage", C::NoAttach, 0, -1, 0, [](void* h) { return kvAcquireFirstImage(h, nullptr, &g_buffer); }},
        {"kvAcquireImage", C::Full, 0, -1, 0, [](void* h) { return kvAcquireImage(h, &g_buffer); }},
        {"kvGetStreamingChunkSize", C::None, 0, -1, 0, [](void* h) { return kvGetStreamingChunkSize(h, &g_u32a); }},
        // Acquisition and bus speed: the recording threads end at once without reporting.
        {"kvStartAcquisition", C::Full, 0, 72, 45, [](void* h) { return kvStartAcquisition(h); }},
        {"kvStopAcquisition", C::Full, 0, -1, 0, [](void* h) { return kvStopAcquisition(h); }},
        {"kvIsAcquisition", C::None, 0, -1, 0, [](void* h) { return kvIsAcquisition(h); }},
        {"kvStartBusSpeed", C::Full, 0, 73, 45, [](void* h) { return kvStartBusSpeed(h); }},
        {"kvStopBusSpeed", C::Full, 0, -1, 0, [](void* h) { return kvStopBusSpeed(h); }},
        {"kvTuneBusSpeed", C::Full, 0, -1, 0, [](void* h) { return kvTuneBusSpeed(h, &g_u32a, &g_i32a, 1); }},
        {"kvGetAvailableBusSpeed", C::None, 1, -1, 0, [](void* h) { return kvGetAvailableBusSpeed(h, &g_i32a, &g_i32b); }},
        {"kvGetBusSpeed", C::None, 1, -1, 0, [](void* h) { return kvGetBusSpeed(h, &g_i32a); }},
        {"kvSetBusSpeed", C::Full, 1, -1, 0, [](void* h) { return kvSetBusSpeed(h, 480); }},
        // Field ring and frames (not acquiring).
        {"kvIsFieldReady", C::Full, 1, -1, 45, [](void* h) { return kvIsFieldReady(h); }},
        {"kvWaitForField", C::Full, 0, -1, 45, [](void* h) { return kvWaitForField(h, 10); }},
        {"kvAcquireField", C::Full, 1, -1, 9, [](void* h) { return kvAcquireField(h, &g_field); }},
        {"kvGetFieldInfo", C::Full, 1, -1, 45, [](void* h) { return kvGetFieldInfo(h, &g_info); }},
        {"kvWaitForFieldEx", C::Full, 0, -1, 45, [](void* h) { return kvWaitForFieldEx(h, 10, &g_info); }},
        {"kvWaitForEvent", C::Full, 0, -1, 43, [](void* h) { return kvWaitForEvent(h, 0, 10); }},
        {"kvWaitForNewMode", C::Full, 0, -1, 9, [](void* h) { return kvWaitForNewMode(h, 10); }},
        {"kvResetFieldBuffersQueue", C::Full, 1, -1, 0, [](void* h) { return kvResetFieldBuffersQueue(h); }},
        {"kvSetNumberFieldBuffers", C::Full, 1, -1, 0, [](void* h) { return kvSetNumberFieldBuffers(h, 4); }},
        {"kvGetNumberFieldBuffers", C::Full, 1, -1, 0, [](void* h) { return kvGetNumberFieldBuffers(h, &g_u32a); }},
        {"kvSetAcquisitionBufferSize", C::Full, 1, 69, 0, [](void* h) { return kvSetAcquisitionBufferSize(h, 4096); }},
        {"kvEnableDataPacking", C::Full, 1, -1, 0, [](void* h) { return kvEnableDataPacking(h, 1); }},
        {"kvUpdateFrame", C::Full, 1, 34, 0, [](void* h) { return kvUpdateFrame(h, &g_field_record); }},
        {"kvUpdateBayerFrame", C::Full, 1, 35, 0, [](void* h) { return kvUpdateBayerFrame(h, &g_field_record); }},
        {"kvUpdateFrameShading", C::Full, 1, 62, 0,
         [](void* h) { return kvUpdateFrameShading(h, &g_field_record, &g_shading); }},
        {"kvAverageFrame", C::Full, 1, -1, 0, [](void* h) { return kvAverageFrame(h, &g_average); }},
        {"kvIsFrameComplete", C::Full, 1, 45, 1, [](void* h) { return kvIsFrameComplete(h); }},
        {"kvRetrieveFrame", C::Full, 1, 46, 0, [](void* h) { return kvRetrieveFrame(h, &g_frame); }},
        {"kvRetrieveFrameEx", C::Full, 1, 47, 0, [](void* h) { return kvRetrieveFrameEx(h, &g_frame_ex); }},
        {"kvRetrieveFrameBayerEx", C::Full, 1, 48, 0, [](void* h) { return kvRetrieveFrameBayerEx(h, &g_frame_ex); }},
        {"kvRetrieveFramePlaneEx", C::Full, 1, 49, 0, [](void* h) { return kvRetrieveFramePlaneEx(h, &g_frame_ex, 1); }},
        {"kvRetrieveFrameType", C::None, 1, -1, 0, [](void* h) { return kvRetrieveFrameType(h, &g_i32a); }},
        {"kvGetMeans", C::Full, 1, 52, 0, [](void* h) { return kvGetMeans(h, 0, 0, 8, 8, g_means); }},
        {"kvGetBlackLevel", C::Full, 1, -1, 0, [](void* h) { return kvGetBlackLevel(h, &g_u32a); }},
        {"kvGetRawPixel", C::None, 1, 50, 0, [](void* h) { return kvGetRawPixel(h, 1, 1, &g_pixel); }},
        {"kvGetRawPixelEx", C::Full, 1, 51, 0, [](void* h) { return kvGetRawPixelEx(h, 1, 1, &g_pixel); }},
    };
    // Callers share this one vector by const reference, so they can run the rows but not alter
    // them for the next test. The records behind the rows are shared too and keep their contents
    // from one invoke to the next.
    return calls;
}
