// Building the links at mount, and the power-loss work-in-progress list it leaves for the reclaim.
#include "flashfs_fixture.h"

namespace {

using tqtest::FlashFsTest;
using tqtest::LinkView;
using tqtest::view;

using tqtest::INFO;
using tqtest::DATA;
using tqtest::FIRST;
using tqtest::NONE;

// Builds one id at a time, so a test can look at the commit and work-in-progress lists right after
// it.
class MountBuild : public FlashFsTest {
  protected:
    void SetUp() override {
        open_volume(0x1000, 8);
        formatted_table();
        ctx->MFM_IsInitializing = 1; // as during a mount: counts only
    }
    // Always builds as a mount, where an edit without its commit is dropped instead of being
    // treated as a write in progress.
    uint32_t build(uint32_t id) {
        FfsLock lock(&ctx->dlt_mutex);
        return INT_DLT_BuildLinks(ctx.get(), entry_of(id), DLT_NO_RECLAIM, 1);
    }
};

// For a floating edit the commit header stays in use after the build, and the link remembers where
// the data and the commit lie.
TEST_F(MountBuild, AFloatingCommitLeavesACommitLink) {
    place(0, 1001, 1, INFO, 48, 0);
    place(0, 1001, 2, FIRST | FRAG_FLOATING, 100, 48);
    // A commit has no data and no file offset; it is matched by id and edit alone.
    place(3, 1001, 2, FRAG_COMMIT | FRAG_FLOATING, 0, NONE);
    ASSERT_EQ(build(1001), 0u);
    ASSERT_NE(ctx->commit_list, nullptr);
    EXPECT_EQ(ctx->commit_list->id, 1001u);
    EXPECT_EQ(ctx->commit_list->edit_num, 2u);
    // The data block and the header block are kept apart, since a reclaim can move either without
    // the other.
    EXPECT_EQ(ctx->commit_list->data_blk_num, 0u);
    EXPECT_EQ(ctx->commit_list->hdr_blk_num, 3u);
    EXPECT_EQ(ctx->commit_list->valid, 1u);
    // Charged to the block of the first fragment, as long as the commit link is valid.
    EXPECT_EQ(blk(0).replaced_data_space, 16u);
    // A plain commit header becomes dirty once the build has used it; a floating one must not.
    EXPECT_EQ(nor(3).dirty_hdr_count, 0u);
}

// ---- Power-loss work-in-progress list ------------------------------------------------------------------

class PowerLossList : public MountBuild {
  protected:
    // A dead edit of file 1001 whose first fragment lies in block 2 and two more in blocks 5 and 6.
    void dead_edit_over_three_blocks() {
        place(0, 1001, 1, INFO, 48, 0);
        // No commit is placed for this edit, so the build drops it but has to keep this first
        // fragment while others of the edit remain in flash.
        place(2, 1001, 2, FIRST, 100, 48);
        place(5, 1001, 2, DATA, 100, 148);
        place(6, 1001, 2, DATA, 100, 248);
        ASSERT_EQ(build(1001), 0u);
        ASSERT_NE(ctx->wip_list, nullptr);
        // The first fragment is not counted, only the two in blocks 5 and 6.
        ASSERT_EQ(ctx->wip_list->valid_count, 2u);
    }
};

// The first fragment may go only after the last further one, so its block stays unchanged until
// the count reaches zero.
TEST_F(PowerLossList, ReclaimingTheFurtherFragmentsReleasesTheFirst) {
    dead_edit_over_three_blocks();
    // Does not yet contain the 100 bytes of the first fragment, which are added when the record
    // goes.
    const uint32_t ibc = entry_of(1001)->invalid_byte_count;
    // The answer 1 lets the reclaim discard the fragment; the count falls from 2 to 1.
    EXPECT_EQ(INT_DLT_PlrWipList_ReclFrag(ctx.get(), 1001, 2, DATA, 5), 1u);
    EXPECT_EQ(ctx->wip_list->valid_count, 1u);
    EXPECT_EQ(nor(2).dirty_hdr_count, 0u);
    EXPECT_EQ(INT_DLT_PlrWipList_ReclFrag(ctx.get(), 1001, 2, DATA, 6), 1u);
    EXPECT_EQ(ctx->wip_list, nullptr);
    EXPECT_EQ(nor(2).dirty_hdr_count, 1u);
    // The 100 bytes of the first fragment, rounded up to one 256-byte unit.
    EXPECT_EQ(nor(2).dirty_data_space, 256u);
    EXPECT_EQ(entry_of(1001)->invalid_byte_count, ibc + 100);
    EXPECT_EQ(INT_DLT_PlrWipList_ReclFrag(ctx.get(), 1001, 2, DATA, 6), 1u); // no record: may go
}

// When the block of the first fragment is reclaimed before the others, the record must outlive the
// data.
TEST_F(PowerLossList, ReclaimingTheFirstFragmentKeepsItsHeaderOnly) {
    dead_edit_over_three_blocks();
    // The answer 0 tells the reclaim to carry the header along. The size becomes 0 because the
    // data is not copied, so a later release has no data left to charge.
    EXPECT_EQ(INT_DLT_PlrWipList_ReclFrag(ctx.get(), 1001, 2, FIRST, 2), 0u);
    EXPECT_EQ(ctx->wip_list->orig_size, 0u);
    EXPECT_EQ(INT_DLT_PlrWipList_ReclFrag(ctx.get(), 1001, 2, DATA, 2), 1u); // same block: no change
    EXPECT_EQ(ctx->wip_list->valid_count, 2u);
    // Has to follow the move, or the later release would be charged to the old block.
    INT_DLT_PlrWipList_UpdateBlk(ctx.get(), 2, 7);
    EXPECT_EQ(ctx->wip_list->blk_num, 7u);
}

TEST_F(PowerLossList, RecordsStayOrderedAndGoWithTheirId) {
    // One link on the stack serves all three records, which works because each record takes its
    // own copy of the values.
    DLT_LINK first{};
    first.orig_size = 10;
    struct Rec {
        uint32_t id, edit;
        uint16_t block;
    };
    // Put in out of order, both by id and by edit within id 1003.
    for (const Rec r : {Rec{1003, 4, 1}, Rec{1003, 2, 2}, Rec{1001, 9, 3}}) {
        first.edit_num = r.edit;
        // The record gets its block by dividing this address by the block size, so 0x2000 gives
        // block 2.
        first.orig_data_addr_ptr = r.block * 0x1000u;
        ASSERT_EQ(plr_wip_list_add_link(ctx.get(), &first, r.id, 1), 0u);
    }
    std::vector<std::pair<uint32_t, uint32_t>> order;
    for (const PLR_WIP_LINK* w = ctx->wip_list; w; w = w->next)
        order.emplace_back(w->id, w->edit_num);
    EXPECT_EQ(order, (std::vector<std::pair<uint32_t, uint32_t>>{{1001, 9}, {1003, 2}, {1003, 4}}));
    // Headers to mark obsolete must exist in the block table's count.
    INT_PBT_AddHeader(ctx.get(), 10, 1, 1, 0);
    INT_PBT_AddHeader(ctx.get(), 10, 2, 1, 0);
    // Removes both records of the id and marks a header dirty in the block of each, leaving the
    // record of 1001 alone.
    INT_DLT_PlrWipList_DeleteId(ctx.get(), 1003);
    ASSERT_NE(ctx->wip_list, nullptr);
    EXPECT_EQ(ctx->wip_list->id, 1001u);
    EXPECT_EQ(ctx->wip_list->next, nullptr);
    EXPECT_EQ(nor(1).dirty_hdr_count, 1u);
    EXPECT_EQ(nor(2).dirty_hdr_count, 1u);
    // A missing link is refused with a status.
    EXPECT_EQ(plr_wip_list_add_link(ctx.get(), nullptr, 1, 1), FFS_StatusBadArgument);
}

} // namespace
