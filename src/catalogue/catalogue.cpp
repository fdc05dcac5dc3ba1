// The camera catalogue's composition: the rows of every family folder joined into one catalogue, with the
// family table fillers, the sensor binders, the sensor layer's handler sets and the test-pattern overlay they
// name, and the kv cameras' timing the raw-data loader checks kv snapshots against.
#include "core/catalogue.h"

#include <span>

#include "ccd/families.h"
#include "ccd/kv.h"
#include "ccd2/families.h"
#include "cmos/families.h"
#include "cmos/kf_sensor.h"
#include "core/camera.h"
#include "core/device.h"
#include "imaging/raw_snapshot.h"
#include "platform/model_code.h"
#include "sal/sal.h"

namespace {

constexpr CameraModel kModels[] = {
#define CAMERA_MODEL(code, family, filler, file, resource, traits)                                                     \
    {model_code(code), family, filler, file, resource, 0, 0, nullptr, kNoSensor, traits},
#define SENSOR_MODEL(code, family, filler, file, resource, hw_variant, transport, bind, sensor_type, traits)           \
    {model_code(code), family, filler, file, resource, hw_variant, transport, bind, sensor_type, traits},
#include "catalogue/families.inc"
};

constexpr ModelName kNames[] = {
#define MODEL_NAME(model, variant, text, traits) {model, variant, text, traits},
#define MODEL_TRAITS(model, variant, traits) {model, variant, nullptr, traits},
#include "catalogue/families.inc"
};

constexpr Usb20Serial kUsb20Serials[] = {
#define USB20_SERIAL(model, variants, code) {model, variants, model_code(code)},
#include "catalogue/families.inc"
};

// Its first entry only keeps the array from being empty while no product is like another.
constexpr ProductLike kLikeRows[] = {
    {0, 0},
#define PRODUCT_LIKE(key, like) {key, like},
#include "catalogue/families.inc"
};

constexpr ListedModel kListed[] = {
#define GENTL_MODEL(name, interface_id, mosaic, key) {name, interface_id, mosaic, 1, {key, 0}},
#define GENTL_MODEL_PAIR(name, interface_id, mosaic, key_a, key_b) {name, interface_id, mosaic, 2, {key_a, key_b}},
#include "catalogue/families.inc"
};

constexpr SensorHandlerSet kSensorHandlers[] = {
#define SENSOR_HANDLERS(sensor_type, fill) {sensor_type, fill},
#include "catalogue/families.inc"
};

constexpr CameraCatalogue kCatalogue{
    kModels, kNames, kListed, kj_InitFtbl, kUsb20Serials, std::span(kLikeRows).subspan(1), kSensorHandlers};

// The frames of the kv camera whose timing values a kv-layout snapshot carries.
bool kv_snapshot_lines(const raw::tKvTiming& timing, uint32_t& line_length, uint32_t& lines) {
    for (const CameraModel& m : kModels)
        if (m.family == kFamilyKV && m.filler &&
            kv_timing_frame_lines(m.timing_file, m.resource, timing, line_length, lines))
            return true;
    return false;
}

// Handed to the raw-data loader, below the catalogue, when the library starts.
[[maybe_unused]] const bool kKvSnapshotLinesHandedDown = (raw::set_kv_frame_lines(kv_snapshot_lines), true);

} // namespace

const CameraCatalogue& own_camera_catalogue() {
    return kCatalogue;
}
