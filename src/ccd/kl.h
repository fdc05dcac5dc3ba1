// The kl family: cooler tuning (INI file and the camera's flash copy), the in-camera cooler's device
// addresses, and the kl table's operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/camera.h"

struct _DEVICE;

// kl device addresses (block space 0xFFFF).
constexpr uint32_t kKlStatus = 0xFF0024;    // 20-byte status block: ten 16-bit little-endian words
constexpr uint32_t kKlCameraPid = 0xFF003E; // camera-side PID block, 11 words
constexpr uint32_t kKlCoolerPid = 0xFF803E; // cooler-side PID block, 11 words
constexpr uint32_t kKlStatusBytes = 2 * kKlStatusWords;
constexpr int kPidSideWords = 11;
constexpr uint32_t kPidBlockBytes = 2 * kPidSideWords;

// The INI file's serial number names another camera.
constexpr int kKlErrForeignTuning = 21;

// Largest flash copy read; a copy is about 400 bytes, so anything far larger is damage.
constexpr uint32_t kMaxTuningCopy = 64 * 1024;

// The PID words and temperature offsets of a tuning.
struct KlTuning {
    uint16_t pid[kPidWords];
    double offsets[kKlTemperatures];
};

// The INI keys of the eleven words of a side, and the default words (camera side, cooler side).
extern const char* const kPidKeys[kPidSideWords];
extern const uint16_t kDefaultPid[kPidWords];

// The tuning file name of a model ("L112.tng" ...), or empty for a model without tuning.
std::string kl_tuning_file(uint32_t model);

// Reads up to `max` reals separated by blanks from the start of `text` (stops at the first that does not
// read); a value that is not finite reads 0. Returns how many were read.
int kl_ReadOffsets(const char* text, double* out, int max);
// Applies the rows of a flash copy (`size` bytes, no NUL needed; rows cut at 255 characters) to
// `tuning`: "TADJ=" sets as many offsets as it holds, "LC_..."/"LH_..." rows set their word's low 16
// bits, every other row is ignored.
void kl_ParseTuningText(const char* text, size_t size, KlTuning* tuning);
// The flash copy's text of a tuning.
std::string kl_TuningText(const KlTuning& tuning);

// The context's tuning, read and written whole field by field (atomic, relaxed).
KlTuning kl_load_tuning(_CAMERA* camera);
void kl_store_tuning(_CAMERA* camera, const KlTuning& tuning);
// The defaults: the default PID table and zero offsets.
KlTuning kl_default_tuning();

int kl_SetCoolingParams(_DEVICE* h, _CAMERA* camera);
int kl_Cooler(_DEVICE* h, _CAMERA* camera);
int kl_GetTemperatureEx(_DEVICE* h, float* housing, float* chip);
int kl_SetExtention(_DEVICE* h, _CAMERA* camera, uint32_t code, uint32_t value);
int kl_GetExtention(_DEVICE* h, _CAMERA* camera, uint32_t code, uint32_t* value);
