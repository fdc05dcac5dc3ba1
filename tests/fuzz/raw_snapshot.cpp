// Fuzz target: a raw-data snapshot loaded, measured, processed and turned into bitmaps in two
// output forms, as a program would do with a saved snapshot file.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "imaging/raw_snapshot.h"
#include "tqcam/kv.h"

namespace {

// The loader reads as many samples as the header declares (its interface carries no length), so the
// input is padded to that size. Work grows with the frame (an 8 MiB snapshot takes a second under the
// sanitizers), so larger declarations are skipped: they find nothing a small frame does not.
constexpr uint64_t kMaxSnapshot = 1u << 20;

void one_bitmap(const std::vector<uint8_t>& snapshot, uint32_t grey) {
    if (kvSetRawData(snapshot.data()) != KV_SUCCESS) return;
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
    std::vector<uint8_t> snapshot(data, data + size);
    if (snapshot.size() < KV_RAW_HEADER_SIZE) snapshot.resize(KV_RAW_HEADER_SIZE, 0);
    uint64_t pixels = 0;
    if (raw::check_header(snapshot.data(), pixels) == KV_SUCCESS) {
        const uint64_t need = KV_RAW_HEADER_SIZE + pixels * 2 + 4;
        if (need > kMaxSnapshot) return 0;
        if (snapshot.size() < need) snapshot.resize(need, 0);
    }
    one_bitmap(snapshot, 0);
    one_bitmap(snapshot, 1);
    return 0;
}

TQ_FUZZ_EXPORT(fuzz_raw_snapshot)
