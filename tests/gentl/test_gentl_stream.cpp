// Acquisition and new-buffer events on the fake camera: the stream thread's deliveries, its ends, start and stop,
// the event calls, and the faults they guard against (queue overflow, empty wake-ups, revoked entries, cut
// time-outs, waits on an unregistered event, untrusted image records, restarts and closes under a running thread).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gentl/gentl_stream_fixture.h"
#include "support/capture_stderr.h"
#include "support/virtual_clock.h"

namespace gentl_test {
namespace {

using Acquisition = StreamTest;
using Events = StreamTest;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How soon a waiter woken by an unregister, a kill or a close is back: several seconds, far above what a loaded
// machine makes of it (a few hundred milliseconds), and far below what a waiter not woken would wait (2^32 ms, for
// ever, a 60 s image time-out).
constexpr auto kWokenWithin = std::chrono::seconds(5);

// An exact, case-sensitive substring match. Log checks go through it because lines of other calls
// may stand before and after the expected ones.
bool contains(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

// Five buffers are queued for three images, so the test sees both the filling in announce order
// and what is left over: 5 - 3 = 2 buffers stay queued and b[3] is untouched.
TEST_F(Acquisition, CountedStreamFillsBuffersInOrderAndEnds) {
    int users[5];
    BUFFER_HANDLE b[5];
    for (int i = 0; i < 5; ++i)
        b[i] = announce_queued(kImageBytes, &users[i]);
    EVENT_HANDLE e = register_event();
    // The capture starts before DSStartAcquisition so that the start call's own line is in the log
    // along with the thread's.
    tqtest::CaptureStderr capture;
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, 3), GC_ERR_SUCCESS);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const EVENT_NEW_BUFFER_DATA entry = take(e);
        EXPECT_EQ(entry.BufferHandle, b[i]);
        EXPECT_EQ(entry.pUserPointer, &users[i]);
        // Frame ids count from 0, so image i lands in buffer i and carries id i. A skipped or
        // repeated image would break the match.
        EXPECT_EQ(buffer_info(b[i], BUFFER_INFO_FRAMEID), static_cast<uint64_t>(i));
        EXPECT_EQ(buffer_info(b[i], BUFFER_INFO_SIZE_FILLED), kImageBytes);
        EXPECT_EQ(buffer_info(b[i], BUFFER_INFO_WIDTH), 64u);
        EXPECT_EQ(buffer_info(b[i], BUFFER_INFO_HEIGHT), 48u);
        EXPECT_EQ(buffer_info(b[i], BUFFER_INFO_PIXELFORMAT), 0x01080001u);
        EXPECT_EQ(buffer_info(b[i], BUFFER_INFO_PAYLOADTYPE), 1u);
        EXPECT_EQ(buffer_info(b[i], BUFFER_INFO_NEW_DATA), 1u);
        EXPECT_EQ(buffer_info(b[i], BUFFER_INFO_IS_QUEUED), 0u) << "taken by the consumer";
        // The frame's bytes carry its number. Checking the first and the last byte shows that the
        // copy covers the image from end to end, 64 x 48 = 3072 bytes at one byte per pixel.
        EXPECT_EQ(memory[i].front(), static_cast<uint8_t>(i)) << "the frame's bytes";
        EXPECT_EQ(memory[i].back(), static_cast<uint8_t>(i));
    }
    // The third entry can be taken while the thread is still on its way out. Waiting for its end
    // makes the counters final and lets the termination line reach the log.
    wait_thread_end();
    EXPECT_EQ(info(STREAM_INFO_NUM_DELIVERED), 3u);
    EXPECT_EQ(info(STREAM_INFO_NUM_QUEUED), 2u);
    EXPECT_EQ(info(STREAM_INFO_NUM_AWAIT_DELIVERY), 0u);
    EXPECT_EQ(buffer_info(b[3], BUFFER_INFO_IS_QUEUED), 1u) << "never filled";
    const std::string log = capture.text();
    EXPECT_TRUE(contains(log, "DSStartAcquisition - ACQ_START_FLAGS = 0, iNumToAcquire = 3.\n"));
    EXPECT_TRUE(contains(log, "Got image number 0, 64x48, format: 0\n"
                              "Checking Buffer[0] - Input Pool = 1; Size = 3072; required size = 3072 \n"
                              "Buffer is in input pool and is big enough, trying to get access\n"
                              "Access to Buffer granted.\n"));
    // The search begins at Buffer[0] for every image. For image 1 it finds Buffer[0] out of the
    // input pool (0), moves on and finds Buffer[1] in it (1). The pieces form one literal, so the
    // lines must follow each other directly.
    EXPECT_TRUE(contains(log, "Got image number 1, 64x48, format: 0\n"
                              "Checking Buffer[0] - Input Pool = 0; Size = 3072; required size = 3072 \n"
                              "Checking Buffer[1] - Input Pool = 1; Size = 3072; required size = 3072 \n"));
    EXPECT_TRUE(contains(log, "Acquisition thread terminated - iNumToAcquire frames reached.\n"));
}

// The two event counters behave differently: the fired count only grows here, while the queue
// count falls with a take and goes to 0 with a flush.
TEST_F(Acquisition, EventCountsFollowDeliveriesAndTakes) {
    QuietStderr quiet;
    for (int i = 0; i < 3; ++i)
        announce_queued();
    EVENT_HANDLE e = register_event();
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, 3), GC_ERR_SUCCESS);
    // Nothing is taken until the thread has ended, so all three deliveries are still in the queue
    // and the counts below do not depend on timing.
    wait_thread_end();
    EXPECT_EQ(event_info(e, EVENT_NUM_IN_QUEUE), 3);
    EXPECT_EQ(event_info(e, EVENT_NUM_FIRED), 3);
    EXPECT_EQ(info(STREAM_INFO_NUM_AWAIT_DELIVERY), 3u);
    // One take moves both views by one: the event's queue goes from 3 to 2 and the stream's count
    // of buffers awaiting delivery does the same.
    take(e);
    EXPECT_EQ(event_info(e, EVENT_NUM_IN_QUEUE), 2);
    EXPECT_EQ(event_info(e, EVENT_NUM_FIRED), 3);
    EXPECT_EQ(info(STREAM_INFO_NUM_AWAIT_DELIVERY), 2u);
    ASSERT_EQ(EventFlush(e), GC_ERR_SUCCESS);
    EXPECT_EQ(event_info(e, EVENT_NUM_IN_QUEUE), 0);
    EXPECT_EQ(event_info(e, EVENT_NUM_FIRED), 3) << "a flush leaves the fired count";
}

// A delivery goes to the stream's event and also to the event of the buffer it filled, if there is
// one. Two deliveries thus give the stream event 2 entries and the second buffer's event 1.
TEST_F(Acquisition, BufferEventGetsItsOwnDeliveries) {
    QuietStderr quiet;
    BUFFER_HANDLE first = announce_queued();
    BUFFER_HANDLE second = announce_queued();
    EVENT_HANDLE stream_event = register_event();
    EVENT_HANDLE buffer_event = register_event(second);
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, 2), GC_ERR_SUCCESS);
    // Taking from the buffer's event must not use up the stream event's entry for the same
    // delivery: the stream event still yields first and then second below.
    EXPECT_EQ(take(buffer_event).BufferHandle, second);
    wait_thread_end();
    EXPECT_EQ(event_info(buffer_event, EVENT_NUM_FIRED), 1);
    EXPECT_EQ(event_info(stream_event, EVENT_NUM_FIRED), 2);
    EXPECT_EQ(take(stream_event).BufferHandle, first);
    EXPECT_EQ(take(stream_event).BufferHandle, second);
}

// A count of 0 means no images, not an endless run. The thread ends through the same "frames
// reached" path as any counted run, before a frame leaves the camera, although a buffer is ready.
TEST_F(Acquisition, CountZeroEndsBeforeAnyImage) {
    announce_queued();
    tqtest::CaptureStderr capture;
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, 0), GC_ERR_SUCCESS);
    wait_thread_end();
    EXPECT_EQ(fake().frames_delivered(), 0u);
    EXPECT_EQ(info(STREAM_INFO_NUM_DELIVERED), 0u);
    EXPECT_TRUE(contains(capture.text(), "Acquisition thread terminated - iNumToAcquire frames reached.\n"));
}

TEST_F(Acquisition, ImagesWithoutAFittingBufferAreDropped) {
    QuietStderr quiet;
    // One byte short of an image, which makes it the tightest size that must be refused.
    BUFFER_HANDLE small = announce_queued(kImageBytes - 1);
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, gentl::GENTL_INFINITE), GC_ERR_SUCCESS);
    // Five frames have left the camera by now, so a delivered count of 0 shows that they were
    // dropped and that the thread outlived the drops.
    EXPECT_TRUE(wait_until([&] { return fake().frames_delivered() >= 5; }));
    EXPECT_EQ(info(STREAM_INFO_NUM_DELIVERED), 0u);
    // Announced and queued while the thread is running, so the thread must pick up new buffers
    // between images. The 100 spare bytes show below that the filled size is the image's, not the
    // buffer's.
    BUFFER_HANDLE large = announce_queued(kImageBytes + 100);
    // The count can be compared for equality: only this one buffer fits and nobody queues it
    // again, so it stops at 1.
    EXPECT_TRUE(wait_until([&] { return info(STREAM_INFO_NUM_DELIVERED) == 1; }));
    ASSERT_EQ(DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
    EXPECT_EQ(info(STREAM_INFO_IS_GRABBING), 0u);
    EXPECT_EQ(buffer_info(large, BUFFER_INFO_SIZE_FILLED), kImageBytes);
    EXPECT_EQ(buffer_info(small, BUFFER_INFO_IMAGEPRESENT), 0u);
    // Read straight from the record: the refused buffer never left the input pool and would still
    // be tried for a smaller image.
    EXPECT_EQ(static_cast<gentl::BUFFER_Record*>(small)->in_input_pool, 1);
}

// The image formats with the device's bit depth and mosaic, against the pixel format of the delivered buffer and
// its namespace (PFNC for every code there is).
TEST_F(Acquisition, PixelFormatOfDeliveredBuffers) {
    // One row is a camera setting and the code expected for it. A pfnc of 0 stands for a
    // combination without a code, for which the namespace must be the unknown one.
    struct Case {
        int format;
        uint32_t depth, mosaic;
        uint64_t pfnc;
    };
    // Format 1 varies with the depth alone, format 5 with the mosaic, format 6 with both. The rows
    // ending in 0 are the gaps: format 1 at depth 8, formats 5 and 6 with mosaic 1, and format 6
    // at depth 14.
    const Case cases[] = {
        {0, 12, 1, 0x01080001}, {1, 10, 1, 0x01100003}, {1, 12, 1, 0x01100005}, {1, 14, 1, 0x01100025},
        {1, 8, 1, 0},           {2, 8, 2, 0x02180015},  {3, 8, 1, 0x02200017},  {4, 8, 1, 0x02180021},
        {5, 8, 2, 0x01080009},  {5, 8, 3, 0x0108000B},  {5, 8, 4, 0x01080008},  {5, 8, 5, 0x0108000A},
        {5, 8, 1, 0},           {6, 10, 2, 0x0110000D}, {6, 10, 3, 0x0110000F}, {6, 10, 4, 0x0110000C},
        {6, 10, 5, 0x0110000E}, {6, 12, 2, 0x01100011}, {6, 12, 3, 0x01100013}, {6, 12, 4, 0x01100010},
        {6, 12, 5, 0x01100012}, {6, 14, 2, 0},          {6, 12, 1, 0},
    };
    QuietStderr quiet;
    // One buffer serves every row, so it is sized for four bytes per pixel; with only kImageBytes
    // the wider formats would be dropped and the take below would fail.
    BUFFER_HANDLE b = announce(kImageBytes * 4);
    EVENT_HANDLE e = register_event();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.depth << " " << c.mosaic);
        // The settings are changed only between runs. Each round ends with wait_thread_end, so no
        // stream thread reads the device's fields while they are written here.
        fake().set_param(camera, "imgdataformat", c.format);
        device()->output_bit_depth = c.depth;
        device()->mosaic = c.mosaic;
        ASSERT_EQ(DSQueueBuffer(ds, b), GC_ERR_SUCCESS);
        // No DSStopAcquisition is needed between rounds: a run that ends by reaching its count can
        // be started again directly, unlike one whose thread failed (see ThreadEndsOnApiFailure).
        ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, 1), GC_ERR_SUCCESS);
        ASSERT_EQ(take(e).BufferHandle, b);
        wait_thread_end();
        EXPECT_EQ(buffer_info(b, BUFFER_INFO_PIXELFORMAT), c.pfnc);
        EXPECT_EQ(buffer_info(b, BUFFER_INFO_PIXELFORMAT_NAMESPACE),
                  c.pfnc ? PIXELFORMAT_NAMESPACE_PFNC_32BIT : PIXELFORMAT_NAMESPACE_UNKNOWN);
        // The filled size follows the format. A format of three bytes per pixel, for example,
        // fills 3 x 3072 = 9216 of the buffer's 12288 bytes.
        EXPECT_EQ(buffer_info(b, BUFFER_INFO_SIZE_FILLED), kImageBytes * gentl::bytes_per_pixel(c.format));
    }
}

// Every call's text leaves in one write that ends its line, so that lines of concurrent calls and of stream
// threads never run into each other: the texts without a line end get one, and the stream thread's name leaves
// with its first message.
TEST_F(Acquisition, EachLogLineBelongsToOneCall) {
    BUFFER_HANDLE b = announce_queued();
    EVENT_HANDLE e = register_event();
    tqtest::CaptureStderr capture;
    INFO_DATATYPE type = 0;
    // Four bytes are too few for the vendor text, which makes IFGetDeviceInfo below take its error
    // path and log it.
    char text[4];
    size_t size = sizeof text;
    EXPECT_EQ(GCGetInfo(8, &type, text, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(IFGetDeviceInfo(iface, "abc20050", DEVICE_INFO_VENDOR, &type, text, &size), GC_ERR_INVALID_BUFFER);
    EXPECT_EQ(DSGetBufferInfo(ds, b, 26, &type, text, &size), GC_ERR_NOT_IMPLEMENTED);
    // Compared for equality, not with contains: three calls must leave exactly three lines, with
    // no stray text and no doubled line end.
    EXPECT_EQ(capture.text(), "GCGetInfo - TL_INFO_CMD = UNKNOWN TL_INFO_CMD\n"
                              "IFGetDeviceInfo - Error, invalid buffer size\n"
                              "DSGetBufferInfo - iInfoCmd = 26\n");
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, 1), GC_ERR_SUCCESS);
    ASSERT_EQ(take(e).BufferHandle, b);
    wait_thread_end();
    const std::string log = capture.text();
    // The leading line end shows that the thread's name starts a line of its own and shares it
    // with the message.
    EXPECT_TRUE(contains(log, "\nAcquisitionFunction Got image number ")) << log;
    // The two ways in which the name could be parted from its message: left alone on a line, or
    // followed by the text of a DS call from the consumer's thread.
    EXPECT_FALSE(contains(log, "AcquisitionFunction \n")) << log;
    EXPECT_FALSE(contains(log, "AcquisitionFunction DS")) << log;
    EXPECT_EQ(log.back(), '\n');
}

TEST_F(Acquisition, StartRefusals) {
    QuietStderr quiet;
    // An endless run keeps the first thread alive, so the second start surely meets a grabbing
    // stream.
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, gentl::GENTL_INFINITE), GC_ERR_SUCCESS);
    EXPECT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, gentl::GENTL_INFINITE), GC_ERR_ERROR)
        << "the camera refuses a second start";
    EXPECT_EQ(info(STREAM_INFO_IS_GRABBING), 1u) << "the first thread runs on";
    // A device handle is valid, but of the wrong module type; both calls must tell the difference
    // and answer with an invalid handle.
    EXPECT_EQ(DSStartAcquisition(dev, ACQ_START_FLAGS_DEFAULT, 1), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(DSStopAcquisition(dev, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_INVALID_HANDLE);
    ASSERT_EQ(DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
    EXPECT_EQ(DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS) << "a stopped stream passes at once";

    // A read-only open may not start the camera.
    device()->access_flags = DEVICE_ACCESS_READONLY;
    // The starts made above are wiped from the record, so the count of 0 below shows that the
    // refusal came before the camera was asked.
    fake().clear_calls();
    EXPECT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, 1), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(fake().count_calls("tqStartAcquisition"), 0u);
    EXPECT_EQ(info(STREAM_INFO_IS_GRABBING), 0u);
}

TEST_F(Acquisition, ThreadEndsOnApiFailure) {
    tqtest::CaptureStderr capture;
    // The scripted result 7 makes the thread's tqGetImage call fail, and it comes back as "Error
    // code:7" in the log.
    fake().script("tqGetImage", 7);
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, gentl::GENTL_INFINITE), GC_ERR_SUCCESS);
    // The grabbing state follows the thread, not the camera: it drops to 0 here while the camera
    // is still started, as the refused start that follows shows.
    ASSERT_TRUE(wait_until([&] { return info(STREAM_INFO_IS_GRABBING) == 0; }));
    EXPECT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, gentl::GENTL_INFINITE), GC_ERR_ERROR)
        << "the camera runs on after its thread's failure";
    // The stop has work to do even though the thread is already gone: it stops the camera, without
    // which the next start would be refused again.
    ASSERT_EQ(DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
    // The key names the call together with its parameter, so only the reading of the width fails.
    // This ends the thread at a different call than the first run.
    fake().script("tqGetParamInt width", 100);
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, gentl::GENTL_INFINITE), GC_ERR_SUCCESS);
    wait_thread_end();
    const std::string log = capture.text();
    EXPECT_TRUE(contains(log, " - Error; tqGetImage failed.Error code:7\n"));
    EXPECT_TRUE(contains(log, " - Error; tqStartAcquisition failed with error 41.\n"));
    EXPECT_TRUE(contains(log, " - Error; tqGetParamInt failed.Error code:100\n"));
}

TEST_F(Acquisition, ImagesOfOtherSettingsAreThrownAway) {
    BUFFER_HANDLE b = announce_queued();
    EVENT_HANDLE e = register_event();
    // The next two images come with a width of 65 instead of 64. They must be thrown away without
    // counting towards the one image asked for, so the buffer gets image 2 after images 0 and 1.
    fake().set_image_fault(FakeBackend::ImageFault::OtherWidth, 2);
    tqtest::CaptureStderr capture;
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, 1), GC_ERR_SUCCESS);
    EXPECT_EQ(take(e).BufferHandle, b);
    wait_thread_end();
    EXPECT_EQ(buffer_info(b, BUFFER_INFO_FRAMEID), 2u);
    // The consumer's lines may come between the thread's.
    const std::string log = capture.text();
    const size_t first = log.find(" - Throwing away image number 0, 65x48, format: 0\n");
    const size_t second = log.find(" - Throwing away image number 1, 65x48, format: 0\n");
    const size_t got = log.find("Got image number 2, 64x48, format: 0\n");
    // find returns npos, the largest size_t, for a missing line. A missing first or second line
    // makes one of the two comparisons fail, but a missing third would pass both, which is why it
    // gets its own check.
    EXPECT_LT(first, second);
    EXPECT_LT(second, got);
    EXPECT_NE(got, std::string::npos);
}

TEST_F(Acquisition, FramesRefusedAfterAFormatChangeAreThrownAway) {
    BUFFER_HANDLE b = announce_queued();
    EVENT_HANDLE e = register_event();
    // Result 44, given twice, is a refusal of single frames and must not end the thread, in
    // contrast to result 7 in ThreadEndsOnApiFailure. Neither refusal counts towards the one image
    // asked for.
    fake().script("tqGetImage", 44, 2);
    tqtest::CaptureStderr capture;
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, 1), GC_ERR_SUCCESS);
    EXPECT_EQ(take(e).BufferHandle, b) << "the stream went on after the refusals";
    wait_thread_end();
    const std::string log = capture.text();
    EXPECT_TRUE(contains(log, "Throwing away a frame the camera refused")) << log;
    EXPECT_FALSE(contains(log, "tqGetImage failed")) << log;
}

// The close has to take down everything below the stream: a buffer over the test's memory, one
// allocated by the library, the stream's event and a buffer's event, all while the thread is
// delivering.
TEST_F(Acquisition, CloseOfAGrabbingStreamStopsAndFreesEverything) {
    QuietStderr quiet;
    BUFFER_HANDLE b = announce_queued();
    BUFFER_HANDLE producer = nullptr;
    ASSERT_EQ(DSAllocAndAnnounceBuffer(ds, kImageBytes, nullptr, &producer), GC_ERR_SUCCESS);
    EVENT_HANDLE e = register_event();
    EVENT_HANDLE be = register_event(b);
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, gentl::GENTL_INFINITE), GC_ERR_SUCCESS);
    // One entry is taken first, so the close meets a thread that has really delivered and not one
    // that is still starting.
    take(e);
    ASSERT_EQ(DSClose(ds), GC_ERR_SUCCESS);
    for (void* handle : {b, producer, e, be, static_cast<void*>(ds)})
        EXPECT_EQ(gentl::GetModuleType(handle), gentl::kTypeNone);
    // The test never stops the stream itself, so this single stop comes from DSClose.
    EXPECT_EQ(fake().count_calls("tqStopAcquisition"), 1u);
}

// ---- Events -------------------------------------------------------------------------------------------------

TEST_F(Events, RegistrationAndHandleRefusals) {
    QuietStderr quiet;
    BUFFER_HANDLE b = announce();
    EVENT_HANDLE e = register_event();
    EVENT_HANDLE out = nullptr;
    // A module holds one new-buffer event at a time; a second registration is refused, not
    // answered with the existing handle.
    EXPECT_EQ(GCRegisterEvent(ds, EVENT_NEW_BUFFER, &out), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(GCRegisterEvent(ds, EVENT_FEATURE_INVALIDATE, &out), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(GCRegisterEvent(dev, EVENT_NEW_BUFFER, &out), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(GCRegisterEvent(ds, EVENT_NEW_BUFFER, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(GCRegisterEvent(nullptr, EVENT_NEW_BUFFER, &out), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(GCUnregisterEvent(dev, EVENT_NEW_BUFFER), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(GCUnregisterEvent(b, EVENT_ERROR), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(GCUnregisterEvent(b, EVENT_NEW_BUFFER), GC_ERR_SUCCESS) << "a buffer without an event";
    // The kill finds no waiter and stays pending (see KillBetweenWaitsEndsTheNextWait). No wait on
    // this event follows, so it has no effect on the rest of the test.
    EXPECT_EQ(EventKill(e), GC_ERR_SUCCESS);
    EXPECT_EQ(EventKill(ds), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(EventGetDataInfo(e, nullptr, 0, EVENT_DATA_ID, nullptr, nullptr, nullptr), GC_ERR_SUCCESS);
    EXPECT_EQ(EventGetDataInfo(b, nullptr, 0, EVENT_DATA_ID, nullptr, nullptr, nullptr), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(EventFlush(b), GC_ERR_INVALID_HANDLE);

    INFO_DATATYPE type = 0;
    int32_t event_type = 0;
    size_t size = sizeof event_type;
    EXPECT_EQ(EventGetInfo(e, EVENT_EVENT_TYPE, &type, &event_type, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(type, INFO_DATATYPE_INT32);
    EXPECT_EQ(event_type, EVENT_NEW_BUFFER);
    // The fired count needs 8 bytes, so 7 is the largest size that must be refused.
    size = 7;
    uint64_t value = 0;
    EXPECT_EQ(EventGetInfo(e, EVENT_NUM_FIRED, &type, &value, &size), GC_ERR_ERROR);
    EXPECT_EQ(EventGetInfo(e, EVENT_NUM_FIRED, &type, &value, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(EventGetInfo(e, EVENT_SIZE_MAX, &type, &value, &size), GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(EventGetInfo(ds, EVENT_NUM_FIRED, &type, &value, &size), GC_ERR_INVALID_HANDLE);
    // With a null output the call is a size query: the incoming 0 is not held against it, and it
    // reports 8 bytes and the type.
    size = 0;
    EXPECT_EQ(EventGetInfo(e, EVENT_NUM_IN_QUEUE, &type, nullptr, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(type, INFO_DATATYPE_SIZET);

    // Unregistering goes by the module, not by the event handle. It ends the handle and frees the
    // module's place, so the registration below succeeds where the one at the top was refused.
    ASSERT_EQ(GCUnregisterEvent(ds, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
    EXPECT_EQ(gentl::GetModuleType(e), gentl::kTypeNone);
    EXPECT_EQ(GCRegisterEvent(ds, EVENT_NEW_BUFFER, &out), GC_ERR_SUCCESS) << "registered anew";
}

TEST_F(Events, WaitOnAnEmptyQueueTimesOut) {
    EVENT_HANDLE e = register_event();
    tqtest::CaptureStderr capture;
    GC_ERROR rc = 0;
    const auto start = steady_clock::now();
    take(e, 100, &rc);
    EXPECT_EQ(rc, GC_ERR_TIMEOUT);
    // The bound is 5 ms below the 100 ms asked for, to allow for rounding of the wait and the
    // clock; a wait that returned at once would still fail it.
    EXPECT_GE(steady_clock::now() - start, milliseconds(95));
    EXPECT_EQ(capture.text(), "EventGetData - Error; Event Timeout.\n");
}

// 300 deliveries that nobody takes: the queue keeps the newest 256 and counts every one; nothing is written past
// the queue.
TEST_F(Events, FullQueueDropsItsOldestEntry) {
    std::vector<BUFFER_HANDLE> buffers;
    for (int i = 0; i < 150; ++i)
        buffers.push_back(announce_queued(kImageBytes, &buffers));
    EVENT_HANDLE e = register_event();
    tqtest::CaptureStderr capture;
    // The count is twice the number of buffers, so every buffer has to be delivered two times, and
    // 300 entries meet a queue of 256.
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, 300), GC_ERR_SUCCESS);
    // Every buffer is filled once, then all go back to the input pool for the second 150.
    ASSERT_TRUE(wait_until([&] { return info(STREAM_INFO_NUM_DELIVERED) == 150; }));
    // The flush moves the buffers back to the input pool but leaves their entries in the event, so
    // the first round's 150 entries are still queued when the second round adds its own. It waits
    // for all 150 so that the second round runs in announce order again.
    ASSERT_EQ(DSFlushQueue(ds, ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_SUCCESS);
    ASSERT_TRUE(wait_until([&] { return info(STREAM_INFO_NUM_DELIVERED) == 300; }));
    wait_thread_end();
    EXPECT_EQ(event_info(e, EVENT_NUM_IN_QUEUE), 256);
    EXPECT_EQ(event_info(e, EVENT_NUM_FIRED), 300);
    EXPECT_TRUE(contains(capture.text(), "Event queue full, oldest entry dropped\n"));
    // The newest 256 in delivery order: the last 106 of the first round, then the whole second.
    for (int i = 0; i < 256; ++i) {
        const EVENT_NEW_BUFFER_DATA entry = take(e, 0);
        // 300 - 256 = 44 entries were dropped, so entry i is delivery i + 44. Entry 0 is
        // buffers[44], entry 105 is buffers[149], entry 106 wraps to buffers[0] of the second
        // round and entry 255 is delivery 299, buffers[149].
        ASSERT_EQ(entry.BufferHandle, buffers[(i + 44) % 150]) << i;
        ASSERT_EQ(entry.pUserPointer, &buffers);
    }
    GC_ERROR rc = 0;
    // All 256 entries are out, so one more take must find nothing.
    take(e, 0, &rc);
    EXPECT_EQ(rc, GC_ERR_TIMEOUT);
}

// After a flush the queue is empty however many wake-ups were given: the wait runs to its time-out.
TEST_F(Events, WaitAfterFlushRunsToItsTimeOut) {
    QuietStderr quiet;
    announce_queued();
    announce_queued();
    EVENT_HANDLE e = register_event();
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, 2), GC_ERR_SUCCESS);
    wait_thread_end();
    ASSERT_EQ(event_info(e, EVENT_NUM_IN_QUEUE), 2);
    ASSERT_EQ(EventFlush(e), GC_ERR_SUCCESS);
    GC_ERROR rc = 0;
    // Two deliveries signalled the event before the flush. A wait that trusted such a signal
    // without looking at the queue would come back well before the 95 ms checked below.
    const auto start = steady_clock::now();
    const EVENT_NEW_BUFFER_DATA entry = take(e, 100, &rc);
    EXPECT_EQ(rc, GC_ERR_TIMEOUT);
    EXPECT_EQ(entry.BufferHandle, nullptr);
    EXPECT_GE(steady_clock::now() - start, milliseconds(95));
    EXPECT_EQ(event_info(e, EVENT_NUM_IN_QUEUE), 0);
}

TEST_F(Events, RevokedBufferNeverComesOutOfAnEvent) {
    QuietStderr quiet;
    BUFFER_HANDLE first = announce_queued();
    BUFFER_HANDLE second = announce_queued();
    EVENT_HANDLE e = register_event();
    EVENT_HANDLE first_event = register_event(first);
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, 2), GC_ERR_SUCCESS);
    wait_thread_end();
    // The discard empties the stream's output queue but not the event: the entry of second can
    // still be taken below. It is the revoke that removes the entry of first, bringing the count
    // from 2 to 1.
    ASSERT_EQ(DSFlushQueue(ds, ACQ_QUEUE_OUTPUT_DISCARD), GC_ERR_SUCCESS);
    ASSERT_EQ(DSRevokeBuffer(ds, first, nullptr, nullptr), GC_ERR_SUCCESS);
    EXPECT_EQ(gentl::GetModuleType(first_event), gentl::kTypeNone) << "the buffer's event went with it";
    EXPECT_EQ(event_info(e, EVENT_NUM_IN_QUEUE), 1);
    EXPECT_EQ(take(e, 0).BufferHandle, second);
    GC_ERROR rc = 0;
    take(e, 0, &rc);
    EXPECT_EQ(rc, GC_ERR_TIMEOUT);
}

// An entry whose buffer was discarded and queued again leaves it in the input pool.
TEST_F(Events, EntryOfARequeuedBufferLeavesItQueued) {
    QuietStderr quiet;
    BUFFER_HANDLE b = announce_queued();
    EVENT_HANDLE e = register_event();
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, 1), GC_ERR_SUCCESS);
    wait_thread_end();
    // The buffer is back in the input pool while its old entry still sits in the event. Taking an
    // entry normally hands the buffer to the consumer, but here it must not pull the buffer out of
    // the pool, or the thread could no longer fill it.
    ASSERT_EQ(DSFlushQueue(ds, ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_SUCCESS);
    EXPECT_EQ(take(e, 0).BufferHandle, b);
    EXPECT_EQ(buffer_info(b, BUFFER_INFO_IS_QUEUED), 1u);
    EXPECT_EQ(info(STREAM_INFO_NUM_QUEUED), 1u);
    EXPECT_EQ(info(STREAM_INFO_NUM_AWAIT_DELIVERY), 0u);
}

TEST_F(Events, DataOutputIsCheckedBeforeAnEntryIsTaken) {
    QuietStderr quiet;
    BUFFER_HANDLE b = announce_queued();
    EVENT_HANDLE e = register_event();
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, 1), GC_ERR_SUCCESS);
    wait_thread_end();
    EVENT_NEW_BUFFER_DATA entry{};
    // One byte less than the 16 an entry needs. Were the size checked after the entry had left the
    // queue, the delivery would be lost to the caller.
    size_t size = 15;
    EXPECT_EQ(EventGetData(e, &entry, &size, 0), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(EventGetData(e, nullptr, &size, 0), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(EventGetData(e, &entry, nullptr, 0), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(EventGetData(ds, &entry, &size, 0), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(event_info(e, EVENT_NUM_IN_QUEUE), 1) << "the entry is kept";
    // A larger output is accepted, and the size comes back as what was written: a handle and a
    // user pointer of 8 bytes each, 16 in all.
    size = 64;
    EXPECT_EQ(EventGetData(e, &entry, &size, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(entry.BufferHandle, b);
}

// A time-out beyond 32 bits waits (it is not cut to its low bits, 5 ms here); unregistering the event wakes the
// waiter, which answers abort, and the record goes with the last one out.
TEST_F(Events, LongWaitEndsWithAbortWhenTheEventIsUnregistered) {
    QuietStderr quiet;
    BUFFER_HANDLE b = announce();
    // The buffer is never queued and no acquisition is started, so nothing fires either event.
    // That also lets the second one serve as a plain timer.
    EVENT_HANDLE waited = register_event(b);
    EVENT_HANDLE timer = register_event();
    // 1 means that the waiter has not returned: success is 0 and the GenTL errors are negative, so
    // no answer of the call can be mistaken for it.
    std::atomic<GC_ERROR> result{1};
    std::atomic<int64_t> returned_at{0};
    std::thread waiter([&] {
        GC_ERROR rc = 0;
        take(waited, (uint64_t{1} << 32) + 5, &rc);
        returned_at = steady_clock::now().time_since_epoch().count();
        result = rc;
    });
    // Two references are the owner's and the waiter's, so the waiter has entered the call before
    // the test goes on. The count is read under the tree lock and then the record's lock; any code
    // that takes both must keep that order.
    ASSERT_TRUE(wait_until([&] {
        gentl::TreeLock hold(gentl::tree_mutex());
        auto* r = static_cast<gentl::EVENT_Record*>(waited);
        std::lock_guard event_hold(r->lock);
        return r->references == 2;
    }));
    GC_ERROR rc = 0;
    // 100 ms is far more than the 5 ms that would remain of a cut time-out, so a waiter that had
    // lost the high bits would have stored its result by now.
    take(timer, 100, &rc); // 100 ms of the waiter's wait
    ASSERT_EQ(rc, GC_ERR_TIMEOUT);
    EXPECT_EQ(result.load(), 1) << "still waiting";
    const auto unregistered = steady_clock::now();
    ASSERT_EQ(GCUnregisterEvent(b, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
    waiter.join();
    EXPECT_EQ(result.load(), GC_ERR_ABORT);
    // Both sides are raw ticks of steady_clock, because the waiter passes its time through an
    // atomic integer; the limit is cast to the same unit.
    EXPECT_LT(returned_at.load() - unregistered.time_since_epoch().count(),
              std::chrono::duration_cast<steady_clock::duration>(kWokenWithin).count());
}

// Closing the stream wakes a waiter on its event as well.
TEST_F(Events, CloseWakesAWaiterWithAbort) {
    QuietStderr quiet;
    EVENT_HANDLE e = register_event();
    std::atomic<GC_ERROR> result{1};
    std::thread waiter([&] {
        GC_ERROR rc = 0;
        take(e, 60000, &rc);
        result = rc;
    });
    // The close may only come once the waiter holds its reference. Closed earlier, the stream
    // would leave the waiter with a dead handle and a different answer.
    ASSERT_TRUE(wait_until([&] {
        gentl::TreeLock hold(gentl::tree_mutex());
        auto* r = static_cast<gentl::EVENT_Record*>(e);
        std::lock_guard event_hold(r->lock);
        return r->references == 2;
    }));
    ASSERT_EQ(DSClose(ds), GC_ERR_SUCCESS);
    waiter.join();
    EXPECT_EQ(result.load(), GC_ERR_ABORT);
}

// A consumer stops its acquisition threads with EventKill: every wait on the event, however long, ends at once
// with abort; the event stays usable, and no kill is left over for a later wait.
TEST_F(Events, KillWakesEveryWaiterWithAbort) {
    QuietStderr quiet;
    EVENT_HANDLE e = register_event();
    std::atomic<GC_ERROR> results[2] = {1, 1};
    std::atomic<int64_t> returned_at[2] = {0, 0};
    std::vector<std::thread> waiters;
    // The index is captured by value because the loop variable moves on while the threads start;
    // each waiter then writes only its own slot.
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&, i] {
            GC_ERROR rc = 0;
            take(e, gentl::GENTL_INFINITE, &rc);
            returned_at[i] = steady_clock::now().time_since_epoch().count();
            results[i] = rc;
        });
    ASSERT_TRUE(wait_until([&] {
        gentl::TreeLock hold(gentl::tree_mutex());
        auto* r = static_cast<gentl::EVENT_Record*>(e);
        std::lock_guard event_hold(r->lock);
        return r->references == 3; // the owner and both waiters
    }));
    const auto killed = steady_clock::now();
    // One kill has to reach both waiters. If it woke only one, the other would wait for ever and
    // the join below would hang.
    ASSERT_EQ(EventKill(e), GC_ERR_SUCCESS);
    for (int i = 0; i < 2; ++i) {
        waiters[i].join();
        EXPECT_EQ(results[i].load(), GC_ERR_ABORT) << i;
        EXPECT_LT(returned_at[i].load() - killed.time_since_epoch().count(),
                  std::chrono::duration_cast<steady_clock::duration>(kWokenWithin).count())
            << i;
    }
    GC_ERROR rc = 0;
    // With a time-out of 0, a kill left over would show as abort at once and an empty queue shows
    // as a time-out, so the result tells the two apart.
    take(e, 0, &rc);
    EXPECT_EQ(rc, GC_ERR_TIMEOUT) << "the kill ended the waits it found and is spent";
    EXPECT_EQ(EventKill(ds), GC_ERR_INVALID_HANDLE);
}

// A kill that comes while no thread waits (the acquisition thread is between two waits) ends the next wait at
// once; entries already queued stay for the wait after it.
TEST_F(Events, KillBetweenWaitsEndsTheNextWait) {
    QuietStderr quiet;
    BUFFER_HANDLE b = announce_queued();
    EVENT_HANDLE e = register_event();
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, 1), GC_ERR_SUCCESS);
    wait_thread_end();
    ASSERT_EQ(EventKill(e), GC_ERR_SUCCESS);
    GC_ERROR rc = 0;
    // An entry is ready and a kill is pending: the kill wins and the entry is not touched, as the
    // count of 1 below shows. The next take then gets the entry.
    take(e, 20000, &rc);
    EXPECT_EQ(rc, GC_ERR_ABORT);
    EXPECT_EQ(event_info(e, EVENT_NUM_IN_QUEUE), 1);
    EXPECT_EQ(take(e, 0).BufferHandle, b);
}

// ---- The thread against untrusted image records, restarts and closes --------------------------------------------

TEST_F(Acquisition, BrokenImageRecordsAreDroppedOrEndTheThread) {
    BUFFER_HANDLE b = announce_queued();
    EVENT_HANDLE e = register_event();
    struct Case {
        FakeBackend::ImageFault fault;
        const char* line;
    };
    const Case cases[] = {
        {FakeBackend::ImageFault::NullAddress, " - Error; image record without image memory, image dropped.\n"},
        {FakeBackend::ImageFault::SmallSize,
         " - Error; image record of 1 bytes for an image of 3072 bytes, image dropped.\n"},
    };
    for (const Case& c : cases) {
        tqtest::CaptureStderr capture;
        // Only the next image is broken. It is dropped without using up the count of 1, so the
        // same run goes on to deliver the following one.
        fake().set_image_fault(c.fault, 1);
        ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, 1), GC_ERR_SUCCESS);
        EXPECT_EQ(take(e).BufferHandle, b) << "the next good image is delivered";
        wait_thread_end();
        EXPECT_TRUE(contains(capture.text(), c.line)) << capture.text();
        // The row's index plus one: 1 after the first case, 2 after the second. The delivered
        // count runs on across starts and is not reset by them.
        EXPECT_EQ(info(STREAM_INFO_NUM_DELIVERED), static_cast<uint64_t>(&c - cases + 1));
        ASSERT_EQ(DSQueueBuffer(ds, b), GC_ERR_SUCCESS);
    }
    // An image format beyond the table ends the thread as a failure of the camera interface.
    tqtest::CaptureStderr capture;
    fake().set_param(camera, "imgdataformat", 7);
    // With an endless count and a queued buffer, only the failure on the format can end the
    // thread.
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, gentl::GENTL_INFINITE), GC_ERR_SUCCESS);
    wait_thread_end();
    EXPECT_TRUE(contains(capture.text(), " - Error; Image format 7 is not supported.\n"));
    // Still the two deliveries of the loop above; the image with the unknown format reached no
    // buffer.
    EXPECT_EQ(info(STREAM_INFO_NUM_DELIVERED), 2u);
}

TEST_F(Acquisition, EveryRestartDelivers) {
    QuietStderr quiet;
    BUFFER_HANDLE b = announce_queued();
    EVENT_HANDLE e = register_event();
    // There is one buffer, queued again only after the stop, so each round depends on its own new
    // thread to deliver it. Many rounds give a start the chance to meet what the previous thread
    // left behind.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, gentl::GENTL_INFINITE), GC_ERR_SUCCESS) << i;
        ASSERT_EQ(take(e).BufferHandle, b) << i;
        ASSERT_EQ(DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS) << i;
        ASSERT_EQ(DSQueueBuffer(ds, b), GC_ERR_SUCCESS);
    }
    EXPECT_EQ(info(STREAM_INFO_IS_GRABBING), 0u);
}

// The camera ignores the stop: the stop times out with the thread still waiting in tqGetImage. The next start
// ends and joins that thread, starts the camera again and delivers through a new thread.
TEST_F(Acquisition, StartAfterATimedOutStopDelivers) {
    QuietStderr quiet;
    BUFFER_HANDLE b = announce_queued();
    EVENT_HANDLE e = register_event();
    // A fatal failure inside the helper returns only from the helper. The macro carries it into
    // the test, which could not go on without a thread waiting for an image.
    ASSERT_NO_FATAL_FAILURE(start_waiting_for_a_distant_image());
    // Only one stop is ignored, so the stop that the next start needs to end the old thread gets
    // through.
    fake().set_stuck_stops(1);
    {
        // Virtual time lets the stop's time-out pass without a real wait. The scope ends it before
        // the restart, whose deliveries run on the real clock again.
        tqtest::VirtualTime virtual_time;
        EXPECT_EQ(DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_TIMEOUT);
    }
    EXPECT_EQ(info(STREAM_INFO_IS_GRABBING), 1u) << "the thread still runs";
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, gentl::GENTL_INFINITE), GC_ERR_SUCCESS);
    // The delay is lifted only after the restart, so that the old thread is ended while it waits
    // and not by an image that happens to arrive.
    fake().set_frame_delay(0);
    // Deliveries go on: the old thread would have ended after one image at most.
    for (int i = 0; i < 3; ++i) {
        // The single buffer has to go round three times: taken, queued again and refilled by the
        // thread.
        ASSERT_EQ(take(e).BufferHandle, b) << i;
        ASSERT_EQ(DSQueueBuffer(ds, b), GC_ERR_SUCCESS);
    }
    EXPECT_EQ(info(STREAM_INFO_IS_GRABBING), 1u);
    ASSERT_EQ(DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
}

// DSClose while the thread waits in tqGetImage under a 60 s acquisition time-out: the stop ends the wait and the
// close returns at once.
TEST_F(Acquisition, CloseDuringALongImageWaitReturnsPromptly) {
    QuietStderr quiet;
    announce_queued();
    register_event();
    ASSERT_NO_FATAL_FAILURE(start_waiting_for_a_distant_image());
    const auto start = steady_clock::now();
    ASSERT_EQ(DSClose(ds), GC_ERR_SUCCESS);
    // The limit of 5 s lies far below the 60 s image time-out, so a close that merely sat out the
    // wait would fail.
    EXPECT_LT(steady_clock::now() - start, kWokenWithin);
}

// The camera ignores two stops, so the close's own stop times out as well: the close still ends the thread and
// joins it before the stream, its buffers and its event are freed (ASan sees any use after that).
TEST_F(Acquisition, CloseAfterTimedOutStopsJoinsTheThreadFirst) {
    QuietStderr quiet;
    BUFFER_HANDLE b = announce_queued();
    EVENT_HANDLE e = register_event();
    ASSERT_NO_FATAL_FAILURE(start_waiting_for_a_distant_image());
    fake().set_stuck_stops(2);
    {
        tqtest::VirtualTime virtual_time;
        EXPECT_EQ(DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_TIMEOUT);
        // The close runs under virtual time too, because its first stop is also ignored and has to
        // time out before it goes on.
        ASSERT_EQ(DSClose(ds), GC_ERR_SUCCESS);
    }
    // No call is left waiting in tqGetImage, so the thread did not outlive the close.
    EXPECT_EQ(fake().images_waiting(), 0u);
    // The test's own stop and the close's first one are ignored; the third, also made by the
    // close, takes effect and releases the thread.
    EXPECT_EQ(fake().count_calls("tqStopAcquisition"), 3u);
    EXPECT_EQ(gentl::GetModuleType(b), gentl::kTypeNone);
    EXPECT_EQ(gentl::GetModuleType(e), gentl::kTypeNone);
}

} // namespace
} // namespace gentl_test
