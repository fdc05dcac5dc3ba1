// Raw-data snapshots: the header of both layouts byte by byte, the size bound, the loader's checks (malformed
// headers, the mode line count each family's frames hold, the modes of the library's cameras a kb-layout frame must be
// of, one lying word of a kv snapshot, random mutations), and offline processing compared with the live path, in this
// process and in a second one without a camera.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cmos/kf_process.h"
#include "core/context.h"
#include "frame_fixture.h"
#include "imaging/bitmap_output.h"
#include "imaging/imaging_alloc.h"
#include "imaging/process_frame.h"
#include "imaging/processed_frame.h"
#include "imaging/shading_planes.h"
#include "kv_frame_fixture.h"
#include "raw_fixture.h"
#include "support/spawn.h"
#include "tqcam/kv.h"

namespace {

using tq::test::FrameShape;
using tq::test::HeapCamera;
using tq::test::Snapshot;
using tq::test::TestFrame;
using tq::test::TestKvFrame;
using tq::test::Unloaded;

void put(std::vector<uint8_t>& h, size_t at, uint32_t v) {
    raw::put32(h.data(), at, v);
}

FrameShape colour_shape(uint32_t length = 64, uint32_t lines = 30, int32_t total = 32) {
    FrameShape s;
    s.lineLength = length;
    s.lines = lines;
    s.lineTotal = total;
    s.bits = 12;
    s.mosaic = KVM_RGGB;
    return s;
}

// Processing settings that all differ from the defaults, as the snapshot must carry them.
void distinct_processing(_CAMERA& c) {
    c.ceBlack = 12;
    c.ceWhite = 3900;
    c.filter.format = 0;
    c.filter.red_gain = 1.25;
    c.filter.blue_gain = 1.5;
    c.filter.sharpness = 0.5;
    c.filter.gamma_y = 0.8;
    c.filter.bits = 8;
}

// A camera whose settings all differ from the defaults.
void distinct_settings(_CAMERA& c) {
    c.Horigin = 0x111;
    c.Vorigin = 0x222;
    c.Hdummy = 0x333;
    c.HblackRight = 0x444;
    c.Fields = 2;
    distinct_processing(c);
}

// ---- The header, byte by byte ------------------------------------------------------------------------------

TEST(SnapshotFormat, KbLayoutHeaderHoldsEveryWordAtItsOffset) {
    Unloaded guard;
    HeapCamera cam;
    distinct_settings(*cam);
    FrameShape s = colour_shape();
    s.field = 1; // the words come from the current field record
    TestFrame f(s);
    std::mt19937 rng(3);
    f.randomize(rng, 4095);
    tFLW& r = f.rec();
    r.frameWord = 0x5151;
    r.flags = 0x8C;
    for (int i = 0; i < 100; ++i)
        r.darkStats[i] = 1000.0 + i;
    FLD& d = r.fields[1];
    d.dwPixelFormat = 0x30C; // 12 bits and two flag bits: copied whole
    tXMODE& m = d.mode;
    m.dwRoiX = 11, m.dwRoiWidth = 21, m.dwRoiY = 31, m.dwRoiHeight = 17, m.dwBitDepth = 10;
    // The line total is the kb family's for these lines: 30 lines and the mode's 2 lines outside its output. The
    // field holds them from the top black and gap rows on (29 lines: the mode's 13 rows above its output are 1 row,
    // 8 black and 4 gap rows), and the line the mode's 40 columns after its 16-column left border and the right black
    // columns 60 and 61. The region lies in the frame: 21 columns from 11 past the border, 17 lines from the origin.
    m.dwOutX = 51, m.dwOutWidth = 40, m.dwOutY = 71, m.dwOutLines = 109, m.dwEffBitDepth = 12;
    m.dwFieldLines = 29;
    m.mode.dwCx = 40, m.mode.dwCy = 111, m.mode.dwFields = 1, m.mode.dwBinX = 2, m.mode.dwBinY = 3;
    m.mode.dwRDO = 0x21, m.mode.minCy = 121, m.mode.swBinX = 1, m.mode.swBinY = 1;
    m.mode.Vskip = 131, m.mode.VblackT = 8, m.mode.VgapT = 4, m.mode.Horigin = 16, m.mode.Vorigin = 13;
    m.mode.dsp = KBMODE_DSP{-1, 0, 2, 4, 60, 2, 0, 0, 3, 9, 20, 40, 500.0, 0.75, 0.25};

    Snapshot snap(*cam, f.get());
    ASSERT_NE(snap.block, nullptr);
    const size_t pixel_bytes = 32 * 128; // the mode's line total at the frame's pitch
    EXPECT_EQ(snap.size, pixel_bytes + 1476);

    std::vector<uint8_t> want(1472, 0);
    const std::pair<size_t, uint32_t> words[] = {
        {0, 1472}, {4, 1},     {8, 1},       {12, 0x30C},  {16, 11},       {20, 21},     {24, 31},   {28, 17},
        {32, 10},  {36, 51},   {40, 40},     {44, 71},     {48, 109},      {52, 12},     {56, 30},   {60, 29},
        {64, 40},  {68, 111},  {72, 1},      {76, 2},      {80, 3},        {84, 0x21},   {88, 121},  {92, 1},
        {96, 1},   {100, 64},  {104, 32},    {108, 131},   {112, 8},       {116, 4},     {120, 16},  {124, 13},
        {128, 1},  {132, 128}, {936, 0x111}, {940, 0x222}, {1256, 0x5151}, {1260, 0x8C}, {1456, 12}, {1460, 3900},
    };
    for (const auto& [at, v] : words)
        put(want, at, v);
    std::memcpy(want.data() + 136, r.darkStats, 800);
    std::memcpy(want.data() + 960, &m.mode.dsp, 72); // the mode's dark-border layout, for offline passes
    std::memcpy(want.data() + 1264, &cam->filter, 192);
    for (size_t at = 0; at < 1472; at += 4)
        EXPECT_EQ(snap.word(at), raw::get32(want.data(), at)) << "offset " << at;
    EXPECT_EQ(std::memcmp(snap.bytes() + 1472, r.data, pixel_bytes), 0);
    EXPECT_EQ(snap.word(1472 + pixel_bytes), 0u) << "four spare bytes";

    // Loading puts every word back at its place in field record 0, the family's own words unchanged.
    ASSERT_EQ(kvSetRawData(snap.block), 0);
    const tFLW& back = *raw_frame();
    const tXMODE& b = back.fields[0].mode;
    EXPECT_EQ(back.currentField, 0);
    EXPECT_EQ(back.pitch, 128u);
    EXPECT_EQ(back.frameWord, 0x5151);
    EXPECT_EQ(back.flags, 0x8Cu);
    EXPECT_EQ(back.fields[0].flags, 0x8Cu);
    EXPECT_EQ(back.fields[0].dwPixelFormat, 0x30Cu);
    EXPECT_EQ(std::memcmp(back.darkStats, r.darkStats, 800), 0);
    const uint32_t restored[] = {b.dwRoiX,       b.dwRoiWidth,   b.dwRoiY,     b.dwRoiHeight, b.dwBitDepth,
                                 b.dwOutX,       b.dwOutWidth,   b.dwOutY,     b.dwOutLines,  b.dwEffBitDepth,
                                 b.dwTotalLines, b.dwFieldLines, b.mode.dwCx,  b.mode.dwCy,   b.mode.dwFields,
                                 b.mode.dwBinX,  b.mode.dwBinY,  b.mode.dwRDO, b.mode.minCy,  b.mode.swBinX,
                                 b.mode.swBinY,  b.mode.kvMosaic};
    const uint32_t original[] = {m.dwRoiX,       m.dwRoiWidth,   m.dwRoiY,     m.dwRoiHeight, m.dwBitDepth,
                                 m.dwOutX,       m.dwOutWidth,   m.dwOutY,     m.dwOutLines,  m.dwEffBitDepth,
                                 m.dwTotalLines, m.dwFieldLines, m.mode.dwCx,  m.mode.dwCy,   m.mode.dwFields,
                                 m.mode.dwBinX,  m.mode.dwBinY,  m.mode.dwRDO, m.mode.minCy,  m.mode.swBinX,
                                 m.mode.swBinY,  m.mode.kvMosaic};
    EXPECT_EQ(std::memcmp(restored, original, sizeof restored), 0);
    const int32_t restored_signed[] = {b.mode.Htotal, b.mode.Vtotal,  b.mode.Vskip,  b.mode.VblackT,
                                       b.mode.VgapT,  b.mode.Horigin, b.mode.Vorigin};
    const int32_t original_signed[] = {m.mode.Htotal, m.mode.Vtotal,  m.mode.Vskip,  m.mode.VblackT,
                                       m.mode.VgapT,  m.mode.Horigin, m.mode.Vorigin};
    EXPECT_EQ(std::memcmp(restored_signed, original_signed, sizeof restored_signed), 0);
    EXPECT_EQ(std::memcmp(&b.mode.dsp, &m.mode.dsp, sizeof m.mode.dsp), 0);
}

TEST(SnapshotFormat, KvLayoutHeaderHoldsGeometryInformationAndTiming) {
    HeapCamera cam(kFamilyKV);
    distinct_settings(*cam);
    TestKvFrame f(64, 16);
    std::mt19937 rng(4);
    f.randomize(rng, 4095);
    f.rec().frameWord = 0x7171;
    f.rec().flags = 0x42;
    f.rec().geometry.roiX = 5;
    f.rec().geometry.mode = 3;

    Snapshot snap(*cam, f.get());
    ASSERT_NE(snap.block, nullptr);
    EXPECT_EQ(snap.size, 64u * 16 * 2 + 1476);
    std::vector<uint8_t> want(1472, 0);
    const std::pair<size_t, uint32_t> words[] = {
        {0, 1472},    {4, 1},   {8, 0},         {936, 0x111}, {940, 0x222}, {944, 0x333},
        {948, 0x444}, {952, 2}, {1256, 0x7171}, {1260, 0x42}, {1456, 12},   {1460, 3900},
    };
    for (const auto& [at, v] : words)
        put(want, at, v);
    std::memcpy(want.data() + 960, &f.rec().geometry, 128);
    std::memcpy(want.data() + 1088, f.rec().info, 160);
    std::memcpy(want.data() + 1264, &cam->filter, 192);
    for (size_t at = 0; at < 1472; at += 4)
        EXPECT_EQ(snap.word(at), raw::get32(want.data(), at)) << "offset " << at;
    EXPECT_EQ(std::memcmp(snap.bytes() + 1472, f.rec().data, f.bytes()), 0);
}

TEST(SnapshotFormat, WithoutAFrameTheSnapshotIsAHeaderThatDoesNotLoad) {
    Unloaded guard;
    HeapCamera cam;
    Snapshot snap(*cam, nullptr);
    ASSERT_NE(snap.block, nullptr);
    EXPECT_EQ(snap.size, 1476u);
    EXPECT_EQ(snap.word(0), 1472u);
    EXPECT_EQ(kvSetRawData(snap.block), 38) << "no frame: nothing to process";
    EXPECT_FALSE(raw_loaded());
}

TEST(SnapshotFormat, SizeBoundWithoutASnapshotPointer) {
    HeapCamera cam;
    _CAMERA& c = *cam;
    c.ModeCnt = 3;
    c.modes[0].Htotal = 1000, c.modes[0].Vtotal = 500;
    c.modes[1].Htotal = 700, c.modes[1].Vtotal = 800; // the tallest mode: lines of 1408 bytes
    c.modes[2].Htotal = 2000, c.modes[2].Vtotal = 10;
    uint32_t size = 0;
    ASSERT_EQ(raw::take_snapshot(snapshot_values(c), nullptr, nullptr, &size), 0);
    EXPECT_EQ(size, 800u * 1408 + 1476);
    c.Htotal = 1000, c.Fields = 2, c.Vfield = 600; // the field buffers hold more
    ASSERT_EQ(raw::take_snapshot(snapshot_values(c), nullptr, nullptr, &size), 0);
    EXPECT_EQ(size, 1000u * 2 * 600 * 2 + 1476);

    HeapCamera kv(kFamilyKV);
    kv->Htotal = 800, kv->Fields = 2, kv->Vtotal = 300;
    ASSERT_EQ(raw::take_snapshot(snapshot_values(*kv), nullptr, nullptr, &size), 0);
    EXPECT_EQ(size, 800u * 2 * 300 * 2 + 1476);
}

// kvRetrieveRaw on an opened camera: the current frame under the context lock.
class RetrieveRaw : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(kvInitialize("B274", 0x800080, &h_), 0);
        dev_ = static_cast<_DEVICE*>(h_);
        dev_->camera->iModelFamily = kFamilyKB;
    }
    void TearDown() override {
        camera_local(dev_)->current_frame = nullptr;
        EXPECT_EQ(kvUninitialize(h_), 0);
    }
    void* h_ = nullptr;
    _DEVICE* dev_ = nullptr;
};

TEST_F(RetrieveRaw, SnapshotOfTheCurrentFrameAndTheBound) {
    TestFrame f(colour_shape());
    std::mt19937 rng(8);
    f.randomize(rng, 4095);
    uint32_t size = 0;
    void* snapshot = nullptr;
    EXPECT_EQ(kvRetrieveRaw(h_, &snapshot, nullptr), 11);
    EXPECT_EQ(kvRetrieveRaw(KV_NO_DEVICE, &snapshot, &size), 20);
    ASSERT_EQ(kvRetrieveRaw(h_, &snapshot, &size), 0);
    EXPECT_EQ(size, 1476u) << "no frame yet";
    EXPECT_EQ(kvReleaseRaw(snapshot), 0);

    camera_local(dev_)->current_frame = f.get();
    ASSERT_EQ(kvRetrieveRaw(h_, &snapshot, &size), 0);
    Snapshot direct(*dev_->camera, f.get());
    ASSERT_EQ(size, direct.size);
    EXPECT_EQ(std::memcmp(snapshot, direct.block, size), 0);
    EXPECT_EQ(kvReleaseRaw(snapshot), 0);
    EXPECT_EQ(kvReleaseRaw(nullptr), 36);

    dev_->camera->ModeCnt = 1;
    dev_->camera->modes[0].Htotal = 64;
    dev_->camera->modes[0].Vtotal = 40;
    ASSERT_EQ(kvRetrieveRaw(h_, nullptr, &size), 0);
    EXPECT_EQ(size, 40u * 128 + 1476) << "the upper bound, not this frame's size";

    imaging_fail_next_allocations(1);
    snapshot = nullptr;
    EXPECT_EQ(kvRetrieveRaw(h_, &snapshot, &size), 15);
    EXPECT_EQ(snapshot, nullptr);
}

// ---- Loading -------------------------------------------------------------------------------------------------

// A valid kb snapshot of a 64 x 30 colour frame (32 lines held).
struct KbSnapshot {
    HeapCamera cam;
    TestFrame frame{colour_shape()};
    Snapshot snap;
    KbSnapshot() {
        std::mt19937 rng(12);
        frame.randomize(rng, 4095);
        // The mode's 2 lines past the frame's 30 hold no readout.
        frame.fill([&](uint32_t c, uint32_t y) { return y < 30 ? frame.at(c, y) : uint16_t{0}; });
        frame.rec().darkStats[0] = 64.0;
        cam->filter.format = 1;
        tq::test::kb_family_lines(frame.rec());
        snap = Snapshot(*cam, frame.get());
    }
};

TEST(Loading, VersionRuleNullAndReplacement) {
    Unloaded guard;
    EXPECT_EQ(kvSetRawData(nullptr), 36);
    EXPECT_EQ(kvSetSrcData(), 12);
    KbSnapshot a;
    a.snap.put(raw::kVersionWord, 2);
    EXPECT_EQ(kvSetRawData(a.snap.block), 38);
    EXPECT_FALSE(raw_loaded());
    a.snap.put(raw::kVersionWord, 1);
    a.snap.put(raw::kSize, 1400);
    EXPECT_EQ(kvSetRawData(a.snap.block), 38) << "version 1 needs the size 1472";
    a.snap.put(raw::kVersionWord, 0);
    a.snap.put(raw::kSize, 0);
    EXPECT_EQ(kvSetRawData(a.snap.block), 0) << "version 0 is loaded whatever the size word says";
    EXPECT_TRUE(raw_loaded());

    KbSnapshot b;
    b.frame.rec().frameWord = 999;
    Snapshot second(*b.cam, b.frame.get());
    EXPECT_EQ(kbSetRawData(second.block), 0);
    KVGETFRAMEEX d{};
    ASSERT_EQ(kvRetrieveRawFrameEx(&d), 0);
    EXPECT_EQ(d.dwFrame, 1234u) << "kbSetRawData leaves the loaded snapshot";
    ASSERT_EQ(kvSetRawData(second.block), 0) << "replaces the loaded snapshot (its copies are freed)";
    ASSERT_EQ(kvRetrieveRawFrameEx(&d), 0);
    EXPECT_EQ(d.dwFrame, 999u);

    imaging_fail_next_allocations(2);
    EXPECT_EQ(kvSetRawData(second.block), 15);
    EXPECT_FALSE(raw_loaded());
    imaging_fail_next_allocations(0);
}

TEST(Loading, TheLoaderCopiesWhatItNeeds) {
    Unloaded guard;
    KbSnapshot s;
    std::vector<uint8_t> copy = s.snap.copy();
    ASSERT_EQ(kvSetRawData(copy.data()), 0);
    std::fill(copy.begin(), copy.end(), 0xEE); // the caller may reuse or free its block
    KVGETFRAMEEX d{};
    ASSERT_EQ(kvRetrieveRawFrameEx(&d), 0);
    EXPECT_EQ(d.dwPitch, 64u);
    EXPECT_EQ(d.dwLines, 30u);
    EXPECT_EQ(d.dwMosaic, 1u);
    EXPECT_EQ(d.dwMosaic2, 1u);
    EXPECT_EQ(std::memcmp(d.pData, s.frame.get()->data, 32 * 128), 0);
    const uint8_t* line0 = reinterpret_cast<const uint8_t*>(d.pData);
    for (int i = 1; i <= 64; ++i)
        EXPECT_EQ(line0[-i], 0) << "64 zeroed bytes before line 0";
    for (size_t i = 0; i < 2 * 128 + 64; ++i)
        EXPECT_EQ(line0[32 * 128 + i], 0) << "two spare lines and 64 bytes after the frame";
}

TEST(Loading, FilterAndCESettingsOfTheLoadedSnapshot) {
    Unloaded guard;
    KVFILTER f{};
    EXPECT_EQ(kvSetupFilterRaw(&f), 20);
    EXPECT_EQ(kvGetFilterRaw(&f), 20);
    EXPECT_EQ(kvSetupCERaw(1, 2), 20);
    KbSnapshot s;
    ASSERT_EQ(kvSetRawData(s.snap.block), 0);
    EXPECT_EQ(kvGetFilterRaw(nullptr), 11);
    EXPECT_EQ(kvSetupFilterRaw(nullptr), 11);
    ASSERT_EQ(kvGetFilterRaw(&f), 0);
    EXPECT_EQ(std::memcmp(&f, &s.cam->filter, sizeof f), 0);
    f.sharpness = 3.0;
    ASSERT_EQ(kvSetupFilterRaw(&f), 0);
    KVFILTER back{};
    ASSERT_EQ(kvGetFilterRaw(&back), 0);
    EXPECT_EQ(back.sharpness, 3.0);
    ASSERT_EQ(kvSetupCERaw(20000, 5), 0) << "stored as given";
    EXPECT_EQ(raw::get32(raw_header(), raw::kCeBlack), 20000u);
    EXPECT_EQ(raw::get32(raw_header(), raw::kCeWhite), 5u);
}

// Headers the loader must refuse, built on a valid kb or kv snapshot. The block holds the header and 4 bytes only;
// each is loaded from it and from one with room after it, where only the header check can refuse it (SnapshotBlocks).
struct Malformed {
    const char* what;
    bool kv;
    std::vector<std::pair<size_t, uint32_t>> words;
};

const Malformed kMalformed[] = {
    {"pitch not a multiple of 32", false, {{raw::kPitch, 144}}},
    {"pitch 0", false, {{raw::kPitch, 0}}},
    {"pitch not the line length's", false, {{raw::kLineLength, 65}}},
    {"unpadded lines of a family that pads them",
     false,
     {{raw::kPitch, 96}, {raw::kRDO, 0x10}, {raw::kLineLength, 48}}},
    {"negative line length", false, {{raw::kLineLength, 0x80000000u}}},
    {"more lines than the mode holds", false, {{raw::kLines, 33}}},
    {"no lines", false, {{raw::kLines, 0}}},
    {"7 bits", false, {{raw::kPixelFormat, 7}}},
    {"15 bits", false, {{raw::kPixelFormat, 15}}},
    {"horizontal binning 0", false, {{raw::kSwBinX, 0}}},
    {"horizontal binning 5", false, {{raw::kSwBinX, 5}}},
    {"horizontal binning 8", false, {{raw::kSwBinX, 8}}},
    {"vertical binning 0", false, {{raw::kSwBinY, 0}}},
    {"sample count past 32 bits", false, {{raw::kLineTotal, 0x10000}, {raw::kPitch, 0x20000}}},
    // The base frame: 30 lines of 64 samples, a mode 32 lines high with 30 output lines, 32 lines in all.
    {"sample count above the cap",
     false,
     {{raw::kLineTotal, (1u << 18) + 1}, {raw::kCy, (1u << 18) + 1}, {raw::kOutLines, 30}}},
    {"mode line count one more", false, {{raw::kLineTotal, 33}}},
    {"mode line count past the mode's lines outside the output",
     false,
     {{raw::kCy, 100}, {raw::kOutLines, 90}, {raw::kLineTotal, 30 + 10 + 4}}},
    {"a consistent frame larger than any camera's",
     false,
     {{raw::kLineTotal, 4098},
      {raw::kLines, 4096},
      {raw::kOutLines, 4096},
      {raw::kCy, 4098},
      {raw::kPitch, 8320},
      {raw::kLineLength, 4112}}},
    {"kv: line length 0", true, {{raw::kKvLineLength, 0}}},
    {"kv: line length 24", true, {{raw::kKvLineLength, 24}}},
    {"kv: line length not the camera's", true, {{raw::kKvLineLength, 2624 + 64}}},
    {"kv: no lines", true, {{raw::kKvLines, 0}}},
    {"kv: lines not the camera's for the region", true, {{raw::kKvLines, 66}}},
    {"kv: timing of no kv camera", true, {{raw::kHdummy, 9}}},
    {"kv: divisor 0", true, {{raw::kKvDivisor, 0}}},
    {"kv: bin ratio 0", true, {{raw::kKvBinX, 1}, {raw::kKvDivisor, 2}}},
    {"kv: sample count past 32 bits", true, {{raw::kKvLineLength, 0x10000}, {raw::kKvLines, 0x10000}}},
    {"kv: sample count above the cap", true, {{raw::kKvLineLength, 1u << 14}, {raw::kKvLines, (1u << 14) + 1}}},
    {"version 3", false, {{raw::kVersionWord, 3}}},
    // High words of the layout's doubles: not a number, infinite, 2^128 (beyond single precision).
    {"dark-border threshold not a number", false, {{raw::kDarkLayout + offsetof(KBMODE_DSP, QTH) + 4, 0x7FF80000}}},
    {"dark-border weight infinite", false, {{raw::kDarkLayout + offsetof(KBMODE_DSP, black_src) + 4, 0xFFF00000}}},
    {"dark-border weight too large", false, {{raw::kDarkLayout + offsetof(KBMODE_DSP, black_mux) + 4, 0x47F00000}}},
};

TEST(Loading, MalformedHeadersAnswer38AndLoadNothing) {
    Unloaded guard;
    KbSnapshot kb;
    tq::test::Kv82Frame kv_frame(2);
    ASSERT_NE(kv_frame.get(), nullptr);
    Snapshot kv(*kv_frame.cam, kv_frame.get());
    ASSERT_EQ(kv.word(raw::kKvLineLength), 2624u);
    ASSERT_EQ(kv.word(raw::kKvLines), 64u);
    for (const auto& c : kMalformed) {
        SCOPED_TRACE(c.what);
        tq::test::SnapshotBlocks blocks((c.kv ? kv : kb.snap).block, 1476);
        ASSERT_TRUE(blocks.ok());
        for (const auto& [at, v] : c.words)
            blocks.put(at, v);
        // A valid snapshot loaded first: a refused one still unloads it.
        ASSERT_EQ(kvSetRawData(kb.snap.block), 0);
        const tq::test::LoadOutcome r = blocks.load();
        EXPECT_EQ(r.rc, 38);
        EXPECT_EQ(r.fault, "");
    }
    ASSERT_EQ(kvSetRawData(kv.block), 0) << "the kv base snapshot itself is valid";
}

// The mode line count sizes the frame image and the lines a snapshot carries; the call carries no length. It must be
// the count the family's frames hold for the frame's lines, the mode's height and its output lines; each header is
// loaded from a block that ends at an inaccessible page and from one with room after it. A KF9P count raised to 0x10000
// made the loader read hundreds of megabytes past the block; a KDNO count raised by one, one line.
TEST(Loading, TheModeLineCountIsTheOneTheFamilysFramesHold) {
    Unloaded guard;
    struct Case {
        const char* what;
        uint32_t family, rdo;
        uint32_t lines, height, out; // the frame's lines, the mode's height, its output lines
        uint32_t total;              // the mode line count
        int expected;
    };
    const Case cases[] = {
        {"KF9P whole frame: three spare lines", 2, 0, 1945, 1944, 1944, 1948, 0},
        {"KF9P count raised", 2, 0, 1945, 1944, 1944, 0x10000, 38},
        {"KF9P count one more", 2, 0, 1945, 1944, 1944, 1949, 38},
        {"KF9P count one less", 2, 0, 1945, 1944, 1944, 1947, 38},
        {"KF9P window of 240 lines: the mode's lines outside it count", 2, 0, 241, 1944, 240, 1948, 0},
        {"KF9P window, count one more", 2, 0, 241, 1944, 240, 1949, 38},
        {"output lines beyond the mode", 2, 0, 241, 1944, 5000, 1948, 38},
        {"kf mode without borders: its height", 2, 0x10, 1944, 1944, 1944, 1944, 0},
        {"kf mode without borders, count one more", 2, 0x10, 1944, 1944, 1944, 1945, 38},
        {"kh: three spare lines", 3, 0, 973, 972, 972, 976, 0},
        {"kh: none", 3, 0, 973, 972, 972, 973, 38},
        {"kb timing: three spare lines", 1, 0, 1250, 1236, 1236, 1253, 0},
        {"nb timing: none", 1, 0, 2518, 2504, 2504, 2518, 0},
        {"kb family: two spare lines", 1, 0, 1250, 1236, 1236, 1252, 38},
        {"kd window: its output lines", 5, 0, 512, 1024, 512, 512, 0},
        {"kd count one more", 5, 0, 512, 1024, 512, 513, 38},
        {"kd count of the mode", 5, 0, 512, 1024, 512, 1024, 38},
        {"kd output lines and count one more than the frame's", 5, 0, 512, 1024, 513, 513, 38},
        // Snapshots taken before kd records counted the lines they hold: the mode's line total, the kb timing's.
        {"older kd whole frame: three spare lines", 5, 0, 1024, 1024, 1024, 1027, 0},
        {"older kd window: the mode's lines and three", 5, 0, 512, 1024, 512, 1027, 0},
        {"kd window: its output lines and three", 5, 0, 512, 1024, 512, 515, 38},
        {"kg: rows of its timing past the lines", 6, 0, 1212, 1200, 1212, 1214, 0},
        {"kg: more than the border rows", 6, 0, 1212, 1200, 1212, 1212 + 65, 38},
    };
    // The KF9P's line counts on lines of 64 samples.
    HeapCamera cam;
    TestFrame frame(colour_shape(64, 1945, 1948));
    tq::test::kb_family_lines(frame.rec());
    Snapshot snap(*cam, frame.get());
    ASSERT_NE(snap.block, nullptr);
    ASSERT_EQ(snap.word(raw::kPitch), 128u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> header(snap.bytes(), snap.bytes() + 1472);
        raw::put32(header.data(), raw::kFamily, c.family);
        raw::put32(header.data(), raw::kRDO, c.rdo);
        raw::put32(header.data(), raw::kLines, c.lines);
        raw::put32(header.data(), raw::kFieldLines, c.lines); // the sensor layer counts the lines twice
        raw::put32(header.data(), raw::kCy, c.height);
        raw::put32(header.data(), raw::kOutLines, c.out);
        raw::put32(header.data(), raw::kOutWidth, 64); // the sensor layer's frames are its output's width
        raw::put32(header.data(), raw::kRoiHeight, c.out);
        raw::put32(header.data(), raw::kLineTotal, c.total);
        // A snapshot of that count, or (refused) its header alone, of a camera whose mode this is.
        tq::test::known_mode(header.data());
        tq::test::SnapshotBlocks blocks(header.data(), header.size(), 1476 + (c.expected == 0 ? c.total * 128 : 0));
        ASSERT_TRUE(blocks.ok());
        const tq::test::LoadOutcome r = blocks.load();
        EXPECT_EQ(r.rc, c.expected);
        EXPECT_EQ(r.fault, "");
    }
    // A kd frame whose two line counts differ.
    std::vector<uint8_t> header(snap.bytes(), snap.bytes() + 1476);
    raw::put32(header.data(), raw::kFamily, 5);
    raw::put32(header.data(), raw::kLines, 512);
    raw::put32(header.data(), raw::kFieldLines, 513);
    raw::put32(header.data(), raw::kOutLines, 512);
    raw::put32(header.data(), raw::kRoiHeight, 512);
    raw::put32(header.data(), raw::kLineTotal, 512);
    EXPECT_EQ(tq::test::SnapshotBlocks(header.data(), header.size()).load().rc, 38);

    // An older kd window's snapshot carries the mode's 1027 lines, what its writer read past the window's 512: only
    // those 512 are copied, the frame image's other lines stay zero.
    raw::put32(header.data(), raw::kFieldLines, 512);
    raw::put32(header.data(), raw::kCy, 1024);
    raw::put32(header.data(), raw::kLineTotal, 1027);
    tq::test::known_mode(header.data());
    tq::test::PageEndBlock older(1476 + 1027 * 128);
    ASSERT_NE(older.data(), nullptr);
    std::memcpy(older.data(), header.data(), 1472);
    for (size_t i = 1472; i < older.size(); ++i)
        older.data()[i] = static_cast<uint8_t>(i % 251 + 1);
    ASSERT_EQ(kvSetRawData(older.data()), 0);
    const tFLW& loaded = *raw_frame();
    const auto* pixels = reinterpret_cast<const uint8_t*>(loaded.data);
    EXPECT_EQ(std::memcmp(pixels, older.data() + 1472, 512 * 128), 0) << "the window's lines";
    EXPECT_EQ(std::count(pixels + 512 * 128, pixels + 1027 * 128, 0), 515 * 128) << "the lines past them";
}

// The pitch a kb-layout header carries is the one its family's frames have for its line length: a merged frame's
// lines padded to 128 bytes; a kh or kd raw readout's lines as the camera sent them, which its record marks (so
// that a pitch raised to the padded one is refused) and which an alternate mode's readout always is. Snapshots of
// raw readouts taken before the mark have the unpadded pitch. A 376-sample line is the KH04's binned mode's, a
// 312-sample line a kd window's. Each header is loaded from a block that ends at an inaccessible page and from one
// with room after it.
TEST(Loading, ThePitchIsTheOneTheFamilysFramesHold) {
    Unloaded guard;
    constexpr uint32_t kMark = kUnpaddedLines;
    struct Case {
        const char* what;
        uint32_t family, rdo, mark, length, pitch;
        int expected;
    };
    const Case cases[] = {
        {"kd merged frame: padded", 5, 0, 0, 312, 640, 0},
        {"kd raw readout: the line's samples", 5, 0, kMark, 312, 624, 0},
        {"kd raw readout taken before the mark", 5, 0, 0, 312, 624, 0},
        {"kd raw readout with the padded pitch", 5, 0, kMark, 312, 640, 38},
        {"kd alternate readout: the line's samples", 5, 0x10, 0, 312, 624, 0},
        {"kd alternate readout with the padded pitch", 5, 0x10, 0, 312, 640, 38},
        {"kd 8-bit raw readout: a byte a sample", 5, 0x08, kMark, 312, 312, 0},
        {"kd 8-bit raw readout with two bytes a sample", 5, 0x08, kMark, 312, 624, 38},
        {"kd 8-bit merged frame: two bytes a sample, padded", 5, 0x08, 0, 312, 640, 0},
        // Its description, read as 16-bit words, takes twice the bytes: they lie in the copy all the same.
        {"kd 8-bit raw readout before the mark, or a merged frame's pitch halved", 5, 0x08, 0, 312, 312, 0},
        {"kd raw readout of an odd sample count: no whole halves", 5, 0, kMark, 313, 626, 38},
        {"kh raw readout of 376 samples", 3, 0, kMark, 376, 752, 0},
        {"kh merged frame of 376 samples", 3, 0, 0, 376, 768, 0},
        {"kh raw readout with the padded pitch", 3, 0, kMark, 376, 768, 38},
        {"kh line of 376 samples, no pitch of its", 3, 0, 0, 376, 784, 38},
        {"kf frames are padded, marked or not", 2, 0, kMark, 376, 752, 38},
    };
    HeapCamera cam;
    TestFrame frame(colour_shape(64, 16, 19));
    Snapshot snap(*cam, frame.get());
    ASSERT_NE(snap.block, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> header(snap.bytes(), snap.bytes() + 1472);
        // 16 lines: a kd frame's are its window's, a kh frame's its mode's and three spare lines.
        const uint32_t total = c.family == 5 ? 16 : 19;
        put(header, raw::kFamily, c.family);
        put(header, raw::kRDO, c.rdo);
        put(header, raw::kPixelFormat, 12 | c.mark);
        put(header, raw::kLines, 16);
        put(header, raw::kFieldLines, 16);
        put(header, raw::kCy, 16);
        put(header, raw::kOutLines, 16);
        put(header, raw::kOutWidth, c.length);
        put(header, raw::kRoiWidth, c.length);
        put(header, raw::kRoiHeight, 16);
        put(header, raw::kCx, c.length);
        put(header, raw::kLineLength, c.length);
        put(header, raw::kLineTotal, total);
        put(header, raw::kPitch, c.pitch);
        tq::test::known_mode(header.data());
        tq::test::SnapshotBlocks blocks(header.data(), header.size(), 1476 + (c.expected == 0 ? total * c.pitch : 0));
        ASSERT_TRUE(blocks.ok());
        const tq::test::LoadOutcome r = blocks.load();
        EXPECT_EQ(r.rc, c.expected);
        EXPECT_EQ(r.fault, "");
        if (c.expected != 0) continue;
        ASSERT_EQ(kvSetRawData(blocks.data()), 0);
        KVGETFRAMEEX d{};
        ASSERT_EQ(kvRetrieveRawFrameEx(&d), 0);
        EXPECT_EQ(d.dwPitch, c.pitch == c.length ? c.pitch : c.pitch / 2) << "byte samples count the pitch in bytes";
        raw_unload();
    }
}

// A kb-layout header names its family, not its model: its frame loads when a mode of one of the library's cameras of
// that family gives it, as their timing texts describe the modes (no test camera's here). Every mode word must be the
// mode's; a kd frame's line length and line count are its window's, within the mode's columns, counting the window's
// lines or, in older kd snapshots, the mode's line count. Lies that agree with each other describe a frame that no
// mode gives: the rows below the image, which only the frame's lines, its field's lines and the mode line count
// (bytes 56, 60, 104) count, raised in all three, and the line length and pitch (100, 132) of a kb frame whose
// snapshot keeps no dark-border layout, raised together, each read past the block before. Each header is loaded from
// a block that ends at an inaccessible page and from one with room after it.
TEST(Loading, AFrameOfNoModeOfTheFamilysCamerasIsRefused) {
    Unloaded guard;
    struct Frame {
        const char* what;
        int32_t family;
        uint32_t width, height, rdo; // the mode
        uint32_t window;             // kd: the window's columns and lines (0: the whole mode)
    };
    const Frame frames[] = {
        {"B274 binned 4 x 4, no dark-border layout", kFamilyKB, 407, 309, 0, 0},
        {"KF9P skipping 7 x 7", kFamilyKF, 372, 276, 0, 0},
        {"KH04 binned 2 x 2", kFamilyKH, 376, 240, 0, 0},
        {"KDNO window of 64 in its 640 x 512 mode", kFamilyKD, 640, 512, 0, 64},
    };
    for (const Frame& fr : frames) {
        SCOPED_TRACE(fr.what);
        KBMODE mode{};
        ASSERT_TRUE(tq::test::library_mode(fr.family, fr.width, fr.height, mode, fr.rdo));
        mode.dsp = KBMODE_DSP{};
        HeapCamera cam(fr.family);
        const uint32_t length = fr.window ? fr.window : static_cast<uint32_t>(mode.Htotal);
        const uint32_t lines = fr.window ? fr.window : static_cast<uint32_t>(mode.Vtotal - kKbModeSpareLines);
        TestFrame frame(colour_shape(length, lines, fr.window ? static_cast<int32_t>(lines) : mode.Vtotal));
        tq::test::mode_frame(frame.rec(), mode);
        if (fr.window) {
            tXMODE& x = frame.rec().fields[0].mode;
            x.mode.Htotal = x.mode.Vtotal = static_cast<int32_t>(fr.window);
            x.dwRoiWidth = x.dwOutWidth = x.dwRoiHeight = x.dwOutLines = x.dwTotalLines = x.dwFieldLines = fr.window;
        }
        Snapshot snap(*cam, frame.get());
        ASSERT_NE(snap.block, nullptr);
        tq::test::TestModes::named().clear(); // the library's cameras' modes alone
        const auto h = [&](size_t at) { return snap.word(at); };
        const uint32_t total = h(raw::kLineTotal);
        const auto pitch_of = [&](uint32_t n) { return (2 * n + 127) / 128 * 128; };
        const struct {
            const char* what;
            std::vector<std::pair<size_t, uint32_t>> words;
            size_t lines; // the block's lines (0: the header's)
            int expected;
        } cases[] = {
            {"the frame itself", {}, 0, 0},
            {"rows below the image, one more",
             {{raw::kLines, h(raw::kLines) + 1},
              {raw::kFieldLines, h(raw::kFieldLines) + 1},
              {raw::kLineTotal, total + 1}},
             0,
             38},
            {"rows below the image, 100 more",
             {{raw::kLines, h(raw::kLines) + 100},
              {raw::kFieldLines, h(raw::kFieldLines) + 100},
              {raw::kLineTotal, total + 100}},
             0,
             38},
            {"line length and pitch", {{raw::kLineLength, length + 64}, {raw::kPitch, pitch_of(length + 64)}}, 0, 38},
            {"the mode's height and line count", {{raw::kCy, h(raw::kCy) + 2}, {raw::kLineTotal, total + 2}}, 0, 38},
            {"a kg frame", {{raw::kFamily, 6}}, 0, 38},
            {"the mode's line count: a whole mode's frame's, and an older kd snapshot's of a window",
             {{raw::kLineTotal, static_cast<uint32_t>(mode.Vtotal)}},
             static_cast<size_t>(mode.Vtotal),
             0},
            {"kd: a window wider than the mode",
             {{raw::kRoiWidth, fr.width + 4},
              {raw::kOutWidth, fr.width + 4},
              {raw::kLineLength, fr.width + 4},
              {raw::kPitch, pitch_of(fr.width + 4)}},
             0,
             38},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<uint8_t> header(snap.bytes(), snap.bytes() + KV_RAW_HEADER_SIZE);
            for (const auto& [at, v] : c.words)
                put(header, at, v);
            const size_t block_lines = c.lines ? c.lines : total;
            tq::test::SnapshotBlocks blocks(header.data(), header.size(),
                                            KV_RAW_HEADER_SIZE + block_lines * raw::get32(header.data(), raw::kPitch) +
                                                4);
            ASSERT_TRUE(blocks.ok());
            const tq::test::LoadOutcome r = blocks.load();
            EXPECT_EQ(r.rc, c.expected);
            EXPECT_EQ(r.fault, "");
        }
    }
}

// Every header word of a kv snapshot (the KV82's smallest frame: a small region binned 6 x 6), each set to a few lies
// in turn (sweep_header_lies): refused by the header check, or loaded without a read past the snapshot's block and
// describing a frame that lies in the copy. The kv layout describes its line length and line count once; the KV82's
// timing is their second description.
TEST(Loading, OneLyingWordOfAKvSnapshotIsRefusedOrReadsInsideTheBlock) {
    Unloaded guard;
    tq::test::Kv82Frame frame(2, true);
    ASSERT_NE(frame.get(), nullptr);
    std::mt19937 rng(31);
    frame.frame->randomize(rng, 4095);
    Snapshot snap(*frame.cam, frame.get());
    ASSERT_NE(snap.block, nullptr);
    const tq::test::LieSweep sweep = tq::test::sweep_header_lies(snap.block, snap.size);
    EXPECT_TRUE(sweep.wrong.empty()) << sweep.wrong.size() << " cases, the first: " << sweep.wrong.front();
    EXPECT_GT(sweep.refused, 0);
    EXPECT_GT(sweep.loaded, 0);
    tq::test::SnapshotBlocks blocks(snap.block, snap.size);
    ASSERT_TRUE(blocks.ok());
    for (const size_t at : {raw::kKvLineLength, raw::kKvLines}) {
        SCOPED_TRACE(at);
        blocks.put(at, blocks.word(at) * 2);
        EXPECT_EQ(blocks.load().rc, 38);
        blocks.restore();
    }
}

// The region a snapshot's header places is held to its frame at load, to the last column of its lines and the last of
// its lines: a kb-layout region of 8 columns from column 43 (a left border of 40 and an offset of 3) of lines of 64,
// and 20 lines from line 5 of 30; a kv-layout region as wide as the KV82's mode after its 34 border columns of lines of
// 2624. A region offset of all ones put the region's first column one before the origin in 32 bits (39, and 33 in the
// kv layout): counted so, it lay in the frame and loaded.
TEST(Loading, ARegionPastItsFrameIsRefused) {
    Unloaded guard;
    KbSnapshot kb;
    FLD& f = kb.frame.rec().fields[0];
    f.mode.dwRoiX = 3, f.mode.dwRoiWidth = 8, f.mode.mode.Horigin = 40, f.mode.mode.dwCx = f.mode.dwOutWidth = 16;
    f.mode.mode.Vorigin = f.mode.mode.VblackT = 5, f.mode.dwRoiHeight = 20;
    const Snapshot snap(*kb.cam, kb.frame.get());
    tq::test::Kv82Frame kv_frame(2);
    ASSERT_NE(kv_frame.get(), nullptr);
    const Snapshot kv(*kv_frame.cam, kv_frame.get());
    const struct {
        const char* what;
        bool kv;
        size_t at;
        uint32_t value;
        int expected;
    } cases[] = {
        {"kb: to the line's last column", false, raw::kRoiWidth, 21, 0},
        {"kb: one column wider", false, raw::kRoiWidth, 22, 38},
        {"kb: one column further", false, raw::kRoiX, 17, 38},
        {"kb: offset all ones", false, raw::kRoiX, 0xFFFFFFFFu, 38},
        {"kb: width all ones", false, raw::kRoiWidth, 0xFFFFFFFFu, 38},
        {"kb: to the last line", false, raw::kRoiHeight, 25, 0},
        {"kb: one line higher", false, raw::kRoiHeight, 26, 38},
        {"kb: height all ones", false, raw::kRoiHeight, 0xFFFFFFFFu, 38},
        {"kv: to the line's last column", true, raw::kKvRoiX, 30, 0},
        {"kv: one column further", true, raw::kKvRoiX, 31, 38},
        {"kv: offset all ones", true, raw::kKvRoiX, 0xFFFFFFFFu, 38},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Snapshot& base = c.kv ? kv : snap;
        tq::test::SnapshotBlocks blocks(base.block, base.size);
        ASSERT_TRUE(blocks.ok());
        ASSERT_EQ(blocks.load().rc, 0) << "as taken";
        blocks.put(c.at, c.value);
        const tq::test::LoadOutcome r = blocks.load();
        EXPECT_EQ(r.rc, c.expected);
        EXPECT_EQ(r.fault, "");
    }
}

// Every header word of a kg snapshot (no camera of the library's is of the family: a frame of a mode the test names),
// each set to a few lies in turn (sweep_header_lies): its family's check ties its lines and pitch down, not its
// columns, nor any family's check its region's words, so that a region 40 columns wide from column 12 of lines of 64
// widened or moved past the line loaded, before every description's region was held to its frame.
TEST(Loading, OneLyingWordOfAKgSnapshotIsRefusedOrDescribesARegionInItsFrame) {
    Unloaded guard;
    HeapCamera cam(kFamilyKG);
    TestFrame frame(colour_shape(64, 16, 16));
    std::mt19937 rng(41);
    frame.randomize(rng, 4095);
    tq::test::kb_family_lines(frame.rec());
    tXMODE& m = frame.rec().fields[0].mode;
    m.dwRoiX = 8, m.dwRoiWidth = 40, m.mode.Horigin = 4, m.mode.Vorigin = 2, m.dwRoiHeight = 10;
    Snapshot snap(*cam, frame.get());
    ASSERT_NE(snap.block, nullptr);
    ASSERT_EQ(snap.word(raw::kFamily), 6u);
    const tq::test::LieSweep sweep = tq::test::sweep_header_lies(snap.block, snap.size);
    EXPECT_TRUE(sweep.wrong.empty()) << sweep.wrong.size() << " cases, the first: " << sweep.wrong.front();
    EXPECT_GT(sweep.refused, 0);
    EXPECT_GT(sweep.loaded, 0);
}

// Loads a snapshot and runs every offline call on it; none may crash or read outside its buffers.
void exercise(std::mt19937& rng, int i) {
    KVGETFRAMEEX d;
    kvRetrieveRawFrameEx(&d);
    float means[4];
    kvGetRawMeans(rng() % 80, rng() % 40, rng() % 80, rng() % 40, means);
    KVFILTER f;
    if (i % 3 == 0 && kvGetFilterRaw(&f) == 0) {
        f.format = rng() % 5;
        f.bits = (rng() % 2) ? 8 : 16;
        kvSetupFilterRaw(&f);
    }
    if (i % 4 == 0) {
        const tRawGeometry g = raw_geometry();
        KVSHADING s{};
        if (allocate_shading_planes(s, g.pitchPixels, g.lines) == 0) {
            std::fill(s.gains, s.gains + size_t{g.pitchPixels} * g.lines, int16_t{4096});
            kvSetShadingRaw(&s);
        }
        free_shading_planes(s);
    }
    kvProcessRawFrame();
    KVGETBITMAP bm{};
    auto bit = [&] { return static_cast<uint32_t>(rng() % 2); };
    KVGETBITMAPOPT opt{bit(), bit(), bit(), 1 + bit()};
    if (i % 2)
        kvRetrieveBitmapAdvRaw(&bm, &opt);
    else
        kvRetrieveBitmapDnRaw(&bm, &opt, nullptr);
    kvFreeBitmapRaw(&bm.pData);
}

TEST(Loading, RandomMutationsOfValidHeadersNeverCrash) {
    Unloaded guard;
    KbSnapshot kb;
    tq::test::Kv82Frame kv_frame(2, true);
    ASSERT_NE(kv_frame.get(), nullptr);
    std::mt19937 rng(2024);
    kv_frame.frame->randomize(rng, 4095);
    Snapshot kv(*kv_frame.cam, kv_frame.get());
    // Room for any sample count a mutated header may ask for within this test's limit: the caller's block
    // always holds what its header describes.
    const size_t room = 4u << 20;
    std::vector<uint8_t> block(1472 + room);
    const uint32_t values[] = {0,  1,  2,  3,  4,  5,  6,   7,   8,          12,          14,
                               15, 16, 31, 32, 64, 96, 128, 256, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
    int loaded = 0;
    for (int i = 0; i < 4000; ++i) {
        // A kv frame has the KV82's whole lines: larger, so fewer of them.
        const Snapshot& base = i % 64 == 1 ? kv : kb.snap;
        std::copy(static_cast<const uint8_t*>(base.block), static_cast<const uint8_t*>(base.block) + base.size,
                  block.begin());
        for (int n = 1 + rng() % 3; n > 0; --n) {
            const size_t at = 4 * (rng() % (1472 / 4));
            const uint32_t v = rng() % 3 ? values[rng() % std::size(values)] : static_cast<uint32_t>(rng());
            raw::put32(block.data(), at, v);
        }
        raw::tSnapshotGeometry g{};
        if (raw::snapshot_geometry(block.data(), g) == 0 && g.read_bytes() > block.size()) continue;
        if (kvSetRawData(block.data()) != 0) continue;
        ++loaded;
        exercise(rng, i);
    }
    EXPECT_GT(loaded, 1000) << "most mutations keep a loadable header";
}

// ---- Offline processing -------------------------------------------------------------------------------------

// The live path's bitmap of a frame: kf_ProcessFrame's pass and the kb writer selection, full frame.
std::vector<uint8_t> live_bitmap(const _CAMERA& camera, const tFLW* frame, bool grey, KVGETBITMAP* out = nullptr) {
    void* processed = nullptr;
    EXPECT_EQ(kf_process_frame(camera, frame, processed), 0);
    KVGETBITMAP bm{};
    bm.dwScale = 1;
    const KVGETBITMAPOPT opt{1, 0, grey ? 1u : 0u, 1};
    EXPECT_EQ(kb_bitmap(bm, opt, static_cast<CW*>(processed), camera.filter.bits, camera.filter.format, 0, 0, 0), 0);
    const uint8_t* p = static_cast<const uint8_t*>(bm.pData);
    std::vector<uint8_t> bytes(p, p + size_t{bm.dwStride} * bm.dwHeight * bm.dwBytesPerPixel);
    if (out) *out = bm;
    free(bm.pData);
    free(processed);
    return bytes;
}

struct OfflineResult {
    int process, bitmap;
    KVGETBITMAP bm;
    std::vector<uint8_t> bytes;
};

OfflineResult offline_bitmap(const void* snapshot, uint32_t format, int bits, KVGETBITMAPOPT opt) {
    OfflineResult r{};
    EXPECT_EQ(kvSetRawData(snapshot), 0);
    KVFILTER f{};
    EXPECT_EQ(kvGetFilterRaw(&f), 0);
    f.format = format;
    f.bits = bits;
    EXPECT_EQ(kvSetupFilterRaw(&f), 0);
    r.process = kvProcessRawFrame();
    r.bitmap = kvRetrieveBitmapAdvRaw(&r.bm, &opt);
    EXPECT_FALSE(raw_loaded()) << "a bitmap call ends the loaded state";
    if (r.bm.pData) {
        const uint8_t* p = static_cast<const uint8_t*>(r.bm.pData);
        r.bytes.assign(p, p + size_t{r.bm.dwStride} * r.bm.dwHeight * r.bm.dwBytesPerPixel);
    }
    kvFreeBitmapRaw(&r.bm.pData);
    EXPECT_EQ(r.bm.pData, nullptr);
    return r;
}

TEST(Offline, EveryFormatGivesTheLiveBitmap) {
    Unloaded guard;
    KbSnapshot s;
    struct Case {
        uint32_t format;
        int bits;
        bool grey;
        uint32_t bytes_per_pixel;
    } cases[] = {{0, 8, false, 4}, {1, 8, false, 4},  {2, 16, false, 8}, {1, 8, true, 1},
                 {3, 8, true, 1},  {3, 16, false, 2}, {0, 16, true, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << ", " << c.bits << " bits, grey " << c.grey);
        _CAMERA live = *s.cam;
        live.filter.format = c.format;
        live.filter.bits = c.bits;
        KVGETBITMAP want_bm{};
        const std::vector<uint8_t> want = live_bitmap(live, s.frame.get(), c.grey, &want_bm);
        const OfflineResult got = offline_bitmap(s.snap.block, c.format, c.bits, {1, 0, c.grey ? 1u : 0u, 1});
        EXPECT_EQ(got.process, 0);
        ASSERT_EQ(got.bitmap, 0);
        EXPECT_EQ(got.bm.dwBytesPerPixel, c.bytes_per_pixel);
        EXPECT_EQ(got.bm.dwWidth, 64u);
        EXPECT_EQ(got.bm.dwHeight, 30u);
        EXPECT_EQ(got.bm.dwFrame, 1234u);
        EXPECT_EQ(got.bm.dwMode, 1u) << "fields per frame";
        EXPECT_EQ(got.bm.dwFactorX, 1u);
        EXPECT_EQ(got.bm.info[1], 64.0) << "the black level in frame-information entry 1";
        EXPECT_TRUE(got.bytes == want);
    }
}

TEST(Offline, RegionWindowAndNoiseReducedBitmap) {
    Unloaded guard;
    KbSnapshot s;
    FLD& f = s.frame.rec().fields[0];
    f.mode.dwRoiX = 6, f.mode.dwRoiWidth = 20, f.mode.dwRoiHeight = 10, f.mode.mode.Horigin = 2;
    f.mode.mode.Vorigin = f.mode.mode.VblackT = 4, f.mode.mode.dwCx = f.mode.dwOutWidth = 30;
    f.mode.mode.dwCy = 12, f.mode.dwOutLines = 10;
    Snapshot snap(*s.cam, s.frame.get());
    OfflineResult r = offline_bitmap(snap.block, 1, 8, {0, 0, 0, 1});
    ASSERT_EQ(r.bitmap, 0);
    EXPECT_EQ(r.bm.dwOffsetX, 8u) << "origin + region offset";
    EXPECT_EQ(r.bm.dwOffsetY, 4u);
    EXPECT_EQ(r.bm.dwWidth, 20u);
    EXPECT_EQ(r.bm.dwHeight, 10u);

    // Lines shorter than the mode's hold the region alone (a kd camera, which sends only its window: its region,
    // output and frame are the window's 64 columns and 30 lines, and its modes' lines start at column 0): the region
    // starts at the line's origin, not 6 columns past it, in the description and in the bitmap. With an origin of 2
    // it would end 2 columns past the line: such a snapshot is refused.
    std::vector<uint8_t> window = snap.copy();
    for (const auto& [at, v] : {std::pair{raw::kFamily, 5u},
                                {raw::kCx, 128u},
                                {raw::kCy, 32u},
                                {raw::kRoiWidth, 64u},
                                {raw::kOutWidth, 64u},
                                {raw::kRoiHeight, 30u},
                                {raw::kOutLines, 30u},
                                {raw::kLineTotal, 30u},
                                {raw::kModeVorigin, 0u},
                                {raw::kVblackT, 0u}})
        put(window, at, v);
    std::vector<uint8_t> shifted = window;
    put(window, raw::kModeHorigin, 0);
    tq::test::known_mode(window.data());
    tq::test::known_mode(shifted.data());
    EXPECT_EQ(kvSetRawData(shifted.data()), 38) << "a region 2 columns past the line";
    ASSERT_EQ(kvSetRawData(window.data()), 0);
    KVGETFRAMEEX d{};
    ASSERT_EQ(kvRetrieveRawFrameEx(&d), 0);
    EXPECT_EQ(d.dwHorigin, 0u);
    r = offline_bitmap(window.data(), 1, 8, {0, 0, 0, 1});
    ASSERT_EQ(r.bitmap, 0);
    EXPECT_EQ(r.bm.dwOffsetX, 0u);
    EXPECT_EQ(r.bm.dwWidth, 64u) << "the line's columns";

    ASSERT_EQ(kvSetRawData(snap.block), 0);
    ASSERT_EQ(kvProcessRawFrame(), 0);
    KVGETBITMAP bm{};
    KVGETBITMAPOPT opt{0, 0, 0, 1};
    ASSERT_EQ(kvRetrieveBitmapDnRaw(&bm, &opt, nullptr), 0);
    EXPECT_EQ(bm.dwWidth, 30u) << "the mode width";
    EXPECT_EQ(bm.dwHeight, 12u);
    EXPECT_FALSE(raw_loaded());
    EXPECT_EQ(kvRetrieveBitmapDnRaw(&bm, &opt, nullptr), 38);

    // A scale of 2 divides the window's size, but the kb writers write at scale 1: the top-left part of the
    // window, not a scaled image.
    ASSERT_EQ(kvSetRawData(snap.block), 0);
    ASSERT_EQ(kvProcessRawFrame(), 0);
    KVGETBITMAP half{};
    opt.dwScale = 2;
    ASSERT_EQ(kvRetrieveBitmapDnRaw(&half, &opt, nullptr), 0);
    EXPECT_EQ(half.dwWidth, 15u);
    EXPECT_EQ(half.dwHeight, 6u);
    ASSERT_EQ(half.dwBytesPerPixel, bm.dwBytesPerPixel);
    const size_t bpp = bm.dwBytesPerPixel;
    for (uint32_t y = 0; y < half.dwHeight; ++y)
        EXPECT_EQ(std::memcmp(static_cast<const uint8_t*>(half.pData) + y * size_t{half.dwStride} * bpp,
                              static_cast<const uint8_t*>(bm.pData) + y * size_t{bm.dwStride} * bpp,
                              half.dwWidth * bpp),
                  0)
            << "line " << y;
    kvFreeBitmapRaw(&half.pData);
    kvFreeBitmapRaw(&bm.pData);
}

TEST(Offline, FailuresAnswerTheirCodesAndStillUnload) {
    Unloaded guard;
    KbSnapshot s;
    KVGETBITMAP bm{};
    KVGETBITMAPOPT opt{1, 0, 0, 1};
    EXPECT_EQ(kvProcessRawFrame(), 38);
    EXPECT_EQ(kvRetrieveBitmapAdvRaw(&bm, &opt), 38);

    // Rotate is ignored: the bitmap is the unrotated one.
    const OfflineResult plain = offline_bitmap(s.snap.block, 1, 8, {1, 0, 0, 1});
    const OfflineResult rotated = offline_bitmap(s.snap.block, 1, 8, {1, 1, 0, 1});
    EXPECT_EQ(rotated.bitmap, 0);
    EXPECT_TRUE(rotated.bytes == plain.bytes);
    EXPECT_EQ(rotated.bm.dwWidth, 64u);

    struct Case {
        const char* what;
        int process_format; // format when processing
        int bitmap_format;  // format when converting (set after processing)
        int bits;
        bool grey, skip_processing, fail_bitmap;
        int process_rc, bitmap_rc;
    } cases[] = {
        {"unknown format", 7, 7, 8, false, false, false, 11, 15},
        {"format changed to unknown after processing", 1, 9, 8, false, false, false, 0, 11},
        {"bits 12", 1, 1, 12, false, false, false, 0, 11},
        {"grey from a grey processed frame at 10 bits", 3, 3, 10, true, false, false, 0, 11},
        {"colour output of a grey processed frame", 3, 1, 8, false, false, false, 0, 11},
        {"not processed", 1, 1, 8, false, true, false, 0, 15},
        {"bitmap allocation fails", 1, 1, 8, false, false, true, 0, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(kvSetRawData(s.snap.block), 0);
        KVFILTER f{};
        ASSERT_EQ(kvGetFilterRaw(&f), 0);
        f.format = static_cast<uint32_t>(c.process_format);
        f.bits = c.bits;
        ASSERT_EQ(kvSetupFilterRaw(&f), 0);
        if (!c.skip_processing) {
            EXPECT_EQ(kvProcessRawFrame(), c.process_rc);
        }
        f.format = static_cast<uint32_t>(c.bitmap_format);
        ASSERT_EQ(kvSetupFilterRaw(&f), 0);
        KVGETBITMAPOPT o{1, 0, c.grey ? 1u : 0u, 1};
        if (c.fail_bitmap) imaging_fail_next_allocations(1);
        EXPECT_EQ(kvRetrieveBitmapAdvRaw(&bm, &o), c.bitmap_rc);
        imaging_fail_next_allocations(0);
        EXPECT_FALSE(raw_loaded());
        EXPECT_EQ(kvRetrieveBitmapAdvRaw(&bm, &o), 38) << "a second bitmap needs a new load";
        kvFreeBitmapRaw(&bm.pData);
    }
    EXPECT_EQ(kvRetrieveBitmapAdvRaw(nullptr, &opt), 11);
    EXPECT_EQ(kvFreeBitmapRaw(nullptr), 0);
    void* none = nullptr;
    EXPECT_EQ(kvFreeBitmapRaw(&none), 0);

    ASSERT_EQ(kvSetRawData(s.snap.block), 0);
    imaging_fail_next_allocations(1);
    EXPECT_EQ(kvProcessRawFrame(), 15) << "no processed frame after the pass";
    imaging_fail_next_allocations(0);
    EXPECT_EQ(kvProcessRawFrame(), 0) << "the next pass allocates again";
}

int g_dark_side_calls = 0;
void measured_dark_side(tFLW* frame) {
    ++g_dark_side_calls;
    frame->darkStats[0] = frame->darkStats[0] == kShadedBlackMark ? 500.0 : 300.0;
}

TEST(Offline, ShadingCorrectionMakesTheNextPassUseBlackZero) {
    Unloaded guard;
    KbSnapshot s;
    set_raw_dark_side(measured_dark_side);
    g_dark_side_calls = 0;
    ASSERT_EQ(kvSetRawData(s.snap.block), 0);
    ASSERT_EQ(kvProcessRawFrame(), 0);
    EXPECT_EQ(g_dark_side_calls, 1) << "the statistics are recomputed before every pass";
    EXPECT_EQ(static_cast<CW*>(raw_processed())->darkStats[0], 300.0);

    KVSHADING planes{};
    ASSERT_EQ(allocate_shading_planes(planes, 64, 30), 0);
    std::fill(planes.gains, planes.gains + 64 * 30, int16_t{4096});
    ASSERT_EQ(kvSetShadingRaw(&planes), 0);
    ASSERT_EQ(kvProcessRawFrame(), 0);
    EXPECT_EQ(g_dark_side_calls, 2);
    EXPECT_EQ(raw_frame()->darkStats[0], 0.0);
    EXPECT_EQ(static_cast<CW*>(raw_processed())->darkStats[0], 0.0) << "black 0 after a raw shading correction";
    ASSERT_EQ(kvReleaseShadingRaw(&planes), 0);
    set_raw_dark_side(nullptr);

    // Without a dark-border layout in the snapshot there is nothing to measure with: the stored statistics stand.
    ASSERT_EQ(kvSetRawData(s.snap.block), 0);
    ASSERT_EQ(kvProcessRawFrame(), 0);
    EXPECT_EQ(static_cast<CW*>(raw_processed())->darkStats[0], 64.0);
}

TEST(Offline, DescriptionAndMeansOfTheLoadedFrame) {
    Unloaded guard;
    KbSnapshot s;
    KVGETFRAMEEX d{};
    EXPECT_EQ(kvRetrieveRawFrameEx(&d), 38);
    float means[4] = {-1, -1, -1, -1};
    EXPECT_EQ(kvGetRawMeans(0, 0, 16, 2, means), 38);
    FLD& f = s.frame.rec().fields[0];
    // A mode 16 columns wide after a left border of 40, its frame's 30 lines from 5 top black rows on; a region of 8
    // of its columns from the third and 20 of its lines.
    f.mode.dwRoiX = 3, f.mode.dwOutY = 9, f.mode.mode.dwBinX = 2, f.mode.mode.Horigin = 40, f.mode.mode.Vorigin = 5;
    f.mode.dwRoiWidth = 8, f.mode.dwRoiHeight = 20;
    f.mode.mode.VblackT = 5, f.mode.mode.dwCx = f.mode.dwOutWidth = 16;
    s.frame.fill([](uint32_t c, uint32_t y) -> uint16_t { return y % 2 ? (c % 2 ? 20 : 60) : (c % 2 ? 50 : 100); });
    Snapshot snap(*s.cam, s.frame.get());
    ASSERT_EQ(kvSetRawData(snap.block), 0);
    EXPECT_EQ(kvRetrieveRawFrameEx(nullptr), 11);
    ASSERT_EQ(kvRetrieveRawFrameEx(&d), 0);
    EXPECT_EQ(d.dwOffsetX, 3u);
    EXPECT_EQ(d.dwFirstLine, 9u);
    EXPECT_EQ(d.dwBinX, 2u);
    EXPECT_EQ(d.dwBinX2, 2u);
    EXPECT_EQ(d.dwBits, 0u);
    EXPECT_EQ(d.dwHorigin, 43u) << "the region's first column in the line, where the bitmap starts";
    EXPECT_EQ(d.dwVorigin, 5u);

    ASSERT_EQ(kvGetRawMeans(0, 0, 16, 2, means), 0);
    EXPECT_EQ(means[0], 100.0f);
    EXPECT_EQ(means[3], 20.0f);
    struct Case {
        const char* what;
        uint32_t x, y, width, height;
    } refused[] = {
        {"width 15", 0, 0, 15, 2},
        {"height 0", 0, 0, 16, 0},
        {"x + width rounded up reaches the pitch", 1, 0, 48, 2}, // 49 -> 64
        {"window reaching the last line", 0, 28, 16, 2},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        float out[4] = {-1, -1, -1, -1};
        EXPECT_EQ(kvGetRawMeans(c.x, c.y, c.width, c.height, out), 11);
        EXPECT_EQ(out[0], -1.0f);
    }
    EXPECT_EQ(kvGetRawMeans(0, 0, 16, 2, nullptr), 11);
    EXPECT_EQ(kvGetRawMeans(1, 27, 46, 2, means), 0) << "x + width rounded up stays below the pitch";

    KVFILTER grey{};
    ASSERT_EQ(kvGetFilterRaw(&grey), 0);
    grey.format = 3;
    ASSERT_EQ(kvSetupFilterRaw(&grey), 0);
    ASSERT_EQ(kvProcessRawFrame(), 0);
    const CW* cw = static_cast<const CW*>(raw_processed());
    EXPECT_EQ(cw->fields[cw->currentField].dwOutBytesPerPixel, 2u) << "format 3: a grey processed frame";
    EXPECT_EQ(cw->width, 64);
}

// ---- kv layout offline ----------------------------------------------------------------------------------------

TEST(OfflineKv, ProcessingAndBitmapsOfAKvSnapshot) {
    Unloaded guard;
    tq::test::Kv82Frame kv(2);
    ASSERT_NE(kv.get(), nullptr);
    HeapCamera& cam = kv.cam;
    distinct_processing(*cam);
    TestKvFrame& f = *kv.frame;
    std::mt19937 rng(17);
    f.randomize(rng, 4095);
    Snapshot snap(*cam, f.get());
    for (uint32_t format : {0u, 1u, 2u}) {
        SCOPED_TRACE(format);
        tCCT cct = build_cct(cam->filter, cam->ceBlack, cam->ceWhite, 1);
        cct.demosaic_flag = format == 2 ? 4 : 0;
        CWKV* live = nullptr;
        if (format == 0)
            ASSERT_EQ(M16BGRA64(live, f.get(), cct), 1);
        else
            ASSERT_EQ(C16BGRA64(live, f.get(), cct), 1.0);
        KVGETBITMAP want{};
        want.dwScale = 1;
        ASSERT_EQ(kv_bitmap(want, {1, 0, 0, 1}, live, 8, 0, 0), 0);
        const OfflineResult got = offline_bitmap(snap.block, format, 8, {1, 0, 0, 1});
        EXPECT_EQ(got.process, 0);
        ASSERT_EQ(got.bitmap, 0);
        EXPECT_EQ(got.bm.dwWidth, want.dwWidth);
        EXPECT_EQ(got.bm.dwFrame, 77u);
        EXPECT_EQ(got.bm.dwMode, 2u);
        EXPECT_EQ(std::memcmp(got.bytes.data(), want.pData, got.bytes.size()), 0);
        free(want.pData);
        free(live);
    }
    const OfflineResult rotated = offline_bitmap(snap.block, 1, 8, {1, 1, 0, 1});
    EXPECT_EQ(rotated.bitmap, 0);
    EXPECT_EQ(rotated.bm.dwWidth, 64u) << "the kv layout transposes";
    EXPECT_EQ(offline_bitmap(snap.block, 3, 8, {1, 0, 0, 1}).process, 11);
    EXPECT_EQ(offline_bitmap(snap.block, 1, 16, {1, 1, 0, 1}).bitmap, 11) << "rotated output exists for 8 bits only";

    ASSERT_EQ(kvSetRawData(snap.block), 0);
    KVGETBITMAP bm{};
    KVGETBITMAPOPT opt{1, 0, 0, 1};
    EXPECT_EQ(kvRetrieveBitmapDnRaw(&bm, &opt, nullptr), 12);
    KVGETFRAMEEX d{};
    ASSERT_EQ(kvRetrieveRawFrameEx(&d), 0);
    EXPECT_EQ(d.dwPitch, 2624u);
    EXPECT_EQ(d.dwLines, 64u);
    EXPECT_EQ(d.dwFrame, 0u) << "the geometry block's field number";
    EXPECT_EQ(d.dwHorigin, 10u + 8 + 16) << "Horigin + Hdummy + HblackRight";
    EXPECT_EQ(d.dwVorigin, 10u * 2) << "Vorigin x Fields";
    float means[4];
    EXPECT_EQ(kvGetRawMeans(0, 0, 32, 4, means), 0);
    EXPECT_EQ(kvGetRawMeans(0, 0, 2624, 4, means), 11);
}

// ---- A second process without a camera ----------------------------------------------------------------------

TEST(OfflineProcess, SnapshotFileProcessedElsewhereGivesTheLiveBitmap) {
    void* h = nullptr;
    ASSERT_EQ(kvInitialize("B274", 0x800080, &h), 0);
    _DEVICE* dev = static_cast<_DEVICE*>(h);
    _CAMERA* camera = dev->camera;
    camera->iModelFamily = kFamilyKB;
    distinct_settings(*camera); // format 0 at the time of the snapshot
    // A frame of the B274's binned 4 x 4 mode: 407 x 309 image pixels in 316 lines of 420 samples. Its dark-border
    // layout is left out, as older writers did: the black level is the frame's, live and offline.
    KBMODE mode{};
    ASSERT_TRUE(tq::test::library_mode(kFamilyKB, 407, 309, mode));
    ASSERT_EQ(mode.Htotal, 420);
    ASSERT_EQ(mode.Vtotal, 319);
    mode.dsp = KBMODE_DSP{};
    TestFrame frame(colour_shape(420, 316, 319));
    tq::test::mode_frame(frame.rec(), mode);
    std::mt19937 rng(99);
    frame.randomize(rng, 4095);
    // The mode's 3 spare lines past the frame's 316 hold no readout.
    frame.fill([&](uint32_t c, uint32_t y) { return y < 316 ? frame.at(c, y) : uint16_t{0}; });
    frame.rec().darkStats[0] = 80.0;
    camera_local(dev)->current_frame = frame.get();
    void* snapshot = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(kvRetrieveRaw(h, &snapshot, &size), 0);

    _CAMERA live = *camera;
    live.filter.format = 1;
    const std::vector<uint8_t> want = live_bitmap(live, frame.get(), false);
    camera_local(dev)->current_frame = nullptr;
    EXPECT_EQ(kvUninitialize(h), 0);

    char dir[] = "/tmp/tq_raw_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string in = std::string(dir) + "/frame.raw", out = std::string(dir) + "/frame.bgra";
    FILE* file = std::fopen(in.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(snapshot, 1, size, file), size);
    std::fclose(file);
    EXPECT_EQ(kvReleaseRaw(snapshot), 0);

    tqtest::Child child(TQ_RAW_OFFLINE, {in, out, "1", "0", "8"});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.read_line(), "load=0 filter=0 process=0 bitmap=0 after=38 width=420 height=316 stride=420 bpp=4");
    EXPECT_EQ(child.wait(), 0);
    std::vector<uint8_t> got(want.size() + 1);
    file = std::fopen(out.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    got.resize(std::fread(got.data(), 1, got.size(), file));
    std::fclose(file);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the second process's BGRA32 bytes equal the live bitmap";
    std::remove(in.c_str());
    std::remove(out.c_str());
    rmdir(dir);
}

} // namespace
