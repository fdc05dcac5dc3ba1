// USB machinery shared by both USB transports: camera ids, listing, the device registry, the libusb
// context with its event thread, and the completion callback of the transfer slots.
#include "transport/usb_common.h"

#include <cerrno>
#include <cstring>

// Keeps one libusb context, one event thread and a table of open devices for all cameras of the
// process. An open first calls usb_context_start, then OpenDevice, which shares an already open
// handle or opens and claims the device; a close runs CloseDevice and then usb_context_end, which
// tears the context down once the use count is spent. Between them the event thread drives libusb,
// which calls process_event for finished transfers, and that wakes whoever waits on the slot's
// event.
pthread_mutex_t usbmutex = PTHREAD_MUTEX_INITIALIZER;
libusb_context* usb_ctx = nullptr;
pthread_t usb_thread;
// OpenDevice and CloseDevice move this total together with the entry's own count, so two cameras
// opened twice each give 4 here and 2 in each entry.
int usb_usage = 0;
// The three arrays run in parallel: one index gives a device's handle, its use count and its
// resource mutex. A null handle marks the entry as free.
libusb_device_handle* usbDevs[kRegistrySize];
int usbDevsUsage[kRegistrySize];
HANDLE usbDevsLocks[kRegistrySize];

namespace {

// Asks the event thread to leave; read by it between two rounds of event handling.
std::atomic<bool> usb_thread_stop{false};
// A pthread_t has no value that means "none", so this flag tells whether there is a thread to
// join.
bool usb_thread_started = false; // usbmutex

// Reverses usb_device_id: id 0x0205 matches address 5 on bus 2.
bool matches(libusb_device* dev, uint16_t id) {
    return libusb_get_device_address(dev) == (id & 0xFF) && libusb_get_bus_number(dev) == (id >> 8);
}

// Counts (ids null) or lists the cameras of one transport in a device list.
uint32_t collect(libusb_context* ctx, uint16_t* ids, uint32_t max, int usb3) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0) return 0;
    uint32_t found = 0;
    // When listing, the loop stops once max ids are stored, which keeps the write below inside the
    // array; when counting, it runs through the whole list.
    for (ssize_t i = 0; i < n && (!ids || found < max); ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
        if (!is_ourUSBid(d.idVendor, d.idProduct, usb3)) continue;
        if (ids) ids[found] = usb_device_id(libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]));
        ++found;
    }
    // The 1 also drops the list's reference on each device; only plain numbers leave this
    // function.
    libusb_free_device_list(list, 1);
    return found;
}

void copy_descriptor(const libusb_device_descriptor& d, _USB_DEVICE_DESCRIPTOR* out) {
    static_assert(sizeof(libusb_device_descriptor) == sizeof(_USB_DEVICE_DESCRIPTOR));
    if (out) memcpy(out, &d, sizeof *out);
}

} // namespace

int is_ourUSBid(uint16_t vendor, uint16_t product, int usb3) {
    if (!usb3) {
        if (vendor == kVendorChipMaker) return product == kProductUsb20Blank;
        if (vendor == kVendorCamera || vendor == kVendorCameraAlt) return product == kProductUsb20Camera;
        return 0;
    }
    if (vendor == kVendorChipMaker) return product >= kProductUsb30BootFirst && product <= kProductUsb30BootLast;
    if (vendor == kVendorCamera) return product == kProductUsb30Camera0 || product == kProductUsb30Camera;
    return 0;
}

// Without the shared context the answer is 0 even if cameras are attached.
uint32_t DeviceCountUSB(int usb3) {
    if (!usb_ctx) return 0;
    return collect(usb_ctx, nullptr, 0, usb3);
}

uint32_t GetDeviceList(uint16_t* ids, uint32_t max, int usb3) {
    if (!ids || max == 0) return 0;
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return 0;
    const uint32_t n = collect(ctx, ids, max, usb3);
    libusb_exit(ctx);
    return n;
}

uint32_t GetDeviceListUSB20(uint16_t* ids, uint32_t max) {
    return GetDeviceList(ids, max, 0);
}

uint32_t GetDeviceListUSB30(uint16_t* ids, uint32_t max) {
    return GetDeviceList(ids, max, 1);
}

void* process_usb(void* context) {
    auto* ctx = static_cast<libusb_context*>(context);
    while (!usb_thread_stop.load(std::memory_order_acquire)) {
        const int r = libusb_handle_events(ctx);
        // An interrupted or timed-out round is not an end: streaming goes on with the next one.
        if (r == 0 || r == LIBUSB_ERROR_INTERRUPTED || r == LIBUSB_ERROR_TIMEOUT) continue;
        TQ_LOG(5, "USB events processing thread ended abnormally!\n");
        break;
    }
    return nullptr;
}

int usb_context_start() {
    if (usb_ctx) return 1;
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return 0;
    usb_ctx = ctx;
    // The previous usb_context_end left the flag true; unless it is reset before the thread
    // starts, the new thread would leave at once.
    usb_thread_stop.store(false, std::memory_order_release);
    if (pthread_create(&usb_thread, nullptr, process_usb, ctx) != 0) {
        libusb_exit(ctx);
        usb_ctx = nullptr;
        return 0;
    }
    usb_thread_started = true;
    return 1;
}

void usb_context_end() {
    if (usb_usage >= 1 || !usb_ctx) return;
    // A thread cancelled inside libusb can leave libusb_exit waiting for ever: the thread is asked
    // to leave and woken instead, then joined.
    if (usb_thread_started) {
        // The flag is set before the wake-up, so the thread finds it true when
        // libusb_handle_events returns. The context is released only after the join, as the thread
        // uses it until then.
        usb_thread_stop.store(true, std::memory_order_release);
        libusb_interrupt_event_handler(usb_ctx);
        pthread_join(usb_thread, nullptr);
        usb_thread_started = false;
    }
    libusb_exit(usb_ctx);
    usb_ctx = nullptr;
    if (usb_usage != 0) {
        TQ_LOG(2, "USB usage count went below zero!\n");
        usb_usage = 0;
    }
}

int usb_event_thread_running() {
    return usb_thread_started ? 1 : 0;
}

// Searches the transport's own 16 entries for an open handle with this id, noting the first free
// entry on the way, and only then looks at the attached devices. Fails when the camera is not open
// yet and all 16 entries are taken.
int OpenDevice(uint16_t id, libusb_device_handle** handle, _USB_DEVICE_DESCRIPTOR* descriptor, HANDLE* lock, int usb3) {
    const int first = usb3 ? kRegistryRange : 0;
    int free_entry = -1;
    for (int i = first; i < first + kRegistryRange; ++i) {
        if (!usbDevs[i]) {
            if (free_entry < 0) free_entry = i;
            continue;
        }
        libusb_device* dev = libusb_get_device(usbDevs[i]);
        if (!dev || !matches(dev, id)) continue;
        *handle = usbDevs[i];
        *lock = usbDevsLocks[i];
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(dev, &d) != 0) return 0;
        copy_descriptor(d, descriptor);
        // A second open of the same camera gets the same handle and mutex and only raises the
        // counts.
        ++usbDevsUsage[i];
        ++usb_usage;
        return 1;
    }

    if (!usb_ctx || free_entry < 0) return 0;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(usb_ctx, &list);
    if (n < 0) return 0;
    libusb_device* found = nullptr;
    libusb_device_descriptor d{};
    // The search stops at the match, so d still holds the descriptor of the found device when it
    // is copied out below.
    for (ssize_t i = 0; i < n && !found; ++i) {
        if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
        if (is_ourUSBid(d.idVendor, d.idProduct, usb3) && matches(list[i], id)) found = list[i];
    }
    libusb_device_handle* h = nullptr;
    if (!found || libusb_open(found, &h) != 0) {
        libusb_free_device_list(list, 1);
        return 0;
    }
    if (libusb_claim_interface(h, 0) != 0) {
        libusb_close(h);
        libusb_free_device_list(list, 1);
        return 0;
    }
    *handle = h;
    usbDevs[free_entry] = h;
    copy_descriptor(d, descriptor);
    ++usbDevsUsage[free_entry];
    ++usb_usage;

    int result = 1;
    HANDLE m = CreateMutex(nullptr, 0, nullptr);
    usbDevsLocks[free_entry] = m;
    *lock = m;
    // The entry and both counts are already in place, so CloseDevice can undo the whole open: it
    // releases the interface, closes the handle and frees the entry.
    if (!m) {
        TQ_LOG(4, "Couldn't create resource lock mutex\r\n");
        CloseDevice(handle, id, lock, usb3);
        result = 0;
    }
    // An open handle holds its own reference on the device, so it outlives the list.
    libusb_free_device_list(list, 1);
    return result;
}

// Handle and id must both match an entry; otherwise no count changes. The caller's handle is then
// set to the not-open value, so a repeated close through the same variable returns at the first
// test.
void CloseDevice(libusb_device_handle** handle, uint16_t id, HANDLE* lock, int usb3) {
    if (!handle || !*handle || *handle == no_usb_handle()) return;
    const int first = usb3 ? kRegistryRange : 0;
    int entry = -1;
    for (int i = first; i < first + kRegistryRange && entry < 0; ++i) {
        if (!usbDevs[i] || usbDevs[i] != *handle) continue;
        libusb_device* dev = libusb_get_device(usbDevs[i]);
        if (dev && matches(dev, id)) entry = i;
    }
    if (entry < 0) return;

    --usb_usage;
    --usbDevsUsage[entry];
    libusb_device_handle* h = *handle;
    *handle = no_usb_handle();
    // Other users remain: with a count of 2, the first close leaves 1 and the device stays open
    // and claimed.
    if (usbDevsUsage[entry] > 0) return;

    usbDevs[entry] = nullptr;
    usbDevsLocks[entry] = nullptr;
    libusb_release_interface(h, 0);
    libusb_close(h);
    if (lock && *lock) {
        const HANDLE m = *lock;
        const auto shown = static_cast<unsigned>(reinterpret_cast<uintptr_t>(m));
        if (CloseHandle(m))
            TQ_LOG(1, "%d: Mutex deleted %08X\r\n", static_cast<int>(timeGetTime()), shown);
        else
            TQ_LOG(4, "%d: Mutex deleted %08X %d\r\n", static_cast<int>(timeGetTime()), shown, errno);
        *lock = nullptr;
    }
    if (usbDevsUsage[entry] != 0) {
        TQ_LOG(2, "USB device usage count went below zero!\n");
        usbDevsUsage[entry] = 0;
    }
}

void LIBUSB_CALL process_event(libusb_transfer* transfer) {
    auto* ov = static_cast<_OVERLAPPED*>(transfer->user_data);
    // Cancelled transfers are the normal result of ring_abort and are not logged as failures.
    if (transfer->status != LIBUSB_TRANSFER_COMPLETED && transfer->status != LIBUSB_TRANSFER_CANCELLED)
        TQ_LOG(5, "USB transfer type %d endpt %d length %d (out of %d) failed with status %d!\n", transfer->type,
               transfer->endpoint, transfer->actual_length, transfer->length, transfer->status);
    if (!ov) return;
    // The slot's consumer judges the outcome, so it is recorded for every one and the event always
    // set: an unset event would stall the ring for good, and an unrecorded length would make stale
    // buffer contents look new.
    ov->status.store(transfer->status, std::memory_order_relaxed);
    ov->actual_length.store(transfer->actual_length, std::memory_order_relaxed);
    // The release store pairs with the acquire loads in ring_hand_over and ring_abort: whoever
    // sees null also sees the status and length stored above. The event comes last, because
    // ring_abort takes the event and the null pointer together as proof that the slot is no longer
    // in use here.
    ov->transfer.store(nullptr, std::memory_order_release);
    SetEvent(ov->hEvent);
}
