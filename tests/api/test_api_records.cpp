// The image record's rules on the six simulated cameras (the KF9P and five kd cameras), in every format at two
// readout depths, on the raw and the processed road alike: what buffer policy 0 and 1 leave in the record, and a
// record that held the caller's buffer, then the library's image, passed again under policy 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "sim/models/usb20_camera.h"
#include "sim/models/usb30_camera.h"
#include "sim/parts/kf_image_source.h"
#include "tq_sim_test.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

// Named, not anonymous: the executable compiles its sources as one unit.
namespace image_records {

struct RecordCamera {
    const char* label;
    uint32_t serial;
};

// The cameras plugged by the fixture, each showing its test pattern (the records' rules do not depend on the
// picture, and a pattern costs the simulator nothing to render).
constexpr RecordCamera kCameras[] = {{"KDEV", 0x13320150}, {"KF9P", 0x13370059}, {"KD2C", 0x13340250},
                                     {"KD3C", 0x13390350}, {"KDNO", 0x13300450}, {"KD2CColour", 0x13340551}};
constexpr uint32_t kBytesPerPixel[] = {1, 2, 3, 4, 3, 1, 2};
constexpr unsigned char kUntouched = 0xA5;
constexpr uint32_t kLines = 64; // a band of the full width: the rules do not depend on the window
constexpr uint32_t kWaitMs = 10000;

class ImageRecords : public tqtest::TqSimTest {
  protected:
    void SetUp() override {
        TqSimTest::SetUp();
        tqsim::Usb20CameraConfig kf = tqsim::Usb20CameraConfig::ready(3);
        kf.serial = kCameras[1].serial;
        std::shared_ptr<tqsim::Usb20Camera> kf9p;
        ASSERT_GE(tqsim::Usb20Camera::add(kf, &kf9p), 0);
        kf9p->set_source(std::make_shared<tqsim::KfImageSource>());
        for (const tqsim::Usb30CameraConfig& kd :
             {tqsim::Usb30CameraConfig::kdev(kCameras[0].serial), tqsim::Usb30CameraConfig::kd2c_sensor(),
              tqsim::Usb30CameraConfig::kd3c(), tqsim::Usb30CameraConfig::kdno(),
              tqsim::Usb30CameraConfig::kd2c_colour()}) {
            ASSERT_GE(tqsim::Usb30Camera::add(kd), 0);
        }
    }
    void open(const RecordCamera& camera) {
        char serial[16];
        snprintf(serial, sizeof serial, "%08X", camera.serial);
        ASSERT_EQ(tqOpenDeviceBy(TQ_OPEN_BY_SERIAL, serial, &h_), 0) << serial;
    }
    void close() {
        tqStopAcquisition(h_);
        tqCloseDevice(h_);
        h_ = KV_NO_DEVICE;
    }
    void set_int(const char* name, int value) { ASSERT_EQ(tqSetParamInt(h_, name, value), 0) << name << " " << value; }
};

// A record holds the caller's buffer under policy 1, then the library's image under policy 0, then comes back under
// policy 1 in the next format. Policy 1 copies into the caller's buffer and leaves its size as given; policy 0 names
// the library's image with a buffer size of 0, so that the record passed again names no buffer of the caller's and
// answers 105 (a raw image that kept the caller's size had the next, larger one copied over the library's copy of
// the frame before it, and corrupted the heap).
TEST_F(ImageRecords, EveryRoadLeavesTheRecordByTheSameRules) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "what the images leave in the record, on one thread: the other passes run it";
#endif
    std::vector<unsigned char> mine(1u << 20);
    const auto size_mine = static_cast<uint32_t>(mine.size());
    for (const RecordCamera& camera : kCameras) {
        open(camera);
        ASSERT_EQ(tqStartAcquisition(h_), 0);
        for (const int depth : {12, 8}) {
            set_int("imgdataformat", TQ_IMG_RAW16); // the 8-bit formats take no depth; the others keep it
            set_int("output_bit_depth", depth);
            TQ_IMG img{};
            img.size = sizeof img;
            for (int format = 0; format <= 6; ++format) {
                SCOPED_TRACE(testing::Message() << camera.label << " depth " << depth << " format " << format);
                set_int("imgdataformat", format); // restores the whole frame
                set_int("height", kLines);
                set_int("buffer_policy", 1);
                if (img.bp) {
                    const void* library_image = img.bp;
                    ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), TQ_ERR_IMAGE_BUFFER);
                    EXPECT_EQ(img.bp, library_image);
                    EXPECT_EQ(img.bp_size, 0u);
                }

                std::fill(mine.begin(), mine.end(), kUntouched);
                img.bp = mine.data();
                img.bp_size = size_mine;
                ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
                EXPECT_EQ(img.bp, mine.data());
                EXPECT_EQ(img.bp_size, size_mine);
                const uint32_t delivered = depth == 8 && format == TQ_IMG_MONO16  ? TQ_IMG_MONO8
                                           : depth == 8 && format == TQ_IMG_RAW16 ? TQ_IMG_RAW8
                                                                                  : static_cast<uint32_t>(format);
                ASSERT_EQ(img.frm, delivered);
                EXPECT_EQ(img.height, kLines);
                EXPECT_GE(img.width, 640u);
                const size_t bytes = size_t{img.width} * img.height * kBytesPerPixel[img.frm];
                ASSERT_LT(bytes, mine.size());
                EXPECT_FALSE(std::all_of(mine.begin(), mine.begin() + bytes, [](unsigned char b) {
                    return b == kUntouched;
                })) << "no image in the caller's buffer";
                EXPECT_TRUE(std::all_of(mine.begin() + bytes, mine.end(), [](unsigned char b) {
                    return b == kUntouched;
                })) << "written past the image";

                const TQ_IMG copied = img;
                set_int("buffer_policy", 0);
                ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
                EXPECT_NE(img.bp, nullptr);
                EXPECT_NE(img.bp, mine.data());
                EXPECT_EQ(img.bp_size, 0u) << "none of the library's image is the caller's";
                EXPECT_EQ(img.frm, copied.frm);
                EXPECT_EQ(img.width, copied.width);
                EXPECT_EQ(img.height, copied.height);
            }
        }
        close();
    }
}

} // namespace image_records
