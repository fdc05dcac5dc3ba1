// On-flash format: the formatted image, two-step header writes, and header reads in scan order with
// incomplete, half-marked, damaged and crowded header slots.
#include <cstring>

#include "flashfs_fixture.h"

namespace {

using tqtest::FlashFsTest;
using tqtest::make_header;
using Op = tqtest::NorFlash::Op;

// Block size in bytes, so block j of the volume starts at volume address j * B.
constexpr uint32_t B = 0x1000;

// Tests drive the driver through ctx and check the raw image through at(), which bypasses the
// flash calls and so leaves the log and counters alone.
class Format : public FlashFsTest {
  protected:
    // Absolute flash offset of a volume address.
    uint8_t* at(uint32_t volume_address) { return flash->image().data() + volume_base() + volume_address; }
    // A formatted 4-block volume whose scan covers blocks 0..3 with block 3 as the spare.
    void formatted_volume() {
        open_volume(B, 4);
        ASSERT_EQ(INT_Format(ctx.get(), "kvf1"), 0u);
        ASSERT_EQ(LOW_FlashInit(ctx.get(), "kvf1"), 0u);
        ctx->MFM_SpareBlock = 3;
        ctx->MFM_LastValidBlock = 3;
        // Formatting has already erased and programmed blocks, so the log and counters start
        // afresh and a test sees just its own operations.
        flash->clear_log();
        flash->reset_counters();
    }
    // Programs a raw 16-byte header into slot `slot` of `block`.
    void raw_header(uint16_t block, uint16_t slot, const MFM_FRAG_HEADER& h) {
        // Writes the type byte exactly as given in a single program, so a test can leave a header
        // in a state that INT_WriteHdr_NOR would not end in. Slot 0 starts 16 bytes into the
        // block, after the block header: slot 2 of block 1 is at 0x1000 + 16 + 32 = 0x1030.
        uint8_t bytes[16];
        pack_frag_header(h, bytes);
        ASSERT_EQ(FLASH_Write(ctx->flash_device_index, bytes, block * B + 16 + 16 * slot, 16), 0u);
    }
    uint32_t read_next(MFM_FRAG_HEADER* h, uint16_t* block, HDR_DATA_ADDR* cursor) {
        return INT_ReadHdr(ctx.get(), h, block, cursor);
    }
};

TEST_F(Format, AFourBlockVolumeHoldsThreeBlocksInServiceAndTheSpare) {
    open_volume(B, 4);
    // NOR programming can only clear bits, so bytes that start as 0x00 can read 0xFF afterwards
    // only if the block was really erased.
    memset(at(0), 0x00, 4 * B); // formatting must erase whatever was there
    ASSERT_EQ(INT_Format(ctx.get(), "kvf1"), 0u);
    for (uint32_t j = 0; j < 3; ++j) {
        const uint8_t expected[16] = {
            0xB4, 0xB4, static_cast<uint8_t>(j), 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(memcmp(at(j * B), expected, 16), 0) << "block " << j;
    }
    const uint8_t spare[2] = {0xB4, 0xB4};
    EXPECT_EQ(memcmp(at(3 * B), spare, 2), 0);
    for (uint32_t j = 0; j < 4; ++j) {
        // The spare carries just its two mark bytes, so its erased area is checked from byte 2.
        // The other blocks have a full 16-byte header.
        const uint32_t from = j == 3 ? 2 : 16;
        for (uint32_t i = from; i < B; ++i)
            ASSERT_EQ(*at(j * B + i), 0xFF) << j << " " << i;
    }
    // Four erases and one program per block, nothing else.
    ASSERT_EQ(flash->log().size(), 8u);
    // The log must alternate erase and program block by block: entries 0 and 1 belong to block 0,
    // and entries 6 and 7 to the spare, whose program is 2 bytes long.
    for (uint32_t j = 0; j < 4; ++j) {
        EXPECT_EQ(flash->log()[2 * j].op, Op::Erase);
        EXPECT_EQ(flash->log()[2 * j].address, volume_base() + j * B);
        EXPECT_EQ(flash->log()[2 * j + 1].op, Op::Program);
        EXPECT_EQ(flash->log()[2 * j + 1].address, volume_base() + j * B);
        EXPECT_EQ(flash->log()[2 * j + 1].count, j == 3 ? 2u : 16u);
    }
    EXPECT_EQ(FlashDevices[1].initialised, 0); // the port is shut down again
}

TEST_F(Format, AFailedEraseOrProgramEndsTheFormatWithThePortShutDown) {
    struct Case {
        Op op;
        uint64_t k;
        uint32_t status;
    };
    // The format erases and programs one block before it moves to the next, so the second erase
    // hits block 1 and the third program hits block 2. Both failures therefore come in the middle
    // of the run, after some blocks are done.
    for (const Case c : {Case{Op::Erase, 2, FFS_StatusEraseFailed}, Case{Op::Program, 3, FFS_StatusWriteFailed}}) {
        open_volume(B, 4);
        flash->fail_at(c.op, c.k);
        EXPECT_EQ(INT_Format(ctx.get(), "kvf1"), c.status);
        EXPECT_EQ(FlashDevices[1].initialised, 0);
        TearDown();
    }
    // The loop has already torn down each round by hand and gtest calls TearDown once more after
    // the body, so both pointers are emptied first.
    flash.reset();
    ctx.reset();
}

TEST_F(Format, AHeaderIsWrittenInTwoProgramsTheFirstWithBothMarks) {
    open_volume(B, 4);
    MFM_FRAG_HEADER h = make_header(1001, 7, FRAG_DATA | FRAG_NEEDS_COMMIT, 100, 48);
    // Failing the second program freezes the header between the two steps, so the image shows what
    // a power cut at that point would leave.
    flash->fail_at(Op::Program, 2);
    EXPECT_EQ(INT_WriteHdr_NOR(ctx.get(), &h, 16), FFS_StatusWriteFailed);
    // Byte 11 of the header is the type. The marks are the bits 0x80 and 0x40, so 0xC9 is 0xC0
    // plus the requested type 0x09. The caller's own header must not keep these marks, even when
    // the write fails.
    EXPECT_EQ(*at(16 + 11), 0xC9); // what the first program left
    EXPECT_EQ(h.type, FRAG_DATA | FRAG_NEEDS_COMMIT);

    flash->clear_log();
    MFM_FRAG_HEADER g = make_header(1002, 3, FRAG_COMMIT, 0, 0xFFFFFFFF);
    ASSERT_EQ(INT_WriteHdr_NOR(ctx.get(), &g, 32), 0u);
    ASSERT_EQ(flash->log().size(), 2u);
    // Both programs cover the same 16 bytes. This works without an erase because the second one
    // repeats the other bytes and merely clears the two mark bits.
    for (const auto& e : flash->log()) {
        EXPECT_EQ(e.address, volume_base() + 32);
        EXPECT_EQ(e.count, 16u);
    }
    EXPECT_EQ(*at(32 + 11), FRAG_COMMIT);
    EXPECT_EQ(g.type, FRAG_COMMIT);
}

TEST_F(Format, HeadersReadBackInScanOrderPastErasedSlotsAndTheSpare) {
    formatted_volume();
    MFM_FRAG_HEADER a = make_header(1001, 1, FRAG_FILE_INFO | FRAG_NO_COMMIT, 48, 0);
    MFM_FRAG_HEADER c = make_header(1001, 1, FRAG_COMMIT, 0, 0xFFFFFFFF);
    MFM_FRAG_HEADER d = make_header(1001, 2, FRAG_DATA | FRAG_NO_COMMIT, 300, 48);
    MFM_FRAG_HEADER e = make_header(5, 9, FRAG_DATA | FRAG_NO_COMMIT, 10, 0);
    MFM_FRAG_HEADER s = make_header(77, 1, FRAG_DATA | FRAG_NO_COMMIT, 10, 0);
    ASSERT_EQ(INT_WriteHdr_NOR(ctx.get(), &a, 16), 0u);
    ASSERT_EQ(INT_WriteHdr_NOR(ctx.get(), &c, 32), 0u);
    ASSERT_EQ(INT_WriteHdr_NOR(ctx.get(), &d, 48), 0u);
    // Block 1 stays empty, so the scan has to go on past a block whose first slot is erased
    // instead of ending there.
    ASSERT_EQ(INT_WriteHdr_NOR(ctx.get(), &e, 2 * B + 16), 0u); // block 1 has no header
    ASSERT_EQ(INT_WriteHdr_NOR(ctx.get(), &s, 3 * B + 16), 0u); // in the spare
    const uint64_t programs = flash->calls(Op::Program);

    struct Expect {
        uint32_t id, size, hdr_addr, data_addr;
        uint16_t block;
    };
    // Payloads grow down from the end of the block in steps of 256 bytes. 48 bytes take 256, the
    // commit takes none, and 300 bytes take 512, which gives B - 256, B - 256 again and B - 768.
    // Block 2 starts over from its own end, 3 * B.
    const Expect expected[] = {
        {1001, 48, 16, B - 256, 0},
        {1001, 0, 32, B - 256, 0},
        {1001, 300, 48, B - 256 - 512, 0},
        {5, 10, 2 * B + 16, 3 * B - 256, 2},
    };
    HDR_DATA_ADDR cursor{};
    // Set once to start a scan. The same cursor and block number are then handed to each further
    // call, because they hold the position.
    cursor.first_read = 1;
    uint16_t block = 0;
    MFM_FRAG_HEADER h{};
    for (const Expect& x : expected) {
        ASSERT_EQ(read_next(&h, &block, &cursor), 0u);
        EXPECT_EQ(h.id, x.id);
        EXPECT_EQ(h.size, x.size);
        EXPECT_EQ(cursor.curr_hdr_addr, x.hdr_addr);
        EXPECT_EQ(cursor.curr_data_addr, x.data_addr);
        EXPECT_EQ(block, x.block);
    }
    EXPECT_EQ(h.type, FRAG_DATA | FRAG_NO_COMMIT);
    EXPECT_EQ(read_next(&h, &block, &cursor), FFS_StatusEndOfScan);
    EXPECT_EQ(flash->calls(Op::Program), programs); // reading changed nothing

    HDR_DATA_ADDR spare{};
    spare.first_read = 1;
    // With this flag and a starting block of 3, the scan returns the spare's header, which the
    // scan above passed over.
    spare.include_spare = 1;
    block = 3;
    ASSERT_EQ(read_next(&h, &block, &spare), 0u);
    EXPECT_EQ(h.id, 77u);
    EXPECT_EQ(read_next(&h, &block, &spare), FFS_StatusEndOfScan);
}

TEST_F(Format, AnIncompleteHeaderLeavesThePayloadChainUnchanged) {
    formatted_volume();
    raw_header(0, 0, make_header(1001, 1, FRAG_DATA | FRAG_NO_COMMIT, 100, 48));
    // 0xC8 is FRAG_DATA with both marks still set, the state after the first of the two programs.
    raw_header(0, 1, make_header(1001, 2, 0xC8, 200, 148));
    raw_header(0, 2, make_header(1001, 3, FRAG_DATA | FRAG_NO_COMMIT, 50, 348));
    const uint64_t programs = flash->calls(Op::Program);
    HDR_DATA_ADDR cursor{};
    cursor.first_read = 1;
    uint16_t block = 0;
    MFM_FRAG_HEADER h{};
    ASSERT_EQ(read_next(&h, &block, &cursor), 0u);
    EXPECT_EQ(cursor.curr_data_addr, B - 256);
    // A stale value is planted here so that the zero checked below must come from the call itself.
    h.size = 1234;
    EXPECT_EQ(read_next(&h, &block, &cursor), FFS_StatusIncompleteHeader);
    EXPECT_EQ(h.size, 0u);
    // The cursor moves to the bad slot although the call reports an error, so the next call goes
    // on behind it instead of meeting it again.
    EXPECT_EQ(cursor.curr_hdr_addr, 32u);
    EXPECT_EQ(cursor.curr_data_addr, B - 256);
    ASSERT_EQ(read_next(&h, &block, &cursor), 0u);
    EXPECT_EQ(h.edit_num, 3u);
    EXPECT_EQ(cursor.curr_hdr_addr, 48u);
    // 50 bytes take one 256-byte step below the first payload. Had the 200 bytes of the incomplete
    // header counted, this would be B - 768.
    EXPECT_EQ(cursor.curr_data_addr, B - 512);
    EXPECT_EQ(flash->calls(Op::Program), programs);
}

TEST_F(Format, AHeaderWithOneMarkLeftIsRepairedWithOneProgram) {
    // Each value is FRAG_DATA (0x08) with one of the two marks, 0x40 or 0x80, as if the second
    // program had cleared a single mark bit.
    for (uint8_t type : {uint8_t{0x48}, uint8_t{0x88}}) {
        SCOPED_TRACE(static_cast<int>(type));
        formatted_volume();
        raw_header(0, 0, make_header(1001, 1, type, 100, 48));
        flash->clear_log();
        HDR_DATA_ADDR cursor{};
        cursor.first_read = 1;
        uint16_t block = 0;
        MFM_FRAG_HEADER h{};
        ASSERT_EQ(read_next(&h, &block, &cursor), 0u);
        EXPECT_EQ(h.type, FRAG_DATA);
        EXPECT_EQ(h.size, 100u);
        size_t programs = 0;
        for (const auto& e : flash->log()) {
            if (e.op != Op::Program) continue;
            ++programs;
            // The repair programs the four bytes 8 to 11 of the header in slot 0, the last of
            // which is the type, and not the whole header.
            EXPECT_EQ(e.address, volume_base() + 16 + 8);
            EXPECT_EQ(e.count, 4u);
        }
        EXPECT_EQ(programs, 1u);
        EXPECT_EQ(*at(16 + 11), FRAG_DATA);
        TearDown();
    }
    flash.reset();
    ctx.reset();
}

TEST_F(Format, DamagedHeadersGiveEF03AndWriteNothing) {
    struct Case {
        const char* what;
        MFM_FRAG_HEADER header;
    };
    // A payload of B - 256 + 1 bytes rounds up to a whole block and would cover the headers, while
    // B - 256 is still valid. In the last case 0xFFFFFF00 + 0x200 wraps to 0x100 in 32 bits, so a
    // plain sum would look harmless. 0x78 is the unknown kind 0x38 with mark 0x40, and must not be
    // repaired.
    const Case cases[] = {
        {"kind 0", make_header(1001, 1, 0x00, 0, 0)},
        {"kind 0x38", make_header(1001, 1, 0x38 | FRAG_NO_COMMIT, 10, 48)},
        {"unknown kind with one mark", make_header(1001, 1, 0x78, 10, 48)},
        {"payload below its slot", make_header(1001, 1, FRAG_DATA | FRAG_NO_COMMIT, B - 256 + 1, 48)},
        {"u24 size above the block", make_header(1001, 1, FRAG_DATA | FRAG_NO_COMMIT, 0xFFFFFF, 48)},
        {"offset overflow", make_header(1001, 1, FRAG_DATA | FRAG_NO_COMMIT, 0x200, 0xFFFFFF00u)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case needs an erased slot 0 and a clear damaged flag, hence a new volume each
        // time.
        formatted_volume();
        raw_header(0, 0, c.header);
        const uint64_t programs = flash->calls(Op::Program);
        HDR_DATA_ADDR cursor{};
        cursor.first_read = 1;
        uint16_t block = 0;
        MFM_FRAG_HEADER h{};
        EXPECT_EQ(read_next(&h, &block, &cursor), FFS_StatusDamaged);
        EXPECT_EQ(ctx->damaged, 1);
        EXPECT_EQ(flash->calls(Op::Program), programs);
        TearDown();
    }
    flash.reset();
    ctx.reset();
}

TEST_F(Format, HeadersThatRunUpToThePayloadEndTheBlock) {
    formatted_volume();
    // One payload down to byte 256 of the block, then header-only fragments up to it: slot 15 would
    // lie inside the payload, whose bytes must not be read as a header.
    raw_header(0, 0, make_header(1001, 1, FRAG_DATA | FRAG_NO_COMMIT, B - 256, 48));
    // Slot 14 covers bytes 240 to 255, so the headers end exactly where the payload begins.
    for (uint16_t slot = 1; slot < 15; ++slot)
        raw_header(0, slot, make_header(1001, slot, FRAG_COMMIT, 0, ~0u));
    // The payload bytes must not look erased, or reading them as slot 15 could pass for the normal
    // end of the headers. Writing to the image directly keeps this out of the log.
    memset(at(256), 0x11, B - 256);
    raw_header(1, 0, make_header(1002, 1, FRAG_DATA | FRAG_NO_COMMIT, 10, 48));
    flash->clear_log();
    HDR_DATA_ADDR cursor{};
    cursor.first_read = 1;
    uint16_t block = 0;
    MFM_FRAG_HEADER h{};
    for (int i = 0; i < 15; ++i)
        ASSERT_EQ(read_next(&h, &block, &cursor), 0u) << i;
    EXPECT_EQ(block, 0u);
    ASSERT_EQ(read_next(&h, &block, &cursor), 0u);
    EXPECT_EQ(h.id, 1002u);
    EXPECT_EQ(block, 1u);
    // Address 256 is where slot 15 would start, so no logged access may begin there.
    for (const auto& e : flash->log())
        EXPECT_NE(e.address, volume_base() + 256);
}

} // namespace
