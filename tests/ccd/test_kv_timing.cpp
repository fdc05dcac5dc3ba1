// kv timing text: the key rows, the whole-text parse, the pattern loader and the shipped "kv282.tm".
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ccd/kv_fixture.h"
#include "platform/text_reader.h"

namespace {

using kvtest::KvCamera;
using kvtest::shipped_text;

// Holds neither a Mosaic row nor the closing "-en " row, so each test appends what it needs; every
// row ends in a newline, so text can be added directly.
const char* const kKeys = "-Sensor=ICX282\n-Htotal=2624\n-Hdummy=8\n-HblackLeft=12\n-HblackRight=16\n-Vtotal=980\n"
                          "-Fields=2\n-Hrecord=2560\n-Vrecord=960\n-Horigin=10\n-Vorigin=10\n-BPL_Xoff=0\n"
                          "-BPL_Yoff=0\n-DefGain=100\n";

TEST_F(KvCamera, KeyRowsSetTheirFieldsAndUnknownKeysAnswer23) {
    struct Case {
        const char* row;
        int32_t _CAMERA::*field; // null: nothing to check
        int32_t value;
        int result;
    };
    // Where -1 is expected, the row must have left the field alone: no row here writes -1, and the
    // loop puts it there beforehand.
    const Case cases[] = {
        {"-Htotal=5", &_CAMERA::Htotal, 5, 0},
        {"-HblackLeftHtotal=5", &_CAMERA::Htotal, 5, 0}, // the first key of the table order wins
        {"-Vtotal = 980", &_CAMERA::Vtotal, 980, 0},
        {"-Fields=\t2", &_CAMERA::Fields, 2, 0},
        {"-Hdummy=", &_CAMERA::Hdummy, -1, 0},              // nothing after '=': unchanged
        {"-Hrecord=99999999999", &_CAMERA::Hrecord, -1, 0}, // beyond int: no value
        {"-DefGain=-3", &_CAMERA::iDefGain, -3, 0},
        {"-Gain=3", nullptr, 0, KV_ERR_TIMING_KEY},
        {"-en ", nullptr, 0, KV_ERR_TIMING_KEY},
        {"-Sensor=Htotal", &_CAMERA::Htotal, -1, 0}, // Sensor rows are ignored
        {"; -Htotal=7", &_CAMERA::Htotal, -1, 0},
    };
    for (const Case& c : cases) {
        camera->Htotal = camera->Hdummy = camera->Hrecord = camera->iDefGain = -1;
        // kv_ParseLine takes a mutable char pointer, so each literal is copied into a writable
        // string first.
        std::string row = c.row;
        EXPECT_EQ(kv_ParseLine(camera, row.data()), c.result) << c.row;
        if (c.field) {
            EXPECT_EQ(camera->*c.field, c.value) << c.row;
        }
    }
}

TEST_F(KvCamera, MosaicCopiesUpToTheValueEndAndNoFurther) {
    // The ten characters leave a NUL at index 10, and "XY" goes in at 11 and 12. Copying four
    // bytes blindly from index 8 would give R, G, NUL, X, which the check below tells apart from
    // R, G, NUL, NUL.
    char row[32] = "-Mosaic=RG";
    memcpy(row + 11, "XY", 2); // whatever follows the value in the row buffer stays out
    EXPECT_EQ(kv_ParseLine(camera, row), 0);
    char m[4];
    memcpy(m, &camera->Mosaic, 4);
    // The explicit length 4 keeps the two NULs in the expected string; built from the literal
    // alone, it would stop after "RG".
    EXPECT_EQ(std::string(m, 4), std::string("RG\0\0", 4));
    char none[] = "-Mosaic RGGB";
    EXPECT_EQ(Get4char(none, m), 0);
}

TEST_F(KvCamera, TextWithEveryKeyParsesAndAMissingKeyAnswers24) {
    std::string text = std::string(kKeys) + "-Mosaic=RGGB\n-Colour=1\n-en \n";
    EXPECT_EQ(kv_ParseCCDparams(h, camera, text.data()), 0); // unknown keys are skipped
    EXPECT_FLOAT_EQ(camera->THa, 0.029879898f);
    EXPECT_FLOAT_EQ(camera->THb, -267.7612f);
    EXPECT_EQ(camera->Vtotal, 980);
    std::string no_mosaic = std::string(kKeys) + "-en \n";
    EXPECT_EQ(kv_ParseCCDparams(h, camera, no_mosaic.data()), KV_ERR_TIMING_KEY_MISSING);
    std::string empty_htotal = std::string(kKeys) + "-Mosaic=RGGB\n";
    // 12 is the length of "-Htotal=2624". The key stays in the text but loses its value, and that
    // has to count as missing.
    empty_htotal.replace(empty_htotal.find("-Htotal=2624"), 12, "-Htotal=");
    EXPECT_EQ(kv_ParseCCDparams(h, camera, empty_htotal.data()), KV_ERR_TIMING_KEY_MISSING);
    // The two parses above left 2624 here, so -1 shows that the parse resets the field before it
    // reads the rows.
    EXPECT_EQ(camera->Htotal, -1);
}

TEST_F(KvCamera, ShippedTextStartsTheSequencesWhereTheTGExpects) {
    std::string text = shipped_text();
    EXPECT_EQ(kv_LoadHS(h, camera, text.c_str()), 17);
    ASSERT_EQ(camera->nSeq, 17);
    EXPECT_STREQ(camera->Seq[0].name, "RD1");
    // Starts count word pairs from 256: RD1 has 14 words, so RP2P starts at 256 + 7 = 263, and its
    // 28 words put HSWP at 263 + 14 = 277.
    EXPECT_EQ(camera->Seq[0].start, 256);
    EXPECT_STREQ(camera->Seq[1].name, "RP2P");
    EXPECT_EQ(camera->Seq[1].start, 263);
    EXPECT_STREQ(camera->Seq[2].name, "HSWP");
    EXPECT_EQ(camera->Seq[2].start, 277);
    EXPECT_EQ(camera->kv.nPatternWords, 434u);
    // 16-word writes at 0x5400 + 2 w, the last one short.
    std::lock_guard hold(kbfake::device_lock());
    // A reference to the shared log, not a copy, so the device lock stays held until the checks
    // are done.
    const auto& w = kvfake::writes();
    // 434 words make 27 full writes of 16 and one of 2.
    ASSERT_EQ(w.size(), 28u);
    for (size_t k = 0; k < w.size(); ++k) {
        // The address moves on by 2 per word while the data carries 4 bytes per word: a full write
        // holds 64 bytes but advances 32, and the last holds 8.
        EXPECT_EQ(w[k].address, kKvPatternRam + 32 * k);
        EXPECT_EQ(w[k].data.size(), k + 1 < w.size() ? 64u : 4u * (434 - 16 * 27));
    }
    EXPECT_EQ(camera->kv.bModeChanged, 1);
    EXPECT_EQ(camera->kv.iNewHalf, 1);
}

TEST_F(KvCamera, PatternLoaderRefusesWhatTheRamCannotHold) {
    // Builds n equal words in '.' rows of eight; words(40) gives five rows. Ticks do not ascend
    // here, so these texts only suit tests of size and write errors.
    auto words = [](int n) {
        std::string rows;
        for (int k = 0; k < n; ++k)
            rows += (k % 8 == 0 ? (k ? "\n." : ".") : " ") + std::string("01000");
        return rows + "\n";
    };
    {
        // The first header lacks its word count and duration. The valid sequence after it must not
        // be loaded either, and the two entry points report the same text with different codes.
        std::string text = "/RD1\n/RP2P 2 10\n.01000 FFFFF\n";
        EXPECT_EQ(kv_LoadHS(h, camera, text.c_str()), kKvBadHeaderRow);
        EXPECT_EQ(camera->nSeq, 0);
        EXPECT_TRUE(kvfake::writes().empty());
        EXPECT_EQ(kv::load_patterns(h, camera, text.c_str()).status, KV_ERR_TIMING_KEY);
    }
    {
        std::string text;
        // One sequence more than the 32 that are kept.
        for (int k = 0; k < 33; ++k)
            text += "/S" + std::to_string(k) + " 2 10\n.01000 FFFFF\n";
        const kv::PatternLoad r = kv::load_patterns(h, camera, text.c_str());
        EXPECT_EQ(r.sequences, 32);
        EXPECT_EQ(r.status, KV_ERR_TIMING_KEY);
    }
    {
        // Header and rows agree on 513 words, so only the RAM size can refuse the last one.
        std::string text = "/BIG 513 10\n" + words(513);
        const kv::PatternLoad r = kv::load_patterns(h, camera, text.c_str());
        EXPECT_EQ(r.status, KV_ERR_TIMING_KEY);
        EXPECT_EQ(camera->kv.nPatternWords, 512u);
    }
    {
        // The 40-character name is cut to 15, and the counts after it must still be read
        // correctly.
        std::string text = "/ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCD 2 10\n.01000 FFFFF\n";
        EXPECT_EQ(kv_LoadHS(h, camera, text.c_str()), 1);
        EXPECT_STREQ(camera->Seq[0].name, "ABCDEFGHIJKLMNO");
        EXPECT_EQ(camera->Seq[0].words, 2);
        EXPECT_EQ(camera->Seq[0].ticks, 10);
    }
    {
        // Drops the writes of the blocks above, which the count at the end would otherwise
        // include.
        clear_log();
        // Fails the second 16-word block. The 40 words need three writes, so a loader that carried
        // on would log the third as well.
        kbfake::device().fail_nth.push_back({kKvPatternRam + 32, 1, KV_ERR_WRITE});
        std::string text = "/BIG 40 10\n" + words(40);
        EXPECT_EQ(kv::load_patterns(h, camera, text.c_str()).status, KV_ERR_WRITE);
        EXPECT_EQ(kvfake::writes().size(), 1u); // stopped at the failing write
    }
}

TEST_F(KvCamera, WithoutABlockWriteThePatternLoadAnswers12AndChangesNothing) {
    h->ftbl.WriteBlock = nullptr;
    camera->kv.bModeChanged = 0;
    // An arbitrary marker: the refusal has to come before the loader resets its sequence count.
    camera->nSeq = 5;
    EXPECT_EQ(kv_LoadHS(h, camera, shipped_text().c_str()), KV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(camera->kv.bModeChanged, 0);
    EXPECT_EQ(camera->nSeq, 5);
    EXPECT_TRUE(kbfake::device().qlet_writes.empty());
}

// The shipped text: its keys, its sequences and their words, each sequence ended by 0xFFFFF.
TEST(KvShippedText, HoldsTheKeysAndSequencesTheFamilyNeeds) {
    const std::string text = shipped_text();
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.find(";WF RAM : 434 (84%)"), std::string::npos);
    struct Seq {
        std::string name;
        int words, ticks;
        std::vector<uint32_t> pattern;
    };
    std::vector<Seq> seqs;
    std::string last_row;
    char row[256];
    for (const char* p = GetRow(text.c_str(), row, sizeof row); p; p = GetRow(p, row, sizeof row)) {
        // Blank rows are skipped before last_row is set, so trailing empty lines do not hide the
        // closing row.
        if (!skip_ws(row)) continue;
        last_row = row;
        if (row[0] == '/') {
            Seq s;
            char name[64];
            ASSERT_EQ(sscanf(row + 1, "%63s %d %d", name, &s.words, &s.ticks), 3) << row;
            s.name = name;
            seqs.push_back(s);
        } else if (row[0] == '.') {
            // A '.' row ahead of any header would make seqs.back() undefined.
            ASSERT_FALSE(seqs.empty());
            unsigned v[8];
            // Reads at most eight words; a longer row would lose the rest and fail the word count
            // check below.
            const int n =
                sscanf(row + 1, "%X %X %X %X %X %X %X %X", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
            for (int k = 0; k < n; ++k)
                seqs.back().pattern.push_back(v[k]);
        }
    }
    EXPECT_EQ(last_row, "-en ");
    // The pattern lists stay empty because only name, words and ticks are compared with this
    // table.
    const Seq expected[] = {{"RD1", 14, 2950, {}},   {"RP2P", 28, 1475, {}},  {"HSWP", 4, 1475, {}},
                            {"SWP2", 20, 1475, {}},  {"SWP1", 12, 1475, {}},  {"SWP4", 36, 1475, {}},
                            {"SWP8", 68, 1475, {}},  {"H7US", 12, 172, {}},   {"H1US", 2, 24, {}},
                            {"RP2F0", 28, 1475, {}}, {"RP2F1", 28, 1475, {}}, {"RP1F0", 30, 1475, {}},
                            {"RP1F1", 30, 1475, {}}, {"RP2M", 32, 1475, {}},  {"RD2", 22, 2950, {}},
                            {"RD3", 30, 2950, {}},   {"RD4", 38, 2950, {}}};
    // Must stop the test on a mismatch, since the loop indexes expected by the same k.
    ASSERT_EQ(seqs.size(), std::size(expected));
    int total = 0;
    for (size_t k = 0; k < seqs.size(); ++k) {
        const Seq& s = seqs[k];
        EXPECT_EQ(s.name, expected[k].name);
        EXPECT_EQ(s.words, expected[k].words) << s.name;
        EXPECT_EQ(s.ticks, expected[k].ticks) << s.name;
        EXPECT_EQ(s.words % 2, 0) << s.name;
        ASSERT_EQ(static_cast<int>(s.pattern.size()), s.words) << s.name;
        EXPECT_EQ(s.pattern.back(), 0xFFFFFu) << s.name;
        // Leaves out the end word, whose low 12 bits (4095) lie beyond every duration in the
        // table. In the other words those bits are the tick, which must rise strictly and stay
        // below the duration.
        for (int w = 0; w + 1 < s.words; ++w) {
            EXPECT_LT(s.pattern[w] & 0xFFF, static_cast<uint32_t>(s.ticks)) << s.name;
            if (w) {
                EXPECT_GT(s.pattern[w] & 0xFFF, s.pattern[w - 1] & 0xFFF) << s.name;
            }
        }
        total += s.words;
    }
    EXPECT_EQ(total, 434);
    EXPECT_LE(total, kKvPatternWords);
}

TEST_F(KvCamera, ShippedTextParses) {
    std::string text = shipped_text();
    EXPECT_EQ(kv_ParseCCDparams(h, camera, text.data()), 0);
    EXPECT_EQ(camera->Htotal, 2624);
    EXPECT_EQ(camera->Hrecord, 2560);
    EXPECT_EQ(camera->iDefGain, 100);
    // Compares the four raw bytes, as the field has no room for a terminator.
    EXPECT_EQ(memcmp(&camera->Mosaic, "RGGB", 4), 0);
}

} // namespace
