// Camera modes of the tq interface: the per-model downsampling tables, the sensor-mode list, SetParams and the
// mode chooser.
#include "api/tq_modes.h"

#include <algorithm>
#include <cstring>

#include "api/tq_bandwidth.h"
#include "api/tq_setup.h"
#include "core/catalogue.h"
#include "core/dispatch.h"
#include "tqcam/kv.h"

namespace {

constexpr uint32_t kExtNoInterpolation = 1046;
constexpr uint32_t kExtLutMode = 1009;
constexpr uint32_t kExtProgrammedModes = 1101;
constexpr uint32_t kRdo8Bit = 0x08;
constexpr uint32_t kRdoSecondBank = 0x10;
constexpr uint32_t kMaxFactor = 8; // a row holds factors 0 to 8
// Mode numbers are kept in a byte, so the enumeration stops at 256 even if descriptors keep
// coming.
constexpr uint32_t kMaxProgrammedModes = 256;

struct Pair {
    uint8_t factor, mode;
};
// A row as its factor->mode entries (a factor of 0 ends it).
struct Row {
    // A row with five entries, such as the 1, 2, 4, 6, 7 skipping row, has no ending zero; the
    // array's own end stops write_row there.
    Pair p[5];
};

// All sixteen bits are set, one for each value the four-bit variant can take.
constexpr uint16_t kAnyVariant = 0xFFFF;
// Builds the mask with one bit per variant: variants({8, 9}) gives 0x0300. Values must stay below
// 16, as the cast drops higher bits.
constexpr uint16_t variants(std::initializer_list<int> list) {
    uint16_t mask = 0;
    for (int v : list)
        mask = static_cast<uint16_t>(mask | 1u << v);
    return mask;
}

// One table entry. The same model byte may stand in several entries as long as their variant masks
// do not overlap; find_model takes the first match, so an overlap would make the result depend on
// the table's order.
struct ModelModes {
    uint8_t bytes[10]; // serial model bytes, 0 ends the list
    uint16_t variant_mask;
    Row binning8;
    Row binning_taps1, binning_taps2, binning_taps4;
    Row skipping8;
    Row skipping_taps1;
    // A maximum does not promise that every factor below it exists: 0x30 has a binning maximum of
    // 4 but no mode for factor 3, so a factor still has to be looked up in its row.
    uint8_t binning_max, skipping_max, taps_max;
};

// The first factor is 0, so write_row stops at once and the target row keeps its kNoMode fill.
constexpr Row kNone{};

// clang-format off
constexpr ModelModes kModelModes[] = {
    {{0x30, 0x32}, kAnyVariant, kNone, {{{1,0},{2,1},{4,2}}}, {{{1,3},{2,4},{4,5}}}, {{{1,6},{2,7},{4,8}}}, kNone, {{{1,6}}}, 4, 1, 4},
    {{0x31, 0x33}, kAnyVariant, kNone, {{{1,0}}}, {{{1,3}}}, {{{1,6}}}, kNone, {{{1,6}}}, 1, 1, 4},
    {{0x37}, variants({8, 9}), kNone, {{{1,0},{2,1},{3,2},{4,3}}}, kNone, kNone, kNone, kNone, 4, 1, 1},
    {{0x41}, kAnyVariant, {{{1,0}}}, kNone, kNone, kNone, kNone, kNone, 1, 1, 1},
    {{0x42}, variants({0}), {{{1,0},{2,1}}}, {{{1,2},{2,3}}}, kNone, kNone, kNone, {{{1,0}}}, 2, 1, 1},
    {{0x42}, variants({2, 8}), {{{1,0}}}, {{{1,1}}}, kNone, kNone, kNone, {{{1,0}}}, 1, 1, 1},
    {{0x50, 0x51}, variants({0, 9}), {{{1,0},{2,1}}}, {{{1,2},{2,3}}}, kNone, kNone, kNone, {{{1,0}}}, 2, 1, 1},
    {{0x50, 0x51}, variants({1}), {{{1,0},{2,2}}}, {{{1,1},{2,3}}}, kNone, kNone, {{{1,0}}}, {{{1,1}}}, 2, 1, 1},
    {{0x50, 0x51}, variants({2, 3, 4, 6, 7, 8}), {{{1,0}}}, {{{1,1}}}, kNone, kNone, {{{1,0}}}, {{{1,0}}}, 1, 1, 1},
    {{0x52, 0x56}, kAnyVariant, {{{1,0},{2,1},{4,2}}}, {{{1,8},{2,9},{4,10}}}, kNone, kNone, kNone, {{{1,1}}}, 4, 1, 1},
    {{0x53, 0x54}, kAnyVariant, {{{1,0},{2,1}}}, {{{1,2},{2,3}}}, kNone, kNone, kNone, {{{1,1}}}, 2, 1, 1},
    {{0x55, 0x57}, kAnyVariant, {{{1,0},{2,1},{4,2}}}, {{{1,3},{2,4},{4,5}}}, kNone, kNone, kNone, {{{1,1}}}, 4, 1, 1},
    {{0x58}, variants({7, 8}), kNone, {{{1,0},{2,1},{4,2}}}, kNone, kNone, kNone, {{{1,0},{2,3},{4,4},{6,5},{7,6}}}, 4, 7, 1},
    {{0x59}, variants({1, 7, 9}), kNone, {{{1,0},{2,1},{4,2}}}, kNone, kNone, kNone, {{{1,0},{2,3},{4,4},{6,5},{7,6}}}, 4, 7, 1},
    {{0x58}, variants({9}), kNone, {{{1,0},{2,1},{4,2}}}, kNone, kNone, kNone, {{{1,0}}}, 4, 1, 1},
    {{0x59}, variants({8}), kNone, {{{1,0},{2,1},{4,2}}}, kNone, kNone, kNone, {{{1,0}}}, 4, 1, 1},
    {{0x60, 0x61, 0x62, 0x64, 0x70}, kAnyVariant, kNone, {{{1,0},{2,1},{3,2},{4,3}}}, kNone, kNone, kNone, {{{1,1}}}, 4, 1, 1},
    {{0x63}, kAnyVariant, kNone, {{{1,5}}}, kNone, kNone, kNone, {{{1,1}}}, 1, 1, 1},
    {{0x65, 0x66, 0x67}, kAnyVariant, kNone, {{{1,8},{2,9},{3,10},{4,11}}}, kNone, kNone, kNone, {{{1,1}}}, 4, 1, 1},
    {{0x68, 0x69}, kAnyVariant, kNone, {{{1,1},{2,2}}}, kNone, kNone, kNone, {{{1,1}}}, 2, 1, 1},
    {{0x71, 0x73, 0x75, 0x77, 0x81, 0x83, 0x84, 0x86, 0x87}, kAnyVariant, kNone, {{{1,1},{2,2},{4,3}}}, kNone, kNone, kNone, {{{1,1}}}, 4, 1, 1},
    {{0x72, 0x74, 0x76}, kAnyVariant, kNone, {{{1,1}}}, kNone, kNone, kNone, {{{1,1}}}, 1, 1, 1},
    {{0x79}, kAnyVariant, kNone, {{{1,9},{2,10},{3,11}}}, kNone, kNone, kNone, {{{1,1}}}, 3, 1, 1},
    {{0x80}, kAnyVariant, kNone, {{{1,1},{2,2},{3,3}}}, kNone, kNone, kNone, {{{1,1}}}, 3, 1, 1},
    {{0x82, 0x85}, kAnyVariant, kNone, {{{1,1},{2,2},{3,3},{4,13}}}, kNone, kNone, kNone, {{{1,1}}}, 4, 1, 1},
};
// clang-format on

const ModelModes* find_model(uint32_t serial) {
    // The model is the low byte of the serial and the variant is bits 16 to 19: 0x00080042 gives
    // byte 0x42 and variant 8, which matches the second 0x42 entry.
    const uint8_t byte = static_cast<uint8_t>(serial & 0xFF);
    const uint32_t variant = (serial >> 16) & 0xF;
    for (const ModelModes& m : kModelModes) {
        if (!(m.variant_mask & (1u << variant))) continue;
        for (uint8_t b : m.bytes) {
            if (b == 0) break;
            if (b == byte) return &m;
        }
    }
    // A known byte with an unlisted variant also ends here, for example 0x42 with variant 1.
    return nullptr;
}

// Writes only the factors that are listed, so the caller must have filled the row with kNoMode
// first. The entries {1,0},{2,1},{4,2} set row[1], row[2] and row[4] and leave row[3] at 255. Mode
// 0 is a real mode, which is why zero cannot mean "none".
void write_row(uint8_t* row, const Row& r) {
    for (const Pair& p : r.p) {
        if (p.factor == 0) break;
        row[p.factor] = p.mode;
    }
}

// The 0x50/0x51 cameras of variants 0 and 9 that report programmed modes: the binning rows come from the
// modes' own vertical binning. Factors outside 1 to 8 have no place in a row and are left out.
bool programmed_modes(void* handle, TQ_DEVICE_SETUP* s) {
    uint32_t v = 0;
    // Nothing has been changed yet at this point, so a false return leaves the table's rows in
    // force.
    if (kvGetExtention(handle, kExtProgrammedModes, &v) != KV_SUCCESS || v == 0) return false;
    memset(s->binning8, kNoMode, sizeof s->binning8);
    memset(s->binning[1], kNoMode, sizeof s->binning[1]);
    // Starting at 1 keeps the binning maximum non-zero even when no descriptor can be read.
    uint32_t max = 1;
    for (uint32_t i = 0; i < kMaxProgrammedModes; ++i) {
        KVMODE d{};
        // The first descriptor that cannot be read ends the list.
        if (kvGetModeDescriptor(handle, i, &d) != KV_SUCCESS) break;
        const uint32_t f = d.dwBinY;
        // The loop index is the mode number, so a skipped mode still uses up its number. When two
        // modes share a factor and bit depth, the later one replaces the earlier.
        if (f == 0 || f > kMaxFactor) continue;
        (d.dwRDO & kRdo8Bit ? s->binning8 : s->binning[1])[f] = static_cast<uint8_t>(i);
        max = std::max(max, f);
    }
    s->dwBinningMax = max;
    // Skipping is reduced to factor 1 with mode 0, replacing what the table wrote for one tap.
    memset(s->skipping[1], kNoMode, sizeof s->skipping[1]);
    s->skipping[1][1] = 0;
    s->dwSkippingMax = 1;
    return true;
}

} // namespace

// Gain limits of the current mode; the old ones stay when the camera cannot tell them.
int refresh_gain_limits(void* handle, TQ_DEVICE_SETUP* s, float* min_out, float* max_out) {
    float min = 0, max = 0;
    uint32_t steps = 0, offset = 0;
    assert_state_locked(camera_of(s));
    // Held until the return, so that the query and the stores of both limits form one step under
    // the lock.
    GainLimitsLock hold(s);
    const int rc = kvGetGainInfo(handle, &min, &max, &steps, &offset);
    // On failure the output pointers are left unwritten too.
    if (rc != KV_SUCCESS) return rc;
    // The limit is only ever lowered here: with a limit of 24, a mode whose maximum is 18 brings
    // it to 18, and a later mode reaching 24 does not raise it again.
    if (s->fAGMaxLimit > max) s->fAGMaxLimit = max;
    s->fGainMax = max;
    s->fGainMin = min;
    if (min_out) *min_out = min;
    if (max_out) *max_out = max;
    return KV_SUCCESS;
}

bool UpdateDownsampleTable(void* handle, TQ_DEVICE_SETUP* s) {
    // Every row is emptied before any is written, so rows that the table does not supply, such as
    // those for 0 or 3 taps, read as kNoMode.
    memset(s->binning8, kNoMode, sizeof s->binning8);
    memset(s->binning, kNoMode, sizeof s->binning);
    memset(s->skipping8, kNoMode, sizeof s->skipping8);
    memset(s->skipping, kNoMode, sizeof s->skipping);
    s->dwBinningMax = 0;
    s->dwSkippingMax = 0;
    s->dwTapsMax = 1;
    // A product like another (a camera catalogue row) takes that one's tables.
    const uint32_t serial = serial_like(s->dwSerial);
    const uint32_t byte = serial & 0xFF;
    const uint32_t variant = (serial >> 16) & 0xF;
    if (byte == 0x50 || byte == 0x51) SetMinBWKD(serial, s, 1);
    // Variants of 0x42 other than 0, 2 and 8 keep the minimum already in the block.
    if (byte == 0x42) {
        if (variant == 0) s->dwBandwidthLimitMin = 80;
        if (variant == 2 || variant == 8) s->dwBandwidthLimitMin = 320;
    }
    const ModelModes* m = find_model(serial);
    if (m) {
        write_row(s->binning8, m->binning8);
        write_row(s->binning[1], m->binning_taps1);
        write_row(s->binning[2], m->binning_taps2);
        write_row(s->binning[4], m->binning_taps4);
        write_row(s->skipping8, m->skipping8);
        write_row(s->skipping[1], m->skipping_taps1);
        s->dwBinningMax = m->binning_max;
        s->dwSkippingMax = m->skipping_max;
        s->dwTapsMax = m->taps_max;
        // Has to follow the table's rows, because it overwrites the one-tap and 8-bit ones; when
        // it returns false the table's values stand.
        if ((byte == 0x50 || byte == 0x51) && (variant == 0 || variant == 9)) programmed_modes(handle, s);
    }
    s->dwBinningMax = std::min(s->dwBinningMax, kMaxFactor);
    s->dwSkippingMax = std::min(s->dwSkippingMax, kMaxFactor);
    // Both maxima are still 0 when no entry matched. The sensor-mode list is then not rebuilt.
    if (s->dwBinningMax == 0 && s->dwSkippingMax == 0) return false;
    FillTqMode(s);
    return true;
}

void FillTqMode(TQ_DEVICE_SETUP* s) {
    memset(s->sensorModes, 0, sizeof s->sensorModes);
    s->dwSensorModeCount = 0;
    const uint32_t taps = s->dwSensorTaps < 5 ? s->dwSensorTaps : 0; // taps 0 rows are never filled
    // Type 0 is binning and 1 is skipping, the same coding tqSetMode reads from
    // dwDownsamplingType. Seven binning and six skipping entries make at most 13, so the bound of
    // 16 is not reached.
    const auto add = [s](uint32_t f, uint32_t type, uint8_t mode) {
        if (s->dwSensorModeCount < 16) s->sensorModes[s->dwSensorModeCount++] = {f, type, mode};
    };
    // Ordered by factor, binning before skipping. Skipping by 1 is left out, since binning by 1
    // already stands for the full image. For 0x58 variant 7 at one tap the modes come out as 0, 1,
    // 3, 2, 4, 5, 6, for the factors 1, 2, 2, 4, 4, 6, 7.
    for (uint32_t f = 1; f <= 7; ++f) {
        if (s->binning[taps][f] != kNoMode) add(f, 0, s->binning[taps][f]);
        if (f != 1 && s->skipping[taps][f] != kNoMode) add(f, 1, s->skipping[taps][f]);
    }
}

bool DoNeedInterpolation(void* handle, TQ_DEVICE_SETUP* s) {
    (void)handle;
    const uint32_t f = s->dwImgDataFormat;
    // Formats 2 to 4 need it on any camera, formats 0 and 1 only on a colour one.
    return f == 2 || f == 3 || f == 4 || (s->dwIsColor && (f == 0 || f == 1));
}

uint32_t GetBytesPP(const TQ_DEVICE_SETUP* s) {
    // Depths above 8 bits take two whole bytes, so 12 bits count as 2.
    return s->outputBitDepth[0] <= 8 ? 1 : 2;
}

void SetParams(void* handle, TQ_DEVICE_SETUP* s) {
    // Zeroed so that a descriptor read which fails without writing leaves no flags set: both
    // extensions then end at 0, and the bandwidth minimum is taken for 2 bytes per pixel.
    KVMODE d{};
    if (DoNeedInterpolation(handle, s)) {
        kvSetExtention(handle, kExtNoInterpolation, 0);
        kvSetExtention(handle, kExtLutMode, 0);
        kvGetModeDescriptor(handle, s->dwCameraMode, &d);
    } else {
        kvSetExtention(handle, kExtNoInterpolation, 1);
        kvGetModeDescriptor(handle, s->dwCameraMode, &d);
        // The extension was switched on before the flag could be checked, so a mode without it has
        // to switch it off again.
        if (!(d.dwRDO & kRdoSecondBank)) {
            kvSetExtention(handle, kExtNoInterpolation, 0);
            kvSetExtention(handle, kExtLutMode, 0);
        } else if (d.dwRDO & kRdo8Bit) {
            s->lut.wVersion = 1;
            s->lut.wSize = 4108;
            // The table is sent in both cases and its mode is switched on afterwards; dwBypass
            // alone decides whether it takes effect.
            if (s->dwLUTEnable) {
                s->lut.dwBypass = 0;
                s->lut.wFirst = 0;
                s->lut.wLast = 4096;
            } else {
                s->lut.dwBypass = 1;
            }
            kvSetLUT(handle, &s->lut);
            kvSetExtention(handle, kExtLutMode, 1);
        } else {
            kvSetExtention(handle, kExtLutMode, 0);
        }
    }
    // The per-variant minimum is the kd cameras' rule: the other families keep the one their open set.
    if (s->dwFamily == static_cast<uint32_t>(kFamilyKD))
        SetMinBWKD(serial_like(s->dwSerial), s, d.dwRDO & kRdo8Bit ? 1 : 2);
}

// The wait after a successful kvSetMode, as reapply_mode answers it.
static int follow_mode_request(void* handle) {
    const ModeWait end = wait_set_mode_complete(handle);
    return end == ModeWait::TimedOut ? KV_SUCCESS : mode_wait_status(end);
}

int reapply_mode(void* handle, TQ_DEVICE_SETUP* s) {
    // Works from the block as it stands and does not alter it on a refusal; unlike tqSetMode it
    // has no earlier selection to put back.
    const int rc =
        kvSetMode(handle, applied_exposure(*s), s->dwCameraMode, s->dwOffsetX, s->dwOffsetY, s->dwWidth, s->dwHeight);
    return rc == KV_SUCCESS ? follow_mode_request(handle) : rc;
}

// Copies by value, so it must be built before the first field of the new selection is stored.
ModeSelection::ModeSelection(const TQ_DEVICE_SETUP* s)
    : camera_mode_(s->dwCameraMode),
      descriptor_(s->modeDescriptor), region_{s->dwOffsetX, s->dwOffsetY, s->dwWidth, s->dwHeight},
      downsampling_(s->dwDownsampling), downsampling_max_(s->dwDownsamplingMax),
      downsampling_type_(s->dwDownsamplingType), taps_(s->dwSensorTaps), sensor_mode_index_(s->dwSensorModeIndex),
      pending_(s->dwModeChangePending) {}

void ModeSelection::restore(TQ_DEVICE_SETUP* s) const {
    // Mode and region go back together, since a region belongs to the frame size of its mode.
    set_applied_request(*s, camera_mode_, region_);
    s->modeDescriptor = descriptor_;
    s->dwDownsampling = downsampling_;
    s->dwDownsamplingMax = downsampling_max_;
    s->dwDownsamplingType = downsampling_type_;
    s->dwSensorTaps = taps_;
    s->dwSensorModeIndex = sensor_mode_index_;
    // tqSetMode clears this flag before its request; putting it back makes the next call reload
    // the descriptor and region as this one should have left them.
    s->dwModeChangePending = pending_;
}

int tqSetMode(void* handle, uint32_t factor) {
    TQ_DEVICE_SETUP* s = tqGetContext(handle);
    if (!s) return KV_ERR_NO_CONTEXT;
    // Both values index the rows below, so they are checked first. Factor 0 passes here but is
    // refused afterwards, because write_row and programmed_modes leave that slot at kNoMode.
    if (factor > kMaxFactor || s->dwSensorTaps > 4) return KV_ERR_INVALID_ARG;
    const bool skipping = s->dwDownsamplingType == 1;
    const uint8_t eight = (skipping ? s->skipping8 : s->binning8)[factor];
    const uint8_t taps = (skipping ? s->skipping : s->binning)[s->dwSensorTaps][factor];
    if (eight == kNoMode && taps == kNoMode) return KV_ERR_INVALID_ARG;
    const uint32_t format = s->dwImgDataFormat;
    // The 8-bit row is used when it has the factor and the format is 5, the camera is monochrome
    // with format 0, or the output depth is 8. For a monochrome 0x52 at one tap, binning by 2
    // gives mode 1 in format 0, but mode 9 in format 1 with 12-bit output.
    const bool per_taps =
        eight == kNoMode || (format != 5 && (s->dwIsColor || format != 0) && s->outputBitDepth[0] != 8);
    const uint8_t mode = per_taps ? taps : eight;
    // The chosen row may have no mode for the factor: refuse before anything is stored.
    if (mode == kNoMode) return KV_ERR_INVALID_ARG;
    const ModeSelection before(s);
    const bool changed = mode != s->dwCameraMode;
    // Stored before SetParams, which reads the mode number from the block to fetch its descriptor.
    store_whole(s->dwCameraMode, mode);
    SetParams(handle, s);
    s->dwDownsampling = factor;
    // Only a new mode or a pending reload resets the region to the full frame; choosing the
    // current mode again keeps the region already set.
    if (changed || s->dwModeChangePending) {
        kvGetModeDescriptor(handle, mode, &s->modeDescriptor);
        const uint32_t whole[4] = {0, 0, s->modeDescriptor.dwCx, s->modeDescriptor.dwCy};
        set_applied_region(*s, whole);
    }
    // The list holds modes of the taps rows only, so a mode from an 8-bit row may have no entry,
    // and the index then stays as it was.
    for (uint32_t i = 0; i < s->dwSensorModeCount && i < 16; ++i) {
        if (s->sensorModes[i].dwCameraMode == mode) {
            s->dwSensorModeIndex = i;
            break;
        }
    }
    s->dwModeChangePending = 0;
    int rc = kvSetMode(handle, applied_exposure(*s), mode, s->dwOffsetX, s->dwOffsetY, s->dwWidth, s->dwHeight);
    // A request the status thread stopped before applying is answered as kvSetMode answers one it finds no thread for.
    if (rc == KV_SUCCESS) rc = follow_mode_request(handle);
    if (rc != KV_SUCCESS) {
        // The camera keeps its mode: so does the block, with that mode's extensions and bandwidth minimum.
        before.restore(s);
        // Must come after the restore, as it works from the camera mode in the block.
        SetParams(handle, s);
        return rc;
    }
    // Asked only once the request has succeeded, because the limits belong to the mode. Its status
    // is dropped: failing to read them does not turn the mode change into an error.
    refresh_gain_limits(handle, s);
    return rc;
}
