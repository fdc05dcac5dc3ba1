// The C2 programming interface behind the USB 3.0 controller: reads, writes and page erases.
#include "transport/usb30.h"

namespace {

constexpr uint32_t kC2PieceControl = 64;
constexpr uint32_t kC2PieceBulk = 255;
constexpr uint32_t kC2PageSize = 512;
constexpr uint32_t kC2BlockBits = 8;

// Passes lock as false because both callers already hold the resource mutex through U3Hold for
// their whole sequence.
int req(_DEVICE* h, uint8_t request, const void* data, uint32_t n, bool out) {
    return u3VrReq(h, request, 0, 0, const_cast<void*>(data), n, out, false);
}

// The address travels low byte first: 0x0600 goes out as 00 06 00 00, followed by the bit count.
int address_block(_DEVICE* h, uint32_t address) {
    const SpiCommandBlock block =
        spi_block(static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                  static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24), kC2BlockBits);
    return req(h, kU3SpiCommand, block.bytes, sizeof block.bytes, true);
}

// A read (0xEC) or write (0xEB) of n bytes in pieces after the optional start and the address block.
int transfer(_DEVICE* h, uint32_t address, uint8_t* data, uint32_t n, int start, bool write) {
    tUSB30CTX* ctx = usb30_context(h);
    // A null buffer is accepted for n = 0, which sends just the optional start and the address
    // block.
    if (!ctx || (n > 0 && !data)) return 1;
    TQ_LOG(4, "TEL 5 enter\r\n");
    // Held until return, so no other holder of the mutex can slip a request between the address
    // block and its pieces.
    U3Hold held(h);
    if (!held) return 1;
    int r = start ? req(h, kU3C2Start, nullptr, 0, false) : 0;
    r |= address_block(h, address);
    const uint32_t limit = ctx->bulk ? kC2PieceBulk : kC2PieceControl;
    // The address is sent once and pieces carry no offset, so their order matters. With the bulk
    // limit, 600 bytes go as 255, 255 and 90; a failed piece ends the loop, leaving earlier ones
    // transferred.
    for (uint32_t done = 0; done < n && r == 0;) {
        const uint32_t piece = n - done < limit ? n - done : limit;
        r = req(h, write ? kU3C2Write : kU3C2Read, data + done, piece, write);
        done += piece;
    }
    return r;
}

} // namespace

int ReadC2I(_DEVICE* h, uint32_t address, uint8_t* data, uint32_t n, int start) {
    return transfer(h, address, data, n, start, false);
}

int WriteC2I(_DEVICE* h, uint32_t address, const uint8_t* data, uint32_t n, int start) {
    return transfer(h, address, const_cast<uint8_t*>(data), n, start, true);
}

int SectorEraseC2I(_DEVICE* h, uint32_t page) {
    if (!usb30_context(h)) return 1;
    U3Hold held(h);
    if (!held) return 1;
    int r = req(h, kU3C2Start, nullptr, 0, false);
    // Takes a page number, not a byte address: page 3 becomes 1536.
    r |= address_block(h, page * kC2PageSize);
    r |= req(h, kU3C2PageErase, nullptr, 0, true);
    return r;
}
