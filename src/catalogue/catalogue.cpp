// The camera catalogue's composition: the rows of every family folder joined into one catalogue, with the
// family table fillers, the sensor binders and the test-pattern overlay they name.
#include "core/catalogue.h"

#include <iterator>

#include "ccd/families.h"
#include "ccd2/families.h"
#include "cmos/families.h"
#include "cmos/kf_sensor.h"
#include "core/camera.h"
#include "core/device.h"
#include "platform/model_code.h"
#include "sal/sal.h"

namespace {

constexpr CameraModel kModels[] = {
#define CAMERA_MODEL(code, family, filler, file, resource, traits)                                                     \
    {model_code(code), family, filler, file, resource, 0, 0, nullptr, kNoSensor, traits},
#define SENSOR_MODEL(code, family, filler, file, resource, hw_variant, transport, bind, sensor_type)                   \
    {model_code(code), family, filler, file, resource, hw_variant, transport, bind, sensor_type, 0},
#include "catalogue/families.inc"
};

constexpr ModelName kNames[] = {
#define MODEL_NAME(model, variant, text) {model, variant, text},
#include "catalogue/families.inc"
};
static_assert(std::size(kNames) == 98, "98 model names");

constexpr ListedModel kListed[] = {
#define GENTL_MODEL(name, interface_id, mosaic, key) {name, interface_id, mosaic, 1, {key, 0}},
#define GENTL_MODEL_PAIR(name, interface_id, mosaic, key_a, key_b) {name, interface_id, mosaic, 2, {key_a, key_b}},
#include "catalogue/families.inc"
};

constexpr CameraCatalogue kCatalogue{kModels, kNames, kListed, kj_InitFtbl};

} // namespace

const CameraCatalogue& own_camera_catalogue() {
    return kCatalogue;
}
