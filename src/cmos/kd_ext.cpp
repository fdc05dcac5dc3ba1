// kd extension codes: calibration values, SAL and frame-path flags, FPGA bits, raw sensor registers and
// transport facts, through the four extension operations.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

#include "cmos/kd.h"
#include "cmos/kd_profile.h"
#include "core/camera.h"
#include "core/context.h"
#include "core/device.h"
#include "records/frame.h"
#include "sal/kd_sal_context.h"
#include "sal/sal.h"
#include "sal/sal_access.h"
#include "tqcam/kv.h"
#include "transport/usb30.h"
#include "transport/usb_common.h"

namespace {

constexpr uint16_t kRegFlags = 5;  // FPGA register of codes 1048, 1049 and 1051
constexpr uint16_t kRegWindow = 6; // FPGA register of code 1050
// Thirteen bits: a value of 8192 masks down to 0.
constexpr uint32_t kFieldMask = 0x1FFF;
// The read-out flips, applied with the next mode: the sensor's readout control register mirrors the image.
constexpr uint32_t kExtVerticalFlip = 1013, kExtHorizontalFlip = 1014;

// Reads and writes a word of the selected entry of a table; nothing when the table has no such entry.
uint16_t* selected_word(_DEVICE* h, int which, const KdSalContext& kd, uint32_t word) {
    // The entry is found through wSelectedFreq, so a frequency must have been chosen with code
    // 1085 or 1207 before the table codes can reach anything.
    uint16_t* entry = kd_calib_entry(kd_calib_table(h, which), kd.wSelectedFreq);
    // The selection must also lie inside the current bounds, as the codes define it.
    if (!entry || kd.wSelectedFreq < kd.kdCalibFreq.freq_min || kd.wSelectedFreq > kd.kdCalibFreq.freq_max)
        return nullptr;
    return entry + word;
}

// The table and word of a table code: 1086/1087 the CMV2000 entry, 1203-1205 the CMV300 entry.
bool table_code(uint32_t code, int* which, uint32_t* word) {
    // The subtraction turns the code into a word number: 1086 gives word 1 and 1087 word 2. Word 0
    // holds the entry's own frequency and is written by select_frequency alone, so no table code
    // maps to it.
    if (code == 1086 || code == 1087) {
        *which = kKdTableCMV2000;
        *word = code - 1085;
        return true;
    }
    // The same scheme for the other table: 1203, 1204 and 1205 give words 1, 2 and 3.
    if (code >= 1203 && code <= 1205) {
        *which = kKdTableCMV300;
        *word = code - 1202;
        return true;
    }
    // The outputs are left unset here, so a caller may read them only after a true answer.
    return false;
}

// Writes word 0 of the entry of `value` when the table has it and the value is inside the bounds.
void select_frequency(_DEVICE* h, KdSalContext& kd, int which, uint32_t value) {
    if (value < kd.kdCalibFreq.freq_min || value > kd.kdCalibFreq.freq_max) return;
    uint16_t* entry = kd_calib_entry(kd_calib_table(h, which), value);
    // Tested before the selection is stored: a frequency this table lacks leaves the earlier
    // choice in force.
    if (!entry) return;
    kd.wSelectedFreq = static_cast<uint16_t>(value);
    entry[0] = static_cast<uint16_t>(value);
}

// The code must be 1090 to 1093, as the index is not checked here; both the integer and the double
// operations test the range first. The array order is tied to the mask bits the setters raise, so
// 1092 means BL48_offset and bit 2.
float* bl_freq_value(KdSalContext& kd, uint32_t code) {
    KdBlFreqModel& m = kd.kdBlFreqModel;
    float* v[4] = {&m.BL25_offset, &m.BL25_slope, &m.BL48_offset, &m.BL48_slope};
    return v[code - 1090];
}

// The code must be 1315 to 1322, which the callers check. Multipliers come first and offsets after
// them, so 1319 is index 4, OFFSET_LB; the mask bits in kd_SetExtentionDouble follow this order.
float* corner_value(KdSalContext& kd, uint32_t code) {
    KdCornerGains& g = kd.kdCornerGains;
    float* v[8] = {&g.MULT_LB,   &g.MULT_RB,   &g.MULT_LT,   &g.MULT_RT,
                   &g.OFFSET_LB, &g.OFFSET_RB, &g.OFFSET_LT, &g.OFFSET_RT};
    return v[code - 1315];
}

// float × 65536 toward zero, saturated to 64 bits (NaN 0), as its low 32 bits.
uint32_t fixed_16_16(float value) {
    // 1.5 becomes 98304, and -0.5 becomes -32768, whose low 32 bits are 0xFFFF8000.
    const double scaled = std::trunc(static_cast<double>(value) * 65536.0);
    int64_t wide;
    // NaN and out-of-range values are sorted out before the cast, because converting them to an
    // integer is undefined. The upper limit rounds to 2^63 as a double, so >= also catches the
    // first value that does not fit.
    if (std::isnan(scaled))
        wide = 0;
    else if (scaled >= 9223372036854775807.0)
        wide = std::numeric_limits<int64_t>::max();
    else if (scaled <= -9223372036854775808.0)
        wide = std::numeric_limits<int64_t>::min();
    else
        wide = static_cast<int64_t>(scaled);
    return static_cast<uint32_t>(static_cast<uint64_t>(wide));
}

// An FPGA register change through the locked read-modify-write: 0, 2 read failed (nothing written), 3.
int update_register(_DEVICE* h, uint16_t reg, uint16_t mask, uint16_t bits) {
    switch (SAL_UpdateFPGARegister(&h->sal, reg, [&](uint16_t& v) {
        // Bits outside the mask survive: 0xA005 with mask 0x8000 and bits 0 becomes 0x2005. The
        // lambda runs between the read and the write, so a change to the register's other fields
        // is not lost.
        v = static_cast<uint16_t>((v & ~mask) | (bits & mask));
        return true;
    })) {
    case FpgaUpdate::Written:
    case FpgaUpdate::Unchanged:
        return KV_SUCCESS;
    case FpgaUpdate::ReadFailed:
        TQ_LOG(4, "kd extension: FPGA register %u could not be read\n", reg);
        return KV_ERR_READ;
    case FpgaUpdate::WriteFailed:
        break;
    }
    TQ_LOG(4, "kd extension: FPGA register %u could not be written\n", reg);
    return KV_ERR_WRITE;
}

// The origins of the frame being delivered (codes 1096/1097).
int origins(_DEVICE* h, _CAMERA* camera, double* horizontal, double* vertical) {
    // The frame record lives on the owner process's heap.
    if (h->access != kAccessOwner) return KV_ERR_ACCESS;
    // The worker clears the flag as it ends, without the state lock: read whole.
    if (!std::atomic_ref<int32_t>(camera->bAcquisitionRunning).load()) return KV_ERR_NOT_ACQUIRING;
    CameraLocal* local = camera_local(h);
    const tFLW* frame = local ? local->current_frame : nullptr;
    // The index is checked before use, since it picks one of the frame's field records just below.
    if (!frame || frame->currentField < 0 || frame->currentField > 2) return KV_ERR_NO_FRAME;
    const KBMODE& a = frame->fields[frame->currentField].mode.mode;
    const int32_t listed = camera->ModeCnt;
    // Alternate modes are numbered after the listed ones: with 8 listed modes, index 10 stands for
    // listed mode 2. The signed 64-bit difference goes negative for a listed mode instead of
    // wrapping, and the range test below then rejects it.
    const int64_t b_index = static_cast<int64_t>(camera->dwModeIndex) - listed;
    // Only an alternate mode has a listed mode behind it; otherwise the frame's own record answers.
    if (alt_mode_bank(camera) && listed > 0 && b_index >= 0 && b_index < listed && b_index < kModeRecords) {
        const KBMODE& b = camera->modes[b_index];
        *horizontal = b.Horigin - a.HactvStart;
        *vertical = b.Vorigin - a.VactvStart;
    } else {
        *horizontal = a.Horigin;
        *vertical = a.Vorigin;
    }
    return KV_SUCCESS;
}

} // namespace

// Table codes are tried first, then the switch. Many codes only store a value in the camera's
// context for later use, while 1048 to 1051 and 4001 write to the device at once and can therefore
// answer a read or write error.
int kd_SetExtention(_DEVICE* h, _CAMERA* camera, uint32_t code, uint32_t value) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    KdSalContext& kd = kd_sal(camera);
    KdCalibFreq& f = kd.kdCalibFreq;
    // Codes that store this keep the low 16 bits only: 65537 is stored as 1.
    const uint16_t low16 = static_cast<uint16_t>(value);
    int which;
    uint32_t word;
    if (table_code(code, &which, &word)) {
        // With no selected entry the write is dropped and the answer is still success, so the
        // return code does not tell whether a word was stored.
        if (uint16_t* w = selected_word(h, which, kd, word)) *w = low16;
        return KV_SUCCESS;
    }
    switch (code) {
    case 1005:
        // Any other depth is ignored with success, and the earlier setting stays.
        if (value == 0 || value == 8 || value == 10 || value == 12 || value == 14) camera->dwOutBits = value;
        return KV_SUCCESS;
    // Accepted without effect, so callers that send these codes get no error.
    case 1008:
    case 1009:
        return KV_SUCCESS;
    case 1012:
        kd.wLinLog = low16;
        return KV_SUCCESS;
    case kExtVerticalFlip:
    case kExtHorizontalFlip:
        // Only the EV76C5x0 sensors read out mirrored; on the others a flip would change nothing.
        if (!SAL_KD_isEV_Sensor(h, camera)) return KV_ERR_INVALID_ARG;
        (code == kExtVerticalFlip ? kd.dwVerticalFlip : kd.dwHorizontalFlip) = value != 0;
        return KV_SUCCESS;
    case 1046:
        set_alt_mode_bank(camera, value != 0);
        return KV_SUCCESS;
    case 1048:
        // Codes 1048, 1051 and 1049 share this register as bit 15, bit 14 and bits 0 to 12. Each
        // goes through a masked update so that it leaves the other two alone.
        return update_register(h, kRegFlags, 0x8000, value ? 0x8000 : 0);
    case 1049:
        return update_register(h, kRegFlags, kFieldMask, static_cast<uint16_t>(value & kFieldMask));
    case 1050:
        // Written outright without a read first, so bits 13 to 15 of this register become 0.
        return SAL_SetFPGARegister(&h->sal, kRegWindow, static_cast<uint16_t>(value & kFieldMask)) == kSalOk
                   ? KV_SUCCESS
                   : KV_ERR_WRITE;
    case 1051:
        return update_register(h, kRegFlags, 0x4000, value ? 0x4000 : 0);
    case 1052:
        std::atomic_ref<uint32_t>(kd.dwKeepNewest).store(value != 0); // the worker reads it for each field
        return KV_SUCCESS;
    case 1070:
        kd.dwHdrEnable = value != 0;
        return KV_SUCCESS;
    case 1071:
        // Only the low byte is kept: 300 is stored as 44.
        kd.byHdrT1 = static_cast<uint8_t>(value);
        return KV_SUCCESS;
    case 1072:
        kd.byHdrT2 = static_cast<uint8_t>(value);
        return KV_SUCCESS;
    case 1074:
        kd.wHdrKneePoint1 = low16;
        return KV_SUCCESS;
    case 1075:
        kd.wHdrKneePoint2 = low16;
        return KV_SUCCESS;
    case 1080:
        f.freq_min = low16; // the tables keep the bounds they were sized from
        return KV_SUCCESS;
    case 1081:
        f.freq_max = low16;
        return KV_SUCCESS;
    case 1082:
        f.freq_max_16bit = low16;
        return KV_SUCCESS;
    case 1083:
    case 1206:
        // One step field serves both tables, and the code decides which of them is rebuilt. The
        // rebuild takes the bounds as they stand now, so codes 1080 and 1081 must be sent before
        // this one.
        f.freq_step = low16;
        kd_calib_rebuild(camera_local(h), code == 1083 ? kKdTableCMV2000 : kKdTableCMV300, f.freq_min, f.freq_max,
                         f.freq_step);
        return KV_SUCCESS;
    case 1085:
        // The selection is shared, so it moves if either table has an entry for the value; a table
        // without one is left untouched.
        select_frequency(h, kd, kKdTableCMV2000, value);
        select_frequency(h, kd, kKdTableCMV300, value);
        return KV_SUCCESS;
    case 1207:
        select_frequency(h, kd, kKdTableCMV300, value);
        return KV_SUCCESS;
    case 1088:
        kd.kdTwoPoint.bl_1p = low16;
        return KV_SUCCESS;
    case 1089:
        kd.kdTwoPoint.bl_2p_990ms = low16;
        return KV_SUCCESS;
    case 1150:
        kd.kdKnee.bl_1p = low16;
        return KV_SUCCESS;
    case 1099:
        kd.kdKnee.bl_2p_xms = low16;
        return KV_SUCCESS;
    case 1094:
        kd.kdKnee.bl_2p_kpe = value;
        return KV_SUCCESS;
    case 1098:
        // Seven bits are kept: 200 is stored as 72.
        kd.kdKnee.bl_2p_offs = value & 0x7F;
        return KV_SUCCESS;
    // The value is unsigned 16.16 fixed point, so 98304 stores 1.5. The double operation takes the
    // same codes without this scaling.
    case 1090:
    case 1091:
    case 1092:
    case 1093:
        *bl_freq_value(kd, code) = static_cast<float>(value / 65536.0);
        // Records which coefficients were supplied: 1090 raises bit 0 and 1093 bit 3. Nothing in
        // these operations lowers a bit again.
        kd.kdBlFreqModel.mask |= 1u << (code - 1090);
        return KV_SUCCESS;
    case 1095:
        camera->bDoBPC = value != 0;
        return KV_SUCCESS;
    case 1100:
        set_direct_update(camera, value);
        return KV_SUCCESS;
    case 4000:
        // First half of a two-step access: this stores the sensor register's address, low 8 bits
        // only, and code 4001 then writes or reads that register. The address stays until the next
        // 4000.
        kd.dwSensorRegister = value & 0xFF;
        return KV_SUCCESS;
    case 4001:
        return SAL_SetSensorRegister(&h->sal, static_cast<uint16_t>(kd.dwSensorRegister), low16) == kSalOk
                   ? KV_SUCCESS
                   : KV_ERR_WRITE;
    default:
        // These codes are accepted and do nothing; codes not handled above are refused.
        if (code >= 1053 && code <= 1061) return KV_SUCCESS;
        return KV_ERR_INVALID_ARG;
    }
}

// Reads back what kd_SetExtention stored and adds some read-only facts, such as the clock, the
// frame origins and the transport state. The error returns made here leave *value as the caller
// had it.
int kd_GetExtention(_DEVICE* h, _CAMERA* camera, uint32_t code, uint32_t* value) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (!value) return KV_ERR_INVALID_ARG;
    KdSalContext& kd = kd_sal(camera);
    const KdCalibFreq& f = kd.kdCalibFreq;
    int which;
    uint32_t word;
    if (table_code(code, &which, &word)) {
        // The tables live on the owner process's heap.
        if (h->access != kAccessOwner) return KV_ERR_ACCESS;
        // With no selected entry *value is not written although the answer is success, so the
        // caller should set it beforehand to tell the cases apart.
        if (const uint16_t* w = selected_word(h, which, kd, word)) *value = *w;
        return KV_SUCCESS;
    }
    switch (code) {
    case kExtVerticalFlip:
    case kExtHorizontalFlip:
        if (!SAL_KD_isEV_Sensor(h, camera)) return KV_ERR_INVALID_ARG;
        *value = code == kExtVerticalFlip ? kd.dwVerticalFlip : kd.dwHorizontalFlip;
        return KV_SUCCESS;
    case 1070:
        *value = kd.dwHdrEnable;
        return KV_SUCCESS;
    case 1071:
        *value = kd.byHdrT1;
        return KV_SUCCESS;
    case 1072:
        *value = kd.byHdrT2;
        return KV_SUCCESS;
    case 1074:
        *value = kd.wHdrKneePoint1;
        return KV_SUCCESS;
    case 1075:
        *value = kd.wHdrKneePoint2;
        return KV_SUCCESS;
    case 1079:
        *value = SAL_GetClockFrequency(&h->sal);
        return KV_SUCCESS;
    case 1080:
        *value = f.freq_min;
        return KV_SUCCESS;
    case 1081:
        *value = f.freq_max;
        return KV_SUCCESS;
    case 1082:
        *value = f.freq_max_16bit;
        return KV_SUCCESS;
    case 1083:
    // Both codes read the one shared step, so each returns whatever was set last through either of
    // them.
    case 1206:
        *value = f.freq_step;
        return KV_SUCCESS;
    case 1085:
    // Likewise a single selection, whichever code made it.
    case 1207:
        *value = kd.wSelectedFreq;
        return KV_SUCCESS;
    case 1088:
        *value = kd.kdTwoPoint.bl_1p;
        return KV_SUCCESS;
    case 1089:
        *value = kd.kdTwoPoint.bl_2p_990ms;
        return KV_SUCCESS;
    case 1150:
        *value = kd.kdKnee.bl_1p;
        return KV_SUCCESS;
    case 1099:
        *value = kd.kdKnee.bl_2p_xms;
        return KV_SUCCESS;
    case 1094:
        *value = kd.kdKnee.bl_2p_kpe;
        return KV_SUCCESS;
    case 1098:
        *value = kd.kdKnee.bl_2p_offs;
        return KV_SUCCESS;
    // Returned as 16.16 fixed point, with anything finer than 1/65536 cut toward zero: 1.5 reads
    // as 98304.
    case 1090:
    case 1091:
    case 1092:
    case 1093:
        *value = fixed_16_16(*bl_freq_value(kd, code));
        return KV_SUCCESS;
    case 1095:
        *value = camera->bDoBPC;
        return KV_SUCCESS;
    case 1096:
    case 1097: {
        double x = 0, y = 0;
        // An origin can be negative, so it passes through int32_t on its way to the unsigned
        // result: -12 reads as 0xFFFFFFF4. Converting a negative double straight to unsigned would
        // be undefined.
        if (int rc = origins(h, camera, &x, &y)) return rc;
        *value = static_cast<uint32_t>(static_cast<int32_t>(code == 1096 ? x : y));
        return KV_SUCCESS;
    }
    case 1101: {
        // Without a USB 3.0 context the answer is 0 with success, not an error; code 1103 does the
        // same.
        const tUSB30CTX* ctx = usb30_context(h);
        *value = ctx && ctx->descriptor.idProduct == kProductUsb30Camera;
        return KV_SUCCESS;
    }
    case 1102:
        return kvReadQletUSB30(h, 14, value);
    case 1103: {
        const tUSB30CTX* ctx = usb30_context(h);
        *value = ctx && ctx->below_super;
        return KV_SUCCESS;
    }
    // The code's distance from 1323 is the capability bit's number, so 1325 reads bit 2. The shift
    // binds tighter than the mask, which leaves 0 or 1.
    case 1323:
    case 1324:
    case 1325:
    case 1326:
        *value = static_cast<uint32_t>(kd.qwCapability >> (code - 1323) & 1);
        return KV_SUCCESS;
    case 4000:
        *value = kd.dwSensorRegister;
        return KV_SUCCESS;
    case 4001: {
        // Read into a local first, so a failed read does not disturb the caller's value. The
        // register is the one last chosen with code 4000.
        uint16_t v = 0;
        if (SAL_GetSensorRegister(&h->sal, static_cast<uint16_t>(kd.dwSensorRegister), &v) != kSalOk)
            return KV_ERR_READ;
        *value = v;
        return KV_SUCCESS;
    }
    default:
        return KV_ERR_INVALID_ARG;
    }
}

// Touches the context only, never the device. Values are stored as float without the 16.16 step,
// so negative coefficients can be given here.
int kd_SetExtentionDouble(_DEVICE*, _CAMERA* camera, uint32_t code, double value) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    KdSalContext& kd = kd_sal(camera);
    if (code >= 1090 && code <= 1093) {
        *bl_freq_value(kd, code) = static_cast<float>(value);
        // Same bits as the integer path, so it does not matter which operation supplied a
        // coefficient.
        kd.kdBlFreqModel.mask |= 1u << (code - 1090);
        return KV_SUCCESS;
    }
    if (code >= 1315 && code <= 1322) {
        *corner_value(kd, code) = static_cast<float>(value);
        // One bit per corner value, counted from 1315: code 1319 raises 0x10. The OR is done in a
        // wider type, hence the cast back to 16 bits.
        kd.kdCornerGains.mask = static_cast<uint16_t>(kd.kdCornerGains.mask | 1u << (code - 1315));
        return KV_SUCCESS;
    }
    return KV_ERR_INVALID_ARG;
}

int kd_GetExtentionDouble(_DEVICE* h, _CAMERA* camera, uint32_t code, double* value) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (!value) return KV_ERR_INVALID_ARG;
    KdSalContext& kd = kd_sal(camera);
    // The stored float is widened, not scaled: a coefficient of 1.5 reads as 1.5 here and as 98304
    // through kd_GetExtention.
    if (code >= 1090 && code <= 1093) {
        *value = *bl_freq_value(kd, code);
        return KV_SUCCESS;
    }
    if (code >= 1315 && code <= 1322) {
        *value = *corner_value(kd, code);
        return KV_SUCCESS;
    }
    if (code == 1096 || code == 1097) {
        double x = 0, y = 0;
        // Needs the owner process, a running acquisition and a current frame; otherwise that error
        // is returned and *value stays as it was.
        if (int rc = origins(h, camera, &x, &y)) return rc;
        *value = code == 1096 ? x : y;
        return KV_SUCCESS;
    }
    return KV_ERR_INVALID_ARG;
}
