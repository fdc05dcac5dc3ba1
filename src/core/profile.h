// Value readers of camera profile lines.
#pragma once

#include <cstdint>

// The value after the line's first '=' (blanks skipped): 1 and the value, or 0 when there is no '=', nothing
// after it, or no number that fits (out of range and non-finite values are no numbers).
int GetParam(const char* line, int32_t* out);
int GetParamFlt(const char* line, float* out);
