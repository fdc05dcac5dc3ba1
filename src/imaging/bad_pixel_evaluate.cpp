// Choice of the correction pixels of a bad-pixel list for a mode: up to four same-colour neighbours of each listed
// pixel that are not listed themselves.
#include <cstdlib>

#include "imaging/bad_pixels.h"
#include "platform/platform.h"

namespace {

constexpr uint16_t kListed = 255;
// A mode larger than this (512 MiB of mask) is not a sensor: its mask is not attempted.
constexpr int64_t kMaxMaskCells = int64_t{1} << 28;

// The work mask: one cell per binned sensor pixel of the mode, kListed where a listed pixel falls.
struct Mask {
    int64_t width = 0, height = 0;
    uint16_t* cells = nullptr;
    ~Mask() { free(cells); }
    bool inside(int64_t x, int64_t y) const { return x >= 0 && y >= 0 && x < width && y < height; }
    uint16_t& at(int64_t x, int64_t y) { return cells[static_cast<size_t>(y * width + x)]; }
};

// Appends the candidate (dx, dy) of the pixel at mask cell (cx, cy) when that cell is in the mask and not
// listed.
void AddCorrPix(Mask& mask, BADPIXEL& record, int64_t cx, int64_t cy, int32_t dx, int32_t dy) {
    if (record.n >= 4 || !mask.inside(cx + dx, cy + dy) || mask.at(cx + dx, cy + dy) == kListed) return;
    record.dx[record.n] = dx;
    record.dy[record.n] = dy;
    ++record.n;
}

} // namespace

int choose_correction_pixels(BADPIXEL* records, uint32_t count, int64_t width, int64_t height, int64_t x_origin,
                             int64_t y_origin, int64_t step, bool colour, uint32_t mode) {
    Mask mask;
    mask.width = width > 0 ? width : 0;
    mask.height = height > 0 ? height : 0;
    if (mask.width * mask.height > kMaxMaskCells) {
        TQ_LOG(4, "kvEvaluateCorrectionPixels: mode %u of %lldx%lld has no mask\n", mode,
               static_cast<long long>(mask.width), static_cast<long long>(mask.height));
        return KV_ERR_NO_MEMORY;
    }
    if (mask.width * mask.height > 0) {
        mask.cells = static_cast<uint16_t*>(calloc(static_cast<size_t>(mask.width * mask.height), sizeof(uint16_t)));
        if (!mask.cells) return KV_ERR_NO_MEMORY;
    }

    const int64_t ox = x_origin, oy = y_origin;
    if (step < 1) step = 1; // the caller's mode values may come from a timing text
    for (uint32_t i = 0; i < count; ++i) {
        const int64_t x = sensor_coordinate(records[i].x) - ox;
        const int64_t y = sensor_coordinate(records[i].y) - oy;
        if (x >= 0 && y >= 0 && x < mask.width && y < mask.height) mask.at(x / step, y / step) = kListed;
    }

    // Colour lists look for the next pixel of the same Bayer colour, two away.
    const int32_t k = colour ? 2 : 1;
    int uncorrected = 0;
    for (uint32_t i = 0; i < count; ++i) {
        BADPIXEL& p = records[i];
        const int64_t cx = (sensor_coordinate(p.x) - ox) / step;
        const int64_t cy = (sensor_coordinate(p.y) - oy) / step;
        p.n = 0;
        AddCorrPix(mask, p, cx, cy, k, 0);
        AddCorrPix(mask, p, cx, cy, -k, 0);
        AddCorrPix(mask, p, cx, cy, 0, k);
        AddCorrPix(mask, p, cx, cy, 0, -k);
        if (p.n < 2) {
            TQ_LOG(1, "ERROR: pixel %dx%d has no correction pixel!\n", static_cast<int>(p.x), static_cast<int>(p.y));
            ++uncorrected;
        }
    }
    if (uncorrected) TQ_LOG(1, "ERROR: %d pixels in list without any correction!\n", uncorrected);
    return KV_SUCCESS;
}
