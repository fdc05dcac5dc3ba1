// Pixel kernels on whole synthetic 12-bit frames: each kernel beside its scalar reference and beside what a
// user would run instead (memcpy of the bytes written, or OpenCV). One table registers every case.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

#ifdef TQ_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "imaging/colour_matrix.h"
#include "interleave.h"
#include "reference/reference.h"
#include "tqcam/kernels.h"
#include "tqcam/kv.h"

namespace {

// Registers a benchmark for each table entry at two frame sizes during static initialisation, and
// runs the timing later through run_case. An entry's Run is a closure made by a factory such as
// unpack or level; given a Side, it makes one full pass over a frame with the kernel, its scalar
// counterpart or the comparator. Inputs come from a Frame cached per size, whose buffers are built
// on first request, so run_case makes one untimed pass of each side before it hands them to
// tqbench::measure_pair. Entries of one size share the out and out2 buffers, which hold whatever
// the last pass left. Only time is measured here: no output is compared.
enum class Side { Ours, Reference, Baseline };

// 64-byte aligned, zeroed, reused buffer.
struct Buffer {
    // The memory comes from aligned_alloc, so the deleter must be std::free; a function-pointer
    // deleter has to be given in the initialiser.
    std::unique_ptr<uint8_t, void (*)(void*)> mem{nullptr, std::free};
    // Largest byte count requested so far, before rounding. Zero also means "not built yet", which
    // is what the Frame builders test.
    size_t size = 0;
    // Grows but never shrinks. A larger request replaces the memory, so the old contents are lost
    // and pointers from earlier calls dangle; a smaller one returns the same memory uncleared.
    // get(0) just reads the current pointer, which is null before the first real request.
    uint8_t* get(size_t n) {
        if (n > size) {
            // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up
            // to 64: n = 100 gives 163 & ~63 = 128 bytes, of which the first 100 are zeroed.
            mem.reset(static_cast<uint8_t*>(std::aligned_alloc(64, (n + 63) & ~size_t{63})));
            std::memset(mem.get(), 0, n);
            size = n;
        }
        return mem.get();
    }
};

// One frame size's inputs and outputs, built on first use (before timing).
struct Frame {
    // The width is expected to be a multiple of 64 and the height even: the packers work in groups
    // of 16 pixels, kv_unpack in blocks of 64, and the demosaic pass in line pairs.
    int W, H;
    std::vector<uint16_t> pixels; // 12-bit samples, linear layout
    std::map<int, Buffer> packed; // grouped packing by depth
    Buffer split;                 // split layout, 4 spare lines before and after
    // cw64 and cw16 are inputs, built once as BGRA64 and as 16-bit grey. out is the destination of
    // the kernels; out2 receives the demosaic result and is also the source that copy_written
    // reads.
    Buffer cw64, cw16, out, out2;
    CR16_DEMOSAIC_PARAMS gamma{};
#ifdef TQ_HAVE_OPENCV
    // Kept in the frame so that OpenCV reuses their storage when size and type stay the same; the
    // allocation then falls into the untimed first pass.
    cv::Mat bayer, bgr, colour, small, eight, grey16, lut, tmp;
    std::vector<uint16_t> gamma16; // the 12-bit gamma table a user would apply after the colour matrix
#endif

    Frame(int w, int h) : W(w), H(h), pixels(static_cast<size_t>(w) * h) {
        // The fixed seed gives the same noise, and so the same frame, on each run.
        std::mt19937 rng(7);
        // The 12-bit mask makes the ramp wrap instead of saturating: x + y = 1400 with zero noise
        // gives 4200 & 0xFFF = 104.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) // a smooth ramp with noise: a realistic 12-bit scene
                pixels[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(((x + y) * 3 + rng() % 64) & 0xFFF);
        // Gains, an identity matrix and the two gamma exponents must be set before InitMX, which
        // turns them into the kernel's parameters. Only the block is kept; the rest of the tables
        // is dropped with t.
        tCCT c{};
        c.gain_r = 1.4, c.gain_g = 1.0, c.gain_b = 1.7;
        for (int i = 0; i < 4; ++i)
            c.matrix[i][i] = 1.0;
        tColourTables t{};
        c.gamma_y = 0.45;
        c.gamma_c = 0.5;
        InitMX(t, 12, KVM_RGGB, 64.0, c, MxVariant::kb);
        gamma = t.block;
    }
    size_t n() const {
        return static_cast<size_t>(W) * H;
    }
    int pitch() const {
        return 2 * W;
    } // split-layout line pitch (W is a multiple of 64)

    // Packs 16 pixels per group: first 16 bytes with the upper eight bits of each sample, then the
    // remaining low bits. Each depth is packed once and kept in the map, whose references stay
    // valid when other depths are added.
    const uint8_t* packed_frame(int depth) {
        Buffer& b = packed[depth];
        if (b.size) return b.get(0);
        // Bytes per 16 pixels, depth * 2: 12 bits give 24 bytes, so a 2048x2048 frame takes 262144
        // groups and 6291456 bytes. A depth outside 8, 10, 12 and 14 would be sized as 14.
        const size_t group = depth == 8 ? 16 : depth == 10 ? 20 : depth == 12 ? 24 : 28;
        uint8_t* d = b.get(n() / 16 * group);
        for (size_t g = 0; g < n() / 16; ++g, d += group) {
            const uint16_t* p = &pixels[16 * g];
            // The sample is cut to its low depth bits, then shifted to its top byte. 0xABC gives
            // 0xAB at depth 12, but at depth 10 it is first cut to 0x2BC and gives 0xAF. At depth
            // 14 the 12-bit samples leave the two top bits zero.
            const int shift = depth - 8;
            for (int i = 0; i < 16; ++i)
                d[i] = static_cast<uint8_t>((p[i] & ((1 << depth) - 1)) >> shift);
            // Four pixels share one byte, two low bits each, the first pixel in the lowest bits.
            if (depth == 10)
                for (int k = 0; k < 4; ++k)
                    d[16 + k] = static_cast<uint8_t>((p[4 * k] & 3) | (p[4 * k + 1] & 3) << 2 |
                                                     (p[4 * k + 2] & 3) << 4 | (p[4 * k + 3] & 3) << 6);
            if (depth == 12 || depth == 14) {
                // At 12 bits the nibble is bits 0 to 3. At 14 bits it is bits 2 to 5, because bits
                // 0 and 1 go into the last four bytes of the group.
                const int low = depth == 12 ? 0 : 2;
                for (int k = 0; k < 8; ++k)
                    d[16 + k] = static_cast<uint8_t>(((p[2 * k] >> low) & 0xF) | ((p[2 * k + 1] >> low) & 0xF) << 4);
            }
            if (depth == 14)
                for (int k = 0; k < 4; ++k)
                    d[24 + k] = static_cast<uint8_t>((p[4 * k] & 3) | (p[4 * k + 1] & 3) << 2 |
                                                     (p[4 * k + 2] & 3) << 4 | (p[4 * k + 3] & 3) << 6);
        }
        return b.get(0);
    }
    // Line 0 of the split-layout frame (lines -4 .. H + 3 exist).
    uint8_t* split_frame() {
        const size_t line = pitch();
        if (!split.size) {
            uint8_t* base = split.get(line * (H + 8));
            for (int y = -4; y < H + 4; ++y) {
                const uint16_t* src = &pixels[static_cast<size_t>(std::clamp(y, 0, H - 1)) * W];
                uint16_t* even = reinterpret_cast<uint16_t*>(base + (y + 4) * line);
                // Even columns fill the first half of the line and odd columns the second: with W
                // = 2048, column 5 lands at index 1024 + 2 = 1026.
                for (int x = 0; x < W; ++x)
                    even[(x & 1) * W / 2 + x / 2] = src[x];
            }
        }
        return split.get(0) + 4 * line;
    }
    // BGRA64 processed frame with 12-bit samples.
    uint8_t* colour_frame() {
        // Three different 12-bit samples per pixel: 100 becomes 100, 305 and 3995. The fourth is
        // never written and stays zero, because Buffer clears new memory.
        if (!cw64.size) {
            uint16_t* p = reinterpret_cast<uint16_t*>(cw64.get(n() * 8));
            for (size_t i = 0; i < n(); ++i)
                p[4 * i] = pixels[i], p[4 * i + 1] = pixels[i] ^ 0x155, p[4 * i + 2] = 4095 - pixels[i];
        }
        return cw64.get(0);
    }
    uint8_t* grey_frame() {
        // A copy, because the vector's own storage does not promise the 64-byte alignment that
        // Buffer gives.
        if (!cw16.size) std::memcpy(cw16.get(n() * 2), pixels.data(), n() * 2);
        return cw16.get(0);
    }
#ifdef TQ_HAVE_OPENCV
    cv::Mat& bayer_mat() {
        // The clone owns its samples; the temporary Mat around pixels only borrows them.
        if (bayer.empty()) bayer = cv::Mat(H, W, CV_16UC1, pixels.data()).clone();
        return bayer;
    }
#endif
};

// Builds one Frame per size and keeps it until the program ends. The unique_ptr keeps its address
// fixed while the map grows, so returned references stay valid. The map has no lock, so calls must
// not overlap between threads.
Frame& frame(int w, int h) {
    static std::map<std::pair<int, int>, std::unique_ptr<Frame>> frames;
    auto& f = frames[{w, h}];
    if (!f) f = std::make_unique<Frame>(w, h);
    return *f;
}

// The memcpy comparator: it writes as many bytes as the kernel does, from out2 to out, whatever
// they contain. DoNotOptimize keeps the compiler from dropping a copy whose result nobody reads.
void copy_written(Frame& f, size_t bytes) {
    uint8_t* d = f.out.get(bytes);
    std::memcpy(d, f.out2.get(bytes), bytes);
    benchmark::DoNotOptimize(d);
}

using Run = std::function<void(Frame&, Side)>;

// One row of the table. The goals are not enforced here; run_case passes them on as counters.
struct Entry {
    // Becomes part of the benchmark name; text after a colon tells apart cases that run the same
    // kernel.
    const char* name;
    bool opencv;       // the comparator is OpenCV (else memcpy)
    double goal_ref;   // SIMD / reference goal, 0 for none
    double goal_cmp;   // SIMD / comparator goal
    double out_per_px; // bytes written per frame pixel
    Run run;
    bool reference_only = false; // no comparator: timed against the scalar reference alone
    double goal_mpx = 0;         // least Mpixel/s of the SIMD kernel, 0 for none
};

// ---- Unpack, split, shading, copy: memcpy of the bytes written is the comparator ----------------------

Run unpack(int depth) {
    return [depth](Frame& f, Side s) {
        const uint8_t* src = f.packed_frame(depth);
        uint8_t* d = f.out.get(f.n() * 2);
        if (s == Side::Baseline) return copy_written(f, f.n() * 2);
        using Fn = void (*)(const void*, void*, void*);
        // Both arrays are ordered by depth, so (depth - 8) / 2 picks the kernel: 8 gives 0 and 14
        // gives 3. Other depths would pick the wrong entry or run off the array. The third
        // argument is the end of the output, two bytes per pixel.
        const Fn ours[] = {U8_16_x64, U10_16_x64, U12_16_x64, U14_16_x64};
        const Fn refs[] = {ref::U8_16_x64, ref::U10_16_x64, ref::U12_16_x64, ref::U14_16_x64};
        (s == Side::Ours ? ours : refs)[(depth - 8) / 2](src, d, d + f.n() * 2);
    };
}

Run kv_unpack() {
    return [](Frame& f, Side s) {
        const uint8_t* src = f.packed_frame(12);
        uint8_t* d = f.out.get(f.n() * 2);
        if (s == Side::Baseline) return copy_written(f, f.n() * 2);
        // The word masks select a whole byte, its low nibble and its high nibble, which fits the
        // two-nibble bytes that packed_frame(12) writes. half_line is in bytes: a line takes 2 *
        // W, so half is W. A 2048x2048 frame makes 65536 blocks of 64 pixels.
        KV_U12_16_PARAMS p{};
        for (int i = 0; i < 8; ++i)
            p.xm[i] = 0x00FF, p.xml[i] = 0x000F, p.xmh[i] = 0x00F0;
        p.half_line = static_cast<uint32_t>(f.W);
        p.blocks = static_cast<uint32_t>(f.n() / 64);
        (s == Side::Ours ? kvU12_16_x64 : ref::kvU12_16_x64)(src, d, &p);
    };
}

Run line_split(bool eight) {
    return [eight](Frame& f, Side s) {
        const uint8_t* src = eight ? f.packed_frame(8) : reinterpret_cast<const uint8_t*>(f.pixels.data());
        uint8_t* d = f.out.get(f.n() * 2);
        if (s == Side::Baseline) return copy_written(f, f.n() * 2);
        auto fn = eight ? (s == Side::Ours ? xmmcpyColor8to16_x64 : ref::xmmcpyColor8to16_x64)
                        : (s == Side::Ours ? xmmcpyColor_x64 : ref::xmmcpyColor_x64);
        const size_t in_line = eight ? f.W : 2 * f.W; // 8-bit source: the packed 8-bit frame is one byte per pixel
        for (int y = 0; y < f.H; ++y)
            fn(d + static_cast<size_t>(y) * f.pitch(), src + y * in_line, f.pitch(), 2 * f.W);
    };
}

Run shading(int kind) {
    return [kind](Frame& f, Side s) {
        static std::vector<uint16_t> offsets;
        static std::vector<int16_t> gains;
        if (offsets.size() < static_cast<size_t>(f.W)) {
            offsets.assign(f.W, 60);
            gains.assign(f.W, kind == 2 ? 4300 : 17000);
        }
        const uint8_t* src = reinterpret_cast<const uint8_t*>(f.pixels.data());
        uint8_t* d = f.out.get(f.n() * 2);
        if (s == Side::Baseline) return copy_written(f, f.n() * 2);
        const uint16_t sat_off[8] = {0x7010, 0x7010, 0x7010, 0x7010, 0x7010, 0x7010, 0x7010, 0x7010};
        const uint16_t sat[8] = {0x7000, 0x7000, 0x7000, 0x7000, 0x7000, 0x7000, 0x7000, 0x7000};
        const size_t line = 2 * static_cast<size_t>(f.W);
        // Only kind 0 reads src and writes the result to the output line. The other kinds take no
        // source and rework what is already in out.
        for (int y = 0; y < f.H; ++y) {
            uint8_t* dl = d + y * line;
            if (kind == 0) {
                (s == Side::Ours ? xmmcpyshading_x64 : ref::xmmcpyshading_x64)(
                    dl, src + y * line, offsets.data(), gains.data(), static_cast<int>(line), sat_off, sat);
                continue;
            }
            // The in-place kernels correct the line where it lies (the same line again on every pass).
            auto fn = kind == 1 ? (s == Side::Ours ? xmmcpyColorShading_x64 : ref::xmmcpyColorShading_x64)
                                : (s == Side::Ours ? xmmcpyColorShadingRaw_x64 : ref::xmmcpyColorShadingRaw_x64);
            fn(dl, offsets.data(), gains.data(), static_cast<int>(line), sat_off, sat);
        }
    };
}

Run bulk_copy() {
    return [](Frame& f, Side s) {
        const uint8_t* src = reinterpret_cast<const uint8_t*>(f.pixels.data());
        uint8_t* d = f.out.get(f.n() * 2);
        // Copies from the same source to the same destination as the kernel, so both sides touch
        // the same memory; copy_written would read out2 instead.
        if (s == Side::Baseline) {
            std::memcpy(d, src, f.n() * 2);
            benchmark::DoNotOptimize(d);
            return;
        }
        (s == Side::Ours ? xmmcpy_x64 : ref::xmmcpy_x64)(d, src, f.n() * 2);
    };
}

// Sets the first 16, 8 and 4 bytes of the three masks; value-initialisation leaves any bytes after
// them zero.
BITMAP_MASKS masks() {
    BITMAP_MASKS m{};
    std::memset(m.full, 0xFF, 16);
    std::memset(m.half, 0xFF, 8);
    std::memset(m.quarter, 0xFF, 4);
    return m;
}

// ---- Demosaic -----------------------------------------------------------------------------------------

struct Demosaic {
    // mode and output go to the kernel unchanged. bin is the horizontal binning factor and only
    // sizes the output here, so it has to agree with the other two.
    int mode, output, bin;
    // Picks the CR16BGRA64_2 kernel, whose groups cover three times as many columns.
    bool two;
};

// One colour pass over the frame as the converter runs it (line pairs 0, 2, ...), into out2.
void demosaic_frame(Frame& f, const Demosaic& m, bool ours, const CR16_DEMOSAIC_PARAMS& params) {
    // A group covers 16 columns, 32 in mode 2, and 48 with the second kernel. At W = 2048 that
    // makes 128, 64 and 42 groups; the division drops a partial group, so in the last case 32
    // columns are left out.
    const int step = m.mode == 2 ? 2 : 1;
    const int groups = m.two ? f.W / (16 * step) / 3 : f.W / (16 * step);
    const int out_w = f.W / m.bin;
    // Output lines are rounded up to 128 bytes: W = 2048 with bin 3 gives 682 pixels, 5456 bytes
    // and a stride of 5504.
    const int stride = (out_w * 8 + 127) / 128 * 128;
    // Output bytes per group and line, at eight bytes a pixel. 16 columns unbinned, 32 at bin 2
    // and 48 at bin 3 each give 16 pixels or 128 bytes; 32 columns at bin 4 give 8 pixels or 64
    // bytes. The kernel receives the stride less this amount.
    const int written = m.two ? 128 : (m.output == 1 ? 64 : 128);
    uint8_t* cw = f.out2.get(static_cast<size_t>(stride) * f.H);
    const uint8_t* src = f.split_frame();
    auto fn =
        m.two ? (ours ? CR16BGRA64_2_x64 : ref::CR16BGRA64_2_x64) : (ours ? CR16BGRA64_1_x64 : ref::CR16BGRA64_1_x64);
    // Each call starts on an even line and the output row keeps the same number, since lines are
    // not binned. The calls at the top and bottom of the frame border on the spare lines of
    // split_frame.
    for (int r = 0; r < f.H; r += 2)
        fn(src + static_cast<size_t>(r) * f.pitch(), cw + static_cast<size_t>(r) * stride, f.W, stride,
           stride - written, groups, m.mode, m.output, &params);
}

#ifdef TQ_HAVE_OPENCV
// What a user would do: demosaic, 3 x 4 colour matrix, a 16-bit gamma table over every sample, and an area
// resize for binned outputs.
void opencv_colour(Frame& f, int bin) {
    cv::cvtColor(f.bayer_mat(), f.bgr, cv::COLOR_BayerRGGB2BGR);
    // The fourth column is a constant, adding 10 to each channel after the 3 x 3 part.
    static const cv::Matx34f mtx(1.4f, -0.2f, -0.2f, 10.f, -0.1f, 1.2f, -0.1f, 10.f, -0.2f, -0.2f, 1.7f, 10.f);
    cv::transform(f.bgr, f.colour, mtx);
    if (f.gamma16.empty()) {
        // One entry for each 16-bit value, so no sample can index outside the table. The matrix
        // can push samples past 12 bits, up to about 6971 from a red of 4095; everything above
        // 4095 maps to 4095.
        f.gamma16.resize(65536);
        for (int i = 0; i < 65536; ++i)
            f.gamma16[i] = static_cast<uint16_t>(std::lround(4095 * std::pow(std::min(i, 4095) / 4095.0, 0.45)));
    }
    const uint16_t* lut = f.gamma16.data();
    for (int y = 0; y < f.H; ++y) {
        uint16_t* p = f.colour.ptr<uint16_t>(y);
        for (int i = 0; i < 3 * f.W; ++i)
            p[i] = lut[p[i]];
    }
    // Only the width shrinks, as in the kernels: 2048x2048 with bin 4 becomes 512x2048. The size
    // is explicit, so the zero scale factors are derived from it.
    if (bin > 1) cv::resize(f.colour, f.small, cv::Size(f.W / bin, f.H), 0, 0, cv::INTER_AREA);
}
#endif

// Without OpenCV the baseline returns at once; run_case still calls it in the untimed pass but
// does not hand it over for timing.
Run demosaic(Demosaic m) {
    return [m](Frame& f, Side s) {
        if (s == Side::Baseline) {
#ifdef TQ_HAVE_OPENCV
            opencv_colour(f, m.bin);
#endif
            return;
        }
        demosaic_frame(f, m, s == Side::Ours, f.gamma); // with the luminance and chroma gamma, as the comparator
    };
}

// Demosaic with gamma, then the 8-bit BGRA bitmap.
Run demosaic_bitmap() {
    return [](Frame& f, Side s) {
        if (s == Side::Baseline) {
#ifdef TQ_HAVE_OPENCV
            opencv_colour(f, 1);
            // Scales 12 bits to 8 with rounding and saturation: 4095 / 16 = 255.94 rounds to 256
            // and is stored as 255.
            f.colour.convertTo(f.eight, CV_8U, 1.0 / 16);
            if (f.lut.empty()) {
                f.lut = cv::Mat(1, 256, CV_8U);
                for (int i = 0; i < 256; ++i)
                    f.lut.at<uint8_t>(i) = cv::saturate_cast<uint8_t>(255 * std::pow(i / 255.0, 0.45));
            }
            cv::LUT(f.eight, f.lut, f.tmp);
#endif
            return;
        }
        const bool ours = s == Side::Ours;
        // The first stage leaves its BGRA64 result in out2, where the bitmap kernel picks it up.
        // out2.get(0) must come after this call, which may replace the buffer.
        demosaic_frame(f, {0, 0, 1, false}, ours, f.gamma);
        // Has to match the stride demosaic_frame uses for bin 1, since source_skip is the padding
        // after each line. At widths 2048 and 4096 the lines are already multiples of 128 bytes
        // and the skip is 0.
        const int stride = (f.W * 8 + 127) / 128 * 128;
        BITMAP_BGRA_PARAMS p{};
        p.masks = masks();
        p.depth = 12, p.scale = 1, p.width = static_cast<uint32_t>(f.W), p.height = static_cast<uint32_t>(f.H);
        p.pad = 0, p.source_skip = static_cast<uint32_t>(stride - f.W * 8);
        (ours ? CR64BGRA32_x64 : ref::CR64BGRA32_x64)(f.out2.get(0), f.out.get(f.n() * 4), &p);
    };
}

// ---- Level kernels -------------------------------------------------------------------------------------

using LevelFn = void (*)(const void*, void*, int, const LEVEL_PARAMS*);
struct Level {
    LevelFn ours, reference;
    int bin;       // 1 or 2 (binning kernels)
    bool bgra;     // BGRA64 output
    int offset;    // 0 whole pitch, 1 half pitch
    int units_div; // output pixels per count
};

Run level(Level l) {
    return [l](Frame& f, Side s) {
        const int out_w = f.W / l.bin;
        const size_t out_line = static_cast<size_t>(out_w) * (l.bgra ? 8 : 2);
#ifdef TQ_HAVE_OPENCV
        if (s == Side::Baseline) {
            // The same level as the kernel parameters below, (x - 64) * 300 / 256, written as a
            // scale and an offset of -75: 1064 becomes 1172, and samples under 64 saturate to 0.
            const double m = 300.0, k = 64.0;
            cv::Mat src(f.H, f.W, CV_16UC1, f.pixels.data());
            src.convertTo(f.grey16, CV_16U, m / 256, -k * m / 256);
            cv::Mat* g = &f.grey16;
            if (l.bin == 2) {
                cv::resize(f.grey16, f.small, cv::Size(out_w, f.H), 0, 0, cv::INTER_AREA);
                g = &f.small;
            }
            if (l.bgra) cv::cvtColor(*g, f.tmp, cv::COLOR_GRAY2BGRA);
            return;
        }
#else
        if (s == Side::Baseline) return;
#endif
        LEVEL_PARAMS p{};
        for (auto& b : p.black)
            b = 64;
        for (auto& m : p.multiplier)
            m = 300;
        // Loop count for one output line: 2048 columns binned by 2 at 8 pixels per count give 1024
        // / 8 = 128.
        p.count = out_w / l.units_div;
        uint8_t* d = f.out.get(out_line * f.H);
        const uint8_t* src = f.split_frame();
        // Distance from a line to the second set of samples the kernel gets: a whole pitch leads
        // to the next line, half a pitch to the odd columns of the same line. With the whole
        // pitch, the last line's partner is the first spare line below the frame.
        const int offset = l.offset == 0 ? f.pitch() : f.pitch() / 2;
        for (int y = 0; y < f.H; ++y)
            (s == Side::Ours ? l.ours : l.reference)(src + static_cast<size_t>(y) * f.pitch(), d + y * out_line, offset,
                                                     &p);
    };
}

// ---- Bitmap kernels ------------------------------------------------------------------------------------

enum class Bmp { BGRA32, BGRA64, C64BGRA32, BW8, BW16, C64BW8, Mono8, Mono16, M16Mono8, T90, TGrey90 };

Run bitmap(Bmp k) {
    return [k](Frame& f, Side s) {
        const bool ours = s == Side::Ours;
        const uint32_t W = static_cast<uint32_t>(f.W), H = static_cast<uint32_t>(f.H);
        // These kinds read two-byte grey samples; the others read the eight-byte BGRA64 frame. The
        // wrong choice would make the kernel read the frame with the wrong line length.
        const bool mono = k == Bmp::Mono8 || k == Bmp::Mono16 || k == Bmp::M16Mono8;
        const uint8_t* src = mono ? f.grey_frame() : f.colour_frame();
        if (s == Side::Baseline) {
            // A plain copy is the comparator where the kernel reads what it writes; the first-sample grey of a
            // colour frame reads four samples for each it writes, as OpenCV's channel extraction does.
            const bool memcpy_side = k == Bmp::BGRA64 || k == Bmp::Mono16;
            if (memcpy_side) {
                const size_t bytes = f.n() * (k == Bmp::BGRA64 ? 8 : 2);
                return copy_written(f, bytes);
            }
#ifdef TQ_HAVE_OPENCV
            // Both headers wrap src without copying, and only the one that fits its format is
            // read: grey in the default branch, colour in the others. The const_cast is there
            // because the Mat constructor takes a non-const pointer; the conversions write to
            // other Mats.
            cv::Mat colour(f.H, f.W, CV_16UC4, const_cast<uint8_t*>(src));
            cv::Mat grey(f.H, f.W, CV_16UC1, const_cast<uint8_t*>(src));
            switch (k) {
            case Bmp::BGRA32:
            case Bmp::C64BGRA32:
                colour.convertTo(f.eight, CV_8U, 1.0 / 16);
                break;
            case Bmp::BW8:
            case Bmp::C64BW8:
                cv::extractChannel(colour, f.grey16, 0);
                f.grey16.convertTo(f.eight, CV_8U, 1.0 / 16);
                break;
            case Bmp::BW16:
                cv::extractChannel(colour, f.grey16, 0);
                break;
            case Bmp::T90:
                cv::transpose(colour, f.tmp);
                f.tmp.convertTo(f.eight, CV_8U, 1.0 / 16);
                break;
            case Bmp::TGrey90:
                cv::extractChannel(colour, f.grey16, 0);
                cv::transpose(f.grey16, f.tmp);
                f.tmp.convertTo(f.eight, CV_8U, 1.0 / 16);
                break;
            default:
                grey.convertTo(f.eight, CV_8U, 1.0 / 16);
                break;
            }
#endif
            return;
        }
        // Sized for the largest output, BGRA64 at eight bytes a pixel; the other kinds fill only
        // part of it.
        uint8_t* d = f.out.get(f.n() * 8);
        switch (k) {
        case Bmp::BGRA32:
        case Bmp::BGRA64:
        case Bmp::C64BGRA32: {
            BITMAP_BGRA_PARAMS p{};
            p.masks = masks();
            // For C64BGRA32 this field carries the bytes of one source line, 16384 at W = 2048,
            // instead of a bit depth.
            p.depth = k == Bmp::C64BGRA32 ? W * 8 : (k == Bmp::BGRA32 ? 12 : 0);
            p.scale = 1, p.width = W, p.height = H;
            auto fn = k == Bmp::BGRA32   ? (ours ? CR64BGRA32_x64 : ref::CR64BGRA32_x64)
                      : k == Bmp::BGRA64 ? (ours ? CR64BGRA64_x64 : ref::CR64BGRA64_x64)
                                         : (ours ? C64BGRA32_x64 : ref::C64BGRA32_x64);
            fn(src, d, &p);
            break;
        }
        case Bmp::BW8:
        case Bmp::BW16:
        case Bmp::C64BW8: {
            BITMAP_GREY_COLOUR_PARAMS p{};
            p.masks = masks();
            // Takes 12 bits to 8, 4095 >> 4 = 255, matching the comparator's scale of 1/16.
            p.shift[0] = 4;
            p.second_line = W * 8, p.scale = 1, p.width = W, p.height = H;
            auto fn = k == Bmp::BW8    ? (ours ? CR64BW8_x64 : ref::CR64BW8_x64)
                      : k == Bmp::BW16 ? (ours ? CR64BW16_x64 : ref::CR64BW16_x64)
                                       : (ours ? C64BW8_x64 : ref::C64BW8_x64);
            fn(src, d, &p);
            break;
        }
        case Bmp::Mono8:
        case Bmp::Mono16:
        case Bmp::M16Mono8: {
            BITMAP_GREY_MONO_PARAMS p{};
            p.masks = masks();
            p.shift[0] = 4;
            p.width = W, p.scale = 1, p.height = H;
            auto fn = k == Bmp::Mono8    ? (ours ? KB16BWBMP8_x64 : ref::KB16BWBMP8_x64)
                      : k == Bmp::Mono16 ? (ours ? KB16BWBMP16_x64 : ref::KB16BWBMP16_x64)
                                         : (ours ? M16BWBMP8_x64 : ref::M16BWBMP8_x64);
            fn(src, d, &p);
            break;
        }
        case Bmp::T90: {
            BITMAP_TRANSPOSED_COLOUR_PARAMS p{};
            p.masks = masks();
            // The output is turned, so width and height swap: a 4096x3072 frame gives 3072 pixels
            // by 4096 lines, with 12288 bytes per output line and 32768 per source line.
            p.source_line = W * 8, p.scale = 1, p.width = H, p.height = W, p.output_line = H * 4;
            // Multiples of the source line in bytes; source_line must be set before them.
            p.four_lines = 4 * p.source_line, p.eight_lines = 8 * p.source_line;
            (ours ? C64BGRA32_90_x64 : ref::C64BGRA32_90_x64)(src, d, &p);
            break;
        }
        case Bmp::TGrey90: {
            BITMAP_TRANSPOSED_GREY_PARAMS p{};
            p.masks = masks();
            p.shift[0] = 4;
            // As for the colour case, but grey output takes one byte a pixel, so an output line is
            // H bytes.
            p.source_line = W * 8, p.scale = 1, p.width = H, p.height = W, p.output_line = H;
            p.three_lines = 3 * p.source_line, p.sixteen_lines = 16 * p.source_line;
            (ours ? C64BW8_90_x64 : ref::C64BW8_90_x64)(src, d, &p);
            break;
        }
        }
    };
}

// ---- Statistics -----------------------------------------------------------------------------------------

// Sub-channel lane sums of every line, against cv::mean over the same frame.
Run means() {
    return [](Frame& f, Side s) {
        if (s == Side::Baseline) {
#ifdef TQ_HAVE_OPENCV
            benchmark::DoNotOptimize(cv::mean(cv::Mat(f.H, f.W, CV_16UC1, f.pixels.data())));
#endif
            return;
        }
        const uint8_t* src = f.split_frame();
        auto fn = s == Side::Ours ? M16MEAN_x64 : ref::M16MEAN_x64;
        uint64_t total = 0;
        for (int y = 0; y < f.H; ++y) {
            // The kernel fills four 32-bit sums for the even columns and four for the odd ones. A
            // full line of 4096 samples at 4095 adds up to 16773120, so a lane cannot overflow
            // within one line.
            alignas(16) uint32_t even[4], odd[4];
            fn(src + static_cast<size_t>(y) * f.pitch(), f.pitch() / 2, even, odd, f.W / 16);
            // The first operand is widened so the whole sum is done in 64 bits; a bright 4096x3072
            // frame can total about 51.5 billion, far beyond 32 bits.
            total += uint64_t{even[0]} + even[1] + even[2] + even[3] + odd[0] + odd[1] + odd[2] + odd[3];
        }
        benchmark::DoNotOptimize(total);
    };
}

// Pair statistics of four border regions over the whole frame height in three bands.
Run kb_dark_side() {
    return [](Frame& f, Side s) {
        static float arrays[12][12];
        static const float limit[4] = {500, 500, 500, 500}, zero[4] = {}, one[4] = {1, 1, 1, 1};
        // Cleared on each pass, so that all passes and both kernels start from the same state.
        std::memset(arrays, 0, sizeof arrays);
        KB_DARKSIDE_PARAMS p{};
        const uint32_t half = static_cast<uint32_t>(f.pitch() / 2);
        // Two neighbouring regions at each end of the half line: 0, 8, 2032 and 2040 at W = 2048,
        // where half is 2048 bytes.
        const uint32_t positions[4] = {0, 8, half - 16, half - 8};
        std::memcpy(p.position, positions, sizeof positions);
        p.line = reinterpret_cast<const uint16_t*>(f.split_frame());
        // The twelve rows are shared out by region: 0 to 3 hold sums, 4 to 7 squares and 8 to 11
        // counts.
        for (int r = 0; r < 4; ++r) {
            p.sums[r].array = arrays[r];
            p.squares[r].array = arrays[4 + r];
            p.counts[r].array = arrays[8 + r];
        }
        p.limit.vector = limit;
        p.zero.vector = zero;
        p.one.vector = one;
        p.stride = static_cast<uint32_t>(f.pitch());
        // Rounded down so that three bands stay inside the frame: H = 2048 gives 682 lines a band,
        // 2046 in all.
        p.lines_per_band = static_cast<uint32_t>((f.H - 1) / 3);
        p.bands = 3;
        (s == Side::Ours ? kb_DarkSideInfo_x64 : ref::kb_DarkSideInfo_x64)(&p);
        benchmark::DoNotOptimize(arrays);
    };
}

// Band means and noise of the border columns: the frame as 2H rows of half lines.
Run kv_dark_side() {
    return [](Frame& f, Side s) {
        KV_DARKSIDE_BLOCK block{};
        // Rows per band, where each line counts as two half-line rows: H = 2048 gives 4096 / 3 - 1
        // = 1364, so three bands use 4092 of 4096 rows. The DV fields receive the same number as
        // floats.
        const int n = 2 * f.H / 3 - 1;
        for (float& d : block.DV)
            d = static_cast<float>(n);
        (s == Side::Ours ? kv_DarkSideInfo_x64 : ref::kv_DarkSideInfo_x64)(f.split_frame(), f.pitch() / 2, n, &block);
        benchmark::DoNotOptimize(block);
    };
}

// ---- The table ------------------------------------------------------------------------------------------

constexpr double kMemcpyGoal = 0.7; // of memcpy's speed, for kernels that mostly move bytes
constexpr double kOpenCvGoal = 1.0; // at least as fast as OpenCV (aim 1.5)
constexpr double kDemosaicGoal = 4.0;
constexpr double kColourGoal = 1.3; // the colour kernel against OpenCV with a gamma table
constexpr double kColourMpx = 400;  // and its own speed on one core
// The 16-bit level kernel against convertTo, which runs 16 words a register with AVX2 where an SSE2 loop takes 28
// instructions for 16 pixels (docs/benchmarks.md).
constexpr double kLevel16Goal = 0.8;

// The static vector is never changed after it is built, so the Entry pointers held by the
// registered benchmarks stay valid. Bytes per pixel shrink with the width alone: eight for BGRA64,
// 4 at bin 2, 8/3 at bin 3. A row that sets goal_mpx must also spell out reference_only, as the
// fields are positional.
const std::vector<Entry>& table() {
    static const std::vector<Entry> entries = {
        {"U8_16_x64", false, 0, kMemcpyGoal, 2, unpack(8)},
        {"U10_16_x64", false, 0, kMemcpyGoal, 2, unpack(10)},
        {"U12_16_x64", false, 0, kMemcpyGoal, 2, unpack(12)},
        {"U14_16_x64", false, 0, kMemcpyGoal, 2, unpack(14)},
        {"kvU12_16_x64", false, 0, kMemcpyGoal, 2, kv_unpack()},
        {"xmmcpyColor_x64", false, 0, kMemcpyGoal, 2, line_split(false)},
        {"xmmcpyColor8to16_x64", false, 0, kMemcpyGoal, 2, line_split(true)},
        {"xmmcpyshading_x64", false, 0, kMemcpyGoal, 2, shading(0)},
        {"xmmcpyColorShading_x64", false, 0, kMemcpyGoal, 2, shading(1)},
        {"xmmcpyColorShadingRaw_x64", false, 0, kMemcpyGoal, 2, shading(2)},
        {"xmmcpy_x64", false, 0, kMemcpyGoal, 2, bulk_copy()},
        {"CR64BGRA64_x64", false, 0, kMemcpyGoal, 8, bitmap(Bmp::BGRA64)},
        {"CR64BW16_x64", true, 0, kOpenCvGoal, 2, bitmap(Bmp::BW16)},
        {"KB16BWBMP16_x64", false, 0, kMemcpyGoal, 2, bitmap(Bmp::Mono16)},
        {"CR16BGRA64_1_x64:mode0", true, kDemosaicGoal, kColourGoal, 8, demosaic({0, 0, 1, false}), false, kColourMpx},
        {"CR16BGRA64_1_x64:mode1", true, kDemosaicGoal, kOpenCvGoal, 8, demosaic({1, 0, 1, false})},
        {"CR16BGRA64_1_x64:bin2", true, kDemosaicGoal, kOpenCvGoal, 4, demosaic({2, 0, 2, false})},
        {"CR16BGRA64_1_x64:bin4", true, kDemosaicGoal, kOpenCvGoal, 2, demosaic({2, 1, 4, false})},
        {"CR16BGRA64_2_x64:bin3", true, kDemosaicGoal, kOpenCvGoal, 8.0 / 3, demosaic({0, 2, 3, true})},
        {"CR16BGRA64_1+CR64BGRA32:gamma", true, kDemosaicGoal, kOpenCvGoal, 4, demosaic_bitmap()},
        {"KB16BGRA64_0_x64", true, 0, kOpenCvGoal, 8, level({KB16BGRA64_0_x64, ref::KB16BGRA64_0_x64, 1, true, 0, 8})},
        {"KB16BGRA64_1_x64", true, 0, kOpenCvGoal, 4, level({KB16BGRA64_1_x64, ref::KB16BGRA64_1_x64, 2, true, 0, 8})},
        {"KB16BGRA64_2_x64", true, 0, kOpenCvGoal, 4, level({KB16BGRA64_2_x64, ref::KB16BGRA64_2_x64, 2, true, 0, 8})},
        {"KB16BW16_0_x64", true, 0, kLevel16Goal, 2, level({KB16BW16_0_x64, ref::KB16BW16_0_x64, 1, false, 1, 16})},
        {"KB16BW16_1_x64", true, 0, kOpenCvGoal, 1, level({KB16BW16_1_x64, ref::KB16BW16_1_x64, 2, false, 1, 8})},
        {"KB16BW16_2_x64", true, 0, kOpenCvGoal, 1, level({KB16BW16_2_x64, ref::KB16BW16_2_x64, 2, false, 1, 8})},
        {"M16BGRA64_0_x64", true, 0, kOpenCvGoal, 8, level({M16BGRA64_0_x64, ref::M16BGRA64_0_x64, 1, true, 1, 16})},
        {"M16BGRA64_1_x64", true, 0, kOpenCvGoal, 4, level({M16BGRA64_1_x64, ref::M16BGRA64_1_x64, 2, true, 1, 8})},
        {"M16BGRA64_2_x64", true, 0, kOpenCvGoal, 4, level({M16BGRA64_2_x64, ref::M16BGRA64_2_x64, 2, true, 1, 8})},
        {"CR64BGRA32_x64", true, 0, kOpenCvGoal, 4, bitmap(Bmp::BGRA32)},
        {"C64BGRA32_x64", true, 0, kOpenCvGoal, 4, bitmap(Bmp::C64BGRA32)},
        {"CR64BW8_x64", true, 0, kOpenCvGoal, 1, bitmap(Bmp::BW8)},
        {"C64BW8_x64", true, 0, kOpenCvGoal, 1, bitmap(Bmp::C64BW8)},
        {"KB16BWBMP8_x64", true, 0, kOpenCvGoal, 1, bitmap(Bmp::Mono8)},
        {"M16BWBMP8_x64", true, 0, kOpenCvGoal, 1, bitmap(Bmp::M16Mono8)},
        {"C64BGRA32_90_x64", true, 0, kOpenCvGoal, 4, bitmap(Bmp::T90)},
        {"C64BW8_90_x64", true, 0, kOpenCvGoal, 1, bitmap(Bmp::TGrey90)},
        {"M16MEAN_x64", true, 0, kOpenCvGoal, 0, means()},
        {"kb_DarkSideInfo_x64", false, 0, 0, 0, kb_dark_side(), true},
        {"kv_DarkSideInfo_x64", false, 0, 0, 0, kv_dark_side(), true},
    };
    return entries;
}

// Ours, the comparator and the reference timed round by round in turn (bench/interleave.h).
void run_case(benchmark::State& state, const std::string& key, const Entry* e, int w, int h) {
#ifdef TQ_HAVE_OPENCV
    // Keeps OpenCV on one thread, so that the comparison is core against core.
    cv::setNumThreads(1);
#endif
    Frame& f = frame(w, h);
    auto side = [&](Side s) -> tqbench::Side { return [&f, e, s] { e->run(f, s); }; };
    const bool has_baseline = !e->reference_only;
#ifndef TQ_HAVE_OPENCV
    // Without OpenCV, entries that need it have no comparator and measure_pair receives an empty
    // function in its place; memcpy entries keep theirs.
    const bool comparable = has_baseline && !e->opencv;
#else
    const bool comparable = has_baseline;
#endif
    // Builds inputs, allocates outputs, touches every page: outside the timing.
    for (Side s : {Side::Ours, Side::Reference, Side::Baseline})
        e->run(f, s);
    // Totals for one pass: a 2048x2048 frame at two bytes a pixel gives 8388608 bytes.
    std::map<std::string, double> counters = {{"pixels", static_cast<double>(f.n())},
                                              {"bytes", static_cast<double>(f.n()) * e->out_per_px},
                                              {"goal_ref", e->goal_ref},
                                              {"goal_ratio", e->goal_cmp},
                                              {"opencv", e->opencv ? 1.0 : 0.0}};
    if (e->goal_mpx > 0) counters["goal_mpx"] = e->goal_mpx;
    tqbench::measure_pair(state, key, side(Side::Ours), comparable ? side(Side::Baseline) : tqbench::Side{},
                          side(Side::Reference), counters);
}

// Names "kernels/<kernel>/<W>x<H>/{ours,reference,baseline}"; the bench main pairs them.
const bool registered = [] {
    const int sizes[][2] = {{2048, 2048}, {4096, 3072}};
    for (const Entry& e : table())
        for (const auto& s : sizes) {
            const std::string base =
                std::string("kernels/") + e.name + "/" + std::to_string(s[0]) + "x" + std::to_string(s[1]) + "/";
            // The closures run long after this loop has ended, so they take a pointer into the
            // static table and copies of the two sizes; the sizes array itself is gone by then.
            const Entry* entry = &e;
            const int w = s[0], h = s[1];
            tqbench::register_pair(
                base, [entry, w, h](benchmark::State& st, const std::string& key) { run_case(st, key, entry, w, h); },
                true,
                !e.reference_only
#ifndef TQ_HAVE_OPENCV
                    && !e.opencv // no comparator without OpenCV
#endif
            );
        }
    // The value is unused; initialising the constant is what makes the registration run.
    return true;
}();

} // namespace
