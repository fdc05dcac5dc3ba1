// Writes the seeds of the raw-snapshot fuzz target: snapshots of small kb frames and of a KV82 frame taken by the
// snapshot writer, each after the target's prefix of three "no lie" entries. Usage: tq_raw_seed <folder>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "imaging/frame_fixture.h"
#include "imaging/kv_frame_fixture.h"
#include "imaging/raw_fixture.h"

namespace {

// `keep`: the bytes of the snapshot written (the target zeroes the samples an input leaves out).
void write(const std::string& path, const tq::test::Snapshot& s, size_t keep = SIZE_MAX) {
    if (!s.block) return;
    const uint32_t no_lie[6] = {0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0};
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(no_lie), sizeof no_lie);
    out.write(static_cast<const char*>(s.block), static_cast<std::streamsize>(keep < s.size ? keep : s.size));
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
        tq::test::HeapCamera cam;
        tq::test::FrameShape s;
        s.lineLength = 64;
        s.lines = 30;
        s.lineTotal = 32;
        tq::test::TestFrame f(s);
        f.randomize(rng, 4095);
        tq::test::kb_family_lines(f.rec());
        write(dir + "/kb_colour.raw", tq::test::Snapshot(*cam, f.get()));
    }
    {
        tq::test::HeapCamera cam;
        cam->filter.format = 3;
        tq::test::FrameShape s;
        s.lineLength = 48;
        s.lines = 12;
        s.lineTotal = 12;
        s.mosaic = KVM_NONE;
        s.rdo = 1;
        s.bits = 14;
        tq::test::TestFrame f(s);
        f.randomize(rng, 16383);
        tq::test::kb_family_lines(f.rec());
        write(dir + "/kb_grey14.raw", tq::test::Snapshot(*cam, f.get()));
    }
    {
        // A kd window of 12 lines: the frame, its field, output and region, and the mode line count all its lines.
        tq::test::HeapCamera cam(kFamilyKD);
        tq::test::FrameShape s;
        s.lineLength = 64;
        s.lines = 12;
        s.lineTotal = 12;
        tq::test::TestFrame f(s);
        f.randomize(rng, 4095);
        tq::test::kb_family_lines(f.rec());
        f.rec().fields[0].mode.mode.dwCy = 32;
        write(dir + "/kd_window.raw", tq::test::Snapshot(*cam, f.get()));
    }
    {
        // A kf frame of 13 lines: 12 output lines, a row below them and the kb timing's 3 spare lines.
        tq::test::HeapCamera cam(kFamilyKF);
        tq::test::FrameShape s;
        s.lineLength = 64;
        s.lines = 13;
        s.lineTotal = 16;
        tq::test::TestFrame f(s);
        f.randomize(rng, 4095);
        tq::test::kb_family_lines(f.rec());
        FLD& field = f.rec().fields[0];
        field.mode.dwOutLines = field.mode.dwRoiHeight = field.mode.mode.dwCy = 12;
        write(dir + "/kf_frame.raw", tq::test::Snapshot(*cam, f.get()));
    }
    {
        // The KV82's smallest frame (64 lines of 2624 samples); its first 4 lines only.
        tq::test::Kv82Frame f(2);
        if (!f.get()) return 1;
        f.frame->randomize(rng, 4095);
        write(dir + "/kv82_region.raw", tq::test::Snapshot(*f.cam, f.get()), KV_RAW_HEADER_SIZE + 4 * 2624 * 2);
    }
    return 0;
}
