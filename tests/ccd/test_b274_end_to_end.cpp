// The virtual camera B274 end to end through the shared library's kv interface: opened by name, a mode set,
// test-pattern fields merged into frames, described, processed and turned into bitmaps, then stopped and
// closed with nothing left behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tqcam/kv.h"

namespace {

// Runs the virtual camera through the public kv calls in the order an application needs:
// initialize, bring up the hardware, set a mode, start, then wait, acquire and update until a
// frame is complete. The first test checks ten live frames and an orderly shutdown. The second
// plants a known dark border in one frame and requires the live path and the handle-free raw path
// to produce the same bitmap from it.
constexpr uint32_t kSerial = 0x800080;
constexpr uint32_t kFieldWaitMs = 5000;

// Linux shows POSIX shared-memory objects as files under /dev/shm, so their presence can be tested
// with access(). The name ends in kSerial as eight hex digits, and an unset prefix counts as
// empty.
std::string context_object() {
    const char* prefix = getenv("TQCAM_SHM_PREFIX");
    return std::string("/dev/shm/") + (prefix ? prefix : "") + "tqcam_00800080";
}

TEST(B274EndToEnd, TenFramesAreDescribedProcessedAndTurnedIntoBitmaps) {
    uint32_t count = 0;
    ASSERT_EQ(kvGetNumberDevices("B274", &count), 0);
    EXPECT_EQ(count, 1u);
    void* camera = KV_NO_DEVICE;
    ASSERT_EQ(kvInitialize("B274", kSerial, &camera), 0);
    ASSERT_EQ(kvInitializeHardware(camera), 0);
    ASSERT_EQ(kvSetMode(camera, 2000, 0, 0, 0, 0, 0), 0);
    KVMODEX mode{};
    ASSERT_EQ(kvGetModeDescriptorEx(camera, 0, &mode), 0);
    ASSERT_EQ(kvStartAcquisition(camera), 0);

    // Declared outside the loop so that one structure is passed to every retrieval and a single
    // kvFreeBitmap at the end releases it.
    KVGETBITMAP bitmap{};
    // The count advances only on a complete frame; waits that yield no field and fields that leave
    // the frame unfinished go round again.
    for (int frames = 0; frames < 10;) {
        ASSERT_EQ(kvWaitForField(camera, kFieldWaitMs), 0);
        FLD* field = nullptr;
        const int taken = kvAcquireField(camera, &field);
        // A successful wait does not promise a field to take, so this answer means wait again and
        // is no failure.
        if (taken == KV_ERR_NO_DATA) continue;
        ASSERT_EQ(taken, 0);
        ASSERT_EQ(kvUpdateFrame(camera, field), 0);
        if (kvIsFrameComplete(camera) != 1) continue;
        SCOPED_TRACE(frames);
        ++frames;

        KVGETFRAMEEX frame{};
        ASSERT_EQ(kvRetrieveFrameEx(camera, &frame), 0);
        EXPECT_EQ(frame.dwWidth, mode.dwCx);
        EXPECT_EQ(frame.dwHeight, mode.dwCy);
        KVMODEX current{};
        ASSERT_EQ(kvGetCurrentModeDescriptorEx(camera, &current), 0);
        EXPECT_EQ(current.dwCx, mode.dwCx);
        EXPECT_EQ(current.dwCy, mode.dwCy);

        // Mode 0 starts with black lines, so frame line 0 is the field's first line: its first sample is the
        // pattern's start, the field's frame number.
        FIELDINFO info{};
        // The structure's version and size are filled in before the call, as they describe the
        // caller's layout to the library.
        info.wVersion = 1;
        info.wSize = sizeof info;
        ASSERT_EQ(kvGetFieldInfo(camera, &info), 0);
        uint16_t first = 0;
        ASSERT_EQ(kvGetRawPixelEx(camera, 0, 0, &first), 0);
        // Samples are 12 bits wide, so the pattern's start wraps at 4096: field 4100 would begin
        // with 4.
        EXPECT_EQ(first, info.dwField % 4096);
        EXPECT_EQ(info.dwMode, 0u);

        KVFILTER filter{};
        // Starting from the current filter changes only the format and bit depth and leaves the
        // other settings as the camera has them.
        ASSERT_EQ(kvGetFilter(camera, &filter), 0);
        for (uint32_t format : {0u, 1u, 3u}) {
            filter.format = format;
            ASSERT_EQ(kvSetupFilter(camera, &filter), 0);
            EXPECT_EQ(kvProcessFrame(camera), 0) << "format " << format;
        }
        for (int32_t bits : {8, 16}) {
            // The format is still 3 here, the last value of the loop above.
            filter.bits = bits;
            ASSERT_EQ(kvSetupFilter(camera, &filter), 0);
            const KVGETBITMAPOPT options{0, 0, 0, 1};
            ASSERT_EQ(kvRetrieveBitmapAdv(camera, &bitmap, &options), 0) << bits;
            EXPECT_EQ(bitmap.dwWidth, mode.dwCx);
            EXPECT_EQ(bitmap.dwHeight, mode.dwCy);
            EXPECT_EQ(bitmap.dwStride % 4, 0u);
            EXPECT_NE(bitmap.pData, nullptr);
        }
    }
    EXPECT_EQ(kvFreeBitmap(camera, &bitmap.pData), 0);
    EXPECT_EQ(kvStopAcquisition(camera), 0);
    EXPECT_EQ(kvUninitialize(camera), 0);
    EXPECT_NE(access(context_object().c_str(), F_OK), 0) << "the shared-memory object is gone";
}

// A bitmap's bytes, then the bitmap released.
std::vector<uint8_t> bytes_of(KVGETBITMAP& bitmap) {
    // The stride is multiplied by the bytes per pixel, so it counts pixels, row padding included.
    // The copy must come before the release, after which the data may not be read.
    const auto* p = static_cast<const uint8_t*>(bitmap.pData);
    std::vector<uint8_t> bytes(p, p + size_t{bitmap.dwStride} * bitmap.dwHeight * bitmap.dwBytesPerPixel);
    kvFreeBitmapRaw(&bitmap.pData);
    return bytes;
}

TEST(B274EndToEnd, ASnapshotProcessedOfflineMeasuresItsDarkBorderAsTheLivePathDoes) {
    void* camera = KV_NO_DEVICE;
    ASSERT_EQ(kvInitialize("B274", kSerial, &camera), 0);
    ASSERT_EQ(kvInitializeHardware(camera), 0);
    ASSERT_EQ(kvSetMode(camera, 2000, 0, 0, 0, 0, 0), 0);
    ASSERT_EQ(kvStartAcquisition(camera), 0);
    // Fields are merged until the first frame is complete, and nothing is acquired after that, so
    // the frame edited below stays the one that is processed and snapshotted.
    while (kvIsFrameComplete(camera) != 1) {
        ASSERT_EQ(kvWaitForField(camera, kFieldWaitMs), 0);
        FLD* field = nullptr;
        const int taken = kvAcquireField(camera, &field);
        if (taken == KV_ERR_NO_DATA) continue;
        ASSERT_EQ(taken, 0);
        ASSERT_EQ(kvUpdateFrame(camera, field), 0);
    }
    // The mode's black columns (2 to 5) read 100 on every line; the pattern elsewhere.
    KVGETFRAMEEX frame{};
    // The pointer leads into the camera's own frame: the samples written below are expected to
    // reach both kvProcessFrame and the snapshot.
    ASSERT_EQ(kvRetrieveFrameEx(camera, &frame), 0);
    ASSERT_GT(frame.dwPitch, 8u);
    for (uint32_t y = 0; y < frame.dwLines; ++y)
        for (uint32_t column = 2; column < 6; ++column)
            frame.pData[size_t{y} * frame.dwPitch + (column & 1) * (frame.dwPitch / 2) + column / 2] = 100;

    KVFILTER filter{};
    ASSERT_EQ(kvGetFilter(camera, &filter), 0);
    filter.format = 1;
    filter.bits = 8;
    ASSERT_EQ(kvSetupFilter(camera, &filter), 0);
    ASSERT_EQ(kvProcessFrame(camera), 0);
    const KVGETBITMAPOPT options{1, 0, 0, 1};
    KVGETBITMAP live{};
    ASSERT_EQ(kvRetrieveBitmapAdv(camera, &live, &options), 0);
    // The live result is checked against the planted 100 first; otherwise two paths that were
    // wrong in the same way could still agree below.
    EXPECT_NEAR(live.info[1], 100.0, 0.001) << "the live black level";

    // The snapshot's stored black level is stale; the offline pass measures the border again.
    void* snapshot = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(kvRetrieveRaw(camera, &snapshot, &size), 0);
    const double stale = 555.0;
    // The stored level is a double at byte 136. A value as far off as 555 makes an offline pass
    // that reused it fail the comparison with the live level.
    std::memcpy(static_cast<uint8_t*>(snapshot) + 136, &stale, sizeof stale);
    ASSERT_EQ(kvSetRawData(snapshot), 0);
    // Releasing the snapshot before processing also requires kvSetRawData to have taken its own
    // copy.
    ASSERT_EQ(kvReleaseRaw(snapshot), 0);
    ASSERT_EQ(kvProcessRawFrame(), 0);
    KVGETBITMAP offline{};
    ASSERT_EQ(kvRetrieveBitmapAdvRaw(&offline, &options), 0);
    // Exact equality is intended: both passes measure the same samples, so not even rounding may
    // differ.
    EXPECT_EQ(offline.info[1], live.info[1]);
    EXPECT_EQ(offline.dwWidth, live.dwWidth);
    EXPECT_EQ(offline.dwHeight, live.dwHeight);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole bitmaps; bytes_of
    // releases both on the way.
    EXPECT_TRUE(bytes_of(offline) == bytes_of(live)) << "byte for byte the live bitmap";

    EXPECT_EQ(kvStopAcquisition(camera), 0);
    EXPECT_EQ(kvUninitialize(camera), 0);
}

} // namespace
