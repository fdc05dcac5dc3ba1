// Link lists built at mount from scanned headers, then overwritten or truncated on the live volume: one
// table of cases checking list shape, total size, invalid byte count and block-table fields.
#include "flashfs/mfm_int_dlt_link.h"
#include "flashfs_fixture.h"

namespace {

using tqtest::FlashFsTest;
using tqtest::LinkView;
using tqtest::view;

using tqtest::INFO;
using tqtest::DATA;
using tqtest::FIRST;
using tqtest::NONE;
// Type a first fragment has once the build has found its commit: the scanned FIRST gains
// FRAG_NO_COMMIT. Without a commit the edit gets no link at all, so this value appears only in
// rows that scan one.
constexpr uint8_t COMMITTED = FIRST | FRAG_NO_COMMIT;

// One header: its block, then id, edit, type, size, file offset.
struct H {
    uint16_t block;
    uint32_t id, edit;
    uint8_t type;
    uint32_t size, offset;
};

// Expected fields of one block. Dirty data is counted in whole 256-byte units (a 48-byte fragment
// gives 256, a 1000-byte one 1024), while replaced data is the exact number of bytes overwritten
// in fragments the block still has to hold.
struct BlockFields {
    uint16_t block;
    uint16_t dirty_headers;
    uint32_t dirty_data;
    uint32_t replaced;
    uint8_t shrunk;
};

// A row is one volume history and the state expected at its end. Only blocks named in the row are
// compared, but the links and the work-in-progress records are compared as whole lists, so an
// empty list there means nothing may be left.
struct Case {
    const char* name;
    // The order matters: the same delete keeps its entry when scanned before the file's fragments
    // and releases it when scanned after them.
    std::vector<H> scanned; // taken in at mount, in this order
    std::vector<H> after;   // then written on the live volume: data overwrites or truncations
    uint32_t id;
    // Independent of kept: a delete scanned first gives FFS_StatusNotFound although the entry
    // stays.
    uint32_t status; // of the mount build
    bool kept;       // the id still has an entry
    // Each view holds file offset, visible size, size of the whole fragment, edit, offset of the
    // piece inside the fragment, and type. {348, 700, 1000, 2, 300, DATA} is the tail of a
    // 1000-byte fragment written at 48, so it starts 348 - 48 = 300 bytes into it.
    std::vector<LinkView> links;
    // The invalid count is in plain bytes, not rounded to units: cutting 1048 to 300 gives 748
    // here but 768 in the block's dirty data.
    uint32_t total, invalid;
    // Truncation and reset headers kept for the id; of two truncations only the newest stays.
    int truncate_links;
    std::vector<BlockFields> blocks;
    // One value for each record: the further fragments of the dead edit not yet reclaimed.
    std::vector<uint16_t> wip_valid_counts; // of the work-in-progress records, in list order
};

// Two cuts show the rounding. A 1000-byte fragment occupies 1024 bytes. Truncating the file to 300
// leaves 252 of them, which need 256, so 768 become dirty. Truncating it to 1000 leaves 952, which
// still need 1024, so nothing becomes dirty and the block is only marked shrunk. Dead edits differ
// by block: within one block both fragments go at once (100 + 50 invalid bytes), but over two
// blocks the first is held by a record and only the further 50 count.
const Case kCases[] = {
    {"an edit without its commit is dropped with its fragments",
     {{0, 1001, 1, INFO, 48, 0}, {0, 1001, 2, FIRST, 100, 48}, {0, 1001, 2, DATA, 50, 148}},
     {},
     1001,
     0,
     true,
     {{0, 48, 48, 1, 0, INFO}},
     48,
     150,
     0,
     {{0, 2, 512, 0, 0}},
     {}},
    {"a dead edit over two blocks keeps its first fragment under a record",
     {{0, 1001, 1, INFO, 48, 0}, {0, 1001, 2, FIRST, 100, 48}, {1, 1001, 2, DATA, 50, 148}},
     {},
     1001,
     0,
     true,
     {{0, 48, 48, 1, 0, INFO}},
     48,
     50,
     0,
     {{0, 0, 0, 0, 0}, {1, 1, 256, 0, 0}},
     {1}},
    {"the commit makes the edit visible",
     {{0, 1001, 1, INFO, 48, 0},
      {0, 1001, 2, FIRST, 100, 48},
      {1, 1001, 2, DATA, 50, 148},
      {2, 1001, 2, FRAG_COMMIT, 0, NONE}},
     {},
     1001,
     0,
     true,
     {{0, 48, 48, 1, 0, INFO}, {48, 100, 100, 2, 0, COMMITTED}, {148, 50, 50, 2, 0, DATA}},
     198,
     0,
     0,
     {{2, 1, 0, 0, 0}},
     {}},
    {"a commit without its edit is an orphan",
     {{0, 1001, 1, INFO, 48, 0}, {4, 1001, 9, FRAG_COMMIT, 0, NONE}},
     {},
     1001,
     0,
     true,
     {{0, 48, 48, 1, 0, INFO}},
     48,
     0,
     0,
     {{4, 1, 0, 0, 0}},
     {}},
    {"a parameter reset drops the older edits, also those scanned after it",
     {{0, 5, 3, DATA, 20, 0}, {0, 5, 5, DATA, 20, 0}, {1, 5, 4, FRAG_RESET, 0, 0}, {2, 5, 2, DATA, 30, 0}},
     {},
     5,
     0,
     true,
     {{0, 20, 20, 5, 0, DATA}},
     20,
     50,
     1,
     {{0, 1, 256, 0, 0}, {2, 1, 256, 0, 0}},
     {}},
    {"a delete scanned first releases the file and stays for its information fragment",
     {{0, 1001, NONE, FRAG_DELETE, 0, NONE}, {1, 1001, 1, INFO, 48, 0}, {1, 1001, 2, DATA, 100, 48}},
     {},
     1001,
     FFS_StatusNotFound,
     true,
     {{NONE, 0, 0, NONE, 0, FRAG_DELETE}},
     0,
     0,
     0,
     {{0, 0, 0, 0, 0}, {1, 2, 512, 0, 0}},
     {}},
    {"a delete scanned last releases the links and itself",
     {{1, 1002, 1, DATA, 100, 0}, {0, 1002, NONE, FRAG_DELETE, 0, NONE}},
     {},
     1002,
     FFS_StatusNotFound,
     false,
     {},
     0,
     0,
     0,
     {{0, 1, 0, 0, 0}, {1, 1, 256, 0, 0}},
     {}},
    {"only commits left keep a parameter truncated to zero",
     {{0, 5, 1, FRAG_COMMIT, 0, NONE}, {0, 5, 2, FRAG_TRUNCATE, 0, 0}},
     {},
     5,
     0,
     true,
     {},
     0,
     0,
     1,
     {{0, 1, 0, 0, 0}},
     {}},
    {"only commits left release an id truncated to 48",
     {{1, 6, 1, FRAG_COMMIT, 0, NONE}, {1, 6, 2, FRAG_TRUNCATE, 0, 48}},
     {},
     6,
     FFS_StatusNotFound,
     false,
     {},
     0,
     0,
     0,
     {{1, 2, 0, 0, 0}},
     {}},
    {"a hole in the byte stream releases the id",
     {{0, 1001, 1, INFO, 48, 0}, {0, 1001, 2, DATA, 10, 100}},
     {},
     1001,
     FFS_StatusNotFound,
     false,
     {},
     0,
     0,
     0,
     {{0, 2, 512, 0, 0}},
     {}},
    {"a superseded floating edit leaves its further fragment to the resolution",
     {{0, 1001, 1, INFO, 48, 0},
      {0, 1001, 2, DATA, 300, 48},
      {1, 1001, 3, FIRST | FRAG_FLOATING, 100, 48},
      {2, 1001, 3, DATA, 100, 148},
      {3, 1001, 4, DATA, 200, 48}},
     {},
     1001,
     0,
     true,
     {{0, 48, 48, 1, 0, INFO}, {48, 0, 300, 2, 0, DATA}, {48, 200, 200, 4, 0, DATA}, {248, 100, 300, 2, 200, DATA}},
     348,
     400,
     0,
     {{0, 0, 0, 200, 0}, {1, 1, 256, 0, 0}, {2, 1, 256, 0, 0}},
     {}},
    {"the newest of two truncations cuts the older edits only",
     {{0, 1001, 1, INFO, 48, 0},
      {0, 1001, 2, DATA, 100, 48},
      {0, 1001, 10, DATA, 100, 100},
      {1, 1001, 4, FRAG_TRUNCATE, 0, 60},
      {2, 1001, 9, FRAG_TRUNCATE, 0, 100}},
     {},
     1001,
     0,
     true,
     {{0, 48, 48, 1, 0, INFO}, {48, 52, 52, 2, 0, DATA}, {100, 100, 100, 10, 0, DATA}},
     200,
     48,
     1,
     {{1, 1, 0, 0, 0}, {2, 0, 0, 0, 0}},
     {}},
    {"a mount applies the truncation",
     {{0, 1001, 1, INFO, 48, 0}, {0, 1001, 2, DATA, 1000, 48}, {1, 1001, 3, FRAG_TRUNCATE, 0, 300}},
     {},
     1001,
     0,
     true,
     {{0, 48, 48, 1, 0, INFO}, {48, 252, 252, 2, 0, DATA}},
     300,
     748,
     1,
     {{0, 0, 768, 0, 0}},
     {}},
    {"an overwrite inside the original splits it in three",
     {{0, 1001, 1, INFO, 48, 0}, {0, 1001, 2, DATA, 1000, 48}},
     {{1, 1001, 3, DATA, 100, 248}},
     1001,
     0,
     true,
     {{0, 48, 48, 1, 0, INFO},
      {48, 200, 1000, 2, 0, DATA},
      {248, 100, 100, 3, 0, DATA},
      {348, 700, 1000, 2, 300, DATA}},
     1048,
     100,
     0,
     {{0, 0, 0, 100, 0}},
     {}},
    {"an overwrite at the start leaves an empty original in front",
     {{0, 1001, 1, INFO, 48, 0}, {0, 1001, 2, DATA, 1000, 48}},
     {{1, 1001, 3, DATA, 100, 48}},
     1001,
     0,
     true,
     {{0, 48, 48, 1, 0, INFO}, {48, 0, 1000, 2, 0, DATA}, {48, 100, 100, 3, 0, DATA}, {148, 900, 1000, 2, 100, DATA}},
     1048,
     100,
     0,
     {{0, 0, 0, 100, 0}},
     {}},
    {"a new copy of the whole region replaces the original",
     {{0, 1001, 1, INFO, 48, 0}, {0, 1001, 2, DATA, 1000, 48}},
     {{1, 1001, 3, DATA, 1000, 48}},
     1001,
     0,
     true,
     {{0, 48, 48, 1, 0, INFO}, {48, 1000, 1000, 3, 0, DATA}},
     1048,
     1000,
     0,
     {{0, 1, 1024, 0, 0}},
     {}},
    {"truncating 1048 to 300 gives three alignment units back",
     {{0, 1001, 1, INFO, 48, 0}, {0, 1001, 2, DATA, 1000, 48}},
     {{1, 1001, 3, FRAG_TRUNCATE, 0, 300}},
     1001,
     0,
     true,
     {{0, 48, 48, 1, 0, INFO}, {48, 252, 252, 2, 0, DATA}},
     300,
     748,
     1,
     {{0, 0, 768, 0, 0}, {1, 0, 0, 0, 0}},
     {}},
    {"a cut short of an alignment unit marks the block shrunk",
     {{0, 1001, 1, INFO, 48, 0}, {0, 1001, 2, DATA, 1000, 48}},
     {{1, 1001, 3, FRAG_TRUNCATE, 0, 1000}},
     1001,
     0,
     true,
     {{0, 48, 48, 1, 0, INFO}, {48, 952, 952, 2, 0, DATA}},
     1000,
     48,
     1,
     {{0, 0, 0, 0, 1}},
     {}},
    {"a parameter truncated to zero loses all its older links",
     {{0, 5, 1, DATA, 20, 0}, {0, 5, 2, DATA, 30, 20}},
     {{1, 5, 3, FRAG_TRUNCATE, 0, 0}},
     5,
     0,
     true,
     {},
     0,
     50,
     1,
     {{0, 2, 512, 0, 0}},
     {}},
};

// Runs a row in two phases, the mount with its counters and then the live writes, and compares
// only the final state.
class LinkCases : public FlashFsTest {
  public:
    // An ASSERT that fails in here leaves only this function, so the caller still tears the volume
    // down and goes on with the next row.
    void run(const Case& c) {
        open_volume(0x1000, 8);
        formatted_table();
        ctx->MFM_IsInitializing = 1;
        // Intake alone leaves overlaps, commits and truncations unresolved; BuildLinks settles
        // them below, after the last header is in.
        for (const H& h : c.scanned)
            place(h.block, h.id, h.edit, h.type, h.size, h.offset);
        {
            // The build runs under dlt_mutex, and the block scope drops the lock before the block
            // table is recalculated.
            FfsLock lock(&ctx->dlt_mutex);
            // Intake makes an entry even for an id that the build then releases, so it must exist
            // at this point.
            DLT_ENTRY* e = entry_of(c.id);
            ASSERT_NE(e, nullptr);
            // EXPECT and not ASSERT, so that a wrong status still lets the lists and counters be
            // compared. The entry may be gone after this call, and e must not be used again.
            EXPECT_EQ(INT_DLT_BuildLinks(ctx.get(), e, DLT_NO_RECLAIM, 1), c.status);
        }
        // Has to follow the build, which decides the fragments that are still in use, and comes
        // before the mount flag is cleared.
        INT_PBT_CalcAllBlocks(ctx.get());
        ctx->MFM_IsInitializing = 0;
        // Rows with later writes need an id whose entry survived the mount, because its total size
        // is read at once.
        for (const H& h : c.after) {
            DLT_ENTRY* e = entry_of(c.id);
            // Taken before the new header goes in, as the base for the size set after the rebuild.
            const uint32_t total = e->total_size;
            place(h.block, h.id, h.edit, h.type, h.size, h.offset);
            FfsLock lock(&ctx->dlt_mutex);
            // A truncation goes through its own call, which also sets the new total size; the data
            // branch has to do that itself.
            if (frag_kind(h.type) == FRAG_TRUNCATE) {
                ASSERT_EQ(INT_DLT_Truncate(ctx.get(), e, 0), 0u);
            } else {
                ASSERT_EQ(INT_DLT_BuildLinks(ctx.get(), e, DLT_NO_RECLAIM, 0), 0u);
                // An overwrite inside the file must not shrink it: with 1048 bytes, writing 100 at
                // 248 ends at 348 and the total stays 1048.
                e->total_size = std::max(total, h.offset + h.size);
            }
        }
        // Looked up afresh, since the mount build can have released the entry used earlier.
        DLT_ENTRY* e = entry_of(c.id);
        ASSERT_EQ(e != nullptr, c.kept);
        if (e) {
            EXPECT_EQ(view(e->head_link), c.links) << tqtest::describe(view(e->head_link));
            EXPECT_EQ(e->total_size, c.total);
            EXPECT_EQ(e->invalid_byte_count, c.invalid);
            EXPECT_EQ(static_cast<int>(view(e->trunc_link).size()), c.truncate_links);
            // Appending relies on the tail pointer, so it must name the last link after splits and
            // cuts and be null when no link is left.
            EXPECT_EQ(e->end_link, c.links.empty() ? nullptr : list_tail(e->head_link));
        }
        for (const BlockFields& b : c.blocks) {
            SCOPED_TRACE(testing::Message() << "block " << b.block);
            EXPECT_EQ(nor(b.block).dirty_hdr_count, b.dirty_headers);
            EXPECT_EQ(nor(b.block).dirty_data_space, b.dirty_data);
            EXPECT_EQ(blk(b.block).replaced_data_space, b.replaced);
            EXPECT_EQ(blk(b.block).shrunk, b.shrunk);
        }
        std::vector<uint16_t> records;
        for (const PLR_WIP_LINK* w = ctx->wip_list; w; w = w->next)
            records.push_back(w->valid_count);
        // Compares the whole list of the volume, which also shows that rows without a dead edit
        // over several blocks leave no record.
        EXPECT_EQ(records, c.wip_valid_counts);
        // Lost commits, orphans and holes are normal finds at a mount and must not raise the
        // damaged flag.
        EXPECT_EQ(ctx->damaged, 0);
    }
};

// All rows share one fixture object, so each run opens a new volume and is torn down by hand; the
// row's name is attached to its failures.
TEST_F(LinkCases, MountBuildOverwriteAndTruncate) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        run(c);
        TearDown();
    }
    // The framework calls TearDown once more after the body, when the last volume has already been
    // taken down.
    flash.reset();
    ctx.reset();
}

} // namespace
