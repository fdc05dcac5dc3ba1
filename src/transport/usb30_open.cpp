// USB 3.0 open and close: the framed-command probe with its control-request fallback, the ready
// poll, firmware version and link speed, presence, and the transport table.
#include <cstdlib>
#include <new>

#include "transport/usb20.h"
#include "transport/usb30.h"
#include "tqcam/kv.h"

namespace {

constexpr uint32_t kReadyWaitMs = 10000;
constexpr uint32_t kReadyPollMs = 10;

void* no_context() {
    return no_transport();
}

// What the requests take during the open, before a device handle exists: the transport context and
// its resource mutex where a handle holds them.
_DEVICE open_record(tUSB30CTX* ctx) {
    _DEVICE rec{};
    rec.transport = ctx;
    rec.marker = kDeviceMarker;
    rec.resource_mutex = ctx->lock;
    rec.interface_kind = kInterfaceUSB30;
    return rec;
}

// The open's steps after the USB context start (usbmutex held); true when the camera is ready.
bool open_camera(tUSB30CTX* ctx, uint16_t id) {
    if (!OpenDevice(id, &ctx->handle, &ctx->descriptor, &ctx->lock, 1)) return false;
    ctx->id = id; // known before anything can fail, so the close finds the registry entry
    if (ctx->descriptor.idVendor != kVendorCamera || ctx->descriptor.idProduct != kProductUsb30Camera) {
        TQ_LOG(2, "USB30: Found no devices\n");
        return false;
    }
    _DEVICE rec = open_record(ctx);
    // Older firmware takes control requests only: its bulk command endpoint does not answer.
    ctx->bulk = u3VrReqBulk(&rec, kU3Probe, 0, 0, nullptr, 0, true, true) == 0 ? 1 : 0;
    if (u3VrReq(&rec, kU3Probe, 0, 0, nullptr, 0, true, true) != 0) return false;

    // Firmware that never says it is ready is used after the wait anyway. A camera open in this process already
    // lends this open its USB handle: the poll holds the resource mutex like every other exchange, or a reply
    // read by the other handle would fail both commands (and this open).
    uint8_t ready = 0;
    const uint32_t start = timeGetTime();
    while (ready == 0 && timeGetTime() - start < kReadyWaitMs) {
        ready = 0;
        if (u3VrReq(&rec, kU3Ready, 0, 0, &ready, 1, false, true) != 0) return false;
        Sleep(kReadyPollMs);
    }
    u3VrReq(&rec, kU3Version, 0, 0, ctx->version, 2, false, true);

    libusb_device* dev = libusb_get_device(ctx->handle);
    const int speed = dev ? libusb_get_device_speed(dev) : LIBUSB_SPEED_UNKNOWN;
    // SuperSpeed and faster links carry 1024-byte packets.
    ctx->below_super = speed >= LIBUSB_SPEED_SUPER ? 0 : 1;
    return true;
}

} // namespace

void* OpenDeviceUSB30(uint16_t id) {
    TQ_LOG(2, "OpenDeviceUSB30 Linux --> %d\r\n", id);
    void* memory = GlobalAlloc(GMEM_ZEROINIT, sizeof(tUSB30CTX));
    if (!memory) return no_context();
    bool ok = false;
    tUSB30CTX* ctx = nullptr;
    {
        UsbLock hold;
        if (!usb_context_start()) {
            free(memory);
            return no_context();
        }
        ctx = new (memory) tUSB30CTX{};
        ctx->handle = no_usb_handle();
        ok = open_camera(ctx, id);
    }
    if (!ok) {
        CloseDeviceUSB30(ctx);
        return no_context();
    }
    return ctx;
}

int CloseDeviceUSB30(void* context) {
    if (!context || context == no_context()) return 1;
    auto* ctx = static_cast<tUSB30CTX*>(context);
    // A ring left behind goes first, while its transfers' device is still open; its cancelled
    // transfers are waited for without usbmutex.
    ring_release(ctx->ring);
    UsbLock hold;
    CloseDevice(&ctx->handle, ctx->id, &ctx->lock, 1);
    free(ctx);
    usb_context_end();
    return KV_SUCCESS;
}

int IsDeviceExistUSB30(_DEVICE* h) {
    TQ_LOG(2, "IsDeviceExist\r\n");
    tUSB30CTX* ctx = usb30_context(h);
    int config = 0;
    if (!ctx || !ctx->handle || ctx->handle == no_usb_handle() || libusb_get_configuration(ctx->handle, &config) != 0 ||
        config != 1) {
        TQ_LOG(5, "IsDeviceExist: disconnected\r\n");
        return 1;
    }
    TQ_LOG(2, "exit\r\n");
    return 0;
}

_DEVICE* DUSB30_InitFtbl(_DEVICE* h) {
    DeviceFtbl& t = h->ftbl;
    t.CloseDevice = CloseDeviceUSB30;
    t.ReadQlet = kvReadQletUSB30;
    t.WriteQlet = kvWriteQletUSB30;
    t.ReadBlockRaw = kvReadBlockRawUSB30;
    t.WriteBlockRaw = kvWriteBlockRawUSB30;
    t.StopImageAcquisition = StopImageAcquisitionUSB30;
    t.StartImageAcquisition = StartImageAcquisitionUSB30;
    t.AcquireFirstImage = AcquireFirstImageUSB30;
    t.AcquireImage = AcquireImageUSB30;
    t.FreeResources = FreeResourcesUSB30;
    t.InitResources = InitResourcesUSB30;
    t.IsDeviceExist = IsDeviceExistUSB30;
    t.GetSYSVersion = GetSYSVersionUSB20; // both USB transports answer 0
    t.CalculateResources = CalculateResourcesUSB30;
    t.StartVideoStream = StartVideoStreamUSB30;
    t.StopVideoStream = StopVideoStreamUSB30;
    t.StartDataStream = StartDataStreamUSB30;
    t.StopDataStream = StopDataStreamUSB30;
    t.ReadEEPROM = ReadEEPROMUSB30;
    t.WriteEEPROM = WriteEEPROMUSB30;
    t.EraseEEPROM = EraseEEPROMUSB30;
    t.DetectEEPROMsize = DetectEEPROMsizeUSB30;
    t.WaitForImage = WaitForImageUSB30;
    return h;
}

// ---- How enumeration reaches this transport ------------------------------------------------------------

void usb30_fill_table(_DEVICE* h) {
    DUSB30_InitFtbl(h);
}

HANDLE usb30_resource_mutex(void* context) {
    return static_cast<tUSB30CTX*>(context)->lock;
}

const char* usb30_instance_path(void* context) {
    return static_cast<tUSB30CTX*>(context)->instance_path;
}

void usb30_last_close(_DEVICE* h) {
    const SensorFtbl30& s = static_cast<tUSB30CTX*>(h->transport)->sensors;
    if (s.DisableSensor) s.DisableSensor(h);
    if (s.DisableDevice) s.DisableDevice(h);
}
