// The kv timing-text reader: the '-' key rows (GetParam, Get4char, kv_ParseLine) and the whole-text parse.
#include <cstring>

#include "ccd/kv.h"
#include "core/context.h"
#include "core/profile.h"
#include "platform/text_reader.h"

namespace {

constexpr int kRowBuffer = 256;
constexpr float kTHa = 0.029879898f;
constexpr float kTHb = -267.7612f;

// The integer keys in the order they are tried: a row naming two keys sets the first listed.
struct IntKey {
    const char* key;
    int32_t _CAMERA::*field;
};
constexpr IntKey kIntKeysBeforeMosaic[] = {
    {"Htotal", &_CAMERA::Htotal},           {"Hdummy", &_CAMERA::Hdummy}, {"HblackLeft", &_CAMERA::HblackLeft},
    {"HblackRight", &_CAMERA::HblackRight}, {"Vtotal", &_CAMERA::Vtotal}, {"Fields", &_CAMERA::Fields},
};
constexpr IntKey kIntKeysAfterMosaic[] = {
    {"Hrecord", &_CAMERA::Hrecord},  {"Vrecord", &_CAMERA::Vrecord},   {"Horigin", &_CAMERA::Horigin},
    {"Vorigin", &_CAMERA::Vorigin},  {"BPL_Xoff", &_CAMERA::BPL_Xoff}, {"BPL_Yoff", &_CAMERA::BPL_Yoff},
    {"DefGain", &_CAMERA::iDefGain},
};

void read_int(_CAMERA* camera, int32_t _CAMERA::*field, char* row) {
    uint32_t v = 0;
    if (GetParam(row, &v)) camera->*field = static_cast<int32_t>(v);
}

} // namespace

int GetParam(char* row, uint32_t* out) {
    int32_t v = 0;
    if (!GetParam(static_cast<const char*>(row), &v)) return 0;
    *out = static_cast<uint32_t>(v);
    return 1;
}

int Get4char(char* row, void* out) {
    const char* p = strchr(row, '=');
    if (!p) return 0;
    ++p;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (!*p) return 1;
    // Up to the value's end, zeros after it: nothing past the row is read.
    char value[4] = {};
    for (int i = 0; i < 4 && p[i]; ++i)
        value[i] = p[i];
    memcpy(out, value, sizeof value);
    return 1;
}

int kv_ParseLine(_CAMERA* camera, char* row) {
    if (!camera || !row || row[0] != '-') return KV_SUCCESS;
    if (strstr(row, "Sensor")) return KV_SUCCESS;
    for (const IntKey& k : kIntKeysBeforeMosaic)
        if (strstr(row, k.key)) {
            read_int(camera, k.field, row);
            return KV_SUCCESS;
        }
    if (strstr(row, "Mosaic")) {
        Get4char(row, &camera->Mosaic);
        return KV_SUCCESS;
    }
    for (const IntKey& k : kIntKeysAfterMosaic)
        if (strstr(row, k.key)) {
            read_int(camera, k.field, row);
            return KV_SUCCESS;
        }
    TQ_LOG(2, "kv timing text: key not known, row ignored: %s\r\n", row);
    return KV_ERR_TIMING_KEY;
}

int kv_ParseCCDparams(_DEVICE*, _CAMERA* camera, char* text) {
    if (!camera || !text) return KV_ERR_INVALID_ARG;
    for (const IntKey& k : kIntKeysBeforeMosaic)
        camera->*k.field = -1;
    for (const IntKey& k : kIntKeysAfterMosaic)
        camera->*k.field = -1;
    camera->Mosaic = -1;
    camera->THa = kTHa;
    camera->THb = kTHb;
    char row[kRowBuffer];
    // Keys the table does not hold (the closing "-en " among them) are traced and skipped: only a missing
    // key makes the text unusable.
    for (const char* p = GetRow(text, row, sizeof row); p; p = GetRow(p, row, sizeof row))
        if (skip_ws(row)) kv_ParseLine(camera, row);
    bool missing = camera->Mosaic == -1;
    for (const IntKey& k : kIntKeysBeforeMosaic)
        missing = missing || camera->*k.field == -1;
    for (const IntKey& k : kIntKeysAfterMosaic)
        missing = missing || camera->*k.field == -1;
    if (missing) {
        TQ_LOG(5, "kv timing text: a key is missing\r\n");
        return KV_ERR_TIMING_KEY_MISSING;
    }
    return KV_SUCCESS;
}
