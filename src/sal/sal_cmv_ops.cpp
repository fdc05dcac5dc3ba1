// CMV2000 and CMV300 run-time handlers: exposure with three-slope HDR, gain, window, streaming, acquisition,
// software trigger and frame rate.
#include <cmath>

#include "platform/platform.h"
#include "sal/sal.h"
#include "sal/sal_access.h"
#include "sal/sal_cmv.h"

namespace {

// A 24-bit count into three consecutive 8-bit registers, low byte first.
int set_count(SAL_ctx_t* ctx, uint16_t first, uint32_t count) {
    // The writes run on after a failed one, and the OR of their statuses is zero when all three
    // succeeded. A count of 0x012345 goes out as 0x45, 0x23, 0x01; bits above the 24th are
    // dropped.
    int r = set_sensor(ctx, first, count & 0xFF);
    r |= set_sensor(ctx, first + 1, (count >> 8) & 0xFF);
    r |= set_sensor(ctx, first + 2, (count >> 16) & 0xFF);
    return r;
}

// An exposure count computed in single precision: below 1 gives 1.
uint32_t count_of(float v) {
    // The exposure formulas subtract constants, so a very short exposure can come out negative.
    // The floor catches that before the conversion to unsigned.
    return v < 1.0f ? 1 : saturate_u32(v);
}

// The clock the exposure and frame-rate formulas divide by; 0 means the sensor was never given one.
bool clock_of(SAL_ctx_t* ctx, uint32_t* f) {
    *f = SAL_GetClockFrequency(ctx) & 0xFFFF;
    if (*f != 0) return true;
    TQ_LOG(5, "CMV: no sensor clock set\n");
    return false;
}

// The knee level register value of a percentage.
uint8_t knee_level(int base, int8_t percent) {
    // The division truncates towards zero. With base 63, 50 percent gives 63 - 31 = 32, and the
    // caller's 0x40 makes it 96; base 127 gives 96 directly. For 0 to 100 percent both sensors
    // thus get values from 127 down to 64.
    return static_cast<uint8_t>(base - percent * 63 / 100);
}

// CMV2000 horizontal window: the FPGA cuts it, on cameras that support it (capability 2).
int cmv2000_window(SAL_ctx_t* ctx, uint64_t x, uint64_t w, bool full_width_only_request) {
    const uint64_t max = SAL_GetWidthMax(ctx);
    const bool windowing = SAL_GetCameraCapability(ctx, 2) != 0;
    // The flag is true when the request needs a real cut, meaning a nonzero offset or less than
    // the full width; without windowing such a request is refused before anything is written. The
    // 64-bit sum cannot wrap past the limit check.
    if ((!windowing && full_width_only_request) || x + w > max) return kSalInvalid;
    set_fpga(ctx, kFpgaWindowFirst, x & 0x7FF);
    // The last column is inclusive and carries bit 15. For x = 64 and w = 1024 the registers get
    // 64 and 1087 | 0x8000 = 0x843F.
    return set_fpga(ctx, kFpgaWindowLast, static_cast<uint16_t>(((x + w - 1) & 0x7FF) | 0x8000));
}

// First line and number of lines (registers 3, 4 and 1, 2).
int set_lines(SAL_ctx_t* ctx, uint16_t first_reg, uint32_t value) {
    int r = set_sensor(ctx, first_reg, value & 0xFF);
    r |= set_sensor(ctx, first_reg + 1, (value >> 8) & 0xFF);
    return r;
}

} // namespace

// ---- Shared ------------------------------------------------------------------------------------------------

int cmv_start_streaming(SAL_ctx_t* ctx) {
    // The controller is started before the FPGA stream is switched on, and stopping goes the other
    // way round. The result is that of the FPGA write alone.
    SAL_FX3StartStreaming(ctx);
    return set_fpga(ctx, kFpgaStream, kStreamOn);
}

int cmv_stop_streaming(SAL_ctx_t* ctx) {
    // The FPGA stream register is taken through 3 to 0 before the controller stops. The caller
    // gets the status of the controller request.
    set_fpga(ctx, kFpgaStream, 3);
    set_fpga(ctx, kFpgaStream, 0);
    return SAL_FX3StopStreaming(ctx);
}

int cmv_start_acquisition(SAL_ctx_t* ctx) {
    uint16_t frame = 0;
    SAL_GetFPGARegister(ctx, kFpgaFrameControl, &frame);
    set_fpga(ctx, kFpgaFrameControl, frame | kFrameRun);
    const uint32_t mode = SAL_GetActualTriggerMode(ctx);
    // In the two triggered modes the register is left at 0 and frames wait for a trigger; any
    // other mode writes 2 at once.
    return set_fpga(ctx, kFpgaAcquisition, mode == kTriggerInput || mode == kTriggerSoftware ? 0 : 2);
}

int cmv_stop_acquisition(SAL_ctx_t* ctx) {
    set_fpga(ctx, kFpgaAcquisition, 0);
    uint16_t frame = 0;
    SAL_GetFPGARegister(ctx, kFpgaFrameControl, &frame);
    // The low twelve bits are kept and the top four become 2, so 0xF123 turns into 0x2123.
    set_fpga(ctx, kFpgaFrameControl, static_cast<uint16_t>((frame & 0x0FFF) | 0x2000));
    return kSalOk;
}

int cmv_software_trigger(SAL_ctx_t* ctx, int level) {
    const uint32_t selector = SAL_GetActualTriggerSelector(ctx);
    const bool level_trigger = selector == kSelectorExposureActive || selector == kSelectorBurstActive;
    // A level trigger follows the caller: 2 while the level is high, 0 when it drops, so both
    // calls are needed. Otherwise a high level starts one shot by writing 1, and a low level has
    // nothing to do.
    if (level_trigger && SAL_GetActualTriggerMode(ctx) == kTriggerSoftware)
        return set_fpga(ctx, kFpgaAcquisition, level ? 2 : 0);
    if (!level) return kSalOk;
    uint16_t status = 0;
    SAL_GetFPGARegister(ctx, kFpgaStatus, &status);
    // A trigger that meets a busy sensor is refused with kSalBusy, not queued; the caller has to
    // try again.
    if (status & kSensorBusy) return kSalBusy;
    return set_fpga(ctx, kFpgaAcquisition, 1);
}

// The frame period is the overhead plus the longer of exposure and readout, as the two overlap.
// With 258 cycles per line, 1088 lines, an overhead of 3096 cycles and a clock value of 48,
// readout takes 5.848 ms and overhead 0.0645 ms, so the maximum is about 169 fps. An exposure of
// 10 ms lowers the current rate to about 99 fps. On failure neither output is written.
int cmv_get_fps(SAL_ctx_t* ctx, double overhead_cycles, double cycles_per_line, float* now, float* max) {
    uint32_t f = 0;
    if (!now || !max || !clock_of(ctx, &f)) return kSalInvalid;
    const float e = static_cast<float>(SAL_GetExposureTime(ctx)) / 1e6f;
    const double hz = static_cast<double>(f) * 1e6;
    const float o = static_cast<float>(overhead_cycles / hz);
    const float r = static_cast<float>(cycles_per_line * SAL_GetHeight(ctx) / hz);
    *max = 1.0f / (o + r);
    *now = e > r ? 1.0f / (e + o) : *max;
    return kSalOk;
}

// ---- CMV2000 -----------------------------------------------------------------------------------------------

int SAL_KD_CMV2000_SetExposure(SAL_ctx_t* ctx, uint32_t exposure) {
    uint32_t f = 0;
    if (!clock_of(ctx, &f)) return kSalInvalid;
    const uint32_t selector = SAL_GetActualTriggerSelector(ctx);
    SAL_HDR_PARAMS hdr{};
    SAL_GetHDRparameters(ctx, &hdr);
    const bool hdr_on = SAL_GetHDRenable(ctx) != 0;
    const uint32_t h = SAL_GetHeight(ctx);
    uint16_t r73 = 0;
    // If this read fails, r73 stays 0 and no correction is applied, while the failure stays in the
    // returned status.
    int r = SAL_GetSensorRegister(ctx, 73, &r73);
    r73 &= 0xFF;
    TQ_LOG(2, "reg73=%02X\n", static_cast<unsigned>(r73));
    const double e = exposure, correction = 0.43 * r73;
    const double t1 = static_cast<int8_t>(hdr.t1) / 100.0, t2 = static_cast<int8_t>(hdr.t2) / 100.0;
    const auto plain = [&] {
        // Microseconds times the clock in MHz gives cycles, and 129 cycles make one count. The
        // product is taken in 64 bits because it can exceed 32. For 10000 us at 48 this is 480000
        // / 129 = 3720, less the correction.
        return count_of(static_cast<float>(static_cast<double>(uint64_t{exposure} * f / 129) - correction));
    };

    uint32_t x = 1;
    if (hdr_on) {
        // The knee times are parts of the full exposure. With t1 = 60 and t2 = 30 percent,
        // register 48 gets a tenth of it and register 51 four tenths, each less the correction.
        r |= set_count(ctx, 48, count_of(static_cast<float>(e * (1 - (t1 + t2)) * f / 129 - correction)));
        r |= set_count(ctx, 51, count_of(static_cast<float>(e * (1 - t1) * f / 129 - correction)));
        r |= set_sensor(ctx, 90, knee_level(63, static_cast<int8_t>(hdr.kp1)) | 0x40);
        r |= set_sensor(ctx, 89, knee_level(63, static_cast<int8_t>(hdr.kp2)) | 0x40);
        x = plain();
        r |= set_sensor(ctx, 54, 3);
    } else {
        // Here the trigger level times the exposure, so no count is computed and x stays 1.
        if (selector == kSelectorExposureActive) {
            r |= set_sensor(ctx, 41, 1);
        } else {
            x = plain();
            r |= set_sensor(ctx, 41, 4);
        }
        r |= set_sensor(ctx, 54, 1);
    }
    TQ_LOG(2, "freq=%d modeExposure=%d exp=%08X\n", static_cast<int>(f), static_cast<int>(exposure),
           static_cast<unsigned>(x));
    r |= set_count(ctx, 42, x);
    SAL_UpdateExposureTime(
        ctx, saturate_u32(static_cast<double>(static_cast<uint32_t>(uint64_t{x} * 129 / f)) + correction));
    // Readout takes 258 cycles per line, as in the frame rate. For 1088 lines at 48 it is 5848 us:
    // longer exposures write 0 to register 118, the others 4.
    const uint32_t readout = static_cast<uint32_t>(uint64_t{h} * 258 / f);
    r |= set_sensor(ctx, 118, exposure > readout ? 0 : 4);
    return r;
}

int SAL_KD_CMV2000_SetGain(SAL_ctx_t* ctx, float gain) {
    // The steps are single-precision constants, so a factor given as one of them lands on its step.
    struct Step {
        float below;
        uint8_t code, boost;
    };
    static constexpr Step kSteps[] = {{1.0715f, 1, 0}, {1.259f, 2, 0}, {1.496f, 3, 0}, {1.8197f, 0, 1}};
    const double g = gain;
    uint8_t code = 1, boost = 1;
    // NaN fails every comparison and would fall through the table to the highest step, so it is
    // sent to the lowest here. A gain of 1.3 stops at 1.496 with code 3 and no boost; from 1.8197
    // up the initial code 1 with boost stands.
    if (std::isnan(g) || g <= static_cast<double>(0.917f)) {
        code = boost = 0;
    } else {
        for (const Step& s : kSteps) {
            if (g < static_cast<double>(s.below)) {
                code = s.code;
                boost = s.boost;
                break;
            }
        }
    }
    int r = set_sensor(ctx, 102, code);
    r |= set_sensor(ctx, 121, boost);
    return r;
}

int SAL_KD_CMV2000_SetOffsetX(SAL_ctx_t* ctx, uint32_t x) {
    if (x % 4 != 0) return kSalInvalid;
    // The offset is checked against the current width. At full width any nonzero x is refused, so
    // the width must be reduced first.
    return cmv2000_window(ctx, x, SAL_GetWidth(ctx), x != 0);
}

int SAL_KD_CMV2000_SetWidth(SAL_ctx_t* ctx, uint32_t width) {
    if (width % 4 != 0) return kSalInvalid;
    return cmv2000_window(ctx, SAL_GetOffsetX(ctx), width, width != SAL_GetWidthMax(ctx));
}

int SAL_KD_CMV2000_SetOffsetY(SAL_ctx_t* ctx, uint32_t y) {
    // The sum is taken in 64 bits so that a huge y cannot wrap round and pass.
    if (uint64_t{y} + SAL_GetHeight(ctx) > SAL_GetHeightMax(ctx)) return kSalInvalid;
    return set_lines(ctx, 3, y);
}

int SAL_KD_CMV2000_SetHeight(SAL_ctx_t* ctx, uint32_t height) {
    if (uint64_t{SAL_GetOffsetY(ctx)} + height > SAL_GetHeightMax(ctx)) return kSalInvalid;
    return set_lines(ctx, 1, height);
}

int SAL_KD_CMV2000_StartStreaming(SAL_ctx_t* ctx) {
    return cmv_start_streaming(ctx);
}
int SAL_KD_CMV2000_StopStreaming(SAL_ctx_t* ctx) {
    return cmv_stop_streaming(ctx);
}
int SAL_KD_CMV2000_StartAcquisition(SAL_ctx_t* ctx) {
    return cmv_start_acquisition(ctx);
}
int SAL_KD_CMV2000_StopAcquisition(SAL_ctx_t* ctx) {
    return cmv_stop_acquisition(ctx);
}
int SAL_KD_CMV2000_SoftwareTrigger(SAL_ctx_t* ctx, int level) {
    return cmv_software_trigger(ctx, level);
}

int SAL_KD_CMV2000_GetFPS(SAL_ctx_t* ctx, float* now, float* max) {
    // The overhead of 3096 cycles equals twelve lines of 258.
    return cmv_get_fps(ctx, 3096.0, 258.0, now, max);
}

// ---- CMV300 ------------------------------------------------------------------------------------------------

int SAL_KD_CMV300_SetExposure(SAL_ctx_t* ctx, uint32_t exposure) {
    uint32_t f = 0;
    if (!clock_of(ctx, &f)) return kSalInvalid;
    const uint32_t selector = SAL_GetActualTriggerSelector(ctx);
    SAL_HDR_PARAMS hdr{};
    SAL_GetHDRparameters(ctx, &hdr);
    const bool hdr_on = SAL_GetHDRenable(ctx) != 0;
    const float ef = static_cast<float>(exposure), ff = static_cast<float>(f);
    int r = kSalOk;

    uint32_t x = 1;
    if (hdr_on) {
        const double t1 = static_cast<int8_t>(hdr.t1) / 100.0, t2 = static_cast<int8_t>(hdr.t2) / 100.0;
        const uint32_t knee = count_of(static_cast<float>((ef * (1 - t1 + t2) * f - 975) / 325 + 1));
        r |= set_count(ctx, 48, knee);
        r |= set_count(ctx, 51, knee);
        r |= set_sensor(ctx, 114, knee_level(127, static_cast<int8_t>(hdr.kp1)));
        r |= set_sensor(ctx, 113, knee_level(127, static_cast<int8_t>(hdr.kp2)));
        x = static_cast<uint32_t>(uint64_t{exposure} * f / 325);
        // This count bypasses count_of, so it needs its own floor of 1.
        if (x < 1) x = 1;
        r |= set_sensor(ctx, 54, 3);
    } else {
        if (selector == kSelectorExposureActive) {
            r |= set_sensor(ctx, 41, 1);
        } else {
            // As 975 is three times 325, this is cycles / 325 less 2. For 6500 us at 40 that is
            // 800 - 2 = 798.
            x = count_of((ef * ff - 975.0f) / 325.0f + 1.0f);
            r |= set_sensor(ctx, 41, 0);
        }
        r |= set_sensor(ctx, 54, 1);
    }
    r |= set_count(ctx, 42, x);
    // The stored exposure is worked back from the count written, adding the two units again: (798
    // * 325 + 650) / 40 = 6500.
    SAL_UpdateExposureTime(ctx, static_cast<uint32_t>((uint64_t{x} * 325 + 650) / f));
    TQ_LOG(2, "freq=%d modeExposure=%d exp=%08X\n", static_cast<int>(f), static_cast<int>(exposure),
           static_cast<unsigned>(x));
    return r;
}

int SAL_KD_CMV300_SetGain(SAL_ctx_t* ctx, float gain) {
    static constexpr float kSteps[] = {0.92f, 1.08f, 1.25f, 1.5f, 1.8f, 2.16f};
    const double g = gain;
    uint8_t code = 0;
    if (!std::isnan(g) && g > static_cast<double>(0.75f)) {
        // The code rises by one for each step reached, and a gain equal to a step counts as
        // reaching it. So 1.3 passes 0.92, 1.08 and 1.25 and gives 4, and 2.16 or more gives 7.
        // NaN and gains up to 0.75 keep 0.
        code = 1;
        for (float step : kSteps) {
            if (g < static_cast<double>(step)) break;
            ++code;
        }
    }
    return set_sensor(ctx, 80, code);
}

int SAL_KD_CMV300_SetOffsetY(SAL_ctx_t* ctx, uint32_t y) {
    return set_lines(ctx, 3, y);
}

int SAL_KD_CMV300_SetHeight(SAL_ctx_t* ctx, uint32_t height) {
    return set_lines(ctx, 1, height);
}

int SAL_KD_CMV300_StartStreaming(SAL_ctx_t* ctx) {
    return cmv_start_streaming(ctx);
}
int SAL_KD_CMV300_StopStreaming(SAL_ctx_t* ctx) {
    return cmv_stop_streaming(ctx);
}
int SAL_KD_CMV300_StartAcquisition(SAL_ctx_t* ctx) {
    return cmv_start_acquisition(ctx);
}
int SAL_KD_CMV300_StopAcquisition(SAL_ctx_t* ctx) {
    return cmv_stop_acquisition(ctx);
}
int SAL_KD_CMV300_SoftwareTrigger(SAL_ctx_t* ctx, int level) {
    return cmv_software_trigger(ctx, level);
}

// The overhead of 4225 cycles equals thirteen units of 325, or 26 lines.
int SAL_KD_CMV300_GetFPS(SAL_ctx_t* ctx, float* now, float* max) {
    // The CMV300 reads two lines per 325 clocks.
    return cmv_get_fps(ctx, 4225.0, 325.0 / 2.0, now, max);
}
