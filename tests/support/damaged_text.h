// One damage of a timing text for the damaged-text tables: a row's text replaced, or the text cut.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace tqtest {

// A case of a damaged-text table: `from` replaced by `to` (the text cut at `from` when `to` is null). Refused: the
// bring-up's code and the log line's end; else the mode whose frame is checked, and a mode whose requests are refused
// (-1: none).
struct DamagedText {
    const char* name;
    const char* from;
    const char* to;
    int code;
    const char* log;
    uint32_t mode = 0;
    int refused_mode = -1;
};

// `text` with its first `from` replaced by `to`, or cut at `from` when `to` is null; empty when `from` is not in it.
inline std::string damaged(const std::string& text, const char* from, const char* to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) return {};
    if (!to) return text.substr(0, at);
    return text.substr(0, at) + to + text.substr(at + strlen(from));
}

} // namespace tqtest
