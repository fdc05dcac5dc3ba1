// The kv timing-text reader: the '-' key rows (GetParam, Get4char, kv_ParseLine) and the whole-text parse.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "ccd/kv.h"
#include "ccd/timing_rows.h"
#include "core/context.h"
#include "core/profile.h"
#include "platform/text_reader.h"

namespace {

constexpr int kRowBuffer = 256;
constexpr float kTHa = 0.029879898f;
constexpr float kTHb = -267.7612f;

// The '-' keys in the order they are tried: a row naming two keys sets the first listed ("Sensor" is read and
// ignored, "Mosaic" takes four characters).
struct KvKey {
    const char* key;
    int32_t _CAMERA::*field; // null: Sensor and Mosaic
};
constexpr KvKey kKeys[] = {
    {"Sensor", nullptr},
    {"Htotal", &_CAMERA::Htotal},
    {"Hdummy", &_CAMERA::Hdummy},
    {"HblackLeft", &_CAMERA::HblackLeft},
    {"HblackRight", &_CAMERA::HblackRight},
    {"Vtotal", &_CAMERA::Vtotal},
    {"Fields", &_CAMERA::Fields},
    {"Mosaic", nullptr},
    {"Hrecord", &_CAMERA::Hrecord},
    {"Vrecord", &_CAMERA::Vrecord},
    {"Horigin", &_CAMERA::Horigin},
    {"Vorigin", &_CAMERA::Vorigin},
    {"BPL_Xoff", &_CAMERA::BPL_Xoff},
    {"BPL_Yoff", &_CAMERA::BPL_Yoff},
    {"DefGain", &_CAMERA::iDefGain},
};

bool is_mosaic(const KvKey& k) {
    return strcmp(k.key, "Mosaic") == 0;
}

// The key a '-' row names (substring match, first in table order), or null.
const KvKey* key_of_row(const char* row) {
    for (const KvKey& k : kKeys)
        if (strstr(row, k.key)) return &k;
    return nullptr;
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
    const KvKey* k = key_of_row(row);
    if (!k) {
        TQ_LOG(2, "kv timing text: key not known, row ignored: %s\r\n", row);
        return KV_ERR_TIMING_KEY;
    }
    if (k->field) {
        uint32_t v = 0;
        if (GetParam(row, &v)) camera->*k->field = static_cast<int32_t>(v);
    } else if (is_mosaic(*k)) {
        Get4char(row, &camera->Mosaic);
    }
    return KV_SUCCESS;
}

int kv_ParseCCDparams(_DEVICE*, _CAMERA* camera, char* text) {
    if (!camera || !text) return KV_ERR_INVALID_ARG;
    for (const KvKey& k : kKeys)
        if (k.field) camera->*k.field = -1;
    camera->Mosaic = -1;
    camera->THa = kTHa;
    camera->THb = kTHb;
    char row[kRowBuffer];
    // Keys the table does not hold (the closing "-en " among them) are traced and skipped: only a missing
    // key makes the text unusable.
    for (const char* p = GetRow(text, row, sizeof row); p; p = GetRow(p, row, sizeof row))
        if (skip_ws(row)) kv_ParseLine(camera, row);
    bool missing = camera->Mosaic == -1;
    for (const KvKey& k : kKeys)
        missing = missing || (k.field && camera->*k.field == -1);
    if (missing) {
        TQ_LOG(5, "kv timing text: a key is missing\r\n");
        return KV_ERR_TIMING_KEY_MISSING;
    }
    return KV_SUCCESS;
}

int kv_key_row(const char* text, const char* key, char* row, size_t size) {
    if (!row || size == 0) return 0;
    int found = 0;
    timing_rows::each_row(text, kRowBuffer, [&](int line, char* r) {
        if (r[0] != '-') return true;
        const KvKey* k = key_of_row(r);
        if (!k || strcmp(k->key, key) != 0) return true;
        const std::string whole(r);
        // Only a row whose value reads gives the key its value.
        uint32_t v = 0;
        char chars[4];
        if (k->field ? !GetParam(r, &v) : !Get4char(r, chars)) return true;
        found = line;
        snprintf(row, size, "%s", whole.c_str());
        return true;
    });
    return found;
}

int kv_sequence_row(const char* text, const char* name, char* row, size_t size) {
    if (!row || size == 0 || !name) return 0;
    int found = 0;
    timing_rows::each_row(text, kRowBuffer, [&](int line, char* r) {
        if (r[0] != '/') return true;
        // The name as the pattern load reads it: blanks skipped, up to the next blank, cut to 15 characters.
        const char* p = r + 1;
        while (*p == ' ' || *p == '\t')
            ++p;
        size_t n = strcspn(p, " \t");
        if (n == 0 || strncmp(p, name, std::min<size_t>(n, 15)) != 0 || strlen(name) != std::min<size_t>(n, 15))
            return true;
        found = line;
        snprintf(row, size, "%s", r);
        return false;
    });
    return found;
}
