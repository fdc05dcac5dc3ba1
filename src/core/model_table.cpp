// Model names and the cooled/colour decisions, keyed by the model number and variant that a
// camera's serial number carries.
#include <cstddef>
#include <initializer_list>

#include "core/camera.h"
#include "core/identify.h"

namespace {

constexpr int kAllVariants = -1;

struct ModelName {
    uint32_t model;
    int variant; // kAllVariants, or one variant
    const char* name;
};

// Models 82 to 87 have one name for variant 0 and another for every other variant; the models
// with per-variant rows answer "UNKNOWN DEVICE" for variants they do not list.
constexpr ModelName kModelNames[] = {
    // One name for every variant.
    {48, kAllVariants, "TQ-48 Mono"},
    {49, kAllVariants, "TQ-49 Color"},
    {50, kAllVariants, "TQ-50 Mono"},
    {51, kAllVariants, "TQ-51 Color"},
    {52, kAllVariants, "TQ-52 Mono"},
    {65, kAllVariants, "TQ-65 Color"},
    {81, kAllVariants, "TQ-81 Color"},
    {89, kAllVariants, "TQ-89 Color"},
    {97, kAllVariants, "TQ-97 Cooled"},
    {99, kAllVariants, "TQ-99 Color"},
    {100, kAllVariants, "TQ-100 Cooled"},
    {101, kAllVariants, "TQ-101 CC"},
    {102, kAllVariants, "TQ-102 CC"},
    {103, kAllVariants, "TQ-103 Color"},
    {105, kAllVariants, "TQ-105 Color"},
    {114, kAllVariants, "TQ-114 Color"},
    {115, kAllVariants, "TQ-115 Cooled"},
    {116, kAllVariants, "TQ-116 CC"},
    {117, kAllVariants, "TQ-117 Cooled"},
    {118, kAllVariants, "TQ-118 CC"},
    {128, kAllVariants, "TQ-B274 Color"},
    {129, kAllVariants, "TQ-129 Color"},
    {130, kAllVariants, "TQ-130 Color"},
    {131, kAllVariants, "TQ-131 Color"},
    {132, kAllVariants, "TQ-132 Color"},
    {133, kAllVariants, "TQ-133 CC"},
    {134, kAllVariants, "TQ-134 CC"},
    {135, kAllVariants, "TQ-135 CC"},
    // Variant 0, then every other variant.
    {82, 0, "TQ-KH50 Color"},
    {82, kAllVariants, "TQ-KH50 Color+"},
    {83, 0, "TQ-83 Mono"},
    {83, kAllVariants, "TQ-83 Mono+"},
    {84, 0, "TQ-KH13 Color"},
    {84, kAllVariants, "TQ-KH13 Color+"},
    {85, 0, "TQ-85 Mono"},
    {85, kAllVariants, "TQ-85 Mono+"},
    {86, 0, "TQ-86 Mono"},
    {86, kAllVariants, "TQ-86 Mono+"},
    {87, 0, "TQ-KH04 Color"},
    {87, kAllVariants, "TQ-KH04 Color+"},
    // One name per listed variant.
    {54, 0, "TQ-54 Mono"},
    {54, 1, "TQ-54 Color"},
    {54, 2, "TQ-54S Mono"},
    {54, 3, "TQ-54S Color"},
    {54, 4, "TQ-54H Mono"},
    {54, 5, "TQ-54H Color"},
    {54, 6, "TQ-54X Mono"},
    {54, 7, "TQ-54X Color"},
    {54, 8, "TQ-54L Mono"},
    {54, 9, "TQ-54L Color"},
    {55, 0, "TQ-55 Mono"},
    {55, 1, "TQ-55 Color"},
    {55, 2, "TQ-55S Mono"},
    {55, 3, "TQ-55S Color"},
    {55, 4, "TQ-55H Mono"},
    {55, 5, "TQ-55H Color"},
    {55, 6, "TQ-55X Mono"},
    {55, 7, "TQ-55X Mono+"},
    {55, 8, "TQ-55K Mono"},
    {55, 9, "TQ-55K Color"},
    {96, 0, "TQ-96K Mono"},
    {96, 1, "TQ-96K Mono+"},
    {96, 2, "TQ-96KS Mono"},
    {96, 3, "TQ-96K Color"},
    {112, 0, "TQ-112 Mono"},
    {112, 1, "TQ-112K Mono"},
    {112, 2, "TQ-112KS Mono"},
    {112, 3, "TQ-112K Color"},
    {88, 0, "TQ-88 Mono"},
    {88, 1, "TQ-88S Mono"},
    {88, 3, "TQ-88H Mono"},
    {60, 0, "TQ-60 Mono"},
    {60, 1, "TQ-60S Mono"},
    {60, 2, "TQ-60H Mono"},
    {61, 0, "TQ-61 Mono"},
    {61, 1, "TQ-61S Mono"},
    {61, 4, "TQ-61H Mono"},
    {70, 0, "TQ-70 Mono"},
    {70, 1, "TQ-70S Mono"},
    {70, 2, "TQ-70H Mono"},
    {70, 3, "TQ-70X Mono"},
    {70, 4, "TQ-70L Mono"},
    {71, 0, "TQ-71 Mono"},
    {71, 1, "TQ-71S Mono"},
    {71, 2, "TQ-71H Mono"},
    {71, 5, "TQ-71X Mono"},
    {71, 6, "TQ-71L Mono"},
    {90, 0, "TQ-90 Mono"},
    {90, 1, "TQ-90S Mono"},
    {90, 2, "TQ-90H Mono"},
    {90, 3, "TQ-90X Mono"},
    {90, 7, "TQ-90L Mono"},
    {91, 0, "TQ-91 Mono"},
    {91, 1, "TQ-91S Mono"},
    {91, 2, "TQ-91H Mono"},
    {91, 3, "TQ-91X Mono"},
    {91, 4, "TQ-91L Mono"},
    {91, 5, "TQ-91E Mono"},
};
static_assert(sizeof(kModelNames) / sizeof(kModelNames[0]) == 98, "98 model names");

constexpr uint32_t kAllColour[] = {49, 51, 65, 81, 82, 84, 87, 89, 99, 103, 105, 114, 128, 129, 130, 131, 132};
constexpr uint32_t kAllCooled[] = {97, 100, 115, 117, 255};
constexpr uint32_t kCooledColour[] = {101, 102, 116, 118, 133, 134, 135};

template <size_t N> bool listed(const uint32_t (&list)[N], uint32_t model) {
    for (uint32_t m : list)
        if (m == model) return true;
    return false;
}

bool variant_in(uint32_t variant, std::initializer_list<uint32_t> variants) {
    for (uint32_t v : variants)
        if (v == variant) return true;
    return false;
}

} // namespace

const char* model_name_of(uint32_t serial) {
    const uint32_t model = serial_model(serial);
    const int variant = static_cast<int>(serial_variant(serial));
    // An exact variant row wins over the row for every other variant.
    const char* fallback = "UNKNOWN DEVICE";
    for (const auto& n : kModelNames) {
        if (n.model != model) continue;
        if (n.variant == variant) return n.name;
        if (n.variant == kAllVariants) fallback = n.name;
    }
    return fallback;
}

bool serial_is_cooled(uint32_t serial) {
    const uint32_t model = serial_model(serial), variant = serial_variant(serial);
    if (listed(kAllCooled, model) || listed(kCooledColour, model)) return true;
    if (model == 55) return variant_in(variant, {8, 9});
    if (model == 96) return variant_in(variant, {0, 1, 2, 3});
    if (model == 112) return variant_in(variant, {1, 2, 3});
    return false;
}

bool serial_is_color(uint32_t serial) {
    const uint32_t model = serial_model(serial), variant = serial_variant(serial);
    if (listed(kAllColour, model) || listed(kCooledColour, model)) return true;
    if (model == 54) return variant_in(variant, {1, 3, 5, 7, 9});
    if (model == 55) return variant_in(variant, {1, 3, 5, 9});
    if (model == 96 || model == 112) return variant == 3;
    return false;
}

int IsCooled(const _CAMERA* camera) {
    return camera && serial_is_cooled(camera->dwSerial) ? 1 : 0;
}
int IsColor(const _CAMERA* camera) {
    return camera && serial_is_color(camera->dwSerial) ? 1 : 0;
}
