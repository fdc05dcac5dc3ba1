// VITA1300 bring-up: clock DLL, sensor PLL, register upload and data-path training; clock choice from the
// link budget, readout window, 2x2 subsampling, and the handler fill.
#include "platform/platform.h"
#include "sal/sal.h"
#include "sal/sal_access.h"
#include "sal/sal_cmv.h"

namespace {

// EnableSensor and SetDataRate_Bps both hold the clock to this range. The second limits the value
// before storing it, so the clamp in EnableSensor only matters for a clock that was stored some
// other way.
constexpr uint32_t kVitaMinClock = 25, kVitaMaxClock = 62;
constexpr uint32_t kVitaMaxLink = 3180; // Mbit/s
constexpr uint16_t kSequencer = 192;
// Sequencer bits that both bring-up and shutdown write as set, whatever the register held before.
constexpr uint16_t kSequencerAlways = 0x840;
constexpr uint16_t kSequencerRun = 0x1;
constexpr uint16_t kSubsample = 0x80;
constexpr uint16_t kRowOverhead = 193;
constexpr uint16_t kPllLock = 24;

// Packs both horizontal edges into register 256, in units of 8 sensor pixels: first column in the
// low byte, last column (inclusive) in the high byte. x and w are in output pixels and are scaled
// up by d. With x 0, w 1280, d 1 the last unit is 1280 / 8 - 1 = 159, so 0x9F00 is written; w 640
// with d 2 gives the same value.
int set_columns(SAL_ctx_t* ctx, uint64_t x, uint64_t w, uint64_t d) {
    const uint64_t first = (x * d / 8) & 0xFF;
    const uint64_t last = (((x + w) * d / 8 - 1) << 8) & 0xFF00;
    return set_sensor(ctx, 256, static_cast<uint16_t>(last | first));
}

// The end row is inclusive, hence the -1: y 0, h 1024, d 1 writes 0 and 1023, the largest value
// the 10-bit mask lets through.
int set_rows(SAL_ctx_t* ctx, uint64_t y, uint64_t h, uint64_t d) {
    int r = set_sensor(ctx, 257, (d * y) & 0x3FF);
    r |= set_sensor(ctx, 258, (d * (y + h) - 1) & 0x3FF);
    return r;
}

} // namespace

// Order matters here: registers 32 and 176 appear twice with different values, so the table can't
// be sorted or stripped of repeats. The closing run from register 10 to 112 is undone in reverse
// order by DisableSensor.
const VitaRegisterWrite kVita1300Upload[] = {
    {9, 0},        {32, 0x2006},  {34, 1},       {41, 0x115A},  {129, 1},      {65, 0x2882},  {66, 0x53C5},
    {67, 0x0344},  {68, 0x0085},  {197, 0x0103}, {176, 0x00F5}, {180, 0x00FD}, {176, 0x0144}, {204, 0x09E3},
    {216, 0x7F00}, {384, 0x1010}, {385, 0x729F}, {386, 0x729F}, {387, 0x729F}, {388, 0x729F}, {389, 0x701F},
    {390, 0x701F}, {391, 0x549F}, {392, 0x549F}, {393, 0x541F}, {394, 0x541F}, {395, 0x101F}, {396, 0x101F},
    {397, 0x1110}, {217, 0x130F}, {399, 0x0010}, {400, 0x703F}, {401, 0x7034}, {402, 0x7030}, {403, 0x0010},
    {404, 0x705F}, {405, 0x7054}, {406, 0x7050}, {407, 0x1010}, {408, 0x3213}, {409, 0x1011}, {410, 0x549F},
    {411, 0x549F}, {412, 0x549F}, {413, 0x549F}, {414, 0x5091}, {415, 0x1011}, {416, 0x111F}, {417, 0x1110},
    {219, 0x3022}, {418, 0x0100}, {419, 0x0356}, {420, 0x0141}, {421, 0x214F}, {422, 0x214A}, {423, 0x2101},
    {424, 0x0101}, {425, 0x0B85}, {426, 0x0381}, {427, 0x0181}, {428, 0x218F}, {429, 0x218A}, {430, 0x2101},
    {431, 0x0100}, {432, 0x0100}, {433, 0x0B55}, {434, 0x0351}, {435, 0x0141}, {436, 0x214F}, {437, 0x214A},
    {438, 0x2101}, {439, 0x0101}, {440, 0x0B85}, {441, 0x0381}, {442, 0x0181}, {443, 0x218F}, {444, 0x218A},
    {445, 0x2101}, {446, 0x0100}, {32, 0x2007},  {10, 0},       {64, 1},       {72, 0x0203},  {40, 3},
    {48, 1},       {112, 7},
};
const int kVita1300UploadCount = static_cast<int>(sizeof kVita1300Upload / sizeof kVita1300Upload[0]);

int SAL_KD_VITA1300_Initialize(SAL_ctx_t*) {
    return kSalOk;
}

// Status codes are ORed into r and the sequence carries on after a failed write; only a missing
// PLL lock or failed training ends it early, and then the answer is kSalTimeout whatever r holds.
// Each exit goes through cmv_finish_bringup.
int SAL_KD_VITA1300_EnableSensor(SAL_ctx_t* ctx) {
    uint32_t f = SAL_GetClockFrequency(ctx);
    set_fpga(ctx, kFpgaSensorReset, 17);
    // The DLL runs on a clamped copy; the stored clock stays as it is.
    if (f > kVitaMaxClock) {
        f = kVitaMaxClock;
    } else if (f < kVitaMinClock) {
        f = kVitaMinClock;
        TQ_LOG(4, "Minimum freq reached\n");
    }
    // The clock goes into the high byte as f - 1: 62 gives 0x3D63 and 25 gives 0x1863.
    int r = set_fpga(ctx, kFpgaDllSetting, static_cast<uint16_t>(((f - 1) << 8) | 0x63));
    r |= set_fpga(ctx, kFpgaDllControl, kDllStart);
    r |= set_fpga(ctx, kFpgaStream, 0);
    Sleep(10);
    // Reset is released only once the DLL has been started and given 10 ms; the sensor register
    // writes follow after another wait.
    r |= set_fpga(ctx, kFpgaSensorReset, 0);
    Sleep(10);
    set_sensor(ctx, 2, SAL_GetIsColor(ctx) ? 1 : 0);
    r |= set_sensor(ctx, 32, 0x2004);
    r |= set_sensor(ctx, 20, 0);
    r |= set_sensor(ctx, 17, 0x2113);
    r |= set_sensor(ctx, 26, 0x2280);
    r |= set_sensor(ctx, 27, 0x3D2D);
    r |= set_sensor(ctx, 8, 0);
    r |= set_sensor(ctx, 16, 3);
    Sleep(10);
    // Starts at 0 so that a read which leaves it untouched counts as not locked.
    uint16_t lock = 0;
    r |= SAL_GetSensorRegister(ctx, kPllLock, &lock);
    if (lock == 0) return cmv_finish_bringup(ctx, kSalTimeout);
    TQ_LOG(2, "PLLLOCK %d\n", static_cast<int>(lock));
    for (int i = 0; i < kVita1300UploadCount; ++i)
        r |= set_sensor(ctx, kVita1300Upload[i].reg, kVita1300Upload[i].value);
    Sleep(10);
    r |= set_fpga(ctx, kFpgaTrainControl, 8);
    r |= set_fpga(ctx, kFpgaTrainControl, 1);
    uint16_t last = 0;
    if (!cmv_poll_training(ctx, 10, 2, true, &last)) {
        TQ_LOG(5, "Couldn't train data path %04X\n", static_cast<unsigned>(last));
        return cmv_finish_bringup(ctx, kSalTimeout);
    }
    r |= set_sensor(ctx, 128, 0x430A);
    uint16_t seq = 0;
    SAL_GetSensorRegister(ctx, kSequencer, &seq);
    // Read-modify-write keeps the other sequencer bits, such as the subsampling bit that
    // SetDownsampling sets.
    r |= set_sensor(ctx, kSequencer, seq | kSequencerAlways);
    return cmv_finish_bringup(ctx, r);
}

// Write results are dropped and kSalOk is returned in every case, so shutdown runs through to the
// reset at the end even if a register access fails.
int SAL_KD_VITA1300_DisableSensor(SAL_ctx_t* ctx) {
    cmv_set_sensor_ready(ctx, false);
    uint16_t seq = 0;
    SAL_GetSensorRegister(ctx, kSequencer, &seq);
    // 0xF7BE clears kSequencerRun and both kSequencerAlways bits, and the OR puts the latter back.
    // The run bit goes while subsampling survives: 0x08C1 becomes 0x08C0.
    set_sensor(ctx, kSequencer, static_cast<uint16_t>((seq & 0xF7BE) | kSequencerAlways));
    set_sensor(ctx, 112, 0);
    set_sensor(ctx, 48, 0);
    set_sensor(ctx, 40, 0);
    set_sensor(ctx, 72, 0);
    set_sensor(ctx, 64, 0);
    set_sensor(ctx, 10, 0x0999);
    set_fpga(ctx, kFpgaStream, 3);
    set_fpga(ctx, kFpgaStream, 0);
    set_fpga(ctx, kFpgaSensorReset, 1);
    return kSalOk;
}

int SAL_KD_VITA1300_ResetSensor(SAL_ctx_t* ctx) {
    cmv_set_sensor_ready(ctx, false);
    set_fpga(ctx, kFpgaSensorReset, 1);
    return kSalOk;
}

// Picks the clock and the per-row padding that fit the frame width and depth into the link budget,
// restarting the sensor only when needed. Requests refused with kSalInvalid leave the stored clock
// and the registers unchanged.
int SAL_KD_VITA1300_SetDataRate_Bps(SAL_ctx_t* ctx, uint8_t, uint64_t bytes_per_second) {
    // Bytes per second to whole Mbit/s, split so that the multiplication by 8 can't overflow 64
    // bits: 397500000 gives 397 * 8 + 4 = 3180.
    uint64_t link = bytes_per_second / 1000000 * 8 + bytes_per_second % 1000000 * 8 / 1000000;
    // Must be read before SAL_SetClockFrequency replaces it, since the restart decision below
    // compares against it.
    const uint32_t current = SAL_GetClockFrequency(ctx);
    const uint64_t w = SAL_GetWidth(ctx), b = SAL_GetBitsPerPixel(ctx), d = SAL_GetDownsampling(ctx);
    if (link >= kVitaMaxLink + 1) link = kVitaMaxLink;
    if (b * 400 / 8 > link) return kSalInvalid; // under 50 Mbit/s per bit of depth
    // A downsampling of 0 yields 0 columns and is refused below, which also protects the division
    // by d in the row length.
    const uint64_t columns = d ? w * b / d : 0;
    if (columns == 0) {
        TQ_LOG(5, "SetDataRate: no frame size (width %u, bits %u, downsampling %u)\n", static_cast<unsigned>(w),
               static_cast<unsigned>(b), static_cast<unsigned>(d));
        return kSalInvalid;
    }
    // Clocks one row takes without padding: 1280 wide at downsampling 1 gives 320 + 74.4 = 394.4.
    const double row = static_cast<double>(w / 4 / d) + 74.4;
    // Example: 1013 Mbit/s, 8 bits, width 1280, downsampling 1 gives 1013 * 394.4 / 10240 = 39.02,
    // so f is 40. At 3180 the quotient is about 122 and the limit of 62 applies.
    uint32_t f = static_cast<uint16_t>(saturate_u32(static_cast<float>(link) * row / static_cast<double>(columns)) + 1);
    if (f <= 24) f = kVitaMinClock;
    if (f > 61) f = kVitaMaxClock;
    // Stored before the restart because EnableSensor takes its clock from the context.
    SAL_SetClockFrequency(ctx, f);
    // Clocks needed to send the row's bits over 97% of the link, less those the row already takes.
    // Continuing the example: 409600 / 982.61 - 394.4 = 22.4, so 22 is used and 0x1600 written.
    const double xsm_exact =
        static_cast<double>(saturate_u32(static_cast<float>(b * w * f))) / (static_cast<double>(link) * 0.97) - row;
    uint32_t xsm = saturate_u32(xsm_exact);
    // The value is shifted into the high byte of a 16-bit register, so 255 is the most it can
    // hold.
    if (xsm > 254) xsm = 255;
    int r = kSalOk;
    // With an unchanged clock and a ready sensor, just the row overhead is rewritten.
    // DisableSensor and ResetSensor clear the ready flag, which forces a full bring-up here.
    if (f != current || !cmv_sensor_ready(ctx)) {
        SAL_KD_VITA1300_DisableSensor(ctx);
        r = SAL_KD_VITA1300_EnableSensor(ctx);
    }
    // The row overhead is written after a failed bring-up too; the bring-up's status stays the answer (a time-out
    // ORed with a failed write would be a status no caller knows).
    const int overhead = set_sensor(ctx, kRowOverhead, static_cast<uint16_t>(xsm << 8));
    if (r == kSalOk) r = overhead;
    TQ_LOG(2, "SetDataRate bandwidth %d; real band %d; Freq %d; XSM %0X\n", static_cast<int>(link),
           static_cast<int>(link), static_cast<int>(f), static_cast<unsigned>(xsm));
    return r;
}

// Register 256 holds both edges, so the stored width is needed to rewrite it. The start must fall
// on a multiple of 16 sensor pixels: x 8 passes with downsampling 2 but not with 1.
int SAL_KD_VITA1300_SetOffsetX(SAL_ctx_t* ctx, uint32_t x) {
    const uint64_t w = SAL_GetWidth(ctx) & 0xFFFF, max = SAL_GetWidthMax(ctx) & 0xFFFF, d = downsampling(ctx);
    if ((x * d) % 16 != 0 || x + w > max) return kSalInvalid;
    return set_columns(ctx, x, w, d);
}

// Checked against the stored offset, so widening a window that sits to the right needs the offset
// lowered first.
int SAL_KD_VITA1300_SetWidth(SAL_ctx_t* ctx, uint32_t width) {
    const uint64_t x = SAL_GetOffsetX(ctx), max = SAL_GetWidthMax(ctx) & 0xFFFF, d = downsampling(ctx);
    if ((width * d) % 16 != 0 || x + width > max) return kSalInvalid;
    return set_columns(ctx, x, width, d);
}

// Unlike the horizontal setters there is no alignment rule; the window just has to end within the
// maximum height. Moving the start also moves the end, so both row registers are rewritten.
int SAL_KD_VITA1300_SetOffsetY(SAL_ctx_t* ctx, uint32_t y) {
    const uint64_t h = SAL_GetHeight(ctx);
    if (y + h > SAL_GetHeightMax(ctx)) return kSalInvalid;
    return set_rows(ctx, y, h, downsampling(ctx));
}

int SAL_KD_VITA1300_SetHeight(SAL_ctx_t* ctx, uint32_t height) {
    const uint64_t y = SAL_GetOffsetY(ctx);
    if (y + height > SAL_GetHeightMax(ctx)) return kSalInvalid;
    return set_rows(ctx, y, height, downsampling(ctx));
}

// Reads four factors: all 1 turns subsampling off, and 2 in the last pair turns it on, whatever
// the first pair holds. Registers 256 to 258 are not rewritten here, although their values scale
// with the downsampling.
int SAL_KD_VITA1300_SetDownsampling(SAL_ctx_t* ctx, const uint8_t* factors) {
    if (!factors) return kSalInvalid;
    const bool none = factors[0] == 1 && factors[1] == 1 && factors[2] == 1 && factors[3] == 1;
    const bool skip2 = factors[2] == 2 && factors[3] == 2;
    if (!none && !skip2) return kSalInvalid;
    uint16_t seq = 0;
    int r = SAL_GetSensorRegister(ctx, kSequencer, &seq);
    if (none) {
        seq &= static_cast<uint16_t>(~kSubsample);
        r |= set_fpga(ctx, kFpgaSensorDone, 0);
    } else {
        seq |= kSubsample;
        // The FPGA is told about subsampling as well as the sensor, with a different value for
        // colour and mono; 0 above switches it back.
        r |= set_fpga(ctx, kFpgaSensorDone, SAL_GetIsColor(ctx) ? 0x30 : 0x20);
    }
    r |= set_sensor(ctx, kSequencer, seq);
    return r;
}

// A null table is ignored. Entries not assigned here keep what the caller put there.
void SAL_Fill_Handlers_VITA1300(SAL_Handlers* s) {
    if (!s) return;
    s->Initialize = SAL_KD_VITA1300_Initialize;
    s->EnableSensor = SAL_KD_VITA1300_EnableSensor;
    s->DisableSensor = SAL_KD_VITA1300_DisableSensor;
    s->ResetSensor = SAL_KD_VITA1300_ResetSensor;
    s->StartStreaming = SAL_KD_VITA1300_StartStreaming;
    s->StopStreaming = SAL_KD_VITA1300_StopStreaming;
    s->StartAcquisition = SAL_KD_VITA1300_StartAcquisition;
    s->StopAcquisition = SAL_KD_VITA1300_StopAcquisition;
    s->SetTriggerMode = SAL_KD_VITA1300_SetTriggerMode;
    s->SetExposure = SAL_KD_VITA1300_SetExposure;
    s->SetGain = SAL_KD_VITA1300_SetGain;
    s->SetDataRate_Bps = SAL_KD_VITA1300_SetDataRate_Bps;
    s->SoftwareTrigger = SAL_KD_VITA1300_SoftwareTrigger;
    s->SetOffsetX = SAL_KD_VITA1300_SetOffsetX;
    s->SetOffsetY = SAL_KD_VITA1300_SetOffsetY;
    s->SetWidth = SAL_KD_VITA1300_SetWidth;
    s->SetHeight = SAL_KD_VITA1300_SetHeight;
    s->SetDownsampling = SAL_KD_VITA1300_SetDownsampling;
    s->GetFPS = SAL_KD_VITA1300_GetFPS;
}
