// Timing texts from the Resources folder or the embedded resources.
#include "core/timing_text.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tqcam/kv.h"

namespace {

// A timing text is a few hundred kilobytes at most; anything near this is not one.
constexpr off_t kMaxTimingText = 16 << 20;

// 0 and the file's text, 21 when there is no such file, 22 when it cannot be read whole (the log
// says why).
int read_file(const std::string& path, char** text, size_t* length) {
    std::vector<char> file;
    struct stat st {};
    const int rc = read_regular_file(path.c_str(), kMaxTimingText, file, &st);
    if (rc == ENOENT) return KV_ERR_UNKNOWN_MODEL;
    char* buffer = rc == 0 ? static_cast<char*>(malloc(file.size() + 1)) : nullptr;
    if (buffer) {
        if (!file.empty()) memcpy(buffer, file.data(), file.size());
        buffer[file.size()] = '\0';
        *text = buffer;
        *length = file.size();
        return KV_SUCCESS;
    }
    switch (rc) {
    case kNotRegularFile:
        TQ_LOG(5, "Timing text %s could not be read: not a regular file\n", path.c_str());
        break;
    case kFileTooLarge:
        TQ_LOG(5, "Timing text %s could not be read: %lld bytes, more than %lld\n", path.c_str(),
               static_cast<long long>(st.st_size), static_cast<long long>(kMaxTimingText));
        break;
    case kFileCutShort:
        TQ_LOG(5, "Timing text %s could not be read: shorter than its size\n", path.c_str());
        break;
    default:
        TQ_LOG(5, "Timing text %s could not be read: %s\n", path.c_str(),
               rc == 0 || rc == ENOMEM ? "no memory" : strerror(rc));
    }
    return KV_ERR_TIMING_MEMORY;
}

// The text of a model; `log` says where it came from, or why there is none.
int load_text(const char* file, int resource_id, char** text, size_t* length, bool log) {
    *text = nullptr;
    *length = 0;
    if (file) {
        const std::string path = resources_folder() + file;
        const int rc = read_file(path, text, length);
        // A file in the Resources folder takes the place of the text the library carries; the log
        // says so, because it changes what the camera is loaded with. One that cannot be read is
        // no reason to leave the camera unopened while the library carries a text of its own.
        if (rc == KV_SUCCESS && log) TQ_LOG(4, "Timing text from the Resources folder: %s\n", path.c_str());
        if (rc == KV_ERR_TIMING_MEMORY && resource_id != 0)
            TQ_LOG(5, "Timing text %s not used: the embedded one is\n", path.c_str());
        else if (rc != KV_ERR_UNKNOWN_MODEL)
            return rc;
    }
    if (resource_id == 0) return KV_ERR_UNKNOWN_MODEL;
    HMODULE module = nullptr;
    GetModuleHandleEx(0, nullptr, &module);
    const auto* blob = static_cast<const char*>(LoadResource(module, resource_id));
    const size_t size = SizeofResource(module, resource_id);
    if (!blob || size == 0) {
        const std::string path = resources_folder() + (file ? file : "");
        if (log) TQ_LOG(4, "ERROR: TM file resource %s was not loaded\r\n", path.c_str());
        return KV_ERR_NO_TIMING_TEXT;
    }
    char* buffer = static_cast<char*>(malloc(size + 1));
    if (!buffer) return KV_ERR_TIMING_MEMORY;
    memcpy(buffer, blob, size);
    buffer[size] = '\0';
    *text = buffer;
    *length = size;
    if (log) TQ_LOG(2, "Timing text from embedded resource %d\n", resource_id);
    return KV_SUCCESS;
}

} // namespace

int load_timing_text(const char* file, int resource_id, char** text) {
    size_t length = 0;
    return load_timing_text_n(file, resource_id, text, &length);
}

int load_timing_text_n(const char* file, int resource_id, char** text, size_t* length) {
    return load_text(file, resource_id, text, length, true);
}

int look_up_timing_text(const char* file, int resource_id, char** text, size_t* length) {
    return load_text(file, resource_id, text, length, false);
}
