// SPI operations of the USB 3.0 camera: flash reads and programs, FPGA and sensor registers, raw
// bytes, the flash status register and erases, in both request styles of the controller firmware.
#include <cstring>

#include "transport/usb30.h"

namespace {

constexpr uint8_t kFlashRead = 0x03;
constexpr uint8_t kFlashProgram = 0x02;
constexpr uint8_t kFlashWriteEnable = 0x06;
constexpr uint8_t kFlashWriteDisable = 0x04;
constexpr uint8_t kFlashReadStatus = 0x05;
constexpr uint8_t kFlashSectorErase = 0xD8;
constexpr uint8_t kFlashBulkErase = 0xC7;
constexpr uint8_t kFlashBusy = 0x01;
constexpr uint32_t kReadPieceControl = 64;
constexpr uint32_t kReadPieceBulk = 256;
constexpr int kStatusFailuresInRow = 3; // lost status reads a wait tolerates
constexpr uint8_t kFpgaStreamGate = 96; // written 0 before a sensor register write

// One request of a sequence: the caller holds the resource mutex.
int req(_DEVICE* h, uint8_t request, const void* data, uint32_t n, bool out) {
    return u3VrReq(h, request, 0, 0, const_cast<void*>(data), n, out, false);
}

int command(_DEVICE* h, uint8_t request) {
    return req(h, request, nullptr, 0, true);
}

// A chip select left asserted would swallow every later request to the bus: a release that was not
// answered is sent once more.
int release(_DEVICE* h, uint8_t request) {
    return command(h, request) == 0 ? 0 : command(h, request);
}

// Chip-selected flash command without data in: select, shift the bytes out, release.
int flash_command(_DEVICE* h, const uint8_t* bytes, uint32_t n) {
    int r = command(h, kU3FlashSelect);
    if (r == 0) r = req(h, kU3SpiOut, bytes, n, true);
    r |= release(h, kU3FlashRelease);
    return r;
}

int flash_command(_DEVICE* h, uint8_t byte) {
    return flash_command(h, &byte, 1);
}

// Waits until the flash reports ready: at most `max_reads` status reads (0: no limit) and at most
// `bound_ms` on the clock (0: no limit), pausing `poll_ms` between reads. 0 ready, 1 not.
int wait_ready(_DEVICE* h, int max_reads, uint32_t bound_ms, uint32_t poll_ms) {
    const uint32_t start = timeGetTime();
    int failed_in_row = 0;
    for (int reads = 0; max_reads == 0 || reads < max_reads; ++reads) {
        uint8_t status = 0;
        if (ReadSPISR(h, &status) != 0) {
            if (++failed_in_row >= kStatusFailuresInRow) return 1;
        } else {
            failed_in_row = 0;
            if (!(status & kFlashBusy)) return 0;
        }
        if (bound_ms && timeGetTime() - start >= bound_ms) return 1;
        if (poll_ms) Sleep(poll_ms);
    }
    return 1;
}

// Ends a program or erase whose command sequence failed: the chip may have started it anyway and
// would ignore the next commands while busy.
void settle_after_failure(_DEVICE* h, int max_reads, uint32_t bound_ms, uint32_t poll_ms) {
    wait_ready(h, max_reads, bound_ms, poll_ms);
}

// Write enable, one chip-selected command, the wait, write disable: a sector or bulk erase.
int erase(_DEVICE* h, const uint8_t* bytes, uint32_t n, uint32_t bound_ms) {
    U3Hold held(h);
    if (!held) return 1;
    // Without the write-enable latch the chip would refuse the erase: it is not sent.
    int r = flash_command(h, kFlashWriteEnable);
    if (r == 0) r = flash_command(h, bytes, n);
    if (r) {
        settle_after_failure(h, 0, bound_ms, kErasePollMs);
        return r;
    }
    if (wait_ready(h, 0, bound_ms, kErasePollMs)) {
        TQ_LOG(5, "Flash erase: the flash stayed busy\n");
        r = 1;
    }
    r |= flash_command(h, kFlashWriteDisable);
    return r;
}

// ---- Reads ---------------------------------------------------------------------------------------------

int read_flash(_DEVICE* h, const tUSB30CTX* ctx, uint32_t address, uint8_t* data, uint32_t n) {
    const uint32_t limit = ctx->bulk ? kReadPieceBulk : kReadPieceControl;
    const bool command_word = u3_firmware_27(ctx);
    while (n > 0) {
        const uint32_t piece = n < limit ? n : limit;
        int r;
        if (command_word) {
            const SpiCommandBlock block = spi_flash_block(kFlashRead, address);
            r = req(h, kU3SpiCommand, block.bytes, sizeof block.bytes, true);
            if (r == 0) r = req(h, kU3FlashRead, data, piece, false);
        } else {
            uint8_t c[4];
            spi_flash_command(kFlashRead, address, c);
            r = command(h, kU3FlashSelect);
            if (r == 0) r = req(h, kU3SpiOut, c, 4, true);
            if (r == 0) r = req(h, kU3SpiIn, data, piece, false);
            r |= release(h, kU3FlashRelease);
        }
        if (r) return r;
        address += piece;
        data += piece;
        n -= piece;
    }
    return 0;
}

// A register read through its chip select: the address byte out, the value in (received high byte
// first, stored little-endian).
int read_register_cs(_DEVICE* h, uint8_t select, uint8_t release_request, uint32_t address, uint8_t* data, int width) {
    const uint8_t a = static_cast<uint8_t>(address & 0x7F);
    uint8_t in[2] = {};
    // A step goes out only behind the one before it (a read behind a lost address would read another register);
    // the release goes out whatever happened.
    int r = command(h, select);
    if (r == 0) r = req(h, kU3SpiOut, &a, 1, true);
    if (r == 0) r = req(h, kU3SpiIn, in, static_cast<uint32_t>(width), false);
    const int released = release(h, release_request);
    if (r == 0) r = released;
    if (r) return r;
    if (width == 2) {
        data[0] = in[1];
        data[1] = in[0];
    } else {
        data[0] = in[0];
    }
    return 0;
}

// A register read through a command block: the value arrives as stored.
int read_register_block(_DEVICE* h, uint8_t read_request, uint32_t address, int format, uint8_t* data, int width) {
    const SpiCommandBlock block = spi_register_read_block(address, format);
    uint8_t in[2] = {};
    // Without its command block the read would shift out whatever command the chip held before: it is not sent.
    if (int r = req(h, kU3SpiCommand, block.bytes, sizeof block.bytes, true)) return r;
    if (int r = req(h, read_request, in, static_cast<uint32_t>(width), false)) return r;
    memcpy(data, in, static_cast<size_t>(width));
    return 0;
}

// Address and length inside the limits of the mode: 0 go on, 1 refused, -1 nothing to do (a sensor
// format without registers).
int check_access(int address, const uint8_t* data, int n, int mode, int format) {
    if (n < 0 || address < 0 || (n > 0 && !data)) return 1;
    switch (mode) {
    case kSpiFlash:
        return uint64_t(address) + uint64_t(n) > kFlashAddressLimit ? 1 : 0;
    case kSpiFpga:
    case kSpiSensor: {
        if (mode == kSpiSensor && (format < 0 || format > 3)) return -1;
        // A register access moves exactly the register's width: fewer bytes would send or store
        // half a value.
        const int width = spi_register_width(mode, format);
        return static_cast<uint32_t>(address) > spi_register_limit(mode, format) || n != width ? 1 : 0;
    }
    case kSpiRaw:
        return 0;
    default:
        return 1;
    }
}

// The checks and the resource mutex every SPI operation starts with, then the operation itself
// with the mutex held for all of its requests.
template <class Op> int spi_access(_DEVICE* h, int address, const uint8_t* data, int n, int mode, int format, Op op) {
    tUSB30CTX* ctx = usb30_context(h);
    if (!ctx) return 1;
    const int checked = check_access(address, data, n, mode, format);
    if (checked > 0)
        TQ_LOG(4, "SPI access refused: mode %d format %d address %d length %d\n", mode, format, address, n);
    if (checked) return checked < 0 ? 0 : 1;
    U3Hold held(h);
    if (!held) return 1;
    return op(ctx, static_cast<uint32_t>(address), static_cast<uint32_t>(n));
}

int read_spi(_DEVICE* h, const tUSB30CTX* ctx, uint32_t a, uint8_t* data, uint32_t n, int mode, int format) {
    const bool v27 = u3_firmware_27(ctx);
    const auto width = static_cast<int>(n);
    switch (mode) {
    case kSpiFlash:
        return read_flash(h, ctx, a, data, n);
    case kSpiFpga:
        return v27 ? read_register_block(h, kU3FpgaRead, a, format, data, 2)
                   : read_register_cs(h, kU3FpgaSelect, kU3FpgaRelease, a, data, 2);
    case kSpiSensor:
        if (format == 2 || v27) return read_register_block(h, kU3SensorRead, a, format, data, width);
        return read_register_cs(h, kU3SensorSelect, kU3SensorRelease, a, data, width);
    default:
        return req(h, kU3RawRead, data, n, false);
    }
}

// Flash program: write enable, the page program of one piece, the wait, write disable, per piece.
int program_flash(_DEVICE* h, uint32_t a, const uint8_t* data, uint32_t remaining) {
    while (remaining > 0) {
        // A page program wraps round inside its 256-byte page: a piece never crosses one.
        uint32_t piece = remaining < kFlashProgramPiece ? remaining : kFlashProgramPiece;
        const uint32_t to_page_end = kFlashPage - a % kFlashPage;
        if (piece > to_page_end) piece = to_page_end;
        uint8_t c[4];
        spi_flash_command(kFlashProgram, a, c);
        // Without the write-enable latch the chip would refuse the program: it is not sent.
        int r = flash_command(h, kFlashWriteEnable);
        if (r == 0) {
            // Each part goes out only behind the one before it: data shifted behind a command that was
            // lost would reach the chip, its write latch set, as a command of its own (0xC7 erases it all).
            r = command(h, kU3FlashSelect);
            if (r == 0) r = req(h, kU3SpiOut, c, 4, true);
            if (r == 0) r = req(h, kU3SpiOut, data, piece, true);
            r |= release(h, kU3FlashRelease);
        }
        if (r) {
            settle_after_failure(h, kProgramStatusReads, 0, 0);
            return r;
        }
        if (wait_ready(h, kProgramStatusReads, 0, 0)) {
            TQ_LOG(5, "Flash program: the flash stayed busy\n");
            return 1;
        }
        if (int d = flash_command(h, kFlashWriteDisable)) return d;
        a += piece;
        data += piece;
        remaining -= piece;
    }
    return 0;
}

int write_spi(_DEVICE* h, uint32_t a, const uint8_t* data, uint32_t n, int mode, int format) {
    switch (mode) {
    case kSpiFlash:
        return program_flash(h, a, data, n);
    case kSpiFpga:
    case kSpiSensor: {
        uint8_t payload[4];
        const size_t size = spi_register_write(mode, format, a, data, payload);
        return req(h, mode == kSpiFpga ? kU3FpgaWrite : kU3SensorWrite, payload, static_cast<uint32_t>(size), true);
    }
    default:
        return req(h, kU3RawWrite, data, n, true);
    }
}

} // namespace

int ReadSPISR(_DEVICE* h, uint8_t* status) {
    const uint8_t c = kFlashReadStatus;
    uint8_t in = 0;
    int r = command(h, kU3FlashSelect);
    if (r == 0) r = req(h, kU3SpiOut, &c, 1, true);
    if (r == 0) r = req(h, kU3SpiIn, &in, 1, false);
    r |= release(h, kU3FlashRelease);
    if (r == 0 && status) *status = in;
    return r;
}

int ReadSPI(_DEVICE* h, int address, uint8_t* data, int n, int mode, int format) {
    return spi_access(h, address, data, n, mode, format, [&](const tUSB30CTX* ctx, uint32_t a, uint32_t count) {
        return read_spi(h, ctx, a, data, count, mode, format);
    });
}

int WriteSPI(_DEVICE* h, int address, const uint8_t* data, int n, int mode, int format) {
    return spi_access(h, address, data, n, mode, format, [&](const tUSB30CTX*, uint32_t a, uint32_t count) {
        return write_spi(h, a, data, count, mode, format);
    });
}

int WriteSPIDevice(_DEVICE* h, int address, const uint8_t* data, int n, int mode, int format) {
    int r = 0;
    if (mode == kSpiSensor) {
        const uint8_t zero[2] = {0, 0};
        r = WriteSPI(h, kFpgaStreamGate, zero, 2, kSpiFpga, kFormatNone);
    }
    return r | WriteSPI(h, address, data, n, mode, format);
}

int SectorEraseSPI(_DEVICE* h, int sector) {
    if (!usb30_context(h)) return 1;
    uint8_t c[4];
    spi_flash_command(kFlashSectorErase, static_cast<uint32_t>(sector) << 16, c);
    return erase(h, c, 4, kSectorEraseBoundMs);
}

int BulkEraseSPI(_DEVICE* h) {
    if (!usb30_context(h)) return 1;
    const uint8_t c = kFlashBulkErase;
    return erase(h, &c, 1, kBulkEraseBoundMs);
}
