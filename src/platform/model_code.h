// A camera's four-character model code as one word, the way its model register reads it.
#pragma once

#include <cstdint>

// "B274" is 'B' in the low byte up to '4' in the high byte.
constexpr uint32_t model_code(const char (&code)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(code[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(code[3])) << 24;
}
