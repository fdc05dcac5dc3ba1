// Fuzz target: the cooler tuning readers: a flash copy's rows over the default tuning, and an INI
// file's offset text (at most 255 characters). The words of what was read survive a write and a read.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ccd/kl.h"
#include "fuzz/fuzz_target.h"

int fuzz_cooler_tuning(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    KlTuning t = kl_default_tuning();
    kl_ParseTuningText(text, size, &t);

    const std::string copy = kl_TuningText(t);
    KlTuning back = kl_default_tuning();
    kl_ParseTuningText(copy.data(), copy.size(), &back);
    if (memcmp(back.pid, t.pid, sizeof t.pid) != 0) abort();

    std::string offsets(text, std::min<size_t>(size, 255));
    offsets = offsets.c_str(); // the INI reader hands over a NUL-terminated value
    double values[kKlTemperatures] = {};
    if (kl_ReadOffsets(offsets.c_str(), values, kKlTemperatures) > kKlTemperatures) abort();
    return 0;
}

TQ_FUZZ_EXPORT(fuzz_cooler_tuning)
