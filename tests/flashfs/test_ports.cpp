// The flash and operating-system ports and the flash binding: bounds, messages, callbacks, geometry.
#include <cstring>

#include "flashfs/ffs_string.h"
#include "flashfs_fixture.h"
#include "support/capture_stderr.h"

namespace {

using tqtest::CaptureStderr;
using tqtest::FlashFsTest;
using Op = tqtest::NorFlash::Op;

// Counts newline characters, so text after the last newline is not counted as a line.
size_t count_lines(const std::string& text) {
    size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// Creating the same name twice gives the same mutex. Both pends come from one thread, so a mutex
// that was not recursive would block on the second. Each pend needs its own release, and each
// create its own destroy.
TEST(OsPort, NamedMutexesAreSharedAndRecursive) {
    HANDLE a = nullptr, b = nullptr;
    ASSERT_EQ(OS_Mutex_Create(&a, 0, "mTestShared"), 1u);
    ASSERT_EQ(OS_Mutex_Create(&b, 0, "mTestShared"), 1u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(OS_Mutex_Pend(&a, OS_WAIT_FOREVER), 1u);
    EXPECT_EQ(OS_Mutex_Pend(&b, OS_WAIT_FOREVER), 1u);
    EXPECT_EQ(OS_Mutex_Release(&a), 1u);
    EXPECT_EQ(OS_Mutex_Release(&b), 1u);
    EXPECT_EQ(OS_Mutex_Destroy(&a), 1u);
    // Destroy clears the handle it is given. The copy in b is a separate variable and is closed by
    // its own call.
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(OS_Mutex_Destroy(&b), 1u);
}

TEST(OsPort, ReleasingAMutexNotHeldFails) {
    HANDLE m = nullptr;
    // A null name gives a mutex that is not looked up by name.
    ASSERT_EQ(OS_Mutex_Create(&m, 0, nullptr), 1u);
    CaptureStderr err;
    EXPECT_EQ(OS_Mutex_Release(&m), 0u);
    EXPECT_NE(err.text().find("OS_Mutex_Release"), std::string::npos);
    OS_Mutex_Destroy(&m);
}

TEST(OsPort, UninitialisedMutexFailsWithItsMessage) {
    HANDLE none = nullptr;
    CaptureStderr err;
    EXPECT_EQ(OS_Mutex_Pend(&none, OS_WAIT_FOREVER), 0u);
    EXPECT_EQ(OS_Mutex_Release(&none), 0u);
    EXPECT_EQ(err.text(), "Uninitialized mutex used in OS_Mutex_Pend\n"
                          "Uninitialized mutex used in OS_Mutex_Release\n");
    // Destroying a null handle counts as success and adds no status to check, so cleanup code can
    // run on a mutex that was not created.
    EXPECT_EQ(OS_Mutex_Destroy(&none), 1u);
}

// One microsecond short of the next full second. Whole seconds must be cut off, not rounded:
// rounding would give 1700000001 in the test below.
uint64_t fixed_wall_us() {
    return 1700000000ull * 1000000u + 999999u;
}
// Stands in the clock's sleep slot so that nothing in the test waits.
void no_sleep(uint32_t) {}

TEST(OsPort, SystemTimeComesFromTheClockSeamAndStubsAnswerFixedValues) {
    const PlatformClock clock{fixed_wall_us, no_sleep};
    platform_set_clock(&clock);
    uint32_t now = 0;
    EXPECT_EQ(OS_GetSystemTime(&now), 1u);
    // The clock is a local of this test and the seam is global, so it is taken out before the
    // checks.
    platform_set_clock(nullptr);
    EXPECT_EQ(now, 1700000000u);
    EXPECT_EQ(OS_Initialize(), 1u);
    EXPECT_EQ(OS_Terminate(), 1u);
    EXPECT_EQ(OS_Task_GetPriority_FuncPtr(nullptr), 0xFFFFu);
    EXPECT_EQ(OS_Task_GetCurrent_FuncPtr(), 0u);
    EXPECT_EQ(OS_IRQ_Disable_FuncPtr(), 0u);
    EXPECT_EQ(OS_SemPend_FuncPtr(nullptr, 5), 1u);
    void* p = ffs_alloc_zeroed(64);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(p)[63], 0);
    ffs_free(p);
}

TEST(FfsStrings, BehaveAsTheirNamesSay) {
    char buf[8];
    // With 'x' in every byte, a missing terminator shows up as extra characters after "abc".
    memset(buf, 'x', sizeof buf);
    // This writes n + 1 bytes, here four, so the buffer needs room for the terminator. The
    // standard strncpy would leave this result unterminated, because the source is longer than n.
    FFS_strncpy(buf, "abcdef", 3);
    EXPECT_STREQ(buf, "abc"); // always terminated after n characters
    EXPECT_EQ(FFS_strcmp("abc", "abc"), 0);
    EXPECT_LT(FFS_strcmp("ab", "abc"), 0);
    EXPECT_GT(FFS_strcmp("\xFF", "a"), 0); // bytes compare unsigned
    EXPECT_EQ(FFS_strncmp("abcX", "abcY", 3), 0);
    EXPECT_EQ(FFS_toupper('q'), 'Q');
    EXPECT_EQ(FFS_toupper('1'), '1');
    EXPECT_EQ(FFS_isalpha('z'), 1);
    EXPECT_EQ(FFS_isalpha('_'), 0);
    // The result points into the searched string at the first character that is in the set.
    EXPECT_STREQ(FFS_strpbrk("name?x", "?*/"), "?x");
}

class FlashPort : public FlashFsTest {};

TEST_F(FlashPort, ReadAtTheEndOfASubArray) {
    // Four blocks of 4 KiB make a sub-array of 0x4000 bytes. Addresses given to the port count
    // from its start, and the port adds the volume base before it calls the device.
    bind(0x1000, 4);
    // Starts at a value that is not the answer, so the 1 below must come from the call.
    uint32_t index = 9;
    ASSERT_EQ(FLASH_Init("kvf1", &index, nullptr), 0u);
    EXPECT_EQ(index, 1u);
    uint8_t buf[32];
    // 0x3FF0 + 16 is exactly 0x4000, the last range that fits. One byte more is refused, and the
    // call count shows that the refused read did not reach the device.
    EXPECT_EQ(FLASH_Read(1, buf, 0x4000 - 16, 16), 0u);
    EXPECT_EQ(flash->log().back().address, volume_base() + 0x4000 - 16);
    CaptureStderr err;
    EXPECT_EQ(FLASH_Read(1, buf, 0x4000 - 16, 17), FFS_StatusBadArgument);
    EXPECT_EQ(err.text(), "FlashDevRead attempted to access 17 bytes of data at 003FF0\n");
    EXPECT_EQ(flash->calls(Op::Read), 1u);
}

TEST_F(FlashPort, RangesThatWrapIn32BitsAreRefusedBeforeAnyCallback) {
    bind(0x1000, 4);
    ASSERT_EQ(FLASH_Init("kvf1", nullptr, nullptr), 0u);
    uint8_t buf[64] = {};
    CaptureStderr err;
    // 0xFFFFFFF0 + 0x20 wraps to 0x10, which a plain comparison of the end with 0x4000 would
    // accept. The erase wraps as well: 0xFFFFF000 + 0x1000 is 0.
    EXPECT_EQ(FLASH_Read(1, buf, 0xFFFFFFF0u, 0x20), FFS_StatusBadArgument);
    EXPECT_EQ(FLASH_Write(1, buf, 0xFFFFFFF0u, 0x20), FFS_StatusBadArgument);
    EXPECT_EQ(FLASH_Erase(1, 0xFFFFF000u), FFS_StatusBadArgument);
    // The destination comes first and the source second. The two copies put the wrapping range on
    // one side each, and both messages are printed whichever side is wrong.
    EXPECT_EQ(FLASH_Copy(1, 0xFFFFFFF0u, 0, 0x20, buf, 64), FFS_StatusBadArgument);
    EXPECT_EQ(FLASH_Copy(1, 0, 0xFFFFFFF0u, 0x20, buf, 64), FFS_StatusBadArgument);
    EXPECT_EQ(flash->log().size(), 0u);
    EXPECT_EQ(count_lines(err.text()), 6u); // read, write, and two lines per copy
}

TEST_F(FlashPort, EraseNeedsABlockAlignedAddress) {
    bind(0x10000, 2);
    ASSERT_EQ(FLASH_Init("kvf1", nullptr, nullptr), 0u);
    CaptureStderr err;
    // 0x8000 is the middle of the first 64 KiB block. It is refused and not rounded down, since
    // rounding would erase data the caller did not name.
    EXPECT_EQ(FLASH_Erase(1, 0x8000), FFS_StatusBadArgument);
    EXPECT_EQ(err.text(), "FlashDevEraseBlock address was not block aligned: 008000\n");
    EXPECT_EQ(FLASH_Erase(1, 0x10000), 0u);
    ASSERT_EQ(flash->log().size(), 1u);
    EXPECT_EQ(flash->log()[0].op, Op::Erase);
    EXPECT_EQ(flash->log()[0].address, volume_base() + 0x10000);
    EXPECT_EQ(flash->log()[0].count, 0x10000u);
    EXPECT_EQ(FLASH_Erase(1, 0x20000), FFS_StatusBadArgument); // past the end: no message
    EXPECT_EQ(count_lines(err.text()), 1u);
}

TEST_F(FlashPort, CopyRefusesOverlapAndMovesInBufferSizedPieces) {
    bind(0x1000, 4);
    ASSERT_EQ(FLASH_Init("kvf1", nullptr, nullptr), 0u);
    uint8_t bounce[256];
    {
        CaptureStderr err;
        // The destination covers 0x100 to 0x357 and the source starts at 0x357, so they share a
        // single byte, the smallest overlap there is.
        EXPECT_EQ(FLASH_Copy(1, 0x100, 0x100 + 599, 600, bounce, sizeof bounce), FFS_StatusBadArgument);
        EXPECT_EQ(err.text(), "FlashDevCopy attempted to modify 600 bytes of data at 0x100\n"
                              "FlashDevCopy attempted to access 600 bytes of data at 0x357\n");
    }
    std::vector<uint8_t> data(600);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    // The source data goes straight into the image, not through the port, so the log holds just
    // the calls made by the copy.
    memcpy(flash->image().data() + volume_base() + 0x1000, data.data(), data.size());
    EXPECT_EQ(FLASH_Copy(1, 0x2000, 0x1000, 600, bounce, sizeof bounce), 0u);
    // 600 bytes through a 256-byte buffer go as 256, 256 and 88. Each piece is read and then
    // programmed before the next read, because the buffer holds one piece at a time.
    ASSERT_EQ(flash->log().size(), 6u);
    const uint32_t pieces[3] = {256, 256, 88};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(flash->log()[2 * i].op, Op::Read);
        EXPECT_EQ(flash->log()[2 * i].count, pieces[i]);
        EXPECT_EQ(flash->log()[2 * i + 1].op, Op::Program);
        EXPECT_EQ(flash->log()[2 * i + 1].count, pieces[i]);
    }
    EXPECT_EQ(memcmp(flash->image().data() + volume_base() + 0x2000, data.data(), data.size()), 0);
    // A length of zero succeeds without any device call being needed, while a null buffer is
    // refused when there are bytes to move.
    EXPECT_EQ(FLASH_Copy(1, 0x3000, 0x1000, 0, bounce, sizeof bounce), 0u);
    EXPECT_EQ(FLASH_Copy(1, 0x3000, 0x1000, 16, nullptr, 16), FFS_StatusBadArgument);
}

TEST_F(FlashPort, MissingOrFailingCallbacksGiveTheKindsStatus) {
    bind(0x1000, 4);
    ASSERT_EQ(FLASH_Init("kvf1", nullptr, nullptr), 0u);
    uint8_t buf[16] = {};
    flash->fail_at(Op::Read, 1);
    EXPECT_EQ(FLASH_Read(1, buf, 0, 16), FFS_StatusReadFailed);
    flash->fail_at(Op::Program, 1);
    EXPECT_EQ(FLASH_Write(1, buf, 0, 16), FFS_StatusWriteFailed);
    flash->fail_at(Op::Erase, 1);
    EXPECT_EQ(FLASH_Erase(1, 0), FFS_StatusEraseFailed);
    // With the callbacks removed, each operation gives the same status as when its callback fails,
    // so callers need no separate case for an unbound driver.
    kvfsNULLFunctions();
    EXPECT_EQ(FLASH_Read(1, buf, 0, 16), FFS_StatusReadFailed);
    EXPECT_EQ(FLASH_Write(1, buf, 0, 16), FFS_StatusWriteFailed);
    EXPECT_EQ(FLASH_Erase(1, 0), FFS_StatusEraseFailed);
}

TEST_F(FlashPort, DevicesAreFoundByNameAndMustBeInitialised) {
    bind(0x1000, 4);
    uint8_t buf[4];
    // The driver is bound, but this device has not been through FLASH_Init yet, so its index is
    // refused.
    EXPECT_EQ(FLASH_Read(1, buf, 0, 4), FFS_StatusBadDevice);
    uint32_t index = 7;
    // Names are compared as they are spelled in the sub-array table, and this row is stored as
    // "kerrnel".
    EXPECT_EQ(FLASH_Init("kerrnel", &index, nullptr), 0u);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(FLASH_Init("kvf2", &index, nullptr), 0u);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(FLASH_Init("kvf3", &index, nullptr), FFS_StatusNoSubArray);
    // A prefix of a stored name does not match.
    EXPECT_EQ(FLASH_Init("kvf", &index, nullptr), FFS_StatusNoSubArray);
    // The table has rows 0 to 2, so 3 is the first index out of range.
    EXPECT_EQ(FLASH_Read(3, buf, 0, 4), FFS_StatusBadDevice);
    EXPECT_EQ(FLASH_Shutdown(3), FFS_StatusBadDevice);
    EXPECT_EQ(FLASH_Shutdown(2), 0u);
    // Shutting down a device that is already closed succeeds again.
    EXPECT_EQ(FLASH_Shutdown(2), 0u);
    EXPECT_EQ(FLASH_Read(2, buf, 0, 4), FFS_StatusBadDevice);
    EXPECT_EQ(FLASH_CopyPage(0, 0, 1), FFS_StatusNotAvailable);
    EXPECT_EQ(FLASH_ReadSpare(0, 0, buf), FFS_StatusNotAvailable);
    EXPECT_EQ(FLASH_WriteSpare(0, 0, buf), FFS_StatusNotAvailable);
    EXPECT_EQ(FLASH_WritePage(0, 0, buf, buf), FFS_StatusNotAvailable);
}

uint32_t create_calls = 0;
uint32_t fail_second_create(HANDLE* mutex, uint8_t owner, const char* name) {
    // A device has two mutexes. Letting the first creation through and failing the second checks
    // that the one already made is destroyed again. The counter is global, so a test must reset it
    // before installing this hook.
    if (++create_calls == 2) return 0;
    return OS_Mutex_Create(mutex, owner, name);
}

TEST_F(FlashPort, AFailedMutexCreationGivesF014AndLeavesNoMutex) {
    bind(0x1000, 4);
    create_calls = 0;
    OS_MutexCreate_FuncPtr = fail_second_create;
    const uint32_t status = FLASH_Init("kvf1", nullptr, nullptr);
    // The real function goes back before any check, so later tests do not run with the failing
    // one.
    OS_MutexCreate_FuncPtr = OS_Mutex_Create;
    EXPECT_EQ(status, FFS_StatusMutexCreate);
    EXPECT_EQ(FlashDevices[1].access_mutex, nullptr);
    EXPECT_EQ(FlashDevices[1].erase_mutex, nullptr);
    EXPECT_EQ(FlashDevices[1].initialised, 0);
}

uint32_t destroyed = 0;
uint32_t count_destroy(HANDLE* mutex) {
    // The handle must be looked at before the real call, which sets it to null. Null handles are
    // left out because destroying them succeeds without closing anything.
    if (*mutex) ++destroyed;
    return OS_Mutex_Destroy(mutex);
}

TEST_F(FlashPort, RebindingTheDriverClosesTheDevicesItForgets) {
    bind(0x1000, 4);
    ASSERT_EQ(FLASH_Init("kvf1", nullptr, nullptr), 0u);
    ASSERT_EQ(FLASH_Init("kvf2", nullptr, nullptr), 0u);
    destroyed = 0;
    OS_MutexDestroy_FuncPtr = count_destroy;
    // Binding the same table again resets the device entries. Their open mutexes have to be
    // destroyed first, or the handles would be lost: two devices with two mutexes each make 4.
    EXPECT_EQ(FLASH_DriverInit(OEM_SubArrayInfo, OEM_SubArrayCount), 0u);
    OS_MutexDestroy_FuncPtr = OS_Mutex_Destroy;
    EXPECT_EQ(destroyed, 4u); // two mutexes of each device, not dropped unclosed
    for (const FLASH_DEVICE& d : FlashDevices) {
        EXPECT_EQ(d.initialised, 0);
        EXPECT_EQ(d.access_mutex, nullptr);
    }
}

TEST_F(FlashPort, BindingStoresRowsAndShutsTheKernelDeviceDown) {
    bind(0x1000, 4);
    ASSERT_EQ(FLASH_Init("kerrnel", nullptr, nullptr), 0u);
    // The numbers run row by row, so 4 and 5 land in row 1 as reserved and base, and 9 lands in
    // row 2 as size. Nine different values make a swapped field visible.
    kvfsSetConfig(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9);
    EXPECT_EQ(FlashDevices[0].initialised, 0);
    EXPECT_EQ(kvfsDevice, nullptr);
    EXPECT_STREQ(OEM_SubArrayInfo[0].name, "kerrnel");
    EXPECT_EQ(OEM_SubArrayInfo[1].reserved, 4u);
    EXPECT_EQ(OEM_SubArrayInfo[1].base, 5u);
    EXPECT_EQ(OEM_SubArrayInfo[2].size, 9u);
    EXPECT_EQ(OEM_SubArrayInfo[0].word_a, 0x8000000u);
    kvfsSetFunctions(tqtest::nor_read, tqtest::nor_write, tqtest::nor_erase, 0x10000);
    EXPECT_EQ(kv77_block_size, 0x10000u);
    EXPECT_EQ(ReadEEPROM, tqtest::nor_read);
    kvfsNULLFunctions();
    EXPECT_EQ(WriteEEPROM, nullptr);
    // Removing the callbacks leaves the block size as it was last set.
    EXPECT_EQ(kv77_block_size, 0x10000u);
}

TEST_F(FlashPort, LowFlashInitDerivesTheVolumeGeometry) {
    bind(0x10000, 2);
    MFM_CONTEXT context{};
    // The geometry follows from the bound sizes: 0x20000 / 0x10000 gives 2 blocks, the shifts are
    // the base-2 logarithms, 16 for 0x10000 and 8 for 256, and the first header sits one 16-byte
    // slot into the block.
    ASSERT_EQ(LOW_FlashInit(&context, "kvf1"), 0u);
    EXPECT_EQ(context.flash_device_index, 1u);
    EXPECT_EQ(context.MFM_BlockSize, 0x10000u);
    EXPECT_EQ(context.MFM_BlockCount, 2u);
    EXPECT_EQ(context.MFM_GoodBlockCount, 2u);
    EXPECT_EQ(context.MFM_BlockSizeShift, 16u);
    EXPECT_EQ(context.MFM_Alignment, 256u);
    EXPECT_EQ(context.alignment_shift, 8u);
    EXPECT_EQ(context.MFM_SizeOfFragHeader, 16u);
    EXPECT_EQ(context.first_header_offset, 16u);
    EXPECT_EQ(context.flash_type, 0u);
    EXPECT_EQ(LOW_FlashInit(nullptr, "kvf1"), FFS_StatusBadArgument);
    EXPECT_EQ(LOW_FlashInit(&context, "nope"), FFS_StatusNoSubArray);
}

TEST_F(FlashPort, LowFlashInitRefusesGeometriesAVolumeCannotHold) {
    struct Case {
        uint32_t block_size;
        uint32_t volume_size;
    };
    // The block count is a whole division, so 0x1FFF / 0x1000 is still 1. At 2 MiB a block would
    // have 131072 slots of 16 bytes, more than the 65535 that a 16-bit count can hold.
    const Case cases[] = {
        {0x1000, 0},          // no block
        {0x1000, 0x1000},     // one block: no spare besides it
        {0x1000, 0x1FFF},     // still one block
        {0, 0x10000},         // block size 0 would divide by zero
        {0x1800, 0x6000},     // not a power of two
        {0x800, 0x4000},      // below 4 KiB
        {0x200000, 0x400000}, // 2 MiB: header counts no longer fit 16 bits
        {0x1000, 0xFFFF000},  // 0xFFFF blocks
    };
    bind(0x1000, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.block_size << " " << c.volume_size);
        // The bound globals are changed directly, so each case varies the sizes alone and keeps
        // the rest of the binding.
        kv77_block_size = c.block_size;
        OEM_SubArrayInfo[1].size = c.volume_size;
        MFM_CONTEXT context{};
        // A marker that is none of the block sizes tried. It must survive, because a refused
        // geometry may not leave the context half filled.
        context.MFM_BlockSize = 0xABCD;
        EXPECT_EQ(LOW_FlashInit(&context, "kvf1"), FFS_StatusBadArgument);
        // The refusal must also leave the device closed and without a mutex, or repeated attempts
        // would pile up open handles.
        EXPECT_EQ(FlashDevices[1].initialised, 0);
        EXPECT_EQ(FlashDevices[1].access_mutex, nullptr);
        EXPECT_EQ(context.MFM_BlockSize, 0xABCDu);
        EXPECT_EQ(context.MFM_BlockCount, 0u);
    }
    // Two blocks of 4 KiB are the smallest volume accepted, which shows that the refusals above
    // come from the sizes and not from the setup.
    kv77_block_size = 0x1000;
    OEM_SubArrayInfo[1].size = 0x2000;
    MFM_CONTEXT context{};
    EXPECT_EQ(LOW_FlashInit(&context, "kvf1"), 0u);
    EXPECT_EQ(context.MFM_BlockCount, 2u);
}

} // namespace
