// Test buffers for the kernels: destinations between canary guard zones, sources of an exact size.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace tq::test {

// A destination of `size` bytes placed `offset` bytes past a 64-byte boundary, with 64-byte guard zones of
// canary bytes before and after it; the bytes of the destination itself start as `fill`.
class Guarded {
  public:
    static constexpr size_t kGuard = 64;
    static constexpr uint8_t kCanary = 0xA5;

    explicit Guarded(size_t size, size_t offset = 0, uint8_t fill = 0x5A)
        : size_(size), storage_(new uint8_t[size + offset + 2 * kGuard + 128]) {
        const uintptr_t raw = reinterpret_cast<uintptr_t>(storage_.get());
        const size_t start = ((raw + kGuard + 63) & ~uintptr_t{63}) - raw + offset;
        data_ = storage_.get() + start;
        std::fill(data_ - kGuard, data_, kCanary);
        std::fill(data_, data_ + size, fill);
        std::fill(data_ + size, data_ + size + kGuard, kCanary);
    }
    uint8_t* data() { return data_; }
    size_t size() const { return size_; }
    bool guards_intact() const {
        for (size_t i = 0; i < kGuard; ++i)
            if (data_[-1 - static_cast<ptrdiff_t>(i)] != kCanary || data_[size_ + i] != kCanary) return false;
        return true;
    }
    bool same_as(const Guarded& other) const {
        return size_ == other.size_ && std::memcmp(data_, other.data_, size_) == 0;
    }
    // First differing byte, or -1.
    ptrdiff_t first_difference(const Guarded& other) const {
        for (size_t i = 0; i < size_; ++i)
            if (data_[i] != other.data_[i]) return static_cast<ptrdiff_t>(i);
        return -1;
    }

  private:
    size_t size_;
    std::unique_ptr<uint8_t[]> storage_;
    uint8_t* data_;
};

// A source of exactly `size` readable bytes starting `offset` bytes past a 16-byte boundary, so that a
// kernel reading past its documented extent trips AddressSanitizer.
class Source {
  public:
    Source(size_t size, size_t offset = 0) : storage_(new uint8_t[size + offset]), offset_(offset), size_(size) {}
    ~Source() { delete[] storage_; }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    uint8_t* data() { return storage_ + offset_; }
    size_t size() const { return size_; }
    void randomize(std::mt19937& rng) {
        for (size_t i = 0; i < size_; ++i)
            data()[i] = static_cast<uint8_t>(rng());
    }

  private:
    uint8_t* storage_;
    size_t offset_, size_;
};

} // namespace tq::test
