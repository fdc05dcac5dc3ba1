// Bad-pixel list storage formats: sensor names, list text size, and the kf EEPROM packing.
#include "imaging/bpl_save.h"

#include <algorithm>

namespace {

struct SensorRow {
    uint32_t id;
    const char* name;
};

constexpr SensorRow kSensors[] = {
    {0x103, "VITA1300"},     {0x240, "CMV4000_LX16_TG"}, {0x252, "ICX-252AQ"},  {0x274, "ICX-274"},
    {0x282, "ICX-282AQ"},    {0x285, "ICX-285A"},        {0x413, "ICX-413"},    {0x456, "ICX-456"},
    {0x620, "CMV2000_LX16"}, {0x640, "CMV4000_LX16"},    {0xA12, "KAI-11002M"}, {0xA16, "KAI-16000M"},
    {0xA41, "KAI-4021M"},    {0xB05, "MT9V034"},         {0xB50, "MT9P031"},    {0xC03, "CMV300"},
    {0xC40, "CMV4000"},      {0xC66, "IBIS4-66"},        {0xC85, "TC-285"},     {0xE13, "EV76C560"},
    {0xE20, "EV76C570"},
};

constexpr size_t kMinTextBytes = 0xA0000;
constexpr size_t kHeaderBytes = 4096; // sensor, serial, area and total rows
constexpr size_t kRowBytes = 48;      // "HighDPIX Point at -2147483648, -2147483648\n" and its NUL
constexpr uint32_t kPointKinds = BP_DARK | BP_HIGH_DARK_CURRENT | BP_BRIGHT;
constexpr uint32_t kNotPoints = BP_END | BP_COLUMN | BP_CLUSTER;

void put_bits(std::vector<uint8_t>& out, size_t bit, uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i, ++bit)
        if (value >> i & 1) out[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
}

} // namespace

const char* bpl_sensor_name(uint32_t sensor_id) {
    for (const SensorRow& row : kSensors)
        if (row.id == sensor_id) return row.name;
    return nullptr;
}

size_t bpl_text_capacity(uint32_t record_count) {
    return std::max(kMinTextBytes, kHeaderBytes + size_t{record_count} * 3 * kRowBytes);
}

uint32_t kf_list_capacity(uint32_t eeprom_size) {
    if (eeprom_size < kKfListAddress + 2) return 0;
    return static_cast<uint32_t>(((uint64_t{eeprom_size} - kKfListAddress) * 8 - 16) / 23);
}

int kf_pack_points(const BADPIXEL* records, uint32_t record_count, uint32_t capacity, std::vector<uint8_t>* entries,
                   uint32_t* packed) {
    uint32_t n = 0;
    // Which records go in, checked whole before anything is packed: a point that does not fit refuses the
    // list rather than storing another pixel.
    std::vector<const BADPIXEL*> points;
    for (uint32_t i = 0; records && i < record_count && n < capacity; ++i) {
        const BADPIXEL& r = records[i];
        if (r.kind & BP_END) break;
        if ((r.kind & kNotPoints) || !(r.kind & kPointKinds)) continue;
        if (r.x >= kKfMaxX || r.y >= kKfMaxY) return KV_ERR_INVALID_ARG; // negative values wrap above too
        points.push_back(&r);
        ++n;
    }
    entries->assign(kf_entry_bytes(n), 0);
    size_t bit = 0;
    for (const BADPIXEL* r : points) {
        put_bits(*entries, bit, r->x, 12);
        put_bits(*entries, bit + 12, r->y, 11);
        bit += 23;
    }
    *packed = n;
    return KV_SUCCESS;
}
