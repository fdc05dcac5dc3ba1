// Row readers for the line-based texts: timing texts, camera profiles, tuning files, bad-pixel lists.
#pragma once

// Copies the next non-empty row of src (CR and LF both end a row) into dst, cut to count - 1 characters and
// terminated. Returns where the row after it starts, or nullptr (dst untouched) when no row is left.
const char* GetRow(const char* src, char* dst, int count);

// The row after its leading blanks and tabs, or nullptr when nothing else is on it.
const char* skip_ws(const char* row);

// True when every token of pattern (separated by blanks, tabs, ':', ',', '(' or ')') occurs in str, case
// ignored; false for a null argument.
bool str_match(const char* str, const char* pattern);
