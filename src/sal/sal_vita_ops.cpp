// VITA1300 run-time handlers: exposure with three-slope HDR, gain, trigger mode with its frame-rate and burst
// step, streaming, acquisition, software trigger and frame rate.
#include <cmath>
#include <iterator>

#include "platform/platform.h"
#include "sal/sal.h"
#include "sal/sal_access.h"
#include "sal/sal_cmv.h"

namespace {

// Programs the sensor and the FPGA through register calls, with the settings read from the
// context. Gain, and exposure unless the trigger input times it, clear one bit of sensor register
// 206 while their registers change and write the saved word back last. The trigger step picks the
// sequencer mode, runs the frame-rate and burst step, and on success leaves sequencer bit 0 as it
// found it; starting acquisition sets that bit and stopping clears it. Results are often ORed
// together, so a caller can tell failure from kSalOk but not which call failed.
constexpr uint16_t kSequencer = 192;
constexpr uint16_t kSequencerAlways = 0x840;
constexpr uint16_t kSequencerTriggered = 0x10;
constexpr uint16_t kRowOverhead = 193;
constexpr uint16_t kSequencerMode = 206;
constexpr uint16_t kModeFreeRun = 0x033F, kModeTimed = 0x073F;
constexpr uint32_t kLongestExposure = 1048559; // 16-bit count of 16 us steps

// The overhead is the high byte of the register. The read's status is dropped; v starts at 0, so a
// read that leaves it alone adds nothing to the row time.
uint32_t row_overhead(SAL_ctx_t* ctx) {
    uint16_t v = 0;
    SAL_GetSensorRegister(ctx, kRowOverhead, &v);
    return v >> 8;
}

// A value computed in double precision, rounded to single precision and kept to 16 bits.
uint16_t word_of(double v) {
    return static_cast<uint16_t>(saturate_u32(static_cast<float>(v)));
}

// A step covers gains from base up to, but not including, below, and each base equals the previous
// below. The remainder g / base goes to register 205 in 1/128 units: gain 2.0 takes coarse 34 and
// 128, gain 12 takes coarse 65 and 192.
struct GainStep {
    double below;
    uint16_t coarse;
    double base;
};
constexpr GainStep kGainSteps[] = {
    {0.7524, 483, 0.66}, {0.8778, 227, 0.7524}, {1.0, 99, 0.8778}, {1.14, 482, 1.0},    {1.33, 226, 1.14},
    {1.6, 98, 1.33},     {2.0, 162, 1.6},       {2.29, 34, 2.0},   {2.67, 225, 2.29},   {3.2, 97, 2.67},
    {4.0, 161, 3.2},     {5.33, 33, 4.0},       {8.0, 193, 5.33},  {INFINITY, 65, 8.0},
};

} // namespace

int SAL_KD_VITA1300_SetExposure(SAL_ctx_t* ctx, uint32_t exposure) {
    uint32_t f = SAL_GetClockFrequency(ctx) & 0xFFFF;
    if (f == 0) {
        TQ_LOG(5, "VITA1300: no sensor clock set\n");
        return kSalInvalid;
    }
    const uint32_t d = downsampling(ctx), h = SAL_GetHeight(ctx) & 0xFFFF, w = SAL_GetWidth(ctx) & 0xFFFF;
    const uint32_t selector = SAL_GetActualTriggerSelector(ctx);
    const bool hdr_on = SAL_GetHDRenable(ctx) != 0;
    SAL_HDR_PARAMS hdr{};
    SAL_GetHDRparameters(ctx, &hdr);

    uint16_t mode = 0, seq = 0;
    int r = SAL_GetSensorRegister(ctx, kSequencerMode, &mode);
    r |= set_sensor(ctx, kSequencerMode, mode & ~0x8);
    r |= SAL_GetSensorRegister(ctx, kSequencer, &seq);
    if (selector == kSelectorExposureActive) {
        // The trigger input times the exposure: registers 206 keeps bit 3 cleared.
        return r | set_sensor(ctx, kSequencer, seq | 0x870);
    }
    r |= set_sensor(ctx, kSequencer, seq | kSequencerAlways);
    if (exposure >= 0xFFFF1) return kSalInvalid;

    const uint32_t xsm = row_overhead(ctx);
    // Frame readout time in microseconds plus a fixed 95. With f = 62, 1280 x 1024, d = 1 and no
    // row overhead, 1027 * 388.3 / 62 + 95 gives 6527; an exposure of 5000 then writes 6527 to
    // register 200, one of 10000 writes 0.
    const uint16_t fot = word_of((h / d + 3) * (static_cast<double>(w / 4 / d) + 68.3 + xsm) / f + 45 + 50);
    const uint32_t reset = fot > exposure ? fot : 0;
    uint32_t m = 0;
    // The multiplier keeps exposure / m at 65534 or less, within the 16-bit register 201. Register
    // 199 grows by the same factor, so 100000 us becomes 25000 counts of 4 us.
    if (exposure <= 65534) {
        m = 1;
    } else if (exposure <= 262139) {
        m = 4;
    } else if (exposure <= kLongestExposure) {
        m = 16;
    } else {
        return kSalInvalid;
    }
    r |= set_sensor(ctx, 199, static_cast<uint16_t>(f * m));
    if (hdr_on) {
        const int kp1 = static_cast<int8_t>(hdr.kp1), kp2 = static_cast<int8_t>(hdr.kp2);
        const double t1 = static_cast<int8_t>(hdr.t1) / 100.0, t2 = static_cast<int8_t>(hdr.t2) / 100.0;
        r |= set_sensor(ctx, 194, 11);
        // The percentages become two 4-bit fields: kp1 = kp2 = 50 gives 8 and 0x80, so 0x1B88 is
        // written.
        r |=
            set_sensor(ctx, 41, static_cast<uint16_t>(0x1B00 + ((16 * kp1 / 100) & 0x0F) + ((256 * kp2 / 100) & 0xF0)));
        // t1 and t2 are percentages of the exposure cut from its end: with 20 and 10, an exposure
        // of 10000 gives 7000 here and 8000 in register 202.
        r |= set_sensor(ctx, 203, word_of(static_cast<double>(exposure) * (1 - (t1 + t2))));
        r |= set_sensor(ctx, 202, word_of(static_cast<double>(exposure) * (1 - t1)));
    } else {
        r |= set_sensor(ctx, 194, 0);
    }
    r |= set_sensor(ctx, 201, static_cast<uint16_t>(exposure / m));
    r |= set_sensor(ctx, 200, static_cast<uint16_t>(reset));
    r |= set_sensor(ctx, kSequencerMode, mode);
    // Reports what the counter can hold, not what was asked: 100001 us is recorded as 100000.
    SAL_UpdateExposureTime(ctx, exposure / m * m);
    return r;
}

int SAL_KD_VITA1300_SetGain(SAL_ctx_t* ctx, float gain) {
    const double g = gain;
    // Written as a negation so that NaN is refused as well.
    if (!(g >= 0.66)) return kSalInvalid;
    // The last step takes every gain above the one before it, an infinite one too.
    const GainStep* step = kGainSteps;
    while (step + 1 < std::end(kGainSteps) && !(g < step->below))
        ++step;
    uint16_t mode = 0;
    int r = SAL_GetSensorRegister(ctx, kSequencerMode, &mode);
    r |= set_sensor(ctx, kSequencerMode, mode & 0xFFEF);
    r |= set_sensor(ctx, 204, step->coarse);
    r |= set_sensor(ctx, 205, static_cast<uint16_t>(saturate_u32(g / step->base * 128)));
    r |= set_sensor(ctx, kSequencerMode, mode);
    return r;
}

int SAL_KD_VITA1300_SetTriggerMode(SAL_ctx_t* ctx) {
    const bool inverted = SAL_GetActualTriggerInverted(ctx) != 0;
    const uint32_t timing = SAL_GetActualTimingMode(ctx);
    const uint32_t selector = SAL_GetActualTriggerSelector(ctx);
    const uint32_t mode = SAL_GetActualTriggerMode(ctx);
    uint16_t c = 0;
    if (SAL_GetFPGARegister(ctx, kFpgaStatus, &c) != kSalOk) return kSalTransfer;
    uint16_t q = 0;
    SAL_GetSensorRegister(ctx, kSequencer, &q);
    // Holds bit 0 clear while the trigger setup changes. q itself is not altered, so the last
    // write brings back a bit 0 that was set.
    set_sensor(ctx, kSequencer, static_cast<uint16_t>((q & 0xF7BE) | kSequencerAlways));
    c &= 0x1FFF;
    switch (mode) {
    case kTriggerFreeRun:
        if (set_fpga(ctx, kFpgaStatus, c) != kSalOk) return kSalTransfer;
        break;
    case kTriggerSoftware:
        if (set_fpga(ctx, kFpgaStatus, c) != kSalOk || set_fpga(ctx, kFpgaSensorDone, 1) != kSalOk ||
            set_fpga(ctx, kFpgaAcquisition, 0) != kSalOk)
            return kSalTransfer;
        break;
    case kTriggerInput:
        // Bits 15 and 13 select the input, bit 14 inversion; the level selectors drop bit 15. From
        // c = 5, an inverted exposure-active trigger gives 0x6005.
        c |= 0xA000;
        if (selector == kSelectorExposureActive || selector == kSelectorBurstActive) c &= 0x7FFF;
        if (inverted) c |= 0x4000;
        if (set_fpga(ctx, kFpgaStatus, c) != kSalOk || set_fpga(ctx, kFpgaSensorDone, 1) != kSalOk) return kSalTransfer;
        break;
    default:
        return kSalInvalid;
    }
    int r = kSalOk;
    // Free run with timing mode 1 takes the other branch, since the FPGA frame timer then paces
    // it.
    if (mode == kTriggerFreeRun && timing == 0) {
        q &= static_cast<uint16_t>(~kSequencerTriggered);
        r |= set_sensor(ctx, kSequencerMode, kModeFreeRun);
    } else {
        q |= kSequencerTriggered;
        r |= set_sensor(ctx, kSequencerMode, kModeTimed);
    }
    r |= SAL_KD_VITA1300_SetFPSmode(ctx);
    r |= set_sensor(ctx, kSequencer, q | kSequencerAlways);
    return r;
}

int SAL_KD_VITA1300_SetFPSmode(SAL_ctx_t* ctx) {
    const uint32_t timing = SAL_GetActualTimingMode(ctx);
    const uint32_t selector = SAL_GetActualTriggerSelector(ctx);
    uint16_t frame = 0;
    int r = SAL_GetFPGARegister(ctx, kFpgaFrameControl, &frame);
    if (timing == 1 || selector == kSelectorBurstStart || selector == kSelectorBurstActive) {
        // The timer counts 10 ns units in 27 bits, about 1.34 s at most. A period of 33333333 ns
        // is 0x32DCD5: 0xDCD5 low, 0x32 high.
        const uint32_t period = SAL_GetAcqFramePeriodNanoSec(ctx) / 10;
        r |= set_fpga(ctx, kFpgaPeriodLow, period & 0xFFFF);
        r |= set_fpga(ctx, kFpgaPeriodHigh, (period >> 16) & 0x7FF);
        r |= set_fpga(ctx, kFpgaFrameTimer, 1);
        r |= set_fpga(ctx, kFpgaFrameControl, frame & 0xFEFF);
    } else if (selector == kSelectorExposureActive) {
        r |= set_fpga(ctx, kFpgaFrameTimer, 0);
        r |= set_fpga(ctx, kFpgaFrameControl, frame | 0x100);
        return r;
    } else {
        r |= set_fpga(ctx, kFpgaFrameTimer, 0);
        r |= set_fpga(ctx, kFpgaFrameControl, frame & 0xFEFF);
    }
    if (selector == kSelectorBurstStart) {
        const uint32_t n = SAL_GetBurstCount(ctx);
        // The burst field has 12 bits. A larger count leaves the register unchanged, though the
        // timer is already set.
        if (n > 4095)
            r |= kSalInvalid;
        else
            r |= set_fpga(ctx, kFpgaBurst, n & 0xFFF);
    } else {
        r |= set_fpga(ctx, kFpgaBurst, 0);
    }
    return r;
}

int SAL_KD_VITA1300_StartAcquisition(SAL_ctx_t* ctx) {
    uint16_t seq = 0, frame = 0;
    int r = SAL_GetSensorRegister(ctx, kSequencer, &seq);
    r |= set_sensor(ctx, kSequencer, seq | 0x841);
    r |= SAL_GetFPGARegister(ctx, kFpgaFrameControl, &frame);
    r |= set_fpga(ctx, kFpgaFrameControl, frame | kFrameRun);
    const uint32_t mode = SAL_GetActualTriggerMode(ctx);
    // Free run starts here with 2; triggered modes stay at 0 until a trigger arrives.
    r |= set_fpga(ctx, kFpgaAcquisition, mode == kTriggerInput || mode == kTriggerSoftware ? 0 : 2);
    return r;
}

int SAL_KD_VITA1300_StopAcquisition(SAL_ctx_t* ctx) {
    // Acquisition stops before the sequencer does, the reverse of StartAcquisition.
    int r = set_fpga(ctx, kFpgaAcquisition, 0);
    uint16_t frame = 0, ignored = 0, seq = 0;
    r |= SAL_GetFPGARegister(ctx, kFpgaFrameControl, &frame);
    r |= set_fpga(ctx, kFpgaFrameControl, static_cast<uint16_t>((frame & 0x0FFF) | 0x2000));
    SAL_GetSensorRegister(ctx, 258, &ignored);
    r |= SAL_GetSensorRegister(ctx, kSequencer, &seq);
    r |= set_sensor(ctx, kSequencer, static_cast<uint16_t>((seq & 0xFFFE) | kSequencerAlways));
    return r;
}

int SAL_KD_VITA1300_StartStreaming(SAL_ctx_t* ctx) {
    // The USB controller starts before the FPGA stream and, in StopStreaming, stops after it.
    int r = SAL_FX3StartStreaming(ctx);
    r |= set_fpga(ctx, kFpgaStream, kStreamOn);
    return r;
}

int SAL_KD_VITA1300_StopStreaming(SAL_ctx_t* ctx) {
    int r = set_fpga(ctx, kFpgaStream, 3);
    r |= set_fpga(ctx, kFpgaStream, 0);
    r |= SAL_FX3StopStreaming(ctx);
    return r;
}

int SAL_KD_VITA1300_SoftwareTrigger(SAL_ctx_t* ctx, int level) {
    const uint32_t selector = SAL_GetActualTriggerSelector(ctx);
    const bool level_trigger = selector == kSelectorExposureActive || selector == kSelectorBurstActive;
    // A level trigger follows both edges: 2 while active, 0 on release. Otherwise release does
    // nothing, and a press sends a single 1 unless the sensor is busy.
    if (level_trigger && SAL_GetActualTriggerMode(ctx) == kTriggerSoftware)
        return set_fpga(ctx, kFpgaAcquisition, level ? 2 : 0);
    if (!level) return kSalOk;
    uint16_t status = 0;
    int r = SAL_GetFPGARegister(ctx, kFpgaStatus, &status);
    if (r != kSalOk) return r;
    if (status & kSensorBusy) return kSalBusy;
    return set_fpga(ctx, kFpgaAcquisition, 1);
}

int SAL_KD_VITA1300_GetFPS(SAL_ctx_t* ctx, float* now, float* max) {
    const uint32_t f = SAL_GetClockFrequency(ctx);
    if (!now || !max || f == 0) return kSalInvalid;
    const uint32_t d = downsampling(ctx);
    const float h = static_cast<float>(SAL_GetHeight(ctx)), w = static_cast<float>(SAL_GetWidth(ctx));
    const uint32_t xsm = row_overhead(ctx);
    const float r = static_cast<float>((static_cast<double>(h) / d + 3) *
                                       (static_cast<double>(static_cast<uint32_t>(w) / 4 / d) + 74.4 + xsm) / f);
    const float o = 7100.0f / static_cast<float>(f);
    const float e = static_cast<float>(SAL_GetExposureTime(ctx));
    *max = 1e6f / (r + o);
    *now = e > r ? 1e6f / (e + o) : *max;
    return kSalOk;
}
