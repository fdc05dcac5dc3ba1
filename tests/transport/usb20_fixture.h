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

using Opened = usbtest::OpenedDevice<tUSB20CTX, OpenDeviceUSB20, DUSB20_InitFtbl, kInterfaceUSB20>;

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
