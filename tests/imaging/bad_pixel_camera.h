// A virtual camera for the bad-pixel tests: its family table answers the mode queries from two modes of its
// mode table (mode 0 unbinned, mode 1 binned by 2), and a hand-built current frame can be put in place.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/context.h"
#include "core/dispatch.h"
#include "imaging/bad_pixels.h"
#include "records/frame.h"
#include "tqcam/kv.h"

namespace bptest {

constexpr uint32_t kSerial = 0x800080;

inline uint32_t& current_mode() {
    static uint32_t mode = 0;
    return mode;
}

inline int fake_GetModeDescriptor(_DEVICE*, _CAMERA* camera, uint32_t mode, KVMODE* descriptor) {
    if (mode >= 2) return KV_ERR_INVALID_ARG;
    memcpy(descriptor, &camera->modes[mode], sizeof *descriptor);
    return KV_SUCCESS;
}
inline int fake_GetModeSkipping(_DEVICE*, _CAMERA* camera, uint32_t mode, uint32_t* skip_x, uint32_t* skip_y,
                                int* skipping) {
    if (mode >= 2) return KV_ERR_INVALID_ARG;
    *skip_x = camera->modes[mode].dwSkpX;
    *skip_y = camera->modes[mode].dwSkpY;
    if (skipping) *skipping = camera->modes[mode].dwSkpX > 1;
    return KV_SUCCESS;
}
inline int fake_GetModeEx(_DEVICE*, _CAMERA*, SETMODE* request) {
    request->dwMode = current_mode();
    return KV_SUCCESS;
}
inline int fake_SetMode(_DEVICE*, _CAMERA*, uint32_t, uint32_t mode, KVMODE*, uint32_t, uint32_t, uint32_t, uint32_t) {
    current_mode() = mode;
    return KV_SUCCESS;
}

// A frame image of `lines` lines at `pitch` bytes, described by field record 0. Elements are addressed as
// the correction addresses them: split layout unless `linear`, 16-bit unless `eight_bit`.
struct Frame {
    std::vector<uint8_t> bytes;
    tFLW record{};
    int64_t width = 0, lines = 0;
    bool linear = false, eight_bit = false;

    Frame(uint32_t pitch, uint32_t line_count, bool eight = false) : bytes(size_t{pitch} * line_count) {
        record.data = reinterpret_cast<uint16_t*>(bytes.data());
        record.pitch = pitch;
        record.currentField = 0;
        record.fields[0].mode.dwTotalLines = line_count;
        eight_bit = eight;
        width = eight ? pitch : pitch / 2;
        lines = line_count;
    }
    tXMODE& mode() { return record.fields[0].mode; }
    size_t index(int64_t c, int64_t r) const {
        return static_cast<size_t>((linear ? c : c / 2 + (c % 2) * (width / 2)) + width * r);
    }
    uint32_t at(int64_t c, int64_t r) const {
        return eight_bit ? bytes[index(c, r)] : reinterpret_cast<const uint16_t*>(bytes.data())[index(c, r)];
    }
    void set(int64_t c, int64_t r, uint32_t v) {
        if (eight_bit)
            bytes[index(c, r)] = static_cast<uint8_t>(v);
        else
            reinterpret_cast<uint16_t*>(bytes.data())[index(c, r)] = static_cast<uint16_t>(v);
    }
    static uint32_t hash(int64_t c, int64_t r) {
        uint32_t v = static_cast<uint32_t>(c) * 73856093u ^ static_cast<uint32_t>(r) * 19349663u;
        v ^= v >> 13;
        v *= 0x5bd1e995u;
        return v ^ (v >> 15);
    }
    // Values that differ from their neighbours' means, so that a replaced element shows.
    void fill() {
        for (int64_t r = 0; r < lines; ++r)
            for (int64_t c = 0; c < width; ++c)
                set(c, r, hash(c, r) % (eight_bit ? 251u : 4001u));
    }
};

class Camera : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(kvInitialize("B274", kSerial, &h), 0);
        dev = static_cast<_DEVICE*>(h);
        camera = dev->camera;
        local = camera_local(dev);
        ASSERT_NE(local, nullptr);
        CameraFtbl& t = local->table;
        t.GetModeDescriptor = fake_GetModeDescriptor;
        t.GetModeSkipping = fake_GetModeSkipping;
        t.GetModeEx = fake_GetModeEx;
        t.SetMode = fake_SetMode;
        current_mode() = 0;
        camera->iModelFamily = kFamilyKB;
        for (uint32_t m = 0; m < 2; ++m) {
            KBMODE& r = camera->modes[m];
            r.dwCx = 32;
            r.dwCy = 16;
            r.dwFields = 1;
            r.dwBinX = r.dwBinY = m + 1;
            r.Htotal = 32;
            r.Vtotal = 16;
        }
        camera->Horigin = camera->Vorigin = 0;
        camera->Vfield = 3;
        camera->BPL_Xoff = camera->BPL_Yoff = 0;
    }
    void TearDown() override {
        local->current_frame = nullptr; // the frames belong to the tests
        EXPECT_EQ(kvUninitialize(h), 0);
    }
    // Parses into the camera's own list.
    int parse(const char* text, int colour = 0) { return kvParseBadPixelsList(h, text, &camera->badPixels, colour); }
    // The camera's records as this process holds them.
    std::vector<BADPIXEL> own_records() {
        BADPIXELSTATISTICS* view = nullptr;
        EXPECT_EQ(kvGetBadPixelsList(h, &view), 0);
        if (!view || !view->records) return {};
        return {view->records, view->records + view->record_count};
    }

    void* h = nullptr;
    _DEVICE* dev = nullptr;
    _CAMERA* camera = nullptr;
    CameraLocal* local = nullptr;
};

} // namespace bptest
