// Bad-pixel list storage formats: the sensor names of the flash list, the size of a list text, and the kf
// cameras' bit-packed EEPROM list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tqcam/kv.h"

// The sensor name of a hardware-number sensor id (register 0x485A >> 20); null for an unknown id.
const char* bpl_sensor_name(uint32_t sensor_id);

// Bytes a list text of `record_count` records may take: at least 640 KiB, and room for three rows a record.
size_t bpl_text_capacity(uint32_t record_count);

// The kf EEPROM list: at address 256, a big-endian u16 count, then 23-bit entries (x in 12 bits, y in 11),
// most significant bit first, the last byte filled with zero bits.
constexpr uint32_t kKfListAddress = 256;
constexpr uint32_t kKfMaxX = 4096, kKfMaxY = 2048;
// Entries an EEPROM of `eeprom_size` bytes holds; 0 when it has no room for the list at all.
uint32_t kf_list_capacity(uint32_t eeprom_size);
// Bytes of the entries of `count` points (without the count).
inline size_t kf_entry_bytes(uint32_t count) {
    return (size_t{count} * 23 + 7) / 8;
}

// Packs the point records (dark, high dark current, bright; columns, clusters and the end record are not
// stored) of `records`, at most `capacity` of them, into `entries`; `*packed` receives their number. 0, or
// KV_ERR_INVALID_ARG (nothing packed) when a point lies outside the format's x < 4096, y < 2048.
int kf_pack_points(const BADPIXEL* records, uint32_t record_count, uint32_t capacity, std::vector<uint8_t>* entries,
                   uint32_t* packed);
