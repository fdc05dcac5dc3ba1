// The EV76C560 and EV76C570 sensor drivers: the record of what differs between the two sensors, their
// handlers, helpers, clock and data-rate functions, and the black-level operations.
#pragma once

#include <cstdint>

#include "sal/sal.h"

// FPGA registers of the EV76C5x0 cameras.
constexpr uint16_t kEvFpgaStreaming = 2; // 91 streams, 0 stops; bit 8 and bit 9 are variant bits
constexpr uint16_t kEvFpgaTriggerBusy = 3;
constexpr uint16_t kEvFpgaTrigger = 4; // 0 idle, 1 one pulse, 2 level high
constexpr uint16_t kEvFpgaOutputFormat = 9;
constexpr uint16_t kEvFpgaDllClock = 32;
constexpr uint16_t kEvFpgaDllControl = 33;
constexpr uint16_t kEvFpgaDllStatus = 34;
constexpr uint16_t kEvFpgaSensorControl = 96;

// Sensor registers outside the start-up list.
constexpr uint16_t kEvRegLineLength = 4;
constexpr uint16_t kEvRegReadout = 7;
constexpr uint16_t kEvRegClock = 8;
constexpr uint16_t kEvRegOutput = 9;
constexpr uint16_t kEvRegDownsampling = 10;
constexpr uint16_t kEvRegControl = 11;
constexpr uint16_t kEvRegFrameLength = 12;
constexpr uint16_t kEvRegExposure = 14;
constexpr uint16_t kEvRegGain = 17;
constexpr uint16_t kEvRegFirstRow = 18, kEvRegRows = 19, kEvRegFirstColumn = 20, kEvRegColumns = 21;
constexpr uint16_t kEvRegBlackShift = 56;
constexpr uint16_t kEvRegStatus = 62;

// DLL control words and its locked status nibble.
constexpr uint16_t kEvDllStart = 0xF0, kEvDllReset = 0xAA, kEvDllLocked = 0xE;

struct EvRegisterValue {
    uint16_t reg;
    uint16_t value;
};

// Everything in which the two sensors differ; the handlers take one of the two records below.
struct EvVariant {
    uint32_t sensor_type;
    const char* name;
    uint16_t sensor_control_on;  // FPGA 96 at start-up (takes the sensor out of reset)
    uint16_t output_low_variant; // sensor register 9's low byte when FPGA 2 bit 8 is set
    bool has_startup_choices;    // EV76C560: the Tovvy and calibration choices; EV76C570: one fixed list
    const EvRegisterValue* startup;
    int startup_count;
    uint16_t startup_reg73;
    bool trigger_bit_from_fpga; // FPGA 2 bit 9 adds bit 2 to the control word in trigger modes
    uint16_t stop_mask;         // applied to the status read back when acquisition stops
    double digital_range[3];    // digital gain ranges ×8, ×4, ×2 start at these values
    // Clock and row time.
    double control_clock; // F, MHz
    int32_t line_base;    // K
    double clock_term_numerator;
    int32_t clock_term_add;
    uint32_t default_clock, min_clock, max_clock; // MHz
    uint16_t line_length_marker;
    bool clock_config_fast_at_default;             // register 8 = 0x5F21 at the default clock, else always 0x5C21
    int32_t bandwidth_limit_8bit, bandwidth_limit; // Mbit/s
    uint32_t search_top;                           // MHz
    bool trace_clock;
};

extern const EvVariant kEv76C560;
extern const EvVariant kEv76C570;

// One implementation of each handler for both sensors.
namespace ev {
// The rows an exposure takes at a row time (1/16 µs), as the exposure register holds them, and the exposure
// those rows give. At least one row; at most 0xFFFF (the register's width), the exposure then being that of
// the rows written.
struct ExposureRows {
    uint16_t rows;
    uint32_t exposure_us;
};
ExposureRows exposure_rows(uint32_t exposure_us, uint32_t trow);

int EnableSensor(SAL_ctx_t* ctx, const EvVariant& v);
int DisableSensor(SAL_ctx_t* ctx, const EvVariant& v);
int StartStreaming(SAL_ctx_t* ctx, const EvVariant& v);
int StopStreaming(SAL_ctx_t* ctx, const EvVariant& v);
int StartAcquisition(SAL_ctx_t* ctx, const EvVariant& v);
int StopAcquisition(SAL_ctx_t* ctx, const EvVariant& v);
int SetExposure(SAL_ctx_t* ctx, const EvVariant& v, uint32_t exposure_us);
int SetGain(SAL_ctx_t* ctx, const EvVariant& v, float gain);
int SoftwareTrigger(SAL_ctx_t* ctx, const EvVariant& v, int level);
int SetOffsetX(SAL_ctx_t* ctx, const EvVariant& v, uint32_t x);
int SetOffsetY(SAL_ctx_t* ctx, const EvVariant& v, uint32_t y);
int SetWidth(SAL_ctx_t* ctx, const EvVariant& v, uint32_t w);
int SetHeight(SAL_ctx_t* ctx, const EvVariant& v, uint32_t h);
int SetDefaultBlackShift(SAL_ctx_t* ctx, const EvVariant& v);
int SetSensorSpecificStuff(SAL_ctx_t* ctx, const EvVariant& v);
int SetDownsampling(SAL_ctx_t* ctx, const EvVariant& v, const uint8_t* factors);
int SetPixelBitDepth(SAL_ctx_t* ctx, const EvVariant& v, int bits);
int GetFPS(SAL_ctx_t* ctx, const EvVariant& v, float* fps_now, float* fps_max);

int32_t CalculateLL(const EvVariant& v, uint32_t pixels, double F, double A, double C);
uint32_t CalculateTRow(SAL_ctx_t* ctx, const EvVariant& v, int write);
int SetPCKFrequency(SAL_ctx_t* ctx, const EvVariant& v, int enable, uint32_t mhz);
int SetDataRate_Bps(SAL_ctx_t* ctx, const EvVariant& v, uint8_t enable, uint64_t bytes_per_second);
int32_t CalculateBandWidth(SAL_ctx_t* ctx, const EvVariant& v, uint32_t pixels, uint32_t lines, double C,
                           uint32_t bits_per_pixel);
uint32_t FindFrequency(SAL_ctx_t* ctx, const EvVariant& v, int32_t target_mbit, int32_t bits_per_pixel);

// The sensor-ready word of the camera: set by a successful bring-up or DLL calibration, cleared by a
// failed one and by disabling or resetting the sensor.
void set_sensor_ready(SAL_ctx_t* ctx, bool ready);
bool sensor_ready(SAL_ctx_t* ctx);
} // namespace ev

// The named handlers and helpers of each sensor (thin wrappers over ev::).
#define TQ_EV_DECLARE(S)                                                                                               \
    int SAL_KD_##S##_Initialize(SAL_ctx_t* ctx);                                                                       \
    int SAL_KD_##S##_EnableSensor(SAL_ctx_t* ctx);                                                                     \
    int SAL_KD_##S##_DisableSensor(SAL_ctx_t* ctx);                                                                    \
    int SAL_KD_##S##_ResetSensor(SAL_ctx_t* ctx);                                                                      \
    int SAL_KD_##S##_StartStreaming(SAL_ctx_t* ctx);                                                                   \
    int SAL_KD_##S##_StopStreaming(SAL_ctx_t* ctx);                                                                    \
    int SAL_KD_##S##_StartAcquisition(SAL_ctx_t* ctx);                                                                 \
    int SAL_KD_##S##_StopAcquisition(SAL_ctx_t* ctx);                                                                  \
    int SAL_KD_##S##_SetExposure(SAL_ctx_t* ctx, uint32_t exposure_us);                                                \
    int SAL_KD_##S##_SetGain(SAL_ctx_t* ctx, float gain);                                                              \
    int SAL_KD_##S##_SoftwareTrigger(SAL_ctx_t* ctx, int level);                                                       \
    int SAL_KD_##S##_SetOffsetX(SAL_ctx_t* ctx, uint32_t x);                                                           \
    int SAL_KD_##S##_SetOffsetY(SAL_ctx_t* ctx, uint32_t y);                                                           \
    int SAL_KD_##S##_SetWidth(SAL_ctx_t* ctx, uint32_t w);                                                             \
    int SAL_KD_##S##_SetHeight(SAL_ctx_t* ctx, uint32_t h);                                                            \
    int SAL_KD_##S##_SetDefaultBlackShift(SAL_ctx_t* ctx);                                                             \
    int SAL_KD_##S##_SetSensorSpecificStuff(SAL_ctx_t* ctx);                                                           \
    int SAL_KD_##S##_SetDownsampling(SAL_ctx_t* ctx, const uint8_t* factors);                                          \
    int SAL_KD_##S##_SetPixelBitDepth(SAL_ctx_t* ctx, int bits);                                                       \
    int SAL_KD_##S##_GetFPS(SAL_ctx_t* ctx, float* fps_now, float* fps_max);                                           \
    uint32_t SAL_KD_##S##_GetHwRevision(SAL_ctx_t* ctx);                                                               \
    uint32_t SAL_KD_##S##_ActiveOffsetX(SAL_ctx_t* ctx);                                                               \
    uint32_t SAL_KD_##S##_ActiveOffsetY(SAL_ctx_t* ctx);                                                               \
    uint32_t SAL_KD_##S##_GetBLoffset(SAL_ctx_t* ctx);                                                                 \
    int32_t SAL_KD_##S##_CalculateLL(SAL_ctx_t* ctx, uint32_t pixels, double F, double A, double C);                   \
    uint32_t SAL_KD_##S##_CalculateTRow(SAL_ctx_t* ctx, int write);                                                    \
    int SAL_KD_##S##_SetPCKFrequency(SAL_ctx_t* ctx, int enable, uint32_t mhz);                                        \
    int SAL_KD_##S##_SetDataRate_Bps(SAL_ctx_t* ctx, uint8_t enable, uint64_t bytes_per_second);                       \
    int32_t SAL_KD_##S##_CalculateBandWidth(SAL_ctx_t* ctx, uint32_t pixels, uint32_t lines, double C,                 \
                                            uint32_t bits_per_pixel);                                                  \
    uint32_t SAL_KD_##S##_FindFrequency(SAL_ctx_t* ctx, int32_t target_mbit, int32_t bits_per_pixel);

TQ_EV_DECLARE(EV76C560)
TQ_EV_DECLARE(EV76C570)

// EV76C560 helpers that only the EV76C560's start-up choices use.
uint32_t SAL_KD_EV76C560_isTovvy(SAL_ctx_t* ctx);
uint32_t SAL_KD_EV76C560_SupportCalibOffset(SAL_ctx_t* ctx);
uint32_t SAL_KD_EV76C560_isAnyCalib(SAL_ctx_t* ctx);

// The end-of-frame wait of the stop handler: not needed by any camera this layer drives.
int SAL_KD_NeedEndOfFrame(SAL_ctx_t* ctx);
int SAL_WaitForEndOfFrame(SAL_ctx_t* ctx);

// SensorFtbl operations of both sensors.
int kdDarkSideInfoEV(_DEVICE* h, _CAMERA* camera, tFLW* frame);
int kdPreProcessEV(_DEVICE* h, _CAMERA* camera);
