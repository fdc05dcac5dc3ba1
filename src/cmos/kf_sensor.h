// The USB 2.0 sensor drivers (MT9P031 for KF9P, MT9J003 for KF9J): their binders, their operations and
// the pure timing arithmetic behind each driver's mode programming.
#pragma once

#include <cstdint>
#include <vector>

struct _DEVICE;
struct _CAMERA;
struct tFLW;
struct tXMODE;

// The binders of the camera catalogue's kf rows (the sensor type is not read: one driver each).
void KF_MT9P_InitFtbl(_DEVICE* h, uint32_t sensor_type = 0); // MT9P031 (KF9P)
void KF_MT9J_InitFtbl(_DEVICE* h, uint32_t sensor_type = 0); // MT9J003 (KF9J)

// FPGA Ax registers both drivers program.
constexpr uint8_t kAxSensorControl = 1;
constexpr uint8_t kAxPixelFormat = 4;
constexpr uint8_t kAxModeSlot = 7; // the slot the FPGA writes into every packet header
constexpr uint8_t kAxTrigger = 8;
constexpr uint8_t kAxStreamGate = 14; // 1 while a mode change is written
constexpr uint8_t kAxTimeout = 15;    // FPGA clock ticks

// One register write of a driver: an FPGA Ax register or a register of the sensor.
struct KfWrite {
    enum Target : uint8_t { Fpga, Sensor };
    Target target;
    uint16_t reg;
    uint16_t value;
    bool operator==(const KfWrite&) const = default;
};

// What a mode program reads besides the request.
struct KfDriverInputs {
    int32_t bus_speed = 384;    // Mbit/s; 0 or less counts as 384
    uint32_t out_bits = 12;     // output bit depth
    bool large_packets = true;  // 1024-byte packets (else 512)
    float frame_rate_limit = 0; // frames per second; 0: none yet
    bool flip1013 = false;      // read-out flips of extension codes 1013 and 1014
    bool flip1014 = false;
    uint16_t trigger_base = 0; // MT9J003: register 0x3160 as read (trigger modes 1 and 4)
};

// The mode program of one applied request: the writes in order, the mode timing in seconds and what
// becomes of the frame-rate limit.
struct KfModeProgram {
    std::vector<KfWrite> writes;
    float timing[4] = {};     // [0] = [2] the shortest frame period, [1] = [3] the one at the request's exposure
    float timing_max[4] = {}; // the longest frame period
    float frame_rate_limit = 0;
    bool changed_taken = false; // the request's bKfChanged was consumed (the limit reset to the mode's rate)
    // The window's read-out as the sensor sends it, in outputs (columns, rows) of a program that writes the window
    // and the read mode; 0 in an exposure-only program, which leaves both as they are.
    uint32_t out_columns = 0, out_rows = 0;
    // Traced values.
    int32_t hb = 0, vb = 0;
    double t_row = 0, t_row_max = 0;
    int32_t coarse = 0;
    double fine = 0;
};

// MT9P031: the whole mode change from FPGA 14 = 1 to FPGA 14 = 0.
KfModeProgram mt9p031_mode_program(const tXMODE& r, const KfDriverInputs& in);
// MT9J003: the mode change after the reset register was read, from 0x3022 = 1 to FPGA 14 = 0. The closing
// reset-register write (`reset_register` | 2) is left out when `reset_register_read` is false.
KfModeProgram mt9j003_mode_program(const tXMODE& r, const KfDriverInputs& in, bool reset_register_read,
                                   uint16_t reset_register);

// Gain codes (no code: -1).
int32_t mt9p031_gain_code(double gain_db);
uint16_t mt9j003_gain_code(double gain_db);

// The driver operations (SensorFtbl20 entries).
int StartVideoStreamKF9P(_DEVICE* h, int count, _CAMERA* camera);
int StopVideoStreamKF9P(_DEVICE* h);
int SetMode2DeviceKF9P(_DEVICE* h, _CAMERA* camera, void* request);
int EnableSensorKF9P(_DEVICE* h, _CAMERA* camera);
int DisableSensorKF9P(_DEVICE* h);
int DarkSideInfoKF9P(_DEVICE* h, _CAMERA* camera, tFLW* frame);

int StartVideoStreamKF9J(_DEVICE* h, int count, _CAMERA* camera);
int StopVideoStreamKF9J(_DEVICE* h);
int SetMode2DeviceKF9J(_DEVICE* h, _CAMERA* camera, void* request);
int EnableSensorKF9J(_DEVICE* h, _CAMERA* camera);
int DisableSensorKF9J(_DEVICE* h);
int DarkSideInfoKF9J(_DEVICE* h, _CAMERA* camera, tFLW* frame);

// Shared by both drivers (kf_sensor_common.cpp).
KfDriverInputs kf_driver_inputs(const _CAMERA* camera, _DEVICE* h);
// Sends a program's writes (results ignored, as the hardware gives none worth acting on mid-change).
void kf_send(_DEVICE* h, uint8_t sensor_address, const std::vector<KfWrite>& writes);
// Stores a program's timing and frame-rate limit in the context and clears the request's changed flag.
void kf_store_timing(_CAMERA* camera, tXMODE& r, const KfModeProgram& p);

// Where a mirrored read-out puts a frame's pixels, as tXMODE's wMirrorLines and wMirrorColumns say it (0: in
// order). Both sensors keep their Bayer phase when they mirror: output o of a mirrored read-out of `count` outputs
// is in-order output (count & ~1) - o, so that with an even count the read-out starts one output past the window's
// far end. A frame's columns are the outputs, its lines the outputs from the second on (the merge drops the first).
struct KfMirror {
    uint16_t lines = 0, columns = 0;
};
KfMirror kf_mirror(bool lines, bool columns, uint32_t out_columns, uint32_t out_rows);
// The read-out mirror of an applied request: a program that writes the read mode takes the request's flips over
// its window, an exposure-only one keeps the mirror in force. Stored in the request, which its frames carry, and
// in the context, whose mirror the stream start writes again.
void kf_take_mirror(_CAMERA* camera, tXMODE& r, const KfModeProgram& p, const KfDriverInputs& in);
// The read-out mirror in force, read whole: the stream start (a streaming call) may run without the state lock.
KfMirror kf_mirror_in_force(_CAMERA* camera);
// The mode's shortest period ([0], [2]) at `fps`, the period at the request's exposure ([3]) and the frame-rate
// limit, which a changed request (or none yet) resets to that rate. Answers the rate the frame is timed for.
double kf_frame_rate(double fps, const tXMODE& r, float limit, KfModeProgram& p);
// Frames per second a bus of `mbit` Mbit/s carries at `bits` a frame; infinite for a frame of no bits.
double kf_bus_rate(int32_t mbit, double bits);
// The longest frame period into the maximum timing; [1] follows [3].
void kf_longest_period(float longest, KfModeProgram& p);
// A double to an integer within [lo, hi]; NaN gives lo.
int64_t kf_clamp(double v, int64_t lo, int64_t hi);
// FPGA 4 by the output bit depth; -1 for a depth it has no code for.
int kf_pixel_format(uint32_t out_bits);
