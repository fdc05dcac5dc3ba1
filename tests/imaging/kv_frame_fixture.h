// Hand-built kv-layout frame records: lines of lineLength samples without padding, the odd half of a line
// starting lineLength bytes in. The pixels are their own heap block of exactly the frame's size.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "records/frame.h"

namespace tq::test {

class TestKvFrame {
  public:
    TestKvFrame(uint32_t width, uint32_t lines, uint32_t bin = 1) : rec_(new tFLWKV{}), width_(width), lines_(lines) {
        bytes_ = size_t{width} * 2 * lines;
        block_ = static_cast<uint8_t*>(malloc(bytes_ ? bytes_ : 1));
        std::memset(block_, 0, bytes_);
        rec_->data = reinterpret_cast<uint16_t*>(block_);
        rec_->frameWord = 77;
        tKVBLOCK& g = rec_->geometry;
        g.lineLength = width;
        g.fieldLines = lines;
        g.binX = bin;
        g.hDivisor = 1;
        g.binY = 1;
        g.binYOut = 1;
        g.fieldCount = 2;
        g.pixelBits = 12;
        g.mosaic = KVM_RGGB;
        g.roiWidth = width;
        g.roiHeight = lines;
        for (int i = 0; i < 20; ++i)
            rec_->info[i] = 10.0 + i;
    }
    ~TestKvFrame() { free(block_); }
    TestKvFrame(const TestKvFrame&) = delete;
    TestKvFrame& operator=(const TestKvFrame&) = delete;

    tFLWKV* get() { return rec_.get(); }
    tFLWKV& rec() { return *rec_; }
    size_t bytes() const { return bytes_; }
    // Sample at column c of line y.
    uint16_t& at(uint32_t c, uint32_t y) {
        uint16_t* line = reinterpret_cast<uint16_t*>(block_ + size_t{y} * width_ * 2);
        return line[(c % 2) * (width_ / 2) + c / 2];
    }
    void randomize(std::mt19937& rng, uint16_t max) {
        for (uint32_t y = 0; y < lines_; ++y)
            for (uint32_t c = 0; c < width_; ++c)
                at(c, y) = static_cast<uint16_t>(rng() % (uint32_t{max} + 1));
    }

  private:
    std::unique_ptr<tFLWKV> rec_;
    uint32_t width_, lines_;
    size_t bytes_ = 0;
    uint8_t* block_ = nullptr;
};

} // namespace tq::test
