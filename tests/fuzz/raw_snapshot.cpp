// Fuzz target: a raw-data snapshot loaded, measured, processed and turned into bitmaps in two
// output forms, as a program would do with a saved snapshot file.
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_target.h"
#include "imaging/raw_data.h"
#include "imaging/raw_snapshot.h"
#include "tqcam/kv.h"

namespace {

// The loader's call carries no length: a caller hands over the block it read or kept. The input is that block,
// at the start of one as large as the largest snapshot of any camera of the library (zero behind the input), and
// not sized by what its header declares: a header the loader trusts beyond any camera's frame makes it read past
// the block.
constexpr uint64_t kLargestFrameSamples = uint64_t{1} << 24; // the MT9J003's whole frame is about 10 M
static_assert(raw::kMaxPixels <= kLargestFrameSamples, "the loader's limit must stay within the caller's block");
constexpr size_t kCallerBlock = KV_RAW_HEADER_SIZE + kLargestFrameSamples * 2 + raw::kSpareBytes;
// Work grows with the frame (an 8 MiB snapshot takes a second under the sanitizers), so a larger frame is only
// loaded, not processed: it finds nothing a small frame does not.
constexpr uint64_t kMaxProcessed = 1u << 20;

const uint8_t* caller_block(const uint8_t* data, size_t size) {
    static uint8_t* block = static_cast<uint8_t*>(calloc(kCallerBlock, 1));
    static size_t dirty = 0; // bytes the last input wrote; the rest of the block is zero
    const size_t n = size < kCallerBlock ? size : kCallerBlock;
    memcpy(block, data, n);
    if (dirty > n) memset(block + n, 0, dirty - n);
    dirty = n;
    return block;
}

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

void one_bitmap(const uint8_t* block, uint32_t grey) {
    if (!load(block)) return;
    float means[16];
    kvGetRawMeans(0, 0, 16, 4, means);
    KVGETFRAMEEX frame{};
    kvRetrieveRawFrameEx(&frame);
    kvProcessRawFrame();
    KVGETBITMAP bitmap{};
    KVGETBITMAPOPT options{0, 0, grey, 1};
    kvRetrieveBitmapAdvRaw(&bitmap, &options);
    kvFreeBitmapRaw(&bitmap.pData);
}

} // namespace

int fuzz_raw_snapshot(const uint8_t* data, size_t size) {
    const uint8_t* block = caller_block(data, size);
    one_bitmap(block, 0);
    one_bitmap(block, 1);
    return 0;
}

TQ_FUZZ_EXPORT(fuzz_raw_snapshot)
