// Demosaic kernels: two RGGB lines of the split layout to two rows of BGRA64 through the demosaic stage
// (16-bit lanes: one lane per output pixel of one column parity) and the colour stage (Q14 matrix, one
// reciprocal estimate per pixel for the luminance gamma).
#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>

#include "imaging/simd/simd_util.h"
#include "tqcam/kernels.h"

// The stages are inlined into one loop body whatever the compiler's size heuristics say: called out of line they
// pass every pixel's colour through memory.
#define TQ_INLINE inline __attribute__((always_inline))
// The short loops over a group's vectors are unrolled whole, so their arrays stay in registers rather than on the
// stack with a loop counter.
#define TQ_UNROLL _Pragma("GCC unroll 16")

namespace {

using namespace tq::simd;

struct Tables {
    __m128i K1[3], K2[3], O1[3], KS[3]; // per channel: 0 red, 1 green, 2 blue
    __m128i MBG[3], MRS[3], SCL, FFF, SAT4;
    __m128 BQ, KQ, SQ, D1, DQ, KSf;

    explicit Tables(const CR16_DEMOSAIC_PARAMS& p) {
        K1[0] = load(p.KR1), K1[1] = load(p.KG1), K1[2] = load(p.KB1);
        K2[0] = load(p.KR2), K2[1] = load(p.KG2), K2[2] = load(p.KB2);
        O1[0] = load(p.OR1), O1[1] = load(p.OG1), O1[2] = load(p.OB1);
        KS[0] = load(p.KSR), KS[1] = load(p.KSG), KS[2] = load(p.KSB);
        for (int w = 0; w < 3; ++w)
            MBG[w] = load(p.MBG[w]), MRS[w] = load(p.MRS[w]);
        SCL = load(p.SCL), FFF = load(p.FFF), SAT4 = load(p.SAT4);
        BQ = _mm_loadu_ps(p.BQ), KQ = _mm_loadu_ps(p.KQ), SQ = _mm_loadu_ps(p.SQ);
        D1 = _mm_loadu_ps(p.D1), DQ = _mm_loadu_ps(p.DQ), KSf = _mm_loadu_ps(p.KS);
    }
};

// The eight samples of one half line starting `s` words after the lanes' first even word: lane k is column 2k
// (+1 in the odd half) of the group. Line L (relative to r) has its even half at 2L half-line offsets and its
// odd half one more. `p` points at the lanes' first even word of line 0; every address is p plus a constant
// multiple of the half-line offset plus a constant, so the loads need no address arithmetic of their own.
template <bool Quarter> // 14-bit samples: divided by 4 before anything else
struct Source {
    const uint8_t* p;
    ptrdiff_t off;

    TQ_INLINE __m128i half(ptrdiff_t which, ptrdiff_t s) const {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + which * off + 2 * s));
        return Quarter ? _mm_srli_epi16(v, 2) : v;
    }
    // Sample at column offset C from the lane's even column, on line L.
    template <int C, int L> TQ_INLINE __m128i at() const {
        if constexpr ((C & 1) == 0) {
            return half(2 * L, C / 2);
        } else {
            return half(2 * L + 1, (C - 1) / 2);
        }
    }
};

TQ_INLINE __m128i add(__m128i a, __m128i b) {
    return _mm_add_epi16(a, b);
}
TQ_INLINE __m128i avg(__m128i a, __m128i b) {
    return _mm_avg_epu16(a, b);
}
TQ_INLINE __m128i times(__m128i a, int n) {
    return _mm_mullo_epi16(a, _mm_set1_epi16(static_cast<int16_t>(n)));
}

// V = min(max(hi(A1 * K1) - hi(A2 * K2), 0) + 0xC000, 0xFFFF).
TQ_INLINE __m128i sharpen(__m128i a1, __m128i a2, int c, const Tables& t) {
    return _mm_adds_epu16(_mm_subs_epu16(_mm_mulhi_epu16(a1, t.K1[c]), _mm_mulhi_epu16(a2, t.K2[c])), t.O1[c]);
}

// V = min(max(sat(base + hi(X * KS)), 0) + 0xC000, 0xFFFF).
TQ_INLINE __m128i detail(__m128i base, __m128i x, int c, const Tables& t) {
    const __m128i s = _mm_adds_epi16(base, _mm_mulhi_epi16(x, t.KS[c]));
    return _mm_adds_epu16(_mm_max_epi16(s, _mm_setzero_si128()), t.O1[c]);
}

// Sums of 3 x 3 same-colour neighbourhoods (16-bit wrap-around, so any order of the adds gives the same bits).
// The red neighbourhood of output pixel (PX, DY0) is centred on column 2 PX, line 2 DY0; the blue one of every
// output pixel on column 1, line 1. Computed once per group: the red ones share their middle columns.
struct Sums {
    __m128i red[2][2]; // [PX][DY0]
    __m128i blue;
};

template <class Source> TQ_INLINE Sums sums_of(const Source& S) {
    Sums n;
    // Column c over lines -2, 0, 2 and 0, 2, 4.
    auto columns = [&]<int C>(__m128i & top, __m128i & bottom) __attribute__((always_inline)) {
        const __m128i mid = add(S.template at<C, 0>(), S.template at<C, 2>());
        top = add(S.template at<C, -2>(), mid);
        bottom = add(mid, S.template at<C, 4>());
    };
    __m128i l0, l2, a0, a2, b0, b2, r0, r2;
    columns.template operator()<-2>(l0, l2);
    columns.template operator()<0>(a0, a2);
    columns.template operator()<2>(b0, b2);
    columns.template operator()<4>(r0, r2);
    const __m128i m0 = add(a0, b0), m2 = add(a2, b2);
    n.red[0][0] = add(l0, m0);
    n.red[1][0] = add(m0, r0);
    n.red[0][1] = add(l2, m2);
    n.red[1][1] = add(m2, r2);
    auto row = [&]<int Y>() __attribute__((always_inline)) {
        return add(add(S.template at<-1, Y>(), S.template at<1, Y>()), S.template at<3, Y>());
    };
    n.blue = add(add(row.template operator()<-1>(), row.template operator()<1>()), row.template operator()<3>());
    return n;
}

// Demosaic of the output pixels at column parity PX of line r + DY0. The quad of an output pixel holds its
// red at (PX, DY0), its blue at (1 - PX, 1 - DY0) and its greens at the other two places. `n` is used by the
// sharpened mode only.
template <int PX, int DY0, bool Detail, class Source>
TQ_INLINE void quad_phase(const Source& S, const Tables& t, const Sums& n, __m128i& R, __m128i& G, __m128i& B) {
#define TQ_P(dx, dy) S.template at<PX + (dx), DY0 + (dy)>()
    constexpr int rx = PX, ry = DY0, bx = 1 - PX, by = 1 - DY0;
    constexpr int rsx = rx == 0 ? 1 : -1, rsy = ry == 0 ? 1 : -1; // towards the quad centre
    constexpr int bsx = bx == 0 ? 1 : -1, bsy = by == 0 ? 1 : -1;
    constexpr int g1x = PX, g1y = 1 - DY0, g2x = 1 - PX, g2y = DY0;

    const __m128i ra = TQ_P(rx, ry), rb = TQ_P(rx + 2 * rsx, ry), rc = TQ_P(rx, ry + 2 * rsy),
                  rd = TQ_P(rx + 2 * rsx, ry + 2 * rsy);
    const __m128i ba = TQ_P(bx, by), bb = TQ_P(bx + 2 * bsx, by), bc = TQ_P(bx, by + 2 * bsy),
                  bd = TQ_P(bx + 2 * bsx, by + 2 * bsy);
    const __m128i gq = add(TQ_P(g1x, g1y), TQ_P(g2x, g2y));
    const __m128i ring4 = add(add(TQ_P(rx - rsx, ry), TQ_P(rx, ry - rsy)), add(TQ_P(bx - bsx, by), TQ_P(bx, by - bsy)));
    if constexpr (!Detail) {
        // Red: 3 x 3 red neighbourhood of the quad's red without its corner farthest from the centre;
        // blue: 3 x 3 blue neighbourhood of the quad's blue without that blue itself (16-bit wrap-around).
        const __m128i r9 = n.red[PX][DY0], b9 = n.blue;
        const __m128i r2 = _mm_sub_epi16(r9, TQ_P(rx - 2 * rsx, ry - 2 * rsy));
        const __m128i b2 = _mm_sub_epi16(b9, ba);
        R = sharpen(add(add(times(ra, 9), times(add(rb, rc), 3)), rd), r2, 0, t);
        G = sharpen(_mm_slli_epi16(gq, 3), _mm_slli_epi16(ring4, 2), 1, t);
        B = sharpen(add(add(times(ba, 9), times(add(bb, bc), 3)), bd), b2, 2, t);
    } else {
        constexpr int dx = g1x - g2x, dy = g1y - g2y; // along the quad's green diagonal
        const __m128i ring6 = add(ring4, add(TQ_P(g1x + dx, g1y + dy), TQ_P(g2x - dx, g2y - dy)));
        const __m128i gs = avg(avg(ring6, _mm_srli_epi16(ring4, 1)), _mm_slli_epi16(gq, 1));
        const __m128i d = _mm_sub_epi16(_mm_slli_epi16(gq, 2), _mm_slli_epi16(gs, 1));
        const __m128i x = _mm_adds_epi16(d, d);
        const __m128i rbc = avg(rb, rc), bbc = avg(bb, bc);
        const __m128i rbase = add(add(avg(ra, rbc), rbc), add(avg(ra, rd), ra));
        const __m128i bbase = add(add(bbc, avg(bd, bbc)), _mm_slli_epi16(ba, 1));
        R = detail(rbase, x, 0, t);
        G = detail(gs, x, 1, t);
        B = detail(bbase, x, 2, t);
    }
#undef TQ_P
}

// Binning by two: lane k covers source columns 2k and 2k + 1 of the lanes' first even column.
template <int DY0, class Source>
TQ_INLINE void bin_phase(const Source& S, const Tables& t, __m128i& R, __m128i& G, __m128i& B) {
#define TQ_P(dx, dy) S.template at<(dx), (dy)>()
    const __m128i gmid = _mm_slli_epi16(avg(TQ_P(0, 1), TQ_P(2, 1)), 3);
    const __m128i redge = avg(add(TQ_P(-2, 0), TQ_P(-2, 2)), add(TQ_P(4, 0), TQ_P(4, 2)));
    const __m128i r00 = TQ_P(0, 0), r20 = TQ_P(2, 0), r02 = TQ_P(0, 2), r22 = TQ_P(2, 2);
    const __m128i b2 = add(add(add(TQ_P(-1, -1), TQ_P(1, -1)), add(TQ_P(3, -1), TQ_P(-1, 1))),
                           add(add(TQ_P(3, 1), TQ_P(-1, 3)), add(TQ_P(1, 3), TQ_P(3, 3))));
    __m128i g1, g2, r1, r2, b1;
    if constexpr (DY0 == 0) {
        g1 = add(gmid, _mm_slli_epi16(TQ_P(1, 0), 3));
        g2 = avg(_mm_slli_epi16(add(add(TQ_P(0, -1), TQ_P(2, -1)), add(TQ_P(-1, 0), TQ_P(3, 0))), 2),
                 add(gmid, _mm_slli_epi16(TQ_P(1, 2), 3)));
        r1 = add(times(add(r00, r20), 6), times(add(r02, r22), 2));
        r2 = add(add(redge, add(TQ_P(0, -2), TQ_P(2, -2))), add(add(r00, r20), add(r02, r22)));
        b1 = add(add(avg(add(TQ_P(-1, -1), TQ_P(3, -1)), add(TQ_P(-1, 1), TQ_P(3, 1))), times(TQ_P(1, -1), 3)),
                 add(add(TQ_P(-1, 1), times(TQ_P(1, 1), 9)), TQ_P(3, 1)));
    } else {
        g1 = add(gmid, _mm_slli_epi16(TQ_P(1, 2), 3));
        g2 = avg(_mm_slli_epi16(add(add(TQ_P(-1, 2), TQ_P(3, 2)), add(TQ_P(0, 3), TQ_P(2, 3))), 2),
                 add(gmid, _mm_slli_epi16(TQ_P(1, 0), 3)));
        r1 = add(times(add(r00, r20), 2), times(add(r02, r22), 6));
        r2 = add(add(redge, add(add(r00, r20), add(r02, r22))), add(TQ_P(0, 4), TQ_P(2, 4)));
        b1 = add(add(avg(add(TQ_P(-1, 3), TQ_P(3, 3)), add(TQ_P(-1, 1), TQ_P(3, 1))), TQ_P(-1, 1)),
                 add(add(times(TQ_P(1, 1), 9), TQ_P(3, 1)), times(TQ_P(1, 3), 3)));
    }
    R = sharpen(r1, r2, 0, t);
    G = sharpen(g1, g2, 1, t);
    B = sharpen(b1, b2, 2, t);
#undef TQ_P
}

// Colour stage of 8 pixels: matrix rows by PMADDWD pairs, colour differences shifted back to data units,
// luminance gain max(KQ / (Y0 + BQ) + SQ, KS) by the reciprocal estimate, chroma gain in Q13, limits.
TQ_INLINE void colour(__m128i R, __m128i G, __m128i B, const Tables& t, bool times4, __m128i& Bo, __m128i& Go,
                      __m128i& Ro) {
    const __m128i rf_lo = _mm_unpacklo_epi16(R, t.FFF), rf_hi = _mm_unpackhi_epi16(R, t.FFF);
    const __m128i bg_lo = _mm_unpacklo_epi16(B, G), bg_hi = _mm_unpackhi_epi16(B, G);
    auto row = [&](int w, __m128i rf, __m128i bg) {
        return _mm_add_epi32(_mm_madd_epi16(rf, t.MRS[w]), _mm_madd_epi16(bg, t.MBG[w]));
    };
    const __m128i c1 =
        _mm_packs_epi32(_mm_sra_epi32(row(1, rf_lo, bg_lo), t.SCL), _mm_sra_epi32(row(1, rf_hi, bg_hi), t.SCL));
    const __m128i c2 =
        _mm_packs_epi32(_mm_sra_epi32(row(2, rf_lo, bg_lo), t.SCL), _mm_sra_epi32(row(2, rf_hi, bg_hi), t.SCL));
    auto gain = [&](__m128i y0, __m128i& yo, __m128i& cg) {
        const __m128 f = _mm_cvtepi32_ps(y0);
        const __m128 g = _mm_max_ps(_mm_add_ps(_mm_mul_ps(_mm_rcp_ps(_mm_add_ps(f, t.BQ)), t.KQ), t.SQ), t.KSf);
        yo = _mm_cvtps_epi32(_mm_mul_ps(f, g));
        cg = _mm_cvtps_epi32(_mm_add_ps(_mm_mul_ps(g, t.DQ), t.D1));
    };
    __m128i yo_lo, yo_hi, cg_lo, cg_hi;
    gain(row(0, rf_lo, bg_lo), yo_lo, cg_lo);
    gain(row(0, rf_hi, bg_hi), yo_hi, cg_hi);
    const __m128i yo = _mm_packs_epi32(yo_lo, yo_hi), cg = _mm_packs_epi32(cg_lo, cg_hi);
    const __m128i c1g = _mm_mulhi_epi16(c1, cg), c2g = _mm_mulhi_epi16(c2, cg);
    const __m128i zero = _mm_setzero_si128();
    auto limit = [&](__m128i v) {
        v = _mm_max_epi16(_mm_min_epi16(v, t.SAT4), zero);
        return times4 ? _mm_slli_epi16(v, 2) : v;
    };
    Bo = limit(_mm_adds_epi16(yo, c2g));
    Go = limit(_mm_adds_epi16(yo, c1g));
    Ro = limit(_mm_subs_epi16(_mm_subs_epi16(yo, c2g), c1g));
}

// 8 pixels (lanes) to 4 vectors of two BGRA64 pixels each (at px[0..3]); alpha 0.
TQ_INLINE void pack_pixels(__m128i B, __m128i G, __m128i R, __m128i* px) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i bg_lo = _mm_unpacklo_epi16(B, G), bg_hi = _mm_unpackhi_epi16(B, G);
    const __m128i ra_lo = _mm_unpacklo_epi16(R, zero), ra_hi = _mm_unpackhi_epi16(R, zero);
    px[0] = _mm_unpacklo_epi32(bg_lo, ra_lo);
    px[1] = _mm_unpackhi_epi32(bg_lo, ra_lo);
    px[2] = _mm_unpacklo_epi32(bg_hi, ra_hi);
    px[3] = _mm_unpackhi_epi32(bg_hi, ra_hi);
}

enum class Stage { Quad, QuadDetail, Bin };

// The 16 pixels of row r + DY0 of a group, both column parities interleaved (8 vectors, column order). The
// parities are interleaved per channel before the pixels are packed: three vectors stay live across the second
// parity's stages instead of four.
template <int DY0, bool Detail, class Source>
TQ_INLINE void quad_row(const Source& S, const Tables& t, const Sums& n, bool times4, __m128i (&out)[8]) {
    __m128i R, G, B, B0, G0, R0, B1, G1, R1;
    quad_phase<0, DY0, Detail>(S, t, n, R, G, B);
    colour(R, G, B, t, times4, B0, G0, R0);
    quad_phase<1, DY0, Detail>(S, t, n, R, G, B);
    colour(R, G, B, t, times4, B1, G1, R1);
    pack_pixels(_mm_unpacklo_epi16(B0, B1), _mm_unpacklo_epi16(G0, G1), _mm_unpacklo_epi16(R0, R1), out);
    pack_pixels(_mm_unpackhi_epi16(B0, B1), _mm_unpackhi_epi16(G0, G1), _mm_unpackhi_epi16(R0, R1), out + 4);
}

// One source group into 16 pixels of row r and 16 of row r + 1 (8 vectors each, column order).
template <Stage St, class Source>
TQ_INLINE void group(const Source& S0, const Tables& t, bool times4, __m128i (&row0)[8], __m128i (&row1)[8]) {
    __m128i R, G, B, Bo, Go, Ro;
    __m128i a[4], b[4];
    if constexpr (St == Stage::Bin) {
        TQ_UNROLL
        for (int h = 0; h < 2; ++h) {
            Source S = S0;
            S.p += 16 * h;
            bin_phase<0>(S, t, R, G, B);
            colour(R, G, B, t, times4, Bo, Go, Ro);
            pack_pixels(Bo, Go, Ro, a);
            bin_phase<1>(S, t, R, G, B);
            colour(R, G, B, t, times4, Bo, Go, Ro);
            pack_pixels(Bo, Go, Ro, b);
            TQ_UNROLL
            for (int i = 0; i < 4; ++i)
                row0[4 * h + i] = a[i], row1[4 * h + i] = b[i];
        }
    } else {
        constexpr bool D = St == Stage::QuadDetail;
        Sums n{};
        if constexpr (!D) n = sums_of(S0);
        quad_row<0, D>(S0, t, n, times4, row0);
        quad_row<1, D>(S0, t, n, times4, row1);
    }
}

// Output pixel j = avg(pixel 2j, pixel 2j + 1) per channel.
TQ_INLINE void halve(const __m128i (&in)[8], __m128i (&out)[4]) {
    TQ_UNROLL
    for (int i = 0; i < 4; ++i) {
        const __m128i a = _mm_avg_epu16(in[2 * i], _mm_srli_si128(in[2 * i], 8));
        const __m128i b = _mm_avg_epu16(in[2 * i + 1], _mm_srli_si128(in[2 * i + 1], 8));
        out[i] = _mm_unpacklo_epi64(a, b);
    }
}

struct Call {
    const uint8_t* src;
    uint8_t* dst;
    ptrdiff_t off, stride, advance_by;
    int groups;
};

inline Stage stage_of(int mode) {
    switch (mode) {
    case 1:
    case 5:
        return Stage::QuadDetail;
    case 2:
    case 3:
        return Stage::Bin;
    default:
        return Stage::Quad; // 0, 4 and anything unknown
    }
}

// The tables are copied into the loop's own frame: a caller's block may alias the destination as far as the
// compiler knows, so every store would otherwise reload (and spill again) each constant of the group.
template <Stage St, bool Stream, bool Quarter, bool Times4, bool Halve> void run1(const Call& c, const Tables& tables) {
    constexpr ptrdiff_t words = St == Stage::Bin ? 16 : 8; // even words per group
    const Tables t = tables;
    for (int g = 0; g < c.groups; ++g) {
        const Source<Quarter> S{c.src + 2 * words * g, c.off};
        __m128i row0[8], row1[8];
        group<St>(S, t, Times4, row0, row1);
        uint8_t* d0 = advance(c.dst, c.advance_by * g);
        uint8_t* d1 = advance(d0, c.stride);
        if constexpr (Halve) {
            __m128i h0[4], h1[4];
            halve(row0, h0);
            halve(row1, h1);
            TQ_UNROLL
            for (int i = 0; i < 4; ++i)
                store<Stream>(d0 + 16 * i, h0[i]), store<Stream>(d1 + 16 * i, h1[i]);
        } else {
            TQ_UNROLL
            for (int i = 0; i < 8; ++i)
                store<Stream>(d0 + 16 * i, row0[i]), store<Stream>(d1 + 16 * i, row1[i]);
        }
    }
}

// Three source groups into a 48-pixel scratch row each, then q(3j + 1) weighted 1/2 and its neighbours 1/4.
template <Stage St, bool Stream, bool Quarter> void run2(const Call& c, const Tables& tables) {
    constexpr ptrdiff_t words = St == Stage::Bin ? 16 : 8;
    const Tables t = tables;
    for (int g = 0; g < c.groups; ++g) {
        alignas(16) uint64_t q0[48], q1[48];
        for (int k = 0; k < 3; ++k) {
            const Source<Quarter> S{c.src + 2 * words * (3 * g + k), c.off};
            __m128i row0[8], row1[8];
            group<St>(S, t, Quarter, row0, row1);
            TQ_UNROLL
            for (int i = 0; i < 8; ++i) {
                _mm_store_si128(reinterpret_cast<__m128i*>(q0 + 16 * k + 2 * i), row0[i]);
                _mm_store_si128(reinterpret_cast<__m128i*>(q1 + 16 * k + 2 * i), row1[i]);
            }
        }
        uint8_t* d0 = advance(c.dst, c.advance_by * g);
        uint8_t* d1 = advance(d0, c.stride);
        auto out = [](const uint64_t* q, int j) {
            return _mm_avg_epu16(load64(q + 3 * j + 1), _mm_avg_epu16(load64(q + 3 * j), load64(q + 3 * j + 2)));
        };
        TQ_UNROLL
        for (int j = 0; j < 16; j += 2) {
            store<Stream>(d0 + 8 * j, _mm_unpacklo_epi64(out(q0, j), out(q0, j + 1)));
            store<Stream>(d1 + 8 * j, _mm_unpacklo_epi64(out(q1, j), out(q1, j + 1)));
        }
    }
}

template <bool Two>
void demosaic(const void* source, void* destination, int line_offset, int stride, int pad, int groups,
              int demosaic_mode, int output_mode, const CR16_DEMOSAIC_PARAMS* params) {
    if (!source || !destination || !params || groups <= 0) return;
    if (!Two && output_mode != 0 && output_mode != 1 && output_mode != 6) return;
    const Tables t(*params);
    const Call c{static_cast<const uint8_t*>(source),
                 static_cast<uint8_t*>(destination),
                 line_offset,
                 stride,
                 static_cast<ptrdiff_t>(stride) - pad,
                 groups};
    const bool quarter = demosaic_mode == 4 || demosaic_mode == 5;
    const bool stream = (stride & 15) == 0 && (c.advance_by & 15) == 0 &&
                        stream_pays(destination, 2 * static_cast<size_t>(std::max(stride, 0)));
    const Stage st = stage_of(demosaic_mode);
    auto go = [&]<Stage St>() {
        auto pick = [&]<bool Q>() {
            if constexpr (Two) {
                if (stream) {
                    run2<St, true, Q>(c, t);
                } else {
                    run2<St, false, Q>(c, t);
                }
            } else {
                auto out = [&]<bool S>() {
                    if (output_mode == 1) {
                        run1<St, S, Q, false, true>(c, t);
                    } else if (output_mode == 6) {
                        run1<St, S, Q, true, false>(c, t);
                    } else {
                        run1<St, S, Q, false, false>(c, t);
                    }
                };
                if (stream) {
                    out.template operator()<true>();
                } else {
                    out.template operator()<false>();
                }
            }
        };
        // Binning is only defined on 12-bit samples; the 14-bit modes are the quad ones.
        if (quarter && St != Stage::Bin) {
            pick.template operator()<true>();
        } else {
            pick.template operator()<false>();
        }
    };
    if (st == Stage::Quad) {
        go.template operator()<Stage::Quad>();
    } else if (st == Stage::QuadDetail) {
        go.template operator()<Stage::QuadDetail>();
    } else {
        go.template operator()<Stage::Bin>();
    }
    if (stream) streamed();
}

} // namespace

extern "C" {

TQ_API void CR16BGRA64_1_x64(const void* source, void* destination, int line_offset, int stride, int pad, int groups,
                             int demosaic_mode, int output_mode, const CR16_DEMOSAIC_PARAMS* params) {
    demosaic<false>(source, destination, line_offset, stride, pad, groups, demosaic_mode, output_mode, params);
}

TQ_API void CR16BGRA64_2_x64(const void* source, void* destination, int line_offset, int stride, int pad, int groups,
                             int demosaic_mode, int output_mode, const CR16_DEMOSAIC_PARAMS* params) {
    demosaic<true>(source, destination, line_offset, stride, pad, groups, demosaic_mode, output_mode, params);
}

} // extern "C"
