// kv calls for trigger, LEDs, GPIO, flash mode, resets, extension codes, LUT, cooling,
// factory information, bad-pixel correction and the model questions.
#include <cstring>

#include "core/dispatch.h"
#include "core/identify.h"

namespace {

// A trigger word packs two things: the low four bits are the mode and bit 4 is a flag. The word
// 0x13 therefore splits into mode 3 with the flag set.
constexpr uint32_t kTriggerModeMask = 0x0F;
constexpr uint32_t kTriggerFlag = 0x10;
constexpr uint32_t kMaxTriggerMode = 4;

// The range test looks at the low four bits alone, so 0x14 passes as mode 4 with the flag while
// 0x05 is refused. The comparison with 2 takes the whole word: a bare 2 is refused, but 0x12, mode
// 2 with the flag, is accepted.
bool trigger_word_valid(uint32_t word) {
    return (word & kTriggerModeMask) <= kMaxTriggerMode && word != 2;
}

// Splits the word into the context fields by masking, without a check of its own, so callers run
// trigger_word_valid first. The word 0x13 gives iTriggerMode 3 and iTriggerFlag 1. Only the
// context changes here; no family entry is called.
void store_trigger(_CAMERA* c, uint32_t word, int32_t negative_edge) {
    c->iTriggerMode = static_cast<int32_t>(word & kTriggerModeMask);
    c->iTriggerFlag = (word & kTriggerFlag) ? 1 : 0;
    c->iNegativeEdge = negative_edge;
}

} // namespace

extern "C" {

TQ_API int kvSetLED(void* handle, uint32_t led, LED setting) {
    HandleCall call(handle);
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    // The family sees just the low byte of the LED number: 0x101 arrives as 1.
    return call_entry(a.table().SetLED, a.dev(), a.cam(), led & 0xFF, setting);
}

// Stores the trigger in the camera context and stops there: the current mode is not applied again,
// which kvSetTriggerEx can do on request. The edge value is kept as given, not reduced to 0 or 1.
TQ_API int kvSetTrigger(void* handle, uint32_t mode_word, uint32_t negative_edge) {
    HandleCall call(handle);
    // A restricted process is turned away here, before the context is touched. kvGetTrigger makes
    // no such check, so reading the trigger does not depend on it.
    if (int rc = kv_check_handle(handle)) return rc;
    TQ_LOG(2, "kvSetTrigger : dwMode=%d bNeg=%d\n", static_cast<int>(mode_word), static_cast<int>(negative_edge));
    // Tested before the attachment, so a refused word leaves the previously stored trigger as it
    // was.
    if (!trigger_word_valid(mode_word)) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    store_trigger(a.cam(), mode_word, static_cast<int32_t>(negative_edge));
    return KV_SUCCESS;
}

// Stores the trigger like kvSetTrigger, with the edge reduced to 0 or 1, and can then send the
// stored mode request through kvSetMode again under the new trigger.
TQ_API int kvSetTriggerEx(void* handle, KVTRIGGER* trigger) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    // This has to come before the log line, which already reads the record.
    if (!trigger) return KV_ERR_INVALID_ARG;
    TQ_LOG(2, "kvSetTriggerEx : dwMode=%d bNeg=%d\n", static_cast<int>(trigger->dwTriggerMode),
           static_cast<int>(trigger->wNegativeEdge));
    if (!trigger_word_valid(trigger->dwTriggerMode)) return KV_ERR_INVALID_ARG;
    bool reapply = false;
    // These copies outlive the attachment below, because the context may not be used through it
    // once the block ends.
    uint32_t exposure = 0, mode = 0, region[4] = {};
    {
        KvAttach a(handle, 1);
        if (!a) return KV_ERR_NO_CONTEXT;
        _CAMERA* c = a.cam();
        store_trigger(c, trigger->dwTriggerMode, trigger->wNegativeEdge ? 1 : 0);
        // Applying again takes both a nonzero wApply and a family other than kFamilyKV; for that
        // family the call ends with the stored values.
        reapply = c->iModelFamily != kFamilyKV && trigger->wApply;
        exposure = c->dwExposure;
        mode = c->dwModeIndex;
        memcpy(region, c->dwRegion, sizeof region);
    }
    // Runs after the block has ended its attachment, since kvSetMode makes its own. It gets the
    // exposure, mode and region copied above, so the request repeats the stored settings. A
    // successful kvSetMode also chooses the correction pixels anew.
    if (reapply) kvSetMode(handle, exposure, mode, region[0], region[1], region[2], region[3]);
    return KV_SUCCESS;
}

// Reports the mode without its flag: after a word of 0x13 the caller reads 3. The edge comes back
// as stored, so it is 0 or 1 after kvSetTriggerEx but the caller's own number after kvSetTrigger.
TQ_API int kvGetTrigger(void* handle, int32_t* mode, int32_t* negative_edge) {
    HandleCall call(handle);
    // Both pointers are required, even from a caller interested in one value.
    if (!mode || !negative_edge) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    *mode = a.cam()->iTriggerMode;
    *negative_edge = a.cam()->iNegativeEdge;
    return KV_SUCCESS;
}

TQ_API int kvSetSWTriggerValue(void* handle, int32_t level) {
    HandleCall call(handle);
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().SetSWTriggerValue, a.dev(), a.cam(), level);
}

TQ_API int kvPingTrigger(void* handle) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().PingTrigger, a.dev(), a.cam());
}

TQ_API int kvSetGPIO(void* handle, uint32_t line, GPIO function) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().SetGPIO, a.dev(), a.cam(), line, function);
}

TQ_API int kvGetGPIO(void* handle, uint32_t line, uint32_t* state, uint32_t* level) {
    HandleCall call(handle);
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().GetGPIO, a.dev(), a.cam(), line, state, level);
}

TQ_API int kvSetFlashMode(void* handle, int32_t mode) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    // The value is stored without a range check and without a call to the family; kvGetFlashMode
    // reads this same field back.
    a.cam()->iFlashMode = mode;
    return KV_SUCCESS;
}

TQ_API int kvGetFlashMode(void* handle, int32_t* mode) {
    HandleCall call(handle);
    if (!mode) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    *mode = a.cam()->iFlashMode;
    return KV_SUCCESS;
}

TQ_API int kvResetHardware(void* handle) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().ResetHardware, a.dev(), a.cam());
}

TQ_API int kvResetCamera(void* handle) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().ResetCamera, a.dev(), a.cam());
}

TQ_API int kvSetExtention(void* handle, uint32_t code, uint32_t value) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    // Code and value go to the family unchanged, so which codes exist and what they accept is
    // decided there.
    return call_entry(a.table().SetExtention, a.dev(), a.cam(), code, value);
}

TQ_API int kvGetExtention(void* handle, uint32_t code, uint32_t* value) {
    HandleCall call(handle);
    if (!value) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().GetExtention, a.dev(), a.cam(), code, value);
}

// Double values travel through a table entry separate from the integer one, so a change to
// SetExtention handling does not reach them.
TQ_API int kvSetExtentionDouble(void* handle, uint32_t code, double value) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().SetExtentionDouble, a.dev(), a.cam(), code, value);
}

TQ_API int kvGetExtentionDouble(void* handle, uint32_t code, double* value) {
    HandleCall call(handle);
    if (!value) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().GetExtentionDouble, a.dev(), a.cam(), code, value);
}

TQ_API int kvGetFactoryInfo(void* handle, char* text1, char* text2, char* text3, char* text4, uint32_t* number) {
    HandleCall call(handle);
    if (!text1 || !text2 || !text3 || !text4 || !number) return KV_ERR_INVALID_ARG;
    // Filled in before the attachment, so a caller without a camera context still gets terminated
    // texts and a number of 0 along with the error. Each buffer needs room for at least six
    // characters, the word and its terminator. A null argument returns earlier and leaves all five
    // outputs untouched.
    for (char* t : {text1, text2, text3, text4})
        strcpy(t, "Empty");
    *number = 0;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().GetFactoryInfo, a.dev(), text1, text2, text3, text4, number);
}

TQ_API int kvSetLUT(void* handle, LUT* lut) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    if (!lut) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().SetLUT, a.dev(), a.cam(), lut);
}

TQ_API int kvGetTimestamp(void* handle, uint32_t* seconds, uint32_t* microseconds) {
    HandleCall call(handle);
    if (!seconds || !microseconds) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().GetTimestamp, a.dev(), a.cam(), seconds, microseconds);
}

TQ_API int kvSetCooling(void* handle, uint32_t on, float target_celsius) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    // The target is handed on as given; limits on it are the family's matter. This entry takes the
    // device alone, without the camera context.
    return call_entry(a.table().SetCooling, a.dev(), static_cast<int>(on), target_celsius);
}

TQ_API int kvGetTemperature(void* handle, uint32_t* temperature) {
    HandleCall call(handle);
    if (!temperature) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().GetTemperature, a.dev(), temperature);
}

TQ_API int kvGetTemperatureEx(void* handle, float* housing, float* chip) {
    HandleCall call(handle);
    if (!housing || !chip) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().GetTemperatureEx, a.dev(), housing, chip);
}

TQ_API int kvCalibrateTemperature(void* handle, float value1, float value2) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().CalibrateTemperature, a.dev(), value1, value2);
}

TQ_API int kvCalibrateTemperature2P(void* handle, float value1, float value2) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().CalibrateTemperature2P, a.dev(), value1, value2);
}

// Runs a correction on demand through the family. The statistics pointer is passed on without a
// null test. kvParseBadPixelsList may set bDoBPC from the list text, so parsing a list can make
// later calls here answer KV_ERR_NOT_SUPPORTED.
TQ_API int kvCorrectBadPixels(void* handle, BADPIXELSTATISTICS* statistics) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    // With automatic correction on, every merge corrects already.
    if (a.cam()->bDoBPC) return KV_ERR_NOT_SUPPORTED;
    return call_entry(a.table().CorrectBadPixels, a.dev(), statistics);
}

TQ_API int kvGetMaxBPLSize(void* handle, int32_t* size) {
    HandleCall call(handle);
    if (!size) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    // The entry answers a size instead of a status, so its absence is tested here and the size
    // goes out through the pointer, leaving the return value free for the status.
    if (!a.table().GetMaxBPLSize) return KV_ERR_NOT_SUPPORTED;
    *size = a.table().GetMaxBPLSize(a.dev());
    return KV_SUCCESS;
}

// Answers the status of the check that kvSetTrigger and other setters make first, so a caller can
// ask beforehand whether they would turn it away.
TQ_API int kvCheckPrivileges(void* handle) {
    HandleCall call(handle);
    return kv_check_handle(handle);
}

// The answer and the error share one return value: without a context the caller gets
// KV_ERR_NO_CONTEXT, which is nonzero too, so compare with that code before reading the result as
// yes or no.
TQ_API int kvIsCooledCamera(void* handle) {
    HandleCall call(handle);
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return IsCooled(a.cam());
}

// Returns its answer and its error in the same way as kvIsCooledCamera. kvSetMode takes the same
// IsColor result to choose correction pixels.
TQ_API int kvIsColorCamera(void* handle) {
    HandleCall call(handle);
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return IsColor(a.cam());
}

} // extern "C"
