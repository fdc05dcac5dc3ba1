// Writes the seeds of the raw-snapshot fuzz target: snapshots of small kb and kv frames taken by the
// snapshot writer. Usage: tq_raw_seed <folder>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "imaging/frame_fixture.h"
#include "imaging/kv_frame_fixture.h"
#include "imaging/raw_fixture.h"

namespace {

void write(const std::string& path, const tq::test::Snapshot& s) {
    if (!s.block) return;
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(s.block), s.size);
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
        write(dir + "/kb_grey14.raw", tq::test::Snapshot(*cam, f.get()));
    }
    {
        tq::test::HeapCamera cam(kFamilyKV);
        tq::test::TestKvFrame f(64, 16);
        f.randomize(rng, 4095);
        write(dir + "/kv_colour.raw", tq::test::Snapshot(*cam, f.get()));
    }
    return 0;
}
