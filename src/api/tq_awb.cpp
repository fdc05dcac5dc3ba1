// White balance of the image road: the automatic balance over 64 x 64 cells of the Bayer frame's region, and the
// one-shot balance from the means of the previous bitmap's centre window.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "api/tq_controls.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kCell = 64;
constexpr size_t kMinCells = 8192;
constexpr double kNear = 384;
constexpr size_t kPaletteSize = 512;
constexpr float kMaxGain = 20;

struct Cell {
    int32_t dark;
    int32_t below90;
    uint32_t sum[3]; // red, green mean, blue above black
    uint32_t quads;  // quads read into the cell
};

struct Average {
    uint64_t sum[3] = {0, 0, 0};
    uint32_t count = 0;
    void add(const uint32_t* v) {
        for (int i = 0; i < 3; ++i)
            sum[i] += v[i];
        ++count;
    }
};

double distance(const uint32_t* a, const uint32_t* b) {
    double d = 0;
    for (int i = 0; i < 3; ++i) {
        const double diff = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        d += diff * diff;
    }
    return std::sqrt(d);
}

// Offsets of the red, two green and blue rows from the quad's first row, by mosaic code; false for codes
// without a layout. Rows: 0 even half of line 0, 1 its odd half, 2 even half of line 1, 3 its odd half.
bool positions(uint32_t mosaic, uint32_t family, int (&at)[4]) {
    switch (mosaic) {
    case 1:
        at[0] = 0, at[1] = 1, at[2] = 2, at[3] = 3;
        return true;
    case 4:
        if (family != 2) {
            at[0] = 3, at[1] = 2, at[2] = 1, at[3] = 0;
            return true;
        }
        [[fallthrough]];
    case 5:
        at[0] = 1, at[1] = 0, at[2] = 3, at[3] = 2;
        return true;
    case 6:
        at[0] = 2, at[1] = 3, at[2] = 0, at[3] = 1;
        return true;
    default:
        return false;
    }
}

// The three channel averages of the preferred neutral set: contrast cells, else bright cells, else the palette,
// else grey cells. False when no set has members.
bool neutral_average(const std::vector<Cell>& cells, uint32_t rows, uint32_t cols, uint32_t (&out)[3]) {
    Average contrast, bright, palette_avg, grey;
    std::vector<uint32_t> palette; // three values per entry
    palette.reserve(kPaletteSize * 3);
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < cols; ++c) {
            const Cell& cell = cells[size_t{r} * cols + c];
            if (cell.dark) continue;
            int far_neighbours = 0;
            for (int dr = -1; dr <= 1; ++dr) {
                for (int dc = -1; dc <= 1; ++dc) {
                    const int64_t nr = int64_t{r} + dr, nc = int64_t{c} + dc;
                    if ((dr == 0 && dc == 0) || nr < 0 || nc < 0 || nr >= rows || nc >= cols) continue;
                    const Cell& n = cells[static_cast<size_t>(nr) * cols + static_cast<size_t>(nc)];
                    if (!n.dark && distance(cell.sum, n.sum) > kNear) ++far_neighbours;
                }
            }
            if (far_neighbours > 2) contrast.add(cell.sum);
            if (!cell.below90) bright.add(cell.sum);
            const uint32_t* v = cell.sum;
            if (cell.below90 && std::max({v[0], v[1], v[2]}) - std::min({v[0], v[1], v[2]}) <= kNear) grey.add(v);

            size_t best_entry = 0;
            int64_t best = 10000;
            for (size_t e = 0; e < palette.size(); e += 3) {
                const auto d = static_cast<int64_t>(distance(&palette[e], v));
                if (d < best) best = d, best_entry = e;
            }
            if (!palette.empty() && best < kNear) {
                for (int i = 0; i < 3; ++i)
                    palette[best_entry + i] = ((palette[best_entry + i] + v[i]) % 65536) / 2;
            } else if (palette.size() < kPaletteSize * 3) {
                palette.insert(palette.end(), v, v + 3);
            }
        }
    }
    for (size_t e = 0; e < palette.size(); e += 3)
        palette_avg.add(&palette[e]);
    for (const Average* set : {&contrast, &bright, &palette_avg, &grey}) {
        if (!set->count) continue;
        for (int i = 0; i < 3; ++i)
            out[i] = static_cast<uint32_t>(set->sum[i] / set->count);
        return true;
    }
    return false;
}

// Divides the three gains by the smallest; false when that is not a positive number.
bool normalise(double (&k)[3]) {
    const double smallest = std::min({k[0], k[1], k[2]});
    if (!(smallest > 0) || !std::isfinite(k[0]) || !std::isfinite(k[1]) || !std::isfinite(k[2])) return false;
    for (double& v : k)
        v /= smallest;
    return true;
}

} // namespace

void AutomaticWB(const KVGETFRAMEEX& frame, TQ_DEVICE_SETUP* s) {
    int at[4];
    if (!positions(frame.dwMosaic, s->dwFamily, at) || !frame.pData) return;
    const uint32_t width = s->bitmap.dwWidth, height = s->bitmap.dwHeight;
    const uint32_t cols = width / kCell, rows = height / kCell;
    // Partial strips at the right and bottom edges map past the grid; the array holds them.
    const size_t records = std::max(kMinCells, (size_t{rows} + 1) * cols + 1);
    std::vector<Cell> cells;
    try {
        cells.assign(records, Cell{});
    } catch (const std::bad_alloc&) {
        TQ_LOG(3, "AutomaticWB: no memory for %zu cells\n", records);
        return;
    }
    const double black = s->bitmap.info[1];
    const double bright_level = 0.9 * std::ldexp(1.0, static_cast<int>(std::min(frame.dwBits, 31u)));
    const size_t pitch = frame.dwPitch, half = pitch / 2;
    // The scan covers the bitmap's grid where the frame has samples: two lines per quad within the buffer's
    // lines, and columns within the line's even half.
    const size_t x_origin = frame.dwHorigin / 2;
    const uint64_t line_pairs_in_buffer =
        frame.dwLines > frame.dwVorigin ? (uint64_t{frame.dwLines} - frame.dwVorigin) / 2 : 0;
    const uint64_t quads_in_line = half > x_origin ? half - x_origin : 0;
    const uint64_t scan_h = std::min<uint64_t>({height, frame.dwHeight, line_pairs_in_buffer * 2});
    const uint64_t scan_w = std::min<uint64_t>({width, frame.dwWidth, quads_in_line * 2});
    for (uint64_t y = 0; y < scan_h; y += 2) {
        const uint16_t* line0 = frame.pData + (frame.dwVorigin + y) * pitch + x_origin;
        const uint16_t* rows4[4] = {line0, line0 + half, line0 + pitch, line0 + pitch + half};
        for (uint64_t x = 0; x < scan_w; x += 2) {
            Cell& cell = cells[(y / kCell) * cols + x / kCell];
            if (cell.dark) continue;
            ++cell.quads;
            const uint16_t red = rows4[at[0]][x / 2], g1 = rows4[at[1]][x / 2], g2 = rows4[at[2]][x / 2],
                           blue = rows4[at[3]][x / 2];
            const uint16_t q[4] = {red, g1, g2, blue};
            if (std::any_of(q, q + 4, [&](uint16_t v) { return v < 2 * black; })) cell.dark = 1;
            cell.sum[0] += static_cast<uint32_t>(static_cast<int64_t>(red - black));
            cell.sum[1] += static_cast<uint32_t>(static_cast<int64_t>((g1 + g2) / 2 - black));
            cell.sum[2] += static_cast<uint32_t>(static_cast<int64_t>(blue - black));
            if (!cell.below90 && std::any_of(q, q + 4, [&](uint16_t v) { return v < bright_level; })) cell.below90 = 1;
        }
    }
    for (size_t i = 0; i < size_t{rows} * cols; ++i) {
        if (!cells[i].quads) cells[i].dark = 1; // outside the frame: nothing seen, nothing to judge
        if (!cells[i].dark)
            for (uint32_t& v : cells[i].sum)
                v >>= 10;
    }
    uint32_t avg[3];
    if (!neutral_average(cells, rows, cols, avg)) return;
    const auto r = static_cast<float>(avg[0]), g = static_cast<float>(avg[1]), b = static_cast<float>(avg[2]);
    const float t = (r + g / 2 + g / 2 + b) / 3;
    float k[3] = {1, 1, 1};
    if (r != 0 && g != 0 && b != 0) k[0] = t / r, k[1] = t / g, k[2] = t / b;
    for (float& v : k)
        if (!(v <= kMaxGain)) v = kMaxGain;
    double gains[3] = {k[0], k[1], k[2]};
    if (!normalise(gains)) return;
    s->filter.red_gain = (s->filter.red_gain + gains[0]) / 2;
    s->filter.green_gain = (s->filter.green_gain + gains[1]) / 2;
    s->filter.blue_gain = (s->filter.blue_gain + gains[2]) / 2;
}

void OneShotWB(TqControlCamera& camera, const KVGETFRAMEEX& frame, TQ_DEVICE_SETUP* s, bool has_bitmap) {
    const uint32_t stride = s->bitmap.dwStride, height = s->bitmap.dwHeight;
    const uint32_t mosaic = frame.dwMosaic;
    // The means are read in frame coordinates: the bitmap's centre lies that far into the region.
    const uint64_t x = frame.dwHorigin + 7 * uint64_t{stride} / 16, y = frame.dwVorigin + 7 * uint64_t{height} / 16;
    if (!has_bitmap || x > UINT32_MAX || y > UINT32_MAX) return;
    float m[4] = {};
    if (camera.means(static_cast<uint32_t>(x), static_cast<uint32_t>(y), stride / 8, height / 8, m) != KV_SUCCESS)
        return;
    const auto black = static_cast<float>(s->bitmap.info[1]);
    for (float& v : m) {
        v -= black;
        if (!(v > 0)) return; // no gain from a channel at or below black
    }
    const float d = (m[0] + m[1] / 2 + m[2] / 2 + m[3]) / 3;
    double k[3] = {s->filter.red_gain, s->filter.green_gain, s->filter.blue_gain};
    switch (mosaic) {
    case 1:
        k[0] = d / m[0], k[1] = d / ((m[1] + m[2]) / 2), k[2] = d / m[3];
        break;
    case 4:
        k[0] = d / m[3], k[1] = d / ((m[1] + m[2]) / 2), k[2] = d / m[0];
        break;
    case 5:
        k[0] = d / m[1], k[1] = d / ((m[0] + m[3]) / 2), k[2] = d / m[2];
        break;
    case 6:
        k[0] = d / m[2], k[1] = d / ((m[0] + m[3]) / 2), k[2] = d / m[1];
        break;
    default:
        break; // other layouts keep their gains, divided by the smallest below
    }
    if (!normalise(k)) return;
    s->filter.red_gain = k[0];
    s->filter.green_gain = k[1];
    s->filter.blue_gain = k[2];
}
