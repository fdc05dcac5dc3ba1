// Timing-text reader: rows to fields, bounded tables, the whole-text parse with chunk selector,
// readout fitting and TG upload, and the mode-record completion.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ccd/kb.h"
#include "ccd/kb_fake_device.h"
#include "core/identify.h"
#include "platform/text_reader.h"
#include "support/capture_stderr.h"

namespace {

using kbfake::device;
using kbfake::KbCamera;

// Steps 1 and 2 of a whole-text parse, without the camera.
void parse_text(_CAMERA* c, const std::string& text) {
    // Values go to the record numbered ModeCnt plus their column, so the count starts at zero
    // here; otherwise a count left by an earlier text would shift the columns of rows that come
    // before their own :ModeCnt.
    c->ModeCnt = 0;
    // A null row resets the parser's fields to their defaults. It has to come before the first
    // real row, because it would wipe values already read.
    kb_ParseLine(c, nullptr);
    char row[256];
    // GetRow copies one row into the buffer and returns where the next one starts, or null when
    // the text is used up. The 256-byte buffer keeps 255 characters of a row plus the terminator.
    for (const char* p = GetRow(text.c_str(), row, sizeof row); p; p = GetRow(p, row, sizeof row))
        if (skip_ws(row)) kb_ParseLine(c, row);
}

// The row is taken by value because kb_ParseLine wants a writable buffer, which a string literal
// cannot give.
int parse_row(_CAMERA* c, std::string row) {
    return kb_ParseLine(c, row.data());
}

using KbParse = KbCamera;

// Runs small texts through the parser one after another on the same camera and checks the fields
// they fill. The texts also pin the tolerated forms: CR LF ends, blanks around the equals sign,
// comment rows, and a wrong-case key or unreadable value that leaves the earlier value standing.
TEST_F(KbParse, RowsFillTheirFields) {
    struct Case {
        const char* name;
        std::string text;
        std::function<void(const _CAMERA&)> check;
    };
    // The first nine characters hold the value 1, then 260 blanks push the 2 to index 269. That
    // lies past the 255 characters GetRow keeps, so the parser sees a single column.
    const std::string long_row = ":dwCx = 1" + std::string(260, ' ') + "2";
    const Case cases[] = {
        {"rows, empty rows and comments", "-Hactive=1628\r\n\r\n;x\n-Vactive = 1236\n",
         [](const _CAMERA& c) {
             EXPECT_EQ(c.Hactive, 1628);
             EXPECT_EQ(c.Vactive, 1236);
         }},
        {"bad value and wrong case", "-Hactive=7\n- Hactive =abc\n-hactive=5\n",
         [](const _CAMERA& c) { EXPECT_EQ(c.Hactive, 7); }},
        {"tabs read as blanks", "-Vactive\t=\t99\n:ModeCnt\t=\t5\n",
         [](const _CAMERA& c) {
             EXPECT_EQ(c.Vactive, 99);
             EXPECT_EQ(c.ModeCnt, 5);
         }},
        {"sensor keys", "-Sensor = ICX-274AQ\n-Mosaic = RGGB\n-MinGain = 1.5\n-AFE = 9970\n-RB = 0.25\n-WBG = 1.125\n",
         [](const _CAMERA& c) {
             EXPECT_STREQ(c.Sensor, "ICX-274AQ");
             EXPECT_STREQ(c.MosaicName, "RGGB");
             EXPECT_EQ(c.MinGain, 1.5);
             EXPECT_EQ(c.AFE, 9970);
             // Two keys land inside arrays: RB in element [0][2] of defaultMatrix and WBG in
             // element 1 of defaultWB. The real values used here are exact in binary, so plain
             // equality is enough.
             EXPECT_EQ(c.defaultMatrix[0][2], 0.25);
             EXPECT_EQ(c.defaultWB[1], 1.125);
         }},
        {"row cut at 255 characters", long_row + "\n",
         [](const _CAMERA& c) {
             EXPECT_EQ(c.modes[0].dwCx, 1u);
             // Without the cut, the 2 would be read as the second column and show up here in
             // record 1.
             EXPECT_EQ(c.modes[1].dwCx, 0u);
         }},
        {"headers and words", "/A 12 100\n.1 2 3 4 5 6 7 8\n.9 A B FFFFF\n/B 2 10\n/RD1 12\n",
         [](const _CAMERA& c) {
             EXPECT_EQ(c.nTGWords, 12);
             // TG words are read as hexadecimal. The second row continues at index 8 with 9, so
             // index 9 holds A and index 11 holds FFFFF.
             EXPECT_EQ(c.TGWords[9], 0xAu);
             EXPECT_EQ(c.TGWords[11], 0xFFFFFu);
             EXPECT_EQ(c.nSeq, 3);
             EXPECT_EQ(c.Seq[0].start, 256);
             EXPECT_EQ(c.Seq[0].words, 12);
             EXPECT_EQ(c.Seq[0].ticks, 100);
             EXPECT_STREQ(c.Seq[1].name, "B");
             // A sequence's start moves by one for every two words: the first begins at 256 and
             // has 12 words, so the next begins at 256 + 12 / 2 = 262.
             EXPECT_EQ(c.Seq[1].start, 262);
             EXPECT_EQ(c.Seq[2].ticks, 0) << "two fields are enough";
         }},
        {"mode columns", ":ModeCnt = 8\n: dwCx= 814 1628\n",
         [](const _CAMERA& c) {
             // With ModeCnt 8, column 0 belongs to record 8 and column 1 to record 9; the
             // neighbours 7 and 10 must stay zero.
             EXPECT_EQ(c.modes[8].dwCx, 814u);
             EXPECT_EQ(c.modes[9].dwCx, 1628u);
             EXPECT_EQ(c.modes[10].dwCx, 0u);
             EXPECT_EQ(c.modes[7].dwCx, 0u);
         }},
        {"description", ":ModeCnt = 3\n: description = Binning 2x2 PS 40.1Hz HS; rest\n",
         [](const _CAMERA& c) {
             // A description takes the whole rest of the row as one value for a single record, up
             // to the semicolon. The blank after the equals sign is kept, and the words do not
             // spread over further columns.
             EXPECT_STREQ(c.modes[3].description, " Binning 2x2 PS 40.1Hz HS");
             EXPECT_STREQ(c.modes[4].description, "");
         }},
        {"names", ": RD= RD2HS RD1 // comment\n:ModeCnt = 4\n:RP0 = ABCDEFGHIJKLMNOPQRST\n",
         [](const _CAMERA& c) {
             // The // ends the list of names, so record 2 gets none.
             EXPECT_STREQ(c.modes[0].RD, "RD2HS");
             EXPECT_STREQ(c.modes[1].RD, "RD1");
             EXPECT_STREQ(c.modes[2].RD, "");
             // A name holds 15 characters and its terminator. The 20 letters are therefore split:
             // the first 15 fill record 4 and the remaining PQRST is read as the next column,
             // record 5.
             EXPECT_STREQ(c.modes[4].RP0, "ABCDEFGHIJKLMNO");
             EXPECT_STREQ(c.modes[5].RP0, "PQRST");
         }},
        {"hexadecimal and decimal", ": HW_Aux= 6 0 4\n: CH_REV= 0x30\n:HW_Aux = A\n",
         [](const _CAMERA& c) {
             // The later row has one column and replaces record 0's 6 with hexadecimal A, while
             // record 2 keeps the 4 from the first row.
             EXPECT_EQ(c.modes[0].HW_Aux, 0xAu);
             EXPECT_EQ(c.modes[2].HW_Aux, 4u);
             // CH_REV is read as decimal, so 0x30 gives 0 and reading stops at the x; the rest of
             // the token does not become a second column.
             EXPECT_EQ(c.modes[0].CH_REV, 0);
             EXPECT_EQ(c.modes[1].CH_REV, 2) << "the reset's default";
         }},
        {"aliases, reals and defaults", ":Gain[0] = 3\n:DefGain = 4.5 5\n:dsp.QTH = 500\n:Vsub[2] = 9.5\n",
         [](const _CAMERA& c) {
             EXPECT_EQ(c.modes[0].Gain[0], 4.5) << "the later row wins";
             EXPECT_EQ(c.modes[1].Gain[0], 5.0);
             EXPECT_EQ(c.modes[0].dsp.QTH, 500.0);
             EXPECT_EQ(c.modes[0].Vsub[2], 9.5);
             // The records are zeroed before the parse, so these nonzero values can have come from
             // nothing but the parser's reset.
             EXPECT_EQ(c.modes[0].minCy, 32u);
             EXPECT_EQ(c.modes[63].swBinY, 1u);
             EXPECT_EQ(c.modes[5].HblackR, -1);
         }},
        {"AFE tables",
         ":AFldCnt = 1\n: SCP = 0 1 2 3 4 5 6 7 8\n:HSyn0 = 20\n:APatCnt = 0\n:CT = 2 6\n"
         ":HScnt=0\n:HS = 1 0\n:HScnt=1\n:H1LOC = 1 2 3\n:HScnt=2\n:DOutPhase = 4 5 6\n:HCLKMODE = 1F\n",
         [](const _CAMERA& c) {
             // The selector rows AFldCnt, APatCnt and HScnt name the table row that later keys
             // fill, counted from zero. AFldCnt 1 therefore sends SCP and HSyn0 to AFLD[1].
             for (int i = 0; i < 9; ++i)
                 EXPECT_EQ(c.AFLD[1].SCP[i], i);
             EXPECT_EQ(c.AFLD[1].HSyn0[0], 20);
             EXPECT_EQ(c.APAT[0].CT[1], 6);
             EXPECT_EQ(c.HScnt, 2);
             EXPECT_EQ(c.HST[0].HS[0], 1);
             EXPECT_EQ(c.HST[1].H1LOC[2], 3);
             // DOutPhase and HCLKMODE belong to the camera and not to an HST row, although they
             // follow a HScnt row in the text. HCLKMODE is read as hexadecimal.
             EXPECT_EQ(c.DOutPhase[2], 6);
             EXPECT_EQ(c.HCLKMODE, 0x1Fu);
         }},
        {"temperature keys", ":PTBL_T = 9 9 9 9 9 9\n: PTBL_T = -1.5 -1.2 3\n:TADJ_T = 0.05\n:PTD255 = -40\n",
         [](const _CAMERA& c) {
             EXPECT_EQ(c.PTBL_T[0], -1.5);
             EXPECT_EQ(c.PTBL_T[2], 3.0);
             // The second PTBL_T row has three values and replaces elements 0 to 2; from element 3
             // on the 9 of the first row remains.
             EXPECT_EQ(c.PTBL_T[3], 9.0);
             EXPECT_EQ(c.TADJ_T, 0.05);
             EXPECT_EQ(c.PTD255, -40.0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous text left in the records, so a value found afterwards was set
        // by this text or by the reset.
        memset(camera->modes, 0, sizeof camera->modes);
        parse_text(camera, c.text);
        c.check(*camera);
    }
    // A sequence header needs a name and a word count. With less, the parser answers 22, while the
    // row "/RD1 12" above is accepted with zero ticks.
    EXPECT_EQ(parse_row(camera, "/RD1"), 22);
    EXPECT_EQ(parse_row(camera, "/"), 22);
}

// Hostile rows write only inside their own table.
TEST_F(KbParse, TablesAreBounded) {
    // A stretch of bytes inside _CAMERA. Working in bytes lets the test compare the entire record
    // and catch a write that lands in an unrelated field.
    struct Range {
        size_t offset, size;
    };
#define FIELD(f)                                                                                                       \
    Range {                                                                                                            \
        offsetof(_CAMERA, f), sizeof(_CAMERA::f)                                                                       \
    }
    struct Case {
        const char* name;
        std::string text;
        std::vector<Range> may_change;
        std::function<void(const _CAMERA&)> check;
    };
    // Both texts run past their tables: 34 headers against 32 Seq entries, and 90 rows of 8 words,
    // 720 in all, against 640 TGWords.
    std::string sequences, words;
    for (int i = 0; i < 34; ++i)
        sequences += "/S" + std::to_string(i) + " 2 5\n";
    for (int i = 0; i < 90; ++i)
        words += ".1 2 3 4 5 6 7 8\n";
    const Case cases[] = {
        {"34 sequence headers",
         sequences,
         {FIELD(Seq), FIELD(nSeq)},
         [](const _CAMERA& c) {
             EXPECT_EQ(c.nSeq, 32);
             // The surplus headers are dropped; they do not overwrite the last entry, which still
             // carries the 32nd name.
             EXPECT_STREQ(c.Seq[31].name, "S31");
         }},
        {"720 TG words",
         words,
         {FIELD(TGWords), FIELD(nTGWords)},
         [](const _CAMERA& c) { EXPECT_EQ(c.nTGWords, 640); }},
        {"long sequence name",
         "/ABCDEFGHIJKLMNOPQRST 4 9\n",
         {FIELD(Seq), FIELD(nSeq)},
         [](const _CAMERA& c) {
             // The name is cut to 15 letters and its tail is skipped, so it is not mistaken for
             // the word count; 4 and 9 still reach words and ticks.
             EXPECT_STREQ(c.Seq[0].name, "ABCDEFGHIJKLMNO");
             EXPECT_EQ(c.Seq[0].words, 4);
             EXPECT_EQ(c.Seq[0].ticks, 9);
         }},
        {"columns past the last record",
         ":ModeCnt = 60\n:dwCx = 1 2 3 4 5 6 7 8\n:description = x;\n",
         {FIELD(modes), FIELD(ModeCnt)},
         [](const _CAMERA& c) {
             // Columns 0 to 3 fill records 60 to 63, so the last record gets 4, and the values 5
             // to 8 have no record to go to.
             EXPECT_EQ(c.modes[63].dwCx, 4u);
             EXPECT_STREQ(c.modes[60].description, " x");
         }},
        {"negative column",
         ":ModeCnt = -3\n:dwCy = 1 2 3 4\n:ModeCnt = 64\n:description = y;\n",
         {FIELD(modes), FIELD(ModeCnt)},
         [](const _CAMERA& c) {
             // Starting at -3, the first three values fall before the table and are skipped; the
             // fourth lands at -3 + 3 = 0. The count 64 is stored as read, but the description for
             // record 64 is dropped since 63 is the last.
             EXPECT_EQ(c.modes[0].dwCy, 4u);
             EXPECT_EQ(c.ModeCnt, 64);
         }},
        {"selectors outside the tables",
         ":HScnt = 40\n:HS = 1 1\n:APatCnt = -5\n:CT = 1\n:AFldCnt = 33\n:SEL = 1\n",
         {},
         [](const _CAMERA& c) { EXPECT_EQ(c.HScnt, -1); }},
        {"row keys before their selector", ":SCP = 1 2 3\n:HTO = 1\n:H1LOC = 5\n", {}, [](const _CAMERA&) {}},
    };
#undef FIELD
    std::vector<uint8_t> before(sizeof(_CAMERA));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The snapshot is taken after the reset, so the reset's own writes do not count as changes
        // made by the rows.
        kb_ParseLine(camera, nullptr);
        memcpy(before.data(), camera, sizeof(_CAMERA));
        {
            char row[256];
            // Unlike parse_text, this passes each row on without filtering by skip_ws.
            for (const char* p = GetRow(c.text.c_str(), row, sizeof row); p; p = GetRow(p, row, sizeof row))
                kb_ParseLine(camera, row);
        }
        const auto* now = reinterpret_cast<const uint8_t*>(camera);
        for (size_t i = 0; i < sizeof(_CAMERA); ++i) {
            if (now[i] == before[i]) continue;
            bool allowed = false;
            for (const auto& r : c.may_change)
                allowed |= i >= r.offset && i < r.offset + r.size;
            // Stops at the first stray byte and names its offset, which tells the field it belongs
            // to.
            ASSERT_TRUE(allowed) << "byte " << i << " changed";
        }
        c.check(*camera);
    }
}

// A text of `words` TG words in sequences of up to 32 words.
std::string text_with_words(int words) {
    // The words are numbered in decimal digits but the parser reads them as hexadecimal, so word
    // 33 is stored as 0x33. A count of 70 gives sequences of 32, 32 and 6 words.
    std::string t = "-Hactive = 1628\n:TG_Freq = 12288000\n";
    int n = 0;
    while (n < words) {
        const int k = std::min(32, words - n);
        t += "/S" + std::to_string(n) + " " + std::to_string(k) + " 10\n";
        // A dot opens a row at each eighth word, and the row ends after eight words or at the end
        // of the sequence, so a short last row is closed before the next header.
        for (int i = 0; i < k; ++i)
            t += (i % 8 == 0 ? "." : " ") + std::to_string(n + i) + ((i % 8 == 7 || i == k - 1) ? "\n" : "");
        n += k;
    }
    return t;
}

using KbParseCCD = KbCamera;

// Follows the selector from its source to the device. The register and dwIsoChunkSel hold it
// multiplied by 8, so 23 becomes 184 and the text's 20 becomes 160. The bus information is read
// when the configured value is 0, and a failed read falls back to 192 instead of ending the parse.
TEST_F(KbParseCCD, ChunkSelector) {
    struct Case {
        const char* name;
        int32_t configured; // the selector before the text, as bring-up leaves it
        bool read_fails;
        uint8_t written;
        int bus_reads;
    } cases[] = {
        {"configured 23", 23, false, 184, 0},
        {"from the bus information", 0, false, 208, 1},
        {"bus information unreadable", 0, true, 192, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device() = kbfake::Device{};
        device().blocks[0xFE0001] = {0x25, 0xFF, 0xFF, 0xFF};
        if (c.read_fails) device().fail[0xFE0001] = 2;
        camera->dwIsoChunkSel = c.configured;
        std::string text = text_with_words(4);
        EXPECT_EQ(kb_ParseCCDparams(h, camera, text.data()), 0);
        EXPECT_EQ(device().writes_to(0xFF003C), (std::vector<std::vector<uint8_t>>{{c.written}}));
        EXPECT_EQ(device().reads_of(0xFE0001), c.bus_reads);
        EXPECT_EQ(camera->dwIsoChunkSel, int32_t{c.written});
        EXPECT_EQ(camera->iChunk, 3072);
        EXPECT_EQ(camera->iHeaderSize, 16);
        // The payload is the chunk size less the header: 3072 - 16 = 3056.
        EXPECT_EQ(camera->iPayload, 3056);
    }
    // The text's own selector wins over the configured one.
    device() = kbfake::Device{};
    // Set again because the parse replaces the plain selector with the multiplied one.
    camera->dwIsoChunkSel = 23;
    std::string text = "-dwIsoChunkSel = 20\n";
    EXPECT_EQ(kb_ParseCCDparams(h, camera, text.data()), 0);
    EXPECT_EQ(device().writes_to(0xFF003C), (std::vector<std::vector<uint8_t>>{{160}}));
}

TEST_F(KbParseCCD, TransportFailuresEndTheParse) {
    struct Case {
        const char* name;
        uint32_t address;
        int status;
        // The size the fake device reports at 0x48BC. With 16 bytes the header takes the whole
        // chunk, the payload is 0 and the parse answers 2.
        uint32_t chunk;
        int result;
    } cases[] = {
        {"selector write", 0xFF003C, 3, 3072, 3},
        {"chunk size read", 0x48BC, 10, 3072, 10},
        {"chunk of 16 bytes leaves no payload", 0, 0, 16, 2},
        {"TG block write", 0xC80440, 3, 3072, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device() = kbfake::Device{};
        device().qlets[0x48BC] = c.chunk;
        // Address 0 stands for no injected failure, as in the row whose error comes from the chunk
        // size alone.
        if (c.address) device().fail[c.address] = c.status;
        camera->dwIsoChunkSel = 23;
        camera->ModeCnt = 0;
        camera->Hfield = 0;
        // Seventy words need three blocks, so the failure at 0xC80440 strikes the second one, in
        // the middle of the upload. The mode rows give the completion something to work on, and
        // Hfield staying 0 shows it was not reached.
        std::string text = text_with_words(70) + ":ModeCnt = 1\n:dwCx = 100\n:dwCy = 50\n:dwFields = 1\n";
        EXPECT_EQ(kb_ParseCCDparams(h, camera, text.data()), c.result);
        EXPECT_EQ(camera->Hfield, 0) << "modes are not completed";
        if (c.address == 0xC80440) {
            EXPECT_EQ(device().control_bytes(), (std::vector<uint8_t>{0x87})) << "line 7 stays raised";
        } else {
            // A failure before the upload must leave the first TG block unwritten.
            EXPECT_TRUE(device().writes_to(0xC80400).empty());
        }
    }
}

TEST_F(KbParseCCD, TGWordsGoUpInBlocksOf32BetweenLineSevenRaisedAndLowered) {
    std::string text = text_with_words(70);
    camera->dwIsoChunkSel = 23;
    ASSERT_EQ(kb_ParseCCDparams(h, camera, text.data()), 0);
    std::vector<uint32_t> addresses;
    std::vector<size_t> sizes;
    // The positions of the first and last TG write, needed to look at the control writes directly
    // around them.
    size_t first_tg = 0, last_tg = 0;
    for (size_t i = 0; i < device().writes.size(); ++i) {
        const auto& w = device().writes[i];
        if ((w.address & 0xFF0000) != 0xC80000) continue;
        if (addresses.empty()) first_tg = i;
        last_tg = i;
        addresses.push_back(w.address);
        sizes.push_back(w.data.size());
        EXPECT_EQ(w.space, 0xFFFF);
    }
    // The 70 words go up as 32, 32 and 6. A block of 32 words is 128 bytes but moves the address
    // by 0x40, and the last block has 6 * 4 = 24 bytes.
    EXPECT_EQ(addresses, (std::vector<uint32_t>{0xC80400, 0xC80440, 0xC80480}));
    EXPECT_EQ(sizes, (std::vector<size_t>{128, 128, 24}));
    const auto& w = device().writes;
    EXPECT_EQ(w[first_tg - 1].data, std::vector<uint8_t>{0x87});
    EXPECT_EQ(w[last_tg + 1].data, std::vector<uint8_t>{0x07});
    // Word 33 (hexadecimal "33") is the second word of the second block, little-endian.
    EXPECT_EQ(w[first_tg + 1].data[4], 0x33);
    EXPECT_EQ(w[first_tg + 1].data[5], 0x00);
}

TEST_F(KbParseCCD, MoreWordsThanTheTGRamHoldsAreRefusedBeforeAnyWrite) {
    std::string text = text_with_words(513);
    // The parser stores up to 640 words but the upload takes 512. The count is checked before the
    // selector is written, so the device sees nothing.
    EXPECT_EQ(kb_ParseCCDparams(h, camera, text.data()), 23);
    EXPECT_TRUE(device().writes.empty());
    text = text_with_words(512);
    EXPECT_EQ(kb_ParseCCDparams(h, camera, text.data()), 0);
}

// In the printed lines n0 is the sequence's ticks less one and n1 the least the link needs. If n0
// is smaller, ticks become n1 + 1 and the low digits of the last word before the end markers
// become n1: 488 ticks give n0 487, which is below 744, so ticks become 745 and 731E7 becomes
// 732E8.
TEST_F(KbParseCCD, ReadoutSequencesAreFittedToTheLink) {
    // TG_Freq 12.288 MHz, Hactive 1628, 3056 payload bytes per chunk.
    const std::string head = "-Hactive = 1628\n:TG_Freq = 12288000\n";
    struct Case {
        const char* name;
        std::string sequences;
        std::vector<std::string> lines; // stderr lines, in order
        // Index into TGWords and the value expected there after the fitting, counted over all
        // sequences of the text.
        std::vector<std::pair<int, uint32_t>> words;
        std::vector<std::pair<int, int>> ticks; // entry, ticks
    } cases[] = {
        {"long enough",
         "/RD2 4 1000\n.05000 733E7 FFFFF FFFFF\n",
         {"RD2 n0= 999 n1= 744\n"},
         {{1, 0x733E7}},
         {{0, 1000}}},
        {"too short", "/RD2 4 488\n.05000 731E7 FFFFF FFFFF\n", {"RD2 n0= 487 n1= 744\n"}, {{1, 0x732E8}}, {{0, 745}}},
        {"bits carried over",
         "/RD1H8 2 10\n.00009 FFFFF\n/X 2 3\n.00002 FFFFF\n/RD2HS 2 10\n.00009 FFFFF\n/RD4 2 10\n.00009 FFFFF\n",
         {"RD1H8 n0=   9 n1= 834\n", "RD2HS n0=   9 n1= 425\n", "RD4 n0=   9 n1= 386\n"},
         {{0, 0x342}, {4, 0x1A9}, {6, 0x182}},
         {{0, 835}, {1, 3}, {2, 426}, {3, 387}}},
        {"first with a letter and no bits", "/RD2B 2 10\n.00009 FFFFF\n", {"RD2B n0=   9 n1= 744\n"}, {}, {{0, 745}}},
        {"words beyond the stored ones", "/RD2 40 10\n.00009 FFFFF\n", {"RD2 n0=   9 n1= 744\n"}, {{0, 0x2E8}}, {}},
        {"only the end marker, binning 0, no number",
         "/RD2 2 0\n.FFFFF FFFFF\n/RD0 2 5\n.00004 FFFFF\n/RDX 2 5\n.00004 FFFFF\n",
         {},
         {{2, 0x4}, {4, 0x4}},
         {{0, 0}, {1, 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device() = kbfake::Device{};
        camera->dwIsoChunkSel = 23;
        std::string text = head + c.sequences;
        tqtest::CaptureStderr err;
        ASSERT_EQ(kb_ParseCCDparams(h, camera, text.data()), 0);
        std::string expected;
        for (const auto& l : c.lines)
            expected += l;
        // The whole output is compared, so a sequence that is not fitted, such as X, RD0 or RDX,
        // must not print a line.
        EXPECT_EQ(err.text(), expected);
        for (const auto& [index, word] : c.words)
            EXPECT_EQ(camera->TGWords[index], word) << "word " << index;
        for (const auto& [entry, ticks] : c.ticks)
            EXPECT_EQ(camera->Seq[entry].ticks, ticks) << "entry " << entry;
    }
}

using KbComplete = KbCamera;

// Looks for a serial number that serial_is_color does not count as colour, so the test need not
// know the numbering rule.
uint32_t mono_serial() {
    for (uint32_t s = 1; s < 256; ++s)
        if (!serial_is_color(s)) return s;
    return 0;
}

TEST_F(KbComplete, DerivesTheLayoutOfEachMode) {
    kb_ParseLine(camera, nullptr);
    camera->ModeCnt = 4;
    camera->MinGap = 2;
    camera->Hactive = 1640;
    camera->Hfield = camera->Vfield = 0;
    KBMODE& a = camera->modes[0];
    a.HblackL = 8;
    a.HW_BinX = 1;
    a.dwCx = 1628;
    a.dsp.RBO = a.dsp.RBN = -1;
    a.VblackT = 4;
    a.dwCy = 1236;
    a.dwFields = 1;
    a.kvMosaic = 1;
    a.Gain[0] = 6.0;
    a.Vsub[0] = 10.6;
    camera->HST[0].HS[0] = 1;
    camera->AFLD[0].HSyn0[0] = 20;
    KBMODE& b = camera->modes[1]; // without borders
    // Copied before the completion runs, so b starts from the same raw values as a and differs in
    // RDO, binning and skipping alone.
    b = a;
    b.dwRDO = 0x10;
    b.dwBinX = 2;
    b.dwSkpX = 1;
    KBMODE& z = camera->modes[2]; // zero divisors, selectors that name no row
    z.dwCx = 10;
    z.dwCy = 10;
    z.HSSEL = 99;
    z.FSEL = -4;
    KBMODE& d = camera->modes[3]; // a companion record at 3 + 4
    d.dwRDO = 0x20;
    d.dwFields = 1;
    d.dwBinX = 1;
    d.dwSkpX = 4;
    // Record 7 lies beyond ModeCnt 4; it is reached as the companion of record 3, at index 3 + 4.
    camera->modes[7].dwBinY = 3;

    ASSERT_EQ(kb_CheckCCDparams(h, camera, false), 0);
    EXPECT_EQ(a.HgapL, 2);
    EXPECT_EQ(a.Horigin, 10);
    EXPECT_EQ(a.Hshift, 2);
    EXPECT_EQ(a.HgapR, 12);
    // The parts add up: origin 10, 1628 columns, right gap 12 and right black 2 make 1652. RBO is
    // where the right black begins, 1652 - 2 = 1650.
    EXPECT_EQ(a.Htotal, 1652);
    EXPECT_EQ(a.HblackR, 2);
    EXPECT_EQ(a.dsp.RBO, 1650);
    EXPECT_EQ(a.dsp.RBN, 2);
    EXPECT_EQ(a.Vorigin, 6);
    EXPECT_EQ(a.Vtotal, 1247);
    EXPECT_EQ(a.HW_Aux, 3u) << "colour binning and the HST row's clock";
    // Comes to 12. The 20 is from AFLD[0], which FSEL 0 selects.
    EXPECT_EQ(a.SynPos, 20 + 2 + 4 - 1 * (4 + 10));
    EXPECT_EQ(a.savedGain, 6.0);
    EXPECT_EQ(a.savedVsub, 10.6);
    EXPECT_EQ(b.Htotal, 1628);
    EXPECT_EQ(b.Vtotal, 1236);
    EXPECT_EQ(b.Horigin + b.HblackL + b.HblackR + b.VblackT + b.VblackB + b.HgapL + b.HgapR + b.VgapT + b.VgapB +
                  b.Vorigin,
              0);
    // The effective skipping is the larger of binning and skipping: 2 against 1 here, 1 against 4
    // for d.
    EXPECT_EQ(b.effSkpX, 2u);
    EXPECT_EQ(d.effSkpX, 4u);
    EXPECT_EQ(camera->modes[7].effSkpY, 3u) << "the companion gets its skipping";
    EXPECT_EQ(z.HW_Aux & 1u, 0u) << "a selector without a row reads as a zero row";
    EXPECT_EQ(camera->Hfield, 1652);
    EXPECT_EQ(camera->Vfield, 1248);

    // Twice without a profile: savedGain follows Gain[0]; a profile's gain stays only with DOTune.
    a.Gain[0] = 7.0;
    ASSERT_EQ(kb_CheckCCDparams(h, camera, false), 0);
    EXPECT_EQ(a.savedGain, 7.0);
    a.Gain[0] = 12.0;
    b.Gain[0] = 12.0;
    b.DOTune = 1;
    b.DefGainOffs = 0.5;
    ASSERT_EQ(kb_CheckCCDparams(h, camera, true), 0);
    // With a profile, a gets back the gain saved by the last run without one, while b has DOTune
    // set and keeps the profile's gain plus its offset, 12 + 0.5.
    EXPECT_EQ(a.Gain[0], 7.0);
    EXPECT_EQ(b.Gain[0], 12.5);

    // A monochrome camera: no mosaic, no colour binning.
    camera->dwSerial = mono_serial();
    // The earlier runs left the colour binning bit set in this record, so it is cleared to see
    // whether the completion sets it again.
    a.HW_Aux = 0;
    ASSERT_EQ(kb_CheckCCDparams(h, camera, false), 0);
    EXPECT_EQ(a.kvMosaic, 0u);
    EXPECT_EQ(a.HW_Aux & 2u, 0u);

    // A mode count beyond the table is limited to it.
    camera->ModeCnt = 1000;
    EXPECT_EQ(kb_CheckCCDparams(h, camera, false), 0);
}

} // namespace
