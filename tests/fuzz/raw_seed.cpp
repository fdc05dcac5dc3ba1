// Writes the seeds of the raw-snapshot fuzz target: snapshots of small frames of the library's cameras' modes (the
// loader takes no other) and of a KV82 frame taken by the snapshot writer, each after the target's prefix of three
// "no lie" entries. Usage: tq_raw_seed <folder>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "imaging/frame_fixture.h"
#include "imaging/kv_frame_fixture.h"
#include "imaging/raw_fixture.h"

namespace {

// `keep`: the bytes of the snapshot written (the target zeroes the samples an input leaves out). A snapshot the
// loader refuses would seed nothing past the header check: false, and no file.
bool write(const std::string& path, const tq::test::Snapshot& s, size_t keep = SIZE_MAX) {
    // The library's cameras' modes alone, not the test camera's each hand-built frame stands for.
    tq::test::TestModes::named().clear();
    if (!s.block || kvSetRawData(s.block) != KV_SUCCESS) {
        fprintf(stderr, "%s: the loader refuses the snapshot\n", path.c_str());
        return false;
    }
    raw_unload();
    const uint32_t no_lie[6] = {0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0};
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(no_lie), sizeof no_lie);
    out.write(static_cast<const char*>(s.block), static_cast<std::streamsize>(keep < s.size ? keep : s.size));
    return true;
}

// A frame of `out` lines (0: all) of a mode of the library's cameras of `family` (library_mode), its samples random
// below `max`. A window of a few lines keeps the target's work small; the snapshot holds the mode's lines all the same.
struct ModeFrame {
    KBMODE mode{};
    std::unique_ptr<tq::test::TestFrame> frame;
    ModeFrame(int32_t family, uint32_t width, uint32_t height, uint32_t out, tq::test::FrameShape s, std::mt19937& rng,
              uint16_t max) {
        if (!tq::test::library_mode(family, width, height, mode)) return;
        s.lineLength = static_cast<uint32_t>(mode.Htotal);
        s.lineTotal = mode.Vtotal;
        s.lines = tq::test::mode_frame_lines(mode, out);
        frame = std::make_unique<tq::test::TestFrame>(s);
        frame->randomize(rng, max);
        tq::test::mode_frame(frame->rec(), mode, out);
    }
    tFLW* get() { return frame ? frame->get() : nullptr; }
    FLD& field() { return frame->rec().fields[frame->rec().currentField]; }
};

// The bytes of a snapshot's header and its first `lines` lines.
size_t first_lines(const tq::test::Snapshot& s, uint32_t lines) {
    return KV_RAW_HEADER_SIZE + size_t{lines} * s.word(raw::kPitch);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::mt19937 rng(7);
    {
        // The B274's binned 4 x 4 mode (407 x 309, lines of 420 samples), a window of its first 32 lines (39 frame
        // lines: 4 top rows, 3 below), with its dark-border layout.
        tq::test::HeapCamera cam;
        ModeFrame f(kFamilyKB, 407, 309, 32, tq::test::FrameShape{}, rng, 4095);
        if (!f.get()) return 1;
        tq::test::Snapshot snap(*cam, f.get());
        if (!write(dir + "/kb_colour.raw", snap, first_lines(snap, 4))) return 1;
    }
    {
        // The L112's binned 4 x 4 mode (348 x 260, lines of 360 samples), a window of 32 lines, in grey, 14 bits, as a
        // writer that kept no dark-border layout took it: its line length is described by bytes 100 and 132 alone.
        tq::test::HeapCamera cam;
        cam->filter.format = 3;
        tq::test::FrameShape s;
        s.mosaic = KVM_NONE;
        s.bits = 14;
        ModeFrame f(kFamilyKB, 348, 260, 32, s, rng, 16383);
        if (!f.get()) return 1;
        f.field().mode.mode.dsp = KBMODE_DSP{};
        tq::test::Snapshot snap(*cam, f.get());
        if (!write(dir + "/kb_grey14.raw", snap, first_lines(snap, 4))) return 1;
    }
    {
        // A KDNO window of 64 x 12 in its 640 x 512 mode: the frame, its field, output and region, and the mode line
        // count all the window's lines, its line the window's columns.
        tq::test::HeapCamera cam(kFamilyKD);
        KBMODE mode{};
        if (!tq::test::library_mode(kFamilyKD, 640, 512, mode)) return 1;
        tq::test::FrameShape s;
        s.lineLength = 64;
        s.lines = 12;
        s.lineTotal = 12;
        tq::test::TestFrame f(s);
        f.randomize(rng, 4095);
        FLD& field = f.rec().fields[0];
        field.mode.mode = mode;
        field.mode.mode.Htotal = 64;
        field.mode.mode.Vtotal = 12;
        field.mode.dwRoiWidth = field.mode.dwOutWidth = 64;
        field.mode.dwRoiHeight = field.mode.dwOutLines = field.mode.dwTotalLines = field.mode.dwFieldLines = 12;
        if (!write(dir + "/kd_window.raw", tq::test::Snapshot(*cam, f.get()))) return 1;
    }
    {
        // The KF9P's smallest mode, skipping 7 x 7 (372 x 276 in 280 lines), a window of 8 lines: 9 frame lines (a
        // line below the image) and 3 spare.
        tq::test::HeapCamera cam(kFamilyKF);
        ModeFrame f(kFamilyKF, 372, 276, 8, tq::test::FrameShape{}, rng, 4095);
        if (!f.get()) return 1;
        tq::test::Snapshot snap(*cam, f.get());
        if (!write(dir + "/kf_frame.raw", snap, first_lines(snap, 4))) return 1;
    }
    {
        // The virtual KH04's binned mode (376 x 240), a window of 32 lines read out raw: its lines unpadded (752
        // bytes), which its record marks.
        tq::test::HeapCamera cam(kFamilyKH);
        tq::test::FrameShape s;
        s.mosaic = KVM_NONE;
        ModeFrame f(kFamilyKH, 376, 240, 32, s, rng, 4095);
        if (!f.get()) return 1;
        tq::test::Snapshot snap(*cam, f.get());
        snap.put(raw::kPitch, 752);
        snap.put(raw::kPixelFormat, snap.word(raw::kPixelFormat) | kUnpaddedLines);
        if (!write(dir + "/kh_raw.raw", snap, first_lines(snap, 4))) return 1;
    }
    {
        // The KV82's smallest frame (64 lines of 2624 samples); its first 4 lines only.
        tq::test::Kv82Frame f(2);
        if (!f.get()) return 1;
        f.frame->randomize(rng, 4095);
        if (!write(dir + "/kv82_region.raw", tq::test::Snapshot(*f.cam, f.get()), KV_RAW_HEADER_SIZE + 4 * 2624 * 2))
            return 1;
    }
    return 0;
}
