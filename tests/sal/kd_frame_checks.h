// Frame checks of the kd end-to-end tests: the next field merged into the frame, the absence of one, and a
// frame compared with the simulated sensor's pattern at its window.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "core/context.h"
#include "records/frame.h"
#include "sim/parts/kd_frame_source.h"
#include "tqcam/kv.h"

namespace saltest {

// The next field merged into the frame, or null after `seconds` (real time) without one.
inline FLD* next_merged_frame(_DEVICE* h, int seconds = 30) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (kvWaitForField(h, 100) != 0) continue;
        FLD* f = nullptr;
        if (kvAcquireField(h, &f) != 0 || !f) continue;
        if (kvUpdateFrame(h, f) != 0) continue;
        return f;
    }
    return nullptr;
}

// No field arrives within a short wait.
inline bool no_field(_DEVICE* h) {
    for (int i = 0; i < 20; ++i) {
        if (kvWaitForField(h, 10) == 0) return false;
    }
    return true;
}

// The current raw frame equals the sensor model's pattern at its window: output pixel (x, y) is sensor column
// x0 + x * skip, row y0 + y * skip, at the frame's bit depth (corners, edges and a few inner pixels).
inline ::testing::AssertionResult matches_sensor_pattern(_DEVICE* h, uint32_t width, uint32_t height, uint32_t x0,
                                                         uint32_t y0, uint32_t skip, uint32_t bits,
                                                         bool mirror_rows = false, bool mirror_columns = false) {
    const tFLW* frame = camera_local(h)->current_frame;
    if (!frame) return ::testing::AssertionFailure() << "no frame";
    const uint16_t mask = static_cast<uint16_t>((1u << bits) - 1);
    const uint64_t number = static_cast<uint64_t>(frame->frameWord);
    const uint32_t xs[] = {0, 1, width / 2 + 1, width - 1}, ys[] = {0, 1, height / 3, height - 1};
    for (uint32_t y : ys)
        for (uint32_t x : xs) {
            uint16_t got = 0;
            if (kvGetRawPixelEx(h, x, y, &got) != 0) return ::testing::AssertionFailure() << "no pixel";
            // A mirrored readout shows the window's last row or column first.
            const uint32_t column = mirror_columns ? width - 1 - x : x, row = mirror_rows ? height - 1 - y : y;
            const uint16_t want = tqsim::KdFrameSource::pattern(number, x0 + column * skip, y0 + row * skip) & mask;
            if (got != want)
                return ::testing::AssertionFailure()
                       << "frame " << number << " pixel (" << x << ", " << y << ") is " << got << ", not " << want;
        }
    return ::testing::AssertionSuccess();
}

} // namespace saltest
