// The table of USB transports that enumeration uses.
#include "transport/transport.h"

#include <atomic>

#include "core/device.h"

namespace {

std::atomic<const UsbTransport*> g_usb20{&kUsb20Transport};
std::atomic<const UsbTransport*> g_usb30{&kUsb30Transport};

} // namespace

const UsbTransport& usb_transport(uint8_t interface_kind) {
    return *(interface_kind == kInterfaceUSB30 ? g_usb30 : g_usb20).load();
}

void set_usb_transport(uint8_t interface_kind, const UsbTransport* transport) {
    if (interface_kind == kInterfaceUSB30)
        g_usb30 = transport ? transport : &kUsb30Transport;
    else
        g_usb20 = transport ? transport : &kUsb20Transport;
}
