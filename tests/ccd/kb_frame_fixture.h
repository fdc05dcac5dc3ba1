// Hand-made fields and frames for the frame-path tests: a field buffer whose sample (column c, source line s)
// is 100 s + c + 1, merged into the context's frame record as the consumer would.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "ccd/kb.h"
#include "ccd/kb_fake_device.h"
#include "ccd/kb_stream.h"
#include "core/context.h"

namespace kbframes {

// A one-field progressive mode without gap rows inserted: `lines` lines of `width` pixels.
inline tXMODE plain_mode(int32_t width, uint32_t lines) {
    tXMODE x{};
    x.mode.Htotal = width;
    x.mode.Vtotal = static_cast<int32_t>(lines);
    x.mode.dwFields = 1;
    x.mode.dwCx = static_cast<uint32_t>(width);
    x.mode.dwCy = lines;
    x.mode.VgapT = x.mode.VgapB = 1; // no gap rows to leave free
    x.mode.swBinX = x.mode.swBinY = 1;
    x.mode.HW_BinX = 1;
    x.mode.Hshift = 1 << 20; // no column repair unless a test asks for it
    x.dwFieldLines = x.dwTotalLines = x.dwOutLines = lines;
    x.dwOutWidth = x.dwRoiWidth = static_cast<uint32_t>(width);
    x.dwRoiHeight = lines;
    return x;
}

inline uint16_t source_value(uint64_t line, uint64_t column) {
    return static_cast<uint16_t>(100 * line + column + 1);
}

// A field buffer of the mode's size holding source_value samples.
struct TestField {
    explicit TestField(const tXMODE& x, int32_t frame = 0, int bits = 12) {
        const uint64_t samples = static_cast<uint64_t>(x.mode.Htotal) * x.dwFieldLines;
        EXPECT_EQ(ensure_field_buffer(field, sizeof(FLD) + 128 + samples * 2, nullptr), 0);
        field->mode = x;
        field->frameNumber = frame;
        field->flags = static_cast<uint32_t>(bits);
        field->dwPixelFormat = static_cast<uint32_t>(bits);
        for (uint64_t s = 0; s < x.dwFieldLines; ++s)
            for (uint64_t c = 0; c < static_cast<uint64_t>(x.mode.Htotal); ++c)
                field->data[s * static_cast<uint64_t>(x.mode.Htotal) + c] = source_value(s, c);
    }
    ~TestField() { free(field); }
    TestField(const TestField&) = delete;
    TestField& operator=(const TestField&) = delete;
    FLD* operator->() { return field; }
    FLD* field = nullptr;
};

// Sample of a frame record at a column and line, split or linear layout.
inline uint16_t sample(const tFLW* frame, uint64_t column, uint64_t line, bool linear = false) {
    const auto* base = reinterpret_cast<const uint8_t*>(frame->data) + line * frame->pitch;
    const uint64_t byte = linear ? 2 * column : (column & 1) * (frame->pitch / 2) + 2 * (column / 2);
    uint16_t v;
    std::memcpy(&v, base + byte, 2);
    return v;
}

// The fake kb camera with MinGap 2, edge repair on and an empty frame path.
class KbFrames : public kbfake::KbCamera {
  protected:
    void SetUp() override {
        KbCamera::SetUp();
        if (HasFatalFailure()) return;
        local = camera_local(h);
        camera->MinGap = 2;
        camera->bEdgeRepair = 1;
        camera->Hactive = 1 << 20;
    }
    int merge(FLD* field) { return kb_UpdateFrameBuffer(camera, local->current_frame, field); }
    tFLW* frame() const { return local->current_frame; }
    CameraLocal* local = nullptr;
};

} // namespace kbframes
