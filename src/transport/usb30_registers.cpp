// USB 3.0 qlet registers: the device information page in the camera's flash, the FPGA version and
// the controller firmware version.
#include <cstring>

#include "transport/qlets.h"
#include "transport/usb30.h"
#include "tqcam/kv.h"

namespace {

// Answers 32-bit register reads from four sources: the information page in flash, an FPGA register
// over SPI, the firmware bytes the open stored in the context, and the link's packet size.
// kvReadQletUSB30 checks its arguments and hands the address to read_qlet, which picks the source.
// Page values are read only after the page header has passed its check. Each ReadSPI call takes
// the resource mutex for itself, so header and value are separate exchanges.
constexpr uint32_t kQletFirmware = 12;
constexpr uint32_t kQletInfoValue = 14;
constexpr uint32_t kQletFpgaRegister = 0x4834;
constexpr int kFpgaVersionRegister = 1;

// The information page's version and size words; false when they cannot be read.
bool read_page_header(_DEVICE* h, uint32_t* version, uint32_t* size) {
    return ReadSPI(h, kInfoPageAddress, reinterpret_cast<uint8_t*>(version), 4, kSpiFlash, kFormatNone) == 0 &&
           ReadSPI(h, kInfoPageAddress + 4, reinterpret_cast<uint8_t*>(size), 4, kSpiFlash, kFormatNone) == 0;
}

// A u32 of the page after its header check with the register map's own warning.
int read_page_word(_DEVICE* h, uint32_t offset, uint32_t* value) {
    // An unreadable header gives KV_ERR_READ and a readable one that fails validation
    // KV_ERR_UNKNOWN_MODEL. The offset is not range-checked here, so callers must pass one inside
    // the page.
    uint32_t version = 0, size = 0;
    if (!read_page_header(h, &version, &size)) return KV_ERR_READ;
    if (!info_page_valid(version, size)) {
        TQ_LOG(4, "Device info corrupted or missing V %d S %d\n", static_cast<int>(version), static_cast<int>(size));
        return KV_ERR_UNKNOWN_MODEL;
    }
    return ReadSPI(h, static_cast<int>(kInfoPageAddress + offset), reinterpret_cast<uint8_t*>(value), 4, kSpiFlash,
                   kFormatNone)
               ? KV_ERR_READ
               : KV_SUCCESS;
}

bool read_fpga_version(_DEVICE* h, uint16_t* value) {
    uint8_t b[2] = {};
    // FPGA registers are 16 bits wide and ReadSPI refuses any length but 2. Both request styles
    // deliver the low byte first: bytes 05 01 become 0x0105.
    if (ReadSPI(h, kFpgaVersionRegister, b, 2, kSpiFpga, kFormatNone) != 0) return false;
    *value = static_cast<uint16_t>(b[0] | b[1] << 8);
    return true;
}

int read_qlet(_DEVICE* h, tUSB30CTX* ctx, uint32_t address, uint32_t* value) {
    // A read that fails leaves the output as it was: a guessed value would pass for the camera's own.
    switch (address) {
    case kQletFpgaVersion: {
        // The version fills the upper half: 0x0105 reads as 0x01050000.
        uint16_t v = 0;
        if (!read_fpga_version(h, &v)) return KV_ERR_READ;
        *value = static_cast<uint32_t>(v) << 16;
        return KV_SUCCESS;
    }
    // Sends no request. Major 2 in version[1] and minor 7 in version[0] give 0x02070000.
    case kQletFirmware:
        *value = static_cast<uint32_t>(ctx->version[1]) << 24 | static_cast<uint32_t>(ctx->version[0]) << 16;
        return KV_SUCCESS;
    case kQletInfoValue: {
        // Only two bytes are read, so the upper half of the result is zero.
        uint16_t v = 0;
        const int rc = Read_KD_EEINFOPAGE_Value(h, kInfoValueOffset, &v, 2);
        if (rc == KV_SUCCESS) *value = v;
        return rc;
    }
    case kQletModel: {
        uint32_t v = 0;
        const int rc = Read_KD_EEINFOPAGE_Value(h, kInfoModelOffset, &v, 4);
        if (rc == KV_SUCCESS) *value = v;
        return rc;
    }
    case kQletFpgaRegister: {
        // Splits the same register into one byte per half: 0x0105 reads as 0x00010005.
        uint16_t v = 0;
        if (!read_fpga_version(h, &v)) return KV_ERR_READ;
        *value = static_cast<uint32_t>(v >> 8) << 16 | (v & 0xFFu);
        return KV_SUCCESS;
    }
    case kQletSerial: {
        uint32_t v = 0;
        const int rc = read_page_word(h, kInfoSerialOffset, &v);
        if (rc != KV_SUCCESS) return rc;
        TQ_LOG(2, "SN %08X\n", v);
        *value = v;
        return KV_SUCCESS;
    }
    case kQletHardware: {
        uint32_t v = 0;
        const int rc = read_page_word(h, kInfoHardwareOffset, &v);
        if (rc != KV_SUCCESS) return rc;
        TQ_LOG(2, "HWN %08X\n", v);
        *value = v;
        return KV_SUCCESS;
    }
    case kQletChunkSize:
        *value = u3_max_packet(ctx);
        return KV_SUCCESS;
    default:
        return KV_ERR_NOT_SUPPORTED;
    }
}

} // namespace

int Read_KD_EEINFOPAGE_Value(_DEVICE* h, uint32_t offset, void* out, int n) {
    if (!usb30_context(h)) return KV_ERR_INVALID_HANDLE;
    // The sum is taken in 64 bits so that a large offset cannot wrap past the limit: 0xFFFFFFFF
    // plus 2 stays above the page size. A length of 0 only validates the header, but still needs a
    // non-null buffer.
    if (!out || n < 0 || uint64_t{offset} + static_cast<uint64_t>(n) > kInfoPageSize) return KV_ERR_INVALID_ARG;
    uint32_t version = 0, size = 0;
    if (!read_page_header(h, &version, &size)) return KV_ERR_READ;
    if (!info_page_valid(version, size)) {
        TQ_LOG(4, "Read_KD_InfoData device info corrupted or missing V %d S %d\n", static_cast<int>(version),
               static_cast<int>(size));
        return KV_ERR_UNKNOWN_MODEL;
    }
    // Long reads go out in pieces straight into the caller's buffer, so a failure can leave it
    // partly filled.
    if (n > 0 && ReadSPI(h, static_cast<int>(kInfoPageAddress + offset), static_cast<uint8_t*>(out), n, kSpiFlash,
                         kFormatNone) != 0)
        return KV_ERR_READ;
    TQ_LOG(2, "Read_KD_InfoData Value read from offset x%x\n", offset);
    return KV_SUCCESS;
}

int kvReadQletUSB30(_DEVICE* h, uint32_t address, uint32_t* value) {
    if (!value) return KV_ERR_INVALID_ARG;
    tUSB30CTX* ctx = usb30_context(h);
    if (!ctx) return KV_ERR_INVALID_HANDLE;
    const int rc = read_qlet(h, ctx, address, value);
    TQ_LOG(2, "kvReadQletUSB30  %08X\n", static_cast<unsigned>(rc));
    return rc;
}

// Accepts and drops every write without looking at the handle.
int kvWriteQletUSB30(_DEVICE*, uint32_t, uint32_t) {
    return KV_SUCCESS;
}
