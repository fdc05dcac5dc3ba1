// USB transports as enumeration sees them: the USB 2.0 and USB 3.0 transports' listing, open and
// per-context entries.
#include "transport/transport.h"
#include "transport/usb20.h"
#include "transport/usb30.h"
#include "transport/usb_common.h"

namespace {

void* open_usb20(uint16_t id) {
    return OpenDeviceUSB20(id);
}

void* open_usb30(uint16_t id) {
    return OpenDeviceUSB30(id);
}

} // namespace

const UsbTransport kUsb20Transport{GetDeviceListUSB20,  open_usb20,         usb20_fill_table, usb20_resource_mutex,
                                   usb20_instance_path, usb20_sensor_table, nullptr,          usb20_hardware_variant};
const UsbTransport kUsb30Transport{GetDeviceListUSB30,  open_usb30,         usb30_fill_table,     usb30_resource_mutex,
                                   usb30_instance_path, usb30_sensor_table, GetDeviceUserIdUSB30, nullptr};
