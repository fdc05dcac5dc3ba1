// The camera catalogue: every model code with its family driver, timing text, sensor binding and traits, and
// every product name a serial number carries with what the serial tells about the camera. The family folders give the
// rows; one composition point above them joins them (catalogue/catalogue.cpp); core, the tq interface and the GenTL
// producer read them here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct _DEVICE;
struct _CAMERA;
struct SAL_Handlers;

// Fills the family function table of a camera over its base family's entries.
using FamilyFiller = int (*)(_DEVICE* h, _CAMERA* camera);
// Binds the sensor driver of a USB camera's handle.
using SensorBinder = void (*)(_DEVICE* h, uint32_t sensor_type);
// Fills a sensor type's handlers into this process's handler slots of the sensor layer.
using SensorHandlerFiller = void (*)(SAL_Handlers* handlers);

// One row of a model code. A code may have several rows that the USB 2.0 hardware variant tells apart.
struct CameraModel {
    uint32_t code;           // four characters, the first in the lowest byte
    int32_t family;          // model family number
    FamilyFiller filler;     // null: no driver serves the model
    const char* timing_file; // in the Resources folder; null: the embedded text only
    int resource;            // embedded timing text; 0: none
    uint32_t hw_variant;     // the USB 2.0 hardware variant the row needs; 0: any
    uint8_t transport;       // the interface kind whose open binds `bind`; 0: none
    SensorBinder bind;       // the sensor driver's binder; null: none
    uint32_t sensor_type;    // given to `bind`; kNoSensor without one
    uint32_t traits;         // what core does differently for the model (kBadPixelsOnModeZero, ...)
};

constexpr uint32_t kNoSensor = UINT32_MAX;

// Traits of a model.
constexpr uint32_t kBadPixelsOnModeZero = 1u << 0;     // bad-pixel list positions refer to mode record 0, not 1
constexpr uint32_t kShadingKeepsDarkColumns = 1u << 1; // live shading leaves each half line's dark columns
constexpr uint32_t kFirstLineLater = 1u << 2;          // the first usable sensor line comes one line late
constexpr uint32_t kTenBitOutput = 1u << 3;            // a kb camera's output bit depth defaults to 10, not 12
constexpr uint32_t kTwelveBitSensor = 1u << 4;         // a kh camera's sensor gives 12 bits, not 10
constexpr uint32_t kCoolerTuning = 1u << 5;            // the cooler tuning file "<code>.tng" applies
constexpr uint32_t kUsb20Fallback = 1u << 6;           // a USB 2.0 camera of an early board whose serial names no code
// Whether the model of a code has a trait (a code without rows has none).
bool model_has(uint32_t code, uint32_t trait);

// A model-name row, keyed by the model number (low byte) and variant (bits 16 to 19) of a serial number, with
// what a serial of that key tells about the camera.
struct ModelName {
    uint32_t model;
    int variant;      // kAnyVariant: every variant the number has no row of its own for
    const char* name; // null: the key has traits but no name ("UNKNOWN DEVICE")
    uint32_t traits;  // kColourCamera, kCooledCamera
};

constexpr int kAnyVariant = -1;

// Traits of a serial number's key.
constexpr uint32_t kColourCamera = 1u << 0;
constexpr uint32_t kCooledCamera = 1u << 1;

// The key of a serial number: its model number and variant.
constexpr uint32_t kSerialKeyMask = 0x000F00FF;
constexpr uint32_t serial_key(uint32_t model, uint32_t variant) {
    return model | variant << 16;
}

// A product that takes the per-product tables of another: the tq interface's downsampling table, bandwidth
// minimum and automatic-exposure start, and its description section in the GenTL device description file.
struct ProductLike {
    uint32_t key;  // serial_key of the product
    uint32_t like; // serial_key of the product whose tables it takes
};

// The model code a USB 2.0 camera stands for by its serial number (its EEPROM holds no code): the serial's model
// number (or kAnyModel: every number without rows of its own) and a set of its variants.
struct Usb20Serial {
    uint32_t model;
    uint16_t variants; // bit v: variant v
    uint32_t code;
};

constexpr uint32_t kAnyModel = UINT32_MAX;

// A set of serial-number variants as the bits of a Usb20Serial row.
template <typename... V> constexpr uint16_t variant_set(V... variants) {
    return static_cast<uint16_t>(((1u << variants) | ...));
}

// How the GenTL producer lists a camera: its listed name, interface id, colour-filter code (1 mono, 2 RG,
// 3 BG, 4 GR, 5 GB) and the keys (serial number AND 0x000F00FF) that the row answers.
struct ListedModel {
    const char* name;
    const char* interface_id;
    uint32_t mosaic;
    uint32_t key_count;
    uint32_t keys[2];
};

// The handler set of a sensor layer's sensor type whose driver sits above the layer (the kg CCD timing code).
struct SensorHandlerSet {
    uint32_t sensor_type;
    SensorHandlerFiller fill;
};

struct CameraCatalogue {
    std::span<const CameraModel> models;
    std::span<const ModelName> names;
    std::span<const ListedModel> listed;
    // Overlays the test-pattern source on a virtual camera's filled table.
    FamilyFiller test_pattern;
    std::span<const Usb20Serial> usb20_serials;
    std::span<const ProductLike> likes;
    std::span<const SensorHandlerSet> sensor_handlers{};
};

// The catalogue in use.
const CameraCatalogue& camera_catalogue();
// The families' own catalogue, joined above them.
const CameraCatalogue& own_camera_catalogue();
// Test seam: the catalogue read from now on (kept by the caller while in use); nullptr restores the own one.
void set_camera_catalogue(const CameraCatalogue* catalogue);

// The row of a model code for a handle: of several rows, the one whose USB 2.0 hardware variant is the
// handle's. Null when none fits; *known tells whether the code has rows at all.
const CameraModel* catalogue_model(_DEVICE* h, uint32_t code, bool* known);
// The first row of a model code, or null.
const CameraModel* catalogue_model(uint32_t code);
// The row that binds a sensor for a model code on an interface kind, or null.
const CameraModel* catalogue_sensor(uint32_t code, uint8_t transport);
// The model code of a USB 2.0 camera's serial number, or 0 when no row names one.
uint32_t catalogue_usb20_model(uint32_t serial);
// The model code of a USB 2.0 camera of an early board whose serial names none, or 0.
uint32_t catalogue_usb20_fallback();
// The name row of a serial number (an exact variant row before the row for every other variant), or null.
const ModelName* catalogue_name(uint32_t serial);
// The serial number whose per-product tables a camera takes: its own, or with the key of the product it is like.
uint32_t serial_like(uint32_t serial);
// The filler of a sensor type's handler set given from above the sensor layer, or null.
SensorHandlerFiller catalogue_sensor_handlers(uint32_t sensor_type);
