// The virtual camera B274 end to end through the shared library's kv interface: opened by name, a mode set,
// test-pattern fields merged into frames, described, processed and turned into bitmaps, then stopped and
// closed with nothing left behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tqcam/kv.h"

namespace {

constexpr uint32_t kSerial = 0x800080;
constexpr uint32_t kFieldWaitMs = 5000;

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

    KVGETBITMAP bitmap{};
    for (int frames = 0; frames < 10;) {
        ASSERT_EQ(kvWaitForField(camera, kFieldWaitMs), 0);
        FLD* field = nullptr;
        const int taken = kvAcquireField(camera, &field);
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
        info.wVersion = 1;
        info.wSize = sizeof info;
        ASSERT_EQ(kvGetFieldInfo(camera, &info), 0);
        uint16_t first = 0;
        ASSERT_EQ(kvGetRawPixelEx(camera, 0, 0, &first), 0);
        EXPECT_EQ(first, info.dwField % 4096);
        EXPECT_EQ(info.dwMode, 0u);

        KVFILTER filter{};
        ASSERT_EQ(kvGetFilter(camera, &filter), 0);
        for (uint32_t format : {0u, 1u, 3u}) {
            filter.format = format;
            ASSERT_EQ(kvSetupFilter(camera, &filter), 0);
            EXPECT_EQ(kvProcessFrame(camera), 0) << "format " << format;
        }
        for (int32_t bits : {8, 16}) {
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

// A record's size word below its header and field number (8 bytes) is refused before anything is written.
TEST(B274EndToEnd, FieldInfoRefusesARecordTooSmallForTheFieldNumber) {
    void* camera = KV_NO_DEVICE;
    ASSERT_EQ(kvInitialize("B274", kSerial, &camera), 0);
    ASSERT_EQ(kvInitializeHardware(camera), 0);
    ASSERT_EQ(kvStartAcquisition(camera), 0);
    for (uint16_t size : {0, 4, 7}) {
        uint8_t block[8];
        memset(block, 0xEE, sizeof block);
        const uint16_t header[2] = {1, size};
        memcpy(block, header, sizeof header);
        EXPECT_EQ(kvGetFieldInfo(camera, reinterpret_cast<FIELDINFO*>(block)), KV_ERR_INVALID_ARG) << size;
        for (int i = 4; i < 8; ++i)
            EXPECT_EQ(block[i], 0xEE) << "size " << size << ", byte " << i;
    }
    FIELDINFO info{};
    info.wSize = 8;
    EXPECT_EQ(kvGetFieldInfo(camera, &info), 0);
    EXPECT_EQ(kvStopAcquisition(camera), 0);
    EXPECT_EQ(kvUninitialize(camera), 0);
}

// Output depth 0 asks for the family's default (12 bits on B274): frames taken after it process as usual.
TEST(B274EndToEnd, OutputDepthZeroMeansTheFamilyDefault) {
    void* camera = KV_NO_DEVICE;
    ASSERT_EQ(kvInitialize("B274", kSerial, &camera), 0);
    ASSERT_EQ(kvInitializeHardware(camera), 0);
    ASSERT_EQ(kvSetExtention(camera, 1005, 8), 0);
    ASSERT_EQ(kvSetExtention(camera, 1005, 0), 0);
    uint32_t depth = 0;
    ASSERT_EQ(kvGetExtention(camera, 1005, &depth), 0);
    EXPECT_EQ(depth, 12u);
    ASSERT_EQ(kvSetMode(camera, 2000, 0, 0, 0, 0, 0), 0);
    ASSERT_EQ(kvStartAcquisition(camera), 0);
    for (int complete = 0; complete < 1;) {
        ASSERT_EQ(kvWaitForField(camera, kFieldWaitMs), 0);
        FLD* field = nullptr;
        if (kvAcquireField(camera, &field) != 0) continue;
        ASSERT_EQ(kvUpdateFrame(camera, field), 0);
        complete = kvIsFrameComplete(camera) == 1;
    }
    EXPECT_EQ(kvProcessFrame(camera), 0);
    EXPECT_EQ(kvStopAcquisition(camera), 0);
    EXPECT_EQ(kvUninitialize(camera), 0);
}

// A bitmap's bytes, then the bitmap released.
std::vector<uint8_t> bytes_of(KVGETBITMAP& bitmap) {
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
    EXPECT_NEAR(live.info[1], 100.0, 0.001) << "the live black level";

    // The snapshot's stored black level is stale; the offline pass measures the border again.
    void* snapshot = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(kvRetrieveRaw(camera, &snapshot, &size), 0);
    const double stale = 555.0;
    std::memcpy(static_cast<uint8_t*>(snapshot) + 136, &stale, sizeof stale);
    ASSERT_EQ(kvSetRawData(snapshot), 0);
    ASSERT_EQ(kvReleaseRaw(snapshot), 0);
    ASSERT_EQ(kvProcessRawFrame(), 0);
    KVGETBITMAP offline{};
    ASSERT_EQ(kvRetrieveBitmapAdvRaw(&offline, &options), 0);
    EXPECT_EQ(offline.info[1], live.info[1]);
    EXPECT_EQ(offline.dwWidth, live.dwWidth);
    EXPECT_EQ(offline.dwHeight, live.dwHeight);
    EXPECT_TRUE(bytes_of(offline) == bytes_of(live)) << "byte for byte the live bitmap";

    EXPECT_EQ(kvStopAcquisition(camera), 0);
    EXPECT_EQ(kvUninitialize(camera), 0);
}

// A timing text in the Resources folder replaces the built-in one. One that lacks what bring-up needs is
// refused at initialisation; one that is accepted gives a camera that takes mode 0 and delivers fields.
TEST(B274EndToEnd, TimingTextsThatLeaveTheCameraUnusableAreRefused) {
    std::ifstream shipped(TQ_B274_TEXT, std::ios::binary);
    ASSERT_TRUE(shipped.good());
    std::vector<std::string> lines;
    for (std::string line; std::getline(shipped, line);)
        lines.push_back(line + "\n");
    ASSERT_GT(lines.size(), 170u);
    struct Case {
        std::string what, text;
    };
    std::vector<Case> cases{{"empty", ""}, {"one comment", "; nothing but a comment\n"}};
    std::string noise(4096, '\0');
    uint32_t seed = 12345;
    for (char& c : noise)
        c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    cases.push_back({"random bytes", noise});
    for (size_t n = 10; n < lines.size(); n += n < 150 ? 20 : 3) {
        std::string text;
        for (size_t i = 0; i < n; ++i)
            text += lines[i];
        cases.push_back({"first " + std::to_string(n) + " lines", text});
    }
    const char* resources = getenv("TQCAM_RESOURCES");
    ASSERT_NE(resources, nullptr);
    mkdir(resources, 0700);
    const std::string path = std::string(resources) + "B274.TM";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        void* camera = KV_NO_DEVICE;
        ASSERT_EQ(kvInitialize("B274", kSerial, &camera), 0);
        const int init = kvInitializeHardware(camera);
        if (init == 0) {
            EXPECT_EQ(kvSetMode(camera, 1000, 0, 0, 0, 0, 0), 0);
            ASSERT_EQ(kvStartAcquisition(camera), 0);
            EXPECT_EQ(kvWaitForField(camera, kFieldWaitMs), 0);
            EXPECT_EQ(kvStopAcquisition(camera), 0);
        }
        EXPECT_EQ(kvUninitialize(camera), 0);
    }
    unlink(path.c_str());
}

} // namespace
