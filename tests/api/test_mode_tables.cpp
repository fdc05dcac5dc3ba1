// Per-model mode tables: every model byte and variant against a table written out here, the sensor-mode list,
// the bandwidth minimum per variant, and the small rules around them.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "api/tq_bandwidth.h"
#include "api/tq_modes.h"
#include "tqcam/kv.h"

namespace {

// Rows as text: "f>m f>m" for one row; per-taps rows as "taps:f>m ...; taps:f>m ...".
struct Expected {
    // Values of the serial's low byte that share this row. A byte may stand in several rows as
    // long as their variants differ, as 0x50 does in three.
    std::vector<int> bytes;
    std::vector<int> variants; // empty: every variant
    // The two fields ending in 8 hold one plain row for parse_row; the other two hold per-taps
    // rows for parse_taps.
    const char* binning8;
    const char* binning;
    const char* skipping8;
    const char* skipping;
    // Expected maxima: the largest factor with a mode, and the largest taps count. Binning "1>0
    // 2>1 4>2" goes with 4, and rows for taps 1, 2 and 4 go with a taps maximum of 4.
    uint32_t binning_max, skipping_max, taps_max;
};

// clang-format off
const Expected kTable[] = {
    {{0x30, 0x32}, {}, "", "1:1>0 2>1 4>2; 2:1>3 2>4 4>5; 4:1>6 2>7 4>8", "", "1:1>6", 4, 1, 4},
    {{0x31, 0x33}, {}, "", "1:1>0; 2:1>3; 4:1>6", "", "1:1>6", 1, 1, 4},
    {{0x37}, {8, 9}, "", "1:1>0 2>1 3>2 4>3", "", "", 4, 1, 1},
    {{0x41}, {}, "1>0", "", "", "", 1, 1, 1},
    {{0x42}, {0}, "1>0 2>1", "1:1>2 2>3", "", "1:1>0", 2, 1, 1},
    {{0x42}, {2, 8}, "1>0", "1:1>1", "", "1:1>0", 1, 1, 1},
    {{0x50, 0x51}, {0, 9}, "1>0 2>1", "1:1>2 2>3", "", "1:1>0", 2, 1, 1},
    {{0x50, 0x51}, {1}, "1>0 2>2", "1:1>1 2>3", "1>0", "1:1>1", 2, 1, 1},
    {{0x50, 0x51}, {2, 3, 4, 6, 7, 8}, "1>0", "1:1>1", "1>0", "1:1>0", 1, 1, 1},
    {{0x52, 0x56}, {}, "1>0 2>1 4>2", "1:1>8 2>9 4>10", "", "1:1>1", 4, 1, 1},
    {{0x53, 0x54}, {}, "1>0 2>1", "1:1>2 2>3", "", "1:1>1", 2, 1, 1},
    {{0x55, 0x57}, {}, "1>0 2>1 4>2", "1:1>3 2>4 4>5", "", "1:1>1", 4, 1, 1},
    {{0x58}, {7, 8}, "", "1:1>0 2>1 4>2", "", "1:1>0 2>3 4>4 6>5 7>6", 4, 7, 1},
    {{0x59}, {1, 7, 9}, "", "1:1>0 2>1 4>2", "", "1:1>0 2>3 4>4 6>5 7>6", 4, 7, 1},
    {{0x58}, {9}, "", "1:1>0 2>1 4>2", "", "1:1>0", 4, 1, 1},
    {{0x59}, {8}, "", "1:1>0 2>1 4>2", "", "1:1>0", 4, 1, 1},
    {{0x60, 0x61, 0x62, 0x64, 0x70}, {}, "", "1:1>0 2>1 3>2 4>3", "", "1:1>1", 4, 1, 1},
    {{0x63}, {}, "", "1:1>5", "", "1:1>1", 1, 1, 1},
    {{0x65, 0x66, 0x67}, {}, "", "1:1>8 2>9 3>10 4>11", "", "1:1>1", 4, 1, 1},
    {{0x68, 0x69}, {}, "", "1:1>1 2>2", "", "1:1>1", 2, 1, 1},
    {{0x71, 0x73, 0x75, 0x77, 0x81, 0x83, 0x84, 0x86, 0x87}, {}, "", "1:1>1 2>2 4>3", "", "1:1>1", 4, 1, 1},
    {{0x72, 0x74, 0x76}, {}, "", "1:1>1", "", "1:1>1", 1, 1, 1},
    {{0x79}, {}, "", "1:1>9 2>10 3>11", "", "1:1>1", 3, 1, 1},
    {{0x80}, {}, "", "1:1>1 2>2 3>3", "", "1:1>1", 3, 1, 1},
    {{0x82, 0x85}, {}, "", "1:1>1 2>2 3>3 4>13", "", "1:1>1", 4, 1, 1},
};
// clang-format on

void parse_row(const std::string& text, uint8_t* row) {
    // The row is indexed by factor, 0 to 8. Filling it with kNoMode first makes each factor the
    // text leaves out compare as having no mode.
    memset(row, kNoMode, 9);
    std::istringstream in(text);
    std::string pair;
    while (in >> pair) {
        const size_t gt = pair.find('>');
        // The factor is the index and the camera mode the value, so "4>2" sets row[4] to 2.
        // Nothing checks the factor, so table text must keep it within 0 to 8.
        row[std::stoi(pair.substr(0, gt))] = static_cast<uint8_t>(std::stoi(pair.substr(gt + 1)));
    }
}

// The first index is the taps count itself, not a position, so "2:1>3 2>4" fills rows[2] and rows
// not named stay at kNoMode. Taps must lie within 0 to 4.
void parse_taps(const std::string& text, uint8_t rows[5][9]) {
    // 45 is 5 rows of 9 bytes. It is written out because the array parameter is a pointer here and
    // sizeof would give the pointer's size.
    memset(rows, kNoMode, 45);
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, ';')) {
        // After a semicolon the part begins with a space, as in " 2:1>3"; std::stoi skips leading
        // white space, so the taps count still reads as 2.
        const size_t colon = part.find(':');
        if (colon == std::string::npos) continue;
        parse_row(part.substr(colon + 1), rows[std::stoi(part.substr(0, colon))]);
    }
}

// Finds the row for a byte and variant. A row with the right byte but the wrong variant does not
// end the search: 0x50 with variant 1 passes the {0, 9} row and matches the next. Null means the
// model must be refused, as for 0x42 with variant 1.
const Expected* expected_for(int byte, int variant) {
    for (const Expected& e : kTable) {
        bool has_byte = false;
        for (int b : e.bytes)
            has_byte |= b == byte;
        if (!has_byte) continue;
        if (e.variants.empty()) return &e;
        for (int v : e.variants)
            if (v == variant) return &e;
    }
    return nullptr;
}

// A zeroed setup with one sensor tap, so whatever the table update fills in later comes from the
// serial and not from earlier state.
TQ_DEVICE_SETUP fresh(uint32_t serial) {
    TQ_DEVICE_SETUP s{};
    s.dwSerial = serial;
    s.dwSensorTaps = 1;
    return s;
}

TEST(ModeTables, EveryModelByteAndVariantHasItsRowsAndMaxima) {
    for (int byte = 0; byte < 256; ++byte) {
        for (int variant = 0; variant < 16; ++variant) {
            // The model byte sits in bits 0 to 7 and the variant in bits 16 to 19; byte 0x58 with
            // variant 8 gives 0x13080058. The bits set in the top byte must not affect which row
            // is chosen.
            const uint32_t serial = static_cast<uint32_t>(variant) << 16 | static_cast<uint32_t>(byte) | 0x13000000u;
            TQ_DEVICE_SETUP s = fresh(serial);
            // No handle: a 0x50/0x51 camera cannot report programmed modes and gets the table's rows.
            const bool has = UpdateDownsampleTable(KV_NO_DEVICE, &s);
            const Expected* e = expected_for(byte, variant);
            SCOPED_TRACE(testing::Message() << std::hex << "byte 0x" << byte << " variant " << variant);
            ASSERT_EQ(has, e != nullptr);
            // A model that is rightly refused has no rows to compare, so the loop goes on to the
            // next variant.
            if (!e) continue;
            uint8_t b8[9], s8[9], b[5][9], sk[5][9];
            parse_row(e->binning8, b8);
            parse_row(e->skipping8, s8);
            parse_taps(e->binning, b);
            parse_taps(e->skipping, sk);
            // The whole row is compared, so a mode at a factor the expected text does not name
            // fails just like a wrong or absent one.
            EXPECT_EQ(memcmp(s.binning8, b8, 9), 0);
            EXPECT_EQ(memcmp(s.skipping8, s8, 9), 0);
            EXPECT_EQ(memcmp(s.binning, b, 45), 0);
            EXPECT_EQ(memcmp(s.skipping, sk, 45), 0);
            EXPECT_EQ(s.dwBinningMax, e->binning_max);
            EXPECT_EQ(s.dwSkippingMax, e->skipping_max);
            EXPECT_EQ(s.dwTapsMax, e->taps_max);
        }
    }
}

TEST(ModeTables, SensorModeListFollowsTheTapsRowsInFactorOrder) {
    TQ_DEVICE_SETUP s = fresh(0x00080058);
    ASSERT_TRUE(UpdateDownsampleTable(KV_NO_DEVICE, &s));
    EXPECT_EQ(s.dwSkippingMax, 7u);
    // For each factor binning (type 0) comes before skipping (type 1). Factor 2 gives mode 1 and
    // then mode 3, from "2>1" and "2>3". The skipping row also has "1>0", but factor 1 is listed
    // just once, as binning.
    const TQ_SENSOR_MODE expected[] = {{1, 0, 0}, {2, 0, 1}, {2, 1, 3}, {4, 0, 2}, {4, 1, 4}, {6, 1, 5}, {7, 1, 6}};
    ASSERT_EQ(s.dwSensorModeCount, std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(s.sensorModes[i].dwDownsampling, expected[i].dwDownsampling) << i;
        EXPECT_EQ(s.sensorModes[i].dwType, expected[i].dwType) << i;
        EXPECT_EQ(s.sensorModes[i].dwCameraMode, expected[i].dwCameraMode) << i;
    }
    // Taps 2 of a 0x30 camera: its own rows, without the factor-1 skipping entry.
    TQ_DEVICE_SETUP t = fresh(0x30);
    ASSERT_TRUE(UpdateDownsampleTable(KV_NO_DEVICE, &t));
    // The list depends on the taps count, so it has to be filled again after this change. The row
    // "1>3 2>4 4>5" then gives three entries with modes 3, 4 and 5.
    t.dwSensorTaps = 2;
    FillTqMode(&t);
    ASSERT_EQ(t.dwSensorModeCount, 3u);
    EXPECT_EQ(t.sensorModes[0].dwCameraMode, 3u);
    EXPECT_EQ(t.sensorModes[2].dwDownsampling, 4u);
    EXPECT_EQ(t.sensorModes[2].dwCameraMode, 5u);
}

TEST(ModeTables, BandwidthMinimumByVariantAndModeWidth) {
    struct Case {
        uint32_t variant;
        uint16_t k;
        uint32_t min;
    };
    // Variant 0 (the VITA1300) takes no link below 50 Mbit/s per bit it transfers: 8 bits, or 16 (k 2).
    const Case cases[] = {{0, 1, 400}, {0, 2, 800},  {1, 1, 976},  {2, 2, 640},  {4, 1, 320}, {7, 1, 320},
                          {8, 1, 320}, {3, 2, 2368}, {3, 1, 1184}, {9, 2, 1280}, {5, 2, 200}, {15, 1, 200}};
    for (const Case& c : cases) {
        TQ_DEVICE_SETUP s{};
        // The variant goes to bit 16 and up, as in a serial. The minimum scales with k for variant
        // 3, 1184 to 2368, while variants 5 and 15 both expect 200 although their k differs.
        EXPECT_TRUE(SetMinBWKD(c.variant << 16 | 0x52, &s, c.k));
        EXPECT_EQ(s.dwBandwidthLimitMin, c.min) << c.variant << " x" << c.k;
    }
    // The tables set it for 0x42 by variant, and for 0x50/0x51 with k 1.
    TQ_DEVICE_SETUP a = fresh(0x00000042), b = fresh(0x00020042), c = fresh(0x00030050);
    // Variants 0, 2 and 3 from bits 16 to 19 of the serials. The last must agree with the {3, 1,
    // 1184} case above, which reaches the same figure through SetMinBWKD directly.
    UpdateDownsampleTable(KV_NO_DEVICE, &a);
    UpdateDownsampleTable(KV_NO_DEVICE, &b);
    UpdateDownsampleTable(KV_NO_DEVICE, &c);
    EXPECT_EQ(a.dwBandwidthLimitMin, 80u);
    EXPECT_EQ(b.dwBandwidthLimitMin, 320u);
    EXPECT_EQ(c.dwBandwidthLimitMin, 1184u);
}

TEST(ModeTables, BytesPerPixelAndInterpolation) {
    TQ_DEVICE_SETUP s{};
    // 8 and 9 are the two sides of the boundary: 8 bits fit one byte, and anything deeper takes
    // two.
    for (uint8_t depth : {8, 9, 12, 14}) {
        s.outputBitDepth[0] = depth;
        EXPECT_EQ(GetBytesPP(&s), depth <= 8 ? 1u : 2u) << int(depth);
    }
    for (uint32_t colour : {0u, 1u}) {
        for (uint32_t format = 0; format <= 6; ++format) {
            s.dwIsColor = colour;
            s.dwImgDataFormat = format;
            // Formats 2, 3 and 4 need interpolation whatever the sensor, 0 and 1 just on a colour
            // sensor, and 5 and 6 on neither.
            const bool expected = format == 2 || format == 3 || format == 4 || (colour && format <= 1);
            EXPECT_EQ(DoNeedInterpolation(KV_NO_DEVICE, &s), expected) << colour << " " << format;
        }
    }
}

} // namespace
