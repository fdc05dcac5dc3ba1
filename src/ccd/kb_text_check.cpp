// The check of a kb-syntax timing text against what its family can run: sensor keys, the mode count and every
// mode record as completed, with the row that gave a value outside them named in the log.
#include "ccd/kb_text_check.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <initializer_list>

#include "ccd/timing_rows.h"
#include "core/camera.h"
#include "core/field_ring.h"

namespace {

constexpr int64_t kMaxPixels = 1 << 16; // pixels of a line, or lines of a frame, in any mode
constexpr int kMaxMosaic = 6;           // mosaic codes BW to GBRG
constexpr double kMaxGainDb = 60.0;
constexpr double kMaxWhiteBalance = 8.0;  // the white-balance gains the public interface takes
constexpr double kMaxMatrix = 8.0;        // colour matrix entries, as the public interface takes them
constexpr uint32_t kHwAuxFlags = 0xF;     // HWA_HS, HWA_CB, HWA_SKIP, HWA_HW6
constexpr uint32_t kRdoAlternate = 0x10;  // a sensor-timed record of the raw readout, a companion
constexpr uint32_t kRdoCompanion = 0x20;  // the mode has a companion record at its index + ModeCnt
constexpr int32_t kMaxChunkSelector = 31; // times 8, the low byte the camera takes
constexpr int kRowText = 256;

// The first value out of bounds: its row found in the text and said in one log line.
class Refusal {
  public:
    Refusal(const char* text, int row_buffer, const char* kind) : text_(text), row_buffer_(row_buffer), kind_(kind) {}

    // True when `ok`; otherwise false, and the refusal is logged unless one was already. `keys` name the values the
    // check looked at, the one to blame first: the row named is that of the first key a row of the text gave (a key
    // starting with '-' is sensor-wide, one starting with ':' belongs to no mode, the others to mode `mode`).
    bool require(bool ok, int mode, std::initializer_list<const char*> keys, const char* format, ...)
        __attribute__((format(printf, 5, 6))) {
        if (ok) return true;
        if (refused_) return false;
        refused_ = true;
        if (!kind_) return false; // a quiet check
        char what[320];
        int n = mode >= 0 ? snprintf(what, sizeof what, "mode %d: ", mode) : 0;
        va_list args;
        va_start(args, format);
        vsnprintf(what + n, sizeof what - static_cast<size_t>(n), format, args);
        va_end(args);
        char row[kRowText] = {};
        int number = 0;
        for (const char* key : keys) {
            const int of = key[0] == '-' ? timing_rows::kSensorRow : key[0] == ':' ? timing_rows::kAnyColumnRow : mode;
            number = kb_TextRow(text_, row_buffer_, bare(key), of, row, sizeof row);
            if (number > 0) break;
        }
        timing_rows::log_refusal(number, row, what, kind_);
        return false;
    }
    // An integer within [lo, hi].
    bool range(int64_t v, int64_t lo, int64_t hi, int mode, const char* key) {
        return require(v >= lo && v <= hi, mode, {key}, "%s %lld, it must be %lld to %lld", bare(key),
                       static_cast<long long>(v), static_cast<long long>(lo), static_cast<long long>(hi));
    }
    // A finite real within [lo, hi].
    bool real(double v, double lo, double hi, int mode, const char* key) {
        return require(std::isfinite(v) && v >= lo && v <= hi, mode, {key}, "%s %g, it must be %g to %g", bare(key), v,
                       lo, hi);
    }
    static const char* bare(const char* key) { return key + (key[0] == '-' || key[0] == ':'); }
    bool refused() const { return refused_; }

  private:
    const char* text_;
    int row_buffer_;
    const char* kind_;
    bool refused_ = false;
};

// The sensor-wide keys.
void check_sensor(const _CAMERA& c, const KbTextBounds& b, Refusal& r) {
    r.range(c.ModeCnt, 1, kModeRecords, -1, ":ModeCnt");
    // A sensor-timed family sizes the sensor's window by them; the CCD families need them only to derive a border.
    const int64_t least = b.sensor_timed ? 1 : 0;
    r.range(c.Hactive, least, kMaxPixels, -1, "-Hactive");
    r.range(c.Vactive, least, kMaxPixels, -1, "-Vactive");
    r.range(c.VactvStart, 0, std::max(c.Vactive - 1, 0), -1, "-VactvStart");
    r.range(c.MinGap, 0, b.max_min_gap, -1, "-MinGap");
    r.range(c.Fields, 0, b.max_fields, -1, "-Fields");
    r.range(c.GainCnt, 0, 3, -1, "-GainCnt");
    r.range(c.Frequency, 0, INT32_MAX, -1, "-Frequency");
    r.range(c.dwIsoChunkSel, 0, kMaxChunkSelector * 8, -1, "-dwIsoChunkSel");
    r.real(c.MinGain, 0, kMaxGainDb, -1, "-MinGain");
    r.real(c.MaxGain, c.MinGain, kMaxGainDb, -1, "-MaxGain");
    for (double v : {c.MinVsub, c.MaxVsub, c.kVsub, c.CTM, c.tHousingMax})
        r.require(std::isfinite(v), -1, {"-MinVsub", "-MaxVsub", "-kVsub", "-CTM", "-tHousingMax"},
                  "a substrate, timer or housing value that is not a number");
    for (const auto& [v, key] :
         {std::pair{c.defaultWB[0], "-WBR"}, std::pair{c.defaultWB[1], "-WBG"}, std::pair{c.defaultWB[2], "-WBB"}})
        r.real(v, 0, kMaxWhiteBalance, -1, key);
    static constexpr const char* kMatrix[3][3] = {{"-RR", "-RG", "-RB"}, {"-GR", "-GG", "-GB"}, {"-BR", "-BG", "-BB"}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r.real(c.defaultMatrix[i][j], -kMaxMatrix, kMaxMatrix, -1, kMatrix[i][j]);
    for (double v : {c.TADJ_H, c.TADJ_C, c.TADJ_N, c.TADJ_K, c.TADJ_T, c.TADJ_G, c.PTD000, c.PTD255})
        r.require(std::isfinite(v), -1,
                  {":TADJ_H", ":TADJ_C", ":TADJ_N", ":TADJ_K", ":TADJ_T", ":TADJ_G", ":PTD000", ":PTD255"},
                  "a temperature constant that is not a number");
    for (int i = 0; i < 6; ++i)
        r.require(std::isfinite(c.PTBL_V[i]) && std::isfinite(c.PTBL_T[i]), -1, {":PTBL_V", ":PTBL_T"},
                  "a Peltier table value that is not a number");
}

// The window a mode reads at its step, the image and the gap before it, lies in the sensor's active pixels; the
// sensor layer's step factors are ones the sensor takes.
void check_window(const _CAMERA& c, const KBMODE& m, int i, const KbTextBounds& b, Refusal& r) {
    if (b.pixel_step) {
        // The sensor layer hands the four factors to the sensor as they stand, and its sensors subsample alike
        // across and along.
        r.require(m.dwBinX >= 1 && m.dwBinY >= 1 && m.dwSkpX >= 1 && m.dwSkpY >= 1 && m.effSkpX == m.effSkpY, i,
                  {"dwBinX", "dwBinY", "dwSkpX", "dwSkpY"},
                  "binning %u x %u and skipping %u x %u, the sensor takes one step of 1 to %u alike across and along",
                  m.dwBinX, m.dwBinY, m.dwSkpX, m.dwSkpY, b.max_step);
    }
    // The image and the gap before it lie in the sensor's active pixels at the mode's step, as far as a step's
    // rounding goes (a sensor-timed frame has no gap). A text without the sensor's size gives nothing to hold it to.
    const int64_t step_x = std::max<uint32_t>(m.effSkpX, 1), step_y = std::max<uint32_t>(m.effSkpY, 1);
    const int64_t columns = m.Hactive ? m.Hactive : c.Hactive, lines = m.Vactive ? m.Vactive : c.Vactive;
    const int64_t gap_x = int64_t{m.Horigin} - m.HblackL, gap_y = int64_t{m.Vorigin} - m.VblackT;
    if (columns > 0)
        r.require(gap_x + int64_t{m.dwCx} * step_x <= columns + 2 * step_x, i,
                  {"dwSkpX", "dwBinX", "dwCx", "Horigin", "HgapL", "Hactive", "-Hactive"},
                  "%u columns at a step of %lld after a gap of %lld need %lld sensor columns, the sensor has %lld",
                  m.dwCx, static_cast<long long>(step_x), static_cast<long long>(gap_x),
                  static_cast<long long>(gap_x + m.dwCx * step_x), static_cast<long long>(columns));
    if (lines > 0)
        r.require(gap_y + int64_t{m.dwCy} * step_y <= lines + 2 * step_y, i,
                  {"dwSkpY", "dwBinY", "dwCy", "Vorigin", "VgapT", "Vactive", "-Vactive"},
                  "%u lines at a step of %lld after a gap of %lld need %lld sensor lines, the sensor has %lld", m.dwCy,
                  static_cast<long long>(step_y), static_cast<long long>(gap_y),
                  static_cast<long long>(gap_y + m.dwCy * step_y), static_cast<long long>(lines));
    // The black borders are the sensor's own pixels beside its active ones.
    if (columns > 0) r.range(m.HblackL, 0, columns, i, "HblackL");
    if (columns > 0) r.range(m.HblackR, 0, columns, i, "HblackR");
    if (lines > 0) r.range(m.VblackT, 0, lines, i, "VblackT");
    if (lines > 0) r.range(m.VblackB, 0, lines, i, "VblackB");
}

// A mode record as completed, `i` its index. A companion record (the raw readout of a listed mode, which the sensor
// layer reads without borders) is checked for its image and steps only: the completion leaves the rest of it.
void check_mode(const _CAMERA& c, const KBMODE& m, int i, bool companion, const KbTextBounds& b, Refusal& r) {
    // A mode no row gave an image is one the mode count reaches in error.
    r.require(m.dwCx >= 1 && m.dwCx <= kMaxPixels, i, {"dwCx", ":ModeCnt"}, "dwCx %u, it must be 1 to %lld", m.dwCx,
              static_cast<long long>(kMaxPixels));
    r.require(m.dwCy >= 1 && m.dwCy <= kMaxPixels, i, {"dwCy", ":ModeCnt"}, "dwCy %u, it must be 1 to %lld", m.dwCy,
              static_cast<long long>(kMaxPixels));
    r.range(m.dwFields, 1, b.max_fields, i, "dwFields");
    r.range(m.dwBinX, 0, b.max_step, i, "dwBinX");
    r.range(m.dwBinY, 0, b.max_step, i, "dwBinY");
    r.range(m.dwSkpX, 0, b.max_step, i, "dwSkpX");
    r.range(m.dwSkpY, 0, b.max_step, i, "dwSkpY");
    r.range(m.HW_BinX, 1, b.max_step, i, "HW_BinX");
    r.range(m.HW_BinY, 1, b.max_step, i, "HW_BinY");
    r.range(m.RD_BinY, 0, b.max_step, i, "RD_BinY");
    r.range(m.minCy, 0, kMaxPixels, i, "minCy"); // a region of fewer lines is raised to it, at most the mode's
    r.require((m.dwRDO & ~b.rdo_flags) == 0, i, {"dwRDO"}, "dwRDO 0x%X has bits the family does not read (0x%X)",
              m.dwRDO, m.dwRDO & ~b.rdo_flags);
    r.range(m.kvMosaic, 0, kMaxMosaic, i, "kvMosaic");
    r.require((m.HW_Aux & ~kHwAuxFlags) == 0, i, {"HW_Aux"}, "HW_Aux 0x%X has flags the family does not know",
              m.HW_Aux);
    if (companion) {
        check_window(c, m, i, b, r);
        return;
    }
    r.range(m.HSSEL, 0, kAfeRows - 1, i, "HSSEL");
    r.range(m.FSEL, 0, kAfeRows - 1, i, "FSEL");

    // The line: left border and gap, image, right gap and border, within the line total; then the field's lines.
    r.range(m.HblackL, 0, kMaxPixels, i, "HblackL");
    r.require(m.HgapL >= 0 && m.Horigin >= 0 && m.Horigin <= kMaxPixels, i, {"Horigin", "HgapL", "HblackL", "-MinGap"},
              "the image starts at column %d, after a left border of %d", m.Horigin, m.HblackL);
    r.range(m.HgapR, 0, kMaxPixels, i, "HgapR");
    r.range(m.Htotal, m.dwCx, kMaxPixels, i, "Htotal");
    r.require(int64_t{m.Horigin} + m.dwCx + m.HgapR <= m.Htotal && m.HblackR >= 0, i,
              {"Htotal", "HgapR", "HblackR", "Horigin", "HblackL", "HgapL", "dwCx"},
              "the line holds %d columns, the borders and image %lld", m.Htotal,
              static_cast<long long>(int64_t{m.Horigin} + m.dwCx + m.HgapR + std::max(m.HblackR, 0)));
    for (const auto& [v, key] :
         {std::pair{m.VblackT, "VblackT"}, std::pair{m.VgapT, "VgapT"}, std::pair{m.VgapB, "VgapB"},
          std::pair{m.VblackB, "VblackB"}, std::pair{m.VdummyB, "VdummyB"}, std::pair{m.Vskip, "Vskip"}})
        r.range(v, 0, kMaxPixels, i, key);
    r.require(m.Vorigin >= m.VblackT && m.Vorigin <= kMaxPixels, i, {"Vorigin", "VblackT", "VgapT", "-MinGap"},
              "the image starts at line %d, after a top border of %d", m.Vorigin, m.VblackT);
    r.require(m.Vtotal >= static_cast<int64_t>(m.dwCy) && m.Vtotal <= kMaxPixels, i,
              {"Vorigin", "VdummyB", "VblackB", "VgapB", "dwCy", "-MinGap"}, "a frame of %d lines", m.Vtotal);
    r.range(m.Hshift, 0, m.Htotal, i, "Hshift");

    // The dark border areas and the black rectangle lie in the frame.
    const std::pair<int32_t, int32_t> areas[] = {
        {m.dsp.LDO, m.dsp.LDN}, {m.dsp.LBO, m.dsp.LBN}, {m.dsp.RBO, m.dsp.RBN}, {m.dsp.RDO, m.dsp.RDN}};
    static constexpr const char* kAreaKeys[] = {"dsp.LDO", "dsp.LBO", "dsp.RBO", "dsp.RDO"};
    for (int a = 0; a < 4; ++a)
        r.require(areas[a].first >= 0 && areas[a].second >= 0 && int64_t{areas[a].first} + areas[a].second <= m.Htotal,
                  i, {kAreaKeys[a]}, "a dark border area of %d columns from column %d, the line holds %d",
                  areas[a].second, areas[a].first, m.Htotal);
    r.require(m.dsp.BL0 >= 0 && m.dsp.BL0 <= m.dsp.BL1 && m.dsp.BL1 <= m.Vtotal, i, {"dsp.BL0", "dsp.BL1"},
              "black lines %d to %d, the frame holds %d", m.dsp.BL0, m.dsp.BL1, m.Vtotal);
    r.require(m.dsp.BC0 >= 0 && m.dsp.BC0 <= m.dsp.BC1 && m.dsp.BC1 <= m.Htotal, i, {"dsp.BC0", "dsp.BC1"},
              "black columns %d to %d, the line holds %d", m.dsp.BC0, m.dsp.BC1, m.Htotal);
    for (double v : {m.dsp.QTH, m.dsp.black_src, m.dsp.black_mux})
        r.require(std::isfinite(v), i, {"dsp.QTH", "dsp.black_src", "dsp.black_mux"},
                  "a black-level weight that is not a number");

    // Sensor values of the mode.
    r.range(m.Hactive, 0, kMaxPixels, i, "Hactive");
    r.range(m.Vactive, 0, kMaxPixels, i, "Vactive");
    r.range(m.HactvStart, 0, m.Hactive ? m.Hactive : c.Hactive, i, "HactvStart");
    r.range(m.VactvStart, 0, std::max((m.Vactive ? m.Vactive : c.Vactive) - 1, 0), i, "VactvStart");
    r.range(m.Frequency, 0, INT32_MAX, i, "Frequency");
    r.range(m.defBL, 0, UINT16_MAX, i, "defBL");
    r.range(m.BusyDelay, 0, INT32_MAX, i, "BusyDelay");
    r.range(m.CH_REV, 0, UINT8_MAX, i, "CH_REV");
    r.real(m.TG_Freq, b.tg_program ? 1 : 0, 1e9, i, "TG_Freq");
    r.require(std::isfinite(m.RP_offs), i, {"RP_offs"}, "RP_offs is not a number");

    // Gain, substrate voltage, clamp and multiplier of each gain column.
    static constexpr const char* kGains[] = {"DefGain", "Gain[1]", "Gain[2]", "Gain[3]"};
    for (int g = 0; g < 4; ++g) {
        if (g <= c.GainCnt)
            r.require(std::isfinite(m.Gain[g]) && m.Gain[g] >= c.MinGain && m.Gain[g] <= c.MaxGain, i,
                      {kGains[g], g == 0 ? "Gain[0]" : kGains[g], "-MinGain", "-MaxGain"},
                      "gain %g dB of gain column %d, outside MinGain %g to MaxGain %g", m.Gain[g], g, c.MinGain,
                      c.MaxGain);
        r.require(std::isfinite(m.Gain[g]) && std::isfinite(m.Vsub[g]) && std::isfinite(m.Clamp[g]), i,
                  {kGains[g], "DefVsub", "OBclamp"}, "a gain, substrate voltage or clamp that is not a number");
        r.require(m.MULT[g] >= 0, i, {"HW_MB", "MULT[1]", "MULT[2]", "MULT[3]"}, "multiplier %d", m.MULT[g]);
    }
    r.require(std::isfinite(m.DefGainOffs), i, {"DefGainOffs"}, "DefGainOffs is not a number");

    check_window(c, m, i, b, r);
    if (!b.sensor_timed) return;
    // A listed mode is read into frames; a raw readout record is a companion only.
    r.require(!(m.dwRDO & kRdoAlternate), i, {"dwRDO", ":ModeCnt"},
              "dwRDO 0x%X marks a raw readout record, which is only a mode's companion", m.dwRDO);
    // A CMOS sensor reads the window it is given: the frame is the image, with no border or gap, and its lines come
    // in pairs, its columns in fours (the sensors' window steps).
    r.require(m.dwCx % 4 == 0, i, {"dwCx"}, "dwCx %u, the sensor reads columns in fours", m.dwCx);
    r.require(m.dwCy % 2 == 0, i, {"dwCy"}, "dwCy %u, the sensor reads lines in pairs", m.dwCy);
    r.require(m.Htotal == static_cast<int32_t>(m.dwCx), i, {"Htotal", "dwCx"},
              "Htotal %d, a sensor-timed line is its %u image columns", m.Htotal, m.dwCx);
    for (const auto& [v, key] :
         {std::pair{m.HblackL, "HblackL"}, std::pair{m.HgapL, "HgapL"}, std::pair{m.Horigin, "Horigin"},
          std::pair{m.HgapR, "HgapR"}, std::pair{m.HblackR, "HblackR"}, std::pair{m.VblackT, "VblackT"},
          std::pair{m.VgapT, "VgapT"}, std::pair{m.Vorigin, "Vorigin"}, std::pair{m.VgapB, "VgapB"},
          std::pair{m.VblackB, "VblackB"}})
        r.require(v == 0, i, {key, "Htotal", "dwCx"}, "%s %d, a sensor-timed mode has no border or gap", key, v);
    r.range(m.VdummyB, 0, b.max_dummy_lines, i, "VdummyB");
    r.range(m.HW_BinX, 1, 1, i, "HW_BinX");
    r.range(m.HW_BinY, 1, 1, i, "HW_BinY");
}

// Every check, the first failure reported through `r`.
int check(const _CAMERA* camera, const KbTextBounds& bounds, Refusal& r) {
    check_sensor(*camera, bounds, r);
    if (r.refused()) return KV_ERR_INVALID_ARG;
    for (int i = 0; i < camera->ModeCnt && !r.refused(); ++i) {
        const KBMODE& m = camera->modes[i];
        check_mode(*camera, m, i, false, bounds, r);
        if (!(m.dwRDO & kRdoCompanion)) continue;
        const int companion = i + camera->ModeCnt;
        if (!r.require(companion < kModeRecords, i, {"dwRDO", ":ModeCnt"},
                       "its companion record %d lies beyond the %d records", companion, kModeRecords))
            break;
        const KBMODE& other = camera->modes[companion];
        check_mode(*camera, other, companion, true, bounds, r);
        // The companion is the same image read raw: the raw formats take it in the mode's place. Which record is the
        // companion the mode count says.
        r.require(
            other.dwCx == m.dwCx && other.dwCy == m.dwCy && other.effSkpX == m.effSkpX && other.effSkpY == m.effSkpY, i,
            {":ModeCnt"}, "its companion, record %d, is %u x %u at a step of %u x %u, the mode %u x %u at %u x %u",
            companion, other.dwCx, other.dwCy, other.effSkpX, other.effSkpY, m.dwCx, m.dwCy, m.effSkpX, m.effSkpY);
        if (bounds.sensor_timed)
            r.require((other.dwRDO & (kRdoAlternate | kRdoCompanion)) == kRdoAlternate, companion,
                      {"dwRDO", ":ModeCnt"}, "the companion of mode %d has dwRDO 0x%X, not a raw readout of its own", i,
                      other.dwRDO);
    }
    // The field buffers hold the largest line and field of any mode.
    r.require(field_buffer_bytes(camera) != 0, -1, {"-Vfield", "-Hfield"},
              "a field of %d x %d pixels, more than a field buffer holds", camera->Hfield, camera->Vfield);
    return r.refused() ? KV_ERR_INVALID_ARG : KV_SUCCESS;
}

} // namespace

const KbTextBounds kKbCcdBounds{.rdo_flags = 0x3F,
                                .max_fields = 4,
                                .max_step = 16,
                                .max_min_gap = 256,
                                .max_dummy_lines = 0,
                                .sensor_timed = false,
                                .tg_program = true,
                                .pixel_step = false};
const KbTextBounds kKbCmosBounds{.rdo_flags = 0x38,
                                 .max_fields = 1,
                                 .max_step = 8,
                                 .max_min_gap = 0,
                                 .max_dummy_lines = 2, // a kf or kh frame record holds the mode's line total
                                 .sensor_timed = true,
                                 .tg_program = false,
                                 .pixel_step = false};

int kb_CheckTimingText(const _CAMERA* camera, const char* text, int row_buffer, const KbTextBounds& bounds,
                       const char* kind) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    Refusal r(text, row_buffer, kind ? kind : "Timing text");
    return check(camera, bounds, r);
}

bool kb_TextWithinBounds(const _CAMERA* camera, const KbTextBounds& bounds) {
    if (!camera) return false;
    Refusal r(nullptr, 0, nullptr);
    return check(camera, bounds, r) == KV_SUCCESS;
}
