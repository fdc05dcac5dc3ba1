// Raw block slots of the USB 3.0 transport: the link board's devices (FPGA RAM, analog front end and
// its one readable register) reached with raw SPI frames.
#include <cstdlib>

#include "transport/usb30.h"
#include "tqcam/kv.h"

int kvReadBlockRawUSB30(_DEVICE* h, uint16_t, uint32_t address, uint32_t length, void* buffer) {
    if (!usb30_context(h)) return KV_ERR_INVALID_HANDLE;
    if (length > 0 && !buffer) return KV_ERR_INVALID_ARG;
    if (address != kLinkReadAddress || length == 0) return KV_SUCCESS;
    // The register's read command 0x44, bit-reversed like everything on this bus, one bit long.
    SpiCommandBlock block = spi_block(bit_reverse(0x44), 0, 0, 0, 1);
    if (u3VrReq(h, kU3SpiCommand, 0, 0, block.bytes, sizeof block.bytes, true, true) != 0) return KV_ERR_READ;
    uint8_t b = 0;
    if (ReadSPI(h, 0, &b, 1, kSpiRaw, kFormatNone) != 0) return KV_ERR_READ;
    static_cast<uint8_t*>(buffer)[0] = bit_reverse(b);
    return KV_SUCCESS;
}

int kvWriteBlockRawUSB30(_DEVICE* h, uint16_t, uint32_t address, uint32_t length, void* buffer) {
    if (!usb30_context(h)) return KV_ERR_INVALID_HANDLE;
    if (length > 0 && !buffer) return KV_ERR_INVALID_ARG;
    const LinkClass c = link_class(address);
    if (c == LinkClass::None || length == 0) return KV_SUCCESS;
    // An 18-bit word takes four bytes of the caller's data: a partial one would be read past the end.
    if (c == LinkClass::Ram18 && length % 4 != 0) {
        TQ_LOG(4, "kvWriteBlockRawUSB30: %u bytes are no whole number of 18-bit words\n", length);
        return KV_ERR_INVALID_ARG;
    }
    const size_t size = link_frames_size(c, length);
    auto* frames = static_cast<uint8_t*>(malloc(size));
    if (!frames) return KV_ERR_NO_MEMORY;
    const auto* data = static_cast<const uint8_t*>(buffer);
    size_t frame = size;
    if (c == LinkClass::Ram8) {
        link_ram8_frames(address, data, length, frames);
        frame = kRam8Frame;
    } else if (c == LinkClass::Ram18) {
        link_ram18_frames(address, data, length, frames);
        frame = kRam18Frame;
    } else {
        link_afe_frame(address, data, length, frames);
    }
    bit_reverse_bytes(frames, size);
    int rc = KV_SUCCESS;
    for (size_t at = 0; at < size && rc == KV_SUCCESS; at += frame)
        if (WriteSPI(h, 0, frames + at, static_cast<int>(frame), kSpiRaw, kFormatNone) != 0) rc = KV_ERR_WRITE;
    free(frames);
    return rc;
}
