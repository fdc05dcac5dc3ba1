// Corrupt inputs give 0xEF03 or the damaged flag instead of aborting, and failed allocations give
// 0x8911 with the tables as they were and nothing leaked.
#include <functional>

#include "flashfs_fixture.h"
#include "support/capture_stderr.h"

namespace {

using tqtest::AllocFailer;
using tqtest::FlashFsTest;
using tqtest::make_header;
using tqtest::Placed;
using tqtest::snapshot;

using tqtest::INFO;
using tqtest::DATA;

// The members are public because the lambdas of the case table reach them through a Damage
// reference, which protected access would not allow.
class Damage : public FlashFsTest {
  public:
    // Called once for each case instead of SetUp, so that damage from one case cannot reach the
    // next.
    void fresh() {
        open_volume(0x1000, 8);
        formatted_table();
    }
    uint32_t build(uint32_t id, uint8_t mount) {
        FfsLock lock(&ctx->dlt_mutex);
        return INT_DLT_BuildLinks(ctx.get(), entry_of(id), DLT_NO_RECLAIM, mount);
    }
};

// Each case must raise the damaged flag and write a message, whether or not the called function
// also returns an error.
TEST_F(Damage, CorruptInputsAreReportedNotAsserted) {
    struct Case {
        const char* what;
        // Prepares its own damage on a new volume and returns the status to compare.
        std::function<uint32_t(Damage&)> run;
        uint32_t status; // expected result of run (0 where only the flag tells)
    };
    const Case cases[] = {
        {"floating first fragment without its commit link",
         [](Damage& t) {
             t.place(0, 1001, 1, INFO, 48, 0);
             // The type already says that the commit was found, but no commit header is placed, so
             // there is no commit link to drop when the fragment is deleted.
             t.place(0, 1001, 2, FRAG_DATA | FRAG_NEEDS_COMMIT | FRAG_NO_COMMIT | FRAG_FLOATING, 100, 48);
             t.place(1, 1001, 3, DATA, 100, 48); // replaces it whole, so the merge deletes it
             return t.build(1001, 1);
         },
         0},
        {"u24 size above the block size",
         [](Damage& t) {
             // One byte more than the 0x1000-byte block, so intake has to refuse the header before
             // any link is made.
             MFM_FRAG_HEADER h = make_header(1001, 1, DATA, 0x1001, 48);
             return INT_DLT_AddLink(t.ctx.get(), &h, 0, 0);
         },
         FFS_StatusDamaged},
        {"a hole in the byte stream outside a mount",
         [](Damage& t) {
             t.place(0, 1001, 1, INFO, 48, 0);
             t.place(0, 1001, 2, DATA, 10, 100);
             // The information ends at 48 and the data starts at 100. A mount would release the id
             // quietly; with mount 0 the same gap is damage.
             return t.build(1001, 0);
         },
         FFS_StatusDamaged},
        {"a further fragment of a dead edit that needs a commit",
         [](Damage& t) {
             // Only the edit number is filled in; the record is made straight from this link
             // without any build.
             DLT_LINK first{};
             first.edit_num = 4;
             EXPECT_EQ(plr_wip_list_add_link(t.ctx.get(), &first, 1001, 1), 0u);
             // The reclaim answers 1, the fragment may go, even though the input is damaged. The
             // expression turns that answer into the 0 the table expects.
             return static_cast<uint32_t>(INT_DLT_PlrWipList_ReclFrag(t.ctx.get(), 1001, 4, FRAG_DATA, 3) == 1 ? 0 : 1);
         },
         0},
        {"more fragments of a dead edit than were counted",
         [](Damage& t) {
             DLT_LINK first{};
             first.edit_num = 4;
             EXPECT_EQ(plr_wip_list_add_link(t.ctx.get(), &first, 1001, 1), 0u);
             // Forces the count to its end, so that the next reclaimed fragment is one too many
             // and must not make it wrap below zero.
             t.ctx->wip_list->valid_count = 0;
             return static_cast<uint32_t>(INT_DLT_PlrWipList_ReclFrag(t.ctx.get(), 1001, 4, DATA, 3) == 1 ? 0 : 1);
         },
         0},
        {"a commit written for an edit without commit link",
         [](Damage& t) {
             // The commit list of the new volume is empty, so no link can match.
             INT_DLT_ValidateFloatingCommitLink(t.ctx.get(), 1001, 9);
             return 0u;
         },
         0},
        {"a fragment released from a block outside the volume",
         [](Damage& t) {
             MFM_FRAG_HEADER h = make_header(1001, 1, DATA, 10, 0);
             auto* link = ffs_new<DLT_LINK>();
             // Appends the link directly, with an address in block 64 of a volume of eight, so
             // that the release is the first step to meet the bad block.
             EXPECT_EQ(INT_DLT_AppendLink(t.ctx.get(), link, &h, 0x40000, 0), 0u);
             DLT_ENTRY* e = t.entry_of(1001);
             return INT_DLT_DeleteLink(t.ctx.get(), link, &e->head_link, e, MFM_NO_BLOCK, 0, DLT_NO_RECLAIM);
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Runs before the capture starts, so output from opening the volume cannot be taken for
        // the damage message.
        fresh();
        tqtest::CaptureStderr err;
        EXPECT_EQ(c.run(*this), c.status);
        EXPECT_EQ(ctx->damaged, 1);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(err.text().rfind("kv77api: flash volume damaged: ", 0), 0u) << err.text(); // logged once
        TearDown();
    }
    flash.reset();
    ctx.reset();
}

// The tests count the allocations of a good run, then repeat it and let the first, second and each
// later one fail in turn.
class AllocationFailure : public FlashFsTest {
  protected:
    void fresh() {
        open_volume(0x10000, 8);
        formatted_table();
        ctx->MFM_IsInitializing = 1;
    }
    // Headers that make every kind of intake: new ids past the first chunk, a second fragment, a
    // delete of a file with links, a parameter reset and a fragment older than it.
    std::vector<Placed> intake_headers() {
        // Only places the headers and returns them, so that the caller can pass them to intake one
        // at a time while allocations are counted.
        std::vector<Placed> out;
        // Spreads 102 ids over blocks 0 to 5.
        for (uint32_t id = 1001; id <= 1102; ++id)
            out.push_back(place_only(static_cast<uint16_t>(id % 6), id, 1, INFO, 48, 0));
        out.push_back(place_only(0, 1001, 2, DATA, 100, 48));
        out.push_back(place_only(1, 1002, 0xFFFFFFFF, FRAG_DELETE, 0, 0xFFFFFFFF));
        out.push_back(place_only(2, 5, 3, DATA, 20, 0));
        out.push_back(place_only(2, 5, 4, FRAG_RESET, 0, 0));
        // Comes after the reset of edit 4 and is older than it, so intake meets a fragment that is
        // already void.
        out.push_back(place_only(3, 5, 2, DATA, 20, 0));
        return out;
    }
    // A mount's worth of links whose build allocates a floating commit link, a work-in-progress
    // record and link pieces.
    void build_scenario() {
        place(0, 1001, 1, INFO, 48, 0);
        place(0, 1001, 2, FRAG_DATA | FRAG_NEEDS_COMMIT | FRAG_FLOATING, 300, 48);
        // Commits edit 2 of file 1001, which makes the build allocate a commit link.
        place(4, 1001, 2, FRAG_COMMIT | FRAG_FLOATING, 0, 0xFFFFFFFF);
        // Cuts the 300 bytes at 48 into 52 before it and 198 after it, and the second piece needs
        // a new link.
        place(1, 1001, 3, DATA, 50, 100);
        place(0, 1002, 1, INFO, 48, 0);
        // This edit has no commit and goes on in block 3, so its first fragment is kept under a
        // record.
        place(2, 1002, 2, FRAG_DATA | FRAG_NEEDS_COMMIT, 100, 48);
        place(3, 1002, 2, DATA, 100, 148);
    }
};

TEST_F(AllocationFailure, EachFailedIntakeAllocationLeavesTheTableAsItWas) {
    fresh();
    const std::vector<Placed> headers = intake_headers();
    // With 0 no allocation fails and they are only counted.
    AllocFailer::install(0);
    for (const Placed& p : headers)
        ASSERT_EQ(INT_DLT_AddLink(ctx.get(), &p.header, p.data_address, p.header_number), 0u);
    const uint64_t allocations = AllocFailer::count;
    AllocFailer::remove();
    // 102 + 5 headers give 107 links, and one more allocation for the chunk makes 108. Without the
    // second chunk the loop below would not cover its failure.
    ASSERT_EQ(allocations, headers.size() + 1); // one link each, and the second chunk
    TearDown();

    for (uint64_t k = 1; k <= allocations; ++k) {
        SCOPED_TRACE(testing::Message() << "allocation " << k);
        fresh();
        // Each round has a new volume, so the headers must be placed again; this is done before
        // the failer is installed, to keep the count the same.
        const std::vector<Placed> again = intake_headers();
        AllocFailer::install(k);
        bool failed = false;
        for (const Placed& p : again) {
            // Taken before every header, as the one that fails is known only afterwards.
            const std::string before = snapshot(ctx.get());
            const uint32_t status = INT_DLT_AddLink(ctx.get(), &p.header, p.data_address, p.header_number);
            if (status == FFS_StatusNoMemory) {
                EXPECT_EQ(snapshot(ctx.get()), before);
                failed = true;
                // Stops at the failed header, the only one whose effect on the table is in
                // question.
                break;
            }
            ASSERT_EQ(status, 0u);
        }
        AllocFailer::remove();
        // Guards the loop itself: if no call failed, the allocation numbers no longer match the
        // first run.
        EXPECT_TRUE(failed);
        TearDown();
    }
    flash.reset();
    ctx.reset();
}

TEST_F(AllocationFailure, EachFailedBuildAllocationGives8911AndLeaksNothing) {
    fresh();
    build_scenario();
    // Installed after the headers are in, so only allocations of the build are counted.
    AllocFailer::install(0);
    ASSERT_EQ(build_all(), 0u);
    const uint64_t allocations = AllocFailer::count;
    AllocFailer::remove();
    ASSERT_GE(allocations, 3u);
    // Together with the next check this proves that the scenario reached both lists, so their
    // failures are really tried.
    ASSERT_NE(ctx->commit_list, nullptr);
    ASSERT_NE(ctx->wip_list, nullptr);
    TearDown();

    for (uint64_t k = 1; k <= allocations; ++k) {
        SCOPED_TRACE(testing::Message() << "allocation " << k);
        fresh();
        build_scenario();
        AllocFailer::install(k);
        // Unlike a failed intake, a failed mount build is not held to leave the table unchanged;
        // it only has to report the error and leave everything reachable for the teardown.
        EXPECT_EQ(build_all(), FFS_StatusNoMemory);
        AllocFailer::remove();
        TearDown(); // the failed mount clears the table: ASan reports anything left behind
    }
    flash.reset();
    ctx.reset();
}

TEST_F(AllocationFailure, AFailedPieceOfAnOverwriteLeavesTheListAsItWas) {
    fresh();
    // A live volume has to stay usable after a failed write, so here the list must be unchanged.
    ctx->MFM_IsInitializing = 0;
    place(0, 1001, 1, INFO, 48, 0);
    place(0, 1001, 2, DATA, 1000, 48);
    ASSERT_EQ(build_all(), 0u);
    place(1, 1001, 3, DATA, 100, 248);
    // Taken with the new fragment already in the table but not merged.
    const std::string before = snapshot(ctx.get());
    // The first allocation is the link for the 700 bytes behind the overwrite, so the split has to
    // get it before it changes any size or pointer.
    AllocFailer::install(1);
    {
        FfsLock lock(&ctx->dlt_mutex);
        EXPECT_EQ(INT_DLT_BuildLinks(ctx.get(), entry_of(1001), DLT_NO_RECLAIM, 0), FFS_StatusNoMemory);
    }
    AllocFailer::remove();
    EXPECT_EQ(snapshot(ctx.get()), before);
}

TEST_F(AllocationFailure, AFailedBlockTableAllocationLeavesNoTable) {
    // There are two allocations; when the second fails, the table already allocated must be given
    // back and both pointers left null.
    for (uint64_t k : {1u, 2u}) {
        open_volume(0x1000, 8);
        AllocFailer::install(k);
        EXPECT_EQ(INT_PBT_Init(ctx.get()), FFS_StatusNoMemory);
        AllocFailer::remove();
        EXPECT_EQ(ctx->MFM_PhysBlkTbl, nullptr);
        EXPECT_EQ(ctx->MFM_NOR_PhysBlkTbl, nullptr);
        TearDown();
    }
    flash.reset();
    ctx.reset();
}

} // namespace
