// Model names and the cooled/colour decisions of a serial number, as its row of the camera catalogue gives them.
#include "core/camera.h"
#include "core/catalogue.h"
#include "core/identify.h"

namespace {

bool serial_has(uint32_t serial, uint32_t trait) {
    const ModelName* row = catalogue_name(serial);
    return row && (row->traits & trait) != 0;
}

} // namespace

const char* model_name_of(uint32_t serial) {
    const ModelName* row = catalogue_name(serial);
    return row && row->name ? row->name : "UNKNOWN DEVICE";
}

bool serial_is_cooled(uint32_t serial) {
    return serial_has(serial, kCooledCamera);
}

bool serial_is_color(uint32_t serial) {
    return serial_has(serial, kColourCamera);
}

int IsCooled(const _CAMERA* camera) {
    return camera && serial_is_cooled(camera->dwSerial) ? 1 : 0;
}
int IsColor(const _CAMERA* camera) {
    return camera && serial_is_color(camera->dwSerial) ? 1 : 0;
}
