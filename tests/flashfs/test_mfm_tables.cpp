// File lookup table, open stream cursors and parameter links.
#include <cstring>

#include "mfm_fixture.h"

namespace {

using namespace tqtest;


// Checks the structures beneath the file calls by using internal functions directly and looking
// into the context: the name hash, the lookup table, an open stream's cached link, and parameter
// locks and links. The lookup table tests hold flt_mutex through an FfsLock that lives until the
// test ends. Entries can be appended in any hash order, so a sort comes before order is checked.
// The hash decides that order, which is why its exact values are pinned down first.
class Tables : public MfmTest {};

TEST(LookupHash, ShortNamesAndFourCharacterNames) {
    EXPECT_EQ(compute_hash("a", 1), 0x61000000u);
    EXPECT_EQ(compute_hash("ab", 2), 0x61620062u);
    // The low byte is a sum: 0x62 + 0x63 = 0xC5.
    EXPECT_EQ(compute_hash("abc", 3), 0x616300C5u);
    EXPECT_EQ(compute_hash("abcd", 4), 0x61626364u) << "four characters hash to their own bytes";
    EXPECT_EQ(compute_hash("", 0), 0u);
    EXPECT_NE(compute_hash("abcde", 5), compute_hash("abcdf", 5));
    // Bytes above 0x7F are taken as signed: they set every higher bit.
    EXPECT_EQ(compute_hash("\x80", 1), 0x80000000u);
    // As a signed value 0x80 widens to 0xFFFFFF80, whose set upper bits swallow the 0x61 of the
    // first character.
    EXPECT_EQ(compute_hash("a\x80", 2), 0xFFFFFF80u);
}

TEST_F(Tables, AnEmptyTableFindsNothingWithoutReadingFlash) {
    make_volume(B, 6);
    // Counted after the mount, so the reads of mounting are left out and one read by a lookup
    // would show.
    const uint64_t reads = vf->flash(1).calls(NorFlash::Op::Read);
    uint16_t index, dir;
    FfsLock flt(&c()->flt_mutex);
    EXPECT_EQ(INT_FLT_GetEntryID(c(), &index, &dir, "x", MFM_ROOT_ID), FFS_StatusNotFound);
    EXPECT_EQ(INT_FLT_DeleteEntryByID(c(), 0), FFS_StatusNotFound);
    // Starts from nonzero values, so a position of 0 afterwards proves that the failed search
    // reset it.
    FLT_ITERATION it{MFM_ROOT_ID, 7, 9};
    EXPECT_EQ(INT_FLT_GetFirstEntryID(c(), &index, &it), FFS_StatusNotFound);
    EXPECT_EQ(it.position, 0u);
    EXPECT_EQ(vf->flash(1).calls(NorFlash::Op::Read), reads);
}

TEST_F(Tables, TheTableGrowsByChunksKeepsThemAndRefusesEntry65536) {
    make_volume(B, 6);
    FfsLock flt(&c()->flt_mutex);
    char name[16];
    for (uint16_t i = 0; i < 101; ++i) {
        snprintf(name, sizeof name, "n%u", i);
        ASSERT_EQ(INT_FLT_InsertEntry(c(), name, i, MFM_ROOT_ID), 0u);
    }
    ASSERT_NE(c()->flt_first_chunk.next, nullptr) << "the 101st entry opens a second chunk";
    for (uint16_t i = 0; i < 101; ++i)
        ASSERT_EQ(INT_FLT_DeleteEntryByID(c(), i), 0u);
    EXPECT_EQ(c()->flt_count, 0u);
    EXPECT_NE(c()->flt_first_chunk.next, nullptr) << "chunks stay until the table is cleared";
    // Appended in rising hash order, the sort has nothing to move; then the table is full.
    for (uint32_t i = 0; i < FLT_MAX_ENTRIES; ++i) {
        // Writes i as four base-64 digits starting at 0x20. These stay below 0x80 and four
        // characters hash to their own bytes, so hashes rise with i: 63 gives 0x2020205F and 64
        // gives 0x20202120.
        const char four[5] = {static_cast<char>(0x20 + (i >> 18)), static_cast<char>(0x20 + ((i >> 12) & 63)),
                              static_cast<char>(0x20 + ((i >> 6) & 63)), static_cast<char>(0x20 + (i & 63)), 0};
        ASSERT_EQ(INT_FLT_AppendEntry(c(), four, static_cast<uint16_t>(i), MFM_ROOT_ID), 0u) << i;
    }
    INT_FLT_Sort(c());
    EXPECT_EQ(INT_FLT_InsertEntry(c(), "late", 1, MFM_ROOT_ID), FFS_StatusTableFull);
    EXPECT_EQ(INT_FLT_AppendEntry(c(), "late", 1, MFM_ROOT_ID), FFS_StatusTableFull);
    EXPECT_EQ(c()->flt_count, FLT_MAX_ENTRIES);
    // Samples neighbouring pairs 997 apart instead of comparing the whole table.
    for (uint32_t k = 1; k < FLT_MAX_ENTRIES; k += 997)
        ASSERT_LE(flt_entry_at(c(), k - 1)->hash, flt_entry_at(c(), k)->hash);
    INT_FLT_Clear(c());
}

TEST_F(Tables, TheSortOrdersAnyInputByHash) {
    make_volume(B, 6);
    FfsLock flt(&c()->flt_mutex);
    INT_FLT_Clear(c());
    std::vector<uint32_t> hashes;
    for (uint32_t i = 0; i < 537; ++i) {
        // Lengths run from 1 to 9, covering names shorter than, equal to and longer than four
        // characters. Sixty names have one letter, so equal hashes are certain to occur.
        const std::string name = pattern_bytes(1 + i % 9, i);
        std::string printable;
        for (char ch : name)
            printable += static_cast<char>('A' + (static_cast<uint8_t>(ch) % 26));
        // Mapping to A-Z leaves no zero byte, so c_str() carries the full length that the expected
        // hash uses.
        ASSERT_EQ(INT_FLT_AppendEntry(c(), printable.c_str(), static_cast<uint16_t>(i), MFM_ROOT_ID), 0u);
        hashes.push_back(compute_hash(printable.c_str(), static_cast<uint16_t>(printable.size())));
    }
    INT_FLT_Sort(c());
    std::sort(hashes.begin(), hashes.end());
    for (uint32_t k = 0; k < hashes.size(); ++k)
        ASSERT_EQ(flt_entry_at(c(), k)->hash, hashes[k]) << k;
    INT_FLT_Clear(c());
}

// Readers keep their place when a writer changes the file's links under them.
TEST_F(Tables, ReadersFollowLinksThatChangeUnderThem) {
    make_volume(B, 6);
    const uint32_t w = MFM_Open(c(), "/f", 0x52, 0);
    uint32_t n;
    const std::string a = pattern_bytes(256, 1), b = pattern_bytes(512, 2);
    ASSERT_EQ(MFM_Write(c(), a.data(), &n, 256, w), 0u);
    ASSERT_EQ(MFM_Write(c(), b.data(), &n, 512, w), 0u);
    const uint32_t r = MFM_Open(c(), "/f", 0x01, 0);
    MFM_OST_ENTRY& reader = c()->MFM_OpenStreamTable[r - 1];
    // Data position p lies at file offset p + 48. Offset 300 falls in the first written link,
    // which covers 48 to 303; link_offset is where that link starts.
    ASSERT_EQ(MFM_Seek(c(), r, 300 - 48, 0), 300 - 48);
    EXPECT_EQ(reader.link_offset, 48u);
    EXPECT_EQ(reader.current_link->size, 256u);
    // Offset 304 is the first byte past that link, so the boundary belongs to the next one.
    ASSERT_EQ(MFM_Seek(c(), r, 304 - 48, 0), 304 - 48);
    EXPECT_EQ(reader.link_offset, 304u);
    EXPECT_EQ(reader.current_link->size, 512u);
    ASSERT_EQ(MFM_Seek(c(), r, 100 - 48, 0), 100 - 48);
    // The reader stands at offset 100 and the file now ends at 80, so its cached link must be
    // dropped and its link_offset pulled back to the new end.
    ASSERT_EQ(MFM_Truncate(c(), w, 80 - 48), 0u);
    EXPECT_EQ(reader.current_link, nullptr);
    EXPECT_EQ(reader.link_offset, 80u);
    // A read position inside the file still reads the current bytes after an overwrite.
    ASSERT_EQ(MFM_Seek(c(), r, 10, 0), 10);
    ASSERT_EQ(MFM_Seek(c(), w, 0, 0), 0);
    ASSERT_EQ(MFM_Write(c(), "0123456789ABCDEF", &n, 16, w), 0u);
    char buf[8];
    // Reading from position 10 must give characters 10 to 15 of the overwrite, although the reader
    // was positioned before it.
    ASSERT_EQ(MFM_Read(c(), buf, &n, 6, r), 0u);
    EXPECT_EQ(std::string(buf, n), "ABCDEF");
    EXPECT_EQ(MFM_Close(c(), w), 0u);
    EXPECT_EQ(MFM_Close(c(), r), 0u);
}

TEST_F(Tables, AParameterLockIsTakenOnce) {
    make_volume(B, 6);
    EXPECT_EQ(PCM_Lock(c(), 7), 1u);
    EXPECT_EQ(PCM_Lock(c(), 7), 0u);
    PCM_Unlock(c(), 7);
    EXPECT_EQ(PCM_Lock(c(), 7), 1u);
    // Number 1000 is refused without having been locked, while 999 below still holds a link.
    EXPECT_EQ(PCM_Lock(c(), 1000), 0u);
    DLT_ENTRY* e = &c()->dlt_first_chunk.entries[3];
    PCM_SetLink(c(), 999, e);
    // Starts as null, so a match can only come from PCM_GetLink storing the pointer.
    DLT_ENTRY* got = nullptr;
    PCM_GetLink(c(), 999, &got);
    EXPECT_EQ(got, e);
}

} // namespace
