// The USB 2.0 and USB 3.0 transports as the core sees them: listing, open, per-context entries and the
// last close.
#include "transport/transport.h"
#include "transport/usb20.h"
#include "transport/usb30.h"
#include "transport/usb_common.h"

namespace {

// Fills one constant dispatch table per USB generation, so the core reaches either family through
// the same set of function pointers. The two open wrappers give the device-opening calls the void*
// signature that both tables share. A null entry marks an operation the transport does not supply:
// neither opens by name, USB 2.0 has no user id call and USB 3.0 no hardware variant call, so
// these pointers must be tested before a call.
void* open_usb20(uint16_t id) {
    return OpenDeviceUSB20(id);
}

void* open_usb30(uint16_t id) {
    return OpenDeviceUSB30(id);
}

} // namespace

// Listing needs no earlier open and no usbmutex: GetDeviceListUSB20 and its USB 3.0 counterpart
// end in GetDeviceList, which works in a private libusb context.
const Transport kUsb20Transport{.list_kind = 2,
                                .simulated = false,
                                .first_open_pass = true,
                                .list = GetDeviceListUSB20,
                                .open = open_usb20,
                                .open_named = nullptr,
                                .fill_table = usb20_fill_table,
                                .resource_mutex = usb20_resource_mutex,
                                .instance_path = usb20_instance_path,
                                .last_close = usb20_last_close,
                                .user_id = nullptr,
                                .hardware_variant = usb20_hardware_variant};
const Transport kUsb30Transport{.list_kind = 5,
                                .simulated = false,
                                .first_open_pass = false,
                                .list = GetDeviceListUSB30,
                                .open = open_usb30,
                                .open_named = nullptr,
                                .fill_table = usb30_fill_table,
                                .resource_mutex = usb30_resource_mutex,
                                .instance_path = usb30_instance_path,
                                .last_close = usb30_last_close,
                                .user_id = GetDeviceUserIdUSB30,
                                .hardware_variant = nullptr};
