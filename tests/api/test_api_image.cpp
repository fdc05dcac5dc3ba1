// The tq image road on the simulated colour KF9P: starting and stopping, the image record's coverage, the
// seven formats, delivery by buffer policy, the settings filter, a close racing a running image call, and the
// calls that meet an image in processing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/tq_device.h"
#include "api/tq_setup.h"
#include "api/flip_rounds.h"
#include "api/kf9p_image_fixture.h"
#include "core/context.h"
#include "core/frame_processing.h"
#include "support/case_watchdog.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

namespace {

constexpr uint32_t kSerial = tqtest::kKf9pSerial;
constexpr uint32_t kWaitMs = tqtest::kImageWaitMs;

// The tests of what an image holds (its record, its size in each format, the controls' results) take images on
// one thread as every other test here does, and meet the worker's thread in the same way: the ThreadSanitizer pass
// leaves them to the plain and AddressSanitizer passes and runs the tests of starts, stops, closes and images in
// processing.
#if defined(__SANITIZE_THREAD__)
#define TQ_PICTURE_TEST_ONLY_OUTSIDE_TSAN() GTEST_SKIP() << "a picture test on one thread: the other passes run it"
#else
#define TQ_PICTURE_TEST_ONLY_OUTSIDE_TSAN() static_cast<void>(0)
#endif

class TqImage : public tqtest::Kf9pImageTest {
  protected:
    // The controls' tests take a 640 x 480 window in the format given (set first: a format change restores the
    // full width): what they check is the same on any window, and full frames made them the suite's longest
    // under the sanitizers.
    void control_window(int format) {
        ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", format), 0);
        ASSERT_EQ(tqSetParamInt(h_, "width", 640), 0);
        ASSERT_EQ(tqSetParamInt(h_, "height", 480), 0);
    }
};

TEST_F(TqImage, StartStopAndTheirRefusals) {
    TQ_IMG img = record();
    EXPECT_EQ(tqGetImage(h_, 0, &img), KV_ERR_NOT_ACQUIRING);
    EXPECT_EQ(tqGetImage(KV_NO_DEVICE, 0, &img), KV_ERR_INVALID_HANDLE);
    EXPECT_EQ(tqStartAcquisition(KV_NO_DEVICE), KV_ERR_INVALID_HANDLE);
    EXPECT_EQ(tqStopAcquisition(KV_NO_DEVICE), KV_ERR_INVALID_HANDLE);
    EXPECT_EQ(tqGetImage(h_, 0, nullptr), KV_ERR_INVALID_ARG);
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    EXPECT_EQ(tqStartAcquisition(h_), KV_ERR_BUSY) << "a second start";
    EXPECT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
    EXPECT_EQ(tqStopAcquisition(h_), 0);
    EXPECT_EQ(tqGetImage(h_, 0, &img), KV_ERR_NOT_ACQUIRING);
}

// The record's size selects what is written: sentinels show every byte left alone.
TEST_F(TqImage, RecordSizeSelectsTheFieldsWritten) {
    TQ_PICTURE_TEST_ONLY_OUTSIDE_TSAN();
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    struct Case {
        uint32_t size;
        int status;
        size_t written_end; // bytes from the format field on that may change
    };
    const Case cases[] = {
        {35, KV_ERR_INVALID_ARG, 0},      {36, 0, offsetof(TQ_IMG, tsSec)},
        {47, 0, offsetof(TQ_IMG, tsSec)}, {48, 0, offsetof(TQ_IMG, black_level)},
        {52, 0, sizeof(TQ_IMG) - 4},      {64, 0, sizeof(TQ_IMG) - 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        unsigned char bytes[80];
        memset(bytes, 0xA5, sizeof bytes);
        TQ_IMG head{};
        head.size = c.size;
        memcpy(bytes, &head, offsetof(TQ_IMG, frm)); // size, buffer and buffer size as a caller sets them
        ASSERT_EQ(tqGetImage(h_, kWaitMs, reinterpret_cast<TQ_IMG*>(bytes)), c.status);
        const size_t from = c.status ? offsetof(TQ_IMG, frm) : c.written_end;
        for (size_t i = from; i < sizeof bytes; ++i)
            ASSERT_EQ(bytes[i], 0xA5) << "byte " << i;
        if (c.status) continue;
        TQ_IMG img;
        memcpy(&img, bytes, sizeof img);
        EXPECT_EQ(img.frm, 0u);
        EXPECT_EQ(img.width, 2592u);
        EXPECT_EQ(img.height, 1944u);
        EXPECT_NE(img.bp, nullptr);
        if (c.size >= 48) {
            EXPECT_EQ(img.GPI_level & 0xFFFF0000u, 0u);
        }
    }
}

// Every format delivers stride x height x bytes per pixel; 5 and 6 are processed (the KF9P's modes have no
// raw readout), 6 as 16-bit grey.
TEST_F(TqImage, EveryFormatDeliversItsImageSize) {
    TQ_PICTURE_TEST_ONLY_OUTSIDE_TSAN();
    ASSERT_EQ(tqSetParamInt(h_, "buffer_policy", 1), 0);
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    const uint32_t bytes_per_pixel[] = {1, 2, 3, 4, 3, 1, 2};
    for (uint32_t format = 0; format <= 6; ++format) {
        SCOPED_TRACE(format);
        ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", static_cast<int>(format)), 0);
        int back = -1;
        ASSERT_EQ(tqGetParamInt(h_, "imgdataformat", &back), 0);
        EXPECT_EQ(back, static_cast<int>(format));
        TQ_IMG img = record();
        ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
        EXPECT_EQ(img.frm, format);
        EXPECT_EQ(img.width % 4, 0u);
        EXPECT_EQ(img.bp_size, img.width * img.height * bytes_per_pixel[format]);
    }
    TQ_DEVICE_SETUP* s = tqGetContext(h_);
    EXPECT_EQ(s->filter.format, 3u) << "format 6 on a colour camera: grey filter";
    EXPECT_EQ(s->filter.bits, 16);
    EXPECT_EQ(s->bitmap.pData, nullptr) << "the shared block holds no process's buffer";
    EXPECT_EQ(tqSetParamInt(h_, "imgdataformat", 7), TQ_ERR_VALUE);
    EXPECT_EQ(tqSetParamInt(h_, "buffer_policy", 2), TQ_ERR_VALUE);
}

// The start makes blocks for the first image's merged frame, processed frame and bitmap ready for a process that
// holds none; the first image takes exactly those blocks (so their pages are not first touched inside it).
TEST_F(TqImage, FirstImageTakesTheBuffersMadeReadyAtTheStart) {
    for (int format : {2, 0, 3}) {
        SCOPED_TRACE(format);
        if (h_ == KV_NO_DEVICE) {
            ASSERT_EQ(tqOpenDevice(0, &h_), 0);
        }
        ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", format), 0);
        ASSERT_EQ(tqStartAcquisition(h_), 0);
        CameraLocal* local = camera_local(static_cast<_DEVICE*>(h_));
        ASSERT_NE(local, nullptr);
        const void* frame = local->merged_reserve.block;
        void* processed = local->frame_reserve.block;
        void* bitmap = local->bitmap_reserve.block;
        ASSERT_NE(frame, nullptr);
        ASSERT_NE(processed, nullptr);
        ASSERT_NE(bitmap, nullptr);
        TQ_IMG img = record();
        ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
        EXPECT_EQ(local->current_frame, frame);
        EXPECT_EQ(local->processed_frame, processed);
        EXPECT_EQ(tq_process_record(tqGetContext(h_))->bitmap_data, bitmap);
        EXPECT_EQ(img.bp, bitmap);
        EXPECT_EQ(local->merged_reserve.block, nullptr);
        EXPECT_EQ(local->frame_reserve.block, nullptr);
        EXPECT_EQ(local->bitmap_reserve.block, nullptr);
        // The stop parks the merged and processed frames' blocks, still holding the image, in the reserves: a
        // second start makes the same blocks ready, cleared, and the next image takes them; the bitmap held is
        // kept and nothing is made for it.
        ASSERT_EQ(tqStopAcquisition(h_), 0);
        EXPECT_EQ(local->current_frame, nullptr);
        EXPECT_EQ(local->processed_frame, nullptr);
        EXPECT_EQ(local->merged_reserve.block, frame);
        EXPECT_EQ(local->frame_reserve.block, processed);
        ASSERT_EQ(tqStartAcquisition(h_), 0);
        EXPECT_EQ(local->merged_reserve.block, frame);
        EXPECT_EQ(local->frame_reserve.block, processed);
        for (const tBlockReserve* r : {&local->merged_reserve, &local->frame_reserve}) {
            ASSERT_NE(r->block, nullptr);
            const auto* bytes = static_cast<const unsigned char*>(r->block);
            EXPECT_TRUE(std::all_of(bytes, bytes + r->bytes, [](unsigned char b) { return b == 0; }))
                << "a parked block made ready again still holds the last image";
        }
        EXPECT_EQ(local->bitmap_reserve.block, nullptr);
        ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
        EXPECT_EQ(local->current_frame, frame);
        EXPECT_EQ(local->processed_frame, processed);
        EXPECT_EQ(img.bp, bitmap);
        ASSERT_EQ(tqStopAcquisition(h_), 0);
        ASSERT_EQ(tqCloseDevice(h_), 0);
        h_ = KV_NO_DEVICE;
    }
}

// A stop keeps its ring's field buffers for the next start, which takes them back zeroed, as fresh ones would be,
// whatever the stream before left in their pixels.
TEST_F(TqImage, AStartTakesTheFieldBuffersOfTheStreamBeforeZeroed) {
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    TQ_IMG img = record();
    ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
    ASSERT_EQ(tqStopAcquisition(h_), 0);
    CameraLocal* local = camera_local(static_cast<_DEVICE*>(h_));
    ASSERT_NE(local, nullptr);
    const auto pixels = [](FLD* f) {
        auto* first = reinterpret_cast<unsigned char*>(f->data);
        return std::pair{first, reinterpret_cast<unsigned char*>(f) + f->capacity};
    };
    std::vector<FLD*> parked;
    {
        MutexGuard ring(local->field_ring_mutex, INFINITE);
        for (const tBlockReserve& r : local->parked_fields)
            if (auto* f = static_cast<FLD*>(r.block)) {
                parked.push_back(f);
                const auto [first, end] = pixels(f);
                std::memset(first, 0xAB, static_cast<size_t>(end - first));
            }
    }
    ASSERT_EQ(parked.size(), CameraLocal::kParkedFields);
    // No frame comes after the start, so the buffers hold what the start left in them.
    source_->limit_frames(source_->frames_started());
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    std::vector<FLD*> ready;
    for (int tries = 0; tries < 500 && ready.size() < parked.size(); ++tries) {
        {
            MutexGuard ring(local->field_ring_mutex, INFINITE);
            ready.clear();
            for (uint32_t i = 0; local->ring && i < std::min(local->ring_slots, CameraLocal::kParkedFields); ++i)
                if (local->ring[i]) ready.push_back(local->ring[i]);
            if (ready.size() == parked.size())
                for (FLD* f : ready) {
                    const auto [first, end] = pixels(f);
                    EXPECT_TRUE(std::all_of(first, end, [](unsigned char b) { return b == 0; }))
                        << "a field buffer of the stream before still holds its pixels";
                }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::sort(parked.begin(), parked.end());
    std::sort(ready.begin(), ready.end());
    EXPECT_EQ(ready, parked);
    source_->limit_frames(~uint64_t{0});
    ASSERT_EQ(tqStopAcquisition(h_), 0);
}

TEST_F(TqImage, DeliveryByBufferPolicy) {
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    // Policy 0: the library's own image, none of whose bytes are the caller's.
    TQ_IMG img = record();
    img.bp_size = 77;
    ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
    EXPECT_NE(img.bp, nullptr);
    EXPECT_EQ(img.bp_size, 0u);

    ASSERT_EQ(tqSetParamInt(h_, "buffer_policy", 1), 0);
    TQ_IMG mine = record();
    ASSERT_EQ(tqGetImage(h_, kWaitMs, &mine), 0);
    const uint32_t mono = 2592u * 1944u;
    EXPECT_EQ(mine.bp_size, mono);
    void* const first = mine.bp;
    ASSERT_EQ(tqGetImage(h_, kWaitMs, &mine), 0);
    EXPECT_EQ(mine.bp, first) << "the same record again allocates nothing";

    // A format with more bytes per pixel: the list's buffer grows.
    ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", 2), 0);
    ASSERT_EQ(tqGetImage(h_, kWaitMs, &mine), 0);
    EXPECT_EQ(mine.bp_size, 3 * mono);

    // A list buffer passed with another size, and a caller's own small buffer, are refused.
    TQ_IMG other = mine;
    other.bp_size = mono;
    EXPECT_EQ(tqGetImage(h_, kWaitMs, &other), TQ_ERR_IMAGE_BUFFER);
    std::vector<unsigned char> small(mono);
    TQ_IMG caller = record();
    caller.bp = small.data();
    caller.bp_size = mono;
    EXPECT_EQ(tqGetImage(h_, kWaitMs, &caller), TQ_ERR_IMAGE_BUFFER);
    EXPECT_EQ(caller.bp, small.data());
    std::vector<unsigned char> enough(3 * mono);
    caller.bp = enough.data();
    caller.bp_size = 3 * mono;
    EXPECT_EQ(tqGetImage(h_, kWaitMs, &caller), 0);
    EXPECT_EQ(caller.bp, enough.data());
}

// A record that got the library's image under policy 0 and is passed again under policy 1 (a caller switching the
// policy, the GenTL producer's record) names no buffer of the caller's: the call answers 105 rather than copying
// the image into the library's memory, which the format change between has replaced (under ASan: a write into
// freed memory). A null buffer then gets one of the list.
TEST_F(TqImage, ARecordHoldingThePolicy0ImageIsNoBufferOfTheCallers) {
    ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", 3), 0);
    ASSERT_EQ(tqSetParamInt(h_, "buffer_policy", 1), 0);
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    TQ_IMG img = record();
    ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
    const uint32_t bgra = 4u * 2592u * 1944u;
    ASSERT_EQ(img.bp_size, bgra);

    ASSERT_EQ(tqSetParamInt(h_, "buffer_policy", 0), 0);
    ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
    void* const library_image = img.bp;
    EXPECT_EQ(img.bp_size, 0u);
    ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", 0), 0);
    TQ_IMG other = record();
    ASSERT_EQ(tqGetImage(h_, kWaitMs, &other), 0); // the bitmap made anew for the smaller format

    ASSERT_EQ(tqSetParamInt(h_, "buffer_policy", 1), 0);
    EXPECT_EQ(tqGetImage(h_, kWaitMs, &img), TQ_ERR_IMAGE_BUFFER);
    EXPECT_EQ(img.bp, library_image);
    img.bp = nullptr;
    ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
    EXPECT_EQ(img.bp_size, 2592u * 1944u);
    ASSERT_EQ(tqStopAcquisition(h_), 0);
}

// With automatic exposure and gain off, no image delivered after an exposure write returns shows the old
// exposure: the simulated level follows the programmed shutter (the frame's first lines and columns, where the
// black level is read, stay dark).
TEST_F(TqImage, FramesOfTheOldExposureAreDropped) {
    ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", 1), 0);
    const tqsim::SensorWindow w = sim_->sensor_window();
    const uint32_t dark_rows = w.row_start + 2 * w.skip_y + 1, dark_columns = w.col_start + 2 * w.skip_x;
    source_->set_image([=](uint64_t, uint32_t row, uint32_t column, double shutter, double) {
        if (row < dark_rows || column < dark_columns) return uint16_t{0};
        return static_cast<uint16_t>(std::min(4000.0, 20 * shutter)); // shutter in rows
    });
    ASSERT_EQ(tqSetParamInt(h_, "exposure", 2000), 0);
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    const auto level = [&] {
        TQ_IMG img = record();
        EXPECT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
        const auto* p = static_cast<const uint16_t*>(img.bp);
        return img.bp ? p[(img.height / 2) * img.width + img.width / 2] : 0;
    };
    const uint16_t before = level();
    ASSERT_EQ(tqSetParamInt(h_, "exposure", 8000), 0);
    const uint16_t after = level();
    EXPECT_NE(after, before);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(level(), after);
}

// A flip is part of a mode request (kv extension codes 1013, 1014): written while acquiring, it waits for the next
// request, and once a write's request (the band's height written again, all else the same) is applied, every image
// shows the picture turned over, none the old orientation as an image of the new request. First the lines alone,
// then the columns too. A band of 16-bit grey images of a ramp whose dark border lies at both ends, so that the
// black level read at the frame's start stays the same; the lines the demosaic leaves black are not compared.
TEST_F(TqImage, FramesOfTheOldOrientationAreDropped) {
    constexpr uint32_t kLines = 32, kBorder = 4, kEdge = 2;
    ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", 1), 0);
    ASSERT_EQ(tqSetParamInt(h_, "height", kLines), 0);
    const tqsim::SensorWindow w = sim_->sensor_window();
    source_->set_image([=](uint64_t, uint32_t row, uint32_t column, double, double) {
        const uint32_t x = column - w.col_start, y = row - w.row_start;
        if (x < kBorder || x + kBorder >= w.width || y < kBorder || y + kBorder >= w.height) return uint16_t{0};
        return static_cast<uint16_t>(300 + x / 8 + 20 * y);
    });
    uint32_t width = 0, height = 0;
    const auto picture = [&] {
        TQ_IMG img = record();
        EXPECT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
        width = img.width;
        height = img.height;
        const auto* p = static_cast<const uint16_t*>(img.bp);
        return p ? std::vector<uint16_t>(p, p + size_t{img.width} * img.height) : std::vector<uint16_t>{};
    };
    // Pixels of the compared lines that differ from the in-order picture turned over as the flips say.
    const auto differing = [&](const std::vector<uint16_t>& in_order, const std::vector<uint16_t>& image, bool vertical,
                               bool horizontal) {
        size_t n = 0;
        for (uint32_t y = kEdge; y + kEdge < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t from_y = vertical ? height - 1 - y : y, from_x = horizontal ? width - 1 - x : x;
                n += image[size_t{y} * width + x] != in_order[size_t{from_y} * width + from_x];
            }
        return n;
    };
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    const std::vector<uint16_t> in_order = picture();
    ASSERT_EQ(in_order.size(), size_t{width} * kLines);
    ASSERT_EQ(kvSetExtention(h_, 1013, 1), 0);
    EXPECT_EQ(differing(in_order, picture(), false, false), 0u) << "the flip waits for a mode request";
    for (const bool horizontal : {false, true}) {
        SCOPED_TRACE(horizontal ? "then the columns too" : "the lines");
        ASSERT_EQ(kvSetExtention(h_, 1014, horizontal), 0);
        ASSERT_EQ(tqSetParamInt(h_, "height", kLines), 0);
        for (int i = 0; i < 4; ++i) {
            const std::vector<uint16_t> image = picture();
            ASSERT_EQ(image.size(), in_order.size());
            EXPECT_EQ(differing(in_order, image, true, horizontal), 0u) << "image " << i;
        }
    }
}

// The same while another thread takes images, as an application's image thread does: after a flip and a mode request
// with the same mode and band, no image whose call began once both had answered shows the picture the old way round.
// The rounds step through each flip alone and both at once, and back; frames of the orientation before wait in the
// longest queue as the flips are written.
TEST_F(TqImage, NoImageAfterAFlipAndAModeRequestOnAnotherThreadShowsTheOldOrientation) {
    TQ_FLIP_ROUNDS_OUTSIDE_TSAN();
    constexpr uint32_t kLines = 32, kBorder = 4, kEdge = 2;
    ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", 1), 0);
    ASSERT_EQ(tqSetParamInt(h_, "height", kLines), 0);
    int queue = 0;
    ASSERT_EQ(tqGetParamInt(h_, "buffers_queue_size:max", &queue), 0);
    ASSERT_EQ(tqSetParamInt(h_, "buffers_queue_size", queue), 0);
    const tqsim::SensorWindow w = sim_->sensor_window();
    source_->set_image([=](uint64_t, uint32_t row, uint32_t column, double, double) {
        const uint32_t x = column - w.col_start, y = row - w.row_start;
        if (x < kBorder || x + kBorder >= w.width || y < kBorder || y + kBorder >= w.height) return uint16_t{0};
        return static_cast<uint16_t>(300 + x / 8 + 20 * y);
    });
    const TQ_DEVICE_SETUP* s = tqGetContext(h_);
    const uint32_t exposure = s->dwExposure, mode = s->dwCameraMode;
    const uint32_t region[4] = {s->dwOffsetX, s->dwOffsetY, s->dwWidth, s->dwHeight};
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    TQ_IMG first = record();
    ASSERT_EQ(tqGetImage(h_, kWaitMs, &first), 0);
    const uint32_t width = first.width, height = first.height;
    ASSERT_EQ(height, kLines);
    const auto* p = static_cast<const uint16_t*>(first.bp);
    const std::vector<uint16_t> in_order(p, p + size_t{width} * height);
    {
        tqtest::FlipRounds flips(h_, 3, [&](const TQ_IMG& img, bool vertical, bool horizontal) {
            // Pixels of the compared lines that differ from the in-order picture turned over as the flips say.
            size_t n = size_t{width} * height;
            if (img.bp && img.width == width && img.height == height) {
                const auto* image = static_cast<const uint16_t*>(img.bp);
                n = 0;
                for (uint32_t y = kEdge; y + kEdge < height; ++y)
                    for (uint32_t x = 0; x < width; ++x) {
                        const uint32_t from_y = vertical ? height - 1 - y : y, from_x = horizontal ? width - 1 - x : x;
                        n += image[size_t{y} * width + x] != in_order[size_t{from_y} * width + from_x];
                    }
            }
            EXPECT_EQ(n, 0u) << "frame " << img.nframe << ", flips " << vertical << horizontal;
        });
        const struct {
            bool vertical, horizontal;
        } rounds[] = {{true, false}, {true, true}, {false, true}, {false, false}, {true, true}, {false, false}};
        for (const auto& f : rounds) {
            ASSERT_TRUE(flips.round(f.vertical, f.horizontal, [&] {
                return kvWaitForField(h_, kWaitMs) == 0 && kvSetExtention(h_, 1013, f.vertical) == 0 &&
                       kvSetExtention(h_, 1014, f.horizontal) == 0 &&
                       kvSetMode(h_, exposure, mode, region[0], region[1], region[2], region[3]) == 0;
            }));
        }
    }
}

// A block exposure the camera never applies: every frame fails the filter and the call ends at its time-out.
TEST_F(TqImage, FramesThatNeverMatchEndInTimeOut) {
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    TQ_IMG img = record();
    ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
    tqGetContext(h_)->dwExposure += 1;
    EXPECT_EQ(tqGetImage(h_, 300, &img), KV_ERR_TIMEOUT);
    EXPECT_EQ(tqGetImage(h_, 0, &img), KV_ERR_TIMEOUT) << "a time-out of 0 polls once";
}

// Automatic exposure and gain from a dark start: the simulator's modelled level reaches the dead band around
// the target, and then the control stops writing.
TEST_F(TqImage, AutomaticExposureSettlesAtTheTarget) {
    TQ_PICTURE_TEST_ONLY_OUTSIDE_TSAN();
    tqsim::KfFlatField field;
    field.per_row = 1.5;
    field.black = 100;
    ASSERT_NO_FATAL_FAILURE(control_window(1));
    const tqsim::SensorWindow w = sim_->sensor_window();
    field.dark_rows = w.row_start + 2 * w.skip_y + 1; // the frame's first lines, where the black level is read
    field.dark_columns = w.col_start + 2 * w.skip_x;
    source_->set_image(field);
    const auto modelled = [&] {
        const double shutter =
            (static_cast<double>(sim_->i2c_register(0x48, 0x08)) * 65536) + sim_->i2c_register(0x48, 0x09);
        return field.level(shutter, sim_->i2c_register(0x48, 0x35));
    };
    ASSERT_EQ(tqSetParamInt(h_, "exposure", 5000), 0);
    ASSERT_EQ(tqSetParamInt(h_, "aeag", 1), 0);
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    const double target = 0.4 * (4095 - field.black);
    EXPECT_LT(modelled(), target / 4) << "a dark start";
    const auto writes = [&] { return sim_->sensor_writes(0x09) + sim_->sensor_writes(0x35); };
    int frames = 0;
    for (; frames < 80; ++frames) {
        TQ_IMG img = record();
        ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
        const int before = writes();
        TQ_IMG next = record();
        ASSERT_EQ(tqGetImage(h_, kWaitMs, &next), 0);
        if (writes() == before && !tqGetContext(h_)->dwSettingsChanged) break;
    }
    ASSERT_LT(frames, 80) << "the control did not settle";
    EXPECT_GT(modelled() / target, 0.85);
    EXPECT_LT(modelled() / target, 1.15);
    const int settled = writes();
    for (int i = 0; i < 20; ++i) {
        TQ_IMG img = record();
        ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
    }
    EXPECT_EQ(writes(), settled) << "no writes inside the dead band";
}

// The three channel means of a BGR image's centre quarter.
std::array<double, 3> channel_means(const TQ_IMG& img) {
    std::array<double, 3> sum{};
    const auto* p = static_cast<const uint8_t*>(img.bp);
    uint64_t n = 0;
    for (uint32_t y = img.height / 4; y < img.height * 3 / 4; ++y)
        for (uint32_t x = img.width / 4; x < img.width * 3 / 4; ++x, ++n)
            for (int c = 0; c < 3; ++c)
                sum[c] += p[(size_t{y} * img.width + x) * 3 + c];
    for (double& v : sum)
        v /= static_cast<double>(n);
    return sum;
}

double spread(const std::array<double, 3>& m) {
    return (*std::max_element(m.begin(), m.end()) - *std::min_element(m.begin(), m.end())) /
           *std::max_element(m.begin(), m.end());
}

// On a colour-cast flat field the one-shot balance evens the channels of the next image, the automatic one
// within 40 frames.
TEST_F(TqImage, WhiteBalanceEvensAColourCast) {
    TQ_PICTURE_TEST_ONLY_OUTSIDE_TSAN();
    tqsim::KfFlatField field;
    field.per_row = 8;
    field.black = 100;
    field.cast[0] = 1.6, field.cast[1] = field.cast[2] = 1.0, field.cast[3] = 0.6;
    ASSERT_NO_FATAL_FAILURE(control_window(2));
    const tqsim::SensorWindow w = sim_->sensor_window();
    field.dark_rows = w.row_start + 2 * w.skip_y + 1;
    field.dark_columns = w.col_start + 2 * w.skip_x;
    source_->set_image(field);
    ASSERT_EQ(tqSetParamInt(h_, "exposure", 5000), 0);
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    TQ_IMG img = record();
    ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
    ASSERT_EQ(img.width, 640u);
    ASSERT_EQ(img.height, 480u);
    const std::array<double, 3> cast = channel_means(img);
    EXPECT_GT(spread(cast), 0.2) << cast[0] << " " << cast[1] << " " << cast[2];

    ASSERT_EQ(tqSetParamInt(h_, "manual_wb", 0), 0);
    ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
    const std::array<double, 3> once = channel_means(img);
    EXPECT_LT(spread(once), 0.02) << once[0] << " " << once[1] << " " << once[2];
    EXPECT_EQ(tqGetContext(h_)->dwManualWB, 0u);

    TQ_DEVICE_SETUP* s = tqGetContext(h_);
    s->filter.red_gain = s->filter.green_gain = s->filter.blue_gain = 1;
    ASSERT_EQ(tqSetParamInt(h_, "auto_wb", 1), 0);
    std::array<double, 3> automatic{};
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
        automatic = channel_means(img);
    }
    EXPECT_LT(spread(automatic), 0.02) << automatic[0] << " " << automatic[1] << " " << automatic[2];
}

// Holds the first image processing after arm() at its start (a conversion pass, or with kMerging the placement of a
// merge's lines), where the processing thread must hold no level of the camera's state lock, until release(); counts
// the calls that wait for a processing (or for a merge under way) meanwhile, and notes their threads. The image thread
// reports its end, so that a wait for the processing to start ends also when it never comes. arm() begins a round.
class ProcessingGate {
  public:
    explicit ProcessingGate(FramePathEvent gated = FramePathEvent::kProcessing) : gated_(gated) {
        gate_ = this;
        set_frame_processing_hook(&ProcessingGate::hook);
    }
    ~ProcessingGate() {
        set_frame_processing_hook(nullptr);
        gate_ = nullptr;
    }
    void arm() {
        std::lock_guard hold(m_);
        armed_ = true;
        inside_ = lock_free_ = released_ = image_done_ = false;
        waiters_ = 0;
        waiting_threads_.clear();
    }
    // True once the armed processing holds at its start; false when the image call ended without one.
    bool wait_inside() {
        std::unique_lock hold(m_);
        changed_.wait(hold, [&] { return inside_ || image_done_; });
        return inside_;
    }
    bool lock_free() {
        std::lock_guard hold(m_);
        return lock_free_;
    }
    // Waits until a call waits for the processing, or until `done` says the call ended without waiting.
    bool wait_for_waiter(const std::atomic<bool>& done) {
        std::unique_lock hold(m_);
        changed_.wait(hold, [&] { return waiters_ > 0 || done.load(); });
        return waiters_ > 0;
    }
    // The same for the calls of one thread, which may wait for the processing or for a merge that waits for it.
    bool wait_for_waiter(std::thread::id thread, const std::atomic<bool>& done) {
        std::unique_lock hold(m_);
        const auto waited = [&] {
            return std::find(waiting_threads_.begin(), waiting_threads_.end(), thread) != waiting_threads_.end();
        };
        changed_.wait(hold, [&] { return waited() || done.load(); });
        return waited();
    }
    void release() {
        std::lock_guard hold(m_);
        released_ = true;
        changed_.notify_all();
    }
    void image_done() {
        std::lock_guard hold(m_);
        image_done_ = true;
        changed_.notify_all();
    }
    void notify() {
        std::lock_guard hold(m_);
        changed_.notify_all();
    }

  private:
    static void hook(const _DEVICE* h, FramePathEvent event) {
        ProcessingGate& g = *gate_;
        std::unique_lock hold(g.m_);
        if (event == FramePathEvent::kWaiting) {
            ++g.waiters_;
            g.waiting_threads_.push_back(std::this_thread::get_id());
            g.changed_.notify_all();
            return;
        }
        if (event != g.gated_ || !g.armed_) return;
        g.armed_ = false;
        const CameraLocal* local = camera_local(h);
        g.lock_free_ = local && MutexHeldLevels(local->context_mutex) == 0;
        g.inside_ = true;
        g.changed_.notify_all();
        // A processing that holds the lock is let go at once: the test fails on lock_free(), and does not hang.
        if (g.lock_free_) g.changed_.wait(hold, [&] { return g.released_; });
    }

    static inline ProcessingGate* gate_ = nullptr;
    const FramePathEvent gated_;
    std::mutex m_;
    std::condition_variable changed_;
    bool armed_ = false, inside_ = false, lock_free_ = false, released_ = false, image_done_ = false;
    int waiters_ = 0;
    std::vector<std::thread::id> waiting_threads_;
};

class TqImageInProcessing : public TqImage {
  protected:
    // The picture every frame repeats.
    static uint16_t picture(uint32_t row, uint32_t column) {
        return static_cast<uint16_t>((row * 53 + column * 29 + (row & column & 7) * 300) % 4096);
    }
    // A 128 x 64 BGR24 window of one picture that every frame repeats: images of one setting are equal byte for
    // byte.
    void SetUp() override {
        TqImage::SetUp();
        source_->set_image(
            [](uint64_t, uint32_t row, uint32_t column, double, double) { return picture(row, column); });
        ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", 2), 0);
        ASSERT_EQ(tqSetParamInt(h_, "width", 128), 0);
        ASSERT_EQ(tqSetParamInt(h_, "height", 64), 0);
    }
    // The next image's bytes; empty when the call failed.
    std::vector<uint8_t> image() {
        TQ_IMG img = record();
        if (tqGetImage(h_, kWaitMs, &img) != 0 || !img.bp) return {};
        const auto* p = static_cast<const uint8_t*>(img.bp);
        return std::vector<uint8_t>(p, p + size_t{img.width} * img.height * 3);
    }
    // The next image taken on a thread of its own, which tells the gate when the call ended.
    std::jthread take_image(ProcessingGate& gate, std::vector<uint8_t>& out) {
        return std::jthread([this, &gate, &out] {
            out = image();
            gate.image_done();
        });
    }

    // Far above what a case takes on a loaded machine under ThreadSanitizer (a few seconds), and above the 10 s
    // that each of its image and field waits may take before it answers.
    tqtest::CaseWatchdog watchdog_{std::chrono::seconds(120), "a call that waits for an image never ended"};
};

// While one thread's image is in processing, another thread's reads of the exposure and the gain and its writes of
// the white balance (the tq block's and the camera filter's) answer: the image thread holds no level of the state
// lock there, and waits for the test to let it go on. The image comes whole of the setting in force when it was
// taken, and the write applies from the next one: each equals the picture taken with its setting alone. A stop
// during the next image's processing waits for it before the frame path goes, and that image comes whole too.
TEST_F(TqImageInProcessing, ReadsAndWritesAnswerAndAStopWaitsWhileAnImageIsProcessed) {
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    ASSERT_EQ(tqSetParamFloat(h_, "wb_kr", 2.0f), 0);
    const std::vector<uint8_t> red = image();
    ASSERT_EQ(tqSetParamFloat(h_, "wb_kr", 1.0f), 0);
    const std::vector<uint8_t> plain = image();
    ASSERT_FALSE(plain.empty());
    ASSERT_NE(plain, red) << "the setting shows in the picture";
    int exposure = -1;
    float gain = -1;
    ASSERT_EQ(tqGetParamInt(h_, "exposure", &exposure), 0);
    ASSERT_EQ(tqGetParamFloat(h_, "gain", &gain), 0);

    ProcessingGate gate;
    gate.arm();
    std::vector<uint8_t> during;
    {
        std::jthread taker = take_image(gate, during);
        // Nothing between here and the release stops the test: the image thread may be waiting for it.
        EXPECT_TRUE(gate.wait_inside()) << "the image call ended before its processing";
        EXPECT_TRUE(gate.lock_free()) << "the state lock is held across the processing";
        if (gate.lock_free()) {
            int exposure_now = -1;
            float gain_now = -1, kv_gain = -1;
            EXPECT_EQ(tqGetParamInt(h_, "exposure", &exposure_now), 0);
            EXPECT_EQ(tqGetParamFloat(h_, "gain", &gain_now), 0);
            EXPECT_EQ(kvGetGainVal(h_, &kv_gain), 0);
            EXPECT_EQ(exposure_now, exposure);
            EXPECT_EQ(gain_now, gain);
            EXPECT_EQ(tqSetParamFloat(h_, "wb_kr", 2.0f), 0);
            KVFILTER filter{};
            EXPECT_EQ(kvGetFilter(h_, &filter), 0);
            filter.red_gain = filter.green_gain = filter.blue_gain = 4.0; // the camera's own copy, for this pass
            EXPECT_EQ(kvSetupFilter(h_, &filter), 0);
        }
        gate.release();
    }
    EXPECT_TRUE(during == plain) << "the image in processing is of the setting it was taken with, whole";
    EXPECT_TRUE(image() == red) << "the write applies to the next image, whole";

    gate.arm();
    int stop_rc = -1;
    {
        std::jthread taker = take_image(gate, during);
        EXPECT_TRUE(gate.wait_inside()) << "the image call ended before its processing";
        std::atomic<bool> stopped{false};
        std::jthread stopper([&] {
            stop_rc = tqStopAcquisition(h_);
            stopped = true;
            gate.notify();
        });
        EXPECT_TRUE(gate.wait_for_waiter(stopped)) << "the stop went on under the processing";
        gate.release();
    }
    EXPECT_EQ(stop_rc, 0);
    EXPECT_TRUE(during == red) << "the image in processing when the stop came is whole";
}

// While one thread's image has its field's lines placed into the frame, another thread's reads of the exposure and
// the gain answer, and its writes of an exposure and of the white balance answer too: the image thread holds no level
// of the state lock there. The field was taken with the exposure before the write, and its processing has not begun:
// the image comes whole of that field, processed with the white balance written (every sample of one setting), and
// the frames of the new exposure follow. A raw pixel read, which looks at the frame's samples, waits for the lines to
// be placed; so does a stop, and the image merged when it came comes whole.
TEST_F(TqImageInProcessing, ReadsAndWritesAnswerAndFrameReadsWaitWhileAFieldIsMerged) {
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    ASSERT_EQ(tqSetParamFloat(h_, "wb_kr", 2.0f), 0);
    const std::vector<uint8_t> red = image();
    ASSERT_EQ(tqSetParamFloat(h_, "wb_kr", 1.0f), 0);
    const std::vector<uint8_t> plain = image();
    ASSERT_FALSE(plain.empty());
    ASSERT_NE(plain, red) << "the setting shows in the picture";
    int exposure = -1;
    float gain = -1;
    ASSERT_EQ(tqGetParamInt(h_, "exposure", &exposure), 0);
    ASSERT_EQ(tqGetParamFloat(h_, "gain", &gain), 0);

    ProcessingGate gate(FramePathEvent::kMerging);
    gate.arm();
    std::vector<uint8_t> during;
    int pixel_rc = -1;
    {
        std::jthread taker = take_image(gate, during);
        // Nothing between here and the release stops the test: the image thread may be waiting for it.
        EXPECT_TRUE(gate.wait_inside()) << "the image call ended before its merge";
        EXPECT_TRUE(gate.lock_free()) << "the state lock is held across the merge";
        if (gate.lock_free()) {
            int exposure_now = -1;
            float gain_now = -1, kv_gain = -1;
            EXPECT_EQ(tqGetParamInt(h_, "exposure", &exposure_now), 0);
            EXPECT_EQ(tqGetParamFloat(h_, "gain", &gain_now), 0);
            EXPECT_EQ(kvGetGainVal(h_, &kv_gain), 0);
            EXPECT_EQ(exposure_now, exposure);
            EXPECT_EQ(gain_now, gain);
            EXPECT_EQ(tqSetParamInt(h_, "exposure", exposure + 1000), 0);
            EXPECT_EQ(tqSetParamFloat(h_, "wb_kr", 2.0f), 0);
            std::atomic<bool> read{false};
            std::jthread reader([&] {
                uint16_t value = 0;
                pixel_rc = kvGetRawPixel(h_, 4, 4, &value);
                read = true;
                gate.notify();
            });
            EXPECT_TRUE(gate.wait_for_waiter(read)) << "the raw pixel was read from a frame being merged";
            gate.release();
        }
        gate.release();
    }
    EXPECT_EQ(pixel_rc, 0);
    EXPECT_TRUE(during == red) << "the image merged during the writes is whole, of one setting";
    int exposure_after = -1;
    EXPECT_EQ(tqGetParamInt(h_, "exposure", &exposure_after), 0);
    EXPECT_EQ(exposure_after, exposure + 1000);
    EXPECT_TRUE(image() == red) << "a frame of the new exposure comes whole";

    gate.arm();
    int stop_rc = -1;
    {
        std::jthread taker = take_image(gate, during);
        EXPECT_TRUE(gate.wait_inside()) << "the image call ended before its merge";
        std::atomic<bool> stopped{false};
        std::jthread stopper([&] {
            stop_rc = tqStopAcquisition(h_);
            stopped = true;
            gate.notify();
        });
        EXPECT_TRUE(gate.wait_for_waiter(stopped)) << "the stop went on under the merge";
        gate.release();
    }
    EXPECT_EQ(stop_rc, 0);
    EXPECT_TRUE(during == red) << "the image being merged when the stop came is whole";
}

// While one thread's image has its field's lines placed into the frame, a take of the next field on another thread
// waits for the placement: once the next field is taken, the camera's worker may fill the slot of the one being placed
// again (ThreadSanitizer reported it writing the slot as the lines were read). The take then answers, and the image
// comes whole.
TEST_F(TqImageInProcessing, AFieldIsNotTakenWhileTheOneBeforeItIsMerged) {
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    const std::vector<uint8_t> plain = image();
    ASSERT_FALSE(plain.empty());

    ProcessingGate gate(FramePathEvent::kMerging);
    gate.arm();
    std::vector<uint8_t> during;
    int waited = -1, taken = -1;
    {
        std::jthread taker = take_image(gate, during);
        // Nothing between here and the release stops the test: the image thread may be waiting for it.
        EXPECT_TRUE(gate.wait_inside()) << "the image call ended before its merge";
        std::atomic<bool> took{false};
        std::jthread kv([&] {
            waited = kvWaitForField(h_, kWaitMs);
            FLD* field = nullptr;
            if (waited == 0) taken = kvAcquireField(h_, &field);
            took = true;
            gate.notify();
        });
        EXPECT_TRUE(gate.wait_for_waiter(took)) << "a field was taken while the one before it was merged";
        gate.release();
    }
    EXPECT_EQ(waited, 0);
    EXPECT_EQ(taken, 0);
    EXPECT_TRUE(during == plain) << "the image merged while another field was taken is whole";
}

// While one thread's image has its field's lines placed into the frame, an emptying of the field queue on another
// thread waits for the placement: once the queue is emptied, the camera's worker may fill the slot of the field being
// placed again. Frames sent from the hold on show another picture, and the queue is emptied as each comes until the
// worker would have written that slot with one of them: the image must still come whole, of the frame the camera sent
// before.
TEST_F(TqImageInProcessing, TheFieldQueueIsNotEmptiedWhileTheFieldTakenLastIsMerged) {
    // Frames numbered from `other` on show the picture inverted; none does until the hold.
    auto other = std::make_shared<std::atomic<uint64_t>>(~uint64_t{0});
    source_->set_image([other](uint64_t frame, uint32_t row, uint32_t column, double, double) {
        const uint16_t sample = picture(row, column);
        return frame >= other->load(std::memory_order_relaxed) ? static_cast<uint16_t>(4095 - sample) : sample;
    });
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    const std::vector<uint8_t> plain = image();
    ASSERT_FALSE(plain.empty());
    _CAMERA* camera = static_cast<_DEVICE*>(h_)->camera;
    CameraLocal* local = camera_local(static_cast<_DEVICE*>(h_));
    ASSERT_NE(local, nullptr);

    ProcessingGate gate(FramePathEvent::kMerging);
    gate.arm();
    std::vector<uint8_t> during;
    int emptied = -1;
    bool slot_written = false;
    {
        std::jthread taker = take_image(gate, during);
        // Nothing between here and the release stops the test: the image thread may be waiting for it.
        EXPECT_TRUE(gate.wait_inside()) << "the image call ended before its merge";
        // The field being placed is the one taken last: its slot is the one before the read index.
        uint32_t slot = 0;
        {
            MutexGuard ring(local->field_ring_mutex, INFINITE);
            const uint32_t slots = local->ring_slots ? local->ring_slots : 1;
            slot = (camera->dwRingRead + slots - 1) % slots;
            EXPECT_TRUE(local->ring && local->ring[slot] &&
                        local->ring[slot]->data == reinterpret_cast<const FLD*>(camera->fieldCopy)->data)
                << "the field being placed is not the ring's slot before the read index";
        }
        // The number of the first frame of the other picture, chosen while the camera starts none.
        source_->limit_frames(0);
        const uint64_t first_other = source_->frames_started();
        other->store(first_other);
        source_->limit_frames(~uint64_t{0});
        tqsim::kick();
        // Whether the worker has handed over a field of the other picture in the slot being placed (field numbers
        // count frames from 1), and is not writing that slot now.
        const auto written_again = [&] {
            MutexGuard ring(local->field_ring_mutex, INFINITE);
            const FLD* field = local->ring ? local->ring[slot] : nullptr;
            return camera->dwRingWrite != slot && field && field->frameNumber > 0 &&
                   static_cast<uint64_t>(field->frameNumber) > first_other;
        };
        std::atomic<bool> released{false}, done{false};
        std::jthread kv([&] {
            emptied = kvResetFieldBuffersQueue(h_);
            // An emptying that went on under the placement: the queue is emptied again as each field comes, which
            // moves the slot the worker keeps off along the ring, until the worker has written the one being placed.
            while (!released && !(slot_written = written_again()) && kvWaitForField(h_, kWaitMs) == 0)
                kvResetFieldBuffersQueue(h_);
            done = true;
            gate.notify();
        });
        EXPECT_TRUE(gate.wait_for_waiter(done)) << "the field queue was emptied while the field taken last was merged";
        released = true;
        gate.release();
    }
    EXPECT_EQ(emptied, 0);
    EXPECT_TRUE(during == plain) << "the image merged while the field queue was emptied is not the frame sent"
                                 << (slot_written ? " (the worker wrote its slot again with a later frame)" : "");
}

// A kv merge of a field taken on another thread than the image's waits for the image in processing, the state lock let
// go. A look at the oldest unread field and a take of the next one on a third thread meanwhile both rewrite the
// consumer's field copy, which is what the merge was handed: each waits for the merge, and the frame holds the field
// taken, the look or the take the one after it.
TEST_F(TqImageInProcessing, AMergeWaitingForAnImageInProcessingPlacesTheFieldItWasHanded) {
    struct Case {
        const char* call;
        uint32_t (*field_number)(void* h); // of the field the call looked at or took; 0 when it failed
    };
    const Case cases[] = {
        {"kvWaitForFieldEx",
         [](void* h) -> uint32_t {
             FIELDINFO info{};
             info.wVersion = 4;
             info.wSize = sizeof info;
             return kvWaitForFieldEx(h, kWaitMs, &info) == 0 ? info.dwField : 0;
         }},
        {"kvAcquireField",
         [](void* h) -> uint32_t {
             FLD* field = nullptr;
             if (kvWaitForField(h, kWaitMs) != 0 || kvAcquireField(h, &field) != 0 || !field) return 0;
             return static_cast<uint32_t>(field->frameNumber);
         }},
    };
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    const std::vector<uint8_t> plain = image();
    ASSERT_FALSE(plain.empty());

    ProcessingGate gate;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        gate.arm();
        std::vector<uint8_t> during;
        uint32_t taken = 0, met = 0;
        int merged = -1;
        {
            std::jthread taker = take_image(gate, during);
            // Nothing between here and the release stops the test: the image thread may be waiting for it.
            EXPECT_TRUE(gate.wait_inside()) << "the image call ended before its processing";
            std::atomic<bool> merge_done{false};
            std::jthread merger([&] {
                FIELDINFO info{};
                info.wVersion = 4;
                info.wSize = sizeof info;
                FLD* field = nullptr;
                if (kvWaitForField(h_, kWaitMs) == 0 && kvAcquireField(h_, &field) == 0 &&
                    kvGetFieldInfo(h_, &info) == 0) {
                    taken = info.dwField;
                    merged = kvUpdateFrame(h_, field);
                }
                merge_done = true;
                gate.notify();
            });
            const bool merge_waits = gate.wait_for_waiter(merger.get_id(), merge_done);
            EXPECT_TRUE(merge_waits) << "the merge did not wait for the image in processing";
            if (merge_waits) {
                std::atomic<bool> call_done{false};
                std::jthread third([&] {
                    met = c.field_number(h_);
                    call_done = true;
                    gate.notify();
                });
                EXPECT_TRUE(gate.wait_for_waiter(third.get_id(), call_done))
                    << "the call rewrote the field copy while the merge handed it waited";
                gate.release();
            }
            gate.release();
        }
        EXPECT_TRUE(during == plain) << "the image in processing is whole";
        EXPECT_EQ(merged, 0);
        ASSERT_NE(taken, 0u) << "no field was taken";
        KVGETFRAMEEX frame{};
        ASSERT_EQ(kvRetrieveFrameEx(h_, &frame), 0);
        EXPECT_EQ(frame.dwFrame, taken) << "the frame holds another field than the one the merge was handed";
        EXPECT_GT(met, taken) << "the call met no field after the one taken";
    }
}

// A last close racing image calls of other threads waits for them; the buffers go with it.
TEST_F(TqImage, CloseWaitsForRunningImageCalls) {
    ASSERT_EQ(tqSetParamInt(h_, "buffer_policy", 1), 0);
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    std::atomic<int> delivered{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> takers;
    for (int t = 0; t < 2; ++t) {
        takers.emplace_back([&, h = h_] {
            for (int i = 0; i < 3; ++i) {
                TQ_IMG img = record();
                if (tqGetImage(h, kWaitMs, &img) == 0) ++delivered;
            }
            ++finished;
        });
    }
    // The takers' calls run one at a time; the close comes once one image is out (or every call ended).
    while (delivered.load() == 0 && finished.load() < 2)
        std::this_thread::yield();
    EXPECT_GT(delivered.load(), 0);
    tqStopAcquisition(h_);
    EXPECT_EQ(tqCloseDevice(h_), 0);
    h_ = KV_NO_DEVICE;
    for (std::thread& t : takers)
        t.join();
}

// White-box: a close that meets a running image call waits for it before the buffers go.
TEST_F(TqImage, LastCloseWaitsForTheRunningCall) {
    void* keeper = KV_NO_DEVICE; // keeps the context mapped after the close
    ASSERT_EQ(kvInitialize(nullptr, kSerial, &keeper), 0);
    TQ_DEVICE_SETUP* s = tqGetContext(h_);
    TqProcessRecord* running = tq_image_enter(s);
    ASSERT_NE(running, nullptr);
    std::atomic<bool> closed{false};
    std::thread closer([&, h = h_] {
        tqCloseDevice(h);
        closed = true;
    });
    h_ = KV_NO_DEVICE;
    while (std::atomic_ref<uint32_t>(s->dwOpenCount).load() != 0)
        std::this_thread::yield();
    for (int i = 0; i < 1000; ++i)
        std::this_thread::yield();
    EXPECT_FALSE(closed.load()) << "the close went on under a running call";
    EXPECT_EQ(tq_process_record(s), running);
    tq_image_leave(running);
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(tq_process_record(s), nullptr);
    EXPECT_EQ(kvUninitialize(keeper), 0);
}

// White-box: from the moment the last close of the camera in the process begins, image calls of the camera's other
// handles (a kv handle here) are shut out of its record, as after the close (1), while the close waits for the call
// still running: calls that kept entering would each hold the close off again.
TEST_F(TqImage, ALastCloseShutsOutImageCallsOfTheCamerasOtherHandles) {
    void* other = KV_NO_DEVICE;
    ASSERT_EQ(kvInitialize(nullptr, kSerial, &other), 0);
    TQ_DEVICE_SETUP* s = tqGetContext(h_);
    TqProcessRecord* running = tq_image_enter(s);
    ASSERT_NE(running, nullptr);
    std::thread closer([h = h_] { tqCloseDevice(h); });
    h_ = KV_NO_DEVICE;
    while (!running->closing.load())
        std::this_thread::yield();
    TQ_IMG img = record();
    EXPECT_EQ(tqGetImage(other, 0, &img), KV_ERR_INVALID_HANDLE) << "an image call entered a record being closed";
    TqProcessRecord* late = tq_image_enter(s);
    EXPECT_EQ(late, nullptr);
    if (late) tq_image_leave(late);
    tq_image_leave(running);
    closer.join();
    EXPECT_EQ(tq_process_record(s), nullptr);
    EXPECT_EQ(tqGetImage(other, 0, &img), KV_ERR_INVALID_HANDLE) << "after the close";
    EXPECT_EQ(kvUninitialize(other), 0);
}

} // namespace
