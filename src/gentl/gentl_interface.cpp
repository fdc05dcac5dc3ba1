// GenTL interface module: its information, close, the device list rebuilt from the camera enumeration, device
// information and the device open with the producer's camera defaults.
#include <cstdio>
#include <new>

#include "gentl/gentl_backend.h"
#include "gentl/gentl_lib.h"

namespace gentl {

namespace {

// The handle is looked up in the registry by address and is not read, so a null, stale or foreign
// pointer just answers false. The calls below cast to IF_Record only after this test.
bool is_interface(const void* handle) {
    return GetModuleType(handle) == kTypeInterface;
}

// Ids compare as exact text. They are written with "%x", so a consumer must pass lower-case hex
// without a prefix or leading zeros: serial 0x000A01FF is found as "a01ff", not as "A01FF".
DEV_Record* find_device(IF_Record* iface, const char* id) {
    for (DEV_Record* device : iface->devices)
        if (device && !strcmp(device->id, id)) return device;
    return nullptr;
}

// The n-th filled slot of the device list: indices count listed devices, so an unplug in the middle does not
// hide the last ones from a consumer that counts 0 .. IFGetNumDevices - 1.
DEV_Record* nth_device(IF_Record* iface, uint32_t index) {
    // The decrement sits behind the null test, so an empty slot does not use up an index. With
    // slots A, empty, C and index 1, A lowers it to 0, the empty slot is skipped and C is
    // returned.
    for (DEV_Record* device : iface->devices)
        if (device && index-- == 0) return device;
    return nullptr;
}

// Builds a closed record: the camera stays null and the port is made only by IFOpenDevice. The
// caller stores the record in a slot and registers it; null means the allocation failed.
DEV_Record* new_device(IF_Record* iface, uint32_t serial, const char* model) {
    auto* device = new (std::nothrow) DEV_Record;
    if (!device) return nullptr;
    device->interface = iface;
    // This text is the device's identity for find_device and enumeration_index, so all three
    // places must keep the same "%x" format.
    snprintf(device->id, sizeof device->id, "%x", serial);
    set_text(device->vendor, "Telqa GmbH");
    set_text(device->model, model);
    set_text(device->tl_type, iface->id);
    // The precision of 200 keeps the serial number visible behind a long model name: prefix, 200
    // characters and a serial of up to 8 digits in brackets come to less than the field's 256
    // bytes.
    snprintf(device->display_name, sizeof device->display_name, "Telqa GmbH. %.200s (%x)", model, serial);
    device->access_status = kAccessStatusReadWrite;
    device->serial = serial;
    return device;
}

// The enumeration index of a serial number: the first of 0..255 whose serial, written as ids are, is the id.
// 256 when none is, which tqOpenDevice refuses.
uint32_t enumeration_index(const char* id) {
    const GentlBackend& backend = gentl_backend();
    // The backend opens cameras by position, not by serial number, and positions can shift as
    // cameras come and go. The index is therefore looked up afresh for each open and is not stored
    // in the record.
    for (uint32_t index = 0; index < kSlots; ++index) {
        uint32_t serial = 0;
        // One unreadable position does not end the search; the wanted camera may stand behind it.
        if (backend.kvGetDevice(index, &serial) != 0) continue;
        char text[16];
        snprintf(text, sizeof text, "%x", serial);
        if (!strcmp(text, id)) return index;
    }
    return kSlots;
}

} // namespace

// The caller closes the camera first and empties the list slot afterwards, as IFClose and
// IFUpdateDeviceList do.
void free_device(DEV_Record* device) {
    // Streams go only through DSClose, which ends their work first.
    for (STREAM_Record* stream : device->streams)
        if (stream) DSClose(stream);
    // The remote port has a registry entry of its own, while the device's port is reached through
    // the device handle and has none to remove. Entries go before the memory does: the allocator
    // may hand out the same address again, and an old entry would then classify the wrong object.
    if (device->remote_port) forget_handle(device->remote_port);
    forget_handle(device);
    delete device->remote_port;
    delete device->port;
    delete device;
}

} // namespace gentl

using namespace gentl;

extern "C" {

// Follows the GenTL two-step query: a call with null data stores the needed size, a second call
// with a buffer of that size fetches the text.
TQ_API GC_ERROR IFGetInfo(IF_HANDLE handle, INTERFACE_INFO_CMD command, INFO_DATATYPE* type, void* data, size_t* size) {
    TreeLock hold(tree_mutex());
    LogLine line("IFGetInfo ");
    if (!lib().initialised) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Library Interface not initiated.\n");
    }
    if (!is_interface(handle)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Interface Handle.\n");
    }
    if (!type || !size) {
        return line.end(GC_ERR_INVALID_PARAMETER, " - Error; Ivalid input parameter.\n");
    }
    auto* iface = static_cast<IF_Record*>(handle);
    const char* answer = nullptr;
    switch (command) {
    case INTERFACE_INFO_ID:
        answer = iface->id;
        line.add(", iInfoCmd = INTERFACE_INFO_ID, info = ");
        break;
    case INTERFACE_INFO_DISPLAYNAME:
        answer = iface->display_name;
        line.add(", iInfoCmd = INTERFACE_INFO_DISPLAYNAME, info = ");
        break;
    case INTERFACE_INFO_TLTYPE:
        answer = iface->tl_type;
        line.add(", iInfoCmd = INTERFACE_INFO_TLTYPE, info = ");
        break;
    default:
        return line.end(GC_ERR_NOT_IMPLEMENTED, " - Error; Unknown INTERFACE_INFO_CMD.\n");
    }
    *type = INFO_DATATYPE_STRING;
    line.add("%s", answer);
    // The terminating zero counts, so an id of 5 characters needs 6 bytes.
    const size_t needed = strlen(answer) + 1;
    if (data) {
        // A short buffer is refused whole, with neither the data nor the size changed; no
        // truncated text is handed out.
        if (*size < needed) {
            return line.end(GC_ERR_INVALID_PARAMETER, " - Error; buffer for too small.\n");
        }
        line.add(" - pBuffer = 0x%X, piSize = %i", p32(data), static_cast<int>(*size));
        copy_text(data, answer, *size);
    } else {
        *size = needed;
    }
    return line.end(GC_ERR_SUCCESS, "\n");
}

// Tears down from the leaves up: open cameras, device records, the system's slot, then the
// registry entry and the memory. The nested DevClose is an exported call as well, which works
// under the held lock because that lock is recursive.
TQ_API GC_ERROR IFClose(IF_HANDLE handle) {
    TreeLock hold(tree_mutex());
    LogLine line("IFClose");
    // No test of the initialised flag: without an open system no handle is an interface.
    if (!is_interface(handle)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Interface Handle.\n");
    }
    auto* iface = static_cast<IF_Record*>(handle);
    line.add("%s\n", iface->id);
    // The loop variable is a reference to the slot, so that setting it to null below empties the
    // list itself and not a copy of the pointer.
    for (DEV_Record*& device : iface->devices) {
        if (!device) continue;
        if (device->camera) DevClose(device);
        free_device(device);
        device = nullptr;
    }
    // The system keeps its own pointer to this interface. It is cleared before the record is
    // deleted, or the system's list would be left pointing at freed memory.
    if (TL_Record* system = lib().system)
        for (IF_Record*& slot : system->interfaces)
            if (slot == iface) slot = nullptr;
    forget_handle(iface);
    delete iface->port;
    delete iface;
    return line.end(GC_ERR_SUCCESS, "\n");
}

// Works in three steps: read the whole enumeration into a local array, drop the records whose
// camera is gone, then add records for new cameras. A device that stays keeps its record, so its
// handle, open camera and streams survive the refresh.
TQ_API GC_ERROR IFUpdateDeviceList(IF_HANDLE handle, bool8_t* changed, uint64_t timeout) {
    (void)timeout; // the enumeration does not wait
    TreeLock hold(tree_mutex());
    LogLine line("IFUpdateDeviceList ");
    if (!lib().initialised) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Library Interface not initiated.\n");
    }
    if (!is_interface(handle)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Interface Handle.\n");
    }
    auto* iface = static_cast<IF_Record*>(handle);
    const GentlBackend& backend = gentl_backend();

    // A failed enumeration keeps the list as it is: dropping every device on one transient failure would close
    // every open camera and stream of the interface.
    uint32_t count = 0;
    if (int rc = backend.kvGetNumberDevices("", &count)) {
        return line.end(GC_ERR_ERROR, " - Error; Camera enumeration failed with error %d.\n", rc);
    }
    if (count > kSlots) count = kSlots; // the device open finds cameras among the first 256 only
    // Sized for the capped count: each index adds at most one entry, so `listed` cannot pass
    // kSlots.
    uint32_t found[kSlots];             // serials of the cameras this interface lists, in enumeration order
    size_t listed = 0;
    for (uint32_t index = 0; index < count; ++index) {
        uint32_t serial = 0;
        // A single failed read also ends the call here, before the first change to the list. Going
        // on with a partial result would make a connected camera look unplugged.
        if (int rc = backend.kvGetDevice(index, &serial)) {
            return line.end(GC_ERR_ERROR, " - Error; Camera enumeration failed with error %d.\n", rc);
        }
        char model[kText];
        char interface_id[kText];
        gentl_identify(serial, model, interface_id);
        // A line of its own for each camera; `line` stays reserved for the result of the whole
        // call.
        LogLine found_line;
        found_line.add("IFUpdateDeviceList - Found %s camera SN %x on interface %s\n", model, serial, interface_id);
        found_line.write();
        // The catalogue decides which interface a camera belongs to, so cameras of other
        // interfaces are logged here but not listed.
        if (strcmp(interface_id, iface->id) == 0) found[listed++] = serial;
    }

    bool list_changed = false;
    // Removal runs before the additions, so that a slot freed by an unplugged camera can take a
    // new one in the same refresh.
    for (DEV_Record*& device : iface->devices) {
        if (!device) continue;
        bool present = false;
        for (size_t i = 0; i < listed && !present; ++i)
            present = found[i] == device->serial;
        if (present) continue;
        // The camera is closed while its record still exists; free_device then releases the
        // streams and the record.
        DevClose(device); // logs "Device already closed" for a device that is not open
        free_device(device);
        device = nullptr;
        list_changed = true;
    }
    for (size_t i = 0; i < listed; ++i) {
        char id[16];
        snprintf(id, sizeof id, "%x", found[i]);
        // Skips cameras already listed. It also keeps a serial number that was enumerated twice to
        // one record, since the second pass finds the record the first one made.
        if (find_device(iface, id)) continue;
        list_changed = true; // also when the list is full and the camera stays out
        // The lowest empty slot is taken, so list order can differ from enumeration order. With
        // slots A, empty, C, a new camera D lands between them and gets index 1, while C moves
        // from index 1 to 2.
        for (DEV_Record*& slot : iface->devices) {
            if (slot) continue;
            char model[kText];
            char interface_id[kText];
            gentl_identify(found[i], model, interface_id);
            // When the allocation fails the slot stays null and the camera is left out; the next
            // refresh tries again, because its id is still not listed.
            slot = new_device(iface, found[i], model);
            if (slot) {
                // From here on calls accept the record as a device handle.
                register_handle(slot, kTypeDevice);
                LogLine added;
                added.add("IFUpdateDeviceList - %s interface, device SN %x %s found\n", iface->tl_type, found[i],
                          model);
                added.write();
            }
            break;
        }
    }
    // The flag is optional; IFOpenDevice passes null for it.
    if (changed) *changed = list_changed ? 1 : 0;
    return line.end(GC_ERR_SUCCESS, "\n");
}

// Counts what the last IFUpdateDeviceList left in the list and does not ask the backend, so a
// camera plugged in since then is missing until the next refresh.
TQ_API GC_ERROR IFGetNumDevices(IF_HANDLE handle, uint32_t* count) {
    TreeLock hold(tree_mutex());
    LogLine line("IFGetNumDevices ");
    if (!lib().initialised) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Library Interface not initiated.\n");
    }
    if (!is_interface(handle)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Interface Handle.\n");
    }
    if (!count) {
        return line.end(GC_ERR_INVALID_PARAMETER, " - Error; Ivalid pointer to data.\n");
    }
    uint32_t n = 0;
    for (DEV_Record* device : static_cast<IF_Record*>(handle)->devices)
        if (device) ++n;
    *count = n;
    line.reset("IFGetNumDevices - piNumDevices = %i.\n", static_cast<int>(n));
    line.write();
    return GC_ERR_SUCCESS;
}

// Valid indices run from 0 to the count of IFGetNumDevices minus 1. A refresh may change which
// device an index names, while the id stays with the camera.
TQ_API GC_ERROR IFGetDeviceID(IF_HANDLE handle, uint32_t index, char* id, size_t* size) {
    TreeLock hold(tree_mutex());
    LogLine line("IFGetDeviceID ");
    if (!lib().initialised) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Library Interface not initiated.\n");
    }
    if (!is_interface(handle)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Interface Handle.\n");
    }
    if (!size) {
        return line.end(GC_ERR_INVALID_PARAMETER, " - Error; Ivalid input parameter.\n");
    }
    DEV_Record* device = nth_device(static_cast<IF_Record*>(handle), index);
    // An index past the last listed device also sets the size to 0, unlike the refusal of a short
    // buffer below, which leaves the size alone.
    if (!device) {
        *size = 0;
        return line.end(GC_ERR_INVALID_PARAMETER, " - Error; Ivalid iIndex.\n");
    }
    const size_t needed = strlen(device->id) + 1;
    if (id) {
        if (*size < needed) {
            return line.end(GC_ERR_INVALID_PARAMETER, " - Error; buffer too small.\n");
        }
        line.reset("IFGetDeviceID - iIndex = %i, sDeviceID = 0x%X, piSize = %i", static_cast<int>(index), p32(id),
                   static_cast<int>(*size));
        // The whole given size is written, not just the text: with an id of 5 characters and a
        // size of 64, the other 59 bytes become zero. The size passed in must therefore not exceed
        // the real buffer.
        copy_text(id, device->id, *size);
        line.add(", info = %s\n", device->id);
    } else {
        *size = needed;
        line.add("\n");
    }
    line.write();
    return GC_ERR_SUCCESS;
}

// Answers from the stored record, so the device need not be open. After an open, vendor and model
// are the texts that IFOpenDevice stored.
TQ_API GC_ERROR IFGetDeviceInfo(IF_HANDLE handle, const char* id, DEVICE_INFO_CMD command, INFO_DATATYPE* type,
                                void* data, size_t* size) {
    TreeLock hold(tree_mutex());
    LogLine line;
    line.add("IFGetDeviceInfo - sDeviceID = 0x%X, ", p32(id));
    if (!lib().initialised) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Library Interface not initiated.\n");
    }
    if (!is_interface(handle)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Interface Handle.\n");
    }
    if (!type || !size || !id) {
        return line.end(GC_ERR_INVALID_PARAMETER, " - Error; Ivalid input parameter.\n");
    }
    // The length test comes first, since find_device compares with strcmp, which needs a
    // terminated string.
    DEV_Record* device = id_readable(id) ? find_device(static_cast<IF_Record*>(handle), id) : nullptr;
    if (!device) {
        return line.end(GC_ERR_INVALID_ID, " - Error; Ivalid Device ID.\n");
    }
    // This range check also guards the table lookups below, which use the command as an index.
    // Access status, the last command, is numeric and has its own branch.
    if (command < DEVICE_INFO_ID || command > DEVICE_INFO_ACCESS_STATUS) {
        *type = INFO_DATATYPE_UNKNOWN;
        return GC_ERR_NOT_IMPLEMENTED;
    }
    if (command == DEVICE_INFO_ACCESS_STATUS) {
        *type = INFO_DATATYPE_INT32;
        // An INT32 answer needs its 4 bytes. A buffer of 8 bytes, as consumers of earlier versions pass, gets the
        // value sign-extended over all 8, so that their 64-bit read stays right.
        constexpr size_t kNeeded = sizeof(int32_t);
        if (data) {
            if (*size < kNeeded) {
                line.reset("IFGetDeviceInfo - Error, invalid buffer size\n");
                line.write();
                return GC_ERR_INVALID_BUFFER;
            }
            // Widened first, so that the 8-byte copy has a full value to read. A status of 1 fills
            // 4 bytes of a buffer of 4 to 7 bytes, and all 8 of a buffer of 8 or more.
            const int64_t status = device->access_status;
            if (*size >= sizeof status)
                memcpy(data, &status, sizeof status);
            else
                memcpy(data, &device->access_status, sizeof device->access_status);
            line.reset("IFGetDeviceInfo - sDeviceID = 0x%X, pBuffer = 0x%X, piSize = %i, iInfoCmd = "
                       "DEVICE_INFO_ACCESS_STATUS, info = %i",
                       p32(id), p32(data), static_cast<int>(*size), static_cast<int>(device->access_status));
        } else {
            *size = kNeeded;
        }
    } else {
        // Both tables are indexed by the command value and must keep the order id, vendor, model,
        // transport-layer type, display name. A new text command needs an entry in each.
        static const char* const kDetails[] = {
            ", iInfoCmd = DEVICE_INFO_ID, info = ",          ", iInfoCmd = DEVICE_INFO_VENDOR, info = ",
            ", iInfoCmd = DEVICE_INFO_MODEL, info = ",       ", iInfoCmd = DEVICE_INFO_TLTYPE, info = ",
            ", iInfoCmd = DEVICE_INFO_DISPLAYNAME, info = ",
        };
        const char* const answers[] = {device->id, device->vendor, device->model, device->tl_type,
                                       device->display_name};
        const char* answer = answers[command];
        *type = INFO_DATATYPE_STRING;
        line.add("%s%s", kDetails[command], answer);
        const size_t needed = strlen(answer) + 1;
        if (data) {
            if (*size < needed) {
                line.reset("IFGetDeviceInfo - Error, invalid buffer size\n");
                line.write();
                return GC_ERR_INVALID_BUFFER;
            }
            copy_text(data, answer, *size);
            line.reset("IFGetDeviceInfo - sDeviceID = 0x%X, pBUffer = %s, piSize = %d", p32(id), answer,
                       static_cast<int>(*size));
        } else {
            *size = needed;
        }
    }
    return line.end(GC_ERR_SUCCESS, "\n");
}

// Refreshes the list, finds the record, opens the camera by its current position, then applies the
// defaults and builds the port. The consumer's handle is written only once all of that has
// succeeded.
TQ_API GC_ERROR IFOpenDevice(IF_HANDLE handle, const char* id, DEVICE_ACCESS_FLAGS flags, DEV_HANDLE* out) {
    TreeLock hold(tree_mutex());
    LogLine line("IFOpenDevice ");
    // Stores the code for GCGetLastError as well. The refusals that go through line.end leave the
    // stored code as it was.
    auto refuse = [&line](const char* message, GC_ERROR code) {
        line.add("%s", message);
        line.write();
        lib().last_error = code;
        return code;
    };
    if (!lib().initialised) return refuse(" - Error; Library Interface not initiated.\n", GC_ERR_NOT_INITIALIZED);
    if (!is_interface(handle)) return refuse(" - Error; Ivalid Interface Handle.\n", GC_ERR_INVALID_HANDLE);
    if (flags < DEVICE_ACCESS_UNKNOWN || flags > DEVICE_ACCESS_EXCLUSIVE)
        return refuse(" - Error; Ivalid access mode.\n", GC_ERR_INVALID_PARAMETER);
    if (!out) return refuse(" - Error; Ivalid Device Handle.\n", GC_ERR_INVALID_HANDLE);
    if (!id) {
        return line.end(GC_ERR_INVALID_PARAMETER, " - Error; Ivalid device ID.\n");
    }
    auto* iface = static_cast<IF_Record*>(handle);
    if (!id_readable(id)) {
        return line.end(GC_ERR_INVALID_ID, " - Error; Device was not found in currently selected interface.\n");
    }

    // The refresh may free records, so the id is kept in a copy of our own.
    char wanted[kText];
    set_text(wanted, id);
    id = wanted;
    // This nested call takes the tree lock a second time. Device pointers fetched before it may be
    // gone afterwards, so the record is looked up only below.
    IFUpdateDeviceList(iface, nullptr, 500); // a failed refresh keeps the list; the open then works on it
    LogLine searching;
    searching.add("IFOpenDevice - Searching for device %s on interface %s\n", id, iface->tl_type);
    searching.write();

    DEV_Record* device = find_device(iface, id);
    if (!device) {
        return line.end(GC_ERR_INVALID_ID, " - Error; Device was not found in currently selected interface.\n");
    }
    // A second open would orphan the open camera and its stream.
    if (device->camera) {
        return line.end(GC_ERR_RESOURCE_IN_USE, " - Error; Device already opened.\n");
    }

    const GentlBackend& backend = gentl_backend();
    // Looked up after the refresh and right before the open, to keep the time short in which the
    // position could change.
    const uint32_t index = enumeration_index(id);
    device->camera = nullptr;
    void* camera = nullptr;
    // Nothing has been stored in the record yet, so this failure needs no undoing, unlike those
    // after it.
    if (int rc = backend.tqOpenDevice(index, &camera)) {
        line.reset("IFOpenDevice - tqOpenDevice failed with error %d.\n", rc);
        line.write();
        return GC_ERR_ERROR;
    }
    // From here the camera is held open, and an error has to leave through `fail` below.
    device->camera = camera;
    device->open = 1;
    device->access_flags = flags;
    device->registers.acquisition_timeout_ms = kAcquisitionTimeoutMs;
    device->device_port_register = 0;
    device->registers.exposure_mode = kExposureModeTimed;
    device->registers.acquisition_mode = kAcquisitionModeContinuous;
    device->registers.user_output_lines = 0;
    device->registers.tl_params_locked = 0;
    set_text(device->vendor, "Telqa GmbH");
    char name[kText] = {};
    // Should the camera not give its name, the model text already in the record stays.
    if (backend.tqGetParamString(camera, "device_name", name, sizeof name) == 0) {
        name[sizeof name - 1] = '\0';
        set_text(device->model, name);
    }
    // Taken from the catalogue by serial number, 0 for an unlisted model. It names the colour
    // filter of the model, not of the mode the camera is running in.
    device->mosaic = gentl_mosaic(device->serial);

    // A default the camera refuses ends the open: the camera is closed again, so a later open can succeed.
    auto fail = [&](const char* call, int rc) {
        backend.tqCloseDevice(camera);
        device->camera = nullptr;
        device->open = 0;
        line.reset("IFOpenDevice - %s failed with error %d.\n", call, rc);
        line.write();
        return GC_ERR_ERROR;
    };
    if (int rc = backend.tqSetParamInt(camera, "exposure", kDefaultExposureUs))
        return fail("tqSetParamInt exposure", rc);
    char device_type[kText] = {};
    if (backend.tqGetParamString(camera, "device_type", device_type, sizeof device_type) == 0) {
        device_type[sizeof device_type - 1] = '\0';
        // Only cameras that report exactly this type get the timing mode set. Where the type
        // cannot be read the step is skipped and the open goes on.
        if (!strcmp(device_type, "USB3.0"))
            if (int rc = backend.tqSetParamInt(camera, "acq_timing_mode", 1))
                return fail("tqSetParamInt acquisition timing mode", rc);
    }
    int colour = 0;
    // A camera that cannot say whether it is a colour one is treated as monochrome.
    if (backend.tqGetParamInt(camera, "iscolor", &colour) != 0) colour = 0;
    if (int rc = backend.tqSetParamInt(camera, "imgdataformat", colour ? TQ_IMG_RAW8 : TQ_IMG_MONO8))
        return fail("tqSetParamInt image format", rc);

    int width_max = 0;
    int height_max = 0;
    // The size limits and the bit depth are optional: a failed read keeps the record's earlier
    // value, and the open continues.
    if (backend.tqGetParamInt(camera, "width:max", &width_max) == 0) device->registers.width_max = width_max;
    if (backend.tqGetParamInt(camera, "height:max", &height_max) == 0) device->registers.height_max = height_max;
    uint32_t depth = 0;
    if (backend.kvGetExtention(camera, kExtensionOutputBitDepth, &depth) == 0) device->output_bit_depth = depth;

    // Built after the vendor and model texts are final, because make_port copies them into the
    // port record.
    PORT_Record* port = make_port(device, {"InfoID", device->vendor, device->model, device->tl_type, "Device", "Device",
                                           kResourceDeviceXml, "brimcode_GenTL_Device.xml"});
    if (!port) return fail("IFOpenDevice port record", GC_ERR_ERROR);
    // The port of an earlier open is released only now that its replacement exists, so a failed
    // allocation leaves the record with the port it had.
    delete device->port;
    device->port = port;
    device->registers.device_temperature = 0.0f;
    // Registering an address again just overwrites its entry, so repeating this on a later open of
    // the same device does no harm.
    if (device->remote_port) register_handle(device->remote_port, kTypeRemotePort);
    *out = device;
    return line.end(GC_ERR_SUCCESS, "\n");
}

} // extern "C"
