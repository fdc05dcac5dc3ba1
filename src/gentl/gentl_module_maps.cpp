// Register maps of the system, interface, device and data-stream ports: selectors kept in the module records,
// fixed numbers, and strings answered through each module's information calls.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "gentl/gentl_ports.h"

namespace gentl {

namespace {

enum class SizeRule { Always, OnQuery };

// A number register: a null data pointer asks for the size. A buffer too short for 4 bytes gets nothing.
// OnQuery maps store the size only for that query; the system map stores it on every read.
bool put_number(void* data, size_t* size, uint32_t value, SizeRule rule) {
    if (!data) {
        *size = 4;
        return false;
    }
    if (*size < 4) return false;
    memcpy(data, &value, sizeof value);
    if (rule == SizeRule::Always) *size = 4;
    return true;
}

// A number written to a register: nothing without 4 bytes of data.
bool take_number(const void* data, const size_t* size, int32_t* value) {
    if (!data || *size < 4) return false;
    memcpy(value, data, sizeof *value);
    return true;
}

// A string register answered by an information call into `text`: a null data pointer gets the needed size;
// an answer longer than the caller's room is cut to it and terminated, rather than left as the caller's bytes.
void put_string(void* data, size_t* size, const char* text) {
    const size_t needed = strlen(text) + 1;
    if (!data) {
        *size = needed;
        return;
    }
    if (*size == 0) return;
    const size_t room = *size;
    strncpy(static_cast<char*>(data), text, room);
    static_cast<char*>(data)[room - 1] = '\0';
}

// The n-th listed device of an interface (the order IFGetDeviceID counts in), or null.
DEV_Record* selected_device(IF_Record* iface) {
    int32_t index = iface->device_selector;
    if (index < 0) return nullptr;
    for (DEV_Record* device : iface->devices)
        if (device && index-- == 0) return device;
    return nullptr;
}

uint32_t listed_devices(IF_Record* iface) {
    uint32_t n = 0;
    for (DEV_Record* device : iface->devices)
        if (device) ++n;
    return n;
}

// Answer of a string information call read into a local buffer: empty when the call refused.
template <typename Call> void info_text(char (&text)[512], Call&& call) {
    text[0] = '\0';
    size_t size = sizeof text - 1;
    INFO_DATATYPE type = 0;
    if (call(&type, text, &size) != GC_ERR_SUCCESS) text[0] = '\0';
    text[sizeof text - 1] = '\0';
}

// The stream's id and announced-buffer count, as its information call answers them.
void stream_id(STREAM_Record* stream, char (&text)[512]) {
    info_text(text, [&](INFO_DATATYPE* t, char* b, size_t* s) { return DSGetInfo(stream, STREAM_INFO_ID, t, b, s); });
}

uint32_t stream_announced(STREAM_Record* stream) {
    uint64_t count = 0;
    size_t size = sizeof count;
    INFO_DATATYPE type = 0;
    if (DSGetInfo(stream, STREAM_INFO_NUM_ANNOUNCED, &type, &count, &size) != GC_ERR_SUCCESS) return 0;
    return static_cast<uint32_t>(count);
}

} // namespace

uint32_t getInterfaceType(const char* text) {
    if (!strcmp(text, "IIDC")) return 0;
    if (!strcmp(text, "UVC")) return 1;
    if (!strcmp(text, "Custom")) return 2;
    if (!strcmp(text, "USB3")) return 3;
    return 0;
}

bool is_xml_address(const PORT_Record* port, uint64_t address) {
    return port && port->xml_text && address == port->xml_address;
}

void serve_xml(const PORT_Record* port, void* data, size_t* size) {
    if (!data) return;
    const size_t n = *size < port->xml_size ? *size : port->xml_size;
    if (n) strncpy(static_cast<char*>(data), port->xml_text, n);
    *size = n;
}

void TL_ReadPort(TL_Record* system, uint64_t address, void* data, size_t* size) {
    LogLine line("TL_ReadPort ");
    if (is_xml_address(system->port, address)) {
        line.add("System Module Read Port: Reading XML File\n");
        line.write();
        serve_xml(system->port, data, size);
        return;
    }
    char text[512];
    auto tl_text = [&](TL_INFO_CMD command) {
        info_text(text, [&](INFO_DATATYPE* t, char* b, size_t* s) { return TLGetInfo(system, command, t, b, s); });
        put_string(data, size, text);
    };
    switch (address) {
    case 0x00: {
        const uint32_t type = getInterfaceType(system->port->tl_type);
        put_number(data, size, type, SizeRule::Always);
        line.add("System Module Read Port: TL_Type - %i\n", static_cast<int>(type));
        break;
    }
    case 0x01:
        tl_text(TL_INFO_VENDOR);
        line.add("System Module Read Port: TL_VendorName - %s\n", text);
        break;
    case 0x02:
        tl_text(TL_INFO_MODEL);
        line.add("System Module Read Port: TL_ModelName - %s\n", text);
        break;
    case 0x03:
        tl_text(TL_INFO_ID);
        line.add("System Module Read Port: TL_TLID - %s\n", text);
        break;
    case 0x04:
        tl_text(TL_INFO_VERSION);
        line.add("System Module Read Port: TL_Version - %s\n", text);
        break;
    case 0x05:
        tl_text(TL_INFO_PATHNAME);
        line.add("System Module Read Port: TL_Path - %s\n", text);
        break;
    case 0x06:
        put_number(data, size, 1, SizeRule::Always);
        line.add("System Module Read Port: TL_GenTLVersionMajor - %i\n", 1);
        break;
    case 0x07:
        put_number(data, size, 2, SizeRule::Always);
        line.add("System Module Read Port: TL_GenTLVersionMinor - %i\n", 2);
        break;
    case 0x08:
        line.add("System Module Read Port: TL_InterfaceListUpdate.\n");
        break;
    case 0x09:
        put_number(data, size, static_cast<uint32_t>(system->interface_selector), SizeRule::Always);
        line.add("System Module Read Port: TL_InterfaceSelector - %i\n", static_cast<int>(system->interface_selector));
        break;
    case 0x0A: {
        // A selector outside the four interfaces names none: TLGetInterfaceID refuses it and nothing is written.
        const int32_t selector = system->interface_selector;
        text[0] = '\0';
        if (selector >= 0 && selector <= 3) {
            info_text(text, [&](INFO_DATATYPE*, char* b, size_t* s) {
                return TLGetInterfaceID(system, static_cast<uint32_t>(selector), b, s);
            });
            put_string(data, size, text);
        }
        line.add("System Module Read Port: TL_InterfaceID - %s\n", text);
        break;
    }
    default:
        line.add("System Module Read Port: default\n");
        break;
    }
    line.write();
}

void TL_WritePort(TL_Record* system, uint64_t address, const void* data, size_t* size) {
    LogLine line("TL_WritePort ");
    static const char* const kReadOnly[] = {
        "TL_Type",    "TL_VendorName", "TL_ModelName",         "TL_TLID",
        "TL_Version", "TL_Path",       "TL_GenTLVersionMajor", "TL_GenTLVersionMinor"};
    if (address == 0x08) {
        line.add("System Module Write Port: TL_InterfaceListUpdate.\n");
        line.write();
        TLUpdateInterfaceList(system, nullptr, 0);
        return;
    }
    if (address == 0x09) {
        int32_t value = 0;
        if (take_number(data, size, &value)) {
            system->interface_selector = value;
            *size = 4;
        }
        line.add("System Module Write Port: TL_InterfaceSelector - %i\n", static_cast<int>(value));
    } else if (address <= 0x07)
        line.add("System Module Write Port: %s - Read Only\n", kReadOnly[address]);
    else if (address == 0x0A)
        line.add("System Module Write Port: TL_InterfaceID - Read Only\n");
    else
        line.add("System Module Write Port: default\n");
    line.write();
}

void IF_ReadPort(IF_Record* iface, uint64_t address, void* data, size_t* size) {
    LogLine line("IF_ReadPort ");
    if (is_xml_address(iface->port, address)) {
        line.add("Interface Module Read Port: Reading XML File\n");
        line.write();
        serve_xml(iface->port, data, size);
        return;
    }
    char text[512] = {};
    DEV_Record* device = selected_device(iface);
    switch (address) {
    case 0x00:
        info_text(text,
                  [&](INFO_DATATYPE* t, char* b, size_t* s) { return IFGetInfo(iface, INTERFACE_INFO_ID, t, b, s); });
        put_string(data, size, text);
        line.add("Interface Module Read Port: IF_InterfaceID - %s\n", text);
        break;
    case 0x40: {
        // Every listed device carries its interface's id as its type, so with none selected the interface answers.
        const uint32_t type = getInterfaceType(device ? device->tl_type : iface->id);
        put_number(data, size, type, SizeRule::OnQuery);
        line.add("Interface Module Read Port: IF_InterfaceType - %i\n", static_cast<int>(type));
        break;
    }
    case 0x44:
        put_number(data, size, 1, SizeRule::OnQuery);
        line.add("Interface Module Read Port: IF_DeviceUpdateList - %i\n", 1);
        break;
    case 0x48:
        put_number(data, size, static_cast<uint32_t>(iface->device_selector), SizeRule::OnQuery);
        line.add("Interface Module Read Port: IF_DeviceSelector - %i\n", static_cast<int>(iface->device_selector));
        break;
    case 0x4C:
        if (device) {
            set_text(text, device->id);
            put_string(data, size, text);
        }
        line.add("Interface Module Read Port: IF_DeviceID - %s\n", text);
        break;
    case 0x8C:
    case 0xAC: {
        const DEVICE_INFO_CMD command = address == 0x8C ? DEVICE_INFO_VENDOR : DEVICE_INFO_MODEL;
        if (device) {
            char id[kText];
            set_text(id, device->id);
            info_text(text, [&](INFO_DATATYPE* t, char* b, size_t* s) {
                return IFGetDeviceInfo(iface, id, command, t, b, s);
            });
            put_string(data, size, text);
        }
        line.add(address == 0x8C ? "Interface Module Read Port: IF_DeviceVendorName - %s\n"
                                 : "Interface Module Read Port: IF_DeviceModelName - %s\n",
                 text);
        break;
    }
    case 0xCC:
        put_number(data, size, kAccessStatusReadWrite, SizeRule::OnQuery);
        line.add("Interface Module Read Port: IF_DeviceAccessStatus - %i\n", kAccessStatusReadWrite);
        break;
    case 0xD0: {
        const uint32_t n = listed_devices(iface);
        put_number(data, size, n ? n - 1 : 0, SizeRule::OnQuery);
        line.add("Interface Module Read Port: IF_DeviceSelectorMax - %i\n", static_cast<int>(n ? n - 1 : 0));
        break;
    }
    default:
        line.add("Interface Module Read Port: Wrong Address!!!\n");
        break;
    }
    line.write();
}

void IF_WritePort(IF_Record* iface, uint64_t address, const void* data, size_t* size) {
    LogLine line("IF_WritePort ");
    switch (address) {
    case 0x44:
        line.add("Interface Module Write Port: IF_DeviceUpdateList\n");
        line.write();
        IFUpdateDeviceList(iface, nullptr, 0);
        return;
    case 0x48: {
        int32_t value = 0;
        if (take_number(data, size, &value)) {
            iface->device_selector = value;
            *size = 4;
        }
        line.add("Interface Module Write Port: IF_DeviceSelector - %i\n", static_cast<int>(value));
        break;
    }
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
}

void DEV_ReadPort(DEV_Record* device, uint64_t address, void* data, size_t* size) {
    LogLine line("DEV_ReadPort ");
    if (is_xml_address(device->port, address)) {
        line.add("Device Module Read Port: Reading XML File\n");
        line.write();
        serve_xml(device->port, data, size);
        return;
    }
    static const char* const kNames[] = {"DEV_DeviceID", "DEV_DeviceVendorName", "DEV_DeviceModelName",
                                         "DEV_DeviceType"};
    char text[512] = {};
    if (address <= 0x03) {
        const auto command = static_cast<DEVICE_INFO_CMD>(address);
        info_text(text, [&](INFO_DATATYPE* t, char* b, size_t* s) { return DevGetInfo(device, command, t, b, s); });
        put_string(data, size, text);
        if (address != 0x03) line.add("Device Module Read Port: %s - %s\n", kNames[address], text);
    } else if (address == 0x04) {
        put_number(data, size, static_cast<uint32_t>(device->device_port_register), SizeRule::OnQuery);
        line.add("Device Module Read Port: DEV_StreamSelector - %i\n", static_cast<int>(device->device_port_register));
    } else if (address == 0x05) {
        const int32_t selector = device->device_port_register;
        if (selector >= 0) {
            info_text(text, [&](INFO_DATATYPE*, char* b, size_t* s) {
                return DevGetDataStreamID(device, static_cast<uint32_t>(selector), b, s);
            });
            if (text[0]) put_string(data, size, text);
        }
        line.add("Device Module Read Port: DEV_StreamID - %s\n", text);
    }
    line.write();
}

void DEV_WritePort(DEV_Record* device, uint64_t address, const void* data, size_t* size) {
    LogLine line("DEV_WritePort ");
    if (address == 0x04) {
        int32_t value = 0;
        if (take_number(data, size, &value)) {
            device->device_port_register = value;
            *size = 4;
        }
    }
    line.add("\n");
    line.write();
}

void STREAM_ReadPort(STREAM_Record* stream, uint64_t address, void* data, size_t* size) {
    LogLine line("STREAM_ReadPort ");
    if (is_xml_address(stream->port, address)) {
        line.add("Stream Module Read Port: Reading XML File\n");
        line.write();
        serve_xml(stream->port, data, size);
        return;
    }
    char text[512] = {};
    switch (address) {
    case 0x00:
        stream_id(stream, text);
        if (text[0]) put_string(data, size, text);
        line.add("Stream Module Read Port: STREAM_StreamID - %s\n", text);
        break;
    case 0x01:
        put_number(data, size, stream_announced(stream), SizeRule::OnQuery);
        line.add("Stream Module Read Port: STREAM_AnnouncedBufferCount\n");
        break;
    case 0x02:
        put_number(data, size, 0, SizeRule::OnQuery);
        line.add("Stream Module Read Port: STREAM_AcqModeSelector\n");
        break;
    case 0x03:
        put_number(data, size, 1, SizeRule::OnQuery);
        line.add("Stream Module Read Port: STREAM_AnnouncedBufferMinimum\n");
        break;
    case 0x04: {
        const uint32_t type = getInterfaceType(stream->tl_type);
        put_number(data, size, type, SizeRule::OnQuery);
        line.add("Stream Module Read Port: STREAM_StreamType - %i\n", static_cast<int>(type));
        break;
    }
    default:
        line.add("\n");
        break;
    }
    line.write();
}

void STREAM_WritePort(STREAM_Record*, uint64_t, const void*, size_t*) {
    // Every stream register is read-only.
    LogLine("STREAM_WritePort \n").write();
}

} // namespace gentl
