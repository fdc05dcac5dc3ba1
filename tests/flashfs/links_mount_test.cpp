// Building the links at mount, and the power-loss work-in-progress list it leaves for the reclaim.
#include "flashfs_fixture.h"

namespace {

using tqtest::FlashFsTest;
using tqtest::LinkView;
using tqtest::view;

// The test types pair a fragment kind with its commit state. INFO and DATA carry FRAG_NO_COMMIT
// and so count as soon as they are found.
constexpr uint8_t INFO = FRAG_FILE_INFO | FRAG_NO_COMMIT;
constexpr uint8_t DATA = FRAG_DATA | FRAG_NO_COMMIT;
// The first fragment of an edit that is hidden until a commit header with the same id and edit
// number turns up. Further fragments of such an edit are placed as plain DATA, so the need for a
// commit can be read from this first fragment alone.
constexpr uint8_t FIRST = FRAG_DATA | FRAG_NEEDS_COMMIT;
// Stands in for the offset of commits and deletes, and for the edit number of a delete, where it
// is the largest 32-bit value and so lies above the small edit numbers used here.
constexpr uint32_t NONE = 0xFFFFFFFFu;

class MountBuild : public FlashFsTest {
  protected:
    void SetUp() override {
        // Eight blocks, numbered 0 to 7. Block numbers in the tests must stay inside this range;
        // the highest is 7, the target of a moved record.
        open_volume(0x1000, 8);
        formatted_table();
        ctx->MFM_IsInitializing = 1; // as during a mount: counts only
    }
    // Looks up the entry and builds its links under one hold of dlt_mutex. A build that answers
    // FFS_StatusNotFound may have removed the entry, so the tests look it up again afterwards
    // instead of keeping an older pointer.
    uint32_t build(uint32_t id) {
        FfsLock lock(&ctx->dlt_mutex);
        return INT_DLT_BuildLinks(ctx.get(), entry_of(id), DLT_NO_RECLAIM, 1);
    }
    // The e1/e2 file: information of edit 1, then edit 2 in two fragments.
    void e1_e2_file(uint16_t second_block) {
        // The three pieces join without a gap: bytes 0 to 47, 48 to 147 and 148 to 197. The file
        // is therefore 198 bytes long with edit 2 and 48 without it.
        place(0, 1001, 1, INFO, 48, 0);
        place(0, 1001, 2, FIRST, 100, 48);
        place(second_block, 1001, 2, DATA, 50, 148);
    }
};

TEST_F(MountBuild, AnEditWithoutItsCommitIsDroppedWithAllItsFragments) {
    e1_e2_file(0);
    ASSERT_EQ(build(1001), 0u);
    DLT_ENTRY* e = entry_of(1001);
    EXPECT_EQ(view(e->head_link), (std::vector<LinkView>{{0, 48, 48, 1, 0, INFO}}));
    EXPECT_EQ(e->total_size, 48u);
    EXPECT_EQ(e->end_link, e->head_link);
    EXPECT_EQ(nor(0).dirty_hdr_count, 2u); // both data fragments released
    // Two fragments at 256 bytes each: a small fragment takes 256 bytes of data space here,
    // whether it holds 100 bytes or 50.
    EXPECT_EQ(nor(0).dirty_data_space, 512u);
    // The dead edit lies in a single block, so no record is needed. The next test moves one
    // fragment to block 1 and gets one.
    EXPECT_EQ(ctx->wip_list, nullptr);
}

// The fragment in block 1 is marked FRAG_NO_COMMIT like any valid data. If the first fragment were
// erased before it, nothing on flash would tell a later mount that edit 2 was never committed. So
// the first fragment is held back by a record while the further one is released at once.
TEST_F(MountBuild, ADeadEditSpanningBlocksKeepsItsFirstFragmentUnderARecord) {
    e1_e2_file(1);
    ASSERT_EQ(build(1001), 0u);
    EXPECT_EQ(entry_of(1001)->total_size, 48u);
    ASSERT_NE(ctx->wip_list, nullptr);
    const PLR_WIP_LINK& r = *ctx->wip_list;
    EXPECT_EQ(r.id, 1001u);
    EXPECT_EQ(r.edit_num, 2u);
    EXPECT_EQ(r.orig_size, 100u);
    EXPECT_EQ(r.blk_num, 0u);
    // Counts the further fragments in other blocks, here the one in block 1, and not the first
    // fragment itself.
    EXPECT_EQ(r.valid_count, 1u);
    EXPECT_EQ(r.next, nullptr);
    EXPECT_EQ(nor(0).dirty_hdr_count, 0u); // the first fragment's space stays in use
    EXPECT_EQ(nor(1).dirty_hdr_count, 1u);
}

TEST_F(MountBuild, TheCommitMakesTheEditVisible) {
    e1_e2_file(1);
    place(2, 1001, 2, FRAG_COMMIT, 0, NONE);
    ASSERT_EQ(build(1001), 0u);
    DLT_ENTRY* e = entry_of(1001);
    EXPECT_EQ(e->total_size, 198u);
    // The commit shows in the link of the first fragment, which gains FRAG_NO_COMMIT while
    // FRAG_NEEDS_COMMIT stays set. The other two links keep the types they were placed with.
    EXPECT_EQ(view(e->head_link),
              (std::vector<LinkView>{
                  {0, 48, 48, 1, 0, INFO}, {48, 100, 100, 2, 0, FIRST | FRAG_NO_COMMIT}, {148, 50, 50, 2, 0, DATA}}));
    EXPECT_EQ(nor(2).dirty_hdr_count, 1u); // a commit in its own right is obsolete at once
    EXPECT_EQ(ctx->commit_list, nullptr);
}

// With FRAG_FLOATING on both sides the commit header is not obsolete after the build, unlike the
// plain commit in the test above. The commit link ties the block of the data (0) to the block of
// the commit header (3), whose header therefore stays in use.
TEST_F(MountBuild, AFloatingCommitLeavesACommitLink) {
    place(0, 1001, 1, INFO, 48, 0);
    place(0, 1001, 2, FIRST | FRAG_FLOATING, 100, 48);
    place(3, 1001, 2, FRAG_COMMIT | FRAG_FLOATING, 0, NONE);
    ASSERT_EQ(build(1001), 0u);
    ASSERT_NE(ctx->commit_list, nullptr);
    EXPECT_EQ(ctx->commit_list->id, 1001u);
    EXPECT_EQ(ctx->commit_list->edit_num, 2u);
    EXPECT_EQ(ctx->commit_list->data_blk_num, 0u);
    EXPECT_EQ(ctx->commit_list->hdr_blk_num, 3u);
    EXPECT_EQ(ctx->commit_list->valid, 1u);
    EXPECT_EQ(blk(0).replaced_data_space, 16u);
    EXPECT_EQ(nor(3).dirty_hdr_count, 0u);
}

// No fragment of edit 9 exists, so its commit has nothing to make visible. The header is released
// and the file keeps the 48 bytes of edit 1.
TEST_F(MountBuild, ACommitWithoutItsEditIsAnOrphan) {
    place(0, 1001, 1, INFO, 48, 0);
    place(4, 1001, 9, FRAG_COMMIT, 0, NONE);
    ASSERT_EQ(build(1001), 0u);
    EXPECT_EQ(entry_of(1001)->total_size, 48u);
    EXPECT_EQ(nor(4).dirty_hdr_count, 1u);
}

TEST_F(MountBuild, AParameterResetDropsOlderEdits) {
    place(0, 5, 3, DATA, 20, 0);
    place(0, 5, 5, DATA, 20, 0);
    place(1, 5, 4, FRAG_RESET, 0, 0);
    // Taken before the placement, so that the check below sees the effect of edit 2 alone.
    const uint32_t dirty_before = nor(2).dirty_data_space;
    place(2, 5, 2, DATA, 30, 0); // older than the reset: released as it is found
    DLT_ENTRY* e = entry_of(5);
    EXPECT_EQ(nor(2).dirty_data_space, dirty_before + 256);
    // 20 bytes of edit 3 and 30 of edit 2, both older than reset 4. The sum is complete before the
    // build, so the reset released edit 3 when it was placed. Edit 5 is newer and is not counted.
    EXPECT_EQ(e->invalid_byte_count, 50u);
    ASSERT_EQ(build(5), 0u);
    EXPECT_EQ(view(e->head_link), (std::vector<LinkView>{{0, 20, 20, 5, 0, DATA}}));
    EXPECT_EQ(e->total_size, 20u);
    ASSERT_NE(e->trunc_link, nullptr); // kept: older bytes of the id are still on flash
    EXPECT_EQ(frag_kind(e->trunc_link->link_type), FRAG_RESET);
}

// With the delete known first, the later fragments are released as they are found. The build
// answers FFS_StatusNotFound although the entry still exists, so that status alone does not mean
// that the entry is gone. Losing the delete while an information fragment remains would let a
// later mount bring the file back.
TEST_F(MountBuild, ADeleteScannedFirstReleasesEverythingOfTheFile) {
    place(0, 1001, NONE, FRAG_DELETE, 0, NONE);
    place(1, 1001, 1, INFO, 48, 0);
    place(1, 1001, 2, DATA, 100, 48);
    EXPECT_EQ(build(1001), FFS_StatusNotFound);
    DLT_ENTRY* e = entry_of(1001);
    ASSERT_NE(e, nullptr); // the delete stays while the information fragment is on flash
    EXPECT_EQ(frag_kind(e->head_link->link_type), FRAG_DELETE);
    EXPECT_EQ(e->head_link->next_link_ptr, nullptr);
    EXPECT_EQ(e->file_info_cnt, 1u);
    EXPECT_EQ(nor(1).dirty_hdr_count, 2u);
    EXPECT_EQ(nor(1).dirty_data_space, 512u);
    EXPECT_EQ(nor(0).dirty_hdr_count, 0u);
}

TEST_F(MountBuild, ADeleteScannedLastReleasesTheLinksAndItself) {
    place(1, 1002, 1, FRAG_DATA | FRAG_NO_COMMIT, 100, 0);
    place(0, 1002, NONE, FRAG_DELETE, 0, NONE);
    EXPECT_EQ(build(1002), FFS_StatusNotFound);
    EXPECT_EQ(entry_of(1002), nullptr);
    EXPECT_EQ(nor(1).dirty_hdr_count, 1u);
    EXPECT_EQ(nor(0).dirty_hdr_count, 1u); // no information fragment left: the delete is obsolete too
}

// A truncation to length 0 is met by an id without any data, so id 5 stays as an empty parameter
// with a trunc_link and no head_link. Id 6 is truncated to 48, but there are no 48 bytes to keep,
// so both of its headers are released and the entry goes.
TEST_F(MountBuild, OnlyCommitsLeftKeepAParameterTruncatedToZero) {
    place(0, 5, 1, FRAG_COMMIT, 0, NONE);
    place(0, 5, 2, FRAG_TRUNCATE, 0, 0);
    EXPECT_EQ(build(5), 0u);
    DLT_ENTRY* e = entry_of(5);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->head_link, nullptr);
    EXPECT_NE(e->trunc_link, nullptr);
    EXPECT_EQ(e->total_size, 0u);

    place(1, 6, 1, FRAG_COMMIT, 0, NONE);
    place(1, 6, 2, FRAG_TRUNCATE, 0, 48);
    EXPECT_EQ(build(6), FFS_StatusNotFound);
    EXPECT_EQ(entry_of(6), nullptr);
    EXPECT_EQ(nor(1).dirty_hdr_count, 2u);
}

// The information covers bytes 0 to 47 and the data starts at 100, so 48 to 99 are missing. The
// whole id is given up, including the information fragment that was sound by itself.
TEST_F(MountBuild, AHoleInTheByteStreamReleasesTheId) {
    place(0, 1001, 1, INFO, 48, 0);
    place(0, 1001, 2, DATA, 10, 100);
    EXPECT_EQ(build(1001), FFS_StatusNotFound);
    EXPECT_EQ(entry_of(1001), nullptr);
    EXPECT_EQ(nor(0).dirty_hdr_count, 2u);
}

TEST_F(MountBuild, ASupersededFloatingEditKeepsItsOtherFragmentsForTheResolution) {
    place(0, 1001, 1, INFO, 48, 0);
    place(0, 1001, 2, DATA, 300, 48);
    place(1, 1001, 3, FIRST | FRAG_FLOATING, 100, 48); // dead edit 3, its commit never written
    place(2, 1001, 3, DATA, 100, 148);
    place(3, 1001, 4, DATA, 200, 48); // newer and visible over both
    ASSERT_EQ(build(1001), 0u);
    DLT_ENTRY* e = entry_of(1001);
    // Edit 4 covers bytes 48 to 247 and edit 2 still supplies 248 to 347, so the total is 48 + 200
    // + 100.
    EXPECT_EQ(e->total_size, 348u);
    EXPECT_EQ(ctx->wip_list, nullptr);
    EXPECT_EQ(nor(1).dirty_hdr_count, 1u); // the dead first fragment
    EXPECT_EQ(nor(2).dirty_hdr_count, 1u); // its further fragment, covered by edit 4
    EXPECT_EQ(ctx->damaged, 0);
}

// ---- Power-loss work-in-progress list ------------------------------------------------------------------

class PowerLossList : public MountBuild {
  protected:
    // A dead edit of file 1001 whose first fragment lies in block 2 and two more in blocks 5 and 6.
    void dead_edit_over_three_blocks() {
        // The dead edit would cover bytes 48 to 347. Its further fragments lie in two blocks other
        // than the first one's, which gives the record a valid_count of 2.
        place(0, 1001, 1, INFO, 48, 0);
        place(2, 1001, 2, FIRST, 100, 48);
        place(5, 1001, 2, DATA, 100, 148);
        place(6, 1001, 2, DATA, 100, 248);
        ASSERT_EQ(build(1001), 0u);
        ASSERT_NE(ctx->wip_list, nullptr);
        ASSERT_EQ(ctx->wip_list->valid_count, 2u);
    }
};

// A result of 1 tells the reclaim that the fragment may be dropped. Each of the first two calls
// lowers valid_count, from 2 to 1 to 0. At 0 the record goes and the first fragment is released in
// block 2: one header, 256 bytes of space and 100 invalid bytes.
TEST_F(PowerLossList, ReclaimingTheFurtherFragmentsReleasesTheFirst) {
    dead_edit_over_three_blocks();
    const uint32_t ibc = entry_of(1001)->invalid_byte_count;
    EXPECT_EQ(INT_DLT_PlrWipList_ReclFrag(ctx.get(), 1001, 2, DATA, 5), 1u);
    EXPECT_EQ(ctx->wip_list->valid_count, 1u);
    EXPECT_EQ(nor(2).dirty_hdr_count, 0u);
    EXPECT_EQ(INT_DLT_PlrWipList_ReclFrag(ctx.get(), 1001, 2, DATA, 6), 1u);
    EXPECT_EQ(ctx->wip_list, nullptr);
    EXPECT_EQ(nor(2).dirty_hdr_count, 1u);
    EXPECT_EQ(nor(2).dirty_data_space, 256u);
    EXPECT_EQ(entry_of(1001)->invalid_byte_count, ibc + 100);
    EXPECT_EQ(INT_DLT_PlrWipList_ReclFrag(ctx.get(), 1001, 2, DATA, 6), 1u); // no record: may go
}

// A result of 0 means that the header must be carried over, because fragments in blocks 5 and 6
// still depend on it. Its data is not needed any more, hence orig_size 0.
TEST_F(PowerLossList, ReclaimingTheFirstFragmentKeepsItsHeaderOnly) {
    dead_edit_over_three_blocks();
    EXPECT_EQ(INT_DLT_PlrWipList_ReclFrag(ctx.get(), 1001, 2, FIRST, 2), 0u);
    EXPECT_EQ(ctx->wip_list->orig_size, 0u);
    EXPECT_EQ(INT_DLT_PlrWipList_ReclFrag(ctx.get(), 1001, 2, DATA, 2), 1u); // same block: no change
    EXPECT_EQ(ctx->wip_list->valid_count, 2u);
    // The record has to follow the header to its new block, since blk_num names the block that is
    // charged when the first fragment is finally released.
    INT_DLT_PlrWipList_UpdateBlk(ctx.get(), 2, 7);
    EXPECT_EQ(ctx->wip_list->blk_num, 7u);
}

TEST_F(PowerLossList, RecordsStayOrderedAndGoWithTheirId) {
    DLT_LINK first{};
    first.orig_size = 10;
    struct Rec {
        uint32_t id, edit;
        uint16_t block;
    };
    // Added out of order on purpose. One DLT_LINK serves all three calls, and the differing edit
    // numbers read back below show that a record keeps its own copy.
    for (const Rec r : {Rec{1003, 4, 1}, Rec{1003, 2, 2}, Rec{1001, 9, 3}}) {
        first.edit_num = r.edit;
        // The block number is derived from the address: with blocks of 0x1000 bytes, 0x2000 lies
        // in block 2.
        first.orig_data_addr_ptr = r.block * 0x1000u;
        ASSERT_EQ(plr_wip_list_add_link(ctx.get(), &first, r.id, 1), 0u);
    }
    std::vector<std::pair<uint32_t, uint32_t>> order;
    for (const PLR_WIP_LINK* w = ctx->wip_list; w; w = w->next)
        order.emplace_back(w->id, w->edit_num);
    // Sorted by id first and by edit number within an id.
    EXPECT_EQ(order, (std::vector<std::pair<uint32_t, uint32_t>>{{1001, 9}, {1003, 2}, {1003, 4}}));
    // Headers to mark obsolete must exist in the block table's count.
    INT_PBT_AddHeader(ctx.get(), 10, 1, 1, 0);
    INT_PBT_AddHeader(ctx.get(), 10, 2, 1, 0);
    INT_DLT_PlrWipList_DeleteId(ctx.get(), 1003);
    ASSERT_NE(ctx->wip_list, nullptr);
    EXPECT_EQ(ctx->wip_list->id, 1001u);
    EXPECT_EQ(ctx->wip_list->next, nullptr);
    // Both records of id 1003 release the header they were holding, one in block 1 and one in
    // block 2. The record of id 1001 is left alone.
    EXPECT_EQ(nor(1).dirty_hdr_count, 1u);
    EXPECT_EQ(nor(2).dirty_hdr_count, 1u);
    EXPECT_EQ(plr_wip_list_add_link(ctx.get(), nullptr, 1, 1), FFS_StatusBadArgument);
}

} // namespace
