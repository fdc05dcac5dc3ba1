// The mix table's rows of the GenTL producer: one session of a consumer in the test's own process, from GCInitLib
// to GCCloseLib, that opens the case's camera, takes buffers of its stream and closes everything again. The GenTL
// thread runs the rows in this order, one session each time the rounds thread hands it the stopped camera.
#include <cstring>

#include "gentl/gentl_types.h"
#include "mix_table.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

namespace tqmix {
namespace gentl_table {

// Registers of the remote-device port: the payload size, the transport-layer lock (kept, not enforced).
constexpr uint64_t kPayloadSizeRegister = 0x106600, kTLParamsLockedRegister = 0x110900;
// Room for the images of the mix's small windows; an image of a mode's whole frame, which a mode write leaves until
// the window is written again, finds no buffer large enough and is dropped.
constexpr size_t kBufferBytes = size_t{512} << 10;
constexpr uint64_t kEventWaitMs = 2000;
constexpr int kBuffersPerStart = 2;
constexpr uint64_t kInfinite = ~uint64_t{0}; // acquire until stopped

// Its own interface: the kd cameras list on "USB3", the KF9P on "UVC".
const char* interface_of(const Mix& m) {
    return m.camera == Camera::Kf9p ? "UVC" : "USB3";
}

constexpr Row kRows[] = {
    {"GCInitLib", Drive::Gentl, [](Mix&, Draw&) { return GCInitLib(); }, {0}},
    {"GCGetInfo",
     Drive::Gentl,
     [](Mix&, Draw&) {
         char text[256];
         INFO_DATATYPE type = 0;
         size_t size = sizeof text;
         return GCGetInfo(TL_INFO_VENDOR, &type, text, &size);
     },
     {0}},
    {"GCGetLastError",
     Drive::Gentl,
     [](Mix&, Draw&) {
         GC_ERROR last = 0;
         char text[1024];
         size_t size = sizeof text;
         return GCGetLastError(&last, text, &size);
     },
     {0}},
    {"TLOpen", Drive::Gentl, [](Mix&, Draw& d) { return TLOpen(&d.tl); }, {0}},
    {"TLGetInfo",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         char text[256];
         INFO_DATATYPE type = 0;
         size_t size = sizeof text;
         return TLGetInfo(d.tl, TL_INFO_MODEL, &type, text, &size);
     },
     {0}},
    {"TLUpdateInterfaceList",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         bool8_t changed = 0;
         return TLUpdateInterfaceList(d.tl, &changed, 1000);
     },
     {0}},
    {"TLGetNumInterfaces",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         uint32_t n = 0;
         return TLGetNumInterfaces(d.tl, &n);
     },
     {0}},
    {"TLGetInterfaceID",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         char id[256];
         size_t size = sizeof id;
         return TLGetInterfaceID(d.tl, d.random.below(4), id, &size);
     },
     {0}},
    {"TLGetInterfaceInfo",
     Drive::Gentl,
     [](Mix& m, Draw& d) {
         char text[256];
         INFO_DATATYPE type = 0;
         size_t size = sizeof text;
         return TLGetInterfaceInfo(d.tl, interface_of(m), INTERFACE_INFO_DISPLAYNAME, &type, text, &size);
     },
     {0}},
    {"TLOpenInterface",
     Drive::Gentl,
     [](Mix& m, Draw& d) { return TLOpenInterface(d.tl, interface_of(m), &d.iface); },
     {0}},
    {"IFGetInfo",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         char text[256];
         INFO_DATATYPE type = 0;
         size_t size = sizeof text;
         return IFGetInfo(d.iface, INTERFACE_INFO_TLTYPE, &type, text, &size);
     },
     {0}},
    // A failed enumeration answers -1001 and keeps the list.
    {"IFUpdateDeviceList",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         bool8_t changed = 0;
         return IFUpdateDeviceList(d.iface, &changed, 1000);
     },
     {0, GC_ERR_ERROR}},
    {"IFGetNumDevices",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         uint32_t n = 0;
         return IFGetNumDevices(d.iface, &n);
     },
     {0}},
    {"IFGetDeviceID",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         char id[256] = {};
         size_t size = sizeof id;
         const int rc = IFGetDeviceID(d.iface, 0, id, &size);
         d.device_id = rc == 0 ? id : "";
         return rc;
     },
     {0}},
    {"IFGetDeviceInfo",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         char text[256];
         INFO_DATATYPE type = 0;
         size_t size = sizeof text;
         return IFGetDeviceInfo(d.iface, d.device_id.c_str(), DEVICE_INFO_MODEL, &type, text, &size);
     },
     {0}},
    // The open sets its exposure, format and timing mode beside the other threads' writes; its format resets the
    // region to the whole frame, which the session makes small again (a mode another thread chose may not hold it).
    {"IFOpenDevice",
     Drive::Gentl,
     [](Mix& m, Draw& d) {
         const int rc = IFOpenDevice(d.iface, d.device_id.c_str(), DEVICE_ACCESS_CONTROL, &d.dev);
         d.expect(tqSetParamInt(m.h, "width", 128), {0, TQ_ERR_VALUE, KV_ERR_INVALID_ARG}, "width");
         d.expect(tqSetParamInt(m.h, "height", 64), {0, TQ_ERR_VALUE, KV_ERR_INVALID_ARG}, "height");
         return rc;
     },
     {0}},
    {"DevGetInfo",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         int32_t status = 0;
         INFO_DATATYPE type = 0;
         size_t size = sizeof status;
         return DevGetInfo(d.dev, DEVICE_INFO_ACCESS_STATUS, &type, &status, &size);
     },
     {0}},
    {"DevGetPort", Drive::Gentl, [](Mix&, Draw& d) { return DevGetPort(d.dev, &d.port); }, {0}},
    {"GCGetNumPortURLs",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         uint32_t n = 0;
         return GCGetNumPortURLs(d.port, &n);
     },
     {0}},
    {"GCGetPortURLInfo",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         char text[1024];
         INFO_DATATYPE type = 0;
         size_t size = sizeof text;
         return GCGetPortURLInfo(d.port, 0, URL_INFO_URL, &type, text, &size);
     },
     {0}},
    {"GCGetPortURL",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         char text[1024];
         size_t size = sizeof text;
         return GCGetPortURL(d.port, text, &size);
     },
     {0}},
    {"GCGetPortInfo",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         char text[256];
         INFO_DATATYPE type = 0;
         size_t size = sizeof text;
         return GCGetPortInfo(d.port, PORT_INFO_MODULE, &type, text, &size);
     },
     {0}},
    // The payload size through the tq parameters (-1001 when a camera call fails).
    {"GCReadPort",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         uint64_t v = 0;
         size_t size = sizeof v;
         const int rc = GCReadPort(d.port, kPayloadSizeRegister, &v, &size);
         if (rc == 0) d.check_value(v > 0, "a payload size of 0");
         return rc;
     },
     {0, GC_ERR_ERROR}},
    {"GCWritePort",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         uint32_t v = 0;
         size_t size = sizeof v;
         return GCWritePort(d.port, kTLParamsLockedRegister, &v, &size);
     },
     {0}},
    {"GCReadPortStacked",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         uint32_t v = 0;
         PORT_REGISTER_STACK_ENTRY e{kPayloadSizeRegister, &v, sizeof v};
         size_t n = 1;
         return GCReadPortStacked(d.port, &e, &n);
     },
     {GC_ERR_NOT_IMPLEMENTED}},
    {"GCWritePortStacked",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         uint32_t v = 0;
         PORT_REGISTER_STACK_ENTRY e{kTLParamsLockedRegister, &v, sizeof v};
         size_t n = 1;
         return GCWritePortStacked(d.port, &e, &n);
     },
     {GC_ERR_NOT_IMPLEMENTED}},
    {"DevGetNumDataStreams",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         uint32_t n = 0;
         return DevGetNumDataStreams(d.dev, &n);
     },
     {0}},
    {"DevGetDataStreamID",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         char id[256];
         size_t size = sizeof id;
         return DevGetDataStreamID(d.dev, 0, id, &size);
     },
     {0}},
    {"DevOpenDataStream", Drive::Gentl, [](Mix&, Draw& d) { return DevOpenDataStream(d.dev, "Stream1", &d.ds); }, {0}},
    {"DSGetInfo",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         uint64_t v = 0;
         INFO_DATATYPE type = 0;
         size_t size = sizeof v;
         return DSGetInfo(d.ds, STREAM_INFO_NUM_DELIVERED, &type, &v, &size);
     },
     {0}},
    // Two buffers of the producer's, one of the thread's own.
    {"DSAllocAndAnnounceBuffer",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         int rc = DSAllocAndAnnounceBuffer(d.ds, kBufferBytes, nullptr, &d.buffers[0]);
         if (rc == 0) rc = DSAllocAndAnnounceBuffer(d.ds, kBufferBytes, nullptr, &d.buffers[1]);
         return rc;
     },
     {0}},
    {"DSAnnounceBuffer",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         d.own.resize(kBufferBytes);
         return DSAnnounceBuffer(d.ds, d.own.data(), d.own.size(), nullptr, &d.buffers[2]);
     },
     {0}},
    {"DSQueueBuffer",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         int rc = 0;
         for (void* b : d.buffers)
             if (rc == 0 && b) rc = DSQueueBuffer(d.ds, b);
         return rc;
     },
     {0}},
    {"GCRegisterEvent",
     Drive::Gentl,
     [](Mix&, Draw& d) { return GCRegisterEvent(d.ds, EVENT_NEW_BUFFER, &d.event); },
     {0}},
    // The camera is the session's (the rounds leave it stopped while a session runs), but a mixing thread's link
    // measurement may hold it: the camera's start then answers 41, which the producer gives as -1001.
    {"DSStartAcquisition",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         const int rc = DSStartAcquisition(d.ds, ACQ_START_FLAGS_DEFAULT, kInfinite);
         d.started = rc == 0;
         return rc;
     },
     {0, GC_ERR_ERROR}},
    // Buffers as they come, each queued again; a wait ends without one when the camera was stopped beneath the
    // stream (-1011).
    {"EventGetData",
     Drive::Gentl,
     [](Mix& m, Draw& d) {
         if (!d.started) return kNotCalled;
         for (int i = 0; i < kBuffersPerStart; ++i) {
             EVENT_NEW_BUFFER_DATA data{};
             size_t size = sizeof data;
             const int rc = EventGetData(d.event, &data, &size, kEventWaitMs);
             d.expect(rc, {0, GC_ERR_TIMEOUT}, "EventGetData");
             if (rc != 0) break;
             ++m.gentl_buffers;
             d.expect(DSQueueBuffer(d.ds, data.BufferHandle), {0}, "DSQueueBuffer");
         }
         return kChecked;
     },
     {0, GC_ERR_TIMEOUT}},
    {"EventGetDataInfo",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         EVENT_NEW_BUFFER_DATA data{d.buffers[0], nullptr};
         void* out = nullptr;
         INFO_DATATYPE type = 0;
         size_t size = sizeof out;
         return EventGetDataInfo(d.event, &data, sizeof data, EVENT_DATA_ID, &type, &out, &size);
     },
     {0}},
    {"EventGetInfo",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         int64_t v = 0;
         INFO_DATATYPE type = 0;
         size_t size = sizeof v;
         return EventGetInfo(d.event, EVENT_NUM_FIRED, &type, &v, &size);
     },
     {0}},
    {"DSGetBufferID",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         void* b = nullptr;
         return DSGetBufferID(d.ds, 0, &b);
     },
     {0}},
    {"DSGetBufferInfo",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         uint64_t v = 0;
         INFO_DATATYPE type = 0;
         size_t size = sizeof v;
         return DSGetBufferInfo(d.ds, d.buffers[0], BUFFER_INFO_SIZE_FILLED, &type, &v, &size);
     },
     {0}},
    // The buffers carry no chunk data.
    {"DSGetBufferChunkData",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         SINGLE_CHUNK_DATA chunks[2] = {};
         size_t n = 2;
         return DSGetBufferChunkData(d.ds, d.buffers[0], chunks, &n);
     },
     {GC_ERR_NOT_IMPLEMENTED}},
    {"EventFlush", Drive::Gentl, [](Mix&, Draw& d) { return EventFlush(d.event); }, {0}},
    {"EventKill", Drive::Gentl, [](Mix&, Draw& d) { return EventKill(d.event); }, {0}},
    // The stop waits up to 3 s for the stream thread (-1011); it stops the camera, which goes back to the rounds.
    {"DSStopAcquisition",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         d.started = false;
         return DSStopAcquisition(d.ds, ACQ_STOP_FLAGS_DEFAULT);
     },
     {0, GC_ERR_TIMEOUT}},
    {"DSFlushQueue", Drive::Gentl, [](Mix&, Draw& d) { return DSFlushQueue(d.ds, ACQ_QUEUE_ALL_DISCARD); }, {0}},
    {"GCUnregisterEvent", Drive::Gentl, [](Mix&, Draw& d) { return GCUnregisterEvent(d.ds, EVENT_NEW_BUFFER); }, {0}},
    {"DSRevokeBuffer",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         int rc = 0;
         for (void*& b : d.buffers) {
             void* memory = nullptr;
             void* user = nullptr;
             if (rc == 0 && b) rc = DSRevokeBuffer(d.ds, b, &memory, &user);
             b = nullptr;
         }
         return rc;
     },
     {0}},
    {"DSClose",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         const int rc = DSClose(d.ds);
         d.ds = nullptr;
         return rc;
     },
     {0}},
    {"DevClose",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         const int rc = DevClose(d.dev);
         d.dev = nullptr;
         return rc;
     },
     {0}},
    {"IFClose",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         const int rc = IFClose(d.iface);
         d.iface = nullptr;
         return rc;
     },
     {0}},
    {"TLClose",
     Drive::Gentl,
     [](Mix&, Draw& d) {
         const int rc = TLClose(d.tl);
         d.tl = nullptr;
         return rc;
     },
     {0}},
    {"GCCloseLib", Drive::Gentl, [](Mix&, Draw&) { return GCCloseLib(); }, {0}},
};

} // namespace gentl_table

std::span<const Row> gentl_rows() {
    return gentl_table::kRows;
}

} // namespace tqmix
