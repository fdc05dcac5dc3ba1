// Buffers and queues without acquisition: announce, allocate, queue, flush, revoke, ids, and the buffer and
// stream information answers, with their refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "gentl/gentl_stream_fixture.h"
#include "support/capture_stderr.h"

// A refused allocation is a case of its own here: under the sanitizers it answers null as the C library does.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    // The sanitizer runtime calls this hook at start-up, so the option holds without an
    // environment variable. By default an allocation of SIZE_MAX / 2 bytes would end the process
    // under the sanitizer, and the "alloc refused" row below could not run.
    return "allocator_may_return_null=1";
}
// ThreadSanitizer looks for a hook under its own name. Nothing here calls either function, so
// "used" and default visibility keep the symbols in the binary where the runtime finds them.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
    return "allocator_may_return_null=1";
}

namespace gentl_test {
namespace {

using Buffers = StreamTest;

// Each row spoils one argument of an otherwise good call, then looks for traces in the stream's
// count; the registry is compared once after all rows.
TEST_F(Buffers, AnnouncementRefusalsLeaveNothingAnnounced) {
    uint8_t block[16];
    BUFFER_HANDLE b = nullptr;
    struct Case {
        const char* what;
        std::function<GC_ERROR()> call;
        GC_ERROR code;
    };
    // The lambdas capture by reference, so ds, block and b are read when a row runs. A bad size or
    // pointer is an invalid parameter and a device handle an invalid handle; SIZE_MAX / 2 is a
    // formally good size that fails only in the allocation, hence the general error.
    const Case cases[] = {
        {"size 0", [&] { return DSAnnounceBuffer(ds, block, 0, nullptr, &b); }, GC_ERR_INVALID_PARAMETER},
        {"null memory", [&] { return DSAnnounceBuffer(ds, nullptr, 16, nullptr, &b); }, GC_ERR_INVALID_PARAMETER},
        {"null output", [&] { return DSAnnounceBuffer(ds, block, 16, nullptr, nullptr); }, GC_ERR_INVALID_PARAMETER},
        {"device handle", [&] { return DSAnnounceBuffer(dev, block, 16, nullptr, &b); }, GC_ERR_INVALID_HANDLE},
        {"alloc size 0", [&] { return DSAllocAndAnnounceBuffer(ds, 0, nullptr, &b); }, GC_ERR_INVALID_PARAMETER},
        {"alloc refused", [&] { return DSAllocAndAnnounceBuffer(ds, SIZE_MAX / 2, nullptr, &b); }, GC_ERR_ERROR},
        {"alloc null output", [&] { return DSAllocAndAnnounceBuffer(ds, 64, nullptr, nullptr); },
         GC_ERR_INVALID_PARAMETER},
        {"alloc on a device", [&] { return DSAllocAndAnnounceBuffer(dev, 64, nullptr, &b); }, GC_ERR_INVALID_HANDLE},
    };
    QuietStderr quiet;
    // Taken before the rows because the stream's own count would miss a record that was registered
    // and then never attached to the stream.
    const size_t handles = gentl::registered_handles();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.code);
        // Checked inside the loop so that the trace names the row that left a buffer behind.
        EXPECT_EQ(info(STREAM_INFO_NUM_ANNOUNCED), 0u);
    }
    EXPECT_EQ(gentl::registered_handles(), handles) << "no buffer record was left behind";
}

TEST_F(Buffers, SameMemoryTwiceAndThe257thAreRefused) {
    QuietStderr quiet;
    // One byte per buffer is enough: 257 bytes give 257 different addresses, and the address is
    // what makes a block new or already announced.
    std::vector<uint8_t> block(257);
    BUFFER_HANDLE b = nullptr;
    ASSERT_EQ(DSAnnounceBuffer(ds, &block[0], 1, nullptr, &b), GC_ERR_SUCCESS);
    // This refusal must not use up a place: the first buffer and the 255 of the loop below fill
    // the list to exactly 256.
    EXPECT_EQ(DSAnnounceBuffer(ds, &block[0], 1, nullptr, &b), GC_ERR_RESOURCE_IN_USE);
    for (size_t i = 1; i < 256; ++i)
        ASSERT_EQ(DSAnnounceBuffer(ds, &block[i], 1, nullptr, &b), GC_ERR_SUCCESS) << i;
    // Both refusals in this test have the same code, so only the log text shows that the last one
    // comes from the full list and not from repeated memory.
    tqtest::CaptureStderr capture;
    EXPECT_EQ(DSAnnounceBuffer(ds, &block[256], 1, nullptr, &b), GC_ERR_RESOURCE_IN_USE);
    EXPECT_NE(capture.text().find(" - Error; No free place for a new buffer in the buffer list.\n"), std::string::npos);
    EXPECT_EQ(info(STREAM_INFO_NUM_ANNOUNCED), 256u);
}

// One consumer buffer and one producer buffer go from announced to queued, back by a flush, and
// out by a revoke. A buffer of a second stream shows that ownership is checked as well as the kind
// of handle.
TEST_F(Buffers, QueueAndRevokeFollowTheBufferStates) {
    QuietStderr quiet;
    int user = 0;
    BUFFER_HANDLE mine = announce(64, &user);
    BUFFER_HANDLE producer = nullptr;
    ASSERT_EQ(DSAllocAndAnnounceBuffer(ds, 64, &user, &producer), GC_ERR_SUCCESS);

    // A buffer of another stream.
    add(kColourUsb3, "TQ-KD2C Color", "USB3.0", 1);
    // The added camera must be in the interface's device list before open_device can find it by
    // its id.
    EXPECT_EQ(IFUpdateDeviceList(iface, nullptr, 0), GC_ERR_SUCCESS);
    DS_HANDLE other_ds = open_stream(open_device(iface, kColourUsb3));
    BUFFER_HANDLE other = announce(64, nullptr, other_ds);

    EXPECT_EQ(DSQueueBuffer(ds, mine), GC_ERR_SUCCESS);
    EXPECT_EQ(DSQueueBuffer(ds, mine), GC_ERR_RESOURCE_IN_USE);
    // A live buffer of the wrong stream is a general error when queued, but an invalid handle when
    // revoked further down. A handle that is no buffer at all is invalid here too.
    EXPECT_EQ(DSQueueBuffer(ds, other), GC_ERR_ERROR);
    EXPECT_EQ(DSQueueBuffer(ds, ds), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(DSQueueBuffer(dev, mine), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(DSQueueBuffer(ds, producer), GC_ERR_SUCCESS);
    // Only the two accepted calls count: the repeated, foreign and wrong-handle calls left the
    // number alone.
    EXPECT_EQ(info(STREAM_INFO_NUM_QUEUED), 2u);

    // A queued buffer cannot be revoked. The flush below has to take it out of the queue first,
    // after which the same revoke succeeds.
    EXPECT_EQ(DSRevokeBuffer(ds, mine, nullptr, nullptr), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(DSRevokeBuffer(ds, other, nullptr, nullptr), GC_ERR_INVALID_HANDLE);
    ASSERT_EQ(DSFlushQueue(ds, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
    EXPECT_EQ(info(STREAM_INFO_NUM_QUEUED), 0u);

    // Starts at an address that is neither buffer's memory, so the checks can tell a written
    // output from an untouched one.
    void* memory_out = &user;
    void* user_out = nullptr;
    EXPECT_EQ(DSRevokeBuffer(ds, mine, &memory_out, &user_out), GC_ERR_SUCCESS);
    // The first entry belongs to this buffer because it was announced first; the other stream's
    // buffer came later.
    EXPECT_EQ(memory_out, memory.front().data()) << "consumer memory is handed back";
    EXPECT_EQ(user_out, &user);
    // Set back to the marker, since the revoke before has overwritten it with the consumer's
    // address.
    memory_out = &user;
    EXPECT_EQ(DSRevokeBuffer(ds, producer, &memory_out, &user_out), GC_ERR_SUCCESS);
    EXPECT_EQ(memory_out, &user) << "producer memory is freed, the output untouched";
    // The handles still hold the old addresses, but the library no longer knows them as buffers.
    EXPECT_EQ(gentl::GetModuleType(mine), gentl::kTypeNone);
    EXPECT_EQ(gentl::GetModuleType(producer), gentl::kTypeNone);
    EXPECT_EQ(info(STREAM_INFO_NUM_ANNOUNCED), 0u);
    EXPECT_EQ(DSRevokeBuffer(ds, mine, nullptr, nullptr), GC_ERR_INVALID_HANDLE) << "a stale handle";
}

// Each flush operation from one mixed starting point: buffer 0 unqueued, 1 and 2 in the input pool, 3 in the
// output queue (moved there by operation 0 before buffer 1 and 2 were queued).
TEST_F(Buffers, FlushOperationsMoveBuffersAndCounters) {
    struct Case {
        ACQ_QUEUE_TYPE operation;
        // Expected per buffer: 'a' announced, 'i' input pool, 'o' output queue.
        const char* states;
        uint64_t queued, awaiting, delivered;
    };
    // Every row starts with states "aiio": 2 queued, 1 awaiting, 1 delivered. Moving input to
    // output takes buffers 1 and 2 along, so 0 are queued, 1 + 2 = 3 await and 1 + 2 = 3 are
    // delivered. The other operations leave the delivered count at 1, even when they discard or
    // requeue the buffer that was delivered.
    const Case cases[] = {
        {ACQ_QUEUE_INPUT_TO_OUTPUT, "aooo", 0, 3, 3}, {ACQ_QUEUE_OUTPUT_DISCARD, "aiia", 2, 0, 1},
        {ACQ_QUEUE_ALL_TO_INPUT, "iiii", 4, 0, 1},    {ACQ_QUEUE_UNQUEUED_TO_INPUT, "iiio", 3, 1, 1},
        {ACQ_QUEUE_ALL_DISCARD, "aaaa", 0, 0, 1},
    };
    QuietStderr quiet;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        BUFFER_HANDLE b[4];
        for (BUFFER_HANDLE& h : b)
            h = announce(16);
        // Registered before the first flush, so an entry posted by the preparing flush would be
        // seen as well as one from the tested operation.
        EVENT_HANDLE e = register_event();
        // Buffer 3 must be alone in the input pool when the flush runs. With 1 and 2 queued
        // earlier, all three would land in the output queue.
        ASSERT_EQ(DSQueueBuffer(ds, b[3]), GC_ERR_SUCCESS);
        ASSERT_EQ(DSFlushQueue(ds, ACQ_QUEUE_INPUT_TO_OUTPUT), GC_ERR_SUCCESS);
        ASSERT_EQ(DSQueueBuffer(ds, b[1]), GC_ERR_SUCCESS);
        ASSERT_EQ(DSQueueBuffer(ds, b[2]), GC_ERR_SUCCESS);

        ASSERT_EQ(DSFlushQueue(ds, c.operation), GC_ERR_SUCCESS);
        for (int i = 0; i < 4; ++i) {
            // The handle is the address of the record, so the state can be read directly from its
            // flags.
            auto* r = static_cast<gentl::BUFFER_Record*>(b[i]);
            // The queued flag is looked at first, then the place. A buffer marked queued but in
            // neither place gives '?', which matches no expected letter and fails the case.
            const char state = !r->queued ? 'a' : r->in_input_pool ? 'i' : r->in_output_queue ? 'o' : '?';
            EXPECT_EQ(state, c.states[i]) << "buffer " << i;
            // The buffer's flag is true in the output queue as well, while the stream's queued
            // count covers the input pool only. In row "aooo" three buffers say they are queued
            // and the stream says 0.
            EXPECT_EQ(buffer_info(b[i], BUFFER_INFO_IS_QUEUED), state != 'a' ? 1u : 0u);
        }
        EXPECT_EQ(info(STREAM_INFO_NUM_QUEUED), c.queued);
        EXPECT_EQ(info(STREAM_INFO_NUM_AWAIT_DELIVERY), c.awaiting);
        EXPECT_EQ(info(STREAM_INFO_NUM_DELIVERED), c.delivered);
        EXPECT_EQ(event_info(e, EVENT_NUM_IN_QUEUE), 0) << "a flush posts no entry";

        // Back to an empty stream for the next case.
        ASSERT_EQ(DSClose(ds), GC_ERR_SUCCESS);
        // The stream was closed with its buffers and event still in place, and the event's handle
        // goes with it.
        EXPECT_EQ(gentl::GetModuleType(e), gentl::kTypeNone);
        // The fixture's ds has to be replaced, as announce and info work on it. The new stream
        // also starts its delivered count at 0, which the table relies on.
        ds = open_stream(dev);
    }
    // One value past each end of the operations' range; the negative one guards against a check of
    // the upper limit alone.
    EXPECT_EQ(DSFlushQueue(ds, static_cast<ACQ_QUEUE_TYPE>(5)), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(DSFlushQueue(ds, static_cast<ACQ_QUEUE_TYPE>(-1)), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(DSFlushQueue(dev, ACQ_QUEUE_ALL_DISCARD), GC_ERR_INVALID_HANDLE);
}

// The remaining count of a started stream is counted down by operation 0 as well; it stops at 0, and the
// infinite count is never counted down.
TEST_F(Buffers, InputToOutputCountsTheRemainingDownToZeroOnly) {
    QuietStderr quiet;
    BUFFER_HANDLE b = announce();
    struct Case {
        uint64_t start, after_two;
    };
    // From 1 the first pass counts down to 0 and the second must stay there; an unsigned 64-bit
    // count would otherwise wrap to a huge number. Starting at 0 tests that limit at once.
    for (const Case& c : {Case{1, 0}, Case{0, 0}, Case{gentl::GENTL_INFINITE, gentl::GENTL_INFINITE}}) {
        // Written straight into the record, so that no acquisition has to be started to get a
        // remaining count.
        stream()->remaining = c.start;
        for (int i = 0; i < 2; ++i) {
            // Brings the one buffer back from wherever it is, unqueued at first and in the output
            // queue later, so each following flush has exactly one buffer to move.
            ASSERT_EQ(DSFlushQueue(ds, ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_SUCCESS);
            ASSERT_EQ(DSFlushQueue(ds, ACQ_QUEUE_INPUT_TO_OUTPUT), GC_ERR_SUCCESS);
        }
        EXPECT_EQ(stream()->remaining.load(), c.after_two) << c.start;
    }
    EXPECT_EQ(buffer_info(b, BUFFER_INFO_IS_QUEUED), 1u);
}

TEST_F(Buffers, BufferIdCountsFilledSlots) {
    QuietStderr quiet;
    BUFFER_HANDLE b0 = announce(), b1 = announce(), b2 = announce();
    // Leaves a hole: slot 0 holds b0, slot 1 is empty and slot 2 holds b2.
    ASSERT_EQ(DSRevokeBuffer(ds, b1, nullptr, nullptr), GC_ERR_SUCCESS);
    BUFFER_HANDLE out = nullptr;
    EXPECT_EQ(DSGetBufferID(ds, 0, &out), GC_ERR_SUCCESS);
    EXPECT_EQ(out, b0);
    EXPECT_EQ(DSGetBufferID(ds, 1, &out), GC_ERR_SUCCESS);
    EXPECT_EQ(out, b2) << "the buffer in slot 2";
    // Slot 2 is filled, but index 2 asks for a third buffer and only two are left. Ids therefore
    // shift when an earlier buffer is revoked.
    EXPECT_EQ(DSGetBufferID(ds, 2, &out), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(DSGetBufferID(ds, 0, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(DSGetBufferID(dev, 0, &out), GC_ERR_INVALID_HANDLE);
}

TEST_F(Buffers, BufferInfoAnswers) {
    QuietStderr quiet;
    int user = 0;
    BUFFER_HANDLE b = announce(100, &user);
    struct Case {
        BUFFER_INFO_CMD command;
        INFO_DATATYPE type;
        size_t size;
        uint64_t value; // numbers
    };
    // The last entry of the fixture's memory is the block that was just announced.
    const uint64_t base = reinterpret_cast<uintptr_t>(memory.back().data());
    // A value of 0 in the string rows is a filler and is not compared. String sizes include the
    // ending zero, so the file name's 8 letters need 9 bytes.
    const Case cases[] = {
        {BUFFER_INFO_BASE, INFO_DATATYPE_PTR, 8, base},
        {BUFFER_INFO_SIZE, INFO_DATATYPE_SIZET, 8, 100},
        {BUFFER_INFO_USER_PTR, INFO_DATATYPE_PTR, 8, reinterpret_cast<uintptr_t>(&user)},
        {BUFFER_INFO_NEW_DATA, INFO_DATATYPE_BOOL8, 1, 0},
        {BUFFER_INFO_IS_QUEUED, INFO_DATATYPE_BOOL8, 1, 0},
        {BUFFER_INFO_TLTYPE, INFO_DATATYPE_STRING, strlen(device()->tl_type) + 1, 0},
        {BUFFER_INFO_SIZE_FILLED, INFO_DATATYPE_SIZET, 8, 0},
        {BUFFER_INFO_FRAMEID, INFO_DATATYPE_UINT64, 8, 0},
        {BUFFER_INFO_PIXELFORMAT, INFO_DATATYPE_UINT64, 8, 0},
        {BUFFER_INFO_FILENAME, INFO_DATATYPE_STRING, 9, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        INFO_DATATYPE type = 0;
        size_t size = 0;
        // A null buffer asks for type and size only.
        ASSERT_EQ(DSGetBufferInfo(ds, b, c.command, &type, nullptr, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.size);
        if (c.type != INFO_DATATYPE_STRING) {
            EXPECT_EQ(buffer_info(b, c.command), c.value);
        }
        // One byte short: numbers -1006, strings -1009, and nothing copied.
        char out[300];
        // The marker shows whether a refused call copied even a first byte.
        memset(out, 'x', sizeof out);
        // For example, a BOOL8 answer gets 0 bytes, a 64-bit number 7 and the file name 8.
        size = c.size - 1;
        EXPECT_EQ(DSGetBufferInfo(ds, b, c.command, &type, out, &size),
                  c.type == INFO_DATATYPE_STRING ? GC_ERR_INVALID_PARAMETER : GC_ERR_INVALID_HANDLE);
        EXPECT_EQ(out[0], 'x');
    }
    char text[16] = {};
    size_t size = sizeof text;
    INFO_DATATYPE type = 0;
    ASSERT_EQ(DSGetBufferInfo(ds, b, BUFFER_INFO_FILENAME, &type, text, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(text, "filename");
    // The size comes back as the 9 bytes needed, not the 16 that were offered.
    EXPECT_EQ(size, 9u);

    // An unknown command stores nothing and is not a success.
    type = 77;
    // Large enough for a number, so the refusal below can only come from the command.
    size = 8;
    uint64_t value = 5;
    EXPECT_EQ(DSGetBufferInfo(ds, b, static_cast<BUFFER_INFO_CMD>(26), &type, &value, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(type, 77);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(DSGetBufferInfo(ds, b, BUFFER_INFO_SIZE, nullptr, &value, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(DSGetBufferInfo(ds, b, BUFFER_INFO_SIZE, &type, &value, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(DSGetBufferInfo(dev, b, BUFFER_INFO_SIZE, &type, &value, &size), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(DSGetBufferInfo(ds, ds, BUFFER_INFO_SIZE, &type, &value, &size), GC_ERR_INVALID_HANDLE);
    // The handles are checked even though the call is not implemented: good ones get that answer,
    // wrong ones are invalid. The null outputs do not matter in either case.
    EXPECT_EQ(DSGetBufferChunkData(ds, b, nullptr, nullptr), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(DSGetBufferChunkData(ds, ds, nullptr, nullptr), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(DSGetBufferChunkData(dev, b, nullptr, nullptr), GC_ERR_INVALID_HANDLE);
}

TEST_F(Buffers, BufferInfoLogLines) {
    BUFFER_HANDLE b = announce(100);
    INFO_DATATYPE type = 0;
    uint64_t value = 0;
    size_t size = sizeof value;
    tqtest::CaptureStderr capture;
    ASSERT_EQ(DSGetBufferInfo(ds, b, BUFFER_INFO_SIZE, &type, &value, &size), GC_ERR_SUCCESS);
    // The buffer's address differs from run to run, so the line is checked in two parts around it.
    EXPECT_NE(capture.text().find("DSGetBufferInfo - iInfoCmd = 1 - iInfoCmd - BUFFER_INFO_SIZE, pBuffer = 0x"),
              std::string::npos);
    EXPECT_NE(capture.text().find(", piSize = 8, info = 100\n"), std::string::npos);
}

TEST_F(Buffers, StreamInfoAnswers) {
    QuietStderr quiet;
    // With one buffer announced, the count read below is 1 and cannot be mistaken for a default 0.
    announce();
    struct Case {
        STREAM_INFO_CMD command;
        INFO_DATATYPE type;
        size_t size;
    };
    const Case cases[] = {
        {STREAM_INFO_ID, INFO_DATATYPE_STRING, 8},
        {STREAM_INFO_NUM_DELIVERED, INFO_DATATYPE_UINT64, 8},
        {STREAM_INFO_NUM_ANNOUNCED, INFO_DATATYPE_SIZET, 8},
        {STREAM_INFO_IS_GRABBING, INFO_DATATYPE_BOOL8, 1},
        {STREAM_INFO_TLTYPE, INFO_DATATYPE_STRING, strlen(device()->tl_type) + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        INFO_DATATYPE type = 0;
        size_t size = 0;
        ASSERT_EQ(DSGetInfo(ds, c.command, &type, nullptr, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.size);
    }
    // Exactly the room needed: the 7 characters of the id and the ending zero.
    char id[8];
    size_t size = sizeof id;
    INFO_DATATYPE type = 0;
    ASSERT_EQ(DSGetInfo(ds, STREAM_INFO_ID, &type, id, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(id, "Stream1");
    EXPECT_EQ(info(STREAM_INFO_NUM_ANNOUNCED), 1u);

    uint32_t small = 0;
    size = sizeof small;
    // A number that does not fit is a general error here, while DSGetBufferInfo answers an invalid
    // handle for the same mistake. Callers cannot share one check for both.
    EXPECT_EQ(DSGetInfo(ds, STREAM_INFO_NUM_ANNOUNCED, &type, &small, &size), GC_ERR_ERROR);
    EXPECT_EQ(small, 0u);
    EXPECT_EQ(DSGetInfo(ds, STREAM_INFO_NUM_ANNOUNCED, nullptr, &small, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(DSGetInfo(dev, STREAM_INFO_NUM_ANNOUNCED, &type, &small, &size), GC_ERR_INVALID_HANDLE);
    {
        tqtest::CaptureStderr capture;
        EXPECT_EQ(DSGetInfo(ds, STREAM_INFO_BUF_ANNOUNCE_MIN, &type, &small, &size), GC_ERR_NOT_IMPLEMENTED);
        EXPECT_EQ(DSGetInfo(ds, static_cast<STREAM_INFO_CMD>(14), &type, &small, &size), GC_ERR_NOT_IMPLEMENTED);
        // The whole text is compared, so each refusal writes one line and nothing else. Both
        // commands have the same status; only the log tells a known name from an unknown number.
        EXPECT_EQ(capture.text(), "DSGetInfo  - STREAM_INFO_BUF_ANNOUNCE_MIN\nDSGetInfo  - ERROR UNKNOWN iInfoCmd\n");
    }
}

} // namespace
} // namespace gentl_test
