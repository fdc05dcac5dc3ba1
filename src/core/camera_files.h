// Camera-kept files (profile, bad-pixel list) on the flash volume "kvf1": the bind-and-mount bracket,
// whole-file reads and crash-safe replacement, and the host copies written beside a save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

struct _DEVICE;

// The volume that holds the profile and the bad-pixel list.
inline constexpr const char* kProfileVolume = "kvf1";

// Heap text buffers of the profile and list code (freed with free()).
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using TextBuffer = std::unique_ptr<char[], FreeDeleter>;

// kvfsInit and kvfsMount("kvf1") on construction, logging a failure; the release runs kvfsUnmount and
// kvfsClose on destruction. Readers release only once both succeeded; savers release on every path
// (with no binding held by this thread both calls change nothing); the cooler tuning releases once
// kvfsInit succeeded, a failed mount included.
class CameraFiles {
  public:
    enum class Release { WhenMounted, Always, WhenBound };
    CameraFiles(void* handle, Release release);
    ~CameraFiles();
    CameraFiles(const CameraFiles&) = delete;
    CameraFiles& operator=(const CameraFiles&) = delete;

    bool mounted() const { return mounted_; }

    // Outcome of read(): the text, no file under either name, or a failure already logged.
    enum class ReadResult { Found, NotFound, Failed, NoMemory };
    // Reads the file at `path`, or, when there is none, the "<path>.new" a cut replacement left. The text
    // is whole and NUL-terminated in a buffer of its size plus `spare` bytes (spare >= 1); `opened`
    // receives the name actually read.
    ReadResult read(const std::string& path, size_t spare, TextBuffer* text, size_t* size,
                    std::string* opened = nullptr);

    // Replaces the file at `path` with `length` bytes of `text` so that a failure or a power cut at any
    // point leaves the old text or the new one: the text goes to "<path>.new" (which exists only once
    // closed), then the old file is deleted and the new one renamed. A failure before the delete removes
    // "<path>.new" and keeps the old file. A leftover "<path>.new" from an earlier cut is settled first.
    // True once the new text is stored.
    bool replace(const std::string& path, const char* text, size_t length);

  private:
    void settle(const std::string& path);
    bool bound_ = false;
    bool mounted_ = false;
    Release release_;
};

// "kvf1/<name>".
std::string camera_file_path(const char* name);

// Host copies of saved texts. The folder prefix is "/tmp/tqcam_" (tests move it).
std::string host_copy_prefix();
void set_host_copy_prefix(const std::string& prefix); // "" restores the default

// Writes `length` bytes to the host file `path`. The file is opened without following a link and without
// blocking, created with mode 0600, and used only when it is a regular file of this user with one link;
// `append` adds to its end, else it is emptied (after those checks). False, with a log line, on any
// refusal or a short write.
bool write_host_copy(const std::string& path, const char* text, size_t length, bool append);
