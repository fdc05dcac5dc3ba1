// The kg link board's image stream: blocks of leader, tap-layout payload and trailer cut into transfers, and
// the faults injected by block count.
#include "sim/parts/kg_block_source.h"

#include <algorithm>
#include <cstring>

namespace tqsim {

namespace {

// Copies in host byte order, so the marks read as text only on a little-endian host; memcpy also
// allows an unaligned p.
void put32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

} // namespace

uint16_t KgBlockSource::pattern(uint64_t frame, uint32_t x, uint32_t y) {
    return static_cast<uint16_t>((uint64_t{y} * 64 + x + frame) & 0xFFF);
}

// Bits 32 to 47 stay 0. Frame 5, slot 2, flags 1 give 0x0201000000000005.
uint64_t KgBlockSource::block_id(uint32_t frame, uint8_t slot, uint8_t flags) {
    return uint64_t{frame} | uint64_t{flags} << 48 | uint64_t{slot} << 56;
}

// The result holds htotal x lines words for every tap count; positions that the tap groups do not
// reach are 0. Without an image function the samples come from pattern().
std::vector<uint16_t> KgBlockSource::payload(uint64_t frame, const KgBlockGeometry& g, const KgImageFunction& image) {
    const uint32_t n = g.htotal;
    auto px = [&](uint32_t x, uint32_t y) { return image ? image(frame, x, y) : pattern(frame, x, y); };
    std::vector<uint16_t> out;
    out.reserve(size_t{n} * g.lines);
    if (g.taps == 2) {
        for (uint32_t y = 0; y < g.lines; ++y) {
            // A line of 8 goes out as x = 0, 7, 1, 6, 2, 5, 3, 4.
            for (uint32_t i = 0; i < n / 4; ++i)
                for (uint32_t x : {2 * i, n - 1 - 2 * i, 2 * i + 1, n - 2 - 2 * i})
                    out.push_back(px(x, y));
            // A width that is not a multiple of 4 leaves samples over: of 10, two groups send 8
            // and two zeros follow, so the next line starts in its place.
            out.resize(size_t{n} * (y + 1), 0);
        }
    } else if (g.taps == 4) {
        // Four lines go out as the pairs 0 with 3, then 1 with 2. An odd count leaves the middle
        // line out, and the last resize fills its room with zeros.
        for (uint32_t r = 0; r < g.lines / 2; ++r) {
            const uint32_t top = r, bottom = g.lines - 1 - r;
            for (uint32_t i = 0; i < n / 4; ++i) {
                out.push_back(px(2 * i, top));
                out.push_back(px(n - 1 - 2 * i, top));
                out.push_back(px(2 * i, bottom));
                out.push_back(px(n - 1 - 2 * i, bottom));
                out.push_back(px(2 * i + 1, top));
                out.push_back(px(n - 2 - 2 * i, top));
                out.push_back(px(2 * i + 1, bottom));
                out.push_back(px(n - 2 - 2 * i, bottom));
            }
            out.resize(size_t{n} * 2 * (r + 1), 0);
        }
    } else {
        for (uint32_t y = 0; y < g.lines; ++y)
            for (uint32_t x = 0; x < n; ++x)
                out.push_back(px(x, y));
    }
    out.resize(size_t{n} * g.lines, 0);
    return out;
}

void KgBlockSource::set_geometry(const KgBlockGeometry& g) {
    std::lock_guard lock(m_);
    geometry_ = g;
}

void KgBlockSource::set_image(KgImageFunction image) {
    std::lock_guard lock(m_);
    image_ = std::move(image);
}

// Read when the block starts, so it has to be set before then; it takes precedence over
// set_geometry().
void KgBlockSource::set_block_geometry(uint64_t block, const KgBlockGeometry& g) {
    std::lock_guard lock(m_);
    geometries_[block] = g;
}

void KgBlockSource::drop_trailer(uint64_t block) {
    std::lock_guard lock(m_);
    no_trailer_.insert(block);
}

void KgBlockSource::repeat_leader(uint64_t block) {
    std::lock_guard lock(m_);
    repeat_.insert(block);
}

void KgBlockSource::data_before(uint64_t block) {
    std::lock_guard lock(m_);
    data_before_.insert(block);
}

// The bytes held back are not lost: they follow in the next transfer.
void KgBlockSource::cut_transfer(uint64_t block, uint32_t index, size_t bytes) {
    std::lock_guard lock(m_);
    cuts_[block][index] = bytes;
}

void KgBlockSource::limit_blocks(uint64_t blocks) {
    std::lock_guard lock(m_);
    limit_ = blocks;
}

// Only this method looks at the limit. fill_transfer() would start another block regardless, so
// its caller has to ask here first.
bool KgBlockSource::ready() const {
    std::lock_guard lock(m_);
    return at_ < block_.size() || pending_data_ || blocks_ < limit_;
}

uint64_t KgBlockSource::blocks_started() const {
    std::lock_guard lock(m_);
    return blocks_;
}

uint64_t KgBlockSource::transfers_made() const {
    std::lock_guard lock(m_);
    return transfers_;
}

// Runs with m_ held by fill_transfer(). The image function is called under that lock, so it must
// not call back into this source.
void KgBlockSource::start_block(size_t) {
    const uint64_t number = blocks_++;
    const KgBlockGeometry g = geometries_.count(number) ? geometries_[number] : geometry_;
    const std::vector<uint16_t> words = payload(number, g, image_);
    // The default geometry of 64 x 16 makes 76 + 2048 + 4 = 2128 bytes.
    block_.assign(kLeader + words.size() * 2 + kTrailer, 0);
    uint8_t* b = block_.data();
    put32(b, 0x4C563355); // "U3VL", then a zero word
    const uint64_t id = block_id(static_cast<uint32_t>(number), g.slot, g.flags);
    std::memcpy(b + 12, &id, 8);
    std::memcpy(b + kLeader, words.data(), words.size() * 2);
    // A dropped trailer still takes its 4 bytes, so the block's length does not change.
    put32(b + kLeader + words.size() * 2, no_trailer_.count(number) ? 0 : kTrailerMark);
    at_ = 0;
    index_ = 0;
    repeat_pending_ = repeat_.count(number) != 0;
    block_cuts_ = cuts_.count(number) ? cuts_[number] : std::map<uint32_t, size_t>{};
    pending_data_ = data_before_.count(number) != 0;
}

size_t KgBlockSource::fill_transfer(uint8_t* data, size_t max, size_t) {
    std::lock_guard lock(m_);
    if (max == 0) return 0;
    ++transfers_;
    // A new block starts only in a fresh transfer, so no transfer holds the end of one block and
    // the start of the next.
    if (at_ >= block_.size()) start_block(max);
    // Checked after start_block(), which sets the flag. Neither at_ nor index_ moves, so the
    // leader follows in the next transfer as transfer 0.
    if (pending_data_) {
        // Data of a block whose leader the host never saw.
        pending_data_ = false;
        std::memset(data, 0x3C, max);
        return max;
    }
    // With max 1024, a block of 2128 bytes goes out as 1024, 1024 and 80.
    size_t n = std::min(max, block_.size() - at_);
    if (auto it = block_cuts_.find(index_); it != block_cuts_.end()) n = std::min(n, it->second);
    std::memcpy(data, block_.data() + at_, n);
    // The first 20 bytes reach to the end of the block id at offset 12. They overwrite this
    // transfer's own data instead of shifting it, so the block's length stays the same.
    if (index_ == 1 && repeat_pending_) std::memcpy(data, block_.data(), std::min<size_t>(n, 20));
    at_ += n;
    ++index_;
    return n;
}

// Each packet counts as a transfer of its own here, also for the indices of cut_transfer() and for
// transfers_made().
void KgBlockSource::fill(uint8_t* packet, size_t size) {
    fill_transfer(packet, size, size);
}

} // namespace tqsim
