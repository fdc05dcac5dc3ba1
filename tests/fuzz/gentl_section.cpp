// Fuzz target: a device description blob and a camera's model name through DevGetPort. The first byte is the
// name's length, the name follows, the rest is the blob. A section that is found lies inside the blob and starts
// right after the camera's marker; one that is not found leaves no port.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_target.h"
#include "fuzz/gentl_fuzz_tree.h"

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
    const std::string marker = std::string("<!--Camera model ") + static_cast<gentl::DEV_Record*>(dev)->model + "-->";
    if (rc != GC_ERR_SUCCESS) {
        if (port) abort();
        return 0;
    }
    const auto* record = static_cast<const gentl::PORT_Record*>(port);
    const char* begin = resource.blob();
    const char* start = record->xml_text;
    if (start < begin + marker.size() || start > begin + resource.size()) abort();
    if (record->xml_size > static_cast<size_t>(begin + resource.size() - start)) abort();
    if (marker.compare(0, marker.size(), start - marker.size(), marker.size()) != 0) abort();
    PORT_HANDLE again = nullptr;
    if (DevGetPort(dev, &again) != GC_ERR_SUCCESS || again != port) abort();
    return 0;
}

TQ_FUZZ_EXPORT(fuzz_gentl_section)
