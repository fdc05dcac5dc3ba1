// Loading a raw-data snapshot: the process-wide loaded state, the loader that rebuilds a frame image from a
// snapshot's header alone, and the filter and CE settings of the loaded snapshot.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "imaging/imaging_alloc.h"
#include "imaging/raw_data.h"
#include "imaging/raw_snapshot.h"
#include "platform/platform.h"

namespace {

// Room around the pixel copy: the converters and kernels read up to 64 bytes before line 0, and two lines and
// 64 bytes past the frame's last line.
constexpr size_t kSlack = 64;
constexpr size_t kSpareLines = 2;

struct RawState {
    uint8_t* header = nullptr;
    uint8_t* pixelBlock = nullptr;
    uint64_t frameBytes = 0; // the bytes from the copy's first one that the loader made for the frame
    union Image {
        tFLW kb;
        tFLWKV kv;
    } image{};
    void* processed = nullptr;
};
RawState g_raw;

void set_slot(uint8_t* header, const void* pixels) {
    std::memcpy(header + raw::kPixelSlot, &pixels, sizeof pixels);
}

} // namespace

bool raw_loaded() {
    return g_raw.header != nullptr;
}

uint8_t* raw_header() {
    return g_raw.header;
}

tFLW* raw_frame() {
    return &g_raw.image.kb;
}

tFLWKV* raw_kv_frame() {
    return &g_raw.image.kv;
}

void*& raw_processed() {
    return g_raw.processed;
}

void raw_unload() {
    free(g_raw.processed);
    free(g_raw.pixelBlock);
    free(g_raw.header);
    g_raw = RawState{};
}

tRawCopy raw_copy() {
    if (!raw_loaded()) return {nullptr, 0};
    return {g_raw.pixelBlock + kSlack, g_raw.frameBytes};
}

tRawGeometry raw_geometry() {
    if (!raw_loaded()) return {};
    if (raw::kb_layout(g_raw.header)) {
        // Byte samples make no 16-bit lines: no plane fits them, no means rectangle lies inside them.
        if (raw::byte_samples(g_raw.header)) return {};
        const tFLW& f = g_raw.image.kb;
        return {reinterpret_cast<uint8_t*>(f.data), f.pitch / 2, f.fields[0].mode.dwTotalLines};
    }
    const tFLWKV& f = g_raw.image.kv;
    return {reinterpret_cast<uint8_t*>(f.data), f.geometry.lineLength, f.geometry.fieldLines};
}

void raw_mark_shaded() {
    if (raw_loaded() && raw::kb_layout(g_raw.header)) g_raw.image.kb.darkStats[0] = kShadedBlackMark;
}

int kbSetRawData(const void*) {
    return KV_SUCCESS;
}

int kbSetupFilterRaw(const KVFILTER* filter) {
    if (!filter) return KV_ERR_INVALID_ARG;
    if (!raw_loaded()) return KV_ERR_NO_CONTEXT;
    std::memcpy(g_raw.header + raw::kFilter, filter, sizeof(KVFILTER));
    return KV_SUCCESS;
}

int kbGetFilterRaw(KVFILTER* filter) {
    if (!filter) return KV_ERR_INVALID_ARG;
    if (!raw_loaded()) return KV_ERR_NO_CONTEXT;
    std::memcpy(filter, g_raw.header + raw::kFilter, sizeof(KVFILTER));
    return KV_SUCCESS;
}

int kbSetupCERaw(uint32_t black, uint32_t white) {
    if (!raw_loaded()) return KV_ERR_NO_CONTEXT;
    // Stored as given: the converters clamp the pair when they use it.
    raw::put32(g_raw.header, raw::kCeBlack, black);
    raw::put32(g_raw.header, raw::kCeWhite, white);
    return KV_SUCCESS;
}

extern "C" {

TQ_API int kvSetRawData(const void* snapshot) {
    if (!snapshot) return KV_ERR_NO_FRAME;
    raw_unload();
    const uint8_t* in = static_cast<const uint8_t*>(snapshot);
    uint8_t* header = static_cast<uint8_t*>(processed_frame_alloc(raw::kHeaderBytes));
    if (!header) {
        TQ_LOG(5, "kvSetRawData: no memory for the header\n");
        return KV_ERR_NO_MEMORY;
    }
    // The call is not told the block's length: a block that ends before what its header describes is refused
    // where a read past it would fault, not read.
    if (copy_from_caller(header, in, raw::kHeaderBytes) != raw::kHeaderBytes) {
        TQ_LOG(3, "kvSetRawData: snapshot refused, its block ends inside the header\n");
        free(header);
        return KV_ERR_NO_SNAPSHOT;
    }
    set_slot(header, nullptr);
    // Every size below comes from this one geometry, which the header's fields agree on.
    raw::tSnapshotGeometry g;
    if (int rc = raw::snapshot_geometry(header, g)) {
        free(header);
        return rc;
    }

    RawState s;
    s.header = header;
    if (raw::kb_layout(header)) {
        tFLW& f = s.image.kb;
        f.frameWord = static_cast<int32_t>(raw::get32(header, raw::kFrameCounter));
        f.flags = raw::get32(header, raw::kFrameFlags);
        f.currentField = 0;
        raw::restore_field_words(header, f);
        f.fields[0].flags = f.flags;
        std::memcpy(f.darkStats, header + raw::kDarkStats, sizeof f.darkStats);
    } else {
        tFLWKV& f = s.image.kv;
        f.frameWord = static_cast<int32_t>(raw::get32(header, raw::kFrameCounter));
        f.flags = raw::get32(header, raw::kFrameFlags);
        std::memcpy(&f.geometry, header + raw::kGeometry, sizeof f.geometry);
        std::memcpy(f.info, header + raw::kInfo, sizeof f.info);
    }
    // The copy holds the frame's lines and whatever its description spans: a caller may read the whole described
    // frame, and a byte-sample frame's pitch, counted in bytes, is read as 16-bit words by one that follows the frame
    // records. What the snapshot does not carry stays zero.
    KVGETFRAMEEX described;
    raw_describe_header(header, described);
    const size_t bytes = static_cast<size_t>(std::max(g.samples() * 2, described_bytes(described)));
    const size_t rounded = (bytes + 127) & ~size_t{127};
    s.frameBytes = rounded;
    s.pixelBlock = static_cast<uint8_t*>(processed_frame_alloc(kSlack + rounded + kSpareLines * g.pitch + kSlack));
    if (!s.pixelBlock) {
        TQ_LOG(5, "kvSetRawData: no memory for %llu samples\n", static_cast<unsigned long long>(g.samples()));
        free(header);
        return KV_ERR_NO_MEMORY;
    }
    uint8_t* data = s.pixelBlock + kSlack;
    // The lines the header ties down; the copy's lines past them (rows no readout fills) stay zero.
    const size_t pixel_bytes = static_cast<size_t>(g.read_bytes() - raw::kHeaderBytes);
    if (copy_from_caller(data, in + raw::kHeaderBytes, pixel_bytes) != pixel_bytes) {
        TQ_LOG(3, "kvSetRawData: snapshot refused, its block ends before the %llu bytes its header describes\n",
               static_cast<unsigned long long>(g.read_bytes()));
        free(s.pixelBlock);
        free(header);
        return KV_ERR_NO_SNAPSHOT;
    }
    set_slot(header, data);
    if (raw::kb_layout(header))
        s.image.kb.data = reinterpret_cast<uint16_t*>(data);
    else
        s.image.kv.data = reinterpret_cast<uint16_t*>(data);
    g_raw = s;
    // Whatever loads, the frame its description gives lies in the copy.
    if (int rc = raw_describe(described, raw::kb_layout(header))) {
        raw_unload();
        return rc;
    }
    return KV_SUCCESS;
}

TQ_API int kvSetSrcData(void) {
    return KV_ERR_NOT_SUPPORTED;
}

TQ_API int kvSetupFilterRaw(const KVFILTER* filter) {
    return kbSetupFilterRaw(filter);
}

TQ_API int kvGetFilterRaw(KVFILTER* filter) {
    return kbGetFilterRaw(filter);
}

TQ_API int kvSetupCERaw(uint32_t black, uint32_t white) {
    return kbSetupCERaw(black, white);
}

} // extern "C"
