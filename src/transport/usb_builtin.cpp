// USB transports as enumeration sees them until device listing and the opens are in place: no
// camera is listed.
#include "transport/transport.h"

namespace {

uint32_t list_none(uint16_t*, uint32_t) {
    return 0;
}
void* open_none(uint16_t) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(-1));
}

} // namespace

const UsbTransport kUsb20Transport{list_none, open_none, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const UsbTransport kUsb30Transport{list_none, open_none, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
