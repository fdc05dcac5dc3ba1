// Fuzz target: a kv timing text parsed into a fresh camera context, its pattern RAM loaded through a
// recording block write and the text checked as bring-up checks it, then every mode composed and uploaded; a text
// the check accepts goes on to its first frame (mode 8, the smallest): one field of packets, merged, processed and
// cut into the mode's bitmap. Every write must land inside the TG RAM, and an accepted text must give that bitmap.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ccd/kv.h"
#include "ccd/kv_stream.h"
#include "core/context.h"
#include "core/field_ring.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/virtual_b274.h"
#include "tqcam/kv.h"

namespace {

constexpr uint32_t kTgRamEnd = 0x5A00; // 16-bit units

int record_block(_DEVICE*, uint32_t address, uint32_t length, void* data) {
    if (address < kKvStepRam || length == 0 || address + (length + 1) / 2 > kTgRamEnd || !data) abort();
    return KV_SUCCESS;
}

int accept_qlet(_DEVICE*, uint32_t, uint32_t) {
    return KV_SUCCESS;
}

// The virtual camera's writes go to the TG RAM alone, and the kv table is its family's.
void kv_camera(_DEVICE* h, _CAMERA* camera) {
    h->ftbl.WriteBlock = record_block;
    h->ftbl.WriteQlet = accept_qlet;
    kv_InitFtbl(h, camera);
}

constexpr uint32_t kFrameMode = 8;
constexpr uint64_t kMaxFrameSamples = 1 << 20; // larger frames are composed, not streamed: each input stays cheap

// One field of mode 8's block (zero samples) into a field buffer, merged, processed and cut into the whole mode's
// bitmap, which must be the mode's size.
void first_frame(_DEVICE* h, _CAMERA* camera, const tKVBLOCK& block) {
    if (uint64_t{block.lineLength} * block.fieldLines * block.fieldCount > kMaxFrameSamples) return;
    CameraLocal* local = camera_local(h);
    if (!local) return;
    // The camera's frame path is this target's own for the call: the process's other targets keep records of theirs
    // in it, which are put back after.
    static FLD* field = nullptr;
    static tFLW* frame = nullptr;
    static void* processed = nullptr;
    OwnFramePath own(local, frame, processed);
    std::vector<uint8_t> packet(kKvPacketStride, 0);
    for (uint32_t number = 0; number < block.fieldCount; ++number) {
        IHKV ih{0, static_cast<uint16_t>(number), 0, 0};
        if (kv_start_field(field, block, ih) != KV_SUCCESS) abort();
        bool complete = false;
        for (int32_t index = 0; !complete; ++index) {
            if (index > (1 << 20)) abort(); // a field that never completes
            ih.iIndex = index;
            memcpy(packet.data(), &ih, sizeof ih);
            complete = kv_U12_16(camera, field, reinterpret_cast<const IHKV*>(packet.data())) == 1;
        }
        if (kv_UpdateFrameBuffer(camera, local->current_frame, field) != KV_SUCCESS) abort();
    }
    if (kv_ProcessFrame(h, camera) != KV_SUCCESS) abort();
    KVMODE d{};
    kv_GetModeDescriptor(h, camera, kFrameMode, &d);
    KVGETBITMAP bm{};
    KVGETBITMAPOPT options{0, 0, 0, 1};
    if (kv_RetrieveBitmapAdv(h, camera, &bm, &options) != KV_SUCCESS || bm.dwWidth != d.dwCx || bm.dwHeight != d.dwCy)
        abort();
    kvFreeBitmap(h, &bm.pData);
}

// Whether the text holds the sequences the mode's program runs: a mode without them is refused at its request, as
// documented, not at the open.
bool own_sequences(const _CAMERA* camera, uint32_t mode) {
    KVMODE d{};
    kv_GetModeDescriptor(nullptr, const_cast<_CAMERA*>(camera), mode, &d);
    return !kv::missing_sequence(camera, static_cast<int>(d.dwRDO), static_cast<int>(d.dwBinY * d.dwFields / 2),
                                 nullptr);
}

} // namespace

int fuzz_kv_timing_text(const uint8_t* data, size_t size) {
    static PristineB274 cam(kv_camera);
    if (!cam.camera) return 0;
    cam.reset();
    std::string text(reinterpret_cast<const char*>(data), size); // the reader stops at the first NUL
    _DEVICE* h = cam.b274.device();
    const int parsed = kv_ParseCCDparams(h, cam.camera, text.data());
    const kv::PatternLoad load = kv::load_patterns(h, cam.camera, text.c_str());
    if (cam.camera->nSeq < 0 || cam.camera->nSeq > kNamedSequences) abort();
    if (cam.camera->kv.nPatternWords > static_cast<uint32_t>(kKvPatternWords)) abort();
    if (parsed != KV_SUCCESS || load.status != KV_SUCCESS) return 0;
    const bool accepted = kv_CheckCCDparams(cam.camera, text.c_str()) == KV_SUCCESS;
    for (uint32_t mode = 0; mode < kKvModes; ++mode)
        if (kv_SetMode(h, cam.camera, 1000 * (mode + 1), mode, nullptr, 0, 0, 0, 0) == KV_SUCCESS) {
            if (cam.camera->kv.nKvSteps > static_cast<uint32_t>(kKvHalfSteps)) abort();
            const tKVBLOCK block = cam.camera->kv.KvBlock[1 - (cam.camera->kv.iNewHalf & 1)];
            kv_LoadTG(h, cam.camera);
            cam.camera->kv.iRunHalf = cam.camera->kv.iNewHalf;
            if (accepted && mode == kFrameMode) first_frame(h, cam.camera, block);
        } else if (accepted && mode == kFrameMode && own_sequences(cam.camera, mode)) {
            abort(); // the check accepted a text whose smallest mode, its sequences there, cannot be set
        }
    return 0;
}

TQ_FUZZ_EXPORT(fuzz_kv_timing_text)
