// Shared-memory file mappings: creation, attachment, size and owner checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace {

// Checks named shared memory made through CreateFileMapping and mapped with MapViewOfFile, on top
// of POSIX shared-memory objects. These outlive the handles and the process, so each test that
// names one first declares an Unlink guard, whose destructor removes the name even when a failed
// ASSERT leaves the test early. Creating and attaching both return a handle; errno tells them
// apart.
struct Unlink {
    const char* name;
    ~Unlink() { shm_unlink_name(name); }
};

TEST(FileMapping, CreateThenAttachKeepsContents) {
    const char* name = "test_map_create";
    Unlink cleanup{name};
    // Removes what an aborted run may have left, since attaching to it would break the errno and
    // zero-content checks below.
    shm_unlink_name(name);
    errno = 0;
    HANDLE a = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(errno, 0);
    auto* pa = static_cast<char*>(MapViewOfFile(a, 0, 0, 0, 0));
    ASSERT_NE(pa, nullptr);
    EXPECT_EQ(pa[100], 0);
    strcpy(pa, "kept");

    // On Linux the object shows up as a file under /dev/shm, so stat can confirm that only its
    // owner may open it.
    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm" + shm_object_path(name)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    HANDLE b = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(errno, ERROR_ALREADY_EXISTS);
    EXPECT_STREQ(static_cast<char*>(MapViewOfFile(b, 0, 0, 0, 0)), "kept");
    EXPECT_EQ(CloseHandle(b), 1);
    EXPECT_EQ(CloseHandle(a), 1);
}

TEST(FileMapping, SizeMismatchIsRefusedAndAnUnsizedObjectIsSized) {
    const char* name = "test_map_size";
    Unlink cleanup{name};
    shm_unlink_name(name);
    HANDLE a = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, name), nullptr);
    CloseHandle(a);
    // The name must be gone before shm_open, because O_EXCL fails on an existing object.
    shm_unlink_name(name);

    // An object another process has created but not sized yet.
    int fd = shm_open(shm_object_path(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // The object still has length 0, which is accepted and not treated as a mismatch as 4096
    // against 8192 was.
    HANDLE b = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, name);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(errno, ERROR_ALREADY_EXISTS);
    CloseHandle(b);
}

TEST(FileMapping, ObjectOfAnotherUserIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make an object owned by another user";
    }
    const char* name = "test_map_owner";
    Unlink cleanup{name};
    shm_unlink_name(name);
    int fd = shm_open(shm_object_path(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    // Sized to the 16 bytes requested below, so the refusal cannot come from a size mismatch.
    ASSERT_EQ(ftruncate(fd, 16), 0);
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    close(fd);
    errno = 0;
    EXPECT_EQ(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, name), nullptr);
    EXPECT_EQ(errno, EACCES);
}

TEST(FileMapping, WrongKindsAndNullHandles) {
    EXPECT_EQ(MapViewOfFile(nullptr, 0, 0, 0, 0), nullptr);
    HANDLE e = CreateEvent(nullptr, 0, 0, nullptr);
    EXPECT_EQ(MapViewOfFile(e, 0, 0, 0, 0), nullptr);
    // The event starts unsignalled, so a zero wait times out, showing that the refused mapping
    // left the handle usable.
    EXPECT_EQ(WaitForSingleObject(e, 0), 258u);
    CloseHandle(e);
    const char* name = "test_map_wait";
    Unlink cleanup{name};
    HANDLE m = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), 0xFFFFFFFFu);
    CloseHandle(m);
}

} // namespace
