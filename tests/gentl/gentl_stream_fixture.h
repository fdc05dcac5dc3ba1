// A white-box fixture with one open data stream on the fake mono camera (64 x 48, Mono8), and helpers for
// buffers, stream and buffer information, events and waits on the stream thread.
#pragma once

#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "gentl/gentl_fixture.h"

namespace gentl_test {

class StreamTest : public GentlTest {
  protected:
    static constexpr size_t kImageBytes = 64 * 48; // the fake camera's default image in Mono8

    void SetUp() override {
        GentlTest::SetUp();
        camera = add(kMonoUsb3);
        tl = open_system();
        iface = open_interface(tl, "USB3");
        dev = open_device(iface, kMonoUsb3);
        ds = open_stream(dev);
    }

    // Consumer memory of `size` bytes announced on `stream` (default: the fixture's).
    BUFFER_HANDLE announce(size_t size = kImageBytes, void* user = nullptr, DS_HANDLE stream = nullptr) {
        memory.emplace_back(size, 0xEE);
        BUFFER_HANDLE b = nullptr;
        EXPECT_EQ(DSAnnounceBuffer(stream ? stream : ds, memory.back().data(), size, user, &b), GC_ERR_SUCCESS);
        return b;
    }
    BUFFER_HANDLE announce_queued(size_t size = kImageBytes, void* user = nullptr) {
        BUFFER_HANDLE b = announce(size, user);
        EXPECT_EQ(DSQueueBuffer(ds, b), GC_ERR_SUCCESS);
        return b;
    }

    // A number answer of DSGetInfo (booleans in one byte).
    uint64_t info(STREAM_INFO_CMD command) {
        INFO_DATATYPE type = 0;
        uint64_t value = 0;
        size_t size = sizeof value;
        EXPECT_EQ(DSGetInfo(ds, command, &type, &value, &size), GC_ERR_SUCCESS) << command;
        return type == INFO_DATATYPE_BOOL8 ? (value & 0xFF) : value;
    }
    uint64_t buffer_info(BUFFER_HANDLE b, BUFFER_INFO_CMD command) {
        INFO_DATATYPE type = 0;
        uint64_t value = 0;
        size_t size = sizeof value;
        EXPECT_EQ(DSGetBufferInfo(ds, b, command, &type, &value, &size), GC_ERR_SUCCESS) << command;
        return type == INFO_DATATYPE_BOOL8 ? (value & 0xFF) : value;
    }
    static int64_t event_info(EVENT_HANDLE e, EVENT_INFO_CMD command) {
        int64_t value = 0;
        size_t size = sizeof value;
        EXPECT_EQ(EventGetInfo(e, command, nullptr, &value, &size), GC_ERR_SUCCESS);
        return value;
    }
    EVENT_HANDLE register_event(void* module = nullptr) {
        EVENT_HANDLE e = nullptr;
        EXPECT_EQ(GCRegisterEvent(module ? module : ds, EVENT_NEW_BUFFER, &e), GC_ERR_SUCCESS);
        return e;
    }
    // The next entry of an event; its buffer handle is null when the call failed (its code in `rc`). By default it
    // waits as long as wait_until: an entry the stream thread owes comes well within it, on a loaded machine too.
    static EVENT_NEW_BUFFER_DATA take(EVENT_HANDLE e, uint64_t timeout_ms = 20000, GC_ERROR* rc = nullptr) {
        EVENT_NEW_BUFFER_DATA entry{};
        size_t size = sizeof entry;
        const GC_ERROR code = EventGetData(e, &entry, &size, timeout_ms);
        if (rc) *rc = code;
        if (code != GC_ERR_SUCCESS) entry = {};
        return entry;
    }

    // Spins (yielding) until `done` holds; answers false when it still does not after 20 s (a loaded machine
    // under a sanitizer), which only a fault makes.
    template <class Pred> static bool wait_until(Pred done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::yield();
        }
        return true;
    }
    // Waits for a thread that ends by itself (count reached, failure), then passes its stop.
    void wait_thread_end() {
        EXPECT_TRUE(wait_until([&] { return info(STREAM_INFO_IS_GRABBING) == 0; }));
        EXPECT_EQ(DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
    }

    // Starts an endless acquisition whose thread then waits in tqGetImage for an image 60 s away.
    void start_waiting_for_a_distant_image() {
        device()->registers.acquisition_timeout_ms = 60000;
        fake().set_frame_delay(60000);
        ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, gentl::GENTL_INFINITE), GC_ERR_SUCCESS);
        ASSERT_TRUE(wait_until([&] { return fake().images_waiting() == 1; }));
    }

    gentl::STREAM_Record* stream() { return static_cast<gentl::STREAM_Record*>(ds); }
    gentl::DEV_Record* device() { return static_cast<gentl::DEV_Record*>(dev); }

    size_t camera = 0;
    TL_HANDLE tl = nullptr;
    IF_HANDLE iface = nullptr;
    DEV_HANDLE dev = nullptr;
    DS_HANDLE ds = nullptr;
    std::deque<std::vector<uint8_t>> memory;
};

} // namespace gentl_test
