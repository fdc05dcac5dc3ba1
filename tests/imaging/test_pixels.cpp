// Level and bitmap kernels against their references, with the edge cases of their definitions.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "guarded.h"
#include "imaging/simd/luma.h"
#include "reference/reference.h"
#include "stores_fixture.h"
#include "tqcam/kernels.h"

namespace {

using tq::test::Guarded;
using tq::test::Source;

// Copies the two bytes out with memcpy, so p may have any alignment. The index counts 16-bit
// samples, not bytes: word(p, 4) reads bytes 8 and 9.
uint16_t word(const uint8_t* p, size_t i) {
    uint16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    return v;
}

// ---- Level kernels -------------------------------------------------------------------------------------

using LevelFn = void (*)(const void*, void*, int, const LEVEL_PARAMS*);
// Chooses what run_level passes as the line offset. Pitch hands over the byte length of the whole
// line, Half the distance from the even samples to the odd ones, which is half of that.
enum class Offset { Pitch, Half };
struct LevelKernel {
    const char* name;
    LevelFn simd, reference;
    int unit;            // output pixels per count
    // run_level divides the count by this, rounding up, to size the source. KB16BGRA64_0 writes 8
    // pixels per count and takes 16 source pixels per step, so two counts share one step.
    int step_units;      // units per 16-pixel source step
    int bytes_per_pixel; // 2 grey, 8 BGRA
    Offset offset;       // what the line offset argument means
};
// The order is part of the tests: BlackMultiplierAndBinningCases picks its kernels by index (0 to
// 3), so a new entry belongs at the end, or those indices have to move with it.
const LevelKernel kLevel[] = {
    {"KB16BGRA64_0", KB16BGRA64_0_x64, ref::KB16BGRA64_0_x64, 8, 2, 8, Offset::Pitch},
    {"KB16BGRA64_1", KB16BGRA64_1_x64, ref::KB16BGRA64_1_x64, 8, 1, 8, Offset::Pitch},
    {"KB16BGRA64_2", KB16BGRA64_2_x64, ref::KB16BGRA64_2_x64, 8, 1, 8, Offset::Pitch},
    {"KB16BW16_0", KB16BW16_0_x64, ref::KB16BW16_0_x64, 16, 1, 2, Offset::Half},
    {"KB16BW16_1", KB16BW16_1_x64, ref::KB16BW16_1_x64, 8, 1, 2, Offset::Half},
    {"KB16BW16_2", KB16BW16_2_x64, ref::KB16BW16_2_x64, 8, 1, 2, Offset::Half},
    {"M16BGRA64_0", M16BGRA64_0_x64, ref::M16BGRA64_0_x64, 16, 1, 8, Offset::Half},
    {"M16BGRA64_1", M16BGRA64_1_x64, ref::M16BGRA64_1_x64, 8, 1, 8, Offset::Half},
    {"M16BGRA64_2", M16BGRA64_2_x64, ref::M16BGRA64_2_x64, 8, 1, 8, Offset::Half},
};

// Gives every element of the black and multiplier arrays the same value, so a result doesn't
// depend on the position of a pixel within a vector. A multiplier of 256 is unity.
LEVEL_PARAMS level_params(uint16_t black, uint16_t mult, int count) {
    LEVEL_PARAMS p{};
    for (auto& b : p.black)
        b = black;
    for (auto& m : p.multiplier)
        m = mult;
    p.count = count;
    return p;
}

// Runs a level kernel on one line whose halves hold `even` and `odd` (each padded to whole steps).
std::vector<uint8_t> run_level(const LevelKernel& k, LevelFn fn, const std::vector<uint16_t>& even,
                               const std::vector<uint16_t>& odd, const LEVEL_PARAMS& p, bool* guards = nullptr) {
    // Rounds up, so a count that ends inside a step still has its whole step in the buffer: count
    // 3 at 2 units per step gives 2 steps.
    const int steps = (p.count + k.step_units - 1) / k.step_units;
    // A step takes 16 bytes, that is 8 samples, from each half of the line, which makes the 16
    // source pixels.
    const size_t half = static_cast<size_t>(steps) * 16;
    Source src(2 * half);
    // Samples the caller didn't supply must read as 0: the hand-written cases give one or two
    // values per half and let the kernel process a full step.
    std::memset(src.data(), 0, 2 * half);
    // The min cuts both ways. A short vector leaves the zeros behind it, and a long one, like the
    // 16 * count samples of the random test, is cut at the end of its half.
    std::memcpy(src.data(), even.data(), std::min(half, even.size() * 2));
    std::memcpy(src.data() + half, odd.data(), std::min(half, odd.size() * 2));
    const size_t out = static_cast<size_t>(p.count) * k.unit * k.bytes_per_pixel;
    Guarded dst(out);
    // The reference kernels go through the same call with the same offset, so SIMD and reference
    // differ in nothing but the function pointer.
    fn(src.data(), dst.data(), static_cast<int>(k.offset == Offset::Pitch ? 2 * half : half), &p);
    if (guards) *guards = dst.guards_intact();
    return {dst.data(), dst.data() + out};
}

TEST(Level, MatchesReferenceOnRandomLines) {
    tq::test::with_both_store_kinds([&] {
        // Seeded inside the lambda, so each run of it starts from the same sequence and a failure
        // under one store kind can be compared with the other.
        std::mt19937 rng(11);
        // 0 blanks the output, 1 leaves almost nothing, 256 is unity, 300 is a gain that is no
        // power of two, and 32512 is 127 * 256, which drives most differences into the upper
        // limit.
        const uint16_t mults[] = {0, 1, 256, 300, 32512};
        for (const auto& k : kLevel)
            for (int count = 1; count <= 9; ++count)
                for (uint16_t mult : mults) {
                    SCOPED_TRACE(testing::Message() << k.name << " count " << count << " mult " << mult);
                    // More than a kernel can take: at one unit per step a half holds 8 * count
                    // samples, and run_level drops the rest.
                    std::vector<uint16_t> even(16 * count), odd(16 * count);
                    for (auto& v : even)
                        v = static_cast<uint16_t>(rng());
                    for (auto& v : odd)
                        v = static_cast<uint16_t>(rng());
                    // The black stays below 5000 while the samples span all 16 bits, so a line can
                    // hold samples on both sides of it.
                    const auto p = level_params(static_cast<uint16_t>(rng() % 5000), mult, count);
                    bool guards = false;
                    const auto a = run_level(k, k.simd, even, odd, p, &guards);
                    const auto b = run_level(k, k.reference, even, odd, p);
                    // Checked before the pixels, so a write outside the output is reported as such
                    // and not hidden behind a pixel mismatch. Only the SIMD run is asked for its
                    // guards.
                    ASSERT_TRUE(guards);
                    ASSERT_EQ(a, b);
                }
    });
}

TEST(Level, BlackMultiplierAndBinningCases) {
    struct Case {
        const char* what;
        int kernel; // index into kLevel
        uint16_t black, mult;
        std::vector<uint16_t> even, odd;
        // Output pixels alternate between the halves: even[0], odd[0], even[1], odd[1]. With black
        // 100 the first case reads 50, 100, 99, 101 and gives 0, 0, 0, 1. The averages round up:
        // 10 and 21 give 16, 100 and 201 give 151, and for mono 9 and 12 give 11, less the black
        // of 10 is 1.
        std::vector<uint16_t> expected; // first output pixels (first channel)
    } cases[] = {
        {"below black gives 0", 3, 100, 256, {50, 99}, {100, 101}, {0, 0, 0, 1}},
        {"multiplier 0 gives 0", 3, 0, 0, {4000, 1}, {65535, 2}, {0, 0, 0, 0}},
        {"unity passes up to 32767", 3, 0, 256, {1234, 40000}, {32767, 32768}, {1234, 32767, 32767, 32767}},
        {"colour binning averages pixels two apart", 1, 0, 256, {10, 21}, {100, 201}, {16, 151}},
        {"mono binning averages before the black", 2, 10, 256, {9}, {12}, {1}},
    };
    for (const auto& c : cases)
        for (LevelFn fn : {kLevel[c.kernel].simd, kLevel[c.kernel].reference}) {
            SCOPED_TRACE(c.what);
            const auto& k = kLevel[c.kernel];
            const auto out = run_level(k, fn, c.even, c.odd, level_params(c.black, c.mult, 1));
            // The index turns pixels into 16-bit words: a BGRA64 pixel is 8 bytes, so pixel 1
            // starts at word 4, while a grey pixel is a single word.
            for (size_t i = 0; i < c.expected.size(); ++i)
                EXPECT_EQ(word(out.data(), i * k.bytes_per_pixel / 2), c.expected[i]) << "pixel " << i;
        }
    // The alpha of a BGRA64 output is the grey value, like the other three channels.
    const auto out = run_level(kLevel[0], KB16BGRA64_0_x64, {500}, {700}, level_params(0, 256, 1));
    // Pixel 0 comes from the first even sample (500) and pixel 1 from the first odd one (700), so
    // words 0 to 3 and 4 to 7 hold one value each.
    for (int ch = 0; ch < 4; ++ch) {
        EXPECT_EQ(word(out.data(), ch), 500);
        EXPECT_EQ(word(out.data(), 4 + ch), 700);
    }
}

// ---- Bitmap kernels ------------------------------------------------------------------------------------

BITMAP_MASKS masks() {
    // The masks cover the first 16, 8 and 4 bytes of their fields; whatever lies behind those
    // bytes stays 0 from the initialiser.
    BITMAP_MASKS m{};
    std::memset(m.full, 0xFF, 16);
    std::memset(m.half, 0xFF, 8);
    std::memset(m.quarter, 0xFF, 4);
    return m;
}

// Width and height are those of the bitmap. The scale goes into the block unchanged, even the
// values 0 and 3, while the builders size the source for one line per row unless a kv kernel gets
// scale 2.
struct Geometry {
    uint32_t width, height, scale, depth, extra; // extra: source pixels beyond the window on each line
};

// A case draws exactly one number from the generator it is given. Two calls with equally seeded
// generators therefore build the same source, which is what makes the SIMD and reference outputs
// comparable.
struct BitmapCase {
    const char* name;
    // Builds the block for the geometry, runs `kernel(source, bitmap, block)`; answers the byte counts.
    std::function<void(const Geometry&, std::mt19937&, bool simd, std::vector<uint8_t>& out, bool& guards)> run;
};

// The seed fixes both the start offset and the content of the source, so two calls with equal
// arguments differ only in fn. The output is copied out because the guarded buffer ends with this
// function.
template <typename Params>
void run_block(Params p, size_t src_bytes, size_t out_bytes, void (*fn)(const void*, void*, const Params*),
               uint32_t seed, std::vector<uint8_t>& out, bool& guards) {
    std::mt19937 rng(seed);
    Source src(src_bytes, seed % 16); // bitmap sources may start anywhere
    src.randomize(rng);
    Guarded dst(out_bytes, 4); // bitmaps are only 4-byte aligned in general
    fn(src.data(), dst.data(), &p);
    guards = dst.guards_intact();
    out.assign(dst.data(), dst.data() + out_bytes);
}

// Rounds a width up to a multiple of 4: 5 becomes 8, and 8 stays 8.
uint32_t stride4(uint32_t w) {
    return (w + 3) & ~3u;
}

template <typename Fn> BitmapCase bgra(const char* name, Fn simd, Fn reference, bool kv, bool wide) {
    return {name, [=](const Geometry& g, std::mt19937& rng, bool use_simd, std::vector<uint8_t>& out, bool& guards) {
                // Only a kv kernel at scale 2 reads a 2 x 2 block per bitmap pixel. For other
                // scales the source has one pixel per bitmap pixel, so sizing it by g.scale would
                // be wrong for 0 and 3.
                const uint32_t scale = kv && g.scale == 2 ? 2 : 1;
                const uint32_t line = g.width * scale + g.extra; // source pixels per line
                BITMAP_BGRA_PARAMS p{};
                p.masks = masks();
                // The field has two meanings. The kv kernel takes the byte length of a source line
                // here, to reach the second line of a pair; the 32-bit CR64 kernel takes the
                // sample depth; the 64-bit one gets 0.
                p.depth = kv ? line * 8 : (wide ? 0 : g.depth);
                p.scale = g.scale;
                p.width = g.width;
                p.height = g.height;
                const uint32_t bpp = wide ? 8 : 4;
                // Bytes that fill a bitmap row up to its stride: width 5 in BGRA32 leaves 3
                // pixels, 12 bytes.
                p.pad = (stride4(g.width) - g.width) * bpp;
                // The bytes from the end of one row's input to the start of the next row's. With
                // width 5, scale 2 and 1 extra pixel a line has 11 pixels; two lines are 22, the
                // row used 10, and the 12 left over are (11 - 5) * 2, or 96 bytes.
                p.source_skip = kv ? (line - g.width) * scale * 8 : (line - g.width) * 8;
                const size_t lines = static_cast<size_t>(g.height) * scale;
                const uint32_t seed = static_cast<uint32_t>(rng());
                run_block(p, lines * line * 8, static_cast<size_t>(stride4(g.width)) * g.height * bpp,
                          use_simd ? simd : reference, seed, out, guards);
            }};
}

template <typename Fn> BitmapCase grey_colour(const char* name, Fn simd, Fn reference, bool kv, int bytes) {
    return {name, [=](const Geometry& g, std::mt19937& rng, bool use_simd, std::vector<uint8_t>& out, bool& guards) {
                const uint32_t scale = kv && g.scale == 2 ? 2 : 1;
                const uint32_t line = g.width * scale + g.extra;
                BITMAP_GREY_COLOUR_PARAMS p{};
                p.masks = masks();
                // The kv kernels get a fixed shift of 4, which brings 12-bit samples to 8 bits.
                // The others get the distance of their depth from 8 bits: 0 at depth 8, 6 at depth
                // 14.
                p.shift[0] = kv ? 4 : g.depth - 8;
                p.second_line = line * 8;
                p.scale = g.scale;
                p.width = g.width;
                p.height = g.height;
                p.pad = (stride4(g.width) - g.width) * bytes;
                p.source_skip = (line - g.width) * scale * 8;
                const size_t lines = static_cast<size_t>(g.height) * scale;
                const uint32_t seed = static_cast<uint32_t>(rng());
                run_block(p, lines * line * 8, static_cast<size_t>(stride4(g.width)) * g.height * bytes,
                          use_simd ? simd : reference, seed, out, guards);
            }};
}

template <typename Fn> BitmapCase grey_mono(const char* name, Fn simd, Fn reference, int bytes) {
    return {name, [=](const Geometry& g, std::mt19937& rng, bool use_simd, std::vector<uint8_t>& out, bool& guards) {
                // The mono source has one 16-bit sample per pixel and the scale doesn't enlarge
                // it, hence the factor 2 in the skip and the source size where the colour builders
                // have 8.
                const uint32_t line = g.width + g.extra;
                BITMAP_GREY_MONO_PARAMS p{};
                p.masks = masks();
                p.shift[0] = g.depth - 8;
                p.width = g.width;
                p.scale = g.scale;
                p.pad = (stride4(g.width) - g.width) * bytes;
                p.source_skip = (line - g.width) * 2;
                p.height = g.height;
                const uint32_t seed = static_cast<uint32_t>(rng());
                run_block(p, static_cast<size_t>(g.height) * line * 2,
                          static_cast<size_t>(stride4(g.width)) * g.height * bytes, use_simd ? simd : reference, seed,
                          out, guards);
            }};
}

// Transposed: the window has g.width lines of g.height columns; the bitmap is g.width wide.
BitmapCase transposed_colour() {
    return {"C64BGRA32_90",
            [](const Geometry& g, std::mt19937& rng, bool use_simd, std::vector<uint8_t>& out, bool& guards) {
                // A source line runs along the bitmap's height, so its length comes from g.height,
                // and the source holds g.width such lines.
                const uint32_t line = g.height + g.extra;
                BITMAP_TRANSPOSED_COLOUR_PARAMS p{};
                p.masks = masks();
                p.source_line = line * 8;
                p.scale = g.scale;
                p.width = g.width;
                p.height = g.height;
                p.output_line = stride4(g.width) * 4;
                // The multiples of the line length are carried in the block and have to agree with
                // source_line, so they are derived from it here.
                p.four_lines = 4 * p.source_line;
                p.eight_lines = 8 * p.source_line;
                const uint32_t seed = static_cast<uint32_t>(rng());
                run_block(p, static_cast<size_t>(g.width) * line * 8, static_cast<size_t>(p.output_line) * g.height,
                          use_simd ? C64BGRA32_90_x64 : ref::C64BGRA32_90_x64, seed, out, guards);
            }};
}

BitmapCase transposed_grey() {
    return {"C64BW8_90",
            [](const Geometry& g, std::mt19937& rng, bool use_simd, std::vector<uint8_t>& out, bool& guards) {
                // Same turned geometry as transposed_colour, but with one byte per bitmap pixel:
                // output_line is the rounded width itself, and the block carries 3 and 16 times
                // the source line.
                const uint32_t line = g.height + g.extra;
                BITMAP_TRANSPOSED_GREY_PARAMS p{};
                p.masks = masks();
                p.shift[0] = 4;
                p.source_line = line * 8;
                p.scale = g.scale;
                p.width = g.width;
                p.height = g.height;
                p.output_line = stride4(g.width);
                p.three_lines = 3 * p.source_line;
                p.sixteen_lines = 16 * p.source_line;
                const uint32_t seed = static_cast<uint32_t>(rng());
                run_block(p, static_cast<size_t>(g.width) * line * 8, static_cast<size_t>(p.output_line) * g.height,
                          use_simd ? C64BW8_90_x64 : ref::C64BW8_90_x64, seed, out, guards);
            }};
}

// The two flags or the byte count must fit the kernel, since they decide how large the buffers
// are: kv is true only for the C64 kernels, and the last argument of the grey builders is the
// output size of a pixel.
std::vector<BitmapCase> bitmap_cases() {
    return {bgra("CR64BGRA32", CR64BGRA32_x64, ref::CR64BGRA32_x64, false, false),
            bgra("CR64BGRA64", CR64BGRA64_x64, ref::CR64BGRA64_x64, false, true),
            bgra("C64BGRA32", C64BGRA32_x64, ref::C64BGRA32_x64, true, false),
            grey_colour("CR64BW8", CR64BW8_x64, ref::CR64BW8_x64, false, 1),
            grey_colour("CR64BW16", CR64BW16_x64, ref::CR64BW16_x64, false, 2),
            grey_colour("C64BW8", C64BW8_x64, ref::C64BW8_x64, true, 1),
            grey_colour("luma8", tq::simd::luma8_bitmap, ref::luma8_bitmap, false, 1),
            grey_colour("luma16", tq::simd::luma16_bitmap, ref::luma16_bitmap, false, 2),
            grey_mono("KB16BWBMP8", KB16BWBMP8_x64, ref::KB16BWBMP8_x64, 1),
            grey_mono("KB16BWBMP16", KB16BWBMP16_x64, ref::KB16BWBMP16_x64, 2),
            grey_mono("M16BWBMP8", M16BWBMP8_x64, ref::M16BWBMP8_x64, 1),
            transposed_colour(),
            transposed_grey()};
}

TEST(Bitmap, EveryKernelMatchesItsReference) {
    tq::test::with_both_store_kinds([&] {
        std::mt19937 rng(12);
        for (const auto& c : bitmap_cases())
            for (uint32_t width = 1; width <= 70; ++width)
                for (uint32_t scale : {1u, 2u, 0u, 3u}) {
                    // Heights run from 1 to 19, depths from 8 to 14 and the extra pixels from 0 to
                    // 4. The braces guarantee that the three draws happen from left to right, so
                    // the geometries repeat from run to run.
                    const Geometry g{width, 1 + static_cast<uint32_t>(rng() % 19), scale,
                                     8 + static_cast<uint32_t>(rng() % 7), static_cast<uint32_t>(rng() % 5)};
                    SCOPED_TRACE(testing::Message() << c.name << " width " << g.width << " height " << g.height
                                                    << " scale " << g.scale << " depth " << g.depth);
                    const uint32_t seed = static_cast<uint32_t>(rng());
                    // Two generators with one seed: using a single one for both runs would give
                    // the reference a different source.
                    std::mt19937 ra(seed), rb(seed);
                    std::vector<uint8_t> a, b;
                    bool guards_a = false, guards_b = false;
                    c.run(g, ra, true, a, guards_a);
                    c.run(g, rb, false, b, guards_b);
                    ASSERT_TRUE(guards_a);
                    // The vectors hold whole strides, so the padding after each row is compared as
                    // well as the pixels.
                    ASSERT_EQ(a, b);
                }
    });
}

TEST(Bitmap, ShiftsSaturationTailsAndPadding) {
    // CR64BGRA32, width 5 (stride 8): one 4-pixel step, one single pixel, then 12 zero bytes.
    for (auto fn : {CR64BGRA32_x64, ref::CR64BGRA32_x64}) {
        std::vector<uint16_t> src(5 * 4);
        // Multiples of 16 survive the shift by 4 as their index: sample 19 is 304 and comes out as
        // 19.
        for (size_t i = 0; i < src.size(); ++i)
            src[i] = static_cast<uint16_t>(16 * i);
        src[0] = 4095, src[1] = 2048, src[2] = 16; // (4095, 2048, 16, 0) at depth 12
        BITMAP_BGRA_PARAMS p{};
        p.depth = 12, p.scale = 1, p.width = 5, p.height = 1, p.pad = 12, p.source_skip = 0;
        // Filled with 0x77 so that the zeros expected in bytes 20 to 31 can only come from the
        // kernel writing its 12 bytes of padding.
        Guarded out(32, 0, 0x77);
        fn(src.data(), out.data(), &p);
        EXPECT_EQ(out.data()[0], 255);
        EXPECT_EQ(out.data()[1], 128);
        EXPECT_EQ(out.data()[2], 1);
        EXPECT_EQ(out.data()[19], src[19] >> 4);
        for (int i = 20; i < 32; ++i)
            EXPECT_EQ(out.data()[i], 0) << i;
        EXPECT_TRUE(out.guards_intact());
    }
    // CR64BGRA64, width 3: three pixels copied one at a time.
    for (auto fn : {CR64BGRA64_x64, ref::CR64BGRA64_x64}) {
        std::vector<uint16_t> src(12);
        for (size_t i = 0; i < src.size(); ++i)
            src[i] = static_cast<uint16_t>(1000 + i);
        BITMAP_BGRA_PARAMS p{};
        // The row is 3 pixels of 8 bytes and the stride 4 pixels, which leaves 8 bytes of padding.
        // Word 12 below is the first of them.
        p.scale = 1, p.width = 3, p.height = 1, p.pad = 8;
        Guarded out(32);
        fn(src.data(), out.data(), &p);
        EXPECT_EQ(std::memcmp(out.data(), src.data(), 24), 0);
        EXPECT_EQ(word(out.data(), 12), 0);
        EXPECT_TRUE(out.guards_intact());
    }
    // KB16BWBMP8 at depth 10: 1023 -> 255, 512 -> 128, 2000 (out of range) -> 255.
    for (auto fn : {KB16BWBMP8_x64, ref::KB16BWBMP8_x64}) {
        const uint16_t src[3] = {1023, 512, 2000};
        BITMAP_GREY_MONO_PARAMS p{};
        // Depth 10 needs a shift of 2. 2000 >> 2 is 500, which no longer fits a byte and must
        // saturate to 255, not wrap to 244.
        p.shift[0] = 2, p.width = 3, p.scale = 1, p.pad = 1, p.height = 1;
        Guarded out(4);
        fn(src, out.data(), &p);
        EXPECT_EQ(out.data()[0], 255);
        EXPECT_EQ(out.data()[1], 128);
        EXPECT_EQ(out.data()[2], 255);
        EXPECT_EQ(out.data()[3], 0);
    }
    // C64BGRA32 at scale 2: B samples 16, 17 over 18, 19 give avg(17, 19) = 18, then 18 >> 4 = 1.
    for (auto fn : {C64BGRA32_x64, ref::C64BGRA32_x64}) {
        const uint16_t src[2][8] = {{16, 0, 0, 0, 17, 0, 0, 0}, {18, 0, 0, 0, 19, 0, 0, 0}};
        BITMAP_BGRA_PARAMS p{};
        // For this kernel depth is the source line in bytes: 2 pixels of 8 bytes.
        p.depth = 16, p.scale = 2, p.width = 1, p.height = 1, p.pad = 12;
        Guarded out(16);
        fn(src, out.data(), &p);
        EXPECT_EQ(out.data()[0], 1);
        EXPECT_TRUE(out.guards_intact());
    }
    // C64BGRA32_90 on 6 lines x 2 columns: bitmap lines 0 and 1 with 6 pixels (a group of four, then two
    // single lines); bitmap pixel (x, y) comes from window line x, column y.
    for (auto fn : {C64BGRA32_90_x64, ref::C64BGRA32_90_x64}) {
        uint16_t src[6][2][4];
        for (int l = 0; l < 6; ++l)
            for (int c = 0; c < 2; ++c)
                for (int s = 0; s < 4; ++s)
                    src[l][c][s] = static_cast<uint16_t>(16 * (10 * l + c) + s);
        BITMAP_TRANSPOSED_COLOUR_PARAMS p{};
        p.source_line = 16, p.scale = 1, p.width = 6, p.height = 2, p.output_line = 32;
        Guarded out(64, 0, 0);
        fn(src, out.data(), &p);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 6; ++x)
                EXPECT_EQ(out.data()[32 * y + 4 * x], 10 * x + y) << x << "," << y;
        // Byte 24 is the blue of pixel 6, the first of the two padding pixels of a 32-byte line
        // that holds 6 pixels.
        EXPECT_EQ(out.data()[24], 0) << "padding pixels are not written";
    }
}

} // namespace
