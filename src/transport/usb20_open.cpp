// USB 2.0 open and close: the timing text by bcdDevice, the controller program and FPGA bitstream
// loads the camera needs, the streaming alternate setting, and the transport table.
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/timing_text.h"
#include "transport/usb20.h"
#include "tqcam/kv.h"

namespace {

constexpr uint16_t kBlankController = 0xA001;   // bcdDevice of the chip maker's blank controller
constexpr uint32_t kReenumerationWaitMs = 2000; // the controller disconnects and comes back
constexpr uint32_t kCountPollMs = 5;
constexpr int kCountPolls = 1000;
constexpr uint8_t kGetInterfaceType = 0x81; // standard, interface, device to host

struct TimingTextRow {
    uint16_t bcd_low, bcd_high;
    const char* file;
    int resource_id;
};

constexpr TimingTextRow kTimingTexts[] = {
    {2, 3, "KF9P.TM", 101},
    {4, 5, "KF9PS.TM", 103},
    {kBlankController, kBlankController, "KF9PS.TM", 103},
    {6, 7, "KF_MT9J003.TM", 128},
};

void* no_context() {
    return no_transport();
}

// What the requests and loaders take during the open, before a device handle exists: the
// transport context and its resource mutex where a handle holds them.
_DEVICE open_record(tUSB20CTX* ctx) {
    _DEVICE rec{};
    rec.transport = ctx;
    rec.marker = kDeviceMarker;
    rec.resource_mutex = ctx->lock;
    rec.interface_kind = kInterfaceUSB20;
    return rec;
}

// A controller without its full program: the blank one, or an even bcdDevice.
bool needs_program(uint16_t bcd) {
    return bcd == kBlankController || bcd % 2 == 0;
}

bool fpga_configured(_DEVICE* rec) {
    uint16_t id = 0;
    return kf_ReadWordAx(rec, kFpgaId, &id) == 0 && id == kFpgaConfigured;
}

// The open's steps after the USB context start (usbmutex held); true when the camera is ready.
bool open_camera(tUSB20CTX* ctx, uint16_t id) {
    const uint32_t count = DeviceCountUSB(0);
    if (count == 0) {
        TQ_LOG(2, "USB20: Found no devices\n");
        return false;
    }
    if (!OpenDevice(id, &ctx->handle, &ctx->descriptor, &ctx->lock, 0)) return false;
    ctx->id = id;

    const uint16_t bcd = ctx->descriptor.bcdDevice;
    const char* file = nullptr;
    int resource_id = 0;
    if (!usb20_timing_text(bcd, &file, &resource_id)) {
        TQ_LOG(4, "USB20: no timing text for bcdDevice %04X\n", bcd);
        return false;
    }
    // The text holds only the controller program and the FPGA bitstream, so it is read when one of them is
    // loaded. Every listing opens each USB 2.0 camera, and one that runs its program with a configured FPGA
    // needs neither: reading it there would repeat its log lines (a Resources file that cannot be read) at
    // every listing.
    char* text = nullptr;
    size_t length = 0;
    _DEVICE rec = open_record(ctx);

    if (needs_program(bcd)) {
        if (load_timing_text_n(file, resource_id, &text, &length) != KV_SUCCESS) return false;
        const int loaded = u2LoadFW_TXT(&rec, text, length);
        free(text);
        if (loaded != 0) {
            TQ_LOG(5, "USB20: could not upload cy bitstream\n");
            return false;
        }
        // The controller now runs its program: it disconnects and comes back as another device,
        // which the next enumeration pass opens.
        CloseDevice(&ctx->handle, ctx->id, &ctx->lock, 0);
        Sleep(kReenumerationWaitMs);
        for (int i = 0; i < kCountPolls && DeviceCountUSB(0) != count; ++i)
            Sleep(kCountPollMs);
        return false;
    }

    if (!fpga_configured(&rec)) {
        if (load_timing_text_n(file, resource_id, &text, &length) != KV_SUCCESS) return false;
        const uint8_t variant = bcd == 5 ? 1 : 0;
        const int loaded = u2LoadBit_TXT(&rec, text, length, variant);
        free(text);
        if (loaded != 0 || !fpga_configured(&rec)) return false;
    }
    if (!SetAltIntfc20(ctx, kAltStream)) TQ_LOG(4, "USB20: could not select the streaming setting\n");
    // The EEPROM's kind decides how it is addressed and where the serial number is read from:
    // without it the open cannot go on.
    uint8_t i2cs = 0;
    if (VrReadCSReg(&rec, kI2CS, &i2cs) != 0) {
        TQ_LOG(4, "USB20: could not read I2CS\n");
        return false;
    }
    ctx->eeprom_size = (i2cs & kI2csWideEeprom) ? kEepromLarge : kEepromSmall;
    return true;
}

} // namespace

bool usb20_timing_text(uint16_t bcd_device, const char** file, int* resource_id) {
    for (const TimingTextRow& row : kTimingTexts) {
        if (bcd_device < row.bcd_low || bcd_device > row.bcd_high) continue;
        *file = row.file;
        *resource_id = row.resource_id;
        return true;
    }
    return false;
}

int bulk_endpoints(tUSB20CTX* ctx, uint8_t alt, uint8_t* out) {
    libusb_config_descriptor* config = nullptr;
    libusb_device* dev = ctx->handle && ctx->handle != no_usb_handle() ? libusb_get_device(ctx->handle) : nullptr;
    if (!dev || libusb_get_active_config_descriptor(dev, &config) != 0) return -1;
    int n = 0;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a) {
            const libusb_interface_descriptor& d = itf.altsetting[a];
            if (d.bInterfaceNumber != 0 || d.bAlternateSetting != alt) continue;
            for (int e = 0; e < d.bNumEndpoints && n < kMaxAltEndpoints; ++e)
                if ((d.endpoint[e].bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_BULK)
                    out[n++] = d.endpoint[e].bEndpointAddress;
        }
    }
    libusb_free_config_descriptor(config);
    return n;
}

int SetAltIntfc20(tUSB20CTX* ctx, uint8_t alt) {
    if (!ctx || !ctx->handle || ctx->handle == no_usb_handle()) return 0;
    if (alt == kAltStream && ctx->packet_setting == 0) alt = kAltStreamSmall;
    uint8_t current = 0xFF;
    const int n = libusb_control_transfer(ctx->handle, kGetInterfaceType, LIBUSB_REQUEST_GET_INTERFACE, 0, 0, &current,
                                          1, kVrTimeoutMs);
    if (n == 1 && current == alt) return 1;
    return libusb_set_interface_alt_setting(ctx->handle, 0, alt) == 0 ? 1 : 0;
}

void* OpenDeviceUSB20(uint16_t id) {
    TQ_LOG(2, "OpenDeviceUSB20 Linux --> %d\r\n", id);
    void* memory = GlobalAlloc(GMEM_ZEROINIT, sizeof(tUSB20CTX));
    if (!memory) return no_context();
    bool ok = false;
    tUSB20CTX* ctx = nullptr;
    {
        UsbLock hold;
        if (!usb_context_start()) {
            free(memory);
            return no_context();
        }
        ctx = new (memory) tUSB20CTX{};
        const int setting = GetRegInt(kConfigSection, "usb20pktsize", kRegNotConfigured, 0);
        ctx->packet_setting = setting == kRegNotConfigured ? 0 : setting;
        ctx->handle = no_usb_handle();
        ok = open_camera(ctx, id);
    }
    if (!ok) {
        CloseDeviceUSB20(ctx);
        return no_context();
    }
    return ctx;
}

int CloseDeviceUSB20(void* context) {
    if (!context || context == no_context()) return 1;
    auto* ctx = static_cast<tUSB20CTX*>(context);
    // A ring left behind goes first, while its transfers' device is still open; its cancelled
    // transfers are waited for without usbmutex.
    ring_release(ctx->ring);
    UsbLock hold;
    CloseDevice(&ctx->handle, ctx->id, &ctx->lock, 0);
    free(ctx);
    usb_context_end();
    return KV_SUCCESS;
}

_DEVICE* DUSB20_InitFtbl(_DEVICE* h) {
    DeviceFtbl& t = h->ftbl;
    t.CloseDevice = CloseDeviceUSB20;
    t.ReadQlet = kvReadQletUSB20;
    t.WriteQlet = kvWriteQletUSB20;
    t.ReadBlockRaw = kvReadBlockRawUSB20;
    t.WriteBlockRaw = kvWriteBlockRawUSB20;
    t.StopImageAcquisition = StopImageAcquisitionUSB20;
    t.StartImageAcquisition = StartImageAcquisitionUSB20;
    t.AcquireFirstImage = AcquireFirstImageUSB20;
    t.AcquireImage = AcquireImageUSB20;
    t.FreeResources = FreeResourcesUSB20;
    t.InitResources = InitResourcesUSB20;
    t.IsDeviceExist = IsDeviceExistUSB20;
    t.GetSYSVersion = GetSYSVersionUSB20;
    t.CalculateResources = CalculateResourcesUSB20;
    t.StartVideoStream = StartVideoStreamUSB20;
    t.StopVideoStream = StopVideoStreamUSB20;
    t.StartDataStream = StartDataStreamUSB20;
    t.StopDataStream = StopDataStreamUSB20;
    t.ReadEEPROM = ReadEEPROMUSB20;
    t.DetectEEPROMsize = DetectEEPROMsizeUSB20;
    t.WaitForImage = WaitForImageUSB20;
    return h;
}

// ---- How enumeration reaches this transport ------------------------------------------------------------

void usb20_fill_table(_DEVICE* h) {
    DUSB20_InitFtbl(h);
}

HANDLE usb20_resource_mutex(void* context) {
    return static_cast<tUSB20CTX*>(context)->lock;
}

const char* usb20_instance_path(void* context) {
    return static_cast<tUSB20CTX*>(context)->instance_path;
}

void usb20_last_close(_DEVICE* h) {
    const SensorFtbl20& s = static_cast<tUSB20CTX*>(h->transport)->sensors;
    if (s.DisableSensor) s.DisableSensor(h);
}

uint32_t usb20_hardware_variant(void* context) {
    return static_cast<tUSB20CTX*>(context)->descriptor.bcdDevice;
}
