// Reclaim: block selection, single and merged copies into the spare, the relink, saved links cut by a
// truncation while the copy runs, and a spare that a stopped reclaim left dirty.
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "flashfs/mfm_int_dlt_link.h"
#include "flashfs/mfm_low_kv77.h"
#include "mfm_fixture.h"
#include "support/capture_stderr.h"

namespace {

using namespace tqtest;
using Op = NorFlash::Op;
using Effect = NorFlash::Effect;

class Reclaim : public MfmTest {
  public:
    // Only `only` takes new fragments (the others look sealed), so tests decide where data goes.
    void steer(uint16_t only) {
        FfsLock pbt(&c()->pbt_mutex);
        for (uint16_t b = 0; b < c()->MFM_BlockCount; ++b) {
            if (b == c()->MFM_SpareBlock) continue;
            blk(b).sealed = b == only ? 0 : 1;
            INT_PBT_SetFreeSpace(c(), b, 1);
        }
    }
    void steer_none() {
        FfsLock pbt(&c()->pbt_mutex);
        for (uint16_t b = 0; b < c()->MFM_BlockCount; ++b) {
            if (b == c()->MFM_SpareBlock) continue;
            blk(b).sealed = 0;
            INT_PBT_SetFreeSpace(c(), b, 1);
        }
    }
    uint32_t reclaim(uint16_t block) { return INT_RECL_ReclaimBlock(c(), block, 0); }
    std::vector<Found> in_block(uint16_t block) {
        std::vector<Found> out;
        for (const Found& f : headers())
            if (f.block == block) out.push_back(f);
        return out;
    }
    // Four appended writes of 100 bytes to an existing file; their edit numbers.
    std::vector<uint32_t> four_writes(const char* path, uint32_t seed) {
        std::vector<uint32_t> edits;
        const uint32_t s = MFM_Open(c(), path, 0x0A, 0);
        EXPECT_NE(s, 0u);
        for (int i = 0; i < 4; ++i) {
            edits.push_back(entry_of(path)->next_edit_num);
            uint32_t n;
            const std::string d = pattern_bytes(100, seed + i);
            EXPECT_EQ(MFM_Write(c(), d.data(), &n, 100, s), 0u);
        }
        EXPECT_EQ(MFM_Close(c(), s), 0u);
        return edits;
    }
    std::string contents(const char* path) {
        std::string d;
        EXPECT_EQ(get_file(c(), path, &d), 0u);
        return d;
    }
};

TEST_F(Reclaim, NothingIsWrittenForACleanBlockOrTheSpare) {
    make_volume(B, 6);
    ASSERT_EQ(put_file(c(), "/f", pattern_bytes(300, 1)), 0u);
    const uint64_t before = programs() + erases();
    EXPECT_EQ(reclaim(c()->MFM_SpareBlock), 0u);
    EXPECT_EQ(reclaim(3), 0u); // nothing in it
    EXPECT_EQ(programs() + erases(), before);
}

TEST_F(Reclaim, SelectionPrefersDirtySpaceLowerBlocksAndTheLastShrunkBlock) {
    struct Case {
        const char* what;
        uint32_t dirty[5], replaced[5];
        uint8_t shrunk[5];
        uint8_t mode;
        uint32_t status;
        uint16_t block;
    };
    const Case cases[] = {
        {"a tie goes to the lower block", {0, 512, 512, 0, 0}, {}, {}, 0, 0, 1},
        {"dirty space first", {0, 256, 0, 0, 0}, {0, 0, 0, 900, 0}, {}, 0, 0, 1},
        {"replaced data when nothing is dirty", {}, {100, 300, 0, 0, 0}, {}, 0, 0, 1},
        {"replaced data counts on request", {0, 256, 0, 0, 0}, {0, 0, 0, 900, 0}, {}, 1, 0, 3},
        {"the last shrunk block when nothing else gains", {}, {}, {1, 1, 1, 0, 0}, 0, 0, 2},
        {"nothing to gain", {}, {}, {}, 0, FFS_StatusReclaimFull, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        make_volume(B, 6);
        for (uint16_t b = 0; b < 5; ++b) {
            blk(b).dirty_space = k.dirty[b];
            blk(b).replaced_data_space = k.replaced[b];
            blk(b).shrunk = k.shrunk[b];
        }
        uint16_t chosen = 0xFFFF;
        EXPECT_EQ(INT_RECL_SelectBlock(c(), &chosen, k.mode), k.status);
        if (k.status == 0) {
            EXPECT_EQ(chosen, k.block);
        }
        for (uint16_t b = 0; b < 5; ++b)
            blk(b) = MFM_PHYS_BLK{};
        ctx.reset();
        TearDown();
    }
}

TEST_F(Reclaim, ABlockOfObsoleteFragmentsLeavesAnEmptyCopy) {
    make_volume(B, 6);
    steer(1);
    ASSERT_EQ(put_file(c(), "/gone", pattern_bytes(500, 1)), 0u);
    ASSERT_EQ(MFM_Delete(c(), "/gone", 0), 0u);
    const uint16_t spare = c()->MFM_SpareBlock;
    steer_none();
    ASSERT_EQ(reclaim(1), 0u);
    EXPECT_EQ(c()->MFM_SpareBlock, 1u);
    EXPECT_TRUE(in_block(spare).empty());
    EXPECT_EQ(blk(spare).used_space, 0u);
    EXPECT_EQ(blk(spare).header_count, 0u);
    const uint8_t* copy = vf->flash(1).image().data() + spare * B;
    const uint8_t in_service[7] = {0xB4, 0xB4, 0x01, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(memcmp(copy, in_service, 7), 0);
    const uint8_t* old = vf->flash(1).image().data() + 1 * B;
    EXPECT_EQ(old[0], 0xB4);
    EXPECT_EQ(old[1], 0xB4);
    for (uint32_t i = 2; i < B; ++i)
        ASSERT_EQ(old[i], 0xFF) << i;
    remount();
    EXPECT_TRUE(tree().empty());
}

TEST_F(Reclaim, FourSmallFragmentsBecomeOneMergedFragment) {
    make_volume(B, 6);
    steer(0);
    ASSERT_EQ(put_file(c(), "/f", ""), 0u);
    const std::vector<uint32_t> edits = four_writes("/f", 10);
    const std::string expected = contents("/f");
    const uint16_t spare = c()->MFM_SpareBlock;
    steer_none();
    vf->flash(1).clear_log();
    ASSERT_EQ(reclaim(0), 0u);
    // Two payload programs into the spare: 256 bytes, then 144.
    std::vector<uint32_t> payloads;
    for (const auto& call : vf->flash(1).log()) {
        if (call.op == Op::Program && call.address / B == spare && call.address % B >= B / 2 && call.count != 48)
            payloads.push_back(call.count);
    }
    EXPECT_EQ(payloads, (std::vector<uint32_t>{256, 144}));
    std::vector<Found> copies = in_block(spare);
    ASSERT_EQ(copies.size(), 2u); // information record and the merged fragment
    const MFM_FRAG_HEADER& merged = copies[1].header;
    EXPECT_EQ(merged.size, 400u);
    EXPECT_EQ(merged.file_offset, 48u);
    EXPECT_EQ(merged.edit_num, edits.back());
    EXPECT_EQ(merged.type, FRAG_DATA | FRAG_NO_COMMIT);
    DLT_ENTRY* e = entry_of("/f");
    EXPECT_EQ(e->invalid_byte_count, 0u);
    EXPECT_EQ(contents("/f"), expected);
    remount();
    EXPECT_EQ(contents("/f"), expected);
}

TEST_F(Reclaim, AMergeStopsAtAFragmentInAnotherBlock) {
    make_volume(B, 6);
    steer(0);
    ASSERT_EQ(put_file(c(), "/f", ""), 0u);
    const uint32_t s = MFM_Open(c(), "/f", 0x0A, 0);
    uint32_t n;
    for (int i = 0; i < 4; ++i) {
        steer(i == 2 ? 1 : 0); // the third goes to block 1
        const std::string d = pattern_bytes(100, i);
        ASSERT_EQ(MFM_Write(c(), d.data(), &n, 100, s), 0u);
    }
    ASSERT_EQ(MFM_Close(c(), s), 0u);
    const std::string expected = contents("/f");
    const uint16_t spare = c()->MFM_SpareBlock;
    steer_none();
    ASSERT_EQ(reclaim(0), 0u);
    std::vector<uint32_t> sizes;
    for (const Found& f : in_block(spare))
        if (frag_kind(f.header.type) == FRAG_DATA) sizes.push_back(f.header.size);
    EXPECT_EQ(sizes, (std::vector<uint32_t>{200, 100}));
    EXPECT_EQ(contents("/f"), expected);
    remount();
    EXPECT_EQ(contents("/f"), expected);
}

TEST_F(Reclaim, APartlyOverwrittenFragmentIsCopiedWithTheNewerBytesAndEdit) {
    make_volume(B, 6);
    steer(0);
    ASSERT_EQ(put_file(c(), "/f", pattern_bytes(100, 1)), 0u);
    steer(1);
    const uint32_t s = MFM_Open(c(), "/f", 0x02, 0);
    const uint32_t newer = entry_of("/f")->next_edit_num;
    ASSERT_EQ(MFM_Seek(c(), s, 60, 0), 60);
    uint32_t n;
    const std::string tail = pattern_bytes(40, 2);
    ASSERT_EQ(MFM_Write(c(), tail.data(), &n, 40, s), 0u);
    ASSERT_EQ(MFM_Close(c(), s), 0u);
    const std::string expected = pattern_bytes(100, 1).substr(0, 60) + tail;
    const uint16_t spare = c()->MFM_SpareBlock;
    steer_none();
    ASSERT_EQ(reclaim(0), 0u);
    bool found = false;
    for (const Found& f : in_block(spare)) {
        if (frag_kind(f.header.type) != FRAG_DATA) continue;
        found = true;
        EXPECT_EQ(f.header.size, 100u);
        EXPECT_EQ(f.header.edit_num, newer);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(contents("/f"), expected);
    remount();
    EXPECT_EQ(contents("/f"), expected);
}

// Overlapping writes to one file, steered into one block (and now and then another), then that block
// reclaimed; each write is (in the other block, file offset, length).
struct SteeredWrite {
    bool elsewhere;
    uint32_t offset, length;
};
// Reclaims `target`; false (with a failure) when the reclaim, the contents or a remount went wrong.
bool reclaim_keeps_contents(Reclaim* t, uint16_t target, const std::vector<SteeredWrite>& writes, uint32_t seed,
                            std::string* model) {
    const uint16_t spare = t->c()->MFM_SpareBlock;
    uint16_t other = 0;
    while (other == target || other == spare)
        ++other;
    for (size_t i = 0; i < writes.size(); ++i) {
        SteeredWrite w = writes[i];
        if (w.offset > model->size()) w.offset = static_cast<uint32_t>(model->size()); // no holes
        t->steer(w.elsewhere ? other : target);
        const std::string d = pattern_bytes(w.length, seed * 100 + static_cast<uint32_t>(i));
        const uint32_t s = MFM_Open(t->c(), "/f", 0x02, 0);
        uint32_t n = 0;
        if (s == 0 || MFM_Seek(t->c(), s, static_cast<int32_t>(w.offset), 0) < 0) return false;
        const uint32_t status = MFM_Write(t->c(), d.data(), &n, w.length, s);
        MFM_Close(t->c(), s);
        if (status == FFS_StatusMediaFull) break; // the steered block is full: reclaim what is there
        if (status != 0) {
            ADD_FAILURE() << "write " << i << " status " << status;
            return false;
        }
        if (model->size() < w.offset + w.length) model->resize(w.offset + w.length);
        model->replace(w.offset, w.length, d);
    }
    t->steer_none();
    uint32_t status;
    do {
        status = t->reclaim(target);
    } while (status == FFS_StatusReclaimAgain);
    EXPECT_EQ(status, 0u);
    EXPECT_FALSE(mfm_is_damaged(t->c()));
    const bool same = t->contents("/f") == *model;
    EXPECT_TRUE(same) << "seed " << seed << ": contents differ after the reclaim of block " << target;
    return status == 0 && same && !mfm_is_damaged(t->c());
}

// A newer write into the middle of a fragment splits it in two live pieces. A merged copy that takes
// one piece must leave the fragment to be copied in its own turn, or the other piece is lost.
TEST_F(Reclaim, AFragmentSplitByANewerWriteKeepsBothPieces) {
    make_volume(B, 6);
    steer(0);
    ASSERT_EQ(put_file(c(), "/f", ""), 0u);
    std::string model;
    const std::vector<SteeredWrite> writes = {{true, 0, 178},    {false, 144, 87}, {false, 64, 123}, {false, 3, 131},
                                              {false, 155, 184}, {false, 230, 22}, {true, 21, 32},   {false, 38, 37}};
    ASSERT_TRUE(reclaim_keeps_contents(this, 0, writes, 15042, &model));
    remount();
    EXPECT_EQ(contents("/f"), model);
}

// Three callers taking turns at random, each writing 100 bytes on every fourth turn at an offset that
// slides along the files, on a small volume so that reclaims come often. Among them is a reclaim whose
// block holds a merged copy in front of an older fragment it partly hides: the older fragment's own
// merged copy must not take the one in front of it a second time.
TEST_F(Reclaim, SlidingOverwritesOfThreeFilesKeepEveryByteThroughTheirReclaims) {
    make_volume(B, 6);
    const char* paths[] = {"/a", "/b", "/c"};
    std::map<std::string, std::string> model;
    for (const char* path : paths) {
        model[path] = pattern_bytes(600, path[1]);
        ASSERT_EQ(put_file(c(), path, model[path]), 0u);
    }
    std::mt19937 rng(25);
    uint32_t next[3] = {0, 0, 0};
    for (uint32_t writes = 0; writes < 600;) {
        const uint32_t k = rng() % 3;
        const uint32_t i = next[k]++;
        if ((i + k) % 4 != 1) continue;
        ++writes;
        const char* path = paths[(i + k) % 3];
        const uint32_t offset = i % 500;
        const std::string d = pattern_bytes(100, i);
        const uint32_t s = MFM_Open(c(), path, 0x02, 0);
        ASSERT_NE(s, 0u);
        ASSERT_EQ(MFM_Seek(c(), s, static_cast<int32_t>(offset), 0), static_cast<int32_t>(offset));
        uint32_t n;
        ASSERT_EQ(MFM_Write(c(), d.data(), &n, 100, s), 0u) << "write " << writes;
        ASSERT_EQ(MFM_Close(c(), s), 0u);
        model[path].replace(offset, 100, d);
    }
    for (const char* path : paths)
        EXPECT_EQ(contents(path), model[path]) << path;
    remount();
    for (const char* path : paths)
        EXPECT_EQ(contents(path), model[path]) << path << " after a remount";
}

// The same over seeded random writes, through three reclaims in a row (each of the previous spare).
TEST_F(Reclaim, ReclaimsOfOverlappingWritesKeepEveryByte) {
    for (uint32_t seed = 1; seed <= 1500; ++seed) {
        make_volume(B, 6);
        steer(0);
        ASSERT_EQ(put_file(c(), "/f", ""), 0u);
        std::mt19937 rng(seed);
        std::string model;
        uint16_t target = 0;
        bool ok = true;
        for (int round = 0; round < 3 && ok; ++round) {
            std::vector<SteeredWrite> writes(2 + rng() % 10);
            for (SteeredWrite& w : writes) {
                w.elsewhere = rng() % 4 == 0;
                w.offset = static_cast<uint32_t>(rng() % 700);
                w.length = 1 + static_cast<uint32_t>(rng() % 200);
            }
            const uint16_t spare = c()->MFM_SpareBlock;
            ok = reclaim_keeps_contents(this, target, writes, seed, &model);
            target = spare;
        }
        if (ok) {
            remount();
            ok = contents("/f") == model;
            EXPECT_TRUE(ok) << "seed " << seed << " after a remount";
        }
        TearDown();
        if (!ok) break;
    }
}

// A write spanning blocks 0 and 1 whose commit failed: its first fragment stays under a work-in-
// progress record, and a reclaim of its block copies the header alone.
TEST_F(Reclaim, ADeadEditsFirstFragmentIsCopiedAsAHeaderOnly) {
    make_volume(B, 6);
    steer(0);
    ASSERT_EQ(put_file(c(), "/f", pattern_bytes(2800, 1)), 0u);
    {
        FfsLock pbt(&c()->pbt_mutex);
        for (uint16_t b = 2; b < 5; ++b) {
            blk(b).sealed = 1;
            INT_PBT_SetFreeSpace(c(), b, 1);
        }
        blk(1).sealed = 0;
        INT_PBT_SetFreeSpace(c(), 1, 1);
    }
    const uint32_t s = MFM_Open(c(), "/f", 0x0A, 0);
    const uint32_t dead = entry_of("/f")->next_edit_num;
    const std::string more = pattern_bytes(2000, 2);
    // Two fragments (header, header, payload each), then the commit's first program fails.
    vf->flash(1).fail_at(Op::Program, programs() + 7, Effect::Nothing);
    uint32_t n;
    EXPECT_EQ(MFM_Write(c(), more.data(), &n, 2000, s), FFS_StatusWriteFailed);
    EXPECT_EQ(MFM_Close(c(), s), 0u);
    ASSERT_NE(c()->wip_list, nullptr);
    EXPECT_EQ(c()->wip_list->edit_num, dead);
    EXPECT_EQ(c()->wip_list->blk_num, 0u);
    EXPECT_EQ(c()->wip_list->valid_count, 1u);
    const uint16_t spare = c()->MFM_SpareBlock;
    steer_none();
    ASSERT_EQ(reclaim(0), 0u);
    bool kept = false;
    for (const Found& f : in_block(spare)) {
        if (f.header.edit_num != dead) continue;
        kept = true;
        EXPECT_EQ(f.header.size, 0u);
        EXPECT_EQ(f.header.type & FRAG_FLAG_MASK, FRAG_NEEDS_COMMIT);
    }
    EXPECT_TRUE(kept);
    EXPECT_EQ(c()->wip_list->blk_num, spare);
    EXPECT_EQ(contents("/f"), pattern_bytes(2800, 1));
    remount();
    EXPECT_EQ(contents("/f"), pattern_bytes(2800, 1));
    // Block 1's stray fragment goes with its reclaim, and the record with it.
    ASSERT_EQ(reclaim(1), 0u);
    EXPECT_EQ(c()->wip_list, nullptr);
    remount();
    EXPECT_EQ(contents("/f"), pattern_bytes(2800, 1));
}

TEST_F(Reclaim, TheStandingReservationsFollowTheirBlock) {
    make_volume(B, 6);
    const uint16_t holder = c()->MFM_ResrvdFileInfoBlock;
    ASSERT_EQ(holder, c()->MFM_ResrvdCommitBlock);
    steer(holder);
    ASSERT_EQ(put_file(c(), "/gone", "x"), 0u);
    ASSERT_EQ(MFM_Delete(c(), "/gone", 0), 0u);
    steer_none();
    const uint16_t spare = c()->MFM_SpareBlock;
    const uint32_t reserved = blk(holder).reserved_space;
    const uint16_t slots = nor(holder).reserved_hdr_count;
    ASSERT_EQ(reclaim(holder), 0u);
    EXPECT_EQ(c()->MFM_ResrvdFileInfoBlock, spare);
    EXPECT_EQ(c()->MFM_ResrvdCommitBlock, spare);
    EXPECT_EQ(blk(spare).reserved_space, reserved);
    EXPECT_EQ(nor(spare).reserved_hdr_count, slots);
}

// A truncation that reaches a fragment while its reclaim runs: the saved link is cut, and the copy's
// bytes past the new end are dirty in the spare (whole alignment units only).
TEST_F(Reclaim, AParameterTruncatedDuringItsReclaimLeavesTheCopyShortAndDirty) {
    make_volume(B, 6);
    steer(0);
    static DLT_ENTRY* param;
    {
        FfsLock dlt(&c()->dlt_mutex);
        uint16_t index;
        ASSERT_EQ(INT_DLT_FindUnusedDLTId(c(), &index, &param), 0u);
        param->head_link = dlt_reserved_mark();
        param->id = 5;
    }
    const std::string data = pattern_bytes(300, 3);
    DLT_LINK* first = nullptr;
    uint32_t written = 0;
    ASSERT_EQ(INT_AllocateFlash(c(), &first, &written, reinterpret_cast<const uint8_t*>(data.data()), 0, 300, param,
                                OST_COMMIT_WRITES, FRAG_DATA),
              0u);
    {
        FfsLock fra(&c()->frag_write_mutex);
        ASSERT_EQ(INT_AllocateFlashHdr(c(), first, 5, FRAG_COMMIT), 0u);
        FfsLock dlt(&c()->dlt_mutex);
        first->link_type = static_cast<uint8_t>((first->link_type | FRAG_NO_COMMIT) & ~FRAG_NEEDS_COMMIT);
        mfm_commit_bookkeeping(c(), 5, first);
        param->total_size = 300;
    }
    // A file behind it whose merged copy calls the hook between its pieces.
    ASSERT_EQ(put_file(c(), "/f", ""), 0u);
    four_writes("/f", 20);
    const uint16_t spare = c()->MFM_SpareBlock;
    steer_none();
    mfm_reclaim_piece_hook = [](MFM_CONTEXT* context, uint32_t piece) {
        if (piece != 1 || param->total_size != 300) return;
        FfsLock fra(&context->frag_write_mutex);
        ASSERT_EQ(INT_Truncate(context, param, 100, FRAG_TRUNCATE), 0u);
        FfsLock dlt(&context->dlt_mutex);
        ASSERT_EQ(INT_DLT_Truncate(context, param, 0), 0u);
    };
    const uint32_t dirty_before = blk(spare).dirty_space;
    const uint32_t status = reclaim(0);
    mfm_reclaim_piece_hook = nullptr;
    ASSERT_EQ(status, 0u);
    const DLT_LINK* link = dlt_first(param);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link_block(c(), link), spare);
    EXPECT_EQ(link->size, 100u);
    EXPECT_EQ(link->orig_size, 100u);
    EXPECT_EQ(param->total_size, 100u);
    EXPECT_GE(blk(spare).dirty_space, dirty_before + 256);
    uint8_t back[100];
    ASSERT_EQ(FLASH_Read(c()->flash_device_index, back, link->data_address_ptr, 100), 0u);
    EXPECT_EQ(memcmp(back, data.data(), 100), 0);
}

// ---- A spare that a reclaim left dirty, and merged copies that the links cut short -----------------

TEST_F(Reclaim, AReclaimStoppedByAFailedProgramLeavesASpareTheNextOnePrepares) {
    make_volume(B, 6);
    steer(0);
    ASSERT_EQ(put_file(c(), "/a", pattern_bytes(900, 1)), 0u);
    ASSERT_EQ(put_file(c(), "/a", pattern_bytes(900, 2)), 0u);
    steer(1);
    ASSERT_EQ(put_file(c(), "/b", pattern_bytes(900, 3)), 0u);
    ASSERT_EQ(put_file(c(), "/b", pattern_bytes(900, 4)), 0u);
    steer_none();
    const Tree expected = tree();
    // Copy begun, block number, then the first copied payload fails half-way.
    vf->flash(1).fail_at(Op::Program, programs() + 3, Effect::Prefix, 100);
    EXPECT_EQ(reclaim(0), FFS_StatusWriteFailed);
    EXPECT_EQ(c()->spare_needs_prepare & RECL_PREPARE_SPARE, RECL_PREPARE_SPARE);
    EXPECT_EQ(difference(expected, tree()), "");
    // Another block goes into the same spare: prepared first, so nothing is programmed over the
    // partial copy (the flash model records any 0 bit turned back to 1).
    ASSERT_EQ(reclaim(1), 0u);
    EXPECT_EQ(c()->spare_needs_prepare, 0u);
    EXPECT_TRUE(vf->flash(1).violations().empty());
    EXPECT_EQ(difference(expected, tree()), "");
    remount();
    EXPECT_EQ(difference(expected, tree()), "");
}

// One bit already cleared in the spare (retention, disturb, an erase that left it) must not reach a
// copied header: the reclaim brings the spare back to erased before it programs into it.
TEST_F(Reclaim, AClearedBitInTheSpareIsErasedBeforeTheCopy) {
    make_volume(B, 4);
    ASSERT_EQ(put_file(c(), "/a", pattern_bytes(1500, 1)), 0u);
    ASSERT_EQ(put_file(c(), "/b", pattern_bytes(1500, 2)), 0u);
    const uint16_t spare = c()->MFM_SpareBlock;
    ctx.reset();
    vf->flash(1).image()[spare * B + 16 + 11] &= 0xFE;
    remount();
    const uint64_t erased = erases();
    for (uint32_t i = 0; i < 12; ++i)
        ASSERT_EQ(put_file(c(), "/a", pattern_bytes(1500, 10 + i)), 0u) << "rewrite " << i;
    EXPECT_GT(erases(), erased) << "reclaims ran";
    EXPECT_TRUE(vf->flash(1).violations().empty());
    remount();
    EXPECT_EQ(contents("/a"), pattern_bytes(1500, 21));
    EXPECT_EQ(contents("/b"), pattern_bytes(1500, 2));
}

// A spare whose bit survives its erase cannot take a copy: the volume answers full for this mount
// and nothing on it is lost.
TEST_F(Reclaim, ASpareThatDoesNotEraseMakesTheVolumeFullNotDamaged) {
    make_volume(B, 4);
    ASSERT_EQ(put_file(c(), "/a", pattern_bytes(1500, 1)), 0u);
    ASSERT_EQ(put_file(c(), "/b", pattern_bytes(1500, 2)), 0u);
    const uint32_t worn = c()->MFM_SpareBlock * B + 16 + 11;
    vf->flash(1).image()[worn] &= 0xFE;
    vf->flash(1).wear_bits(worn, 0x01);
    uint32_t status = 0;
    for (uint32_t i = 0; i < 12 && status == 0; ++i)
        status = put_file(c(), "/a", pattern_bytes(1500, 10 + i));
    EXPECT_EQ(status, FFS_StatusMediaFull);
    EXPECT_FALSE(mfm_is_damaged(c()));
    EXPECT_EQ(c()->spare_unusable, 1u);
    const Tree before = tree();
    EXPECT_EQ(before.at("/b").data, pattern_bytes(1500, 2));
    EXPECT_TRUE(vf->flash(1).violations().empty());
    remount();
    EXPECT_EQ(difference(before, tree()), "");
}

// The fuzz seeds' volumes with garbage in their spare only (bits cleared beyond its signature): every one
// mounts, takes rewrites that force reclaims, and mounts again with its files.
TEST_F(Reclaim, GarbageInTheSpareOfSeedVolumesNeverMakesThemUnmountable) {
    for (const char* seed : {"empty.img", "files.img", "rewritten.img"}) {
        std::ifstream in(std::string(TQ_FLASH_SEEDS) + "/" + seed, std::ios::binary);
        ASSERT_TRUE(in) << seed;
        std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        image.resize(4 * B, 0xFF);
        ctx.reset();
        vf.reset();
        vf = std::make_unique<VolumeFlash>(B, 4, 4);
        vf->flash(1).image() = image;
        ctx = new_context();
        ASSERT_EQ(mount(c(), "kvf1"), 0u) << seed;
        const uint16_t spare = c()->MFM_SpareBlock;
        const Tree files = tree();
        std::mt19937 rng(0x5EED);
        for (uint32_t variant = 0; variant < 24; ++variant) {
            SCOPED_TRACE(std::string(seed) + " variant " + std::to_string(variant));
            ctx.reset();
            vf.reset(); // its callbacks are unbound when it goes
            vf = std::make_unique<VolumeFlash>(B, 4, 4);
            vf->flash(1).image() = image;
            const uint32_t bytes = 1 + rng() % (variant < 12 ? 1 : 64);
            for (uint32_t i = 0; i < bytes; ++i) {
                const uint32_t offset = 2 + rng() % (B - 2);
                vf->flash(1).image()[spare * B + offset] &=
                    static_cast<uint8_t>(variant < 12 ? ~(1u << rng() % 8) : rng());
            }
            ctx = new_context();
            ASSERT_EQ(mount(c(), "kvf1"), 0u);
            const uint64_t erased = erases();
            for (uint32_t i = 0; i < 10; ++i) {
                const uint32_t status = put_file(c(), "/sweep", pattern_bytes(1500, variant * 10 + i));
                ASSERT_TRUE(status == 0 || status == FFS_StatusMediaFull) << "status " << status;
            }
            ASSERT_FALSE(mfm_is_damaged(c()));
            EXPECT_GT(erases(), erased) << "reclaims ran";
            Tree expected = files;
            expected["/sweep"] = tree().at("/sweep");
            remount();
            EXPECT_EQ(difference(expected, tree()), "");
            EXPECT_TRUE(vf->flash(1).violations().empty());
        }
    }
}

// One bit of the spare cleared, worn (it stays 0 through every erase) or restorable, anywhere in its header
// and data: the volume mounts with its files every time, rewrites that need reclaims are taken or answered
// full once the spare cannot take a copy, and nothing written is lost. A bit of the state bytes makes the
// spare read as in service, or in a state no reclaim leaves: the mount erases it as the spare. Every bit of
// the header is swept, and every bit of every TQ_SPARE_SWEEP_STRIDE-th byte of the data (default 61; 1 in
// make crash-long).
TEST_F(Reclaim, NoClearedOrWornBitOfTheSpareMakesTheVolumeUnmountable) {
    make_volume(B, 4);
    ASSERT_EQ(put_file(c(), "/a", pattern_bytes(1500, 1)), 0u);
    ASSERT_EQ(put_file(c(), "/b", pattern_bytes(1500, 2)), 0u);
    const uint16_t spare = c()->MFM_SpareBlock;
    const Tree files = tree();
    ctx.reset();
    const std::vector<uint8_t> image = vf->flash(1).image();
    const char* env = getenv("TQ_SPARE_SWEEP_STRIDE");
    const uint32_t stride = env && atoi(env) > 0 ? static_cast<uint32_t>(atoi(env)) : 61;
    CaptureStderr quiet; // a line for each spare that is erased at mount or cannot take a copy
    for (uint32_t offset = 0; offset < B; offset = offset < MFM_HEADER_BYTES ? offset + 1 : offset + stride) {
        for (uint32_t bit = 0; bit < 8; ++bit) {
            for (bool worn : {false, true}) {
                SCOPED_TRACE(testing::Message() << "byte " << offset << " bit " << bit << (worn ? " worn" : ""));
                vf.reset(); // its callbacks are unbound when it goes
                vf = std::make_unique<VolumeFlash>(B, 4, 4);
                vf->flash(1).image() = image;
                const uint32_t at = spare * B + offset;
                const auto mask = static_cast<uint8_t>(1u << bit);
                if (!(image[at] & mask)) continue; // already 0: the spare's signature
                vf->flash(1).image()[at] &= static_cast<uint8_t>(~mask);
                if (worn) vf->flash(1).wear_bits(at, mask);
                ctx = new_context();
                ASSERT_EQ(mount(c(), "kvf1"), 0u);
                ASSERT_EQ(difference(files, tree()), "");
                const uint64_t erased = erases();
                uint32_t status = 0;
                std::string last;
                for (uint32_t i = 0; i < 6 && status == 0; ++i) {
                    last = pattern_bytes(1500, offset * 100 + bit * 10 + i);
                    status = put_file(c(), "/a", last);
                }
                ASSERT_TRUE(status == 0 || status == FFS_StatusMediaFull) << "status " << status;
                ASSERT_GT(erases(), erased) << "no reclaim ran";
                ASSERT_FALSE(mfm_is_damaged(c()));
                // A rewrite answered full may have cut its own file short; every other byte stays.
                const Tree written = tree();
                ASSERT_EQ(written.at("/b"), files.at("/b"));
                if (status == 0) {
                    ASSERT_EQ(written.at("/a").data, last);
                }
                remount();
                ASSERT_EQ(difference(written, tree()), "");
                ctx.reset();
                // Nothing is programmed over data that is not erased, but for a signature byte programmed over
                // its worn bit right after the erase (the file system cannot know; the bit just stays 0).
                char worn_byte[48];
                snprintf(worn_byte, sizeof worn_byte, "program at 0x%x turns", at);
                for (const std::string& v : vf->flash(1).violations())
                    ASSERT_TRUE(worn && v.rfind(worn_byte, 0) == 0) << v;
                vf->flash(1).clear_violations();
            }
        }
    }
}

class CutShort : public Reclaim {
  public:
    static uint32_t at_piece;
    static uint32_t calls;
    static DLT_ENTRY* target;
    static DLT_LINK* hidden;

    // The file is truncated to nothing from the hook, once.
    static void truncate_once(MFM_CONTEXT* context, uint32_t piece) {
        ++calls;
        if (piece != at_piece) return;
        at_piece = 0xFFFF;
        FfsLock fra(&context->frag_write_mutex);
        ASSERT_EQ(INT_Truncate(context, target, 48, FRAG_TRUNCATE), 0u);
        FfsLock dlt(&context->dlt_mutex);
        ASSERT_EQ(INT_DLT_Truncate(context, target, 0), 0u);
    }
    // The file's last link looks like an edit still being written, until the next call: as a writer
    // of another thread would leave it between two pieces.
    static void hide_last_once(MFM_CONTEXT* context, uint32_t piece) {
        ++calls;
        FfsLock dlt(&context->dlt_mutex);
        if (hidden) {
            hidden->link_type |= FRAG_NO_COMMIT;
            hidden = nullptr;
        }
        if (piece != at_piece) return;
        at_piece = 0xFFFF;
        hidden = list_tail(target->head_link);
        hidden->link_type = static_cast<uint8_t>(hidden->link_type & ~FRAG_NO_COMMIT);
    }

    // Four 100-byte fragments of /f, then /g, all in block 0, which is reclaimed with the hook set.
    void run(void (*hook)(MFM_CONTEXT*, uint32_t), uint32_t piece, const std::string& f_after) {
        make_volume(B, 6);
        steer(0);
        ASSERT_EQ(put_file(c(), "/f", ""), 0u);
        four_writes("/f", 30);
        const std::string full = contents("/f");
        ASSERT_EQ(put_file(c(), "/g", pattern_bytes(300, 9)), 0u);
        steer_none();
        target = entry_of("/f");
        at_piece = piece;
        calls = 0;
        hidden = nullptr;
        mfm_reclaim_piece_hook = hook;
        const uint32_t status = reclaim(0);
        mfm_reclaim_piece_hook = nullptr;
        if (hidden) hidden->link_type |= FRAG_NO_COMMIT;
        ASSERT_EQ(status, 0u);
        EXPECT_GT(calls, piece);
        EXPECT_EQ(c()->MFM_SpareBlock, 0u) << "the reclaim completed";
        const std::string expected = f_after == "full" ? full : f_after;
        EXPECT_EQ(contents("/f"), expected);
        EXPECT_EQ(contents("/g"), pattern_bytes(300, 9));
        EXPECT_TRUE(vf->flash(1).violations().empty());
        remount();
        EXPECT_EQ(contents("/f"), expected);
        EXPECT_EQ(contents("/g"), pattern_bytes(300, 9));
        // And the volume works on.
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(put_file(c(), "/h", pattern_bytes(700, i)), 0u);
        remount();
        EXPECT_EQ(contents("/f"), expected);
    }
};
uint32_t CutShort::at_piece = 0;
uint32_t CutShort::calls = 0;
DLT_ENTRY* CutShort::target = nullptr;
DLT_LINK* CutShort::hidden = nullptr;

// The links change before the merged copy wrote anything: the fragment is planned again and the
// payload space it had taken is given back, so the copies behind it stay where their headers say.
TEST_F(CutShort, AMergedCopyThatCopiedNothingIsPlannedAgain) {
    run(truncate_once, 0, "");
}

// The links change after part of a merged copy was written: the reclaim starts again on a prepared
// spare instead of keeping a fragment whose tail was never written.
TEST_F(CutShort, AMergedCopyCutShortRestartsTheReclaim) {
    run(hide_last_once, 2, "full");
}

} // namespace
