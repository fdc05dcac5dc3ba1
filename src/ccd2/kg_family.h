// The kg family's table, hardware initialisation and feature-set hook.
#pragma once

#include <cstdint>

struct _DEVICE;
struct _CAMERA;
struct SAL_ctx_t;

constexpr uint16_t kKgRegFormat = 8;      // FPGA register 8: (16 - bits per pixel) << 8 | 1
constexpr uint16_t kKgRegFormatAux = 10;  // FPGA register 10: cleared with it
constexpr uint16_t kKgRegDeviceState = 2; // FPGA register 2: 0 in the start state

// The nb table with kg's worker, frame update, bitmap and initialisation, kd's profile, bus-speed and
// extension entries and kd's reset; with the SAL handlers set also SAL's digital I/O and kd's mode requests.
int kg_InitFtbl(_DEVICE* h, _CAMERA* camera);
// The InitHardware entry: once per context, the device state (55 after a reset of a camera in an unknown state
// on firmware before 2.7, 2 when it cannot be read or cleared), the settings, the timing text and the sensor
// enable (their errors are returned and the context stays uninitialised), the packet size and mode 0 (11, the
// context uninitialised, when the text's mode 0 cannot be composed).
int kg_InitHardware(_DEVICE* h, _CAMERA* camera, char* text);
// Tells the FPGA the current request's sample depth: 0, or 3 when a register write failed (both are tried).
int kg_PostFeatureSet(_DEVICE* h, _CAMERA* camera);
// The sensor layer's hook after a feature changed: the family's PostFeatureSet entry, when there is one.
void PostFeatureSet(SAL_ctx_t* ctx);
