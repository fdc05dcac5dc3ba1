// The kf and kh cameras' bad-pixel list in their I2C EEPROM: the writer and the capacity query.
#include <cstdio>
#include <cstring>
#include <vector>

#include "cmos/families.h"
#include "core/camera.h"
#include "core/bad_pixel_list.h"
#include "core/camera_files.h"
#include "core/context.h"
#include "core/device.h"
#include "imaging/bad_pixels.h"
#include "imaging/bpl_save.h"
#include "platform/platform.h"
#include "transport/usb20.h"

namespace {

constexpr uint32_t kWriteCycleMs = 5; // the EEPROM takes no write until its last one is stored

// The EEPROM size, detected first when the camera has not recorded it yet.
uint32_t eeprom_size(_DEVICE* h, _CAMERA* camera) {
    if (camera->flashSize == 0 && h->ftbl.DetectEEPROMsize) h->ftbl.DetectEEPROMsize(h);
    return camera->flashSize > 0 ? static_cast<uint32_t>(camera->flashSize) : 0;
}

// The 2 KiB EEPROM answers as eight devices of 256 bytes; the others as one device with 16-bit addresses.
int write_eeprom(_DEVICE* h, uint32_t size, uint32_t address, const uint8_t* data, int n) {
    if (size == kEepromSmall)
        return u2WriteI2C(h, static_cast<uint8_t>(kI2cEeprom + address / 256), static_cast<uint16_t>(address % 256),
                          data, n);
    return u2WriteI2C(h, kI2cEeprom, static_cast<uint16_t>(address), data, n);
}

int write_count(_DEVICE* h, uint32_t size, uint32_t count) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    Sleep(kWriteCycleMs); // also after a write just before this call (a save right after another)
    return write_eeprom(h, size, kKfListAddress, bytes, 2);
}

bool host_copy(_DEVICE* h, _CAMERA* camera, uint32_t records) {
    const CameraFtbl* table = family_table(h);
    if (!table || !table->CreateBadPixelsList) return false;
    const size_t capacity = bpl_text_capacity(records);
    TextBuffer text(static_cast<char*>(calloc(capacity, 1)));
    if (!text) return false;
    char sensor[] = "MICRON";
    if (table->CreateBadPixelsList(camera, text.get(), sensor, camera->dwSerial) != KV_SUCCESS) return false;
    char name[64];
    snprintf(name, sizeof name, "%s-SN%08X.txt", sensor, camera->dwSerial);
    return write_host_copy(host_copy_prefix() + name, text.get(), strnlen(text.get(), capacity), false);
}

} // namespace

int kf_GetMaxBPLSize(_DEVICE* h) {
    ContextGuard camera(h, 0);
    if (!camera) return 0;
    const uint32_t capacity = kf_list_capacity(eeprom_size(h, camera.get()));
    return capacity > 2 ? static_cast<int>(capacity - 2) : 0;
}

int kf_SaveBadPixelsList(_DEVICE* h, _CAMERA* camera) {
    const uint32_t size = eeprom_size(h, camera);
    const uint32_t capacity = kf_list_capacity(size);
    if (capacity == 0) {
        TQ_LOG(5, "EEPROM of %u bytes holds no bad-pixel list\n", size);
        return KV_ERR_NOT_SUPPORTED;
    }
    BADPIXELSTATISTICS& list = camera->badPixels;
    if (list.points_total > capacity) list.points_total = capacity;
    const tBadPixelRecords own = bad_pixel_records(camera, camera_local_of(camera), nullptr);
    std::vector<uint8_t> entries;
    uint32_t count = 0;
    if (int rc = kf_pack_points(own.records, own.count, capacity, &entries, &count)) {
        TQ_LOG(5, "A bad pixel lies outside the EEPROM list's %ux%u\n", kKfMaxX, kKfMaxY);
        return rc;
    }
    // A failed host copy is logged; the EEPROM write's outcome is the result.
    if (camera->bHostCopy && !host_copy(h, camera, own.count)) TQ_LOG(5, "Host copy of the list not written\n");

    // The count is 0 while the entries change and becomes the new one last, so a failure or a cut leaves no
    // list rather than a new count over old entries.
    if (write_count(h, size, 0) != 0) return KV_ERR_WRITE;
    for (size_t i = 0; i < entries.size(); ++i) {
        Sleep(kWriteCycleMs);
        if (write_eeprom(h, size, kKfListAddress + 2 + static_cast<uint32_t>(i), &entries[i], 1) != 0)
            return KV_ERR_WRITE;
    }
    if (write_count(h, size, count) != 0) {
        write_count(h, size, 0);
        return KV_ERR_WRITE;
    }
    TQ_LOG(5, "Successfully created camera bpl file\n");
    return KV_SUCCESS;
}
