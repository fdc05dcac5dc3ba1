// Block table: free, dirty and header units of a block, the block search, standing reservations.
#include "flashfs_fixture.h"

namespace {

using tqtest::FlashFsTest;

class BlockTable : public FlashFsTest {
  protected:
    // Four blocks of 64 KiB, numbered 0 to 3. Block 3 is the spare, so tests that empty every
    // usable block loop over 0 to 2.
    void SetUp() override {
        open_volume(0x10000, 4);
        formatted_table();
    }
};

TEST_F(BlockTable, AnEmptyBlockAndOneWithOneFragment) {
    // One 256-byte unit at the start of the block is set aside for headers: 65536 - 256 = 65280.
    EXPECT_EQ(blk(0).free_space, 65280u);
    EXPECT_EQ(nor(0).free_hdr_count, 4094u);
    EXPECT_EQ(blk(3).free_space, 0u); // the spare
    EXPECT_EQ(nor(3).free_hdr_count, 0u);

    // A payload of 100 bytes takes a whole 256-byte unit. Together with its own 16-byte slot that
    // costs 1 + 16 = 17 header slots, so the free count drops from 4094 to 4077.
    INT_PBT_AddHeader(ctx.get(), 100, 0, 1, 0);
    EXPECT_EQ(blk(0).used_space, 256u);
    EXPECT_EQ(blk(0).header_count, 1u);
    EXPECT_EQ(blk(0).free_space, 65536u - 256 - 256);
    EXPECT_EQ(nor(0).free_hdr_count, 4077u);

    // The dirty-space update runs with the table mutex held, whereas INT_PBT_AddHeader was called
    // before the lock was taken.
    FfsLock lock(&ctx->pbt_mutex);
    INT_PBT_UpdateDirtySpace(ctx.get(), 100, 0);
    EXPECT_EQ(nor(0).dirty_hdr_count, 1u);
    EXPECT_EQ(nor(0).dirty_data_space, 256u);
    EXPECT_EQ(blk(0).dirty_space, 256u); // the single dirty slot does not count
    EXPECT_EQ(ctx->damaged, 0);
}

// Sixteen dirty slots of 16 bytes add up to 256 bytes but still count as no dirty space. The
// seventeenth brings in the first whole unit.
TEST_F(BlockTable, DirtyHeaderSlotsCountInWholeAlignmentUnits) {
    for (int i = 0; i < 17; ++i)
        INT_PBT_AddHeader(ctx.get(), 0, 1, 1, 0);
    FfsLock lock(&ctx->pbt_mutex);
    for (int i = 0; i < 16; ++i)
        INT_PBT_UpdateDirtySpace(ctx.get(), 0, 1);
    EXPECT_EQ(blk(1).dirty_space, 0u);
    INT_PBT_UpdateDirtySpace(ctx.get(), 0, 1);
    EXPECT_EQ(blk(1).dirty_space, 256u);
}

TEST_F(BlockTable, AnIncompleteHeaderIsOneDirtySlot) {
    // The fourth argument is 0, so the header is incomplete: its slot is used up and is dirty at
    // once, and no payload is booked.
    INT_PBT_AddHeader(ctx.get(), 0, 2, 0, 0);
    EXPECT_EQ(blk(2).header_count, 1u);
    EXPECT_EQ(nor(2).dirty_hdr_count, 1u);
    EXPECT_EQ(blk(2).used_space, 0u);
    INT_PBT_AddHeader(ctx.get(), 48, 2, 1, 1); // reserved: no slot counted, the payload reserved
    EXPECT_EQ(blk(2).header_count, 1u);
    EXPECT_EQ(blk(2).reserved_space, 256u);
    EXPECT_EQ(nor(2).reserved_hdr_count, 1u);
}

TEST_F(BlockTable, SearchForDataAndCommitInOneOrTwoBlocks) {
    // Only block 1 has room for a data fragment (17 units), and no 18th unit for its commit.
    for (uint16_t b = 0; b < 3; ++b)
        nor(b).free_hdr_count = 0;
    // A fragment needs one slot for its header and sixteen slots' worth of room for a 256-byte
    // payload.
    nor(1).free_hdr_count = 17;
    // Starts nonzero so that the 0 expected below must have been written by the search.
    uint32_t free_bytes = 1;
    uint16_t data = 0, commit = 0;
    FfsLock lock(&ctx->pbt_mutex);
    // Without PBT_MODE_SPLIT the fragment and its commit must share a block. Seventeen units hold
    // the data alone, so neither block number is given.
    INT_PBT_GetFreeDataSpace(ctx.get(), &free_bytes, &data, &commit, PBT_MODE_DATA, FRAG_DATA);
    EXPECT_EQ(data, MFM_NO_BLOCK);
    EXPECT_EQ(commit, MFM_NO_BLOCK);
    EXPECT_EQ(free_bytes, 0u);
    INT_PBT_GetFreeDataSpace(ctx.get(), &free_bytes, &data, &commit, PBT_MODE_DATA | PBT_MODE_SPLIT, FRAG_DATA);
    EXPECT_EQ(data, 1u);
    EXPECT_EQ(commit, MFM_NO_BLOCK); // no block has a unit for the commit
    // A search that finds no place for the commit reserves nothing, not even in the block chosen
    // for the data.
    EXPECT_EQ(nor(1).reserved_hdr_count, 0u);

    // A commit has no payload, so a single free slot is enough for it.
    nor(2).free_hdr_count = 1;
    INT_PBT_GetFreeDataSpace(ctx.get(), &free_bytes, &data, &commit, PBT_MODE_DATA | PBT_MODE_SPLIT, FRAG_DATA);
    EXPECT_EQ(data, 1u);
    EXPECT_EQ(commit, 2u);
    EXPECT_EQ(nor(2).reserved_hdr_count, 1u); // the commit slot is reserved there
    // The size reported belongs to the data block, not to the block that takes the commit.
    EXPECT_EQ(free_bytes, blk(1).free_space);
}

TEST_F(BlockTable, ABlockWithRoomForBothTakesTheCommitReservation) {
    uint32_t free_bytes = 0;
    uint16_t data = 0, commit = 0;
    FfsLock lock(&ctx->pbt_mutex);
    // Block 0 has room for both. The commit slot moves from free to reserved at once, 4094 to
    // 4093, so a later search cannot give it away.
    INT_PBT_GetFreeDataSpace(ctx.get(), &free_bytes, &data, &commit, PBT_MODE_FILE_INFO, FRAG_FILE_INFO);
    EXPECT_EQ(data, 0u);
    EXPECT_EQ(commit, 0u);
    EXPECT_EQ(nor(0).reserved_hdr_count, 1u);
    EXPECT_EQ(nor(0).free_hdr_count, 4093u);
    EXPECT_EQ(free_bytes, blk(0).free_space);
    INT_PBT_GetFreeDataSpace(ctx.get(), &free_bytes, &data, &commit, PBT_MODE_NO_COMMIT, FRAG_DATA);
    EXPECT_EQ(data, 0u);
    EXPECT_EQ(commit, MFM_NO_BLOCK);
    for (uint16_t b = 0; b < 3; ++b)
        nor(b).free_hdr_count = 0;
    nor(2).free_hdr_count = 3;
    // The result is a block number. With no free slot anywhere it is 4, the block count, which no
    // real block has.
    EXPECT_EQ(INT_PBT_NOR_GetFreeHdrSpace(ctx.get()), 2u);
    nor(2).free_hdr_count = 0;
    EXPECT_EQ(INT_PBT_NOR_GetFreeHdrSpace(ctx.get()), 4u);
}

TEST_F(BlockTable, StandingReservationsGoBelowTheSpareAndAreHandedOver) {
    EXPECT_EQ(INT_PBT_GetReservedFileInfo(ctx.get()), 4u); // none yet: N
    EXPECT_EQ(INT_PBT_GetReservedCommit(ctx.get()), 4u);
    // The file info takes a slot and a 256-byte payload unit, the commit just a slot. That makes
    // two reserved slots but one reserved unit, both in block 2, the highest below the spare.
    INT_PBT_SetResrvdFileInfoCommitBlock(ctx.get());
    EXPECT_EQ(ctx->MFM_ResrvdFileInfoBlock, 2u);
    EXPECT_EQ(ctx->MFM_ResrvdCommitBlock, 2u);
    EXPECT_EQ(blk(2).reserved_space, 256u);
    EXPECT_EQ(nor(2).reserved_hdr_count, 2u);
    EXPECT_EQ(blk(2).free_space, 65536u - 256 - 256);

    FfsLock lock(&ctx->pbt_mutex);
    // Taking the reservation clears it in the context and gives back its payload unit and its
    // slot. The caller now owns block 2's space, and a second call finds nothing and returns 4.
    EXPECT_EQ(INT_PBT_GetReservedFileInfo(ctx.get()), 2u);
    EXPECT_EQ(ctx->MFM_ResrvdFileInfoBlock, MFM_NO_BLOCK);
    EXPECT_EQ(blk(2).reserved_space, 0u);
    EXPECT_EQ(nor(2).reserved_hdr_count, 1u);
    EXPECT_EQ(INT_PBT_GetReservedCommit(ctx.get()), 2u);
    EXPECT_EQ(nor(2).reserved_hdr_count, 1u); // the slot stays counted until a header fills it
    EXPECT_EQ(INT_PBT_GetReservedFileInfo(ctx.get()), 4u);
    EXPECT_EQ(ctx->damaged, 0);
}

TEST_F(BlockTable, ReservationsSplitWhenNoBlockHoldsBoth) {
    for (uint16_t b = 0; b < 3; ++b)
        nor(b).free_hdr_count = 0;
    // Block 0 can hold a file info, 1 + 16 units, but no commit beside it. Block 1 has the single
    // slot a commit needs.
    nor(0).free_hdr_count = 17;
    nor(1).free_hdr_count = 1;
    INT_PBT_SetResrvdFileInfoCommitBlock(ctx.get());
    EXPECT_EQ(ctx->MFM_ResrvdFileInfoBlock, 0u);
    EXPECT_EQ(ctx->MFM_ResrvdCommitBlock, 1u);
    // Once one block can take both, both move there.
    INT_PBT_SetFreeSpace(ctx.get(), 2, 1);
    // Placing the pair again also gives back the earlier reservations, so the counts of blocks 0
    // and 1 return to zero.
    INT_PBT_SetResrvdFileInfoCommitBlock(ctx.get());
    EXPECT_EQ(ctx->MFM_ResrvdFileInfoBlock, 2u);
    EXPECT_EQ(ctx->MFM_ResrvdCommitBlock, 2u);
    EXPECT_EQ(blk(0).reserved_space, 0u);
    EXPECT_EQ(nor(0).reserved_hdr_count, 0u);
    EXPECT_EQ(nor(1).reserved_hdr_count, 0u);
    EXPECT_EQ(ctx->damaged, 0);
}

TEST_F(BlockTable, ABlockWhoseHeadersReachItsPayloadsHasNoUnitLeft) {
    // Payloads leave 65536 - 65280 = 256 bytes at the start of the block. Headers begin at offset
    // 16, so 240 / 16 = 15 of them fill that space exactly.
    blk(1).used_space = 0x10000 - 256;
    blk(1).header_count = 15; // slots 16..255 and the payload from 256 on: no erased slot left
    INT_PBT_SetFreeSpace(ctx.get(), 1, 1);
    EXPECT_EQ(nor(1).free_hdr_count, 0u); // not a count wrapped below zero
    EXPECT_EQ(blk(1).free_space, 0u);
}

TEST_F(BlockTable, ASealedOrBadBlockOffersNoSpace) {
    // Setting the flag changes no count by itself. The free figures become zero when
    // INT_PBT_SetFreeSpace works them out again.
    blk(1).sealed = 1;
    INT_PBT_SetFreeSpace(ctx.get(), 1, 1);
    EXPECT_EQ(blk(1).free_space, 0u);
    EXPECT_EQ(nor(1).free_hdr_count, 0u);
    INT_PBT_UpdateBadBlock(ctx.get(), 0);
    EXPECT_EQ(blk(0).bad_block, 1u);
    INT_PBT_SetFreeSpace(ctx.get(), 0, 1);
    EXPECT_EQ(nor(0).free_hdr_count, 0u);
}

TEST_F(BlockTable, AccountingThatFlashContentCannotReachMarksTheVolumeDamaged) {
    struct Case {
        const char* what;
        void (*apply)(MFM_CONTEXT*);
    };
    // Each case goes just beyond a limit: block 4 of 0 to 3, one byte more than 64 KiB, a dirty
    // slot in block 2 which has no headers, and 16 bytes taken from a block with nothing replaced.
    const Case cases[] = {
        {"block beyond the volume", [](MFM_CONTEXT* c) { INT_PBT_AddHeader(c, 0, 4, 1, 0); }},
        {"payload larger than a block", [](MFM_CONTEXT* c) { INT_PBT_AddHeader(c, 0x10001, 0, 1, 0); }},
        {"more dirty slots than headers", [](MFM_CONTEXT* c) { INT_PBT_UpdateDirtySpace(c, 0, 2); }},
        {"replaced space below zero", [](MFM_CONTEXT* c) { pbt_sub_replaced(c, 1, 16); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The volume is shared by all cases, so a flag left set by one would let the next pass
        // without doing anything.
        ctx->damaged = 0;
        c.apply(ctx.get());
        EXPECT_EQ(ctx->damaged, 1);
    }
}

} // namespace
