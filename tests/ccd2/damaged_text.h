// One damage of a project timing text for the damaged-text tables: a row's text replaced, or the text cut.
#pragma once

#include <cstring>
#include <string>

namespace ccd2test {

// `text` with its first `from` replaced by `to`, or cut at `from` when `to` is null; empty when `from` is not in it.
inline std::string damaged(const std::string& text, const char* from, const char* to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) return {};
    if (!to) return text.substr(0, at);
    return text.substr(0, at) + to + text.substr(at + strlen(from));
}

} // namespace ccd2test
