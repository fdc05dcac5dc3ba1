// File manager volume operations: mount from flash alone (finishing an interrupted reclaim), unmount,
// format, statistics and reclaim on request.
#include <cassert>
#include <cstring>

#include "flashfs/mfm_fm_api.h"
#include "flashfs/mfm_int.h"
#include "flashfs/mfm_low_kv77.h"
#include "flashfs/os_api.h"

namespace {

// The six mutexes are created once and never destroyed: an operation that waits on one while the
// volume is unmounted wakes up to an unmounted volume, never to a freed mutex.
uint32_t create_mutexes(MFM_CONTEXT* context) {
    struct Named {
        HANDLE* handle;
        const char* name;
    };
    const Named order[] = {{&context->pbt_mutex, "mPBT"},           {&context->dlt_mutex, "mDLT"},
                           {&context->ost_mutex, "mOST"},           {&context->flt_mutex, "mFLT"},
                           {&context->frag_write_mutex, "mFraWrt"}, {&context->reclaim_mutex, "mRclPrg"}};
    // A handle that is already set is kept, so a mount after an unmount, or after a failure
    // partway through this loop, creates just the missing mutexes.
    for (const Named& m : order) {
        if (!*m.handle && !OS_MutexCreate_FuncPtr(m.handle, 0, m.name)) return FFS_StatusMutexCreate;
    }
    return 0;
}

// Usable bytes per block: the block less its header and the two slots the accounting always keeps.
uint32_t format_size(const MFM_CONTEXT* context) {
    // With 65536-byte blocks, first_header_offset 16, 16-byte slots and 16-byte alignment this
    // gives 65536 - 48 = 65488.
    return context->MFM_BlockSize -
           mfm_align(context, context->first_header_offset + 2u * context->MFM_SizeOfFragHeader);
}

} // namespace

uint32_t MFM_Init(MFM_CONTEXT* context, const IM_INIT_OPTS* request) {
    assert(context != nullptr);
    // An already mounted volume succeeds before the request is looked at, so even a null request
    // returns 0 here.
    if (mfm_mounted(context)) return 0;
    if (!request || !request->volume_name || !request->options || request->options->max_open_streams == 0)
        return FFS_StatusBadArgument;
    uint32_t status = create_mutexes(context);
    if (status != 0) return status;
    MfmAllLocks locks(context);
    // Another task may have completed the mount while this one waited for the locks.
    if (mfm_mounted(context)) return 0;
    context->max_open_streams = request->options->max_open_streams;
    context->option_byte = request->options->option_byte;
    context->MFM_IsInitializing = 1;
    // A mark left by an earlier mount would make the damage checks below refuse the volume.
    __atomic_store_n(&context->damaged, static_cast<uint8_t>(0), __ATOMIC_RELEASE);
    context->spare_needs_prepare = 0;
    context->recl_deferred = nullptr;
    // The deferred list starts empty, so its end pointer refers to the head itself.
    context->recl_deferred_end = &context->recl_deferred;

    // Counts the steps begun, raised before each one so that a failing step is undone too. The
    // thresholds in the cleanup depend on this numbering: 1 flash, 2 reclaim, 3 DLT, 4 PCM, 5 PBT,
    // 6 block scan, 7 data scan, 8 FLT, 9 OST, 10 recovery. A step added or moved here needs the
    // thresholds changed with it.
    int steps = 0;
    uint32_t* bitmap = nullptr;
    uint16_t target = MFM_NO_BLOCK;
    bool recover = false;
    auto run = [&]() -> uint32_t {
        ++steps;
        uint32_t s = LOW_FlashInit(context, request->volume_name);
        if (s != 0) return s;
        ++steps;
        if ((s = INT_RECL_Init(context)) != 0) return s;
        ++steps;
        if ((s = INT_DLT_Init(context)) != 0) return s;
        ++steps;
        if ((s = PCM_Init(context)) != 0) return s;
        ++steps;
        if ((s = INT_PBT_Init(context)) != 0) return s;
        ++steps;
        // Sized at one bit per block in 32-bit words, with one word added for the remainder: 100
        // blocks give 3 + 1 words, 16 bytes.
        bitmap = static_cast<uint32_t*>(ffs_alloc_zeroed((context->MFM_BlockCount / 32u + 1u) * 4u));
        if (!bitmap) return FFS_StatusNoMemory;
        s = INT_BlockInit(context, bitmap, &target);
        // An interrupted reclaim is not an error. It is only noted here and finished as the last
        // step, once the tables are set up and both damage checks have passed.
        if (s == FFS_StatusRecover) {
            recover = true;
            s = 0;
        }
        if (s != 0) return s;
        ++steps;
        if ((s = INT_DataInit(context, 0)) != 0) return s;
        // Flash that failed a consistency check is neither recovered nor mounted.
        if (mfm_is_damaged(context)) return FFS_StatusDamaged;
        ++steps;
        if ((s = INT_FLT_Init(context)) != 0) return s;
        ++steps;
        if ((s = INT_OST_Init(context, context->max_open_streams)) != 0) return s;
        if (mfm_is_damaged(context)) return FFS_StatusDamaged;
        ++steps;
        // An early return leaves the bitmap allocated; the cleanup after run() frees it.
        if (recover && (s = INT_RECL_FinishReclaim(context, target, bitmap)) != 0) return s;
        ffs_free(bitmap);
        bitmap = nullptr;
        INT_PBT_CalcAllBlocks(context);
        return 0;
    };
    status = run();
    if (status == 0) {
        // The standing reservations are placed before the volume is announced as mounted, because
        // writers fall back on them when no block has room.
        INT_PBT_SetResrvdFileInfoCommitBlock(context);
        context->MFM_IsInitializing = 0;
        // Set last and with release order, so a task that sees the flag through an acquire load
        // also sees the finished tables.
        __atomic_or_fetch(&context->state_flags, static_cast<uint16_t>(MFM_STATE_MOUNT_DONE | MFM_STATE_MOUNTED),
                          __ATOMIC_RELEASE);
        return 0;
    }
    // Undo every step that was started, the failing one included.
    if (steps >= 9) {
        ffs_free(context->MFM_OpenStreamTable);
        context->MFM_OpenStreamTable = nullptr;
    }
    if (steps >= 8) INT_FLT_Clear(context);
    ffs_free(bitmap);
    if (steps >= 5) INT_PBT_Clear(context);
    if (steps >= 4) PCM_Clear(context);
    if (steps >= 3) INT_DLT_Clear(context);
    if (steps >= 2) INT_RECL_Clear(context);
    if (steps >= 1) FLASH_Shutdown(context->flash_device_index);
    context->MFM_IsInitializing = 0;
    // A zero state lets MFM_Format run and a later MFM_Init start from the beginning.
    mfm_set_state(context, 0);
    return status;
}

uint32_t MFM_Terminate(MFM_CONTEXT* context) {
    assert(context != nullptr);
    // Tested before locking as well, since the mutexes do not exist until a first MFM_Init has
    // created them.
    if (!mfm_mounted(context)) return 0;
    MfmAllLocks locks(context);
    if (!mfm_mounted(context)) return 0;
    // Teardown runs in the reverse order of the mount, with the flash device last.
    INT_OST_Clear(context);
    INT_FLT_Clear(context);
    INT_PBT_Clear(context);
    PCM_Clear(context);
    INT_DLT_Clear(context);
    INT_RECL_Clear(context);
    FLASH_Shutdown(context->flash_device_index);
    mfm_set_state(context, 0);
    return 0;
}

uint32_t MFM_Format(MFM_CONTEXT* context, const char* volume_name) {
    assert(context != nullptr);
    // The whole state word is tested, so any set bit refuses the format, not just the mounted one.
    if (mfm_state(context) != 0) return FFS_StatusFormatMounted;
    return INT_Format(context, volume_name);
}

uint32_t MFM_Statistics(MFM_CONTEXT* context, uint32_t* free_bytes, uint32_t* dirty_bytes, uint32_t* used_bytes) {
    assert(context != nullptr);
    uint32_t dummy[3];
    if (!free_bytes) free_bytes = &dummy[0];
    if (!dirty_bytes) dirty_bytes = &dummy[1];
    if (!used_bytes) used_bytes = &dummy[2];
    *free_bytes = *dirty_bytes = *used_bytes = 0;
    if (!mfm_mounted(context)) return FFS_StatusNotMounted;
    // The DLT mutex comes before the PBT mutex, as in alloc_undo_edit; the opposite order could
    // deadlock against it.
    FfsLock dlt(&context->dlt_mutex);
    FfsLock pbt(&context->pbt_mutex);
    if (!mfm_mounted(context)) return FFS_StatusNotMounted;

    const uint64_t u = format_size(context);
    const uint64_t a = context->MFM_Alignment;
    uint64_t free = 0, dirty = 0, used = 0;
    for (uint32_t b = 0; b <= context->MFM_LastValidBlock && b < context->MFM_BlockCount; ++b) {
        if (b == context->MFM_SpareBlock) continue;
        const MFM_PHYS_BLK& e = context->MFM_PhysBlkTbl[b];
        free += e.free_space;
        // Used means everything not free, dirty bytes included: with 65488 usable and 60000 free,
        // 5488 are used.
        used += u > e.free_space ? u - e.free_space : 0;
        dirty += static_cast<uint64_t>(e.dirty_space) + e.replaced_data_space;
    }
    for (const COMMIT_LINK* c = context->commit_list; c; c = c->next) {
        // A link whose valid is 0 still holds just a reserved slot and is passed over. Each
        // subtraction stops at 0, as the sums are unsigned.
        if (c->valid == 1) dirty -= dirty >= context->MFM_SizeOfFragHeader ? context->MFM_SizeOfFragHeader : dirty;
    }
    if (dirty > used) dirty = used;

    // The standing reservations are not space a caller can use.
    const uint64_t f = mfm_align(context, MFM_FILE_INFO_BYTES) + a;
    const uint64_t c = a;
    // Takes r bytes out of the sums, stopping at 0. With dirty 200, used 1000 and r 80, a missing
    // block gives 120 and 920, while an existing block gives 200 and 920.
    auto reserve = [&](uint16_t block, uint64_t r) {
        if (block == MFM_NO_BLOCK) {
            dirty -= dirty < r ? dirty : r;
            used -= used < r ? used : r;
        } else {
            used -= used < r ? used : r;
            if (dirty > used) dirty = used;
        }
    };
    // The two are also equal when neither reservation has a block; the combined size then takes
    // the MFM_NO_BLOCK path.
    if (context->MFM_ResrvdFileInfoBlock == context->MFM_ResrvdCommitBlock) {
        reserve(context->MFM_ResrvdFileInfoBlock, f + c);
    } else {
        reserve(context->MFM_ResrvdFileInfoBlock, f);
        reserve(context->MFM_ResrvdCommitBlock, c);
    }
    const uint64_t blocks = context->MFM_BlockCount;
    // One block is left out for the spare, matching the loop above.
    const uint64_t total = (blocks - 1) * u;
    const uint64_t volume = total > f + c ? total - f - c : 0;
    // Used is capped first, so that volume - used below cannot wrap; afterwards free and used
    // together fit the volume.
    if (used > volume) used = volume;
    if (volume < free + used) free = volume - used;
    *free_bytes = static_cast<uint32_t>(free > 0xFFFFFFFFu ? 0xFFFFFFFFu : free);
    *dirty_bytes = static_cast<uint32_t>(dirty > 0xFFFFFFFFu ? 0xFFFFFFFFu : dirty);
    *used_bytes = static_cast<uint32_t>(used > 0xFFFFFFFFu ? 0xFFFFFFFFu : used);
    return 0;
}

uint32_t MFM_Reclaim(MFM_CONTEXT* context) {
    assert(context != nullptr);
    if (!mfm_mounted(context)) return FFS_StatusNotMounted;
    FfsLock rcl(&context->reclaim_mutex);
    if (!mfm_mounted(context)) return FFS_StatusNotMounted;
    uint16_t block;
    // With no block selected there is nothing to do, and the call still reports success.
    if (INT_RECL_SelectBlock(context, &block, 1) != 0) return 0;
    uint32_t status;
    // One call handles one block, repeated for as long as the reclaim asks to be run again.
    do {
        status = INT_RECL_ReclaimBlock(context, block, 0);
    } while (status == FFS_StatusReclaimAgain);
    return status;
}

uint32_t MFM_Flush(MFM_CONTEXT* context, uint32_t stream) {
    assert(context != nullptr);
    (void)stream; // every write is on the flash when MFM_Write returns
    return 0;
}

// Returns 0 only for a mounted volume with no stream open for writing; streams without OST_WRITE
// do not count. A null context yields a status here instead of an assertion.
uint32_t MFM_MountCheck(MFM_CONTEXT* context) {
    if (!context) return FFS_StatusBadArgument;
    if (!mfm_mounted(context)) return FFS_StatusNotMounted;
    FfsLock ost(&context->ost_mutex);
    FfsLock dlt(&context->dlt_mutex);
    if (!mfm_mounted(context)) return FFS_StatusNotMounted;
    for (uint32_t i = 0; i < context->max_open_streams; ++i) {
        if (context->MFM_OpenStreamTable[i].mode & OST_WRITE) return FFS_StatusFileOpen;
    }
    return 0;
}
