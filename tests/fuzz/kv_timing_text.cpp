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

// One virtual camera for the whole run, put back to its state after opening before every input and
// before it is closed.
struct KvCamera {
    KvCamera() {
        if (!b274.open()) return;
        _DEVICE* h = b274.device();
        camera = h->camera;
        h->ftbl.WriteBlock = record_block;
        h->ftbl.WriteQlet = accept_qlet;
        kv_InitFtbl(h, camera);
        pristine.assign(reinterpret_cast<const uint8_t*>(camera),
                        reinterpret_cast<const uint8_t*>(camera) + sizeof(_CAMERA));
    }
    ~KvCamera() {
        if (camera) reset();
    }
    void reset() { memcpy(static_cast<void*>(camera), pristine.data(), pristine.size()); }
    VirtualB274 b274;
    _CAMERA* camera = nullptr;
    std::vector<uint8_t> pristine;
};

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
    tFLW* const their_frame = local->current_frame;
    void* const their_processed = local->processed_frame;
    local->current_frame = frame;
    local->processed_frame = processed;
    struct PutBack {
        CameraLocal* local;
        tFLW* frame;
        void* processed;
        ~PutBack() {
            local->current_frame = this->frame;
            local->processed_frame = this->processed;
        }
    } put_back{local, their_frame, their_processed};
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
        frame = local->current_frame;
    }
    const int processed_rc = kv_ProcessFrame(h, camera);
    processed = local->processed_frame;
    if (processed_rc != KV_SUCCESS) abort();
    KVMODE d{};
    kv_GetModeDescriptor(h, camera, kFrameMode, &d);
    KVGETBITMAP bm{};
    KVGETBITMAPOPT options{0, 0, 0, 1};
    if (kv_RetrieveBitmapAdv(h, camera, &bm, &options) != KV_SUCCESS || bm.dwWidth != d.dwCx || bm.dwHeight != d.dwCy)
        abort();
    kvFreeBitmap(h, &bm.pData);
}

} // namespace

int fuzz_kv_timing_text(const uint8_t* data, size_t size) {
    static KvCamera cam;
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
        } else if (accepted && mode == kFrameMode) {
            abort(); // the check accepted a text whose smallest mode cannot be set
        }
    return 0;
}

TQ_FUZZ_EXPORT(fuzz_kv_timing_text)
