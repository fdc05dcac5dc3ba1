// Overlap resolution after an overwrite, the write-size limit and the removal of a failed edit.
#include "flashfs_fixture.h"

namespace {

using tqtest::FlashFsTest;
using tqtest::LinkView;
using tqtest::view;

using tqtest::INFO;
using tqtest::DATA;

class Overwrite : public FlashFsTest {
  protected:
    void SetUp() override {
        open_volume(0x1000, 8);
        formatted_table();
        // A file of one 1000-byte original fragment at stream offset 48, as a mount leaves it.
        place(0, 1001, 1, INFO, 48, 0);
        place(0, 1001, 2, DATA, 1000, 48);
        FfsLock lock(&ctx->dlt_mutex);
        ASSERT_EQ(INT_DLT_BuildLinks(ctx.get(), file(), DLT_NO_RECLAIM, 1), 0u);
        ASSERT_EQ(file()->total_size, 1048u);
    }
    DLT_ENTRY* file() { return entry_of(1001); }
    // Writes a newer fragment into block 1 and rebuilds the list as a write that did not start at the
    // end of the file does.
    void overwrite(uint32_t edit, uint32_t size, uint32_t offset) {
        place(1, 1001, edit, DATA, size, offset);
        FfsLock lock(&ctx->dlt_mutex);
        ASSERT_EQ(INT_DLT_BuildLinks(ctx.get(), file(), DLT_NO_RECLAIM, 0), 0u);
    }
};

TEST_F(Overwrite, OverwritesStayInsideOneOriginalRegion) {
    EXPECT_EQ(INT_DLT_CalcMaxWriteSize(ctx.get(), 4096, 300, file()), 748u);
    EXPECT_EQ(INT_DLT_CalcMaxWriteSize(ctx.get(), 100, 300, file()), 100u);
    EXPECT_EQ(INT_DLT_CalcMaxWriteSize(ctx.get(), 4096, 1048, file()), 4096u);
    EXPECT_EQ(INT_DLT_CalcMaxWriteSize(ctx.get(), 4096, 20, file()), 28u);
}

TEST_F(Overwrite, RemovingTheOnlyEditOfANewParameterEmptiesIt) {
    place(2, 7, 1, FRAG_DATA | FRAG_NEEDS_COMMIT, 10, 0);
    DLT_ENTRY* e = entry_of(7);
    ASSERT_NE(e, nullptr);
    INT_DLT_RemoveEdit(ctx.get(), 1, e);
    EXPECT_EQ(e->head_link, nullptr);
    EXPECT_EQ(e->end_link, nullptr);
    EXPECT_EQ(e->invalid_byte_count, 10u);
    EXPECT_EQ(nor(2).dirty_data_space, 256u);
    // Removing one edit of several keeps the others and the tail.
    overwrite(3, 100, 248);
    INT_DLT_RemoveEdit(ctx.get(), 3, file());
    EXPECT_EQ(file()->end_link->file_offset, 348u);
    EXPECT_EQ(file()->end_link->next_link_ptr, nullptr);
    EXPECT_EQ(view(file()->head_link).size(), 3u);
}

class Merge : public FlashFsTest {
  protected:
    void SetUp() override {
        open_volume(0x1000, 8);
        formatted_table();
        // A 300-byte original at 48 (edit 2, block 0) split by a newer 50 bytes at 100 (edit 5).
        place(0, 1001, 1, INFO, 48, 0);
        place(0, 1001, 2, DATA, 300, 48);
        place(1, 1001, 5, DATA, 50, 100);
        FfsLock lock(&ctx->dlt_mutex);
        ASSERT_EQ(INT_DLT_BuildLinks(ctx.get(), entry_of(1001), DLT_NO_RECLAIM, 1), 0u);
        ASSERT_EQ(tqtest::view(entry_of(1001)->head_link).size(), 4u);
        ASSERT_EQ(blk(0).replaced_data_space, 50u);
    }
    // A copy of the whole region written into block 2 under `edit`, put in front of the original.
    DLT_LINK* copy_in_front(uint32_t edit) {
        const tqtest::Placed p = place_only(2, 1001, edit, DATA, 300, 48);
        DLT_ENTRY* e = entry_of(1001);
        auto* n = ffs_new<DLT_LINK>();
        n->file_offset = 48;
        n->size = n->orig_size = 300;
        n->edit_num = edit;
        n->link_type = DATA;
        n->data_address_ptr = n->orig_data_addr_ptr = p.data_address;
        n->next_link_ptr = e->head_link->next_link_ptr;
        e->head_link->next_link_ptr = n;
        return n;
    }
};

TEST_F(Merge, ACopyOfTheRegionGivesWayToANewerLinkAndFillsAroundIt) {
    DLT_ENTRY* e = entry_of(1001);
    const uint32_t ibc = e->invalid_byte_count;
    DLT_LINK* n = copy_in_front(3);
    ASSERT_EQ(INT_DLT_BuildLinks_Merge(ctx.get(), e, e->head_link, n, 0, DLT_NO_RECLAIM), 0u);
    EXPECT_EQ(view(e->head_link), (std::vector<LinkView>{{0, 48, 48, 1, 0, INFO},
                                                         {48, 52, 300, 3, 0, DATA},
                                                         {100, 50, 50, 5, 0, DATA},
                                                         {150, 198, 300, 3, 102, DATA}}))
        << tqtest::describe(view(e->head_link));
    EXPECT_EQ(e->end_link->file_offset, 150u);
    EXPECT_EQ(e->invalid_byte_count, ibc + 300); // the old fragment's bytes
    EXPECT_EQ(blk(0).replaced_data_space, 0u);   // the newer link's charge moved to the copy's block
    EXPECT_EQ(blk(2).replaced_data_space, 50u);
    EXPECT_EQ(nor(0).dirty_data_space, 512u); // the old 300-byte fragment, whole
    EXPECT_EQ(ctx->damaged, 0);
}

TEST_F(Merge, AnOlderCopyOfTheSameRangeIsDropped) {
    DLT_ENTRY* e = entry_of(1001);
    // The original of the region now is an edit-4 fragment of the same range.
    const std::vector<LinkView> before = view(e->head_link);
    DLT_LINK* older = copy_in_front(3);
    DLT_LINK* x = older->next_link_ptr;
    x->edit_num = 4;
    ASSERT_EQ(INT_DLT_BuildLinks_Merge(ctx.get(), e, e->head_link, older, 0, DLT_NO_RECLAIM), 0u);
    std::vector<LinkView> after = view(e->head_link);
    after[1].edit = 2;
    EXPECT_EQ(after, before);
    EXPECT_EQ(nor(2).dirty_hdr_count, 1u);
    EXPECT_EQ(nor(2).dirty_data_space, 512u);
}

} // namespace
