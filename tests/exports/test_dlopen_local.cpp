// Both libraries loaded privately into one process: each keeps its own state and finds its own
// embedded resources, which the default symbol scope cannot see.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <tqcam/kv.h>

namespace {

// Loads two libraries with RTLD_LOCAL and follows a counter in a POSIX shared memory object to see
// them attach and detach. The object's name is rebuilt from TQCAM_SHM_PREFIX on each call, and the
// counter is read straight from the object, without going through either library. The expected
// values 1, 2 and 1 hold only while nothing else is attached under the same prefix.
std::string map_path() {
    const char* prefix = getenv("TQCAM_SHM_PREFIX");
    return std::string("/") + (prefix ? prefix : "") + "tqcam_SharedDataMap";
}

// A missing object counts as 0 attached. A failed read marks the test as failed but does not stop
// it.
uint32_t attached_count() {
    int fd = shm_open(map_path().c_str(), O_RDONLY, 0);
    if (fd < 0) return 0;
    uint32_t count = 0;
    EXPECT_EQ(pread(fd, &count, sizeof count, 8), static_cast<ssize_t>(sizeof count));
    close(fd);
    return count;
}

TEST(DlopenLocal, EachLibraryAttachesAndResolvesItsOwnBlobs) {
    void* api = dlopen(TQ_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(api, nullptr) << dlerror();
    EXPECT_EQ(attached_count(), 1u);
    void* gentl = dlopen(TQ_GENTL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(gentl, nullptr) << dlerror();
    EXPECT_EQ(attached_count(), 2u) << "each library keeps its own attach";

    const char* blob = "_binary____bin_B274_TM0_start";
    EXPECT_EQ(dlsym(RTLD_DEFAULT, blob), nullptr) << "private libraries are not in the default scope";
    auto* api_blob = static_cast<const char*>(dlsym(api, blob));
    auto* gentl_blob = static_cast<const char*>(dlsym(gentl, blob));
    ASSERT_NE(api_blob, nullptr);
    ASSERT_NE(gentl_blob, nullptr);
    // Different addresses with equal text show two loaded copies; a single shared copy would pass
    // the text comparison alone.
    EXPECT_NE(api_blob, gentl_blob);
    EXPECT_STREQ(api_blob, gentl_blob);
    EXPECT_EQ(strncmp(api_blob, "; B274", 6), 0);

    using VersionFn = int (*)(uint32_t*);
    auto version = reinterpret_cast<VersionFn>(dlsym(gentl, "kvGetDLLVersion"));
    ASSERT_NE(version, nullptr);
    uint32_t v = 0;
    EXPECT_EQ(version(&v), KV_SUCCESS);
    EXPECT_EQ(v, KV_DLL_VERSION);
    EXPECT_EQ(version(nullptr), KV_ERR_INVALID_ARG);

    EXPECT_EQ(dlclose(gentl), 0);
    EXPECT_EQ(attached_count(), 1u);
    EXPECT_EQ(dlclose(api), 0);
    struct stat st {};
    EXPECT_NE(stat(("/dev/shm" + map_path()).c_str(), &st), 0) << "the last detach removes the map";
}

} // namespace
