// Unpack, line-split, readout-copy, shading and bulk-copy kernels against their references and edge cases.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "guarded.h"
#include "imaging/frame_stores.h"
#include "imaging/line_copy.h"
#include "imaging/simd/simd_util.h"
#include "reference/reference.h"
#include "stores_fixture.h"
#include "tqcam/kernels.h"

namespace {

using tq::test::Guarded;
using tq::test::Source;
using Unpacker = void (*)(const void*, void*, void*);

// Bytes of one packed group of 16 pixels, 16 x depth / 8: 12 bits give 24. A depth other than 8,
// 10 or 12 gets the 14-bit size.
size_t group_bytes(int depth) {
    return depth == 8 ? 16 : depth == 10 ? 20 : depth == 12 ? 24 : 28;
}

// The index counts 16-bit words, while callers add byte offsets to p. memcpy keeps the read valid
// at an odd or unaligned address.
uint16_t word(const uint8_t* p, size_t i) {
    uint16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    return v;
}

// The unpackers take source, destination and end of destination. No pixel count is passed: the end
// pointer alone says how much to write.
struct UnpackKernel {
    int depth;
    Unpacker simd, reference;
};
const UnpackKernel kUnpackers[] = {{8, U8_16_x64, ref::U8_16_x64},
                                   {10, U10_16_x64, ref::U10_16_x64},
                                   {12, U12_16_x64, ref::U12_16_x64},
                                   {14, U14_16_x64, ref::U14_16_x64}};

TEST(Unpack, MatchesReferenceForAnyCountDestinationAndSourceOffset) {
    tq::test::with_both_store_kinds([&] {
        std::mt19937 rng(1);
        // The counts sit on and just beside multiples of 16, 32 and 64, where a kernel changes
        // from whole groups to a remainder.
        const size_t counts[] = {1, 2, 7, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 95, 96, 97, 129, 1000};
        for (const auto& k : kUnpackers)
            for (size_t n : counts)
                for (size_t dst_off : {0, 16, 32, 48, 2})
                    for (size_t src_off = 0; src_off < 16; src_off += (n < 100 ? 1 : 5)) {
                        SCOPED_TRACE(testing::Message() << "depth " << k.depth << " pixels " << n << " dst+" << dst_off
                                                        << " src+" << src_off);
                        // The source is rounded up to whole groups because the kernels read it
                        // that way even when the last group is used in part: 17 pixels at 12 bits
                        // need 2 x 24 = 48 bytes. A caller has to provide the same room.
                        Source src(((n + 15) / 16) * group_bytes(k.depth), src_off); // whole groups only
                        src.randomize(rng);
                        Guarded a(2 * n, dst_off), b(2 * n, dst_off);
                        k.simd(src.data(), a.data(), a.data() + 2 * n);
                        k.reference(src.data(), b.data(), b.data() + 2 * n);
                        ASSERT_TRUE(a.guards_intact()) << "wrote outside [destination, end)";
                        ASSERT_EQ(a.first_difference(b), -1);
                    }
    });
}

TEST(Unpack, KnownGroupsAndFullScale) {
    uint8_t g12[24];
    // In a 12-bit group, 16 high bytes come first and 8 bytes of low nibbles follow. With 0x12 and
    // 0x3A, even pixels take the low nibble (0x12A) and odd pixels the high one (0x123), so
    // swapped nibbles would show.
    std::memset(g12, 0x12, 16);
    std::memset(g12 + 16, 0x3A, 8);
    uint8_t g14[28];
    std::memset(g14, 0xFF, 28); // high byte 0xFF, nibble 0xF, pair 3: 0x3FFF
    uint8_t g10[20];
    // All bits set must give exactly 0x3FF. This finds stray bits above the depth, but it cannot
    // show the order of pixels within a group.
    std::memset(g10, 0xFF, 20);
    struct Case {
        Unpacker kernel, reference;
        const uint8_t* group;
        uint16_t even, odd;
    } cases[] = {{U12_16_x64, ref::U12_16_x64, g12, 0x12A, 0x123},
                 {U14_16_x64, ref::U14_16_x64, g14, 0x3FFF, 0x3FFF},
                 {U10_16_x64, ref::U10_16_x64, g10, 0x3FF, 0x3FF}};
    for (const auto& c : cases)
        for (Unpacker k : {c.kernel, c.reference}) {
            alignas(16) uint8_t out[32];
            k(c.group, out, out + 32);
            for (size_t i = 0; i < 16; ++i)
                EXPECT_EQ(word(out, i), i % 2 ? c.odd : c.even) << "pixel " << i;
        }
}

TEST(Unpack, WritesExactlyTwoBytesPerPixel) {
    // Three groups of 24 bytes cover the largest count, 33. With each byte 0x77, a 12-bit pixel is
    // 0x777 whatever its position, so the last pixel can be checked for each count.
    std::vector<uint8_t> src(3 * 24, 0x77);
    for (size_t n : {17, 31, 33}) {
        Guarded out(2 * n, 32); // 32 bytes past a 64-byte boundary: one ordinary group first
        U12_16_x64(src.data(), out.data(), out.data() + 2 * n);
        EXPECT_TRUE(out.guards_intact()) << n << " pixels";
        EXPECT_EQ(word(out.data(), n - 1), 0x777) << n << " pixels";
    }
}

TEST(KvUnpack, FillsTheRestOfALineThenTheNextLinesHalves) {
    tq::test::with_both_store_kinds([&] {
        std::mt19937 rng(2);
        struct Case {
            uint32_t h, start, blocks;
        } cases[] = {{128, 0, 4}, {128, 128, 3}, {192, 2 * 192 + 256, 5}, {64, 64 * 2 * 3, 1}, {256, 256, 7}};
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "H " << c.h << " O " << c.start << " N " << c.blocks);
            KV_U12_16_PARAMS p{};
            // The masks travel in the parameter block, which starts zeroed, so the caller has to
            // fill all eight lanes of each besides the three position fields.
            for (int i = 0; i < 8; ++i)
                p.xm[i] = 0x00FF, p.xml[i] = 0x000F, p.xmh[i] = 0x00F0;
            p.half_line = c.h;
            p.start = c.start;
            p.blocks = c.blocks;
            Source src(96 * c.blocks);
            src.randomize(rng);
            // Room for 16 lines of 2 x h bytes. The cases fill less than that, and comparing the
            // whole frame also catches a write to the wrong line.
            const size_t frame = 2 * c.h * 16;
            Guarded a(frame), b(frame);
            kvU12_16_x64(src.data(), a.data(), &p);
            ref::kvU12_16_x64(src.data(), b.data(), &p);
            EXPECT_TRUE(a.guards_intact());
            EXPECT_EQ(a.first_difference(b), -1);
        }
        // O in the middle of a line: one block finishes the line's halves, the next starts the next line.
        KV_U12_16_PARAMS p{};
        for (int i = 0; i < 8; ++i)
            p.xm[i] = 0x00FF, p.xml[i] = 0x000F, p.xmh[i] = 0x00F0;
        p.half_line = 128;
        p.start = 128; // pixel 64 of line 0: even-half byte 64
        p.blocks = 2;
        std::vector<uint8_t> src(192, 0x11);
        // The frame is two lines of 256 bytes, prefilled with 0 so that untouched words can be
        // told from the 0x111 that a source of 0x11 bytes unpacks to.
        Guarded f(2 * 128 * 2, 0, 0);
        kvU12_16_x64(src.data(), f.data(), &p);
        EXPECT_EQ(word(f.data(), 31), 0) << "line 0 even half before O stays";
        EXPECT_EQ(word(f.data(), 32), 0x111) << "line 0 even half from O";
        EXPECT_EQ(word(f.data(), 64 + 63), 0x111) << "line 0 odd half end";
        EXPECT_EQ(word(f.data(), 128), 0x111) << "line 1 even half start";
        EXPECT_EQ(word(f.data(), 128 + 32), 0) << "line 1 even half after one block";
        EXPECT_EQ(word(f.data(), 192), 0x111) << "line 1 odd half start";
    });
}

TEST(LineSplit, MatchesReferenceForEveryWidthAndOffset) {
    tq::test::with_both_store_kinds([&] {
        std::mt19937 rng(3);
        // Both kernels write 16-bit pixels and take the line length as output bytes, 2 x w.
        // bytes_per_pixel describes the source alone, which is one byte per pixel for
        // xmmcpyColor8to16_x64.
        struct Kernel {
            void (*simd)(void*, const void*, int, int);
            void (*reference)(void*, const void*, int, int);
            int bytes_per_pixel;
        } kernels[] = {{xmmcpyColor_x64, ref::xmmcpyColor_x64, 2},
                       {xmmcpyColor8to16_x64, ref::xmmcpyColor8to16_x64, 1}};
        for (const auto& k : kernels)
            for (int w = 1; w <= 200; w += (w < 70 ? 1 : 37))
                for (size_t src_off = 0; src_off < 16; ++src_off)
                    for (int extra : {0, 64}) {
                        SCOPED_TRACE(testing::Message() << "width " << w << " src+" << src_off << " extra " << extra);
                        // The stride is rounded up to a multiple of 128, so each half is a
                        // multiple of 64 bytes: width 65 needs 130 bytes and gets 256. The extra
                        // 64 moves the odd half away from the position that the width alone would
                        // give.
                        const int stride = ((2 * w + 127) / 128) * 128 + extra;
                        Source src(static_cast<size_t>(w) * k.bytes_per_pixel, src_off);
                        src.randomize(rng);
                        Guarded a(stride), b(stride);
                        k.simd(a.data(), src.data(), stride, 2 * w);
                        k.reference(b.data(), src.data(), stride, 2 * w);
                        ASSERT_TRUE(a.guards_intact());
                        ASSERT_EQ(a.first_difference(b), -1);
                    }
        // Eight pixels 0..7: 0, 2, 4, 6 at the line start and 1, 3, 5, 7 at stride / 2.
        const uint16_t line[8] = {0, 1, 2, 3, 4, 5, 6, 7};
        // Prefilled with 0, so the check after the loop can see whether the words behind the four
        // written ones were touched.
        Guarded out(128, 0, 0);
        xmmcpyColor(out.data(), line, 128, 16);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(word(out.data(), i), 2 * i);
            EXPECT_EQ(word(out.data() + 64, i), 2 * i + 1);
        }
        EXPECT_EQ(word(out.data(), 4), 0) << "the half's padding is left alone";
    });
}

TEST(ReadoutCopy, OddColumnsGoToHalfTheStride) {
    // Width 8, stride 48 bytes (more than twice the width): the odd half starts at byte 24.
    const uint16_t two[8] = {10, 11, 12, 13, 20, 21, 22, 23};
    for (auto copy : {xmmcpyColor2CH_C, xmmcpyColor2CH, ref::xmmcpyColor2CH}) {
        Guarded out(48, 0, 0);
        copy(out.data(), two, 48, 16);
        // The source holds pairs: the first word of each pair fills the line from the left, the
        // second from the right. The line becomes 10, 12, 20, 22, 23, 21, 13, 11, and its even and
        // odd columns are the two lists here.
        const uint16_t even[4] = {10, 20, 23, 13}, odd[4] = {12, 22, 21, 11};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(word(out.data(), i), even[i]) << i;
            EXPECT_EQ(word(out.data() + 24, i), odd[i]) << i;
        }
        EXPECT_EQ(word(out.data(), 4), 0);
        EXPECT_TRUE(out.guards_intact());
    }
    uint16_t four[16];
    for (int i = 0; i < 16; ++i)
        four[i] = static_cast<uint16_t>(100 + i);
    for (auto copy : {xmmcpyColor4CH_C, xmmcpyColor4CH, ref::xmmcpyColor4CH}) {
        Guarded top(48, 0, 0), mirror(48, 0, 0);
        copy(top.data(), mirror.data(), four, 48, 32);
        // Words come in fours. The first two of each four build the top line from its left and
        // right ends: 100, 104, 108, 112, 113, 109, 105, 101. The last two build the mirror line
        // the same way, starting at 102 and ending at 103.
        const uint16_t te[4] = {100, 108, 113, 105}, to[4] = {104, 112, 109, 101};
        const uint16_t me[4] = {102, 110, 115, 107}, mo[4] = {106, 114, 111, 103};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(word(top.data(), i), te[i]);
            EXPECT_EQ(word(top.data() + 24, i), to[i]);
            EXPECT_EQ(word(mirror.data(), i), me[i]);
            EXPECT_EQ(word(mirror.data() + 24, i), mo[i]);
        }
        EXPECT_TRUE(top.guards_intact() && mirror.guards_intact());
    }
}

TEST(ReadoutCopy, FastFormsEqualThePlainLoops) {
    std::mt19937 rng(4);
    // Widths stay multiples of 4 over the whole range; the larger step of 52 keeps to that as
    // well.
    for (int w = 4; w <= 300; w += (w < 80 ? 4 : 52))
        for (int extra : {0, 32, 256}) {
            SCOPED_TRACE(testing::Message() << "width " << w << " extra " << extra);
            const int stride = 2 * w + extra;
            // The sources start at odd addresses, so the fast forms must not rely on aligned
            // input. s4 holds two lines' worth of words, because one call of the four-channel copy
            // fills two lines.
            Source s2(2 * static_cast<size_t>(w), 1), s4(4 * static_cast<size_t>(w), 7);
            s2.randomize(rng);
            s4.randomize(rng);
            Guarded a(stride), b(stride), c(stride);
            xmmcpyColor2CH(a.data(), s2.data(), stride, 2 * w);
            xmmcpyColor2CH_C(b.data(), s2.data(), stride, 2 * w);
            ref::xmmcpyColor2CH(c.data(), s2.data(), stride, 2 * w);
            // The fast form is compared with the plain loop and the plain loop with the reference,
            // so a failure tells which of the two has drifted. The guards matter most for the fast
            // form, which is the one checked for writes beyond the stride.
            ASSERT_TRUE(a.guards_intact());
            ASSERT_EQ(a.first_difference(b), -1);
            ASSERT_EQ(b.first_difference(c), -1);
            Guarded a1(stride), a2(stride), b1(stride), b2(stride), c1(stride), c2(stride);
            xmmcpyColor4CH(a1.data(), a2.data(), s4.data(), stride, 4 * w);
            xmmcpyColor4CH_C(b1.data(), b2.data(), s4.data(), stride, 4 * w);
            ref::xmmcpyColor4CH(c1.data(), c2.data(), s4.data(), stride, 4 * w);
            ASSERT_TRUE(a1.guards_intact() && a2.guards_intact());
            ASSERT_EQ(a1.first_difference(b1), -1);
            ASSERT_EQ(a2.first_difference(b2), -1);
            ASSERT_EQ(b1.first_difference(c1), -1);
            ASSERT_EQ(b2.first_difference(c2), -1);
        }
}

TEST(ReadoutCopy, WholeFrameReorderHandlesOddHeights) {
    // Width 4, height 3: lines 0 and 2 from scratch lines 0-1, the middle line from scratch line 2 alone.
    std::vector<uint16_t> frame(12), scratch(12);
    for (int i = 0; i < 12; ++i)
        frame[i] = static_cast<uint16_t>(i);
    EXPECT_EQ(xmmcpyColor4CHFI(scratch.data(), frame.data(), 4, 3), 4);
    const std::vector<uint16_t> expected = {0, 4, 5, 1, 8, 10, 11, 9, 2, 6, 7, 3};
    EXPECT_EQ(frame, expected);
    std::vector<uint16_t> even(8), scratch2(8);
    for (int i = 0; i < 8; ++i)
        even[i] = static_cast<uint16_t>(i);
    EXPECT_EQ(xmmcpyColor4CHFI(scratch2.data(), even.data(), 4, 2), 2);
    EXPECT_EQ(even, (std::vector<uint16_t>{0, 4, 5, 1, 2, 6, 7, 3}));
    // Heights of zero or less return 0. The next call passes null for both buffers, so that check
    // has to come before either pointer is used.
    EXPECT_EQ(xmmcpyColor4CHFI(scratch2.data(), even.data(), 4, 0), 0);
    EXPECT_EQ(xmmcpyColor4CHFI(nullptr, nullptr, 4, -3), 0);
}

struct ShadingKernel {
    const char* name;
    // The gain word that stands for a factor of 1. It differs between kernels, 16384 or 4096, so
    // the shared cases below take it from here instead of fixing a number.
    int unity;
    void (*simd)(void*, const void*, const uint16_t*, const int16_t*, int, const uint16_t*, const uint16_t*);
    void (*reference)(void*, const void*, const uint16_t*, const int16_t*, int, const uint16_t*, const uint16_t*);
};

// Gives an in-place kernel the signature of the out-of-place one: the input is copied to the
// destination first and corrected there. n counts bytes, for the copy as for the kernel.
void live_in_place(void* d, const void* s, const uint16_t* o, const int16_t* g, int n, const uint16_t* a,
                   const uint16_t* b) {
    std::memcpy(d, s, n);
    xmmcpyColorShading_x64(d, o, g, n, a, b);
}
void live_in_place_ref(void* d, const void* s, const uint16_t* o, const int16_t* g, int n, const uint16_t* a,
                       const uint16_t* b) {
    std::memcpy(d, s, n);
    ref::xmmcpyColorShading_x64(d, o, g, n, a, b);
}
// The same adapter for the raw kernel, whose unity gain is 4096. Both it and its reference start
// from a fresh copy, so neither sees the other's result.
void raw_in_place(void* d, const void* s, const uint16_t* o, const int16_t* g, int n, const uint16_t* a,
                  const uint16_t* b) {
    std::memcpy(d, s, n);
    xmmcpyColorShadingRaw_x64(d, o, g, n, a, b);
}
void raw_in_place_ref(void* d, const void* s, const uint16_t* o, const int16_t* g, int n, const uint16_t* a,
                      const uint16_t* b) {
    std::memcpy(d, s, n);
    ref::xmmcpyColorShadingRaw_x64(d, o, g, n, a, b);
}

const ShadingKernel kShading[] = {{"xmmcpyshading_x64", 16384, xmmcpyshading_x64, ref::xmmcpyshading_x64},
                                  {"xmmcpyColorShading_x64", 16384, live_in_place, live_in_place_ref},
                                  {"xmmcpyColorShadingRaw_x64", 4096, raw_in_place, raw_in_place_ref}};

TEST(Shading, MatchesReferenceForEveryCount) {
    tq::test::with_both_store_kinds([&] {
        std::mt19937 rng(5);
        tShadingConsts c;
        fill_shading_consts(c);
        for (const auto& k : kShading)
            for (int words = 1; words <= 200; words += (words < 70 ? 1 : 41))
                for (size_t dst_off : {0, 8}) {
                    SCOPED_TRACE(testing::Message() << k.name << " words " << words << " dst+" << dst_off);
                    const int bytes = 2 * words;
                    // Input, offsets and gains each start at a different unaligned offset, so a
                    // kernel that assumes alignment for one of them is caught. The random gains
                    // cover negative values as well.
                    Source in(bytes, 2), off(bytes, 4), gain(bytes, 6);
                    in.randomize(rng);
                    off.randomize(rng);
                    gain.randomize(rng);
                    Guarded a(bytes, dst_off), b(bytes, dst_off);
                    k.simd(a.data(), in.data(), reinterpret_cast<uint16_t*>(off.data()),
                           reinterpret_cast<int16_t*>(gain.data()), bytes, c.shaSatOff, c.shaSat);
                    k.reference(b.data(), in.data(), reinterpret_cast<uint16_t*>(off.data()),
                                reinterpret_cast<int16_t*>(gain.data()), bytes, c.shaSatOff, c.shaSat);
                    ASSERT_TRUE(a.guards_intact());
                    ASSERT_EQ(a.first_difference(b), -1);
                }
    });
}

TEST(Shading, PedestalLimitsAndUnity) {
    tShadingConsts c;
    fill_shading_consts(c);
    for (const auto& k : kShading) {
        SCOPED_TRACE(k.name);
        // The rule is (in - offset) x gain / unity + 16, limited to 0..4095. 1500 - 300 + 16 gives
        // 1216, and 100 - 200 + 16 = -84 becomes 0. Gain 32767 is almost 2 with unity 16384 and
        // almost 8 with 4096; 2047 passes the upper limit either way.
        struct Case {
            uint16_t in, off;
            int16_t gain;
            uint16_t out;
        } cases[] = {
            {1000, 0, static_cast<int16_t>(k.unity), 1016}, // unity: in - offset + 16
            {1500, 300, static_cast<int16_t>(k.unity), 1216},
            {100, 200, static_cast<int16_t>(k.unity), 0}, // below the offset
            {2047, 0, 32767, 4095},                       // t + 16 above 4095
        };
        for (const auto& cs : cases)
            for (auto fn : {k.simd, k.reference}) {
                // 32 words are the 64 bytes passed below. The first and last are checked, so a
                // kernel that stops early shows up.
                uint16_t in[32], off[32], out[32];
                int16_t gain[32];
                for (int i = 0; i < 32; ++i)
                    in[i] = cs.in, off[i] = cs.off, gain[i] = cs.gain;
                fn(out, in, off, gain, 64, c.shaSatOff, c.shaSat);
                EXPECT_EQ(out[0], cs.out) << "in " << cs.in << " offset " << cs.off << " gain " << cs.gain;
                EXPECT_EQ(out[31], cs.out);
            }
    }
}

TEST(Shading, SplitLineInPlaceKeepsThePedestalAndClamps) {
    // A sample equal to its offset gives the pedestal 16 at either gain, so the gain does not act
    // on the pedestal. For 1500 - 500 = 1000 at gain 32767 the product is 1999.9, cut to 1999,
    // plus 16 = 2015; rounding would give 2016.
    struct Case {
        uint16_t in, offset;
        int16_t gain;
        uint16_t out;
    } cases[] = {
        {500, 500, 16384, 16},    {500, 500, 32767, 16},    {1500, 500, 16384, 1016},
        {1500, 500, 32767, 2015}, {4500, 500, 32767, 4095},
    };
    for (const auto& c : cases) {
        alignas(16) uint16_t line[32];
        alignas(16) int16_t offsets[32], gains[32];
        for (int i = 0; i < 32; ++i) {
            line[i] = c.in;
            offsets[i] = static_cast<int16_t>(c.offset);
            gains[i] = c.gain;
        }
        xmmcpyColorShading(line, offsets, gains, sizeof line);
        for (uint16_t v : line)
            EXPECT_EQ(v, c.out) << c.in << " " << c.offset << " " << c.gain;
    }
}

TEST(BulkCopy, CopiesExactlyTheByteCount) {
    tq::test::with_both_store_kinds([&] {
        std::mt19937 rng(6);
        // The sizes lie on and beside 16, 64 and 128 bytes, plus a large one with a remainder of
        // 17. The source offset of 9 keeps source and destination from sharing an alignment.
        for (size_t n : {1, 15, 16, 63, 64, 65, 127, 128, 192, 1000, 4096 + 17})
            for (size_t dst_off : {0, 8})
                for (size_t src_off : {0, 9}) {
                    Source src(n, src_off);
                    src.randomize(rng);
                    Guarded out(n, dst_off);
                    xmmcpy(out.data(), src.data(), n);
                    EXPECT_TRUE(out.guards_intact()) << n;
                    EXPECT_EQ(std::memcmp(out.data(), src.data(), n), 0) << n;
                }
    });
}

// Streaming stores only for destinations beyond the cache: by the call's own size without a frame scope, by
// the frame's size inside one (small calls of a large frame stream, large calls of a small frame do not), never
// to an unaligned destination; an inner scope gives the outer one back when it ends.
TEST(StorePolicy, StreamsOnlyForFramesBeyondTheCache) {
    const size_t big = stream_threshold(), small = 64 * 1024;
    // 16-byte alignment is what makes a destination eligible here: line + 2 and line + 8 are both
    // refused, whatever the size says.
    alignas(16) static uint8_t line[32];
    EXPECT_GE(big, size_t{8} << 20);
    EXPECT_LE(big, size_t{32} << 20);
    EXPECT_FALSE(tq::simd::stream_pays(line, small));
    EXPECT_TRUE(tq::simd::stream_pays(line, big));
    EXPECT_FALSE(tq::simd::stream_pays(line + 2, big));
    {
        FrameStores frame(big);
        EXPECT_TRUE(tq::simd::stream_pays(line, small));
        EXPECT_FALSE(tq::simd::stream_pays(line + 8, small));
        {
            // The inner scope replaces the outer size for its lifetime, so even a call of the big
            // size does not stream in it. Leaving the block ends the scope, and the check after it
            // relies on that.
            FrameStores inner(small);
            EXPECT_FALSE(tq::simd::stream_pays(line, big));
        }
        EXPECT_TRUE(tq::simd::stream_pays(line, small));
    }
    EXPECT_FALSE(tq::simd::stream_pays(line, small));
}

TEST(TimeStamp, CounterAdvances) {
    uint64_t a = 0, b = 0;
    RDTSC_x64(&a);
    RDTSC_x64(&b);
    // Two readings in a row may be equal, so the test asks for no step backwards instead of a
    // strict increase. The null call afterwards has no result to check; it passes by returning.
    EXPECT_GE(b, a);
    RDTSC_x64(nullptr);
}

} // namespace
