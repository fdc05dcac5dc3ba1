// The table of transports that the core reaches cameras through, one per
// interface kind.
#include "transport/transport.h"

#include <atomic>

#include "core/device.h"

namespace {

// Holds one replaceable table pointer per interface kind, starting at the built-in one. Lookup and
// replacement share slot_for, where an unknown kind means USB 2.0.
std::atomic<const Transport*> g_usb20{&kUsb20Transport};
std::atomic<const Transport*> g_usb30{&kUsb30Transport};
std::atomic<const Transport*> g_virtual{&kVirtualTransport};

struct Slot {
    std::atomic<const Transport*>& current;
    const Transport& builtin;
};

Slot slot_for(uint8_t interface_kind) {
    if (interface_kind == kInterfaceUSB30) return {g_usb30, kUsb30Transport};
    if (interface_kind == kInterfaceVirtual) return {g_virtual, kVirtualTransport};
    return {g_usb20, kUsb20Transport};
}

} // namespace

const Transport& transport_for(uint8_t interface_kind) {
    return *slot_for(interface_kind).current.load();
}

// Only the pointer is stored, so the table must outlive its use; references handed out earlier
// keep naming the old table.
void set_transport(uint8_t interface_kind, const Transport* transport) {
    const Slot s = slot_for(interface_kind);
    s.current = transport ? transport : &s.builtin;
}
