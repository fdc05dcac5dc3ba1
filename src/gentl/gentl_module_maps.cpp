// Register maps of the system, interface, device and data-stream ports: selectors kept in the module records,
// fixed numbers, and strings answered through each module's information calls.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "gentl/gentl_ports.h"

namespace gentl {

namespace {

// Decides whether answer_number reports 4 in *size after a read that carried data. With a 16-byte
// buffer, Always changes *size from 16 to 4, while OnQuery leaves 16 in place. Both report 4 when
// data is null.
enum class SizeRule { Always, OnQuery };

// The interfaces a system offers ("IIDC", "UVC", "Custom", "USB3") and the data streams a device offers.
constexpr int32_t kInterfaceCount = 4;
// Makes 0 the one stream selector that DEV_WritePort accepts, since it refuses any value at or
// above this count.
constexpr int32_t kStreamsPerDevice = 1;

// Lengths of the module files' string registers.
constexpr size_t kShortText = 32;
constexpr size_t kIdText = 64;
constexpr size_t kPathText = 512;

// A number register: a null data pointer asks for the size; a buffer too short for 4 bytes gets nothing and is
// refused. OnQuery maps store the size only for that query; the system map stores it on every read.
GC_ERROR answer_number(void* data, size_t* size, uint32_t value, SizeRule rule) {
    // Tested before *size is read, so a size query may arrive with *size holding anything.
    if (!data) {
        *size = 4;
        return GC_ERR_SUCCESS;
    }
    if (*size < 4) return GC_ERR_INVALID_PARAMETER;
    // memcpy puts no alignment demand on the caller's pointer. Only 4 bytes are written, so the
    // rest of a longer buffer keeps its content.
    memcpy(data, &value, sizeof value);
    if (rule == SizeRule::Always) *size = 4;
    return GC_ERR_SUCCESS;
}

// A string register of `length` bytes: a null data pointer gets the bytes the text needs; otherwise the text is
// laid into the caller's bytes by the string-register rule, so that a read that answers success has written them.
GC_ERROR answer_text(void* data, size_t* size, size_t length, const char* text) {
    if (!data) {
        *size = register_text_size(length, text);
        return GC_ERR_SUCCESS;
    }
    // A buffer of zero bytes could not take even a terminator, so it is refused rather than
    // answered with a success that wrote nothing.
    if (*size == 0) return GC_ERR_INVALID_PARAMETER;
    put_register_text(data, *size, length, text);
    return GC_ERR_SUCCESS;
}

// A number written to a register: refused without 4 bytes of data.
GC_ERROR take_number(const void* data, const size_t* size, int32_t* value) {
    // The order matters: *size is read only once data is known to be non-null. On refusal *value
    // keeps what the caller put there, so callers must look at the return code before using it.
    if (!data || *size < 4) return GC_ERR_INVALID_PARAMETER;
    // Only the first 4 bytes count; a longer buffer is accepted and its tail ignored. The bits
    // land in a signed number, so 0xFFFFFFFF arrives as -1 and the selectors' value < 0 tests
    // catch it.
    memcpy(value, data, sizeof *value);
    return GC_ERR_SUCCESS;
}

// The n-th listed device of an interface (the order IFGetDeviceID counts in), or null.
DEV_Record* selected_device(IF_Record* iface) {
    // A local copy, because the loop counts it down; the stored selector must not change on a
    // read.
    int32_t index = iface->device_selector;
    if (index < 0) return nullptr;
    // Null entries are stepped over without using up the index, because the && stops before the
    // decrement. With devices {A, null, B} and selector 1, A lowers the index to 0, the null entry
    // leaves it there, and B is returned.
    for (DEV_Record* device : iface->devices)
        if (device && index-- == 0) return device;
    return nullptr;
}

// Skips null entries exactly as selected_device does. The two must agree, or the largest accepted
// selector would not name the last device: {A, null, B} counts 2, so the maximum is 1 and selects
// B.
uint32_t listed_devices(IF_Record* iface) {
    uint32_t n = 0;
    for (DEV_Record* device : iface->devices)
        if (device) ++n;
    return n;
}

// The largest device selector the interface takes: its last listed device, and 0 while it lists none, so that
// the selector's declared range (0 to DeviceSelectorMax) is never empty.
int32_t device_selector_max(IF_Record* iface) {
    const uint32_t n = listed_devices(iface);
    // The test for zero keeps n - 1 from wrapping around in unsigned arithmetic. An empty list
    // therefore still accepts selector 0, for which selected_device gives null.
    return n ? static_cast<int32_t>(n - 1) : 0;
}

// Answer of a string information call read into a local buffer: empty when the call refused.
template <typename Call> void info_text(char (&text)[512], Call&& call) {
    text[0] = '\0';
    // Offers the call 511 of the 512 bytes, so the last one stays free for the terminator set at
    // the end.
    size_t size = sizeof text - 1;
    INFO_DATATYPE type = 0;
    // A refused call may have left part of a text behind, so it is dropped. The error code goes no
    // further: the caller sees an empty string and answers the register with that.
    if (call(&type, text, &size) != GC_ERR_SUCCESS) text[0] = '\0';
    // Ends the text even if the call filled all the bytes it was offered without terminating them,
    // since the text is later handled as a C string.
    text[sizeof text - 1] = '\0';
}

// The stream's id and announced-buffer count, as its information call answers them.
void stream_id(STREAM_Record* stream, char (&text)[512]) {
    info_text(text, [&](INFO_DATATYPE* t, char* b, size_t* s) { return DSGetInfo(stream, STREAM_INFO_ID, t, b, s); });
}

// The information call delivers 64 bits, which are narrowed to the 4 bytes the register carries. A
// refused call reads as 0, the same as a stream with no announced buffers.
uint32_t stream_announced(STREAM_Record* stream) {
    uint64_t count = 0;
    size_t size = sizeof count;
    INFO_DATATYPE type = 0;
    if (DSGetInfo(stream, STREAM_INFO_NUM_ANNOUNCED, &type, &count, &size) != GC_ERR_SUCCESS) return 0;
    return static_cast<uint32_t>(count);
}

} // namespace

// Turns an interface name into its position in the order IIDC, UVC, Custom, USB3. The match is
// exact and case-sensitive: "UVC" gives 1, but "uvc" matches nothing and gives 0, the same number
// as "IIDC". The text must not be null, since strcmp reads it.
uint32_t getInterfaceType(const char* text) {
    if (!strcmp(text, "IIDC")) return 0;
    if (!strcmp(text, "UVC")) return 1;
    if (!strcmp(text, "Custom")) return 2;
    if (!strcmp(text, "USB3")) return 3;
    return 0;
}

// Only the exact start address of the XML matches; an address inside it falls through to the
// register map. Requiring xml_text to be set also protects serve_xml, which uses port and text
// without checking them. The read functions ask this first, so the XML wins over a register with
// the same number.
bool is_xml_address(const PORT_Record* port, uint64_t address) {
    return port && port->xml_text && address == port->xml_address;
}

// Relies on is_xml_address having returned true for this port. With a null data pointer nothing is
// copied and *size stays as it was passed.
void serve_xml(const PORT_Record* port, void* data, size_t* size) {
    if (!data) return;
    // Takes the smaller of buffer and XML size: with 1000 bytes of XML, a 4096-byte buffer gets
    // 1000 and a 512-byte buffer gets the first 512. The same number is then reported in *size.
    const size_t n = *size < port->xml_size ? *size : port->xml_size;
    // strncpy stops at a null character and fills the remainder up to n with zeros, so all n bytes
    // are written even if the text is shorter than xml_size. It adds no terminator when the text
    // fills n.
    if (n) strncpy(static_cast<char*>(data), port->xml_text, n);
    *size = n;
}

// Handles the XML first, then picks the register by address. Each case sets rc and adds its log
// text, and the line is written once after the switch; the XML branch returns early and so writes
// its own.
GC_ERROR TL_ReadPort(TL_Record* system, uint64_t address, void* data, size_t* size) {
    LogLine line("TL_ReadPort ");
    if (is_xml_address(system->port, address)) {
        line.add("System Module Read Port: Reading XML File\n");
        line.write();
        serve_xml(system->port, data, size);
        return GC_ERR_SUCCESS;
    }
    // Zeroed so that a case which skips its information call, such as an interface selector out of
    // range, answers the empty string.
    char text[512] = {};
    GC_ERROR rc = GC_ERR_SUCCESS;
    // Fills the shared text and rc by reference, which is why the cases can log text right after
    // calling it. If TLGetInfo refuses, the register is answered with an empty string, and rc
    // reflects only how answer_text fared.
    auto tl_text = [&](TL_INFO_CMD command, size_t length) {
        info_text(text, [&](INFO_DATATYPE* t, char* b, size_t* s) { return TLGetInfo(system, command, t, b, s); });
        rc = answer_text(data, size, length, text);
    };
    switch (address) {
    case 0x00: {
        const uint32_t type = getInterfaceType(system->port->tl_type);
        rc = answer_number(data, size, type, SizeRule::Always);
        line.add("System Module Read Port: TL_Type - %i\n", static_cast<int>(type));
        break;
    }
    case 0x01:
        tl_text(TL_INFO_VENDOR, kShortText);
        line.add("System Module Read Port: TL_VendorName - %s\n", text);
        break;
    case 0x02:
        tl_text(TL_INFO_MODEL, kShortText);
        line.add("System Module Read Port: TL_ModelName - %s\n", text);
        break;
    case 0x03:
        tl_text(TL_INFO_ID, kIdText);
        line.add("System Module Read Port: TL_TLID - %s\n", text);
        break;
    case 0x04:
        tl_text(TL_INFO_VERSION, kShortText);
        line.add("System Module Read Port: TL_Version - %s\n", text);
        break;
    case 0x05:
        tl_text(TL_INFO_PATHNAME, kPathText);
        line.add("System Module Read Port: TL_Path - %s\n", text);
        break;
    case 0x06:
        rc = answer_number(data, size, 1, SizeRule::Always);
        line.add("System Module Read Port: TL_GenTLVersionMajor - %i\n", 1);
        break;
    case 0x07:
        rc = answer_number(data, size, 2, SizeRule::Always);
        line.add("System Module Read Port: TL_GenTLVersionMinor - %i\n", 2);
        break;
    case 0x08: // the list update is a command: nothing to read back
        rc = GC_ERR_ERROR;
        line.add("System Module Read Port: TL_InterfaceListUpdate.\n");
        break;
    case 0x09:
        rc = answer_number(data, size, static_cast<uint32_t>(system->interface_selector), SizeRule::Always);
        line.add("System Module Read Port: TL_InterfaceSelector - %i\n", static_cast<int>(system->interface_selector));
        break;
    case 0x0A: {
        // The selector only ever holds an interface's index; any other would name none, the empty id.
        const int32_t selector = system->interface_selector;
        if (selector >= 0 && selector < kInterfaceCount) {
            // TLGetInterfaceID reports no data type, so the lambda leaves its first parameter
            // unnamed and unused; it is there only to fit the way info_text makes its call.
            info_text(text, [&](INFO_DATATYPE*, char* b, size_t* s) {
                return TLGetInterfaceID(system, static_cast<uint32_t>(selector), b, s);
            });
        }
        rc = answer_text(data, size, kIdText, text);
        line.add("System Module Read Port: TL_InterfaceID - %s\n", text);
        break;
    }
    default:
        rc = GC_ERR_ERROR;
        line.add("System Module Read Port: default\n");
        break;
    }
    line.write();
    return rc;
}

GC_ERROR TL_WritePort(TL_Record* system, uint64_t address, const void* data, size_t* size) {
    LogLine line("TL_WritePort ");
    // Indexed directly by address, so the order must follow registers 0x00 to 0x07: a write to
    // 0x05 logs "TL_Path". A new register in that range needs its name at the matching place.
    static const char* const kReadOnly[] = {
        "TL_Type",    "TL_VendorName", "TL_ModelName",         "TL_TLID",
        "TL_Version", "TL_Path",       "TL_GenTLVersionMajor", "TL_GenTLVersionMinor"};
    int32_t value = 0;
    // Starts as an error, so the read-only and unknown addresses below need only add their log
    // text to be refused.
    GC_ERROR rc = GC_ERR_ERROR;
    // A command register: 4 bytes must be supplied, but their value is not looked at, so writing 0
    // triggers the update just as 1 does.
    if (address == 0x08) {
        line.add("System Module Write Port: TL_InterfaceListUpdate.\n");
        line.write();
        // Works as a test because GC_ERR_SUCCESS is 0: any other code is returned before the list
        // is touched.
        if (GC_ERROR taken = take_number(data, size, &value)) return taken;
        // The null pointer means that no changed flag is wanted, and the 0 is the timeout, so the
        // write does not ask for any waiting.
        rc = TLUpdateInterfaceList(system, nullptr, 0);
        if (rc == GC_ERR_SUCCESS) *size = 4;
        return rc;
    }
    if (address == 0x09) {
        rc = take_number(data, size, &value);
        // With four interfaces, 0 to 3 are stored, while -1 and 4 are refused with an index error
        // and the previous selector stays. TL_ReadPort depends on this when it uses the selector
        // as an interface index.
        if (rc == GC_ERR_SUCCESS && (value < 0 || value >= kInterfaceCount)) {
            rc = GC_ERR_INVALID_INDEX;
            line.add("System Module Write Port: TL_InterfaceSelector - %i - Error; no such interface.\n",
                     static_cast<int>(value));
        } else if (rc == GC_ERR_SUCCESS) {
            system->interface_selector = value;
            *size = 4;
            line.add("System Module Write Port: TL_InterfaceSelector - %i\n", static_cast<int>(value));
        } else {
            line.add("System Module Write Port: TL_InterfaceSelector - Error; no value.\n");
        }
    } else if (address <= 0x07)
        line.add("System Module Write Port: %s - Read Only\n", kReadOnly[address]);
    else if (address == 0x0A)
        line.add("System Module Write Port: TL_InterfaceID - Read Only\n");
    else
        line.add("System Module Write Port: default\n");
    line.write();
    return rc;
}

GC_ERROR IF_ReadPort(IF_Record* iface, uint64_t address, void* data, size_t* size) {
    LogLine line("IF_ReadPort ");
    if (is_xml_address(iface->port, address)) {
        line.add("Interface Module Read Port: Reading XML File\n");
        line.write();
        serve_xml(iface->port, data, size);
        return GC_ERR_SUCCESS;
    }
    char text[512] = {};
    GC_ERROR rc = GC_ERR_SUCCESS;
    // Looked up once for the whole call and null when the selector names no listed device, so each
    // case that uses it has to test it first.
    DEV_Record* device = selected_device(iface);
    switch (address) {
    case 0x00:
        info_text(text,
                  [&](INFO_DATATYPE* t, char* b, size_t* s) { return IFGetInfo(iface, INTERFACE_INFO_ID, t, b, s); });
        rc = answer_text(data, size, kIdText, text);
        line.add("Interface Module Read Port: IF_InterfaceID - %s\n", text);
        break;
    case 0x40: {
        // Every listed device carries its interface's id as its type, so with none selected the interface answers.
        const uint32_t type = getInterfaceType(device ? device->tl_type : iface->id);
        rc = answer_number(data, size, type, SizeRule::OnQuery);
        line.add("Interface Module Read Port: IF_InterfaceType - %i\n", static_cast<int>(type));
        break;
    }
    // Unlike the system's update command, which refuses reads, this one answers a constant 1.
    // Reading it does not start an update.
    case 0x44:
        rc = answer_number(data, size, 1, SizeRule::OnQuery);
        line.add("Interface Module Read Port: IF_DeviceUpdateList - %i\n", 1);
        break;
    // Gives the stored number without checking it against the list. If the list shrinks to two
    // devices while the selector is 2, this still reads 2, the maximum reads 1 and the device
    // texts are empty.
    case 0x48:
        rc = answer_number(data, size, static_cast<uint32_t>(iface->device_selector), SizeRule::OnQuery);
        line.add("Interface Module Read Port: IF_DeviceSelector - %i\n", static_cast<int>(iface->device_selector));
        break;
    case 0x4C:
        // No device selected (none listed, or the list got shorter than the selector): the empty id.
        if (device) set_text(text, device->id);
        rc = answer_text(data, size, kIdText, text);
        line.add("Interface Module Read Port: IF_DeviceID - %s\n", text);
        break;
    // Vendor and model share one path; the address picks the information command here and the log
    // text further down. With no device selected, the text stays empty and the read still
    // succeeds.
    case 0x8C:
    case 0xAC: {
        const DEVICE_INFO_CMD command = address == 0x8C ? DEVICE_INFO_VENDOR : DEVICE_INFO_MODEL;
        if (device) {
            char id[kText];
            set_text(id, device->id);
            // IFGetDeviceInfo finds the device by its id rather than by record, so the selected
            // device's id is handed over through the local copy.
            info_text(text, [&](INFO_DATATYPE* t, char* b, size_t* s) {
                return IFGetDeviceInfo(iface, id, command, t, b, s);
            });
        }
        rc = answer_text(data, size, kShortText, text);
        line.add(address == 0x8C ? "Interface Module Read Port: IF_DeviceVendorName - %s\n"
                                 : "Interface Module Read Port: IF_DeviceModelName - %s\n",
                 text);
        break;
    }
    // A fixed answer that does not consult the selected device, so it is the same whether or not
    // one is selected.
    case 0xCC:
        rc = answer_number(data, size, kAccessStatusReadWrite, SizeRule::OnQuery);
        line.add("Interface Module Read Port: IF_DeviceAccessStatus - %i\n", kAccessStatusReadWrite);
        break;
    // Computed from the list on each read, so it follows every list update without being stored:
    // three listed devices give 2, one or none gives 0.
    case 0xD0: {
        const int32_t max = device_selector_max(iface);
        rc = answer_number(data, size, static_cast<uint32_t>(max), SizeRule::OnQuery);
        line.add("Interface Module Read Port: IF_DeviceSelectorMax - %i\n", static_cast<int>(max));
        break;
    }
    default:
        rc = GC_ERR_ERROR;
        line.add("Interface Module Read Port: Wrong Address!!!\n");
        break;
    }
    line.write();
    return rc;
}

GC_ERROR IF_WritePort(IF_Record* iface, uint64_t address, const void* data, size_t* size) {
    LogLine line("IF_WritePort ");
    int32_t value = 0;
    GC_ERROR rc = GC_ERR_ERROR;
    switch (address) {
    case 0x44:
        line.add("Interface Module Write Port: IF_DeviceUpdateList\n");
        line.write();
        if (GC_ERROR taken = take_number(data, size, &value)) return taken;
        // Nothing in this branch adjusts device_selector. A list that comes back shorter is dealt
        // with on the next read, where selected_device returns null.
        rc = IFUpdateDeviceList(iface, nullptr, 0);
        if (rc == GC_ERR_SUCCESS) *size = 4;
        return rc;
    case 0x48:
        // The upper bound is inclusive, unlike the system's: with three listed devices 0, 1 and 2
        // are accepted and 3 is an index error. The bound is taken from the list as it is at this
        // write, so a list update may have to come first.
        rc = take_number(data, size, &value);
        if (rc != GC_ERR_SUCCESS) {
            line.add("Interface Module Write Port: IF_DeviceSelector - Error; no value.\n");
        } else if (value < 0 || value > device_selector_max(iface)) {
            rc = GC_ERR_INVALID_INDEX;
            line.add("Interface Module Write Port: IF_DeviceSelector - %i - Error; no such device.\n",
                     static_cast<int>(value));
        } else {
            iface->device_selector = value;
            *size = 4;
            line.add("Interface Module Write Port: IF_DeviceSelector - %i\n", static_cast<int>(value));
        }
        break;
    case 0x00:
        line.add("Interface Module Write Port: IF_InterfaceID - Read Only\n");
        break;
    case 0x40:
        line.add("Interface Module Write Port: IF_InterfaceType - Read Only\n");
        break;
    case 0x4C:
        line.add("Interface Module Write Port: IF_DeviceID - Read Only\n");
        break;
    case 0x8C:
        line.add("Interface Module Write Port: IF_DeviceVendorName - Read Only\n");
        break;
    case 0xAC:
        line.add("Interface Module Write Port: IF_DeviceModelName - Read Only\n");
        break;
    case 0xCC:
        line.add("Interface Module Write Port: IF_DeviceAccessStatus - Read Only\n");
        break;
    default: // 0xD0 too: the selector's maximum follows the list
        line.add("Interface Module Write Port: Wrong Address!!!\n");
        break;
    }
    line.write();
    return rc;
}

GC_ERROR DEV_ReadPort(DEV_Record* device, uint64_t address, void* data, size_t* size) {
    LogLine line("DEV_ReadPort ");
    if (is_xml_address(device->port, address)) {
        line.add("Device Module Read Port: Reading XML File\n");
        line.write();
        serve_xml(device->port, data, size);
        return GC_ERR_SUCCESS;
    }
    // This table and kLengths run in parallel and are both indexed by address, so an entry added
    // to one needs its partner in the other.
    static const char* const kNames[] = {"DEV_DeviceID", "DEV_DeviceVendorName", "DEV_DeviceModelName",
                                         "DEV_DeviceType"};
    static const size_t kLengths[] = {kIdText, kShortText, kShortText, kIdText};
    char text[512] = {};
    // Starts as an error, unlike in the other read functions, because an address above 0x05
    // matches no branch and leaves with this value.
    GC_ERROR rc = GC_ERR_ERROR;
    if (address <= 0x03) {
        // The register numbers double as information commands: 0 to 3 are id, vendor, model and
        // type in the GenTL enumeration. Renumbering these registers would ask for the wrong item,
        // so the cast ties both orders together.
        const auto command = static_cast<DEVICE_INFO_CMD>(address);
        info_text(text, [&](INFO_DATATYPE* t, char* b, size_t* s) { return DevGetInfo(device, command, t, b, s); });
        rc = answer_text(data, size, kLengths[address], text);
        if (address != 0x03) line.add("Device Module Read Port: %s - %s\n", kNames[address], text);
    } else if (address == 0x04) {
        // device_port_register holds the stream selector: DEV_WritePort stores it at this same
        // address, and the stream id register below uses it as an index.
        rc = answer_number(data, size, static_cast<uint32_t>(device->device_port_register), SizeRule::OnQuery);
        line.add("Device Module Read Port: DEV_StreamSelector - %i\n", static_cast<int>(device->device_port_register));
    } else if (address == 0x05) {
        // A device that is not open offers no stream yet: the empty id.
        const int32_t selector = device->device_port_register;
        // Only selector 0 passes. When DevGetDataStreamID refuses, info_text leaves an empty
        // string, so the read succeeds with an empty id instead of passing on the error.
        if (selector >= 0 && selector < kStreamsPerDevice) {
            info_text(text, [&](INFO_DATATYPE*, char* b, size_t* s) {
                return DevGetDataStreamID(device, static_cast<uint32_t>(selector), b, s);
            });
        }
        rc = answer_text(data, size, kIdText, text);
        line.add("Device Module Read Port: DEV_StreamID - %s\n", text);
    }
    line.write();
    return rc;
}

// Only the stream selector at 0x04 can be written. For any other address rc keeps its initial
// error, and neither the device nor *size is changed.
GC_ERROR DEV_WritePort(DEV_Record* device, uint64_t address, const void* data, size_t* size) {
    LogLine line("DEV_WritePort ");
    GC_ERROR rc = GC_ERR_ERROR;
    if (address == 0x04) {
        int32_t value = 0;
        rc = take_number(data, size, &value);
        if (rc != GC_ERR_SUCCESS) {
            line.add("Device Module Write Port: DEV_StreamSelector - Error; no value.\n");
        } else if (value < 0 || value >= kStreamsPerDevice) {
            // A value that arrived intact but names no stream gets an index error, while missing
            // or short data keeps the parameter error from take_number. In both cases the old
            // selector stays.
            rc = GC_ERR_INVALID_INDEX;
            line.add("Device Module Write Port: DEV_StreamSelector - %i - Error; no such stream.\n",
                     static_cast<int>(value));
        } else {
            device->device_port_register = value;
            *size = 4;
            line.add("Device Module Write Port: DEV_StreamSelector - %i\n", static_cast<int>(value));
        }
    }
    line.write();
    return rc;
}

GC_ERROR STREAM_ReadPort(STREAM_Record* stream, uint64_t address, void* data, size_t* size) {
    LogLine line("STREAM_ReadPort ");
    if (is_xml_address(stream->port, address)) {
        line.add("Stream Module Read Port: Reading XML File\n");
        line.write();
        serve_xml(stream->port, data, size);
        return GC_ERR_SUCCESS;
    }
    char text[512] = {};
    GC_ERROR rc = GC_ERR_SUCCESS;
    switch (address) {
    case 0x00:
        stream_id(stream, text);
        rc = answer_text(data, size, kIdText, text);
        line.add("Stream Module Read Port: STREAM_StreamID - %s\n", text);
        break;
    case 0x01:
        // The count is fetched anew on each read, even for a size query, so it follows buffers
        // being announced and revoked.
        rc = answer_number(data, size, stream_announced(stream), SizeRule::OnQuery);
        line.add("Stream Module Read Port: STREAM_AnnouncedBufferCount\n");
        break;
    // This register and the next answer constants, 0 and 1, without consulting the stream.
    case 0x02:
        rc = answer_number(data, size, 0, SizeRule::OnQuery);
        line.add("Stream Module Read Port: STREAM_AcqModeSelector\n");
        break;
    case 0x03:
        rc = answer_number(data, size, 1, SizeRule::OnQuery);
        line.add("Stream Module Read Port: STREAM_AnnouncedBufferMinimum\n");
        break;
    case 0x04: {
        const uint32_t type = getInterfaceType(stream->tl_type);
        rc = answer_number(data, size, type, SizeRule::OnQuery);
        line.add("Stream Module Read Port: STREAM_StreamType - %i\n", static_cast<int>(type));
        break;
    }
    // An unknown address is refused with data and *size left as they were.
    default:
        rc = GC_ERR_ERROR;
        line.add("\n");
        break;
    }
    line.write();
    return rc;
}

// The parameters are unnamed because none is used: the answer is the same error for any stream,
// address or data, and *size is not changed.
GC_ERROR STREAM_WritePort(STREAM_Record*, uint64_t, const void*, size_t*) {
    // Every stream register is read-only.
    LogLine("STREAM_WritePort \n").write();
    return GC_ERR_ERROR;
}

} // namespace gentl
