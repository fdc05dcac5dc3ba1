// Choice of the correction pixels of a bad-pixel list for the current mode: up to four same-colour neighbours
// of each listed pixel that are not listed themselves.
#include <cstdlib>

#include "core/context.h"
#include "imaging/bad_pixels.h"
#include "platform/platform.h"

namespace {

constexpr uint16_t kListed = 255;
// A mode larger than this (512 MiB of mask) is not a sensor: its mask is not attempted.
constexpr int64_t kMaxMaskCells = int64_t{1} << 28;

// The record of the current mode in the mode table; with the alternate bank on, the bank's records start
// at the bank start index. Null when the index is outside the table.
const KBMODE* current_mode_record(const _CAMERA* camera, uint32_t mode) {
    int64_t index = mode;
    if (camera->bAltModeBank) index -= camera->iModeBankStart;
    if (index < 0 || index >= kModeRecords) return nullptr;
    return &camera->modes[index];
}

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

bool holds_pixels(const tBadPixelRecords& r) {
    for (uint32_t i = 0; i < r.count; ++i)
        if (!(r.records[i].kind & BP_END)) return true;
    return false;
}

} // namespace

extern "C" TQ_API int kvEvaluateCorrectionPixels(void* handle, BADPIXELSTATISTICS* list, int colour) {
    SETMODE request{};
    request.wVersion = 3;
    request.wSize = sizeof request;
    if (int rc = kvGetModeEx(handle, &request)) return rc;
    const uint32_t mode = request.dwMode;
    KVMODE descriptor{};
    if (int rc = kvGetModeDescriptor(handle, mode, &descriptor)) return rc;
    uint32_t skip_x = 0, skip_y = 0;
    int skipping = 0;
    if (int rc = kvGetModeSkipping(handle, mode, &skip_x, &skip_y, &skipping)) return rc;
    int64_t step = skipping ? skip_x : descriptor.dwBinX;
    if (step == 0) {
        // Mode values come from timing texts, which may be outside input.
        TQ_LOG(3, "kvEvaluateCorrectionPixels: mode %u has a step of 0, taken as 1\n", mode);
        step = 1;
    }

    ContextGuard camera(handle, 0);
    if (!camera) return KV_ERR_NO_CONTEXT;
    const CameraLocal* local = camera_local(static_cast<_DEVICE*>(handle));
    const tBadPixelRecords r = bad_pixel_records(camera.get(), local, list);
    // Lists of columns or clusters only are evaluated too, not just those that announce points.
    if (!holds_pixels(r)) return KV_SUCCESS;
    const KBMODE* record = current_mode_record(camera.get(), mode);
    if (!record) {
        TQ_LOG(4, "kvEvaluateCorrectionPixels: mode %u has no record in the mode table\n", mode);
        for (uint32_t i = 0; i < r.count; ++i)
            r.records[i].n = 0;
        return KV_ERR_INVALID_ARG;
    }

    Mask mask;
    mask.width = record->Htotal > 0 ? record->Htotal : 0;
    mask.height = record->Vtotal > 0 ? record->Vtotal : 0;
    if (mask.width * mask.height > kMaxMaskCells) {
        TQ_LOG(4, "kvEvaluateCorrectionPixels: mode %u of %lldx%lld has no mask\n", mode,
               static_cast<long long>(mask.width), static_cast<long long>(mask.height));
        return KV_ERR_NO_MEMORY;
    }
    if (mask.width * mask.height > 0) {
        mask.cells = static_cast<uint16_t*>(calloc(static_cast<size_t>(mask.width * mask.height), sizeof(uint16_t)));
        if (!mask.cells) return KV_ERR_NO_MEMORY;
    }

    // Active-area lists count from the sensor's first pixel, the others from the image origin.
    const int64_t ox = camera->bActiveArea ? 0 : camera->Horigin;
    const int64_t oy = camera->bActiveArea ? 0 : camera->Vorigin;
    for (uint32_t i = 0; i < r.count; ++i) {
        const int64_t x = sensor_coordinate(r.records[i].x) - ox;
        const int64_t y = sensor_coordinate(r.records[i].y) - oy;
        if (x >= 0 && y >= 0 && x < mask.width && y < mask.height) mask.at(x / step, y / step) = kListed;
    }

    // Colour lists look for the next pixel of the same Bayer colour, two away.
    const int32_t k = colour ? 2 : 1;
    int uncorrected = 0;
    for (uint32_t i = 0; i < r.count; ++i) {
        BADPIXEL& p = r.records[i];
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
