// Fuzz target: a raw-data snapshot loaded, its described frame and region read whole, measured, processed and turned
// into bitmaps in two output forms, as a program would do with a saved snapshot file; then the same snapshot with up
// to three header words lying at once.
//
// Input: three lies, each a 4-byte header offset and a 4-byte value (an offset of 1472 or more: no lie), then the
// snapshot: its header and as many of its samples as the input holds (the rest are zero).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "support/page_end_block.h"
#include "imaging/raw_data.h"
#include "imaging/raw_snapshot.h"
#include "tqcam/kv.h"

namespace {

constexpr size_t kLies = 3;
constexpr size_t kLieBytes = 8 * kLies;
// Work grows with the frame (an 8 MiB snapshot takes a second under the sanitizers), so a larger frame is only
// loaded, not processed: it finds nothing a small frame does not.
constexpr uint64_t kMaxProcessed = 1u << 20;

// Loads the block; true when the loaded frame is small enough to process.
bool load(const uint8_t* block) {
    if (kvSetRawData(block) != KV_SUCCESS) return false;
    raw::tSnapshotGeometry g{};
    if (raw::snapshot_geometry(raw_header(), g) != KV_SUCCESS || g.samples() * 2 > kMaxProcessed) {
        raw_unload();
        return false;
    }
    return true;
}

// A caller may read the whole frame the loaded snapshot's description gives: pitch x lines 16-bit words from its data
// pointer (a byte-sample frame's pitch counts bytes; read as words, that is twice its bytes). They must lie in the
// loader's copy, and the region it names (dwHorigin + dwWidth columns of those lines, dwVorigin + dwHeight of them)
// in that frame. Both are read, so that the sanitizers see every byte.
void read_described_frame() {
    KVGETFRAMEEX frame{};
    if (kvRetrieveRawFrameEx(&frame) != KV_SUCCESS) abort();
    const tRawCopy copy = raw_copy();
    const uint64_t bytes = uint64_t{frame.dwPitch} * frame.dwLines * 2;
    if (reinterpret_cast<const uint8_t*>(frame.pData) != copy.data || bytes > copy.bytes) abort();
    if (uint64_t{frame.dwHorigin} + frame.dwWidth > frame.dwPitch ||
        uint64_t{frame.dwVorigin} + frame.dwHeight > frame.dwLines)
        abort();
    static std::vector<uint8_t> read;
    read.resize(static_cast<size_t>(bytes));
    std::memcpy(read.data(), copy.data, read.size());
    for (uint64_t y = frame.dwVorigin; y < uint64_t{frame.dwVorigin} + frame.dwHeight; ++y)
        std::memcpy(read.data(), frame.pData + y * frame.dwPitch + frame.dwHorigin, size_t{frame.dwWidth} * 2);
}

void one_bitmap(const uint8_t* block, uint32_t grey) {
    if (!load(block)) return;
    float means[16];
    kvGetRawMeans(0, 0, 16, 4, means);
    read_described_frame();
    kvProcessRawFrame();
    KVGETBITMAP bitmap{};
    KVGETBITMAPOPT options{0, 0, grey, 1};
    kvRetrieveBitmapAdvRaw(&bitmap, &options);
    kvFreeBitmapRaw(&bitmap.pData);
}

uint32_t word_at(const uint8_t* data) {
    uint32_t v;
    std::memcpy(&v, data, 4);
    return v;
}

} // namespace

int fuzz_raw_snapshot(const uint8_t* data, size_t size) {
    if (size < kLieBytes) return 0;
    const uint8_t* snapshot = data + kLieBytes;
    const size_t given = size - kLieBytes;

    uint8_t header[KV_RAW_HEADER_SIZE] = {};
    std::memcpy(header, snapshot, given < sizeof header ? given : sizeof header);
    // The loader's call carries no length: the caller hands over the block its header describes, here exactly
    // that, ending at an inaccessible page. A header the loader refuses is handed over alone, with its spare bytes:
    // nothing past it may be read.
    raw::tSnapshotGeometry g{};
    const bool whole = raw::snapshot_geometry(header, g) == KV_SUCCESS;
    const size_t block_size = whole ? static_cast<size_t>(g.block_bytes()) : KV_RAW_HEADER_SIZE + raw::kSpareBytes;
    tq::test::PageEndBlock block(block_size);
    if (!block.data()) return 0;
    std::memcpy(block.data(), snapshot, given < block_size ? given : block_size);
    one_bitmap(block.data(), 0);
    one_bitmap(block.data(), 1);

    // A block the writer made, of a header that lies in up to three words together (a lie may agree with the
    // others): refused, or loaded without reading past it.
    if (!whole) return 0;
    bool lied = false;
    for (size_t i = 0; i < kLies; ++i) {
        const uint32_t at = word_at(data + 8 * i);
        if (at >= KV_RAW_HEADER_SIZE) continue;
        raw::put32(block.data(), at & ~3u, word_at(data + 8 * i + 4));
        lied = true;
    }
    if (lied) one_bitmap(block.data(), 0);
    raw_unload();
    return 0;
}

TQ_FUZZ_EXPORT(fuzz_raw_snapshot)
