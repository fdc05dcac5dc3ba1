// Mount from flash alone: block-header states, interrupted reclaims at every step, damage, and
// failures of reads and allocations during a mount.
#include <cstring>
#include <set>

#include "mfm_fixture.h"
#include "support/capture_stderr.h"

namespace {

using namespace tqtest;
using Op = NorFlash::Op;
using Effect = NorFlash::Effect;


// Mounts flash images that were edited by hand, cut off in mid-operation or made to fail, and
// checks what the mount recovers or refuses. block() and set_header() change the raw image
// directly, past the programs and erases that writes() counts. fresh_mount() drops the context
// first, so everything the new one knows comes from the flash. Equal values of writes() before and
// after a mount therefore show that it only read. Most tests build a volume, drop the context,
// alter the image and mount again.
class Mount : public MfmTest {
  public:
    uint8_t* block(uint16_t b) { return vf->flash(1).image().data() + b * B; }
    void set_header(uint16_t b, std::initializer_list<uint8_t> bytes) {
        // The whole 16-byte header is erased first, so bytes not listed read 0xFF. Ordinary
        // programming could not turn cleared bits back on.
        memset(block(b), 0xFF, 16);
        size_t i = 0;
        for (uint8_t v : bytes)
            block(b)[i++] = v;
    }
    uint32_t fresh_mount() {
        ctx.reset();
        ctx = new_context();
        return mount(c(), "kvf1");
    }
    uint64_t writes() { return vf->flash(1).calls(Op::Program) + vf->flash(1).calls(Op::Erase); }
};

TEST_F(Mount, AFreshVolumeHasItsLastBlockAsSpareAndNextId1001) {
    make_volume(B, 6);
    EXPECT_EQ(c()->MFM_SpareBlock, 5u);
    EXPECT_EQ(c()->MFM_LastValidBlock, 5u);
    EXPECT_EQ(c()->next_file_id, 1001u);
    EXPECT_EQ(c()->state_flags & 0x3, 0x3);
    for (uint16_t b = 0; b < 5; ++b)
        EXPECT_GT(blk(b).free_space, 0u) << b;
    // The spare offers no room, which keeps new fragments out of it.
    EXPECT_EQ(blk(5).free_space, 0u);
}

// Block-header images and what the mount makes of them.
TEST_F(Mount, BlockHeaderStatesDecideSpareRecoveryOrFailure) {
    struct Case {
        const char* what;
        std::function<void(Mount&)> build;
        uint32_t status;
        uint16_t spare; // when mounted
    };
    const Case cases[] = {
        {"two spares",
         [](Mount& t) {
             // Block 5 is already the spare of a new 6-block volume, so this makes a second one.
             t.set_header(2, {0xB4, 0xB4});
         },
         FFS_StatusSpareConflict, 0},
        {"nothing formatted", [](Mount& t) { memset(t.block(0), 0xFF, 6 * B); }, FFS_StatusUnformatted, 0},
        {"a copy naming a block past the volume",
         [](Mount& t) {
             // The third and fourth bytes name the source block, low byte first. 06 00 is block 6,
             // one past the last block of this volume.
             t.set_header(2, {0xB4, 0xB4, 0x06, 0x00, 0xFF, 0x00, 0x00});
         },
         FFS_StatusSpareMismatch, 0},
        {"a copy naming itself",
         [](Mount& t) {
             t.set_header(2, {0xB4, 0xB4, 0x02, 0x00, 0xFF, 0x00, 0x00});
         },
         FFS_StatusSpareMismatch, 0},
        {"a copy naming another block than the spare found before it",
         [](Mount& t) {
             // Block 0 now reads as a spare ahead of the copy in block 5, which names block 3
             // instead of block 0.
             t.set_header(0, {0xB4, 0xB4});
             t.set_header(5, {0xB4, 0xB4, 0x03, 0x00, 0xFF, 0x00, 0x00});
         },
         FFS_StatusSpareMismatch, 0},
        {"a spare found after a copy that names another block",
         [](Mount& t) {
             // Here the order is reversed: the copy in block 2 names block 3, and the real spare
             // turns up later in block 5.
             t.set_header(2, {0xB4, 0xB4, 0x03, 0x00, 0xFF, 0x00, 0x00});
         },
         FFS_StatusSpareConflict, 0},
        {"a copy begun while a spare exists",
         [](Mount& t) {
             // The source bytes are still erased, so this copy names no block at all.
             t.set_header(2, {0xB4, 0xB4, 0xFF, 0xFF, 0xFF, 0x00});
         },
         FFS_StatusSpareConflict, 0},
        {"an erased spare", [](Mount& t) { memset(t.block(5), 0xFF, B); }, 0, 5},
        {"a spare whose header is being destroyed",
         [](Mount& t) {
             t.set_header(5, {0x00, 0x00});
         },
         0, 5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        make_volume(B, 6);
        // The context goes before the image is edited, so no mounted state refers to the old
        // contents.
        ctx.reset();
        k.build(*this);
        ctx = new_context();
        // Counted after the image is built, so that any increase belongs to the mount alone.
        const uint64_t before = writes();
        EXPECT_EQ(mount(c(), "kvf1"), k.status);
        if (k.status != 0) {
            EXPECT_EQ(writes(), before) << "a failed mount wrote";
            EXPECT_EQ(c()->state_flags, 0u);
        } else {
            EXPECT_EQ(c()->MFM_SpareBlock, k.spare);
            // The recovery left a clean spare: the next mount writes nothing.
            EXPECT_EQ(fresh_mount(), 0u);
            // The mount just above is the second one, so a recovery that repeats itself would
            // already have been due. The third mount makes it visible as extra writes.
            const uint64_t after = writes();
            EXPECT_EQ(fresh_mount(), 0u);
            EXPECT_EQ(writes(), after);
        }
        // Each round makes its own volume, so the fixture is taken down here. The test framework
        // calls TearDown once more at the end, which it has to tolerate.
        TearDown();
    }
}

TEST_F(Mount, ACompleteCopyIsPutInServiceAndItsSourceBecomesTheSpare) {
    make_volume(B, 6);
    ctx.reset();
    // Block 2 holds a complete copy of block 5, which is erased.
    set_header(2, {0xB4, 0xB4, 0x05, 0x00, 0xFF, 0x00, 0x00});
    // The source is already erased, so the copy in block 2 is the only one left and has to be
    // kept.
    memset(block(5), 0xFF, B);
    ctx = new_context();
    ASSERT_EQ(mount(c(), "kvf1"), 0u);
    EXPECT_EQ(c()->MFM_SpareBlock, 5u);
    const uint8_t spare[16] = {0xB4, 0xB4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The source block gets a new spare header: the two mark bytes, with the rest of the 16 still
    // erased.
    EXPECT_EQ(memcmp(block(5), spare, 16), 0);
    // set_header left this byte at 0xFF, so the mount itself wrote the zero that puts the copy in
    // service.
    EXPECT_EQ(block(2)[4], 0x00);
}

TEST_F(Mount, APartialCopyInTheSpareReachesNoLink) {
    make_volume(B, 6);
    ASSERT_EQ(put_file(c(), "/a", "contents"), 0u);
    const Tree expected = tree();
    ctx.reset();
    // The spare began a copy: a header for file 1001 that would replace its data.
    set_header(5, {0xB4, 0xB4, 0x00, 0x00, 0xFF, 0x00});
    // Edit 50 is newer than the file's own edits, and its 8 bytes at offset 48 cover exactly the
    // word "contents" behind the 48-byte information. If the mount linked it, the file would read
    // as X's.
    MFM_FRAG_HEADER h{1001, 50, FRAG_DATA | FRAG_NO_COMMIT, 8, 48};
    pack_frag_header(h, block(5) + 16);
    memset(block(5) + B - 256, 'X', 8);
    ctx = new_context();
    ASSERT_EQ(mount(c(), "kvf1"), 0u);
    EXPECT_EQ(tree(), expected);
    // The mount must also clear the abandoned copy: past its 16-byte header the spare is erased
    // again.
    for (uint32_t i = 16; i < B; ++i)
        ASSERT_EQ(block(5)[i], 0xFF) << i;
}

TEST_F(Mount, AnIncompleteHeaderInTheMiddleOfABlockIsOneDirtySlot) {
    make_volume(B, 6);
    ASSERT_EQ(put_file(c(), "/a", std::string(100, 'a')), 0u);
    // The next header's first program takes full effect and fails: its slot holds both marks.
    vf->flash(1).fail_at(Op::Program, vf->flash(1).calls(Op::Program) + 1, Effect::Full);
    // The put fails, but its header slot is spent, and later headers have to go behind it.
    EXPECT_NE(put_file(c(), "/b", std::string(100, 'b')), 0u);
    ASSERT_EQ(fresh_mount(), 0u);
    const uint16_t dirty_before = c()->MFM_NOR_PhysBlkTbl[0].dirty_hdr_count;
    // Writing past the bad slot puts good headers on both sides of it, so the next scan must step
    // over it and not stop there.
    ASSERT_EQ(put_file(c(), "/c", std::string(100, 'c')), 0u);
    ASSERT_EQ(fresh_mount(), 0u);
    Tree expected;
    expected["/a"] = Node{false, std::string(100, 'a')};
    expected["/c"] = Node{false, std::string(100, 'c')};
    EXPECT_EQ(difference(expected, tree()), "");
    EXPECT_GE(dirty_before, 1u);
    // The spoiled slot is still counted after another mount, since nothing short of an erase can
    // free it.
    EXPECT_GE(c()->MFM_NOR_PhysBlkTbl[0].dirty_hdr_count, dirty_before);
}

TEST_F(Mount, TheNextIdIsOneAboveTheHighestIdOnFlashDeletedOrNot) {
    make_volume(B, 6);
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(put_file(c(), "/f" + std::to_string(i), "x"), 0u);
    // Seven files take ids 1001 to 1007, so the next one is 1008.
    ASSERT_EQ(c()->next_file_id, 1008u);
    // The highest id now belongs to no file. Counting only live files would give 1007 again.
    ASSERT_EQ(MFM_Delete(c(), "/f6", 0), 0u); // id 1007
    ASSERT_EQ(fresh_mount(), 0u);
    EXPECT_EQ(c()->next_file_id, 1008u);
}

// Flash that cannot be right fails the mount before any recovery, and frees everything.
TEST_F(Mount, DamagedHeadersFailTheMountWithoutRecovery) {
    struct Case {
        const char* what;
        MFM_FRAG_HEADER header;
    };
    const Case cases[] = {
        {"a fragment of the root", {MFM_ROOT_ID, 1, FRAG_DATA | FRAG_NO_COMMIT, 0, 48}},
        {"an id at the top of the range", {0xFFFFFFFEu, 1, FRAG_DATA | FRAG_NO_COMMIT, 0, 48}},
        {"edit 0xFFFFFFFF on a data fragment", {1001, 0xFFFFFFFFu, FRAG_DATA | FRAG_NO_COMMIT, 0, 48}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        make_volume(B, 6);
        ctx.reset();
        // Block 0 gets the header, and the spare is erased so that a recovery would be due.
        MFM_FRAG_HEADER h = k.header;
        // Offset 16 is the first header slot, directly behind the block header.
        pack_frag_header(h, block(0) + 16);
        // An erased spare would normally be rewritten by the mount, so an unchanged write count
        // shows that the damage was found first.
        memset(block(5), 0xFF, B);
        ctx = new_context();
        const uint64_t before = writes();
        CaptureStderr err;
        EXPECT_EQ(mount(c(), "kvf1"), FFS_StatusDamaged);
        EXPECT_EQ(writes(), before);
        EXPECT_EQ(c()->MFM_PhysBlkTbl, nullptr);
        EXPECT_EQ(c()->MFM_OpenStreamTable, nullptr);
        EXPECT_EQ(c()->state_flags, 0u);
        TearDown();
    }
}

// Each row of an interrupted reclaim: the reclaim of a block is cut at each of its programs and
// erases, with nothing, part or all of that call done. Every image mounts with all files, and a
// second mount needs no recovery.
TEST_F(Mount, AReclaimCutAtAnyStepIsFinishedOrUndoneByTheMount) {
    make_volume(B, 4);
    // Six writes to three names: rounds 3 to 5 replace the files of rounds 0 to 2, which leaves
    // dead data for the reclaim to drop.
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(put_file(c(), "/f" + std::to_string(i % 3), pattern_bytes(300 + i * 40, i)), 0u);
    const Tree expected = tree();
    // This is a copy of the image, taken before the reclaim changes it, so every cut below can
    // start from the same bytes.
    const std::vector<uint8_t> start = vf->flash(1).image();
    uint16_t victim;
    // Asked just before the reclaim, with nothing written in between, this names the block the
    // reclaim will take.
    ASSERT_EQ(INT_RECL_SelectBlock(c(), &victim, 1), 0u);
    const uint16_t spare = c()->MFM_SpareBlock;
    vf->flash(1).clear_log();
    ASSERT_EQ(MFM_Reclaim(c()), 0u);
    std::vector<NorFlash::LogEntry> log;
    for (const auto& call : vf->flash(1).log())
        if (call.op != Op::Read) log.push_back(call);
    ASSERT_GT(log.size(), 5u);
    // The copy is complete with the third write of the spare's header: before it the reclaim never
    // ran, after it the mount finishes it.
    uint64_t copy_done = 0, header_writes = 0, n_programs = 0;
    for (const auto& call : log) {
        if (call.op != Op::Program) continue;
        ++n_programs;
        // A 16-byte program at the start of the spare block is a write of its header. The number
        // of the third such program, counted among all programs, becomes copy_done.
        if (call.address == vf->block_size() * spare && call.count == 16 && ++header_writes == 3)
            copy_done = n_programs;
    }
    ASSERT_NE(copy_done, 0u);
    ctx.reset();

    uint64_t programs = 0, erases = 0;
    for (const auto& call : log) {
        const Op op = call.op;
        // Programs and erases are numbered separately, because a cut is given as the n-th call of
        // one kind.
        const uint64_t k = op == Op::Program ? ++programs : ++erases;
        for (Effect effect : {Effect::Nothing, Effect::Prefix, Effect::Full}) {
            SCOPED_TRACE(std::string(op_name(op)) + " " + std::to_string(k) + " " + effect_name(effect));
            // Replay the reclaim on the starting image up to the cut.
            vf->replace(1, std::make_unique<NorFlash>(start, B, k));
            ContextPtr live = new_context();
            ASSERT_EQ(mount(live.get(), "kvf1"), 0u);
            // The counter already holds whatever calls the mount made, so k is added to the
            // present count.
            vf->flash(1).cut_at(op, vf->flash(1).calls(op) + k, effect);
            // After the cut nothing more may reach the flash, whatever the reclaim still tries.
            vf->flash(1).set_fail_after_cut(true);
            (void)MFM_Reclaim(live.get());
            live.reset();
            // If the replay took another path and never reached call k, the checks below would
            // prove nothing.
            ASSERT_TRUE(vf->flash(1).cut_happened());
            // The next mount gets the bytes as they stood at the cut, on a new device with no
            // fault armed.
            vf->replace(1, std::make_unique<NorFlash>(vf->flash(1).frozen(), B, k));
            ctx = new_context();
            ASSERT_EQ(mount(c(), "kvf1"), 0u);
            EXPECT_EQ(difference(expected, tree()), "");
            // With copy_done = 9, for example, programs 1 to 8 count as before it, and so does
            // program 9 if none of it took effect.
            const bool before_done =
                op == Op::Program && (k < copy_done || (k == copy_done && effect == Effect::Nothing));
            // An erase counts as after the copy. A partly written final header fits neither
            // condition, so either spare is accepted and only the files are checked.
            const bool after_done = op == Op::Erase || k > copy_done || (k == copy_done && effect == Effect::Full);
            if (before_done) {
                EXPECT_EQ(c()->MFM_SpareBlock, spare) << "as if the reclaim never ran";
            }
            if (after_done) {
                EXPECT_EQ(c()->MFM_SpareBlock, victim) << "the reclaim is complete";
            }
            // The first mount may have written to recover; the count is taken after it, so only a
            // repeated recovery would raise it.
            const uint64_t after = writes();
            ASSERT_EQ(fresh_mount(), 0u);
            EXPECT_EQ(writes(), after) << "a second mount recovered again";
            EXPECT_EQ(difference(expected, tree()), "");
            EXPECT_TRUE(vf->flash(1).violations().empty());
            ctx.reset();
        }
    }
}

// Allocations counted and failed one by one through the operating-system port.
struct Allocations {
    // The port takes plain function pointers, so the state has to be static and is shared by every
    // test that installs these hooks.
    static std::set<void*> live;
    static uint64_t count, fail_at;
    static void* malloc(uint32_t size) {
        // The count is raised before the comparison, so it is at least 1 here. With fail_at 0
        // nothing fails and the hook only counts.
        if (++count == fail_at) return nullptr;
        void* p = OS_Mem_Malloc(size);
        if (p) live.insert(p);
        return p;
    }
    static void free(void* p) {
        // Blocks allocated before install are not in the set, and erasing an unknown pointer does
        // nothing.
        live.erase(p);
        OS_Mem_Free(p);
    }
    static void install(uint64_t k) {
        live.clear();
        count = 0;
        fail_at = k;
        OS_Mem_Malloc_FuncPtr = malloc;
        OS_Mem_Free_FuncPtr = free;
    }
    static void remove() {
        OS_Mem_Malloc_FuncPtr = OS_Mem_Malloc;
        OS_Mem_Free_FuncPtr = OS_Mem_Free;
    }
};
std::set<void*> Allocations::live;
uint64_t Allocations::count = 0;
uint64_t Allocations::fail_at = 0;

TEST_F(Mount, EachFailedReadOrAllocationFailsTheMountCleanlyBeforeRecovery) {
    make_volume(B, 6);
    for (int i = 0; i < 150; ++i)
        ASSERT_EQ(put_file(c(), "/d" + std::to_string(i % 5), pattern_bytes(200 + i, i)), 0u);
    ASSERT_EQ(MFM_Open(c(), "/dir", MFM_OPEN_DIRECTORY, 0), 1u);
    const Tree expected = tree();
    const uint16_t spare = c()->MFM_SpareBlock;
    ctx.reset();
    // An erased spare: a mount that gets far enough recovers it.
    memset(block(spare), 0xFF, B);

    // Reads and allocations of a mount that succeeds.
    ctx = new_context();
    // new_context ran first here, as it does in the loops below, so call k means the same call in
    // both.
    const uint64_t reads_before = vf->flash(1).calls(Op::Read);
    Allocations::install(0);
    ASSERT_EQ(mount(c(), "kvf1"), 0u);
    const uint64_t reads = vf->flash(1).calls(Op::Read) - reads_before;
    const uint64_t allocations = Allocations::count;
    ctx.reset();
    Allocations::remove();
    // The successful mount repaired the spare, so it is erased again to make a recovery due in
    // every failing mount.
    memset(block(spare), 0xFF, B);

    // Every read of the good mount is failed once. Since no write may precede any of them, this
    // also requires all reads to come before the recovery.
    for (uint64_t k = 1; k <= reads; ++k) {
        SCOPED_TRACE("read " + std::to_string(k));
        ctx = new_context();
        vf->flash(1).fail_at(Op::Read, vf->flash(1).calls(Op::Read) + k);
        const uint64_t before = writes();
        ASSERT_NE(mount(c(), "kvf1"), 0u);
        ASSERT_EQ(writes(), before) << "recovery started";
        ASSERT_EQ(c()->MFM_PhysBlkTbl, nullptr);
        ctx.reset();
    }
    for (uint64_t k = 1; k <= allocations; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        ctx = new_context();
        // Installed after the context exists, so that live holds just what the mount itself
        // allocates.
        Allocations::install(k);
        const uint64_t before = writes();
        const uint32_t status = mount(c(), "kvf1");
        // The hooks are removed before the assertions, because a failed ASSERT leaves the test at
        // once and would leave them in place.
        Allocations::remove();
        ASSERT_EQ(status, FFS_StatusNoMemory);
        ASSERT_EQ(writes(), before) << "recovery started";
        // The context still exists at this point, so the failed mount has to have freed its blocks
        // itself.
        ASSERT_TRUE(Allocations::live.empty()) << Allocations::live.size() << " allocations left";
        ctx.reset();
    }
    // Ordinal 0 disarms the read fault left over from the first loop.
    vf->flash(1).fail_at(Op::Read, 0);
    ctx = new_context();
    ASSERT_EQ(mount(c(), "kvf1"), 0u);
    // After all those failures the same image still mounts, recovers its spare and shows every
    // file.
    EXPECT_EQ(difference(expected, tree()), "");
}

} // namespace
