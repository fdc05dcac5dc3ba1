// The lint of the project's own timing texts: their rows and the structure every TG sequence keeps
// (header word count and duration against the words that follow, end words, ascending ticks).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace textlint {

constexpr uint32_t kEndWord = 0xFFFFF;

// The text's rows without the empty ones (CR, LF and NUL end a row).
inline std::vector<std::string> rows_of(const std::string& text) {
    std::vector<std::string> rows;
    std::string row;
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == '\0') {
            if (!row.empty()) rows.push_back(row);
            row.clear();
        } else {
            row += c;
        }
    }
    if (!row.empty()) rows.push_back(row);
    return rows;
}

struct Sequence {
    std::string name;
    int words = -1, ticks = -1; // as the header gives them
    std::vector<uint32_t> w;    // the words of the '.' rows after the header
    size_t line = 0;            // words before the end words
};

// Every '/' row with the words of the '.' rows after it. Checks what each sequence keeps: rows of at
// most 255 characters, as many words as the header says and an even count, closed by an end word with
// none before, a word before the end words, ticks ascending to the last of them and the header's
// duration one tick past it.
inline std::vector<Sequence> sequences(const std::vector<std::string>& rows) {
    std::vector<Sequence> out;
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_LE(rows[i].size(), 255u) << rows[i];
        if (rows[i][0] != '/') continue;
        Sequence s;
        std::istringstream header(rows[i].substr(1));
        header >> s.name >> s.words >> s.ticks;
        SCOPED_TRACE(s.name);
        for (size_t k = i + 1; k < rows.size() && rows[k][0] == '.'; ++k) {
            std::istringstream values(rows[k].substr(1));
            for (std::string v; values >> v;)
                s.w.push_back(static_cast<uint32_t>(std::stoul(v, nullptr, 16)));
        }
        EXPECT_EQ(static_cast<int>(s.w.size()), s.words);
        EXPECT_EQ(s.words % 2, 0) << "sequences start on word pairs";
        s.line = s.w.size();
        while (s.line > 0 && s.w[s.line - 1] == kEndWord)
            --s.line;
        EXPECT_LT(s.line, s.w.size()) << "ends with an end word";
        EXPECT_GT(s.line, 0u) << "a real word";
        for (size_t k = 0; k < s.line; ++k)
            EXPECT_NE(s.w[k], kEndWord) << "end words only at the end";
        for (size_t k = 1; k < s.line; ++k)
            EXPECT_GE(s.w[k] & 0xFFF, s.w[k - 1] & 0xFFF) << "ticks ascend";
        if (s.line > 0) {
            EXPECT_EQ(static_cast<int>(s.w[s.line - 1] & 0xFFF) + 1, s.ticks);
        }
        EXPECT_GT(s.ticks, 0);
        out.push_back(std::move(s));
    }
    return out;
}

} // namespace textlint
