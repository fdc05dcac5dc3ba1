// USB transports as enumeration sees them: attached cameras are listed; the opens come with the
// USB 2.0 and USB 3.0 transport code and until then open nothing.
#include "transport/transport.h"
#include "transport/usb_common.h"

namespace {

void* open_none(uint16_t) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(-1));
}

} // namespace

const UsbTransport kUsb20Transport{GetDeviceListUSB20, open_none, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const UsbTransport kUsb30Transport{GetDeviceListUSB30, open_none, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
