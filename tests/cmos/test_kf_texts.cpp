// Lint of the CMOS families' timing texts: the companion-record flag, and for every kf mode (at full size and
// at two region heights) a sensor window that gives the frame merge every line it takes.
#include <cstdlib>
#include <map>
#include <vector>

#include "ccd/kb.h"
#include "core/catalogue.h"
#include "kf_fixture.h"
#include "platform/text_reader.h"

namespace kftest {
namespace {

constexpr uint32_t kCompanion = 0x10, kHasCompanion = 0x20;

struct Text {
    int id;
    const char* file;
};
// The embedded timing texts that the camera catalogue's kf, kh and kd rows load, each once.
std::vector<Text> cmos_texts() {
    std::vector<Text> texts;
    for (const CameraModel& row : own_camera_catalogue().models) {
        const bool cmos = row.family == kFamilyKF || row.family == kFamilyKH || row.family == kFamilyKD;
        if (!cmos || row.resource == 0) continue;
        bool seen = false;
        for (const Text& t : texts)
            seen |= t.id == row.resource;
        if (!seen) texts.push_back({row.resource, row.timing_file});
    }
    return texts;
}

// A whole text read into a scratch context by the row parser, the records completed.
struct Parsed {
    explicit Parsed(std::string text) : c(static_cast<_CAMERA*>(calloc(1, sizeof(_CAMERA)))) {
        kb_ParseLine(c, nullptr);
        char row[1024];
        for (const char* p = GetRow(text.c_str(), row, sizeof row); p; p = GetRow(p, row, sizeof row))
            if (skip_ws(row)) kb_ParseLine(c, row);
        kb_CheckCCDparams(nullptr, c, false);
    }
    ~Parsed() { free(c); }
    _CAMERA* c;
};

TEST(CmosTexts, CompanionFlagMarksOnlyCompanionRecords) {
    const std::vector<Text> texts = cmos_texts();
    EXPECT_GE(texts.size(), 3u) << "the kf, kh and kd families' texts";
    for (const Text& t : texts) {
        SCOPED_TRACE(t.file);
        Parsed p(usb20test::embedded_text(t.id));
        ASSERT_GE(p.c->ModeCnt, 1);
        ASSERT_LE(p.c->ModeCnt, 32);
        for (int m = 0; m < p.c->ModeCnt; ++m) {
            const KBMODE& r = p.c->modes[m];
            EXPECT_EQ(r.dwRDO & kCompanion, 0u) << "listed mode " << m;
            if (r.dwRDO & kHasCompanion) {
                EXPECT_NE(p.c->modes[m + p.c->ModeCnt].dwRDO & kCompanion, 0u) << m;
            }
        }
    }
}

// The field line (counted in the field buffer, whose first line the kf merge drops) that each frame line
// comes from, by the merge's placement of a field as a whole frame.
std::map<int64_t, int64_t> frame_sources(const tXMODE& r, int32_t min_gap) {
    std::map<int64_t, int64_t> source;
    const KBMODE& m = r.mode;
    const int64_t T = r.dwTotalLines, G = min_gap;
    const int64_t a = m.VgapT == 0 ? m.VblackT : -1;
    const int64_t z = m.VgapB == 0 ? int64_t{m.Vorigin} + r.dwOutLines : -1;
    int64_t e = 0, p = -1;
    for (int64_t s = 1; e < T; ++s) {
        if (a >= 0 && e >= a && p < a) e += G;
        if (z >= 0 && e >= z && p < z) e += G;
        if (a >= 0 && e >= a && e - G < m.Vorigin) source[e - G] = s;
        if (z >= 0 && e + G >= z && e < z) source[e + G] = s;
        source[e] = s;
        p = e;
        ++e;
    }
    return source;
}

class KfTexts : public KfCamera {};

TEST_F(KfTexts, EveryModeWindowCoversItsFieldAndImageRows) {
    const struct {
        int text;
        uint32_t serial;
        uint16_t bcd;
    } cameras[] = {{kTextKF9P, kKf9pColour, 3}, {kTextKF9PS, kKf9pMono, 5}, {kTextMT9J003, kKf9j, 7}};
    for (const auto& cam : cameras) {
        SCOPED_TRACE(cam.text);
        open(cam.serial, cam.bcd);
        ASSERT_EQ(bring_up(cam.text), 0);
        load();
        for (int m = 0; m < camera->ModeCnt; ++m) {
            const KBMODE& mode = camera->modes[m];
            EXPECT_EQ(mode.Htotal, static_cast<int32_t>(mode.dwCx)) << "borderless";
            for (uint32_t height : {0u, 100u, mode.dwCy / 2 + 1}) {
                SCOPED_TRACE(testing::Message() << "mode " << m << " height " << height);
                // A height of 0 is the whole mode, which starts at row 0.
                const uint32_t y = height ? 3 : 0;
                ASSERT_EQ(kf_SetMode(h, camera, 1000, static_cast<uint32_t>(m), nullptr, 0, y, mode.dwCx, height), 0);
                const uint32_t slot = camera->iXModeRing;
                load();
                const tXMODE& r = camera->XModeRing[slot];
                const tqsim::SensorWindow w = sim->sensor_window();
                EXPECT_EQ(w.width, static_cast<uint32_t>(mode.Htotal));
                EXPECT_GE(w.height, r.dwFieldLines);
                const std::map<int64_t, int64_t> source = frame_sources(r, camera->MinGap);
                for (int64_t y = r.mode.Vorigin; y < int64_t{r.mode.Vorigin} + r.dwOutLines; ++y) {
                    auto it = source.find(y);
                    ASSERT_NE(it, source.end()) << "image row " << y << " gets no line";
                    ASSERT_LT(it->second, int64_t{r.dwFieldLines}) << "image row " << y;
                }
            }
        }
        close_camera();
    }
}

} // namespace
} // namespace kftest
