// Fuzz target: a device description blob and a camera's model name through DevGetPort. The first byte is the
// name's length, the name follows, the rest is the blob. A section that is found lies inside the blob and starts
// right after the first marker of the camera's model, or, when the blob has none, after the first marker of the
// product the camera catalogue gives its serial number (the producer's fallback); one that is not found leaves no
// port, and then neither marker is in the blob.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/catalogue.h"
#include "core/identify.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/gentl_fuzz_tree.h"

namespace {

// Where the marker of a model first stands in the blob, as the producer searches it: a marker longer than its
// text field is never searched.
const char* first_marker(const char* blob, size_t size, const std::string& marker) {
    if (marker.size() >= gentl::kText) return nullptr;
    return static_cast<const char*>(memmem(blob, size, marker.data(), marker.size()));
}

std::string marker_of(const char* model) {
    return std::string("<!--Camera model ") + model + "-->";
}

} // namespace

int fuzz_gentl_section(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t name_length = std::min<size_t>(data[0], size - 1);
    const std::string name(reinterpret_cast<const char*>(data + 1), name_length);
    const uint8_t* blob = data + 1 + name_length;
    const size_t blob_size = size - 1 - name_length;

    gentl_fuzz::Quiet quiet;
    gentl_fuzz::ExactResource resource(gentl::kResourceDeviceDescription, blob, blob_size);
    gentl_test::FakeCamera camera;
    camera.serial = 0xABC20050;
    camera.device_name = name;
    gentl_test::FakeBackend::instance().add_camera(camera);
    TL_HANDLE tl = nullptr;
    IF_HANDLE iface = nullptr;
    DEV_HANDLE dev = gentl_fuzz::open_device(&tl, &iface, camera.serial);
    if (!dev) abort();
    PORT_HANDLE port = nullptr;
    const GC_ERROR rc = DevGetPort(dev, &port);

    const char* begin = resource.blob();
    std::string marker = marker_of(static_cast<gentl::DEV_Record*>(dev)->model);
    const char* hit = first_marker(begin, resource.size(), marker);
    if (!hit) {
        marker = marker_of(model_name_of(serial_like(camera.serial)));
        hit = first_marker(begin, resource.size(), marker);
    }
    if (rc != GC_ERR_SUCCESS) {
        if (port || hit) abort();
        return 0;
    }
    const auto* record = static_cast<const gentl::PORT_Record*>(port);
    const char* start = record->xml_text;
    if (!hit || start != hit + marker.size()) abort();
    if (record->xml_size > static_cast<size_t>(begin + resource.size() - start)) abort();
    PORT_HANDLE again = nullptr;
    if (DevGetPort(dev, &again) != GC_ERR_SUCCESS || again != port) abort();
    return 0;
}

TQ_FUZZ_EXPORT(fuzz_gentl_section)
