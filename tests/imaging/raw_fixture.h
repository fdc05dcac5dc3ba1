// Raw-data snapshots for the tests: a camera context on the heap, the modes of the cameras hand-built frames stand
// for, snapshots taken of such frames, a guard that leaves nothing loaded, a snapshot in a block that ends at an
// inaccessible page and in one with room after it, what is wrong with the loaded frame's description, and the sweeps
// of one lying header word and of two geometry words lying together.
#pragma once

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/raw_values.h"
#include "imaging/kv_frame_fixture.h"
#include "support/page_end_block.h"
#include "imaging/raw_data.h"
#include "imaging/raw_snapshot.h"

namespace tq::test {

// A camera context on the heap with the defaults of a new context.
struct HeapCamera {
    std::unique_ptr<_CAMERA> camera{new _CAMERA{}};
    explicit HeapCamera(int32_t family = kFamilyKB) {
        SetPCAMERAdefaults(camera.get());
        camera->iModelFamily = family;
        camera->ceBlack = 0;
        camera->ceWhite = 4095;
    }
    _CAMERA& operator*() { return *camera; }
    _CAMERA* operator->() { return camera.get(); }
};

// The modes of the cameras the tests' hand-built frames stand for. The loader takes a kb-layout snapshot whose frame
// a mode of its family gives; for the library's cameras the modes of their timing texts, for a hand-built frame the
// mode it was built in, which the test names here. Each test starts without any (Unloaded).
struct TestModes {
    static std::vector<std::pair<int32_t, KBMODE>>& named() {
        static std::vector<std::pair<int32_t, KBMODE>> modes;
        return modes;
    }
    // The lookup the camera catalogue handed down, which answers for the library's cameras.
    static raw::KbFamilyModes& catalogue() {
        static raw::KbFamilyModes lookup = nullptr;
        return lookup;
    }
    static bool lookup(int32_t family, raw::KbModeVisit visit, const void* context) {
        for (const auto& [f, mode] : named())
            if (f == family && visit(mode, context)) return true;
        return catalogue() && catalogue()(family, visit, context);
    }
    static void install() {
        if (raw::kb_family_modes_lookup() == lookup) return;
        catalogue() = raw::kb_family_modes_lookup();
        raw::set_kb_family_modes(lookup);
    }
};

// Names the mode a kb-layout header's frame was taken in as one of a test camera's: the header's mode words.
inline void known_mode(const uint8_t* header) {
    TestModes::install();
    KBMODE m{};
    m.dwCx = raw::get32(header, raw::kCx);
    m.dwCy = raw::get32(header, raw::kCy);
    m.dwFields = raw::get32(header, raw::kFieldsPerFrame);
    m.dwBinX = raw::get32(header, raw::kBinX);
    m.dwBinY = raw::get32(header, raw::kBinY);
    m.dwRDO = raw::get32(header, raw::kRDO);
    m.minCy = raw::get32(header, raw::kMinLines);
    m.Htotal = static_cast<int32_t>(raw::get32(header, raw::kLineLength));
    m.Vtotal = static_cast<int32_t>(raw::get32(header, raw::kLineTotal));
    m.Vskip = static_cast<int32_t>(raw::get32(header, raw::kSkippedLines));
    m.VblackT = static_cast<int32_t>(raw::get32(header, raw::kVblackT));
    m.VgapT = static_cast<int32_t>(raw::get32(header, raw::kVgapT));
    m.Horigin = static_cast<int32_t>(raw::get32(header, raw::kModeHorigin));
    m.Vorigin = static_cast<int32_t>(raw::get32(header, raw::kModeVorigin));
    TestModes::named().emplace_back(static_cast<int32_t>(raw::get32(header, raw::kFamily)), m);
}

// A snapshot block as kvRetrieveRaw makes it, released with free. A kb-layout frame's mode becomes a test camera's
// (known_mode).
struct Snapshot {
    void* block = nullptr;
    uint32_t size = 0;
    Snapshot() = default;
    Snapshot(const _CAMERA& camera, const void* frame) {
        if (raw::take_snapshot(snapshot_values(camera), frame, &block, &size) != 0) block = nullptr;
        if (block && size > KV_RAW_HEADER_SIZE + raw::kSpareBytes && raw::kb_layout(bytes())) known_mode(bytes());
    }
    Snapshot(Snapshot&& o) noexcept : block(o.block), size(o.size) { o.block = nullptr; }
    Snapshot& operator=(Snapshot&& o) noexcept {
        std::swap(block, o.block);
        std::swap(size, o.size);
        return *this;
    }
    ~Snapshot() { free(block); }
    uint8_t* bytes() { return static_cast<uint8_t*>(block); }
    uint32_t word(size_t at) const { return raw::get32(static_cast<const uint8_t*>(block), at); }
    void put(size_t at, uint32_t v) { raw::put32(bytes(), at, v); }
    std::vector<uint8_t> copy() const {
        const uint8_t* b = static_cast<const uint8_t*>(block);
        return {b, b + size};
    }
};

// Gives a hand-built kb-layout frame's current field the words with which the kb family counts its lines and
// columns: the output is the frame's lines, the mode as high as the line total (no spare lines, as the nb timing
// counts them), one field of the frame's lines without top rows; the region, the output and the mode are the line's
// width, without borders.
inline void kb_family_lines(tFLW& frame) {
    FLD& f = frame.fields[frame.currentField];
    f.mode.dwOutLines = f.mode.dwRoiHeight = f.mode.dwFieldLines = f.mode.dwTotalLines;
    f.mode.mode.dwCy = static_cast<uint32_t>(f.mode.mode.Vtotal > 0 ? f.mode.mode.Vtotal : 0);
    const auto width = static_cast<uint32_t>(f.mode.mode.Htotal > 0 ? f.mode.mode.Htotal : 0);
    f.mode.dwRoiWidth = f.mode.dwOutWidth = f.mode.mode.dwCx = width;
}

// A mode of the library's cameras of `family`, `width` columns and `height` lines with the readout word `rdo`, as
// their timing texts give it and their family completes it; false when no camera has one.
inline bool library_mode(int32_t family, uint32_t width, uint32_t height, KBMODE& mode, uint32_t rdo = 0) {
    struct Want {
        uint32_t width, height, rdo;
        KBMODE* found;
    } want{width, height, rdo, &mode};
    return raw::kb_family_modes(
        family,
        [](const KBMODE& m, const void* context) {
            const auto* w = static_cast<const Want*>(context);
            if (m.dwCx != w->width || m.dwCy != w->height || m.dwRDO != w->rdo) return false;
            *w->found = m;
            return true;
        },
        &want);
}

// The lines of the frame a kb, kf or kh camera takes of `out` lines of `mode` (0: the whole mode): the mode's top rows,
// the output and the rows below it, before the kb timing's spare lines.
inline uint32_t mode_frame_lines(const KBMODE& mode, uint32_t out = 0) {
    return static_cast<uint32_t>(mode.Vtotal - kKbModeSpareLines) - (out ? mode.dwCy - out : 0);
}

// Gives a hand-built frame's current field the request of `out` lines of `mode` (0: the whole mode) as a kb, kf or kh
// camera takes it: the mode's record, the mode's columns and the output lines from its first as the region and the
// output, the frame's lines (mode_frame_lines) and the field's lines from its top black rows on. The frame must hold
// the mode's line length and line total (FrameShape: lineLength Htotal, lines mode_frame_lines, lineTotal Vtotal).
inline void mode_frame(tFLW& frame, const KBMODE& mode, uint32_t out = 0) {
    FLD& f = frame.fields[frame.currentField];
    const uint32_t mosaic = f.mode.mode.kvMosaic;
    f.mode.mode = mode;
    f.mode.mode.kvMosaic = mosaic; // the camera's colour, which the completion without a camera cannot tell
    f.mode.dwRoiX = f.mode.dwRoiY = f.mode.dwOutX = f.mode.dwOutY = 0;
    f.mode.dwRoiWidth = f.mode.dwOutWidth = mode.dwCx;
    f.mode.dwRoiHeight = f.mode.dwOutLines = out ? out : mode.dwCy;
    f.mode.dwTotalLines = mode_frame_lines(mode, out);
    const uint32_t field_rows = f.mode.dwTotalLines - mode.Vorigin + mode.VblackT + mode.VgapT;
    f.mode.dwFieldLines = (field_rows + mode.dwFields - 1) / mode.dwFields;
}

// A kv frame as the KV82 takes it of a region `roi_height` lines high and as wide as the mode, in two fields without
// binning or (`binned`) in one field binned 6 x 6, its smallest frame: the camera's timing values (Horigin, Vorigin,
// Hdummy, HblackRight and Fields of its timing text) and the line length and line count its timing gives that
// request. The frame's pixels stay zero until a test fills them.
struct Kv82Frame {
    static constexpr raw::tKvTiming kTiming{10, 10, 8, 16, 2, 0, 2, 1};
    static constexpr uint32_t kImageColumns = 2560; // its timing's Hrecord: a mode binned 6 x 6 has a sixth of them
    HeapCamera cam{kFamilyKV};
    std::unique_ptr<TestKvFrame> frame;
    explicit Kv82Frame(uint32_t roi_height, bool binned = false) {
        raw::tKvTiming timing = kTiming;
        timing.roiHeight = roi_height;
        if (binned) timing.fieldCount = 1, timing.binY = 6;
        uint32_t length = 0, lines = 0;
        if (!raw::kv_frame_lines(timing, length, lines)) return;
        cam->Horigin = static_cast<int32_t>(timing.Horigin);
        cam->Vorigin = static_cast<int32_t>(timing.Vorigin);
        cam->Hdummy = static_cast<int32_t>(timing.Hdummy);
        cam->HblackRight = static_cast<int32_t>(timing.HblackRight);
        cam->Fields = static_cast<int32_t>(timing.Fields);
        frame = std::make_unique<TestKvFrame>(length, lines, timing.binY);
        frame->rec().geometry.roiWidth = kImageColumns / timing.binY;
        frame->rec().geometry.roiHeight = roi_height;
        frame->rec().geometry.fieldCount = timing.fieldCount;
        frame->rec().geometry.binY = timing.binY;
    }
    tFLWKV* get() { return frame ? frame->get() : nullptr; }
};

// Unloads the offline state when a test ends, whatever it did; the test starts without the modes of earlier tests'
// cameras.
struct Unloaded {
    Unloaded() {
        raw_unload();
        TestModes::named().clear();
    }
    ~Unloaded() { raw_unload(); }
};

// What is wrong with the loaded snapshot's description ("" when nothing): the description call answers 0, the frame
// it describes, pitch x lines read as 16-bit words from its data pointer (the most a caller reads of it: a byte-sample
// frame's pitch counts bytes), lies in the loader's copy, and the region it names (dwHorigin + dwWidth columns of
// those lines, dwVorigin + dwHeight of them) lies in that frame. The frame and then the region, line by line as a
// caller cuts it, are read whole, so that the sanitizers see every byte.
inline std::string described_frame_fault() {
    KVGETFRAMEEX d{};
    if (const int rc = kvRetrieveRawFrameEx(&d)) return "the description answered " + std::to_string(rc);
    const tRawCopy copy = raw_copy();
    const auto* first = reinterpret_cast<const uint8_t*>(d.pData);
    const uint64_t bytes = uint64_t{d.dwPitch} * d.dwLines * 2;
    if (!first || first < copy.data || first - copy.data + bytes > copy.bytes)
        return "described " + std::to_string(d.dwLines) + " lines of pitch " + std::to_string(d.dwPitch) +
               " outside the " + std::to_string(copy.bytes) + " bytes loaded";
    if (uint64_t{d.dwHorigin} + d.dwWidth > d.dwPitch || uint64_t{d.dwVorigin} + d.dwHeight > d.dwLines)
        return "described a region of columns " + std::to_string(d.dwHorigin) + " + " + std::to_string(d.dwWidth) +
               " and lines " + std::to_string(d.dwVorigin) + " + " + std::to_string(d.dwHeight) +
               " outside its frame of " + std::to_string(d.dwLines) + " lines of pitch " + std::to_string(d.dwPitch);
    static std::vector<uint8_t> read;
    read.resize(static_cast<size_t>(bytes));
    std::memcpy(read.data(), first, read.size());
    const size_t region_line = size_t{d.dwWidth} * 2;
    for (uint64_t y = d.dwVorigin; y < uint64_t{d.dwVorigin} + d.dwHeight; ++y)
        std::memcpy(read.data(), d.pData + y * d.dwPitch + d.dwHorigin, region_line);
    return "";
}

// How a header fared (SnapshotBlocks::load): loaded (0) or refused by the loader's header check (38) from both blocks,
// else `fault` says what went wrong.
struct LoadOutcome {
    int rc;
    std::string fault;
};

// A snapshot in two blocks: one of exactly the snapshot's size that ends at an inaccessible page, and one with readable
// bytes after it, as many as any header can make the loader read. The loader reads a caller's block through the
// kernel and answers 38 where the block ends before what its header describes, so a refusal from the first block alone
// cannot tell a header the check refused from one it let through to read past the block; the second block can.
class SnapshotBlocks {
  public:
    // The block's first `given` bytes from `bytes`, the rest of its `size` zero (size 0: `given`).
    SnapshotBlocks(const void* bytes, size_t given, size_t size = 0)
        : size_(size ? size : given), tight_(size_), roomy_(size_ + kRoom),
          original_(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + std::min(given, size_)) {
        if (!ok()) return;
        std::memcpy(tight_.data(), original_.data(), original_.size());
        std::memcpy(roomy_.data(), original_.data(), original_.size());
    }
    bool ok() { return tight_.data() && roomy_.data() && size_ >= KV_RAW_HEADER_SIZE; }
    size_t size() const { return size_; }
    // The block of the snapshot's size.
    uint8_t* data() { return tight_.data(); }
    uint32_t word(size_t at) { return raw::get32(tight_.data(), at); }
    void put(size_t at, uint32_t v) {
        raw::put32(tight_.data(), at, v);
        raw::put32(roomy_.data(), at, v);
    }
    // The header of the snapshot the blocks were made with.
    void restore() {
        std::memcpy(tight_.data(), original_.data(), KV_RAW_HEADER_SIZE);
        std::memcpy(roomy_.data(), original_.data(), KV_RAW_HEADER_SIZE);
    }
    // Loads the header as it stands from both blocks, and leaves nothing loaded. Where it loads, the frame it describes
    // lies in the copy (described_frame_fault); where it is refused, nothing stays loaded for the offline calls, and it
    // is refused from the block with room after it too: the header check's own refusal, not the block's end.
    LoadOutcome load() {
        LoadOutcome r{kvSetRawData(tight_.data()), ""};
        if (r.rc == KV_SUCCESS) {
            r.fault = described_frame_fault();
        } else if (raw_loaded() || kvProcessRawFrame() != KV_ERR_NO_SNAPSHOT) {
            r.fault = "refused, yet loaded";
        }
        raw_unload();
        const int roomy = kvSetRawData(roomy_.data());
        raw_unload();
        if (r.rc == KV_ERR_NO_SNAPSHOT && roomy == KV_SUCCESS)
            r.fault = "loads where the block goes on: its loader reads past the snapshot";
        else if (roomy != r.rc)
            r.fault = "answered " + std::to_string(r.rc) + ", and " + std::to_string(roomy) + " with room after it";
        else if (r.rc != KV_SUCCESS && r.rc != KV_ERR_NO_SNAPSHOT)
            r.fault = "answered " + std::to_string(r.rc);
        return r;
    }

  private:
    // The most a header can make the loader read: a frame of kMaxPixels samples.
    static constexpr size_t kRoom = KV_RAW_HEADER_SIZE + raw::kMaxPixels * 2 + raw::kSpareBytes;
    size_t size_;
    PageEndBlock tight_, roomy_;
    std::vector<uint8_t> original_;
};

// What the sweep found: how many lies loaded and were refused, and the cases that did neither as they should.
struct LieSweep {
    int loaded = 0, refused = 0;
    std::vector<std::string> wrong;
    // Counts one load of a lie described by `what`.
    void count(const LoadOutcome& r, const std::string& what) {
        if (!r.fault.empty())
            wrong.push_back(what + ": " + r.fault);
        else if (r.rc == KV_SUCCESS)
            ++loaded;
        else
            ++refused;
    }
};

// Header words of a snapshot, each in turn set to a few lies (halved, one more, two more, 16 more, doubled, 0, all
// ones; under the sanitizers, where a load of a few hundred kilobytes takes a millisecond or two, halved, one more,
// doubled and all ones): every word of the header, or those of `words`. Each lie is loaded from SnapshotBlocks: refused
// by the header check, or loaded with the frame it describes in the loader's copy. The snapshot itself must load.
inline LieSweep sweep_header_lies(const void* snapshot, size_t size, std::span<const size_t> words = {}) {
    LieSweep r;
    raw_unload();
    SnapshotBlocks blocks(snapshot, size);
    if (!blocks.ok()) {
        r.wrong.push_back("no block");
        return r;
    }
    const LoadOutcome itself = blocks.load();
    if (itself.rc != 0 || !itself.fault.empty())
        r.wrong.push_back("the snapshot itself answered " + std::to_string(itself.rc) + " " + itself.fault);
    std::vector<size_t> every;
    if (words.empty()) {
        for (size_t at = 0; at < KV_RAW_HEADER_SIZE; at += 4)
            every.push_back(at);
        words = every;
    }
    for (const size_t at : words) {
        const uint32_t truth = blocks.word(at);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        const uint32_t lies[] = {truth / 2, truth + 1, truth * 2, 0xFFFFFFFFu};
#else
        const uint32_t lies[] = {truth / 2, truth + 1, truth + 2, truth + 16, truth * 2, 0, 0xFFFFFFFFu};
#endif
        for (const uint32_t lie : lies) {
            if (lie == truth) continue;
            blocks.put(at, lie);
            r.count(blocks.load(), "word at " + std::to_string(at) + " = " + std::to_string(lie));
        }
        blocks.put(at, truth);
    }
    return r;
}

// The header words that describe a kb-layout frame's geometry: its region, output, frame, field and mode lines and
// columns, its fields and top rows, the mode line count and the pitch.
inline constexpr size_t kGeometryWords[] = {raw::kRoiWidth,   raw::kRoiHeight,  raw::kOutWidth,    raw::kOutLines,
                                            raw::kLines,      raw::kFieldLines, raw::kCx,          raw::kCy,
                                            raw::kVblackT,    raw::kVgapT,      raw::kModeVorigin, raw::kFieldsPerFrame,
                                            raw::kLineLength, raw::kLineTotal,  raw::kPitch};

// Every pair of the geometry words of a kb-layout snapshot, both lying at once and consistently: both raised by the
// same count (one, two, 16 and the first word's own value; under the sanitizers one and 16), or the first raised and
// the second lowered by it, as a header would whose counts still add up. A line length raised with the pitch takes
// the pitch its lines would have (padded, or as long as the line for a snapshot whose lines are not). Each lie is
// loaded from SnapshotBlocks: refused by the header check, or loaded with the frame it describes in the loader's copy.
inline LieSweep sweep_two_word_lies(const void* snapshot, size_t size) {
    LieSweep r;
    raw_unload();
    SnapshotBlocks blocks(snapshot, size);
    if (!blocks.ok()) {
        r.wrong.push_back("no block");
        return r;
    }
    const LoadOutcome itself = blocks.load();
    if (itself.rc != 0 || !itself.fault.empty())
        r.wrong.push_back("the snapshot itself answered " + std::to_string(itself.rc) + " " + itself.fault);
    const uint32_t length = blocks.word(raw::kLineLength), pitch = blocks.word(raw::kPitch);
    // The pitch of lines `n` samples long, as the snapshot's own lines are laid out.
    const auto pitch_of = [&](uint32_t n) -> uint32_t {
        if (pitch == length) return n;
        if (pitch == 2 * length) return 2 * n;
        return (2 * n + 127) / 128 * 128;
    };
    for (size_t i = 0; i < std::size(kGeometryWords); ++i) {
        for (size_t j = i + 1; j < std::size(kGeometryWords); ++j) {
            const size_t a = kGeometryWords[i], b = kGeometryWords[j];
            const uint32_t ta = blocks.word(a), tb = blocks.word(b);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
            const uint32_t counts[] = {1, 16};
#else
            const uint32_t counts[] = {1, 2, 16, ta};
#endif
            for (const uint32_t n : counts) {
                for (const bool opposite : {false, true}) {
                    if (n == 0) continue;
                    uint32_t la = ta + n, lb = opposite ? tb - n : tb + n;
                    if (a == raw::kLineLength && b == raw::kPitch) lb = pitch_of(la);
                    blocks.put(a, la);
                    blocks.put(b, lb);
                    r.count(blocks.load(), "words at " + std::to_string(a) + " = " + std::to_string(la) + " and " +
                                               std::to_string(b) + " = " + std::to_string(lb));
                    blocks.put(a, ta);
                    blocks.put(b, tb);
                }
            }
        }
    }
    return r;
}

} // namespace tq::test
