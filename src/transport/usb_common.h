// What the USB 2.0 and USB 3.0 transports share: camera ids, device listing, the per-process device
// registry, the libusb context with its event thread, and the transfer slot with its completion.
#pragma once

#include <libusb.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

// ---- Camera USB ids ------------------------------------------------------------------------------------

constexpr uint16_t kVendorCamera = 0x6C3A;
constexpr uint16_t kVendorChipMaker = 0x04B4; // blank USB 2.0 controller, USB 3.0 boot loader
constexpr uint16_t kVendorCameraAlt = 0xDEDA; // further USB 2.0 camera vendor id

constexpr uint16_t kProductUsb20Blank = 0x8613;
constexpr uint16_t kProductUsb20Camera = 0xA003;
constexpr uint16_t kProductUsb30BootFirst = 0x00F0;
constexpr uint16_t kProductUsb30BootLast = 0x00F3;
constexpr uint16_t kProductUsb30Camera0 = 0x3000;
constexpr uint16_t kProductUsb30Camera = 0x3001; // the only one the USB 3.0 open accepts

// 1 when the pair is a camera of the transport (usb3 0: USB 2.0, else USB 3.0).
int is_ourUSBid(uint16_t vendor, uint16_t product, int usb3);

// A device id: bus number in the high byte, device address on that bus in the low byte.
inline uint16_t usb_device_id(uint8_t bus, uint8_t address) {
    return static_cast<uint16_t>(bus << 8 | address);
}

// ---- Listing -------------------------------------------------------------------------------------------

// Cameras of the transport attached now, counted in the shared context (caller holds usbmutex).
uint32_t DeviceCountUSB(int usb3);
// Up to `max` ids of attached cameras in libusb's order, found in a short-lived context of its own.
uint32_t GetDeviceList(uint16_t* ids, uint32_t max, int usb3);
uint32_t GetDeviceListUSB20(uint16_t* ids, uint32_t max);
uint32_t GetDeviceListUSB30(uint16_t* ids, uint32_t max);

// ---- Registry and context ------------------------------------------------------------------------------

// The standard device descriptor as the transport contexts copy it (18 bytes).
struct _USB_DEVICE_DESCRIPTOR {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
};
static_assert(sizeof(_USB_DEVICE_DESCRIPTOR) == 18);

// The libusb handle of a transport context that is not open.
inline libusb_device_handle* no_usb_handle() {
    return reinterpret_cast<libusb_device_handle*>(static_cast<intptr_t>(-1));
}

constexpr int kRegistrySize = 32; // entries 0-15 USB 2.0, 16-31 USB 3.0
constexpr int kRegistryRange = 16;

// Process-wide USB state; everything but the stop flag is guarded by usbmutex.
extern pthread_mutex_t usbmutex;
extern libusb_context* usb_ctx;
extern pthread_t usb_thread;
extern int usb_usage;
extern libusb_device_handle* usbDevs[kRegistrySize];
extern int usbDevsUsage[kRegistrySize];
extern HANDLE usbDevsLocks[kRegistrySize];

// Holds usbmutex for a scope.
class UsbLock {
  public:
    UsbLock() { pthread_mutex_lock(&usbmutex); }
    ~UsbLock() { pthread_mutex_unlock(&usbmutex); }
    UsbLock(const UsbLock&) = delete;
    UsbLock& operator=(const UsbLock&) = delete;
};

// First step of a USB open (usbmutex held): the shared context and its event thread, unless they
// exist. 1 on success, 0 when the open must fail.
int usb_context_start();
// Last step of a USB close (usbmutex held, the registry use dropped): ends the event thread and the
// context once no USB use is left.
void usb_context_end();
// 1 from the start of the event thread until it is joined (usbmutex held).
int usb_event_thread_running();

// Registry (usbmutex held). OpenDevice: 1 with the libusb handle, the 18-byte device descriptor and
// the entry's resource mutex stored, else 0. CloseDevice drops one use; the last one releases
// interface 0, closes the handle and the resource mutex.
int OpenDevice(uint16_t id, libusb_device_handle** handle, _USB_DEVICE_DESCRIPTOR* descriptor, HANDLE* lock, int usb3);
void CloseDevice(libusb_device_handle** handle, uint16_t id, HANDLE* lock, int usb3);

// ---- Event thread and transfer slots -------------------------------------------------------------------

// Completion record of a transfer slot; the completion callback gets it as the transfer's user data.
struct _OVERLAPPED {
    std::atomic<libusb_transfer*> transfer; // the slot's transfer in flight; null when none
    HANDLE hEvent;                          // manual-reset completion event, set for every outcome
    std::atomic<int32_t> status;            // libusb_transfer_status of the last completion
    std::atomic<int32_t> actual_length;     // bytes the last transfer moved
};

// Transfer setup record; only the endpoint address is used.
struct _SINGLE_TRANSFER {
    uint8_t SetupPacket[8];
    uint8_t reserved;
    uint8_t ucEndpointAddress;
    uint32_t NtStatus;
    uint32_t UsbdStatus;
    uint32_t BufferOffset;
    uint32_t BufferLength;
};

struct tXFERSLOT {
    uint8_t* buffer;
    _OVERLAPPED ov;
    _SINGLE_TRANSFER setup;
};

// Thread entry of the event thread (a plain POSIX thread); its argument is the libusb context.
void* process_usb(void* context);
// Completion callback of every streaming transfer; runs on the event thread.
void LIBUSB_CALL process_event(libusb_transfer* transfer);
