// SPI command blocks of request 0xE4 and the register command payloads of the FPGA and the sensors.
#include "transport/usb30.h"

SpiCommandBlock spi_block(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint32_t bits) {
    return SpiCommandBlock{{b0, b1, b2, b3, static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                            static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)}};
}

void spi_flash_command(uint8_t command, uint32_t address, uint8_t out[4]) {
    out[0] = command;
    out[1] = static_cast<uint8_t>(address >> 16);
    out[2] = static_cast<uint8_t>(address >> 8);
    out[3] = static_cast<uint8_t>(address);
}

SpiCommandBlock spi_flash_block(uint8_t command, uint32_t address) {
    uint8_t c[4];
    spi_flash_command(command, address, c);
    return spi_block(c[0], c[1], c[2], c[3], 32);
}

SpiCommandBlock spi_register_read_block(uint32_t address, int format) {
    // The 9-bit sensor format shifts a 16-bit header out: address bits 8-7, then bits 6-0 and the
    // read bit 0.
    if (format == 2)
        return spi_block(0, 0, static_cast<uint8_t>((address >> 7) & 3), static_cast<uint8_t>((address & 0x7F) << 1),
                         10);
    return spi_block(0, 0, 0, static_cast<uint8_t>(address & 0x7F), 8);
}

int spi_register_width(int mode, int format) {
    if (mode == kSpiFpga) return 2;
    if (mode != kSpiSensor) return 0;
    switch (format) {
    case 0:
    case 2:
        return 2;
    case 1:
    case 3:
        return 1;
    default:
        return 0;
    }
}

uint32_t spi_register_limit(int mode, int format) {
    return mode == kSpiSensor && format == 2 ? 511 : 127;
}

size_t spi_register_write(int mode, int format, uint32_t address, const uint8_t* value, uint8_t out[4]) {
    const int width = spi_register_width(mode, format);
    if (width == 0 || address > spi_register_limit(mode, format)) return 0;
    // Values are little-endian in the caller's buffer and go out high byte first.
    if (mode == kSpiSensor && format == 2) {
        out[0] = static_cast<uint8_t>((address >> 7) & 3);
        out[1] = static_cast<uint8_t>((address << 1) + 1);
        out[2] = value[1];
        out[3] = value[0];
        return 4;
    }
    out[0] = static_cast<uint8_t>(0x80 | address);
    if (width == 1) {
        out[1] = value[0];
        return 2;
    }
    out[1] = value[1];
    out[2] = value[0];
    return 3;
}
