// Saving of the kb table's bad-pixel list as a text file on the camera's flash; the correction entry is the
// image-processing code's kb_CorrectBadPixels.
#include <cstdio>
#include <cstring>
#include <string>

#include "ccd/kb.h"
#include "core/camera.h"
#include "core/bad_pixel_list.h"
#include "core/camera_files.h"
#include "core/context.h"
#include "core/device.h"
#include "imaging/bad_pixels.h"
#include "imaging/bpl_save.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kQletHardwareNumber = 0x485A; // bits 20 to 31: the sensor id

} // namespace

int kv_SaveBadPixelsList(_DEVICE* h, _CAMERA* camera) {
    // Released on every path, also after a failed bind or mount.
    CameraFiles files(h, CameraFiles::Release::Always);
    if (!files.mounted()) return KV_ERR_FLASH_FS;

    uint32_t hardware = 0;
    if (!h->ftbl.ReadQlet || h->ftbl.ReadQlet(h, kQletHardwareNumber, &hardware) != 0) {
        TQ_LOG(5, "Cannot read the hardware number\n");
        return KV_ERR_READ;
    }
    const char* sensor = bpl_sensor_name(hardware >> 20);
    if (!sensor) {
        TQ_LOG(5, "Unknown sensor id 0x%03X\n", hardware >> 20);
        return KV_ERR_UNKNOWN_MODEL;
    }
    const CameraFtbl* table = family_table(h);
    if (!table || !table->CreateBadPixelsList) return KV_ERR_NOT_SUPPORTED;

    const tBadPixelRecords own = bad_pixel_records(camera, camera_local_of(camera), nullptr);
    const size_t capacity = bpl_text_capacity(own.count);
    TextBuffer text(static_cast<char*>(calloc(capacity, 1)));
    if (!text) return KV_ERR_NO_MEMORY;
    char name[32];
    snprintf(name, sizeof name, "%s", sensor);
    // A list the family could not render is not stored: an empty text would replace the camera's list.
    const int rendered = table->CreateBadPixelsList(camera, text.get(), name, camera->dwSerial);
    if (rendered != KV_SUCCESS) {
        TQ_LOG(5, "Cannot render the bad-pixel list for %s (%d)\n", sensor, rendered);
        return rendered;
    }
    const size_t length = strnlen(text.get(), capacity);

    if (camera->bHostCopy) {
        char host[64];
        snprintf(host, sizeof host, "%s-SN%08X.txt", sensor, camera->dwSerial);
        if (!write_host_copy(host_copy_prefix() + host, text.get(), length, false)) return KV_ERR_BPL_WRITE;
    }
    if (!files.replace(camera_file_path("bad_pixel_list.txt"), text.get(), length)) return KV_ERR_BPL_WRITE;
    TQ_LOG(5, "Successfully created camera bpl file\n");
    return KV_SUCCESS;
}
