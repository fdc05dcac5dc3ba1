// Row readers for the line-based texts: timing texts, camera profiles, tuning files, bad-pixel lists.
#include "platform/text_reader.h"

#include <cctype>
#include <string>

namespace {
bool is_eol(char c) {
    return c == '\r' || c == '\n';
}

bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == ':' || c == ',' || c == '(' || c == ')';
}

void lower(std::string& s) {
    // The cast matters because tolower is undefined for a negative char, as bytes above 127 are
    // where char is signed.
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
}
} // namespace

const char* GetRow(const char* src, char* dst, int count) {
    if (!src) return nullptr;
    while (is_eol(*src))
        ++src;
    if (*src == '\0') return nullptr;
    int n = 0;
    // The whole row is consumed even when dst is full, so its tail never comes back as the next
    // row: with count 5, "abcdefg" stores "abcd".
    for (; *src != '\0' && !is_eol(*src); ++src)
        if (n + 1 < count) dst[n++] = *src;
    if (count > 0) dst[n] = '\0';
    // Blank rows go too, so after the last row this lands on the terminator and the next call
    // gives nullptr.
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

bool str_match(const char* str, const char* pattern) {
    if (!str || !pattern) return false;
    try {
        std::string haystack = str, tokens = pattern;
        lower(haystack);
        lower(tokens);
        size_t i = 0;
        while (i < tokens.size()) {
            while (i < tokens.size() && is_separator(tokens[i]))
                ++i;
            size_t j = i;
            while (j < tokens.size() && !is_separator(tokens[j]))
                ++j;
            // Tokens match anywhere, inside words too: "12" is found in "3120". Trailing
            // separators leave j == i and are passed over, so a pattern without tokens matches.
            if (j > i && haystack.find(tokens.substr(i, j - i)) == std::string::npos) return false;
            i = j;
        }
        return true;
    } catch (...) {
        return false; // no memory for the copies
    }
}
