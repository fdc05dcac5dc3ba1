// Catalogue rows of the look-up table, white balance, gamma, sharpness, the colour matrix, the automatic controls'
// tuning, bad-pixel correction and colour management.
#include <cstring>

#include "api/tq_modes.h"
#include "api/tq_param.h"
#include "api/tq_param_rules.h"
#include "core/identify.h"
#include "tqcam/kv.h"

namespace {

constexpr uint32_t kLutModel = 86;       // the serial model byte whose cameras have a 4096-entry table
constexpr uint32_t kProfileBytes = 1024; // a stored profile name, its NUL included

// ---- Look-up table ----

bool lut_refused(const TQ_DEVICE_SETUP* s) {
    return !family_rule(s->dwFamily).lut;
}

// Whether the camera is one of model 86's two names (variant 0 and every other variant).
int lut_index_max(void* handle, int32_t* max) {
    char name[1024] = {};
    if (int rc = kvGetDeviceName(handle, name, sizeof name)) return rc;
    name[sizeof name - 1] = '\0';
    const bool wide = !strcmp(name, model_name_of(kLutModel)) || !strcmp(name, model_name_of(kLutModel | 1u << 16));
    *max = wide ? 4095 : 1023;
    return KV_SUCCESS;
}

int read_lut_enable(TqRead& r) {
    if (lut_refused(r.setup)) return TQ_ERR_FAMILY;
    return read_int(r, static_cast<int32_t>(r.setup->dwLUTEnable), 0, 1, 1);
}

int write_lut_enable(TqWrite& w) {
    TQ_DEVICE_SETUP* s = w.setup;
    if (lut_refused(s)) return TQ_ERR_FAMILY;
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    const uint32_t old = s->dwLUTEnable;
    s->dwLUTEnable = static_cast<uint32_t>(v);
    SetParams(w.handle, s);
    const int rc = reapply_mode(w.handle, s);
    if (rc != KV_SUCCESS) {
        // The camera's table goes back to the state the mode in force runs with.
        s->dwLUTEnable = old;
        SetParams(w.handle, s);
    }
    return rc;
}

int read_lut_index(TqRead& r) {
    if (lut_refused(r.setup)) return TQ_ERR_FAMILY;
    int32_t max = 1023;
    if (r.buffer && !strcmp(r.suffix, ":max")) {
        if (int rc = lut_index_max(r.handle, &max)) return rc;
    }
    return read_int(r, static_cast<int32_t>(r.setup->dwLUTIndex), 0, max, 1);
}

int write_lut_index(TqWrite& w) {
    TQ_DEVICE_SETUP* s = w.setup;
    if (lut_refused(s)) return TQ_ERR_FAMILY;
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    int32_t max = 0;
    if (int rc = lut_index_max(w.handle, &max)) return rc;
    if (v < 0 || v > max) return TQ_ERR_VALUE;
    s->dwLUTIndex = static_cast<uint32_t>(v);
    return KV_SUCCESS;
}

uint32_t lut_slot(const TQ_DEVICE_SETUP* s) {
    return s->dwLUTIndex < sizeof s->lut.table ? s->dwLUTIndex : 0;
}

int read_lut_value(TqRead& r) {
    if (lut_refused(r.setup)) return TQ_ERR_FAMILY;
    return read_int(r, r.setup->lut.table[lut_slot(r.setup)], 0, 255, 1);
}

int write_lut_value(TqWrite& w) {
    TQ_DEVICE_SETUP* s = w.setup;
    if (lut_refused(s)) return TQ_ERR_FAMILY;
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 0 || v >= 256) return TQ_ERR_VALUE;
    const uint32_t index = lut_slot(s);
    s->lut.wVersion = 1;
    s->lut.wSize = 4108;
    s->lut.table[index] = static_cast<uint8_t>(v);
    if (s->dwLUTEnable) {
        s->lut.dwBypass = 0;
        s->lut.wFirst = s->lut.wLast = static_cast<uint16_t>(index);
        kvSetLUT(w.handle, &s->lut);
    }
    return KV_SUCCESS;
}

// ---- Stored floats: white balance, gamma, sharpness, matrix, priority ----

// A float row over one double (or float) field of the block, with its range and increment.
struct FloatField {
    const char* name;
    double lo, hi;
    float inc;
};

int read_stored(TqRead& r, double value, const FloatField& f) {
    return read_float(r, static_cast<float>(value), static_cast<float>(f.lo), static_cast<float>(f.hi), f.inc);
}

template <typename T> int write_stored(TqWrite& w, T& field, const FloatField& f) {
    float v = 0;
    if (int rc = ParseParamFloat(w.value, w.size, w.type, &v)) return rc;
    if (!float_within(v, f.lo, f.hi)) return TQ_ERR_VALUE;
    field = static_cast<T>(v);
    return KV_SUCCESS;
}

constexpr FloatField kWbGain{"wb", 0, 8, 0.01f};
constexpr FloatField kGammaY{"gammaY", 0.3, 1, 0.01f};
constexpr FloatField kGammaC{"gammaC", 0, 1, 0.01f};
constexpr FloatField kSharpness{"sharpness", -4, 4, 0.01f};
constexpr FloatField kMatrix{"ccMTX", -8, 8, 0.01f};
constexpr FloatField kPriority{"exp_priority", 0, 1, 0.01f};

#define TQ_FLOAT_ROW(fn, field, rule)                                                                                  \
    int read_##fn(TqRead& r) {                                                                                         \
        return read_stored(r, r.setup->field, rule);                                                                   \
    }                                                                                                                  \
    int write_##fn(TqWrite& w) {                                                                                       \
        return write_stored(w, w.setup->field, rule);                                                                  \
    }

TQ_FLOAT_ROW(wb_kr, filter.red_gain, kWbGain)
TQ_FLOAT_ROW(wb_kg, filter.green_gain, kWbGain)
TQ_FLOAT_ROW(wb_kb, filter.blue_gain, kWbGain)
TQ_FLOAT_ROW(gamma_y, filter.gamma_y, kGammaY)
TQ_FLOAT_ROW(gamma_c, filter.gamma_c, kGammaC)
TQ_FLOAT_ROW(sharpness, filter.sharpness, kSharpness)
TQ_FLOAT_ROW(exp_priority, fExpPriority, kPriority)

#define TQ_MATRIX_ROW(row, col) TQ_FLOAT_ROW(mtx##row##col, filter.matrix[row][col], kMatrix)
TQ_MATRIX_ROW(0, 0)
TQ_MATRIX_ROW(0, 1)
TQ_MATRIX_ROW(0, 2)
TQ_MATRIX_ROW(0, 3)
TQ_MATRIX_ROW(1, 0)
TQ_MATRIX_ROW(1, 1)
TQ_MATRIX_ROW(1, 2)
TQ_MATRIX_ROW(1, 3)
TQ_MATRIX_ROW(2, 0)
TQ_MATRIX_ROW(2, 1)
TQ_MATRIX_ROW(2, 2)
TQ_MATRIX_ROW(2, 3)
TQ_MATRIX_ROW(3, 0)
TQ_MATRIX_ROW(3, 1)
TQ_MATRIX_ROW(3, 2)
TQ_MATRIX_ROW(3, 3)
#undef TQ_MATRIX_ROW
#undef TQ_FLOAT_ROW

// A command: nothing to read, and its value is not looked at.
int read_command(TqRead&) {
    return TQ_ERR_SUFFIX;
}

// The camera's default matrix becomes the block's; the write reports whether the filter could be read back.
int write_def_matrix(TqWrite& w) {
    kvApplyDefaultColorCorrectionMatrix(w.handle);
    KVFILTER f{};
    const int rc = kvGetFilter(w.handle, &f);
    if (rc == KV_SUCCESS) memcpy(w.setup->filter.matrix, f.matrix, sizeof f.matrix);
    return rc;
}

// ---- Switches of the image road ----

// A switch is 0 or 1; anything else is refused and leaves it as it was.
int write_flag(TqWrite& w, uint32_t& flag) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 0 || v >= 2) return TQ_ERR_VALUE;
    store_whole(flag, static_cast<uint32_t>(v)); // some flags steer the image road of another thread
    return KV_SUCCESS;
}

int read_flag(TqRead& r, uint32_t flag) {
    return read_int(r, static_cast<int32_t>(flag), 0, 1, 1);
}

int read_aeag(TqRead& r) {
    return read_flag(r, r.setup->dwAEAG);
}
int write_aeag(TqWrite& w) {
    return write_flag(w, w.setup->dwAEAG);
}
int read_auto_wb(TqRead& r) {
    return read_flag(r, r.setup->dwAutoWB);
}
int write_auto_wb(TqWrite& w) {
    return write_flag(w, w.setup->dwAutoWB);
}
int write_manual_wb(TqWrite& w) {
    w.setup->dwManualWB = 1; // the next processed colour image is balanced once
    return KV_SUCCESS;
}
int read_apply_cms(TqRead& r) {
    return read_flag(r, r.setup->dwApplyCMS);
}
int write_apply_cms(TqWrite& w) {
    return write_flag(w, w.setup->dwApplyCMS);
}

// ---- Automatic exposure and gain tuning ----

int read_ae_max_limit(TqRead& r) {
    return read_int(r, static_cast<int32_t>(r.setup->dwAEMaxLimit), 0, 1000000, 1);
}

// A negative limit would become an exposure of four thousand seconds once the control writes it.
int write_ae_max_limit(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 0 || v > 1000000) return TQ_ERR_VALUE;
    w.setup->dwAEMaxLimit = static_cast<uint32_t>(v);
    return KV_SUCCESS;
}

int read_ag_max_limit(TqRead& r) {
    const TQ_DEVICE_SETUP* s = r.setup;
    return read_float(r, s->fAGMaxLimit, s->fGainMin, s->fGainMax, 0.1f);
}

// Below the camera's smallest gain no gain could keep to the limit.
int write_ag_max_limit(TqWrite& w) {
    float v = 0;
    if (int rc = ParseParamFloat(w.value, w.size, w.type, &v)) return rc;
    GainLimitsLock hold(w.setup);
    if (!float_within(v, w.setup->fGainMin, w.setup->fGainMax)) return TQ_ERR_VALUE;
    w.setup->fAGMaxLimit = v;
    return KV_SUCCESS;
}

int read_aeag_level(TqRead& r) {
    return read_int(r, static_cast<int32_t>(r.setup->dwAEAGLevel), 10, 90, 1);
}

int write_aeag_level(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 10 || v > 90) return TQ_ERR_VALUE;
    w.setup->dwAEAGLevel = static_cast<uint32_t>(v);
    return KV_SUCCESS;
}

// ---- Bad pixels ----

int read_bpc(TqRead& r) {
    return read_flag(r, r.setup->dwBPC);
}

// Correction needs a list with entries; without one the flag stays as it was.
int write_bpc(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 0 || v >= 2) return TQ_ERR_VALUE;
    BADPIXELSTATISTICS* list = nullptr;
    if (kvGetBadPixelsList(w.handle, &list) != KV_SUCCESS || !list || !list->records || list->record_count == 0)
        return KV_ERR_NOT_SUPPORTED;
    store_whole(w.setup->dwBPC, static_cast<uint32_t>(v));
    return KV_SUCCESS;
}

// ---- Colour management ----

char* profile_or_null(char* name) {
    return name[0] ? name : nullptr;
}

int apply_cms(void* handle, TQ_DEVICE_SETUP* s) {
    if (s->dwCMS == 0) {
        kvUninitCMS(handle);
        return KV_SUCCESS;
    }
    return kvInitCMS(handle, profile_or_null(s->inputProfile), profile_or_null(s->outputProfile), nullptr);
}

int read_cms(TqRead& r) {
    return read_int(r, static_cast<int32_t>(r.setup->dwCMS), 0, 2, 1);
}

// The mode is kept also when the profiles cannot be set up: a later profile write retries with it.
int write_cms(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 0 || v >= 3) return TQ_ERR_VALUE;
    w.setup->dwCMS = static_cast<uint32_t>(v);
    return apply_cms(w.handle, w.setup);
}

int read_profile(TqRead& r, const char* name) {
    if (!is_value_suffix(r)) return TQ_ERR_SUFFIX;
    char text[kProfileBytes];
    copy_terminated(text, sizeof text, name, kProfileBytes);
    return tqGetParamInfoString(r.buffer, r.size, r.type, text);
}

// The name is taken from at most `size` bytes and always stays terminated; no file is opened here.
int write_profile(TqWrite& w, char* stored) {
    if (w.type != TQ_PRM_STRING) return TQ_ERR_TYPE;
    if (w.size > kProfileBytes || w.size == 0 || static_cast<const char*>(w.value)[0] == '\0') return TQ_ERR_VALUE;
    copy_terminated(stored, kProfileBytes, w.value, w.size);
    apply_cms(w.handle, w.setup);
    return KV_SUCCESS;
}

int read_input_profile(TqRead& r) {
    return read_profile(r, r.setup->inputProfile);
}
int write_input_profile(TqWrite& w) {
    return write_profile(w, w.setup->inputProfile);
}
int read_output_profile(TqRead& r) {
    return read_profile(r, r.setup->outputProfile);
}
int write_output_profile(TqWrite& w) {
    return write_profile(w, w.setup->outputProfile);
}

constexpr TqParamRow kRows[] = {
    {"LUTEnable", read_lut_enable, write_lut_enable},
    {"LUTIndex", read_lut_index, write_lut_index},
    {"LUTValue", read_lut_value, write_lut_value},
    {"wb_kr", read_wb_kr, write_wb_kr},
    {"wb_kg", read_wb_kg, write_wb_kg},
    {"wb_kb", read_wb_kb, write_wb_kb},
    {"manual_wb", read_command, write_manual_wb},
    {"auto_wb", read_auto_wb, write_auto_wb},
    {"gammaY", read_gamma_y, write_gamma_y},
    {"gammaC", read_gamma_c, write_gamma_c},
    {"sharpness", read_sharpness, write_sharpness},
    {"ccMTX00", read_mtx00, write_mtx00},
    {"ccMTX01", read_mtx01, write_mtx01},
    {"ccMTX02", read_mtx02, write_mtx02},
    {"ccMTX03", read_mtx03, write_mtx03},
    {"ccMTX10", read_mtx10, write_mtx10},
    {"ccMTX11", read_mtx11, write_mtx11},
    {"ccMTX12", read_mtx12, write_mtx12},
    {"ccMTX13", read_mtx13, write_mtx13},
    {"ccMTX20", read_mtx20, write_mtx20},
    {"ccMTX21", read_mtx21, write_mtx21},
    {"ccMTX22", read_mtx22, write_mtx22},
    {"ccMTX23", read_mtx23, write_mtx23},
    {"ccMTX30", read_mtx30, write_mtx30},
    {"ccMTX31", read_mtx31, write_mtx31},
    {"ccMTX32", read_mtx32, write_mtx32},
    {"ccMTX33", read_mtx33, write_mtx33},
    {"defccMTX", read_command, write_def_matrix},
    {"aeag", read_aeag, write_aeag},
    {"exp_priority", read_exp_priority, write_exp_priority},
    {"ae_max_limit", read_ae_max_limit, write_ae_max_limit},
    {"ag_max_limit", read_ag_max_limit, write_ag_max_limit},
    {"aeag_level", read_aeag_level, write_aeag_level},
    {"bpc", read_bpc, write_bpc},
    {"cms", read_cms, write_cms},
    {"apply_cms", read_apply_cms, write_apply_cms},
    {"input_cms_profile", read_input_profile, write_input_profile},
    {"output_cms_profile", read_output_profile, write_output_profile},
};

} // namespace

std::span<const TqParamRow> colour_parameter_rows() {
    return kRows;
}
