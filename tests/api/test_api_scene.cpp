// End to end through tq on the `default` set-up's cameras: their names, hardware numbers and frame sizes, the images
// of config.ini's bad-pixel correction on cameras without a list, their
// readouts of every depth agreeing and the format (and so the samples' scale) of the 16-bit formats at each depth,
// the images after a change of depth all of the new readout, the black of processed images (the KF9P's at every
// readout depth, with the record's black level), the picture of every processed format at every readout depth
// against depth 12, exposures above the longest refused, and, looking at the simulated chart, its place in the middle
// of every image, the mosaic's phase, white balance (also on a window), the colours of every colour output format,
// automatic exposure and gain on every camera (also from a black start; on the KD2C also at an exposure limit), the
// linear response to exposure and gain steps on the colour KF9P, the colour KD2C and the KDEV, and the CMV cameras'
// gain range against the gain their images show.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api/scene_fixture.h"
#include "sim/parts/kf_eeprom_image.h"
#include "support/capture_stderr.h"
#include "tqcam/kvfs.h"

namespace {

using tqtest::Rect;
using tqtest::SceneCamera;

using DefaultSetUp = tqtest::SceneTest;

// Each camera of the set-up lists under the model name of its sensor, and its hardware number names the sensor,
// so that its bad-pixel list can be saved (on a freshly formatted volume).
TEST_F(DefaultSetUp, CamerasListUnderTheirSensorsNamesAndSaveTheirBadPixelLists) {
    const struct {
        const char* serial;
        const char* name;
        uint32_t sensor_id; // 0: a USB 2.0 camera, whose list lives in its EEPROM
    } cameras[] = {{"13370059", "TQ-89 Color", 0},      {"13340250", "TQ-KD2C Mono", 0x620},
                   {"13320150", "TQ-KDEV Mono", 0xE13}, {"13390350", "TQ-KD3C Mono", 0xC03},
                   {"13300450", "TQ-KDNO Mono", 0x103}, {"13340551", "TQ-KD2C Color", 0x620}};
    uint32_t count = 0;
    ASSERT_EQ(tqGetNumberDevices(&count), 0);
    ASSERT_EQ(count, 6u);
    for (uint32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(cameras[i].serial);
        char text[256] = {};
        ASSERT_EQ(tqGetDeviceInfoString(i, "device_sn", text, sizeof text), 0);
        EXPECT_STREQ(text, cameras[i].serial);
        ASSERT_EQ(tqGetDeviceInfoString(i, "device_name", text, sizeof text), 0);
        EXPECT_STREQ(text, cameras[i].name);
        if (!cameras[i].sensor_id) continue;
        ASSERT_EQ(tqOpenDevice(i, &h_), 0);
        uint32_t hardware = 0;
        EXPECT_EQ(kvGetHWN2(h_, &hardware), 0);
        EXPECT_EQ(hardware >> 20, cameras[i].sensor_id);
        ASSERT_EQ(kvfsInit(h_), 0);
        ASSERT_EQ(kvfsFormat("kvf1"), 0);
        ASSERT_EQ(kvfsClose(), 0);
        EXPECT_EQ(kvSaveBadPixelsList(h_), 0);
        close();
    }
}

// Each kd camera tells whether it has colour filters and delivers its sensor's frame in the grey, 16-bit and colour
// formats, and the KDNO its 2 x 2 subsampled one at downsampling 2; the KD3C's CMV300 has no downsampling to offer.
TEST_F(DefaultSetUp, KdCamerasDeliverTheirSensorsFrameAtEachFactor) {
    const struct {
        SceneCamera camera;
        uint32_t width, height, factors;
    } cameras[] = {{tqtest::kKd2c, 2048, 1088, 1},
                   {tqtest::kKdev, 1280, 1024, 1},
                   {tqtest::kKd3c, 640, 480, 1},
                   {tqtest::kKdno, 1280, 1024, 2},
                   {tqtest::kKd2cColour, 2048, 1088, 1}};
    for (const auto& c : cameras) {
        SCOPED_TRACE(c.camera.label);
        open(c.camera);
        // The KD2Cs share one timing text: only the colour one reports its mosaic.
        EXPECT_EQ(get_int("iscolor"), c.camera.cfa != 0);
        EXPECT_EQ(get_int("cfa"), static_cast<int>(c.camera.cfa));
        int factors = 0;
        ASSERT_EQ(tqGetParamInt(h_, "downsampling:max", &factors), 0);
        EXPECT_EQ(factors, static_cast<int>(c.factors));
        for (uint32_t factor = 1; factor <= c.factors; ++factor) {
            set_int("downsampling", static_cast<int>(factor));
            for (int format : {TQ_IMG_MONO8, TQ_IMG_MONO16, TQ_IMG_BGR24}) {
                SCOPED_TRACE(format);
                set_int("imgdataformat", format);
                ASSERT_EQ(tqStartAcquisition(h_), 0);
                const TQ_IMG img = image();
                EXPECT_EQ(img.width, c.width / factor);
                EXPECT_EQ(img.height, c.height / factor);
                ASSERT_EQ(tqStopAcquisition(h_), 0);
            }
        }
        close();
    }
}

// What one open and close of the KD2C writes to stderr by log level: at the default level 3 and the quiet level 4
// only the file line of its empty "kvf1" (the set-up's volume mounts: no error), below 2 the traces of the core
// and the sensor too.
TEST_F(DefaultSetUp, OpenAndCloseLogOnlyFileLinesAtTheDefaultAndQuietLevels) {
    const std::string file_line = "kv77api: Bad Pixel List file 'kvf1/bad_pixel_list.txt' not found\n";
    struct LevelBack {
        ~LevelBack() { tqSetParamInt(nullptr, "debug_level", 3); }
    } level_back;
    const struct {
        int level;
        bool traces;
    } cases[] = {{4, false}, {3, false}, {1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        ASSERT_EQ(tqSetParamInt(nullptr, "debug_level", c.level), 0);
        std::string text;
        {
            tqtest::CaptureStderr err;
            open({"KD2C", 0x13340250, 0});
            close();
            text = err.text();
        }
        if (!c.traces) {
            EXPECT_EQ(text, file_line);
            continue;
        }
        for (const std::string& line : {std::string("kv77api: Adding camera context"), std::string("Enable sensor\n"),
                                        std::string("kv77api: freq="), std::string("DisableSensor\n"), file_line})
            EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }
}

// A timing text in the Resources folder that cannot be read gives way to the built-in one, and its two lines say so
// once per open of its camera: the listings that come with every open read no text of a camera whose controller
// runs its program with a configured FPGA (the KD2C's open lists the KF9P too).
TEST_F(DefaultSetUp, UnreadableTimingTextIsReportedOncePerOpen) {
    char folder[] = "/tmp/tqcam_res_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const char* given = getenv("TQCAM_RESOURCES");
    const std::string saved = given ? given : "";
    const std::string dir = std::string(folder) + "/";
    const struct {
        SceneCamera camera;
        std::string text;
    } cases[] = {{tqtest::kKf9p, dir + "KF9P.TM"}, {tqtest::kKd2cColour, dir + "KD_CMV2000.TM"}};
    for (const auto& c : cases)
        ASSERT_EQ(mkdir(c.text.c_str(), 0700), 0);
    setenv("TQCAM_RESOURCES", dir.c_str(), 1);
    const auto count = [](const std::string& text, const std::string& line) {
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.camera.label);
        std::string text;
        {
            tqtest::CaptureStderr err;
            open(c.camera);
            close();
            text = err.text();
        }
        EXPECT_EQ(count(text, "Timing text "), 2u) << text;
        EXPECT_EQ(count(text, "Timing text " + c.text + " could not be read: not a regular file\n"), 1u) << text;
        EXPECT_EQ(count(text, "Timing text " + c.text + " not used: the embedded one is\n"), 1u) << text;
    }
    if (given)
        setenv("TQCAM_RESOURCES", saved.c_str(), 1);
    else
        unsetenv("TQCAM_RESOURCES");
    for (const auto& c : cases)
        rmdir(c.text.c_str());
    rmdir(folder);
}

// "DoBPC" of config.ini on a camera without a bad-pixel list (the kd cameras' empty volumes, the KF9P's EEPROM
// list of no entries, one past its room or erased) leaves nothing to correct: the images come, the same picture as
// with correction off, and one line says why, however many images follow.
TEST_F(DefaultSetUp, BadPixelCorrectionWithoutAListLeavesTheImagesAsTheyAre) {
    char folder[] = "/tmp/tqcam_bpc_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = std::string(folder) + "/", ini = dir + "config.ini";
    const char* given = getenv("TQCAM_RESOURCES");
    const std::string saved = given ? given : "";
    setenv("TQCAM_RESOURCES", dir.c_str(), 1);
    const std::string line =
        "kv77api: Bad-pixel correction is on, but the camera has no bad-pixel list: images are not corrected\n";
    const auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    // The block means of the second of two grey images with that "DoBPC" (of 256 lines across the middle); the log of
    // the open and the images.
    const auto take = [&](const SceneCamera& camera, int do_bpc, std::string* log) {
        std::ofstream(ini) << "[BrimCode\\kv77api]\nDoBPC=" << do_bpc << "\n";
        std::vector<double> means;
        tqtest::CaptureStderr err;
        open(camera);
        set_format(TQ_IMG_MONO8, 0, 256); // a band across the chart's middle
        set_float("gain", 0);
        set_int("exposure", 5000);
        EXPECT_EQ(tqStartAcquisition(h_), 0);
        for (int i = 0; i < 2; ++i) {
            const TQ_IMG img = image();
            if (!img.bp) break;
            means = tqtest::block_means(img.bp, img.frm, img.width, img.height);
        }
        close();
        *log = err.text();
        return means;
    };
    const struct {
        SceneCamera camera;
        int do_bpc;
        int kf_list_count; // the KF9P's EEPROM list count word; -1: the kd cameras' volume without a list
    } cases[] = {{tqtest::kKd2c, 1, -1}, {tqtest::kKd2c, 2, -1},  {tqtest::kKd2c, -1, -1},
                 {tqtest::kKd3c, 1, -1}, {tqtest::kKdno, 1, -1},  {tqtest::kKd2cColour, 1, -1},
                 {tqtest::kKf9p, 1, 0},  {tqtest::kKf9p, 1, 623}, {tqtest::kKf9p, 1, 0xFFFF}};
    const char* reference_of = nullptr;
    std::vector<double> reference;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.camera.label << " DoBPC " << c.do_bpc << " list " << c.kf_list_count);
        if (c.kf_list_count >= 0) {
            const tqtest::SimCamera sim = tqtest::sim_camera(c.camera.serial);
            ASSERT_NE(sim.kf, nullptr);
            const auto n = static_cast<uint16_t>(c.kf_list_count);
            sim.kf->write_eeprom(tqsim::KfEepromImage::kListAddress,
                                 {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        }
        std::string log;
        if (reference_of != c.camera.label) {
            reference = take(c.camera, 0, &log);
            reference_of = c.camera.label;
            ASSERT_FALSE(reference.empty());
            const auto [low, high] = std::minmax_element(reference.begin(), reference.end());
            ASSERT_GT(*high - *low, 50.0) << "the uncorrected image shows the chart";
            EXPECT_EQ(count(log, "Bad-pixel correction"), 0u) << log;
        }
        const std::vector<double> corrected = take(c.camera, c.do_bpc, &log);
        const tqtest::BlockDifference d = tqtest::block_difference(reference, corrected);
        EXPECT_LE(d.median, 0.5) << d;
        EXPECT_LE(d.p99, 1.5) << d;
        EXPECT_EQ(count(log, "Bad-pixel correction"), 1u) << log;
        EXPECT_EQ(count(log, line), 1u) << log;
    }
    if (given)
        setenv("TQCAM_RESOURCES", saved.c_str(), 1);
    else
        unsetenv("TQCAM_RESOURCES");
    unlink(ini.c_str());
    rmdir(folder);
}

// The format a 16-bit format's image comes in at a readout depth: at 8 bits the 8-bit format of its kind.
uint32_t delivered(int format, int depth) {
    if (depth == 8 && format == TQ_IMG_MONO16) return TQ_IMG_MONO8;
    if (depth == 8 && format == TQ_IMG_RAW16) return TQ_IMG_RAW8;
    return static_cast<uint32_t>(format);
}

class DepthScene : public tqtest::SceneTest {
  protected:
    // A patch's level in the units of the image's samples, read by the width its format gives them.
    static double level(const TQ_IMG& img, const Rect& r) {
        return img.frm == TQ_IMG_MONO8 || img.frm == TQ_IMG_RAW8 ? byte_mean(img, r) : grey_mean(img, r);
    }
    // Keeps the region to the lines of a patch of the full image (a change of camera mode restores the full frame),
    // so that the stream carries little more than the patch; the patch within the region.
    Rect band(const Rect& p) {
        const int y = static_cast<int>(p.y0) & ~1, height = (static_cast<int>(p.y1) - y + 1) & ~1;
        if (get_int("height") != height) set_int("height", height);
        if (get_int("offsetY") != y) set_int("offsetY", y);
        return {p.x0, p.y0 - y, p.x1, p.y1 - y};
    }
};

// At one exposure a camera's readouts of every depth agree, and the record's format says its samples' width and
// scale, one format for one request on every camera. A grey patch reads 16 times as much in the 16-bit raw image at
// 12 bits as in the raw 8 one, whichever clock a kd sensor runs at for each depth. The 16-bit formats (grey 16, raw
// 16) come as such at 10 and 12 bits (16-bit samples at the readout's scale: the patch 4 times less at 10), and as
// the 8-bit format of their kind at 8 bits (grey 8, raw 8: 8-bit samples, the patch 16 times less), whether the
// camera reads 8 bits out in a mode of its own (raw on the KDEV, processed on the other kd cameras) or in its 16-bit
// mode (the KF9P); so in the raw images and in every camera's grey (on a colour camera the luminance of the
// processed colour image, whose picture is the same at every depth).
TEST_F(DepthScene, ReadoutsOfEveryDepthAgreeAndTheirFormatSaysTheirScale) {
    for (const SceneCamera& camera :
         {tqtest::kKf9p, tqtest::kKd2c, tqtest::kKdev, tqtest::kKd3c, tqtest::kKdno, tqtest::kKd2cColour}) {
        SCOPED_TRACE(camera.label);
        open(camera);
        set_float("gain", 0);
        set_int("exposure", 6000);
        set_int("imgdataformat", TQ_IMG_RAW8);
        ASSERT_EQ(tqStartAcquisition(h_), 0);
        const Rect grey = patch("grey 3");
        const TQ_IMG raw8 = image();
        ASSERT_EQ(raw8.frm, static_cast<uint32_t>(TQ_IMG_RAW8));
        const double eight = byte_mean(raw8, grey);
        ASSERT_GT(eight, 20) << "the patch stands clear of black";
        for (int format : {TQ_IMG_RAW16, TQ_IMG_MONO16}) {
            double reference = 0; // the patch at 12 bits
            for (int depth : {12, 10, 8}) {
                SCOPED_TRACE(testing::Message() << "format " << format << " depth " << depth);
                set_int("imgdataformat", format); // first: the 8-bit formats take no depth
                set_int("output_bit_depth", depth);
                const TQ_IMG img = image();
                ASSERT_EQ(img.frm, delivered(format, depth));
                const double patch_level = level(img, grey);
                if (depth == 12) {
                    reference = patch_level;
                    if (format == TQ_IMG_RAW16) {
                        EXPECT_NEAR(reference / eight, 16, 16 * 0.03) << eight << " " << reference;
                    }
                } else {
                    EXPECT_NEAR(patch_level * (1 << (12 - depth)) / reference, 1, 0.03) << patch_level;
                }
            }
        }
        close();
    }
}

// Images taken after a write of "output_bit_depth" are all of the new readout, from the first on: their format and
// their samples' scale (a grey patch against the 12-bit image), none of the readout just left, also where only the
// request carries the depth and the camera keeps its mode (the KF9P at every depth, a kd camera between 10 and 12
// bits); every change between two of the three depths is made once.
TEST_F(DepthScene, ImagesAfterAReadoutChangeAreAllOfTheNewReadout) {
    for (const SceneCamera& camera : {tqtest::kKf9p, tqtest::kKd2c}) {
        SCOPED_TRACE(camera.label);
        open(camera);
        set_float("gain", 0);
        set_int("exposure", 6000);
        set_int("imgdataformat", TQ_IMG_RAW16);
        const Rect whole = patch("grey 3");
        Rect grey = band(whole);
        ASSERT_EQ(tqStartAcquisition(h_), 0);
        const double at12 = level(image(), grey);
        for (int depth : {8, 12, 10, 8, 10, 12}) {
            set_int("output_bit_depth", depth);
            grey = band(whole);
            for (int i = 0; i < 3; ++i) {
                SCOPED_TRACE(testing::Message() << "depth " << depth << " image " << i);
                const TQ_IMG img = image();
                ASSERT_EQ(img.frm, delivered(TQ_IMG_RAW16, depth));
                EXPECT_NEAR(level(img, grey) * (1 << (12 - depth)) / at12, 1, 0.03) << level(img, grey);
            }
        }
        close();
    }
}

// The chart's black margins left and right of its top patch row in a BGR image (6 % of the active width each, the
// chart being centred): each edge found from the end patch outward, where the columns' brightness falls half way to
// the surround's.
std::pair<int32_t, int32_t> chart_margins(const TQ_IMG& img) {
    const int32_t w = static_cast<int32_t>(img.width);
    const uint32_t y0 = img.height / 10, y1 = img.height * 18 / 100; // the middle of the top patch row
    std::vector<double> column(img.width);
    const auto* p = static_cast<const uint8_t*>(img.bp);
    for (uint32_t y = y0; y < y1; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                column[x] += p[(size_t{y} * img.width + x) * 3 + c];
    const auto mean = [&](double from, double to) {
        const int32_t a = static_cast<int32_t>(from * w), b = static_cast<int32_t>(to * w);
        double sum = 0;
        for (int32_t x = a; x < b; ++x)
            sum += column[x];
        return sum / (b - a);
    };
    const double left = (mean(0.015, 0.045) + mean(0.10, 0.15)) / 2,
                 right = (mean(0.955, 0.985) + mean(0.85, 0.90)) / 2;
    int32_t first = static_cast<int32_t>(0.125 * w), last = static_cast<int32_t>(0.875 * w);
    while (first > 0 && column[first - 1] > left)
        --first;
    while (last + 1 < w && column[last + 1] > right)
        ++last;
    return {first, w - 1 - last};
}

// Every processed image takes off the black level the frame reports: the chart's black surround reads black in
// the colour formats of every camera, and in a colour camera's processed grey. The chart sits in the middle of every
// camera's image: its margins left and right are equal within 4 pixels.
TEST_F(DefaultSetUp, ProcessedImagesShowTheSurroundBlack) {
    for (const SceneCamera& camera :
         {tqtest::kKf9p, tqtest::kKd2c, tqtest::kKdev, tqtest::kKd3c, tqtest::kKdno, tqtest::kKd2cColour}) {
        SCOPED_TRACE(camera.label);
        open(camera);
        set_float("gain", 0);
        set_int("exposure", 6000);
        std::vector<int> formats = {TQ_IMG_BGR24, TQ_IMG_BGRA32, TQ_IMG_PLANAR};
        if (camera.cfa) formats.insert(formats.end(), {TQ_IMG_MONO8, TQ_IMG_MONO16});
        set_int("imgdataformat", formats[0]);
        ASSERT_EQ(tqStartAcquisition(h_), 0);
        for (int format : formats) {
            SCOPED_TRACE(format);
            set_int("imgdataformat", format);
            const TQ_IMG img = image();
            ASSERT_EQ(img.frm, static_cast<uint32_t>(format));
            const Rect black = surround();
            double level = 0; // of full scale
            if (format == TQ_IMG_MONO8)
                level = byte_mean(img, black) / 255;
            else if (format == TQ_IMG_MONO16)
                level = grey_mean(img, black) / 4095; // the frame's 12-bit samples
            else
                for (double m : colour_means(img, black))
                    level = std::max(level, m / 255);
            EXPECT_LE(level, 0.02) << "black level reported " << img.black_level;
            if (format != TQ_IMG_BGR24) continue;
            const auto [left, right] = chart_margins(img);
            EXPECT_NEAR(left, right, 4) << "margins " << left << " and " << right;
        }
        close();
    }
}

// At every readout depth of the KF9P ("output_bit_depth" 8, 10 and 12; the GenTL producer reads its 8-bit formats
// at depth 8) its processed images take off the black read from its frame: the surround reads black within 1 % of
// full scale in the colour and grey formats (BGRA and planar colour come from the same processed frame as BGR). The
// record's black_level is in the units of the samples it describes: a raw image's is the black its surround reads,
// a grey image's that of the raw image of the same sample width (at 8 bits the 16-bit formats come as 8-bit ones).
TEST_F(DefaultSetUp, Kf9pBlacksHoldAtEveryReadoutDepth) {
    open(tqtest::kKf9p);
    set_float("gain", 0);
    set_int("exposure", 3000);
    for (int depth : {8, 10, 12}) {
        SCOPED_TRACE(testing::Message() << "depth " << depth);
        set_int("imgdataformat", TQ_IMG_BGR24); // the 8-bit grey and raw formats keep the depth they find
        set_int("output_bit_depth", depth);
        ASSERT_EQ(tqStartAcquisition(h_), 0);
        uint32_t raw_black[2] = {}; // of the 8-bit and the 16-bit raw image
        for (int format : {TQ_IMG_RAW8, TQ_IMG_RAW16, TQ_IMG_BGR24, TQ_IMG_MONO8, TQ_IMG_MONO16}) {
            SCOPED_TRACE(testing::Message() << "format " << format);
            set_int("imgdataformat", format);
            const TQ_IMG img = image();
            ASSERT_EQ(img.frm, delivered(format, depth));
            const Rect black = surround();
            const bool bytes = img.frm == TQ_IMG_RAW8 || img.frm == TQ_IMG_MONO8;
            const double full = bytes ? 255 : (1 << depth) - 1; // 16-bit images keep the readout's scale
            switch (img.frm) {
            case TQ_IMG_RAW8:
            case TQ_IMG_RAW16: {
                const double level = bytes ? byte_mean(img, black) : grey_mean(img, black);
                EXPECT_NEAR(img.black_level, level, 1);
                raw_black[bytes ? 0 : 1] = img.black_level;
                break;
            }
            case TQ_IMG_MONO8:
            case TQ_IMG_MONO16: {
                const double level = bytes ? byte_mean(img, black) : grey_mean(img, black);
                EXPECT_LE(level / full, 0.01) << level;
                EXPECT_EQ(img.black_level, raw_black[bytes ? 0 : 1]);
                break;
            }
            default:
                for (double m : colour_means(img, black))
                    EXPECT_LE(m / full, 0.01) << m;
            }
        }
        ASSERT_EQ(tqStopAcquisition(h_), 0);
    }
    close();
}

// Every camera of the set-up refuses an exposure above the longest it takes, "exposure:max" (1 s), with 11 through
// each kv call that carries one, and changes nothing: "exposure" and the camera's request (its transfer size too)
// keep what was set before. The longest itself is taken.
TEST_F(DefaultSetUp, ExposuresAboveTheLongestAreRefused) {
    const SceneCamera cameras[] = {tqtest::kKf9p, tqtest::kKd2c, tqtest::kKd2cColour,
                                   tqtest::kKdev, tqtest::kKd3c, tqtest::kKdno};
    const auto request = [&] {
        SETMODE r{};
        r.wSize = sizeof r;
        EXPECT_EQ(kvGetModeEx(h_, &r), 0);
        return r;
    };
    for (const SceneCamera& camera : cameras) {
        SCOPED_TRACE(camera.label);
        open(camera);
        set_int("exposure", 5000);
        const SETMODE before = request();
        ASSERT_EQ(before.dwExposure, 5000u);
        const uint32_t longest = static_cast<uint32_t>(get_int("exposure:max"));
        for (uint32_t exposure : {longest + 1, 2000000u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(exposure);
            SETMODE longer = before;
            longer.dwExposure = exposure;
            longer.dwPPTB = before.dwPPTB == 128 ? 256 : 128; // a transfer size the camera would take
            const struct {
                const char* call;
                std::function<int()> set;
            } calls[] = {{"kvSetExposure", [&] { return kvSetExposure(h_, exposure); }},
                         {"kvSetMode",
                          [&] {
                              return kvSetMode(h_, exposure, before.dwMode, before.dwOffsetX, before.dwOffsetY,
                                               before.dwWidth, before.dwHeight);
                          }},
                         {"kvSetModeEx", [&] { return kvSetModeEx(h_, &longer); }}};
            for (const auto& c : calls) {
                SCOPED_TRACE(c.call);
                EXPECT_EQ(c.set(), KV_ERR_INVALID_ARG);
                const SETMODE now = request();
                EXPECT_EQ(now.dwExposure, 5000u);
                EXPECT_EQ(now.dwPPTB, before.dwPPTB);
                EXPECT_EQ(get_int("exposure"), 5000);
            }
        }
        EXPECT_EQ(kvSetExposure(h_, longest), 0);
        EXPECT_EQ(get_int("exposure"), static_cast<int>(longest));
        close();
    }
}

// Every processed format shows at readout depths 10 and 8 the picture it shows at depth 12, on the cameras whose
// black lies well above 0 (exposure 3000 us, 0 dB): the means of its 32 x 32-pixel blocks, channel by channel, lie
// within rounding of those at depth 12: a grey image's of the 8-bit grey image's (a 16-bit one's samples brought to
// an 8-bit scale), a colour image's of the BGR image's (BGRA and planar colour come from the same processed frame).
// The kernels work in 12-bit steps at every depth, so an 8-bit picture may lie a step or two off in a block.
TEST_F(DefaultSetUp, ProcessedImagesShowTheSamePictureAtEveryReadoutDepth) {
    for (const SceneCamera& camera : {tqtest::kKf9p, tqtest::kKd2cColour, tqtest::kKdev, tqtest::kKdno}) {
        SCOPED_TRACE(camera.label);
        open(camera);
        set_float("gain", 0);
        set_int("exposure", 3000);
        std::vector<double> grey, colour; // at depth 12
        for (int depth : {12, 10, 8}) {
            SCOPED_TRACE(testing::Message() << "depth " << depth);
            set_int("imgdataformat", TQ_IMG_BGR24);
            set_int("output_bit_depth", depth);
            ASSERT_EQ(tqStartAcquisition(h_), 0);
            std::vector<int> formats = {TQ_IMG_MONO8, TQ_IMG_BGR24};
            if (depth != 12) formats.insert(formats.end(), {TQ_IMG_MONO16, TQ_IMG_BGRA32, TQ_IMG_PLANAR});
            for (int format : formats) {
                SCOPED_TRACE(testing::Message() << "format " << format);
                set_int("imgdataformat", format);
                const TQ_IMG img = image();
                ASSERT_NE(img.bp, nullptr);
                // A grey request may come as raw data (a monochrome camera's readout); it is measured as it came.
                const bool is_grey = format == TQ_IMG_MONO8 || format == TQ_IMG_MONO16;
                if (!is_grey || depth == 12) {
                    ASSERT_EQ(img.frm, static_cast<uint32_t>(format));
                }
                const bool wide = img.frm == TQ_IMG_MONO16 || img.frm == TQ_IMG_RAW16;
                const std::vector<double> means =
                    tqtest::block_means(img.bp, img.frm, img.width, img.height, wide ? 1 << (depth - 8) : 1);
                if (depth == 12) {
                    ASSERT_FALSE(means.empty());
                    EXPECT_GT(*std::max_element(means.begin(), means.end()), 100) << "the chart's brightest block";
                    (is_grey ? grey : colour) = means;
                    continue;
                }
                const tqtest::BlockDifference d = tqtest::block_difference(is_grey ? grey : colour, means);
                EXPECT_LE(d.median, 1.0) << d;
                EXPECT_LE(d.p99, 3.0) << d;
            }
            ASSERT_EQ(tqStopAcquisition(h_), 0);
        }
        close();
    }
}

class ColourScene : public tqtest::SceneTest, public ::testing::WithParamInterface<SceneCamera> {
  protected:
    // Opens the camera and acquires BGR24 images at 5 ms, balanced once; answers the first balanced image.
    TQ_IMG start_balanced_bgr() {
        open(GetParam());
        set_int("exposure", 5000);
        set_int("imgdataformat", TQ_IMG_BGR24);
        EXPECT_EQ(tqStartAcquisition(h_), 0);
        image();
        set_int("manual_wb", 1);
        return image();
    }
};

// The raw mosaic (16-bit, linear) shows each primary patch brightest at the positions "cfa" names for its colour.
TEST_P(ColourScene, RawMosaicPhaseAgreesWithCfa) {
    const SceneCamera& camera = GetParam();
    open(camera);
    EXPECT_EQ(get_int("iscolor"), 1);
    EXPECT_EQ(get_int("cfa"), static_cast<int>(camera.cfa));
    set_int("imgdataformat", TQ_IMG_RAW16);
    set_int("exposure", 5000);
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    const TQ_IMG img = image();
    ASSERT_EQ(img.frm, uint32_t{TQ_IMG_RAW16});
    // Quad positions (top left, top right, bottom left, bottom right) of red, green and blue by mosaic code.
    const auto positions = [](uint32_t cfa) -> std::array<int, 3> {
        switch (cfa) {
        case 1:
            return {0, 1, 3};
        case 4:
            return {3, 1, 0};
        case 5:
            return {1, 0, 2};
        default:
            return {2, 0, 1}; // 6, GBRG
        }
    };
    const std::array<int, 3> at = positions(camera.cfa);
    const char* patches[] = {"red", "green", "blue"};
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(patches[c]);
        const std::array<double, 4> q = quad_means(img, patch(patches[c]));
        for (int other = 0; other < 3; ++other) {
            if (other == c) continue;
            EXPECT_GT(q[at[c]], 2 * q[at[other]]) << q[0] << " " << q[1] << " " << q[2] << " " << q[3];
        }
    }
}

// Largest channel difference of a patch's means, relative to their largest.
double spread(const std::array<double, 3>& m) {
    const double high = *std::max_element(m.begin(), m.end()), low = *std::min_element(m.begin(), m.end());
    return (high - low) / high;
}

// The neutral patches of the chart that stay clear of black and of clipping.
const char* const kGreys[] = {"grey 2", "grey 3", "grey 4"};

// A colour camera opens with its sensor's balance: the greys of its first image are neutral. With unit gains the
// sensor's filters cast them; the one-shot balance (on the next image) and the automatic one (over a few dozen
// images) bring them to equal red, green and blue.
TEST_P(ColourScene, BalancesBringTheGreysToNeutral) {
    open(GetParam());
    set_int("imgdataformat", TQ_IMG_BGR24);
    set_int("exposure", 5000);
    const auto unit_gains = [&] {
        set_float("wb_kr", 1);
        set_float("wb_kg", 1);
        set_float("wb_kb", 1);
    };
    const auto worst_grey = [&](const TQ_IMG& img) {
        double worst = 0;
        for (const char* g : kGreys) {
            const std::array<double, 3> m = colour_means(img, patch(g));
            worst = std::max(worst, spread(m));
        }
        return worst;
    };
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    EXPECT_LT(worst_grey(image()), 0.03) << "the balance the camera opens with";

    unit_gains();
    EXPECT_GT(worst_grey(image()), 0.1) << "the filters cast the greys";

    set_int("manual_wb", 1);
    EXPECT_LT(worst_grey(image()), 0.03) << "one-shot balance";

    unit_gains();
    set_int("auto_wb", 1);
    // The automatic balance takes a step on the frames numbered 2 modulo 4. An image is the newest frame, so on a
    // loaded machine images skip frames: the wait is for ten steps (forty images when none are skipped).
    for (int steps = 0, images = 0; steps < 10 && images < 400; ++images)
        if (image().nframe % 4 == 2) ++steps;
    EXPECT_LT(worst_grey(image()), 0.03) << "automatic balance";
}

// After balance the primaries and secondaries keep their dominant channels in every colour output format.
TEST_P(ColourScene, ColoursKeepTheirDominantChannelsInEveryColourFormat) {
    start_balanced_bgr();
    struct Expect {
        const char* patch;
        bool high[3]; // red, green, blue: among the dominant channels
    };
    const Expect colours[] = {{"red", {true, false, false}},    {"green", {false, true, false}},
                              {"blue", {false, false, true}},   {"cyan", {false, true, true}},
                              {"magenta", {true, false, true}}, {"yellow", {true, true, false}}};
    for (int format : {TQ_IMG_BGR24, TQ_IMG_BGRA32, TQ_IMG_PLANAR}) {
        SCOPED_TRACE(format);
        set_int("imgdataformat", format);
        const TQ_IMG img = image();
        ASSERT_EQ(img.frm, static_cast<uint32_t>(format));
        for (const Expect& e : colours) {
            SCOPED_TRACE(e.patch);
            const std::array<double, 3> m = colour_means(img, patch(e.patch));
            double low_high = 255, high_low = 0;
            for (int c = 0; c < 3; ++c)
                (e.high[c] ? low_high : high_low) = e.high[c] ? std::min(low_high, m[c]) : std::max(high_low, m[c]);
            EXPECT_GT(low_high, 1.5 * high_low) << m[0] << " " << m[1] << " " << m[2];
        }
    }
}

// The grey images of a colour camera are the luminance of its balanced colours: over the chart's 18 patches the
// 8- and 16-bit grey means lie within 3 % of the BT.601 luminance of the BGR image's channel means, so the yellow
// patch is far brighter than the blue one (a grey of one channel alone put blue above yellow).
TEST_P(ColourScene, GreyImagesAreTheLuminanceOfTheColourImage) {
    const TQ_IMG bgr = start_balanced_bgr();
    ASSERT_EQ(bgr.frm, uint32_t{TQ_IMG_BGR24});
    std::vector<std::pair<std::string, double>> luma; // each patch's luminance in 8-bit units
    for (const tqsim::ScenePatch& p : tqsim::Scene::patches()) {
        if (std::string(p.name) == "gradient" || std::string(p.name) == "edge") continue;
        const std::array<double, 3> m = colour_means(bgr, patch(p.name));
        luma.emplace_back(p.name, 0.299 * m[0] + 0.587 * m[1] + 0.114 * m[2]);
    }
    ASSERT_EQ(luma.size(), 18u);
    // The mean of a grey image over a patch, in 8-bit units. The 8-bit outputs truncate: the BGR channels and the
    // grey alike lie half a unit below the 16-bit (12-bit) samples' scale on average.
    const auto grey = [&](const TQ_IMG& img, const std::string& name) {
        const Rect r = patch(name);
        double sum = 0;
        for (uint32_t y = r.y0; y < r.y1; ++y)
            for (uint32_t x = r.x0; x < r.x1; ++x)
                sum += img.frm == TQ_IMG_MONO8
                           ? static_cast<const uint8_t*>(img.bp)[size_t{y} * img.width + x]
                           : static_cast<const uint16_t*>(img.bp)[size_t{y} * img.width + x] / 16.0 - 0.5;
        return sum / (double(r.x1 - r.x0) * (r.y1 - r.y0));
    };
    for (int format : {TQ_IMG_MONO8, TQ_IMG_MONO16}) {
        SCOPED_TRACE(format);
        set_int("imgdataformat", format);
        const TQ_IMG img = image();
        ASSERT_EQ(img.frm, static_cast<uint32_t>(format));
        for (const auto& [name, y] : luma) {
            const double g = grey(img, name);
            EXPECT_NEAR(g, y, 0.03 * y) << name;
        }
        EXPECT_GT(grey(img, "yellow"), 2 * grey(img, "blue"));
    }
}

INSTANTIATE_TEST_SUITE_P(DefaultSetUp, ColourScene, ::testing::Values(tqtest::kKf9p, tqtest::kKd2cColour),
                         ::testing::PrintToStringParamName());

// On a window the balances read the window's pixels: the KF9P's frame lines hold the sensor's whole width, the
// window in the middle of the "grey 4" patch far into them and the chart's black surround at their start. The
// one-shot balance and the automatic one both bring the window's grey to neutral.
TEST_F(DefaultSetUp, BalancesOnAWindowReadItsPixels) {
    constexpr int kSize = 256;
    open(tqtest::kKf9p);
    set_int("imgdataformat", TQ_IMG_BGR24);
    const tqsim::ScenePatch& grey = tqsim::Scene::patch("grey 4");
    const int centre_x = static_cast<int>((grey.u0 + grey.u1) / 2 * get_int("width"));
    const int centre_y = static_cast<int>((grey.v0 + grey.v1) / 2 * get_int("height"));
    set_int("width", kSize);
    set_int("height", kSize);
    set_int("offsetX", (centre_x - kSize / 2) & ~15);
    set_int("offsetY", (centre_y - kSize / 2) & ~1);
    set_int("exposure", 5000);
    const auto unit_gains = [&] {
        set_float("wb_kr", 1);
        set_float("wb_kg", 1);
        set_float("wb_kb", 1);
    };
    const Rect middle{kSize / 4, kSize / 4, 3 * kSize / 4, 3 * kSize / 4};
    const auto cast = [&](const TQ_IMG& img) {
        EXPECT_EQ(img.width, uint32_t{kSize});
        return spread(colour_means(img, middle));
    };
    unit_gains();
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    EXPECT_GT(cast(image()), 0.1) << "the filters cast the grey";

    set_int("manual_wb", 1);
    EXPECT_LT(cast(image()), 0.03) << "one-shot balance";

    unit_gains();
    set_int("auto_wb", 1);
    for (int steps = 0, images = 0; steps < 10 && images < 400; ++images)
        if (image().nframe % 4 == 2) ++steps;
    EXPECT_LT(cast(image()), 0.03) << "automatic balance";
}

// The lines of a BGR image from its third to its third-last, turned over: lines last first (vertical), each line's
// pixels last first (horizontal). The demosaic leaves an image's first two lines black.
std::vector<uint8_t> inner_lines(const TQ_IMG& img, bool vertical, bool horizontal) {
    constexpr uint32_t kEdge = 2;
    const uint32_t lines = img.height - 2 * kEdge;
    std::vector<uint8_t> out(size_t{img.width} * lines * 3);
    const auto* p = static_cast<const uint8_t*>(img.bp);
    for (uint32_t y = 0; y < lines; ++y)
        for (uint32_t x = 0; x < img.width; ++x) {
            const uint32_t from_y = kEdge + (vertical ? lines - 1 - y : y);
            const uint32_t from_x = horizontal ? img.width - 1 - x : x;
            for (int c = 0; c < 3; ++c)
                out[(size_t{y} * img.width + x) * 3 + c] = p[(size_t{from_y} * img.width + from_x) * 3 + c];
        }
    return out;
}

// The colour KF9P's flips (extension codes 1013, 1014, from the mode request of the next start) turn its BGR picture
// over with the colours kept: its sensor keeps the Bayer phase when it mirrors, so the mosaic order the images are
// demosaiced with holds. Vertical, horizontal and both, on the whole window of the skipping mode 7 x 7 and on a
// band of the full mode at an offset (the KF9P places its sensor window at even lines and column 0 only: no odd
// offset), the image is the unflipped one turned over: the 32 x 32-pixel block means of the lines the demosaic
// writes, channel by channel, and each colour patch's channel means at its mirrored place. (The read-out one row or
// column further on makes the picture an exact mirror: the demosaic puts each pixel at its quad's centre.)
TEST_F(DefaultSetUp, Kf9pFlipsTurnItsColourPictureOver) {
    const struct {
        const char* name;
        int type, factor;     // downsampling
        int offset_y, height; // a band of the full mode (height 0: the whole window)
    } windows[] = {{"skipping 7 x 7", 1, 7, 0, 0}, {"band of the full mode", 0, 1, 138, 256}};
    const char* const colours[] = {"red", "green", "blue", "cyan", "magenta", "yellow"};
    open(tqtest::kKf9p);
    set_int("imgdataformat", TQ_IMG_BGR24);
    set_int("exposure", 5000);
    set_float("gain", 0);
    for (const auto& w : windows) {
        SCOPED_TRACE(w.name);
        set_int("downsampling_type", w.type);
        set_int("downsampling", w.factor);
        if (w.height) {
            set_int("height", w.height);
            set_int("offsetY", w.offset_y);
        }
        TQ_IMG in_order{};
        std::vector<uint8_t> in_order_pixels;
        const struct { uint32_t vertical, horizontal; } flips[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
        for (const auto& f : flips) {
            SCOPED_TRACE(testing::Message() << "vertical " << f.vertical << ", horizontal " << f.horizontal);
            ASSERT_EQ(kvSetExtention(h_, 1013, f.vertical), 0);
            ASSERT_EQ(kvSetExtention(h_, 1014, f.horizontal), 0);
            ASSERT_EQ(tqStartAcquisition(h_), 0);
            const TQ_IMG img = image();
            ASSERT_NE(img.bp, nullptr);
            ASSERT_EQ(img.frm, uint32_t{TQ_IMG_BGR24});
            if (!f.vertical && !f.horizontal) {
                in_order = img;
                in_order_pixels.assign(static_cast<const uint8_t*>(img.bp),
                                       static_cast<const uint8_t*>(img.bp) + size_t{img.width} * img.height * 3);
                in_order.bp = in_order_pixels.data();
            } else {
                ASSERT_EQ(img.width, in_order.width);
                ASSERT_EQ(img.height, in_order.height);
                const std::vector<uint8_t> turned = inner_lines(in_order, f.vertical, f.horizontal);
                const std::vector<uint8_t> flipped = inner_lines(img, false, false);
                const uint32_t lines = img.height - 4;
                const tqtest::BlockDifference d =
                    tqtest::block_difference(tqtest::block_means(turned.data(), img.frm, img.width, lines),
                                             tqtest::block_means(flipped.data(), img.frm, img.width, lines));
                EXPECT_LE(d.median, 0.5) << d;
                EXPECT_LE(d.p99, 1.5) << d;
                for (const char* name : colours) {
                    SCOPED_TRACE(name);
                    const Rect r = patch(name);
                    const Rect there{f.horizontal ? img.width - r.x1 : r.x0, f.vertical ? img.height - r.y1 : r.y0,
                                     f.horizontal ? img.width - r.x0 : r.x1, f.vertical ? img.height - r.y0 : r.y1};
                    const std::array<double, 3> want = colour_means(in_order, r), got = colour_means(img, there);
                    for (int c = 0; c < 3; ++c)
                        EXPECT_NEAR(got[c], want[c], 1.0) << "channel " << c << " of red, green, blue";
                }
            }
            ASSERT_EQ(tqStopAcquisition(h_), 0);
        }
    }
}

// The exposure and gain controls, on the colour cameras and the monochrome KDEV. Images are 16-bit (the
// sensor's linear samples, the mosaic of a colour camera in grey), the black level is the sensor's.
class ExposureScene : public tqtest::SceneTest, public ::testing::WithParamInterface<SceneCamera> {
  protected:
    double grey(const TQ_IMG& img) { return grey_mean(img, patch("grey 3")) - scene_->sensor().black; }
};

// A step of exposure or gain changes the level of a grey patch by its ratio from the next image on; settings that
// hold render nothing new.
TEST_P(ExposureScene, ExposureAndGainStepsScaleTheLevel) {
    ASSERT_NO_FATAL_FAILURE(start_raw16(GetParam(), 5000));
    const double base = grey(image());
    const tqsim::SceneShot before = scene_->last_shot();

    set_int("exposure", 10000);
    const double longer = grey(image());
    const tqsim::SceneShot exposed = scene_->last_shot();
    EXPECT_NEAR(exposed.exposure_us / before.exposure_us, 2, 0.02) << "the sensor's exposure";
    EXPECT_NEAR(longer / base, exposed.exposure_us / before.exposure_us, 0.03);

    // 6.1 dB asks for 2.02; the sensors' gain steps give 2.0 (the CMV2000 2.04).
    set_int("exposure", 5000);
    set_float("gain", 6.1f);
    const double brighter = grey(image());
    const tqsim::SceneShot gained = scene_->last_shot();
    EXPECT_NEAR(gained.gain / before.gain, std::pow(10, 6.1 / 20), 0.05) << "the sensor's gain";
    EXPECT_NEAR(brighter / base, gained.gain / before.gain, 0.04);

    const uint64_t renders = scene_->renders();
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(grey(image()) / brighter, 1, 0.01);
    EXPECT_EQ(scene_->renders(), renders) << "frames of held settings come from the rendered one";
}

INSTANTIATE_TEST_SUITE_P(DefaultSetUp, ExposureScene,
                         ::testing::Values(tqtest::kKf9p, tqtest::kKd2cColour, tqtest::kKdev),
                         ::testing::PrintToStringParamName());

// The gain range a CMV camera reports is the one its sensor applies. Its gain steps lie up to 2 dB apart, so a gain
// inside the range shows within half the widest step; the range's ends show within 0.5 dB. The core's range and the
// automatic control's gain limit end where "gain:max" does.
class GainRangeScene : public tqtest::SceneTest, public ::testing::WithParamInterface<SceneCamera> {};

TEST_P(GainRangeScene, EveryGainOfTheReportedRangeShowsInTheImage) {
    // A window of the grey patch's lines (a frame of the sensor's whole height costs several times as much), at
    // 0 dB and an exposure that keeps the top of the range clear of clipping.
    open(GetParam());
    set_int("imgdataformat", TQ_IMG_RAW16);
    const Rect lines = patch("grey 3");
    set_int("height", static_cast<int>(lines.y1 - lines.y0));
    set_int("offsetY", static_cast<int>(lines.y0));
    set_float("gain", 0);
    set_int("exposure", 1200);
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    const Rect grey_patch{lines.x0, 0, lines.x1, lines.y1 - lines.y0};
    const auto signal = [&](const TQ_IMG& img) { return grey_mean(img, grey_patch) - scene_->sensor().black; };
    const float gmin = get_float("gain:min"), gmax = get_float("gain:max");
    float low = 0, high = 0;
    uint32_t steps = 0, offset = 0;
    ASSERT_EQ(kvGetGainInfo(h_, &low, &high, &steps, &offset), 0);
    EXPECT_EQ(high, gmax);
    EXPECT_EQ(get_float("ag_max_limit:max"), gmax);
    EXPECT_EQ(get_float("ag_max_limit"), gmax);
    ASSERT_LE(gmin, 0);
    ASSERT_GT(gmax, 0);
    const double unit = signal(image());
    ASSERT_GT(unit, 100) << "the window holds the patch";
    std::vector<float> gains;
    for (float g = std::ceil(gmin); g < gmax; g += 1)
        gains.push_back(g);
    gains.push_back(gmax);
    for (float g : gains) {
        SCOPED_TRACE(g);
        set_float("gain", g);
        const double shown = 20 * std::log10(signal(image()) / unit);
        EXPECT_NEAR(shown, g, g == gmin || g == gmax ? 0.5 : 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(DefaultSetUp, GainRangeScene,
                         ::testing::Values(tqtest::kKd2c, tqtest::kKd2cColour, tqtest::kKd3c),
                         ::testing::PrintToStringParamName());

// Automatic exposure and gain on every camera of the set-up, on 16-bit images (the sensor's linear samples, the
// mosaic of a colour camera in grey). The kd cameras take a window of 480 lines in the middle of the chart, 640
// pixels wide where the sensor cuts a horizontal window; the KF9P its whole frame, and a 640 x 480 window in the
// middle, which its frame lines hold far from their start (they hold the sensor's whole width). The level is
// measured on the delivered image as the control measures it: its mean above the black level the image reports, as
// a fraction of the full scale above that black (12 bits, or 8 in an 8-bit format).
struct AutoExposureCase {
    SceneCamera camera;
    int width, height; // of the window; 0: the sensor's
    // The format of the black starts: the one a monochrome kd camera opens with (grey 8, from its 8-bit readout,
    // exactly black where its 16-bit readout shows a trace of noise); raw 16 on the colour cameras, whose grey is
    // processed through a gamma.
    int black_format = TQ_IMG_RAW16;
    const char* name = nullptr; // of the case, when not the camera's label
};
std::ostream& operator<<(std::ostream& os, const AutoExposureCase& c) {
    return os << (c.name ? c.name : c.camera.label);
}

class AutoExposureScene : public tqtest::SceneTest, public ::testing::WithParamInterface<AutoExposureCase> {
  protected:
    static double level(const TQ_IMG& img) {
        const size_t n = size_t{img.width} * img.height;
        const bool wide = img.frm == TQ_IMG_MONO16 || img.frm == TQ_IMG_RAW16;
        double sum = 0;
        for (size_t i = 0; i < n; ++i)
            sum += wide ? static_cast<const uint16_t*>(img.bp)[i] : static_cast<const uint8_t*>(img.bp)[i];
        const double black = img.black_level;
        return (sum / double(n) - black) / ((wide ? 4095 : 255) - black);
    }

    // Turns the control on and takes images until it leaves exposure and gain alone for four of them (at most
    // max_frames); the settings it ends at in *exposure and *gain, the images it took in the result.
    int settle(int max_frames, int* exposure, float* gain) {
        set_int("aeag", 1);
        int held = 0, frames = 0;
        *exposure = get_int("exposure");
        *gain = get_float("gain");
        for (; frames < max_frames && held < 4; ++frames) {
            image();
            const int e = get_int("exposure");
            const float g = get_float("gain");
            held = e == *exposure && g == *gain ? held + 1 : 0;
            *exposure = e;
            *gain = g;
        }
        return frames;
    }
};

// From an exposure ten times too short and one ten times too long, automatic exposure and gain bring the level to
// the 40 % target within its dead band and then leave the settings alone (the chart's whites clip there, so the
// settings the two starts end at differ). From below, the correction is shared as the default priority (0.8)
// shares it: the exposure takes the power sin^2(0.8 x 1.57135) of the whole ratio and the gain the rest; from
// above, a saturated first frame puts the gain at its minimum and the exposure does the rest.
// Then from a black start, on 96 lines in the middle: exposure 0, as a camera opens, and 10 us, the shortest the
// control sets and less than one line of these sensors. Their frames show the black level alone (on the KF9P, the
// KD2C and the KDNO exactly), which no ratio to the target scales: the control raises the exposure until the frames
// show light, and the 40th image lies near the target.
TEST_P(AutoExposureScene, ReachesTheTargetFromTooShortTooLongAndBlack) {
    const AutoExposureCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_raw16(c.camera, 2000, c.width, c.height));
    const double at_2000 = level(image());
    ASSERT_GT(at_2000, 0.02);
    ASSERT_LT(at_2000, 0.4) << "2 ms must not clip";
    const double right = 2000 * 0.4 / at_2000; // the exposure that would reach the target without clipping
    const double share = std::pow(std::sin(0.8 * 1.57135), 2);
    constexpr int kMaxFrames = 40; // it settles in 6 to 17 frames here, the four that show it settled included
    for (double start : {right / 10, right * 10}) {
        SCOPED_TRACE(start);
        set_int("aeag", 0);
        set_float("gain", 0);
        set_int("exposure", static_cast<int>(start));
        image();
        int exposure = 0;
        float gain = 0;
        ASSERT_LT(settle(kMaxFrames, &exposure, &gain), kMaxFrames) << "the control did not settle";
        set_int("aeag", 0);
        // Inside the dead band the ratio of target to level lies between 0.9 and 1.1; the control measures one
        // sample in 16, this the whole image, hence the 2 % margin.
        const double reached = level(image());
        EXPECT_GT(reached, 0.4 / 1.1 * 0.98);
        EXPECT_LT(reached, 0.4 / 0.9 * 1.02);
        const double gain_factor = std::pow(10, gain / 20);
        if (start < right)
            EXPECT_NEAR(std::log(exposure / start) / std::log(exposure * gain_factor / start), share, 0.03);
        else
            EXPECT_EQ(gain, get_float("gain:min"));
    }

    set_int("aeag", 0);
    set_format(c.black_format, c.width, 96);
    for (int start : {0, 10}) {
        SCOPED_TRACE(testing::Message() << "from black at " << start << " us");
        set_int("aeag", 0);
        set_float("gain", 0);
        set_int("exposure", start);
        EXPECT_LT(level(image()), 0.01) << "no light to speak of";
        set_int("aeag", 1);
        for (int i = 1; i < 40; ++i)
            image();
        const double reached = level(image());
        EXPECT_GT(reached, 0.25) << get_int("exposure") << " us, " << get_float("gain") << " dB";
        EXPECT_LT(reached, 0.60) << get_int("exposure") << " us, " << get_float("gain") << " dB";
    }
}

INSTANTIATE_TEST_SUITE_P(DefaultSetUp, AutoExposureScene,
                         ::testing::Values(AutoExposureCase{tqtest::kKf9p, 0, 0},
                                           AutoExposureCase{tqtest::kKf9p, 640, 480, TQ_IMG_RAW16, "KF9PWindow"},
                                           AutoExposureCase{tqtest::kKd2c, 0, 480, TQ_IMG_MONO8},
                                           AutoExposureCase{tqtest::kKdev, 640, 480, TQ_IMG_MONO8},
                                           AutoExposureCase{tqtest::kKd3c, 0, 0, TQ_IMG_MONO8},
                                           AutoExposureCase{tqtest::kKdno, 640, 480, TQ_IMG_MONO8},
                                           AutoExposureCase{tqtest::kKd2cColour, 0, 480}),
                         ::testing::PrintToStringParamName());

// With "ae_max_limit" at 4000 us the KD2C needs 9 dB or more to bring its window to the target, more than its
// sensor's top gain step gives. Automatic exposure and gain then settle inside their band or at the exposure limit and
// the top of the gain range; either way the gain they report is the one the image shows (within 0.5 dB).
class AutoExposureLimitScene : public AutoExposureScene {};

TEST_P(AutoExposureLimitScene, SettlesWithTheGainItReportsApplied) {
    const AutoExposureCase& c = GetParam();
    constexpr int kLimit = 4000, kMaxFrames = 40;
    ASSERT_NO_FATAL_FAILURE(start_raw16(c.camera, kLimit, c.width, c.height));
    const double unit = level(image()); // at the limit and 0 dB
    ASSERT_GT(unit, 0.02);
    set_int("ae_max_limit", kLimit);
    int exposure = 0;
    float gain = 0;
    ASSERT_LT(settle(kMaxFrames, &exposure, &gain), kMaxFrames) << "the control did not settle";
    set_int("aeag", 0);
    const double reached = level(image());
    EXPECT_LE(exposure, kLimit);
    EXPECT_NEAR(20 * std::log10(reached / unit * kLimit / exposure), gain, 0.5) << exposure << " us";
    const bool in_band = reached > 0.4 / 1.1 * 0.98 && reached < 0.4 / 0.9 * 1.02;
    EXPECT_TRUE(in_band || (exposure == kLimit && gain == get_float("gain:max")))
        << reached << " at " << exposure << " us and " << gain << " dB";
}

INSTANTIATE_TEST_SUITE_P(DefaultSetUp, AutoExposureLimitScene,
                         ::testing::Values(AutoExposureCase{tqtest::kKd2c, 0, 480},
                                           AutoExposureCase{tqtest::kKd2cColour, 0, 480}),
                         ::testing::PrintToStringParamName());

} // namespace
