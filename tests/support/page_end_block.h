// A test block that ends where an inaccessible page starts, for code that must not read past a block whose size
// it is not told.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace tq::test {

// A block of exactly `size` bytes (at least 1) whose end is the start of an inaccessible page: a read past the
// block faults at once, whatever the sanitizers see.
class PageEndBlock {
  public:
    explicit PageEndBlock(size_t size) : size_(size ? size : 1) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        mapped_ = (size_ + page - 1) / page * page + page;
        void* map = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            map_ = nullptr;
            return;
        }
        map_ = static_cast<uint8_t*>(map);
        mprotect(map_ + mapped_ - page, page, PROT_NONE);
        data_ = map_ + mapped_ - page - size_;
    }
    ~PageEndBlock() {
        if (map_) munmap(map_, mapped_);
    }
    PageEndBlock(const PageEndBlock&) = delete;
    PageEndBlock& operator=(const PageEndBlock&) = delete;
    uint8_t* data() { return data_; }
    size_t size() const { return size_; }

  private:
    size_t size_, mapped_ = 0;
    uint8_t* map_ = nullptr;
    uint8_t* data_ = nullptr;
};

} // namespace tq::test
