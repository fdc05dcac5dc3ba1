// Frame values the converters read: the checks before any kernel runs, the level words and the colour
// tables taken from a frame record.
#include <algorithm>
#include <cstdint>

#include "imaging/colour_matrix.h"
#include "imaging/processed_frame.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kMaxLevel = 0x3FFF;
constexpr double kMaxMultiplier = 32512.0;  // 0x7F00: the largest gain the signed 16-bit product keeps
constexpr int32_t kMaxLineLength = 1 << 26; // keeps every row size of a processed frame in 32 bits

// Logs the reason and hands back the error code, so that a failed check can log and leave in a
// single return statement.
int refuse(const char* what, long long value) {
    TQ_LOG(3, "ProcessFrame: frame refused, %s %lld\n", what, value);
    return KV_ERR_INVALID_ARG;
}

bool colour_bin(int bin) {
    return bin == 1 || bin == 2 || bin == 3 || bin == 4 || bin == 6;
}

} // namespace

// The order matters: later checks divide, cast and compare on the strength of the earlier ones.
// `v` is filled before the last check, so a refusal there leaves it written; its values count only
// when the answer is 0.
int read_frame_values(const tFLW& frame, bool colour, tFrameValues& v) {
    if (!frame.data) return refuse("without pixels", 0);
    const FLD* f = current_field(frame);
    if (!f) return refuse("current field", frame.currentField);
    const int bits = frame_depth(frame);
    if (bits < 8 || bits > 14) return refuse("bits per sample", bits);
    const KBMODE& m = f->mode.mode;
    // A negative length has to go before the pitch test, which works unsigned: -1 would wrap to 0
    // bytes there and pass. For a length of 5 that test asks for (5 + 1) / 2 * 4 = 12 bytes, three
    // 16-bit samples in each half.
    if (m.Htotal < 0 || m.Htotal > kMaxLineLength) return refuse("line length", m.Htotal);
    // Both halves of a line must fit the pitch: ceil(Htotal / 2) samples each.
    if ((static_cast<uint64_t>(m.Htotal) + 1) / 2 * 4 > frame.pitch) return refuse("line pitch", frame.pitch);
    // The upper bound keeps the casts to int below positive.
    if (m.swBinX == 0 || m.swBinX > 0x7FFFFFFF) return refuse("bin ratio", m.swBinX);
    if (colour && !colour_bin(static_cast<int>(m.swBinX))) return refuse("colour bin ratio", m.swBinX);
    v.field = f;
    v.bits = bits;
    v.lineLength = static_cast<uint32_t>(m.Htotal);
    v.lines = f->mode.dwTotalLines;
    // A negative Vtotal counts as 0 here; cast directly it would become a huge line count and win
    // the maximum.
    v.held = std::max(v.lines, static_cast<uint32_t>(std::max(m.Vtotal, 0)));
    if (!frame_holds_lines(frame, v.held, frame.pitch)) return refuse("lines beyond the frame's block", v.held);
    v.bin = static_cast<int>(m.swBinX);
    v.mosaic = static_cast<int>(m.kvMosaic);
    v.rdo = m.dwRDO;
    return 0;
}

int read_kv_frame_values(const tFLWKV& frame, bool colour, tKvFrameValues& v) {
    if (!frame.data) return refuse("without pixels", 0);
    const tKVBLOCK& g = frame.geometry;
    if (g.lineLength > static_cast<uint32_t>(kMaxLineLength)) return refuse("line length", g.lineLength);
    // The divisor is tested first, so the division behind it is never by 0. A quotient of 0, such
    // as 1 / 2, is refused as well.
    if (g.hDivisor == 0 || g.binX / g.hDivisor == 0) return refuse("bin ratio", g.hDivisor ? g.binX / g.hDivisor : 0);
    const uint32_t bin = g.binX / g.hDivisor;
    if (bin > 0x7FFFFFFF) return refuse("bin ratio", bin);
    if (colour && !colour_bin(static_cast<int>(bin))) return refuse("colour bin ratio", bin);
    v.width = g.lineLength;
    v.lines = g.fieldLines;
    v.bin = static_cast<int>(bin);
    v.monoBinning = g.readout == 1;
    return 0;
}

// A negative level turns into a large unsigned number and so ends at the upper limit, not at 0: -1
// gives 16383.
uint16_t level_black(int32_t ce_black) {
    return static_cast<uint16_t>(std::min(static_cast<uint32_t>(ce_black), kMaxLevel));
}

// Gain that spreads the span from black to white over `full`, cut to a whole number: full 65535
// with levels 0 and 4095 gives 16.003, so 16. White 50 under black 100 wraps the span to
// 4294967246, and the answer is 0.
int32_t level_multiplier(double full, int32_t ce_black, int32_t ce_white) {
    const uint32_t black = std::min(static_cast<uint32_t>(ce_black), kMaxLevel);
    const uint32_t white = std::min(static_cast<uint32_t>(ce_white), kMaxLevel);
    const uint32_t span = white - black; // unsigned: a white level below black gives a tiny multiplier
    if (span == 0) return static_cast<int32_t>(kMaxMultiplier);
    double m = full / static_cast<double>(span);
    if (m > kMaxMultiplier) m = kMaxMultiplier;
    // Written as a negated comparison so that NaN lands here too; converting NaN to an integer is
    // undefined.
    if (!(m > 0.0)) m = 0.0;
    return static_cast<int32_t>(m);
}

// The depth is passed on unchecked: the shared builder refuses one outside 8 to 14 and then leaves
// `out` alone.
int InitMX(tColourTables& out, const tFLW* frame, const tCCT& cct, double black) {
    if (!frame) return KV_ERR_INVALID_ARG;
    const FLD* f = current_field(*frame);
    if (!f) return KV_ERR_INVALID_ARG;
    return InitMX(out, frame_depth(*frame), static_cast<int>(f->mode.mode.kvMosaic), black, cct, MxVariant::kb);
}

int InitMX(tColourTables& out, const tFLWKV* frame, const tCCT& cct) {
    if (!frame) return KV_ERR_INVALID_ARG;
    return InitMX(out, 12, static_cast<int>(frame->geometry.mosaic), frame->info[kKvBlackLevelInfo], cct,
                  MxVariant::kv);
}
