// The fake kv TG RAM: WriteBlock recording and the RAM image decoders.
#include "ccd/kv_fake_tg.h"

#include <algorithm>
#include <mutex>

#include "ccd/kv.h"

namespace kvfake {

namespace {

// Records the camera's TG RAM writes and rebuilds the memory they leave. enable() hooks
// write_tg_block into the fake device, each accepted write is appended to g_writes in call order,
// and ram() replays the list into a byte image that the Ram methods decode as little-endian. The
// fake device's lock guards the list; writes() hands out the bare reference and leaves locking to
// its caller.
std::vector<TgWrite> g_writes;
constexpr uint32_t kRamEnd = 0x5A00;

uint32_t le32(const uint8_t* b) {
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

} // namespace

std::vector<TgWrite>& writes() {
    return g_writes;
}

int write_tg_block(_DEVICE*, uint32_t address, uint32_t length, void* data) {
    std::lock_guard hold(kbfake::device_lock());
    kbfake::Device& d = kbfake::device();
    d.log.push_back({'W', address, length});
    // The access is already logged, so the first write to an address has nth 1; refused attempts
    // count too.
    const int nth = static_cast<int>(std::count_if(
        d.log.begin(), d.log.end(), [&](const kbfake::Access& a) { return a.kind == 'W' && a.address == address; }));
    if (auto it = d.fail.find(address); it != d.fail.end()) return it->second;
    for (const auto& f : d.fail_nth)
        if (f.address == address && f.nth == nth) return f.status;
    const auto* in = static_cast<const uint8_t*>(data);
    g_writes.push_back({address, std::vector<uint8_t>(in, in + length)});
    return KV_SUCCESS;
}

void enable() {
    std::lock_guard hold(kbfake::device_lock());
    g_writes.clear();
    kbfake::device().tg_write = write_tg_block;
}

Ram ram() {
    Ram r;
    r.bytes.assign((kRamEnd - kKvStepRam) * 2, 0);
    std::lock_guard hold(kbfake::device_lock());
    for (const TgWrite& w : g_writes) {
        if (w.address < kKvStepRam) continue;
        // One address unit is two bytes: a write at kKvStepRam + 8 lands at byte 16, which is step
        // 1. Replaying in order lets later writes win.
        const size_t at = (w.address - kKvStepRam) * 2;
        for (size_t k = 0; k < w.data.size() && at + k < r.bytes.size(); ++k)
            r.bytes[at + k] = w.data[k];
    }
    return r;
}

std::array<uint32_t, 4> Ram::step(uint32_t index) const {
    std::array<uint32_t, 4> out{};
    for (int k = 0; k < 4; ++k)
        out[k] = le32(&bytes[16 * index + 4 * k]);
    return out;
}

uint32_t Ram::pattern_word(uint32_t index) const {
    return le32(&bytes[(kKvPatternRam - kKvStepRam) * 2 + 4 * index]);
}

std::array<uint8_t, 16> Ram::header(bool upper) const {
    std::array<uint8_t, 16> out{};
    const size_t at = ((upper ? kKvHeaderUpper : kKvHeaderLower) - kKvStepRam) * 2;
    std::copy(bytes.begin() + at, bytes.begin() + at + 16, out.begin());
    return out;
}

} // namespace kvfake
