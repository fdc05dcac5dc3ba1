// GenTL system module: open and close, transport-layer information, and the fixed list of four interfaces.
#include <cstdio>
#include <new>

#include "gentl/gentl_lib.h"

namespace gentl {

// Serves the system level of the GenTL tree: it creates one system record, answers text queries
// about it and about four built-in interfaces, and opens those interfaces into slots of that
// record. Each entry point takes the tree lock and starts a log line before it looks at shared
// state. TLOpen stores and registers the system, later calls accept a handle by its module type,
// and TLClose closes open interfaces before it frees the record. Interfaces are identified by
// their ID text; the index into this table serves to enumerate those texts.
const InterfaceName kInterfaces[4] = {
    {"IIDC", "IEEE 1394 FireWire interface technology"},
    {"UVC", "USB interface technology"},
    {"Custom", "Custom interface technology"},
    {"USB3", "USB3 interface technology"},
};

namespace {

// Compares with strcmp, so the match is exact and case-sensitive: "USB3" finds the fourth entry
// and "usb3" gives null. The id must be non-null and terminated. The result points into the static
// table and must not be freed.
const InterfaceName* find_interface_name(const char* id) {
    for (const InterfaceName& i : kInterfaces)
        if (!strcmp(i.id, id)) return &i;
    return nullptr;
}

// Handles are plain void pointers, so the module type has to be asked for at run time. The casts
// to TL_Record in the entry points rely on this test having passed.
bool is_system(const void* handle) {
    return GetModuleType(handle) == kTypeSystem;
}

} // namespace

} // namespace gentl

using namespace gentl;

extern "C" {

TQ_API GC_ERROR TLOpen(TL_HANDLE* out) {
    // Declared before the log line and therefore destroyed after it, so the line's destructor
    // still runs under the lock.
    TreeLock hold(tree_mutex());
    LogLine line("TLOpen");
    Lib_Handle& state = lib();
    if (!state.initialised) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Library Interface not initiated.\n");
    }
    // One system exists at a time. A second open hands back the existing handle together with
    // GC_ERR_RESOURCE_IN_USE, and here a null out is tolerated.
    if (state.system) {
        if (out) *out = state.system;
        return line.end(GC_ERR_RESOURCE_IN_USE, " - System Interface has already been opened.\n");
    }
    if (!out) {
        return line.end(GC_ERR_INVALID_HANDLE, " - System module handle is null.\n");
    }
    // The nothrow form turns a failed allocation into null, which becomes a status code instead of
    // an exception leaving a C entry point.
    auto* system = new (std::nothrow) TL_Record;
    PORT_Record* port = system ? make_port(system, {"TLSystem", "Telqa GmbH.", "TLSystem", "Mixed", "TLSystem",
                                                    "TLSystem", kResourceSystemXml, "Brimcode_GenTL_System.xml"})
                               : nullptr;
    // A null port covers both failures, because make_port is skipped when the record itself could
    // not be allocated; deleting a null record does nothing.
    if (!port) {
        delete system;
        return line.end(GC_ERR_ERROR, " - Error; out of memory.\n");
    }
    system->port = port;
    system->interface_selector = 0;
    // The record is published after both allocations have succeeded, so a failed open leaves the
    // library state unchanged and may be retried.
    state.system = system;
    register_handle(system, kTypeSystem);
    *out = system;
    return line.end(GC_ERR_SUCCESS, "\n");
}

TQ_API GC_ERROR TLClose(TL_HANDLE handle) {
    TreeLock hold(tree_mutex());
    LogLine line("TLClose");
    Lib_Handle& state = lib();
    if (!state.initialised) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Library not initialized.\n");
    }
    if (!is_system(handle)) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Ivalid System Handle.\n");
    }
    auto* system = static_cast<TL_Record*>(handle);
    // Interfaces are closed while the system record still exists and is still registered. Empty
    // slots are null and are skipped.
    for (IF_Record* iface : system->interfaces)
        if (iface) IFClose(iface);
    state.system = nullptr;
    // The handle is withdrawn before the memory is released, since a later allocation may receive
    // the same address.
    forget_handle(system);
    delete system->port;
    delete system;
    return line.end(GC_ERR_SUCCESS, "\n");
}

// Meant to be called twice: with null data it stores the needed byte count in *size, and with a
// buffer it copies the text. Both passes set *type.
TQ_API GC_ERROR TLGetInfo(TL_HANDLE handle, TL_INFO_CMD command, INFO_DATATYPE* type, void* data, size_t* size) {
    TreeLock hold(tree_mutex());
    LogLine line("TLGetInfo");
    if (!lib().initialised) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Library not initialized.\n");
    }
    if (!is_system(handle)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid System Handle.\n");
    }
    if (!type || !size) {
        return line.end(GC_ERR_INVALID_PARAMETER, " - Error; Ivalid input parameters.\n");
    }
    char answer[kText];
    const char* detail = "";
    // An unknown command leaves here, before *type or *size has been written.
    if (!tl_info(command, answer, &detail)) {
        return line.end(GC_ERR_NOT_IMPLEMENTED, " - ERROR UNKNOWN TL_INFO_CMD");
    }
    // The detail text goes in as an argument, not as the format, so a percent sign in it is
    // printed as it stands.
    line.add("%s", detail);
    *type = INFO_DATATYPE_STRING;
    const size_t needed = strlen(answer) + 1;
    if (data) {
        // The needed count includes the terminator, so a buffer of exactly that size is accepted.
        // On refusal *size keeps the caller's value.
        if (*size < needed) {
            return line.end(GC_ERR_INVALID_PARAMETER, " - Error; buffer too small.\n");
        }
        copy_text(data, answer, *size);
        line.add("; piType = 0x%X; pBuffer = 0x%X, piSize = %i", p32(type), p32(data), static_cast<int>(*size));
        line.add(", Info = %s\n", answer);
    } else {
        *size = needed;
        line.add("\n");
    }
    line.write();
    return GC_ERR_SUCCESS;
}

TQ_API GC_ERROR TLUpdateInterfaceList(TL_HANDLE handle, bool8_t* changed, uint64_t timeout) {
    (void)timeout; // the list is fixed
    TreeLock hold(tree_mutex());
    LogLine line("TLUpdateInterfaceList");
    if (!lib().initialised) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Library not initialized.\n");
    }
    if (!is_system(handle)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid System Handle.\n");
    }
    // The flag is optional; when supplied, it is set to 1 on each successful call.
    if (changed) *changed = 1;
    return line.end(GC_ERR_SUCCESS, "\n");
}

TQ_API GC_ERROR TLGetNumInterfaces(TL_HANDLE handle, uint32_t* count) {
    TreeLock hold(tree_mutex());
    LogLine line("TLGetNumInterfaces");
    if (!lib().initialised) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Library not initialized.\n");
    }
    if (!is_system(handle)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid System Handle.\n");
    }
    if (!count) {
        return line.end(GC_ERR_INVALID_PARAMETER, " - Error; Ivalid pointer to data.\n");
    }
    *count = 4;
    line.add(" - available interfaces : %i.\n", 4);
    line.write();
    return GC_ERR_SUCCESS;
}

// Turns an index into the ID text that TLGetInterfaceInfo and TLOpenInterface take. With a null id
// it reports the size instead: index 1 is "UVC", so *size becomes 4.
TQ_API GC_ERROR TLGetInterfaceID(TL_HANDLE handle, uint32_t index, char* id, size_t* size) {
    TreeLock hold(tree_mutex());
    LogLine line("TLGetInterfaceID");
    if (!lib().initialised) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Library not initialized.\n");
    }
    if (!is_system(handle)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid System Handle.\n");
    }
    if (!size) {
        return line.end(GC_ERR_INVALID_PARAMETER, " - Error; Ivalid buffer size pointer.\n");
    }
    // This bound, the count in TLGetNumInterfaces and the length of kInterfaces must change
    // together, or the table is read past its end or entries stay hidden.
    if (index > 3) {
        return line.end(GC_ERR_INVALID_PARAMETER, " - Error; Unknown interface.\n");
    }
    const char* answer = kInterfaces[index].id;
    const size_t needed = strlen(answer) + 1;
    if (id) {
        if (*size < needed) {
            return line.end(GC_ERR_INVALID_PARAMETER, " - Error; buffer for too small.\n");
        }
        copy_text(id, answer, *size);
        line.add(" - index = %i; sIfaceID = 0x%X, piSize = %i, info = %s", static_cast<int>(index), p32(id),
                 static_cast<int>(*size), answer);
    } else {
        *size = needed;
    }
    return line.end(GC_ERR_SUCCESS, "\n");
}

// Works from the ID text alone, so the interface need not be open. TLOpenInterface depends on that
// to fill a new record.
TQ_API GC_ERROR TLGetInterfaceInfo(TL_HANDLE handle, const char* id, INTERFACE_INFO_CMD command, INFO_DATATYPE* type,
                                   void* data, size_t* size) {
    TreeLock hold(tree_mutex());
    LogLine line("TLGetInterfaceInfo");
    if (!lib().initialised) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Library not initialized.\n");
    }
    if (!is_system(handle)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid System Handle.\n");
    }
    if (!id || !type || !size) {
        return line.end(GC_ERR_INVALID_PARAMETER, " - Error; Ivalid input parameter.\n");
    }
    // Runs before the text is used, because the name search and the log line below both read
    // through this pointer.
    if (!id_readable(id)) {
        return line.end(GC_ERR_INVALID_ID, " - Error; Ivalid sIfaceID.\n");
    }
    *type = INFO_DATATYPE_STRING;
    const char* answer = "";
    switch (command) {
    case INTERFACE_INFO_ID:
        // Echoes the caller's text without looking it up in the table, so an ID absent from the
        // table comes back unchanged.
        answer = id;
        line.add(" - INTERFACE_INFO_ID");
        break;
    case INTERFACE_INFO_DISPLAYNAME: {
        const InterfaceName* known = find_interface_name(id);
        // "UVC" gives a text of 24 characters and a needed size of 25; an unknown ID gives the
        // empty string and a needed size of 1.
        answer = known ? known->display_name : "";
        line.add(" - INTERFACE_INFO_DISPLAYNAME");
        break;
    }
    case INTERFACE_INFO_TLTYPE:
        answer = id;
        line.add(" - INTERFACE_INFO_TLTYPE");
        break;
    default:
        break;
    }
    line.add("; sIfaceID = %s; info = %s\n", id, answer);
    const size_t needed = strlen(answer) + 1;
    if (data) {
        if (*size < needed) {
            return line.end(GC_ERR_INVALID_PARAMETER, " - Error; buffer for error text too small.\n");
        }
        copy_text(data, answer, *size);
    } else {
        *size = needed;
    }
    line.write();
    return GC_ERR_SUCCESS;
}

TQ_API GC_ERROR TLOpenInterface(TL_HANDLE handle, const char* id, IF_HANDLE* out) {
    TreeLock hold(tree_mutex());
    LogLine line("TLOpenInterface ");
    // No test of the initialised flag: without an open system no handle is the system's.
    if (!is_system(handle)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid System Handle.\n");
    }
    if (!id) {
        return line.end(GC_ERR_INVALID_PARAMETER, " - Error; Ivalid sIfaceID.\n");
    }
    // The order matters: short-circuiting keeps the strcmp search away from an id that failed the
    // readability test.
    if (!id_readable(id) || !find_interface_name(id)) {
        return line.end(GC_ERR_INVALID_ID, " - Error; Ivalid sIfaceID.\n");
    }
    if (!out) {
        return line.end(GC_ERR_INVALID_PARAMETER, " - Error; Ivalid IF_HANDLE.\n");
    }
    auto* system = static_cast<TL_Record*>(handle);
    IF_Record** free_slot = nullptr;
    // One pass finds the first free slot and looks for a duplicate. It must not stop at the free
    // slot: with slot 0 empty and "UVC" in slot 1, a second open of "UVC" still has to be refused.
    for (IF_Record*& slot : system->interfaces) {
        if (!slot) {
            if (!free_slot) free_slot = &slot;
        } else if (!strcmp(slot->id, id)) {
            return line.end(GC_ERR_RESOURCE_IN_USE, " - Error; Interface already opened.\n");
        }
    }
    if (!free_slot) {
        return line.end(GC_ERR_RESOURCE_IN_USE, " - Error; No more space in the Interface list.\n");
    }
    auto* iface = new (std::nothrow) IF_Record;
    PORT_Record* port = iface ? make_port(iface, {"TLInterface", "Telqa GmbH.", "TLInterface", "Custom", "TLInterface",
                                                  "TLInterface", kResourceInterfaceXml, "brimcode_GenTL_Interface.xml"})
                              : nullptr;
    if (!port) {
        delete iface;
        return line.end(GC_ERR_ERROR, " - Error; out of memory.\n");
    }
    *free_slot = iface;
    register_handle(iface, kTypeInterface);
    *out = iface;
    // These nested calls take the tree lock again on the same thread, so that lock must be
    // re-entrant. Each passes kText as the capacity, so the three text fields must hold at least
    // that many characters.
    INFO_DATATYPE type = 0;
    size_t size = kText;
    // This fills the ID that the duplicate search compares on later opens.
    TLGetInterfaceInfo(handle, id, INTERFACE_INFO_ID, &type, iface->id, &size);
    size = kText;
    TLGetInterfaceInfo(handle, id, INTERFACE_INFO_DISPLAYNAME, &type, iface->display_name, &size);
    size = kText;
    TLGetInterfaceInfo(handle, id, INTERFACE_INFO_TLTYPE, &type, iface->tl_type, &size);
    iface->device_selector = 0;
    iface->port = port;
    return line.end(GC_ERR_SUCCESS, "\n");
}

} // extern "C"
