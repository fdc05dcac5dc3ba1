// The camera catalogue's composition: the rows of every family folder joined into one catalogue, with the
// family table fillers, the sensor binders, the sensor layer's handler sets and the test-pattern overlay they
// name, and the kv cameras' timing and the other families' modes the raw-data loader checks snapshots against.
#include "core/catalogue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ccd/families.h"
#include "ccd/kb.h"
#include "ccd/kv.h"
#include "ccd2/families.h"
#include "ccd2/nb.h"
#include "cmos/families.h"
#include "cmos/kf_sensor.h"
#include "core/camera.h"
#include "core/device.h"
#include "core/timing_text.h"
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

// The modes of one timing text, read again only when the text changes: every kb-layout snapshot load asks.
struct TextModes {
    std::string text;
    std::vector<KBMODE> modes;
};
std::mutex g_modes_mutex;
std::map<std::pair<std::string, int>, TextModes> g_text_modes; // by timing file name and resource

// The records a camera of this text can be set to: its modes and their companions, which follow them. Records the
// text does not name stay empty.
std::vector<KBMODE> text_modes(const CameraModel& m, const char* text) {
    const auto camera = std::make_unique<_CAMERA>();
    // The nb timing writes its texts in a syntax of its own; every other family of the kb layout in the kb one.
    int rc = KV_SUCCESS;
    if (m.filler == nb_InitFtbl) {
        nb_InitCCDparams(nullptr, camera.get());
        rc = nb_ParseCCDparams(nullptr, camera.get(), text);
        if (rc == KV_SUCCESS) rc = nb_CheckCCDparams(nullptr, camera.get());
    } else {
        rc = kb_ParseModes(camera.get(), text);
    }
    if (rc != KV_SUCCESS) return {};
    const int records = std::min(2 * camera->ModeCnt, kModeRecords);
    std::vector<KBMODE> modes;
    for (int i = 0; i < records; ++i)
        if (camera->modes[i].dwCx != 0 && camera->modes[i].dwCy != 0) modes.push_back(camera->modes[i]);
    return modes;
}

// The modes of the models of a kb-layout family whose timing text the library finds, for the raw-data loader.
bool kb_snapshot_modes(int32_t family, raw::KbModeVisit visit, const void* context) {
    std::vector<std::pair<std::string, int>> seen;
    for (const CameraModel& m : kModels) {
        if (m.family != family || !m.filler) continue;
        std::pair<std::string, int> key{m.timing_file ? m.timing_file : "", m.resource};
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        char* text = nullptr;
        size_t length = 0;
        if (look_up_timing_text(m.timing_file, m.resource, &text, &length) != KV_SUCCESS) continue;
        std::lock_guard hold(g_modes_mutex);
        TextModes& t = g_text_modes[key];
        if (t.text.size() != length || std::memcmp(t.text.data(), text, length) != 0) {
            t.text.assign(text, length);
            t.modes = text_modes(m, text);
        }
        free(text);
        for (const KBMODE& mode : t.modes)
            if (visit(mode, context)) return true;
    }
    return false;
}

// Handed to the raw-data loader, below the catalogue, when the library starts.
[[maybe_unused]] const bool kKvSnapshotLinesHandedDown = (raw::set_kv_frame_lines(kv_snapshot_lines), true);
[[maybe_unused]] const bool kKbSnapshotModesHandedDown = (raw::set_kb_family_modes(kb_snapshot_modes), true);

} // namespace

const CameraCatalogue& own_camera_catalogue() {
    return kCatalogue;
}
