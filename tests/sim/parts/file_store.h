// A part's memory kept in a file: mapped shared, so every byte stored is in the file at once and a killed
// process leaves exactly what was stored; one live process at a time holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tqsim {

class FileStore {
  public:
    // Opens the file at `path` as the memory `image` stands for. An absent file is created (mode 0600, no
    // link followed) holding `image`; a present one must be a regular file of exactly image.size() bytes,
    // and its contents replace `image`. Null, with the reason in `error`, when the file is refused: a link,
    // another size or kind, or held by another live process.
    static std::unique_ptr<FileStore> open(const std::string& path, std::vector<uint8_t>& image, std::string* error);
    ~FileStore();
    FileStore(const FileStore&) = delete;
    FileStore& operator=(const FileStore&) = delete;

    // Copies `n` bytes of `from` into the file at `offset`, one byte at a time in address order. With
    // TQSIM_KILL_AFTER_BYTES=k in the environment the process kills itself (SIGKILL) once k bytes have been
    // stored into file-backed memories: a power cut between two bytes, replayable by its count.
    void store(size_t offset, const uint8_t* from, size_t n);
    const std::string& path() const { return path_; }

  private:
    FileStore() = default;
    std::string path_;
    int fd_ = -1;
    uint8_t* map_ = nullptr;
    size_t size_ = 0;
};

} // namespace tqsim
