// The shared text-row readers of timing texts, camera profiles, tuning files and bad-pixel lists.
#include "ccd/kb.h"

namespace {
bool is_eol(char c) {
    return c == '\r' || c == '\n';
}
} // namespace

const char* GetRow(const char* src, char* dst, int count) {
    if (!src) return nullptr;
    while (is_eol(*src))
        ++src;
    if (*src == '\0') return nullptr;
    int n = 0;
    for (; *src != '\0' && !is_eol(*src); ++src)
        if (n + 1 < count) dst[n++] = *src;
    if (count > 0) dst[n] = '\0';
    while (is_eol(*src))
        ++src;
    return src;
}

const char* skip_ws(const char* row) {
    if (!row) return nullptr;
    while (*row == ' ' || *row == '\t')
        ++row;
    return *row == '\0' ? nullptr : row;
}
