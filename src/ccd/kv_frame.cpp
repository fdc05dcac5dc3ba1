// kv frame assembly: the three merges of fields into the kv frame record, the frame-complete test, the field
// information of the oldest unread field, and the border measurement of a merged frame.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ccd/kv.h"
#include "ccd/kv_stream.h"
#include "core/context.h"
#include "core/field_ring.h"
#include "imaging/frame_stores.h"
#include "imaging/line_copy.h"
#include "tqcam/kernels.h"

namespace {

constexpr uint64_t kFrameAlign = 64;
constexpr uint64_t kFrameSlack = 64;     // the converters read up to a group past the last line
constexpr uint32_t kReadoutTwoLines = 3; // RP_IL_2LINE: the fields interleave in line pairs
constexpr uint32_t kRingMutexWaitMs = 200;
constexpr uint32_t kMinBorderLines = 3;
constexpr uint32_t kMinBorderLine = 16; // the D, L and R groups need eight samples per half line

enum class Copy { Lines, Bytes, Shaded };

const char* alloc_trace(Copy copy) {
    switch (copy) {
    case Copy::Bytes:
        return "GlobalAlloc in UpdateBayerFrameBuffer\n";
    case Copy::Shaded:
        return "GlobalAlloc in UpdateFrameBufferShading\n";
    default:
        return "GlobalAlloc in UpdateFrameBuffer\n";
    }
}

int merge(_CAMERA* camera, tFLW*& record, FLD* field, Copy copy, const int16_t* table_a, const int16_t* table_b) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    // A field whose buffer has been released (the acquisition ended) names no pixels.
    if (!field || !field->data) return KV_ERR_NO_FRAME;
    if (copy == Copy::Shaded && (!table_a || !table_b)) return KV_ERR_INVALID_ARG;
    const tKVBLOCK block = field->kvBlock;
    const uint64_t F = std::max<uint32_t>(block.fieldCount, 1), W = block.lineLength, L = block.fieldLines;
    if (W == 0 || L == 0 || kv_field_bytes(block) > field_pixel_room(*field)) {
        TQ_LOG(3, "UpdateFrameBuffer: field of %llu x %llu pixels refused\n", static_cast<unsigned long long>(W),
               static_cast<unsigned long long>(L));
        return KV_ERR_INVALID_ARG;
    }
    const uint64_t lines = L * F;
    const uint64_t need = sizeof(tFLWKV) + kFrameAlign + W * 2 * (lines + 2) + kFrameSlack;
    tFLWKV* f = kv_frame(record);
    bool created = false;
    if (!grow_aligned_record(f, need, kFrameAlign, &created)) {
        record = nullptr;
        TQ_LOG(5, "UpdateFrameBuffer: no memory for a frame of %llu bytes\n", static_cast<unsigned long long>(need));
        return KV_ERR_NO_MEMORY;
    }
    record = reinterpret_cast<tFLW*>(f);
    if (created) TQ_LOG(2, "%s", alloc_trace(copy));

    f->geometry = block;
    f->geometry.fieldLines = static_cast<uint32_t>(lines);
    f->frameWord = field->frameNumber;
    f->flags = field->flags;
    f->packets = field->packets;
    f->currentField = 0;
    f->fields[0] = *field;

    const uint64_t p = block.readout == kReadoutTwoLines ? 2 : 1;
    const uint64_t row = p * W * 2;
    const uint64_t number = static_cast<uint32_t>(field->frameNumber) % F;
    auto* frame_bytes = reinterpret_cast<uint8_t*>(f->data);
    const auto* source = reinterpret_cast<const uint8_t*>(field->data);
    {
        FrameStores stores(static_cast<size_t>(W * 2 * lines)); // the row copies decide and fence as one frame
        // Only whole rows (line pairs) that lie inside both the field and the frame are copied.
        for (uint64_t k = 0, to = number * p; k + p <= L && to + p <= lines; k += p, to += F * p, source += row) {
            uint8_t* dest = frame_bytes + to * W * 2;
            switch (copy) {
            case Copy::Lines:
                xmmcpy(dest, source, static_cast<size_t>(row));
                break;
            case Copy::Bytes:
                std::memcpy(dest, source, static_cast<size_t>(row));
                break;
            case Copy::Shaded: {
                // The tables have the frame's shape: they are read at the destination's offset.
                const uint64_t at = to * W;
                xmmcpyshading(dest, source, reinterpret_cast<const uint16_t*>(table_a + at), table_b + at,
                              static_cast<int>(row));
                break;
            }
            }
        }
    }
    camera->bLinearLayout = copy == Copy::Bytes ? 1 : 0;
    return KV_SUCCESS;
}

double min2(float a, float b) {
    return std::min<double>(a, b);
}

// The level of one band from four columns: the smaller of the first pair and of the second pair, averaged.
double level(const float (&v)[4]) {
    return (min2(v[0], v[1]) + min2(v[2], v[3])) / 2;
}

} // namespace

int kv_UpdateFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field) {
    return merge(camera, frame, field, Copy::Lines, nullptr, nullptr);
}

int kv_UpdateBayerFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field) {
    return merge(camera, frame, field, Copy::Bytes, nullptr, nullptr);
}

int kv_UpdateFrameBufferShading(_CAMERA* camera, tFLW*& frame, FLD* field, int16_t* table_a, int16_t* table_b) {
    return merge(camera, frame, field, Copy::Shaded, table_a, table_b);
}

int kv_IsFrameComplete(_DEVICE* h, _CAMERA*) {
    const tFLWKV* f = kv_frame(frame_of(h));
    if (!f) return 0;
    const uint32_t F = f->geometry.fieldCount;
    if (F == 0) return 0;
    return static_cast<uint32_t>(f->frameWord) % F + 1 == F ? 1 : 0;
}

int kv_GetFieldInfo(_DEVICE* h, _CAMERA* camera, FIELDINFO* info) {
    if (!camera || !info) return KV_ERR_INVALID_ARG;
    CameraLocal* local = camera_local(h);
    if (!local) return KV_ERR_NO_CONTEXT;
    FLD f;
    {
        MutexGuard ring(local->field_ring_mutex, kRingMutexWaitMs);
        if (!ring.held()) return KV_ERR_TIMEOUT;
        const uint32_t r = camera->dwRingRead;
        if (!local->ring || r >= local->ring_slots || !local->ring[r]) return KV_ERR_NO_DATA;
        f = *local->ring[r];
    }
    const tKVBLOCK& b = f.kvBlock;
    // Every value is written only when the record is large enough to hold it.
    if (info->wSize >= 8) info->dwField = static_cast<uint32_t>(f.frameNumber);
    if (info->wVersion >= 1 && info->wSize >= 12) info->dwMode = b.mode;
    if (info->wVersion >= 2 && info->wSize >= 20) {
        info->wOffsetX = static_cast<uint16_t>(b.roiX);
        info->wOffsetY = static_cast<uint16_t>(b.roiY);
        info->wWidth = static_cast<uint16_t>(b.roiWidth);
        info->wHeight = static_cast<uint16_t>(b.roiHeight);
    }
    if (info->wVersion >= 3 && info->wSize >= 28) {
        const double us = b.exposure * 1000000.0;
        info->dwExposure = us >= 0.0 && us < 4294967296.0 ? static_cast<uint32_t>(us) : 0;
        info->fGain = static_cast<float>(gain_value(camera));
    }
    return KV_SUCCESS;
}

void kv_measure_border(tFLWKV* f) {
    if (!f) return;
    const uint32_t H = f->geometry.fieldLines, W = f->geometry.lineLength;
    std::fill(std::begin(f->info), std::end(f->info), 0.0);
    f->blackLevel = 0.0;
    // Three bands of n = 2H/3 - 1 half lines need at least three lines.
    if (!f->data || H < kMinBorderLines || W < kMinBorderLine) return;
    const uint32_t n = 2 * H / 3 - 1;
    alignas(16) KV_DARKSIDE_BLOCK block{};
    for (float& v : block.DV)
        v = static_cast<float>(n);
    kv_DarkSideInfo_x64(f->data, static_cast<int>(W), static_cast<int>(n), &block);
    double d = 0, r = 0, dn = 0, bn = 0;
    for (int b = 0; b < 3; ++b) {
        const double D = level(block.B_D[b]), Lv = level(block.B_L[b]), R = level(block.B_R[b]);
        d += D / 3;
        r += R / 3;
        dn += level(block.N_D[b]) / 3;
        bn += (level(block.N_L[b]) + level(block.N_R[b])) / 6;
        f->info[2 + b] = Lv;
        f->info[8 + 4 * b] = D;
        f->info[9 + 4 * b] = Lv;
        f->info[10 + 4 * b] = R;
    }
    f->info[0] = d;
    f->info[kKvBlackLevelInfo] = r;
    f->info[6] = dn;
    f->info[7] = bn;
    // The core keeps the black level of every merge: the colour conversion takes the R level as it.
    f->blackLevel = r;
}

int kv_DarkSideInfo(_DEVICE*, _CAMERA*, tFLW* frame) {
    if (!frame) return KV_ERR_NO_FRAME;
    kv_measure_border(kv_frame(frame));
    return KV_SUCCESS;
}
