// Whether a caller's shading planes reach over every line a merge corrects with them.
#include "imaging/shading_fit.h"

#include "platform/platform.h"

namespace {

constexpr uint64_t kLineAlign = 128;

} // namespace

uint64_t frame_line_pitch(int64_t htotal) {
    // A zero or negative htotal counts as 0 bytes, so the cast cannot turn it into a huge pitch.
    const uint64_t bytes = htotal > 0 ? static_cast<uint64_t>(htotal) * 2 : 0;
    // Adding 127 before the division rounds up: 100 samples are 200 bytes and give 256, while 64
    // samples stay at 128.
    return (bytes + kLineAlign - 1) / kLineAlign * kLineAlign;
}

bool shading_covers(const KVSHADING& record, uint64_t pitch_pixels, uint64_t lines, const char* caller) {
    if (record.width >= pitch_pixels && record.lines >= lines) return true;
    TQ_LOG(3, "%s: shading planes of %u x %u do not cover the frame's %llu x %llu\n", caller, record.width,
           record.lines, static_cast<unsigned long long>(pitch_pixels), static_cast<unsigned long long>(lines));
    return false;
}

bool shading_covers_field(const KVSHADING& record, const FLD& field, const char* caller) {
    // Halving turns the byte pitch into 16-bit plane entries.
    return shading_covers(record, frame_line_pitch(field.mode.mode.Htotal) / 2, field.mode.dwTotalLines, caller);
}
