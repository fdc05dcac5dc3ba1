// Dark-border statistics of a kb-layout frame: black level, dark mean and the noise of the optically dark and
// black columns, from vertical pixel pairs, and the mean of a black rectangle.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "imaging/dark_side.h"
#include "tqcam/kernels.h"

namespace {

constexpr int kGroups = 4;  // left dark, left black, right black, right dark
constexpr int kColumns = 4; // columns per group the pair gathering reads
constexpr int kPasses = 3;
constexpr int kLeftDark = 0, kLeftBlack = 1, kRightBlack = 2, kRightDark = 3;
constexpr double kTiny = 0.000001;
constexpr double kBlackBias = 0.000128;

struct Group {
    int32_t first;
    int32_t count; // columns used, 0 when the group is left out
};

// A group is used when it has columns and its four columns lie inside the line; its first column is even.
Group group_of(int32_t first, int32_t count, int64_t line_length) {
    if (count <= 0 || first < 0 || (first & 1) || int64_t{first} + kColumns > line_length) return {0, 0};
    return {first, std::min(count, kColumns)};
}

uint16_t split_sample(const tFLW& frame, uint64_t column, uint64_t line) {
    const auto* base = reinterpret_cast<const uint8_t*>(frame.data) + line * frame.pitch;
    uint16_t v;
    std::memcpy(&v, base + (column & 1) * (frame.pitch / 2) + 2 * (column / 2), 2);
    return v;
}

// Mean of the rectangle's pixels that lie in the frame; 0 when none do.
double rectangle_mean(const tFLW& frame, const KBMODE_DSP& d, int64_t line_length, int64_t lines) {
    const int64_t l0 = std::max<int64_t>(d.BL0, 0), l1 = std::min<int64_t>(d.BL1, lines);
    const int64_t c0 = std::max<int64_t>(d.BC0, 0), c1 = std::min<int64_t>(d.BC1, line_length);
    if (l0 >= l1 || c0 >= c1) return 0.0;
    double sum = 0.0;
    for (int64_t y = l0; y < l1; ++y)
        for (int64_t x = c0; x < c1; ++x)
            sum += split_sample(frame, static_cast<uint64_t>(x), static_cast<uint64_t>(y));
    return sum / static_cast<double>((l1 - l0) * (c1 - c0));
}

} // namespace

int measure_dark_side(tFLW* frame) {
    if (!frame || !frame->data) return KV_ERR_NO_FRAME;
    const FLD* f = current_field(*frame);
    if (!f) return KV_ERR_INVALID_ARG;
    const KBMODE& m = f->mode.mode;
    const KBMODE_DSP& d = m.dsp;
    const int64_t line_length = std::max<int64_t>(m.Htotal, 0);
    const int64_t lines = f->mode.dwTotalLines;
    // Both halves of every line must be inside the pitch before a column is read.
    const bool readable = (line_length + 1) / 2 * 4 <= int64_t{frame->pitch};

    const Group groups[kGroups] = {
        group_of(d.LDO, d.LDN, readable ? line_length : 0), group_of(d.LBO, d.LBN, readable ? line_length : 0),
        group_of(d.RBO, d.RBN, readable ? line_length : 0), group_of(d.RDO, d.RDN, readable ? line_length : 0)};
    // k pairs per pass over lines 0 to 3k; fewer than four lines read give no pairs at all.
    const uint32_t out_lines = f->mode.dwOutLines;
    int64_t k = out_lines >= 4 ? (int64_t{out_lines} - 1) / 3 : 0;
    k = std::min<int64_t>(k, lines > 0 ? (lines - 1) / kPasses : 0);

    alignas(16) float sums[kGroups][kPasses][kColumns] = {};
    alignas(16) float squares[kGroups][kPasses][kColumns] = {};
    alignas(16) float accepted[kGroups][kPasses][kColumns] = {};
    bool any = false;
    for (const Group& g : groups)
        any = any || g.count > 0;
    if (k > 0 && any) {
        const float threshold = static_cast<float>(d.QTH);
        alignas(16) const float limit[4] = {threshold, threshold, threshold, threshold};
        alignas(16) const float zero[4] = {0, 0, 0, 0};
        alignas(16) const float one[4] = {1, 1, 1, 1};
        KB_DARKSIDE_PARAMS p{};
        for (int g = 0; g < kGroups; ++g) {
            p.position[g] = static_cast<uint32_t>(groups[g].first);
            p.sums[g].array = &sums[g][0][0];
            p.squares[g].array = &squares[g][0][0];
            p.counts[g].array = &accepted[g][0][0];
        }
        p.line = frame->data;
        p.limit.vector = limit;
        p.zero.vector = zero;
        p.one.vector = one;
        p.stride = frame->pitch;
        p.lines_per_band = static_cast<uint32_t>(k);
        p.bands = kPasses;
        kb_DarkSideInfo_x64(&p);
    }

    // Every column counts at least once; columns a group does not use count nothing.
    float counts[kGroups][kPasses][kColumns];
    for (int g = 0; g < kGroups; ++g)
        for (int pass = 0; pass < kPasses; ++pass)
            for (int c = 0; c < kColumns; ++c) {
                counts[g][pass][c] = std::max(2.0f * accepted[g][pass][c], 1.0f);
                if (groups[g].count <= c) sums[g][pass][c] = squares[g][pass][c] = counts[g][pass][c] = 0.0f;
            }
    double S[kGroups] = {}, Q[kGroups] = {}, N[kGroups] = {};
    for (int g = 0; g < kGroups; ++g)
        for (int pass = 0; pass < kPasses; ++pass)
            for (int c = 0; c < kColumns; ++c) {
                S[g] += sums[g][pass][c];
                Q[g] += squares[g][pass][c];
                N[g] += counts[g][pass][c];
            }
    const double a = d.black_src, mux = d.black_mux;
    const double black_n = std::max(a * N[kLeftBlack] + (1 - a) * N[kRightBlack], kTiny);
    const double dark_n = std::max(N[kLeftDark] + N[kRightDark], kTiny);
    const double black_mean = (a * S[kLeftBlack] + (1 - a) * S[kRightBlack] + kBlackBias) / black_n;

    tDarkStats stats;
    std::memcpy(&stats, frame->darkStats, sizeof stats);
    stats.blackLevel = mux * rectangle_mean(*frame, d, readable ? line_length : 0, lines) + (1 - mux) * black_mean;
    stats.darkMean = (S[kLeftDark] + S[kRightDark]) / dark_n;
    stats.darkNoise = std::sqrt((Q[kLeftDark] + Q[kRightDark]) / dark_n);
    stats.blackNoise = std::sqrt((a * Q[kLeftBlack] + (1 - a) * Q[kRightBlack]) / black_n);
    for (int g = 0; g < kGroups; ++g) {
        std::memcpy(stats.groups[g].sums, sums[g], sizeof sums[g]);
        std::memcpy(stats.groups[g].counts, counts[g], sizeof counts[g]);
    }
    std::memcpy(frame->darkStats, &stats, sizeof stats);
    frame->blackLevel = stats.blackLevel;
    return KV_SUCCESS;
}
