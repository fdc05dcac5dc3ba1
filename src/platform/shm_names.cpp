// Names of shared objects, with the optional prefix that keeps parallel test runs apart.
#include "platform/platform.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kPrefixMax = 32;

char g_prefix[kPrefixMax + 1]; // constant-initialised: read before any C++ initialiser may have run
bool g_prefix_read;

bool valid_prefix(const char* p) {
    size_t n = strlen(p);
    if (n < 1 || n > kPrefixMax) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

} // namespace

// Read once, at load (DllMain calls this first); later calls see the same value.
const char* shm_prefix() {
    if (!g_prefix_read) {
        g_prefix_read = true;
        const char* p = secure_getenv("TQCAM_SHM_PREFIX");
        if (p && valid_prefix(p)) {
            strcpy(g_prefix, p);
        } else if (p && *p) {
            // The prefix is what keeps a process's cameras apart: one that is refused must not go unnoticed, as
            // the process then shares every camera context under the default names.
            TQ_LOG(5,
                   "TQCAM_SHM_PREFIX \"%s\" refused: a prefix is 1 to 32 letters, digits or '_'; the shared default "
                   "names are used\n",
                   p);
        }
    }
    return g_prefix;
}

std::string shm_object_path(const char* name) {
    std::string path = "/";
    path += shm_prefix();
    path.append(name, strnlen(name, 254));
    return path;
}

int shm_unlink_name(const char* name) {
    return shm_unlink(shm_object_path(name).c_str());
}
