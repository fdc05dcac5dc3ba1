// From a region or mode change to the next image, on the default set-up's simulated cameras (showing their test
// pattern instead of the scene, so that every pixel can be checked) and the virtual B274:
// a change the camera takes gives images of the new size, a refused one changes nothing and the old images go on
// arriving; narrow windows come out in every image format; a raw-data snapshot of a window or a whole mode loads back
// into the same image, and one whose header lies in one word, or in two of its geometry words that agree, is refused
// or loaded without a read past its block (the KDNO, the KF9P, the B274 and the virtual KH04's raw readout), as is one
// whose lies in the KF9P's three line counts or the B274's line length and pitch agree; a lying snapshot of each kd
// camera and the KF9P that loads describes a frame that lies whole in what the loader copied, and a region that lies
// in that frame. The B274 also refuses a request whose exposure lies beyond "exposure:max". Over a thousand starts and
// stops of the KD2C in random formats and windows the heap in use stays flat.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "api/tq_device.h"
#include "core/context.h"
#include "imaging/raw_data.h"
#include "imaging/raw_fixture.h"
#include "imaging/raw_snapshot.h"
#include "platform/platform.h"
#include "sim/core/sim_fixture.h"
#include "sim/models/usb20_camera.h"
#include "sim/models/usb30_camera.h"
#include "sim/parts/kf_image_source.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

namespace {

constexpr uint32_t kKd2c = 0x13340250, kKdev = 0x13320150, kKd3c = 0x13390350, kKdno = 0x13300450;
constexpr uint32_t kKf9p = 0x13370059;
constexpr uint32_t kWaitMs = 10000;

struct Size {
    uint32_t width, height;
    bool operator==(const Size&) const = default;
};

// The mode request in force, as kvGetModeEx reads it back.
SETMODE request_of(void* h) {
    SETMODE r{};
    r.wSize = sizeof r;
    EXPECT_EQ(kvGetModeEx(h, &r), 0);
    return r;
}

void expect_same_request(const SETMODE& now, const SETMODE& before) {
    EXPECT_EQ(now.dwMode, before.dwMode);
    EXPECT_EQ(now.dwExposure, before.dwExposure);
    EXPECT_EQ(now.dwOffsetX, before.dwOffsetX);
    EXPECT_EQ(now.dwOffsetY, before.dwOffsetY);
    EXPECT_EQ(now.dwWidth, before.dwWidth);
    EXPECT_EQ(now.dwHeight, before.dwHeight);
}

class RegionsToImages : public tqsim::SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        // The default set-up's KF9P and monochrome kd cameras, each streaming its pattern (frame + column + 64 x row).
        for (const tqsim::Usb30CameraConfig& config :
             {tqsim::Usb30CameraConfig::kd2c_sensor(), tqsim::Usb30CameraConfig::kdev(),
              tqsim::Usb30CameraConfig::kd3c(), tqsim::Usb30CameraConfig::kdno()}) {
            std::shared_ptr<tqsim::Usb30Camera> camera;
            ASSERT_GE(tqsim::Usb30Camera::add(config, &camera), 0);
            if (config.info.serial == kKdev) kdev_ = camera;
            if (config.info.serial == kKd2c) kd2c_ = camera;
        }
        ASSERT_GE(tqsim::Usb20Camera::add(tqsim::Usb20CameraConfig::ready(3), &kf9p_), 0);
        kf9p_->set_source(std::make_shared<tqsim::KfImageSource>());
        ASSERT_EQ(tqSetParamInt(nullptr, "auto_bandwidth_calculation", 0), 0);
    }
    void TearDown() override {
        close();
        tqSetParamInt(nullptr, "auto_bandwidth_calculation", 1);
        EXPECT_EQ(tq_live_handle_count(), 0u);
        SimTest::TearDown();
    }
    void open(uint32_t serial) {
        close();
        char id[16];
        snprintf(id, sizeof id, "%08X", serial);
        ASSERT_EQ(tqOpenDeviceBy(1, id, &h_), 0) << id;
    }
    void close() {
        if (h_ == KV_NO_DEVICE) return;
        tqStopAcquisition(h_);
        tqCloseDevice(h_);
        h_ = KV_NO_DEVICE;
    }
    int get_int(const char* name) {
        int v = -1;
        EXPECT_EQ(tqGetParamInt(h_, name, &v), 0) << name;
        return v;
    }
    // The next image's size; 0 x 0 when none came.
    Size image(TQ_IMG* out = nullptr) {
        TQ_IMG img{};
        img.size = sizeof img;
        const int rc = tqGetImage(h_, kWaitMs, &img);
        EXPECT_EQ(rc, 0) << "tqGetImage";
        if (out) *out = img;
        return rc == 0 ? Size{img.width, img.height} : Size{0, 0};
    }
    // Grey and raw images hold the sensor's pattern, row x 64 + column + frame, from the window's first column on;
    // compared modulo 256, which holds for 8-bit samples and for wider ones alike.
    static void expect_pattern(const TQ_IMG& img, uint32_t bytes_per_pixel, uint32_t first_column) {
        const auto pixel = [&](uint32_t x, uint32_t y) -> uint32_t {
            const size_t i = size_t{y} * img.width + x;
            return bytes_per_pixel == 1 ? static_cast<const uint8_t*>(img.bp)[i]
                                        : static_cast<const uint16_t*>(img.bp)[i];
        };
        const uint32_t frame = pixel(0, 0) - first_column;
        for (uint32_t y = 0; y < 4; ++y)
            for (uint32_t x = 0; x < img.width; ++x)
                ASSERT_EQ((pixel(x, y) - frame - first_column - x - 64 * y) & 0xFF, 0u)
                    << "column " << x << ", row " << y;
    }
    void expect_images(Size size, const char* when) {
        for (int i = 0; i < 2; ++i) {
            const Size got = image();
            EXPECT_EQ(got.width, size.width) << when << ", image " << i;
            EXPECT_EQ(got.height, size.height) << when << ", image " << i;
        }
    }

    void* h_ = KV_NO_DEVICE;
    std::shared_ptr<tqsim::Usb30Camera> kdev_, kd2c_;
    std::shared_ptr<tqsim::Usb20Camera> kf9p_;
};

// A change made while the camera streams, and the same change before the stream starts: a refused one leaves
// the previous mode and window streaming, an accepted one (made through tq, whose settings the image road
// compares fields with) brings images of its size.
TEST_F(RegionsToImages, RegionChangesDecideTheNextImages) {
    struct Case {
        const char* name;
        uint32_t serial;
        std::function<int(void*)> change;
        int status;
        Size after; // 0 x 0: the size before the change
    };
    // clang-format off
    const Case cases[] = {
        // The KD2C's FPGA cuts no horizontal window: the whole mode request is refused.
        {"KD2C window 1024 x 544 at 64, 32", kKd2c,
         [](void* h) { return kvSetMode(h, 2000, 0, 64, 32, 1024, 544); }, KV_ERR_INVALID_ARG, {}},
        {"KD2C 544 lines at row 32", kKd2c,
         [](void* h) { return tqSetParamInt(h, "height", 544) | tqSetParamInt(h, "offsetY", 32); }, 0, {2048, 544}},
        // The CMV300 always reads whole lines.
        {"KD3C width 320", kKd3c, [](void* h) { return kvSetWidth(h, 320); }, KV_ERR_INVALID_ARG, {}},
        {"KD3C mode with width 320", kKd3c,
         [](void* h) { return kvSetMode(h, 2000, 0, 0, 0, 320, 480); }, KV_ERR_INVALID_ARG, {}},
        {"KD3C offset x 64", kKd3c, [](void* h) { return kvSetOffsetX(h, 64); }, KV_ERR_INVALID_ARG, {}},
        {"KD3C height 400", kKd3c, [](void* h) { return tqSetParamInt(h, "height", 400); }, 0, {640, 400}},
        // Regions outside the mode, also with a size of 0 (the whole mode).
        {"KDNO offset x 16 with the whole width", kKdno,
         [](void* h) { return kvSetMode(h, 1000, 1, 16, 0, 0, 0); }, KV_ERR_INVALID_ARG, {}},
        {"KDEV height 0xFFFF", kKdev, [](void* h) { return kvSetHeight(h, 0xFFFF); }, KV_ERR_INVALID_ARG, {}},
        {"KF9P offset x 8 with the whole width", kKf9p,
         [](void* h) { return kvSetOffsetX(h, 8); }, KV_ERR_INVALID_ARG, {}},
        {"KF9P width 0xFFFF", kKf9p, [](void* h) { return kvSetWidth(h, 0xFFFF); }, KV_ERR_INVALID_ARG, {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool streaming : {true, false}) {
            SCOPED_TRACE(streaming ? "while streaming" : "before the stream starts");
            open(c.serial);
            const Size before{static_cast<uint32_t>(get_int("width")), static_cast<uint32_t>(get_int("height"))};
            const Size after = c.after.width ? c.after : before;
            const SETMODE request_before = request_of(h_);
            if (streaming) {
                ASSERT_EQ(tqStartAcquisition(h_), 0);
                expect_images(before, "before the change");
            }
            EXPECT_EQ(c.change(h_), c.status);
            if (c.status != 0) expect_same_request(request_of(h_), request_before);
            // kvStartAcquisition keeps the camera's mode as it stands (tqStartAcquisition would set it again).
            if (!streaming) {
                ASSERT_EQ(kvStartAcquisition(h_), 0);
            }
            expect_images(after, "after the change");
            close();
        }
    }
}

// Mode requests made through the kv calls of a handle that tq streams, one after the other: the images go on
// coming, in the size of the request the camera took, and "width" and "height" read that size. A kd camera takes
// only the transfer size from kvSetModeEx, so its images keep theirs.
TEST_F(RegionsToImages, KvModeRequestsGiveTqImagesOfTheirSize) {
    struct Camera {
        const char* name;
        uint32_t serial;
        uint32_t other_mode; // a smaller mode than the one tq chose
        Size other_size;
        bool mode_ex_applies;
    };
    const Camera cameras[] = {
        {"KDEV", kKdev, 2, {640, 512}, false},
        {"KDNO", kKdno, 3, {640, 512}, false},
        {"KF9P", kKf9p, 2, {648, 486}, true},
    };
    struct Request {
        const char* name;
        std::function<int(void*, const Camera&, SETMODE)> send;
        std::function<Size(const Camera&, Size)> after;
    };
    const Size region{640, 480};
    const Request requests[] = {
        {"kvSetModeEx with a 640 x 480 region",
         [&](void* h, const Camera&, SETMODE r) {
             r.dwOffsetX = r.dwOffsetY = 0;
             r.dwWidth = region.width;
             r.dwHeight = region.height;
             return kvSetModeEx(h, &r);
         },
         [&](const Camera& c, Size before) { return c.mode_ex_applies ? region : before; }},
        {"kvSetMode to another mode",
         [](void* h, const Camera& c, SETMODE r) { return kvSetMode(h, r.dwExposure, c.other_mode, 0, 0, 0, 0); },
         [](const Camera& c, Size) { return c.other_size; }},
        {"kvSetMode with a 640 x 480 region",
         [&](void* h, const Camera&, SETMODE r) {
             return kvSetMode(h, r.dwExposure, r.dwMode, 0, 0, region.width, region.height);
         },
         [&](const Camera&, Size) { return region; }},
    };
    for (const Camera& c : cameras) {
        SCOPED_TRACE(c.name);
        open(c.serial);
        ASSERT_EQ(tqSetParamInt(h_, "height", 64), 0); // small frames until the requests
        ASSERT_EQ(tqStartAcquisition(h_), 0);
        for (const Request& r : requests) {
            SCOPED_TRACE(r.name);
            const Size before{static_cast<uint32_t>(get_int("width")), static_cast<uint32_t>(get_int("height"))};
            EXPECT_EQ(image(), before);
            ASSERT_EQ(r.send(h_, c, request_of(h_)), 0);
            const Size after = r.after(c, before);
            EXPECT_EQ(image(), after);
            EXPECT_EQ(get_int("width"), static_cast<int>(after.width));
            EXPECT_EQ(get_int("height"), static_cast<int>(after.height));
        }
        close();
    }
}

// A format whose mode the camera refuses (the KDNO's VITA1300 takes no 16-bit transfer within a link limit of
// 400 Mbit/s) leaves the camera on the mode in force, at its frame rate, and the format with it: the images are
// what the format read back says, 8-bit grey holding the sensor's pattern.
TEST_F(RegionsToImages, RefusedFormatLeavesTheModeAndTheFormatInForce) {
    open(kKdno);
    ASSERT_EQ(tqSetParamInt(h_, "limit_bandwidth", 400), 0);
    ASSERT_EQ(get_int("imgdataformat"), 0);
    float rate = 0;
    ASSERT_EQ(tqGetParamFloat(h_, "framerate:max", &rate), 0);
    for (int format : {6, 1}) {
        SCOPED_TRACE(testing::Message() << "format " << format);
        const SETMODE before = request_of(h_);
        EXPECT_EQ(tqSetParamInt(h_, "imgdataformat", format), KV_ERR_INVALID_ARG);
        expect_same_request(request_of(h_), before);
        EXPECT_EQ(get_int("imgdataformat"), 0);
        float now = 0;
        EXPECT_EQ(tqGetParamFloat(h_, "framerate:max", &now), 0);
        EXPECT_EQ(now, rate);
        ASSERT_EQ(tqStartAcquisition(h_), 0);
        TQ_IMG img{};
        image(&img);
        EXPECT_EQ(img.frm, 0u);
        expect_pattern(img, 1, 0);
        ASSERT_EQ(tqStopAcquisition(h_), 0);
    }
}

// Every width the tq interface takes comes out in every image format, the grey and raw ones from the window's
// first column on.
TEST_F(RegionsToImages, NarrowWidthsGiveImagesInEveryFormat) {
    struct Case {
        uint32_t serial;
        int offset_x;
        std::vector<int> widths, formats;
    };
    const Case cases[] = {
        {kKdno, 16, {1152, 1264, 256, 16}, {0, 1, 2, 3, 4, 5, 6}},
        {kKdev, 4, {1216, 640, 4}, {2, 3, 4, 0, 1}},
    };
    const uint32_t bytes_per_pixel[] = {1, 2, 3, 4, 3, 1, 2};
    for (const Case& c : cases) {
        open(c.serial);
        SCOPED_TRACE(testing::Message() << std::hex << c.serial);
        for (int format : c.formats) {
            // A new format selects the mode again with its whole width.
            ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", format), 0);
            for (int width : c.widths) {
                SCOPED_TRACE(testing::Message() << "format " << format << ", width " << width);
                ASSERT_EQ(tqSetParamInt(h_, "offsetX", 0), 0);
                ASSERT_EQ(tqSetParamInt(h_, "width", width), 0);
                ASSERT_EQ(tqSetParamInt(h_, "offsetX", c.offset_x), 0);
                ASSERT_EQ(tqStartAcquisition(h_), 0);
                TQ_IMG img{};
                const Size got = image(&img);
                ASSERT_EQ(got.width, static_cast<uint32_t>(width));
                EXPECT_EQ(img.frm, static_cast<uint32_t>(format));
                // The image lives in the interface's buffers while the acquisition runs.
                if (bytes_per_pixel[format] <= 2) expect_pattern(img, bytes_per_pixel[format], c.offset_x);
                ASSERT_EQ(tqStopAcquisition(h_), 0);
            }
        }
    }
}

// Sizes below the range reads' minimum are refused like those above the maximum; images of the old size go on.
TEST_F(RegionsToImages, SizesBelowTheMinimumAreRefused) {
    struct Case {
        uint32_t serial;
        const char* name;
        int value;
    };
    const Case cases[] = {
        {kKf9p, "width", 0}, {kKf9p, "width", 2}, {kKf9p, "height", 0}, {kKdno, "width", 0}, {kKdev, "height", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.serial << " " << c.name << " " << std::dec << c.value);
        open(c.serial);
        const Size before{static_cast<uint32_t>(get_int("width")), static_cast<uint32_t>(get_int("height"))};
        char min_name[32];
        snprintf(min_name, sizeof min_name, "%s:min", c.name);
        EXPECT_LT(c.value, get_int(min_name));
        ASSERT_EQ(tqStartAcquisition(h_), 0);
        EXPECT_EQ(tqSetParamInt(h_, c.name, c.value), TQ_ERR_VALUE);
        EXPECT_EQ(get_int("width"), static_cast<int>(before.width));
        EXPECT_EQ(get_int("height"), static_cast<int>(before.height));
        expect_images(before, "after the refusal");
    }
}

// Unloads the offline state when a test ends, whatever it did.
struct RawUnloaded {
    ~RawUnloaded() { raw_unload(); }
};

// A raw-data snapshot the library takes of a camera's frame loads back without the camera and gives the image the
// frame gave, for whole modes and windows. Processed frames give the live bitmaps offline, of the whole frame
// and of the region (the image); the KDEV's grey comes from its raw readout, whose frame is the image. A kd camera
// sends its window alone: the snapshot holds the window's lines, no more. A raw readout's lines are unpadded: the
// snapshots of the 628-sample lines below (not whole 128 bytes) and of the 8-bit lines were refused, the KDEV's
// modes that give them having no alternate-readout bit.
TEST_F(RegionsToImages, OwnSnapshotsLoadBackIntoTheLiveImage) {
    struct Case {
        const char* name;
        uint32_t serial;
        int format;              // 0: 8-bit grey, 1: 16-bit grey, 3: BGRA
        bool raw;                // the format comes from the raw readout: the frame is the image
        bool cut;                // the camera sends the window alone
        int x, y, width, height; // width 0: the whole mode
    };
    // clang-format off
    const Case cases[] = {
        {"KDEV raw, whole", kKdev, 1, true, true, 0, 0, 0, 0},
        {"KDEV raw, 640 x 480 at 64, 32", kKdev, 1, true, true, 64, 32, 640, 480},
        {"KDEV raw, 628 x 480 at 64, 32", kKdev, 1, true, true, 64, 32, 628, 480},
        {"KDEV 8-bit raw, whole", kKdev, 0, true, true, 0, 0, 0, 0},
        {"KDEV processed, whole", kKdev, 3, false, true, 0, 0, 0, 0},
        {"KDEV processed, 640 x 480 at 64, 32", kKdev, 3, false, true, 64, 32, 640, 480},
        {"KD2C 544 lines at row 32", kKd2c, 1, false, true, 0, 32, 2048, 544},
        {"KD3C whole", kKd3c, 1, false, true, 0, 0, 0, 0},
        {"KD3C 400 lines at row 32", kKd3c, 1, false, true, 0, 32, 640, 400},
        {"KDNO 1024 x 512 at 16, 64", kKdno, 1, false, true, 16, 64, 1024, 512},
        {"KF9P 640 x 480 at 96, 64", kKf9p, 1, false, false, 96, 64, 640, 480},
    };
    // clang-format on
    RawUnloaded unloaded;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.serial);
        ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", c.format), 0);
        if (c.width) {
            ASSERT_EQ(tqSetParamInt(h_, "width", c.width), 0);
            ASSERT_EQ(tqSetParamInt(h_, "height", c.height), 0);
            ASSERT_EQ(tqSetParamInt(h_, "offsetX", c.x), 0);
            ASSERT_EQ(tqSetParamInt(h_, "offsetY", c.y), 0);
        }
        ASSERT_EQ(tqStartAcquisition(h_), 0);
        const CameraLocal* local = camera_local(static_cast<_DEVICE*>(h_));
        const size_t ready = local->frame_reserve.bytes;
        TQ_IMG img{};
        const Size got = image(&img);
        if (!c.raw) {
            // The start made the processed frame ready by the frame's lines: the first image took that block.
            const CW* cw = static_cast<const CW*>(local->processed_frame);
            ASSERT_NE(cw, nullptr);
            const size_t taken = static_cast<size_t>(cw->allocated);
            EXPECT_TRUE(taken <= ready && ready / 2 <= taken) << ready << " bytes made ready for " << taken;
        }
        if (c.width) {
            ASSERT_EQ(got.width, static_cast<uint32_t>(c.width));
            ASSERT_EQ(got.height, static_cast<uint32_t>(c.height));
        }
        // 16-bit grey is converted with the grey option, as the image was.
        const uint32_t grey = c.format == 1 ? 1 : 0;
        const KVGETBITMAPOPT whole{1, 0, grey, 1}, region{0, 0, grey, 1};
        const auto* image_bytes = static_cast<const uint8_t*>(img.bp);
        const size_t sample_bytes = c.format == 0 ? 1 : c.format == 1 ? 2 : 4;
        const size_t image_size = size_t{got.width} * got.height * sample_bytes;
        const std::vector<uint8_t> image(image_bytes, image_bytes + image_size);
        void* snapshot = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(kvRetrieveRaw(h_, &snapshot, &size), 0);
        KVGETFRAMEEX frame{};
        KVGETBITMAP live{};
        if (c.raw) {
            ASSERT_EQ(kvRetrieveFrameBayerEx(h_, &frame), 0);
        } else {
            ASSERT_EQ(kvRetrieveFrameEx(h_, &frame), 0);
            ASSERT_EQ(kvRetrieveBitmapAdv(h_, &live, &whole), 0);
        }
        close();
        // An 8-bit raw readout's pitch counts bytes.
        const size_t pitch_bytes = size_t{frame.dwPitch} * (c.format == 0 ? 1 : 2);
        if (c.cut) {
            EXPECT_EQ(size, pitch_bytes * frame.dwLines + 1476) << "the lines the frame holds";
        }

        // Loaded once for each bitmap: a bitmap ends the loaded state.
        for (const KVGETBITMAPOPT& options : {whole, region}) {
            ASSERT_EQ(kvSetRawData(snapshot), 0);
            KVGETFRAMEEX loaded{};
            ASSERT_EQ(kvRetrieveRawFrameEx(&loaded), 0);
            EXPECT_EQ(loaded.dwPitch, frame.dwPitch);
            EXPECT_EQ(loaded.dwLines, frame.dwLines);
            EXPECT_EQ(loaded.dwHorigin, frame.dwHorigin) << "where the region starts in the line";
            EXPECT_EQ(loaded.dwVorigin, frame.dwVorigin);
            if (c.raw) {
                ASSERT_EQ(pitch_bytes * loaded.dwLines, image.size());
                EXPECT_EQ(std::memcmp(loaded.pData, image.data(), image.size()), 0) << "the raw image";
                break;
            }
            ASSERT_EQ(kvProcessRawFrame(), 0);
            KVGETBITMAP offline{};
            ASSERT_EQ(kvRetrieveBitmapAdvRaw(&offline, &options), 0);
            const size_t bytes = size_t{offline.dwStride} * offline.dwHeight * offline.dwBytesPerPixel;
            if (options.dwFullFrame) {
                EXPECT_EQ(offline.dwWidth, live.dwWidth);
                EXPECT_EQ(offline.dwHeight, live.dwHeight);
                EXPECT_TRUE(bytes == size_t{live.dwStride} * live.dwHeight * live.dwBytesPerPixel &&
                            std::memcmp(offline.pData, live.pData, bytes) == 0)
                    << "the live bitmap of the whole frame";
            } else {
                EXPECT_EQ(offline.dwWidth, got.width);
                EXPECT_EQ(offline.dwHeight, got.height);
                EXPECT_TRUE(bytes == image.size() && std::memcmp(offline.pData, image.data(), bytes) == 0)
                    << "the image of the region";
            }
            kvFreeBitmapRaw(&offline.pData);
        }
        kvFreeBitmap(KV_NO_DEVICE, &live.pData);
        if (c.raw && c.format == 0) {
            // An 8-bit raw readout and the twin mode that sends the same lines in 16-bit samples share every other
            // word: its readout word without the 8-bit mark and its pitch doubled describe a block twice this one's
            // size, which no word tells from a genuine snapshot. The loader refuses it where the block ends, and
            // does not read past it.
            constexpr size_t kReadoutWord = 84, kPitchWord = 132;
            constexpr uint32_t kEightBitReadout = 0x08;
            tq::test::PageEndBlock block(size);
            std::memcpy(block.data(), snapshot, size);
            uint32_t rdo = 0, pitch = 0;
            std::memcpy(&rdo, block.data() + kReadoutWord, 4);
            std::memcpy(&pitch, block.data() + kPitchWord, 4);
            ASSERT_NE(rdo & kEightBitReadout, 0u);
            rdo &= ~kEightBitReadout;
            pitch *= 2;
            std::memcpy(block.data() + kReadoutWord, &rdo, 4);
            std::memcpy(block.data() + kPitchWord, &pitch, 4);
            EXPECT_EQ(kvSetRawData(block.data()), KV_ERR_NO_SNAPSHOT);
            KVGETFRAMEEX none{};
            EXPECT_NE(kvRetrieveRawFrameEx(&none), 0) << "nothing loaded";
        }
        EXPECT_EQ(kvReleaseRaw(snapshot), 0);
    }
}

// The snapshot kvRetrieveRaw takes of a camera's current frame, as a caller would keep it.
std::vector<uint8_t> snapshot_of(void* h) {
    void* snapshot = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(kvRetrieveRaw(h, &snapshot, &size), 0);
    if (!snapshot) return {};
    const auto* bytes = static_cast<const uint8_t*>(snapshot);
    std::vector<uint8_t> copy(bytes, bytes + size);
    kvReleaseRaw(snapshot);
    return copy;
}

// Merges the running acquisition's fields until its frame is complete, as a kv caller does (the Bayer merge for
// a raw readout).
void merge_one_frame(void* h, bool bayer = false) {
    while (kvIsFrameComplete(h) != 1) {
        ASSERT_EQ(kvWaitForField(h, kWaitMs), 0);
        FLD* field = nullptr;
        if (kvAcquireField(h, &field) != 0) continue;
        ASSERT_EQ(bayer ? kvUpdateBayerFrame(h, field) : kvUpdateFrame(h, field), 0);
    }
}

// The snapshot of the first frame of a camera opened through the kv calls, in one of its modes (the whole frame).
void kv_snapshot(const char* name, uint32_t serial, uint32_t mode, std::vector<uint8_t>* snapshot) {
    void* h = KV_NO_DEVICE;
    ASSERT_EQ(kvInitialize(name, serial, &h), 0);
    int rc = kvInitializeHardware(h);
    if (rc == 0) rc = kvSetMode(h, 1000, mode, 0, 0, 0, 0);
    if (rc == 0) rc = kvStartAcquisition(h);
    if (rc == 0) merge_one_frame(h);
    if (rc == 0 && !testing::Test::HasFatalFailure()) *snapshot = snapshot_of(h);
    kvStopAcquisition(h);
    kvUninitialize(h);
    ASSERT_EQ(rc, 0) << "camera " << serial << " mode " << mode;
}

// Every header word of a snapshot the library took, set to a few lies in turn (see sweep_header_lies), and every
// pair of its geometry words lying together and consistently (sweep_two_word_lies): each is refused by the header
// check, leaving nothing loaded, or loads without reading past the block and describes a frame that lies in its copy.
void expect_lies_refused_or_read_inside(const std::vector<uint8_t>& snapshot) {
    ASSERT_GT(snapshot.size(), size_t{KV_RAW_HEADER_SIZE});
    const tq::test::LieSweep sweep = tq::test::sweep_header_lies(snapshot.data(), snapshot.size());
    EXPECT_TRUE(sweep.wrong.empty()) << sweep.wrong.size() << " cases, the first: " << sweep.wrong.front();
    EXPECT_GT(sweep.refused, 0);
    const tq::test::LieSweep pairs = tq::test::sweep_two_word_lies(snapshot.data(), snapshot.size());
    EXPECT_TRUE(pairs.wrong.empty()) << pairs.wrong.size() << " cases, the first: " << pairs.wrong.front();
    EXPECT_GT(pairs.refused, 0);
}

// Header words set together to agreeing lies: a snapshot whose header lies in all of them at once is refused by the
// header check (SnapshotBlocks), leaving nothing loaded.
struct AgreeingLies {
    const char* what;
    std::vector<std::pair<size_t, uint32_t>> words;
};
void expect_agreeing_lies_refused(const std::vector<uint8_t>& snapshot, const std::vector<AgreeingLies>& lies) {
    tq::test::SnapshotBlocks blocks(snapshot.data(), snapshot.size());
    ASSERT_TRUE(blocks.ok());
    const tq::test::LoadOutcome itself = blocks.load();
    ASSERT_EQ(itself.rc, 0) << "the snapshot itself";
    EXPECT_EQ(itself.fault, "");
    for (const AgreeingLies& l : lies) {
        SCOPED_TRACE(l.what);
        for (const auto& [at, v] : l.words)
            blocks.put(at, v);
        const tq::test::LoadOutcome r = blocks.load();
        EXPECT_EQ(r.rc, KV_ERR_NO_SNAPSHOT);
        EXPECT_EQ(r.fault, "");
        blocks.restore();
    }
}

// The snapshot of a kd camera's frame. The KDNO's whole frame (2,622,916 bytes) counts its 1024 lines at header bytes
// 28, 48, 56, 60, 68 and 104 and has a pitch of 2560 bytes at 132: a loader that sized its copy by byte 104 or 132
// alone read past the block for a count of 1025, 1026 or 1040 or a pitch of 5120, and one that held byte 104 to
// byte 48 alone, for both raised to 1025, 1040 or 2048. Then every word, and every pair of geometry words, of a small
// window's snapshot.
TEST_F(RegionsToImages, AKdSnapshotLyingInOneWordIsRefusedOrReadInsideItsBlock) {
    RawUnloaded unloaded;
    open(kKdno);
    ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", 1), 0);
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    image();
    const std::vector<uint8_t> whole = snapshot_of(h_);
    ASSERT_EQ(whole.size(), 2622916u);
    for (const size_t at : {28u, 48u, 56u, 60u, 68u, 104u})
        ASSERT_EQ(raw::get32(whole.data(), at), 1024u) << at;
    ASSERT_EQ(raw::get32(whole.data(), 132), 2560u);
    tq::test::SnapshotBlocks blocks(whole.data(), whole.size());
    ASSERT_TRUE(blocks.ok());
    const struct {
        size_t at, also; // also: a second word set to the same lie (0: none)
        uint32_t lie;
    } lies[] = {{104, 0, 1025},  {104, 0, 1026},  {104, 0, 1040}, {132, 0, 5120},
                {48, 104, 1025}, {48, 104, 1040}, {48, 104, 2048}};
    for (const auto& l : lies) {
        SCOPED_TRACE(testing::Message() << "byte " << l.at << (l.also ? " and the one at " : "") << " = " << l.lie);
        blocks.put(l.at, l.lie);
        if (l.also) blocks.put(l.also, l.lie);
        const tq::test::LoadOutcome r = blocks.load();
        EXPECT_EQ(r.rc, KV_ERR_NO_SNAPSHOT);
        EXPECT_EQ(r.fault, "");
        blocks.restore();
    }

    ASSERT_EQ(tqStopAcquisition(h_), 0);
    ASSERT_EQ(tqSetParamInt(h_, "width", 256), 0);
    ASSERT_EQ(tqSetParamInt(h_, "height", 64), 0);
    ASSERT_EQ(tqSetParamInt(h_, "offsetX", 16), 0);
    ASSERT_EQ(tqSetParamInt(h_, "offsetY", 64), 0);
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    image();
    expect_lies_refused_or_read_inside(snapshot_of(h_));
}

// The snapshot of a kf camera's frame: the KF9P in its smallest mode (skipping 7 x 7: 276 of its 280 lines the
// image's), through the kv calls. Its frame's lines (byte 56) and the mode's height (68) each raised with the mode
// line count (104) read past the block, before the frame's lines were held to its field's and the mode's height no
// longer sized the copy; the rows below the image, which only the frame's lines, its field's lines and the mode line
// count (56, 60, 104) count, raised in all three, before the mode line count was held to the KF9P's modes.
TEST_F(RegionsToImages, AKfSnapshotLyingInOneWordIsRefusedOrReadInsideItsBlock) {
    RawUnloaded unloaded;
    std::vector<uint8_t> snapshot;
    ASSERT_NO_FATAL_FAILURE(kv_snapshot(nullptr, kKf9p, 6, &snapshot));
    ASSERT_EQ(raw::get32(snapshot.data(), raw::kFamily), 2u);
    ASSERT_EQ(raw::get32(snapshot.data(), raw::kCy), 276u);
    expect_lies_refused_or_read_inside(snapshot);
    const uint32_t lines = raw::get32(snapshot.data(), raw::kLines),
                   total = raw::get32(snapshot.data(), raw::kLineTotal);
    ASSERT_EQ(raw::get32(snapshot.data(), raw::kFieldLines), lines);
    std::vector<AgreeingLies> raised;
    for (const uint32_t n : {1u, 4u, 1000u})
        raised.push_back({"rows below the image",
                          {{raw::kLines, lines + n}, {raw::kFieldLines, lines + n}, {raw::kLineTotal, total + n}}});
    expect_agreeing_lies_refused(snapshot, raised);
}

// Each kd camera of the default set-up and the KF9P, as tq takes their images: a whole frame in the default format,
// with its region's x and every word that describes its geometry, readout or sample width lying in turn, and a
// window in another format (the KDNO's and the KF9P's windows are swept above) with every header word lying in turn
// and every pair of geometry words together: each lie is refused by the header check, or loads, and the frame its
// description gives, read whole as 16-bit words, lies in what the loader copied, the region it names in that frame.
// The KD2C's whole frame (4,457,924 bytes) with its pitch halved (4096 to 2048) loads as an 8-bit raw readout taken
// before raw readouts were marked, whose pitch counts bytes: read so as words, its description ran 2 MiB past the
// copy; so did the colour KD2C's, the KD3C's and the KDNO's. The region's words were checked by no family but the kd
// one's height and width: the KF9P's whole frame with its region's width or height doubled (5184 columns of lines of
// 2624, 3888 of its 1945 lines) or all ones, or its region's x all ones, and the whole frame of each kd camera with
// its region's x one more or all ones, described a region past its frame.
TEST_F(RegionsToImages, EveryCamerasLyingSnapshotDescribesOnlyWhatWasCopied) {
    RawUnloaded unloaded;
    ASSERT_GE(tqsim::Usb30Camera::add(tqsim::Usb30CameraConfig::kd2c_colour()), 0);
    constexpr uint32_t kKd2cColour = 0x13340551;
    // The CMV2000 and CMV300 cameras take a window of whole lines only.
    const struct {
        const char* name;
        uint32_t serial;
        int format;           // the window's (-1: none): 0 8-bit grey (the KDEV's raw readout), 1 16-bit grey, 3 BGRA
        int x, width, height; // the window's, from line 32
    } cameras[] = {{"KD2C", kKd2c, 1, 0, 2048, 16}, {"colour KD2C", kKd2cColour, 3, 0, 2048, 16},
                   {"KD3C", kKd3c, 0, 0, 640, 64},  {"KDNO", kKdno, -1, 0, 0, 0},
                   {"KDEV", kKdev, 0, 64, 256, 64}, {"KF9P", kKf9p, -1, 0, 0, 0}};
    constexpr size_t kWholeFrameWords[] = {
        raw::kPixelFormat, raw::kRoiX,       raw::kRoiWidth,    raw::kRoiHeight,  raw::kOutWidth,       raw::kOutLines,
        raw::kLines,       raw::kFieldLines, raw::kCx,          raw::kCy,         raw::kFieldsPerFrame, raw::kRDO,
        raw::kVblackT,     raw::kVgapT,      raw::kModeVorigin, raw::kLineLength, raw::kLineTotal,      raw::kPitch};
    for (const auto& c : cameras) {
        SCOPED_TRACE(c.name);
        open(c.serial);
        ASSERT_EQ(tqStartAcquisition(h_), 0);
        image();
        const std::vector<uint8_t> whole = snapshot_of(h_);
        ASSERT_GT(whole.size(), size_t{KV_RAW_HEADER_SIZE});
        const tq::test::LieSweep sweep = tq::test::sweep_header_lies(whole.data(), whole.size(), kWholeFrameWords);
        EXPECT_TRUE(sweep.wrong.empty()) << sweep.wrong.size() << " cases, the first: " << sweep.wrong.front();
        EXPECT_GT(sweep.refused, 0);
        if (c.format < 0) continue;
        ASSERT_EQ(tqStopAcquisition(h_), 0);
        ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", c.format), 0);
        ASSERT_EQ(tqSetParamInt(h_, "width", c.width), 0);
        ASSERT_EQ(tqSetParamInt(h_, "height", c.height), 0);
        ASSERT_EQ(tqSetParamInt(h_, "offsetX", c.x), 0);
        ASSERT_EQ(tqSetParamInt(h_, "offsetY", 32), 0);
        ASSERT_EQ(tqStartAcquisition(h_), 0);
        image();
        expect_lies_refused_or_read_inside(snapshot_of(h_));
    }
}

// The snapshot of a kb camera's frame: the virtual B274 in its 4 x 4 binning mode. Without its dark-border layout,
// as a writer that kept none took it, only its line length (byte 100) and pitch (132) describe its line: both raised
// together read past the block, before the line length was held to the B274's modes. A kg header is no camera's of
// the library.
TEST(B274Regions, AKbSnapshotLyingInOneWordIsRefusedOrReadInsideItsBlock) {
    RawUnloaded unloaded;
    std::vector<uint8_t> snapshot;
    ASSERT_NO_FATAL_FAILURE(kv_snapshot("B274", 0x800080, 2, &snapshot));
    ASSERT_EQ(raw::get32(snapshot.data(), raw::kFamily), 1u);
    expect_lies_refused_or_read_inside(snapshot);
    std::fill(snapshot.begin() + raw::kDarkLayout, snapshot.begin() + raw::kDarkLayout + sizeof(KBMODE_DSP), 0);
    const uint32_t length = raw::get32(snapshot.data(), raw::kLineLength);
    ASSERT_EQ(raw::get32(snapshot.data(), raw::kPitch), 896u);
    expect_agreeing_lies_refused(snapshot,
                                 {{"line length and pitch", {{raw::kLineLength, length + 64}, {raw::kPitch, 1024}}},
                                  {"line length and pitch", {{raw::kLineLength, 2 * length}, {raw::kPitch, 1792}}},
                                  {"a kg frame", {{raw::kFamily, 6}}}});
}

// The virtual KH04's raw readouts: its modes' lines of 752 and 376 samples are unpadded in the frame (1504 and 752
// bytes, not whole 128 bytes), and the snapshot of each loads back into the live frame, with and without a window.
// A pitch raised to the padded one (768, 16 more) read past such a snapshot before its record marked its lines;
// every lying word of the 376-sample mode's is refused or read inside its block.
TEST(KhRawReadouts, SnapshotsLoadBackIntoTheLiveFrame) {
    RawUnloaded unloaded;
    void* h = KV_NO_DEVICE;
    ASSERT_EQ(kvInitialize("KH04", 0x570057, &h), 0);
    ASSERT_EQ(kvInitializeHardware(h), 0);
    const struct {
        uint32_t mode, x, y, width, height;
        uint32_t pitch; // bytes
    } cases[] = {{0, 0, 0, 0, 0, 1504}, {1, 0, 0, 0, 0, 752}, {1, 16, 16, 128, 120, 752}};
    std::vector<uint8_t> binned;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", width " << c.width);
        ASSERT_EQ(kvSetMode(h, 1000, c.mode, c.x, c.y, c.width, c.height), 0);
        ASSERT_EQ(kvStartAcquisition(h), 0);
        ASSERT_NO_FATAL_FAILURE(merge_one_frame(h, true));
        KVGETFRAMEEX live{};
        ASSERT_EQ(kvRetrieveFrameBayerEx(h, &live), 0);
        const std::vector<uint8_t> snapshot = snapshot_of(h);
        ASSERT_EQ(raw::get32(snapshot.data(), raw::kPitch), c.pitch);
        tq::test::PageEndBlock block(snapshot.size());
        ASSERT_NE(block.data(), nullptr);
        std::memcpy(block.data(), snapshot.data(), snapshot.size());
        ASSERT_EQ(kvSetRawData(block.data()), 0);
        KVGETFRAMEEX loaded{};
        ASSERT_EQ(kvRetrieveRawFrameEx(&loaded), 0);
        EXPECT_EQ(loaded.dwPitch, live.dwPitch);
        EXPECT_EQ(loaded.dwLines, live.dwLines);
        EXPECT_EQ(loaded.dwWidth, live.dwWidth);
        EXPECT_EQ(loaded.dwHorigin, live.dwHorigin);
        EXPECT_EQ(std::memcmp(loaded.pData, live.pData, size_t{c.pitch} * live.dwLines), 0) << "the raw frame";
        raw_unload();
        kvStopAcquisition(h);
        if (c.mode == 1 && c.width == 0) binned = snapshot;
    }
    kvUninitialize(h);
    tq::test::SnapshotBlocks raised(binned.data(), binned.size());
    ASSERT_TRUE(raised.ok());
    raised.put(raw::kPitch, 768);
    const tq::test::LoadOutcome padded = raised.load();
    EXPECT_EQ(padded.rc, KV_ERR_NO_SNAPSHOT) << "the padded pitch";
    EXPECT_EQ(padded.fault, "");
    expect_lies_refused_or_read_inside(binned);
}

// The virtual kb camera: a region outside the mode is refused and leaves the request and the fields as they were.
TEST(B274Regions, RegionOutsideTheModeIsRefusedAndChangesNothing) {
    void* h = KV_NO_DEVICE;
    ASSERT_EQ(kvInitialize("B274", 0x800080, &h), 0);
    ASSERT_EQ(kvInitializeHardware(h), 0);
    KVMODEX mode{};
    ASSERT_EQ(kvGetModeDescriptorEx(h, 0, &mode), 0);
    ASSERT_EQ(kvSetMode(h, 1000, 0, 0, 0, mode.dwCx, mode.dwCy), 0);
    const SETMODE in_force = request_of(h);
    struct Case {
        const char* name;
        std::function<int()> change;
    };
    const Case cases[] = {
        {"offset x with size 0", [&] { return kvSetMode(h, 1000, 0, 0xFFFFFFFFu, 0, 0, 0); }},
        {"offset y with size 0", [&] { return kvSetMode(h, 1000, 0, 0, 2, 0, 0); }},
        {"width beyond the mode", [&] { return kvSetMode(h, 1000, 0, 0, 0, mode.dwCx + 4, mode.dwCy); }},
        {"offset plus width beyond the mode", [&] { return kvSetMode(h, 1000, 0, 8, 0, mode.dwCx, mode.dwCy); }},
        {"offset plus height beyond the mode", [&] { return kvSetMode(h, 1000, 0, 0, 40, mode.dwCx, mode.dwCy - 32); }},
        {"width 0xFFFF", [&] { return kvSetWidth(h, 0xFFFF); }},
        {"height 0xFFFF", [&] { return kvSetHeight(h, 0xFFFF); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.change(), KV_ERR_INVALID_ARG);
        expect_same_request(request_of(h), in_force);
    }
    // A region inside the mode is taken; the fields then carry it.
    ASSERT_EQ(kvSetMode(h, 1000, 0, 8, 40, mode.dwCx - 8, mode.dwCy - 40), 0);
    ASSERT_EQ(kvStartAcquisition(h), 0);
    KVGETFRAMEEX frame{};
    for (int merged = 0; merged < 2;) {
        ASSERT_EQ(kvWaitForField(h, 5000), 0);
        FLD* field = nullptr;
        if (kvAcquireField(h, &field) != 0) continue;
        ASSERT_EQ(kvUpdateFrame(h, field), 0);
        if (kvIsFrameComplete(h) == 1) ++merged;
    }
    ASSERT_EQ(kvRetrieveFrameEx(h, &frame), 0);
    EXPECT_EQ(frame.dwOffsetX, 8u);
    EXPECT_EQ(frame.dwOffsetY, 40u);
    EXPECT_EQ(frame.dwWidth, mode.dwCx - 8);
    EXPECT_EQ(frame.dwHeight, mode.dwCy - 40);
    kvStopAcquisition(h);
    kvUninitialize(h);
}

// The virtual kb camera, opened through tq, refuses an exposure above the longest "exposure" reports (900 s) with 11
// through each kv call that carries one, and changes nothing: the request (its transfer size too) and "exposure"
// keep what was set before. The longest itself is taken.
TEST(B274Regions, ExposuresAboveTheLongestAreRefused) {
    void* kv = KV_NO_DEVICE;
    ASSERT_EQ(kvInitialize("B274", 0x800080, &kv), 0);
    ASSERT_EQ(kvInitializeHardware(kv), 0);
    uint32_t model = 0;
    ASSERT_EQ(kvGetModelName(kv, &model), 0);
    void* h = KV_NO_DEVICE;
    ASSERT_EQ(tq_open_initialised_handle(kv, TqTestIdentity{0x800080, 1, model}, &h), 0);
    const auto exposure = [&] {
        int v = -1;
        EXPECT_EQ(tqGetParamInt(h, "exposure", &v), 0);
        return v;
    };
    ASSERT_EQ(tqSetParamInt(h, "exposure", 5000), 0);
    const SETMODE before = request_of(h);
    ASSERT_EQ(before.dwExposure, 5000u);
    int longest = 0;
    ASSERT_EQ(tqGetParamInt(h, "exposure:max", &longest), 0);
    ASSERT_EQ(longest, 900000000);
    for (uint32_t value : {900000001u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(value);
        SETMODE longer = before;
        longer.dwExposure = value;
        longer.dwPPTB = before.dwPPTB == 50 ? 60 : 50; // a transfer size the camera would take
        const struct {
            const char* call;
            std::function<int()> set;
        } calls[] = {{"kvSetExposure", [&] { return kvSetExposure(h, value); }},
                     {"kvSetMode",
                      [&] {
                          return kvSetMode(h, value, before.dwMode, before.dwOffsetX, before.dwOffsetY, before.dwWidth,
                                           before.dwHeight);
                      }},
                     {"kvSetModeEx", [&] { return kvSetModeEx(h, &longer); }}};
        for (const auto& c : calls) {
            SCOPED_TRACE(c.call);
            EXPECT_EQ(c.set(), KV_ERR_INVALID_ARG);
            const SETMODE now = request_of(h);
            expect_same_request(now, before);
            EXPECT_EQ(now.dwPPTB, before.dwPPTB);
            EXPECT_EQ(exposure(), 5000);
        }
    }
    EXPECT_EQ(kvSetExposure(h, 900000000), 0);
    EXPECT_EQ(request_of(h).dwExposure, 900000000u);
    EXPECT_EQ(exposure(), 900000000);
    EXPECT_EQ(tqCloseDevice(h), 0);
}

// A buffer-policy-0 image is the library's own until the next tqGetImage: the stream that goes on beside it leaves
// it as it was, and a stop, on this thread or another, leaves it readable and unchanged. The raw formats of the
// KDEV (whose samples lie in the transport's buffers), and two of them on the KF9P (processed there: its modes
// have no raw readout).
TEST_F(RegionsToImages, PolicyZeroImageStaysUntilTheNextImage) {
    struct Case {
        uint32_t serial;
        int format;
        bool stop_elsewhere;
    };
    const Case cases[] = {{kKdev, 0, false}, {kKdev, 1, true},  {kKdev, 5, true},
                          {kKdev, 6, false}, {kKf9p, 1, false}, {kKf9p, 5, true}};
    uint32_t opened = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.serial << std::dec << " format " << c.format
                                        << (c.stop_elsewhere ? ", stopped on another thread" : ""));
        if (c.serial != opened) {
            open(c.serial);
            opened = c.serial;
            // Small transport buffers keep each start's ring small.
            if (c.serial == kKdev) {
                ASSERT_EQ(tqSetParamInt(h_, "acq_transport_buffer_size", 131072), 0);
            }
        }
        ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", c.format), 0);
        ASSERT_EQ(tqSetParamInt(h_, "width", 640), 0);
        ASSERT_EQ(tqSetParamInt(h_, "height", 64), 0);
        ASSERT_EQ(tqStartAcquisition(h_), 0);
        TQ_IMG img{};
        ASSERT_EQ(image(&img).height, 64u);
        ASSERT_NE(img.bp, nullptr);
        const auto* pixels = static_cast<const uint8_t*>(img.bp);
        const size_t bytes = size_t{img.width} * img.height * (img.frm == 1 || img.frm == 6 ? 2 : 1);
        const std::vector<uint8_t> delivered(pixels, pixels + bytes);
        // The KDEV's transport writes every buffer of its ring again; the KF9P's worker fills its ring of fields
        // twice (a frame of the window is about 256 packets).
        if (c.serial == kKf9p) {
            const uint64_t until = kf9p_->packets_sent() + 2 * 4 * 256;
            while (kf9p_->packets_sent() < until)
                std::this_thread::yield();
        } else {
            const uint64_t until = kdev_->transfers_sent() + 126 + 8;
            while (kdev_->transfers_sent() < until)
                std::this_thread::yield();
        }
        EXPECT_EQ(memcmp(img.bp, delivered.data(), bytes), 0) << "changed while the stream went on";
        if (c.stop_elsewhere) {
            std::thread([h = h_] { EXPECT_EQ(tqStopAcquisition(h), 0); }).join();
        } else {
            ASSERT_EQ(tqStopAcquisition(h_), 0);
        }
        EXPECT_EQ(memcmp(img.bp, delivered.data(), bytes), 0) << "changed by the stop";
    }
}

// What the allocator's blocks hold, those it mapped on their own included.
size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// The real clock, with sleeps cut to a millisecond: the pauses of a stop (the last transfers, the stream settling)
// take no wall time, and every wait with a timeout still runs on real time.
uint64_t steady_us() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}
void short_sleep(uint32_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
const PlatformClock kShortSleeps{steady_us, short_sleep};
struct ShortSleeps {
    ShortSleeps() { platform_set_clock(&kShortSleeps); }
    ~ShortSleeps() { platform_set_clock(nullptr); }
};

// A thousand starts and stops of the KD2C, each in a random format and window with one image: what a stop keeps for
// the next start (the streaming ring's block, the merged and processed frames' blocks, the bitmap) is one block of
// each, no larger than the largest format and window need, so the heap holds no more after the last 200 stops than
// after the first 200.
TEST_F(RegionsToImages, HeapStaysFlatOverAThousandRestarts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks aside; LeakSanitizer checks the heap in this pass";
#endif
    constexpr int kCycles = 1000, kWindow = 200;
    constexpr size_t kHeapSlack = size_t{2} << 20;
    constexpr uint32_t kLines = 64; // small windows keep a cycle cheap; their sizes still differ by up to 8 times
    open(kKd2c);
    ASSERT_EQ(tqSetParamInt(h_, "acq_transport_buffer_size", 131072), 0); // a small ring, cleared at each start
    const int full_height = get_int("height");
    // The simulator's records of what it was sent would grow with every cycle; only the library's heap counts.
    tqsim::set_wire_log_enabled(false);
    ShortSleeps short_sleeps;
    std::mt19937 random(7);
    const auto draw = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    size_t first = 0, last = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        const int format = draw(0, 6);
        const uint32_t lines = 8 * static_cast<uint32_t>(draw(1, kLines / 8));
        SCOPED_TRACE(testing::Message() << "cycle " << cycle << ", format " << format << ", " << lines << " lines");
        ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", format), 0);
        // Offsets stay below the full height less the tallest window, so that the next height fits beside any of them.
        ASSERT_EQ(tqSetParamInt(h_, "height", static_cast<int>(lines)), 0);
        ASSERT_EQ(tqSetParamInt(h_, "offsetY", 2 * draw(0, (full_height - static_cast<int>(kLines)) / 2)), 0);
        ASSERT_EQ(tqStartAcquisition(h_), 0);
        ASSERT_EQ(image().height, lines);
        ASSERT_EQ(tqStopAcquisition(h_), 0);
        kd2c_->clear_commands();
        const size_t now = heap_in_use();
        if (cycle < kWindow) first = std::max(first, now);
        if (cycle >= kCycles - kWindow) last = std::max(last, now);
    }
    EXPECT_LE(last, first + kHeapSlack) << "heap in use: " << first << " bytes after the first stops, " << last
                                        << " after the last";
}

} // namespace
