// Reference of the demosaic kernels, one output pixel at a time: the quad rules, the detail transfer, the
// binning sums and the colour stage with every SSE step modelled in scalar code.
#include <cstring>

#include "reference/reference.h"
#include "reference/sse_model.h"

namespace ref {
namespace {

// A line takes 2 * off bytes, its even columns first and its odd columns off bytes later. With
// quarter set, samples are divided by 4, which brings 14-bit data (16383) down to 12 bits (4095),
// the largest value for which the 16-fold sums below still fit in 16 bits.
struct Lines {
    const uint8_t* src;
    ptrdiff_t off;
    bool quarter;
    // Sample at column X (from the source's column 0) of line r + L; the split layout puts even columns
    // at word X / 2 of the even half and odd columns at word (X - 1) / 2 of the odd half.
    uint16_t p(ptrdiff_t X, ptrdiff_t L) const {
        const bool odd = (X & 1) != 0;
        const uint16_t v = rd16(src, (2 * L + (odd ? 1 : 0)) * off + (odd ? X - 1 : X));
        return quarter ? static_cast<uint16_t>(v >> 2) : v;
    }
};

struct Channels {
    uint16_t r, g, b;
};

// The weighted sum a1 minus the surround a2, each scaled by k / 65536. The difference is floored
// at 0 before the offset is added, so the result is at least o1. With a1 = 16000, k1 = 32768, a2 =
// 8000, k2 = 16384 and o1 = 100: 8000 - 2000 + 100 = 6100.
uint16_t sharpen(uint16_t a1, uint16_t a2, uint16_t k1, uint16_t k2, uint16_t o1) {
    const uint16_t diff = sat_u16(int64_t{mulhi_u16(a1, k1)} - mulhi_u16(a2, k2));
    return sat_u16(int64_t{diff} + o1);
}

// base is read as signed, so it has to stay below 32768; the callers pass sums of weight 4, at
// most 16380 for 12-bit samples. Negative detail can pull the sum below 0, hence the floor before
// o1 is added.
uint16_t with_detail(uint16_t base, uint16_t x, uint16_t ks, uint16_t o1) {
    const int16_t s = s16(sat_s16(int64_t{s16(base)} + s16(mulhi_s16(x, ks))));
    return sat_u16(int64_t{s < 0 ? 0 : s} + o1);
}

bool is_red(ptrdiff_t x, ptrdiff_t y) {
    return (x & 1) == 0 && (y & 1) == 0;
}
bool is_blue(ptrdiff_t x, ptrdiff_t y) {
    return (x & 1) == 1 && (y & 1) == 1;
}

// Demosaic modes 0 and 1 (4 and 5 through the quarter samples) for the output pixel at (x, y), y = 0 for
// line r and 1 for line r + 1: quad (x, y) .. (x + 1, y + 1).
Channels quad(const Lines& f, ptrdiff_t x, ptrdiff_t y, bool detail, const CR16_DEMOSAIC_PARAMS& t) {
    // Any 2 x 2 quad holds one red, one blue and two greens. The scan goes line by line, so green
    // 0 lies on the upper line and green 1 on the lower one.
    ptrdiff_t rx = 0, ry = 0, bx = 0, by = 0, gx[2], gy[2];
    int ng = 0;
    for (ptrdiff_t dy = 0; dy < 2; ++dy)
        for (ptrdiff_t dx = 0; dx < 2; ++dx) {
            const ptrdiff_t cx = x + dx, cy = y + dy;
            if (is_red(cx, cy)) {
                rx = cx, ry = cy;
            } else if (is_blue(cx, cy)) {
                bx = cx, by = cy;
            } else {
                gx[ng] = cx, gy[ng] = cy, ++ng;
            }
        }
    // Steps from a quad sample towards the quad centre.
    const ptrdiff_t rsx = rx == x ? 1 : -1, rsy = ry == y ? 1 : -1;
    // The quad at (0, 0) has red at (0, 0) and blue at (1, 1), so red steps by +1 and blue by -1
    // in both directions. Same-colour neighbours are two samples apart, hence the factor 2 below.
    const ptrdiff_t bsx = bx == x ? 1 : -1, bsy = by == y ? 1 : -1;
    auto P = [&](ptrdiff_t X, ptrdiff_t Y) { return f.p(X, Y); };
    // a nearest, b and c its neighbours towards the centre, d the farthest.
    const uint16_t ra = P(rx, ry), rb = P(rx + 2 * rsx, ry), rc = P(rx, ry + 2 * rsy),
                   rd = P(rx + 2 * rsx, ry + 2 * rsy);
    const uint16_t ba = P(bx, by), bb = P(bx + 2 * bsx, by), bc = P(bx, by + 2 * bsy),
                   bd = P(bx + 2 * bsx, by + 2 * bsy);
    const uint16_t gq = static_cast<uint16_t>(P(gx[0], gy[0]) + P(gx[1], gy[1]));
    // Greens next to the quad's red and blue that lie outside the quad.
    const uint16_t ring4 = static_cast<uint16_t>(P(rx - rsx, ry) + P(rx, ry - rsy) + P(bx - bsx, by) + P(bx, by - bsy));
    if (!detail) {
        uint16_t r2 = 0, b2 = 0;
        for (ptrdiff_t j = -2; j <= 2; j += 2)
            for (ptrdiff_t i = -2; i <= 2; i += 2) {
                // Both surrounds add eight samples but leave out different ones: red drops the
                // corner farthest from the quad centre and keeps ra, while blue drops ba itself
                // and keeps all four corners.
                if (!(i == -2 * rsx && j == -2 * rsy)) r2 = static_cast<uint16_t>(r2 + P(rx + i, ry + j));
                if (!(i == 0 && j == 0)) b2 = static_cast<uint16_t>(b2 + P(bx + i, by + j));
            }
        // The output pixel lies at the quad centre, a quarter of the way from a to its neighbours,
        // which gives the bilinear weights 9, 3, 3, 1. All three first sums have weight 16: 16 *
        // 4095 = 65520 just fits.
        return {sharpen(static_cast<uint16_t>(9 * ra + 3 * rb + 3 * rc + rd), r2, t.KR1[0], t.KR2[0], t.OR1[0]),
                sharpen(static_cast<uint16_t>(8 * gq), static_cast<uint16_t>(4 * ring4), t.KG1[0], t.KG2[0], t.OG1[0]),
                sharpen(static_cast<uint16_t>(9 * ba + 3 * bb + 3 * bc + bd), b2, t.KB1[0], t.KB2[0], t.OB1[0])};
    }
    // The greens that continue the quad's green diagonal one step outwards beyond each of its greens.
    const ptrdiff_t dx = gx[1] - gx[0], dy = gy[1] - gy[0];
    const uint16_t ring6 = static_cast<uint16_t>(ring4 + P(gx[1] + dx, gy[1] + dy) + P(gx[0] - dx, gy[0] - dy));
    // Both arguments have the weight of four greens, so gs is four times the green level. On a
    // flat area of 1000: ring6 = 6000, ring4 >> 1 = 2000, 2 * gq = 4000, gs = 4000, and diff below
    // is 8000 - 8000 = 0, so no detail is added.
    const uint16_t gs = avg_u16(avg_u16(ring6, static_cast<uint16_t>(ring4 >> 1)), static_cast<uint16_t>(2 * gq));
    const uint16_t diff = static_cast<uint16_t>(4 * gq - 2 * gs);
    const uint16_t X = sat_s16(2 * int64_t{s16(diff)});
    const uint16_t rbc = avg_u16(rb, rc), bbc = avg_u16(bb, bc);
    // Red and blue share the weights 2 a + 1.5 (b, c average) + 0.5 d, but the averages are nested
    // differently and so round differently. The two formulas are not interchangeable.
    const uint16_t rbase = static_cast<uint16_t>(avg_u16(ra, rbc) + rbc + avg_u16(ra, rd) + ra);
    const uint16_t bbase = static_cast<uint16_t>(bbc + avg_u16(bd, bbc) + 2 * ba);
    return {with_detail(rbase, X, static_cast<uint16_t>(t.KSR[0]), t.OR1[0]),
            with_detail(gs, X, static_cast<uint16_t>(t.KSG[0]), t.OG1[0]),
            with_detail(bbase, X, static_cast<uint16_t>(t.KSB[0]), t.OB1[0])};
}

// Demosaic modes 2 and 3: output pixel covering columns c and c + 1 (c even) of line r (y = 0) or r + 1.
Channels binned(const Lines& f, ptrdiff_t c, ptrdiff_t y, const CR16_DEMOSAIC_PARAMS& t) {
    auto P = [&](ptrdiff_t dx, ptrdiff_t dy) -> uint32_t { return f.p(c + dx, dy); };
    // Arguments are cut to 16 bits before averaging, as they would be in SSE words.
    auto A = [](uint32_t a, uint32_t b) -> uint32_t {
        return avg_u16(static_cast<uint16_t>(a), static_cast<uint16_t>(b));
    };
    auto W = [](uint32_t v) { return static_cast<uint16_t>(v); };
    const uint32_t g8 = W(8 * A(P(0, 1), P(2, 1)));
    const uint32_t redge = A(W(P(-2, 0) + P(-2, 2)), W(P(4, 0) + P(4, 2)));
    const uint32_t blue2 = P(-1, -1) + P(1, -1) + P(3, -1) + P(-1, 1) + P(3, 1) + P(-1, 3) + P(1, 3) + P(3, 3);
    uint32_t g1, g2, r1, r2, b1;
    if (y == 0) {
        g1 = g8 + 8 * P(1, 0);
        g2 = A(W(4 * (P(0, -1) + P(2, -1) + P(-1, 0) + P(3, 0))), W(g8 + 8 * P(1, 2)));
        r1 = 6 * P(0, 0) + 6 * P(2, 0) + 2 * P(0, 2) + 2 * P(2, 2);
        r2 = redge + P(0, -2) + P(2, -2) + P(0, 0) + P(2, 0) + P(0, 2) + P(2, 2);
        b1 = A(W(P(-1, -1) + P(3, -1)), W(P(-1, 1) + P(3, 1))) + 3 * P(1, -1) + P(-1, 1) + 9 * P(1, 1) + P(3, 1);
    } else {
        g1 = g8 + 8 * P(1, 2);
        g2 = A(W(4 * (P(-1, 2) + P(3, 2) + P(0, 3) + P(2, 3))), W(g8 + 8 * P(1, 0)));
        r1 = 2 * P(0, 0) + 2 * P(2, 0) + 6 * P(0, 2) + 6 * P(2, 2);
        r2 = redge + P(0, 0) + P(2, 0) + P(0, 2) + P(2, 2) + P(0, 4) + P(2, 4);
        b1 = A(W(P(-1, 3) + P(3, 3)), W(P(-1, 1) + P(3, 1))) + P(-1, 1) + 9 * P(1, 1) + P(3, 1) + 3 * P(1, 3);
    }
    return {sharpen(W(r1), W(r2), t.KR1[0], t.KR2[0], t.OR1[0]), sharpen(W(g1), W(g2), t.KG1[0], t.KG2[0], t.OG1[0]),
            sharpen(W(b1), W(blue2), t.KB1[0], t.KB2[0], t.OB1[0])};
}

// put() copies this struct as it is, so the member order is the sample order in the output: blue,
// green, red, alpha.
struct Pixel {
    uint16_t b, g, r, a;
};

// Colour stage of one pixel.
Pixel colour(Channels v, const CR16_DEMOSAIC_PARAMS& t, bool times4) {
    const int64_t R = s16(v.r), G = s16(v.g), B = s16(v.b);
    auto row = [&](int w) {
        // Models a multiply-add of word pairs: the sums wrap at 32 bits instead of saturating. The
        // FFF term does not depend on the pixel.
        const int32_t first = wrap32(R * t.MRS[w][0] + int64_t{t.FFF[0]} * t.MRS[w][1]);
        const int32_t second = wrap32(B * t.MBG[w][0] + G * t.MBG[w][1]);
        return wrap32(int64_t{first} + second);
    };
    uint64_t shift = 0;
    std::memcpy(&shift, t.SCL, 8);
    const int16_t c1 = s16(sat_s16(sra32(row(1), shift)));
    const int16_t c2 = s16(sat_s16(sra32(row(2), shift)));
    // Row 0 drives the gain and skips the integer shift that rows 1 and 2 get. Each float step has
    // its own variable, and the reciprocal is an estimate; replacing it with 1 / sum would change
    // low bits.
    const float f = static_cast<float>(row(0));
    const float sum = f + t.BQ[0];
    const float est = rcp_estimate(sum);
    const float scaled = est * t.KQ[0];
    const float shifted = scaled + t.SQ[0];
    const float g = shifted > t.KS[0] ? shifted : t.KS[0]; // MAXPS: the second operand unless the first is larger
    const float lum = f * g;
    const int16_t yo = s16(sat_s16(cvt_round(lum)));
    // The colour differences get a gain derived from the same g as the luminance, so they follow
    // the tone curve.
    const float cgain = g * t.DQ[0];
    const float cgain1 = cgain + t.D1[0];
    const int16_t cg = s16(sat_s16(cvt_round(cgain1)));
    // Keeps the high word of the product, rounding towards minus infinity: c1 = -3 with cg = 16384
    // gives -49152 >> 16 = -1.
    const int16_t c1g = static_cast<int16_t>((int32_t{c1} * cg) >> 16);
    const int16_t c2g = static_cast<int16_t>((int32_t{c2} * cg) >> 16);
    auto limit = [&](int64_t x) {
        int16_t l = s16(sat_s16(x));
        // The cap applies before the scaling by 4, so SAT4 is in unscaled units: a cap of 4095
        // gives at most 16380.
        if (l > t.SAT4[0]) l = t.SAT4[0];
        if (l < 0) l = 0;
        return times4 ? static_cast<uint16_t>(l << 2) : static_cast<uint16_t>(l);
    };
    // Red gives up both differences, so without clamping the three outputs add up to 3 * yo: yo =
    // 1000, c1g = 50, c2g = -200 give blue 800, green 1050, red 1150. The first subtraction
    // saturates by itself, before the second.
    const int16_t red1 = s16(sat_s16(int64_t{yo} - c2g));
    return {limit(int64_t{yo} + c2g), limit(int64_t{yo} + c1g), limit(int64_t{red1} - c1g), 0};
}

Pixel average(Pixel a, Pixel b) {
    return {avg_u16(a.b, b.b), avg_u16(a.g, b.g), avg_u16(a.r, b.r), avg_u16(a.a, b.a)};
}

void put(uint8_t* d, Pixel p) {
    std::memcpy(d, &p, 8);
}

// The 16 pixels of row y of source group g in the given demosaic mode.
void group_row(const Lines& f, int g, ptrdiff_t y, int mode, const CR16_DEMOSAIC_PARAMS& t, bool times4,
               Pixel (&out)[16]) {
    // A group spans 16 source columns, or 32 when binned. Neighbours are read from up to 2 columns
    // before it to 3 after it, and from lines r - 2 to r + 4, so that margin has to be readable.
    for (int k = 0; k < 16; ++k) {
        Channels c;
        if (mode == 2 || mode == 3) {
            c = binned(f, 32 * static_cast<ptrdiff_t>(g) + 2 * k, y, t);
        } else {
            c = quad(f, 16 * static_cast<ptrdiff_t>(g) + k, y, mode == 1 || mode == 5, t);
        }
        out[k] = colour(c, t, times4);
    }
}

} // namespace

void CR16BGRA64_1_x64(const void* source, void* destination, int line_offset, int stride, int pad, int groups,
                      int demosaic_mode, int output_mode, const CR16_DEMOSAIC_PARAMS* params) {
    if (!source || !destination || !params || groups <= 0) return;
    if (output_mode != 0 && output_mode != 1 && output_mode != 6) return;
    // Dividing the samples depends on the demosaic mode and multiplying the result by 4 on output
    // mode 6; here the two are chosen independently.
    const Lines f{static_cast<const uint8_t*>(source), line_offset, demosaic_mode == 4 || demosaic_mode == 5};
    uint8_t* dst = static_cast<uint8_t*>(destination);
    for (int g = 0; g < groups; ++g)
        for (ptrdiff_t y = 0; y < 2; ++y) {
            Pixel row[16];
            group_row(f, g, y, demosaic_mode, *params, output_mode == 6, row);
            // Groups start stride - pad bytes apart. For them to abut, that has to be 128 (16
            // pixels of 8 bytes), or 64 in output mode 1, where pairs are averaged.
            uint8_t* d = dst + static_cast<ptrdiff_t>(g) * (stride - pad) + y * stride;
            if (output_mode == 1) {
                for (int j = 0; j < 8; ++j)
                    put(d + 8 * j, average(row[2 * j], row[2 * j + 1]));
            } else {
                for (int j = 0; j < 16; ++j)
                    put(d + 8 * j, row[j]);
            }
        }
}

void CR16BGRA64_2_x64(const void* source, void* destination, int line_offset, int stride, int pad, int groups,
                      int demosaic_mode, int output_mode, const CR16_DEMOSAIC_PARAMS* params) {
    (void)output_mode;
    if (!source || !destination || !params || groups <= 0) return;
    const bool quarter = demosaic_mode == 4 || demosaic_mode == 5;
    const Lines f{static_cast<const uint8_t*>(source), line_offset, quarter};
    uint8_t* dst = static_cast<uint8_t*>(destination);
    for (int g = 0; g < groups; ++g)
        for (ptrdiff_t y = 0; y < 2; ++y) {
            Pixel q[48];
            // One output group uses three source groups, so groups counts triples and 3 * groups
            // source groups are read.
            for (int k = 0; k < 3; ++k) {
                Pixel row[16];
                group_row(f, 3 * g + k, y, demosaic_mode, *params, quarter, row);
                std::memcpy(q + 16 * k, row, sizeof row);
            }
            uint8_t* d = dst + static_cast<ptrdiff_t>(g) * (stride - pad) + y * stride;
            // Three pixels become one with weights 1/4, 1/2, 1/4, not thirds: 0, 100, 0 gives 50.
            // The reduction is horizontal only; both lines are kept.
            for (int j = 0; j < 16; ++j)
                put(d + 8 * j, average(q[3 * j + 1], average(q[3 * j], q[3 * j + 2])));
        }
}

} // namespace ref
