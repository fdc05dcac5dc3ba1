// The bad-pixel list text: rows, sections, totals, and the texts that are refused.
#include <string>
#include <vector>

#include "imaging/bad_pixel_camera.h"

namespace {

using bptest::Camera;
using Parser = Camera;

// A list without an array gives an empty vector, whatever its record_count says.
std::vector<uint32_t> kinds(const BADPIXELSTATISTICS& list) {
    std::vector<uint32_t> k;
    for (uint32_t i = 0; list.records && i < list.record_count; ++i)
        k.push_back(list.records[i].kind);
    return k;
}

// Releases the list when the scope ends, including the early return of a failed ASSERT. Declare it
// after the list it points to: locals are destroyed in reverse order, so the list still exists
// when the destructor runs.
struct Freed {
    void* h;
    BADPIXELSTATISTICS* list;
    ~Freed() { kvReleaseBadPixelsList(h, list); }
};

TEST_F(Parser, AcceptedTextsGiveTheirRecords) {
    camera->BPL_Xoff = 3;
    camera->BPL_Yoff = 1;
    camera->Vfield = 4;
    // Each text is traced by its kinds: a dark point gives 34, a HighDPIX point 66, a bright point
    // 130, a cluster pixel 18, and the end record 1. One Column row gives as many records of kind
    // 6 as Vfield has lines, here 4. The row that opens a cluster adds no record, and a section
    // may hold fewer rows than its total announces.
    const struct Case {
        const char* name;
        const char* text;
        std::vector<uint32_t> kinds;
    } cases[] = {
        {"sensor, serial and two points",
         "Kodak KAI-2020 CCD Image Sensor\nSerial Number 8388736\nPOINTS total : 2\nDark Point at 12, 34\r\n"
         "Dark Point at 5, 6\n",
         {34, 34, 1}},
        {"one column of the column height", "COLUMNS total : 1\nColumn at 17\n", {6, 6, 6, 6, 1}},
        {"one cluster, then a header row",
         "CLUSTERS total : 1\nCluster at (10, 10)\n10 10\n11 10\nSerial Number 42\n",
         {18, 18, 1}},
        {"keywords in mixed case",
         "kodak kai-2020\nSERIAL number 7\npoints TOTAL : 1\nbRIGHT point AT 1, 2\n",
         {130, 1}},
        {"all three point kinds",
         "POINTS total : 3\nDark Point at 1, 1\nHighDPIX Point at 2, 2\nBright Point at 3, 3\n",
         {34, 66, 130, 1}},
        {"a total of 0 opens no section; four header rows, then an unknown row ends the list",
         "MICRON MT9P031\nSerial Number 1\nActive area\nPOINTS total : 0\nDark Point at 1, 2\nDark Point at 3, 4\n",
         {1}},
        {"the text ends inside a section", "POINTS total : 3\nDark Point at 1, 1\n", {34, 1}},
        {"blank rows and CR LF runs are skipped",
         "\r\n   \t\nPOINTS total : 1\r\n\r\n\tDark Point at 1, 1\r\n",
         {34, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BADPIXELSTATISTICS list{};
        Freed freed{h, &list};
        ASSERT_EQ(kvParseBadPixelsList(h, c.text, &list, 0), 0);
        EXPECT_EQ(kinds(list), c.kinds);
        // The count includes the end record, so even a list without bad pixels has a record_count
        // of 1 and an array to release.
        EXPECT_EQ(list.record_count, c.kinds.size());
        // The end record stands at list position 0, 0.
        EXPECT_EQ(list.records[list.record_count - 1].x, 3u);
        EXPECT_EQ(list.records[list.record_count - 1].y, 1u);
    }
}

TEST_F(Parser, RowsFillTheListRecord) {
    camera->BPL_Xoff = 3;
    camera->BPL_Yoff = 1;
    camera->Vfield = 4;
    BADPIXELSTATISTICS list{};
    Freed freed{h, &list};
    ASSERT_EQ(kvParseBadPixelsList(h,
                                   "#Pixel correction list\nSerial Number 8388736\nVAB 12.5\nCOLUMNS total : 1\n"
                                   "Column at 17\nCLUSTERS total : 1\nCluster at 4, 4\n10 10\n11 10\n"
                                   "POINTS total : 1\nDark Point at 12, 34\n",
                                   &list, 1),
              0);
    // The name is the second word of the row.
    EXPECT_STREQ(list.sensor, "correction") << "comment rows are sensor rows";
    EXPECT_STREQ(list.serial, "8388736");
    EXPECT_FLOAT_EQ(list.VAB, 12.5f);
    EXPECT_EQ(list.columns_total, 1u);
    EXPECT_EQ(list.clusters_total, 1u);
    // Counts the pixel rows inside clusters, while clusters_total counts the clusters themselves.
    EXPECT_EQ(list.cluster_pixels, 2u);
    EXPECT_EQ(list.points_total, 1u);
    EXPECT_EQ(list.colour, 1);
    ASSERT_EQ(list.record_count, 4u + 2u + 1u + 1u);
    // The column comes first in the text and so takes records 0 to 3. Its x is 17 + 3 from
    // BPL_Xoff, and its y runs from 0 + 1 to 3 + 1 with BPL_Yoff.
    for (uint32_t row = 0; row < 4; ++row) {
        EXPECT_EQ(list.records[row].x, 20u);
        EXPECT_EQ(list.records[row].y, row + 1);
    }
    // The first cluster pixel, 10 10, is shifted by the offsets to 13, 11. Record 5 is the second
    // one, and record 6 is the point, 12 + 3 and 34 + 1.
    EXPECT_EQ(list.records[4].x, 13u);
    EXPECT_EQ(list.records[4].y, 11u);
    EXPECT_EQ(list.records[6].x, 15u);
    EXPECT_EQ(list.records[6].y, 35u);
}

TEST_F(Parser, ActiveAreaAndCorrectionFlagComeOnlyFromTheirRows) {
    BADPIXELSTATISTICS list{};
    Freed freed{h, &list};
    // Both flags start opposite to what a wrongly handled row would leave, so a flag that is never
    // written cannot pass by chance. They belong to the camera, so parsing into a caller's list
    // changes them too.
    camera->bActiveArea = 1;
    camera->bDoBPC = 0;
    ASSERT_EQ(kvParseBadPixelsList(h, "#Not Active area\nPOINTS total : 1\nDark Point at 1, 1\n", &list, 0), 0);
    EXPECT_EQ(camera->bActiveArea, 0) << "cleared at the start, and a comment row does not set it";
    EXPECT_EQ(camera->bDoBPC, 0) << "loading a list does not switch correction on";
    // Frees the first array before the same list is filled again; the guard then releases the
    // second.
    kvReleaseBadPixelsList(h, &list);
    ASSERT_EQ(kvParseBadPixelsList(h, "Active area\nDoBPCauto 1\nPOINTS total : 1\nDark Point at 1, 1\n", &list, 0), 0);
    EXPECT_EQ(camera->bActiveArea, 1);
    EXPECT_EQ(camera->bDoBPC, 1);
}

TEST_F(Parser, RefusedTextsLeaveTheListEmpty) {
    const struct Case {
        const char* text;
        int rc;
    } cases[] = {
        {"#\n", 30},                                                  // sensor row without a name
        {"Serial Number\n", 30},                                      // no serial text
        {"VAB high\n", 30},                                           // not a number
        {"VAB 1e999\n", 30},                                          // beyond a float
        {"COLUMNS total : many\n", 30},                               // not an integer
        {"POINTS total : 99999999999\n", 30},                         // beyond i32
        {"POINTS total : 1\nColumn at 5\n", 30},                      // wrong row in the points section
        {"POINTS total : 1\nDark Point at x, 5\n", 30},               // coordinates that are no numbers
        {"POINTS total : 1\nDark Point at 99999999999, 5\n", 30},     // coordinate beyond i32
        {"POINTS total : 1\nDark Point at 5\n", 30},                  // a coordinate missing
        {"COLUMNS total : 1\nDark Point at 1, 2\n", 30},              // wrong row in the columns section
        {"CLUSTERS total : 1\n1 2\n", 30},                            // a cluster must be opened first
        {"CLUSTERS total : 2\nCluster at 1, 1\n1 1\nanything\n", 30}, // clusters left unopened
        {"Serial Number 1\nunknown row\n", 30},                       // fewer than four header rows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        BADPIXELSTATISTICS list{};
        // Stale totals show that a refused text clears the list instead of leaving it untouched.
        // No guard is needed, since a refusal leaves no array behind.
        list.record_count = 99;
        list.points_total = 99;
        EXPECT_EQ(kvParseBadPixelsList(h, c.text, &list, 0), c.rc);
        EXPECT_EQ(list.records, nullptr);
        EXPECT_EQ(list.record_count, 0u);
        EXPECT_EQ(list.points_total, 0u);
    }
    // The camera's own list is emptied the same way.
    ASSERT_EQ(parse("POINTS total : 1\nDark Point at 1, 1\n"), 0);
    // The valid list loaded just before is lost: a refused text does not fall back to the previous
    // one.
    EXPECT_EQ(parse("POINTS total : 1\nDark Point at 1\n"), 30);
    EXPECT_TRUE(own_records().empty());
    // The total in the camera context is checked separately from the records, because the two are
    // stored apart.
    EXPECT_EQ(camera->badPixels.record_count, 0u);
}

TEST_F(Parser, LongRowsAreCutAt255Characters) {
    BADPIXELSTATISTICS list{};
    Freed freed{h, &list};
    const std::string row = "Serial Number " + std::string(300, 'A');
    ASSERT_EQ(kvParseBadPixelsList(h, (row + "\nPOINTS total : 1\nDark Point at 1, 1\n").c_str(), &list, 0), 0);
    // "Serial Number " takes 14 of the 255 characters, which leaves 241 of the 300 letters. The
    // other 59 are dropped; read as a row of their own, they would be an unknown row after a
    // single header row, and the text would be refused with 30.
    EXPECT_EQ(std::string(list.serial), std::string(255 - 14, 'A'));
    EXPECT_EQ(list.record_count, 2u) << "the rest of the long row is not a row of its own";
}

TEST_F(Parser, ColumnAboveTheRecordCapIsRefusedBeforeItGrows) {
    // One column alone now needs one record more than the cap. The answer is 31, not the 30 of a
    // malformed text, and the point accepted before it is discarded as well.
    camera->Vfield = static_cast<int32_t>(kMaxBadPixelRecords) + 1;
    BADPIXELSTATISTICS list{};
    EXPECT_EQ(
        kvParseBadPixelsList(h, "POINTS total : 1\nDark Point at 1, 1\nCOLUMNS total : 1\nColumn at 3\n", &list, 0),
        31);
    EXPECT_EQ(list.records, nullptr);
    EXPECT_EQ(list.record_count, 0u);
    // A kv camera's column height is its recorded lines times its fields.
    camera->iModelFamily = kFamilyKV;
    // 5 lines times 2 fields give 10 records, plus the end record. Vfield still exceeds the cap,
    // so using it here would bring the 31 back.
    camera->Vrecord = 5;
    camera->Fields = 2;
    ASSERT_EQ(kvParseBadPixelsList(h, "COLUMNS total : 1\nColumn at 3\n", &list, 0), 0);
    EXPECT_EQ(list.record_count, 11u);
    kvReleaseBadPixelsList(h, &list);
}

TEST_F(Parser, NeedsContextTextAndList) {
    BADPIXELSTATISTICS list{};
    // A missing text or list is answered with 11, a missing device with 20 even when both other
    // arguments are valid.
    EXPECT_EQ(kvParseBadPixelsList(h, nullptr, &list, 0), 11);
    EXPECT_EQ(kvParseBadPixelsList(h, "MICRON x\n", nullptr, 0), 11);
    EXPECT_EQ(kvParseBadPixelsList(KV_NO_DEVICE, "MICRON x\n", &list, 0), 20);
}

} // namespace
