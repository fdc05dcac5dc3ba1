// Readout splicing (line-end stretch, cache reuse) and the nb AFE register block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "ccd2/nb.h"

namespace {

struct Camera {
    _CAMERA* c = static_cast<_CAMERA*>(calloc(1, sizeof(_CAMERA)));
    ~Camera() { free(c); }
};

tXMODE request_for(_CAMERA* c, int mode) {
    tXMODE x{};
    x.mode = c->modes[mode];
    x.dwModeIndex = static_cast<uint32_t>(mode);
    x.dwBitDepth = 12;
    return x;
}

uint64_t entry_of(const uint8_t* block, int i) {
    uint64_t v = 0;
    for (int b = 4; b >= 0; --b)
        v = v << 8 | block[i * 5 + b];
    return v;
}

TEST(NbSplice, LineEndTakesTheLongerOfTheAfeAndLinkTerms) {
    Camera k;
    k.c->APAT[0].HTO[2] = 108; // (108 + 12) / 2 / 1 = 60 ticks
    tXMODE x{};
    x.dwBitDepth = 12;
    x.mode.Htotal = 1000;
    x.mode.TG_Freq = 2e6; // 1000 x 1.5 bytes x 2e6 / 1.5e6 B/s = 2000 ticks
    struct Case {
        const char* what;
        int n;
        int64_t bandwidth;
        int at; // the line-end word
        uint32_t word;
        int ticks;
    };
    const Case cases[] = {
        {"link term wins", 3, 1'500'000, 1, 0x077D0, 2001},
        {"AFE term wins without a link", 3, 0, 1, 0x070AA, 171},
        {"no end word: the very last word", 2, 0, 1, 0x070AA, 171},
        // Only the last word closes the sequence: 0x73A + 60 ends the line on the end word before it.
        {"a second end word is the line end", 4, 0, 2, 0xFF776, 1911},
        // 1000 x 1.5 x 2e6 / 700000 = 4285 ticks: past the 12-bit tick, refused and left as it was.
        {"line end past the tick field", 3, 700'000, 1, 0x0773A, 0},
        {"4095 ticks still fit", 3, 1000LL * 3 * 2'000'000 / 2 / 4095 + 1, 1, 0x07FFE, 4095},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t before[4] = {0x3F06E, 0x0773A, 0xFFFFF, 0xFFFFF};
        uint32_t words[4];
        std::copy(std::begin(before), std::end(before), words);
        EXPECT_EQ(AdjRD(k.c, words, c.n, &x, c.bandwidth), c.ticks);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(words[i], i == c.at ? c.word : before[i]) << "word " << i;
    }
    uint32_t alone[2] = {0x0773A, 0xFFFFF};
    EXPECT_EQ(AdjRD(k.c, alone, 2, &x, 0), 0) << "no word before the line end";
}

void read_l814(_CAMERA* c) {
    std::ifstream in(TQ_L814_TEXT);
    std::stringstream text;
    text << in.rdbuf();
    nb_InitCCDparams(nullptr, c);
    ASSERT_EQ(nb_ParseCCDparams(nullptr, c, text.str().c_str()), 0);
    nb_CheckCCDparams(nullptr, c);
}

// Where each mode of L814.TM ends its readout line, at the packet sizes the camera may pick (selector 24
// to 29 from the bus, 31 the largest): the AFE term puts RD1 at 0x71A + (3350 + 12) / 2 = 3499 and RD2 at
// 0x53A + (1675 + 12) / 2 / 2 = 1759, the ticks their texts give, beyond the link terms of 3472 x 1.5 B
// x 24 MHz and 1740 x 1.5 B x 24 MHz a line (at most 3287 and 1647 ticks at 38.016 MB/s). The two-channel
// mode's 3472 x 3 B at 12 MHz outlast its own 0x062 + 1681 = 1779 at every size: the link's line.
TEST(NbSplice, EveryModeOfTheL814TextEndsItsLineWhereTheTextOrTheLinkSays) {
    Camera k;
    read_l814(k.c);
    ASSERT_EQ(k.c->ModeCnt, 4);
    struct Case {
        int selector;
        int ticks[4]; // modes 0 to 3
    };
    const Case cases[] = {
        {24, {3500, 1760, 3288, 3500}}, // 4752-byte payloads, 38.016 MB/s: 3287.9 ticks for mode 2
        {29, {3500, 1760, 2856, 3500}}, // 5472 bytes, 43.776 MB/s: 2855.3
        {31, {3500, 1760, 2713, 3500}}, // 5760 bytes, 46.08 MB/s: 2712.5
    };
    for (const Case& c : cases) {
        nb_state(k.c)->linkBandwidth = (int64_t{c.selector} * 144 + 1312 - 16) * 8000;
        for (int m = 0; m < 4; ++m) {
            SCOPED_TRACE(testing::Message() << "selector " << c.selector << " mode " << m);
            tnbTWORK* up = &nb_state(k.c)->work[kNbUpload];
            const tXMODE x = request_for(k.c, m);
            ASSERT_EQ(CopyRD(k.c, &x, &x, up), 0);
            const tnbSEQ& first = up->seq[up->seqCount - 2];
            const tnbSEQ& second = up->seq[up->seqCount - 1];
            EXPECT_EQ(first.ticks, c.ticks[m]);
            EXPECT_EQ(second.ticks, c.ticks[m]);
            // Each half: its line end (levels 0) at the tick before, the word before it and the end word kept.
            for (const tnbSEQ* half : {&first, &second}) {
                const uint32_t* words = &up->words[(half->addr - 256) * 2];
                const int n = half->wordCount;
                EXPECT_EQ(words[n - 1], 0xFFFFFu);
                EXPECT_EQ(words[n - 2], static_cast<uint32_t>(c.ticks[m] - 1));
            }
        }
    }
    // A change of mode splices each half by its own mode.
    nb_state(k.c)->linkBandwidth = 40'320'000;
    const tXMODE full = request_for(k.c, 0), two = request_for(k.c, 2);
    tnbTWORK* up = &nb_state(k.c)->work[kNbUpload];
    ASSERT_EQ(CopyRD(k.c, &full, &two, up), 0);
    EXPECT_EQ(up->seq[up->seqCount - 2].ticks, 3500);
    EXPECT_EQ(up->seq[up->seqCount - 1].ticks, 3101);
}

TEST(NbSplice, PairIsNamedPlacedAndFoundAgainInTheCache) {
    Camera k;
    read_l814(k.c);
    tnbTWORK* up = &nb_state(k.c)->work[kNbUpload];
    const tXMODE full = request_for(k.c, 0), binned = request_for(k.c, 1);

    ASSERT_EQ(CopyRD(k.c, &full, &binned, up), 0);
    EXPECT_EQ(up->rdDirty, 1) << "a new pair must be uploaded";
    EXPECT_STREQ(up->seq[up->seqCount - 2].name, "RD10");
    EXPECT_STREQ(up->seq[up->seqCount - 1].name, "RD21");
    EXPECT_EQ(up->rdWords, 12 + 12);
    const int base = up->seqWords + up->rdSlot * up->rdSlotWords;
    EXPECT_EQ(up->seq[up->seqCount - 2].addr, 256 + base / 2);
    EXPECT_EQ(up->seq[up->seqCount - 1].addr, 256 + (base + 12) / 2);
    EXPECT_EQ(up->words[base], 0x81000u);

    up->rdSlot = 1; // the loader moves on after each program
    ASSERT_EQ(CopyRD(k.c, &full, &binned, up), 0);
    EXPECT_EQ(up->rdDirty, 0) << "the same pair is still in slot 0";
    EXPECT_EQ(up->rdSlot, 0);

    ASSERT_EQ(CopyRD(k.c, &binned, &full, up), 0);
    EXPECT_EQ(up->rdDirty, 1) << "another pair";

    tXMODE unknown = full;
    strcpy(unknown.mode.RD, "RD9");
    EXPECT_EQ(CopyRD(k.c, &unknown, &full, up), KV_ERR_INVALID_ARG);
    nb_state(k.c)->linkBandwidth = 1'000'000; // a line of 3472 x 1.5 bytes takes 124992 ticks at 24 MHz
    EXPECT_EQ(CopyRD(k.c, &full, &full, up), KV_ERR_INVALID_ARG) << "a line end past the tick field";
    nb_state(k.c)->linkBandwidth = 0;
    tnbTWORK empty{};
    empty.seqCount = 2;
    EXPECT_EQ(CopyRD(k.c, &full, &full, &empty), kNbErrText) << "no cache slot";
}

TEST(NbAfe, SubstrateCodeSaturates) {
    struct Case {
        double kvsub, vsub;
        uint32_t code;
    };
    const Case cases[] = {{1.0, 254.4, 254}, {1.0, 254.6, 255}, {1.0, -2.0, 255},
                          {1.0, NAN, 255},   {22.19, 8.0, 178}, {22.19, 12.0, 255}};
    for (const Case& c : cases)
        EXPECT_EQ(nb_VsubCode(c.kvsub, c.vsub), c.code) << c.vsub;
}

struct AfeCamera : Camera {
    tnbTWORK work{};
    tXMODE x{};
    AfeCamera() {
        c->HST[0].H1LOC[0] = 3, c->HST[0].H1LOC[1] = 40, c->HST[0].H1LOC[2] = 1;
        c->HST[0].H2LOC[0] = 40, c->HST[0].H2LOC[1] = 3, c->HST[0].H2LOC[2] = 0;
        c->AFLD[0].SEL[0] = 1;
        c->HBLKMASK = 1;
        c->kVsub = 17.0;
        c->APatCnt = 2;
        x.dwBitDepth = 12;
        x.dVsub = 9.4;
        x.dClamp = 64.7;
        x.dwMult = 65536;
        x.bySlot = 0x21;
        x.mode.Htotal = 1000;
        x.mode.HW_BinX = 2;
        x.mode.HW_Aux = 1;
        x.mode.Dac0 = 180;
        x.mode.Dac1 = 90;
    }
};

TEST(NbAfe, ClockWordsAndBlankingFollowTheReadoutLayout) {
    struct Case {
        int layout;
        uint64_t e5, e10, e11, e12;
    };
    // H1 = 3 | 40 << 8 | 1 << 16, H2 = 40 | 3 << 8, inverted: polarity flipped; entry 5 at 0x819.
    const Case cases[] = {
        {0, 0x100FFFC0CE, 0x94018187, 0x194018D, 0x194018E},
        {1, 0x000FFFC0CE, 0x94018185, 0x14018186, 0x194018F},
        {2, 0x300FFFC0CE, 0x94018187, 0x194018D, 0x8194018E},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        AfeCamera k;
        k.x.mode.CH_REV = c.layout;
        ASSERT_EQ(nb_LoadAR(k.c, &k.x, &k.work, 0x12345678), 0);
        const uint8_t* b = k.work.afe[0];
        EXPECT_EQ(entry_of(b, 5), c.e5);
        EXPECT_EQ(entry_of(b, 10), c.e10);
        EXPECT_EQ(entry_of(b, 11), c.e11);
        EXPECT_EQ(entry_of(b, 12), c.e12);
        EXPECT_EQ(entry_of(b, 9), 0x200037u) << "clamp 64.7 truncated to 64";
        EXPECT_EQ(entry_of(b, 16), 0u);
        EXPECT_EQ(entry_of(b, 21), 0xA7u);
        EXPECT_EQ(entry_of(b, 22), 0x80A7u);
        EXPECT_EQ(entry_of(b, 23), 0x2D5A504u) << "Vsub code 160, DACs 180 and 90";
        const uint8_t tail[8] = {12, 0x21, 0x39, 0x30, 0x78, 0x56, 0x34, 0x12};
        EXPECT_EQ(0, memcmp(b + 120, tail, 8));
    }
    AfeCamera bad;
    bad.x.mode.CH_REV = 3;
    EXPECT_EQ(nb_LoadAR(bad.c, &bad.x, &bad.work, 0), -1);
    EXPECT_EQ(bad.work.afeSlot, 0) << "nothing stored";
}

TEST(NbAfe, LineWidthCodeAndRingWrap) {
    AfeCamera k;
    k.x.mode.CH_REV = 0x42;
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(nb_LoadAR(k.c, &k.x, &k.work, 0), i);
    EXPECT_EQ(nb_LoadAR(k.c, &k.x, &k.work, 0), 0) << "the 17th block reuses slot 0";
    const uint8_t* b = k.work.afe[0];
    // Htotal 1000 with 0x40: w = 250; q = (2 - 1) | 1 << 3 | 65536 << 7.
    EXPECT_EQ(entry_of(b, 19), 0x40000487D2u);
    EXPECT_EQ(b[120], 12 | 0x40 | 0x20);
    k.x.mode.CH_REV = 0xC2;
    nb_LoadAR(k.c, &k.x, &k.work, 0);
    EXPECT_EQ(entry_of(k.work.afe[1], 19) >> 3 & 0xFFF, 125u);
}

} // namespace
