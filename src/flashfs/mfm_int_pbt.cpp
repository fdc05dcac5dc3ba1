// Block table: per-block space accounting in 16-byte units on NOR, block search, standing reservations.
#include <cstring>

#include "flashfs/mfm_int.h"
#include "flashfs/os_api.h"

namespace {

uint32_t header_size(const MFM_CONTEXT* context) {
    return context->MFM_SizeOfFragHeader;
}

// Units of one file-information fragment: its aligned payload and its header slot.
uint32_t file_info_units(const MFM_CONTEXT* context) {
    // Counted in header-sized units: an aligned payload of 64 bytes with 16-byte headers would
    // take 4 + 1 = 5.
    return mfm_align(context, MFM_FILE_INFO_BYTES) / header_size(context) + 1;
}

// Obsolete headers and payload stay included in header_count and used_space, so neither may exceed
// its total. A breach marks the volume damaged and leaves the counters as they are.
void check_block(MFM_CONTEXT* context, uint16_t block) {
    if (block == context->MFM_SpareBlock) return;
    const MFM_PHYS_BLK& e = context->MFM_PhysBlkTbl[block];
    const MFM_NOR_PHYS_BLK& n = context->MFM_NOR_PhysBlkTbl[block];
    if (n.dirty_hdr_count > e.header_count || n.dirty_data_space > e.used_space)
        mfm_mark_damaged(context, "more obsolete space than a block holds");
}

// Clamps at 0 after marking the damage, since an unsigned wrap would turn a small accounting error
// into a huge amount.
void sub_or_damage(MFM_CONTEXT* context, uint32_t& field, uint32_t amount, const char* what) {
    if (field < amount) {
        mfm_mark_damaged(context, what);
        field = 0;
    } else {
        field -= amount;
    }
}

void sub_or_damage16(MFM_CONTEXT* context, uint16_t& field, uint16_t amount, const char* what) {
    if (field < amount) {
        mfm_mark_damaged(context, what);
        field = 0;
    } else {
        field = static_cast<uint16_t>(field - amount);
    }
}

// Refreshes the derived free and dirty figures from the counters. The 1 keeps a header slot out of
// free_space, so a payload of that size still has room for its header. Takes no lock itself.
void recompute(MFM_CONTEXT* context, uint16_t block) {
    INT_PBT_SetFreeSpace(context, block, 1);
    INT_PBT_NOR_SetDirtySpace(context, block);
}

// Books payload and header slot together; release_file_info must undo both. Neither refreshes the
// free figures, which is left to the caller.
void reserve_file_info(MFM_CONTEXT* context, uint16_t block) {
    context->MFM_PhysBlkTbl[block].reserved_space += mfm_align(context, MFM_FILE_INFO_BYTES);
    context->MFM_NOR_PhysBlkTbl[block].reserved_hdr_count++;
}

void release_file_info(MFM_CONTEXT* context, uint16_t block) {
    sub_or_damage(context, context->MFM_PhysBlkTbl[block].reserved_space, mfm_align(context, MFM_FILE_INFO_BYTES),
                  "a file-information reservation released twice");
    sub_or_damage16(context, context->MFM_NOR_PhysBlkTbl[block].reserved_hdr_count, 1,
                    "a header reservation released twice");
}

} // namespace

// A bad number marks the volume damaged, so callers with an optional block compare it with
// MFM_NO_BLOCK before asking.
bool pbt_block_valid(MFM_CONTEXT* context, uint16_t block) {
    if (!context->MFM_PhysBlkTbl || !context->MFM_NOR_PhysBlkTbl || block >= context->MFM_BlockCount) {
        mfm_mark_damaged(context, "block number outside the volume");
        return false;
    }
    return true;
}

void pbt_add_replaced(MFM_CONTEXT* context, uint16_t block, uint32_t bytes) {
    if (pbt_block_valid(context, block)) context->MFM_PhysBlkTbl[block].replaced_data_space += bytes;
}

void pbt_sub_replaced(MFM_CONTEXT* context, uint16_t block, uint32_t bytes) {
    if (pbt_block_valid(context, block))
        sub_or_damage(context, context->MFM_PhysBlkTbl[block].replaced_data_space, bytes, "replaced space below zero");
}

// A block that lost nothing is merely flagged as shrunk.
void pbt_add_shrunk_or_dirty(MFM_CONTEXT* context, uint16_t block, uint32_t freed) {
    if (!pbt_block_valid(context, block)) return;
    if (freed == 0) {
        context->MFM_PhysBlkTbl[block].shrunk = 1;
    } else {
        context->MFM_PhysBlkTbl[block].dirty_space += freed;
        // Both fields are raised because INT_PBT_NOR_SetDirtySpace rebuilds dirty_space from
        // dirty_data_space; bytes added to the first alone would vanish at the next refresh.
        context->MFM_NOR_PhysBlkTbl[block].dirty_data_space += freed;
        check_block(context, block);
    }
}

uint32_t INT_PBT_Init(MFM_CONTEXT* context) {
    if (context->state_flags & MFM_STATE_MOUNT_DONE) return 0;
    FfsLock lock(&context->pbt_mutex);
    context->MFM_ResrvdFileInfoBlock = MFM_NO_BLOCK;
    context->MFM_ResrvdCommitBlock = MFM_NO_BLOCK;
    // Releases the tables of an earlier call before new ones replace them.
    INT_PBT_Clear(context);
    const uint32_t n = context->MFM_BlockCount;
    // Zeroed memory means that the counters start from 0.
    context->MFM_PhysBlkTbl = static_cast<MFM_PHYS_BLK*>(ffs_alloc_zeroed(n * sizeof(MFM_PHYS_BLK)));
    context->MFM_NOR_PhysBlkTbl = static_cast<MFM_NOR_PHYS_BLK*>(ffs_alloc_zeroed(n * sizeof(MFM_NOR_PHYS_BLK)));
    if (!context->MFM_PhysBlkTbl || !context->MFM_NOR_PhysBlkTbl) {
        // The two tables exist together or not at all, so one failed allocation gives up the
        // other.
        INT_PBT_Clear(context);
        return FFS_StatusNoMemory;
    }
    // Not known yet; INT_PBT_SetLastValidBlock sets it.
    context->MFM_LastValidBlock = MFM_NO_BLOCK;
    return 0;
}

// The null pointers are what pbt_block_valid tests, so they must follow the frees. Takes no lock
// itself.
void INT_PBT_Clear(MFM_CONTEXT* context) {
    ffs_free(context->MFM_PhysBlkTbl);
    ffs_free(context->MFM_NOR_PhysBlkTbl);
    context->MFM_PhysBlkTbl = nullptr;
    context->MFM_NOR_PhysBlkTbl = nullptr;
}

uint32_t INT_PBT_SetLastValidBlock(MFM_CONTEXT* context) {
    FfsLock lock(&context->pbt_mutex);
    // With no blocks, the count minus one would wrap to 0xFFFF.
    if (context->MFM_BlockCount == 0) return FFS_StatusBadBlockTable;
    context->MFM_LastValidBlock = static_cast<uint16_t>(context->MFM_BlockCount - 1);
    return 0;
}

// While MFM_IsInitializing is set, INT_PBT_AddHeader and INT_PBT_UpdateDirtySpace just count. This
// derives the free and dirty figures of the blocks in one pass.
void INT_PBT_CalcAllBlocks(MFM_CONTEXT* context) {
    FfsLock lock(&context->pbt_mutex);
    if (!context->MFM_PhysBlkTbl) return;
    for (uint16_t b = 0; b < context->MFM_BlockCount; ++b) {
        if (b == context->MFM_SpareBlock || context->MFM_PhysBlkTbl[b].bad_block) continue;
        recompute(context, b);
    }
}

// Books one fragment. A reserved one goes to the reserved counters and leaves header_count alone,
// a complete one adds its aligned payload to used_space, and an incomplete one takes a header slot
// that is obsolete from the start.
void INT_PBT_AddHeader(MFM_CONTEXT* context, uint32_t size, uint16_t block, uint8_t complete, uint8_t reserved) {
    FfsLock lock(&context->pbt_mutex);
    if (!pbt_block_valid(context, block)) return;
    MFM_PHYS_BLK& e = context->MFM_PhysBlkTbl[block];
    MFM_NOR_PHYS_BLK& n = context->MFM_NOR_PhysBlkTbl[block];
    if (!reserved) {
        if (e.header_count == 0xFFFF) {
            mfm_mark_damaged(context, "more headers than a block holds");
            return;
        }
        // Must come before the incomplete case below: check_block compares obsolete headers with
        // this count and would otherwise report damage for the first one.
        e.header_count++;
    }
    if (!complete) {
        INT_PBT_UpdateDirtySpace(context, 0, block);
    } else if (size > context->MFM_BlockSize) {
        mfm_mark_damaged(context, "a fragment larger than its block");
        return;
    } else if (reserved) {
        e.reserved_space += mfm_align(context, size);
        n.reserved_hdr_count++;
    } else {
        e.used_space += mfm_align(context, size);
    }
    if (e.used_space > context->MFM_BlockSize || e.reserved_space > context->MFM_BlockSize)
        mfm_mark_damaged(context, "more payload than a block holds");
    if (!context->MFM_IsInitializing) INT_PBT_SetFreeSpace(context, block, 1);
}

// Makes one header and its aligned payload obsolete. The used counters keep them, so free space
// does not grow here. Takes no lock itself.
void INT_PBT_UpdateDirtySpace(MFM_CONTEXT* context, uint32_t size, uint16_t block) {
    if (!pbt_block_valid(context, block)) return;
    MFM_NOR_PHYS_BLK& n = context->MFM_NOR_PhysBlkTbl[block];
    if (n.dirty_hdr_count == 0xFFFF) {
        mfm_mark_damaged(context, "more obsolete headers than a block holds");
        return;
    }
    n.dirty_hdr_count++;
    n.dirty_data_space += mfm_align(context, size);
    check_block(context, block);
    if (!context->MFM_IsInitializing) INT_PBT_NOR_SetDirtySpace(context, block);
}

// A floating commit counts its header as replaced space, which pbt_sub_replaced can take back; any
// other kind is obsolete at once, with no payload.
void INT_PBT_UpdateCommitSpace(MFM_CONTEXT* context, uint16_t block, uint8_t type) {
    FfsLock lock(&context->pbt_mutex);
    if (type & FRAG_FLOATING)
        pbt_add_replaced(context, block, header_size(context));
    else
        INT_PBT_UpdateDirtySpace(context, 0, block);
}

void INT_PBT_UpdateBadBlock(MFM_CONTEXT* context, uint16_t block) {
    FfsLock lock(&context->pbt_mutex);
    if (!pbt_block_valid(context, block)) return;
    MFM_PHYS_BLK& e = context->MFM_PhysBlkTbl[block];
    e.free_space = e.dirty_space = e.used_space = 0;
    // The flag makes INT_PBT_SetFreeSpace keep the block at zero free space from now on.
    e.bad_block = 1;
}

// Derives two figures: free_space in bytes, with the extra headers set aside, and free_hdr_count
// in header-sized units, without setting them aside.
void INT_PBT_SetFreeSpace(MFM_CONTEXT* context, uint16_t block, uint16_t extra_headers) {
    if (!pbt_block_valid(context, block)) return;
    MFM_PHYS_BLK& e = context->MFM_PhysBlkTbl[block];
    MFM_NOR_PHYS_BLK& n = context->MFM_NOR_PhysBlkTbl[block];
    if (e.bad_block || e.sealed) {
        e.free_space = 0;
        n.free_hdr_count = 0;
        return;
    }
    // With a block of 65536 bytes, headers and alignment of 16, 1024 bytes used, 3 headers and 1
    // extra, 6 slots take 96 bytes and free_space is 64416. Without the extra slot, 4032 units
    // less 5 leave free_hdr_count at 4027.
    const uint64_t b = context->MFM_BlockSize;
    const uint64_t h = header_size(context);
    // Done in 64 bits so that the sum of two 32-bit counters cannot wrap.
    const uint64_t used = static_cast<uint64_t>(e.used_space) + e.reserved_space;
    // The block header, the slots in use and spoken for, the extra ones asked for, and the erased
    // slot that ends the header scan.
    uint64_t slots = 1 + static_cast<uint64_t>(e.header_count) + n.reserved_hdr_count + extra_headers + 1;
    const uint64_t a = context->MFM_Alignment;
    // The header area is rounded up to whole alignment units before it is added to the payload.
    const uint64_t total = used + (slots * h + a - 1) / a * a;
    e.free_space = b > total ? static_cast<uint32_t>(b - total) : 0;
    // The extra slots are still free, so the unit count must include them.
    slots -= extra_headers;
    const uint64_t units = used >= b ? 0 : (b - used) / h;
    // A block whose headers already reach its payloads has no unit left, not a wrapped count.
    n.free_hdr_count = static_cast<uint16_t>(units > slots ? units - slots : 0);
}

void INT_PBT_NOR_SetDirtySpace(MFM_CONTEXT* context, uint16_t block) {
    if (!pbt_block_valid(context, block)) return;
    const MFM_NOR_PHYS_BLK& n = context->MFM_NOR_PhysBlkTbl[block];
    // Dirty slots count in whole alignment units, and the first one not at all.
    const uint32_t d = n.dirty_hdr_count ? n.dirty_hdr_count - 1u : 0u;
    // With 16-byte headers, 64-byte alignment and a shift of 6, 6 dirty headers count as 5, or 80
    // bytes, which gives one unit of 64.
    const uint32_t units = (d * header_size(context)) >> context->alignment_shift;
    context->MFM_PhysBlkTbl[block].dirty_space = n.dirty_data_space + units * context->MFM_Alignment;
}

// Searches upwards for a block for data and, except in PBT_MODE_NO_COMMIT, for a commit slot,
// which it reserves. A part without a block comes back as MFM_NO_BLOCK. Takes no lock itself.
void INT_PBT_GetFreeDataSpace(MFM_CONTEXT* context, uint32_t* free_bytes, uint16_t* data_block, uint16_t* commit_block,
                              uint8_t mode, uint8_t type) {
    (void)type; // only the NAND search distinguishes fragment types
    uint16_t data = MFM_NO_BLOCK, commit = MFM_NO_BLOCK;
    const uint32_t need =
        (mode & PBT_MODE_FILE_INFO) ? mfm_align(context, MFM_FILE_INFO_BYTES) : context->MFM_Alignment;
    const uint16_t last = context->MFM_LastValidBlock;
    if (context->MFM_PhysBlkTbl && last < context->MFM_BlockCount) {
        if (mode == PBT_MODE_NO_COMMIT) {
            for (uint32_t b = 0; b <= last; ++b) {
                if (context->MFM_PhysBlkTbl[b].free_space >= need) {
                    data = static_cast<uint16_t>(b);
                    break;
                }
            }
        } else {
            // Payload plus its own header. With alignment and headers of 16 bytes that is 1 + 1 =
            // 2 units, and the test below asks for a third for the commit.
            const uint32_t data_units = need / header_size(context) + 1;
            bool both = false;
            for (uint32_t b = 0; b <= last; ++b) {
                const uint32_t units = context->MFM_NOR_PhysBlkTbl[b].free_hdr_count;
                if (units >= data_units + 1) {
                    data = commit = static_cast<uint16_t>(b);
                    // Reserved at once, so that data written in between cannot use up the slot for
                    // its commit.
                    context->MFM_NOR_PhysBlkTbl[b].reserved_hdr_count++;
                    recompute(context, data);
                    both = true;
                    break;
                }
                // Remembers the first fitting blocks as a fallback while the scan goes on; a later
                // block with room for both replaces them.
                if (mode & PBT_MODE_SPLIT) {
                    if (data == MFM_NO_BLOCK && units >= data_units)
                        data = static_cast<uint16_t>(b);
                    else if (commit == MFM_NO_BLOCK && units >= 1)
                        commit = static_cast<uint16_t>(b);
                }
            }
            // The commit slot is reserved when both parts have found a block.
            if (!both && data != MFM_NO_BLOCK && commit != MFM_NO_BLOCK) {
                context->MFM_NOR_PhysBlkTbl[commit].reserved_hdr_count++;
                recompute(context, commit);
            }
        }
    }
    // Read after the refresh, so the figure already allows for the commit slot just reserved.
    if (free_bytes) *free_bytes = data != MFM_NO_BLOCK ? context->MFM_PhysBlkTbl[data].free_space : 0;
    if (data_block) *data_block = data;
    if (commit_block) *commit_block = commit;
}

// The result is one past MFM_LastValidBlock when no block has a free unit, so callers must compare
// it with that before using it.
uint16_t INT_PBT_NOR_GetFreeHdrSpace(MFM_CONTEXT* context) {
    const uint32_t last = context->MFM_LastValidBlock;
    for (uint32_t b = 0; b <= last && b < context->MFM_BlockCount; ++b) {
        if (context->MFM_NOR_PhysBlkTbl[b].free_hdr_count != 0) return static_cast<uint16_t>(b);
    }
    return static_cast<uint16_t>(last + 1);
}

// Keeps one file-information fragment and one commit slot spoken for. The scan runs downwards,
// opposite to INT_PBT_GetFreeDataSpace, and prefers a single block that holds both.
void INT_PBT_SetResrvdFileInfoCommitBlock(MFM_CONTEXT* context) {
    FfsLock lock(&context->pbt_mutex);
    if (!context->MFM_PhysBlkTbl || context->MFM_LastValidBlock >= context->MFM_BlockCount) return;
    const uint32_t fi_units = file_info_units(context);
    uint16_t fi = context->MFM_ResrvdFileInfoBlock;
    uint16_t commit = context->MFM_ResrvdCommitBlock;
    uint16_t new_fi = MFM_NO_BLOCK, new_commit = MFM_NO_BLOCK;

    // A signed 32-bit counter, so that the loop can pass below block 0 and end.
    for (int32_t b = context->MFM_LastValidBlock; b >= 0; --b) {
        const uint16_t block = static_cast<uint16_t>(b);
        // This figure already leaves out the standing reservations, so a block that passes has
        // fresh room for a full set.
        const uint32_t units = context->MFM_NOR_PhysBlkTbl[block].free_hdr_count;
        if (units >= fi_units + 1) {
            // One block takes both: the current reservations move here.
            if (fi != MFM_NO_BLOCK && pbt_block_valid(context, fi)) {
                // The old reservation is given up before the new one is booked, or its space would
                // stay counted for good.
                release_file_info(context, fi);
                recompute(context, fi);
            }
            if (commit != MFM_NO_BLOCK && pbt_block_valid(context, commit)) {
                sub_or_damage16(context, context->MFM_NOR_PhysBlkTbl[commit].reserved_hdr_count, 1,
                                "a header reservation released twice");
                recompute(context, commit);
            }
            // Forgotten here so that the code after the loop sets both anew.
            fi = commit = MFM_NO_BLOCK;
            new_fi = new_commit = block;
            break;
        }
        // Looks for whichever reservation is missing; existing ones stay put. Nothing is booked
        // yet, so a block lower down that takes both can still replace these choices without any
        // undoing.
        if (fi == MFM_NO_BLOCK && new_fi == MFM_NO_BLOCK && units >= fi_units)
            new_fi = block;
        else if (commit == MFM_NO_BLOCK && new_commit == MFM_NO_BLOCK && units >= 1)
            new_commit = block;
    }
    if (new_fi != MFM_NO_BLOCK) {
        reserve_file_info(context, new_fi);
        fi = new_fi;
    }
    if (new_commit != MFM_NO_BLOCK) {
        context->MFM_NOR_PhysBlkTbl[new_commit].reserved_hdr_count++;
        commit = new_commit;
    }
    // Refreshed once both bookings are done; when one block holds the two, a single pass covers
    // them.
    if (new_fi != MFM_NO_BLOCK) recompute(context, new_fi);
    if (new_commit != MFM_NO_BLOCK && new_commit != new_fi) recompute(context, new_commit);
    context->MFM_ResrvdFileInfoBlock = fi;
    context->MFM_ResrvdCommitBlock = commit;
}

// Hands the block over and releases its reservation, so the caller can write there.
// MFM_BlockCount, which is no valid block number, means that there was none. The free figures are
// not refreshed here.
uint16_t INT_PBT_GetReservedFileInfo(MFM_CONTEXT* context) {
    const uint16_t block = context->MFM_ResrvdFileInfoBlock;
    if (block == MFM_NO_BLOCK || !pbt_block_valid(context, block)) return context->MFM_BlockCount;
    // Cleared so that the same reservation is not handed out twice.
    context->MFM_ResrvdFileInfoBlock = MFM_NO_BLOCK;
    release_file_info(context, block);
    return block;
}

// Unlike the file-information case, reserved_hdr_count stays raised here, as it does for the
// commit slot from INT_PBT_GetFreeDataSpace.
uint16_t INT_PBT_GetReservedCommit(MFM_CONTEXT* context) {
    const uint16_t block = context->MFM_ResrvdCommitBlock;
    if (block == MFM_NO_BLOCK || !pbt_block_valid(context, block)) return context->MFM_BlockCount;
    context->MFM_ResrvdCommitBlock = MFM_NO_BLOCK;
    return block;
}
