// Frame and field records as the device core sees them. The families fill them; the core reads
// only what the kv interface reports (lost packets, black level).
#pragma once

#include <cstddef>
#include <cstdint>

// A field buffer header: 1280 bytes assembled by a worker thread from transfers. The core copies
// it whole; only the family's operations look inside.
struct FLD {
    uint8_t header[1280];
};
static_assert(sizeof(FLD) == 1280);

// The frame record (kb layout) merged from fields by the family's frame operations.
struct tFLW {
    uint16_t* data; // line 0; 16-bit samples, lines at a pitch that is a multiple of 128 bytes
    uint32_t frameWord;
    uint32_t frameWord2;
    int32_t currentField;  // index into fields
    uint32_t pitch;        // bytes per line
    FLD fields[3];         // copies of the headers of the merged fields
    uint8_t info[160];     // frame information block
    double darkStats[100]; // dark-border statistics; [0] is the black level in data units
    double blackLevel;     // as merged
    uint32_t lostPackets;  // 0 when every packet of the frame arrived
    uint8_t familyTail[140];
};
static_assert(sizeof(tFLW) == 4976, "the frame record's size");
static_assert(offsetof(tFLW, fields) == 24);
static_assert(offsetof(tFLW, darkStats) == 24 + 3 * 1280 + 160);
