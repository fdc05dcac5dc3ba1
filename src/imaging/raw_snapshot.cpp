// Raw-data snapshots: the header of both layouts, taking a snapshot of the current frame, and the header check
// every load runs before it trusts a value.
#include "imaging/raw_snapshot.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "imaging/imaging_alloc.h"
#include "imaging/raw_data.h"
#include "records/family.h"
#include "platform/platform.h"

namespace raw {
namespace {

// Where each of the 31 words lives in a frame record: its current field record, or the frame's pitch.
using Where = void* (*)(tFLW&, FLD&);
struct FieldWord {
    size_t offset;
    Where where;
};

#define TQ_WORD(at, expr)                                                                                              \
    {                                                                                                                  \
        at, [](tFLW& frame, FLD& f) -> void* {                                                                         \
            (void)frame, (void)f;                                                                                      \
            return &(expr);                                                                                            \
        }                                                                                                              \
    }
const FieldWord kFieldWords[] = {
    TQ_WORD(kPixelFormat, f.dwPixelFormat),
    TQ_WORD(kRoiX, f.mode.dwRoiX),
    TQ_WORD(kRoiWidth, f.mode.dwRoiWidth),
    TQ_WORD(kRoiY, f.mode.dwRoiY),
    TQ_WORD(kRoiHeight, f.mode.dwRoiHeight),
    TQ_WORD(kBitDepth, f.mode.dwBitDepth),
    TQ_WORD(kFamilyValue, f.mode.dwOutX),
    TQ_WORD(kOutWidth, f.mode.dwOutWidth),
    TQ_WORD(kFirstLine, f.mode.dwOutY),
    TQ_WORD(kOutLines, f.mode.dwOutLines),
    TQ_WORD(kSignificantBits, f.mode.dwEffBitDepth),
    TQ_WORD(kLines, f.mode.dwTotalLines),
    TQ_WORD(kFieldLines, f.mode.dwFieldLines),
    TQ_WORD(kCx, f.mode.mode.dwCx),
    TQ_WORD(kCy, f.mode.mode.dwCy),
    TQ_WORD(kFieldsPerFrame, f.mode.mode.dwFields),
    TQ_WORD(kBinX, f.mode.mode.dwBinX),
    TQ_WORD(kBinY, f.mode.mode.dwBinY),
    TQ_WORD(kRDO, f.mode.mode.dwRDO),
    TQ_WORD(kMinLines, f.mode.mode.minCy),
    TQ_WORD(kSwBinX, f.mode.mode.swBinX),
    TQ_WORD(kSwBinY, f.mode.mode.swBinY),
    TQ_WORD(kLineLength, f.mode.mode.Htotal),
    TQ_WORD(kLineTotal, f.mode.mode.Vtotal),
    TQ_WORD(kSkippedLines, f.mode.mode.Vskip),
    TQ_WORD(kVblackT, f.mode.mode.VblackT),
    TQ_WORD(kVgapT, f.mode.mode.VgapT),
    TQ_WORD(kModeHorigin, f.mode.mode.Horigin),
    TQ_WORD(kModeVorigin, f.mode.mode.Vorigin),
    TQ_WORD(kMosaic, f.mode.mode.kvMosaic),
    TQ_WORD(kPitch, frame.pitch),
};
#undef TQ_WORD
static_assert(sizeof kFieldWords / sizeof kFieldWords[0] == 31);

uint32_t non_negative(int32_t v) {
    return v > 0 ? static_cast<uint32_t>(v) : 0;
}

int refuse(const char* what, uint64_t value) {
    TQ_LOG(3, "kvSetRawData: snapshot refused, %s %llu\n", what, static_cast<unsigned long long>(value));
    return KV_ERR_NO_SNAPSHOT;
}

bool colour_bin(uint32_t bin) {
    return bin == 1 || bin == 2 || bin == 3 || bin == 4 || bin == 6;
}

// The readout word's bit of a mode read raw: a kb-timing mode without borders (its line total is its height), and
// on the kh and kd families an alternate readout, which only the raw-readout merge takes.
constexpr uint32_t kRdoRaw = 0x10;
// The readout word's bit of a kh or kd mode whose camera sends a byte per sample.
constexpr uint32_t kRdo8Bit = 0x08;
constexpr uint64_t kLineAlign = 128; // a merged frame's lines start at multiples of it

// Whether `pitch` is the one the family's frames have for lines of the header's line length. A merged frame holds
// 16-bit samples, its lines starting at multiples of 128 bytes. A kh or kd raw readout keeps the field's lines as
// the camera sent them, unpadded (a byte per sample in a mode with the 8-bit bit); its record marks that, and so does
// an alternate readout's mode, which no merge but the raw one takes. A header with neither is a merged frame's, or a
// raw readout's written before the records were marked: the unpadded pitch reads no more than the padded one.
bool family_pitch(const uint8_t* h, uint64_t pitch) {
    const auto family = static_cast<int32_t>(get32(h, kFamily));
    const uint32_t rdo = get32(h, kRDO);
    const uint64_t length = get32(h, kLineLength);
    const uint64_t padded = (length * 2 + kLineAlign - 1) / kLineAlign * kLineAlign;
    if (family != kFamilyKH && family != kFamilyKD) return pitch == padded;
    const uint64_t unpadded = (rdo & kRdo8Bit) ? length : length * 2;
    if ((get32(h, kPixelFormat) & kUnpaddedLines) || (rdo & kRdoRaw)) return pitch == unpadded;
    return pitch == padded || pitch == unpadded;
}

// Whether the words that describe a kb-layout frame's line agree with its line length (byte 100), which sizes the
// pitch and so every line the loader copies.
bool family_line(const uint8_t* h) {
    const auto family = static_cast<int32_t>(get32(h, kFamily));
    const uint32_t length = get32(h, kLineLength);
    const uint32_t out = get32(h, kOutWidth), width = get32(h, kCx);
    switch (family) {
    case kFamilyKD:
        // The sensor layer's cameras send the output window alone: its region, its output and the frame's line are
        // the same columns.
        return out == length && get32(h, kRoiWidth) == length;
    case kFamilyKF:
    case kFamilyKH:
        // These sensors' modes have no border columns: a line is the mode's output, its width.
        return out == length && width == length;
    case kFamilyKB: {
        // The output is the mode's width; the line holds it after the left border and ends with the right black
        // columns, which the kb and nb timings round to whole 4 samples (a layout that names none, as older
        // writers' snapshots and frames without borders have, tells nothing more).
        if (out != width || uint64_t{width} + get32(h, kModeHorigin) > length) return false;
        KBMODE_DSP dsp;
        std::memcpy(&dsp, h + kDarkLayout, sizeof dsp);
        if (dsp.RBN <= 0) return true;
        const int64_t end = int64_t{dsp.RBO} + dsp.RBN;
        return dsp.RBO >= 0 && ((end + 3) & ~int64_t{3}) == length;
    }
    default:
        // kg: its lines hold the border columns its timing adds; the pitch alone describes them.
        return true;
    }
}

// The lines of a kb-layout frame: those its frame image holds (the mode line count, byte 104: the lines the snapshot
// carries) and those the loader copies from the block, which every word that counts them agrees on. The rest are
// rows no readout fills; they stay zero.
struct FrameLines {
    uint64_t held = 0, read = 0;
};

// Whether a kb-layout header's line words describe one frame of its family, and which lines. Each count the loader
// sizes a copy by is held against every other word that counts the same lines, so that a header lying in a few of
// them consistently cannot make the loader read past the block its true words describe.
bool family_lines(const uint8_t* h, FrameLines& l) {
    const auto family = static_cast<int32_t>(get32(h, kFamily));
    const uint64_t lines = get32(h, kLines), field_lines = get32(h, kFieldLines), total = get32(h, kLineTotal);
    const uint64_t out = get32(h, kOutLines), height = get32(h, kCy), region = get32(h, kRoiHeight);
    if (lines == 0 || lines > total) return false;
    switch (family) {
    case kFamilyKD:
        // The sensor layer's cameras send the output window alone: the frame holds the window's lines, which its
        // region, its output, the frame and its one field all count.
        if (region != out || lines != out || field_lines != out || out > height) return false;
        if (total == out) {
            l = {total, total};
            return true;
        }
        // Frames taken before their records described the lines they hold kept the mode's line total (its height
        // and the kb timing's spare lines), and their snapshots carry that many lines: the window's lines are the
        // ones copied, the rest no readout filled.
        if (total == height + kKbModeSpareLines) {
            l = {total, out};
            return true;
        }
        return false;
    case kFamilyKB:
    case kFamilyKF:
    case kFamilyKH: {
        // The frame's lines are the mode's top rows (its vertical origin), the output lines and the rows below them;
        // its fields hold the top black and gap rows, the output and the same rows below, each field a whole share.
        // A mode whose top gap is wider than the text says still counts its rows from the origin (the timing widens
        // the gap to the camera's least); the two counts then agree on the rows below the output.
        const int64_t origin = get32(h, kModeVorigin), top = int64_t{get32(h, kVblackT)} + get32(h, kVgapT);
        const uint64_t fields = get32(h, kFieldsPerFrame);
        const int64_t field_sum = static_cast<int64_t>(lines) - origin + top;
        if (out > height || fields == 0 || fields > kMaxFields || origin < top || field_sum <= 0) return false;
        if ((static_cast<uint64_t>(field_sum) + fields - 1) / fields != field_lines) return false;
        // A mode without borders is its image alone: the snapshot carries its height. Any other holds the frame's
        // lines, the mode's lines outside the output window and the kb timing's spare lines; the nb timing, which
        // shares the kb family's number, adds none.
        const bool raw = (get32(h, kRDO) & kRdoRaw) != 0;
        const uint64_t held = lines + (height - out);
        const bool spare = !raw && total == held + kKbModeSpareLines;
        if (raw ? total != height : !spare && !(family == kFamilyKB && total == held)) return false;
        // The last field's share may be short by fewer lines than there are fields; where the count carries no
        // spare lines to take that slack, the fields share the rows exactly.
        if (!spare && fields * field_lines != static_cast<uint64_t>(field_sum)) return false;
        // The lines these words tie down are the frame's and, where the count carries them, the spare lines after
        // them, which the converters read past the last line. The mode's lines outside the output window only the
        // mode's height counts: no readout fills them, and they stay zero.
        l = {total, spare ? lines + kKbModeSpareLines : lines};
        return true;
    }
    case kFamilyKG: {
        // Its output, its frame and its one field count the same lines, its timing's rows around the region
        // included; its mode line count adds rows of its timing the header does not carry.
        if (out != lines || field_lines != lines) return false;
        const uint64_t outside = height - std::min(out, height);
        if (total > lines + outside + kBorderLines) return false;
        l = {total, lines};
        return true;
    }
    default:
        // No camera of another family takes a kb-layout frame.
        return false;
    }
}

std::atomic<KvFrameLines> g_kv_frame_lines{nullptr};
std::atomic<KbFamilyModes> g_kb_family_modes{nullptr};

// The header words a frame copies from the record of the mode it was taken in; the family completes the record from
// its timing text before any frame is taken. The software binning words are processing's, the mosaic the camera's.
constexpr struct {
    size_t at;
    uint32_t KBMODE::*word;
} kModeWords[] = {{kCx, &KBMODE::dwCx},       {kCy, &KBMODE::dwCy},     {kFieldsPerFrame, &KBMODE::dwFields},
                  {kBinX, &KBMODE::dwBinX},   {kBinY, &KBMODE::dwBinY}, {kRDO, &KBMODE::dwRDO},
                  {kMinLines, &KBMODE::minCy}};
constexpr struct {
    size_t at;
    int32_t KBMODE::*word;
} kModeSignedWords[] = {{kSkippedLines, &KBMODE::Vskip},
                        {kVblackT, &KBMODE::VblackT},
                        {kVgapT, &KBMODE::VgapT},
                        {kModeHorigin, &KBMODE::Horigin},
                        {kModeVorigin, &KBMODE::Vorigin}};

// Whether a kb-layout header's frame is one that `mode` gives. A kd frame holds the request's window alone, and its
// copy of the record the window's line length and line count: the window lies within the mode's columns and counts
// its own lines (or, in snapshots taken before the records counted them, the mode's line count). Every other
// family's frame holds the mode's lines whole.
bool frame_of_mode(const KBMODE& mode, const void* context) {
    const auto* h = static_cast<const uint8_t*>(context);
    for (const auto& w : kModeWords)
        if (get32(h, w.at) != mode.*w.word) return false;
    for (const auto& w : kModeSignedWords)
        if (get32(h, w.at) != static_cast<uint32_t>(mode.*w.word)) return false;
    const uint32_t length = get32(h, kLineLength), total = get32(h, kLineTotal);
    if (static_cast<int32_t>(get32(h, kFamily)) == kFamilyKD)
        return length <= mode.dwCx && (total == get32(h, kOutLines) || total == static_cast<uint32_t>(mode.Vtotal));
    return length == static_cast<uint32_t>(mode.Htotal) && total == static_cast<uint32_t>(mode.Vtotal);
}

uint32_t snapshot_bytes(uint64_t samples) {
    const uint64_t bytes = samples * 2 + kHeaderBytes + kSpareBytes;
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

} // namespace

bool byte_samples(const uint8_t* h) {
    const auto family = static_cast<int32_t>(get32(h, kFamily));
    return (family == kFamilyKH || family == kFamilyKD) && (get32(h, kRDO) & kRdo8Bit) &&
           get32(h, kPitch) == get32(h, kLineLength);
}

void store_field_words(const tFLW& frame, const FLD& field, uint8_t* header) {
    tFLW& fr = const_cast<tFLW&>(frame);
    FLD& f = const_cast<FLD&>(field);
    for (const FieldWord& w : kFieldWords)
        std::memcpy(header + w.offset, w.where(fr, f), 4);
    // Offline processing measures the dark border again, as the live path does before every pass.
    std::memcpy(header + kDarkLayout, &field.mode.mode.dsp, sizeof(KBMODE_DSP));
}

void restore_field_words(const uint8_t* header, tFLW& frame) {
    for (const FieldWord& w : kFieldWords)
        std::memcpy(w.where(frame, frame.fields[0]), header + w.offset, 4);
    std::memcpy(&frame.fields[0].mode.mode.dsp, header + kDarkLayout, sizeof(KBMODE_DSP));
}

uint64_t fill_header(uint8_t* header, const tCameraValues& camera, const void* frame) {
    put32(header, kSize, kHeaderBytes);
    put32(header, kVersionWord, kVersion);
    put32(header, kFamily, static_cast<uint32_t>(camera.family));
    put32(header, kHorigin, static_cast<uint32_t>(camera.Horigin));
    put32(header, kVorigin, static_cast<uint32_t>(camera.Vorigin));
    std::memcpy(header + kFilter, &camera.filter, sizeof(KVFILTER));
    put32(header, kCeBlack, camera.ceBlack);
    put32(header, kCeWhite, camera.ceWhite);
    if (camera.family == 0) {
        put32(header, kHdummy, static_cast<uint32_t>(camera.Hdummy));
        put32(header, kHblackRight, static_cast<uint32_t>(camera.HblackRight));
        put32(header, kFields, static_cast<uint32_t>(camera.Fields));
        const tFLWKV* f = static_cast<const tFLWKV*>(frame);
        if (!f || !f->data) return 0;
        std::memcpy(header + kGeometry, &f->geometry, sizeof f->geometry);
        std::memcpy(header + kInfo, f->info, sizeof f->info);
        put32(header, kFrameCounter, static_cast<uint32_t>(f->frameWord));
        put32(header, kFrameFlags, f->flags);
        return uint64_t{f->geometry.lineLength} * f->geometry.fieldLines;
    }
    const tFLW* f = static_cast<const tFLW*>(frame);
    const FLD* field = f && f->data ? current_field(*f) : nullptr;
    if (!field) return 0;
    store_field_words(*f, *field, header);
    std::memcpy(header + kDarkStats, f->darkStats, sizeof f->darkStats);
    put32(header, kFrameCounter, static_cast<uint32_t>(f->frameWord));
    put32(header, kFrameFlags, f->flags);
    // The buffer holds the mode's total line count (and two spare lines) at the frame's pitch.
    return uint64_t{non_negative(field->mode.mode.Vtotal)} * f->pitch / 2;
}

int take_snapshot(const tCameraValues& camera, const void* frame, void** snapshot, uint32_t* size) {
    if (!snapshot) {
        *size = snapshot_bytes(camera.maxSamples);
        return KV_SUCCESS;
    }
    uint8_t header[kHeaderBytes] = {};
    const uint64_t samples = fill_header(header, camera, frame);
    const uint64_t bytes = samples * 2 + kHeaderBytes + kSpareBytes;
    uint8_t* block = bytes <= UINT32_MAX ? static_cast<uint8_t*>(bitmap_buffer_alloc(bytes)) : nullptr;
    if (!block) {
        TQ_LOG(5, "kvRetrieveRaw: no memory for a snapshot of %llu bytes\n", static_cast<unsigned long long>(bytes));
        return KV_ERR_NO_MEMORY;
    }
    std::memcpy(block, header, kHeaderBytes);
    if (samples) {
        const void* pixels = camera.family == 0 ? static_cast<const void*>(static_cast<const tFLWKV*>(frame)->data)
                                                : static_cast<const void*>(static_cast<const tFLW*>(frame)->data);
        std::memcpy(block + kHeaderBytes, pixels, samples * 2);
    }
    *snapshot = block;
    *size = static_cast<uint32_t>(bytes);
    return KV_SUCCESS;
}

void set_kv_frame_lines(KvFrameLines lookup) {
    g_kv_frame_lines = lookup;
}

bool kv_frame_lines(const tKvTiming& timing, uint32_t& line_length, uint32_t& lines) {
    const KvFrameLines lookup = g_kv_frame_lines.load();
    return lookup && lookup(timing, line_length, lines);
}

void set_kb_family_modes(KbFamilyModes lookup) {
    g_kb_family_modes = lookup;
}

KbFamilyModes kb_family_modes_lookup() {
    return g_kb_family_modes.load();
}

bool kb_family_modes(int32_t family, KbModeVisit visit, const void* context) {
    const KbFamilyModes lookup = g_kb_family_modes.load();
    return lookup && lookup(family, visit, context);
}

int snapshot_geometry(const uint8_t* h, tSnapshotGeometry& g) {
    const uint32_t version = get32(h, kVersionWord);
    if (version != 0 && (get32(h, kSize) != kHeaderBytes || version != kVersion)) return refuse("version", version);
    if (kb_layout(h)) {
        const uint32_t pitch = get32(h, kPitch), length = get32(h, kLineLength);
        const uint32_t lines = get32(h, kLines);
        const uint32_t bits = get32(h, kPixelFormat) & 15;
        // Offline processing reads every line as split: each half of it whole 16-bit samples.
        if (pitch == 0 || pitch % 4 != 0) return refuse("line pitch", pitch);
        if (!family_pitch(h, pitch)) return refuse("line length", length);
        if (!family_line(h)) return refuse("line length", length);
        FrameLines frame_lines;
        if (!family_lines(h, frame_lines)) return refuse("lines", lines);
        if (bits < 8 || bits > 14) return refuse("bits per sample", bits);
        if (!colour_bin(get32(h, kSwBinX))) return refuse("horizontal binning", get32(h, kSwBinX));
        if (get32(h, kSwBinY) == 0) return refuse("vertical binning", 0);
        KBMODE_DSP dsp;
        std::memcpy(&dsp, h + kDarkLayout, sizeof dsp);
        for (const double v : {dsp.QTH, dsp.black_src, dsp.black_mux})
            if (!(std::fabs(v) <= FLT_MAX)) return refuse("dark-border layout", 0);
        const uint64_t samples = frame_lines.held * pitch / 2;
        if (samples > kMaxPixels) return refuse("samples", samples);
        // The words above agree with each other; the mode says whether a camera of the family takes such a frame. A
        // header that raised its line count with the lines it counts, or its line length with the pitch, describes
        // a frame no mode gives.
        if (!kb_family_modes(static_cast<int32_t>(get32(h, kFamily)), frame_of_mode, h))
            return refuse("frame of no mode of the family's cameras, family", get32(h, kFamily));
        g = {pitch, length, static_cast<uint32_t>(frame_lines.held), static_cast<uint32_t>(frame_lines.read)};
        return KV_SUCCESS;
    }
    const uint32_t width = get32(h, kKvLineLength), lines = get32(h, kKvLines);
    const uint32_t divisor = get32(h, kKvDivisor);
    if (width == 0 || width % 16 != 0) return refuse("line length", width);
    if (lines == 0) return refuse("lines", lines);
    if (divisor == 0 || get32(h, kKvBinX) / divisor == 0) return refuse("bin ratio divisor", divisor);
    const uint64_t samples = uint64_t{width} * lines;
    if (samples > kMaxPixels) return refuse("samples", samples);
    const tKvTiming timing{get32(h, kHorigin), get32(h, kVorigin),     get32(h, kHdummy),       get32(h, kHblackRight),
                           get32(h, kFields),  get32(h, kKvRoiHeight), get32(h, kKvFieldCount), get32(h, kKvBinY)};
    uint32_t camera_length = 0, camera_lines = 0;
    if (!kv_frame_lines(timing, camera_length, camera_lines)) return refuse("kv camera timing", timing.Horigin);
    if (width != camera_length) return refuse("line length", width);
    if (lines != camera_lines) return refuse("lines", lines);
    g = {width * 2, width, lines, lines};
    return KV_SUCCESS;
}

} // namespace raw
