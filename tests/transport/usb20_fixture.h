// Fixture for tests of the USB 2.0 transport against the simulated camera (on the shared USB
// simulator fixture), a transport context opened the way enumeration opens one, and timing texts.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/device.h"
#include "sim/models/usb20_camera.h"
#include "tm_images/stand_in_image.h"
#include "tqcam/kv.h"
#include "transport/usb20.h"
#include "usb_sim_fixture.h"

namespace usb20test {

using tqsim::Usb20Camera;
using tqsim::Usb20CameraConfig;
using tqsim::Wire;
using tqsim::WireEntry;

using usbtest::g_virtual_us;
using usbtest::kVirtualClock;
using usbtest::SetupOf;
using usbtest::vendor_requests;
using usbtest::virtual_ms;

// A transport context opened the way enumeration opens one, with a handle around it that is not
// bound to a camera context.
struct Opened {
    explicit Opened(uint16_t id) {
        void* ctx = OpenDeviceUSB20(id);
        if (ctx == no_transport()) return;
        h = static_cast<_DEVICE*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(_DEVICE)));
        h->transport = ctx;
        h->marker = kDeviceMarker;
        h->interface_kind = kInterfaceUSB20;
        h->resource_mutex = static_cast<tUSB20CTX*>(ctx)->lock;
        DUSB20_InitFtbl(h);
        device_register(h);
    }
    ~Opened() {
        if (!h) return;
        device_unregister(h);
        h->ftbl.CloseDevice(h->transport);
        free(h);
    }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    explicit operator bool() const { return h != nullptr; }
    tUSB20CTX* ctx() const { return static_cast<tUSB20CTX*>(h->transport); }
    _DEVICE* h = nullptr;
};

// The embedded timing text of a resource id.
inline std::string embedded_text(int id) {
    HMODULE module = nullptr;
    GetModuleHandleEx(0, nullptr, &module);
    return std::string(static_cast<const char*>(LoadResource(module, id)), SizeofResource(module, id));
}

// A decoded image section of a text.
inline std::vector<uint8_t> section_image(const std::string& text, const char* marker) {
    ImageSection s{};
    if (find_image_section(text.data(), text.size(), marker, &s) != 0) return {};
    std::vector<uint8_t> image(s.stored_length + 1);
    if (decode_image_section(s, image.data(), image.size()) != 0) return {};
    image.resize(s.decoded_length);
    return image;
}

class Usb20Test : public usbtest::UsbSimTest {};

} // namespace usb20test
