// Floating commit links, deleting pieces of a fragment, and truncation of an id's links.
#include "flashfs_fixture.h"

namespace {

using tqtest::FlashFsTest;
using tqtest::LinkView;
using tqtest::view;

using tqtest::INFO;
using tqtest::DATA;

// Calls the link functions directly on hand-picked links, with the volume set up as live: the
// mount flag is left alone and only the build's mount argument varies.
class CommitTruncateDelete : public FlashFsTest {
  protected:
    void SetUp() override {
        open_volume(0x1000, 8);
        formatted_table();
    }
    // Pass 1 for mount to settle scanned headers, or 0 to merge a fragment written later.
    uint32_t build(uint32_t id, uint8_t mount) {
        FfsLock lock(&ctx->dlt_mutex);
        return INT_DLT_BuildLinks(ctx.get(), entry_of(id), DLT_NO_RECLAIM, mount);
    }
    // The 1048-byte file: information, then one 1000-byte fragment at stream offset 48 in block 0.
    DLT_ENTRY* file_1048() {
        place(0, 1001, 1, INFO, 48, 0);
        place(0, 1001, 2, DATA, 1000, 48);
        // EXPECT is needed here because ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(build(1001, 1), 0u);
        return entry_of(1001);
    }
};

// Two links can share one fragment in flash, and its space may become dirty only when the second
// of them goes.
TEST_F(CommitTruncateDelete, AFragmentIsReleasedWithItsLastPiece) {
    DLT_ENTRY* e = file_1048();
    // Splits the original into 200 bytes at 48 and 700 bytes at 348, with the new 100 bytes
    // between them.
    place(1, 1001, 3, DATA, 100, 248);
    ASSERT_EQ(build(1001, 0), 0u);
    ASSERT_EQ(view(e->head_link).size(), 4u); // info, first piece, new fragment, second piece
    const uint32_t dirty = nor(0).dirty_data_space;
    DLT_LINK* info = e->head_link;
    DLT_LINK* first_piece = info->next_link_ptr;
    // The third argument is the pointer that leads to the link, here the predecessor's next field.
    // The call redirects it, so the new fragment is read from info afterwards and first_piece is
    // not touched again.
    INT_DLT_DeleteLink(ctx.get(), first_piece, &info->next_link_ptr, e, MFM_NO_BLOCK, 0, DLT_NO_RECLAIM);
    EXPECT_EQ(nor(0).dirty_data_space, dirty); // the other piece still holds the fragment
    DLT_LINK* fresh = info->next_link_ptr;
    DLT_LINK* second_piece = fresh->next_link_ptr;
    ASSERT_EQ(second_piece->file_offset, 348u);
    INT_DLT_DeleteLink(ctx.get(), second_piece, &fresh->next_link_ptr, e, MFM_NO_BLOCK, 0, DLT_NO_RECLAIM);
    // The whole fragment is charged at once, its 1000 bytes rounded up to 1024, and not the 700
    // bytes of the last piece.
    EXPECT_EQ(nor(0).dirty_data_space, dirty + 1024);
    EXPECT_EQ(ctx->damaged, 0);
}

// The commit link lives only as long as the fragment it commits; deleting the fragment must undo
// all that the link had charged.
TEST_F(CommitTruncateDelete, DeletingACommittedFloatingFragmentDropsItsCommitLink) {
    place(0, 1001, 1, INFO, 48, 0);
    place(0, 1001, 2, FRAG_DATA | FRAG_NEEDS_COMMIT | FRAG_FLOATING, 100, 48);
    // Id and edit must match the data fragment for the two to be joined.
    place(3, 1001, 2, FRAG_COMMIT | FRAG_FLOATING, 0, 0xFFFFFFFF);
    ASSERT_EQ(build(1001, 1), 0u);
    ASSERT_NE(ctx->commit_list, nullptr);
    // The charge sits on block 0, which holds the data, and not on block 3, which holds the commit
    // header.
    EXPECT_EQ(blk(0).replaced_data_space, 16u);
    DLT_ENTRY* e = entry_of(1001);
    DLT_LINK* data = e->head_link->next_link_ptr;
    EXPECT_EQ(data->link_type, FRAG_DATA | FRAG_NEEDS_COMMIT | FRAG_NO_COMMIT | FRAG_FLOATING);
    INT_DLT_DeleteLink(ctx.get(), data, &e->head_link->next_link_ptr, e, MFM_NO_BLOCK, 0, DLT_NO_RECLAIM);
    EXPECT_EQ(ctx->commit_list, nullptr);
    EXPECT_EQ(blk(0).replaced_data_space, 0u);
    // The commit header becomes dirty only now, as nothing depends on it any more.
    EXPECT_EQ(nor(3).dirty_hdr_count, 1u);
    EXPECT_EQ(nor(0).dirty_data_space, 256u);
    EXPECT_EQ(ctx->damaged, 0);
}

// The list is ordered by id and then by edit, whatever the order of insertion, and both block
// numbers of a link must follow when a reclaim moves a block.
TEST_F(CommitTruncateDelete, CommitLinksStayOrderedAndFollowAReclaimedBlock) {
    struct Link {
        uint32_t id, edit;
        uint16_t hdr, data;
        uint8_t valid;
    };
    // Chosen so that block 3 occurs as header block only, as both, and as data block only, the
    // last in a link that is not valid.
    for (const Link l : {Link{1002, 1, 3, 5, 1}, Link{1001, 4, 3, 3, 1}, Link{1001, 2, 5, 3, 0}}) {
        auto* c = ffs_new<COMMIT_LINK>();
        c->id = l.id;
        c->edit_num = l.edit;
        c->hdr_blk_num = l.hdr;
        c->data_blk_num = l.data;
        c->valid = l.valid;
        // The list takes the node over; the test does not free it.
        INT_DLT_InsertCommitLink(ctx.get(), c);
    }
    std::vector<std::pair<uint32_t, uint32_t>> order;
    for (const COMMIT_LINK* c = ctx->commit_list; c; c = c->next)
        order.emplace_back(c->id, c->edit_num);
    EXPECT_EQ(order, (std::vector<std::pair<uint32_t, uint32_t>>{{1001, 2}, {1001, 4}, {1002, 1}}));

    INT_DLT_ValidateFloatingCommitLink(ctx.get(), 1001, 2);
    EXPECT_EQ(ctx->commit_list->valid, 1u);
    // Set back so that the update below meets a link that must not be charged.
    ctx->commit_list->valid = 0;

    // The last of the eight blocks is the spare, and the expected numbers below depend on it.
    ASSERT_EQ(ctx->MFM_SpareBlock, 7u);
    // Replaces block 3 by the spare in each field separately: 5/3 becomes 5/7, 3/3 becomes 7/7 and
    // 3/5 becomes 7/5.
    INT_DLT_UpdateCommitList(ctx.get(), 3);
    const COMMIT_LINK* a = ctx->commit_list;
    const COMMIT_LINK* b = a->next;
    const COMMIT_LINK* c = b->next;
    EXPECT_EQ(a->hdr_blk_num, 5u);
    EXPECT_EQ(a->data_blk_num, 7u);
    EXPECT_EQ(b->hdr_blk_num, 7u);
    EXPECT_EQ(b->data_blk_num, 7u);
    EXPECT_EQ(c->hdr_blk_num, 7u);
    EXPECT_EQ(c->data_blk_num, 5u);
    EXPECT_EQ(blk(7).replaced_data_space, 16u); // only the valid link whose first fragment moved
}

} // namespace
