// File interface and volume adapter: path resolution, handles, error numbers, listings, the control call
// and the adapter's conversions.
#include <climits>
#include <cstring>

#include "flashfs/os_api.h"
#include "ifm_fixture.h"

namespace {

using namespace tqtest;
using Op = NorFlash::Op;
using Effect = NorFlash::Effect;

using Ifm = IfmTest;

TEST_F(Ifm, PathsNameTheirVolumeByTheFirstComponent) {
    ASSERT_TRUE(ifm_put("kvf1/bad_pixel_list.txt", "pixels"));
    struct Case {
        const char* path;
        uint32_t error; // 0: found
        // The volume's own status, which stays 0 when the interface refuses a path before asking
        // the volume.
        uint32_t extended = 0;
    };
    // 5 + 251 = 256 characters, one more than a path may have.
    const std::string long_path = "kvf1/" + std::string(251, 'p');
    const Case cases[] = {
        {"kvf1/bad_pixel_list.txt", 0},
        {"/kvf1/bad_pixel_list.txt", 0},
        {"//kvf1/bad_pixel_list.txt", 0},
        {"kvf1//bad_pixel_list.txt", 0},
        {"kvf1x/bad_pixel_list.txt", IFM_ERR_NO_VOLUME},
        {"kvf/bad_pixel_list.txt", IFM_ERR_NO_VOLUME},
        {"", IFM_ERR_NO_VOLUME},
        {nullptr, IFM_ERR_NO_VOLUME},
        {"kvf1", IFM_ERR_INVALID, FFS_StatusInvalidName}, // reaches the volume with an empty rest
        {"kvf2/bad_pixel_list.txt", IFM_ERR_NOT_MOUNTED, FFS_StatusNotMounted},
        {long_path.c_str(), IFM_ERR_TOO_LONG},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path ? k.path : "(null)");
        // Cleared for each case, since a status left by an earlier one would otherwise be compared
        // with the expected 0.
        IFM_ExtendedErrno = 0;
        IFM_STAT st{};
        const int r = IFM_Stat(k.path, &st);
        if (k.error == 0) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(st.size, 6u);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(ifm_errno(), k.error);
            EXPECT_EQ(IFM_ExtendedErrno.load(), k.extended);
        }
    }
}

TEST_F(Ifm, APathOf255CharactersIsTakenAndOneOf256IsNot) {
    std::string path = "kvf1";
    // Seven directories of 1 + 31 characters after the 4 of the volume name give 228. The slash
    // and 26 more make 255, the longest path taken, and the extra letter below makes 256.
    for (int d = 0; d < 7; ++d) {
        path += "/" + std::string(31, static_cast<char>('a' + d));
        ASSERT_EQ(IFM_Mkdir(path.c_str(), 0), 0) << path.size();
    }
    const std::string file = path + "/" + std::string(26, 'f');
    ASSERT_EQ(file.size(), 255u);
    ASSERT_TRUE(ifm_put(file, "deep"));
    std::string data;
    ASSERT_TRUE(ifm_get(file, &data));
    EXPECT_EQ(data, "deep");
    EXPECT_EQ(IFM_Open((file + "g").c_str(), IFM_O_WRITE_NEW, 0), nullptr);
    EXPECT_EQ(ifm_errno(), IFM_ERR_TOO_LONG);
}

// Handles are looked up, never read, before the interface knows them: ASan sees no access.
TEST_F(Ifm, UnknownFreedAndMadeUpHandlesAreRefused) {
    // Readable memory that was never a handle. A lookup that trusted the contents would find 0x5A
    // bytes here instead of crashing, so this pointer tests something different from the unmapped
    // and freed ones.
    alignas(16) unsigned char junk[64];
    memset(junk, 0x5A, sizeof junk);
    IFM_FILE* closed = IFM_Open("kvf1/f", IFM_O_WRITE_NEW, 0);
    ASSERT_NE(closed, nullptr);
    ASSERT_EQ(IFM_Close(closed), 0);
    IFM_DIR* closed_dir = IFM_Opendir("kvf1/*");
    ASSERT_NE(closed_dir, nullptr);
    ASSERT_EQ(IFM_Closedir(closed_dir), 0);

    IFM_FILE* const files[] = {nullptr, reinterpret_cast<IFM_FILE*>(junk), reinterpret_cast<IFM_FILE*>(0xFFFFFFFFu),
                               closed};
    char buffer[8];
    IFM_STAT st;
    for (IFM_FILE* f : files) {
        SCOPED_TRACE(static_cast<const void*>(f));
        EXPECT_EQ(IFM_Read(f, buffer, sizeof buffer), -1);
        EXPECT_EQ(ifm_errno(), IFM_ERR_BAD_HANDLE);
        EXPECT_EQ(IFM_Write(f, buffer, sizeof buffer), -1);
        EXPECT_EQ(ifm_errno(), IFM_ERR_BAD_HANDLE);
        EXPECT_EQ(IFM_Fstat(f, &st), -1);
        EXPECT_EQ(ifm_errno(), IFM_ERR_BAD_HANDLE);
        EXPECT_EQ(IFM_Lseek(f, 0, 0), -1);
        EXPECT_EQ(IFM_Close(f), -1);
        EXPECT_EQ(ifm_errno(), IFM_ERR_BAD_HANDLE);
    }
    // Directory handles that are not known give IFM_ERR_NOT_FOUND, where file handles give
    // IFM_ERR_BAD_HANDLE.
    IFM_DIR* const dirs[] = {nullptr, reinterpret_cast<IFM_DIR*>(junk), closed_dir};
    for (IFM_DIR* d : dirs) {
        EXPECT_EQ(IFM_Readdir(d), nullptr);
        EXPECT_EQ(ifm_errno(), IFM_ERR_NOT_FOUND);
        // Returns nothing to check, so the test is that an unknown handle does no harm here.
        IFM_Rewinddir(d);
        EXPECT_EQ(IFM_Closedir(d), -1);
        EXPECT_EQ(ifm_errno(), IFM_ERR_NOT_FOUND);
    }
}

// A handle from before an unmount names a stream that is gone, or after a remount may belong to a newer
// open: it reaches nothing.
TEST_F(Ifm, HandlesFromBeforeAnUnmountAreStale) {
    ASSERT_TRUE(ifm_put("kvf1/old", "old data"));
    ASSERT_TRUE(ifm_put("kvf1/new", "new data"));
    IFM_FILE* f = IFM_Open("kvf1/old", IFM_O_RDONLY, 0);
    IFM_DIR* d = IFM_Opendir("kvf1/*");
    ASSERT_TRUE(f && d);
    // Open handles do not hold up the unmount. While the volume is away they report
    // IFM_ERR_NOT_MOUNTED, and after the remount they count as unknown.
    ASSERT_EQ(ifm_unmount("kvf1"), 1);
    char buffer[16] = {};
    EXPECT_EQ(IFM_Read(f, buffer, sizeof buffer), -1);
    EXPECT_EQ(ifm_errno(), IFM_ERR_NOT_MOUNTED);
    EXPECT_EQ(IFM_Readdir(d), nullptr);
    EXPECT_EQ(ifm_errno(), IFM_ERR_NOT_MOUNTED);

    ASSERT_EQ(ifm_mount("kvf1"), 1);
    IFM_FILE* other = IFM_Open("kvf1/new", IFM_O_RDONLY, 0); // takes the old handle's stream number
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(IFM_Read(f, buffer, sizeof buffer), -1);
    EXPECT_EQ(ifm_errno(), IFM_ERR_BAD_HANDLE);
    // The buffer was zeroed at the start, so an empty string shows that neither refused read
    // copied data from the newer stream.
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(IFM_Readdir(d), nullptr);
    EXPECT_EQ(ifm_errno(), IFM_ERR_NOT_FOUND);
    EXPECT_EQ(IFM_Close(f), -1) << "the stream went with the unmount; the handle goes now";
    EXPECT_EQ(ifm_errno(), IFM_ERR_BAD_HANDLE);
    EXPECT_EQ(IFM_Closedir(d), 0) << "a listing is the interface's own memory";
    // Just the handle of the newer open is left: closing the stale file handle released it despite
    // the -1.
    EXPECT_EQ(ifm_live_handles(), 1u);
    EXPECT_EQ(IFM_Read(other, buffer, sizeof buffer), 8);
    EXPECT_STREQ(buffer, "new data");
    EXPECT_EQ(IFM_Close(other), 0);
}

// The volume frees a new file's stream when its commit cannot be written; the handle must not outlive
// it, or it would name the next open's stream.
TEST_F(Ifm, ANewFileWhoseWriteFailedIsClosedWithItsHandle) {
    IFM_FILE* f = IFM_Open("kvf1/new", IFM_O_WRITE_NEW, 0);
    ASSERT_NE(f, nullptr);
    // Call numbers count from the start, so the current count plus one names the next program, the
    // first one the write below causes.
    vf->flash(1).fail_at(Op::Program, vf->flash(1).calls(Op::Program) + 1, Effect::Nothing);
    const std::string data(300, 'x');
    EXPECT_EQ(IFM_Write(f, data.data(), 300), -1);
    EXPECT_EQ(ifm_errno(), IFM_ERR_OTHER);
    // The close reports the failure but still releases the handle, unlike a close that the volume
    // refuses for a stream it does not know.
    EXPECT_EQ(IFM_Close(f), -1);
    EXPECT_EQ(IFM_ExtendedErrno.load(), FFS_StatusWriteFailed);
    EXPECT_EQ(ifm_live_handles(), 0u);
    char buffer[4];
    EXPECT_EQ(IFM_Read(f, buffer, sizeof buffer), -1);
    EXPECT_EQ(ifm_errno(), IFM_ERR_BAD_HANDLE);
    IFM_STAT st;
    EXPECT_EQ(IFM_Stat("kvf1/new", &st), -1) << "the file was never committed";
    EXPECT_EQ(ifm_errno(), IFM_ERR_NOT_FOUND);
}

TEST_F(Ifm, ACloseTheVolumeRefusesKeepsTheHandle) {
    IFM_FILE* f = IFM_Open("kvf1/f", IFM_O_WRITE_NEW, 0);
    ASSERT_NE(f, nullptr);
    const uint32_t stream = f->stream;
    // The handle stays known to the interface while its stream number is wrong, so the refusal
    // comes from the volume and not from the handle lookup. Putting the number back afterwards
    // shows that the handle was kept.
    f->stream = 3; // a stream the volume has not opened
    EXPECT_EQ(IFM_Close(f), -1);
    EXPECT_EQ(ifm_errno(), IFM_ERR_BAD_HANDLE);
    EXPECT_EQ(IFM_ExtendedErrno.load(), FFS_StatusBadStream);
    f->stream = stream;
    EXPECT_EQ(IFM_Write(f, "abc", 3), 3) << "the handle still works";
    EXPECT_EQ(IFM_Close(f), 0);
    std::string data;
    ASSERT_TRUE(ifm_get("kvf1/f", &data));
    EXPECT_EQ(data, "abc");
}

TEST_F(Ifm, StreamCallsCheckRecordsCountsAndPositions) {
    EXPECT_EQ(IFM_Fstat(reinterpret_cast<IFM_FILE*>(0x10), nullptr), -1);
    EXPECT_EQ(ifm_errno(), IFM_ERR_INVALID) << "the record is checked before the handle";
    ASSERT_TRUE(ifm_put("kvf1/f", "0123456789"));
    // A handle opened with 0x04 keeps the old contents, as the size of 10 shows, and can both read
    // and truncate.
    IFM_FILE* f = IFM_Open("kvf1/f", 0x04, 0);
    ASSERT_NE(f, nullptr);
    IFM_STAT st;
    ASSERT_EQ(IFM_Fstat(f, &st), 0);
    // Callers depend on the layout of the record, so the size is fetched from byte offset 8 and
    // not through the member name.
    uint32_t size_at_8;
    memcpy(&size_at_8, reinterpret_cast<const uint8_t*>(&st) + 8, 4);
    EXPECT_EQ(size_at_8, 10u);
    EXPECT_EQ(st.reserved, 0u);
    char buffer[4];
    // Counts are returned as int, so 0x80000000, one above INT_MAX, could not be reported. It has
    // to be refused before any transfer, as the buffer holds just 4 bytes.
    EXPECT_EQ(IFM_Read(f, buffer, 0x80000000u), -1);
    EXPECT_EQ(ifm_errno(), IFM_ERR_INVALID);
    EXPECT_EQ(IFM_Write(f, buffer, UINT_MAX), -1);
    EXPECT_EQ(ifm_errno(), IFM_ERR_INVALID);
    EXPECT_EQ(IFM_Write(f, buffer, 0), 0) << "an empty write";
    // The last argument picks the base: 0 is the start, 1 the current position and 2 the end. The
    // seek to the end gives 10, so adding INT_MAX from there would overflow an int and must fail
    // without moving the position out of range.
    EXPECT_EQ(IFM_Lseek(f, -1, 0), -1);
    EXPECT_EQ(ifm_errno(), IFM_ERR_INVALID);
    EXPECT_EQ(IFM_Lseek(f, 0, 2), 10);
    EXPECT_EQ(IFM_Lseek(f, INT_MAX, 1), -1) << "beyond what a position can say";
    EXPECT_EQ(ifm_errno(), IFM_ERR_INVALID);
    EXPECT_EQ(IFM_Lseek(f, 4, 0), 4);
    EXPECT_EQ(IFM_Ftell(f), 4);
    EXPECT_EQ(IFM_Read(f, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "4567");
    EXPECT_EQ(IFM_Ftruncate(f, 0x80000000u), -1);
    EXPECT_EQ(ifm_errno(), IFM_ERR_INVALID);
    // The read left the position at 8, so the file is cut to a length below it. The new size must
    // still hold after the close.
    EXPECT_EQ(IFM_Ftruncate(f, 3), 0);
    // Refused for a valid handle and an existing file, so the error speaks of the call and not of
    // its arguments.
    EXPECT_EQ(IFM_Fsync(f), -1);
    EXPECT_EQ(ifm_errno(), IFM_ERR_NOT_SUPPORTED);
    EXPECT_EQ(IFM_Fchmod(f, 1), -1);
    EXPECT_EQ(ifm_errno(), IFM_ERR_NOT_SUPPORTED);
    EXPECT_EQ(IFM_Chmod("kvf1/f", 1), -1);
    EXPECT_EQ(ifm_errno(), IFM_ERR_NOT_SUPPORTED);
    ASSERT_EQ(IFM_Close(f), 0);
    ASSERT_EQ(IFM_Stat("kvf1/f", &st), 0);
    EXPECT_EQ(st.size, 3u);
}

TEST_F(Ifm, OpensFailWithTheirErrorNumbers) {
    EXPECT_EQ(IFM_Open("kvf1/missing", IFM_O_RDONLY, 0), nullptr);
    EXPECT_EQ(ifm_errno(), IFM_ERR_NOT_FOUND);
    EXPECT_EQ(IFM_Open("kvf1/x", 0x03, 0), nullptr);
    EXPECT_EQ(ifm_errno(), IFM_ERR_INVALID);
    // Creating a directory takes no stream; a handle for it would name another open's stream.
    EXPECT_EQ(IFM_Open("kvf1/dir", static_cast<int>(0x80000000u), 0), nullptr);
    EXPECT_EQ(ifm_errno(), IFM_ERR_INVALID);
    IFM_STAT st;
    // The refused open must not have created the directory on its way.
    EXPECT_EQ(IFM_Stat("kvf1/dir", &st), -1);

    // The volume has three streams in this setup, so the fourth open finds none free although the
    // handle itself could be made.
    IFM_FILE* open[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(open[i] = IFM_Open(("kvf1/s" + std::to_string(i)).c_str(), IFM_O_WRITE_NEW, 0), nullptr);
    EXPECT_EQ(IFM_Open("kvf1/s3", IFM_O_WRITE_NEW, 0), nullptr);
    EXPECT_EQ(ifm_errno(), IFM_ERR_NO_STREAM);
    for (IFM_FILE* f : open)
        EXPECT_EQ(IFM_Close(f), 0);

    // No memory for the handle: the stream is given back.
    OS_Mem_Malloc_FuncPtr = [](uint32_t size) -> void* { return size == sizeof(IFM_FILE) ? nullptr : malloc(size); };
    EXPECT_EQ(IFM_Open("kvf1/s0", IFM_O_RDONLY, 0), nullptr);
    // Put back before the next check, so that later allocations work whatever the outcome.
    OS_Mem_Malloc_FuncPtr = OS_Mem_Malloc;
    EXPECT_EQ(ifm_errno(), IFM_ERR_NO_MEMORY);
    // Opening three files again proves that the failed open gave its stream back. A lost stream
    // would leave two, and the third open would fail.
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(open[i] = IFM_Open(("kvf1/s" + std::to_string(i)).c_str(), IFM_O_RDONLY, 0), nullptr);
    for (IFM_FILE* f : open)
        EXPECT_EQ(IFM_Close(f), 0);
}

TEST_F(Ifm, ListingsHoldTheFirstMatchAndStartAgainAfterARewind) {
    // Opening a listing already looks for the first match, so a pattern without one fails here and
    // not at the first read.
    EXPECT_EQ(IFM_Opendir("kvf1/*"), nullptr);
    EXPECT_EQ(ifm_errno(), IFM_ERR_NOT_FOUND) << "an empty volume";
    ASSERT_TRUE(ifm_put("kvf1/A", "a"));
    ASSERT_TRUE(ifm_put("kvf1/B", "bb"));
    char pattern[16] = "kvf1/*";
    IFM_DIR* d = IFM_Opendir(pattern);
    ASSERT_NE(d, nullptr);
    strcpy(pattern, "kvf1/zzz"); // the listing keeps its own copy
    const IFM_DIRENT* e = IFM_Readdir(d);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "A");
    EXPECT_EQ(e->name_length, 1u);
    EXPECT_EQ(e->size, 1u);
    EXPECT_EQ(e->time, e->time2);
    ASSERT_NE(e = IFM_Readdir(d), nullptr);
    EXPECT_STREQ(e->name, "B");
    EXPECT_EQ(e->size, 2u);
    EXPECT_EQ(IFM_Readdir(d), nullptr);
    EXPECT_EQ(ifm_errno(), IFM_ERR_NOT_FOUND);
    // The listing has run to its end by now. The rewind must make the first match available again,
    // not just reset a listing that was partly read.
    IFM_Rewinddir(d);
    ASSERT_NE(e = IFM_Readdir(d), nullptr);
    EXPECT_STREQ(e->name, "A");
    EXPECT_EQ(IFM_Closedir(d), 0);
    EXPECT_EQ(ifm_list("kvf1/?"), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(ifm_list("kvf1/B*"), (std::vector<std::string>{"B"}));
}

TEST_F(Ifm, AWriteThatFillsTheVolumeIsShortThenRefused) {
    // A small volume replaces the fixture's, so that 0x4000 bytes cannot fit.
    make(0x1000, 3, 4);
    IFM_FILE* f = IFM_Open("kvf1/big", IFM_O_WRITE_NEW, 0);
    ASSERT_NE(f, nullptr);
    const std::string data(0x4000, 'd');
    // A write that runs out of room returns the number of bytes it took. The error comes with the
    // next write, which can take none.
    const int n = IFM_Write(f, data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_GT(n, 0);
    EXPECT_LT(n, 0x4000);
    EXPECT_EQ(IFM_Write(f, data.data(), 100), -1);
    EXPECT_EQ(ifm_errno(), IFM_ERR_FULL);
    EXPECT_EQ(IFM_Close(f), 0);
    std::string back;
    ASSERT_TRUE(ifm_get("kvf1/big", &back));
    // The file must hold exactly the first n bytes, so the count from the short write can be
    // relied on to resume or report.
    EXPECT_EQ(back, data.substr(0, n));
}

TEST_F(Ifm, TheRootCannotBeMadeOrRemoved) {
    struct Case {
        int (*call)(const char*);
        const char* path;
        int result;
        uint32_t error;
    };
    // A lambda without captures converts to a plain function pointer, which lets IFM_Mkdir with
    // its second argument share the table with the calls that take just a path.
    auto mkdir = [](const char* p) { return IFM_Mkdir(p, 0); };
    // The cases run in order on one volume and build on each other: d is made, made again, refused
    // by IFM_Unlink because it is a directory, removed, and then missing. Moving a row changes the
    // expected results.
    const Case cases[] = {
        {mkdir, "kvf1/", -1, IFM_ERR_EXISTS},
        {mkdir, "/kvf1//", -1, IFM_ERR_EXISTS},
        {IFM_Rmdir, "kvf1/", -1, IFM_ERR_BUSY},
        {mkdir, "kvf1/a*b", -1, IFM_ERR_INVALID},
        {mkdir, "kvf1/d", 0, 0},
        {mkdir, "kvf1/d", -1, IFM_ERR_EXISTS},
        {IFM_Unlink, "kvf1/d", -1, IFM_ERR_NOT_FOUND},
        {IFM_Rmdir, "kvf1/d", 0, 0},
        {IFM_Rmdir, "kvf1/d", -1, IFM_ERR_NOT_FOUND},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        EXPECT_EQ(k.call(k.path), k.result);
        if (k.result != 0) {
            EXPECT_EQ(ifm_errno(), k.error);
        }
    }
}

TEST_F(Ifm, TheControlCallChecksItsRecordsAndSizes) {
    ASSERT_TRUE(ifm_put("kvf1/a", "1"));
    ASSERT_TRUE(ifm_put("kvf1/b", "22"));
    IM_opts options{3, 0, 0x40000};
    IM_init_opts request{"kvf1", &options};
    // The record size must match exactly, so a size one above 16 is refused just like one below.
    // The control call returns 1 for success and 0 for failure, unlike the 0 and -1 of the other
    // calls.
    for (uint32_t size : {15u, 17u}) {
        EXPECT_EQ(IFM_Ioctl(&request, size, nullptr, 0, nullptr, IFM_IOCTL_MOUNT), 0);
        EXPECT_EQ(ifm_errno(), IFM_ERR_INVALID);
    }
    EXPECT_EQ(IFM_Ioctl(&request, 16, nullptr, 0, nullptr, IFM_IOCTL_MOUNT), 1) << "mounted already";

    KVFS_STAT stat[2];
    uint32_t filled = 0;
    // 12 bytes is the least the statistics need, and the call reports that number through its
    // fifth argument.
    EXPECT_EQ(IFM_Ioctl(const_cast<char*>("kvf1"), 16, stat, 11, &filled, IFM_IOCTL_STATISTICS), 0);
    EXPECT_EQ(ifm_errno(), IFM_ERR_INVALID);
    EXPECT_EQ(IFM_Ioctl(const_cast<char*>("kvf1"), 16, stat, 12, &filled, IFM_IOCTL_STATISTICS), 1);
    EXPECT_EQ(filled, 12u);
    EXPECT_GT(stat[0].free_bytes, 0u);
    EXPECT_GT(stat[0].used_bytes, 0u);

    // Known values are planted so that the command's output can be compared. The first successful
    // query must leave them in place, as the second still finds the extended one.
    IFM_Errno = 7;
    IFM_ExtendedErrno = 0xF00A;
    // The second word is a guard: a 4-byte output gets the error number alone and must leave
    // 0xBBBB untouched, while 8 bytes also take the extended number.
    uint32_t last[2] = {0xAAAA, 0xBBBB};
    EXPECT_EQ(IFM_Ioctl(const_cast<char*>("kvf1"), 16, last, 4, nullptr, IFM_IOCTL_LAST_ERROR), 1);
    EXPECT_EQ(last[0], 7u);
    EXPECT_EQ(last[1], 0xBBBBu);
    EXPECT_EQ(IFM_Ioctl(const_cast<char*>("kvf1"), 16, last, 8, nullptr, IFM_IOCTL_LAST_ERROR), 1);
    EXPECT_EQ(last[1], 0xF00Au);
    EXPECT_EQ(IFM_Ioctl(const_cast<char*>("kvf1"), 16, last, 3, nullptr, IFM_IOCTL_LAST_ERROR), 0);
    // The volume name is checked even for this command, and the failure sets an error number of
    // its own.
    EXPECT_EQ(IFM_Ioctl(const_cast<char*>("kvf9"), 16, last, 8, nullptr, IFM_IOCTL_LAST_ERROR), 0);
    EXPECT_EQ(ifm_errno(), IFM_ERR_NO_VOLUME);

    struct Refusal {
        uint8_t command;
        uint32_t error;
    };
    IFM_FILE* f = IFM_Open("kvf1/a", IFM_O_RDONLY, 0);
    // Each row pairs a command number with its own error, so a command that is known but lacks its
    // arguments is told apart from one that is not supported.
    for (const Refusal& k : {Refusal{3, IFM_ERR_INVALID}, Refusal{13, IFM_ERR_INVALID}, Refusal{4, 15},
                             Refusal{14, IFM_ERR_NOT_SUPPORTED}, Refusal{200, IFM_ERR_NOT_SUPPORTED}}) {
        SCOPED_TRACE(k.command);
        EXPECT_EQ(IFM_Ioctl(const_cast<char*>("kvf1"), 16, nullptr, 0, nullptr, k.command), 0);
        EXPECT_EQ(ifm_errno(), k.error);
    }
    EXPECT_EQ(IFM_Ioctl(f, 8, nullptr, 0, nullptr, 5), 0);
    EXPECT_EQ(ifm_errno(), IFM_ERR_NOT_SUPPORTED);
    // Commands on an open file take the handle itself as input, with a size of 8. A size of 7 is
    // invalid even with a good handle, whereas stat below passes the size check and fails in the
    // lookup.
    EXPECT_EQ(IFM_Ioctl(f, 7, nullptr, 0, nullptr, 9), 0);
    EXPECT_EQ(ifm_errno(), IFM_ERR_INVALID);
    EXPECT_EQ(IFM_Ioctl(stat, 8, nullptr, 0, nullptr, 9), 0);
    EXPECT_EQ(ifm_errno(), IFM_ERR_BAD_HANDLE);
    EXPECT_EQ(IFM_Close(f), 0);

    EXPECT_EQ(IFM_Rename("kvf1/a", "kvf2/a"), -1);
    EXPECT_EQ(ifm_errno(), IFM_ERR_INVALID);
    EXPECT_EQ(IFM_Rename("kvf1/a", "kvf1/c"), 0);
    // Both spellings name the same file once the extra slashes are dropped. The rename must
    // succeed without deleting the file as its own target, which the listing confirms.
    EXPECT_EQ(IFM_Rename("kvf1/c", "/kvf1//c"), 0) << "onto itself";
    EXPECT_EQ(ifm_list("kvf1/*"), (std::vector<std::string>{"b", "c"}));
}

TEST_F(Ifm, SearchRecordsListThroughTheControlCall) {
    ASSERT_TRUE(ifm_put("kvf1/a.txt", "1"));
    ASSERT_TRUE(ifm_put("kvf1/b.bin", "2"));
    ASSERT_TRUE(ifm_put("kvf1/c.txt", "3"));
    MFM_SEARCH state{};
    MFM_FILE_INFO info{};
    // The caller supplies the memory for the position and the file data. The call fills in the
    // context, which ties later steps to the volume.
    IFM_SEARCH_RECORD first{nullptr, nullptr, &state, &info};
    ASSERT_EQ(IFM_Ioctl(const_cast<char*>("kvf1/*.txt"), 0, &first, 32, nullptr, IFM_IOCTL_FIND_FIRST), 1);
    EXPECT_EQ(first.context, kvf1());
    EXPECT_STREQ(info.name, "a.txt");
    // A second, empty position makes sure that the next step starts from the input record and
    // copies its result to the output record.
    MFM_SEARCH state2{};
    IFM_SEARCH_RECORD next{nullptr, nullptr, &state2, &info};
    ASSERT_EQ(IFM_Ioctl(&first, 32, &next, 32, nullptr, IFM_IOCTL_FIND_NEXT), 1);
    EXPECT_STREQ(info.name, "c.txt");
    EXPECT_EQ(memcmp(&state, &state2, sizeof state), 0) << "the position travels with the output record";
    // Input and output may be the same record, so the position has to be read before it is
    // overwritten.
    EXPECT_EQ(IFM_Ioctl(&next, 32, &next, 32, nullptr, IFM_IOCTL_FIND_NEXT), 0);
    EXPECT_EQ(ifm_errno(), IFM_ERR_NOT_FOUND);
    EXPECT_EQ(IFM_Ioctl(&next, 32, &next, 31, nullptr, IFM_IOCTL_FIND_NEXT), 0);
    EXPECT_EQ(ifm_errno(), IFM_ERR_INVALID);
    IFM_SEARCH_RECORD forged = next;
    forged.context = &state; // names no volume: refused without being followed
    EXPECT_EQ(IFM_Ioctl(&forged, 32, &next, 32, nullptr, IFM_IOCTL_FIND_NEXT), 0);
    EXPECT_EQ(ifm_errno(), IFM_ERR_NOT_FOUND);
}

TEST_F(Ifm, SetInformationRenamesAndRefusesLongNames) {
    ASSERT_TRUE(ifm_put("kvf1/a", "data"));
    const std::string n33(33, 'n');
    // The other fields are valid, so the overlong name alone causes the refusal, and the file must
    // still be listed under its old name.
    IFM_SET_INFO record{};
    record.path = "kvf1/a";
    record.time = 5000;
    record.mode = 0x21;
    record.attribute = 0x44;
    record.new_name = n33.c_str();
    EXPECT_EQ(IFM_Ioctl(&record, sizeof record, nullptr, 0, nullptr, IFM_IOCTL_SET_INFO), 0);
    EXPECT_EQ(ifm_errno(), IFM_ERR_TOO_LONG);
    EXPECT_EQ(ifm_list("kvf1/*"), (std::vector<std::string>{"a"}));
    // The name is still too long here, yet the error is IFM_ERR_INVALID, so the record size is
    // checked before the name.
    EXPECT_EQ(IFM_Ioctl(&record, 31, nullptr, 0, nullptr, IFM_IOCTL_SET_INFO), 0);
    EXPECT_EQ(ifm_errno(), IFM_ERR_INVALID);
    // The new name is a bare name without volume or directory, and the file stays in the directory
    // of its path.
    record.new_name = "b";
    ASSERT_EQ(IFM_Ioctl(&record, sizeof record, nullptr, 0, nullptr, IFM_IOCTL_SET_INFO), 1);
    EXPECT_STREQ(record.path, "kvf1/a") << "the caller's record is left as it was";
    IFM_STAT st;
    ASSERT_EQ(IFM_Stat("kvf1/b", &st), 0);
    EXPECT_EQ(st.time, 5000u);
    EXPECT_EQ(st.mode, 0x21u);
    EXPECT_EQ(st.info_byte, 0x44u);
    EXPECT_EQ(st.size, 4u);
}

TEST_F(Ifm, UtimeKeepsModeAndParentAndWritesOnlyWhatItSets) {
    ASSERT_EQ(IFM_Mkdir("kvf1/d", 0), 0);
    ASSERT_TRUE(ifm_put("kvf1/d/f", "data"));
    // The new name equals the old one, so this sets time, mode and attribute without moving the
    // file.
    IFM_SET_INFO record{"kvf1/d/f", 1, 0x21, 0x44, 0, "f", {}};
    ASSERT_EQ(IFM_Ioctl(&record, sizeof record, nullptr, 0, nullptr, IFM_IOCTL_SET_INFO), 1);
    // The first entry becomes the file's time. The second differs from it, so a mix-up would show.
    const uint32_t times[2] = {4242, 1};
    ASSERT_EQ(IFM_Utime("kvf1/d/f", times), 0);
    MFM_STAT st;
    // Asks the volume directly, with the path below the volume name, because the parent id is
    // needed as well.
    ASSERT_EQ(MFM_Stat(kvf1(), "/d/f", &st), 0u);
    EXPECT_EQ(st.time, 4242u);
    EXPECT_EQ(st.mode, 0x21u);
    EXPECT_EQ(st.info_byte, 0x44u);
    MFM_STAT dir;
    ASSERT_EQ(MFM_Stat(kvf1(), "/d", &dir), 0u);
    uint32_t d_id = 0;
    ASSERT_EQ(MFM_FAT_GetFileId(kvf1(), "/d", &d_id), 0u);
    // Setting the time must leave the file in its directory. A parent lost on the way would put it
    // somewhere else.
    EXPECT_EQ(st.parent_id, d_id);
    MFM_FILE_INFO info;
    MFM_SEARCH search;
    uint32_t size;
    ASSERT_EQ(MFM_FindFirst(kvf1(), "/d/f", &info, &search, &size), 0u);
    for (uint8_t b : info.reserved)
        EXPECT_EQ(b, 0xFF);
    // The name "f" and its terminator take bytes 0 and 1. The rest must read 0xFF, the erased
    // state of flash, so no leftover memory was written along with the name.
    for (size_t i = 2; i < sizeof info.name; ++i)
        EXPECT_EQ(static_cast<uint8_t>(info.name[i]), 0xFF) << i;

    ASSERT_EQ(IFM_Utime("kvf1/d/f", nullptr), 0) << "now";
    ASSERT_EQ(MFM_Stat(kvf1(), "/d/f", &st), 0u);
    // Without times the current clock is used, which must lie beyond the 4242 set before.
    EXPECT_GT(st.time, 4242u);
    EXPECT_EQ(IFM_Utime("kvf1/d/none", times), -1);
    EXPECT_EQ(ifm_errno(), IFM_ERR_NOT_FOUND);
}

} // namespace
