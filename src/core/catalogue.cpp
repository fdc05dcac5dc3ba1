// Reading the camera catalogue: the catalogue in use (the families' own, or a test's), and its lookups by model
// code and by serial number.
#include "core/catalogue.h"

#include <atomic>

#include "core/device.h"
#include "core/identify.h"
#include "transport/transport.h"

namespace {

// Looks up camera models, sensor handlers, serial rows and names by scanning the tables of the
// catalogue in use. Each lookup fetches it through camera_catalogue(), which falls back to the
// built-in one while this pointer is null. The scans are linear, so row order decides between rows
// that match equally. A miss shows only in the return value: null, false, 0 or the unchanged
// serial.
std::atomic<const CameraCatalogue*> g_catalogue{nullptr};

uint32_t usb20_variant(_DEVICE* h) {
    const Transport& t = transport_for(h->interface_kind);
    return t.hardware_variant ? t.hardware_variant(h->transport) : 0;
}

} // namespace

const CameraCatalogue& camera_catalogue() {
    const CameraCatalogue* c = g_catalogue.load();
    return c ? *c : own_camera_catalogue();
}

// Only the pointer is stored, so the catalogue must outlive its use; null restores the built-in
// one.
void set_camera_catalogue(const CameraCatalogue* catalogue) {
    g_catalogue = catalogue;
}

// A row with hw_variant 0 fits any hardware and ends the scan, so specific rows must precede it.
// Null with `*known` true means the code exists, but not for this hardware variant.
const CameraModel* catalogue_model(_DEVICE* h, uint32_t code, bool* known) {
    *known = false;
    for (const CameraModel& row : camera_catalogue().models) {
        if (row.code != code) continue;
        *known = true;
        if (row.hw_variant != 0 && row.hw_variant != usb20_variant(h)) continue;
        return &row;
    }
    return nullptr;
}

const CameraModel* catalogue_model(uint32_t code) {
    for (const CameraModel& row : camera_catalogue().models)
        if (row.code == code) return &row;
    return nullptr;
}

const CameraModel* catalogue_sensor(uint32_t code, uint8_t transport) {
    for (const CameraModel& row : camera_catalogue().models)
        if (row.code == code && row.transport == transport && row.bind) return &row;
    return nullptr;
}

SensorHandlerFiller catalogue_sensor_handlers(uint32_t sensor_type) {
    for (const SensorHandlerSet& set : camera_catalogue().sensor_handlers)
        if (set.sensor_type == sensor_type) return set.fill;
    return nullptr;
}

bool model_has(uint32_t code, uint32_t trait) {
    const CameraModel* row = catalogue_model(code);
    return row && (row->traits & trait) != 0;
}

uint32_t catalogue_usb20_model(uint32_t serial) {
    const std::span<const Usb20Serial> rows = camera_catalogue().usb20_serials;
    // A model number with rows of its own is read by them alone.
    uint32_t model = kAnyModel;
    for (const Usb20Serial& row : rows)
        if (row.model == serial_model(serial)) model = row.model;
    // Bit n of `variants` admits variant n: for variant 2, a mask of 4 gives 4 >> 2 & 1 = 1, a
    // match. If the model has its own rows but none admits the variant, the result is 0, without
    // trying the kAnyModel rows.
    for (const Usb20Serial& row : rows)
        if (row.model == model && (row.variants >> serial_variant(serial) & 1u) != 0) return row.code;
    return 0;
}

uint32_t catalogue_usb20_fallback() {
    for (const CameraModel& row : camera_catalogue().models)
        if ((row.traits & kUsb20Fallback) != 0) return row.code;
    return 0;
}

const ModelName* catalogue_name(uint32_t serial) {
    const uint32_t model = serial_model(serial);
    const int variant = static_cast<int>(serial_variant(serial));
    const ModelName* every = nullptr;
    for (const ModelName& row : camera_catalogue().names) {
        if (row.model != model) continue;
        if (row.variant == variant) return &row;
        // Kept only as a candidate, because an exact variant may still follow.
        if (row.variant == kAnyVariant) every = &row;
    }
    return every;
}

uint32_t serial_like(uint32_t serial) {
    // Only the key bits are replaced; the serial's other bits carry over.
    for (const ProductLike& row : camera_catalogue().likes)
        if (row.key == (serial & kSerialKeyMask)) return (serial & ~kSerialKeyMask) | row.like;
    return serial;
}
