// InitMX: composes the colour matrix, quantises it to Q14 and fits the luminance gamma for the demosaic.
#include "imaging/colour_matrix.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "tqcam/kv.h"

namespace {

constexpr double kThird = 1.0 / 3.0;
constexpr double kTwoThirds = 2.0 / 3.0;
constexpr double kSharpThird = 0.333333; // the sharpening tables use this decimal, not 1/3

// Rounded half away from zero and limited to the signed 16-bit range; infinities saturate, NaN gives 0.
int16_t Q(double x) {
    if (std::isnan(x)) return 0;
    const double r = std::round(x);
    if (r >= 32767.0) return 32767;
    if (r <= -32768.0) return -32768;
    return static_cast<int16_t>(r);
}

// trunc(x + 0.5) limited to 65535 (x is never negative here).
uint16_t U(double x) {
    const double r = std::trunc(x + 0.5);
    if (!(r >= 0.0)) return 0;
    return r >= 65535.0 ? 65535 : static_cast<uint16_t>(r);
}

void fill16(uint16_t (&t)[8], uint16_t v) {
    for (auto& e : t)
        e = v;
}
void fill16(int16_t (&t)[8], int16_t v) {
    for (auto& e : t)
        e = v;
}
// Rounded to single precision; a value beyond its range becomes an infinity (a plain conversion would be
// undefined), which the caller then treats as a fit that does not fit.
void fillf(float (&t)[4], double v) {
    float f;
    if (std::isnan(v)) {
        f = std::numeric_limits<float>::quiet_NaN();
    } else if (std::fabs(v) > std::numeric_limits<float>::max()) {
        f = v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    } else {
        f = static_cast<float>(v);
    }
    for (auto& e : t)
        e = f;
}

using M44 = double[4][4];

void diagonal(M44& m, double a, double b, double c) {
    std::memset(m, 0, sizeof(M44));
    m[0][0] = a;
    m[1][1] = b;
    m[2][2] = c;
    m[3][3] = 1.0;
}

} // namespace

void MxMOV(double (&dst)[4][4], const double (&src)[4][4]) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            dst[i][j] = src[i][j];
}

void MxMUL(double (&a)[4][4], const double (&b)[4][4]) {
    double r[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            double s = 0.0;
            for (int k = 0; k < 4; ++k)
                s += b[i][k] * a[k][j];
            r[i][j] = s;
        }
    MxMOV(a, r);
}

int MxNORM(double (&m)[4][4]) {
    double max = 0.0;
    for (auto& row : m)
        for (double v : row)
            if (std::fabs(v) > max) max = std::fabs(v);
    int P = 0;
    if (max > 0.0 && std::isfinite(max)) {
        const double e = -std::logb(max);
        P = e > 14.0 ? 14 : e < -13.0 ? -13 : static_cast<int>(e);
    }
    const double scale = std::pow(2.0, P);
    for (auto& row : m)
        for (double& v : row)
            v *= scale;
    return P;
}

double f1a(double a, double b, double c, double d) {
    return c / (a + b) + d;
}

double gt18(double a, double gamma, float F) {
    const double x = a / static_cast<double>(F);
    const double s = gamma * std::pow(0.018, gamma - 1.0);
    const double d = 1.0 / (0.018 * s + 1.0 - std::pow(0.018, gamma));
    if (x < 0.018) return s * d * a / a;
    const double f = static_cast<double>(F);
    return (f * d * (std::pow(x, gamma) - std::pow(0.018, gamma)) + f * d * s * 0.018) / a;
}

void fk1a(double gamma, int a, int b, int c, double& p, double& q, double& o, float F) {
    p = 1000000.0;
    q = 1.0;
    o = 1.0;
    if (!(gamma > 0.0) || gamma > 0.999) return;
    const double g1 = gt18(a, gamma, F), g2 = gt18(b, gamma, F);
    const double f = static_cast<double>(F);
    const double x1 = a / f, x2 = b / f, x3 = c / f;
    const double r = (g1 - 1.0) / (g2 - 1.0);
    const double fp = (x2 * (x3 - x1) - r * x1 * (x3 - x2)) / (x1 - r * x2 - x3 + r * x3);
    const double fq = (g1 - 1.0) / (f1a(x1, fp, 1, 0) - f1a(x3, fp, 1, 0));
    const double fo = 1.0 - f1a(x3, fp, fq, 0);
    if (!std::isfinite(fp) || !std::isfinite(fq) || !std::isfinite(fo)) return;
    p = fp;
    q = fq;
    o = fo;
}

int InitMX(tColourTables& out, int bits, int mosaic, double black, const tCCT& cct, MxVariant variant) {
    const bool kv = variant == MxVariant::kv;
    if (kv) bits = 12;
    if (bits < 8 || bits > 14) return kMxBadDepth;

    // 1. Sharpness: S for the sharpening tables, S2 for the detail gains; NaN counts as 0.
    const double sharp = std::isnan(cct.sharpness) ? 0.0 : cct.sharpness;
    double S = sharp > 5.99 ? 5.99 : sharp;
    if (S < 0.0) S = 0.0;
    double S2 = sharp > 5.99 ? 5.99 : sharp;
    if (S2 < -2.5) S2 = -2.5;

    const float F = static_cast<float>(1 << bits);
    // The black comes in the frame's own sample units. The demosaic presents a sample v as v / 4096 at every
    // depth (its Q14 value is 4v), so the start matrix takes the black off as black / 4096, in the same units; the
    // black gain then stretches what lies between the black and 0.999 of the frame's own full scale F (not of 4096)
    // to the whole of it, so that an 8- or 10-bit readout shows the picture a 12-bit one does.
    const double b = black / 4096.0;
    const double g = 1.0 / (0.999 - black / static_cast<double>(F));

    // 2. Composition: start, black gain, RGR conversion, white balance, user matrix, luminance/colour difference.
    M44 M;
    const bool swapped = kv ? mosaic == KVM_BGGR : (mosaic == KVM_BGGR || mosaic == KVM_GRBG);
    const bool grey = !kv && mosaic == KVM_NONE;
    std::memset(M, 0, sizeof M);
    if (grey) {
        for (int i = 0; i < 3; ++i)
            M[i][0] = M[i][1] = M[i][2] = kThird;
    } else if (swapped) {
        M[0][2] = M[1][1] = M[2][0] = 1.0;
    } else {
        M[0][0] = M[1][1] = M[2][2] = 1.0;
    }
    for (int i = 0; i < 3; ++i)
        M[i][3] = 1.0 - b;
    M[3][3] = 1.0;

    M44 step;
    diagonal(step, g, g, g);
    MxMUL(M, step);
    if (mosaic == KVM_RGR) {
        const M44 rgr = {{1.75, -1, 0.25, 0}, {-0.5, 2, -0.5, 0}, {0.25, -1, 1.75, 0}, {0, 0, 0, 1}};
        MxMUL(M, rgr);
    }
    if (kv || mosaic != KVM_NONE) {
        diagonal(step, cct.gain_r, cct.gain_g, cct.gain_b);
        MxMUL(M, step);
    }
    MxMUL(M, cct.matrix);
    const M44 lcd = {{kThird, kThird, kThird, 0},
                     {-kThird, kTwoThirds, -kThird, 0},
                     {-kThird, -kThird, kTwoThirds, 0},
                     {0, 0, 0, 1}};
    MxMUL(M, lcd);
    const int P = MxNORM(M);

    CR16_DEMOSAIC_PARAMS& k = out.block;
    std::memset(&k, 0, sizeof k);
    fill16(k.KR1, U((S * kSharpThird + 1.0) * 16384.0));
    fill16(k.KB1, U((S * kSharpThird + 1.0) * 16384.0));
    fill16(k.KG1, U((S * 0.5 + 1.0) * 16384.0));
    fill16(k.KR2, U(S * kSharpThird * 32768.0));
    fill16(k.KB2, U(S * kSharpThird * 32768.0));
    fill16(k.KG2, U(S * 0.5 * 16384.0));
    const double detail = (S2 / 4.0 + 1.0) * 16384.0;
    fill16(k.KSR, Q(detail * cct.gain_g / cct.gain_r));
    fill16(k.KSG, Q(detail));
    fill16(k.KSB, Q(detail * cct.gain_g / cct.gain_b));
    fill16(k.OR1, 0xC000);
    fill16(k.OG1, 0xC000);
    fill16(k.OB1, 0xC000);
    fill16(k.FFF, 0x4000);
    fill16(k.SAT4, static_cast<int16_t>(kv ? 0x0FFF : (1 << bits) - 1));
    for (int w = 0; w < 3; ++w)
        for (int pair = 0; pair < 4; ++pair) {
            k.MBG[w][2 * pair] = Q(M[w][2] * 16384.0);
            k.MBG[w][2 * pair + 1] = Q(M[w][1] * 16384.0);
            k.MRS[w][2 * pair] = Q(M[w][0] * 16384.0);
            k.MRS[w][2 * pair + 1] = Q(M[w][3] * 16384.0);
        }
    k.SCL[0] = static_cast<int16_t>(13 + P);

    // 3. Gamma: the gain curve as a hyperbola in x = y / F, evaluated by the kernels with one reciprocal.
    const int T = 16 + P;
    const double twoT = static_cast<double>(static_cast<int32_t>(1u << (T % 32)));
    const float Fg = kv ? 4096.0f : F;
    const int fa = kv ? 300 : static_cast<int>(static_cast<double>(F) / 13.65);
    const int fb = kv ? 1500 : static_cast<int>(F / 2.0f);
    const int fc = kv ? 4096 : static_cast<int>(F);
    double p, q, o;
    fk1a(cct.gamma_y, fa, fb, fc, p, q, o, Fg);
    const double fg = static_cast<double>(Fg);
    double cg = std::isnan(cct.gamma_c) ? 0.0 : cct.gamma_c;
    cg = cg < 0.0 ? 0.0 : cg > 1.0 ? 1.0 : cg;
    auto set_gamma = [&] {
        fillf(k.BQ, fg * p * twoT);
        fillf(k.SQ, o / twoT);
        fillf(k.KQ, fg * q);
        fillf(k.DQ, cg * 8192.0 * twoT);
        fillf(k.D1, (1.0 - cg) * 8192.0);
        fillf(k.KS, 1.0 / twoT);
    };
    set_gamma();
    if (!std::isfinite(k.BQ[0]) || !std::isfinite(k.KQ[0]) || !std::isfinite(k.SQ[0])) {
        // A fit that does not fit single precision: no gamma.
        p = 1000000.0;
        q = o = 1.0;
        set_gamma();
    }
    for (auto& z : k.Z55)
        z = 0x0000FFFF;

    MxMOV(out.N, M);
    out.P = P;
    out.p = p;
    out.q = q;
    out.o = o;
    out.fit_a = fa;
    out.fit_b = fb;
    out.fit_c = fc;
    return 0;
}
