// File manager streams: open modes, new files and their commit, reads, seeks, writes inside and past
// the end, truncation and extension, deletion, and what a failed write leaves.
#include <cstring>

#include "mfm_fixture.h"

namespace {

using namespace tqtest;
using Op = NorFlash::Op;
using Effect = NorFlash::Effect;


// Tests here hold streams open across several calls, so these helpers take their data through
// separate opens or by path. They check with EXPECT, not ASSERT, because they return values: a
// failed call is reported with its path and the test carries on.
class Streams : public MfmTest {
  public:
    uint32_t open(const char* path, int mode) { return MFM_Open(c(), path, mode, 0); }
    std::string file(const char* path) {
        std::string data;
        EXPECT_EQ(get_file(c(), path, &data), 0u) << path;
        return data;
    }
    uint32_t size_of(const char* path) {
        MFM_STAT st{};
        EXPECT_EQ(MFM_Stat(c(), path, &st), 0u) << path;
        return st.size;
    }
    // Moves the stream to an absolute position, then writes there. It returns the status of the
    // write only; a seek that lands elsewhere is reported by the EXPECT and the write still runs.
    // The caller may omit n when the byte count does not matter. pos must fit in an int32_t, since
    // that is what the seek takes.
    uint32_t write_at(uint32_t stream, uint32_t pos, const std::string& data, uint32_t* n = nullptr) {
        uint32_t dummy;
        if (!n) n = &dummy;
        EXPECT_EQ(MFM_Seek(c(), stream, static_cast<int32_t>(pos), 0), static_cast<int32_t>(pos));
        return MFM_Write(c(), data.data(), n, static_cast<uint32_t>(data.size()), stream);
    }
};

// Three opens of the same file use up the stream table, so the limit counts streams and not files.
// Closing the middle one frees its row: a second close of that number is refused, and the next
// open succeeds.
TEST_F(Streams, AFourthOpenFindsNoStream) {
    make_volume(B, 6);
    ASSERT_EQ(put_file(c(), "/a", "x"), 0u);
    uint32_t s[3];
    for (uint32_t& stream : s)
        ASSERT_NE(stream = open("/a", 0x01), 0u);
    EXPECT_EQ(open("/a", 0x01), 0u);
    EXPECT_EQ(c()->last_error, FFS_StatusNoStream);
    EXPECT_EQ(MFM_Close(c(), s[1]), 0u);
    EXPECT_EQ(MFM_Close(c(), s[1]), FFS_StatusBadStream);
    EXPECT_NE(open("/a", 0x01), 0u);
}

// Each row runs one open on its own volume holding /f100 (100 bytes) and the directory /dir. The
// size of /f100 is checked afterwards in every row, so a refused open that had already truncated
// the file would be caught as well as a wrong status.
TEST_F(Streams, OpenModesOnExistingMissingAndDirectoryNames) {
    struct Case {
        const char* what;
        const char* path;
        int mode;
        uint32_t status; // 0: opens
        uint32_t size;   // of /f100 afterwards
        // Compared only when the open succeeds; in the refused rows the 0 is filler.
        int32_t tell;
    };
    const Case cases[] = {
        {"0x52 creates a missing file", "/new", 0x52, 0, 100, 0},
        {"0x52 truncates an existing file", "/f100", 0x52, 0, 0, 0},
        {"0x52 on a directory", "/dir", 0x52, FFS_StatusExists, 100, 0},
        {"0x32 on an existing file", "/f100", 0x32, FFS_StatusExists, 100, 0},
        {"0x72 on an existing file", "/f100", 0x72, FFS_StatusExists, 100, 0},
        {"0x12 opens an existing file at 0", "/f100", 0x12, 0, 100, 0},
        {"0x0A opens at the end", "/f100", 0x0A, 0, 100, 100},
        {"0x0C opens at the end", "/f100", 0x0C, 0, 100, 100},
        {"0x42 truncates", "/f100", 0x42, 0, 0, 0},
        {"0x42 on a missing file", "/new", 0x42, FFS_StatusNotFound, 100, 0},
        {"0x01 on a missing file", "/new", 0x01, FFS_StatusNotFound, 100, 0},
        {"0x02 on a directory", "/dir", 0x02, FFS_StatusExists, 100, 0},
        {"0x03 alone", "/f100", 0x03, FFS_StatusBadArgument, 100, 0},
        {"0x08 alone", "/f100", 0x08, FFS_StatusBadArgument, 100, 0},
        {"mode 0", "/f100", 0, FFS_StatusBadArgument, 100, 0},
        {"a negative mode", "/f100", -1, FFS_StatusBadArgument, 100, 0},
        {"a directory over a file", "/f100", MFM_OPEN_DIRECTORY, FFS_StatusExists, 100, 0},
        {"a name with a wildcard", "/a*", 0x52, FFS_StatusInvalidName, 100, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        make_volume(B, 6);
        ASSERT_EQ(put_file(c(), "/f100", std::string(100, 'q')), 0u);
        // Making a directory returns 1, but that is not a stream to close: the check at the end of
        // the loop expects all three rows free although only the stream from the row's own open is
        // closed.
        ASSERT_EQ(open("/dir", MFM_OPEN_DIRECTORY), 1u);
        const uint32_t stream = open(k.path, k.mode);
        // A refused open returns 0, which is therefore no valid stream number, and leaves its
        // reason in last_error.
        if (k.status == 0) {
            ASSERT_NE(stream, 0u);
            EXPECT_EQ(MFM_Tell(c(), stream), k.tell);
            EXPECT_EQ(MFM_Close(c(), stream), 0u);
        } else {
            EXPECT_EQ(stream, 0u);
            EXPECT_EQ(c()->last_error, k.status);
        }
        EXPECT_EQ(size_of("/f100"), k.size);
        for (int i = 0; i < 3; ++i) // every stream row is free again
            EXPECT_EQ(c()->MFM_OpenStreamTable[i].mode, 0u);
        // Called by hand because each row builds a new volume. GoogleTest calls it again after the
        // test body, so it has to tolerate running twice in a row.
        TearDown();
    }
}

// The writer has created /a and not closed it, yet the file can already be opened by name for
// reading. A second writer, a delete and a move are refused with the same status while the streams
// are open.
TEST_F(Streams, OneWriterAtATimeWhileOthersRead) {
    make_volume(B, 6);
    const uint32_t writer = open("/a", 0x52);
    ASSERT_NE(writer, 0u);
    EXPECT_EQ(open("/a", 0x02), 0u);
    EXPECT_EQ(c()->last_error, FFS_StatusFileOpen);
    const uint32_t reader = open("/a", 0x01);
    EXPECT_NE(reader, 0u);
    EXPECT_EQ(MFM_Delete(c(), "/a", 0), FFS_StatusFileOpen);
    EXPECT_EQ(MFM_Move(c(), "/a", "/b"), FFS_StatusFileOpen);
    EXPECT_EQ(MFM_Close(c(), writer), 0u);
    EXPECT_EQ(MFM_Close(c(), reader), 0u);
}

// The two streams show two commit rules. Writes to a file that already exists survive a power loss
// as soon as they return, while a new file's data counts only after its close. The simulated power
// loss leaves the running volume alone: both streams are still used and closed after it.
TEST_F(Streams, ANewFileExistsAfterAPowerLossOnlyOnceClosed) {
    make_volume(B, 6);
    ASSERT_EQ(put_file(c(), "/old", "old contents"), 0u);
    const uint32_t fresh = open("/new", 0x52);
    const uint32_t existing = open("/old", 0x02);
    uint32_t n;
    ASSERT_EQ(MFM_Write(c(), "new data", &n, 8, fresh), 0u);
    ASSERT_EQ(MFM_Write(c(), "OLD", &n, 3, existing), 0u);
    ASSERT_EQ(write_at(existing, 20, "tail"), 0u);
    Tree t = after_power_loss();
    EXPECT_EQ(t.count("/new"), 0u);
    // "OLD" replaces bytes 0 to 2 of the 12-byte file and "tail" starts at 20, so bytes 12 to 19
    // were never written. Those 8 bytes read as 0xFF, the erased state of NOR flash.
    EXPECT_EQ(t["/old"].data, "OLD contents" + std::string(8, '\xFF') + "tail");
    EXPECT_EQ(MFM_Close(c(), fresh), 0u);
    t = after_power_loss();
    EXPECT_EQ(t["/new"].data, "new data");
    EXPECT_EQ(MFM_Close(c(), existing), 0u);
    remount();
    EXPECT_EQ(file("/new"), "new data");
}

TEST_F(Streams, ReadsSeeksAndWritesInsideAndPastTheEnd) {
    make_volume(B, 6);
    ASSERT_EQ(put_file(c(), "/f", "abcdefghijklmnopqrst"), 0u);
    const uint32_t s = open("/f", 0x04);
    ASSERT_NE(s, 0u);
    char buf[64];
    uint32_t n = 99;
    // The last argument selects the origin: 0 is the start, 1 the current position, 2 the end.
    // This puts the stream at 20, the length of the file.
    EXPECT_EQ(MFM_Seek(c(), s, 0, 2), 20);
    EXPECT_EQ(MFM_Read(c(), buf, &n, sizeof buf, s), 0u);
    EXPECT_EQ(n, 0u) << "reading at the end";
    EXPECT_EQ(MFM_Seek(c(), s, -1, 0), -1);
    EXPECT_EQ(c()->last_error, FFS_StatusBadArgument);
    // From position 20 this would land on -1, so it is refused, as is the unknown origin 7 below.
    // Refused seeks do not move the stream: the relative seek by 0 that follows still reports 20.
    EXPECT_EQ(MFM_Seek(c(), s, -21, 1), -1);
    EXPECT_EQ(MFM_Seek(c(), s, 0, 7), -1);
    EXPECT_EQ(MFM_Seek(c(), s, 0, 1), 20);
    EXPECT_EQ(MFM_Seek(c(), s, 100, 0), 100) << "past the end is allowed";
    EXPECT_EQ(MFM_Read(c(), buf, &n, sizeof buf, s), 0u);
    EXPECT_EQ(n, 0u);

    // Ten bytes at 5 end at 15, inside the 20-byte file, so the size stays 20; the earlier seek to
    // 100 did not extend it either. The next write covers 15 to 24, crosses the old end and makes
    // the size 25.
    ASSERT_EQ(write_at(s, 5, "0123456789"), 0u);
    EXPECT_EQ(size_of("/f"), 20u);
    ASSERT_EQ(write_at(s, 15, "ABCDEFGHIJ"), 0u);
    EXPECT_EQ(size_of("/f"), 25u);
    // Starts two bytes before the first overwrite, so the six bytes read join old data ("de") to
    // new ("0123"), and the position ends at 3 + 6 = 9.
    ASSERT_EQ(MFM_Seek(c(), s, 3, 0), 3);
    ASSERT_EQ(MFM_Read(c(), buf, &n, 6, s), 0u);
    EXPECT_EQ(std::string(buf, n), "de0123");
    EXPECT_EQ(MFM_Tell(c(), s), 9);
    EXPECT_EQ(MFM_Close(c(), s), 0u);
    const std::string expected = "abcde0123456789ABCDEFGHIJ";
    EXPECT_EQ(file("/f"), expected);
    remount();
    EXPECT_EQ(file("/f"), expected);
}

// Valid stream numbers run from 1 to 3, so 0 and 4 are out of range, and 3 is in range but not
// open here. An open stream is also refused when its mode does not allow the call: reading through
// w, writing or truncating through r. A write of zero bytes succeeds and leaves the file empty.
TEST_F(Streams, StreamNumbersAndModesAreChecked) {
    make_volume(B, 6);
    ASSERT_EQ(put_file(c(), "/f", ""), 0u);
    const uint32_t r = open("/f", 0x01);
    const uint32_t w = open("/f", 0x02);
    char buf[4];
    uint32_t n;
    MFM_STAT st;
    EXPECT_EQ(MFM_Read(c(), buf, &n, 4, 0), FFS_StatusBadStream);
    EXPECT_EQ(MFM_Read(c(), buf, &n, 4, 4), FFS_StatusBadStream);
    EXPECT_EQ(MFM_Read(c(), buf, &n, 4, w), FFS_StatusBadStream);
    EXPECT_EQ(MFM_Write(c(), buf, &n, 4, r), FFS_StatusBadStream);
    EXPECT_EQ(MFM_Truncate(c(), r, 0), FFS_StatusBadStream);
    EXPECT_EQ(MFM_Read(c(), nullptr, &n, 4, r), FFS_StatusBadArgument);
    EXPECT_EQ(MFM_FileStat(c(), r, nullptr), FFS_StatusBadArgument);
    EXPECT_EQ(MFM_Write(c(), buf, &n, 0, w), 0u);
    ASSERT_EQ(MFM_FileStat(c(), r, &st), 0u);
    EXPECT_EQ(st.size, 0u);
    EXPECT_EQ(MFM_FileStat(c(), 3, &st), FFS_StatusBadStream);
}

// ---- Reading, deleting, truncating ---------------------------------------------------------------------

TEST_F(Streams, AReadOverThreeLinksEndsInTheThird) {
    make_volume(B, 6);
    const uint32_t s = open("/f", 0x52);
    uint32_t n;
    // Two separate writes give two data links. File offsets inside the file manager start with a
    // 48-byte head link, so the first write covers 48 to 303 and the second 304 to 815.
    const std::string a = pattern_bytes(256, 1), b = pattern_bytes(512, 2);
    ASSERT_EQ(MFM_Write(c(), a.data(), &n, 256, s), 0u);
    ASSERT_EQ(MFM_Write(c(), b.data(), &n, 512, s), 0u);
    ASSERT_EQ(MFM_Close(c(), s), 0u);
    DLT_ENTRY* e = entry_of("/f");
    ASSERT_NE(e, nullptr);
    DLT_LINK* link = e->head_link;
    uint32_t link_offset = 0, read = 0;
    uint8_t buf[300];
    // Cleared after the setup, so that the log holds only the reads made by INT_ReadData. That
    // internal function is called directly, so the test takes the DLT lock itself.
    vf->flash(1).clear_log();
    FfsLock dlt(&c()->dlt_mutex);
    // Reads 300 bytes from offset 40: 8 from the head link (40 to 47), all 256 of the second link,
    // and 36 from the third, one flash read for each. link and link_offset are moved along and end
    // on the third link, which starts at 304.
    ASSERT_EQ(INT_ReadData(c(), buf, &link, &link_offset, &read, 300, 40), 0u);
    EXPECT_EQ(read, 300u);
    EXPECT_EQ(link_offset, 304u);
    EXPECT_EQ(link->file_offset, 304u);
    ASSERT_EQ(vf->flash(1).log().size(), 3u);
    EXPECT_EQ(vf->flash(1).log()[0].count, 8u);
    EXPECT_EQ(vf->flash(1).log()[1].count, 256u);
    EXPECT_EQ(vf->flash(1).log()[2].count, 36u);
    EXPECT_EQ(memcmp(buf + 8, a.data(), 256), 0);
    EXPECT_EQ(memcmp(buf + 264, b.data(), 36), 0);
}

// Shortening a file does not rewrite its data: a header of type FRAG_TRUNCATE with size 0 marks
// the new end. Its file_offset is 58 because user data starts at 48 and 10 bytes are kept. Growing
// to 20 afterwards must give 0xFF for bytes 10 to 19 and not bring back the old contents still on
// flash.
TEST_F(Streams, TruncationWritesOneTruncateHeaderAndExtensionReadsAs0xFF) {
    make_volume(B, 6);
    const std::string data = pattern_bytes(1000, 5);
    ASSERT_EQ(put_file(c(), "/f", data), 0u);
    uint32_t s = open("/f", 0x02);
    vf->flash(1).clear_log();
    ASSERT_EQ(MFM_Truncate(c(), s, 10), 0u);
    // Keeps programs and erases alike, so the count of two below also shows that no block was
    // erased.
    std::vector<NorFlash::LogEntry> written;
    for (const auto& call : vf->flash(1).log())
        if (call.op != Op::Read) written.push_back(call);
    ASSERT_EQ(written.size(), 2u);
    const auto& last = written[1];
    EXPECT_EQ(last.count, 16u);
    MFM_FRAG_HEADER h;
    unpack_frag_header(vf->flash(1).image().data() + last.address, h);
    EXPECT_EQ(h.type, FRAG_TRUNCATE);
    EXPECT_EQ(h.file_offset, 58u);
    EXPECT_EQ(h.size, 0u);
    ASSERT_EQ(MFM_Truncate(c(), s, 20), 0u);
    ASSERT_EQ(MFM_Close(c(), s), 0u);
    const std::string expected = data.substr(0, 10) + std::string(10, '\xFF');
    EXPECT_EQ(file("/f"), expected);
    remount();
    EXPECT_EQ(file("/f"), expected);
}

// Deletion appends one header and erases nothing. The header names the file by its id alone, with
// edit_num and file_offset all ones, and it must still hide the file when a remount rebuilds the
// tree from flash.
TEST_F(Streams, ADeleteWritesOneDeleteHeaderAndTheFileIsGone) {
    make_volume(B, 6);
    ASSERT_EQ(put_file(c(), "/f", "contents"), 0u);
    vf->flash(1).clear_log();
    ASSERT_EQ(MFM_Delete(c(), "/f", 0), 0u);
    std::vector<NorFlash::LogEntry> written;
    for (const auto& call : vf->flash(1).log())
        if (call.op != Op::Read) written.push_back(call);
    ASSERT_EQ(written.size(), 2u);
    MFM_FRAG_HEADER h;
    unpack_frag_header(vf->flash(1).image().data() + written[1].address, h);
    EXPECT_EQ(h.type, FRAG_DELETE);
    EXPECT_EQ(h.edit_num, 0xFFFFFFFFu);
    EXPECT_EQ(h.file_offset, 0xFFFFFFFFu);
    EXPECT_EQ(h.id, 1001u);
    MFM_STAT st;
    EXPECT_EQ(MFM_Stat(c(), "/f", &st), FFS_StatusNotFound);
    remount();
    EXPECT_EQ(MFM_Stat(c(), "/f", &st), FFS_StatusNotFound);
    EXPECT_TRUE(tree().empty());
}

// ---- Allocation ----------------------------------------------------------------------------------------

TEST_F(Streams, AWritePastTheEndLeavesTheGapErased) {
    make_volume(B, 6);
    const uint32_t s = open("/f", 0x52);
    uint32_t n;
    ASSERT_EQ(write_at(s, 100, "0123456789", &n), 0u);
    EXPECT_EQ(n, 10u);
    ASSERT_EQ(MFM_Close(c(), s), 0u);
    DLT_ENTRY* e = entry_of("/f");
    ASSERT_NE(e, nullptr);
    // The gap and the data share one fragment: it starts at 48, the first byte of user data, and
    // holds 100 + 10 = 110 bytes. There is no separate link for the gap, whose bytes simply stay
    // erased on flash.
    const DLT_LINK* data = e->head_link->next_link_ptr;
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->file_offset, 48u);
    EXPECT_EQ(data->size, 110u);
    EXPECT_EQ(data->next_link_ptr, nullptr);
    const uint8_t* payload = vf->flash(1).image().data() + data->data_address_ptr;
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(payload[i], 0xFF) << i;
    const std::string expected = std::string(100, '\xFF') + "0123456789";
    EXPECT_EQ(file("/f"), expected);
    remount();
    EXPECT_EQ(file("/f"), expected);
}

TEST_F(Streams, OnlyTheFirstFragmentOfACommittedWriteNeedsTheCommit) {
    make_volume(0x10000, 4);
    ASSERT_EQ(put_file(c(), "/committed", ""), 0u);
    // 70000 bytes exceed one block of 0x10000 (65536), so the write has to be split into at least
    // two fragments.
    const std::string data = pattern_bytes(70000, 3);
    for (int mode : {0x02, 0x52}) {
        const char* path = mode == 0x02 ? "/committed" : "/new";
        SCOPED_TRACE(path);
        const uint32_t s = open(path, mode);
        uint32_t n;
        ASSERT_EQ(MFM_Write(c(), data.data(), &n, 70000, s), 0u);
        const uint32_t id = entry_of(path)->id;
        ASSERT_EQ(MFM_Close(c(), s), 0u);
        std::vector<MFM_FRAG_HEADER> frags;
        for (const auto& f : headers())
            if (f.header.id == id && frag_kind(f.header.type) == FRAG_DATA) frags.push_back(f.header);
        ASSERT_GE(frags.size(), 2u);
        for (size_t i = 0; i < frags.size(); ++i) {
            // User data starts at offset 48, so this picks out the fragment that begins the write.
            // In the committed file that one alone carries FRAG_NEEDS_COMMIT, so a single commit
            // decides over the whole write; the fragments of the new file carry FRAG_NO_COMMIT
            // throughout, since its close makes it valid.
            const bool first = frags[i].file_offset == 48;
            const uint8_t flags = frags[i].type & FRAG_FLAG_MASK;
            if (first && mode == 0x02)
                EXPECT_EQ(flags & (FRAG_NEEDS_COMMIT | FRAG_NO_COMMIT), FRAG_NEEDS_COMMIT);
            else
                EXPECT_EQ(flags, FRAG_NO_COMMIT);
        }
        EXPECT_EQ(file(path), data);
    }
    remount();
    EXPECT_EQ(file("/committed"), data);
    EXPECT_EQ(file("/new"), data);
}

// Every block has room for a data fragment but none for it and its commit: the search with bit 0
// puts the commit into another block, and the fragment floats.
TEST_F(Streams, ACommitWithoutRoomBesideItsDataFloats) {
    make_volume(B, 4);
    ASSERT_EQ(put_file(c(), "/f", ""), 0u);
    const uint32_t s = open("/f", 0x02);
    {
        FfsLock pbt(&c()->pbt_mutex);
        // Reservations held elsewhere leave 17 units in block 0 and 1 unit in block 1; block 2
        // takes nothing.
        for (uint16_t b = 0; b < 3; ++b) {
            // Called first to bring free_hdr_count up to date, then again after the reservation is
            // raised so that the count follows it. The block must have at least keep units free to
            // begin with; the assertion confirms the result.
            INT_PBT_SetFreeSpace(c(), b, 1);
            const uint16_t free_units = nor(b).free_hdr_count;
            const uint16_t keep = b == 0 ? 17 : b == 1 ? 1 : 0;
            nor(b).reserved_hdr_count += free_units - keep;
            INT_PBT_SetFreeSpace(c(), b, 1);
            ASSERT_EQ(nor(b).free_hdr_count, keep) << b;
        }
    }
    uint32_t n;
    ASSERT_EQ(MFM_Write(c(), "floating", &n, 8, s), 0u);
    ASSERT_EQ(MFM_Close(c(), s), 0u);
    // The data fragment uses up block 0, which leaves no unit for its commit there, and the commit
    // takes the single unit of block 1. Both must be marked as floating, and the pair must still
    // be matched after a power loss.
    bool floating = false, commit_in_1 = false;
    for (const auto& f : headers()) {
        if (frag_kind(f.header.type) == FRAG_DATA && (f.header.type & FRAG_FLOATING) && f.block == 0) floating = true;
        if (frag_kind(f.header.type) == FRAG_COMMIT && (f.header.type & FRAG_FLOATING) && f.block == 1)
            commit_in_1 = true;
    }
    EXPECT_TRUE(floating);
    EXPECT_TRUE(commit_in_1);
    EXPECT_EQ(after_power_loss()["/f"].data, "floating");
}

TEST_F(Streams, AFullVolumeWritesNothingAndOnlyInformationReplacementsUseTheReserve) {
    make_volume(B, 4);
    ASSERT_EQ(put_file(c(), "/a", "small"), 0u);
    // Fill the volume with live data.
    const uint32_t s = open("/big", 0x52);
    const std::string chunk = pattern_bytes(1000, 9);
    uint32_t n = 0, status = 0;
    std::string written;
    while ((status = MFM_Write(c(), chunk.data(), &n, 1000, s)) == 0)
        written += chunk;
    EXPECT_EQ(status, FFS_StatusMediaFull);
    // The write that runs out of space may have stored part of its chunk, and n tells how much.
    // With n = 400, for example, the first 400 bytes of the chunk belong to the file. Once it is
    // full, the next write stores nothing and sets n to 0.
    written += chunk.substr(0, n);
    EXPECT_EQ(MFM_Write(c(), chunk.data(), &n, 1000, s), FFS_StatusMediaFull);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(MFM_Close(c(), s), 0u);
    EXPECT_EQ(file("/big"), written);
    // A committed write finds no room: one reclaim is tried for data and commit in one block, one
    // more with the commit allowed elsewhere; nothing is written.
    static uint32_t tries;
    // The hook is a plain function pointer, so the lambda cannot capture; the counter is static
    // for that reason and needs resetting here in case the test is repeated in one process.
    tries = 0;
    mfm_alloc_reclaim_hook = [](MFM_CONTEXT*) { ++tries; };
    const uint32_t a = open("/a", 0x02);
    EXPECT_EQ(MFM_Write(c(), chunk.data(), &n, 1000, a), FFS_StatusMediaFull);
    mfm_alloc_reclaim_hook = nullptr;
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(tries, 2u);
    EXPECT_EQ(MFM_Close(c(), a), 0u);
    EXPECT_EQ(file("/a"), "small");
    // No new file fits, but a rename (an information replacement with its commit) does.
    EXPECT_EQ(open("/more", 0x52), 0u);
    EXPECT_EQ(c()->last_error, FFS_StatusMediaFull);
    EXPECT_EQ(MFM_Move(c(), "/a", "/renamed"), 0u);
    remount();
    EXPECT_EQ(file("/renamed"), "small");
    EXPECT_EQ(file("/big"), written);
}

TEST_F(Streams, AFailedProgramInAMultiFragmentWriteWritesNothing) {
    for (Effect effect : {Effect::Nothing, Effect::Prefix, Effect::Full}) {
        SCOPED_TRACE(effect_name(effect));
        make_volume(B, 6);
        const std::string before = pattern_bytes(500, 1);
        ASSERT_EQ(put_file(c(), "/f", before), 0u);
        const uint32_t s = open("/f", 0x02);
        // Too large for one fragment, so the failure comes after fragment 1 is complete on flash.
        // The write must still count as a whole: n is 0 and the old 500 bytes remain, whether the
        // failing program changed nothing, part of its range or all of it.
        const std::string data = pattern_bytes(6000, 2);
        // Fragment 1: two header programs and its payload; fragment 2's payload fails.
        vf->flash(1).fail_at(Op::Program, programs() + 6, effect);
        uint32_t n = 99;
        EXPECT_EQ(write_at(s, 500, data, &n), FFS_StatusWriteFailed);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(MFM_Close(c(), s), 0u);
        EXPECT_EQ(file("/f"), before);
        EXPECT_EQ(after_power_loss()["/f"].data, before);
        // Later writes work, and the reclaims that drop the dead fragments keep the file.
        for (int i = 0; i < 30; ++i)
            ASSERT_EQ(put_file(c(), "/g", pattern_bytes(1500, i)), 0u);
        remount();
        EXPECT_EQ(file("/f"), before);
        TearDown();
    }
}

// Unlike a file that existed before, a new file has no earlier committed state to fall back on.
// After a failed write its close reports the failure and removes it, including the "good" data
// written successfully before. The name can then be used again.
TEST_F(Streams, ANewFileWhoseWriteFailedIsDroppedByItsClose) {
    make_volume(B, 6);
    const uint32_t s = open("/new", 0x52);
    uint32_t n;
    ASSERT_EQ(MFM_Write(c(), "good", &n, 4, s), 0u);
    vf->flash(1).fail_at(Op::Program, programs() + 3, Effect::Full); // the payload of the next write
    EXPECT_EQ(MFM_Write(c(), "lost", &n, 4, s), FFS_StatusWriteFailed);
    EXPECT_EQ(MFM_Write(c(), "more", &n, 4, s), FFS_StatusWriteFailed) << "the file stays failed";
    EXPECT_EQ(MFM_Close(c(), s), FFS_StatusWriteFailed);
    MFM_STAT st;
    EXPECT_EQ(MFM_Stat(c(), "/new", &st), FFS_StatusNotFound);
    EXPECT_TRUE(after_power_loss().empty());
    remount();
    EXPECT_TRUE(tree().empty());
    EXPECT_EQ(put_file(c(), "/new", "again"), 0u);
    EXPECT_EQ(file("/new"), "again");
}

// Seals the block a fragment header goes to at its second program, so that the commit that follows
// needs that block reclaimed first.
struct SealAtProgram : VolumeFlash::Observer {
    // The fields must be set before the observer is attached, and it must be detached before it
    // goes out of scope. While at is 0 it does nothing, because the number it is compared with is
    // at least 1.
    MFM_CONTEXT* context = nullptr;
    NorFlash* flash = nullptr;
    uint64_t at = 0;
    void before_program(int, uint32_t address, uint32_t, const uint8_t*) override {
        // The program about to run is not counted yet, hence the + 1. A test sets at to programs()
        // + 2 to hit the second program from that point on.
        if (flash->calls(Op::Program) + 1 == at) pbt_seal_block(context, mfm_block_of(context, address));
    }
    void before_erase(int, uint32_t) override {}
};

// A header-only fragment that finds no slot, no standing reservation and nothing a reclaim frees
// reports a full volume, and nothing changes.
TEST_F(Streams, ADeleteWithNoRoomForItsHeaderReportsAFullVolume) {
    make_volume(B, 4);
    ASSERT_EQ(put_file(c(), "/f", "x"), 0u);
    // Every block full, and the standing commit slot taken, before and after every reclaim.
    auto no_room = [](MFM_CONTEXT* context) {
        for (uint16_t b = 0; b < context->MFM_BlockCount; ++b) {
            context->MFM_PhysBlkTbl[b].free_space = 0;
            context->MFM_NOR_PhysBlkTbl[b].free_hdr_count = 0;
        }
        context->MFM_ResrvdCommitBlock = MFM_NO_BLOCK;
    };
    no_room(c());
    // Run as the hook too, because a reclaim could otherwise make room again and let the delete
    // succeed.
    mfm_alloc_reclaim_hook = no_room;
    EXPECT_EQ(MFM_Delete(c(), "/f", 0), FFS_StatusMediaFull);
    mfm_alloc_reclaim_hook = nullptr;
    EXPECT_EQ(file("/f"), "x");
    remount();
    EXPECT_EQ(file("/f"), "x");
    // The counts were emptied in memory only. After the remount they reflect the flash again, so
    // the same delete finds room.
    EXPECT_EQ(MFM_Delete(c(), "/f", 0), 0u);
}

// A commit that cannot be written takes its edit back: the write reports what a remount would show.
TEST_F(Streams, AFailedCommitTakesTheWriteBack) {
    make_volume(B, 6);
    ASSERT_EQ(put_file(c(), "/f", "before"), 0u);
    const uint32_t s = open("/f", 0x02);
    vf->flash(1).fail_at(Op::Program, programs() + 4, Effect::Nothing); // header, header, payload, commit
    uint32_t n = 99;
    EXPECT_EQ(MFM_Write(c(), "AFTER!", &n, 6, s), FFS_StatusWriteFailed);
    EXPECT_EQ(n, 0u);
    // The position goes back with the data, so the stream is where it was before the failed write.
    EXPECT_EQ(MFM_Tell(c(), s), 0);
    EXPECT_EQ(MFM_Close(c(), s), 0u);
    EXPECT_EQ(file("/f"), "before");
    EXPECT_EQ(after_power_loss()["/f"].data, "before");

    // A commit that reports a full volume (its block sealed, and no spare to reclaim it into) is
    // taken back the same way: 0xBA02 with nothing written.
    const uint32_t again = open("/f", 0x02);
    SealAtProgram seal;
    seal.context = c();
    seal.flash = &vf->flash(1);
    seal.at = programs() + 2;
    vf->set_observer(&seal);
    // Makes the next reclaim prepare the spare first, and the next erase is set to fail, so the
    // sealed block cannot be reclaimed for the commit.
    c()->spare_needs_prepare = RECL_PREPARE_SPARE;
    vf->flash(1).fail_at(Op::Erase, erases() + 1);
    n = 99;
    EXPECT_EQ(MFM_Write(c(), "AFTER!", &n, 6, again), FFS_StatusMediaFull);
    vf->set_observer(nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(MFM_Close(c(), again), 0u);
    EXPECT_EQ(file("/f"), "before");
    EXPECT_EQ(after_power_loss()["/f"].data, "before");
}

// An extension's commit goes into the block its fragment reserved it in; when that block was sealed
// by a failed write it must be reclaimed first, and with a spare that cannot be prepared the commit
// reports a full volume. The extension is then taken back, in memory as on flash.
TEST_F(Streams, AnExtensionWhoseCommitReportsAFullVolumeIsTakenBack) {
    make_volume(B, 6);
    ASSERT_EQ(put_file(c(), "/f", "0123456789"), 0u);
    const uint32_t s = open("/f", 0x02);
    SealAtProgram seal;
    seal.context = c();
    seal.flash = &vf->flash(1);
    seal.at = programs() + 2; // the second program of the extension's header
    vf->set_observer(&seal);
    c()->spare_needs_prepare = RECL_PREPARE_SPARE;
    vf->flash(1).fail_at(Op::Erase, erases() + 1);
    EXPECT_EQ(MFM_Truncate(c(), s, 20), FFS_StatusMediaFull);
    vf->set_observer(nullptr);
    MFM_STAT st;
    // Asked through the stream that is still open, so this checks the size held in memory; the
    // power-loss check below covers the flash.
    ASSERT_EQ(MFM_FileStat(c(), s, &st), 0u);
    EXPECT_EQ(st.size, 10u);
    EXPECT_EQ(MFM_Close(c(), s), 0u);
    EXPECT_EQ(file("/f"), "0123456789");
    EXPECT_EQ(after_power_loss()["/f"].data, "0123456789");
    // The next reclaim prepares the spare and the file can grow.
    const uint32_t again = open("/f", 0x02);
    EXPECT_EQ(MFM_Truncate(c(), again, 20), 0u);
    EXPECT_EQ(MFM_Close(c(), again), 0u);
    remount();
    EXPECT_EQ(file("/f"), "0123456789" + std::string(10, '\xFF'));
}

// A reclaim that frees nothing usable does not run again and again: at most one per block, then the
// write reports a full volume.
TEST_F(Streams, AnAllocationStopsReclaimingAfterOneReclaimPerBlock) {
    make_volume(B, 4);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(put_file(c(), "/f" + std::to_string(i), pattern_bytes(2000, i)), 0u);
    ASSERT_EQ(put_file(c(), "/f0", pattern_bytes(2000, 7)), 0u); // something to reclaim
    static uint32_t reclaims;
    reclaims = 0;
    // Every reclaim is followed by blocks that take nothing, as if it had freed nothing usable.
    mfm_alloc_reclaim_hook = [](MFM_CONTEXT* context) {
        ++reclaims;
        for (uint16_t b = 0; b < context->MFM_BlockCount; ++b) {
            if (b == context->MFM_SpareBlock) continue;
            context->MFM_PhysBlkTbl[b].free_space = 0;
            context->MFM_NOR_PhysBlkTbl[b].free_hdr_count = 0;
            context->MFM_PhysBlkTbl[b].shrunk = 1; // and always something to select
        }
        if (reclaims > 50) context->damaged = 1; // stops an endless loop
    };
    const uint32_t s = open("/f1", 0x02);
    for (uint16_t b = 0; b < 4; ++b) { // the volume is full to begin with
        if (b == c()->MFM_SpareBlock) continue;
        blk(b).free_space = 0;
        nor(b).free_hdr_count = 0;
    }
    uint32_t n = 99;
    const uint32_t status = write_at(s, 0, "x", &n);
    mfm_alloc_reclaim_hook = nullptr;
    EXPECT_EQ(status, FFS_StatusMediaFull);
    EXPECT_EQ(n, 0u);
    EXPECT_GE(reclaims, 2u);
    // The volume has four blocks, so one reclaim per block allows at most four. Without the limit
    // the hook would set damaged after 50 and this check would fail.
    EXPECT_LE(reclaims, 4u);
    // Clears the mark the hook may have set, so that the close and the remount run on a usable
    // volume even when the limit was missed.
    c()->damaged = 0;
    MFM_Close(c(), s);
    remount();
    EXPECT_EQ(tree()["/f1"].data, pattern_bytes(2000, 1));
}

} // namespace
