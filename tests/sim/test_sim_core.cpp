// The simulator behaves like libusb where the library relies on it: lists, handles, synchronous and
// asynchronous transfers, event handling, unplug and re-enumeration, faults and violations.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "sim/core/script_device.h"
#include "sim/core/sim_fixture.h"
#include "sim/models/usb20_camera.h"

namespace {

using tqsim::ScriptDevice;
using tqsim::Wire;

// Drives a simulated libusb through the ordinary libusb calls and compares results, callbacks and
// the simulator's own log with what the library documents. The Sim fixture owns a context and the
// handles opened through it. Asynchronous tests submit with on_done, which stores the outcome in a
// Done, and pump handles events until that has happened. A Done and its buffer must therefore
// outlive their transfer. Timing tests install a clock whose sleep only advances a counter, so
// seconds of simulated time pass without a real wait.
struct Done {
    int calls = 0;
    int status = -1;
    int actual = -1;
    std::thread::id thread;
};

// Runs on whichever thread handles events. The fields of Done are plain, not atomic, which works
// because pump handles the events on the thread that reads them. The transfer is not freed here:
// that is left to its flags or to the test.
void LIBUSB_CALL on_done(libusb_transfer* t) {
    auto* d = static_cast<Done*>(t->user_data);
    ++d->calls;
    d->status = t->status;
    d->actual = t->actual_length;
    d->thread = std::this_thread::get_id();
}

// Waits (without the clock) until another thread made the simulator log `n` entries of a kind.
bool wait_for_wire(Wire kind, size_t n) {
    // The limit counts yields, not time, so a missing entry ends in false instead of a hang. The
    // count covers the log of all devices, including entries made earlier in the test.
    for (int i = 0; i < 200000; ++i) {
        if (tqsim::wire_log(kind).size() >= n) return true;
        std::this_thread::yield();
    }
    return false;
}

// Gives each test one context, ctx_, and closes what open() handed out. A test that is done with
// such a handle early has to use close(), or TearDown would close it a second time.
class Sim : public tqsim::SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_EQ(libusb_init(&ctx_), 0);
    }
    void TearDown() override {
        // Handles go before the context they belong to, as libusb requires.
        for (libusb_device_handle* h : handles_)
            libusb_close(h);
        libusb_exit(ctx_);
        SimTest::TearDown();
    }

    libusb_device* find(int device) {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        libusb_device* found = nullptr;
        // Bus number in the high byte and address in the low byte is the form usb_id returns, so
        // the two compare directly.
        for (ssize_t i = 0; i < n; ++i)
            if ((libusb_get_bus_number(list[i]) << 8 | libusb_get_device_address(list[i])) == tqsim::usb_id(device))
                found = libusb_ref_device(list[i]);
        // The 1 drops the list's reference to each device. The match survives through the extra
        // reference taken above, which the caller has to give back with libusb_unref_device.
        libusb_free_device_list(list, 1);
        return found;
    }

    // Opens the device and claims interface 0; closed by the fixture.
    libusb_device_handle* open(int device, bool claim = true) {
        libusb_device* d = find(device);
        if (!d) return nullptr;
        libusb_device_handle* h = nullptr;
        const int rc = libusb_open(d, &h);
        // An open handle keeps its own reference to the device, so the one from find is released
        // whether or not the open succeeded.
        libusb_unref_device(d);
        if (rc != 0) return nullptr;
        if (claim && libusb_claim_interface(h, 0) != 0) {
            // The handle is not in handles_ yet, so TearDown would not close it.
            libusb_close(h);
            return nullptr;
        }
        handles_.push_back(h);
        return h;
    }

    void close(libusb_device_handle* h) {
        // Taken off the list first, so that TearDown does not close it again.
        handles_.erase(std::remove(handles_.begin(), handles_.end(), h), handles_.end());
        libusb_close(h);
    }

    // With the default flags the transfer is freed after its callback, so the returned pointer
    // must not be used once events were handled. Tests that cancel or free it themselves pass
    // flags 0. A timeout of 0 means no limit.
    libusb_transfer* submit(libusb_device_handle* h, uint8_t ep, unsigned char* buf, int len, Done* d,
                            unsigned timeout = 0, uint8_t flags = LIBUSB_TRANSFER_FREE_TRANSFER) {
        libusb_transfer* t = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(t, h, ep, buf, len, on_done, d, timeout);
        t->flags = flags;
        EXPECT_EQ(libusb_submit_transfer(t), 0);
        return t;
    }

    // Handles events on this thread until the callback of `d` ran.
    void pump(const Done& d) {
        // One round waits at most 100 ms and may return early without this completion, hence the
        // loop of up to 100 rounds.
        timeval tv{0, 100000};
        for (int i = 0; i < 100 && d.calls == 0; ++i)
            libusb_handle_events_timeout(ctx_, &tv);
        // A fatal assertion in a helper leaves only the helper; the calling test goes on with its
        // own checks.
        ASSERT_GT(d.calls, 0) << "no completion";
    }

    libusb_context* ctx_ = nullptr;
    std::vector<libusb_device_handle*> handles_;
};

TEST_F(Sim, ListsDevicesInPlugOrderPerContextWithReferenceCounts) {
    const int a = ScriptDevice::add(0x6C3A, 0xA003);
    const int b = ScriptDevice::add(0x04B4, 0x00F3);
    libusb_context* other = nullptr;
    ASSERT_EQ(libusb_init(&other), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx_, &list), 2);
    EXPECT_EQ(libusb_get_bus_number(list[0]) << 8 | libusb_get_device_address(list[0]), tqsim::usb_id(a));
    EXPECT_EQ(libusb_get_bus_number(list[1]) << 8 | libusb_get_device_address(list[1]), tqsim::usb_id(b));
    EXPECT_NE(tqsim::usb_id(a), tqsim::usb_id(b));
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(list[1], &d), 0);
    EXPECT_EQ(d.idVendor, 0x04B4);
    EXPECT_EQ(d.idProduct, 0x00F3);
    EXPECT_EQ(d.bNumConfigurations, 1);

    // Taken before the list is freed, so that the object outlives both the list and the unplugging
    // below.
    libusb_device* kept = libusb_ref_device(list[0]);
    libusb_free_device_list(list, 1);
    libusb_device** again = nullptr;
    ASSERT_EQ(libusb_get_device_list(other, &again), 2);
    EXPECT_NE(again[0], kept) << "each context has its own device objects";
    libusb_free_device_list(again, 1);
    libusb_exit(other);

    // Saved now, because usb_id gives 0 once the device is unplugged.
    const uint16_t id_a = tqsim::usb_id(a);
    tqsim::unplug(a);
    EXPECT_EQ(tqsim::usb_id(a), 0);
    EXPECT_EQ(libusb_get_bus_number(kept) << 8 | libusb_get_device_address(kept), id_a)
        << "an unplugged device object stays readable while referenced";
    libusb_device_handle* h = nullptr;
    EXPECT_EQ(libusb_open(kept, &h), LIBUSB_ERROR_NO_DEVICE);
    libusb_unref_device(kept);
    ASSERT_EQ(libusb_get_device_list(ctx_, &list), 1);
    libusb_free_device_list(list, 1);
}

TEST_F(Sim, ConfigurationDescriptorMatchesTheDescription) {
    tqsim::DeviceDesc desc = ScriptDevice::describe(0x6C3A, 0xA003, 3);
    // Adds a setting with two endpoints of different packet sizes, so that mixed-up endpoints
    // would show in the comparison.
    desc.alt_settings.push_back({3, {{0x82, LIBUSB_TRANSFER_TYPE_BULK, 1024}, {0x86, LIBUSB_TRANSFER_TYPE_BULK, 512}}});
    const int id = tqsim::add_device(desc, std::make_shared<ScriptDevice>());
    libusb_device* dev = find(id);
    ASSERT_NE(dev, nullptr);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(dev, &config), 0);
    EXPECT_EQ(config->bConfigurationValue, 1);
    ASSERT_EQ(config->bNumInterfaces, 1);
    const libusb_interface& iface = config->interface[0];
    ASSERT_EQ(iface.num_altsetting, static_cast<int>(desc.alt_settings.size()));
    for (int i = 0; i < iface.num_altsetting; ++i) {
        const libusb_interface_descriptor& alt = iface.altsetting[i];
        const tqsim::AltSetting& want = desc.alt_settings[i];
        EXPECT_EQ(alt.bInterfaceNumber, 0);
        EXPECT_EQ(alt.bAlternateSetting, want.number);
        ASSERT_EQ(alt.bNumEndpoints, want.endpoints.size());
        for (size_t k = 0; k < want.endpoints.size(); ++k) {
            EXPECT_EQ(alt.endpoint[k].bEndpointAddress, want.endpoints[k].address);
            EXPECT_EQ(alt.endpoint[k].bmAttributes, want.endpoints[k].type);
            EXPECT_EQ(alt.endpoint[k].wMaxPacketSize, want.endpoints[k].max_packet);
        }
    }
    libusb_free_config_descriptor(config);
    libusb_unref_device(dev);

    // The same bytes go out for a GET_DESCRIPTOR request, cut to what was asked.
    libusb_device_handle* h = open(id);
    ASSERT_NE(h, nullptr);
    unsigned char raw[128] = {};
    const int n =
        libusb_control_transfer(h, 0x80, LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_CONFIG << 8, 0, raw, 128, 100);
    // A 9-byte configuration header, three alternate settings of 9 bytes and five endpoints of 7
    // make 71 bytes.
    EXPECT_EQ(n, 9 + 3 * 9 + 5 * 7);
    // Bytes 2 and 3 are the total length, low byte first.
    EXPECT_EQ(raw[2] | raw[3] << 8, n);
    // Asking for the header alone returns 9 bytes, the usual first step before fetching the full
    // length.
    EXPECT_EQ(libusb_control_transfer(h, 0x80, LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_CONFIG << 8, 0, raw, 9, 100),
              9);
}

TEST_F(Sim, InterfaceClaimsAndAlternateSettings) {
    const int id = ScriptDevice::add(0x6C3A, 0xA003);
    libusb_device_handle* a = open(id);
    // Opened without a claim, so that the claim below competes with the one held by a.
    libusb_device_handle* b = open(id, false);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(tqsim::open_handles(id), 2);
    EXPECT_EQ(libusb_claim_interface(b, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_claim_interface(a, 0), 0) << "claiming again on the same handle";
    EXPECT_EQ(libusb_claim_interface(a, 1), LIBUSB_ERROR_NOT_FOUND);
    int config = 0;
    EXPECT_EQ(libusb_get_configuration(a, &config), 0);
    EXPECT_EQ(config, 1);

    EXPECT_EQ(libusb_set_interface_alt_setting(a, 0, 7), LIBUSB_ERROR_NOT_FOUND);
    // Setting 1 exists, as the next call shows, so the error comes from the missing claim alone.
    EXPECT_EQ(libusb_set_interface_alt_setting(b, 0, 1), LIBUSB_ERROR_NOT_FOUND) << "interface not claimed";
    EXPECT_EQ(libusb_set_interface_alt_setting(a, 0, 1), 0);
    unsigned char alt = 0xFF;
    // 0x81 is a standard request to an interface with data towards the host; alt starts at 0xFF so
    // that an unwritten byte cannot pass for setting 1.
    EXPECT_EQ(libusb_control_transfer(a, 0x81, LIBUSB_REQUEST_GET_INTERFACE, 0, 0, &alt, 1, 0), 1);
    EXPECT_EQ(alt, 1);
    EXPECT_EQ(tqsim::alt_setting(id), 1);
    unsigned char buf[4];
    int moved = 0;
    EXPECT_EQ(libusb_bulk_transfer(a, 0x82, buf, 4, &moved, 10), LIBUSB_ERROR_IO) << "0x82 is not in setting 1";

    EXPECT_EQ(libusb_release_interface(a, 0), 0);
    EXPECT_EQ(libusb_claim_interface(b, 0), 0);
    const auto claims = tqsim::wire_log(Wire::Claim, id);
    // Refused claims are logged too: the one in open(), busy for b, the repeat by a, the unknown
    // interface 1, and b after the release.
    ASSERT_EQ(claims.size(), 5u);
    EXPECT_EQ(claims[1].status, LIBUSB_ERROR_BUSY);
}

TEST_F(Sim, SynchronousTransfersAnswerLikeTheDevice) {
    std::shared_ptr<ScriptDevice> dev;
    const int id = ScriptDevice::add(0x6C3A, 0xA003, &dev);
    libusb_device_handle* h = open(id);
    ASSERT_NE(h, nullptr);
    dev->reply(0xB4, {0x02, 0x01});
    dev->reply(0xB6, {1, 2, 3, 4, 5});
    dev->silence(0xC1);
    unsigned char buf[8] = {};
    struct Case {
        uint8_t request;
        uint16_t length;
        int expected;
    } cases[] = {
        {0xB4, 2, 2},                     // answered
        {0xB4, 8, 2},                     // a short reply is fine
        {0xB6, 4, LIBUSB_ERROR_OVERFLOW}, // the device gives more than asked
        {0xB8, 1, LIBUSB_ERROR_PIPE},     // unknown request: stall
        {0xC1, 1, LIBUSB_ERROR_TIMEOUT},  // never answered
    };
    // Only the 0xC1 case runs into its limit. The mode is switched off again before the transfers
    // below.
    tqsim::set_fast_timeouts(true);
    for (const Case& c : cases)
        EXPECT_EQ(libusb_control_transfer(h, 0xC0, c.request, 0, 0, buf, c.length, 1000), c.expected)
            << std::hex << int(c.request);
    tqsim::set_fast_timeouts(false);

    unsigned char out[3] = {9, 8, 7};
    EXPECT_EQ(libusb_control_transfer(h, 0x40, 0xB3, 3, 0x1234, nullptr, 0, 1000), 0);
    EXPECT_EQ(libusb_control_transfer(h, 0x40, 0xB0, 0x50, 0, out, 3, 1000), 3);
    const auto requests = dev->requests();
    // Guards back() below, which is undefined on an empty vector.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().request, 0xB0);
    EXPECT_EQ(requests.back().value, 0x50);

    int moved = -1;
    EXPECT_EQ(libusb_bulk_transfer(h, 0x02, out, 3, &moved, 1000), 0);
    EXPECT_EQ(moved, 3);
    EXPECT_EQ(dev->out_data(0x02), std::vector<uint8_t>({9, 8, 7}));
    // Three bytes for a request of eight end the transfer successfully: a short packet is not an
    // error and does not wait for more.
    dev->queue_in(0x82, {1, 2, 3});
    EXPECT_EQ(libusb_bulk_transfer(h, 0x82, buf, 8, &moved, 1000), 0);
    EXPECT_EQ(moved, 3);
}

TEST_F(Sim, TimeOutsRunOnTheClockHook) {
    // Static because the lambdas capture nothing and because the simulator is handed a pointer to
    // the clock. The counter keeps its value between runs in one process, so the test measures
    // differences.
    static std::atomic<uint64_t> virtual_us{1000000};
    static const tqsim::Clock virtual_clock{[] { return virtual_us.load(); },
                                            [](uint32_t ms) { virtual_us += uint64_t{ms} * 1000; }};
    tqsim::set_clock(&virtual_clock);
    const int id = ScriptDevice::add(0x6C3A, 0xA003);
    libusb_device_handle* h = open(id);
    ASSERT_NE(h, nullptr);
    unsigned char buf[4];
    int moved = 0;
    const uint64_t before = virtual_us;
    EXPECT_EQ(libusb_bulk_transfer(h, 0x82, buf, 4, &moved, 5000), LIBUSB_ERROR_TIMEOUT);
    // The 5000 ms limit has to appear as at least 5,000,000 us of slept time; up to 100 ms more is
    // accepted.
    EXPECT_GE(virtual_us - before, 5000000u);
    EXPECT_LT(virtual_us - before, 5100000u);
    const auto bulk = tqsim::wire_log(Wire::Bulk, id);
    ASSERT_EQ(bulk.size(), 1u);
    EXPECT_EQ(bulk[0].status, LIBUSB_ERROR_TIMEOUT);
}

TEST_F(Sim, CallbacksRunOnlyInsideHandleEventsOfTheirContext) {
    std::shared_ptr<ScriptDevice> dev;
    const int id = ScriptDevice::add(0x6C3A, 0x3001, &dev);
    libusb_device_handle* h = open(id);
    ASSERT_NE(h, nullptr);
    dev->queue_in(0x82, {5, 6, 7});
    unsigned char buf[16];
    Done d;
    submit(h, 0x82, buf, sizeof buf, &d);
    ASSERT_TRUE(wait_for_wire(Wire::Complete, 1)) << "the simulator's thread completes it";
    EXPECT_EQ(d.calls, 0) << "no callback without libusb_handle_events";
    // A transfer counts as in flight until its callback has been delivered, even when the data has
    // already arrived.
    EXPECT_EQ(tqsim::transfers_in_flight(), 1);

    libusb_context* other = nullptr;
    ASSERT_EQ(libusb_init(&other), 0);
    // A zero time-out makes the call poll once and return.
    timeval zero{0, 0};
    EXPECT_EQ(libusb_handle_events_timeout(other, &zero), 0);
    EXPECT_EQ(d.calls, 0) << "another context does not deliver it";
    libusb_exit(other);

    pump(d);
    EXPECT_EQ(d.thread, std::this_thread::get_id());
    EXPECT_EQ(d.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(d.actual, 3);
    EXPECT_EQ(buf[0], 5);
    EXPECT_EQ(tqsim::live_transfers(), 0) << "LIBUSB_TRANSFER_FREE_TRANSFER frees it after the callback";
}

TEST_F(Sim, CancelEndsCancelledAndOnlyWhileInFlight) {
    const int id = ScriptDevice::add(0x6C3A, 0x3001);
    libusb_device_handle* h = open(id);
    ASSERT_NE(h, nullptr);
    unsigned char buf[16];
    Done d;
    // Flags 0 keep the transfer alive after its callback, since it is cancelled once more and then
    // freed by hand.
    libusb_transfer* t = submit(h, 0x82, buf, sizeof buf, &d, 0, 0);
    EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_BUSY);
    // Success only means that the cancellation was requested; the transfer ends when its callback
    // runs in pump.
    EXPECT_EQ(libusb_cancel_transfer(t), 0);
    EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND) << "already cancelled";
    pump(d);
    EXPECT_EQ(d.status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(d.actual, 0);
    EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND) << "not in flight";
    libusb_free_transfer(t);
}

TEST_F(Sim, ResubmitFromInsideTheCallback) {
    std::shared_ptr<ScriptDevice> dev;
    const int id = ScriptDevice::add(0x6C3A, 0x3001, &dev);
    libusb_device_handle* h = open(id);
    ASSERT_NE(h, nullptr);
    dev->stream_in(0x82, 8);
    struct Ring {
        int left = 5;
        int done = 0;
    } ring;
    unsigned char buf[8];
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(
        t, h, 0x82, buf, sizeof buf,
        [](libusb_transfer* x) {
            auto* r = static_cast<Ring*>(x->user_data);
            ++r->done;
            // The first submission comes from the test and the callback adds four: left goes 4, 3,
            // 2, 1 with a resubmit each time and stops at 0, which makes five completions.
            if (--r->left > 0) {
                EXPECT_EQ(libusb_submit_transfer(x), 0);
            }
        },
        &ring, 0);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    timeval tv{0, 100000};
    for (int i = 0; i < 200 && ring.done < 5; ++i)
        libusb_handle_events_timeout(ctx_, &tv);
    EXPECT_EQ(ring.done, 5);
    EXPECT_EQ(dev->in_transfers(0x82), 5);
    // Allowed now, because the last callback did not submit it again.
    libusb_free_transfer(t);
}

TEST_F(Sim, HandleEventsReturnsAfterItsTimeOutOrAnInterruption) {
    timeval tv{0, 2000};
    EXPECT_EQ(libusb_handle_events_timeout(ctx_, &tv), 0);
    // Nobody is waiting at this point, so the interruption has to be remembered for the next call.
    libusb_interrupt_event_handler(ctx_);
    EXPECT_EQ(libusb_handle_events(ctx_), LIBUSB_ERROR_INTERRUPTED) << "a pending interruption is not lost";

    // Starts at 1, a value the expected result cannot be confused with.
    std::atomic<int> result{1};
    std::thread waiter([&] { result = libusb_handle_events(ctx_); });
    // Interrupting only once the other thread is inside the call tests waking a waiter, not the
    // remembered interruption checked above.
    while (tqsim::threads_in_handle_events() == 0)
        std::this_thread::yield();
    libusb_interrupt_event_handler(ctx_);
    waiter.join();
    EXPECT_EQ(result, LIBUSB_ERROR_INTERRUPTED);

    // Replaces the result of the next call, so no event or interruption is needed for it to
    // return.
    tqsim::inject_handle_events_result(LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(libusb_handle_events(ctx_), LIBUSB_ERROR_TIMEOUT);
    const tqsim::EventStats s = tqsim::event_stats();
    // One call ran out of time, one took the pending interruption, one was woken in the other
    // thread and one returned the injected result.
    EXPECT_EQ(s.calls, 4u);
    EXPECT_EQ(s.returns, 4u);
}

TEST_F(Sim, UnplugEndsTransfersNoDeviceAndReenumerationGivesANewAddress) {
    std::shared_ptr<ScriptDevice> dev;
    const int id = ScriptDevice::add(0x04B4, 0x8613, &dev);
    libusb_device_handle* h = open(id);
    ASSERT_NE(h, nullptr);
    unsigned char buf[16];
    Done d;
    submit(h, 0x82, buf, sizeof buf, &d);
    const uint16_t before = tqsim::usb_id(id);

    static std::atomic<uint64_t> virtual_us{1000000};
    static const tqsim::Clock virtual_clock{[] { return virtual_us.load(); },
                                            [](uint32_t ms) { virtual_us += uint64_t{ms} * 1000; }};
    // Installed before the re-enumeration, so that its 2000 ms delay runs on the virtual counter
    // and the test decides when it is over.
    tqsim::set_clock(&virtual_clock);
    // The last argument, 3, is the device release number that the new descriptor is checked for
    // below.
    tqsim::DeviceDesc programmed = ScriptDevice::describe(0x04B4, 0x8613, 3);
    tqsim::reenumerate(id, 2000, programmed);
    pump(d);
    EXPECT_EQ(d.status, LIBUSB_TRANSFER_NO_DEVICE);
    int moved = 0;
    EXPECT_EQ(libusb_bulk_transfer(h, 0x02, buf, 4, &moved, 100), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0xB4, 0, 0, buf, 2, 100), LIBUSB_ERROR_NO_DEVICE);
    int config = 0;
    EXPECT_EQ(libusb_get_configuration(h, &config), LIBUSB_ERROR_NO_DEVICE);
    libusb_device** list = nullptr;
    EXPECT_EQ(libusb_get_device_list(ctx_, &list), 0) << "gone until the delay has passed";
    libusb_free_device_list(list, 1);

    // Advances the counter by the full delay, 2000 ms = 2,000,000 us.
    virtual_us += 2000000;
    ASSERT_TRUE(tqsim::plugged(id));
    EXPECT_NE(tqsim::usb_id(id), before);
    libusb_device* again = find(id);
    ASSERT_NE(again, nullptr);
    libusb_device_descriptor desc{};
    libusb_get_device_descriptor(again, &desc);
    EXPECT_EQ(desc.bcdDevice, 3) << "the new description";
    libusb_unref_device(again);
    // The old handle still belongs to the device as it was before and has to be closed even though
    // its transfers fail.
    close(h);
}

TEST_F(Sim, StallPersistsUntilClearHalt) {
    std::shared_ptr<ScriptDevice> dev;
    const int id = ScriptDevice::add(0x6C3A, 0x3001, &dev);
    libusb_device_handle* h = open(id);
    ASSERT_NE(h, nullptr);
    tqsim::stall(id, 0x82);
    // Data is ready, so the errors that follow come from the stall and not from an empty endpoint.
    dev->stream_in(0x82, 4);
    unsigned char buf[4];
    int moved = 0;
    // Twice, because the first error must not clear the stall.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(libusb_bulk_transfer(h, 0x82, buf, 4, &moved, 100), LIBUSB_ERROR_PIPE);
    Done d;
    submit(h, 0x82, buf, sizeof buf, &d);
    pump(d);
    EXPECT_EQ(d.status, LIBUSB_TRANSFER_STALL);
    EXPECT_EQ(libusb_clear_halt(h, 0x82), 0);
    EXPECT_EQ(libusb_bulk_transfer(h, 0x82, buf, 4, &moved, 100), 0);
    // The device has no endpoint 0x77, so there is nothing to clear.
    EXPECT_EQ(libusb_clear_halt(h, 0x77), LIBUSB_ERROR_NOT_FOUND);
}

TEST_F(Sim, EndpointFaultsByCount) {
    std::shared_ptr<ScriptDevice> dev;
    const int id = ScriptDevice::add(0x6C3A, 0x3001, &dev);
    libusb_device_handle* h = open(id);
    ASSERT_NE(h, nullptr);
    dev->stream_in(0x82, 8);
    tqsim::fail_transfers(id, 0x82, LIBUSB_TRANSFER_ERROR, 2, 1); // the 2nd and 3rd fail
    tqsim::short_transfer(id, 0x82, 3, 3);                        // the 4th is short
    // The stale byte is delivered first, which is why the first expected transfer moves 1 byte.
    // Then come the two errors, the short one of 3 bytes and a normal one of 8.
    tqsim::queue_stale_in(id, 0x82, {0xEE});
    unsigned char buf[8];
    struct Expect {
        int rc;
        int moved;
    } expected[] = {{0, 1}, {LIBUSB_ERROR_IO, 0}, {LIBUSB_ERROR_IO, 0}, {0, 3}, {0, 8}};
    for (const Expect& e : expected) {
        int moved = -1;
        EXPECT_EQ(libusb_bulk_transfer(h, 0x82, buf, 8, &moved, 100), e.rc);
        EXPECT_EQ(moved, e.moved);
    }
    tqsim::duplicate_next_in(id, 0x82);
    unsigned char first[8], second[8], third[8];
    int moved = 0;
    libusb_bulk_transfer(h, 0x82, first, 8, &moved, 100);
    libusb_bulk_transfer(h, 0x82, second, 8, &moved, 100);
    libusb_bulk_transfer(h, 0x82, third, 8, &moved, 100);
    EXPECT_EQ(memcmp(first, second, 8), 0) << "the duplicate comes next";
    // The stream's contents change from one transfer to the next, so equal buffers above can only
    // come from the duplication.
    EXPECT_NE(memcmp(second, third, 8), 0);

    // Statuses an asynchronous transfer can end with.
    for (int status : {LIBUSB_TRANSFER_TIMED_OUT, LIBUSB_TRANSFER_OVERFLOW, LIBUSB_TRANSFER_NO_DEVICE}) {
        tqsim::fail_transfers(id, 0x82, status);
        Done d;
        submit(h, 0x82, buf, 8, &d);
        // Each transfer is finished before the next fault is set, so the statuses cannot mix.
        pump(d);
        EXPECT_EQ(d.status, status);
    }
}

TEST_F(Sim, DelayedCompletionWaitsOnTheClock) {
    static std::atomic<uint64_t> virtual_us{1000000};
    static const tqsim::Clock virtual_clock{[] { return virtual_us.load(); },
                                            [](uint32_t ms) { virtual_us += uint64_t{ms} * 1000; }};
    tqsim::set_clock(&virtual_clock);
    std::shared_ptr<ScriptDevice> dev;
    const int id = ScriptDevice::add(0x6C3A, 0x3001, &dev);
    libusb_device_handle* h = open(id);
    ASSERT_NE(h, nullptr);
    dev->stream_in(0x82, 8);
    tqsim::delay_completion(id, 0x82, 300);
    unsigned char a[8], b[8];
    Done da, db;
    const uint64_t start = virtual_us;
    submit(h, 0x82, a, 8, &da);
    submit(h, 0x82, b, 8, &db);
    // Waiting for the second transfer is enough to check the first, since completions on one
    // endpoint arrive in the order of submission.
    pump(db);
    EXPECT_EQ(da.calls, 1) << "completions keep their order on the endpoint";
    EXPECT_GE(virtual_us - start, 300000u);
    const auto done = tqsim::wire_log(Wire::Complete, id);
    ASSERT_EQ(done.size(), 2u);
    // The log's time stamps come from the same clock, so they compare with start directly.
    EXPECT_GE(done[0].time_us - start, 300000u);
}

// The USB 2.0 camera's test stream leaves at its configured rate on the simulator clock; unpaced, at once.
TEST_F(Sim, TestStreamIsPacedAtTheCamerasRate) {
    static std::atomic<uint64_t> virtual_us{1000000};
    static const tqsim::Clock virtual_clock{[] { return virtual_us.load(); },
                                            [](uint32_t ms) { virtual_us += uint64_t{ms} * 1000; }};
    tqsim::set_clock(&virtual_clock);
    std::shared_ptr<tqsim::Usb20Camera> camera;
    const int id = tqsim::Usb20Camera::add(tqsim::Usb20CameraConfig::ready(3), &camera);
    libusb_device_handle* h = open(id);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_set_interface_alt_setting(h, 0, 3), 0);
    camera->set_fpga_register(9, 1);
    constexpr int kBytes = 128 * 512;
    // 65536 bytes at 40,000,000 bytes per second take 1638 us after rounding down. The product is
    // about 6.5e10, too large for 32 bits, hence uint64_t.
    constexpr uint64_t kTransferUs = uint64_t{kBytes} * 1000000 / 40000000; // at the default 40 MB/s
    std::vector<unsigned char> buffer(4 * kBytes);
    // The second round, with rate 0, turns pacing off.
    for (uint64_t rate : {uint64_t{40000000}, uint64_t{0}}) {
        SCOPED_TRACE(rate);
        camera->set_test_stream_rate(rate);
        // Leaves only this round's completions in the log, so that the count of 4 and the indexes
        // below hold for both rates.
        tqsim::clear_wire_log();
        Done done[4];
        const uint64_t start = virtual_us;
        for (int i = 0; i < 4; ++i)
            submit(h, 0x82, buffer.data() + i * kBytes, kBytes, &done[i]);
        // The last transfer completes after the other three, so waiting for it covers all four.
        pump(done[3]);
        const auto completions = tqsim::wire_log(Wire::Complete, id);
        ASSERT_EQ(completions.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(done[i].status, LIBUSB_TRANSFER_COMPLETED);
            const uint64_t at = completions[static_cast<size_t>(i)].time_us - start;
            if (rate) {
                // Transfer i ends only after i + 1 transfer times: the first at 1638 us or later,
                // the fourth at 6552 us or later.
                EXPECT_GE(at, (i + 1) * kTransferUs) << i;
                EXPECT_LT(at, (i + 1) * (kTransferUs + 1000)) << i; // the clock hook sleeps whole milliseconds
            } else {
                // Without pacing nothing sleeps, so the virtual counter must not have moved at
                // all.
                EXPECT_EQ(at, 0u) << i;
            }
        }
    }
}

// A USB reset ends the transfers in flight in error; the camera keeps its FPGA registers and answers on.
TEST_F(Sim, ResetEndsTransfersInFlightAndTheCameraAnswersOn) {
    std::shared_ptr<tqsim::Usb20Camera> camera;
    const int id = tqsim::Usb20Camera::add(tqsim::Usb20CameraConfig::ready(3), &camera);
    libusb_device_handle* h = open(id);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_set_interface_alt_setting(h, 0, 3), 0);
    // A value to look for after the reset, which would reveal a camera that had lost its
    // registers.
    camera->set_fpga_register(12, 1024);
    unsigned char buf[1024];
    Done d;
    submit(h, 0x82, buf, sizeof buf, &d); // the sensor does not run: no data comes
    // Makes sure the transfer is in flight before the reset is sent.
    ASSERT_TRUE(wait_for_wire(Wire::Submit, 1));
    EXPECT_EQ(libusb_reset_device(h), 0);
    pump(d);
    EXPECT_EQ(d.status, LIBUSB_TRANSFER_ERROR);
    EXPECT_EQ(camera->fpga_register(12), 1024);
    unsigned char id_word[2] = {};
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0xB4, 0, 0, id_word, 2, 1000), 2); // FPGA register 0
    // The register arrives low byte first, here 0xDA and then 0xDE.
    EXPECT_EQ(id_word[0] | id_word[1] << 8, 0xDEDA);
}

TEST_F(Sim, TransferWithTimeOutEndsTimedOut) {
    const int id = ScriptDevice::add(0x6C3A, 0x3001);
    libusb_device_handle* h = open(id);
    ASSERT_NE(h, nullptr);
    tqsim::set_fast_timeouts(true);
    unsigned char buf[8];
    Done d;
    // Nothing is queued on the endpoint, so only the 500 ms limit can end this transfer.
    submit(h, 0x82, buf, 8, &d, 500);
    pump(d);
    EXPECT_EQ(d.status, LIBUSB_TRANSFER_TIMED_OUT);
}

TEST_F(Sim, MisusesAreViolations) {
    // The four kinds of misuse are announced before they happen; the counts further down check
    // that each is recorded when it occurs.
    expect_violation("unclaimed interface");
    expect_violation("closed device handle");
    expect_violation("libusb_free_transfer of an in-flight transfer");
    expect_violation("libusb_exit with transfers in flight");
    const int id = ScriptDevice::add(0x6C3A, 0x3001);
    libusb_device_handle* h = open(id, false);
    ASSERT_NE(h, nullptr);
    unsigned char buf[8] = {};
    int moved = 0;
    // First violation: the handle was opened without claiming the interface.
    libusb_bulk_transfer(h, 0x02, buf, 8, &moved, 100);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    Done d;
    libusb_transfer* t = submit(h, 0x82, buf, 8, &d, 0, 0);
    libusb_free_transfer(t); // refused: it is in flight

    libusb_context* other = nullptr;
    ASSERT_EQ(libusb_init(&other), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(other, &list), 1);
    libusb_device_handle* h2 = nullptr;
    ASSERT_EQ(libusb_open(list[0], &h2), 0);
    libusb_free_device_list(list, 1);
    // h2 is kept after its close on purpose: the claim that follows uses the dead handle and is
    // the third violation, after the refused free.
    libusb_close(h2);
    EXPECT_EQ(libusb_claim_interface(h2, 0), LIBUSB_ERROR_NO_DEVICE);
    // No violation, because the transfer in flight belongs to ctx_ and not to this context.
    libusb_exit(other);
    EXPECT_EQ(tqsim::violations().size(), 3u);

    EXPECT_EQ(libusb_cancel_transfer(t), 0);
    // Removes the handle from the fixture's list as well, so TearDown does not touch it after the
    // context is replaced.
    close(h);
    libusb_exit(ctx_); // the cancellation has not been delivered
    // TearDown exits ctx_, so the test has to leave a live context in it.
    ASSERT_EQ(libusb_init(&ctx_), 0);
    EXPECT_EQ(tqsim::violations().size(), 4u);
    libusb_free_transfer(t);
}

TEST_F(Sim, ControlRequestsAreLoggedWithSetupAndData) {
    std::shared_ptr<ScriptDevice> dev;
    const int id = ScriptDevice::add(0x6C3A, 0xA003, &dev);
    libusb_device_handle* h = open(id);
    ASSERT_NE(h, nullptr);
    dev->reply(0xB4, {0xDA, 0xDE});
    unsigned char buf[2];
    ASSERT_EQ(libusb_control_transfer(h, 0xC0, 0xB4, 0x0102, 0x0304, buf, 2, 1000), 2);
    auto log = tqsim::wire_log(Wire::Control, id);
    ASSERT_EQ(log.size(), 1u);
    // The setup packet has the request type and the request, then value, index and length with the
    // low byte first: 0x0102 becomes 02 01 and the length 2 becomes 02 00.
    const uint8_t setup[8] = {0xC0, 0xB4, 0x02, 0x01, 0x04, 0x03, 0x02, 0x00};
    EXPECT_EQ(memcmp(log[0].setup, setup, 8), 0);
    EXPECT_EQ(log[0].head_size, 2);
    EXPECT_EQ(log[0].head[0], 0xDA);
    EXPECT_NE(log[0].text().find("setup=c0 b4 02 01 04 03 02 00"), std::string::npos) << log[0].text();
    EXPECT_NE(log[0].text().find("data=da de"), std::string::npos) << log[0].text();
    // Opening and claiming have log kinds of their own, which is why the control log above holds a
    // single entry.
    EXPECT_EQ(tqsim::wire_log(Wire::Open, id).size(), 1u);
    tqsim::clear_wire_log();
    EXPECT_TRUE(tqsim::wire_log().empty());
}

} // namespace
