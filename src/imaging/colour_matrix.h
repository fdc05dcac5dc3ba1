// Colour-correction state of a processing pass and the coefficient tables the demosaic kernels read.
#pragma once

#include <cstdint>

#include "records/frame.h"
#include "tqcam/kernels.h"

enum class MxVariant {
    kb, // kb, kf, kh and kd frames: depth from the frame, grey start for mosaic 0
    kv, // kv frames: fixed 12-bit scale, no grey start, white balance always
};

// The tables of one pass: the kernels' parameter block plus the values it was derived from.
struct tColourTables {
    CR16_DEMOSAIC_PARAMS block;
    double N[4][4];          // composed matrix after normalisation
    int P;                   // normalisation power
    double p, q, o;          // gamma hyperbola: gain h(x) = q / (x + p) + o
    int fit_a, fit_b, fit_c; // fit points of the gamma curve in data units
};

constexpr int kMxBadDepth = 11;

// Builds every table from plain inputs into `out`. bits: frame depth (8 to 14; the kv variant ignores it
// and uses 12); mosaic: the frame's mosaic code; black: black level in the units of the frame's `bits`-bit samples.
// Answers 0, or 11 (and leaves `out` alone) for a depth outside 8 to 14. Every input, however bad, gives finite tables.
int InitMX(tColourTables& out, int bits, int mosaic, double black, const tCCT& cct, MxVariant variant);

// The coefficient tables of a colour pass from a frame record: depth from the first field record, mosaic
// from the current one, black level in data units. 0, or 11 when the frame cannot give them.
int InitMX(tColourTables& out, const tFLW* frame, const tCCT& cct, double black);
// The kv form: black level and mosaic from the kv frame record.
int InitMX(tColourTables& out, const tFLWKV* frame, const tCCT& cct);

void MxMOV(double (&dst)[4][4], const double (&src)[4][4]);
// a = b x a (b on the left), accumulated in k order from zero.
void MxMUL(double (&a)[4][4], const double (&b)[4][4]);
// Scales m by 2^P so that its largest entry lies in [1, 2) and answers P; P is 0 for a zero or non-finite
// maximum and is kept in [-13, 14] so that the kernels' shift (13 + P) and scale 2^(16 + P) stay in range.
int MxNORM(double (&m)[4][4]);

// Gain of the gamma curve at input a (data units, full scale F).
double gt18(double a, double gamma, float F);
// Fits h(x) = q / (x + p) + o through (a/F, gt18(a)), (b/F, gt18(b)) and (c/F, 1). No gamma (gamma above
// 0.999, not above 0, NaN, or a fit that is not finite) gives p = 10^6, q = o = 1.
void fk1a(double gamma, int a, int b, int c, double& p, double& q, double& o, float F);
double f1a(double a, double b, double c, double d);
