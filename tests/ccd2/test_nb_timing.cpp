// The nb timing-text reader: rows to fields, sequence reorganisation, hostile rows, derived geometry,
// the checks that make a mode usable, and the project's own L814.TM.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ccd/timing_text_lint.h"
#include "ccd2/l814_text.h"
#include "ccd2/nb.h"

namespace {

// Owns one zero-filled camera record on the heap and frees it in the destructor, so an instance is
// used in place and not copied. The reader calls below get a null handle: parsing and checking
// work on the record alone, with no device behind them.
struct Scratch {
    _CAMERA* c = static_cast<_CAMERA*>(calloc(1, sizeof(_CAMERA)));
    ~Scratch() { free(c); }
    NbState* nb() const { return nb_state(c); }
    // Loads the reset defaults first, then lays the text's rows over them. The check that derives
    // geometry and marks usable modes runs only after a clean parse, so after an error code no
    // mode has been passed as usable.
    int read(const std::string& text) {
        nb_InitCCDparams(nullptr, c);
        const int rc = nb_ParseCCDparams(nullptr, c, text.c_str());
        if (rc == 0) nb_CheckCCDparams(nullptr, c);
        return rc;
    }
};

// The sensor's width, the sequences and AFE rows every usable mode needs, and one mode that uses them.
const char* kSensor = "-Hactive = 3448\n";
// In a header row the first number is the word count, end word included, and the second is one
// more than the word before FFFFF: 0x17 is 23 for H1US's 24, and 0xDAB is 3499 for RD1's 3500.
const char* kSequences = "/H1US 4 24\n.80000 00006 00017 FFFFF\n"
                         "/H10US 4 240\n.80000 00006 000EF FFFFF\n"
                         "/SWP1 4 57\n.01000 03008 00038 FFFFF\n"
                         "/HSWP 4 1024\n.20000 60004 003FF FFFFF\n"
                         "/RP0 4 513\n.01000 09040 00200 FFFFF\n"
                         "/RD1 6 3500\n.81000 03008 00040 0071A 00DAB FFFFF\n";
// An index key such as :HScnt or :APatCnt selects the row that the keys after it fill. The pattern
// and field counts are later worked out from the highest row used, but HScnt is kept as written,
// so the text itself must go on to :HScnt = 1 after filling row 0.
const char* kAfe = ":HScnt = 0\n:HS = 1 0\n:HScnt = 1\n:APatCnt = 0\n:HTO = 24 3350 0 0 0 0\n"
                   ":AFldCnt = 0\n:SEL = 0 1\n:HSyn0 = 20 0\n";
// ModeCnt has two roles: :ModeCnt = 0 selects the first mode to fill, and the last :ModeCnt leaves
// the number of modes. Tests that append mode rows therefore select a mode again and close with
// the count.
const char* kMode = ":ModeCnt = 0\n:dwCx = 1000\n:dwCy = 800\n:dwFields = 1\n:dwBinX = 1\n:dwBinY = 1\n"
                    ":TG_Freq = 24000000\n:RP0 = RP0\n:RD = RD1\n:HW_BinX = 1\n:HW_BinY = 1\n:RD_BinY = 1\n"
                    ":ModeCnt = 1\n";
// A text that gives exactly one usable mode. Tests append rows to it and rely on a later row
// replacing an earlier one with the same key.
std::string base() {
    return std::string(kSensor) + kSequences + kAfe + kMode;
}

using nbtest::l814;

TEST(NbTimingText, RowsLandInTheirFields) {
    Scratch s;
    // The appended rows start at mode 8, beyond the single mode that counts, so the mode values
    // can be checked without disturbing mode 0. The :ModeCnt = 1 among them sets the count back.
    const std::string text = base() + "-Sensor=KAF-8300\n-Mosaic   =    MONO\n-Fields\n-MinVsub = nan\n"
                                      "-MaxVsub = inf\n-kVsub = 22.19\n-dwBusSpeed = 480\n"
                                      ":ModeCnt = 8\n:dwCy = 100\t200\n:description = Binned strip ; a comment\n"
                                      ":CH_REV = 0x40 80\n:ModeCnt = 1\n:AFldCnt = 1\n:AFldCnt = 2\n"
                                      ":TADJ_K = 1.5\n:DOutPhase = 1 2 3\n:HBLKMASK = 1F\n";
    ASSERT_EQ(s.read(text), 0);
    EXPECT_STREQ(s.c->Sensor, "KAF-8300");
    EXPECT_STREQ(s.c->MosaicName, "MONO");
    EXPECT_EQ(s.c->Fields, 0) << "a key without '=' sets nothing";
    EXPECT_EQ(s.c->MinVsub, 5.0) << "nan is refused, the default stays";
    EXPECT_EQ(s.c->MaxVsub, 15.0) << "inf is refused";
    EXPECT_EQ(s.c->kVsub, 22.19);
    EXPECT_EQ(s.nb()->dwBusSpeed, 480);
    // Column n of a mode row goes to the selected mode plus n: with 8 selected, 100 lands in mode
    // 8 and 200 in mode 9. Mode 10 has no column and stays 0.
    EXPECT_EQ(s.c->modes[8].dwCy, 100u);
    EXPECT_EQ(s.c->modes[9].dwCy, 200u);
    EXPECT_EQ(s.c->modes[10].dwCy, 0u);
    EXPECT_STREQ(s.c->modes[8].description, " Binned strip ") << "the text after '=' up to the comment";
    EXPECT_EQ(s.c->modes[8].CH_REV, 0x40);
    // CH_REV is read as hexadecimal with or without the 0x prefix, so the plain 80 becomes 0x80.
    EXPECT_EQ(s.c->modes[9].CH_REV, 0x80);
    EXPECT_EQ(s.c->modes[10].CH_REV, 2) << "reset default";
    // A mode that names no swap sequences uses these two names, which is why kSequences has to
    // define both SWP1 and HSWP for mode 0 to be usable.
    EXPECT_STREQ(s.c->modes[10].SWP, "SWP1");
    EXPECT_STREQ(s.c->modes[10].HSWP, "HSWP");
    EXPECT_EQ(s.c->modes[10].minCy, 32u);
    EXPECT_EQ(s.c->AFldCnt, 3) << "field rows 0 to 2";
    EXPECT_EQ(s.c->APatCnt, 1);
    EXPECT_EQ(s.c->HScnt, 1) << "the sync row selector stays as the text leaves it";
    EXPECT_EQ(s.c->TADJ_K, 1.5);
    EXPECT_EQ(s.c->DOutPhase[2], 3);
    EXPECT_EQ(s.c->HBLKMASK, 0x1Fu);
    EXPECT_EQ(s.c->ModeCnt, 1);
}

TEST(NbTimingText, ReadoutSequencesGoLastAndLeaveRoomForTheCache) {
    Scratch s;
    // RD1 stands between the two other sequences on purpose: the reader has to move it behind
    // H10US, and records, words and addresses must all follow that move.
    const std::string text = std::string(kAfe) + kMode +
                             "/H1US 4 24\n.80000 00006 00017 FFFFF\n"
                             "/RD1 4 100\n.81000 03008 00063 FFFFF\n"
                             "/H10US 2 240\n.000EF FFFFF\n";
    ASSERT_EQ(s.read(text), 0);
    const tnbTWORK& parsed = s.nb()->work[kNbParsed];
    const tnbTWORK& up = s.nb()->work[kNbUpload];
    ASSERT_EQ(parsed.seqCount, 3);
    EXPECT_STREQ(parsed.seq[0].name, "H1US");
    EXPECT_STREQ(parsed.seq[1].name, "H10US");
    EXPECT_STREQ(parsed.seq[2].name, "RD1");
    // An address is 256 plus half the words stored before the sequence. H1US's 4 words put H10US
    // at 258, and 4 + 2 words put RD1 at 259.
    EXPECT_EQ(parsed.seq[1].addr, 256 + 2);
    EXPECT_EQ(parsed.seq[2].addr, 256 + 3);
    EXPECT_EQ(parsed.words[4], 0x000EFu) << "H10US's words follow H1US's";
    EXPECT_EQ(parsed.words[6], 0x81000u) << "RD1's words follow H10US's";
    EXPECT_EQ(up.seqCount, 4) << "two free records for the readout pair";
    EXPECT_STREQ(up.seq[1].name, "H10US");
    EXPECT_EQ(up.seq[2].name[0], '\0');
    // Only the words of H1US (4) and H10US (2) are fixed in the upload copy. Everything behind
    // them is divided into readout slots.
    EXPECT_EQ(up.seqWords, 6);
    EXPECT_EQ(up.rdSlotWords, 8);
    // 506 words remain after the fixed ones, which makes 63 slots of 8. The last 2 words belong to
    // no slot.
    EXPECT_EQ(up.rdSlots, (512 - 6) / 8);
    EXPECT_EQ(up.words[6], 0u) << "the cache starts empty";
}

TEST(NbTimingText, MalformedSequencesAndWordsAreRefused) {
    std::string many;
    // Each of these sequences is well formed by itself, so only their number, added to the six in
    // base(), breaks the limit.
    for (int i = 0; i < 33; ++i)
        many += "/S" + std::to_string(i) + " 2 10\n.00009 FFFFF\n";
    // The count is even and 65 rows of 8 supply 520 words, so the announced 514 do exist. What is
    // exceeded is the store of 512 words.
    std::string words = "/BIG 514 10\n";
    for (int i = 0; i < 65; ++i)
        words += ".1 2 3 4 5 6 7 8\n";
    struct Case {
        const char* what;
        std::string text;
    };
    // Apart from the last case, each text is base() plus one fault, so the refusal can only come
    // from the added rows. The last one leaves out base()'s sequences, because RD1 would supply
    // the missing readout.
    const Case cases[] = {
        {"header with a name only", base() + "/X\n"},
        {"negative word count", base() + "/X -2 10\n.1 FFFFF\n"},
        {"odd word count", base() + "/X 3 10\n.1 2 FFFFF\n"},
        {"word count past the words that follow", base() + "/X 8 10\n.1 FFFFF\n"},
        {"name longer than 15 characters", base() + "/ABCDEFGHIJKLMNOPQ 2 10\n.1 FFFFF\n"},
        {"more than 32 sequences", base() + many},
        {"more than 512 words", base() + words},
        {"no readout sequence", std::string(kAfe) + kMode + "/H1US 4 24\n.80000 00006 00017 FFFFF\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        EXPECT_EQ(s.read(c.text), kNbErrText);
        EXPECT_FALSE(nb_ModeUsable(s.c, 0));
    }
}

TEST(NbTimingText, HostileRowsLeaveTheStoresIntact) {
    Scratch s;
    // Row keys before their index key, indices outside the tables, columns past the mode records.
    const std::string hostile = ":HTO = 9 9 9 9 9 9\n:SCP = 7\n:H1LOC = 5 5 5\n:APatCnt = 40\n:AFldCnt = -3\n"
                                ":ModeCnt = 60\n:dwCy = 1 2 3 4 5 6 7 8\n:ModeCnt = -1\n:Htotal = 9\n";
    // The hostile rows come before base() because row keys are only homeless while no index key
    // has been read. They are dropped without an error, and the good text behind them still gives
    // a usable mode.
    ASSERT_EQ(s.read(hostile + base()), 0);
    EXPECT_EQ(s.c->APAT[0].HTO[0], 24) << "only the text's own row 0 is set";
    EXPECT_EQ(s.c->APAT[0].HTO[2], 0);
    // Nothing in base() sets SCP or H1LOC, so a zero here means that the stray rows were not
    // written to row 0.
    EXPECT_EQ(s.c->AFLD[0].SCP[0], 0);
    EXPECT_EQ(s.c->HST[0].H1LOC[0], 0);
    // The row that starts at mode 60 has eight columns. Every record from 56 up still holds 0, so
    // none of them was stored.
    for (int m = 56; m < kModeRecords; ++m)
        EXPECT_EQ(s.c->modes[m].dwCy, 0u) << m;
    EXPECT_EQ(s.c->ModeCnt, 1);
    EXPECT_TRUE(nb_ModeUsable(s.c, 0));

    Scratch big;
    ASSERT_EQ(big.read(base() + ":ModeCnt = 1000\n"), 0);
    EXPECT_EQ(big.c->ModeCnt, kModeRecords) << "the count is clamped to the records";
}

TEST(NbTimingText, GeometryFollowsTheDerivationSteps) {
    Scratch s;
    // Hactive 3388, Hshift 0, HW_BinX 1, dwCx 3388, MinGap 0: HgapR 0.
    const std::string text = base() + "-Hactive = 3388\n-MinGap = 0\n:ModeCnt = 0\n:dwCx = 3388 1000\n"
                                      ":Hshift = 0 -1\n:HblackL = 10 10\n:HblackR = -1 12\n:dwCy = 800 400\n"
                                      ":VblackT = 4 4\n:VgapT = 2 2\n:VgapB = 3 3\n:VdummyB = 1 1\n:dwFields = 1 2\n"
                                      ":HW_BinX = 1 2\n:HW_BinY = 1 2\n:RD_BinY = 1 1\n:dwBinX = 1 4\n:dwBinY = 1 4\n"
                                      ":TG_Freq = 24000000 24000000\n:RD = RD1 RD1\n:RP0 = RP0 RP0\n"
                                      ":dsp.RBO = -1 5\n:dsp.RBN = -1 -1\n:ModeCnt = 2\n";
    ASSERT_EQ(s.read(text), 0);
    const KBMODE& a = s.c->modes[0];
    EXPECT_EQ(a.HgapR, 0);
    EXPECT_EQ(a.HgapL, 0) << "Horigin 10 = HgapL 0 + HblackL 10";
    EXPECT_EQ(a.Horigin, 10);
    EXPECT_EQ(a.HW_Aux, 1u) << "HS[0] of sync row 0";
    // The sum is 23 - 13 = 10. The 20 is the first HSyn0 value in kAfe.
    EXPECT_EQ(a.SynPos, 20 + 0 + 3 - 1 * (3 + 10));
    EXPECT_EQ(a.Htotal, 3400) << "10 + 3388 + 0 rounded up to 4";
    // Derived from the -1 in the text: rounding 3398 up to 3400 leaves 2 columns over, and they
    // become the right black columns.
    EXPECT_EQ(a.HblackR, 2);
    // Horigin 10 plus dwCx 3388, the first column behind the image.
    EXPECT_EQ(a.dsp.RBO, 3398);
    EXPECT_EQ(a.dsp.RBN, 2);
    EXPECT_EQ(a.Vorigin, 6);
    EXPECT_EQ(a.Vtotal, 6 + 800 + 3 + 0 + 1);
    const KBMODE& b = s.c->modes[1];
    // Software binning is what the hardware leaves over: dwBinX 4 / HW_BinX 2 = 2. Vertically the
    // 4 is divided by HW_BinY 2 and RD_BinY 1.
    EXPECT_EQ(b.swBinX, 2u);
    EXPECT_EQ(b.swBinY, 2u);
    EXPECT_EQ(b.Hshift, 0) << "MinGap 0 x HW_BinX";
    // HgapR = ((3388 - 0) / 2 - 1000 = 694) + 1 rounded down to even = 694.
    EXPECT_EQ(b.HgapR, 694);
    EXPECT_EQ(b.Htotal, (10 + 1000 + 694 + 3) / 4 * 4);
    EXPECT_EQ(b.dsp.RBO, 5) << "a set value stays";
    EXPECT_EQ(b.dsp.RBN, 4);
    EXPECT_EQ(s.c->Hfield, 3400);
    // Mode 1 has 4 + 2 + 400 + 3 + 1 = 410 lines, but it reads them in two fields, so it needs
    // only 205 per field.
    EXPECT_EQ(s.c->Vfield, 810) << "the larger of mode 0's 810 and ceil(410 / 2)";
}

// A fault inside a single mode is not a text error: the read returns 0 and only that mode is
// marked as unusable.
TEST(NbTimingText, ModesThatCannotBeComposedAreMarked) {
    struct Case {
        const char* what;
        std::string rows;
    };
    // Each row overrides one setting of a mode that is otherwise usable. kAfe loads only sync row
    // 0 and field row 0, so HSSEL 3 and FSEL 1 point at rows that the text never filled.
    const Case cases[] = {
        {"fields 0", ":dwFields = 0\n"},
        {"hardware binning 0", ":HW_BinX = 0\n"},
        {"readout binning 0", ":RD_BinY = 0\n"},
        {"clock 0", ":TG_Freq = 0\n"},
        {"sync row not loaded", ":HSSEL = 3\n"},
        {"field row not loaded", ":FSEL = 1\n"},
        {"layout 3", ":CH_REV = 3\n"},
        {"unknown readout", ":RD = RD9\n"},
        {"readout name of 15 characters", ":RD = RD1XXXXXXXXXXXX\n"},
        {"unknown swap sequence", ":SWP = SWP7\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        ASSERT_EQ(s.read(base() + ":ModeCnt = 0\n" + c.rows + ":ModeCnt = 1\n"), 0);
        EXPECT_FALSE(nb_ModeUsable(s.c, 0));
    }
    Scratch ok;
    ASSERT_EQ(ok.read(base()), 0);
    EXPECT_TRUE(nb_ModeUsable(ok.c, 0));
    EXPECT_FALSE(nb_ModeUsable(ok.c, 1)) << "past the mode count";
    // The index is unsigned, so a -1 from a caller arrives as this value and must fail the range
    // check instead of reaching a record.
    EXPECT_FALSE(nb_ModeUsable(ok.c, 0xFFFFFFFFu));

    // Readouts without a word before their line end: one word closed by its end word, or end words alone
    // (only the last one closes the sequence; the one before it would end the line).
    for (const char* rd : {"/RD2 2 10\n.00009 FFFFF\n", "/RD2 2 10\n.FFFFF FFFFF\n"}) {
        SCOPED_TRACE(rd);
        Scratch short_rd;
        // The reader accepts both sequences, since their word count is even and matches the words
        // that follow. It is the mode check that turns down a mode reading through them.
        ASSERT_EQ(short_rd.read(base() + rd + ":ModeCnt = 0\n:RD = RD2\n:ModeCnt = 1\n"), 0);
        EXPECT_FALSE(nb_ModeUsable(short_rd.c, 0));
    }
}

TEST(NbTimingText, L814ReadsWithEveryModeUsable) {
    Scratch s;
    const std::string text = l814();
    // Stops here on an empty text, which would otherwise show up as a misleading reader error.
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(s.read(text), 0);
    ASSERT_EQ(s.c->ModeCnt, 4);
    for (int m = 0; m < 4; ++m)
        EXPECT_TRUE(nb_ModeUsable(s.c, m)) << m;
    EXPECT_EQ(s.c->NCR, 1);
    EXPECT_GE(s.nb()->work[kNbParsed].getTS("SHT"), 0);
    // The upload tests replace this setting by its exact spelling in the text, and with 0 left in
    // place they expect the selector to be chosen from the bus.
    EXPECT_EQ(s.c->dwIsoChunkSel, 0);
    EXPECT_EQ(s.c->modes[2].CH_REV, 0x80);
    EXPECT_EQ(s.c->modes[3].dwCy, s.c->modes[3].minCy);
    const tnbTWORK& up = s.nb()->work[kNbUpload];
    EXPECT_GE(up.rdSlots, 2);
    // Readout sequences of different lengths.
    std::map<int, int> lengths;
    const tnbTWORK& parsed = s.nb()->work[kNbParsed];
    for (int i = 0; i < parsed.seqCount; ++i)
        if (strncmp(parsed.seq[i].name, "RD", 2) == 0) ++lengths[parsed.seq[i].wordCount];
    EXPECT_GE(lengths.size(), 2u);
}

// Goes through textlint's own row parser instead of the nb reader, so the text's limits are
// measured apart from the code that enforces them.
TEST(NbTimingText, L814PassesTheLint) {
    int total = 0;
    const auto seqs = textlint::sequences(textlint::rows_of(l814()));
    for (const auto& q : seqs) {
        SCOPED_TRACE(q.name);
        EXPECT_GE(q.line, 2u) << "two words before the end words";
        // rfind with position 0 matches only at the start of the name, so it is a prefix test.
        if (q.name.rfind("RD", 0) == 0) {
            EXPECT_LE(q.words, kNbMaxRdWords);
            EXPECT_LE(q.name.size(), static_cast<size_t>(kNbMaxRdName));
        }
        // Readout sequences count too, because the parsed copy holds the words of every sequence
        // in one store.
        total += q.words;
    }
    EXPECT_LE(static_cast<int>(seqs.size()), kNbSequences);
    EXPECT_LE(total, kNbWords);
}

} // namespace
