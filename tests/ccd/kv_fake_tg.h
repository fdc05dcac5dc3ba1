// The kv camera's TG RAM on the fake kb camera: the transport's WriteBlock recorded in order, and the RAM
// image it leaves (steps, pattern words, packet-header templates) decoded for tests.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "ccd/kb_fake_device.h"

namespace kvfake {

struct TgWrite {
    uint32_t address; // 16-bit units
    std::vector<uint8_t> data;
};

// The recorded writes (read under kbfake::device_lock() while threads run).
std::vector<TgWrite>& writes();
// The fake's WriteBlock: recorded, or failed by kbfake::Device::fail / fail_nth at its address.
int write_tg_block(_DEVICE* h, uint32_t address, uint32_t length, void* data);
// Clears the record and makes the fake answer WriteBlock from now on (kbfake::install puts it in a table).
void enable();

// The TG RAM as the writes so far left it.
struct Ram {
    std::vector<uint8_t> bytes; // from address 0x5000 on, two bytes per address unit
    std::array<uint32_t, 4> step(uint32_t index) const;
    uint32_t pattern_word(uint32_t index) const;
    std::array<uint8_t, 16> header(bool upper) const;
};
Ram ram();

} // namespace kvfake
