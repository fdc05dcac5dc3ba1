// Damaged black-level records in the flash profile of a KDEV or a KDE2 (the EV76C5x0 cameras): the images come,
// the black level each image reports lies within its samples' range, the images whose processing takes it off are
// those of an undamaged profile holding the sensor's levels, and the bring-up logs one line per damaged record. A
// profile whose record list does not parse is answered 30 by kvApplyCameraProfile, also when the bad-pixel list
// beside it applies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/models/usb30_camera.h"
#include "sim/parts/kd_profile_records.h"
#include "support/capture_stderr.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"
#include "tq_sim_test.h"

namespace {
namespace kd_black {

constexpr uint32_t kWaitMs = 10000;
constexpr int kExposureUs = 10000;
constexpr uint32_t kDamaged = 0xFFFFFFFF; // erased flash
const char* const kRecordLine = "kd profile: record type ";

using Records = tqsim::KdProfileRecords;

// What a camera delivers in each format: the black level each image reports and its samples.
struct Taken {
    uint32_t black[3] = {};
    std::vector<uint8_t> pixels[3];
};
constexpr int kFormats[3] = {TQ_IMG_MONO8, TQ_IMG_MONO16, TQ_IMG_BGR24};

class TqKdBlack : public tqtest::TqSimTest {
  protected:
    // Plugs the camera with that profile list (and a formatted "kvf1" volume) and opens it; the lines its bring-up
    // logged in *log.
    void plug(bool kde2, const Records& profile, std::string* log, bool kvf1_formatted = false) {
        tqsim::Usb30CameraConfig config = kde2 ? tqsim::Usb30CameraConfig::kde2() : tqsim::Usb30CameraConfig::kdev();
        config.profile = profile.bytes();
        config.kvf1_formatted = kvf1_formatted;
        ASSERT_GE(tqsim::Usb30Camera::add(config, &sim_), 0);
        uint32_t count = 0;
        ASSERT_EQ(tqGetNumberDevices(&count), 0); // lists the camera plugged in now
        ASSERT_EQ(count, 1u);
        {
            tqtest::CaptureStderr capture;
            ASSERT_EQ(tqOpenDevice(0, &h_), 0);
            *log = capture.text();
        }
        // A still ramp over the whole 12-bit range, so that a black level taken off shows in every image.
        sim_->ev_sensor()->set_image(
            [](uint64_t, uint32_t column, uint32_t row) { return static_cast<uint16_t>((column * 3 + row) % 4096); });
    }
    void close() {
        tqStopAcquisition(h_);
        ASSERT_EQ(tqCloseDevice(h_), 0);
        h_ = KV_NO_DEVICE;
        sim_.reset();
        tqsim::reset();
    }
    // Grey 8, grey 16 and BGR images at one exposure.
    void take(Taken* out) {
        ASSERT_EQ(tqSetParamInt(h_, "exposure", kExposureUs), 0);
        ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", kFormats[0]), 0);
        ASSERT_EQ(tqStartAcquisition(h_), 0);
        for (int f = 0; f < 3; ++f) {
            SCOPED_TRACE(testing::Message() << "format " << kFormats[f]);
            ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", kFormats[f]), 0);
            TQ_IMG img{};
            img.size = sizeof img;
            ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
            ASSERT_EQ(img.frm, static_cast<uint32_t>(kFormats[f]));
            const size_t bytes = size_t{img.width} * img.height * (f == 0 ? 1 : f == 1 ? 2 : 3);
            out->black[f] = img.black_level;
            out->pixels[f].assign(static_cast<const uint8_t*>(img.bp), static_cast<const uint8_t*>(img.bp) + bytes);
        }
        ASSERT_EQ(tqStopAcquisition(h_), 0);
    }
    static size_t record_lines(const std::string& log) {
        size_t n = 0;
        for (size_t at = log.find(kRecordLine); at != std::string::npos; at = log.find(kRecordLine, at + 1))
            ++n;
        return n;
    }

    std::shared_ptr<tqsim::Usb30Camera> sim_;
};

TEST_F(TqKdBlack, DamagedRecordsGiveBlackLevelsWithinTheImagesRange) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "no state of threads of its own";
#endif
    struct Case {
        const char* name;
        bool kde2;
        Records damaged;
        Records held;                    // undamaged: the levels the sensor gives in place of the damaged ones
        std::vector<std::string> logged; // one line each, with the record's type, place and values
    };
    const Case cases[] = {
        {"two-point record of two erased words",
         false,
         Records().two_point(kDamaged, kDamaged),
         Records().two_point(1023, 1023),
         {"4 at 0 holds bl_1p=4294967295 bl_2p_990ms=4294967295"}},
        {"one-point record of an erased word",
         false,
         Records().record(3, {kDamaged}),
         Records().two_point(1023, 1023),
         {"3 at 0 holds bl_1p=4294967295,"}},
        {"knee record of four erased words after a good two-point one",
         false,
         Records().two_point(40, 60).knee(kDamaged, kDamaged, kDamaged, kDamaged),
         Records().two_point(40, 60).knee(1023, 1023, kDamaged, kDamaged),
         {"8 at 12 holds bl_1p=4294967295 bl_2p_xms=4294967295"}},
        {"two damaged records, the second of type 6 with 0 and an erased word",
         false,
         Records().record(3, {kDamaged}).record(6, {0, kDamaged}),
         Records().record(6, {0, 1023}),
         {"3 at 0 holds bl_1p=4294967295,", "6 at 8 holds bl_2p_990ms=4294967295"}},
        {"KDE2: two-point record of two erased words",
         true,
         Records().two_point(kDamaged, kDamaged),
         Records().two_point(1023, 1023),
         {"4 at 0 holds bl_1p=4294967295 bl_2p_990ms=4294967295"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        Taken damaged, held;
        plug(c.kde2, c.damaged, &log);
        take(&damaged);
        close();
        EXPECT_EQ(record_lines(log), c.logged.size()) << log;
        for (const std::string& line : c.logged)
            EXPECT_NE(log.find(kRecordLine + line), std::string::npos) << line << "\n" << log;
        plug(c.kde2, c.held, &log);
        take(&held);
        close();
        EXPECT_EQ(record_lines(log), 0u) << log;

        EXPECT_LE(damaged.black[0], 255u) << "grey 8";
        EXPECT_LE(damaged.black[1], 4095u) << "grey 16: 12-bit samples";
        for (int f = 0; f < 3; ++f) {
            SCOPED_TRACE(testing::Message() << "format " << kFormats[f]);
            EXPECT_EQ(damaged.black[f], held.black[f]);
            EXPECT_TRUE(damaged.pixels[f] == held.pixels[f]) << "the images differ";
        }
    }
}

// The bad-pixel list on the camera's flash is read at each kvApplyCameraProfile of a kd camera, beside its own
// profile: a profile that does not parse or cannot be read is reported whether the list is there and applies, is
// absent, or its volume cannot be mounted.
TEST_F(TqKdBlack, AProfileThatDoesNotParseIsReportedBesideTheList) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "no state of threads of its own";
#endif
    constexpr uint8_t kFlashRead = 0xE6;
    struct Case {
        const char* name;
        Records profile;
        bool fail_read; // the profile's first flash read fails
        int result;     // on a formatted volume; an unformatted one answers 33 for a sound profile
        const char* logged;
    };
    const Case cases[] = {
        {"a sound profile", Records().two_point(40, 60), false, 0, nullptr},
        {"a record of an unknown type", Records().record(10, {0}), false, KV_ERR_SYNTAX, "Error parsing Profile (34)"},
        {"a record whose length runs past the list", Records().two_point(40, 60).header(4096, 4), false, KV_ERR_SYNTAX,
         "Error parsing Profile (34)"},
        {"a sound profile that cannot be read", Records().two_point(40, 60), true, KV_ERR_FLASH_FS,
         "Error parsing Profile (2)"},
    };
    enum class Flash { NoList, List, Unformatted };
    const auto set_list = [&](int points) {
        std::string text = "Serial Number 1\nPOINTS total : " + std::to_string(points) + "\n";
        for (int i = 0; i < points; ++i)
            text += "Dark Point at " + std::to_string(10 + i) + ", 20\n";
        BADPIXELSTATISTICS made{};
        ASSERT_EQ(kvParseBadPixelsList(h_, text.c_str(), &made, 0), 0);
        ASSERT_EQ(kvSetBadPixelsList(h_, &made), 0);
        EXPECT_EQ(kvReleaseBadPixelsList(h_, &made), 0);
    };
    for (const Case& c : cases) {
        for (const Flash flash : {Flash::NoList, Flash::List, Flash::Unformatted}) {
            SCOPED_TRACE(testing::Message() << c.name << ", flash " << static_cast<int>(flash));
            std::string log;
            plug(false, c.profile, &log, flash != Flash::Unformatted);
            if (flash == Flash::List) {
                ASSERT_NO_FATAL_FAILURE(set_list(3));
                ASSERT_EQ(kvSaveBadPixelsList(h_), 0);
                ASSERT_NO_FATAL_FAILURE(set_list(1)); // the camera's list until the stored one is applied
            }
            if (c.fail_read) {
                tqsim::set_fast_timeouts(true); // the failed read is not waited for
                sim_->fail_requests(kFlashRead);
            }
            int result = -1;
            {
                tqtest::CaptureStderr capture;
                result = kvApplyCameraProfile(h_);
                log = capture.text();
            }
            EXPECT_EQ(result, flash == Flash::Unformatted && c.result == 0 ? KV_ERR_FLASH_FS : c.result);
            if (c.logged)
                EXPECT_NE(log.find(c.logged), std::string::npos) << log;
            else
                EXPECT_EQ(log.find("Error parsing Profile"), std::string::npos) << log;
            BADPIXELSTATISTICS* applied = nullptr;
            ASSERT_EQ(kvGetBadPixelsList(h_, &applied), 0);
            EXPECT_EQ(applied->points_total, flash == Flash::List ? 3u : 0u) << "the stored list applies";
            close();
        }
    }
}

} // namespace kd_black
} // namespace
