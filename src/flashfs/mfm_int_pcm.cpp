// Parameter link table: direct access to the link lists of parameter ids 0 to 999, with a lock bit each.
#include <cstring>

#include "flashfs/mfm_int.h"
#include "flashfs/os_api.h"

namespace {

// 128 bytes give 32 words, or 1024 bits, enough for ids up to 999: id 999 uses bit 7 of word 31.
constexpr uint32_t kBitmapBytes = 128;

} // namespace

uint32_t PCM_Init(MFM_CONTEXT* context) {
    if (!context->pcm_link_mutex && !OS_MutexCreate_FuncPtr(&context->pcm_link_mutex, 1, nullptr))
        return FFS_StatusMutexCreate;
    if (!context->pcm_bitmap_mutex && !OS_MutexCreate_FuncPtr(&context->pcm_bitmap_mutex, 1, nullptr)) {
        // A link mutex just created is still owned by this thread, so this early return has to let
        // it go; its handle stays in the context.
        OS_MutexRelease_FuncPtr(&context->pcm_link_mutex);
        return FFS_StatusMutexCreate;
    }
    uint32_t status = 0;
    // Once the mount is done, a repeated call keeps the links and lock bits already in use.
    if (!(context->state_flags & MFM_STATE_MOUNT_DONE)) {
        memset(context->pcm_links, 0, sizeof context->pcm_links);
        ffs_free(context->param_bitmap);
        context->param_bitmap = static_cast<uint32_t*>(ffs_alloc_zeroed(kBitmapBytes));
        // No early return here: both mutexes must still be released below.
        if (!context->param_bitmap) status = FFS_StatusNoMemory;
    }
    // Both were created owned by this thread.
    OS_MutexRelease_FuncPtr(&context->pcm_link_mutex);
    OS_MutexRelease_FuncPtr(&context->pcm_bitmap_mutex);
    return status;
}

void PCM_Clear(MFM_CONTEXT* context) {
    ffs_free(context->param_bitmap);
    // With a null bitmap PCM_Lock answers 0 and PCM_Unlock does nothing.
    context->param_bitmap = nullptr;
    memset(context->pcm_links, 0, sizeof context->pcm_links);
    if (context->pcm_link_mutex) OS_MutexDestroy_FuncPtr(&context->pcm_link_mutex);
    if (context->pcm_bitmap_mutex) OS_MutexDestroy_FuncPtr(&context->pcm_bitmap_mutex);
}

void PCM_SetLink(MFM_CONTEXT* context, uint32_t id, DLT_ENTRY* entry) {
    if (id >= MFM_PARAM_ID_COUNT) return;
    FfsLock lock(&context->pcm_link_mutex);
    context->pcm_links[id] = entry;
}

void PCM_GetLink(MFM_CONTEXT* context, uint32_t id, DLT_ENTRY** entry) {
    if (id >= MFM_PARAM_ID_COUNT) {
        *entry = nullptr;
        return;
    }
    FfsLock lock(&context->pcm_link_mutex);
    *entry = context->pcm_links[id];
}

// Tries once and does not wait for the bit: 1 means the caller now holds the id, 0 that it is
// taken, out of range or without a bitmap. Id 70 maps to bit 6 of word 2.
uint8_t PCM_Lock(MFM_CONTEXT* context, uint32_t id) {
    if (id >= MFM_PARAM_ID_COUNT || !context->param_bitmap) return 0;
    FfsLock lock(&context->pcm_bitmap_mutex);
    uint32_t& word = context->param_bitmap[id / 32];
    const uint32_t bit = 1u << (id % 32);
    if (word & bit) return 0;
    word |= bit;
    return 1;
}

// Does not check who set the bit, so only the caller that got 1 from PCM_Lock may call it.
void PCM_Unlock(MFM_CONTEXT* context, uint32_t id) {
    if (id >= MFM_PARAM_ID_COUNT || !context->param_bitmap) return;
    FfsLock lock(&context->pcm_bitmap_mutex);
    context->param_bitmap[id / 32] &= ~(1u << (id % 32));
}
