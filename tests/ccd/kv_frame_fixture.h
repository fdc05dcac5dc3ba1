// Test fixture of kv frames: fields made directly (a buffer of the worker's kind, filled line by line) and merged
// into the camera's frame record, without a stream.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "ccd/kv_fixture.h"
#include "ccd/kv_stream.h"
#include "core/context.h"

namespace kvtest {

inline tKVBLOCK block_of(uint32_t width, uint32_t lines, uint32_t fields = 1) {
    tKVBLOCK b{};
    b.lineLength = width;
    b.fieldLines = lines;
    b.fieldCount = fields;
    b.roiWidth = width;
    b.roiHeight = lines * fields;
    b.binX = b.binY = b.hDivisor = b.binYOut = 1;
    b.pixelBits = b.outBits = 12;
    b.exposure = 0.01;
    return b;
}

} // namespace kvtest

class KvFrames : public kvtest::KvCamera {
  protected:
    void SetUp() override {
        KvCamera::SetUp();
        if (HasFatalFailure()) return;
        local = camera_local(h);
    }
    void TearDown() override {
        for (FLD* f : fields_)
            free(f);
        fields_.clear();
        KvCamera::TearDown();
    }
    // A field of the block, its buffer index (line, position within the line) holding value(line, position).
    FLD* field(const tKVBLOCK& b, uint16_t number, const std::function<uint16_t(uint32_t, uint32_t)>& value) {
        FLD* f = nullptr;
        EXPECT_EQ(kv_start_field(f, b, IHKV{0, number, 0, 0}), 0);
        if (!f) return nullptr;
        fields_.push_back(f);
        for (uint32_t y = 0; y < b.fieldLines; ++y)
            for (uint32_t x = 0; x < b.lineLength; ++x)
                f->data[size_t{y} * b.lineLength + x] = value(y, x);
        return f;
    }
    tFLWKV* frame() { return kv_frame(local->current_frame); }
    void release_frame() {
        free(local->current_frame);
        local->current_frame = nullptr;
    }
    CameraLocal* local = nullptr;

  private:
    std::vector<FLD*> fields_;
};
