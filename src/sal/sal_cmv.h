// The CMV2000, CMV300 and VITA1300 sensor drivers: their FPGA and sensor registers, the pieces the drivers
// share, and their handlers.
#pragma once

#include <cstdint>

#include "records/sal_handlers.h"
#include "sal/sal.h"
#include "sal/sal_access.h"

struct SAL_ctx_t;
struct KdCalibFreq;

// ---- FPGA registers of the sensor drivers -----------------------------------------------------------------

constexpr uint16_t kFpgaStream = 2;       // stream control; at CMV bring-up bits 0x400/0x800 give capabilities
constexpr uint16_t kFpgaStatus = 3;       // trigger and I/O word; bit 0x100: the sensor cannot take a trigger
constexpr uint16_t kFpgaAcquisition = 4;  // 0 stopped or waiting, 1 one software trigger, 2 running
constexpr uint16_t kFpgaDllSetting = 32;  // ((f - 1) & 0xFF) << 8 | 0x63 for a clock of f MHz
constexpr uint16_t kFpgaDllControl = 33;  // 240 starts the calibration
constexpr uint16_t kFpgaDllStatus = 34;   // low nibble 0xE: locked
constexpr uint16_t kFpgaWindowFirst = 50; // CMV2000 horizontal window, first column
constexpr uint16_t kFpgaWindowLast = 51;  // last column | 0x8000 (window on)
constexpr uint16_t kFpgaSensorReset = 96; // nonzero holds the sensor in reset
constexpr uint16_t kFpgaFrameControl = 98;
constexpr uint16_t kFpgaFrameTimer = 99;
constexpr uint16_t kFpgaPeriodLow = 100;
constexpr uint16_t kFpgaPeriodHigh = 101;
constexpr uint16_t kFpgaBurst = 102;
constexpr uint16_t kFpgaSensorDone = 104; // CMV2000: 1 after bring-up; VITA1300: subsampling format, trigger
constexpr uint16_t kFpgaTrainControl = 105;
constexpr uint16_t kFpgaTrainStatus = 106; // bits 4-7 all set: trained
constexpr uint16_t kFpgaTrainTiming0 = 108;
constexpr uint16_t kFpgaSlipsQ = 109; // CMV2000 bit-slip word Q; CMV300 skip counters
constexpr uint16_t kFpgaSlipsP = 110;
constexpr uint16_t kFpgaTrainTiming3 = 111;

constexpr uint16_t kStreamOn = 91;
constexpr uint16_t kDllStart = 240;
constexpr uint16_t kDllLocked = 0xE;
constexpr uint16_t kTrained = 0xF0;
constexpr uint16_t kFrameRun = 0xA000;
constexpr uint16_t kSensorBusy = 0x100;

// SAL trigger modes and selectors as the accessors give them.
constexpr uint32_t kTriggerFreeRun = 0, kTriggerInput = 1, kTriggerSoftware = 3;
constexpr uint32_t kSelectorFrameStart = 0, kSelectorExposureActive = 1, kSelectorBurstStart = 2,
                   kSelectorBurstActive = 3;

// ---- Shared pieces ----------------------------------------------------------------------------------------

// One register write; the status joins the handler's result.
inline int set_fpga(SAL_ctx_t* ctx, uint16_t reg, uint16_t value) {
    return SAL_SetFPGARegister(ctx, reg, value);
}
inline int set_sensor(SAL_ctx_t* ctx, uint16_t reg, uint16_t value) {
    return SAL_SetSensorRegister(ctx, reg, value);
}
// The mode's horizontal skipping; the window and frame-rate arithmetic takes a missing one as 1.
inline uint32_t downsampling(SAL_ctx_t* ctx) {
    const uint32_t d = SAL_GetDownsampling(ctx);
    return d ? d : 1;
}

// DLL setting of a clock in MHz.
uint16_t cmv_dll_setting(uint32_t mhz);
// Starts the DLL calibration at `setting` and polls its status up to `polls` times, 5 ms apart: 0 when it
// locked, else 4 after logging `failure`. `writes` collects the write statuses.
int cmv_calibrate_dll(SAL_ctx_t* ctx, uint16_t setting, int polls, const char* failure, int* writes);
// Polls the training status up to `polls` times, `wait_ms` apart; true when trained. `last` gets the last word.
bool cmv_poll_training(SAL_ctx_t* ctx, int polls, uint32_t wait_ms, bool trace, uint16_t* last);
// A bring-up's outcome in the sensor-ready word: set for 0, cleared otherwise. Answers `status`.
int cmv_finish_bringup(SAL_ctx_t* ctx, int status);
void cmv_set_sensor_ready(SAL_ctx_t* ctx, bool ready);
bool cmv_sensor_ready(SAL_ctx_t* ctx);
// A double as an unsigned 32-bit value: NaN and negatives give 0, values past the range its maximum.
uint32_t saturate_u32(double v);
// The calibration entry of the clock `mhz` in table `which` (kd_profile.h), or null when the camera has no
// frequency calibration, the clock lies outside freq_min..freq_max or the table has no entry for it.
const uint16_t* cmv_calib_entry(SAL_ctx_t* ctx, int which, uint32_t mhz);

// Streaming, acquisition, software trigger and frame rate, the same for both CMV sensors.
int cmv_start_streaming(SAL_ctx_t* ctx);
int cmv_stop_streaming(SAL_ctx_t* ctx);
int cmv_start_acquisition(SAL_ctx_t* ctx);
int cmv_stop_acquisition(SAL_ctx_t* ctx);
int cmv_software_trigger(SAL_ctx_t* ctx, int level);
// Frame rate from the stored exposure, an overhead of `overhead_cycles` and `cycles_per_line` clocks per line.
int cmv_get_fps(SAL_ctx_t* ctx, double overhead_cycles, double cycles_per_line, float* now, float* max);

// ---- Calibration accessors ---------------------------------------------------------------------------------

void SAL_CMV2000_GetCalibFreq(SAL_ctx_t* ctx, KdCalibFreq* out);
void SAL_CMV300_GetCalibFreq(SAL_ctx_t* ctx, KdCalibFreq* out);
const void* SAL_CMV2000_GetCalibSet(SAL_ctx_t* ctx); // a KdCalibTable, or null
const void* SAL_CMV300_GetCalibSet(SAL_ctx_t* ctx);

// ---- CMV2000 -----------------------------------------------------------------------------------------------

int SAL_KD_CMV2000_Initialize(SAL_ctx_t* ctx);
int SAL_KD_CMV2000_EnableSensor(SAL_ctx_t* ctx);
int SAL_KD_CMV2000_DisableSensor(SAL_ctx_t* ctx);
int SAL_KD_CMV2000_ResetSensor(SAL_ctx_t* ctx);
int SAL_KD_CMV2000_SetDataRate_Bps(SAL_ctx_t* ctx, uint8_t enable, uint64_t bytes_per_second);
int SAL_KD_CMV2000_SetDefaultBlackShift(SAL_ctx_t* ctx);
int SAL_KD_CMV2000_StartStreaming(SAL_ctx_t* ctx);
int SAL_KD_CMV2000_StopStreaming(SAL_ctx_t* ctx);
int SAL_KD_CMV2000_StartAcquisition(SAL_ctx_t* ctx);
int SAL_KD_CMV2000_StopAcquisition(SAL_ctx_t* ctx);
int SAL_KD_CMV2000_SetExposure(SAL_ctx_t* ctx, uint32_t exposure_us);
int SAL_KD_CMV2000_SetGain(SAL_ctx_t* ctx, float gain);
int SAL_KD_CMV2000_SoftwareTrigger(SAL_ctx_t* ctx, int level);
int SAL_KD_CMV2000_SetOffsetX(SAL_ctx_t* ctx, uint32_t x);
int SAL_KD_CMV2000_SetOffsetY(SAL_ctx_t* ctx, uint32_t y);
int SAL_KD_CMV2000_SetWidth(SAL_ctx_t* ctx, uint32_t width);
int SAL_KD_CMV2000_SetHeight(SAL_ctx_t* ctx, uint32_t height);
int SAL_KD_CMV2000_GetFPS(SAL_ctx_t* ctx, float* now, float* max);
// The bit-slip count of the lane words P (FPGA 110) and Q (FPGA 109); above 2 asks for a retrain.
int cmv2000_bit_slips(uint16_t p, uint16_t q);

// ---- CMV300 ------------------------------------------------------------------------------------------------

int SAL_KD_CMV300_Initialize(SAL_ctx_t* ctx);
int SAL_KD_CMV300_EnableSensor(SAL_ctx_t* ctx);
int SAL_KD_CMV300_DisableSensor(SAL_ctx_t* ctx);
int SAL_KD_CMV300_ResetSensor(SAL_ctx_t* ctx);
int SAL_KD_CMV300_SetDataRate_Bps(SAL_ctx_t* ctx, uint8_t enable, uint64_t bytes_per_second);
int SAL_KD_CMV300_SetDefaultBlackShift(SAL_ctx_t* ctx);
int SAL_KD_CMV300_StartStreaming(SAL_ctx_t* ctx);
int SAL_KD_CMV300_StopStreaming(SAL_ctx_t* ctx);
int SAL_KD_CMV300_StartAcquisition(SAL_ctx_t* ctx);
int SAL_KD_CMV300_StopAcquisition(SAL_ctx_t* ctx);
int SAL_KD_CMV300_SetExposure(SAL_ctx_t* ctx, uint32_t exposure_us);
int SAL_KD_CMV300_SetGain(SAL_ctx_t* ctx, float gain);
int SAL_KD_CMV300_SoftwareTrigger(SAL_ctx_t* ctx, int level);
int SAL_KD_CMV300_SetOffsetY(SAL_ctx_t* ctx, uint32_t y);
int SAL_KD_CMV300_SetHeight(SAL_ctx_t* ctx, uint32_t height);
int SAL_KD_CMV300_GetFPS(SAL_ctx_t* ctx, float* now, float* max);
// The PLL band code of a clock (sensor register 83), or 0 for a clock outside 10..50 MHz.
uint8_t cmv300_pll_band(uint32_t mhz);

// ---- VITA1300 ----------------------------------------------------------------------------------------------

int SAL_KD_VITA1300_Initialize(SAL_ctx_t* ctx);
int SAL_KD_VITA1300_EnableSensor(SAL_ctx_t* ctx);
int SAL_KD_VITA1300_DisableSensor(SAL_ctx_t* ctx);
int SAL_KD_VITA1300_ResetSensor(SAL_ctx_t* ctx);
int SAL_KD_VITA1300_SetDataRate_Bps(SAL_ctx_t* ctx, uint8_t enable, uint64_t bytes_per_second);
int SAL_KD_VITA1300_SetOffsetX(SAL_ctx_t* ctx, uint32_t x);
int SAL_KD_VITA1300_SetOffsetY(SAL_ctx_t* ctx, uint32_t y);
int SAL_KD_VITA1300_SetWidth(SAL_ctx_t* ctx, uint32_t width);
int SAL_KD_VITA1300_SetHeight(SAL_ctx_t* ctx, uint32_t height);
int SAL_KD_VITA1300_SetDownsampling(SAL_ctx_t* ctx, const uint8_t* factors);
int SAL_KD_VITA1300_StartStreaming(SAL_ctx_t* ctx);
int SAL_KD_VITA1300_StopStreaming(SAL_ctx_t* ctx);
int SAL_KD_VITA1300_StartAcquisition(SAL_ctx_t* ctx);
int SAL_KD_VITA1300_StopAcquisition(SAL_ctx_t* ctx);
int SAL_KD_VITA1300_SetTriggerMode(SAL_ctx_t* ctx);
int SAL_KD_VITA1300_SetFPSmode(SAL_ctx_t* ctx);
int SAL_KD_VITA1300_SetExposure(SAL_ctx_t* ctx, uint32_t exposure_us);
int SAL_KD_VITA1300_SetGain(SAL_ctx_t* ctx, float gain);
int SAL_KD_VITA1300_SoftwareTrigger(SAL_ctx_t* ctx, int level);
int SAL_KD_VITA1300_GetFPS(SAL_ctx_t* ctx, float* now, float* max);

// The register upload of the VITA1300 bring-up, in order.
struct VitaRegisterWrite {
    uint16_t reg;
    uint16_t value;
};
extern const VitaRegisterWrite kVita1300Upload[];
extern const int kVita1300UploadCount;
