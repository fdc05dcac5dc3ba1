// The check of a timing text of the kb row syntax (the kb, kl, kf, kh and kd cameras' texts) against what the
// family can run, after it was read and its modes completed: a text a user edited may hold any value.
#pragma once

#include <cstdint>

struct _CAMERA;

// What a family's modes may hold. A text outside these bounds is refused at the open: its values would size
// frame and field blocks the merges and converters then read past, or a stream that never gives an image.
struct KbTextBounds {
    uint32_t rdo_flags;      // dwRDO bits the family reads; any other bit refuses the mode
    uint32_t max_fields;     // fields per frame
    uint32_t max_step;       // binning and skipping, across and along the lines
    int32_t max_min_gap;     // MinGap: the gap rows and columns the merges place beside the image
    int32_t max_dummy_lines; // VdummyB of a sensor-timed mode: lines below the image its frame records hold
    bool sensor_timed;       // a CMOS sensor times itself: no border columns or lines, Htotal = dwCx, no hardware
                             // binning, lines in pairs and columns in fours
    bool tg_program;         // the family composes TG programs (kb, kl): every mode needs its TG clock
    bool pixel_step;         // the sensor layer takes the step factors as they stand: each at least 1, one step
                             // across and along (kd)
};

// The row buffer of the kb reader (kb_ParseCCDparams): longer rows are read cut to 255 characters.
constexpr int kKbTextRowBuffer = 256;

// The bounds of the CCD families that compose TG programs (kb, kl) and of the CMOS families (kf, kh, kd).
extern const KbTextBounds kKbCcdBounds;
extern const KbTextBounds kKbCmosBounds;

// 0 when every value of the text that the camera context now holds lies within the bounds; otherwise 11, with one
// log line naming the row that gave the value (or the key, when no row gave it). `text` is the text the context was
// read from and `row_buffer` the row buffer of the reader that read it, so that the row named is the one it read.
// `kind` names the text in the log line: a camera profile is read with the same rows and held to the same bounds.
int kb_CheckTimingText(const _CAMERA* camera, const char* text, int row_buffer, const KbTextBounds& bounds,
                       const char* kind = "Timing text");

// Whether the values the camera context holds lie within the bounds (no log line).
bool kb_TextWithinBounds(const _CAMERA* camera, const KbTextBounds& bounds);

// The row of a kb-syntax text that last gave `key` its value for mode `mode` (-1: a sensor-wide '-' key; -2: a ':'
// key of no mode column, such as a temperature key or the mode count), found as the reader with that row buffer reads
// the text; its number (from 1) and its text in `row`, or 0.
int kb_TextRow(const char* text, int row_buffer, const char* key, int mode, char* row, int size);
