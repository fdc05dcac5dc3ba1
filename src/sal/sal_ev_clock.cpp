// EV76C5x0 pixel clock: line length, row time, DLL calibration of the sampling clock, the bandwidth of a
// window and the choice of the highest clock whose data fits the link.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "platform/platform.h"
#include "sal/kd_sal_context.h"
#include "sal/sal.h"
#include "sal/sal_access.h"
#include "sal/sal_ev.h"

namespace {

// Derives the row time of the EV76C5x0 sensors from width and pixel clock, and locks the FPGA's
// DLL to a chosen clock. CalculateLL gives a line length and row_time turns it into 1/16 µs units;
// CalculateTRow applies both to the camera's state, CalculateBandWidth to a trial clock.
// SetDataRate_Bps lets FindFrequency search such trial clocks, stores the result and calibrates
// through SetPCKFrequency. That call records its outcome in the sensor-ready word, which decides
// whether an unchanged clock may be skipped next time.
constexpr int kCalibrationAttempts = 3;
constexpr int kCalibrationPolls = 100;
constexpr uint32_t kPollMs = 10;
constexpr uint64_t kBytesPerSecondPerMbit = 125000;
constexpr int kSearchRounds = 100;
constexpr int32_t kFrameBlankRows = 12;

// A double turned to int as C truncates it, held inside int's range (a zero clock gives an infinite term).
int32_t to_int(double x) {
    // Written as a negation so that NaN, which zero pixels at a zero clock give as 0 × infinity,
    // also leaves here; casting it to int would be undefined.
    if (!(x > INT_MIN)) return INT_MIN;
    if (x >= INT_MAX) return INT_MAX;
    return static_cast<int32_t>(x);
}

double adc_clock(const EvVariant& v) {
    return v.control_clock / 2;
}

// The line length counts units of 8 periods of A, so 128 / A turns it into 1/16 µs, and A / 2
// rounds to the nearest. With A = 57 MHz, 111 units give (14208 + 28.5) / 57 = 249, about 15.6 µs.
uint32_t row_time(int32_t line_length, double A) {
    const double t = (static_cast<double>(line_length) * 128 + A / 2) / A;
    return t >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(t);
}

uint16_t clock_config(const EvVariant& v, uint32_t mhz) {
    return v.clock_config_fast_at_default && mhz == v.default_clock ? 0x5F21 : 0x5C21;
}

int calibrate(SAL_ctx_t* ctx, const EvVariant& v, uint32_t mhz) {
    if (v.trace_clock) TQ_LOG(2, "Frequency %d\n", static_cast<int>(mhz));
    if (int rc = SAL_SetSensorRegister(ctx, kEvRegClock, clock_config(v, mhz))) return rc;
    // A clock outside the record's range never reaches the DLL. The range also keeps mhz * 256 -
    // 157 within the 16-bit register: 122 MHz gives 31075.
    if (mhz < v.min_clock || mhz > v.max_clock) {
        TQ_LOG(5, "%s: pixel clock %u MHz outside %u..%u\n", v.name, mhz, v.min_clock, v.max_clock);
        return kSalTimeout;
    }
    for (int attempt = 0; attempt < kCalibrationAttempts; ++attempt) {
        if (int rc = SAL_SetFPGARegister(ctx, kEvFpgaDllClock, static_cast<uint16_t>(mhz * 256 - 157))) return rc;
        if (int rc = SAL_SetFPGARegister(ctx, kEvFpgaDllControl, kEvDllStart)) return rc;
        uint16_t status = 0;
        // One attempt waits at least 100 × 10 ms = 1 s before it gives up. The sleep stands before
        // the check, so even an immediate lock costs 10 ms.
        for (int poll = 0; poll < kCalibrationPolls; ++poll) {
            if (int rc = SAL_GetFPGARegister(ctx, kEvFpgaDllStatus, &status)) return rc;
            Sleep(kPollMs);
            if ((status & 0xF) == kEvDllLocked) return kSalOk;
        }
        TQ_LOG(5, "Couldn't calibrate DLL %04X reset generator\n", static_cast<unsigned>(status));
        // The reset follows the last attempt too, so a calibration that times out leaves the DLL
        // reset rather than half started.
        if (int rc = SAL_SetFPGARegister(ctx, kEvFpgaDllControl, kEvDllReset)) return rc;
        Sleep(kPollMs);
    }
    return kSalTimeout;
}

} // namespace

namespace ev {

int32_t CalculateLL(const EvVariant& v, uint32_t pixels, double F, double A, double C) {
    // This term ignores the width and so sets the shortest line. For the EV76C560 it is 250 + 636
    // = 886, while 1280 pixels at 114 MHz need only 640 + 20 = 660; the line is then 110 + 1 =
    // 111.
    const int32_t t1 = to_int(v.line_base * 2 + 4 + A * 1272 / F);
    const int32_t t2 = to_int(pixels * (A / C) + A * 40 / F);
    // Summed wide: a zero clock gives an unbounded term, held at int's end.
    const int64_t ll = int64_t{std::max(t1, t2) / 8} + to_int(v.clock_term_numerator / C) + v.clock_term_add;
    return static_cast<int32_t>(std::min<int64_t>(ll, INT_MAX));
}

uint32_t CalculateTRow(SAL_ctx_t* ctx, const EvVariant& v, int write) {
    const double C = SAL_GetClockFrequency(ctx);
    // Width times downsampling is the width in sensor pixels. FindFrequency forms the same
    // product, so both work from one line length.
    const uint32_t pixels = SAL_GetWidth(ctx) * SAL_GetDownsampling(ctx);
    const double A = adc_clock(v);
    const int32_t ll = CalculateLL(v, pixels, v.control_clock, A, C);
    // A failed write returns 0, which is no valid row time.
    if (write && SAL_SetSensorRegister(ctx, kEvRegLineLength,
                                       static_cast<uint16_t>((ll & 0x7FF) | v.line_length_marker)) != kSalOk)
        return 0;
    return row_time(ll, A);
}

int SetPCKFrequency(SAL_ctx_t* ctx, const EvVariant& v, int enable, uint32_t mhz) {
    // Without enable neither the clock nor the sensor-ready word is touched.
    if (!enable) return kSalOk;
    const int rc = calibrate(ctx, v, mhz);
    set_sensor_ready(ctx, rc == kSalOk);
    return rc;
}

int SetDataRate_Bps(SAL_ctx_t* ctx, const EvVariant& v, uint8_t enable, uint64_t bytes_per_second) {
    const uint32_t current = SAL_GetClockFrequency(ctx);
    uint32_t target = current, compared = current;
    if (enable) {
        const auto mbit = static_cast<int32_t>(static_cast<uint32_t>(bytes_per_second / kBytesPerSecondPerMbit));
        target = FindFrequency(ctx, v, mbit, static_cast<int32_t>(SAL_GetBitsPerPixel(ctx)));
    } else {
        compared = v.default_clock;
    }
    // An unchanged clock is left alone only while the last calibration held: after a failed one the same
    // clock is calibrated again rather than reported as applied.
    if (target == compared && sensor_ready(ctx)) return kSalOk;
    uint16_t dll = 1;
    SAL_GetFPGARegister(ctx, kEvFpgaDllStatus, &dll); // status ignored: the preset stands
    if (dll != 0) {
        // The clock is stored before it is calibrated, so after a failure the stored value already
        // equals the target; only the cleared sensor-ready word makes the next call try again.
        SAL_SetClockFrequency(ctx, target);
        return SetPCKFrequency(ctx, v, 1, target);
    }
    // Without the DLL the clock stays at its default.
    SAL_SetClockFrequency(ctx, v.default_clock);
    return kSalOk;
}

int32_t CalculateBandWidth(SAL_ctx_t*, const EvVariant& v, uint32_t pixels, uint32_t lines, double C,
                           uint32_t bits_per_pixel) {
    const double A = adc_clock(v);
    const uint32_t trow = row_time(CalculateLL(v, pixels, v.control_clock, A, C), A);
    const uint32_t frame = trow * (lines + kFrameBlankRows);
    // INT_MAX makes the search treat such a clock as too fast, and the division below never sees
    // zero.
    if (frame == 0) return INT_MAX;
    // Bits per µs are Mbit/s. For 1280 × 1024 at 8 bits and a row time of 249, a frame lasts 249 ×
    // 1036 = 257964 units, which gives 650 Mbit/s.
    const float rate = 16.0f / static_cast<float>(frame); // frames per µs
    return to_int(static_cast<double>(pixels) * rate * lines * bits_per_pixel);
}

uint32_t FindFrequency(SAL_ctx_t* ctx, const EvVariant& v, int32_t target_mbit, int32_t bits_per_pixel) {
    const int32_t limit = bits_per_pixel == 8 ? v.bandwidth_limit_8bit : v.bandwidth_limit;
    if (target_mbit > limit) return v.search_top;
    const auto bandwidth = [&](uint32_t mhz) {
        const uint32_t ds = SAL_GetDownsampling(ctx);
        return CalculateBandWidth(ctx, v, SAL_GetWidth(ctx) * ds, SAL_GetHeight(ctx) * ds, mhz,
                                  static_cast<uint32_t>(bits_per_pixel));
    };
    if (bandwidth(v.min_clock) > target_mbit) return v.min_clock;
    // Bisection with lo held at a clock that fits; it relies on the bandwidth not falling as the
    // clock rises. If every clock fits, the EV76C560 tries 60, 85, 97, 103, 106, 108 and 109 and
    // ends at 109, since the starting hi is never tried itself.
    uint32_t lo = v.min_clock, hi = v.search_top, mid = (lo + hi) / 2;
    for (int round = 0; round < kSearchRounds; ++round) {
        if (bandwidth(mid) > target_mbit)
            hi = mid;
        else
            lo = mid;
        // Once hi is lo + 1 the integer division gives mid = lo, so the clock returned is one that
        // fits the target.
        mid = (lo + hi) / 2;
        if (hi - lo < 2) break;
    }
    if (v.trace_clock)
        TQ_LOG(2, "Frequency %d bandw %d av %d\n", static_cast<int>(mid), bandwidth(mid),
               static_cast<int>(target_mbit));
    return mid;
}

} // namespace ev

// Each wrapper binds one sensor's record. CalculateLL ignores its context because the line length
// depends on nothing but the arguments and the record.
#define TQ_EV_CLOCK_DEFINE(S, V)                                                                                       \
    int32_t SAL_KD_##S##_CalculateLL(SAL_ctx_t*, uint32_t p, double F, double A, double C) {                           \
        return ev::CalculateLL(V, p, F, A, C);                                                                         \
    }                                                                                                                  \
    uint32_t SAL_KD_##S##_CalculateTRow(SAL_ctx_t* ctx, int write) {                                                   \
        return ev::CalculateTRow(ctx, V, write);                                                                       \
    }                                                                                                                  \
    int SAL_KD_##S##_SetPCKFrequency(SAL_ctx_t* ctx, int enable, uint32_t mhz) {                                       \
        return ev::SetPCKFrequency(ctx, V, enable, mhz);                                                               \
    }                                                                                                                  \
    int SAL_KD_##S##_SetDataRate_Bps(SAL_ctx_t* ctx, uint8_t enable, uint64_t bps) {                                   \
        return ev::SetDataRate_Bps(ctx, V, enable, bps);                                                               \
    }                                                                                                                  \
    int32_t SAL_KD_##S##_CalculateBandWidth(SAL_ctx_t* ctx, uint32_t p, uint32_t n, double C, uint32_t bpp) {          \
        return ev::CalculateBandWidth(ctx, V, p, n, C, bpp);                                                           \
    }                                                                                                                  \
    uint32_t SAL_KD_##S##_FindFrequency(SAL_ctx_t* ctx, int32_t target, int32_t bpp) {                                 \
        return ev::FindFrequency(ctx, V, target, bpp);                                                                 \
    }

TQ_EV_CLOCK_DEFINE(EV76C560, kEv76C560)
TQ_EV_CLOCK_DEFINE(EV76C570, kEv76C570)
