// One processing pass over a kb-layout frame: the colour state from the filter settings, then the converter
// the filter's format names. Shared by the ProcessFrame operations of the families built on the kb table.
#pragma once

#include <cstdint>

#include "imaging/imaging_alloc.h"
#include "records/frame.h"
#include "tqcam/kv.h"

// The pass's colour state: gains, sharpness, matrix and gammas of the filter, the CE pair, the bin ratio;
// bytes per CW pixel and the demosaic flag by the format (8 and 0 for 0 and 1, 8 and 4 for 2, 2 and 0 for 3).
tCCT build_cct(const KVFILTER& filter, uint32_t ce_black, uint32_t ce_white, int bin_ratio);

// Converts the frame into the processed frame `processed` (a CW, created or reused) by filter.format
// (the filter is taken by value: read once, so an update from another thread lands in the next pass):
// 0 KB16BGRA64, 1 and 2 CR16BGRA64, 3 KB16BW16. Answers 0, 36 (no frame), 11 (a format above 3 or frame
// values refused: nothing converted, the processed frame untouched) or 15 (no processed frame afterwards).
// A processed frame that must be replaced takes the reserve's block when it fits.
int process_kb_layout(KVFILTER filter, uint32_t ce_black, uint32_t ce_white, const tFLW* frame, void*& processed,
                      int startOneLineLater, tBlockReserve* reserve = nullptr);
