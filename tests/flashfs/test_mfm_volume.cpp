// File manager volume operations: mount options, unmount with open streams, format, statistics,
// reclaim on request, and every operation on an unmounted volume.
#include "mfm_fixture.h"

namespace {

using namespace tqtest;
using Op = NorFlash::Op;


// Drives the volume through its whole life: format, mount, use, unmount and mount again, checking
// the status of each step and what it leaves behind. Most tests begin with make_volume, which
// leaves a mounted volume in the fixture's vf and ctx; the mount option test builds both by hand
// because it needs a volume that is formatted but not yet mounted. Counters of flash reads,
// programs and erases show work that a status alone would hide. Mounting again after an unmount
// shows what really reached the flash.
class Volume : public MfmTest {};

TEST_F(Volume, MountingAMountedVolumeKeepsItsStreams) {
    make_volume(B, 6);
    const uint32_t stream = MFM_Open(c(), "/a", 0x54, 0);
    ASSERT_NE(stream, 0u);
    uint32_t n;
    ASSERT_EQ(MFM_Write(c(), "abc", &n, 3, stream), 0u);
    const uint64_t reads = vf->flash(1).calls(Op::Read);
    // Succeeds without touching the flash or the stream table: the open stream keeps its number
    // and its position 3, so "def" lands right after "abc".
    EXPECT_EQ(mount(c(), "kvf1"), 0u);
    EXPECT_EQ(vf->flash(1).calls(Op::Read), reads) << "a second scan";
    EXPECT_EQ(MFM_Write(c(), "def", &n, 3, stream), 0u);
    ASSERT_EQ(MFM_Seek(c(), stream, 0, 0), 0);
    char buf[8] = {};
    ASSERT_EQ(MFM_Read(c(), buf, &n, sizeof buf, stream), 0u);
    EXPECT_EQ(std::string(buf, n), "abcdef");
    EXPECT_EQ(MFM_Close(c(), stream), 0u);
}

TEST_F(Volume, MountOptionsWithoutStreamsGive2AndCreateNothing) {
    vf = std::make_unique<VolumeFlash>(B, 6);
    ctx = new_context();
    ASSERT_EQ(MFM_Format(c(), "kvf1"), 0u);
    IM_OPTS none{};
    IM_INIT_OPTS request{"kvf1", &none};
    EXPECT_EQ(MFM_Init(c(), &request), FFS_StatusBadArgument);
    IM_INIT_OPTS without{"kvf1", nullptr};
    EXPECT_EQ(MFM_Init(c(), &without), FFS_StatusBadArgument);
    // Bad options are turned down before the mutex is created, so a failed call leaves nothing to
    // release.
    EXPECT_EQ(c()->flt_mutex, nullptr);
    EXPECT_EQ(c()->state_flags, 0u);
    // An unknown volume name must also leave the state flags clear, so that the same context can
    // still mount the right one below.
    EXPECT_EQ(mount(c(), "kvf9"), FFS_StatusNoSubArray);
    EXPECT_EQ(c()->state_flags, 0u);
    EXPECT_EQ(mount(c(), "kvf1"), 0u);
}

TEST_F(Volume, AMountedVolumeIsNotFormatted) {
    make_volume(B, 6);
    ASSERT_EQ(put_file(c(), "/a", "x"), 0u);
    EXPECT_EQ(MFM_Format(c(), "kvf1"), FFS_StatusFormatMounted);
    EXPECT_EQ(MFM_Terminate(c()), 0u);
    // The same call succeeds once the volume is unmounted, and the empty tree after the mount
    // shows that "/a" is gone.
    EXPECT_EQ(MFM_Format(c(), "kvf1"), 0u);
    ASSERT_EQ(mount(c(), "kvf1"), 0u);
    EXPECT_TRUE(tree().empty());
}

TEST_F(Volume, AnUnmountCommitsANewFileStillOpen) {
    make_volume(B, 6);
    const uint32_t stream = MFM_Open(c(), "/new", 0x52, 0);
    ASSERT_NE(stream, 0u);
    uint32_t n;
    ASSERT_EQ(MFM_Write(c(), "written", &n, 7, stream), 0u);
    // The stream is deliberately left open: the unmount itself has to commit the new file, or
    // "/new" would be missing after the next mount.
    EXPECT_EQ(MFM_Terminate(c()), 0u);
    EXPECT_EQ(MFM_Terminate(c()), 0u); // unmounting again does nothing
    ASSERT_EQ(mount(c(), "kvf1"), 0u);
    std::string data;
    ASSERT_EQ(get_file(c(), "/new", &data), 0u);
    EXPECT_EQ(data, "written");
}

TEST_F(Volume, AnUnmountedVolumeAnswersF01AToEveryOperation) {
    make_volume(B, 6);
    ASSERT_EQ(put_file(c(), "/a", "x"), 0u);
    ASSERT_EQ(MFM_Terminate(c()), 0u);
    // The three counters start at 1, so a sum of 0 shows that the failing call cleared them.
    uint32_t f = 1, d = 1, u = 1, n = 0;
    char buf[4];
    MFM_STAT st;
    MFM_FILE_INFO info;
    MFM_SEARCH search;
    EXPECT_EQ(MFM_Statistics(c(), &f, &d, &u), FFS_StatusNotMounted);
    EXPECT_EQ(f + d + u, 0u);
    // Open has no status to return: 0 means no stream, and the reason is left in last_error.
    EXPECT_EQ(MFM_Open(c(), "/a", 1, 0), 0u);
    EXPECT_EQ(c()->last_error, FFS_StatusNotMounted);
    EXPECT_EQ(MFM_Close(c(), 1), FFS_StatusNotMounted);
    EXPECT_EQ(MFM_Read(c(), buf, &n, 4, 1), FFS_StatusNotMounted);
    EXPECT_EQ(MFM_Write(c(), buf, &n, 4, 1), FFS_StatusNotMounted);
    // Seek and Tell return a position, so they report failure as -1 instead of a status.
    EXPECT_EQ(MFM_Seek(c(), 1, 0, 0), -1);
    EXPECT_EQ(MFM_Tell(c(), 1), -1);
    EXPECT_EQ(MFM_Truncate(c(), 1, 0), FFS_StatusNotMounted);
    EXPECT_EQ(MFM_FileStat(c(), 1, &st), FFS_StatusNotMounted);
    EXPECT_EQ(MFM_Stat(c(), "/a", &st), FFS_StatusNotMounted);
    EXPECT_EQ(MFM_Delete(c(), "/a", 0), FFS_StatusNotMounted);
    EXPECT_EQ(MFM_Move(c(), "/a", "/b"), FFS_StatusNotMounted);
    EXPECT_EQ(MFM_UpdateInfo(c(), "/a", &info), FFS_StatusNotMounted);
    EXPECT_EQ(MFM_FindFirst(c(), "/*", &info, &search, &n), FFS_StatusNotMounted);
    EXPECT_EQ(MFM_FindNext(c(), &info, &search, &n), FFS_StatusNotMounted);
    EXPECT_EQ(MFM_Reclaim(c()), FFS_StatusNotMounted);
    EXPECT_EQ(MFM_MountCheck(c()), FFS_StatusNotMounted);
    // A null context is a bad argument, told apart from a context that is not mounted.
    EXPECT_EQ(MFM_MountCheck(nullptr), FFS_StatusBadArgument);
    // Flush is the exception here and reports success on an unmounted volume.
    EXPECT_EQ(MFM_Flush(c(), 1), 0u);
}

TEST_F(Volume, StatisticsOfAFreshVolumeStayWithinItsSize) {
    struct Case {
        uint32_t block_size, blocks;
    };
    for (const Case& k : {Case{0x10000, 4}, Case{0x1000, 4}, Case{0x1000, 9}}) {
        SCOPED_TRACE(std::to_string(k.blocks) + " blocks of " + std::to_string(k.block_size));
        make_volume(k.block_size, k.blocks);
        uint32_t f, d, u;
        ASSERT_EQ(MFM_Statistics(c(), &f, &d, &u), 0u);
        // V = (N - 1) x (B - 256) - 768: the spare and the standing reservations are not for use.
        const uint32_t v = (k.blocks - 1) * (k.block_size - 256) - 768;
        // For 4 blocks of 0x1000, v = 3 x 3840 - 768 = 10752. The lower bound allows 512 bytes per
        // block, so f must lie above 8704 and at most at 10752.
        EXPECT_LE(f, v);
        EXPECT_GT(f, v - 2 * 256 * k.blocks);
        EXPECT_LE(d, u);
        // Only three names are used, so 17 of the 20 puts replace an earlier copy and leave dirty
        // space behind.
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(put_file(c(), "/f" + std::to_string(i % 3), pattern_bytes(500, i)), 0u);
        ASSERT_EQ(MFM_Statistics(c(), &f, &d, &u), 0u);
        EXPECT_LE(d, u);
        // d is left out of the sum because it is bounded by u, not counted beside it.
        EXPECT_LE(f + u, v);
        // Called by hand so that the next case starts from a fresh fixture. The framework calls it
        // once more after the test, so it has to bear running twice.
        TearDown();
    }
}

TEST_F(Volume, AReclaimOnRequestWithNothingDirtyErasesNothing) {
    make_volume(B, 6);
    ASSERT_EQ(put_file(c(), "/a", pattern_bytes(700, 1)), 0u);
    // Both counters are taken after the put, so its own flash work is not charged to the reclaim.
    const uint64_t before = erases();
    const uint64_t written = programs();
    EXPECT_EQ(MFM_Reclaim(c()), 0u);
    EXPECT_EQ(erases(), before);
    EXPECT_EQ(programs(), written);
    // With dirty space it reclaims one block.
    ASSERT_EQ(put_file(c(), "/a", pattern_bytes(700, 2)), 0u);
    EXPECT_EQ(MFM_Reclaim(c()), 0u);
    // The count still starts from before the second put, so exactly one erase covers that put and
    // the reclaim together.
    EXPECT_EQ(erases(), before + 1);
    // Mounting afresh makes the file be found from flash contents, proving that the reclaim kept
    // the live copy.
    remount();
    std::string data;
    ASSERT_EQ(get_file(c(), "/a", &data), 0u);
    EXPECT_EQ(data, pattern_bytes(700, 2));
}

TEST_F(Volume, AMountCheckFindsAStreamOpenForWriting) {
    make_volume(B, 6);
    ASSERT_EQ(put_file(c(), "/a", "x"), 0u);
    EXPECT_EQ(MFM_MountCheck(c()), 0u);
    const uint32_t reader = MFM_Open(c(), "/a", 0x01, 0);
    // A stream open only for reading does not hold up the check; the writer opened next does.
    EXPECT_EQ(MFM_MountCheck(c()), 0u);
    const uint32_t writer = MFM_Open(c(), "/a", 0x02, 0);
    EXPECT_EQ(MFM_MountCheck(c()), FFS_StatusFileOpen);
    EXPECT_EQ(MFM_Close(c(), writer), 0u);
    EXPECT_EQ(MFM_Close(c(), reader), 0u);
}

} // namespace
