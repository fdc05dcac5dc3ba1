// The kd binary calibration profile over the simulated KD2C's flash: the record reader, the table lookup and
// the sector writer with its failure handling.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cmos/kd.h"
#include "cmos/kd_profile.h"
#include "core/context.h"
#include "sal/sal_fixture.h"
#include "sim/parts/nor_flash.h"

namespace saltest {
namespace {

using FlashModel = tqtest::NorFlash;

// Stores the low byte first and drops bits above 16: 0x1234 becomes 34 12.
void put16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
// A record {length, type, payload}; length defaults to the payload's size plus the header.
Bytes rec(uint16_t type, const Bytes& payload, int length = -1) {
    Bytes b;
    // The stored length counts the 4 header bytes, so a one-word payload gives 8. An explicit
    // length is written as given, even when it contradicts the payload, which is how the malformed
    // lists are built.
    put16(b, length < 0 ? payload.size() + 4 : static_cast<uint32_t>(length));
    put16(b, type);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
Bytes words16(std::initializer_list<uint32_t> v) {
    Bytes b;
    for (uint32_t x : v)
        put16(b, x);
    return b;
}
Bytes words32(std::initializer_list<uint32_t> v) {
    Bytes b;
    for (uint32_t x : v)
        put32(b, x);
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

class KdProfileTest : public SalTest {
  protected:
    void SetUp() override {
        SalTest::SetUp();
        open();
    }
    std::vector<uint8_t>& flash() { return sim_->flash().memory(); }
    // Erases the whole list area before copying, so that nothing from an earlier list follows the
    // new one and the walk meets an erased header at its end. The list must fit into kKdListSize,
    // as the copy has no bound of its own.
    void store_list(const Bytes& list) {
        std::fill(flash().begin() + kKdListAddress, flash().begin() + kKdListAddress + kKdListSize, 0xFF);
        std::copy(list.begin(), list.end(), flash().begin() + kKdListAddress);
    }
    // Returns a copy of the 64 KB sector, so a snapshot taken before a save stays unchanged for
    // the comparison afterwards.
    Bytes sector() { return Bytes(flash().begin() + kKdSectorAddress, flash().begin() + kKdSectorAddress + 0x10000); }
    int parse() { return kd_ParseProfileNFFS(h_, nullptr); }
    KdCalibTable* table(int which) { return kd_calib_table(h_, which); }
    // This is a reference to the live context: values set through it are what the writer saves,
    // and the reader's results show up in it.
    KdSalContext& kd() { return io(); }
    // Counts each logged operation that is not a program.
    size_t erases() {
        size_t n = 0;
        for (const auto& op : sim_->flash().log())
            n += op.kind != tqsim::NorFlash::Op::Program;
        return n;
    }
};

TEST_F(KdProfileTest, ReaderFillsTheContextFromEachRecordType) {
    Bytes cmv2000;
    // Each entry is three words, the first equal to its frequency: {25, 100, 200}, {26, 101, 201}
    // and so on up to {48, 123, 223}.
    for (int i = 0; i < 24; ++i)
        put16(cmv2000, 25 + i), put16(cmv2000, 100 + i), put16(cmv2000, 200 + i);
    // The type 1 record gives the range 25 to 48 in steps of 1, which makes the 24 entries
    // expected of the table. The word 0x3FC00000 in the type 5 record is the float 1.5.
    store_list(
        cat({rec(1, words16({25, 48, 40, 1})), rec(2, cmv2000), rec(3, words32({500})), rec(8, words32({1, 2, 3, 4})),
             rec(5, cat({words32({15, 0}), words32({0x3FC00000, 0, 0, 0})})), rec(9, words16({0xFF, 0}))}));
    EXPECT_EQ(parse(), 0);
    EXPECT_EQ(kd().kdCalibFreq.freq_min, 25);
    EXPECT_EQ(kd().kdCalibFreq.freq_max, 48);
    EXPECT_EQ(kd().kdCalibFreq.freq_step, 1);
    ASSERT_NE(table(kKdTableCMV2000), nullptr);
    EXPECT_EQ(table(kKdTableCMV2000)->count, 24u);
    EXPECT_EQ(table(kKdTableCMV300), nullptr);
    // Frequency 30 is entry (30 - 25) / 1 = 5, hence 100 + 5 = 105 in its second word.
    uint16_t* e = kd_calib_entry(table(kKdTableCMV2000), 30);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e[0], 30);
    EXPECT_EQ(e[1], 105);
    EXPECT_EQ(kd_calib_entry(table(kKdTableCMV2000), 49), nullptr);
    EXPECT_EQ(kd_calib_entry(table(kKdTableCMV2000), 24), nullptr);
    EXPECT_EQ(kd().kdTwoPoint.bl_1p, 500u);
    // The type 3 record carries one word only, so the reader itself works out this second level
    // from the 500.
    EXPECT_EQ(kd().kdTwoPoint.bl_2p_990ms, 625u);
    EXPECT_EQ(kd().kdKnee.bl_2p_offs, 4u);
    EXPECT_EQ(kd().kdBlFreqModel.mask, 15u);
    EXPECT_FLOAT_EQ(kd().kdBlFreqModel.BL25_offset, 1.5f);
    EXPECT_EQ(kd().kdCornerGains.mask, 0xFF);
}

TEST_F(KdProfileTest, ReaderRefusesMalformedRecordsAndKeepsWhatCameBefore) {
    // Each malformed list opens with a good type 3 record holding 7, which must survive the
    // refusal. In the 4000 case the records before take 8 + 192 = 200 bytes, and 200 + 4000 = 4200
    // runs past the 4096 bytes from 0x1000 to 0x2000 in the sector. The type 8 case has 4 + 2 × 4
    // = 12 bytes where four words need 20.
    struct Case {
        const char* name;
        Bytes list;
        int status;
    } cases[] = {
        {"erased", {}, 0},
        {"type 10", cat({rec(3, words32({7})), rec(10, {})}), KV_ERR_PROFILE_WRITE},
        {"length 4000 at 200", cat({rec(3, words32({7})), rec(5, Bytes(188)), rec(4, Bytes(8), 4000)}),
         KV_ERR_PROFILE_WRITE},
        {"length 2 ends the walk", cat({rec(3, words32({7})), rec(4, {}, 2)}), KV_ERR_PROFILE_WRITE},
        {"length 0 ends the walk", cat({rec(3, words32({7})), rec(4, {}, 0)}), KV_ERR_PROFILE_WRITE},
        {"type 8 of length 12", cat({rec(3, words32({7})), rec(8, words32({1, 2}))}), KV_ERR_PROFILE_WRITE},
        {"type 3 without its value", cat({rec(3, words32({7})), rec(3, {})}), KV_ERR_PROFILE_WRITE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that the 7 can only come from the list just stored.
        kd().kdTwoPoint = {};
        store_list(c.list);
        EXPECT_EQ(parse(), c.status);
        EXPECT_EQ(kd().kdCalibFreq.freq_max, 0);
        if (!c.list.empty()) {
            EXPECT_EQ(kd().kdTwoPoint.bl_1p, 7u);
        }
    }
}

// Black levels above the sensor's 10-bit range (erased words) stay in the context as stored, so that the writer
// puts them back as they were; a first point at the top of the range does not wrap the second one below it.
TEST_F(KdProfileTest, DamagedBlackLevelsStayAsStoredAndGoBackToTheFlash) {
    constexpr uint32_t kErased = 0xFFFFFFFF;
    store_list(cat({rec(3, words32({kErased})), rec(8, words32({kErased, kErased, kErased, kErased}))}));
    EXPECT_EQ(parse(), 0);
    EXPECT_EQ(kd().kdTwoPoint.bl_1p, kErased);
    EXPECT_EQ(kd().kdTwoPoint.bl_2p_990ms, kErased);
    EXPECT_EQ(kd().kdKnee.bl_1p, kErased);
    EXPECT_EQ(kd().kdKnee.bl_2p_offs, kErased);
    ASSERT_EQ(kd_CreateProfile(h_, camera(), nullptr), 0);
    // The type 3 record comes back as a type 4 record with both levels, because the reader has
    // filled in the second one. The knee record returns word for word.
    const Bytes expected =
        cat({rec(4, words32({kErased, kErased})), rec(8, words32({kErased, kErased, kErased, kErased}))});
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash().begin() + kKdListAddress));
}

TEST_F(KdProfileTest, ShortTableRecordFillsItsEntriesAndLeavesTheRestZero) {
    // The range 30 to 39 calls for 10 entries but the record brings only those for 30 and 31. The
    // count follows the range and not the record's length, so entries 32 to 39 exist and read as
    // zero.
    store_list(cat({rec(1, words16({30, 39, 39, 1})), rec(2, words16({30, 1, 2, 31, 3, 4})), rec(3, words32({9}))}));
    EXPECT_EQ(parse(), 0);
    KdCalibTable* t = table(kKdTableCMV2000);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count, 10u);
    EXPECT_EQ(kd_calib_entry(t, 31)[2], 4);
    EXPECT_EQ(kd_calib_entry(t, 32)[0], 0);
    EXPECT_EQ(kd_calib_entry(t, 39)[1], 0);
    EXPECT_EQ(kd().kdTwoPoint.bl_1p, 9u); // the walk went on after the short table
}

TEST_F(KdProfileTest, FailedPayloadReadAnswers2AndTheWalkGoesOn) {
    store_list(cat({rec(3, words32({7})), rec(8, words32({1, 2, 3, 4}))}));
    sim_->fail_requests(kU3FlashRead, 1, 1); // the first record's payload
    // The read error is kept as the final result even though the type 8 record after it is read
    // and applied.
    EXPECT_EQ(parse(), KV_ERR_READ);
    EXPECT_EQ(kd().kdKnee.bl_2p_kpe, 3u);
}

TEST_F(KdProfileTest, LookupAnswersAbsentOutsideTheStoredBounds) {
    // (48 - 30) / 2 + 1 = 10 entries.
    KdCalibTable* t = kd_calib_rebuild(camera_local(h_), kKdTableCMV2000, 30, 48, 2);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count, 10u);
    EXPECT_EQ(kd_calib_entry(nullptr, 30), nullptr);
    EXPECT_EQ(kd_calib_entry(t, 40), t->entries + 5 * 3);
    // The upper bound is the entry count and not freq_max: (49 - 30) / 2 rounds down to 9, the
    // last entry, while 50 gives 10 and is refused.
    EXPECT_EQ(kd_calib_entry(t, 49), t->entries + 9 * 3);
    EXPECT_EQ(kd_calib_entry(t, 50), nullptr);
    EXPECT_EQ(kd_calib_entry(t, 29), nullptr);
    // With a zero step the index would be a division by zero, so the lookup must answer null
    // instead.
    t->freq_step = 0;
    EXPECT_EQ(kd_calib_entry(t, 30), nullptr);
    // A rebuild with a zero step yields no table and also drops the one that was there, as the
    // next check shows. The round-trip test uses this to remove its tables.
    EXPECT_EQ(kd_calib_rebuild(camera_local(h_), kKdTableCMV2000, 30, 48, 0), nullptr);
    EXPECT_EQ(table(kKdTableCMV2000), nullptr);
}

// ---- Writer ------------------------------------------------------------------------------------------------

void set_corners(KdSalContext& kd) {
    kd.kdCornerGains = {0xFF, 0, 1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 8.5f};
}

TEST_F(KdProfileTest, CornerGainsAloneGiveOneRecordAndEightLines) {
    set_corners(kd());
    std::string text(4096, '\0');
    // The writer must append to the caller's text; the leading x would be lost if it started at
    // the front.
    text[0] = 'x';
    const Bytes before = sector();
    EXPECT_EQ(kd_CreateProfile(h_, camera(), text.data()), 0);
    EXPECT_STREQ(text.c_str(), "xMULT_LB=1.000000\nMULT_RB=2.000000\nMULT_LT=3.000000\nMULT_RT=4.000000\n"
                               "OFFSET_LB=5.000000\nOFFSET_RB=6.000000\nOFFSET_LT=7.000000\nOFFSET_RT=8.500000\n");
    const Bytes after = sector();
    // 4 header bytes, 4 for the mask and the word after it, and 8 floats of 4 bytes make 40.
    EXPECT_EQ(after[0x1000], 40);
    EXPECT_EQ(after[0x1002], 9);
    EXPECT_EQ(after[0x1000 + 40 + 2], 0xFF); // an erased header ends the list
    EXPECT_EQ(erases(), 0u);                 // a first save onto an erased list only programs
    // The list may change only bytes 0x1000 to 0x1FFF of the sector; everything around it has to
    // stay as it was.
    for (size_t i = 0; i < after.size(); ++i)
        if (i < 0x1000 || i >= 0x2000) {
            ASSERT_EQ(after[i], before[i]) << i;
        }
}

TEST_F(KdProfileTest, RoundTripKeepsEveryValueAndAShorterListLeavesNoStaleRecords) {
    const Bytes before = sector();
    // 25 to 34 in steps of 1 gives 10 entries: 30 words for the first table at 3 words each, 40
    // for the second at 4 words each.
    kd().kdCalibFreq = {25, 34, 30, 1};
    KdCalibTable* a = kd_calib_rebuild(camera_local(h_), kKdTableCMV2000, 25, 34, 1);
    KdCalibTable* b = kd_calib_rebuild(camera_local(h_), kKdTableCMV300, 25, 34, 1);
    for (int i = 0; i < 30; ++i)
        a->entries[i] = static_cast<uint16_t>(i + 1);
    for (int i = 0; i < 40; ++i)
        b->entries[i] = static_cast<uint16_t>(1000 + i);
    // Both levels are set by hand, so the second must be stored and read back as it is and not
    // worked out from the first.
    kd().kdTwoPoint = {11, 12};
    kd().kdKnee = {21, 22, 23, 24};
    kd().kdBlFreqModel = {15, 1.25f, -2.f, 3.5f, 4.f};
    set_corners(kd());
    const KdSalContext saved = kd();
    ASSERT_EQ(kd_CreateProfile(h_, camera(), nullptr), 0);

    // These groups are cleared so that the comparisons below can only succeed with values read
    // from the flash.
    kd().kdCalibFreq = {};
    kd().kdTwoPoint = {};
    kd().kdKnee = {};
    kd().kdBlFreqModel = {};
    kd().kdCornerGains = {};
    ASSERT_EQ(parse(), 0);
    EXPECT_EQ(memcmp(&kd().kdCalibFreq, &saved.kdCalibFreq, sizeof saved.kdCalibFreq), 0);
    EXPECT_EQ(memcmp(&kd().kdTwoPoint, &saved.kdTwoPoint, sizeof saved.kdTwoPoint), 0);
    EXPECT_EQ(memcmp(&kd().kdKnee, &saved.kdKnee, sizeof saved.kdKnee), 0);
    EXPECT_EQ(memcmp(&kd().kdBlFreqModel, &saved.kdBlFreqModel, sizeof saved.kdBlFreqModel), 0);
    EXPECT_EQ(memcmp(&kd().kdCornerGains, &saved.kdCornerGains, sizeof saved.kdCornerGains), 0);
    ASSERT_EQ(table(kKdTableCMV300)->count, 10u);
    // 34 is entry 9 of four words, so its last word is number 9 × 4 + 3 = 39, filled with 1000 +
    // 39.
    EXPECT_EQ(kd_calib_entry(table(kKdTableCMV300), 34)[3], 1039);
    EXPECT_EQ(kd_calib_entry(table(kKdTableCMV2000), 25)[0], 1);

    // A shorter list: only the corner gains. The earlier records must not come back.
    kd_calib_rebuild(camera_local(h_), kKdTableCMV2000, 0, 0, 0);
    kd_calib_rebuild(camera_local(h_), kKdTableCMV300, 0, 0, 0);
    kd().kdCalibFreq = {};
    kd().kdTwoPoint = {};
    kd().kdKnee = {};
    kd().kdBlFreqModel = {};
    // Drops the first save's operations, so the erase count and the log positions below belong to
    // the second save alone.
    sim_->flash().clear_log();
    ASSERT_EQ(kd_CreateProfile(h_, camera(), nullptr), 0);
    // Programming NOR flash can only clear bits, so getting rid of the old records takes an erase,
    // and that erase also wipes the information page at the start of the same sector.
    EXPECT_EQ(erases(), 1u);
    // Entry 0 is the erase and entry 1 the first program after it. Restoring the page before the
    // list keeps the time without a valid page short.
    EXPECT_EQ(sim_->flash().log().at(1).address, kKdSectorAddress); // the page goes back first
    ASSERT_EQ(parse(), 0);
    EXPECT_EQ(table(kKdTableCMV2000), nullptr);
    EXPECT_EQ(kd().kdKnee.bl_1p, 0u);
    EXPECT_EQ(kd().kdCornerGains.mask, 0xFF);
    const Bytes after = sector();
    for (size_t i = 0; i < after.size(); ++i)
        if (i < 0x1000 || i >= 0x2000) {
            ASSERT_EQ(after[i], before[i]) << i;
        }
}

TEST_F(KdProfileTest, FailedSectorReadErasesNothing) {
    set_corners(kd());
    // The writer needs the sector's old contents to put the rest back after an erase, so without
    // them it must not touch the flash.
    sim_->fail_requests(kU3FlashRead);
    EXPECT_EQ(kd_CreateProfile(h_, camera(), nullptr), KV_ERR_READ);
    EXPECT_TRUE(sim_->flash().log().empty());
}

TEST_F(KdProfileTest, ForeignOrDamagedInformationPageIsNotRewritten) {
    set_corners(kd());
    // One damaged byte at either offset is enough for a refusal, reported as a read error with no
    // erase or program. The second XOR with the same value restores the byte for the next round.
    for (size_t offset : {size_t{0}, size_t{12}}) {
        const Bytes before = sector();
        flash()[kKdSectorAddress + offset] ^= 0x5A;
        EXPECT_EQ(kd_CreateProfile(h_, camera(), nullptr), KV_ERR_READ);
        EXPECT_TRUE(sim_->flash().log().empty());
        flash()[kKdSectorAddress + offset] ^= 0x5A;
    }
}

TEST_F(KdProfileTest, FlashFailuresAnswer3AndTheInformationPageIsRetried) {
    set_corners(kd());
    ASSERT_EQ(kd_CreateProfile(h_, camera(), nullptr), 0);
    const Bytes page(flash().begin() + kKdSectorAddress, flash().begin() + kKdSectorAddress + 304);

    // 1.0 is 0x3F800000 and 9.0 is 0x41100000: the top byte goes from 0x3F to 0x41, and its bit
    // 0x40 cannot turn from 0 to 1 without an erase.
    kd().kdCornerGains.MULT_LB = 9.f; // a change that sets bits: erase and rewrite
    sim_->flash().fail_program(1);    // the page's first program lands nothing: retried
    EXPECT_EQ(kd_CreateProfile(h_, camera(), nullptr), 0);
    EXPECT_TRUE(std::equal(page.begin(), page.end(), flash().begin() + kKdSectorAddress));

    // Going back from 0x41 to 0x3F in the top byte sets bits again, so this save needs an erase,
    // which is the step made to fail. The page must then still be in place.
    kd().kdCornerGains.MULT_LB = 1.f;
    sim_->flash().fail_erase(1, 0);
    EXPECT_EQ(kd_CreateProfile(h_, camera(), nullptr), KV_ERR_WRITE);
    EXPECT_TRUE(std::equal(page.begin(), page.end(), flash().begin() + kKdSectorAddress));

    // The float starts after 4 header and 4 mask bytes, at offset 8, and is stored low byte first,
    // so its top byte is at 11. The value 2.0 needs exactly the bit that is worn.
    sim_->flash().model().wear_bits(kKdListAddress + 11, 0x40); // a stuck bit in MULT_LB's top byte
    kd().kdCornerGains.MULT_LB = 2.f;                           // 0x40000000
    EXPECT_EQ(kd_CreateProfile(h_, camera(), nullptr), KV_ERR_WRITE);
}

TEST_F(KdProfileTest, InformationPageThatNeverProgramsAnswers3) {
    set_corners(kd());
    ASSERT_EQ(kd_CreateProfile(h_, camera(), nullptr), 0);
    kd().kdCornerGains.MULT_LB = 9.f;
    // Fails each of the first 200 programs, so the retries for the page must run out and report
    // the error within that number.
    for (int nth = 1; nth <= 200; ++nth)
        sim_->flash().fail_program(nth);
    EXPECT_EQ(kd_CreateProfile(h_, camera(), nullptr), KV_ERR_WRITE);
}

TEST_F(KdProfileTest, PowerCutOutsideTheEraseWindowKeepsTheInformationPage) {
    set_corners(kd());
    ASSERT_EQ(kd_CreateProfile(h_, camera(), nullptr), 0);
    const Bytes page(flash().begin() + kKdSectorAddress, flash().begin() + kKdSectorAddress + 304);
    // Each round below starts again from this copy, so one cut never affects the next.
    const Bytes start = sector();
    kd().kdCornerGains.MULT_LB = 9.f;
    // A reference run: its programs, and how many of them rebuild the page.
    sim_->flash().clear_log();
    ASSERT_EQ(kd_CreateProfile(h_, camera(), nullptr), 0);
    int programs = 0, page_programs = 0;
    for (const auto& op : sim_->flash().log()) {
        if (op.kind != tqsim::NorFlash::Op::Program) continue;
        ++programs;
        // Remembers the position of the last program that falls within the sector's first 512
        // bytes. If programs 1 and 2 rebuild the page, this ends at 2 and the page has to be whole
        // for cuts from 3 on.
        if (op.address < kKdSectorAddress + 512) page_programs = programs;
    }
    // Without a program after the page's last one, the loop below would never reach its
    // comparison.
    ASSERT_GT(programs, page_programs);
    for (int k = 1; k <= programs; ++k) {
        SCOPED_TRACE(k);
        std::copy(start.begin(), start.end(), flash().begin() + kKdSectorAddress);
        FlashModel& model = sim_->flash().model();
        // The cut position counts from here, so k means the k-th program of this save.
        model.reset_counters();
        model.cut_at(FlashModel::Op::Program, static_cast<uint64_t>(k), FlashModel::Effect::Nothing, 0);
        // The result does not matter once the power is cut; what counts is the frozen image of the
        // flash at that moment.
        kd_CreateProfile(h_, camera(), nullptr);
        ASSERT_TRUE(model.cut_happened());
        // Earlier cuts fall between the erase and the end of the page's rebuild, where the page
        // cannot be complete; for them the test only checks that the cut took place.
        if (k > page_programs) {
            EXPECT_TRUE(std::equal(page.begin(), page.end(), model.frozen().begin() + kKdSectorAddress));
        }
    }
}

TEST_F(KdProfileTest, OversizedTableIsRefusedBeforeAnythingHappens) {
    // 700 entries of 3 words take 4200 bytes, more than the 4096 the list has, although the table
    // itself can be built in memory.
    kd().kdCalibFreq = {1, 700, 700, 1};
    ASSERT_NE(kd_calib_rebuild(camera_local(h_), kKdTableCMV2000, 1, 700, 1), nullptr);
    // The buffer has room for nothing but its terminator, and it must stay untouched: the size
    // check has to come before text output as well as before flash operations.
    std::string text(1, '\0');
    EXPECT_EQ(kd_CreateProfile(h_, camera(), text.data()), KV_ERR_INVALID_ARG);
    EXPECT_EQ(text[0], '\0');
    EXPECT_TRUE(sim_->flash().log().empty());
}

} // namespace
} // namespace saltest
