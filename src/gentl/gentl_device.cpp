// GenTL device module: close, information, its one data stream's id, and the data-stream open and close.
#include <cstdio>
#include <new>

#include "gentl/gentl_backend.h"
#include "gentl/gentl_lib.h"

namespace gentl {

namespace {

// The id of a device's only stream: DevGetDataStreamID reports it, and DevOpenDataStream accepts
// nothing else.
constexpr const char* kStreamId = "Stream1";

bool is_device(const void* handle) {
    return GetModuleType(handle) == kTypeDevice;
}

} // namespace

} // namespace gentl

using namespace gentl;

extern "C" {

// Closes the streams, then the camera, then the port. The device record and its handle stay, so a
// second call gets past the handle check and is stopped by the null camera.
TQ_API GC_ERROR DevClose(DEV_HANDLE handle) {
    TreeLock hold(tree_mutex());
    LogLine line("DevClose ");
    if (!lib().initialised) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Library Interface not initiated.\n");
    }
    if (!is_device(handle)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Device Handle.\n");
    }
    auto* device = static_cast<DEV_Record*>(handle);
    // Streams go first, so their acquisition has been stopped and their threads ended while the
    // camera handle is still open. DSClose clears the slot, and the loop works on a copy of the
    // pointer.
    for (STREAM_Record* stream : device->streams)
        if (stream) DSClose(stream);
    if (!device->camera) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Device already closed.\n");
    }
    gentl_backend().tqCloseDevice(device->camera);
    device->open = 0;
    device->camera = nullptr;
    delete device->port;
    device->port = nullptr;
    // The remote-device port closes with its device: its handle is stale until the device opens again, when
    // DevGetPort hands out the same one.
    if (device->remote_port) forget_handle(device->remote_port);
    return line.end(GC_ERR_SUCCESS, "\n");
}

// Needs a valid handle but not an open device. The answer comes from IFGetDeviceInfo, asked with
// the device's own interface and id, so both calls give the same information.
TQ_API GC_ERROR DevGetInfo(DEV_HANDLE handle, DEVICE_INFO_CMD command, INFO_DATATYPE* type, void* data, size_t* size) {
    TreeLock hold(tree_mutex());
    LogLine line("DevGetInfo ");
    if (!lib().initialised) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Library Interface not initiated.\n");
    }
    if (!is_device(handle)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Device Handle.\n");
    }
    if (!type || !size) {
        return line.end(GC_ERR_INVALID_PARAMETER, " - Error; Ivalid input parameters.\n");
    }
    auto* device = static_cast<DEV_Record*>(handle);
    const GC_ERROR rc = IFGetDeviceInfo(device->interface, device->id, command, type, data, size);
    return line.end(rc, "\n");
}

// An open device has exactly one stream. The open check comes before the pointer check, so a
// closed device gives GC_ERR_NOT_INITIALIZED even for a null `count`.
TQ_API GC_ERROR DevGetNumDataStreams(DEV_HANDLE handle, uint32_t* count) {
    TreeLock hold(tree_mutex());
    LogLine line("DevGetNumDataStreams ");
    if (!lib().initialised) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Library Interface not initiated.\n");
    }
    if (!is_device(handle)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Device Handle.\n");
    }
    if (!static_cast<DEV_Record*>(handle)->open) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Device not initialized.\n");
    }
    if (!count) {
        return line.end(GC_ERR_INVALID_PARAMETER, " - Error; Ivalid pointer to data stream count.\n");
    }
    *count = 1;
    return line.end(GC_ERR_SUCCESS, ".\n");
}

// With null `id` this reports the size needed; otherwise it copies the text. Only index 0 exists.
TQ_API GC_ERROR DevGetDataStreamID(DEV_HANDLE handle, uint32_t index, char* id, size_t* size) {
    TreeLock hold(tree_mutex());
    LogLine line("DevGetDataStreamID ");
    if (!lib().initialised) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Library Interface not initiated.\n");
    }
    if (!is_device(handle)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Device Handle.\n");
    }
    if (!size) {
        return line.end(GC_ERR_INVALID_PARAMETER, " - Error; Ivalid input parameter.\n");
    }
    if (index != 0) {
        return line.end(GC_ERR_INVALID_PARAMETER, " - Error; Ivalid Stream iIndex.\n");
    }
    if (!static_cast<DEV_Record*>(handle)->open) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Device not initialized.\n");
    }
    // "Stream1" has 7 characters, so 8 bytes are needed; a buffer of 7 is refused and receives
    // nothing.
    const size_t needed = strlen(kStreamId) + 1;
    if (id) {
        if (*size < needed) {
            return line.end(GC_ERR_INVALID_PARAMETER, " - Error; buffer too small.\n");
        }
        copy_text(id, kStreamId, *size);
        line.reset("DevGetDataStreamID - iIndex = 0%d, sDataStreamID = %s, piSize = %d \n", static_cast<int>(index),
                   kStreamId, static_cast<int>(*size));
    } else {
        *size = needed;
    }
    return line.end(GC_ERR_SUCCESS, ".\n");
}

// Creates the stream record with its port and registers it; no acquisition starts here. The device
// must be open, and DSClose undoes all of this.
TQ_API GC_ERROR DevOpenDataStream(DEV_HANDLE handle, const char* id, DS_HANDLE* out) {
    TreeLock hold(tree_mutex());
    LogLine line("DevOpenDataStream ");
    if (!lib().initialised) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Library Interface not initiated.\n");
    }
    if (!is_device(handle)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Device Handle.\n");
    }
    if (!id || !out) {
        return line.end(GC_ERR_INVALID_PARAMETER, " - Error; Ivalid input parameters.\n");
    }
    auto* device = static_cast<DEV_Record*>(handle);
    if (!device->open) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Device not initialized.\n");
    }
    // The pointer comes from the consumer, so id_readable is asked before strcmp reads through it.
    if (!id_readable(id) || strcmp(id, kStreamId) != 0) {
        return line.end(GC_ERR_INVALID_ID, " - Error; Ivalid Stream ID.\n");
    }
    STREAM_Record** free_slot = nullptr;
    // An open stream with this id blocks a second one until DSClose has cleared its slot.
    for (STREAM_Record*& slot : device->streams) {
        if (!slot) {
            if (!free_slot) free_slot = &slot;
        } else if (!strcmp(slot->id, id)) {
            return line.end(GC_ERR_RESOURCE_IN_USE, " - Error; Stream already opened.\n");
        }
    }
    if (!free_slot) {
        return line.end(GC_ERR_RESOURCE_IN_USE, " - Error; No free place for a new Stream in the list.\n");
    }
    auto* stream = new (std::nothrow) STREAM_Record;
    // Each step runs only if the one before it succeeded, so a null port stands for failure of any
    // of the three.
    HANDLE token = stream ? CreateMutex(nullptr, 0, nullptr) : nullptr;
    PORT_Record* port =
        token ? make_port(stream, {"InfoID", device->vendor, device->model, device->tl_type, "TLDataStream",
                                   "TLDataStream", kResourceStreamXml, "brimcode_GenTL_Stream.xml"})
              : nullptr;
    if (!port) {
        if (token) CloseHandle(token);
        delete stream;
        return line.end(GC_ERR_ERROR, " - Error; out of resources for a new Stream.\n");
    }
    stream->device = device;
    set_text(stream->id, kStreamId);
    set_text(stream->tl_type, device->tl_type);
    stream->thread_token = token;
    stream->port = port;
    *free_slot = stream;
    // Done last, so the handle is not valid before the record is complete and in the device's
    // slot.
    register_handle(stream, kTypeStream);
    *out = stream;
    return line.end(GC_ERR_SUCCESS, "\n");
}

TQ_API GC_ERROR DSClose(DS_HANDLE handle) {
    TreeLock hold(tree_mutex());
    LogLine line("DSClose ");
    // No test of the initialised flag: the closes above it call this one while the library closes.
    if (GetModuleType(handle) != kTypeStream) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Stream Handle.\n");
    }
    auto* stream = static_cast<STREAM_Record*>(handle);
    // Every path that frees a stream comes through here: its acquisition stops, its thread is joined, its queues
    // empty, its buffers go and its event is dropped before the record goes.
    if (stream->grabbing.load()) DSStopAcquisition(stream, ACQ_STOP_FLAGS_DEFAULT);
    // After a stop that timed out the thread still runs: nothing is freed beneath it.
    stream_end_thread(stream);
    // This must come before the revokes, since DSRevokeBuffer refuses a buffer that is still
    // queued.
    DSFlushQueue(stream, ACQ_QUEUE_ALL_DISCARD);
    for (BUFFER_Record* buffer : stream->buffers)
        if (buffer) DSRevokeBuffer(stream, buffer, nullptr, nullptr);
    // The event goes after the buffers, because free_buffer still uses it to remove the entries
    // that name them.
    if (EVENT_Record* event = stream->event) {
        EventFlush(event);
        GCUnregisterEvent(stream, EVENT_NEW_BUFFER);
    }
    {
        // With the thread gone no buffer lock is held, so the flush above left none queued; this is a last guard.
        std::lock_guard stream_hold(stream->lock);
        // The guard's block ends before the record is deleted: the lock is a member of the stream
        // and must not be held when it is destroyed.
        for (BUFFER_Record* buffer : stream->buffers)
            if (buffer) free_buffer(buffer);
    }
    if (DEV_Record* device = stream->device)
        for (STREAM_Record*& slot : device->streams)
            if (slot == stream) slot = nullptr;
    // The handle is dropped while the record still exists, so it never names freed memory.
    forget_handle(stream);
    if (stream->thread_token) CloseHandle(stream->thread_token);
    delete stream->port;
    delete stream;
    return line.end(GC_ERR_SUCCESS, "\n");
}

} // extern "C"
