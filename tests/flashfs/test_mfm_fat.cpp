// File manager access by file id: lookups, opens, deletes, moves, status and information updates by id.
#include <cstring>

#include "mfm_fixture.h"

namespace {

using namespace tqtest;
using Op = NorFlash::Op;
using Effect = NorFlash::Effect;


// Drives the file manager through numeric file ids and checks the results by path. Each test
// starts with the directory /d, the file /d/a holding "alpha" and the file /b holding "bravo!".
// Tests look up an id with id(), act on it with the MFM_FAT_ calls, and compare contents or the
// whole tree. Many remount first, so that the comparison rests on what reached the flash and not
// on tables in memory.
class FileIds : public MfmTest {
  public:
    void SetUp() override {
        make_volume(B, 8);
        ASSERT_EQ(MFM_Open(c(), "/d", MFM_OPEN_DIRECTORY, 0), 1u);
        ASSERT_EQ(put_file(c(), "/d/a", "alpha"), 0u);
        ASSERT_EQ(put_file(c(), "/b", "bravo!"), 0u);
    }
    uint32_t id(const char* path) {
        // A failed lookup is recorded but does not stop the test, so the caller then gets 0
        // instead of an unset value.
        uint32_t out = 0;
        EXPECT_EQ(MFM_FAT_GetFileId(c(), path, &out), 0u) << path;
        return out;
    }
    MFM_FILE_INFO info_named(const char* name, uint32_t time = 77) {
        MFM_FILE_INFO info;
        // Fields not set below keep all bits set. A test that cares about another field, such as
        // parent_id, sets it itself.
        memset(&info, 0xFF, sizeof info);
        info.time = time;
        info.mode = 5;
        info.info_byte = 0x11;
        strcpy(info.name, name);
        return info;
    }
};

TEST_F(FileIds, IdsAreFoundByPathAndGiveStatusAndPathBack) {
    const uint32_t a = id("/d/a");
    // Repeated slashes count as one, so both spellings reach the same record.
    EXPECT_EQ(id("//d//a"), a);
    EXPECT_GE(a, MFM_FIRST_FILE_ID);
    uint32_t out;
    EXPECT_EQ(MFM_FAT_GetFileId(c(), "/d/nope", &out), FFS_StatusNotFound);
    EXPECT_EQ(MFM_FAT_GetFileId(c(), "/b/a", &out), FFS_StatusNotFound) << "an inner component names a file";
    EXPECT_EQ(MFM_FAT_GetFileId(c(), "/d/a*", &out), FFS_StatusInvalidName);

    MFM_STAT st;
    ASSERT_EQ(MFM_FAT_Stat(c(), a, &st), 0u);
    EXPECT_EQ(st.size, 5u);
    EXPECT_EQ(st.parent_id, id("/d"));
    EXPECT_EQ(MFM_FAT_Stat(c(), a, nullptr), FFS_StatusBadArgument);
    EXPECT_EQ(MFM_FAT_Stat(c(), MFM_ROOT_ID, &st), FFS_StatusNotFound) << "the root has no record";
    EXPECT_EQ(MFM_FAT_Stat(c(), 99999, &st), FFS_StatusNotFound);
    char path[32];
    ASSERT_EQ(MFM_FAT_GetPathname(c(), a, path, sizeof path), 0u);
    EXPECT_STREQ(path, "/d/a");

    MFM_Terminate(c());
    EXPECT_EQ(MFM_FAT_Stat(c(), a, &st), FFS_StatusNotMounted);
    // An open returns a stream number, so it reports failure as 0 and leaves the reason in
    // last_error, unlike the status calls.
    EXPECT_EQ(MFM_FAT_Open(c(), a, 1), 0u);
    EXPECT_EQ(c()->last_error, FFS_StatusNotMounted);
}

TEST_F(FileIds, OpensByIdReadWriteAndTruncateButCreateNothing) {
    const uint32_t b = id("/b");
    struct Case {
        int mode;
        uint32_t status; // of the open; 0 = opened
        uint32_t size_after;
    };
    // In this table the modes with bit 0x40 empty the file, and the other accepted modes leave its
    // 6 bytes.
    const Case cases[] = {
        {0x01, 0, 6},
        {0x02, 0, 6},
        {0x04, 0, 6},
        {0x12, 0, 6},
        {0x42, 0, 0},
        {0x4A, 0, 0},
        {0x4C, 0, 0},
        {0x52, 0, 0},
        {0x32, FFS_StatusExists, 6},
        {MFM_OPEN_DIRECTORY, FFS_StatusExists, 6},
        {0x03, FFS_StatusBadArgument, 6},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        // The previous round may have emptied the file, so its 6 bytes are written again before
        // each open.
        ASSERT_EQ(put_file(c(), "/b", "bravo!"), 0u);
        const uint32_t stream = MFM_FAT_Open(c(), b, k.mode);
        if (k.status != 0) {
            EXPECT_EQ(stream, 0u);
            EXPECT_EQ(c()->last_error, k.status);
        } else {
            ASSERT_NE(stream, 0u);
            MFM_STAT st;
            // The size is read through the open stream, so it shows what the open itself did,
            // before the close.
            ASSERT_EQ(MFM_FileStat(c(), stream, &st), 0u);
            EXPECT_EQ(st.size, k.size_after);
            EXPECT_EQ(MFM_Close(c(), stream), 0u);
        }
    }
    // put_file opened /b by path each round: the id stays the file's.
    EXPECT_EQ(id("/b"), b);
    EXPECT_EQ(MFM_FAT_Open(c(), id("/d"), 1), 0u);
    EXPECT_EQ(c()->last_error, FFS_StatusExists) << "a directory";

    // An id of no file leaves every stream row free.
    for (uint32_t k = 0; k < 5; ++k) {
        // Several failures in a row would use up rows if a failed open kept the one it had taken.
        EXPECT_EQ(MFM_FAT_Open(c(), 4242, 1), 0u);
        EXPECT_EQ(c()->last_error, FFS_StatusNotFound);
    }
    for (uint32_t i = 0; i < c()->max_open_streams; ++i)
        EXPECT_EQ(c()->MFM_OpenStreamTable[i].mode, 0u);

    // A write by id goes to the file, committed at once.
    const uint32_t w = MFM_FAT_Open(c(), b, 0x0A);
    ASSERT_NE(w, 0u);
    uint32_t n = 0;
    ASSERT_EQ(MFM_Write(c(), "+", &n, 1, w), 0u);
    // The first writer is still open here, and it has to stay usable after this refusal.
    EXPECT_EQ(MFM_FAT_Open(c(), b, 0x02), 0u);
    EXPECT_EQ(c()->last_error, FFS_StatusFileOpen) << "a second writer";
    ASSERT_EQ(MFM_Close(c(), w), 0u);
    // Only the flash survives the remount, so the added byte must come from there.
    remount();
    std::string data;
    ASSERT_EQ(get_file(c(), "/b", &data), 0u);
    EXPECT_EQ(data, "bravo!+");
}

TEST_F(FileIds, DeletesByIdRefuseOpenFilesAndFullDirectories) {
    const uint32_t d = id("/d"), a = id("/d/a");
    // /d still holds /d/a, so the file has to go first; the same call succeeds further down.
    EXPECT_EQ(MFM_FAT_Delete(c(), d), FFS_StatusNotEmpty);
    const uint32_t reader = MFM_Open(c(), "/d/a", 1, 0);
    ASSERT_NE(reader, 0u);
    // One open reader is enough to block the delete, and closing it lifts the block.
    EXPECT_EQ(MFM_FAT_Delete(c(), a), FFS_StatusFileOpen);
    ASSERT_EQ(MFM_Close(c(), reader), 0u);
    ASSERT_EQ(MFM_FAT_Delete(c(), a), 0u);
    ASSERT_EQ(MFM_FAT_Delete(c(), d), 0u);
    // The id was valid a moment ago, so a second delete must notice that the record is gone.
    EXPECT_EQ(MFM_FAT_Delete(c(), d), FFS_StatusNotFound);
    EXPECT_EQ(MFM_FAT_Delete(c(), MFM_ROOT_ID), FFS_StatusNotFound);
    // A deleted id may keep its delete fragment: it names no file, and asking for it harms nothing.
    char path[16];
    EXPECT_EQ(MFM_FAT_GetPathname(c(), a, path, sizeof path), FFS_StatusNotFound);
    MFM_STAT st;
    EXPECT_EQ(MFM_FAT_Stat(c(), a, &st), FFS_StatusNotFound);
    EXPECT_FALSE(mfm_is_damaged(c()));
    remount();
    Tree expected;
    expected["/b"] = Node{false, "bravo!"};
    EXPECT_EQ(difference(expected, tree()), "");
}

// Moving an id onto itself would delete the target, that is the file itself, before the move.
TEST_F(FileIds, MovingAnIdOntoItselfKeepsTheFile) {
    // Source and target are one record here, so the move has to succeed without touching it.
    const uint32_t b = id("/b");
    EXPECT_EQ(MFM_FAT_Move(c(), b, b), 0u);
    EXPECT_EQ(MFM_Move(c(), "/b", "//b"), 0u) << "the same path spelled otherwise";
    remount();
    std::string data;
    ASSERT_EQ(get_file(c(), "/b", &data), 0u);
    EXPECT_EQ(data, "bravo!");
    // Equal ids are no shortcut to success: the file still has to exist.
    EXPECT_EQ(MFM_FAT_Move(c(), 4242, 4242), FFS_StatusNotFound);
}

TEST_F(FileIds, MovesByIdReplaceTheTargetOnlyWhenTheSourceCanMove) {
    ASSERT_EQ(MFM_Open(c(), "/d/sub", MFM_OPEN_DIRECTORY, 0), 1u);
    ASSERT_EQ(MFM_Open(c(), "/e", MFM_OPEN_DIRECTORY, 0), 1u);
    struct Case {
        const char* what;
        const char* source;
        const char* target;
        uint32_t status;
    };
    const Case cases[] = {
        {"a file onto a directory", "/b", "/e", FFS_StatusFileDirMismatch},
        {"a directory onto a file", "/e", "/b", FFS_StatusFileDirMismatch},
        {"a directory onto its own child", "/d", "/d/sub", FFS_StatusBadArgument},
        {"onto a full directory", "/e", "/d", FFS_StatusNotEmpty},
    };
    // The refused moves below are compared with this snapshot, since a target deleted too early
    // would show up as a missing entry.
    const Tree before = tree();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Both ids are looked up again in each round, which also shows that the names still
        // resolve after the previous refusal.
        EXPECT_EQ(MFM_FAT_Move(c(), id(k.source), id(k.target)), k.status);
        EXPECT_EQ(difference(before, tree()), "") << "nothing deleted";
    }
    // The open file is the source here, while /d/a could be replaced. The refusal must therefore
    // come before the target is deleted.
    const uint32_t reader = MFM_Open(c(), "/b", 1, 0);
    EXPECT_EQ(MFM_FAT_Move(c(), id("/b"), id("/d/a")), FFS_StatusFileOpen);
    ASSERT_EQ(MFM_Close(c(), reader), 0u);
    EXPECT_EQ(difference(before, tree()), "") << "the target stays while the source is open";

    ASSERT_EQ(MFM_FAT_Move(c(), id("/b"), id("/d/a")), 0u);
    remount();
    // The target's name stays and takes over the source's contents, so /d/a now reads "bravo!" and
    // /b is gone.
    Tree expected = before;
    expected.erase("/b");
    expected["/d/a"] = Node{false, "bravo!"};
    EXPECT_EQ(difference(expected, tree()), "");
}

TEST_F(FileIds, AMoveWithoutPathBuffersReportsOutOfMemory) {
    // The hook is a plain function pointer, so the lambda cannot capture and the counter has to be
    // static. It is reset by hand because a static keeps its value when the test is repeated.
    static int calls;
    calls = 0;
    // The first allocation goes through, the second returns null, and later ones succeed again.
    // This hits the move after it already holds one block.
    OS_Mem_Malloc_FuncPtr = [](uint32_t size) -> void* { return ++calls == 2 ? nullptr : OS_Mem_Malloc(size); };
    const uint32_t status = MFM_FAT_Move(c(), id("/b"), id("/d/a"));
    // The normal allocator comes back before the checks, because the hook is global and would
    // outlive this test.
    OS_Mem_Malloc_FuncPtr = OS_Mem_Malloc;
    EXPECT_EQ(status, FFS_StatusNoMemory);
    EXPECT_EQ(tree().count("/b"), 1u);
}

TEST_F(FileIds, InformationUpdatesByIdRenameUnderTheOldParentAndKeepTheKind) {
    const uint32_t a = id("/d/a");
    ASSERT_EQ(put_file(c(), "/d/taken", "t"), 0u);
    // The name is used by another file in the same directory, so the update must be refused before
    // anything is written.
    MFM_FILE_INFO info = info_named("taken");
    EXPECT_EQ(MFM_FAT_UpdateInfo(c(), a, &info), FFS_StatusExists) << "two entries of one name";
    info = info_named("bad*name");
    EXPECT_EQ(MFM_FAT_UpdateInfo(c(), a, &info), FFS_StatusInvalidName);
    info = info_named("renamed", 4321);
    // The directory bit and the root as parent are requests the update must ignore: the file stays
    // a file with mode 5 and stays under /d.
    info.mode = MFM_MODE_DIRECTORY | 5;
    info.parent_id = MFM_ROOT_ID;
    ASSERT_EQ(MFM_FAT_UpdateInfo(c(), a, &info), 0u);
    remount();
    Tree expected;
    expected["/b"] = Node{false, "bravo!"};
    expected["/d"] = Node{true, ""};
    expected["/d/renamed"] = Node{false, "alpha"};
    expected["/d/taken"] = Node{false, "t"};
    // The refused updates left no trace: one renamed entry, the untouched /d/taken, and the old
    // contents under the new name.
    EXPECT_EQ(difference(expected, tree()), "");
    MFM_STAT st;
    ASSERT_EQ(MFM_FAT_Stat(c(), a, &st), 0u);
    EXPECT_EQ(st.time, 4321u);
    EXPECT_EQ(st.mode, 5u) << "still a file";
    EXPECT_EQ(st.parent_id, id("/d"));
}

// A rename whose new record does not reach the flash keeps the old name, in memory as after a remount.
TEST_F(FileIds, ARenameByIdThatFailsToWriteKeepsTheOldName) {
    const uint32_t a = id("/d/a");
    // The very next program fails without changing a bit, so the new record never gets onto the
    // flash.
    vf->flash(1).fail_at(Op::Program, programs() + 1, Effect::Nothing);
    MFM_FILE_INFO info = info_named("renamed");
    EXPECT_EQ(MFM_FAT_UpdateInfo(c(), a, &info), FFS_StatusWriteFailed);
    uint32_t out;
    EXPECT_EQ(MFM_FAT_GetFileId(c(), "/d/a", &out), 0u);
    EXPECT_EQ(MFM_FAT_GetFileId(c(), "/d/renamed", &out), FFS_StatusNotFound);
    // A mount of the flash as it stands now must agree with the names held in memory.
    EXPECT_EQ(after_power_loss().count("/d/a"), 1u);
    // The fault hit one program only, so the same request succeeds when it is repeated.
    ASSERT_EQ(MFM_FAT_UpdateInfo(c(), a, &info), 0u) << "the file works on";
    EXPECT_EQ(MFM_FAT_GetFileId(c(), "/d/renamed", &out), 0u);
}

} // namespace
