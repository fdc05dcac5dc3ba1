// Timing texts a user edited, in the Resources folder of the simulated cameras: a text with a value its family cannot
// run is refused at the open with 11 and a log line naming its row; a text the open accepts gives images of the
// geometry it describes, of the picture the camera's own text gives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/timing_text.h"
#include "scene_fixture.h"
#include "support/capture_stderr.h"
#include "support/damaged_text.h"

namespace {

using tqtest::SceneCamera;

constexpr uint32_t kImageWaitMs = 10000;

// The camera's own text with its first `from` replaced by `to`: refused naming row `row`, or (row 0) taken, its images
// then those of the own text.
struct Edit {
    SceneCamera camera;
    const char* file; // the text the camera's open reads, by its name in the Resources folder
    int resource;     // the same text embedded
    const char* from;
    const char* to;
    int row;
    const char* why;
};
std::ostream& operator<<(std::ostream& os, const Edit& e) {
    return os << e.camera.label << " \"" << e.from << "\" -> \"" << e.to << "\"";
}

std::string embedded_text(int resource) {
    char* text = nullptr;
    if (load_timing_text(nullptr, resource, &text) != 0) return {};
    std::string out(text);
    free(text);
    return out;
}

class TimingTexts : public tqtest::SceneTest, public ::testing::WithParamInterface<Edit> {
  protected:
    // A Resources folder of the case's own, where the open finds the text before the embedded one.
    void SetUp() override {
        SceneTest::SetUp();
        const char* old = getenv("TQCAM_RESOURCES");
        saved_ = old ? old : "";
        char folder[] = "/tmp/tqcam_texts_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        setenv("TQCAM_RESOURCES", (folder_ + "/").c_str(), 1);
    }
    void TearDown() override {
        remove_text();
        rmdir(folder_.c_str());
        setenv("TQCAM_RESOURCES", saved_.c_str(), 1);
        SceneTest::TearDown();
    }
    void write_text(const char* file, const std::string& text) {
        written_ = folder_ + "/" + file;
        std::ofstream(written_, std::ios::binary) << text;
    }
    void remove_text() {
        if (!written_.empty()) unlink(written_.c_str());
        written_.clear();
    }
    // The block means of the second image of the format, of the whole mode.
    std::vector<double> picture(int format, uint32_t* width, uint32_t* height) {
        set_int("imgdataformat", format);
        EXPECT_EQ(tqStartAcquisition(h_), 0);
        TQ_IMG img{};
        img.size = sizeof img;
        std::vector<double> means;
        // The first image after a start may still be of the frame the link carried before it: the second is taken.
        for (int i = 0; i < 2; ++i)
            if (tqGetImage(h_, kImageWaitMs, &img) != 0) {
                ADD_FAILURE() << "no image in format " << format;
                tqStopAcquisition(h_);
                return means;
            }
        *width = img.width;
        *height = img.height;
        EXPECT_EQ(static_cast<int>(img.width), get_int("width"));
        EXPECT_EQ(static_cast<int>(img.height), get_int("height"));
        means = tqtest::block_means(img.bp, img.frm, img.width, img.height, img.frm == TQ_IMG_RAW16 ? 256 : 1);
        EXPECT_EQ(tqStopAcquisition(h_), 0);
        return means;
    }

    std::string saved_, folder_, written_;
};

TEST_P(TimingTexts, AreRefusedAtTheOpenOrGiveTheirImages) {
    const Edit& e = GetParam();
    SCOPED_TRACE(e.why);
    const std::string own = embedded_text(e.resource);
    ASSERT_FALSE(own.empty());
    const std::string text = tqtest::damaged(own, e.from, e.to);
    ASSERT_FALSE(text.empty()) << "no " << e.from;
    const bool refused = e.row > 0;
    char serial[16];
    snprintf(serial, sizeof serial, "%08X", e.camera.serial);

    // The pictures of the camera's own text, in grey, colour and raw.
    const int formats[] = {TQ_IMG_MONO8, TQ_IMG_BGR24, TQ_IMG_RAW16};
    std::vector<std::vector<double>> reference;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    if (!refused) {
        open(e.camera);
        for (int format : formats) {
            uint32_t w = 0, h = 0;
            reference.push_back(picture(format, &w, &h));
            sizes.emplace_back(w, h);
        }
        close();
    }

    write_text(e.file, text);
    tqtest::CaptureStderr err;
    const int opened = tqOpenDeviceBy(TQ_OPEN_BY_SERIAL, serial, &h_);
    const std::string log = err.text();
    if (refused) {
        EXPECT_EQ(opened, KV_ERR_INVALID_ARG) << log;
        EXPECT_NE(log.find("Timing text refused: row " + std::to_string(e.row) + " \""), std::string::npos) << log;
        if (opened == 0) close(); // taken after all: the handle goes, so that the next cases stand alone
        h_ = KV_NO_DEVICE;
        remove_text();
        // The camera's own text opens it again.
        open(e.camera);
        uint32_t w = 0, h = 0;
        EXPECT_FALSE(picture(TQ_IMG_MONO8, &w, &h).empty());
        return;
    }
    ASSERT_EQ(opened, 0) << log;
    for (size_t i = 0; i < std::size(formats); ++i) {
        SCOPED_TRACE(formats[i]);
        uint32_t w = 0, h = 0;
        const std::vector<double> means = picture(formats[i], &w, &h);
        EXPECT_EQ(std::make_pair(w, h), sizes[i]);
        const tqtest::BlockDifference d = tqtest::block_difference(means, reference[i]);
        EXPECT_LT(d.median, 1.0) << d;
        EXPECT_LT(d.p99, 2.0) << d;
    }
}

// Resources: KF9P.TM 101, KD_CMV2000.TM 130, KD_CMV300.TM 131, KD_EV76C560.TM 127, KD_VITA1300.TM 133.
INSTANTIATE_TEST_SUITE_P(
    EachKindOfValue, TimingTexts,
    ::testing::Values(
        Edit{tqtest::kKd2c, "KD_CMV2000.TM", 130, "-MinGap = 0", "-MinGap = 2", 14, "gap rows a sensor frame has not"},
        Edit{tqtest::kKd2cColour, "KD_CMV2000.TM", 130, "-WBR = 1.25", "-WBR = 99999", 30, "a white-balance gain"},
        Edit{tqtest::kKdno, "KD_VITA1300.TM", 133, ":Vorigin = 0", ":Vorigin = 99999", 53, "lines past the frame"},
        Edit{tqtest::kKdno, "KD_VITA1300.TM", 133, ":DefGain = 0.0", ":DefGain = 99999", 64, "a gain past MaxGain"},
        Edit{tqtest::kKdev, "KD_EV76C560.TM", 127, ":dwFields = 1", ":dwFields = 99999", 46, "fields"},
        Edit{tqtest::kKdev, "KD_EV76C560.TM", 127, ":dwRDO = 40", ":dwRDO = 99999", 52, "unknown flags"},
        Edit{tqtest::kKd3c, "KD_CMV300.TM", 131, ":dwSkpX = 1 1", ":dwSkpX = 2 1", 38, "a step its sensor lacks"},
        Edit{tqtest::kKf9p, "KF9P.TM", 101, ":HW_BinY = 1", ":HW_BinY = 99999", 67, "a divisor"},
        Edit{tqtest::kKf9p, "KF9P.TM", 101, ":Htotal = 2592", ":Htotal = 2", 64, "a line total"},
        Edit{tqtest::kKf9p, "KF9P.TM", 101, ":dwCy = 1944", ":dwCy = 0", 47, "no lines"},
        Edit{tqtest::kKf9p, "KF9P.TM", 101, ":VdummyB = 1 1 1 1 1 1 1", ":VdummyB = 99999", 65, "lines past the frame"},
        // Deleted, the key's default leaves the sensor layer a step of 0: the row of the key beside it is named.
        Edit{tqtest::kKdev, "KD_EV76C560.TM", 127, ":dwBinX = 1 1 1 1 1 1\n", "", 47, "a step factor of 0"},
        // Values the families run: the camera's own images.
        Edit{tqtest::kKf9p, "KF9P.TM", 101, ":VdummyB = 1 1 1 1 1 1 1", ":VdummyB = 2 1 1 1 1 1 1", 0,
             "two dummy lines"},
        // The packet size is the transport's: a chunk selector in the text does not change how packets are read.
        Edit{tqtest::kKf9p, "KF9P.TM", 101, "-MinGap = 0\n", "-MinGap = 0\n-dwIsoChunkSel = 8\n", 0,
             "a chunk selector"},
        Edit{tqtest::kKd2c, "KD_CMV2000.TM", 130, "-Sensor = CMV2000\n", "", 0, "no sensor name"},
        Edit{tqtest::kKdev, "KD_EV76C560.TM", 127, ":minCy = 2 2 2 2 2 2", ":minCy = 0 0 0 0 0 0", 0, "any height"},
        Edit{tqtest::kKdno, "KD_VITA1300.TM", 133, "-MaxGain = 18.0", "-MaxGain = 24.0", 0, "a wider gain range"}));

} // namespace

namespace {

// The virtual B274 (kb family), opened by name through the kv calls: its bring-up refuses a text its family cannot
// run and names the row, and brings the camera up with its own text afterwards.
TEST(VirtualTimingText, TheBringUpRefusesAValueItsFamilyCannotRunAndNamesTheRow) {
    char folder[] = "/tmp/tqcam_texts_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const char* old = getenv("TQCAM_RESOURCES");
    const std::string saved = old ? old : "", file = std::string(folder) + "/B274.TM";
    setenv("TQCAM_RESOURCES", (std::string(folder) + "/").c_str(), 1);
    const int line = 46; // the row edited
    std::ofstream(file, std::ios::binary)
        << tqtest::damaged(embedded_text(109), ":dwFields = 1 1", ":dwFields = 1 99999");
    void* camera = KV_NO_DEVICE;
    ASSERT_EQ(kvInitialize("B274", 0x800080, &camera), 0);
    {
        tqtest::CaptureStderr err;
        EXPECT_EQ(kvInitializeHardware(camera), KV_ERR_INVALID_ARG);
        EXPECT_NE(err.text().find("Timing text refused: row " + std::to_string(line) + " \""), std::string::npos)
            << err.text();
    }
    EXPECT_EQ(kvUninitialize(camera), 0);
    unlink(file.c_str());
    ASSERT_EQ(kvInitialize("B274", 0x800080, &camera), 0);
    EXPECT_EQ(kvInitializeHardware(camera), 0);
    EXPECT_EQ(kvUninitialize(camera), 0);
    rmdir(folder);
    setenv("TQCAM_RESOURCES", saved.c_str(), 1);
}

} // namespace
