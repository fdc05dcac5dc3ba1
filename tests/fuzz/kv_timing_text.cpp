// Fuzz target: a kv timing text parsed into a fresh camera context, its pattern RAM loaded through a
// recording block write, then every mode composed and uploaded. Every write must land inside the TG RAM.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ccd/kv.h"
#include "core/context.h"
#include "fuzz/fuzz_target.h"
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

struct KvCamera {
    KvCamera() {
        if (kvInitialize("B274", 0x800080, &handle) != KV_SUCCESS) return;
        auto* h = static_cast<_DEVICE*>(handle);
        camera = h->camera;
        h->ftbl.WriteBlock = record_block;
        h->ftbl.WriteQlet = accept_qlet;
        kv_InitFtbl(h, camera);
        pristine.assign(reinterpret_cast<const uint8_t*>(camera),
                        reinterpret_cast<const uint8_t*>(camera) + sizeof(_CAMERA));
    }
    void reset() { memcpy(static_cast<void*>(camera), pristine.data(), pristine.size()); }
    void* handle = KV_NO_DEVICE;
    _CAMERA* camera = nullptr;
    std::vector<uint8_t> pristine;
};

} // namespace

int fuzz_kv_timing_text(const uint8_t* data, size_t size) {
    static KvCamera cam;
    if (!cam.camera) return 0;
    cam.reset();
    std::string text(reinterpret_cast<const char*>(data), size); // the reader stops at the first NUL
    auto* h = static_cast<_DEVICE*>(cam.handle);
    const int parsed = kv_ParseCCDparams(h, cam.camera, text.data());
    const kv::PatternLoad load = kv::load_patterns(h, cam.camera, text.c_str());
    if (cam.camera->nSeq < 0 || cam.camera->nSeq > kNamedSequences) abort();
    if (cam.camera->kv.nPatternWords > static_cast<uint32_t>(kKvPatternWords)) abort();
    if (parsed != KV_SUCCESS || load.status != KV_SUCCESS) return 0;
    for (uint32_t mode = 0; mode < kKvModes; ++mode)
        if (kv_SetMode(h, cam.camera, 1000 * (mode + 1), mode, nullptr, 0, 0, 0, 0) == KV_SUCCESS) {
            if (cam.camera->kv.nKvSteps > static_cast<uint32_t>(kKvHalfSteps)) abort();
            kv_LoadTG(h, cam.camera);
            cam.camera->kv.iRunHalf = cam.camera->kv.iNewHalf;
        }
    return 0;
}

TQ_FUZZ_EXPORT(fuzz_kv_timing_text)
