// Bad-pixel lists inside the library: the list text's token readers and parser, the record array, the choice
// of correction pixels and the pixel accessors and walk of the correction.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "tqcam/kv.h"

// At most this many records in one list (80 bytes each): a "COLUMNS total" row times the column height
// could otherwise ask for an unbounded array.
constexpr uint32_t kMaxBadPixelRecords = 4u << 20;

// Token readers of one list row. Tokens are separated by blanks, tabs, ':', ',', '(' and ')' and counted
// from 1. get_stok copies token n into out (size bytes, cut to fit) and answers 1, or 0 without it;
// get_itok and get_ftok read token n as a decimal integer or a float and answer the number of values read:
// 0 when the token is missing, is no number or is outside the range of its type.
int get_stok(const char* line, int n, char* out, size_t size);
int get_itok(const char* line, int n, int32_t* out);
int get_ftok(const char* line, int n, float* out);

// What a list text needs from the camera, and what its header rows tell the camera.
struct tBplCamera {
    int64_t x_offset = 0;      // added to every listed column (the camera's list offset)
    int64_t y_offset = 0;      // and row
    int64_t column_height = 0; // records of a bad column
    bool active_area = false;  // out: an "Active area" row was read
    bool do_bpc_read = false;  // out: a "DoBPCauto" row gave
    int32_t do_bpc = 0;        //      this flag
};

// Appends one zeroed record {kind, x + x_offset, y + y_offset}. 0, or KV_ERR_LIST_FULL when the array
// cannot grow (the list keeps the records it had).
int AddPixel(const tBplCamera& camera, BADPIXELSTATISTICS* list, int64_t x, int64_t y, uint32_t kind);
// The records of column x, rows 0 to height - 1, of kind BP_COLUMN | BP_CORRECT. A column that would pass
// the record cap answers KV_ERR_LIST_FULL before anything is added.
int AddColumn(const tBplCamera& camera, BADPIXELSTATISTICS* list, int64_t x, int64_t height);

// Reads a list text into `list` (which gains an array of records, the end record last). 0, or the status of
// the first row refused (the records read so far stay in the list).
int parse_bad_pixel_text(const char* text, tBplCamera& camera, BADPIXELSTATISTICS* list);

// Chooses the correction pixels of every record: up to four neighbours (`colour`: two away, the same Bayer
// colour) inside a width x height mask of binned sensor pixels that are not listed themselves. Positions are
// taken less (x_origin, y_origin) and divided by step. 0, or KV_ERR_NO_MEMORY when the mask cannot be made
// (mode: named in the log).
int choose_correction_pixels(BADPIXEL* records, uint32_t count, int64_t width, int64_t height, int64_t x_origin,
                             int64_t y_origin, int64_t step, bool colour, uint32_t mode);

// A list value in sensor coordinates: the u32 field read as the signed value the list row gave.
inline int64_t sensor_coordinate(uint32_t field) {
    return static_cast<int32_t>(field);
}

// One frame element. The element index is column (linear layout) or column / 2 plus, for odd columns,
// width / 2 (split layout), plus width x row; elements are 16-bit, or 8-bit when eight_bit is set. The caller
// keeps column and row inside the frame.
uint32_t pixPeek(int64_t column, int64_t width, int64_t row, const void* data, bool linear, bool eight_bit);
void pixPoke(int64_t column, int64_t width, int64_t row, uint32_t value, void* data, bool linear, bool eight_bit);

// A frame as the correction walk sees it: width x height elements, of which the image is the window of
// image_columns x image_rows from (image_column, image_row). The rest are borders and spare lines (dark rows
// and columns, gap and dummy lines, line padding), which hold no picture.
struct tBadPixelTarget {
    void* data = nullptr;
    int64_t width = 0, height = 0;
    bool linear = false, eight_bit = false;
    int64_t image_column = 0, image_row = 0;
    int64_t image_columns = INT64_MAX, image_rows = INT64_MAX; // the whole frame unless set
    // A sensor that read the frame out mirrored: 0, in order; n, the frame shows at n - 1 - p what an in-order
    // read-out shows at p (columns, rows).
    int64_t mirror_columns = 0, mirror_rows = 0;
    bool inside(int64_t c, int64_t r) const { return c >= 0 && r >= 0 && c < width && r < height; }
    bool in_image(int64_t c, int64_t r) const {
        return inside(c, r) && c >= image_column && r >= image_row && c - image_column < image_columns &&
               r - image_row < image_rows;
    }
};

// Every listed pixel to correct that `map` (sensor x, y to the column and row of an in-order frame) puts inside
// the frame becomes the mean of its correction pixels inside the image when it lies in the image, else inside the
// frame. In a mirrored frame the pixel and its correction pixels lie at their mirrored places.
template <typename Map>
void correct_listed_pixels(const BADPIXEL* records, uint32_t count, const tBadPixelTarget& t, Map map) {
    constexpr uint32_t kMaxCorrectionPixels = 8; // the dx and dy arrays of a record
    const int64_t sx = t.mirror_columns ? -1 : 1, sy = t.mirror_rows ? -1 : 1;
    for (uint32_t i = 0; i < count; ++i) {
        const BADPIXEL& p = records[i];
        if (p.kind & BP_END) break;
        if (!(p.kind & BP_CORRECT)) continue;
        int64_t c = 0, r = 0;
        map(sensor_coordinate(p.x), sensor_coordinate(p.y), c, r);
        if (t.mirror_columns) c = t.mirror_columns - 1 - c;
        if (t.mirror_rows) r = t.mirror_rows - 1 - r;
        if (!t.inside(c, r)) continue;
        // A pixel of the image takes its mean from the image only; one of the borders from the frame.
        const bool image = t.in_image(c, r);
        int64_t sum = 0, taken = 0;
        const uint32_t n = std::min(p.n, kMaxCorrectionPixels);
        for (uint32_t j = 0; j < n; ++j) {
            const int64_t cc = c + sx * p.dx[j], rr = r + sy * p.dy[j];
            if (image ? !t.in_image(cc, rr) : !t.inside(cc, rr)) continue;
            sum += pixPeek(cc, t.width, rr, t.data, t.linear, t.eight_bit);
            ++taken;
        }
        if (taken) pixPoke(c, t.width, r, static_cast<uint32_t>(sum / taken), t.data, t.linear, t.eight_bit);
    }
}
