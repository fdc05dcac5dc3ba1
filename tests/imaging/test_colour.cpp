// InitMX tables, the 4x4 helpers, and the demosaic kernels against their reference.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "guarded.h"
#include "imaging/colour_matrix.h"
#include "reference/reference.h"
#include "stores_fixture.h"
#include "tqcam/kernels.h"
#include "tqcam/kv.h"

namespace {

using tq::test::Guarded;
using tq::test::Source;

// Neutral parameters: identity matrix, unit gains and luminance gamma 1. The struct is
// value-initialised first, so fields not assigned here hold no leftover stack contents, and a test
// that changes one field sees the effect of that field alone.
tCCT default_cct() {
    tCCT c{};
    c.gain_r = c.gain_g = c.gain_b = 1.0;
    for (int i = 0; i < 4; ++i)
        c.matrix[i][i] = 1.0;
    c.gamma_y = 1.0;
    c.bin_ratio = 1;
    c.cw_bytes_per_pixel = 8;
    return c;
}

// The status is checked with EXPECT, which does not stop the test: after a failure the caller
// still gets t, value-initialised plus whatever InitMX wrote. A test that expects a refusal has to
// call InitMX itself, as the depth check below does.
tColourTables tables(const tCCT& c, int bits = 12, int mosaic = KVM_RGGB, double black = 0.0,
                     MxVariant v = MxVariant::kb) {
    tColourTables t{};
    EXPECT_EQ(InitMX(t, bits, mosaic, black, c, v), 0);
    return t;
}

// The expected weights take 16384 as one. For sharpness 1.0: KR1 = 16384 x 4/3 = 21845, KG1 =
// 16384 x 3/2 = 24576, KR2 = 32768 / 3 = 10923, KG2 = 16384 / 2 = 8192 and KSG = 16384 x 5/4 =
// 20480. Negative sharpness leaves the first four as they are for 0 and lowers KSG and KSR; at
// -4.0 KSG stops at 16384 x 0.375 = 6144 instead of reaching 0. NaN gives the same row as 0.
TEST(InitMX, SharpnessTables) {
    struct Case {
        double sharpness;
        uint16_t kr1, kg1, kr2, kg2;
        int16_t ksg, ksr_half_red; // KSR with a red gain twice the green gain
    } cases[] = {
        {1.0, 21845, 24576, 10923, 8192, 20480, 10240},
        {0.0, 16384, 16384, 0, 0, 16384, 8192},
        {-1.0, 16384, 16384, 0, 0, 12288, 6144},
        {-4.0, 16384, 16384, 0, 0, 6144, 3072},
        {6.0, 49097, 65454, 65427, 49070, 32767, 20460}, // S = S2 = 5.99
        {std::numeric_limits<double>::quiet_NaN(), 16384, 16384, 0, 0, 16384, 8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sharpness);
        tCCT cct = default_cct();
        cct.sharpness = c.sharpness;
        // Red gain at twice the green gain halves KSR against KSG. The 6.0 row also fixes the
        // order of steps: 16384 x (1 + 5.99 / 4) = 40919 saturates to 32767 in KSG, but KSR is
        // 40919 / 2 = 20460, so the gain ratio is applied before the limit.
        cct.gain_r = 2.0;
        const auto t = tables(cct);
        EXPECT_EQ(t.block.KR1[0], c.kr1);
        // Reading lanes 7 and 3 here, and lane 0 elsewhere, would show a vector that was filled in
        // part. Blue shares red's expected weight.
        EXPECT_EQ(t.block.KB1[7], c.kr1);
        EXPECT_EQ(t.block.KG1[3], c.kg1);
        EXPECT_EQ(t.block.KR2[0], c.kr2);
        EXPECT_EQ(t.block.KG2[0], c.kg2);
        EXPECT_EQ(t.block.KSG[0], c.ksg);
        EXPECT_EQ(t.block.KSR[0], c.ksr_half_red);
    }
}

// The luminance gain has the form h(y) = q / (y + p) + o. With p = 1000000 and q = o = 1 it stays
// within 10^-6 of 1 for y from 0 to 1, which is how gamma 1 is expressed in the same three
// constants as a real curve.
TEST(InitMX, GammaOneAndConstants) {
    const auto t = tables(default_cct());
    EXPECT_EQ(t.p, 1000000.0);
    EXPECT_EQ(t.q, 1.0);
    EXPECT_EQ(t.o, 1.0);
    EXPECT_EQ(t.fit_a, 300);
    EXPECT_EQ(t.fit_b, 2048);
    EXPECT_EQ(t.fit_c, 4096);
    EXPECT_EQ(t.block.OR1[0], 0xC000);
    EXPECT_EQ(t.block.FFF[0], 0x4000);
    EXPECT_EQ(t.block.SAT4[0], 4095);
    EXPECT_EQ(t.block.Z55[3], 0x0000FFFFu);
    EXPECT_EQ(t.block.SCL[0], 13);
    EXPECT_EQ(t.block.SCL[1], 0);
    // The kernels' gain at full scale: KQ / (y 2^T + BQ) + SQ, times 2^T, is 1 within 10^-6.
    const double twoT = 65536.0, y = 4096.0;
    const double gain = (t.block.KQ[0] / (y * twoT + t.block.BQ[0]) + t.block.SQ[0]) * twoT;
    EXPECT_NEAR(gain, 1.0, 1e-6);
    // A real gamma fits through the end point: h(1) = 1.
    tCCT g = default_cct();
    g.gamma_y = 0.45;
    const auto tg = tables(g);
    EXPECT_NEAR(tg.q / (1.0 + tg.p) + tg.o, 1.0, 1e-9);
    // This is the lower fit point, y = 300 / 4096 = 0.073, where the fit must equal the gain that
    // gt18 returns. An error in p, q or o that happens to keep h(1) = 1 still fails here.
    EXPECT_NEAR(tg.q / (300.0 / 4096 + tg.p) + tg.o, gt18(300, 0.45, 4096.0f), 1e-9);
    // The kv variant: fixed 12-bit scale and fit points 300/1500/4096.
    const auto kv = tables(g, 8, 0, 0.0, MxVariant::kv);
    // Depth 8 was passed to this call, so a limit of 4095 shows that the kv variant does not take
    // its scale from the depth argument.
    EXPECT_EQ(kv.block.SAT4[0], 0x0FFF);
    EXPECT_EQ(kv.fit_b, 1500);
}

TEST(InitMX, MatrixHelpers) {
    double a[4][4], b[4][4], id[4][4] = {};
    for (int i = 0; i < 4; ++i) {
        id[i][i] = 1.0;
        // a counts 1 to 16 and b has 2 on the diagonal and 1 just above it. b is not symmetric and
        // does not commute with a, so the order of the product shows: entry [0][1] is 2 x 2 + 6 =
        // 10 for b x a, but 1 x 1 + 2 x 2 = 5 for a x b.
        for (int j = 0; j < 4; ++j)
            a[i][j] = i * 4 + j + 1, b[i][j] = (i == j) ? 2.0 : (j == i + 1 ? 1.0 : 0.0);
    }
    double keep[4][4];
    // MxMUL writes its product over its first argument, so the original a is kept for both
    // comparisons. The values are small integers, exact in double, hence EXPECT_EQ without a
    // tolerance.
    MxMOV(keep, a);
    MxMUL(a, id);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(a[i][j], keep[i][j]);
    MxMUL(a, b); // b x a: row i = 2 a[i] + a[i + 1]
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(a[i][j], 2 * keep[i][j] + (i < 3 ? keep[i + 1][j] : 0.0));
}

// Row 0 is luminance, equal thirds of the three colours times g = 1 / 0.999. Rows 1 and 2 are
// colour differences whose colour weights add up to zero (2/3 - 1/3 - 1/3), so a grey input leaves
// them at 0. In fixed point g becomes 16384 / 0.999 = 16400.
TEST(InitMX, DefaultRggbMatrixAtBlackZero) {
    const auto t = tables(default_cct());
    const double g = 1.0 / 0.999;
    const double rows[3][4] = {
        {g / 3, g / 3, g / 3, g}, {-g / 3, 2 * g / 3, -g / 3, 0}, {-g / 3, -g / 3, 2 * g / 3, 0}};
    EXPECT_EQ(t.P, 0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(t.N[i][j], rows[i][j], 1e-12) << i << "," << j;
    EXPECT_EQ(t.block.MRS[0][1], 16400); // Q(g x 16384)
    // Mosaic 0: rows 1 and 2 vanish (grey), with or without white balance.
    tCCT c = default_cct();
    c.gain_r = 3.0;
    const auto grey = tables(c, 12, KVM_NONE);
    for (int w = 1; w < 3; ++w)
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(grey.block.MBG[w][k], 0) << w;
}

// Each case spoils one input and is combined with three black levels. The changes are lambdas
// without captures, because they have to convert to the plain function pointer in Case; a
// capturing lambda would not compile here.
TEST(InitMX, BadInputsGiveFiniteTablesAndDepthIsChecked) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        void (*change)(tCCT&);
    } cases[] = {
        {"zero matrix", [](tCCT& c) { std::memset(c.matrix, 0, sizeof c.matrix); }},
        {"gain 0", [](tCCT& c) { c.gain_r = c.gain_b = 0.0; }},
        {"NaN gain", [](tCCT& c) { c.gain_g = std::numeric_limits<double>::quiet_NaN(); }},
        {"infinite matrix entry", [](tCCT& c) { c.matrix[1][2] = -std::numeric_limits<double>::infinity(); }},
        {"gamma 0", [](tCCT& c) { c.gamma_y = 0.0; }},
        {"gamma -1", [](tCCT& c) { c.gamma_y = -1.0; }},
        {"gamma NaN", [](tCCT& c) { c.gamma_y = std::numeric_limits<double>::quiet_NaN(); }},
        {"chroma gamma infinite", [](tCCT& c) { c.gamma_c = std::numeric_limits<double>::infinity(); }},
        {"largest entry 1e-12",
         [](tCCT& c) {
             for (auto& row : c.matrix)
                 for (double& v : row)
                     v *= 1e-12;
         }},
        {"huge matrix", [](tCCT& c) { c.matrix[0][0] = 1e300; }},
        {"sharpness infinite", [](tCCT& c) { c.sharpness = std::numeric_limits<double>::infinity(); }},
    };
    (void)nan;
    (void)inf;
    // At 12 bits, black 4092 leaves almost nothing of the range below 4095, and 1e9 lies far above
    // it. The range left after black therefore goes from full to nearly none to negative.
    for (const auto& c : cases)
        for (double black : {0.0, 4092.0, 1e9}) {
            SCOPED_TRACE(testing::Message() << c.what << " black " << black);
            tCCT cct = default_cct();
            // Both gammas are set before change() runs so that the case can override them. The
            // start value must differ from 1: a gamma of 1 gives p = 1000000 by itself, and the
            // fallback check below would then pass without a fallback.
            cct.gamma_y = 0.5;
            cct.gamma_c = 0.5;
            c.change(cct);
            const auto t = tables(cct, 12, KVM_RGGB, black);
            // The limits for P and SCL[0] are the same range shifted by 13: -13 to 14 becomes 0 to
            // 27. SCL[0] is 13 when P is 0, as the default tables show.
            EXPECT_GE(t.P, -13);
            EXPECT_LE(t.P, 14);
            EXPECT_GE(t.block.SCL[0], 0);
            EXPECT_LE(t.block.SCL[0], 27);
            for (const float* f : {t.block.BQ, t.block.KQ, t.block.SQ, t.block.D1, t.block.DQ, t.block.KS})
                EXPECT_TRUE(std::isfinite(f[0]));
            EXPECT_TRUE(std::isfinite(t.p) && std::isfinite(t.q) && std::isfinite(t.o));
            // The case name is part of the logic here. rfind at position 0 matches names that
            // begin with "gamma", so "chroma gamma infinite" is left out: its luminance gamma is
            // still the valid 0.5 and need not fall back to the gamma 1 fit.
            if (std::string(c.what).rfind("gamma", 0) == 0) {
                EXPECT_EQ(t.p, 1000000.0);
            }
        }
    tCCT zero = default_cct();
    std::memset(zero.matrix, 0, sizeof zero.matrix);
    EXPECT_EQ(tables(zero).P, 0);
    tColourTables untouched{};
    // The marker 77 shows that a refused depth returns before P is written. 7 and 15 are the first
    // values outside the accepted 8 to 14.
    untouched.P = 77;
    for (int bits : {7, 15, 0})
        EXPECT_EQ(InitMX(untouched, bits, KVM_RGGB, 0.0, default_cct(), MxVariant::kb), kMxBadDepth);
    EXPECT_EQ(untouched.P, 77);
}

// ---- Demosaic kernels ----------------------------------------------------------------------------------

using DemosaicFn = void (*)(const void*, void*, int, int, int, int, int, int, const CR16_DEMOSAIC_PARAMS*);

// Lines r - 2 .. r + 4 of a split-layout frame, allocated to the kernels' read extent: one 16-byte block
// before line r - 2 and after the last group of line r + 4.
struct Frame {
    // Declared before mem on purpose: members are initialised in declaration order, and the size
    // of mem is computed from off.
    int off;     // half line in bytes
    int columns; // source columns the call covers
    // Line r - 2 starts at byte 16 and each line takes 2 x off bytes. The odd half of line r + 4
    // therefore starts at 16 + 13 x off and holds columns bytes; with the last 16-byte block that
    // makes 13 x off + columns + 32.
    Source mem;
    Frame(int cols, int extra)
        : off(((cols + 15) / 16) * 16 + extra), columns(cols), mem(13 * static_cast<size_t>(off) + cols + 32, 0) {}
    uint8_t* r() { return mem.data() + 4 * off + 16; }
    // Sample at column x of line r + y.
    void set(int x, int y, uint16_t v) {
        // Even columns lie in the first half of a line and odd ones off bytes later, each two
        // bytes wide. With off = 32, column 4 of line r + 1 is at 64 + 4 = 68 and column 5 at 96 +
        // 4 = 100. Negative x and y reach the margin, so the offset has to be signed.
        const ptrdiff_t at = (2 * y + (x & 1)) * static_cast<ptrdiff_t>(off) + (x & ~1);
        std::memcpy(r() + at, &v, 2);
    }
};

struct Run {
    DemosaicFn simd, reference;
    int demosaic, output;
};

// Source columns eaten per call: demosaic 2 and 3 take 32 per group instead of 16, and
// CR16BGRA64_2 takes three times as many. Two groups of demosaic 2 in CR16BGRA64_2 need 32 x 2 x 3
// = 192. Too small a result here makes Frame too short for the kernel's reads.
int source_columns(bool two, int demosaic, int groups) {
    const int per_group = (demosaic == 2 || demosaic == 3) ? 32 : 16;
    return per_group * groups * (two ? 3 : 1);
}

// A pixel is four 16-bit words, so 128 bytes are 16 pixels per group. Output 1 of CR16BGRA64_1
// averages pixel pairs and writes half of that.
int row_bytes(bool two, int output, int groups) {
    return (two || output != 1 ? 128 : 64) * groups;
}

TEST(Demosaic, KernelsMatchReferenceOnRandomFrames) {
    tq::test::with_both_store_kinds([&] {
        std::mt19937 rng(21);
        std::uniform_real_distribution<double> uni(0.0, 1.0);
        const uint16_t specials[] = {0, 4095, 16383, 65535};
        std::vector<std::pair<bool, int>> outputs = {{false, 0}, {false, 1}, {false, 6}, {true, 2}};
        for (int demosaic = 0; demosaic <= 5; ++demosaic)
            for (const auto& [two, output] : outputs)
                for (int trial = 0; trial < 10; ++trial) {
                    const int groups = 1 + trial % 5;
                    SCOPED_TRACE(testing::Message() << (two ? "CR16BGRA64_2" : "CR16BGRA64_1") << " demosaic "
                                                    << demosaic << " output " << output << " trial " << trial);
                    tCCT c = default_cct();
                    c.sharpness = -4.0 + 10.0 * uni(rng);
                    c.gain_r = 0.3 + 3.0 * uni(rng);
                    c.gain_g = 0.5 + uni(rng);
                    c.gain_b = 0.3 + 3.0 * uni(rng);
                    for (auto& row : c.matrix)
                        for (double& v : row)
                            v += uni(rng) - 0.5;
                    c.gamma_y = trial % 2 ? 1.0 : 0.3 + 0.7 * uni(rng);
                    c.gamma_c = uni(rng);
                    // Demosaic 4 and 5 are fed 14-bit samples with 12-bit tables; the other modes
                    // get 12-bit samples with a table depth drawn from 8 to 14.
                    const bool fourteen = demosaic >= 4;
                    tColourTables t{};
                    ASSERT_EQ(InitMX(t, fourteen ? 12 : 8 + static_cast<int>(rng() % 7), static_cast<int>(rng() % 7),
                                     400.0 * uni(rng), c, MxVariant::kb),
                              0);
                    Frame f(source_columns(two, demosaic, groups), 16 * static_cast<int>(rng() % 3));
                    for (size_t i = 0; i < f.mem.size(); i += 2) {
                        // One draw supplies everything: the low three bits pick a special value
                        // one time in eight, the next two choose which, and ordinary samples come
                        // from the top 14 or 12 bits, so value and choice do not share bits.
                        const uint32_t r = static_cast<uint32_t>(rng());
                        const uint16_t v =
                            r % 8 == 0 ? specials[(r >> 3) % 4] : static_cast<uint16_t>(r >> (fourteen ? 18 : 20));
                        std::memcpy(f.mem.data() + i, &v, std::min<size_t>(2, f.mem.size() - i));
                    }
                    const int written = row_bytes(two, output, groups) / groups;
                    const int stride = row_bytes(two, output, groups) + 16 * (trial / 2); // pads of 0 to 64 bytes
                    // The pad is counted from the end of one group, not of the whole row. With 3
                    // groups at output 0 in trial 2, the row is 384 bytes, the stride 400 and the
                    // pad 400 - 128 = 272.
                    const int pad = stride - written;
                    const size_t dst_off = trial == 7 ? 8 : 0; // unaligned destinations take ordinary stores
                    Guarded a(2 * static_cast<size_t>(stride), dst_off), b(2 * static_cast<size_t>(stride), dst_off);
                    DemosaicFn simd = two ? CR16BGRA64_2_x64 : CR16BGRA64_1_x64;
                    DemosaicFn reference = two ? ref::CR16BGRA64_2_x64 : ref::CR16BGRA64_1_x64;
                    simd(f.r(), a.data(), f.off, stride, pad, groups, demosaic, output, &t.block);
                    reference(f.r(), b.data(), f.off, stride, pad, groups, demosaic, output, &t.block);
                    ASSERT_TRUE(a.guards_intact());
                    const ptrdiff_t at = a.first_difference(b);
                    ASSERT_EQ(at, -1) << "row " << at / stride << " byte " << at % stride;
                }
    });
}

// Runs one call over a frame filled by `fill(x, y)` and answers the two rows as BGRA words.
std::vector<uint16_t> demosaic_rows(DemosaicFn fn, bool two, int demosaic, int output, const CR16_DEMOSAIC_PARAMS& t,
                                    uint16_t (*fill)(int, int)) {
    const int groups = 2;
    Frame f(source_columns(two, demosaic, groups), 16); // room in each half for the columns past the end
    std::memset(f.mem.data(), 0, f.mem.size());
    for (int y = -2; y <= 4; ++y)
        for (int x = -2; x < f.columns + 2; ++x)
            f.set(x, y, fill(x, y));
    const int stride = row_bytes(two, output, groups);
    std::vector<uint16_t> out(stride); // two rows of stride bytes
    fn(f.r(), out.data(), f.off, stride, stride - stride / groups, groups, demosaic, output, &t);
    return out;
}

TEST(Demosaic, FlatFieldComesOutGreyAtTheScaledLevel) {
    for (uint16_t v : {0, 100, 2048, 4000, 4095}) {
        // The fill argument is a plain function pointer, so its lambda cannot capture v. A static
        // can be read without a capture; it is assigned separately because a static initialiser
        // would run for the first v alone.
        static uint16_t level;
        level = v;
        const auto t = tables(default_cct());
        struct {
            DemosaicFn fn;
            bool two;
            int demosaic, output;
        } runs[] = {{CR16BGRA64_1_x64, false, 0, 0}, {ref::CR16BGRA64_1_x64, false, 0, 0},
                    {CR16BGRA64_1_x64, false, 1, 1}, {ref::CR16BGRA64_1_x64, false, 1, 1},
                    {CR16BGRA64_1_x64, false, 2, 0}, {ref::CR16BGRA64_1_x64, false, 2, 0},
                    {CR16BGRA64_2_x64, true, 0, 2},  {ref::CR16BGRA64_2_x64, true, 2, 2}};
        for (const auto& r : runs) {
            SCOPED_TRACE(testing::Message() << "v " << v << " demosaic " << r.demosaic << " output " << r.output);
            const auto out = demosaic_rows(r.fn, r.two, r.demosaic, r.output, t.block, [](int, int) { return level; });
            // The factor 1 / 0.999 from the matrix shows in the level: 2048 comes out near 2050,
            // and 4095 would become 4099 and is cut to 4095.
            const double expected = std::min(v / 0.999, 4095.0);
            for (size_t px = 0; px < out.size() / 4; ++px) {
                EXPECT_EQ(out[4 * px], out[4 * px + 1]);
                EXPECT_EQ(out[4 * px], out[4 * px + 2]);
                EXPECT_NEAR(out[4 * px], expected, 1.0);
                EXPECT_EQ(out[4 * px + 3], 0);
            }
        }
    }
}

TEST(Demosaic, MosaicZeroGivesGreyAndLimitsHold) {
    tCCT c = default_cct();
    c.sharpness = 5.99;
    c.gamma_y = 0.45;
    c.gamma_c = 1.0;
    const auto grey = tables(c, 12, KVM_NONE);
    const auto colour = tables(c, 12, KVM_RGGB);
    // Isolated full-scale samples on a dark ground make sharpening overshoot strongly: (0, 0) is
    // 4095 while its neighbour (1, 0) is 100.
    auto spiky = [](int x, int y) -> uint16_t { return (x * 7 + y * 13) % 11 == 0 ? 4095 : (x + y) % 5 * 100; };
    for (DemosaicFn fn : {CR16BGRA64_1_x64, ref::CR16BGRA64_1_x64})
        for (int demosaic : {0, 1, 2}) {
            const auto g = demosaic_rows(fn, false, demosaic, 0, grey.block, spiky);
            for (size_t px = 0; px < g.size() / 4; ++px) {
                EXPECT_EQ(g[4 * px], g[4 * px + 1]) << px;
                EXPECT_EQ(g[4 * px], g[4 * px + 2]) << px;
            }
            // Sharpening overshoot is cut before the colour stage and the output stays within 0..4095.
            const auto o = demosaic_rows(fn, false, demosaic, 0, colour.block, spiky);
            for (size_t i = 0; i < o.size(); ++i)
                EXPECT_LE(o[i], 4095) << i;
        }
}

// Tables by hand: no sharpening, luminance = the mean of the quad's greens, no colour differences, no gamma.
CR16_DEMOSAIC_PARAMS green_only() {
    // Rows 1 and 2 of MBG and MRS stay zero from the value initialisation, so all three colours
    // equal luminance and a test can read the result from one channel.
    CR16_DEMOSAIC_PARAMS p{};
    for (int i = 0; i < 8; ++i) {
        p.KR1[i] = p.KG1[i] = p.KB1[i] = 16384;
        p.OR1[i] = p.OG1[i] = p.OB1[i] = 0xC000;
        p.FFF[i] = 0x4000;
        p.SAT4[i] = 4095;
        p.MBG[0][i] = i % 2 ? 16384 : 0; // (blue, green)
        p.MRS[0][i] = i % 2 ? 16384 : 0; // (red, constant)
    }
    p.SCL[0] = 13;
    for (int i = 0; i < 4; ++i) {
        // The gain KQ / (y 2^16 + BQ) + SQ, times 2^16, comes to about 1.000001: the quotient adds
        // 10^-6 at most and SQ supplies the 1. Small sample values therefore pass through without
        // a visible change.
        p.BQ[i] = 4096.0f * 1e6f * 65536.0f;
        p.KQ[i] = 4096.0f;
        p.SQ[i] = p.KS[i] = 1.0f / 65536;
        p.D1[i] = 8192.0f;
    }
    return p;
}

TEST(Demosaic, PairAverageRoundsUp) {
    // Greens of line r are 4; those of line r + 1 are 2 at columns 0 mod 4 and 4 at 2 mod 4, so the
    // quad means along row r run 3, 4, 4, 3, ...: pixels 0 and 1 are (3, 4) and their average is 4.
    const auto params = green_only();
    auto fill = [](int x, int y) -> uint16_t {
        if (y == 0 && (x & 1)) return 4;
        if (y == 1 && !(x & 1)) return (x & 3) == 0 ? 2 : 4;
        return 0;
    };
    for (DemosaicFn fn : {CR16BGRA64_1_x64, ref::CR16BGRA64_1_x64}) {
        const auto full = demosaic_rows(fn, false, 0, 0, params, fill);
        EXPECT_EQ(full[0], 3);
        EXPECT_EQ(full[4], 4);
        // The pair mean is (3 + 4) / 2 = 3.5, so 4 shows rounding up where truncation would give
        // 3. In the full-size rows above, pixel 1 starts at word 4 because a pixel has four words.
        const auto halved = demosaic_rows(fn, false, 0, 1, params, fill);
        EXPECT_EQ(halved[0], 4);
        EXPECT_EQ(halved[1], 4);
        EXPECT_EQ(halved[2], 4);
    }
}

TEST(Demosaic, ChromaGammaScalesTheColourDifferences) {
    // A flat colour field (red 1600, green 800, blue 400) with luminance gamma 0.45.
    auto fill = [](int x, int y) -> uint16_t {
        const bool xo = x & 1, yo = y & 1;
        return !xo && !yo ? 1600 : xo && yo ? 400 : 800;
    };
    tCCT c = default_cct();
    c.gamma_y = 0.45;
    for (DemosaicFn fn : {CR16BGRA64_1_x64, ref::CR16BGRA64_1_x64}) {
        c.gamma_c = 0.0;
        // The tables are a temporary that lives until the end of this full expression, so the
        // reference handed to the kernel stays valid for the call but must not be kept afterwards.
        const auto plain = demosaic_rows(fn, false, 0, 0, tables(c).block, fill);
        c.gamma_c = 1.0;
        const auto follow = demosaic_rows(fn, false, 0, 0, tables(c).block, fill);
        // Chroma gamma 0: blue - green as without gamma; 1: scaled by the luminance gain.
        const double diff = (400.0 - 800.0) / 0.999;
        EXPECT_NEAR(plain[0] - plain[1], diff, 2.0);
        // Luminance is the plain mean of the three colours, since the matrix weights them by equal
        // thirds: (1600 + 800 + 400) / 3 / 0.999 = 934 without gamma. The ratio of the two means
        // is the luminance gain that the colour difference has to follow.
        const double y_gamma = (follow[0] + follow[1] + follow[2]) / 3.0, y_linear = 2800.0 / 3 / 0.999;
        EXPECT_NEAR(follow[0] - follow[1], diff * y_gamma / y_linear, 3.0);
        EXPECT_GT(y_gamma, y_linear * 1.2) << "gamma 0.45 lifts mid-grey";
    }
}

TEST(Demosaic, UnknownOutputModesWriteNothing) {
    const auto t = tables(default_cct());
    Frame f(16, 0);
    std::memset(f.mem.data(), 0, f.mem.size());
    for (DemosaicFn fn : {CR16BGRA64_1_x64, ref::CR16BGRA64_1_x64})
        for (int output : {2, 3, 5, -1}) {
            Guarded out(256);
            fn(f.r(), out.data(), f.off, 128, 0, 1, 0, output, &t.block);
            EXPECT_TRUE(out.guards_intact());
            // 0x5A is what the buffer holds before the call, so an unchanged first byte shows that
            // the output was not touched. The guards cover writes outside the two rows of 128
            // bytes.
            EXPECT_EQ(out.data()[0], 0x5A) << output;
        }
}

} // namespace
