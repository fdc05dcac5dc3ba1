// Link table: chunked entries, lookups by index and id, reservation, appending links, clearing.
#include "flashfs_fixture.h"

namespace {

using tqtest::FlashFsTest;
using tqtest::make_header;

// Exercises the link table through its own calls on a freshly opened volume of eight blocks.
// append wraps a made-up header in a new link and hands it to INT_DLT_AppendLink, which finds or
// makes the entry for the id. The tests then inspect that entry through lookups by index, by id or
// with entry_of. Links go in one at a time in the order of the calls, so expected indexes and list
// ends follow from that order.
class LinkTable : public FlashFsTest {
  protected:
    void SetUp() override {
        open_volume(0x1000, 8);
        formatted_table();
    }
    // Appends a link for a header whose payload lies at the start of block 0.
    DLT_LINK* append(uint32_t id, uint32_t edit, uint8_t type, uint32_t size, uint32_t offset) {
        auto* link = ffs_new<DLT_LINK>();
        MFM_FRAG_HEADER h = make_header(id, edit, type, size, offset);
        EXPECT_EQ(INT_DLT_AppendLink(ctx.get(), link, &h, 0, 0), 0u);
        return link;
    }
};

TEST_F(LinkTable, The101stIdGetsIndex100InASecondChunk) {
    // These are 101 ids: the first 100 fill entries 0 to 99 of the first chunk, and 1101 opens the
    // next chunk.
    for (uint32_t id = 1001; id <= 1101; ++id)
        append(id, 1, FRAG_FILE_INFO | FRAG_NO_COMMIT, 48, 0);
    uint16_t index = 0;
    DLT_ENTRY* e = nullptr;
    INT_DLT_FindMatchingDLTId(ctx.get(), 1101, &index, &e);
    EXPECT_EQ(index, 100u);
    ASSERT_NE(ctx->dlt_first_chunk.next, nullptr);
    EXPECT_EQ(e, &ctx->dlt_first_chunk.next->entries[0]);
    DLT_ENTRY* by_index = nullptr;
    EXPECT_EQ(INT_DLT_FindDLTId(ctx.get(), 100, &by_index), 0u);
    EXPECT_EQ(by_index, e);
    // Index 200 would begin a third chunk, which does not exist. The failed lookup by index leaves
    // the caller's pointer alone, while the failed lookup by id below overwrites both outputs.
    DLT_ENTRY* untouched = e;
    EXPECT_EQ(INT_DLT_FindDLTId(ctx.get(), 200, &untouched), FFS_StatusBadArgument);
    EXPECT_EQ(untouched, e);
    INT_DLT_FindMatchingDLTId(ctx.get(), 4242, &index, &e);
    EXPECT_EQ(index, DLT_NO_INDEX);
    EXPECT_EQ(e, nullptr);
}

TEST_F(LinkTable, AReservedEntryIsInUseAndItsFirstLinkReplacesTheMark) {
    uint16_t index;
    DLT_ENTRY* e;
    ASSERT_EQ(INT_DLT_FindUnusedDLTId(ctx.get(), &index, &e), 0u);
    EXPECT_EQ(index, 0u);
    // Setting the mark by hand makes the entry count as used before it has a link, so the next
    // search moves on to index 1.
    e->head_link = dlt_reserved_mark();
    e->id = 1001;
    DLT_ENTRY* next;
    ASSERT_EQ(INT_DLT_FindUnusedDLTId(ctx.get(), &index, &next), 0u);
    EXPECT_EQ(index, 1u);
    DLT_ENTRY* found;
    // A reserved entry can be found by its id, which is how the append below reaches it instead of
    // taking a new one.
    INT_DLT_FindMatchingDLTId(ctx.get(), 1001, &index, &found);
    EXPECT_EQ(found, e);
    DLT_LINK* link = append(1001, 1, FRAG_FILE_INFO, 48, 0);
    EXPECT_EQ(e->head_link, link);
    EXPECT_EQ(e->end_link, link);

    INT_DLT_UnreserveNewDLTId(ctx.get(), 0, next); // gives back an entry reserved for a failed create
    EXPECT_FALSE(dlt_in_use(next));
}

TEST_F(LinkTable, TruncateLinksGoToTheirOwnList) {
    DLT_LINK* data = append(5, 1, FRAG_DATA | FRAG_NO_COMMIT, 10, 0);
    DLT_LINK* t1 = append(5, 2, FRAG_TRUNCATE, 0, 4);
    DLT_LINK* t2 = append(5, 3, FRAG_RESET, 0, 0);
    DLT_ENTRY* e = entry_of(5);
    // The two later links did not move the end of the data list, since truncates and resets are
    // chained from trunc_link in order of arrival.
    EXPECT_EQ(e->end_link, data);
    EXPECT_EQ(e->trunc_link, t1);
    EXPECT_EQ(t1->next_link_ptr, t2);
    // A truncate link alone makes an entry, and keeps head_link empty.
    DLT_LINK* t3 = append(6, 1, FRAG_TRUNCATE, 0, 0);
    EXPECT_EQ(entry_of(6)->trunc_link, t3);
    EXPECT_EQ(entry_of(6)->head_link, nullptr);
}

TEST_F(LinkTable, FileInfoCountsAndNextEditNumber) {
    struct Case {
        uint32_t id;
        uint8_t type;
        uint32_t offset;
        uint16_t count;
    };
    const Case cases[] = {
        {5, FRAG_TRUNCATE, 0, 1},    // a parameter truncated to nothing counts
        {1001, FRAG_TRUNCATE, 0, 0}, // a file's truncation does not
        {7, FRAG_TRUNCATE, 8, 0},    {1002, FRAG_FILE_INFO, 0, 1}, {1003, FRAG_DATA, 0, 0},
    };
    // Each id first gets a plain data link, so the count can differ only through the second link.
    for (const Case& c : cases) {
        append(c.id, 1, FRAG_DATA | FRAG_NO_COMMIT, 10, 0);
        append(c.id, 2, c.type, c.type == FRAG_FILE_INFO ? 48 : 0, c.offset);
        EXPECT_EQ(entry_of(c.id)->file_info_cnt, c.count) << c.id;
    }
    append(1010, 7, FRAG_DATA | FRAG_NO_COMMIT, 10, 0);
    append(1010, 3, FRAG_DATA | FRAG_NO_COMMIT, 10, 10);
    // The highest edit decides, not the latest: edits 7 and then 3 give 7 + 1 = 8.
    EXPECT_EQ(entry_of(1010)->next_edit_num, 8u);
}

TEST_F(LinkTable, InitOfAMountedVolumeChangesNothingAndClearEmptiesAll) {
    append(1001, 1, FRAG_FILE_INFO | FRAG_NO_COMMIT, 48, 0);
    // With the file above this makes 151 entries, so the table has a second chunk for the clear to
    // release.
    for (uint32_t id = 2000; id < 2150; ++id)
        append(id, 1, FRAG_DATA | FRAG_NO_COMMIT, 1, 0);
    auto* c = ffs_new<COMMIT_LINK>();
    INT_DLT_InsertCommitLink(ctx.get(), c);
    DLT_LINK first{};
    first.edit_num = 1;
    ASSERT_EQ(plr_wip_list_add_link(ctx.get(), &first, 9, 1), 0u);
    ctx->next_file_id = 3000;
    // These flags make the next init a call on a mounted volume, which must keep the tables and
    // the id counter.
    ctx->state_flags = MFM_STATE_MOUNT_DONE | MFM_STATE_MOUNTED | MFM_STATE_HEADERS_SCANNED;
    const std::string before = tqtest::snapshot(ctx.get());
    EXPECT_EQ(INT_DLT_Init(ctx.get()), 0u);
    EXPECT_EQ(tqtest::snapshot(ctx.get()), before);
    EXPECT_EQ(ctx->next_file_id, 3000u);

    INT_DLT_Clear(ctx.get());
    EXPECT_EQ(ctx->dlt_first_chunk.next, nullptr);
    for (const DLT_ENTRY& e : ctx->dlt_first_chunk.entries)
        EXPECT_FALSE(dlt_in_use(&e));
    EXPECT_EQ(ctx->commit_list, nullptr);
    EXPECT_EQ(ctx->wip_list, nullptr);
    // Clearing drops the scanned flag but keeps the two mount flags, so they are reset by hand
    // below to let the init start over.
    EXPECT_EQ(ctx->state_flags, MFM_STATE_MOUNT_DONE | MFM_STATE_MOUNTED);
    ctx->state_flags = 0;
    EXPECT_EQ(INT_DLT_Init(ctx.get()), 0u);
    EXPECT_EQ(ctx->next_file_id, 1001u);
}

} // namespace
