// Shading correction planes (offset and gain per pixel, split layout of the frame) from a dark and a flat frame.
#pragma once

#include <cstdint>

#include "tqcam/kv.h"

constexpr int kLiveGainBits = 14; // unity 16384, applied while fields are merged
constexpr int kRawGainBits = 12;  // unity 4096, applied to a loaded raw-data snapshot

// Frees the record's planes and allocates zeroed ones of width x (lines + 16) entries each (the spare lines let
// the line kernels read past the last line), storing width and lines. 0, or 15 with both planes null.
int allocate_shading_planes(KVSHADING& record, uint32_t width, uint32_t lines);
void free_shading_planes(KVSHADING& record);
// Sets the first `entries` of the planes to one offset and one gain.
void fill_shading_planes(KVSHADING& record, uint64_t entries, int16_t offset, int16_t gain);
// Dark and flat frames a calculation can read: both given, an even width that is not 0, at least one line (a
// log line says what is refused).
bool shading_frames_ok(uint32_t width, uint32_t lines, const uint16_t* dark, const uint16_t* flat);

struct tShadingPass {
    int gainBits;         // kLiveGainBits or kRawGainBits
    bool lastOddLine;     // an odd line count: the last line's channels 0 and 1 get plane values of their own
    uint32_t unityBorder; // entries at the start of each half line whose gain is unity (0: none)
};

// Allocates the planes and fills them from dark and flat frames of width x lines samples (width even and not 0,
// lines not 0; the frames are read in whole line pairs only). The white point of each Bayer channel lies just
// below its brightest half percent of flat samples; gain = ((white - dark mean) << gainBits) / (flat - dark),
// at most 0x7FFF, and offset = the dark sample. 0; 15 no memory (both planes null); 27 a white point above
// 4000, 28 one at or below 255 (then the planes hold offset 0 and unity gain).
int calculate_shading(KVSHADING& record, uint32_t width, uint32_t lines, const uint16_t* dark, const uint16_t* flat,
                      const tShadingPass& pass);
