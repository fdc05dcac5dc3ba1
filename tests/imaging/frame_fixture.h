// Hand-built frame records and processed frames for the processing and bitmap tests. Pixel buffers are
// their own heap blocks of exactly the size a live frame guarantees, so AddressSanitizer sees any read past it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "records/frame.h"
#include "imaging/processed_frame.h"

namespace tq::test {

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

// The colour state of default filter settings.
inline tCCT default_cct(int bin = 1) {
    tCCT c{};
    c.gain_r = c.gain_g = c.gain_b = 1.0;
    for (int i = 0; i < 4; ++i)
        c.matrix[i][i] = 1.0;
    c.gamma_y = 1.0;
    c.bin_ratio = bin;
    c.cw_bytes_per_pixel = 8;
    c.ce_black = 0;
    c.ce_white = 4095;
    return c;
}

struct FrameShape {
    uint32_t lineLength = 64; // Htotal
    uint32_t lines = 16;      // dwTotalLines
    int32_t lineTotal = 16;   // Vtotal
    int bits = 12;
    uint32_t bin = 1;
    uint32_t mosaic = KVM_RGGB;
    uint32_t rdo = 0;
    uint32_t spare = 2; // lines beyond max(line total, line count)
    int field = 0;      // current field index
};

// A kb-layout frame record: max(line total, line count) + spare lines at a 128-byte multiple pitch, with 64
// bytes before line 0 and after the last line.
class TestFrame {
  public:
    explicit TestFrame(const FrameShape& s) : shape_(s), rec_(new tFLW{}) {
        pitch_ = (s.lineLength * 2 + 127) / 128 * 128;
        if (pitch_ == 0) pitch_ = 128;
        held_ = std::max<uint32_t>(s.lines, static_cast<uint32_t>(std::max(s.lineTotal, 0))) + s.spare;
        bytes_ = 64 + size_t{pitch_} * held_ + 64;
        block_.reset(static_cast<uint8_t*>(malloc(bytes_)));
        std::memset(block_.get(), 0, bytes_);
        rec_->data = reinterpret_cast<uint16_t*>(block_.get() + 64);
        rec_->pitch = pitch_;
        rec_->currentField = s.field;
        rec_->frameWord = 1234;
        for (auto& f : rec_->fields) {
            f.dwPixelFormat = static_cast<uint32_t>(s.bits);
            f.mode.dwTotalLines = s.lines;
            f.mode.mode.Htotal = static_cast<int32_t>(s.lineLength);
            f.mode.mode.Vtotal = s.lineTotal;
            f.mode.mode.swBinX = s.bin;
            f.mode.mode.swBinY = 1;
            f.mode.mode.kvMosaic = s.mosaic;
            f.mode.mode.dwRDO = s.rdo;
            f.mode.mode.dwFields = 1;
        }
        for (int i = 0; i < 160; ++i)
            rec_->info[i] = static_cast<uint8_t>(i);
        for (int i = 0; i < 100; ++i)
            rec_->darkStats[i] = 0.0;
    }
    tFLW* get() { return rec_.get(); }
    tFLW& rec() { return *rec_; }
    uint32_t pitch() const { return pitch_; }
    uint32_t held() const { return held_; }
    // Sample at column c of line y (split layout).
    uint16_t& at(uint32_t c, uint32_t y) {
        uint16_t* line = reinterpret_cast<uint16_t*>(block_.get() + 64 + size_t{y} * pitch_);
        return line[(c % 2) * (pitch_ / 4) + c / 2];
    }
    // Every sample of every held line.
    template <typename F> void fill(F&& value) {
        for (uint32_t y = 0; y < held_; ++y)
            for (uint32_t c = 0; c < shape_.lineLength; ++c)
                at(c, y) = value(c, y);
    }
    void randomize(std::mt19937& rng, uint16_t max) {
        fill([&](uint32_t, uint32_t) { return static_cast<uint16_t>(rng() % (uint32_t{max} + 1)); });
    }

  private:
    FrameShape shape_;
    std::unique_ptr<tFLW> rec_;
    std::unique_ptr<uint8_t[], FreeDeleter> block_;
    uint32_t pitch_ = 0, held_ = 0;
    size_t bytes_ = 0;
};

// A processed frame owned by a test (released with free, as the library releases it).
struct CwHolder {
    CW* cw = nullptr;
    ~CwHolder() { free(cw); }
    const uint16_t* row(int r) const {
        return reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(cw->data) + size_t(r) * cw->stride);
    }
    std::vector<uint8_t> bytes(int r) const {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(row(r));
        return {p, p + cw->stride};
    }
};

} // namespace tq::test
