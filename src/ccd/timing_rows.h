// Key-table rows of the CCD timing texts (kb, nb): key matching, value scanning, the shared key tables and
// the sensor, mode-column, AFE-table and description rows both readers take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>

#include "core/camera.h"

namespace timing_rows {

enum class Kind { Int, Hex, Real, Name };

union Value {
    int32_t i;
    uint32_t u;
    double d;
    char name[16];
};

// One key of a table: its kind and the offset of its field in the record the table fills.
struct Key {
    const char* key;
    Kind kind;
    size_t offset;
};

// How a family's texts differ in what a row may hold.
struct Syntax {
    bool blanks_before_equals; // only blanks between key and '=' (else any white space)
    bool whole_names;          // a name is one blank-separated word of at most 15 characters; a longer one does
                               // not read (else it is cut to 15 and a word opening a comment ends the names)
    bool finite_reals;         // "nan" and "inf" do not read
    bool tabs_past_high_bit;   // tabs read as blanks in the whole row (else up to the first byte with bit 7 set)
};

// The row's tabs turned into blanks; returns its body: what follows the row's type character and the
// control characters and blanks after it.
const char* row_body(char* row, const Syntax& syntax);

// "key", optional white space, '=': the position after the '=' or null.
const char* match_key(const char* row, const char* key, const Syntax& syntax);

// Reads up to max values of one kind; stops at the first that does not read. Returns how many read.
int scan_values(const char* p, Kind kind, Value* out, int max, const Syntax& syntax);

// One blank-separated word of at most 15 characters into out (16 bytes, zero-padded), the characters
// taken in *used: 1, or 0 when there is none or it is longer.
int scan_whole_name(const char* p, char* out, int* used);

// One value into a field of the given kind (a name field is 16 bytes, zero-padded).
void store(void* field, Kind kind, const Value& v);

inline char* field_at(void* base, size_t offset) {
    return static_cast<char*>(base) + offset;
}

// The key of the tables that the row names and whose values read (one to max of them, into v, their count
// in *n), or null. Keys are matched whole, so at most one key of the tables names a row.
const Key* find_key(const char* row, std::initializer_list<std::span<const Key>> tables, Value* v, int max, int* n,
                    const Syntax& syntax);

// A row that sets one field of a record from the tables: true when one did.
bool one_value_row(const char* row, std::initializer_list<std::span<const Key>> tables, void* record,
                   const Syntax& syntax);

// Up to count values of one kind into an array (stride bytes apart): true when at least one read.
bool array_row(const char* row, const char* key, Kind kind, void* array, size_t stride, int count,
               const Syntax& syntax);

// The row of a text that last gave `key` (a key of the tables) its value for mode `mode`: a ':' row whose values
// reach that mode column (columns counted as the reader counts them, from the "ModeCnt" rows); for kSensorRow a '-'
// row; for kAnyColumnRow the last ':' row of that key, whatever its values (a key outside the tables: a temperature
// or AFE key); for the key "ModeCnt", the last ':' row that sets the column. Rows are read as a reader with a row
// buffer of `row_buffer` bytes reads them. Returns the row's number as an editor counts lines (from 1), its text
// cut to `size` - 1 characters in `row`; 0 when no row gives one (the value is a default or a derivation). For the
// log line of a text that is refused.
constexpr int kSensorRow = -1;
constexpr int kAnyColumnRow = -2;
int value_row(const char* text, int row_buffer, const Syntax& syntax,
              std::initializer_list<std::span<const Key>> tables, const char* key, int mode, char* row, size_t size);

// Calls visit(line, row) for each row of `text` as a reader with a row buffer of `row_buffer` bytes reads it (cut
// to `row_buffer` - 1 characters, in a buffer visit may change), `line` its number as an editor counts lines (from
// 1); stops once visit answers false.
void each_row(const char* text, int row_buffer, const std::function<bool(int line, char* row)>& visit);

// The log line (level 5) of a timing text refused at the open: `Timing text refused: row N "row": what`, or with row
// number 0 (no row gave the value: a key left out, a value derived from several) `Timing text refused: what`, where
// `what` then begins with the key or mode it is about.
// A log line's words, printf-style (at most 255 characters).
std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));

// `kind` names the text ("Timing text", "Camera profile").
void log_refusal(int row_number, const char* row, const char* what, const char* kind = "Timing text");

// A "description" row: its text up to a comment into text (at most 62 characters), true when it reads.
bool description_row(const char* row, char (&text)[63], const Syntax& syntax);
// The description of mode m: text, zero-padded.
void set_description(KBMODE& m, const char* text);

// The AFE rows: scalar keys, the row selectors (APatCnt, AFldCnt, HScnt: 0 to 31 select a row, 32 closes
// a full table), the rows of the selected table row and DOutPhase. True when the row was one of them.
bool afe_row(_CAMERA* camera, const char* row, const Syntax& syntax);

// Sensor keys ('-' rows, offsets into the camera context) both families read.
extern const std::span<const Key> kSensorKeys;
// Temperature keys (':' rows, offsets into the camera context) both families read.
extern const std::span<const Key> kTemperatureKeys;
// Per-mode keys (':' rows, up to eight columns, offsets into a KBMODE record) of the same kind in both
// families.
extern const std::span<const Key> kModeKeys;

} // namespace timing_rows
