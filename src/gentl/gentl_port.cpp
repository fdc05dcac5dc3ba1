// GenTL port calls: port information and URLs, register and description-file reads and writes on every
// module's port, and the remote-device port with its section of the device description file.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/identify.h"
#include "gentl/gentl_backend.h"
#include "gentl/gentl_lib.h"
#include "gentl/gentl_ports.h"
#include "gentl/gentl_remote_map.h"

namespace gentl {

namespace {

// Stops before the model name, so it matches the marker of whichever camera comes next;
// find_camera_section uses it to see where a section ends.
constexpr const char kModelMarker[] = "<!--Camera model";
constexpr const char kEndMarker[] = "<!--End of file";

// The port record behind a handle of one of the five port-bearing module types, or null.
PORT_Record* port_of(void* handle, int32_t type) {
    // The casts rest on `type` being what GetModuleType gave for this same handle; another value
    // would read the record as the wrong structure.
    switch (type) {
    case kTypeSystem:
        return static_cast<TL_Record*>(handle)->port;
    case kTypeInterface:
        return static_cast<IF_Record*>(handle)->port;
    case kTypeDevice:
        return static_cast<DEV_Record*>(handle)->port; // null while the device is not open
    // The remote port has no enclosing module record: its handle is the PORT_Record itself.
    case kTypeRemotePort:
        return static_cast<PORT_Record*>(handle);
    case kTypeStream:
        return static_cast<STREAM_Record*>(handle)->port;
    default:
        // Buffers and unknown handles end here. Callers test has_port first, so a null they see
        // afterwards comes from a record without a port, such as a device that is not open.
        return nullptr;
    }
}

// Used for log text only. GetPortURL and GetPortURLInfo add the word before they test has_port, so
// buffers and unrecognised handles need an answer here too.
const char* module_word(int32_t type) {
    switch (type) {
    case kTypeSystem:
        return "SYSTEM_MODULE";
    case kTypeInterface:
        return "INTERFACE_MODULE";
    case kTypeDevice:
        return "DEVICE_MODULE";
    case kTypeRemotePort:
        return "PORT_MODULE";
    case kTypeStream:
        return "STREAM_MODULE";
    case kTypeBuffer:
        return "BUFFER_MODULE";
    default:
        return "ERROR UNKNOWN_MODULE";
    }
}

const char* port_title(int32_t type) {
    switch (type) {
    case kTypeSystem:
        return " - System Module Port: ";
    case kTypeInterface:
        return " - Interface Module Port: ";
    case kTypeDevice:
        return " - Device Module Port: ";
    case kTypeRemotePort:
        return " - Port Module Port: ";
    // Stands for the stream type alone, because GCGetPortInfo turns away buffers and unknown types
    // before it asks for a title.
    default:
        return " - Stream Module Port: ";
    }
}

// Must list the same types as port_of. It lets callers tell a module that has no port at all
// (GC_ERR_NOT_IMPLEMENTED) from one whose port is not there yet (GC_ERR_NOT_INITIALIZED).
bool has_port(int32_t type) {
    return type == kTypeSystem || type == kTypeInterface || type == kTypeDevice || type == kTypeRemotePort ||
           type == kTypeStream;
}

// First occurrence of `needle` in the `size` bytes at `text`; never reads past them.
const char* find_bytes(const char* text, size_t size, const char* needle, size_t length) {
    // memmem works on counted bytes, so neither the blob nor a section inside it needs a
    // terminating zero, and a needle longer than the text is simply not found.
    const void* hit = memmem(text, size, needle, length);
    return static_cast<const char*>(hit);
}

} // namespace

// The camera's section of a device description blob: right after its model marker, up to the next model marker,
// else the end marker, else the end of the blob. False when the marker is absent or does not fit in 256 bytes.
bool find_camera_section(const char* blob, size_t blob_size, const char* model, const char** start, size_t* size) {
    if (!blob || !model) return false;
    char marker[kText];
    // The closing "-->" is part of the search text, so a model "X1" does not match the marker of
    // "X10". For a three-letter model the marker is 17 + 3 + 3 = 23 characters.
    const int n = snprintf(marker, sizeof marker, "<!--Camera model %s-->", model);
    // snprintf returns the length it wanted to write, so a result of 256 or more means the marker
    // was cut. Searching for a cut marker could hit another model's section.
    if (n < 0 || static_cast<size_t>(n) >= sizeof marker) return false;
    const char* hit = find_bytes(blob, blob_size, marker, static_cast<size_t>(n));
    if (!hit) return false;
    const char* begin = hit + n;
    // Bytes left behind the marker. With a blob of 1000 bytes and a 23-byte marker at offset 100,
    // the section begins at 123 and 877 bytes remain to search.
    const size_t rest = blob_size - static_cast<size_t>(begin - blob);
    // The search begins behind the camera's own marker, which would otherwise be found again and
    // give an empty section.
    const char* end = find_bytes(begin, rest, kModelMarker, sizeof kModelMarker - 1);
    if (!end) end = find_bytes(begin, rest, kEndMarker, sizeof kEndMarker - 1);
    if (!end) end = blob + blob_size;
    *start = begin;
    *size = static_cast<size_t>(end - begin);
    // The outputs are written on success only, so a caller can try a second model name with the
    // same variables after a false.
    return true;
}

// Finds the enumeration's opening tag by plain text search, then walks its <Value> elements and
// compares each number with `value`. This is no XML parser: the tag has to be spelled exactly as
// built here, with Name as the first attribute after a single space.
bool section_offers_entry(const char* section, size_t size, const char* name, uint64_t value) {
    if (!section) return false;
    char open[kText];
    // The closing quote belongs to the search text, so a name that is only the beginning of a
    // longer one does not match.
    const int n = snprintf(open, sizeof open, "<Enumeration Name=\"%s\"", name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof open) return false;
    const char* node = find_bytes(section, size, open, static_cast<size_t>(n));
    if (!node) return false;
    const char* const section_end = section + size;
    constexpr char kClose[] = "</Enumeration>", kValue[] = "<Value>", kValueEnd[] = "</Value>";
    const char* close = find_bytes(node, static_cast<size_t>(section_end - node), kClose, sizeof kClose - 1);
    // Bounds the walk to this enumeration, so that values of the next one are not taken for its
    // entries. Without a closing tag the section's end is the bound.
    const char* const end = close ? close : section_end;
    for (const char* at = node; at < end;) {
        const char* v = find_bytes(at, static_cast<size_t>(end - at), kValue, sizeof kValue - 1);
        if (!v) break;
        v += sizeof kValue - 1;
        const char* v_end = find_bytes(v, static_cast<size_t>(end - v), kValueEnd, sizeof kValueEnd - 1);
        if (!v_end) break;
        // Zero-filled, so the copied text is terminated whenever it is at most 31 characters; a
        // longer one is skipped and the walk goes on.
        char digits[32] = {};
        const size_t length = static_cast<size_t>(v_end - v);
        if (length < sizeof digits) {
            memcpy(digits, v, length);
            char* stop = nullptr;
            // Base 0 takes the C prefixes: "16" and "0x10" both give 16, while "010" gives 8.
            const unsigned long long entry = strtoull(digits, &stop, 0);
            // An empty text leaves `stop` at the start, and trailing characters leave it before
            // the zero. Neither counts as an entry, so an empty <Value> does not pass for 0.
            if (stop != digits && *stop == '\0' && entry == value) return true;
        }
        // Continues behind the closing tag, so each round moves forward and the loop ends.
        at = v_end + sizeof kValueEnd - 1;
    }
    return false;
}

} // namespace gentl

using namespace gentl;

extern "C" {

// The answer is the same for each port: one URL, which is the index 0 that GCGetPortURLInfo
// accepts. The handle is compared with null only; its type is not looked up.
TQ_API GC_ERROR GCGetNumPortURLs(PORT_HANDLE port, uint32_t* count) {
    // Taken before the library state is read and held until return, as in the other calls that
    // look at handles, so calls sharing this mutex cannot change the module tree halfway through.
    TreeLock hold(tree_mutex());
    LogLine line("GCGetNumPortURLs");
    if (!lib().initialised || !lib().system) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Library Interface not initiated.\n");
    }
    if (!port || !count) {
        lib().last_error = GC_ERR_INVALID_HANDLE;
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Invalid input parameter.\n");
    }
    *count = 1;
    return line.end(GC_ERR_SUCCESS, "\n");
}

// Answers one property of the port's single URL: the URL text itself or one of five version
// numbers. A null `data` asks for the size, and `type` is filled in on success in both cases.
TQ_API GC_ERROR GCGetPortURLInfo(PORT_HANDLE handle, uint32_t index, URL_INFO_CMD command, INFO_DATATYPE* type,
                                 void* data, size_t* size) {
    TreeLock hold(tree_mutex());
    LogLine line("GCGetPortURLInfo ");
    if (!lib().initialised) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Library Interface not initiated.\n");
    }
    if (index != 0 || !type || !size) {
        lib().last_error = GC_ERR_INVALID_PARAMETER;
        return line.end(GC_ERR_INVALID_PARAMETER, " - ERROR, Invalid input parameters...\n");
    }
    const int32_t module = GetModuleType(handle);
    line.add("%s\n", module_word(module));
    if (!has_port(module)) return line.end(GC_ERR_NOT_IMPLEMENTED, "%s", "");
    const PORT_Record* port = port_of(handle, module);
    if (!port) return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Device not initialized.\n");
    // This range check also protects the two arrays below, which are indexed by `command`
    // directly.
    if (command < URL_INFO_URL || command > URL_INFO_FILE_VER_SUBMINOR)
        return line.end(GC_ERR_NOT_IMPLEMENTED, "%s", "");

    // Ordered like the URL_INFO commands. Slot 0 is a filler, since URL_INFO_URL is answered with
    // text; kNames leaves the same slot null.
    const uint32_t numbers[] = {
        0, port->schema_major, port->schema_minor, port->file_major, port->file_minor, port->file_subminor};
    static const char* const kNames[] = {nullptr,
                                         "URL_INFO_SCHEMA_VER_MAJOR",
                                         "URL_INFO_SCHEMA_VER_MINOR",
                                         "URL_INFO_FILE_VER_MAJOR",
                                         "URL_INFO_FILE_VER_MINOR",
                                         "URL_INFO_FILE_VER_SUBMINOR"};
    const bool text = command == URL_INFO_URL;
    // A text counts its terminating zero, so a 40-character URL needs 41 bytes; a version number
    // is a 32-bit value of 4 bytes.
    const size_t needed = text ? strlen(port->url) + 1 : 4;
    if (text)
        line.add(" - URL_INFO_URL, size %d, value %s\n", static_cast<int>(needed), port->url);
    else
        line.add(" - %s, size %d, value %d%s\n", kNames[command], static_cast<int>(needed),
                 static_cast<int>(numbers[command]), command == URL_INFO_SCHEMA_VER_MAJOR ? " " : "");
    // With a buffer, `*size` is the caller's room and stays as passed; only the size query stores
    // the needed bytes in it.
    if (data) {
        if (*size < needed) return line.end(GC_ERR_ERROR, " - ERROR, Buffer too small...\n");
        if (text)
            copy_text(data, port->url, *size);
        else
            memcpy(data, &numbers[command], 4);
    } else {
        *size = needed;
    }
    *type = text ? INFO_DATATYPE_STRING : INFO_DATATYPE_INT32;
    return line.end(GC_ERR_SUCCESS, "\n");
}

// Hands out the URL text alone. `size` is tested before the library state, so a null pointer
// answers GC_ERR_INVALID_PARAMETER even before initialisation.
TQ_API GC_ERROR GCGetPortURL(PORT_HANDLE handle, char* url, size_t* size) {
    TreeLock hold(tree_mutex());
    LogLine line("GCGetPortURL ");
    if (!size) return line.end(GC_ERR_INVALID_PARAMETER, "- ERROR, Invalid input parameters...\n");
    if (!lib().initialised) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Library Interface not initiated.\n");
    }
    const int32_t module = GetModuleType(handle);
    line.add(" %s - ", module_word(module));
    if (!has_port(module)) return line.end(GC_ERR_NOT_IMPLEMENTED, "\n");
    const PORT_Record* port = port_of(handle, module);
    if (!port) return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Device not initialized.\n");
    const size_t length = strlen(port->url);
    // The copy needs the text and its zero, while the size query answers one byte more. For a
    // 40-character URL the query says 42 and a buffer of 41 is accepted.
    if (url) {
        if (*size < length + 1) return line.end(GC_ERR_INVALID_BUFFER, "\n");
        memcpy(url, port->url, length + 1);
        line.add("%s", port->url);
    } else {
        *size = length + 2;
        line.add("size %d", static_cast<int>(length + 2));
    }
    return line.end(GC_ERR_SUCCESS, "\n");
}

// Picks a text or a flag from the port record by `command`, then answers both kinds through one
// shared tail that reports the type, the size or the value.
TQ_API GC_ERROR GCGetPortInfo(PORT_HANDLE handle, PORT_INFO_CMD command, INFO_DATATYPE* type, void* data,
                              size_t* size) {
    TreeLock hold(tree_mutex());
    LogLine line("GCGetPortInfo ");
    if (!lib().initialised) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Library Interface not initiated.\n");
    }
    if (!type || !size) {
        lib().last_error = GC_ERR_INVALID_PARAMETER;
        return line.end(GC_ERR_INVALID_PARAMETER, " - Error, invalid input parameters.\n");
    }
    const int32_t module = GetModuleType(handle);
    if (module == kTypeBuffer) return line.end(GC_ERR_NOT_IMPLEMENTED, " - Buffer Module Port (no supported)\n");
    if (!has_port(module)) return line.end(GC_ERR_NOT_IMPLEMENTED, " - Invalid port type\n");
    line.add("%s", port_title(module));
    const PORT_Record* port = port_of(handle, module);
    if (!port) return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Device not initialized.\n");
    // Keeps `command` within the 13 entries of kNames, and leaves PORT_INFO_PORTNAME as the only
    // command that reaches the switch's default.
    if (command < PORT_INFO_ID || command > PORT_INFO_PORTNAME) {
        return line.end(GC_ERR_INVALID_PARAMETER, " - Error unknown PORT_INFO_CMD\n.");
    }
    static const char* const kNames[] = {
        "PORT_INFO_ID",           "PORT_INFO_VENDOR",        "PORT_INFO_MODEL",      "PORT_INFO_TLTYPE",
        "PORT_INFO_MODULE",       "PORT_INFO_LITTLE_ENDIAN", "PORT_INFO_BIG_ENDIAN", "PORT_INFO_ACCESS_READ",
        "PORT_INFO_ACCESS_WRITE", "PORT_INFO_ACCESS_NA",     "PORT_INFO_ACCESS_NI",  "PORT_INFO_VERSION",
        "PORT_INFO_PORTNAME",
    };
    line.add("%s", kNames[command]);
    // Stays null for the flag commands; the code after the switch reads that as "answer a BOOL8".
    // An empty text is not null and is still reported as a string, of size 1.
    const char* text = nullptr;
    bool8_t flag = 0;
    switch (command) {
    case PORT_INFO_ID:
        text = port->id;
        break;
    case PORT_INFO_VENDOR:
        text = port->vendor;
        break;
    case PORT_INFO_MODEL:
        text = port->model;
        break;
    case PORT_INFO_TLTYPE:
        text = port->tl_type;
        break;
    case PORT_INFO_MODULE:
        text = port->module;
        break;
    case PORT_INFO_LITTLE_ENDIAN:
        flag = port->little_endian;
        break;
    case PORT_INFO_BIG_ENDIAN:
        flag = port->big_endian;
        break;
    case PORT_INFO_ACCESS_READ:
        flag = port->read_access;
        break;
    case PORT_INFO_ACCESS_WRITE:
        flag = port->write_access;
        break;
    case PORT_INFO_ACCESS_NA:
        flag = port->not_available;
        break;
    case PORT_INFO_ACCESS_NI:
        flag = port->not_implemented;
        break;
    case PORT_INFO_VERSION:
        text = port->version;
        break;
    default:
        text = port->port_name;
        break;
    }
    *type = text ? INFO_DATATYPE_STRING : INFO_DATATYPE_BOOL8;
    // Strings count their terminating zero; a flag takes one byte.
    const size_t needed = text ? strlen(text) + 1 : 1;
    if (!data) {
        *size = needed;
    } else if (text) {
        if (*size < needed) return GC_ERR_INVALID_BUFFER;
        copy_text(data, text, *size);
        line.add(" value: %s", text);
    } else {
        if (*size < 1) return GC_ERR_ERROR;
        *static_cast<bool8_t*>(data) = flag ? 1 : 0;
        line.add(" value: %d", flag ? 1 : 0);
    }
    // After a size query this logs the needed bytes, otherwise the room the caller passed in,
    // which is left unchanged.
    line.add("; piSize = %i;", static_cast<int>(*size));
    return line.end(GC_ERR_SUCCESS, "\n");
}

// Finds the module behind the handle and passes the read to its register map. Only the remote port
// and the buffer are served here, the first through the description file or gentl_getParam.
TQ_API GC_ERROR GCReadPort(PORT_HANDLE handle, uint64_t address, void* data, size_t* size) {
    TreeLock hold(tree_mutex());
    LogLine line("GCReadPort ");
    if (!size) return line.end(GC_ERR_INVALID_PARAMETER, " - Error, invalid input parameters.\n");
    switch (GetModuleType(handle)) {
    case kTypeSystem:
        // Ends this call's log line before the register map runs. The success given here is not
        // the caller's result, which is whatever TL_ReadPort returns; the other branches work the
        // same way.
        line.end(GC_ERR_SUCCESS, " - System Module.\n");
        return TL_ReadPort(static_cast<TL_Record*>(handle), address, data, size);
    case kTypeInterface:
        line.end(GC_ERR_SUCCESS, " - Interface Module.\n");
        return IF_ReadPort(static_cast<IF_Record*>(handle), address, data, size);
    case kTypeDevice:
        line.end(GC_ERR_SUCCESS, " - Device Module.\n");
        return DEV_ReadPort(static_cast<DEV_Record*>(handle), address, data, size);
    case kTypeStream:
        line.end(GC_ERR_SUCCESS, " - Stream Module.\n");
        return STREAM_ReadPort(static_cast<STREAM_Record*>(handle), address, data, size);
    case kTypeRemotePort: {
        line.end(GC_ERR_SUCCESS, " - Port Module.\n");
        auto* port = static_cast<PORT_Record*>(handle);
        if (!data) return GC_ERR_INVALID_PARAMETER;
        // Tested before the register lookup, because the file's address is a memory address that
        // DevGetPort put in the URL, not an entry of the register table. serve_xml cuts the copy
        // to the file's size and stores the count in `*size`.
        if (is_xml_address(port, address)) {
            serve_xml(port, data, size);
            return GC_ERR_SUCCESS;
        }
        // The owner is the DEV_Record that DevGetPort stored. Once the buffer is found long
        // enough, `*size` becomes the register's length, even if the camera then fails the read.
        const int rc = gentl_getParam(static_cast<DEV_Record*>(port->owner), address, data, size);
        // A buffer shorter than the register is the caller's mistake and gets its own code; any
        // other non-zero result, such as an address not in the table, becomes GC_ERR_ERROR.
        if (rc == kRemoteShortBuffer) return GC_ERR_INVALID_PARAMETER;
        return rc == 0 ? GC_ERR_SUCCESS : GC_ERR_ERROR;
    }
    case kTypeBuffer: {
        line.end(GC_ERR_SUCCESS, " - Buffer Module.\n");
        // Buffers have no registers: a read answers a 32-bit zero, and needs room for it.
        if (!data || *size < 4) return GC_ERR_INVALID_PARAMETER;
        const uint32_t zero = 0;
        // Copied as bytes, since the caller's buffer need not be aligned for a 32-bit store.
        memcpy(data, &zero, sizeof zero);
        *size = 4;
        return GC_ERR_SUCCESS;
    }
    default:
        return line.end(GC_ERR_INVALID_HANDLE, " - ERROR: Invalid module type.\n");
    }
}

// The counterpart of GCReadPort with the same dispatch. It has no description-file case: a write
// to the remote port goes to the register table whatever its address.
TQ_API GC_ERROR GCWritePort(PORT_HANDLE handle, uint64_t address, const void* data, size_t* size) {
    TreeLock hold(tree_mutex());
    LogLine line("GCWritePort ");
    if (!size) return line.end(GC_ERR_INVALID_PARAMETER, " - Error, invalid input parameters.\n");
    switch (GetModuleType(handle)) {
    case kTypeSystem:
        line.end(GC_ERR_SUCCESS, " - System Module.\n");
        return TL_WritePort(static_cast<TL_Record*>(handle), address, data, size);
    case kTypeInterface:
        line.end(GC_ERR_SUCCESS, " - Interface Module.\n");
        return IF_WritePort(static_cast<IF_Record*>(handle), address, data, size);
    case kTypeDevice:
        line.end(GC_ERR_SUCCESS, " - Device Module.\n");
        return DEV_WritePort(static_cast<DEV_Record*>(handle), address, data, size);
    case kTypeStream:
        line.end(GC_ERR_SUCCESS, " - Stream Module.\n");
        return STREAM_WritePort(static_cast<STREAM_Record*>(handle), address, data, size);
    case kTypeRemotePort: {
        line.end(GC_ERR_SUCCESS, " - Port Module.\n");
        auto* port = static_cast<PORT_Record*>(handle);
        if (!data) return GC_ERR_INVALID_PARAMETER;
        auto* device = static_cast<DEV_Record*>(port->owner);
        // A consumer that opened the camera read-only may look but not change it.
        if (device->access_flags == DEVICE_ACCESS_READONLY) {
            // The call's own line has already been ended above, so the refusal needs a line of its
            // own.
            LogLine("GCWritePort - Error; Device opened read-only.\n").write();
            return GC_ERR_ACCESS_DENIED;
        }
        // Beyond camera errors, a non-zero result also covers values refused before they reach the
        // camera, such as a selector entry that the camera's section does not list.
        const int rc = gentl_setParam(device, address, data, size);
        if (rc == kRemoteShortBuffer) return GC_ERR_INVALID_PARAMETER;
        return rc == 0 ? GC_ERR_SUCCESS : GC_ERR_ERROR;
    }
    case kTypeBuffer:
        // Nothing a buffer reads back could hold a written value.
        return line.end(GC_ERR_ERROR, " - Buffer Module.\n");
    default:
        return line.end(GC_ERR_INVALID_HANDLE, " - ERROR: Invalid Module Handle.\n");
    }
}

// Stacked access is not offered. No handle is looked at, so the tree lock is not taken here or in
// GCWritePortStacked.
TQ_API GC_ERROR GCReadPortStacked(PORT_HANDLE, PORT_REGISTER_STACK_ENTRY*, size_t*) {
    return LogLine("GCReadPortStacked\n").end(GC_ERR_NOT_IMPLEMENTED, "%s", "");
}

TQ_API GC_ERROR GCWritePortStacked(PORT_HANDLE, PORT_REGISTER_STACK_ENTRY*, size_t*) {
    return LogLine("GCWritePortStacked\n").end(GC_ERR_NOT_IMPLEMENTED, "%s", "");
}

// Returns the port of the camera itself, as opposed to the device module's own port. It is built
// on the first call for an open device and kept in the device record, so later calls return the
// same handle.
TQ_API GC_ERROR DevGetPort(DEV_HANDLE handle, PORT_HANDLE* out) {
    TreeLock hold(tree_mutex());
    LogLine line("DevGetPort ");
    if (!lib().initialised) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Library Interface not initiated.\n");
    }
    if (GetModuleType(handle) != kTypeDevice) {
        lib().last_error = GC_ERR_INVALID_HANDLE;
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Device Handle.\n");
    }
    if (!out) {
        lib().last_error = GC_ERR_INVALID_HANDLE;
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Port Handle.\n");
    }
    auto* device = static_cast<DEV_Record*>(handle);
    // Checked before the cached port, so a device that is not open gets no port handle even if the
    // record still holds one.
    if (!device->open) return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Device not initialized.\n");
    if (device->remote_port) {
        *out = device->remote_port;
        return line.end(GC_ERR_SUCCESS, "\n");
    }

    const GentlBackend& backend = gentl_backend();
    const auto* blob = static_cast<const char*>(backend.LoadResource(MyModule(), kResourceDeviceDescription));
    // Without a resource the size is 0 and the null blob makes both section searches fail, which
    // ends in the "not found in XML" answer below.
    const size_t blob_size = blob ? backend.SizeofResource(MyModule(), kResourceDeviceDescription) : 0;
    const char* section = nullptr;
    size_t section_size = 0;
    // A product like another (a camera catalogue row) has that one's section.
    if (!find_camera_section(blob, blob_size, device->model, &section, &section_size) &&
        !find_camera_section(blob, blob_size, model_name_of(serial_like(device->serial)), &section, &section_size)) {
        return line.end(GC_ERR_ERROR, " - Error; Device was not found in XML.\n");
    }
    // Allocated only after the section is found, so the failures above have nothing to free. The
    // nothrow form turns a lack of memory into an error code instead of an exception leaving a C
    // function.
    auto* port = new (std::nothrow) PORT_Record;
    if (!port) return line.end(GC_ERR_ERROR, " - Error; out of memory.\n");
    // GCReadPort and GCWritePort get from the port handle back to the camera through this pointer,
    // so the device record must outlive the port.
    port->owner = device;
    set_text(port->id, device->id);
    set_text(port->vendor, device->vendor);
    set_text(port->model, device->model);
    set_text(port->tl_type, device->tl_type);
    // In GenTL "Device" names the remote device; the local device module is called "TLDevice".
    set_text(port->module, "Device");
    set_text(port->port_name, "Device");
    // Points into the resource, without a copy, and has no terminating zero of its own: it is
    // valid only together with xml_size and while the resource stays loaded. Selector writes
    // search the same text for their allowed entries.
    port->xml_text = section;
    port->xml_address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(section));
    port->xml_size = static_cast<uint32_t>(section_size);
    // Address and size are written in hexadecimal without a prefix. A section of 12032 bytes at
    // 0x7F001000 gives ";7F001000;2F00?" in the middle of the URL, and a consumer reads the file
    // by passing that address to GCReadPort.
    snprintf(port->url, sizeof port->url, "local:Telqa_gentl.xml;%" PRIX64 ";%X?SchemaVersion=1.1.0", port->xml_address,
             port->xml_size);
    device->remote_port = port;
    // Registering the handle is what lets GetModuleType recognise it in later port calls, so it
    // has to happen before the caller receives it.
    register_handle(port, kTypeRemotePort);
    *out = port;
    return line.end(GC_ERR_SUCCESS, "\n");
}

} // extern "C"
