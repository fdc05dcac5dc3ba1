// USB 2.0 vendor requests and the register helpers built on them: FPGA, controller, special-function
// and I2C registers.
#include <cstring>

#include "transport/usb20.h"

// The no_device and no_transport markers are not null but must not be dereferenced as real
// objects, so each is compared before use. The interface kind is tested before the cast because
// the transport pointer has no type of its own.
tUSB20CTX* usb20_context(const _DEVICE* h) {
    if (!h || h == no_device() || h->interface_kind != kInterfaceUSB20) return nullptr;
    if (!h->transport || h->transport == no_transport()) return nullptr;
    return static_cast<tUSB20CTX*>(h->transport);
}

// The answer decides both how VrReq sends the index and how many address bytes u2WriteI2C puts
// before its data; the two must agree for a device.
bool i2c_wide_address(const tUSB20CTX* ctx, uint8_t device) {
    return device == kI2cMT9J003 || (device == kI2cEeprom && ctx->eeprom_size == kEepromLarge);
}

// The register and I2C helpers below all end here. The result is 0 for success and 1 for failure.
// A null buffer is valid with length 0, which is how writes that carry their value in the index
// field are sent.
int VrReq(_DEVICE* h, uint8_t request, uint16_t value, uint16_t index, void* data, int length, bool out) {
    if (length != 0 && !data) {
        TQ_LOG(5, "VrReq: length is non-zero with NULL buffer!\r\n");
        return 1;
    }
    tUSB20CTX* ctx = usb20_context(h);
    if (!ctx || !ctx->handle || ctx->handle == no_usb_handle()) {
        TQ_LOG(5, "VrReq: no opened device!\r\n");
        return 1;
    }
    // The length field of a control transfer has 16 bits: 0x10000 would be cut to 0 by the cast
    // below.
    if (length < 0 || length > 0xFFFF) return 1;
    // The mutex covers a single transfer, so a sequence of requests is not protected as a whole by
    // this lock.
    if (!LockResourceAccess(h)) {
        TQ_LOG(4, "hRWMutex failed\r\n");
        return 1;
    }
    // A device with 16-bit register addresses takes them high byte first, so the index goes out
    // byte-swapped; the large EEPROM answers at 0x51 and is read with its own request. Only the
    // I2C requests carry a device in their value: an FPGA write to register 16 stays as it is.
    if ((request == kVrI2cWrite || request == kVrI2cRead) && i2c_wide_address(ctx, static_cast<uint8_t>(value))) {
        // Register 0x3012 becomes 0x1230; the cast drops the bits that the shift pushed above 16.
        index = static_cast<uint16_t>(index << 8 | index >> 8);
        if (value == kI2cEeprom) value = kI2cEeprom + 1;
        // Only reads change their request. A write keeps it, because u2WriteI2C has already put
        // both address bytes into the data.
        if (request == kVrI2cRead) request = kVrI2cRead16;
    }
    const uint8_t type = out ? kVrTypeOut : kVrTypeIn;
    const int moved = libusb_control_transfer(ctx->handle, type, request, value, index, static_cast<uint8_t*>(data),
                                              static_cast<uint16_t>(length), kVrTimeoutMs);
    // Released before the result is judged, so a failed transfer gives the mutex back as well.
    unLockResourceAccess(h);
    // A reply shorter than asked leaves the caller's buffer partly stale: a failure, not a success.
    return moved < 0 || moved < length ? 1 : 0;
}

int kf_ReadWordAx(_DEVICE* h, uint8_t reg, uint16_t* value) {
    return ReadAx(h, reg, value);
}

// The FPGA sends the low byte first: 0x34, 0x12 is read as 0x1234, the reverse of ReadWordI2C. The
// output is written only after a full reply.
int ReadAx(_DEVICE* h, uint16_t reg, uint16_t* value) {
    if (!value) return -1;
    uint8_t bytes[2] = {};
    if (VrReq(h, kVrFpgaRead, reg, 0, bytes, 2, false)) return 1;
    *value = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    return 0;
}

// The register goes in the value field and the new contents in the index field, so there is no
// data stage.
int kf_WriteWordAx(_DEVICE* h, uint8_t reg, uint16_t value) {
    return VrReq(h, kVrFpgaWrite, reg, value, nullptr, 0, true);
}

int VrReadCSReg(_DEVICE* h, uint16_t address, uint8_t* value) {
    return VrReq(h, kVrCsRead, address, 0, value, 1, false);
}

int VrWriteCSReg(_DEVICE* h, uint16_t address, uint8_t value) {
    return VrReq(h, kVrCsWrite, address, value, nullptr, 0, true);
}

int VrReadSFRReg(_DEVICE* h, uint8_t sfr, uint8_t* value) {
    return VrReq(h, kVrSfrRead, sfr, 0, value, 1, false);
}

int VrWriteSFRReg(_DEVICE* h, uint8_t sfr, uint8_t value) {
    return VrReq(h, kVrSfrWrite, sfr, value, nullptr, 0, true);
}

// Unlike the register writes above, the byte travels in the data stage. The parameter's address
// can be used because the control transfer is synchronous.
int VrWriteByte(_DEVICE* h, uint16_t address, uint8_t value) {
    return VrReq(h, kVrRam, address, 0, &value, 1, true);
}

int VrReadMasterID(_DEVICE* h, uint8_t index, uint32_t* value) {
    return VrReq(h, kVrMasterIdRead, index, 0, value, 4, false);
}

int VrWriteMasterID(_DEVICE* h, uint8_t index, uint32_t value) {
    return VrReq(h, kVrMasterIdWrite, index, 0, &value, 4, true);
}

int u2WriteI2C(_DEVICE* h, uint8_t device, uint16_t reg, const uint8_t* data, int n) {
    tUSB20CTX* ctx = usb20_context(h);
    if (!ctx) return VrReq(h, kVrI2cWrite, device, reg, nullptr, 0, true); // fails with its own message
    const bool wide = i2c_wide_address(ctx, device);
    const int width = wide ? 2 : 1;
    // The limit is 255 data bytes for a narrow device and 510 for a wide one, so with its one or
    // two address bytes the message fits the 512-byte stage.
    if (n < 0 || n > 255 * width || (n > 0 && !data)) return 1;
    uint8_t stage[2 + 510];
    int at = 0;
    // For a wide device, register 0x3012 with data 0xAB, 0xCD is staged as 30 12 AB CD and sent
    // with length 4; a narrow device gets only the low register byte first.
    if (wide) stage[at++] = static_cast<uint8_t>(reg >> 8);
    stage[at++] = static_cast<uint8_t>(reg);
    if (n > 0) memcpy(stage + at, data, static_cast<size_t>(n));
    return VrReq(h, kVrI2cWrite, device, reg, stage, at + n, true);
}

// A failed read also answers 0, the same as a register that holds 0; a caller that must tell them
// apart needs VrReq itself.
uint8_t ReadByteI2C(_DEVICE* h, uint8_t device, uint16_t reg) {
    uint8_t v = 0;
    if (VrReq(h, kVrI2cRead, device, reg, &v, 1, false)) return 0;
    return v;
}

uint16_t ReadWordI2C(_DEVICE* h, uint8_t device, uint16_t reg) {
    uint8_t b[2] = {};
    if (VrReq(h, kVrI2cRead, device, reg, b, 2, false)) return 0;
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

int WriteByteI2C(_DEVICE* h, uint8_t device, uint16_t reg, uint8_t value) {
    return u2WriteI2C(h, device, reg, &value, 1);
}

// High byte first, matching ReadWordI2C: 0x1234 goes out as 0x12, 0x34.
int WriteWordI2C(_DEVICE* h, uint8_t device, uint16_t reg, uint16_t value) {
    const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return u2WriteI2C(h, device, reg, b, 2);
}

uint16_t ReadRegisters(_DEVICE* h, uint8_t reg) {
    return ReadWordI2C(h, kI2cMT9P031, reg);
}
