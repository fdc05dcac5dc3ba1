// Consumers against a stream thread delivering 1 x 1 frames at full rate: queuing, every flush operation,
// revoking and announcing anew, taking entries and reading information, all at once for two seconds. Afterwards
// the stream's counters equal its buffers' flags and each buffer is in exactly one state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "gentl/gentl_stream_fixture.h"

namespace gentl_test {
namespace {

using StreamStress = StreamTest;

// Five consumers run on a thread each, with most of their return codes ignored, because a call
// that loses a race may rightly be refused. What counts is the state left behind, which is
// compared only after every consumer has been joined and the acquisition stopped.
TEST_F(StreamStress, ConsumersAgainstAFullRateThread) {
    QuietStderr quiet;
    fake().set_param(camera, "width", 1);
    fake().set_param(camera, "height", 1);
    for (int i = 0; i < 8; ++i) {
        BUFFER_HANDLE b = nullptr;
        ASSERT_EQ(DSAllocAndAnnounceBuffer(ds, 16, nullptr, &b), GC_ERR_SUCCESS);
        ASSERT_EQ(DSQueueBuffer(ds, b), GC_ERR_SUCCESS);
        // Buffers 0, 3 and 6 get an event of their own and the other five none, so both kinds are
        // in play from the first frame.
        if (i % 3 == 0) register_event(b);
    }
    EVENT_HANDLE e = register_event();
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, gentl::GENTL_INFINITE), GC_ERR_SUCCESS);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> taken{0}, revoked{0};
    // The handle is only a snapshot, as another consumer can revoke the buffer before the caller
    // uses it. b starts as null, so a lookup that writes nothing yields null and not an
    // indeterminate value.
    auto some_buffer = [&](uint32_t n) {
        BUFFER_HANDLE b = nullptr;
        DSGetBufferID(ds, n % 8, &b);
        return b;
    };
    const std::vector<std::function<void(uint32_t)>> consumers = {
        [&](uint32_t n) { DSQueueBuffer(ds, some_buffer(n)); },
        [&](uint32_t n) { DSFlushQueue(ds, static_cast<ACQ_QUEUE_TYPE>(n % 5)); },
        [&](uint32_t n) {
            // A new buffer is announced only after a successful revoke, so there are never more
            // than the eight announced at the start.
            if (DSRevokeBuffer(ds, some_buffer(n), nullptr, nullptr) != GC_ERR_SUCCESS) return;
            ++revoked;
            BUFFER_HANDLE b = nullptr;
            if (DSAllocAndAnnounceBuffer(ds, 16, nullptr, &b) != GC_ERR_SUCCESS) return;
            if (n % 2) {
                EVENT_HANDLE be = nullptr;
                GCRegisterEvent(b, EVENT_NEW_BUFFER, &be);
            }
            DSQueueBuffer(ds, b);
        },
        [&](uint32_t) {
            GC_ERROR rc = 0;
            const EVENT_NEW_BUFFER_DATA entry = take(e, 5, &rc);
            if (rc != GC_ERR_SUCCESS) return;
            ++taken;
            DSQueueBuffer(ds, entry.BufferHandle); // refused when it was revoked or queued meanwhile
        },
        [&](uint32_t n) {
            INFO_DATATYPE type = 0;
            uint64_t value = 0;
            size_t size = sizeof value;
            DSGetInfo(ds, static_cast<STREAM_INFO_CMD>(n % 11), &type, &value, &size);
            // The size is both input and output of an information call, so it is set again before
            // the next one.
            size = sizeof value;
            DSGetBufferInfo(ds, some_buffer(n), static_cast<BUFFER_INFO_CMD>(n % 25), &type, &value, &size);
            // Flushing on one round in 64 leaves the taking consumer entries to find.
            if (n % 64 == 0) EventFlush(e);
        },
    };
    std::vector<std::thread> threads;
    // Each thread refers to its element of consumers without a copy, which holds because the
    // vector outlives the joins below.
    for (const auto& consumer : consumers)
        threads.emplace_back([&stop, &consumer] {
            for (uint32_t n = 0; !stop.load(); ++n)
                consumer(n);
        });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    stop = true;
    for (std::thread& t : threads)
        t.join();
    ASSERT_EQ(DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);

    // Without these three checks a run in which nothing was delivered, taken or revoked would
    // pass.
    EXPECT_GT(info(STREAM_INFO_NUM_DELIVERED), 0u);
    EXPECT_GT(taken.load(), 0u);
    EXPECT_GT(revoked.load(), 0u);
    uint64_t announced = 0, in_pool = 0, in_output = 0;
    for (gentl::BUFFER_Record* b : stream()->buffers) {
        if (!b) continue;
        ++announced;
        // The three states exclude each other, so their sum has to be 1. A buffer that is queued
        // but in neither the pool nor the output queue gives 0, and so does one flagged in both.
        const bool announced_only = !b->queued && !b->in_input_pool && !b->in_output_queue;
        const bool pool = b->queued && b->in_input_pool && !b->in_output_queue;
        const bool output = b->queued && !b->in_input_pool && b->in_output_queue;
        EXPECT_EQ(announced_only + pool + output, 1) << "queued " << int(b->queued) << " pool " << int(b->in_input_pool)
                                                     << " output " << int(b->in_output_queue);
        in_pool += pool;
        in_output += output;
    }
    EXPECT_EQ(info(STREAM_INFO_NUM_ANNOUNCED), announced);
    EXPECT_EQ(info(STREAM_INFO_NUM_QUEUED), in_pool);
    EXPECT_EQ(info(STREAM_INFO_NUM_AWAIT_DELIVERY), in_output);
}

} // namespace
} // namespace gentl_test
