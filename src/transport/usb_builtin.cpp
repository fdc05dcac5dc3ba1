// USB transports as enumeration sees them: attached cameras are listed and opened through the
// USB 2.0 transport; the USB 3.0 open comes with that transport and until then opens nothing.
#include "transport/transport.h"
#include "transport/usb20.h"
#include "transport/usb_common.h"

namespace {

void* open_none(uint16_t) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(-1));
}

void* open_usb20(uint16_t id) {
    return OpenDeviceUSB20(id);
}

} // namespace

const UsbTransport kUsb20Transport{GetDeviceListUSB20,  open_usb20,         usb20_fill_table, usb20_resource_mutex,
                                   usb20_instance_path, usb20_sensor_table, nullptr,          usb20_hardware_variant};
const UsbTransport kUsb30Transport{GetDeviceListUSB30, open_none, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
