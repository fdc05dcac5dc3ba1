// The EV76C560 and EV76C570 handler sets: bring-up, streaming, acquisition, exposure, gain, trigger,
// window, downsampling, black shift and frame rate, one implementation over each sensor's variant record.
#include <algorithm>
#include <cstdint>

#include "core/camera.h"
#include "core/device.h"
#include "platform/platform.h"
#include "sal/kd_sal_context.h"
#include "sal/sal.h"
#include "sal/sal_access.h"
#include "sal/sal_ev.h"

namespace {

// Drives both EV76C5x0 sensors through register writes whose differing values come from an
// EvVariant record. EnableSensor brings the sensor up and sets the sensor-ready word, which the
// clock code also reads and writes; StartStreaming opens the data path and StartAcquisition sets
// the sensor running. The window, exposure and frame-rate handlers share the row time from
// CalculateTRow, so a new width passes on to the line length and then to the exposure. At the end
// a macro wraps each ev:: function per sensor and fills the handler table with the wrappers.
constexpr uint32_t kQletInfoValue = 14; // the hardware revision of the device information page
constexpr uint32_t kTovvyModel = 0x42;
constexpr uint16_t kFpgaReset = 1;
constexpr uint16_t kFpgaStreamOn = 91;
constexpr uint16_t kFpgaFormat16 = 2, kFpgaFormat8 = 17, kFpgaFormatOther = 1;
constexpr uint16_t kTriggerIdle = 0, kTriggerPulse = 1, kTriggerLevel = 2;
// The first two are bits of FPGA register 2 and the last is a bit of FPGA register 3, so the
// shared value 0x100 means different things.
constexpr uint16_t kVariantOutputBit = 0x100, kVariantTriggerBit = 0x200, kTriggerBusyBit = 0x100;
// kControlRun is present in each control word StartAcquisition writes; kControlTimed is the bit 2
// that the timing mode, the selector or the FPGA may add.
constexpr uint16_t kControlRun = 0x140, kControlTimed = 4;
// With kPollMs between reads, a start is given at least 100 ms and a stop at least 3 s before
// kSalTimeout.
constexpr int kStartPolls = 10, kStopPolls = 300;
constexpr uint32_t kPollMs = 10;
constexpr uint32_t kMaxExposureUs = 100000000; // 100 s
constexpr uint64_t kMaxRows = 0xFFFF;          // the exposure and frame-length registers are 16 bits
// The clock code's bandwidth estimate adds the same 12 rows to a frame; the two values must agree,
// or the clock search and GetFPS would assume different frame times.
constexpr int32_t kFrameBlankRows = 12;

// Accepts a null context, so callers need to test only the returned camera.
_CAMERA* camera_of(SAL_ctx_t* ctx) {
    return ctx ? ctx->camera : nullptr;
}

// Bits 6-7 of the status register: 0 stopped, 2 waiting for a trigger, 3 running free.
uint32_t acquisition_state(uint16_t status) {
    // For example, a status of 0x00C0 gives 3 and 0x0080 gives 2.
    return (status >> 6) & 3;
}

// The EV76C560's start-up list after register 9: the Tovvy serial coding and the profile choose three values.
int ev560_startup(SAL_ctx_t* ctx) {
    const bool tovvy = SAL_KD_EV76C560_isTovvy(ctx) != 0;
    uint16_t r65 = 0x9730, r70 = 0x0300;
    // Taken when some calibration value is set but the knee set is incomplete. With no calibration
    // at all, or with a complete knee set, the two defaults above stand.
    if (SAL_KD_EV76C560_isAnyCalib(ctx) && !SAL_KD_EV76C560_SupportCalibOffset(ctx)) {
        r65 = 0x9703;
        // A revision that cannot be read comes back as 0 and therefore selects 0x0300, like the
        // revisions up to 4.
        r70 = tovvy || SAL_KD_EV76C560_GetHwRevision(ctx) <= 4 ? 0x0300 : 0x0200;
    }
    // The list is built on each call because registers 65, 70 and 79 depend on this camera; it is
    // written in the order shown, which is not strictly by register number.
    const EvRegisterValue list[] = {
        {57, 0x145A},
        {65, r65},
        {70, r70},
        {68, 0x5C00},
        {69, 0xA7A5},
        {71, 0x0013},
        {74, 0x8EAF},
        {76, 0x0A1E},
        {77, 0x016F},
        {78, 0x798D},
        {79, static_cast<uint16_t>(tovvy ? 0x565A : 0x555A)},
        {80, 0x0A0A},
        {81, 0x0207},
        {82, 0x017B},
        {83, 0x053E},
        {85, 0x053C},
        {86, 0x3F59},
        {87, 0x3F44},
        {88, 0x053C},
        {90, 0x073D},
        {91, 0x053E},
        {100, 0x011B},
        {122, 0x0004},
    };
    // The first failed write ends the list and its code goes back to bring_up, so the later
    // registers keep what they held.
    for (const EvRegisterValue& w : list)
        if (int rc = SAL_SetSensorRegister(ctx, w.reg, w.value)) return rc;
    return kSalOk;
}

// Written from first to last by bring_up. The record takes startup_count from the array's size, so
// adding or removing an entry needs no second change.
const EvRegisterValue kEv570Startup[] = {
    {57, 0x145A},  {58, 0x80AF},  {63, 0x1E1E},  {65, 0x773F},  {67, 0x0104},  {68, 0x5C00},  {69, 0xA7A5},
    {70, 0x4300},  {71, 0x036F},  {72, 0xFFFD},  {74, 0xBAC8},  {75, 0x0127},  {76, 0x0B1E},  {77, 0x161C},
    {78, 0xA0B9},  {79, 0x0124},  {80, 0x0A0A},  {81, 0x308C},  {82, 0x8383},  {83, 0x053D},  {84, 0x6F8C},
    {85, 0x053C},  {86, 0x3F44},  {87, 0x3F4E},  {88, 0x053C},  {89, 0x708B},  {90, 0x0760},  {91, 0x053D},
    {92, 0x6F8C},  {94, 0x5257},  {100, 0x011B}, {103, 0x4452}, {104, 0x0541}, {105, 0x5471}, {106, 0x0941},
    {107, 0x5470}, {108, 0x0871}, {109, 0x516E}, {110, 0x0941}, {111, 0x0745}, {112, 0x0541}, {113, 0x5471},
    {115, 0x5053}, {121, 0x2000}, {122, 0x308A}, {123, 0x0101},
};

// Works in a fixed order: sensor control, pixel clock, output format, start-up list, clock
// register again, then the common tail. Apart from the first write, any failure stops it, and
// EnableSensor then marks the sensor not ready.
int bring_up(SAL_ctx_t* ctx, const EvVariant& v) {
    SAL_SetFPGARegister(ctx, kEvFpgaSensorControl, v.sensor_control_on); // status ignored
    // A DLL status of zero is taken to mean that there is no DLL to calibrate; the clock step is
    // then skipped and counts as a success.
    uint16_t dll = 0;
    if (int rc = SAL_GetFPGARegister(ctx, kEvFpgaDllStatus, &dll)) return rc;
    const uint32_t f = SAL_GetClockFrequency(ctx);
    if (int rc = ev::SetPCKFrequency(ctx, v, dll != 0 ? 1 : 0, f)) return rc;
    uint16_t fpga2 = 0;
    if (SAL_GetFPGARegister(ctx, kEvFpgaStreaming, &fpga2) != kSalOk) return kSalTransfer;
    // The high byte is 0x63 for both sensors. With the variant bit clear the register gets 0x634B;
    // with it set, 0x6348 on the EV76C560 and 0x6359 on the EV76C570.
    const uint16_t low = (fpga2 & kVariantOutputBit) ? v.output_low_variant : 0x4B;
    if (int rc = SAL_SetSensorRegister(ctx, kEvRegOutput, static_cast<uint16_t>(0x6300 | low))) return rc;
    uint16_t clock_config = 0x5C21;
    if (v.has_startup_choices) {
        if (int rc = ev560_startup(ctx)) return rc;
        // The calibration picks the same value at the default clock; a camera without the DLL gets
        // it as well, whatever clock is stored.
        if (dll == 0 || f == v.default_clock) clock_config = 0x5F21;
    } else {
        for (int i = 0; i < v.startup_count; ++i)
            if (int rc = SAL_SetSensorRegister(ctx, v.startup[i].reg, v.startup[i].value)) return rc;
    }
    // Calibration may already have written this register, but the start-up list has been loaded
    // since, so the final value is written here and given 10 ms before the tail.
    if (int rc = SAL_SetSensorRegister(ctx, kEvRegClock, clock_config)) return rc;
    Sleep(kPollMs);
    // Only register 73 differs between the sensors; the other four values are common.
    const EvRegisterValue tail[] = {{73, v.startup_reg73}, {6, 0xD05A}, {13, 0}, {16, 0}, {5, 0}};
    for (const EvRegisterValue& w : tail)
        if (int rc = SAL_SetSensorRegister(ctx, w.reg, w.value)) return rc;
    return kSalOk;
}

// The row time is in 1/16 µs, hence the factor 16, and the division rounds down: 10000 µs at a row
// time of 249 is 160000 / 249 = 642 rows. A zero row time gives 0 rows instead of a division by
// zero.
uint64_t rows_of(uint64_t exposure_us, uint32_t trow) {
    return trow != 0 ? exposure_us * 16 / trow : 0;
}

} // namespace

// No start-up array is given because ev560_startup builds the list per camera. The stop mask
// clears bits 1 and 8. The clock search ends at 110 MHz, below the default of 114, so choosing a
// data rate never returns the default clock. Designated initialisers must keep the order of the
// struct's fields.
const EvVariant kEv76C560 = {
    .sensor_type = kSensorEV76C560,
    .name = "EV76C560",
    .sensor_control_on = 16,
    .output_low_variant = 0x48,
    .has_startup_choices = true,
    .startup = nullptr,
    .startup_count = 0,
    .startup_reg73 = 0x7B71,
    .trigger_bit_from_fpga = true,
    .stop_mask = 0xFEFD,
    .digital_range = {8.0, 4.0, 2.0},
    .control_clock = 114.0,
    .line_base = 123,
    .clock_term_numerator = 200.0,
    .clock_term_add = 0,
    .default_clock = 114,
    .min_clock = 10,
    .max_clock = 114,
    .line_length_marker = 0x8000,
    .clock_config_fast_at_default = true,
    .bandwidth_limit_8bit = 655,
    .bandwidth_limit = 1305,
    .search_top = 110,
    .trace_clock = false,
};

// Differs from the EV76C560 in having one fixed start-up list, a stop mask that clears bit 1 only,
// and digital ranges that begin just under the nominal 8, 4 and 2. Its default, highest and
// search-top clocks are all 122 MHz, and line_length_marker sets bit 11, just above the 11 bits
// kept for the line length.
const EvVariant kEv76C570 = {
    .sensor_type = kSensorEV76C570,
    .name = "EV76C570",
    .sensor_control_on = 0,
    .output_low_variant = 0x59,
    .has_startup_choices = false,
    .startup = kEv570Startup,
    .startup_count = static_cast<int>(std::size(kEv570Startup)),
    .startup_reg73 = 0x8D6F,
    .trigger_bit_from_fpga = false,
    .stop_mask = 0xFFFD,
    .digital_range = {7.95, 3.98, 1.99},
    .control_clock = 140.0,
    .line_base = 141,
    .clock_term_numerator = 100.0,
    .clock_term_add = 2,
    .default_clock = 122,
    .min_clock = 10,
    .max_clock = 122,
    .line_length_marker = 0x8800,
    .clock_config_fast_at_default = false,
    .bandwidth_limit_8bit = 990,
    .bandwidth_limit = 1960,
    .search_top = 122,
    .trace_clock = true,
};

namespace ev {

// Without a camera there is nowhere to keep the word, and the call does nothing.
void set_sensor_ready(SAL_ctx_t* ctx, bool ready) {
    if (_CAMERA* c = camera_of(ctx)) kd_sal(c).dwSensorReady = ready ? 1 : 0;
}

// A missing camera counts as not ready, so SetDataRate_Bps does not take its early return.
bool sensor_ready(SAL_ctx_t* ctx) {
    _CAMERA* c = camera_of(ctx);
    return c && kd_sal(c).dwSensorReady != 0;
}

int EnableSensor(SAL_ctx_t* ctx, const EvVariant& v) {
    const int rc = bring_up(ctx, v);
    // Calibration inside bring_up may already have set the word. Writing it again from the overall
    // result clears it when a later register write fails.
    set_sensor_ready(ctx, rc == kSalOk);
    if (rc != kSalOk) TQ_LOG(5, "%s: sensor bring-up failed (%d)\n", v.name, rc);
    return rc;
}

int DisableSensor(SAL_ctx_t* ctx, const EvVariant&) {
    // Cleared before the write, so the sensor counts as not ready even if the FPGA does not accept
    // the reset. ResetSensor takes this same path.
    set_sensor_ready(ctx, false);
    return SAL_SetFPGARegister(ctx, kEvFpgaSensorControl, kFpgaReset);
}

int StartStreaming(SAL_ctx_t* ctx, const EvVariant&) {
    // The FX3 side is started first, so it is ready to take data by the time the FPGA is switched
    // on.
    SAL_FX3StartStreaming(ctx); // status ignored: the FPGA switch below tells
    return SAL_SetFPGARegister(ctx, kEvFpgaStreaming, kFpgaStreamOn);
}

int StopStreaming(SAL_ctx_t* ctx, const EvVariant&) {
    // The reverse of the start order: the FPGA stops sending before the FX3 side is stopped, and
    // here the FX3 result is the one returned.
    SAL_SetFPGARegister(ctx, kEvFpgaStreaming, 0); // status ignored
    return SAL_FX3StopStreaming(ctx);
}

// Chooses the sensor's control word and the resting level of the trigger line from the trigger and
// timing modes, then polls until the sensor reports that it waits or runs. Trigger modes 1 and 3
// wait with the line idle; any other mode holds the line high so that the sensor runs freely.
int StartAcquisition(SAL_ctx_t* ctx, const EvVariant& v) {
    const uint32_t m = SAL_GetActualTriggerMode(ctx);
    const uint32_t s = SAL_GetActualTriggerSelector(ctx);
    const uint32_t tm = SAL_GetActualTimingMode(ctx);
    uint16_t c = 0;
    if (v.trigger_bit_from_fpga) {
        uint16_t fpga2 = 0;
        if (int rc = SAL_GetFPGARegister(ctx, kEvFpgaStreaming, &fpga2)) return rc;
        // Matters in trigger modes only, because the free-running branch below assigns the control
        // word afresh.
        if (fpga2 & kVariantTriggerBit) c = kControlTimed;
    }
    if (m == 1 || m == 3) {
        c |= kControlRun;
        // In a trigger mode, timing mode 0 adds the bit only with a nonzero selector: mode 1 with
        // selector 0 gives 0x140, with selector 1 it gives 0x144, unless the FPGA bit has already
        // added it.
        if (tm == 0 && s != 0) c |= kControlTimed;
        SAL_SetFPGARegister(ctx, kEvFpgaTrigger, kTriggerIdle);
    } else {
        c = kControlRun;
        if (tm == 0) c |= kControlTimed;
        // The line is set before the control word below, so the sensor starts with the level its
        // mode expects.
        SAL_SetFPGARegister(ctx, kEvFpgaTrigger, kTriggerLevel);
    }
    SAL_SetSensorRegister(ctx, kEvRegControl, c); // status ignored: the poll below tells
    for (int i = 0; i < kStartPolls; ++i) {
        uint16_t status = 0;
        if (int rc = SAL_GetSensorRegister(ctx, kEvRegStatus, &status)) return rc;
        Sleep(kPollMs);
        // Accepts both 2, waiting for a trigger, and 3, running free; a triggered camera may stay
        // at 2 until its first trigger.
        if (acquisition_state(status) >= 2) return kSalOk;
    }
    TQ_LOG(5, "%s: acquisition did not start\n", v.name);
    return kSalTimeout;
}

int StopAcquisition(SAL_ctx_t* ctx, const EvVariant& v) {
    // The line goes idle before the status is read, so a held level or a finished pulse brings no
    // further frame while the sensor is stopping.
    SAL_SetFPGARegister(ctx, kEvFpgaTrigger, kTriggerIdle); // status ignored
    uint16_t status = 0;
    if (int rc = SAL_GetSensorRegister(ctx, kEvRegStatus, &status)) return rc;
    // Waiting for a trigger counts as stopped, because the line is now idle and nothing will start
    // a frame.
    const auto stopped = [](uint16_t value) {
        const uint32_t state = acquisition_state(value);
        return state == 0 || state == 2;
    };
    if (!stopped(status)) {
        // The new control word is the status just read with the record's bits cleared. A status of
        // 0x01C2 becomes 0x00C0 on the EV76C560 and 0x01C0 on the EV76C570.
        if (int rc = SAL_SetSensorRegister(ctx, kEvRegControl, static_cast<uint16_t>(status & v.stop_mask))) return rc;
        bool done = false;
        for (int i = 0; i < kStopPolls && !done; ++i) {
            if (int rc = SAL_GetSensorRegister(ctx, kEvRegStatus, &status)) return rc;
            Sleep(kPollMs);
            // Decided after the sleep from the value read before it, so the loop leaves about 10
            // ms after the sensor reports the stop.
            done = stopped(status);
        }
        if (!done) {
            TQ_LOG(5, "%s: acquisition did not stop\n", v.name);
            return kSalTimeout;
        }
    }
    if (SAL_KD_NeedEndOfFrame(ctx)) {
        SAL_SetFPGARegister(ctx, kEvFpgaStreaming, 83);
        SAL_WaitForEndOfFrame(ctx);
        SAL_SetFPGARegister(ctx, kEvFpgaStreaming, kFpgaStreamOn);
    }
    return kSalOk;
}

// Turns a wanted exposure into whole rows and back into the time those rows last. At a row time of
// 249, 10000 µs becomes 642 rows and is reported as 249 × 642 / 16 = 9991 µs.
ExposureRows exposure_rows(uint32_t exposure_us, uint32_t trow) {
    if (trow == 0) return {0, 0};
    uint64_t value = exposure_us;
    // Shorter than one row: raised to the first whole µs above a row time, so that the division
    // yields one row. At 249, a wanted 10 µs becomes 16, since 256 / 249 = 1, and is reported as
    // 15 µs.
    if (value * 16 < trow) value = trow / 16 + 1;
    // The register holds 16 bits: a longer exposure is cut to the longest the register takes, and the
    // camera's exposure is the one actually programmed, never a wrapped short one.
    const uint64_t rows = std::min(rows_of(value, trow), kMaxRows);
    // The product is formed in 64 bits because a long row time multiplied by 65535 can pass 32
    // bits. At a row time of 249 the longest exposure is 16318215 / 16 = 1019888 µs.
    return {static_cast<uint16_t>(rows), static_cast<uint32_t>((uint64_t{trow} * rows) >> 4)};
}

// Exposures up to 100 s are accepted, but the 16-bit row count may cut them shorter. The row time
// is computed from the present width and clock, so a change of either calls for this function
// again, as SetWidth does.
int SetExposure(SAL_ctx_t* ctx, const EvVariant& v, uint32_t exposure_us) {
    if (exposure_us > kMaxExposureUs) return kSalInvalid;
    const uint32_t trow = CalculateTRow(ctx, v, 0);
    if (trow == 0) return kSalInvalid;
    const ExposureRows e = exposure_rows(exposure_us, trow);
    if (int rc = SAL_SetSensorRegister(ctx, kEvRegExposure, e.rows)) return rc;
    TQ_LOG(2, "Set Exposure: %d lines\n", static_cast<int>(e.rows));
    // Stored only after the write succeeded, and as the time really programmed rather than the one
    // asked for.
    SAL_UpdateExposureTime(ctx, e.exposure_us);
    return kSalOk;
}

// Splits the gain into an analogue stage, the largest one not above it, and a digital remainder
// made of a two-bit range and six bits of 1/64 steps. A gain of 5 takes stage 4 and leaves 1.25,
// giving 0x400 | 16 = 0x410. A gain of 20 takes stage 8 and leaves 2.5, giving 0x600 | 0x40 | 16 =
// 0x650.
int SetGain(SAL_ctx_t* ctx, const EvVariant& v, float gain) {
    double g = gain;
    uint16_t analogue = 0;
    // 127 is 8 × 15.875, the largest product of both parts. Anything above is held there and gives
    // 0x6FF.
    if (g > 127) {
        analogue = 0x600;
        g = 15.875;
    } else {
        // Must stay in falling order, because the loop takes the first stage that the gain
        // reaches. Below 1.5 none matches, and the digital part alone makes the gain.
        const struct {
            double at;
            uint16_t code;
        } stages[] = {{8, 0x600}, {6, 0x500}, {4, 0x400}, {3, 0x300}, {2, 0x200}, {1.5, 0x100}};
        for (const auto& stage : stages) {
            if (g >= stage.at) {
                analogue = stage.code;
                g /= stage.at;
                break;
            }
        }
    }
    // A gain below 1 matches no branch and leaves 0, which is unity. The EV76C570's lower
    // thresholds work because the cast truncates towards zero: 7.95 gives (7.95 / 8 - 1) × 64 =
    // -0.4, hence step 0 of the top range and not a negative code.
    int digital = 0;
    if (g > 15.875)
        digital = 0xFF;
    else if (g >= v.digital_range[0])
        digital = 0xC0 | static_cast<int>((g / 8 - 1) * 64);
    else if (g >= v.digital_range[1])
        digital = 0x80 | static_cast<int>((g / 4 - 1) * 64);
    else if (g >= v.digital_range[2])
        digital = 0x40 | static_cast<int>((g / 2 - 1) * 64);
    else if (g >= 1)
        digital = static_cast<int>((g - 1) * 64);
    return SAL_SetSensorRegister(ctx, kEvRegGain, static_cast<uint16_t>(analogue | (digital & 0xFF)));
}

int SoftwareTrigger(SAL_ctx_t* ctx, const EvVariant&, int level) {
    const uint32_t s = SAL_GetActualTriggerSelector(ctx);
    const uint32_t m = SAL_GetActualTriggerMode(ctx);
    // In this combination the line follows the caller, so level 0 ends what a nonzero level began.
    // In all others a trigger is a single pulse and level 0 has nothing to do.
    if ((s == 1 || s == 3) && m == 3)
        return SAL_SetFPGARegister(ctx, kEvFpgaTrigger, level != 0 ? kTriggerLevel : kTriggerIdle);
    if (level == 0) return kSalOk;
    uint16_t busy = 0;
    if (int rc = SAL_GetFPGARegister(ctx, kEvFpgaTriggerBusy, &busy)) return rc;
    // No pulse is sent while the FPGA reports the last trigger as unfinished; the caller gets
    // kSalBusy and may try again.
    if (busy & kTriggerBusyBit) return kSalBusy;
    return SAL_SetFPGARegister(ctx, kEvFpgaTrigger, kTriggerPulse);
}

// Checks the window in image pixels, then scales to sensor pixels and adds the start of the mode's
// active area. With a downsampling of 2 and an active start of 16, x = 100 programs column 216.
// The row time depends on the width and not on the offset, so the exposure is left alone.
int SetOffsetX(SAL_ctx_t* ctx, const EvVariant& v, uint32_t x) {
    // Added in 64 bits, because a huge x would wrap in 32 bits and pass the test.
    if (SAL_GetWidthMax(ctx) < uint64_t{x} + SAL_GetWidth(ctx)) return kSalInvalid;
    const uint32_t active =
        v.sensor_type == kSensorEV76C560 ? SAL_KD_EV76C560_ActiveOffsetX(ctx) : SAL_KD_EV76C570_ActiveOffsetX(ctx);
    return SAL_SetSensorRegister(ctx, kEvRegFirstColumn,
                                 static_cast<uint16_t>(uint64_t{x} * SAL_GetDownsampling(ctx) + active));
}

// The row counterpart of SetOffsetX, with the same 64-bit check, scaling and active-area start.
int SetOffsetY(SAL_ctx_t* ctx, const EvVariant& v, uint32_t y) {
    if (SAL_GetHeightMax(ctx) < uint64_t{y} + SAL_GetHeight(ctx)) return kSalInvalid;
    const uint32_t active =
        v.sensor_type == kSensorEV76C560 ? SAL_KD_EV76C560_ActiveOffsetY(ctx) : SAL_KD_EV76C570_ActiveOffsetY(ctx);
    return SAL_SetSensorRegister(ctx, kEvRegFirstRow,
                                 static_cast<uint16_t>(uint64_t{y} * SAL_GetDownsampling(ctx) + active));
}

// The steps depend on each other: the width is stored first because CalculateTRow reads it back,
// the line length is programmed from it, and the exposure is set last because its row count rests
// on the new row time.
int SetWidth(SAL_ctx_t* ctx, const EvVariant& v, uint32_t w) {
    if (SAL_GetWidthMax(ctx) < uint64_t{w} + SAL_GetOffsetX(ctx)) return kSalInvalid;
    SAL_SetSensorRegister(ctx, kEvRegColumns, static_cast<uint16_t>(uint64_t{w} * SAL_GetDownsampling(ctx)));
    SAL_UpdateWidth(ctx, w);
    CalculateTRow(ctx, v, 1); // the line length follows the width
    // The wanted time stays the same while the row time may not, so the row count has to be worked
    // out again.
    return SetExposure(ctx, v, SAL_GetExposureTime(ctx));
}

// Checks and scales like SetWidth but programs no line length, since the row time does not depend
// on the height.
int SetHeight(SAL_ctx_t* ctx, const EvVariant& v, uint32_t h) {
    if (SAL_GetHeightMax(ctx) < uint64_t{h} + SAL_GetOffsetY(ctx)) return kSalInvalid;
    SAL_SetSensorRegister(ctx, kEvRegRows, static_cast<uint16_t>(uint64_t{h} * SAL_GetDownsampling(ctx)));
    SAL_UpdateHeight(ctx, h);
    return SetExposure(ctx, v, SAL_GetExposureTime(ctx));
}

int SetDefaultBlackShift(SAL_ctx_t* ctx, const EvVariant& v) {
    // The offset is unsigned as returned; taken as a signed 64-bit value, 127 - o can go negative
    // for offsets above 127, and the shift then falls with exposure.
    const int64_t o =
        v.sensor_type == kSensorEV76C560 ? SAL_KD_EV76C560_GetBLoffset(ctx) : SAL_KD_EV76C570_GetBLoffset(ctx);
    // From o at zero exposure to 127 at one second, and held at the byte's end beyond: a wider product and
    // the limit keep exposures of seconds from wrapping to a small shift.
    const int64_t shift =
        o + static_cast<int64_t>(static_cast<double>((127 - o) * int64_t{SAL_GetExposureTime(ctx)}) / 1e6);
    // With o = 20, half a second gives 20 + 53 = 73, written as 0x4900 because the shift sits in
    // the high byte. Ten seconds would give 1090 and is held at 255.
    const uint16_t byte = static_cast<uint16_t>(std::clamp<int64_t>(shift, 0, 255));
    return SAL_SetSensorRegister(ctx, kEvRegBlackShift, static_cast<uint16_t>(byte << 8));
}

int SetSensorSpecificStuff(SAL_ctx_t* ctx, const EvVariant&) {
    // The low four bits carry the LinLog setting. Bits 6, 7 and 10 are clear in 0x0A00, so the
    // additions below act as setting single bits.
    uint16_t value = static_cast<uint16_t>(0x0A00 | (SAL_GetLinLog(ctx) & 0xF));
    // The flips of the request being pushed, which its frames carry.
    if (SAL_GetMirroredLines(ctx) == 0) value += 0x40;
    // Both flip bits are set when the image is not mirrored. With LinLog 0, no flips and a colour
    // sensor the value is 0x0A00 + 0x40 + 0x80 + 0x400 = 0x0EC0.
    if (SAL_GetMirroredColumns(ctx) == 0) value += 0x80;
    if (SAL_GetIsColor(ctx)) value += 0x400;
    return SAL_SetSensorRegister(ctx, kEvRegReadout, value);
}

// Reads four factors, so the array must hold that many. The sensor is only told whether there is
// downsampling: any factor other than 1 selects the same 0x0201.
int SetDownsampling(SAL_ctx_t* ctx, const EvVariant&, const uint8_t* factors) {
    if (!factors) return kSalInvalid;
    const bool none = factors[0] == 1 && factors[1] == 1 && factors[2] == 1 && factors[3] == 1;
    return SAL_SetSensorRegister(ctx, kEvRegDownsampling, none ? 0 : 0x0201);
}

// Changes the FPGA's register 9, not the sensor's register of the same number, which bring_up
// sets. Depths other than 16 and 8 share one format code.
int SetPixelBitDepth(SAL_ctx_t* ctx, const EvVariant&, int bits) {
    const uint16_t format = bits == 16 ? kFpgaFormat16 : bits == 8 ? kFpgaFormat8 : kFpgaFormatOther;
    return SAL_SetFPGARegister(ctx, kEvFpgaOutputFormat, format);
}

// Returns the present rate and the highest one for this window, and on the way programs the
// sensor's frame length, so calling it has an effect on the camera.
int GetFPS(SAL_ctx_t* ctx, const EvVariant& v, float* fps_now, float* fps_max) {
    if (!fps_now || !fps_max) return kSalInvalid;
    const uint32_t tm = SAL_GetActualTimingMode(ctx);
    const uint32_t s = SAL_GetActualTriggerSelector(ctx);
    const uint32_t m = SAL_GetActualTriggerMode(ctx);
    const uint64_t R = uint64_t{SAL_GetHeight(ctx)} + kFrameBlankRows;
    const uint32_t trow = CalculateTRow(ctx, v, 0);
    if (trow == 0) return kSalInvalid;
    const uint64_t E = rows_of(SAL_GetExposureTime(ctx), trow);
    // With triggers on, exposure and readout are added. Running free they overlap, so the frame is
    // as long as the longer one, with one row to spare over the exposure.
    const uint64_t L = m != 0 ? R + E : std::max(E + 1, R);
    // The frame-length register holds 16 bits: a longer frame is cut to the longest it takes.
    SAL_SetSensorRegister(ctx, kEvRegFrameLength, static_cast<uint16_t>(std::min(L, kMaxRows)));
    const double t = trow;
    double now = 0;
    // Here exposure and readout follow one another, with a further 208 units, or 13 µs. 1.6e7 is
    // the number of 1/16 µs units in a second. With R = 1036, E = 642 and a row time of 249 this
    // gives 38.3 frames per second, against 62.0 when the two overlap.
    if (tm == 1 || (s == 0 && m != 0))
        now = 1.6e7 / (static_cast<double>(R + E) * t + 208);
    else if (R < E)
        now = 1.6e7 / (t * static_cast<double>(E));
    else
        now = 1.6e7 / (static_cast<double>(R) * t);
    *fps_now = static_cast<float>(now);
    *fps_max = static_cast<float>(1.6e7 / (static_cast<double>(R) * t));
    return kSalOk;
}

} // namespace ev

// ---- Helpers ---------------------------------------------------------------------------------------------

namespace {

// Returns 0 when there is no device, no ReadQlet entry or the read fails, so callers cannot tell a
// failure from revision 0. Only the low 16 bits are kept.
uint32_t hw_revision(SAL_ctx_t* ctx) {
    _DEVICE* h = ctx ? ctx->device : nullptr;
    uint32_t value = 0;
    if (!h || !h->ftbl.ReadQlet || h->ftbl.ReadQlet(h, kQletInfoValue, &value) != 0) return 0;
    return value & 0xFFFF;
}

// The first active column of the camera's current mode, in sensor pixels; SetOffsetX adds it after
// scaling.
uint32_t active_offset_x(SAL_ctx_t* ctx) {
    _CAMERA* c = camera_of(ctx);
    return c ? static_cast<uint32_t>(c->XModeCurrent.mode.HactvStart) : 0;
}

uint32_t active_offset_y(SAL_ctx_t* ctx) {
    _CAMERA* c = camera_of(ctx);
    return c ? static_cast<uint32_t>(c->XModeCurrent.mode.VactvStart) : 0;
}

// The knee model's offset is where SetDefaultBlackShift starts at zero exposure.
uint32_t bl_offset(SAL_ctx_t* ctx) {
    _CAMERA* c = camera_of(ctx);
    return c ? kd_sal(c).kdKnee.bl_2p_offs : 0;
}

} // namespace

// Needs 0x42 in the serial number's low byte and zero in bits 16 to 19: 0x01200042 qualifies,
// 0x00010042 does not.
uint32_t SAL_KD_EV76C560_isTovvy(SAL_ctx_t* ctx) {
    _CAMERA* c = camera_of(ctx);
    if (!c) return 0;
    return (c->dwSerial & 0xFF) == kTovvyModel && (c->dwSerial & 0x000F0000) == 0 ? 1 : 0;
}

// All three knee values must be present. Whenever this holds, SAL_KD_EV76C560_isAnyCalib holds
// too, so ev560_startup's special case means a calibration without the full knee set.
uint32_t SAL_KD_EV76C560_SupportCalibOffset(SAL_ctx_t* ctx) {
    _CAMERA* c = camera_of(ctx);
    if (!c) return 0;
    const KdKneeModel& k = kd_sal(c).kdKnee;
    return k.bl_1p != 0 && k.bl_2p_xms != 0 && k.bl_2p_kpe != 0 ? 1 : 0;
}

// One nonzero value from either the two-point or the knee calibration is enough.
uint32_t SAL_KD_EV76C560_isAnyCalib(SAL_ctx_t* ctx) {
    _CAMERA* c = camera_of(ctx);
    if (!c) return 0;
    const KdSalContext& k = kd_sal(c);
    return k.kdTwoPoint.bl_1p || k.kdTwoPoint.bl_2p_990ms || k.kdKnee.bl_1p || k.kdKnee.bl_2p_xms ||
                   k.kdKnee.bl_2p_kpe || k.kdKnee.bl_2p_offs
               ? 1
               : 0;
}

int SAL_KD_NeedEndOfFrame(SAL_ctx_t*) {
    return 0;
}

int SAL_WaitForEndOfFrame(SAL_ctx_t*) {
    return 0;
}

// ---- The named handlers of each sensor, and its fill ------------------------------------------------------

#define TQ_EV_DEFINE(S, V)                                                                                             \
    int SAL_KD_##S##_Initialize(SAL_ctx_t*) {                                                                          \
        return kSalOk;                                                                                                 \
    }                                                                                                                  \
    int SAL_KD_##S##_EnableSensor(SAL_ctx_t* ctx) {                                                                    \
        return ev::EnableSensor(ctx, V);                                                                               \
    }                                                                                                                  \
    int SAL_KD_##S##_DisableSensor(SAL_ctx_t* ctx) {                                                                   \
        return ev::DisableSensor(ctx, V);                                                                              \
    }                                                                                                                  \
    int SAL_KD_##S##_ResetSensor(SAL_ctx_t* ctx) {                                                                     \
        return ev::DisableSensor(ctx, V);                                                                              \
    }                                                                                                                  \
    int SAL_KD_##S##_StartStreaming(SAL_ctx_t* ctx) {                                                                  \
        return ev::StartStreaming(ctx, V);                                                                             \
    }                                                                                                                  \
    int SAL_KD_##S##_StopStreaming(SAL_ctx_t* ctx) {                                                                   \
        return ev::StopStreaming(ctx, V);                                                                              \
    }                                                                                                                  \
    int SAL_KD_##S##_StartAcquisition(SAL_ctx_t* ctx) {                                                                \
        return ev::StartAcquisition(ctx, V);                                                                           \
    }                                                                                                                  \
    int SAL_KD_##S##_StopAcquisition(SAL_ctx_t* ctx) {                                                                 \
        return ev::StopAcquisition(ctx, V);                                                                            \
    }                                                                                                                  \
    int SAL_KD_##S##_SetExposure(SAL_ctx_t* ctx, uint32_t us) {                                                        \
        return ev::SetExposure(ctx, V, us);                                                                            \
    }                                                                                                                  \
    int SAL_KD_##S##_SetGain(SAL_ctx_t* ctx, float g) {                                                                \
        return ev::SetGain(ctx, V, g);                                                                                 \
    }                                                                                                                  \
    int SAL_KD_##S##_SoftwareTrigger(SAL_ctx_t* ctx, int l) {                                                          \
        return ev::SoftwareTrigger(ctx, V, l);                                                                         \
    }                                                                                                                  \
    int SAL_KD_##S##_SetOffsetX(SAL_ctx_t* ctx, uint32_t x) {                                                          \
        return ev::SetOffsetX(ctx, V, x);                                                                              \
    }                                                                                                                  \
    int SAL_KD_##S##_SetOffsetY(SAL_ctx_t* ctx, uint32_t y) {                                                          \
        return ev::SetOffsetY(ctx, V, y);                                                                              \
    }                                                                                                                  \
    int SAL_KD_##S##_SetWidth(SAL_ctx_t* ctx, uint32_t w) {                                                            \
        return ev::SetWidth(ctx, V, w);                                                                                \
    }                                                                                                                  \
    int SAL_KD_##S##_SetHeight(SAL_ctx_t* ctx, uint32_t h) {                                                           \
        return ev::SetHeight(ctx, V, h);                                                                               \
    }                                                                                                                  \
    int SAL_KD_##S##_SetDefaultBlackShift(SAL_ctx_t* ctx) {                                                            \
        return ev::SetDefaultBlackShift(ctx, V);                                                                       \
    }                                                                                                                  \
    int SAL_KD_##S##_SetSensorSpecificStuff(SAL_ctx_t* ctx) {                                                          \
        return ev::SetSensorSpecificStuff(ctx, V);                                                                     \
    }                                                                                                                  \
    int SAL_KD_##S##_SetDownsampling(SAL_ctx_t* ctx, const uint8_t* f) {                                               \
        return ev::SetDownsampling(ctx, V, f);                                                                         \
    }                                                                                                                  \
    int SAL_KD_##S##_SetPixelBitDepth(SAL_ctx_t* ctx, int b) {                                                         \
        return ev::SetPixelBitDepth(ctx, V, b);                                                                        \
    }                                                                                                                  \
    int SAL_KD_##S##_GetFPS(SAL_ctx_t* ctx, float* now, float* max) {                                                  \
        return ev::GetFPS(ctx, V, now, max);                                                                           \
    }                                                                                                                  \
    uint32_t SAL_KD_##S##_GetHwRevision(SAL_ctx_t* ctx) {                                                              \
        return hw_revision(ctx);                                                                                       \
    }                                                                                                                  \
    uint32_t SAL_KD_##S##_ActiveOffsetX(SAL_ctx_t* ctx) {                                                              \
        return active_offset_x(ctx);                                                                                   \
    }                                                                                                                  \
    uint32_t SAL_KD_##S##_ActiveOffsetY(SAL_ctx_t* ctx) {                                                              \
        return active_offset_y(ctx);                                                                                   \
    }                                                                                                                  \
    uint32_t SAL_KD_##S##_GetBLoffset(SAL_ctx_t* ctx) {                                                                \
        return bl_offset(ctx);                                                                                         \
    }                                                                                                                  \
    void SAL_Fill_Handlers_##S(SAL_Handlers* s) {                                                                      \
        if (!s) return;                                                                                                \
        s->Initialize = SAL_KD_##S##_Initialize;                                                                       \
        s->EnableSensor = SAL_KD_##S##_EnableSensor;                                                                   \
        s->DisableSensor = SAL_KD_##S##_DisableSensor;                                                                 \
        s->ResetSensor = SAL_KD_##S##_ResetSensor;                                                                     \
        s->StartStreaming = SAL_KD_##S##_StartStreaming;                                                               \
        s->StopStreaming = SAL_KD_##S##_StopStreaming;                                                                 \
        s->StartAcquisition = SAL_KD_##S##_StartAcquisition;                                                           \
        s->StopAcquisition = SAL_KD_##S##_StopAcquisition;                                                             \
        s->SetExposure = SAL_KD_##S##_SetExposure;                                                                     \
        s->SetGain = SAL_KD_##S##_SetGain;                                                                             \
        s->SetDataRate_Bps = SAL_KD_##S##_SetDataRate_Bps;                                                             \
        s->SoftwareTrigger = SAL_KD_##S##_SoftwareTrigger;                                                             \
        s->SetOffsetX = SAL_KD_##S##_SetOffsetX;                                                                       \
        s->SetOffsetY = SAL_KD_##S##_SetOffsetY;                                                                       \
        s->SetWidth = SAL_KD_##S##_SetWidth;                                                                           \
        s->SetHeight = SAL_KD_##S##_SetHeight;                                                                         \
        s->SetDefaultBlackShift = SAL_KD_##S##_SetDefaultBlackShift;                                                   \
        s->SetSensorSpecificStuff = SAL_KD_##S##_SetSensorSpecificStuff;                                               \
        s->SetDownsampling = SAL_KD_##S##_SetDownsampling;                                                             \
        s->SetPixelBitDepth = SAL_KD_##S##_SetPixelBitDepth;                                                           \
        s->GetFPS = SAL_KD_##S##_GetFPS;                                                                               \
    }

// Each line defines one sensor's wrappers and its SAL_Fill_Handlers function. Initialize does
// nothing, and ResetSensor does the same as DisableSensor. The fill leaves table entries it does
// not name as they were, and its SetDataRate_Bps entry comes from the clock code's own macro, so a
// further sensor needs a line in both places as well as a declaration.
TQ_EV_DEFINE(EV76C560, kEv76C560)
TQ_EV_DEFINE(EV76C570, kEv76C570)
