// Bad-pixel lists inside the library: the list text's token readers, the record array, the camera's own list
// as this process holds it, and the pixel accessors of the correction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqcam/kv.h"

struct _DEVICE;
struct _CAMERA;
struct CameraLocal;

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

// Appends one zeroed record {kind, x + BPL_Xoff, y + BPL_Yoff}. 0, or KV_ERR_LIST_FULL when the array
// cannot grow (the list keeps the records it had).
int AddPixel(const _CAMERA* camera, BADPIXELSTATISTICS* list, int64_t x, int64_t y, uint32_t kind);
// The records of column x, rows 0 to height - 1, of kind BP_COLUMN | BP_CORRECT. A column that would pass
// the record cap answers KV_ERR_LIST_FULL before anything is added.
int AddColumn(const _CAMERA* camera, BADPIXELSTATISTICS* list, int64_t x, int64_t height);

// The records a call works on: a caller's list, or the camera's own list (NULL, the record in the camera
// context, or this process's view of it), whose array belongs to this process alone.
struct tBadPixelRecords {
    BADPIXEL* records = nullptr; // null: no records
    uint32_t count = 0;          // records, the end record included
    bool own = false;            // the camera's own list
};
bool is_own_list(const _CAMERA* camera, const CameraLocal* local, const BADPIXELSTATISTICS* list);
tBadPixelRecords bad_pixel_records(const _CAMERA* camera, const CameraLocal* local, const BADPIXELSTATISTICS* list);
// Makes the parsed or copied list the camera's own: its totals and texts into the camera context, its
// array into this process's side record (the old array is freed). `list` loses its array.
void install_own_list(_CAMERA* camera, CameraLocal* local, BADPIXELSTATISTICS* list);

// A list value in sensor coordinates: the u32 field read as the signed value the list row gave.
inline int64_t sensor_coordinate(uint32_t field) {
    return static_cast<int32_t>(field);
}

// One frame element. The element index is column (linear layout) or column / 2 plus, for odd columns,
// width / 2 (split layout), plus width x row; elements are 16-bit, or 8-bit when eight_bit is set. The caller
// keeps column and row inside the frame.
uint32_t pixPeek(int64_t column, int64_t width, int64_t row, const void* data, bool linear, bool eight_bit);
void pixPoke(int64_t column, int64_t width, int64_t row, uint32_t value, void* data, bool linear, bool eight_bit);
