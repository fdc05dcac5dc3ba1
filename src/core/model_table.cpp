// Model names (from the camera catalogue) and the cooled/colour decisions, keyed by the model number and
// variant that a camera's serial number carries.
#include <cstddef>
#include <initializer_list>

#include "core/camera.h"
#include "core/catalogue.h"
#include "core/identify.h"

namespace {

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
    for (const ModelName& n : camera_catalogue().names) {
        if (n.model != model) continue;
        if (n.variant == variant) return n.name;
        if (n.variant == kAnyVariant) fallback = n.name;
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
