// The kf cameras' EEPROM outside the image path: the factory information page, the bad-pixel list reader and
// the bad-pixel list text writer.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "ccd/kb.h"
#include "cmos/kf.h"
#include "core/bad_pixel_list.h"
#include "core/context.h"
#include "imaging/bpl_save.h"
#include "platform/model_code.h"
#include "transport/qlets.h"
#include "transport/usb20.h"

namespace {

constexpr uint32_t kInfoPage = 256;
constexpr uint32_t kInfoWord = 0x0C;
// The text fields adjoin and fill the page: 0x20 to 0x3F, 0x40 to 0x5F, then 160 bytes from 0x60
// up to 0x100, the page's 256 bytes.
constexpr uint32_t kInfoText2 = 0x20, kInfoText3 = 0x40, kInfoText4 = 0x60;
constexpr size_t kShortText = 32, kLongText = 160;
constexpr uint8_t kErased = 0xFF;
constexpr const char* kNotSet = "Not set";
// Exclusive bound: a stored count of 16383 can still pass, 16384 is refused.
constexpr uint32_t kMaxListCount = 16384;
constexpr uint32_t kMt9p031Id = 0x931;

// Writes at end and moves it onto the new terminator, so successive calls join up. Nothing checks
// the room left: the caller's buffer must hold the whole text.
template <typename... A> void append(char*& end, const char* format, A... args) {
    end += sprintf(end, format, args...);
}

// A text of the page: at most `n` characters, "Not set" when erased.
void page_text(char* out, const uint8_t* field, size_t n) {
    // A caller may pass null for a text it does not want.
    if (!out) return;
    if (field[0] == kErased) {
        strcpy(out, kNotSet);
        return;
    }
    // A field filled to its last byte has no terminator, so the length is capped at n and out
    // needs n + 1 bytes: 33 or 161 here.
    const size_t len = strnlen(reinterpret_cast<const char*>(field), n);
    memcpy(out, field, len);
    out[len] = '\0';
}

uint32_t eeprom_size(const _CAMERA* camera) {
    return camera->flashSize > 0 ? static_cast<uint32_t>(camera->flashSize) : 0;
}

// The sensor named in a list text: KF9J cameras carry an MT9J003 (their hardware number does not tell
// them apart), others by their hardware number.
const char* chip_name(_DEVICE* h, const _CAMERA* camera) {
    if (camera->dwModelCode == model_code("KF9J")) return "MT9J003";
    uint32_t hardware = 0;
    // The top 12 bits identify the sensor: 0x93100000 >> 20 gives 0x931. A failed read falls
    // through to UNKNOWN.
    if (h->ftbl.ReadQlet && h->ftbl.ReadQlet(h, kQletHardware, &hardware) == 0 && (hardware >> 20) == kMt9p031Id)
        return "MT9P031";
    return "UNKNOWN";
}

} // namespace

int kf_GetFactoryInfo(_DEVICE* h, char* text1, char* text2, char* text3, char* text4, uint32_t* value) {
    ContextGuard camera(h, 0);
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (h->ftbl.DetectEEPROMsize) h->ftbl.DetectEEPROMsize(h);
    uint8_t page[kInfoPage] = {};
    const int rc = h->ftbl.ReadEEPROM
                       ? h->ftbl.ReadEEPROM(h, static_cast<uint32_t>(camera->factoryInfoAddress), kInfoPage, page)
                       : KV_ERR_NOT_SUPPORTED;
    if (rc != KV_SUCCESS) {
        // After a failed read the texts are still valid strings, while value keeps what the caller
        // had in it.
        for (char* t : {text1, text2, text3, text4})
            if (t) strcpy(t, kNotSet);
        return rc;
    }
    page_text(text3, page + kInfoText3, kShortText);
    page_text(text2, page + kInfoText2, kShortText);
    page_text(text4, page + kInfoText4, kLongText);
    if (value) memcpy(value, page + kInfoWord, 4);
    return KV_SUCCESS;
}

int kf_ParseBadPixelsListNFFS(_DEVICE* h, _CAMERA* camera, char* text) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (!text) return KV_ERR_NO_MEMORY;
    if (camera->flashSize == 0) {
        if (!h->ftbl.DetectEEPROMsize) return KV_ERR_NOT_SUPPORTED;
        h->ftbl.DetectEEPROMsize(h);
    }
    const uint32_t size = eeprom_size(camera);
    if (!h->ftbl.ReadEEPROM) return KV_ERR_NOT_SUPPORTED;
    uint32_t count = 0;
    // Any other size leaves count at 0, which is refused below as KV_ERR_SYNTAX.
    if (size == kEepromSmall || size == kEepromLarge) {
        uint8_t b[2];
        if (h->ftbl.ReadEEPROM(h, kKfListAddress, 2, b)) {
            TQ_LOG(2, "KF: read EEPROM error\n");
            return KV_ERR_READ;
        }
        // High byte first, as write_count stores it: 0x01, 0x2C is 300 points.
        count = static_cast<uint32_t>(b[0] << 8 | b[1]);
    }
    TQ_LOG(2, "KF: number of bp (%d)\n", static_cast<int>(count));
    // A count the EEPROM has no room for is an erased or damaged list: nothing is read.
    if (count == 0 || count >= kMaxListCount || count > kf_list_capacity(size)) return KV_ERR_SYNTAX;
    // Points are packed at 23 bits each without padding. Three points take 69 bits: 69 / 8 + 1 = 9
    // bytes. The + 1 covers the partial last byte, and is one spare byte when the bits divide
    // evenly.
    std::vector<uint8_t> bytes(size_t{count} * 23 / 8 + 1);
    if (h->ftbl.ReadEEPROM(h, kKfListAddress + 2, static_cast<uint32_t>(bytes.size()), bytes.data())) {
        TQ_LOG(2, "KF: read EEPROM error\n");
        return KV_ERR_READ;
    }
    TQ_LOG(5, "BPL parsed\n");
    char* end = text;
    append(end, "MICRON %s CMOS Image Sensor\n", chip_name(h, camera));
    append(end, "Serial Number %08X\n", camera->dwSerial);
    append(end, "POINTS total : %d\n", static_cast<int>(count));
    uint64_t bits = 0;
    int pending = 0;
    size_t next = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // At most 22 bits are left over, so pending never exceeds 30 and 64 bits hold them easily.
        // The first point loads 3 bytes, is taken with a shift of 24 - 23 = 1, and leaves 1 bit
        // for the next.
        while (pending < 23 && next < bytes.size()) {
            bits = bits << 8 | bytes[next++];
            pending += 8;
        }
        // Bits already used stay above the entry in the accumulator; the mask drops them.
        const uint32_t entry = static_cast<uint32_t>(bits >> (pending - 23)) & 0x7FFFFFu;
        pending -= 23;
        // Column in the upper 12 bits, row in the lower 11: 204850 is 100 * 2048 + 50, printed as
        // "100, 50".
        append(end, "HighDPIX Point at %d, %d\n", static_cast<int>(entry >> 11), static_cast<int>(entry & 0x7FF));
    }
    return KV_SUCCESS;
}

int kf_CreateBadPixelsList(_CAMERA* camera, char* text, char* sensor, uint32_t serial) {
    if (!camera || !text) return KV_ERR_INVALID_ARG;
    // Continues after whatever text already holds, so the buffer must arrive terminated, if only
    // as an empty string.
    char* end = text + strlen(text);
    append(end, "#Pixel correction list\n");
    append(end, "#Camera chip %s\n", sensor ? sensor : "");
    const time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    // tm counts years from 1900 and months from 0, hence the two additions.
    append(end, "%s %d.%.2d.%.2d %.2d:%02d:%0.2d\n", "#List created", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec);
    append(end, "%s %08X\n", "Serial Number", serial);
    if (camera->bActiveArea)
        append(end, "%s\n", "Active area");
    else
        append(end, "#Not Active area\n");
    kb_AppendBadPixelRows(end, camera);
    return KV_SUCCESS;
}
