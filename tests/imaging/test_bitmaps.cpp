// The bitmap stage: allocators and their window clamp, every writer against a plain per-pixel loop, the
// selection table and the completion of kb-layout bitmaps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "frame_fixture.h"
#include "imaging/bitmap_output.h"
#include "imaging/imaging_alloc.h"
#include "imaging/processed_frame.h"

namespace {

using tq::test::FreeDeleter;

// ---- Hand-built processed frames -----------------------------------------------------------------------

// Rows live in their own block of exactly stride x lines bytes; the bytes between a row's pixels and its
// stride hold a marker that no writer may show.
class KbCw {
  public:
    // Builds the frame and its row block together, and CW{} starts every field not set here at
    // zero. Colour pixels take 8 bytes (four 16-bit samples) and grey pixels 2. The row length is
    // rounded up to 128 or 64 bytes, so 20 colour pixels are 160 bytes in a stride of 256, which
    // leaves marker bytes behind the last pixel.
    KbCw(uint32_t width, uint32_t lines, bool colour, int depth = 12) : cw_(new CW{}) {
        bytes_ = colour ? 8 : 2;
        const uint32_t align = colour ? 128 : 64;
        stride_ = (width * bytes_ + align - 1) / align * align;
        // A width of 0 would round to a stride of 0, so one alignment unit is used instead.
        if (stride_ == 0) stride_ = align;
        rows_.reset(static_cast<uint8_t*>(malloc(size_t{stride_} * lines)));
        // Fills pixels and padding alike with the marker. Tests then overwrite only pixels, so a
        // writer that reads past the frame's width brings 0xBEEF into the bitmap and fails the
        // comparison.
        for (size_t i = 0; i < size_t{stride_} * lines / 2; ++i)
            reinterpret_cast<uint16_t*>(rows_.get())[i] = 0xBEEF;
        cw_->data = reinterpret_cast<uint16_t*>(rows_.get());
        cw_->stride = static_cast<int32_t>(stride_);
        cw_->width = static_cast<int32_t>(width);
        cw_->lines = static_cast<int32_t>(lines);
        // The two numbers differ so that tests can tell who filled dwFrame: the writers store the
        // current field, 1, and completion stores the frame word, 4711.
        cw_->currentField = 1;
        cw_->frameWord = 4711;
        for (auto& f : cw_->fields)
            f.dwPixelFormat = static_cast<uint32_t>(depth);
        // This value in field 1 tells the selection and the writers whether the frame is colour
        // (8) or grey (2). The selection test sets it to 4 to get a form that is neither.
        cw_->fields[1].dwOutBytesPerPixel = bytes_;
        for (int i = 0; i < 160; ++i)
            cw_->info[i] = static_cast<uint8_t>(200 - i);
        // The first entry, 1000.0, is what the whole-stage test expects in info[1] after
        // completion.
        for (int i = 0; i < 100; ++i)
            cw_->darkStats[i] = 1000.0 + i;
    }
    const CW* get() const { return cw_.get(); }
    CW* get() { return cw_.get(); }
    uint32_t width() const { return static_cast<uint32_t>(cw_->width); }
    uint32_t lines() const { return static_cast<uint32_t>(cw_->lines); }
    // Sample k (0 B, 1 G, 2 R, 3 A; 0 for grey) of pixel (x, y).
    uint16_t& at(uint32_t x, uint32_t y, int k = 0) {
        // The stride counts bytes, so the row is found on the byte pointer before the cast, and
        // the column then counts 16-bit samples: 4 per colour pixel, 1 per grey one. Nothing is
        // range-checked. An x between the width and the stride reads the marker.
        return reinterpret_cast<uint16_t*>(rows_.get() + size_t{y} * stride_)[x * (bytes_ / 2) + k];
    }
    // Reuses the address arithmetic of the writable overload and returns a copy, so a const frame
    // is never changed through it.
    uint16_t at(uint32_t x, uint32_t y, int k = 0) const { return const_cast<KbCw*>(this)->at(x, y, k); }
    // Writes full 16-bit samples, whatever the depth, so the limiting and wrapping of large values
    // is exercised too. The loops stop at the width and leave the marker in the padding.
    void randomize(std::mt19937& rng) {
        for (uint32_t y = 0; y < lines(); ++y)
            for (uint32_t x = 0; x < width(); ++x)
                for (uint32_t k = 0; k < bytes_ / 2; ++k)
                    at(x, y, static_cast<int>(k)) = static_cast<uint16_t>(rng());
    }

  private:
    // Owns the CW record only. Its data pointer borrows the block held by rows_, so both must live
    // equally long.
    std::unique_ptr<CW> cw_;
    // The block comes from malloc, so the default delete[] would not match it.
    std::unique_ptr<uint8_t[], FreeDeleter> rows_;
    uint32_t bytes_, stride_;
};

// kv layout: rows of `width` pixels without padding, in a block of exactly that size.
class KvCw {
  public:
    KvCw(uint32_t width, uint32_t lines, bool colour) : cw_(new CWKV{}) {
        bytes_ = colour ? 8 : 2;
        // Asks for at least one byte, so that an empty frame does not depend on what calloc
        // returns for size 0. The zero fill lets tests set only the samples they care about.
        rows_.reset(static_cast<uint8_t*>(calloc(std::max<size_t>(size_t{width} * lines * bytes_, 1), 1)));
        cw_->data = reinterpret_cast<uint16_t*>(rows_.get());
        cw_->geometry.lineLength = width;
        cw_->geometry.fieldLines = lines;
        // The pixel word is how this layout tells colour from grey, and the selection test
        // overwrites it to get an unknown form.
        cw_->geometry.outBits = colour ? kKvColourPixelWord : kKvGreyPixelWord;
        for (int i = 0; i < 20; ++i)
            cw_->info[i] = 0.5 * i;
    }
    const CWKV* get() const { return cw_.get(); }
    uint32_t width() const { return cw_->geometry.lineLength; }
    uint32_t lines() const { return cw_->geometry.fieldLines; }
    uint16_t& at(uint32_t x, uint32_t y, int k = 0) {
        // Rows follow one another without padding, so the pixel index is y * width + x. An x equal
        // to the width therefore lands on the first pixel of the next row instead of on a marker.
        return reinterpret_cast<uint16_t*>(rows_.get())[(size_t{y} * width() + x) * (bytes_ / 2) + k];
    }
    uint16_t at(uint32_t x, uint32_t y, int k = 0) const { return const_cast<KvCw*>(this)->at(x, y, k); }
    void randomize(std::mt19937& rng) {
        for (uint32_t y = 0; y < lines(); ++y)
            for (uint32_t x = 0; x < width(); ++x)
                for (uint32_t k = 0; k < bytes_ / 2; ++k)
                    at(x, y, static_cast<int>(k)) = static_cast<uint16_t>(rng());
    }

  private:
    std::unique_ptr<CWKV> cw_;
    std::unique_ptr<uint8_t[], FreeDeleter> rows_;
    uint32_t bytes_;
};

// Owns the pixel buffer that the allocators put into bm. bm starts zeroed, so pData is null until
// a sizing call succeeds, and the destructor's free(nullptr) does nothing when sizing was refused
// or failed.
struct Bitmap {
    KVGETBITMAP bm{};
    ~Bitmap() { free(bm.pData); }
    // The buffer has two lines more than dwLines. A 640 x 480 bitmap at 4 bytes per pixel takes
    // 640 * 482 * 4 bytes.
    size_t buffer_bytes() const { return size_t{bm.dwStride} * (bm.dwLines + 2) * bm.dwBytesPerPixel; }
    // Copies the whole buffer, including line padding and the two spare lines, so a comparison
    // with a model also catches writes outside the window. It needs a non-null pData.
    std::vector<uint8_t> buffer() const {
        const uint8_t* p = static_cast<const uint8_t*>(bm.pData);
        return {p, p + buffer_bytes()};
    }
};

// ---- The plain per-pixel loops the writers must equal ---------------------------------------------------

// A shifted sample packed to a byte: the shifted value read as signed 16 bits, limited to 0..255.
uint8_t sat8(uint16_t v, int shift) {
    // The signed reading matters only at shift 0: 0x8000 becomes negative and packs to 0. At shift
    // 4 the same sample is 0x0800, which is positive and packs to 255.
    const int16_t s = static_cast<int16_t>(static_cast<uint16_t>(v >> shift));
    return static_cast<uint8_t>(std::clamp<int>(s, 0, 255));
}
// Keeps the low 8 bits and does not limit: 0x1234 >> 4 is 0x123, which becomes 0x23 here and 255
// in sat8. The packed and planar 24-bit formats are modelled with this one.
uint8_t trunc8(uint16_t v, int shift) {
    return static_cast<uint8_t>(v >> shift);
}
// Rounds halves up, so avg(16, 17) is 17. The sum is formed in int and cannot overflow 16 bits.
uint16_t avg(uint16_t a, uint16_t b) {
    return static_cast<uint16_t>((a + b + 1) >> 1);
}

// Here sample counts 16-bit units, not bytes or pixels. memcpy stores the value in the machine's
// own byte order, the same order a writer gets by storing a uint16_t.
void put16(std::vector<uint8_t>& out, size_t sample, uint16_t v) {
    std::memcpy(out.data() + 2 * sample, &v, 2);
}

// Names the branch of kb_model that predicts a writer's output. BGRA32 and BGRA32_AMD share one
// branch, so both writers must give identical bytes.
enum class KbKind { BGRA32, BGRA32_AMD, BGRA64, BGR24, BGR48, PL24, PL48, BW8, BW16, Y8, Y16, MONO8, MONO16 };

struct KbWriterCase {
    KbKind kind;
    const char* name;
    KbBitmapWriter writer;
    bool colour;    // reads a colour processed frame
    uint32_t bytes; // bitmap bytes per pixel
};

// The bytes column is what the tests pass to kbchkBM. For the planar formats it is the sum over
// the three planes, 3 x 1 or 3 x 2 bytes, so one buffer holds all planes one after another.
const KbWriterCase kKbWriters[] = {
    {KbKind::BGRA32, "CR64BGRA32", CR64BGRA32, true, 4},
    {KbKind::BGRA32_AMD, "CR64BGRA32_AMD", CR64BGRA32_AMD, true, 4},
    {KbKind::BGRA64, "CR64BGRA64", CR64BGRA64, true, 8},
    {KbKind::BGR24, "CR64BGR24", CR64BGR24, true, 3},
    {KbKind::BGR48, "CR64BGR48", CR64BGR48, true, 6},
    {KbKind::PL24, "CR64BGR24PL", CR64BGR24PL, true, 3},
    {KbKind::PL48, "CR64BGR48PL", CR64BGR48PL, true, 6},
    {KbKind::BW8, "CR64BW8", CR64BW8, true, 1},
    {KbKind::BW16, "CR64BW16", CR64BW16, true, 2},
    {KbKind::Y8, "CR64Y8", CR64Y8, true, 1},
    {KbKind::Y16, "CR64Y16", CR64Y16, true, 2},
    {KbKind::MONO8, "KB16BWBMP8", KB16BWBMP8, false, 1},
    {KbKind::MONO16, "KB16BWBMP16", KB16BWBMP16, false, 2},
};

// BT.601 luminance of a colour pixel in Q15, samples capped at 0x7FFF.
uint16_t luma(const KbCw& cw, uint32_t x, uint32_t y) {
    // The cap keeps the result within 0x7FFF. The weights add up to 32768, so an all-0x7FFF pixel
    // gives (32767 * 32768 + 16384) >> 15 = 32767, and sat8 never sees a luminance that reads as
    // negative.
    auto at = [&](int k) { return std::min<int64_t>(cw.at(x, y, k), 0x7FFF); };
    return static_cast<uint16_t>((9798 * at(2) + 19235 * at(1) + 3735 * at(0) + 16384) >> 15);
}

// Predicts the complete buffer for a bitmap that kbchkBM has already sized: window, padding and
// spare lines. It takes the window from bm after the clamp and ignores dwScale, because these
// writers copy pixels one to one.
std::vector<uint8_t> kb_model(KbKind kind, const KVGETBITMAP& bm, const KbCw& cw, int depth) {
    const size_t S = bm.dwStride, L = bm.dwLines;
    std::vector<uint8_t> out(S * (L + 2) * bm.dwBytesPerPixel, 0);
    // Brings the depth's top bit to bit 7: depth 12 shifts by 4, and depth 8 does not shift.
    const int s = depth - 8;
    const uint32_t x0 = bm.dwOffsetX, y0 = bm.dwOffsetY, w = bm.dwWidth;
    for (uint32_t i = 0; i < bm.dwHeight; ++i)
        for (uint32_t j = 0; j < S; ++j) {
            const uint32_t x = x0 + j, y = y0 + i;
            // Two limits decide what a padding column holds. Formats that test in_window get zeros
            // there, while formats that test in_frame go on with the next frame pixels and turn to
            // zero only at the frame's right edge. With a window of 641 and a stride of 644 in a
            // wider frame, columns 641 to 643 differ between the two groups.
            const bool in_window = j < w;
            const bool in_frame = x < cw.width();
            const size_t p = i * S + j;
            switch (kind) {
            case KbKind::BGRA32:
            case KbKind::BGRA32_AMD:
                for (int k = 0; k < 4; ++k)
                    out[4 * p + k] = in_window ? sat8(cw.at(x, y, k), s) : 0;
                break;
            case KbKind::BGRA64:
                for (int k = 0; k < 4; ++k)
                    put16(out, 4 * p + k, in_window ? cw.at(x, y, k) : 0);
                break;
            case KbKind::BGR24: // stride pixels converted: the padding carries the next pixels
                for (int k = 0; k < 3; ++k)
                    out[3 * p + k] = in_frame ? trunc8(cw.at(x, y, k), s) : 0;
                break;
            case KbKind::BGR48:
                for (int k = 0; k < 3; ++k)
                    put16(out, 3 * p + k, in_frame ? cw.at(x, y, k) : 0);
                break;
            case KbKind::PL24:
                // The planes come in the order R, G, B, the reverse of the sample order in a
                // pixel. Each starts L lines after the one before, counted in dwLines and not in
                // dwHeight.
                out[i * S + j] = in_frame ? trunc8(cw.at(x, y, 2), s) : 0;
                out[(i + L) * S + j] = in_frame ? trunc8(cw.at(x, y, 1), s) : 0;
                out[(i + 2 * L) * S + j] = in_frame ? trunc8(cw.at(x, y, 0), s) : 0;
                break;
            case KbKind::PL48:
                put16(out, i * S + j, in_frame ? cw.at(x, y, 2) : 0);
                put16(out, (i + L) * S + j, in_frame ? cw.at(x, y, 1) : 0);
                put16(out, (i + 2 * L) * S + j, in_frame ? cw.at(x, y, 0) : 0);
                break;
            case KbKind::BW8:
            case KbKind::MONO8:
                // For a colour frame this takes sample 0, the blue one, and not a luminance; for a
                // grey frame it is the only sample.
                out[p] = in_window ? sat8(cw.at(x, y, 0), s) : 0;
                break;
            case KbKind::BW16:
            case KbKind::MONO16:
                put16(out, p, in_window ? cw.at(x, y, 0) : 0);
                break;
            case KbKind::Y8:
                out[p] = in_window ? sat8(luma(cw, x, y), s) : 0;
                break;
            case KbKind::Y16:
                put16(out, p, in_window ? luma(cw, x, y) : 0);
                break;
            }
        }
    return out;
}

// The kinds ending in _90 are the transposed ones. They need a bitmap sized by chkBM_90Raw, where
// width and height are exchanged.
enum class KvKind { BGRA32, BGRA64, BW8, MONO8, MONO16, BGRA32_90, BW8_90 };

struct KvWriterCase {
    KvKind kind;
    const char* name;
    KvBitmapWriter writer;
    bool colour;
    uint32_t bytes;
    bool transposed;
};

// The grey writers for colour frames are sized at 4 bytes per pixel although they fill one byte
// per pixel, so the rest of their buffer is expected to stay zero.
const KvWriterCase kKvWriters[] = {
    {KvKind::BGRA32, "C64BGRA32", C64BGRA32, true, 4, false},
    {KvKind::BGRA64, "C64BGRA64", C64BGRA64, true, 8, false},
    {KvKind::BW8, "C64BW8", C64BW8, true, 4, false},
    {KvKind::MONO8, "M16BWBMP8", M16BWBMP8, false, 1, false},
    {KvKind::MONO16, "M16BWBMP16", M16BWBMP16, false, 2, false},
    {KvKind::BGRA32_90, "C64BGRA32_90", C64BGRA32_90, true, 4, true},
    {KvKind::BW8_90, "C64BW8_90", C64BW8_90, true, 4, true},
};

// Counterpart of kb_model for the unpadded layout. The shift is fixed at 4 whatever the content,
// and dwScale matters only to the two averaging kinds.
std::vector<uint8_t> kv_model(KvKind kind, const KVGETBITMAP& bm, const KvCw& cw) {
    const size_t S = bm.dwStride, L = bm.dwLines;
    std::vector<uint8_t> out(S * (L + 2) * bm.dwBytesPerPixel, 0);
    const uint32_t x0 = bm.dwOffsetX, y0 = bm.dwOffsetY, w = bm.dwWidth, h = bm.dwHeight;
    // For the remaining kinds a scale of 2 has already halved the bitmap during sizing, but the
    // pixels are still read one to one from the window's corner.
    const bool averaging = (kind == KvKind::BGRA32 || kind == KvKind::BW8) && bm.dwScale == 2;
    // Sample k of output pixel (j, i) before the shift.
    auto sample = [&](uint32_t j, uint32_t i, int k) -> uint16_t {
        if (!averaging) return cw.at(x0 + j, y0 + i, k);
        const uint32_t x = x0 + 2 * j, y = y0 + 2 * i;
        // Each of the two steps rounds up, so the result can exceed a single rounded mean. The
        // block 0, 1, 0, 0 gives avg(1, 0) = 1, where (1 + 2) >> 2 would give 0.
        return avg(avg(cw.at(x, y, k), cw.at(x + 1, y, k)), avg(cw.at(x, y + 1, k), cw.at(x + 1, y + 1, k)));
    };
    for (uint32_t i = 0; i < h; ++i)
        for (uint32_t j = 0; j < S; ++j) {
            const size_t p = i * S + j;
            const bool in = j < w;
            switch (kind) {
            case KvKind::BGRA32:
                for (int k = 0; k < 4; ++k)
                    out[4 * p + k] = in ? sat8(sample(j, i, k), 4) : 0;
                break;
            case KvKind::BGRA64:
                for (int k = 0; k < 4; ++k)
                    put16(out, 4 * p + k, in ? sample(j, i, k) : 0);
                break;
            case KvKind::BW8:
            case KvKind::MONO8:
                // The pixel index is also the byte index. For BW8 the lines are thus S bytes
                // apart, even though the buffer was sized with 4 bytes per pixel.
                out[p] = in ? sat8(sample(j, i, 0), 4) : 0;
                break;
            case KvKind::MONO16:
                put16(out, p, in ? sample(j, i, 0) : 0);
                break;
            case KvKind::BGRA32_90: // bitmap (j, i) is window column i of line j; padding untouched
                if (in)
                    for (int k = 0; k < 4; ++k)
                        out[4 * p + k] = sat8(cw.at(x0 + i, y0 + j, k), 4);
                break;
            case KvKind::BW8_90:
                if (in) out[p] = sat8(cw.at(x0 + i, y0 + j, 0), 4);
                break;
            }
        }
    return out;
}

// ---- Writers against the loops -------------------------------------------------------------------------

TEST(BitmapWriters, KbWritersEqualThePerPixelLoopOnRandomProcessedFrames) {
    // The seed is fixed and the generator's output is defined by the standard, so a failing trial
    // number can be run again with the same frame and window.
    std::mt19937 rng(43);
    for (const auto& c : kKbWriters) {
        SCOPED_TRACE(c.name);
        for (int trial = 0; trial < 60; ++trial) {
            const uint32_t W = 1 + rng() % 70, H = 1 + rng() % 9;
            // Depths run from 8 to 14, that is shifts from 0 to 6. Shift 0 is the one that reaches
            // the negative branch of sat8.
            const int depth = 8 + static_cast<int>(rng() % 7);
            KbCw cw(W, H, c.colour, depth);
            cw.randomize(rng);
            Bitmap b;
            // The offset stays inside the frame, so the window holds at least one pixel and sizing
            // must return 0. The wanted size may still run over the edge and be cut.
            b.bm.dwOffsetX = rng() % W;
            b.bm.dwOffsetY = rng() % H;
            b.bm.dwScale = trial % 5 == 0 ? 2 : 1; // kb writers work at scale 1 whatever the record says
            const uint32_t want_w = 1 + rng() % 80, want_h = 1 + rng() % 12;
            // Sizing divides the request by the scale, so it is multiplied here first: a wanted
            // width of 30 at scale 2 is asked for as 60. Large requests are still cut at the
            // frame.
            ASSERT_EQ(kbchkBM(b.bm, cw.get(), want_w * b.bm.dwScale, want_h * b.bm.dwScale, c.bytes), 0);
            ASSERT_EQ(c.writer(&b.bm, cw.get()), 1);
            ASSERT_EQ(b.buffer(), kb_model(c.kind, b.bm, cw, depth))
                << "trial " << trial << ": " << W << "x" << H << " at " << b.bm.dwOffsetX << "," << b.bm.dwOffsetY
                << " window " << b.bm.dwWidth << "x" << b.bm.dwHeight << " depth " << depth;
            // For CR64BW16 the expected value is the 0 the fresh record started with.
            EXPECT_EQ(b.bm.dwFrame, c.kind == KbKind::BW16 ? 0u : 1u); // the processed frame's current field
        }
    }
}

TEST(BitmapWriters, KvWritersEqualThePerPixelLoopOnRandomProcessedFrames) {
    std::mt19937 rng(47);
    for (const auto& c : kKvWriters) {
        SCOPED_TRACE(c.name);
        for (int trial = 0; trial < 60; ++trial) {
            const uint32_t W = 1 + rng() % 70, H = 1 + rng() % 20;
            KvCw cw(W, H, c.colour);
            cw.randomize(rng);
            Bitmap b;
            b.bm.dwOffsetX = rng() % W;
            b.bm.dwOffsetY = rng() % H;
            b.bm.dwScale = trial % 2 ? 2 : 1;
            const uint32_t want_w = 1 + rng() % 80, want_h = 1 + rng() % 24;
            // The transposed writers need the sizing that exchanges lines and columns; the window
            // request itself is given in frame orientation for both.
            const int rc = c.transposed ? chkBM_90Raw(b.bm, cw.get(), want_w, want_h, c.bytes)
                                        : chkBMRaw(b.bm, cw.get(), want_w, want_h, c.bytes);
            // A request of 1 at scale 2 divides to 0 and counts as an empty window. No buffer
            // exists then, so the writer is not called.
            if (want_w / b.bm.dwScale == 0 || want_h / b.bm.dwScale == 0) {
                EXPECT_EQ(rc, 11);
                continue;
            }
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(c.writer(&b.bm, cw.get()), 1);
            // The averaging path is taken only when every 2 x 2 block lies inside the processed frame.
            KVGETBITMAP model_bm = b.bm;
            // With W = 10, offset 7 and a bitmap width of 2 the blocks would reach column 10, one
            // past the end, so the model expects scale 1 for the whole bitmap and not just for the
            // last column. Kinds that never average ignore the change.
            if (model_bm.dwScale == 2 &&
                (b.bm.dwOffsetX + 2 * b.bm.dwWidth > W || b.bm.dwOffsetY + 2 * b.bm.dwHeight > H))
                model_bm.dwScale = 1;
            ASSERT_EQ(b.buffer(), kv_model(c.kind, model_bm, cw))
                << "trial " << trial << ": " << W << "x" << H << " at " << b.bm.dwOffsetX << "," << b.bm.dwOffsetY
                << " bitmap " << b.bm.dwWidth << "x" << b.bm.dwHeight << " scale " << b.bm.dwScale;
        }
    }
}

TEST(BitmapWriters, DepthTwelvePixelInEveryEightBitColourFormat) {
    KbCw cw(4, 2, true, 12);
    // In the order B, G, R, A and shifted by 4 these give 255, 128, 1 and 0: full scale, the
    // middle, the smallest visible step and black. None overflows a byte, so the limiting and
    // truncating formats agree.
    const uint16_t px[4] = {4095, 2048, 16, 0};
    for (int k = 0; k < 4; ++k)
        cw.at(0, 0, k) = px[k];
    // Uses EXPECT because the fatal ASSERT forms need a function returning void. The buffer is
    // copied into the return value before b frees it.
    auto first = [&](KbBitmapWriter writer, uint32_t bytes) {
        Bitmap b;
        EXPECT_EQ(kbchkBM(b.bm, cw.get(), 1, 1, bytes), 0);
        EXPECT_EQ(writer(&b.bm, cw.get()), 1);
        return b.buffer();
    };
    const auto bgra = first(CR64BGRA32, 4);
    EXPECT_EQ(std::vector<uint8_t>(bgra.begin(), bgra.begin() + 4), (std::vector<uint8_t>{255, 128, 1, 0}));
    const auto bgr = first(CR64BGR24, 3);
    EXPECT_EQ(std::vector<uint8_t>(bgr.begin(), bgr.begin() + 3), (std::vector<uint8_t>{255, 128, 1}));
    const auto planar = first(CR64BGR24PL, 3); // stride 4, lines 1: planes 4 samples apart
    // Sample 2, red with the value 16, fills the first plane; green follows at index 4 and blue at
    // 8.
    EXPECT_EQ(planar[0], 1);
    EXPECT_EQ(planar[4], 128);
    EXPECT_EQ(planar[8], 255);
}

TEST(BitmapWriters, PaddingIsZeroInSimdOutputsAndCarriesTheNextPixelsInBgrOutputs) {
    std::mt19937 rng(53);
    // The frame is much wider than the 641-pixel window, so the three padding columns have real
    // pixels to their right. Only then do the zero-padding and the carrying formats give different
    // output.
    KbCw cw(1000, 3, true, 12);
    cw.randomize(rng);
    for (const auto& c : kKbWriters) {
        if (!c.colour) continue;
        SCOPED_TRACE(c.name);
        Bitmap b;
        ASSERT_EQ(kbchkBM(b.bm, cw.get(), 641, 2, c.bytes), 0);
        EXPECT_EQ(b.bm.dwStride, 644u);
        ASSERT_EQ(c.writer(&b.bm, cw.get()), 1);
        ASSERT_EQ(b.buffer(), kb_model(c.kind, b.bm, cw, 12));
    }
    // Packed 48-bit BGR: line i starts 3 x stride x i samples in, so lines never overlap.
    Bitmap b;
    ASSERT_EQ(kbchkBM(b.bm, cw.get(), 641, 2, 6), 0);
    ASSERT_EQ(CR64BGR48(&b.bm, cw.get()), 1);
    const uint16_t* s = static_cast<const uint16_t*>(b.bm.pData);
    // Row 1 starts at sample 3 * 644 = 1932. A start computed from the width of 641 would be 1923
    // and would fall into the padding of row 0.
    EXPECT_EQ(s[3 * 644 * 1 + 0], cw.at(0, 1, 0));
    EXPECT_EQ(s[3 * 644 * 1 + 2], cw.at(0, 1, 2));
    EXPECT_EQ(s[3 * 643 + 1], cw.at(643, 0, 1)); // last padding pixel of line 0: processed-frame pixel 643
}

TEST(BitmapWriters, TransposedThreeLineFiveColumnWindow) {
    KvCw cw(8, 6, true);
    for (uint32_t y = 0; y < 6; ++y)
        for (uint32_t x = 0; x < 8; ++x)
            for (int k = 0; k < 4; ++k)
                cw.at(x, y, k) = static_cast<uint16_t>((16 * y + x) << 4);
    for (KvBitmapWriter writer : {C64BGRA32_90, C64BW8_90}) {
        Bitmap b;
        b.bm.dwOffsetX = 2;
        b.bm.dwOffsetY = 1;
        // The request is 5 columns by 3 lines. The result is 3 wide and 5 high, and the stride of
        // 4 is rounded up from the new width.
        ASSERT_EQ(chkBM_90Raw(b.bm, cw.get(), 5, 3, 4), 0);
        EXPECT_EQ(b.bm.dwWidth, 3u);
        EXPECT_EQ(b.bm.dwStride, 4u);
        EXPECT_EQ(b.bm.dwHeight, 5u);
        EXPECT_EQ(b.bm.dwLines, 5u);
        ASSERT_EQ(writer(&b.bm, cw.get()), 1);
        const uint8_t* p = static_cast<const uint8_t*>(b.bm.pData);
        // C64BW8_90 places its pixels one byte apart although its bitmap was sized with 4 bytes
        // per pixel, so the checks below step by the written size.
        const int step = writer == C64BGRA32_90 ? 4 : 1;
        for (uint32_t line = 0; line < 3; ++line) // bitmap line 0: window column 0 of window lines 0 to 2
            EXPECT_EQ(p[line * step], 16 * (1 + line) + 2);
        EXPECT_EQ(p[4 * step], 16 * 1 + 3); // bitmap line 1 starts with window column 1
        EXPECT_EQ(p[3 * step], 0);          // padding stays as allocated
    }
}

TEST(BitmapWriters, ScaleTwoAveragesTwoByTwoBlocks) {
    KvCw cw(4, 4, true);
    cw.at(0, 0) = 16, cw.at(1, 0) = 17, cw.at(0, 1) = 18, cw.at(1, 1) = 19;
    for (KvBitmapWriter writer : {C64BGRA32, C64BW8}) {
        Bitmap b;
        b.bm.dwScale = 2;
        // 4 / 2 gives two blocks each way, and 0 + 2 * 2 = 4 just fits the frame, so the averaging
        // path is allowed.
        ASSERT_EQ(chkBMRaw(b.bm, cw.get(), 4, 4, 4), 0);
        EXPECT_EQ(b.bm.dwWidth, 2u);
        ASSERT_EQ(writer(&b.bm, cw.get()), 1);
        EXPECT_EQ(static_cast<const uint8_t*>(b.bm.pData)[0], 1); // avg(avg(16,17), avg(18,19)) = 18, >> 4
    }
    // A window whose blocks would reach past the processed frame is written at scale 1.
    Bitmap b;
    b.bm.dwScale = 2;
    b.bm.dwOffsetX = 3;
    ASSERT_EQ(chkBMRaw(b.bm, cw.get(), 4, 4, 4), 0);
    // The request is halved first and cut afterwards: 4 / 2 = 2, of which one column remains right
    // of offset 3. Cutting first would give 1 / 2 = 0, an empty window.
    EXPECT_EQ(b.bm.dwWidth, 1u);
    cw.at(3, 0) = 0x800;
    ASSERT_EQ(C64BGRA32(&b.bm, cw.get()), 1);
    EXPECT_EQ(static_cast<const uint8_t*>(b.bm.pData)[0], 0x80);
}

TEST(BitmapWriters, KvSixteenBitWritersOutputTheSamplesUnchanged) {
    std::mt19937 rng(59);
    KvCw colour(10, 3, true), grey(10, 3, false);
    colour.randomize(rng);
    grey.randomize(rng);
    Bitmap a, b;
    ASSERT_EQ(chkBMRaw(a.bm, colour.get(), 10, 3, 8), 0);
    ASSERT_EQ(chkBMRaw(b.bm, grey.get(), 10, 3, 2), 0);
    ASSERT_EQ(C64BGRA64(&a.bm, colour.get()), 1);
    ASSERT_EQ(M16BWBMP16(&b.bm, grey.get()), 1);
    const uint16_t* pa = static_cast<const uint16_t*>(a.bm.pData);
    const uint16_t* pb = static_cast<const uint16_t*>(b.bm.pData);
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 10; ++x) {
            // A width of 10 is padded to a stride of 12, so bitmap rows are 12 pixels apart while
            // the frame's rows are 10 apart.
            EXPECT_EQ(pb[y * 12 + x], grey.at(x, y));
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(pa[(y * 12 + x) * 4 + k], colour.at(x, y, k));
        }
}

TEST(BitmapWriters, WritersRefuseMissingFramesBuffersOtherFormsAndShortPixels) {
    KbCw colour(16, 4, true), grey(16, 4, false);
    Bitmap b;
    ASSERT_EQ(kbchkBM(b.bm, colour.get(), 16, 4, 4), 0);
    EXPECT_EQ(CR64BGRA32(&b.bm, nullptr), 0);
    EXPECT_EQ(CR64BGRA32(&b.bm, grey.get()), 0);   // a grey processed frame read as colour
    EXPECT_EQ(KB16BWBMP8(&b.bm, colour.get()), 0); // and the other way round
    EXPECT_EQ(CR64BGRA64(&b.bm, colour.get()), 0); // 8 bytes per pixel in a 4-byte bitmap
    // The same bitmap and frame are accepted with the matching writer, which shows that the
    // refusals above come from the mismatched arguments and not from the setup.
    EXPECT_EQ(CR64BGRA32(&b.bm, colour.get()), 1);
    // Has a complete geometry but a null pData. It owns nothing and so needs no Bitmap around it.
    KVGETBITMAP empty{};
    empty.dwWidth = empty.dwHeight = empty.dwStride = empty.dwLines = 4;
    empty.dwBytesPerPixel = 4;
    EXPECT_EQ(CR64BGRA32(&empty, colour.get()), 0);
    KvCw kv(8, 4, true);
    EXPECT_EQ(C64BGRA32(&b.bm, nullptr), 0);
    EXPECT_EQ(M16BWBMP8(&b.bm, kv.get()), 0);
}

TEST(BitmapWriters, AGeometryChangedAfterSizingIsCutToTheBufferAndTheFrame) {
    std::mt19937 rng(61);
    KbCw cw(20, 6, true);
    cw.randomize(rng);
    Bitmap b;
    // The buffer is fixed here at 8 * (3 + 2) * 4 = 160 bytes. The changes below leave stride,
    // lines and bytes per pixel alone, which are the fields that describe it.
    ASSERT_EQ(kbchkBM(b.bm, cw.get(), 8, 3, 4), 0);
    const std::vector<uint8_t> untouched = b.buffer();
    // A caller that moves the window and grows it without sizing again.
    b.bm.dwOffsetX = 16;
    b.bm.dwOffsetY = 4;
    b.bm.dwWidth = 100;
    b.bm.dwHeight = 100;
    ASSERT_EQ(CR64BGRA32(&b.bm, cw.get()), 1); // writes 4 x 2 pixels: the frame ends there
    ASSERT_EQ(CR64BGR24(&b.bm, cw.get()), 1);  // 3 bytes per pixel fit the 4 the buffer has
    b.bm.dwOffsetX = 50;                       // past the frame: nothing read
    ASSERT_EQ(CR64BGR24(&b.bm, cw.get()), 1);
    EXPECT_EQ(b.buffer().size(), untouched.size());
}

// ---- Allocators ----------------------------------------------------------------------------------------

TEST(BitmapAllocation, RequestIsSizedAndCutAtTheEdge) {
    KbCw cw(1000, 600, true);
    Bitmap b;
    ASSERT_EQ(kbchkBM(b.bm, cw.get(), 640, 480, 4), 0);
    EXPECT_EQ(b.bm.dwWidth, 640u);
    EXPECT_EQ(b.bm.dwHeight, 480u);
    EXPECT_EQ(b.bm.dwStride, 640u);
    EXPECT_EQ(b.bm.dwLines, 480u);
    EXPECT_EQ(b.bm.dwBytesPerPixel, 4u);
    EXPECT_EQ(imaging_last_allocation_size(), 640u * 482 * 4);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.bm.pData) % 16, 0u);

    // The same geometry keeps the buffer; only the bytes per pixel changing replaces it.
    const unsigned count = imaging_allocation_count();
    ASSERT_EQ(kbchkBM(b.bm, cw.get(), 640, 480, 4), 0);
    EXPECT_EQ(imaging_allocation_count(), count);
    ASSERT_EQ(kbchkBM(b.bm, cw.get(), 640, 480, 3), 0);
    EXPECT_EQ(imaging_allocation_count(), count + 1);
    EXPECT_EQ(imaging_last_allocation_size(), 640u * 482 * 3);

    b.bm.dwOffsetX = 500;
    b.bm.dwOffsetY = 400;
    ASSERT_EQ(kbchkBM(b.bm, cw.get(), 640, 480, 4), 0);
    // 1000 - 500 leaves 500 columns and 600 - 400 leaves 200 lines, both less than requested.
    EXPECT_EQ(b.bm.dwWidth, 500u);
    EXPECT_EQ(b.bm.dwHeight, 200u);
    b.bm.dwOffsetX = 0;
    ASSERT_EQ(kbchkBM(b.bm, cw.get(), 641, 1, 4), 0);
    EXPECT_EQ(b.bm.dwStride, 644u);
    // A freshly zeroed record has this value too, so tests that never set a scale depend on this
    // rule.
    b.bm.dwScale = 0; // taken as 1
    ASSERT_EQ(kbchkBM(b.bm, cw.get(), 100, 10, 4), 0);
    EXPECT_EQ(b.bm.dwWidth, 100u);
    b.bm.dwScale = 2;
    ASSERT_EQ(kbchkBM(b.bm, cw.get(), 100, 10, 4), 0);
    EXPECT_EQ(b.bm.dwWidth, 50u);
    EXPECT_EQ(b.bm.dwHeight, 5u);
}

TEST(BitmapAllocation, EmptyWindowsAnswer11AndAllocateNothing) {
    KbCw kb(100, 50, true);
    KvCw kv(100, 50, true);
    struct Case {
        uint32_t x, y, w, h;
    } cases[] = {{100, 0, 10, 10},        {0, 50, 10, 10}, {200, 0, 10, 10},
                 {0xFFFFFFFF, 0, 10, 10}, {0, 0, 0, 10},   {0, 0, 10, 0}};
    using Alloc = std::function<int(KVGETBITMAP&, uint32_t, uint32_t)>;
    const Alloc allocs[] = {
        [&](KVGETBITMAP& bm, uint32_t w, uint32_t h) { return kbchkBM(bm, kb.get(), w, h, 4); },
        [&](KVGETBITMAP& bm, uint32_t w, uint32_t h) { return chkBMRaw(bm, kv.get(), w, h, 4); },
        [&](KVGETBITMAP& bm, uint32_t w, uint32_t h) { return chkBM_90Raw(bm, kv.get(), w, h, 4); },
    };
    for (const auto& alloc : allocs)
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
            Bitmap b;
            b.bm.dwOffsetX = c.x;
            b.bm.dwOffsetY = c.y;
            // Taken after the offsets are set, so the byte comparison below demands that a refused
            // request changes nothing at all in the record, the offsets and the null pData
            // included.
            const KVGETBITMAP before = b.bm;
            const unsigned count = imaging_allocation_count();
            EXPECT_EQ(alloc(b.bm, c.w, c.h), 11);
            EXPECT_EQ(imaging_allocation_count(), count);
            EXPECT_EQ(std::memcmp(&before, &b.bm, sizeof before), 0);
        }
    KVGETBITMAP bm{};
    // A missing frame has its own code, 36, distinct from the 11 of an empty window.
    EXPECT_EQ(kbchkBM(bm, nullptr, 10, 10, 4), 36);
    EXPECT_EQ(chkBMRaw(bm, nullptr, 10, 10, 4), 36);
    EXPECT_EQ(chkBM_90Raw(bm, nullptr, 10, 10, 4), 36);
}

TEST(BitmapAllocation, FailureLeavesTheNewGeometryWithoutABuffer) {
    KbCw cw(100, 50, true);
    Bitmap b;
    ASSERT_EQ(kbchkBM(b.bm, cw.get(), 10, 10, 4), 0);
    imaging_fail_next_allocations(1);
    // The larger width needs a new buffer, so the injected failure is certain to be met. The new
    // width is stored although the call returns 15.
    EXPECT_EQ(kbchkBM(b.bm, cw.get(), 20, 10, 4), 15);
    EXPECT_EQ(b.bm.pData, nullptr);
    EXPECT_EQ(b.bm.dwWidth, 20u);
    // Repeats the request whose geometry is already in the record. It must still allocate, so a
    // matching geometry counts as fitting only when a buffer is there.
    EXPECT_EQ(kbchkBM(b.bm, cw.get(), 20, 10, 4), 0);
    EXPECT_NE(b.bm.pData, nullptr);
}

TEST(BitmapAllocation, AReplacedBufferIsHandedBackToACallerThatStillOwnsIt) {
    KbCw cw(100, 50, true);
    Bitmap b;
    ASSERT_EQ(kbchkBM(b.bm, cw.get(), 10, 10, 4), 0);
    void* const first = b.bm.pData;
    // Starts as a non-null value that is no buffer, so the null seen below must have been written
    // by the call.
    void* replaced = &replaced;
    ASSERT_EQ(kbchkBM(b.bm, cw.get(), 10, 10, 4, &replaced), 0);
    EXPECT_EQ(replaced, nullptr) << "a buffer that fits is kept";
    ASSERT_EQ(kbchkBM(b.bm, cw.get(), 20, 10, 4, &replaced), 0);
    EXPECT_EQ(replaced, first);
    EXPECT_NE(b.bm.pData, nullptr);
    // Once handed back, the old buffer belongs to the caller. b's destructor frees only what pData
    // points to now.
    free(replaced);

    void* const second = b.bm.pData;
    imaging_fail_next_allocations(1);
    // The old buffer is handed back on failure too. Since pData is then null, the free below is
    // the one that releases it.
    EXPECT_EQ(kbchkBM(b.bm, cw.get(), 30, 10, 4, &replaced), 15);
    EXPECT_EQ(replaced, second) << "not released: the caller's copy still points at it";
    EXPECT_EQ(b.bm.pData, nullptr);
    free(replaced);
}

TEST(BitmapAllocation, FullFrameOfAProcessedFrameBinnedByTwoStaysInsideIt) {
    tq::test::FrameShape s;
    s.lineLength = 200;
    s.lines = s.lineTotal = 12;
    s.bin = 2;
    tq::test::TestFrame f(s);
    std::mt19937 rng(67);
    f.randomize(rng, 4095);
    tq::test::CwHolder h;
    ASSERT_EQ(CR16BGRA64(h.cw, f.get(), tq::test::default_cct(2), 0), 0);
    ASSERT_EQ(h.cw->width, 100);
    // The window is cut at the processed frame's own width, not the line length before binning.
    for (uint32_t bytes : {4u, 3u, 1u}) {
        Bitmap b;
        ASSERT_EQ(kbchkBM(b.bm, h.cw, 200, 12, bytes), 0);
        EXPECT_EQ(b.bm.dwWidth, 100u);
    }
    Bitmap b;
    KVGETBITMAPOPT opt{1, 0, 0, 1};
    // The requested size is 0 x 0, which would otherwise be an empty window. With the first option
    // set, the stage takes the whole processed frame instead, here 100 x 12.
    ASSERT_EQ(kb_bitmap(b.bm, opt, h.cw, 8, 1, 1, 0, 0), 0);
    EXPECT_EQ(b.bm.dwWidth, 100u);
    EXPECT_EQ(b.bm.dwHeight, 12u);
}

// ---- Selection and completion --------------------------------------------------------------------------

TEST(BitmapSelection, KbTableRowByRow) {
    KbCw colour(8, 4, true), grey(8, 4, false), odd(8, 4, true);
    odd.get()->fields[1].dwOutBytesPerPixel = 4;
    // One row per decision. With grey_opt set, the frame's form and the bit count pick the writer
    // and the format numbers do not matter. Without it, bitmap_format picks BGRA (0), BGR (1) or
    // planar (2) for formats 0 to 2, and format 3 asks for grey and accepts only a grey frame.
    struct Case {
        const char* what;
        const CW* cw;
        uint32_t grey_opt;
        uint32_t format;
        int32_t bitmap_format;
        int bits;
        int rc;
        KbBitmapWriter writer;
        uint32_t bytes;
    } cases[] = {
        {"grey of grey 16", grey.get(), 1, 0, 0, 16, 0, KB16BWBMP16, 2},
        {"grey of grey 8", grey.get(), 1, 1, 2, 8, 0, KB16BWBMP8, 1},
        {"grey of colour 16", colour.get(), 1, 1, 0, 16, 0, CR64Y16, 2},
        {"grey of colour 8", colour.get(), 1, 2, 1, 8, 0, CR64Y8, 1},
        {"format 3, 16", grey.get(), 0, 3, 0, 16, 0, KB16BWBMP16, 2},
        {"format 3, 8", grey.get(), 0, 3, 2, 8, 0, KB16BWBMP8, 1},
        {"planar 16", colour.get(), 0, 1, 2, 16, 0, CR64BGR48PL, 6},
        {"planar 8", colour.get(), 0, 2, 2, 8, 0, CR64BGR24PL, 3},
        {"BGR 16", colour.get(), 0, 0, 1, 16, 0, CR64BGR48, 6},
        {"BGR 8", colour.get(), 0, 1, 1, 8, 0, CR64BGR24, 3},
        {"BGRA 16", colour.get(), 0, 2, 0, 16, 0, CR64BGRA64, 8},
        {"BGRA 8", colour.get(), 0, 1, 0, 8, 0, CR64BGRA32, 4},
        {"bits 12", colour.get(), 0, 1, 0, 12, 11, nullptr, 0},
        {"grey bits 12", grey.get(), 1, 3, 0, 12, 11, nullptr, 0},
        {"bitmap format -1", colour.get(), 0, 1, -1, 8, 11, nullptr, 0},
        {"bitmap format 3", colour.get(), 0, 1, 3, 8, 11, nullptr, 0},
        {"format 4", colour.get(), 0, 4, 0, 8, 11, nullptr, 0},
        {"unknown form", odd.get(), 0, 1, 0, 8, 11, nullptr, 0},
        {"unknown form, grey", odd.get(), 1, 1, 0, 8, 11, nullptr, 0},
        {"colour format on a grey frame", grey.get(), 0, 1, 0, 8, 11, nullptr, 0},
        {"format 3 on a colour frame", colour.get(), 0, 3, 0, 8, 11, nullptr, 0},
        {"no processed frame", nullptr, 0, 1, 0, 8, 36, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KVGETBITMAPOPT opt{0, 0, c.grey_opt, 1};
        tKbBitmapChoice choice{nullptr, 0};
        EXPECT_EQ(kb_select_bitmap(opt, c.cw, c.bits, c.format, c.bitmap_format, choice), c.rc);
        // After a refusal the content of choice is not part of the contract, so it is not checked.
        if (c.rc) continue;
        EXPECT_EQ(choice.writer, c.writer);
        EXPECT_EQ(choice.bytesPerPixel, c.bytes);
    }
}

TEST(BitmapSelection, KvTableRowByRow) {
    // Rotation is offered for colour frames at 8 bits only, and grey from a colour frame at 8 bits
    // only, whereas the kb table also has a 16-bit grey writer for colour.
    KvCw colour(8, 4, true), grey(8, 4, false);
    struct Case {
        const char* what;
        const CWKV* cw;
        uint32_t rotate, grey_opt;
        int bits;
        int rc;
        KvBitmapWriter writer;
        uint32_t bytes;
        bool transposed;
    } cases[] = {
        {"rotate grey", colour.get(), 1, 1, 8, 0, C64BW8_90, 4, true},
        {"rotate colour", colour.get(), 1, 0, 8, 0, C64BGRA32_90, 4, true},
        {"rotate 16", colour.get(), 1, 0, 16, 11, nullptr, 0, false},
        {"rotate a grey frame", grey.get(), 1, 0, 8, 11, nullptr, 0, false},
        {"grey of grey 16", grey.get(), 0, 1, 16, 0, M16BWBMP16, 2, false},
        {"grey of grey 8", grey.get(), 0, 1, 8, 0, M16BWBMP8, 1, false},
        {"grey of colour 8", colour.get(), 0, 1, 8, 0, C64BW8, 4, false},
        {"grey of colour 16", colour.get(), 0, 1, 16, 11, nullptr, 0, false},
        {"colour 16", colour.get(), 0, 0, 16, 0, C64BGRA64, 8, false},
        {"colour 8", colour.get(), 0, 0, 8, 0, C64BGRA32, 4, false},
        {"colour of a grey frame", grey.get(), 0, 0, 8, 11, nullptr, 0, false},
        {"bits 12", colour.get(), 0, 0, 12, 11, nullptr, 0, false},
        {"no processed frame", nullptr, 0, 0, 8, 36, nullptr, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KVGETBITMAPOPT opt{0, c.rotate, c.grey_opt, 1};
        tKvBitmapChoice choice{nullptr, 0, false};
        EXPECT_EQ(kv_select_bitmap(opt, c.cw, c.bits, choice), c.rc);
        if (c.rc) continue;
        EXPECT_EQ(choice.writer, c.writer);
        EXPECT_EQ(choice.bytesPerPixel, c.bytes);
        EXPECT_EQ(choice.transposed, c.transposed);
    }
    KvCw odd(8, 4, true);
    // get() hands out a const view, but the record behind it was created non-const, so writing
    // through the cast is allowed.
    const_cast<CWKV*>(odd.get())->geometry.outBits = 12;
    tKvBitmapChoice choice{};
    EXPECT_EQ(kv_select_bitmap(KVGETBITMAPOPT{0, 0, 0, 1}, odd.get(), 8, choice), 11);
}

TEST(BitmapSelection, CompletionFillsTheFrameNumberAndDarkStatistics) {
    KbCw cw(8, 4, true);
    // Four different values, so each of the 20 entries checked below shows which statistic it was
    // taken from.
    cw.get()->darkStats[0] = 10.0; // black level
    cw.get()->darkStats[1] = 20.0; // dark mean
    cw.get()->darkStats[2] = 30.0; // dark noise
    cw.get()->darkStats[3] = 40.0; // black noise
    KVGETBITMAP bm{};
    EXPECT_EQ(kb_complete_bitmap(bm, cw.get()), 0);
    EXPECT_EQ(bm.dwFrame, 4711u);
    // The first eight entries use all four statistics. From entry 8 on, the group dark mean, black
    // level, black level, dark mean repeats three times.
    const double want[20] = {20, 10, 10, 10, 10, 10, 30, 40, 20, 10, 10, 20, 20, 10, 10, 20, 20, 10, 10, 20};
    for (int e = 0; e < 20; ++e)
        EXPECT_EQ(bm.info[e], want[e]) << "entry " << e;
    EXPECT_EQ(kb_complete_bitmap(bm, nullptr), 36);
}

TEST(BitmapSelection, WholeStageWritesAndCompletes) {
    std::mt19937 rng(71);
    KbCw cw(30, 8, true);
    cw.randomize(rng);
    Bitmap b;
    b.bm.dwOffsetX = 4;
    b.bm.dwOffsetY = 2;
    KVGETBITMAPOPT opt{0, 0, 0, 1};
    // Bits 8, format 1 and bitmap format 1 select CR64BGR24, so the result is compared with the
    // BGR24 model. The 10 x 3 window at (4, 2) fits the 30 x 8 frame uncut.
    ASSERT_EQ(kb_bitmap(b.bm, opt, cw.get(), 8, 1, 1, 10, 3), 0);
    EXPECT_EQ(b.bm.dwBytesPerPixel, 3u);
    EXPECT_EQ(b.buffer(), kb_model(KbKind::BGR24, b.bm, cw, 12));
    // The writer stores the field number 1 first, so finding 4711 here shows that completion runs
    // after it.
    EXPECT_EQ(b.bm.dwFrame, 4711u);
    EXPECT_EQ(b.bm.info[1], 1000.0);
    EXPECT_EQ(kb_bitmap(b.bm, opt, cw.get(), 12, 1, 1, 10, 3), 11);
    EXPECT_EQ(kb_bitmap(b.bm, opt, nullptr, 8, 1, 1, 10, 3), 36);
    // 16 bits need 6 bytes per pixel in place of 3, so the buffer has to be replaced and the
    // injected failure takes effect.
    imaging_fail_next_allocations(1);
    EXPECT_EQ(kb_bitmap(b.bm, opt, cw.get(), 16, 1, 1, 10, 3), 15);

    KvCw kv(30, 8, true);
    kv.randomize(rng);
    Bitmap k;
    KVGETBITMAPOPT rot{1, 1, 0, 1};
    // The first option takes the whole 30 x 8 frame despite the 0 x 0 request, and the second
    // rotates it, which gives 8 columns and 30 lines.
    ASSERT_EQ(kv_bitmap(k.bm, rot, kv.get(), 8, 0, 0), 0);
    EXPECT_EQ(k.bm.dwWidth, 8u);
    EXPECT_EQ(k.bm.dwHeight, 30u);
    // Entry 3 of the frame's own info is 0.5 * 3, so for this layout completion passes the entry
    // through unchanged.
    EXPECT_EQ(k.bm.info[3], 1.5);
    EXPECT_EQ(k.buffer(), kv_model(KvKind::BGRA32_90, k.bm, kv));
}

} // namespace
