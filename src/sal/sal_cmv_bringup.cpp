// CMV2000 and CMV300 bring-up: clock DLL calibration, data-path training, clock choice from the link budget,
// the default black shift, and the two handler fills.
#include <cmath>
#include <limits>

#include "core/device.h"
#include "platform/platform.h"
#include "sal/kd_calibration.h"
#include "sal/kd_sal_context.h"
#include "sal/sal.h"
#include "sal/sal_access.h"
#include "sal/sal_cmv.h"

namespace {

// Values used when the camera carries no calibration entry for its clock.
constexpr uint8_t kCmv2000Adc = 57; // sensor register 103
constexpr uint16_t kCmv2000BlackShift = 16320;
constexpr uint8_t kCmv300Reg100 = 123;
constexpr uint16_t kCmv300BlackWord = 2627;
// In hex 0x0418, a setting cmv_dll_setting never yields, since its low byte is always 0x63.
constexpr uint16_t kCmv2000DllOutOfRange = 1048;
// In hex 0x2863, while cmv_dll_setting(40) gives 0x2763, so the constant and the formula are not
// interchangeable at 40 MHz.
constexpr uint16_t kCmv300DllDefault = 10339; // the camera's setting for its default 40 MHz
constexpr uint32_t kCmv300DefaultClock = 40;

// Each poll is followed by a 5 ms sleep, so a DLL that never locks costs at least 1.5 s on the
// CMV2000 and 150 ms on the CMV300.
constexpr int kCmv2000DllPolls = 300, kCmv300DllPolls = 30;
// The first counts all training attempts, the second only the retries after the first one, so the
// CMV300 gets up to six.
constexpr int kCmv2000Attempts = 5, kCmv300ExtraTries = 5;

struct SensorWrite {
    uint16_t reg;
    uint8_t value;
};

// CMV2000 training registers written after 114 and 116 and a 1 ms wait; 103 gets its value at its place.
constexpr uint16_t kReg103 = 103;
// Written in table order. The 0 beside register 103 is a placeholder: the upload loop swaps in the
// value worked out for the clock.
constexpr SensorWrite kCmv2000Training[] = {
    {72, 1},  {80, 85}, {81, 85},  {82, 7},   {kReg103, 0}, {74, 0},   {77, 0},   {86, 14}, {87, 12}, {84, 4}, {85, 1},
    {88, 64}, {91, 64}, {94, 101}, {98, 109}, {99, 109},    {95, 106}, {123, 98}, {40, 2},  {118, 4}, {41, 4},
};

constexpr SensorWrite kCmv300Settings[] = {
    {65, 3},    {106, 90}, {107, 110}, {108, 91}, {109, 82}, {110, 80}, {117, 91},
    {101, 194}, {102, 34}, {103, 68},  {58, 16},  {66, 32},  {55, 1},   {56, 0},
};

// Divider bands by clock in MHz; a clock outside 5..48 gets the same 0 as the fastest band.
uint8_t cmv2000_r114(uint32_t f) {
    if (f >= 20 && f <= 48) return 0;
    if (f >= 10 && f <= 19) return 1;
    if (f >= 5 && f <= 9) return 3;
    return 0;
}

// The bands here are finer than those of register 114 but cover the same 5..48 MHz. Other clocks
// share the value 25 of the 20..29 band.
uint8_t cmv2000_r116(uint32_t f) {
    if (f >= 30 && f <= 48) return 217;
    if (f >= 20 && f <= 29) return 25;
    if (f >= 15 && f <= 19) return 153;
    if (f >= 10 && f <= 14) return 41;
    if (f >= 8 && f <= 9) return 169;
    if (f >= 5 && f <= 7) return 9;
    return 25;
}

uint8_t cmv2000_r103(SAL_ctx_t* ctx, uint32_t f) {
    if (!SAL_CMV2000_GetCalibSet(ctx)) {
        if (f < 5 || f > 48) return kCmv2000Adc;
        // Without a calibration table the value falls linearly with the clock and is truncated: 5
        // MHz gives 62.015, so 62; 20 MHz gives 56.51, so 56; 48 MHz gives 46.234, so 46.
        return static_cast<uint8_t>(static_cast<int>(static_cast<double>(static_cast<float>(f)) * -0.367 + 63.85));
    }
    // Once a table exists the linear formula is no longer used: a clock without an entry gets the
    // fixed default instead.
    const uint16_t* e = cmv_calib_entry(ctx, kKdTableCMV2000, f);
    if (!e) return kCmv2000Adc;
    const uint8_t b = static_cast<uint8_t>(e[2] & 0xFF);
    TQ_LOG(2, "Calib data: Freq %04X BL %04X ADC %04X bData %02X\n", e[0], e[1], e[2], b);
    return b;
}

uint8_t cmv300_r100(SAL_ctx_t* ctx, uint32_t f) {
    // Same scheme as cmv2000_r103: bands by clock without a table (40 MHz gives 118), the low byte
    // of the entry's fourth word with one, and a fixed default when the table has no entry for the
    // clock.
    if (!SAL_CMV300_GetCalibSet(ctx)) {
        if (f <= 10) return 124;
        if (f <= 16) return 123;
        if (f <= 19) return 121;
        if (f <= 31) return 119;
        return 118;
    }
    const uint16_t* e = cmv_calib_entry(ctx, kKdTableCMV300, f);
    return e ? static_cast<uint8_t>(e[3] & 0xFF) : kCmv300Reg100;
}

// Width, height and bit depth of the data-rate choice; false when one of them is 0.
bool frame_size(SAL_ctx_t* ctx, uint32_t bits, uint64_t* w, uint64_t* h, uint64_t* b) {
    *w = SAL_GetWidth(ctx);
    *h = SAL_GetHeight(ctx);
    *b = bits;
    // Both SetDataRate handlers divide by the product of the three, so they must return before the
    // division when this answers false.
    if (*w && *h && *b) return true;
    TQ_LOG(5, "SetDataRate: no frame size (width %u, height %u, bits %u)\n", static_cast<unsigned>(*w),
           static_cast<unsigned>(*h), static_cast<unsigned>(*b));
    return false;
}

// A new clock: stored, then the sensor goes down and comes up again at it.
int apply_clock(SAL_ctx_t* ctx, uint32_t f, int (*disable)(SAL_ctx_t*), int (*enable)(SAL_ctx_t*)) {
    // The clock has to be stored first because `enable` reads it back from the context. The status
    // of `disable` is dropped; the caller gets that of `enable`.
    SAL_SetClockFrequency(ctx, f);
    disable(ctx);
    return enable(ctx);
}

} // namespace

// ---- Shared pieces ----------------------------------------------------------------------------------------

uint16_t cmv_dll_setting(uint32_t mhz) {
    // For 38 MHz: 37 is 0x25, so the word is 0x2563. The mask keeps the clock part within the high
    // byte.
    return static_cast<uint16_t>((((mhz - 1) & 0xFF) << 8) | 0x63);
}

int cmv_calibrate_dll(SAL_ctx_t* ctx, uint16_t setting, int polls, const char* failure, int* writes) {
    *writes |= set_fpga(ctx, kFpgaDllSetting, setting);
    *writes |= set_fpga(ctx, kFpgaDllControl, kDllStart);
    // The sleep comes before the test, so even an immediate lock costs 5 ms. Failed writes show up
    // only in `writes`; the return value speaks of the lock alone.
    for (int i = 0; i < polls; ++i) {
        uint16_t status = 1; // a failed read is not a lock
        SAL_GetFPGARegister(ctx, kFpgaDllStatus, &status);
        TQ_LOG(2, "FB status %04X\n", static_cast<unsigned>(status));
        Sleep(5);
        if ((status & 0xF) == kDllLocked) return kSalOk;
    }
    TQ_LOG(5, "%s", failure);
    return kSalTimeout;
}

bool cmv_poll_training(SAL_ctx_t* ctx, int polls, uint32_t wait_ms, bool trace, uint16_t* last) {
    for (int i = 0; i < polls; ++i) {
        // Preset to a value without any of the trained bits, so that a read that leaves it alone
        // does not count as trained.
        uint16_t status = 1;
        SAL_GetFPGARegister(ctx, kFpgaTrainStatus, &status);
        *last = status;
        if (trace) TQ_LOG(2, "FB status %04X\n", static_cast<unsigned>(status));
        Sleep(wait_ms);
        // All four bits must be set: 0xF3 passes, 0x70 does not.
        if ((status & kTrained) == kTrained) return true;
    }
    return false;
}

void cmv_set_sensor_ready(SAL_ctx_t* ctx, bool ready) {
    // Both SetDataRate handlers read this flag to decide whether an unchanged clock still needs a
    // bring-up.
    if (ctx && ctx->camera) kd_sal(ctx->camera).dwSensorReady = ready ? 1 : 0;
}

bool cmv_sensor_ready(SAL_ctx_t* ctx) {
    return ctx && ctx->camera && kd_sal(ctx->camera).dwSensorReady != 0;
}

int cmv_finish_bringup(SAL_ctx_t* ctx, int status) {
    // `status` may be the OR of many register writes, so one failed write is enough to leave the
    // sensor not ready, and the next SetDataRate then runs the bring-up again even at the same
    // clock.
    cmv_set_sensor_ready(ctx, status == kSalOk);
    return status;
}

uint32_t saturate_u32(double v) {
    // Written as a negated comparison so that NaN, which compares false with everything, also ends
    // here. Converting NaN or an out-of-range double to an integer would be undefined behaviour.
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

const uint16_t* cmv_calib_entry(SAL_ctx_t* ctx, int which, uint32_t mhz) {
    KdCalibFreq fr{};
    // Serves both sensors, as the CMV300 accessor returns the same record. A freq_max of 0 marks a
    // camera without frequency calibration.
    SAL_CMV2000_GetCalibFreq(ctx, &fr);
    if (fr.freq_max == 0 || mhz > fr.freq_max || mhz < fr.freq_min) return nullptr;
    // The table is indexed by the bounds it was sized from, not by the live record (extension codes change it).
    return kd_calib_entry(kd_calib_table(ctx->device, which), mhz);
}

// ---- Calibration accessors ---------------------------------------------------------------------------------

void SAL_CMV2000_GetCalibFreq(SAL_ctx_t* ctx, KdCalibFreq* out) {
    if (!out) return;
    *out = ctx && ctx->camera ? kd_sal(ctx->camera).kdCalibFreq : KdCalibFreq{};
}

void SAL_CMV300_GetCalibFreq(SAL_ctx_t* ctx, KdCalibFreq* out) {
    SAL_CMV2000_GetCalibFreq(ctx, out);
}

const void* SAL_CMV2000_GetCalibSet(SAL_ctx_t* ctx) {
    return ctx ? kd_calib_table(ctx->device, kKdTableCMV2000) : nullptr;
}

const void* SAL_CMV300_GetCalibSet(SAL_ctx_t* ctx) {
    return ctx ? kd_calib_table(ctx->device, kKdTableCMV300) : nullptr;
}

// ---- CMV2000 -----------------------------------------------------------------------------------------------

int cmv2000_bit_slips(uint16_t p, uint16_t q) {
    // Each word holds four 4-bit groups, lowest first: P gives lanes 0-3 and Q lanes 4-7. A
    // group's low three bits count singly and its top bit counts 5, so 0xA becomes 2 + 5 = 7.
    int lanes[8];
    for (int i = 0; i < 8; ++i) {
        const uint16_t word = i < 4 ? p : q;
        const int group = (word >> (4 * (i % 4))) & 0xF;
        lanes[i] = (group & 7) + 5 * ((group >> 3) & 1);
    }
    // Counts neighbouring lanes that differ, so one odd lane in the middle counts twice. P =
    // 0x1111 with Q = 0x1112 gives lanes 1,1,1,1,2,1,1,1 and a count of 2, which EnableSensor
    // still accepts.
    int count = 0;
    for (int i = 0; i < 7; ++i)
        if (lanes[i] != lanes[i + 1]) ++count;
    // Looks at the low three bits of lane 3 only; 0 or 4 there adds one more. P = Q = 0 has equal
    // lanes and still counts 1.
    const uint16_t top = p & 0x7000;
    if (top == 0 || top == 0x4000) ++count;
    return count;
}

int SAL_KD_CMV2000_Initialize(SAL_ctx_t*) {
    return kSalOk;
}

int SAL_KD_CMV2000_EnableSensor(SAL_ctx_t* ctx) {
    KdCalibFreq fr{};
    SAL_CMV2000_GetCalibFreq(ctx, &fr);
    const uint32_t f = SAL_GetClockFrequency(ctx) & 0xFFFF;
    int writes = kSalOk;

    // The capability bits must be read before the stream register is zeroed below. The capability
    // set is rebuilt from nothing at each bring-up, so repeated bring-ups do not pile up stale
    // entries.
    uint16_t stream = 0;
    SAL_GetFPGARegister(ctx, kFpgaStream, &stream);
    SAL_ResetCameraCapability(ctx);
    if (stream & 0x400) SAL_UpdateCameraCapability(ctx, 2);
    if (stream & 0x800) SAL_UpdateCameraCapability(ctx, 3);

    writes |= set_fpga(ctx, kFpgaStream, 0);
    Sleep(20);
    writes |= set_fpga(ctx, kFpgaSensorReset, 1);

    // The calibration record's bounds replace the built-in 5..48 MHz when it has any. An
    // out-of-range clock changes only the DLL setting here: `f` itself is kept, and the register
    // 114, 116 and 103 helpers use their own fallbacks.
    const bool out_of_range = fr.freq_max != 0 ? (f > fr.freq_max || f < fr.freq_min) : (f > 48 || f <= 4);
    const uint16_t setting = out_of_range ? kCmv2000DllOutOfRange : cmv_dll_setting(f);
    // Returning here leaves the sensor held in reset, as the reset register was set just above.
    if (cmv_calibrate_dll(ctx, setting, kCmv2000DllPolls, "Couldn't calibrate DLL\n", &writes) != kSalOk)
        return cmv_finish_bringup(ctx, kSalTimeout);
    Sleep(20);

    // Depends only on the clock and calibration, so one value serves all the attempts.
    const uint8_t r103 = cmv2000_r103(ctx, f);
    bool trained = false, timed_out = false;
    // A failed attempt puts the sensor back in reset, so the next one releases it and repeats the
    // whole register upload before training again.
    for (int attempt = 0; attempt < kCmv2000Attempts && !trained; ++attempt) {
        writes |= set_fpga(ctx, kFpgaSensorReset, 0);
        writes |= set_sensor(ctx, 117, 8);
        writes |= set_sensor(ctx, 111, 1);
        writes |= set_sensor(ctx, 112, 0);
        writes |= set_sensor(ctx, 114, cmv2000_r114(f));
        writes |= set_sensor(ctx, 116, cmv2000_r116(f));
        Sleep(1);
        for (const SensorWrite& w : kCmv2000Training)
            writes |= set_sensor(ctx, w.reg, w.reg == kReg103 ? r103 : w.value);
        writes |= set_fpga(ctx, kFpgaTrainControl, 8);
        writes |= set_fpga(ctx, kFpgaTrainControl, 1);

        uint16_t last = 0;
        // Overwritten by each attempt, so after the loop it tells how the last one failed: by
        // timeout, or by misaligned lanes despite completed training.
        timed_out = !cmv_poll_training(ctx, 10, 2, true, &last);
        if (timed_out) TQ_LOG(5, "Couldn't train data path %04X\n", static_cast<unsigned>(last));
        uint16_t p = 0, q = 0;
        SAL_GetFPGARegister(ctx, kFpgaSlipsP, &p);
        SAL_GetFPGARegister(ctx, kFpgaSlipsQ, &q);
        const int slips = cmv2000_bit_slips(p, q);
        // Reported training is not enough: the lanes must also agree, with a slip count of at most
        // 2. The number logged as temp is this slip count.
        if (slips > 2 || timed_out) {
            writes |= set_fpga(ctx, kFpgaSensorReset, 1);
            TQ_LOG(4, "retrain BitSlips %04X %04X freq %d temp %d\n", static_cast<unsigned>(p),
                   static_cast<unsigned>(q), static_cast<int>(f), slips);
            Sleep(10);
        } else {
            TQ_LOG(2, "OK\n");
            trained = true;
        }
    }
    if (!trained) {
        // Every attempt ended with the sensor held in reset: the camera cannot stream.
        if (!timed_out) TQ_LOG(5, "Couldn't align the data path after %d attempts\n", kCmv2000Attempts);
        return cmv_finish_bringup(ctx, kSalTimeout);
    }
    // Reached only with trained, aligned lanes. The write statuses of earlier failed attempts are
    // still in `writes`, so a transfer error there makes the bring-up fail even though a later
    // attempt trained.
    writes |= set_sensor(ctx, 70, 1);
    writes |= set_sensor(ctx, 71, 0);
    writes |= set_fpga(ctx, kFpgaSensorDone, 1);
    return cmv_finish_bringup(ctx, writes);
}

int SAL_KD_CMV2000_DisableSensor(SAL_ctx_t* ctx) {
    // The ready flag drops before the hardware is touched. Acquisition stops first, then the
    // stream, then the sensor goes into reset. Write failures are ignored and the answer is always
    // kSalOk.
    cmv_set_sensor_ready(ctx, false);
    set_fpga(ctx, kFpgaAcquisition, 0);
    set_fpga(ctx, kFpgaStream, 0);
    set_fpga(ctx, kFpgaSensorReset, 1);
    return kSalOk;
}

int SAL_KD_CMV2000_ResetSensor(SAL_ctx_t* ctx) {
    cmv_set_sensor_ready(ctx, false);
    set_fpga(ctx, kFpgaSensorReset, 1);
    return kSalOk;
}

int SAL_KD_CMV2000_SetDataRate_Bps(SAL_ctx_t* ctx, uint8_t, uint64_t bytes_per_second) {
    KdCalibFreq fr{};
    SAL_CMV2000_GetCalibFreq(ctx, &fr);
    const uint32_t current = SAL_GetClockFrequency(ctx);
    const uint32_t bits = SAL_GetCameraPacking(ctx) ? SAL_GetPixelResolution(ctx) : SAL_GetBitsPerPixel(ctx);
    uint64_t w = 0, h = 0, b = 0;
    if (!frame_size(ctx, bits, &w, &h, &b)) return kSalInvalid;

    // Frames per second the link can carry: whole megabits per second, times 1e6, over the bits of
    // a frame. For 300000000 bytes/s and 2048 x 1088 at 8 bits: 2400 Mbit/s over 17825792 bits is
    // about 134.6. Below 125000 bytes/s the integer division gives 0 and the clock ends at the
    // minimum.
    const float rate = static_cast<float>(bytes_per_second / 125000) * 1e6f / static_cast<float>(h * w * b);
    uint32_t f = 0;
    if (rate > 0.0f) {
        const float t = 1.0f / rate;
        // A frame takes 258 clocks per line plus 3096. In the example above that is 283800 clocks,
        // times 134.6 frames about 38.2 million per second, so 38 MHz after truncation.
        f = saturate_u32((258.0 * static_cast<double>(h) + 3096.0) / (static_cast<double>(t) * 1e6));
    }
    if (fr.freq_max != 0) {
        uint32_t cap = fr.freq_max_16bit;
        if (b == 8) cap = fr.freq_max;
        if (b == 10) cap = 38;
        if (b == 12) cap = 32;
        if (f > cap) f = cap;
        if (f < fr.freq_min) f = fr.freq_min;
    }
    // Applied after the calibrated bounds, so it wins over them: at 12 bits the calibrated cap is
    // 32, but the clock ends at 31 at most.
    const uint32_t limit = b == 8 ? 48 : b == 10 ? 38 : b == 12 ? 31 : 24;
    if (f > limit) f = limit;
    // 5 MHz is the lowest clock the register 114 and 116 bands cover.
    if (f <= 4) f = 5;
    // An unchanged clock skips the costly bring-up only when the last one succeeded; after a
    // failure the same rate tries again.
    if (f == current && cmv_sensor_ready(ctx)) return kSalOk;
    return apply_clock(ctx, f, SAL_KD_CMV2000_DisableSensor, SAL_KD_CMV2000_EnableSensor);
}

int SAL_KD_CMV2000_SetDefaultBlackShift(SAL_ctx_t* ctx) {
    const uint32_t f = SAL_GetClockFrequency(ctx);
    const uint16_t* e = SAL_CMV2000_GetCalibSet(ctx) ? cmv_calib_entry(ctx, kKdTableCMV2000, f) : nullptr;
    // The entry's second word less 4, split into a low byte for register 100 and a high byte for
    // 101. The default 16320 is 0x3FC0, so 0xC0 and 0x3F. EnableSensor does not write these two
    // registers.
    const uint16_t value = e ? static_cast<uint16_t>(e[1] - 4) : kCmv2000BlackShift;
    int r = set_sensor(ctx, 100, value & 0xFF);
    r |= set_sensor(ctx, 101, value >> 8);
    return r;
}

void SAL_Fill_Handlers_CMV2000(SAL_Handlers* s) {
    if (!s) return;
    // Slots not assigned here keep whatever the caller's table held.
    s->Initialize = SAL_KD_CMV2000_Initialize;
    s->EnableSensor = SAL_KD_CMV2000_EnableSensor;
    s->DisableSensor = SAL_KD_CMV2000_DisableSensor;
    s->ResetSensor = SAL_KD_CMV2000_ResetSensor;
    s->StartStreaming = SAL_KD_CMV2000_StartStreaming;
    s->StopStreaming = SAL_KD_CMV2000_StopStreaming;
    s->StartAcquisition = SAL_KD_CMV2000_StartAcquisition;
    s->StopAcquisition = SAL_KD_CMV2000_StopAcquisition;
    s->SetExposure = SAL_KD_CMV2000_SetExposure;
    s->SetGain = SAL_KD_CMV2000_SetGain;
    s->SetDataRate_Bps = SAL_KD_CMV2000_SetDataRate_Bps;
    s->SoftwareTrigger = SAL_KD_CMV2000_SoftwareTrigger;
    s->SetOffsetX = SAL_KD_CMV2000_SetOffsetX;
    s->SetOffsetY = SAL_KD_CMV2000_SetOffsetY;
    s->SetWidth = SAL_KD_CMV2000_SetWidth;
    s->SetHeight = SAL_KD_CMV2000_SetHeight;
    s->SetDefaultBlackShift = SAL_KD_CMV2000_SetDefaultBlackShift;
    s->GetFPS = SAL_KD_CMV2000_GetFPS;
}

// ---- CMV300 ------------------------------------------------------------------------------------------------

uint8_t cmv300_pll_band(uint32_t f) {
    // For example 40 MHz gives 0xBB. The 0 for other clocks is an error mark that EnableSensor
    // checks, not a value to write.
    if (f >= 10 && f <= 32) return 0xFB;
    if (f >= 33 && f <= 43) return 0xBB;
    if (f >= 44 && f <= 50) return 0x9B;
    return 0;
}

int SAL_KD_CMV300_Initialize(SAL_ctx_t*) {
    return kSalOk;
}

int SAL_KD_CMV300_EnableSensor(SAL_ctx_t* ctx) {
    KdCalibFreq fr{};
    SAL_CMV300_GetCalibFreq(ctx, &fr);
    uint32_t f = SAL_GetClockFrequency(ctx) & 0xFFFF;
    int writes = kSalOk;

    writes |= set_fpga(ctx, kFpgaStream, 0);
    writes |= set_fpga(ctx, kFpgaAcquisition, 0);
    uint16_t io = 0;
    // The trigger bit is cleared in the word read; a word that could not be read is not overwritten.
    if (SAL_GetFPGARegister(ctx, kFpgaStatus, &io) == kSalOk)
        writes |= set_fpga(ctx, kFpgaStatus, static_cast<uint16_t>(io & ~0x2000));
    else
        writes |= kSalTransfer;
    Sleep(20);
    writes |= set_fpga(ctx, kFpgaSensorReset, 1);

    uint16_t setting = 0;
    // Unlike the CMV2000, the clock itself is corrected and stored back, so that later readers see
    // the one in use. With calibration it is clamped to the record's bounds; without, only 38..43
    // MHz is accepted and anything else becomes 40.
    if (fr.freq_max != 0) {
        if (f > fr.freq_max) {
            f = fr.freq_max;
            SAL_SetClockFrequency(ctx, f);
        } else if (f < fr.freq_min) {
            f = fr.freq_min;
            SAL_SetClockFrequency(ctx, f);
        }
        setting = cmv_dll_setting(f);
    } else if (f >= 38 && f <= 43) {
        setting = cmv_dll_setting(f);
    } else {
        f = kCmv300DefaultClock;
        SAL_SetClockFrequency(ctx, f);
        setting = kCmv300DllDefault;
    }
    if (cmv_calibrate_dll(ctx, setting, kCmv300DllPolls, "!!!! Couldn't calibrate DLL\n", &writes) != kSalOk)
        return cmv_finish_bringup(ctx, kSalTimeout);
    Sleep(20);

    // Doubles as the exit flag: a trained attempt sets it to 0, which ends the loop below. A
    // failed attempt at 0 gives up, so it never counts below zero.
    int tries_left = kCmv300ExtraTries;
    for (;;) {
        writes |= set_fpga(ctx, kFpgaSensorReset, 0);
        writes |= set_sensor(ctx, 68, 0);
        writes |= set_sensor(ctx, 81, 126);
        writes |= set_sensor(ctx, 82, 96);
        // Only calibrated bounds can let such a clock through, since the uncalibrated path yields
        // 38..43. `f` does not change in the loop, so this check and the next one can fail on the
        // first attempt only.
        if (f <= 9) {
            TQ_LOG(5, "too small frequency %d \n", static_cast<int>(f));
            return cmv_finish_bringup(ctx, kSalInvalid);
        }
        const uint8_t pll = cmv300_pll_band(f);
        if (pll == 0) {
            TQ_LOG(5, "Bad frequency %d \n", static_cast<int>(f));
            return cmv_finish_bringup(ctx, kSalInvalid);
        }
        TQ_LOG(2, "CMV300_PLL value %02X \n", pll);
        writes |= set_sensor(ctx, 83, pll);
        Sleep(1);
        writes |= set_fpga(ctx, kFpgaTrainTiming0, 20);
        writes |= set_fpga(ctx, kFpgaSlipsQ, 0x0114);
        writes |= set_fpga(ctx, kFpgaSlipsP, 0x0114);
        writes |= set_fpga(ctx, kFpgaTrainTiming3, 0x1000);
        Sleep(10);
        writes |= set_fpga(ctx, kFpgaTrainTiming3, 240);
        writes |= set_fpga(ctx, kFpgaTrainControl, 8);
        Sleep(20);
        // This status is read and dropped; the verdict comes from the poll after the control
        // register is set to 1.
        uint16_t ignored = 0;
        SAL_GetFPGARegister(ctx, kFpgaTrainStatus, &ignored);
        writes |= set_fpga(ctx, kFpgaTrainControl, 1);

        uint16_t last = 0;
        if (!cmv_poll_training(ctx, 4, 5, false, &last)) {
            if (tries_left == 0) {
                TQ_LOG(5, "Couldn't train %08X\n", static_cast<unsigned>(last));
                uint16_t skips = 0;
                SAL_GetFPGARegister(ctx, kFpgaSlipsQ, &skips);
                TQ_LOG(5, "Skip counters %04X\n", static_cast<unsigned>(skips));
                return cmv_finish_bringup(ctx, kSalTimeout);
            }
            // Back into reset for 50 ms, so the next attempt starts from a reset sensor.
            writes |= set_fpga(ctx, kFpgaSensorReset, 1);
            Sleep(50);
        } else {
            tries_left = 0;
        }
        uint16_t skips = 0;
        SAL_GetFPGARegister(ctx, kFpgaSlipsQ, &skips);
        TQ_LOG(2, "Skip counters %04X  cnt = %d\n", static_cast<unsigned>(skips), tries_left);
        if (tries_left == 0) break;
        --tries_left;
    }
    // These go out once, after training has succeeded. Register 100 uses the corrected `f`, so it
    // matches the clock the sensor really runs at.
    for (const SensorWrite& w : kCmv300Settings)
        writes |= set_sensor(ctx, w.reg, w.value);
    writes |= set_sensor(ctx, 100, cmv300_r100(ctx, f));
    return cmv_finish_bringup(ctx, writes);
}

int SAL_KD_CMV300_DisableSensor(SAL_ctx_t* ctx) {
    return SAL_KD_CMV2000_DisableSensor(ctx);
}

int SAL_KD_CMV300_ResetSensor(SAL_ctx_t* ctx) {
    return SAL_KD_CMV2000_ResetSensor(ctx);
}

int SAL_KD_CMV300_SetDataRate_Bps(SAL_ctx_t* ctx, uint8_t, uint64_t bytes_per_second) {
    KdCalibFreq fr{};
    SAL_CMV300_GetCalibFreq(ctx, &fr);
    const uint32_t current = SAL_GetClockFrequency(ctx);
    uint64_t w = 0, h = 0, b = 0;
    if (!frame_size(ctx, SAL_GetBitsPerPixel(ctx), &w, &h, &b)) return kSalInvalid;

    // The multiplication by 8 is capped at the maximum, as wrapping round would turn a huge budget
    // into a small one.
    const uint64_t bits = bytes_per_second > std::numeric_limits<uint64_t>::max() / 8
                              ? std::numeric_limits<uint64_t>::max()
                              : bytes_per_second * 8;
    // Whole frames per second, unlike the CMV2000's fractional rate. For 160000000 bytes/s and 648
    // x 488 at 8 bits: 1280000000 / 2529792 gives 505.
    const uint64_t frames = bits / (h * w * b);
    uint32_t f = 0;
    if (frames != 0) {
        const float t = 1.0f / static_cast<float>(frames);
        // 325 clocks per pair of lines plus 975; an odd height rounds down. In the example above
        // 244 * 325 + 975 = 80275 clocks, times 505 frames about 40.5 million, so 40 MHz.
        f = saturate_u32(static_cast<double>((h / 2) * 325 + 975) / (static_cast<double>(t) * 1e6));
    }
    if (fr.freq_max != 0) {
        const uint32_t cap = b == 8 ? fr.freq_max : fr.freq_max_16bit;
        if (f > cap) f = cap;
        if (f < fr.freq_min) f = fr.freq_min;
    }
    // The final range of 38..43 MHz is the one EnableSensor accepts without calibration, so it
    // does not replace the clock chosen here.
    if (f > 43) f = 43;
    int result = kSalOk;
    if (f <= 37) {
        f = 38;
        result = kSalInvalid; // the link cannot carry the frame at the slowest clock: it runs at that clock
    }
    if (f != current || !cmv_sensor_ready(ctx)) {
        // Any bring-up failure is reported as kSalTimeout, whatever its own status, and hides a
        // pending kSalInvalid. A caller that gets kSalInvalid after a valid frame size therefore
        // has a running sensor.
        if (apply_clock(ctx, f, SAL_KD_CMV300_DisableSensor, SAL_KD_CMV300_EnableSensor) != kSalOk) return kSalTimeout;
    }
    return result;
}

int SAL_KD_CMV300_SetDefaultBlackShift(SAL_ctx_t* ctx) {
    const uint32_t f = SAL_GetClockFrequency(ctx);
    // Both words start at the default and are replaced together when the clock has an entry: its
    // second word goes to registers 97 and 98, its third to 59 and 60, low byte first. The default
    // 2627 is 0x0A43, so 0x43 and 0x0A.
    uint16_t a = kCmv300BlackWord, b = kCmv300BlackWord;
    if (SAL_CMV300_GetCalibSet(ctx)) {
        if (const uint16_t* e = cmv_calib_entry(ctx, kKdTableCMV300, f)) {
            b = e[1];
            a = e[2];
        }
    }
    int r = set_sensor(ctx, 59, a & 0xFF);
    r |= set_sensor(ctx, 60, a >> 8);
    r |= set_sensor(ctx, 97, b & 0xFF);
    r |= set_sensor(ctx, 98, b >> 8);
    return r;
}

void SAL_Fill_Handlers_CMV300(SAL_Handlers* s) {
    if (!s) return;
    // No horizontal offset or width handler is assigned for this sensor, so those slots stay as
    // the caller left them.
    s->Initialize = SAL_KD_CMV300_Initialize;
    s->EnableSensor = SAL_KD_CMV300_EnableSensor;
    s->DisableSensor = SAL_KD_CMV300_DisableSensor;
    s->ResetSensor = SAL_KD_CMV300_ResetSensor;
    s->StartStreaming = SAL_KD_CMV300_StartStreaming;
    s->StopStreaming = SAL_KD_CMV300_StopStreaming;
    s->StartAcquisition = SAL_KD_CMV300_StartAcquisition;
    s->StopAcquisition = SAL_KD_CMV300_StopAcquisition;
    s->SetExposure = SAL_KD_CMV300_SetExposure;
    s->SetGain = SAL_KD_CMV300_SetGain;
    s->SetDataRate_Bps = SAL_KD_CMV300_SetDataRate_Bps;
    s->SoftwareTrigger = SAL_KD_CMV300_SoftwareTrigger;
    s->SetOffsetY = SAL_KD_CMV300_SetOffsetY;
    s->SetHeight = SAL_KD_CMV300_SetHeight;
    s->SetDefaultBlackShift = SAL_KD_CMV300_SetDefaultBlackShift;
    s->GetFPS = SAL_KD_CMV300_GetFPS;
}
