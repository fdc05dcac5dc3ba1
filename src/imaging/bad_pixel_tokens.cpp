// Token readers of bad-pixel list rows: token n as text, as a decimal integer or as a float.
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "imaging/bad_pixels.h"

namespace {

bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == ':' || c == ',' || c == '(' || c == ')';
}

// Token n (from 1) of the line: its first character and length, or false when the line has fewer tokens.
bool find_token(const char* line, int n, const char*& start, size_t& length) {
    if (!line || n < 1) return false;
    const char* p = line;
    for (int i = 1;; ++i) {
        while (*p && is_separator(*p))
            ++p;
        if (!*p) return false;
        const char* end = p;
        while (*end && !is_separator(*end))
            ++end;
        if (i == n) {
            start = p;
            length = static_cast<size_t>(end - p);
            return true;
        }
        p = end;
    }
}

// Token n copied into a buffer of its own (rows are at most 255 characters, so every token fits).
bool token_copy(const char* line, int n, char (&out)[256]) {
    const char* start = nullptr;
    size_t length = 0;
    if (!find_token(line, n, start, length)) return false;
    if (length >= sizeof out) length = sizeof out - 1;
    memcpy(out, start, length);
    out[length] = '\0';
    return true;
}

} // namespace

int get_stok(const char* line, int n, char* out, size_t size) {
    char token[256];
    if (!out || size == 0 || !token_copy(line, n, token)) return 0;
    const size_t length = strnlen(token, size - 1);
    memcpy(out, token, length);
    out[length] = '\0';
    return 1;
}

// Like "%d": a leading decimal number, anything after it ignored; outside the i32 range it is no number.
int get_itok(const char* line, int n, int32_t* out) {
    char token[256];
    if (!out || !token_copy(line, n, token)) return 0;
    char* end = nullptr;
    errno = 0;
    const long value = strtol(token, &end, 10);
    if (end == token || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return 0;
    *out = static_cast<int32_t>(value);
    return 1;
}

// Like "%f": a leading number, anything after it ignored; a value beyond the float range is no number (one too
// small for it reads as its nearest float).
int get_ftok(const char* line, int n, float* out) {
    char token[256];
    if (!out || !token_copy(line, n, token)) return 0;
    char* end = nullptr;
    const double value = strtod(token, &end);
    if (end == token || !std::isfinite(value) || std::fabs(value) > FLT_MAX) return 0;
    *out = static_cast<float>(value);
    return 1;
}
