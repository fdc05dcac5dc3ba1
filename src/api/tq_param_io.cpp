// Catalogue rows of triggering, acquisition timing, the digital inputs and outputs with their debouncing, and the
// LEDs.
#include <cstring>
#include <iterator>

#include "api/tq_modes.h"
#include "api/tq_param.h"
#include "api/tq_param_rules.h"
#include "tqcam/kv.h"

namespace {

constexpr uint32_t kExtDebounceLine = 1047;
constexpr uint32_t kExtDebounceEnable = 1048;
constexpr uint32_t kExtDebounceT0 = 1049;
constexpr uint32_t kExtDebounceT1 = 1050;
constexpr uint32_t kExtDebouncePolarity = 1051;
constexpr int32_t kDebounceTimeMax = 8191;
constexpr int32_t kBurstCountMax = 65535;
constexpr int32_t kKdBurstCountMax = 4095; // the kd burst register's 12 bits

int32_t burst_count_max(const TQ_DEVICE_SETUP* s) {
    return s->dwFamily == 5 ? kKdBurstCountMax : kBurstCountMax;
}

// Where each kind of line keeps its mode among the 48 line modes.
constexpr uint32_t kInputModes = 0, kOutputModes = 16, kLedModes = 32;

// Trigger source -> kvSetTrigger's mode and edge.
struct TriggerCall {
    uint32_t mode, negative_edge;
};
constexpr TriggerCall kTriggerCalls[] = {{3, 0}, {1, 0}, {1, 1}, {4, 0}};

// The mode slot of a line; a line number outside the 16 a kind has falls back to slot 0 of that kind.
int32_t& line_mode(TQ_DEVICE_SETUP* s, uint32_t kind, uint32_t line) {
    return s->iLineModes[kind + (line < 16 ? line : 0)];
}
uint32_t input_slot(const TQ_DEVICE_SETUP* s) {
    return s->dwInputSelector < 16 ? s->dwInputSelector : 0;
}

// Writes that change triggering belong to the owner: 52 for an attached process, 1 for a bad handle.
int privileged(void* handle) {
    return kvCheckPrivileges(handle);
}

// On a kd camera only the models whose sensor layer knows the trigger settings take them.
int kd_model_check(const TQ_DEVICE_SETUP* s) {
    return s->dwFamily == 5 && !kd_known(s->dwModelCode) ? KV_ERR_NOT_SUPPORTED : KV_SUCCESS;
}

// Keeps the old value, stores the new one and re-applies the mode; the old value comes back on failure.
int store_and_reapply(TqWrite& w, uint32_t& field, uint32_t value) {
    const uint32_t old = field;
    field = value;
    const int rc = reapply_mode(w.handle, w.setup);
    if (rc != KV_SUCCESS) field = old;
    return rc;
}

// ---- Trigger ----

int read_trigger_source(TqRead& r) {
    return read_int(r, static_cast<int32_t>(r.setup->dwTriggerSource), 0, 3, 1);
}

int write_trigger_source(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 0 || v > 3) return TQ_ERR_VALUE;
    if (int rc = privileged(w.handle)) return rc;
    TQ_DEVICE_SETUP* s = w.setup;
    const uint32_t old = s->dwTriggerSource;
    s->dwTriggerSource = static_cast<uint32_t>(v);
    const TriggerCall call = kTriggerCalls[v];
    if (int rc = kvSetTrigger(w.handle, call.mode, call.negative_edge)) {
        s->dwTriggerSource = old;
        return rc;
    }
    const int rc = reapply_mode(w.handle, s);
    if (rc != KV_SUCCESS) {
        // A source the camera refuses is not kept, on either side: the next mode change would apply it.
        s->dwTriggerSource = old;
        if (old < std::size(kTriggerCalls))
            kvSetTrigger(w.handle, kTriggerCalls[old].mode, kTriggerCalls[old].negative_edge);
    }
    return rc;
}

int read_trigger_selector(TqRead& r) {
    return read_int(r, static_cast<int32_t>(r.setup->dwTriggerSelector), 0, 2, 1);
}

// Selector 3 (frame burst active) is taken although the read range ends at 2: the kd sensor layer and the
// software trigger give it its meaning.
int write_trigger_selector(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 0 || v > 3) return TQ_ERR_VALUE;
    if (int rc = privileged(w.handle)) return rc;
    if (int rc = kd_model_check(w.setup)) return rc;
    if (w.setup->dwFamily == 5 && v == 1 && kd_no_exposure_active(w.setup->dwModelCode)) return KV_ERR_NOT_SUPPORTED;
    return store_and_reapply(w, w.setup->dwTriggerSelector, static_cast<uint32_t>(v));
}

int read_acq_timing_mode(TqRead& r) {
    return read_int(r, static_cast<int32_t>(r.setup->dwAcqTimingMode), 0, 1, 1);
}

int write_acq_timing_mode(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 0 || v > 1) return TQ_ERR_VALUE;
    if (int rc = privileged(w.handle)) return rc;
    if (int rc = kd_model_check(w.setup)) return rc;
    return store_and_reapply(w, w.setup->dwAcqTimingMode, static_cast<uint32_t>(v));
}

int read_burst_count(TqRead& r) {
    return read_int(r, static_cast<int32_t>(r.setup->dwFrameBurstCount), 1, burst_count_max(r.setup), 1);
}

// A burst of no frames, or of more than the count register holds, means nothing to any camera.
int write_burst_count(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 1 || v > burst_count_max(w.setup)) return TQ_ERR_VALUE;
    if (int rc = privileged(w.handle)) return rc;
    if (int rc = kd_model_check(w.setup)) return rc;
    return store_and_reapply(w, w.setup->dwFrameBurstCount, static_cast<uint32_t>(v));
}

int read_trigger_software(TqRead& r) {
    return read_int(r, static_cast<int32_t>(r.setup->dwSoftwareTrigger), 0, 1, 1);
}

// With a level-type selector (exposure active, burst active) on software triggering the value is the trigger
// level; otherwise each write is one pulse. Either way the value is 0 or 1.
int write_trigger_software(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 0 || v > 1) return TQ_ERR_VALUE;
    const TQ_DEVICE_SETUP* s = w.setup;
    const bool level = (s->dwTriggerSelector == 1 || s->dwTriggerSelector == 3) && s->dwTriggerSource == 3;
    const int rc = level ? kvSetSWTriggerValue(w.handle, v) : kvPingTrigger(w.handle);
    if (rc == KV_SUCCESS) w.setup->dwSoftwareTrigger = static_cast<uint32_t>(v);
    return rc;
}

// ---- Input and output selectors ----

int read_selector(TqRead& r, bool allowed, uint32_t value) {
    if (!allowed) return TQ_ERR_FAMILY;
    return read_int(r, static_cast<int32_t>(value), 1, family_rule(r.setup->dwFamily).selector_read_max, 1);
}

int write_selector(TqWrite& w, bool allowed, uint32_t& field) {
    if (!allowed) return TQ_ERR_FAMILY;
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    const int32_t max = family_rule(w.setup->dwFamily).selector_max;
    if (max == 0) return KV_SUCCESS; // the family names no lines: nothing to select
    if (v < 1 || v > max) return KV_ERR_INVALID_ARG;
    field = static_cast<uint32_t>(v);
    return KV_SUCCESS;
}

int read_gpi_selector(TqRead& r) {
    return read_selector(r, family_rule(r.setup->dwFamily).gpi_selector_read, r.setup->dwInputSelector);
}
int write_gpi_selector(TqWrite& w) {
    return write_selector(w, family_rule(w.setup->dwFamily).gpi, w.setup->dwInputSelector);
}
int read_gpo_selector(TqRead& r) {
    return read_selector(r, family_rule(r.setup->dwFamily).gpo, r.setup->dwOutputSelector);
}
int write_gpo_selector(TqWrite& w) {
    return write_selector(w, family_rule(w.setup->dwFamily).gpo, w.setup->dwOutputSelector);
}

// ---- Input and output modes, input level ----

// The line's function codes in force (input in bits 31-16, output in bits 15-0), read before a mode write so that
// a mode the camera then refuses can be taken back; false when the camera cannot tell them.
bool functions_in_force(void* handle, uint32_t line, uint32_t* state) {
    uint32_t level = 0;
    return kvGetGPIO(handle, line, state, &level) == KV_SUCCESS;
}

int read_gpi_mode(TqRead& r) {
    TQ_DEVICE_SETUP* s = r.setup;
    if (!family_rule(s->dwFamily).gpi) return TQ_ERR_FAMILY;
    if (!r.buffer) return tqGetParamInfoInt(nullptr, r.size, r.type, 0);
    uint32_t state = 0, level = 0;
    if (int rc = kvGetGPIO(r.handle, s->dwInputSelector, &state, &level)) return rc;
    const int32_t mode = input_mode_of(state >> 16);
    line_mode(s, kInputModes, s->dwInputSelector) = mode;
    return read_int(r, mode, 0, gpi_mode_max(s->dwFamily), 1);
}

int write_gpi_mode(TqWrite& w) {
    TQ_DEVICE_SETUP* s = w.setup;
    if (!family_rule(s->dwFamily).gpi) return TQ_ERR_FAMILY;
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 0 || v > gpi_mode_max(s->dwFamily)) return TQ_ERR_VALUE;
    uint32_t before = 0;
    const bool known = functions_in_force(w.handle, s->dwInputSelector, &before);
    if (int rc = kvSetGPIO(w.handle, s->dwInputSelector, kInputFunction[v])) return rc;
    int32_t& slot = line_mode(s, kInputModes, s->dwInputSelector);
    const int32_t old = slot;
    slot = v;
    const int rc = reapply_mode(w.handle, s);
    if (rc != KV_SUCCESS) {
        // The line goes back to the function it had, as the mode in force does.
        slot = old;
        if (known) kvSetGPIO(w.handle, s->dwInputSelector, before >> 16);
    }
    return rc;
}

int read_gpi_level(TqRead& r) {
    const TQ_DEVICE_SETUP* s = r.setup;
    if (!family_rule(s->dwFamily).gpi) return TQ_ERR_FAMILY;
    uint32_t level = 0;
    if (r.buffer && is_value_suffix(r)) {
        uint32_t state = 0;
        if (int rc = kvGetGPIO(r.handle, s->dwInputSelector, &state, &level)) return rc;
    }
    return read_int(r, static_cast<int32_t>(level), 0, 1, 1);
}

int read_gpo_mode(TqRead& r) {
    TQ_DEVICE_SETUP* s = r.setup;
    if (!family_rule(s->dwFamily).gpo) return TQ_ERR_FAMILY;
    if (!r.buffer) return tqGetParamInfoInt(nullptr, r.size, r.type, 0);
    uint32_t state = 0, level = 0;
    if (int rc = kvGetGPIO(r.handle, s->dwOutputSelector, &state, &level)) return rc;
    const int32_t mode = output_mode_of(state & 0xFFFF);
    line_mode(s, kOutputModes, s->dwOutputSelector) = mode;
    return read_int(r, mode, 0, 5, 1);
}

// The USB 3.0 families take the modes 6 to 9 beyond the read range (their outputs' extra timing signals).
// A mode the camera refuses leaves the output with the function and the mode it had.
int write_gpo_mode(TqWrite& w) {
    TQ_DEVICE_SETUP* s = w.setup;
    const FamilyRule& rule = family_rule(s->dwFamily);
    if (!rule.gpo) return TQ_ERR_FAMILY;
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 0 || v > rule.gpo_mode_max) return TQ_ERR_VALUE;
    uint32_t before = 0;
    const bool known = functions_in_force(w.handle, s->dwOutputSelector, &before);
    if (int rc = kvSetGPIO(w.handle, s->dwOutputSelector, kOutputFunction[v])) return rc;
    int32_t& slot = line_mode(s, kOutputModes, s->dwOutputSelector);
    // A plain level needs no new mode unless the output drove a timing signal before. Mode 2 is stored before the
    // mode is applied, the others once it was.
    const bool plain = v <= 1;
    int rc = KV_SUCCESS;
    const int32_t old = slot;
    if (v == 2) slot = v;
    if (!plain || (old != 0 && old != 1)) rc = reapply_mode(w.handle, s);
    if (rc != KV_SUCCESS) {
        slot = old;
        if (known) kvSetGPIO(w.handle, s->dwOutputSelector, before & 0xFFFF);
        return rc;
    }
    slot = v;
    return KV_SUCCESS;
}

// ---- LEDs ----

int read_led_selector(TqRead& r) {
    const FamilyRule& rule = family_rule(r.setup->dwFamily);
    if (rule.led_max == 0) return TQ_ERR_FAMILY;
    if (!rule.led_read) return KV_ERR_UNKNOWN_MODEL;
    return read_int(r, static_cast<int32_t>(r.setup->dwLEDSelector), 1, rule.led_max, 1);
}

// Families without a known LED count take the LEDs the line modes can hold.
int write_led_selector(TqWrite& w) {
    const FamilyRule& rule = family_rule(w.setup->dwFamily);
    if (rule.led_max == 0) return TQ_ERR_FAMILY;
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 1 || v > rule.led_max) return KV_ERR_INVALID_ARG;
    w.setup->dwLEDSelector = static_cast<uint32_t>(v);
    return KV_SUCCESS;
}

// The range of the selected LED: modes inside it that the LED does not have are refused by the camera (11).
int read_led_mode(TqRead& r) {
    TQ_DEVICE_SETUP* s = r.setup;
    if (family_rule(s->dwFamily).led_max == 0) return TQ_ERR_FAMILY;
    const LedModes modes = led_modes(s->dwFamily, s->dwLEDSelector);
    return read_int(r, line_mode(s, kLedModes, s->dwLEDSelector), modes.min, modes.max, 1);
}

// The mode is stored once the camera took it: a refused mode leaves the LED's mode as it was.
int write_led_mode(TqWrite& w) {
    TQ_DEVICE_SETUP* s = w.setup;
    if (family_rule(s->dwFamily).led_max == 0) return TQ_ERR_FAMILY;
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    // Outside the LED's range (the kh LED 1 has no mode 0) 101; a hole inside it the camera refuses.
    const LedModes modes = led_modes(s->dwFamily, s->dwLEDSelector);
    if (v < modes.min || v > modes.max) return TQ_ERR_VALUE;
    if (int rc = kvSetLED(w.handle, s->dwLEDSelector, static_cast<LED>(v))) return rc;
    line_mode(s, kLedModes, s->dwLEDSelector) = v;
    return KV_SUCCESS;
}

// ---- Debouncing: the family's extension operation takes the codes or not; the write reports 0 either way ----

int read_dbnc_en(TqRead& r) {
    return read_int(r, static_cast<int32_t>(r.setup->dwDebounceEnable[input_slot(r.setup)]), 0, 1, 1);
}

int write_dbnc_en(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 0 || v > 1) return TQ_ERR_VALUE;
    kvSetExtention(w.handle, kExtDebounceLine, w.setup->dwInputSelector);
    kvSetExtention(w.handle, kExtDebounceEnable, static_cast<uint32_t>(v));
    w.setup->dwDebounceEnable[input_slot(w.setup)] = static_cast<uint32_t>(v);
    return KV_SUCCESS;
}

int read_dbnc_pol(TqRead& r) {
    return read_int(r, static_cast<int32_t>(r.setup->dwDebouncePolarity[input_slot(r.setup)]), 0, 1, 1);
}

int write_dbnc_pol(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 0 || v > 1) return TQ_ERR_VALUE;
    kvSetExtention(w.handle, kExtDebounceLine, w.setup->dwInputSelector);
    kvSetExtention(w.handle, kExtDebouncePolarity, static_cast<uint32_t>(v));
    w.setup->dwDebouncePolarity[input_slot(w.setup)] = static_cast<uint32_t>(v);
    return KV_SUCCESS;
}

int write_dbnc_time(TqWrite& w, uint32_t code, uint32_t& field) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 0 || v > kDebounceTimeMax) return TQ_ERR_VALUE;
    kvSetExtention(w.handle, code, static_cast<uint32_t>(v));
    field = static_cast<uint32_t>(v);
    return KV_SUCCESS;
}

int read_dbnc_t0(TqRead& r) {
    return read_int(r, static_cast<int32_t>(r.setup->dwDebounceT0), 0, kDebounceTimeMax, 1);
}
int write_dbnc_t0(TqWrite& w) {
    return write_dbnc_time(w, kExtDebounceT0, w.setup->dwDebounceT0);
}
int read_dbnc_t1(TqRead& r) {
    return read_int(r, static_cast<int32_t>(r.setup->dwDebounceT1), 0, kDebounceTimeMax, 1);
}
int write_dbnc_t1(TqWrite& w) {
    return write_dbnc_time(w, kExtDebounceT1, w.setup->dwDebounceT1);
}

constexpr TqParamRow kRows[] = {
    {"trigger_source", read_trigger_source, write_trigger_source},
    {"trigger_selector", read_trigger_selector, write_trigger_selector},
    {"acq_timing_mode", read_acq_timing_mode, write_acq_timing_mode},
    {"acq_frame_burst_count", read_burst_count, write_burst_count},
    {"trigger_software", read_trigger_software, write_trigger_software},
    {"gpi_selector", read_gpi_selector, write_gpi_selector},
    {"gpi_mode", read_gpi_mode, write_gpi_mode},
    {"gpi_level", read_gpi_level, tq_read_only},
    {"gpo_selector", read_gpo_selector, write_gpo_selector},
    {"gpo_mode", read_gpo_mode, write_gpo_mode},
    {"led_selector", read_led_selector, write_led_selector},
    {"led_mode", read_led_mode, write_led_mode},
    {"dbnc_en", read_dbnc_en, write_dbnc_en},
    {"dbnc_t0", read_dbnc_t0, write_dbnc_t0},
    {"dbnc_t1", read_dbnc_t1, write_dbnc_t1},
    {"dbnc_pol", read_dbnc_pol, write_dbnc_pol},
};

} // namespace

std::span<const TqParamRow> io_parameter_rows() {
    return kRows;
}
