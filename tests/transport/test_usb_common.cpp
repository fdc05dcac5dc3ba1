// The machinery both USB transports share, against the USB camera simulator: camera ids, listing,
// the device registry, the libusb context with its event thread, and the completion callback.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/device.h"
#include "sim/core/script_device.h"
#include "sim/core/sim_fixture.h"
#include "sim/core/sim_platform_clock.h"
#include "support/capture_stderr.h"
#include "support/virtual_clock.h"
#include "transport/transport.h"
#include "transport/usb_common.h"

namespace {

using tqtest::kVirtualClock;

using tqsim::ScriptDevice;
using tqsim::Wire;

// Counts the entries of /proc/self/task, which holds one directory per thread of this process;
// names starting with a dot are "." and ".." and are skipped. Returns 0 if the folder can't be
// opened, so the result only means something when compared with an earlier count.
int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// One open of a device id as a transport makes it: the registry entry and its context.
struct Open {
    uint16_t id = 0;
    int usb3 = 0;
    // no_usb_handle() is the value that stands for "not open". CloseDevice puts it back, and a
    // failed open must leave it here, so the tests compare with it and not with null.
    libusb_device_handle* handle = no_usb_handle();
    HANDLE lock = nullptr;
    _USB_DEVICE_DESCRIPTOR descriptor{};
};

// The steps a transport open takes under usbmutex; a failed open ends the context it started.
bool transport_open(Open& o) {
    // One lock covers both steps and the undo, so no other thread sees a context without its
    // registry entry. On the failure path usb_context_end may run while other cameras are open; it
    // leaves the context alone as long as uses remain.
    UsbLock hold;
    if (!usb_context_start()) return false;
    if (OpenDevice(o.id, &o.handle, &o.descriptor, &o.lock, o.usb3)) return true;
    usb_context_end();
    return false;
}

// The registry use has to be given up first: usb_context_end keeps the context while a use is
// counted, and the device handle must be closed before its libusb context goes.
void transport_close(Open& o) {
    UsbLock hold;
    CloseDevice(&o.handle, o.id, &o.lock, o.usb3);
    usb_context_end();
}

// A transfer slot as the streaming rings hold them.
struct Slot {
    // The event is manual-reset and starts unsignalled, so a completion stays visible until
    // queue() resets it. Libusb gets the addresses of the buffer and of s.ov, so a Slot has to
    // stay in place and outlive the transfer it queued.
    explicit Slot(int bytes) : buffer(static_cast<size_t>(bytes)) {
        s.buffer = buffer.data();
        s.ov.hEvent = CreateEvent(nullptr, 1, 0, nullptr);
    }
    ~Slot() { CloseHandle(s.ov.hEvent); }
    // Queues one bulk transfer the way the rings do: freed by libusb after process_event ran.
    libusb_transfer* queue(libusb_device_handle* h, uint8_t endpoint, int length) {
        // The event still holds the previous completion; without the reset, wait() would return at
        // once. It must come before the submit, because the event thread may run the callback
        // before libusb_submit_transfer even returns.
        ResetEvent(s.ov.hEvent);
        libusb_transfer* t = libusb_alloc_transfer(0);
        // The last argument is the timeout, and 0 means none: the transfer stays pending until
        // data, an error or a cancel ends it. process_event receives &s.ov as its user data.
        libusb_fill_bulk_transfer(t, h, endpoint, s.buffer, length, process_event, &s.ov, 0);
        t->flags = LIBUSB_TRANSFER_FREE_TRANSFER;
        // Stored before the submit because process_event sets it back to null on completion.
        // Storing it afterwards could overwrite that null with a pointer libusb has already freed.
        s.ov.transfer = t;
        // A transfer that was not submitted gets no callback, so the free flag never takes effect
        // and the transfer has to be freed here.
        if (libusb_submit_transfer(t) != 0) {
            s.ov.transfer = nullptr;
            libusb_free_transfer(t);
            return nullptr;
        }
        // The pointer is good only until the callback has run, since libusb then frees the
        // transfer. Callers use it for the null check and to cancel a transfer that is still
        // pending.
        return t;
    }
    // The limit of 5000 ms turns a lost completion into a failed assertion instead of a hang.
    bool wait() { return WaitForSingleObject(s.ov.hEvent, 5000) == WAIT_OBJECT_0; }

    std::vector<uint8_t> buffer;
    tXFERSLOT s{};
};

class Usb : public tqsim::SimTest {
  protected:
    void TearDown() override {
        {
            // A failed test may leave devices open: close them so the next test starts clean.
            UsbLock hold;
            for (int i = 0; i < kRegistrySize; ++i) {
                // One entry can carry several uses, and each CloseDevice gives up one, so the loop
                // runs until the last one clears the entry. An entry opened twice takes two
                // passes.
                while (usbDevs[i]) {
                    libusb_device_handle* h = usbDevs[i];
                    libusb_device* dev = libusb_get_device(h);
                    HANDLE lock = usbDevsLocks[i];
                    // CloseDevice acts only if handle, id and transport all match, so the id is
                    // rebuilt from bus and address while the handle is still open. Entries from
                    // kRegistryRange up belong to USB 3.0, which gives the last argument. h and
                    // lock are copies, so what CloseDevice writes back does not land in the
                    // registry arrays.
                    CloseDevice(&h, usb_device_id(libusb_get_bus_number(dev), libusb_get_device_address(dev)), &lock,
                                i >= kRegistryRange);
                }
            }
            // Zeroing the count makes usb_context_end really end the context, even if a failed
            // test left the count out of step with the entries.
            usb_usage = 0;
            usb_context_end();
        }
        SimTest::TearDown();
    }

    // Only fills in the id and the transport; the device is not opened until transport_open gets
    // the result.
    static Open opened(int device, int usb3) {
        Open o;
        o.id = tqsim::usb_id(device);
        o.usb3 = usb3;
        return o;
    }
};

// The same ids are tried on both transports, since a match on one must not count on the other:
// 04B4:00F0 is accepted with usb3=1 and refused with usb3=0. 04B4:00F4 lies just past the accepted
// 00F0 to 00F3.
TEST(CameraIds, AcceptedPerTransport) {
    struct Case {
        uint16_t vendor, product;
        int usb3;
        int expected;
    } cases[] = {
        {0x04B4, 0x8613, 0, 1}, {0x6C3A, 0xA003, 0, 1}, {0xDEDA, 0xA003, 0, 1}, {0x04B4, 0x00F0, 1, 1},
        {0x04B4, 0x00F1, 1, 1}, {0x04B4, 0x00F2, 1, 1}, {0x04B4, 0x00F3, 1, 1}, {0x6C3A, 0x3000, 1, 1},
        {0x6C3A, 0x3001, 1, 1}, {0x04B4, 0x00F4, 1, 0}, {0x6C3A, 0xA003, 1, 0}, {0x6C3A, 0x3001, 0, 0},
        {0xDEDA, 0x3001, 1, 0}, {0x04B4, 0x8613, 1, 0}, {0x04B4, 0x00F0, 0, 0}, {0x1234, 0xA003, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_ourUSBid(c.vendor, c.product, c.usb3), c.expected)
            << std::hex << c.vendor << ":" << c.product << " usb3=" << c.usb3;
}

TEST_F(Usb, ListingFindsCamerasPerTransportInPlugOrder) {
    const int programmed = ScriptDevice::add(0x6C3A, 0xA003);
    ScriptDevice::add(0x1234, 0x5678); // not a camera
    const int boot = ScriptDevice::add(0x04B4, 0x00F3);
    const int blank = ScriptDevice::add(0x04B4, 0x8613);
    const int threads = thread_count();

    uint16_t ids[16] = {};
    ASSERT_EQ(GetDeviceListUSB20(ids, 16), 2u);
    EXPECT_EQ(ids[0], tqsim::usb_id(programmed));
    EXPECT_EQ(ids[1], tqsim::usb_id(blank));
    ASSERT_EQ(GetDeviceListUSB30(ids, 16), 1u);
    EXPECT_EQ(ids[0], tqsim::usb_id(boot));
    // Two cameras match but there is room for one id, so the 0xFFFF in the second element shows
    // whether the listing writes past max.
    uint16_t one[2] = {0, 0xFFFF};
    EXPECT_EQ(GetDeviceListUSB20(one, 1), 1u);
    EXPECT_EQ(one[0], tqsim::usb_id(programmed));
    EXPECT_EQ(one[1], 0xFFFF) << "max is honoured";
    EXPECT_EQ(transport_for(kInterfaceUSB20).list(ids, 16), 2u) << "enumeration gets the USB 2.0 ids";
    EXPECT_EQ(transport_for(kInterfaceUSB30).list(ids, 16), 1u);

    EXPECT_EQ(usb_ctx, nullptr);
    EXPECT_EQ(tqsim::live_contexts(), 0) << "listing ends its own context";
    EXPECT_EQ(thread_count(), threads);
    EXPECT_TRUE(tqsim::wire_log(Wire::Open).empty()) << "listing opens nothing";

    {
        // Unlike the listing calls, DeviceCountUSB starts no context of its own and counts 0 until
        // the shared one exists. No device is opened here, so the use count stays 0 and
        // usb_context_end ends the context straight away.
        UsbLock hold;
        EXPECT_EQ(DeviceCountUSB(0), 0u) << "no shared context yet";
        ASSERT_EQ(usb_context_start(), 1);
        EXPECT_EQ(DeviceCountUSB(0), 2u);
        EXPECT_EQ(DeviceCountUSB(1), 1u);
        usb_context_end();
    }

    tqsim::fail_calls(tqsim::Call::Init, LIBUSB_ERROR_NO_MEM);
    EXPECT_EQ(GetDeviceListUSB20(ids, 16), 0u);
    // This failure comes after the listing has created its context, so the live_contexts check
    // below shows that the error path ends it too.
    tqsim::fail_calls(tqsim::Call::GetDeviceList, LIBUSB_ERROR_NO_MEM);
    EXPECT_EQ(GetDeviceListUSB20(ids, 16), 0u);
    EXPECT_EQ(tqsim::live_contexts(), 0);
}

// Puts the library on the virtual clock first and then ties the simulator to it, so that Sleep and
// simulated delays advance together. The destructor restores the default clock even when an ASSERT
// leaves the test early.
struct VirtualTime {
    VirtualTime() {
        platform_set_clock(&kVirtualClock);
        tqsim::bind_clock_to_platform();
    }
    ~VirtualTime() { platform_set_clock(nullptr); }
};

TEST_F(Usb, ReenumerationDelayRunsOnTheLibraryClock) {
    VirtualTime vt;
    const int dev = ScriptDevice::add(0x04B4, 0x8613);
    tqsim::reenumerate(dev, 2000, ScriptDevice::describe(0x04B4, 0x8613, 3));
    {
        UsbLock hold;
        ASSERT_EQ(usb_context_start(), 1);
        EXPECT_EQ(DeviceCountUSB(0), 0u);
        // Sleep moves the virtual clock at once. At 1999 ms the camera is still away, and one more
        // millisecond reaches the 2000 ms at which it returns.
        Sleep(1999);
        EXPECT_EQ(DeviceCountUSB(0), 0u);
        Sleep(1);
        EXPECT_EQ(DeviceCountUSB(0), 1u) << "back after 2000 ms of the library's clock";
        usb_context_end();
    }
}

TEST_F(Usb, SameIdOpenedTwiceSharesOneEntry) {
    const int dev = ScriptDevice::add(0x6C3A, 0xA003);
    Open a = opened(dev, 0), b = opened(dev, 0);
    ASSERT_TRUE(transport_open(a));
    ASSERT_TRUE(transport_open(b));
    EXPECT_EQ(a.handle, b.handle);
    EXPECT_EQ(a.lock, b.lock);
    ASSERT_NE(a.lock, nullptr);
    EXPECT_EQ(a.descriptor.idVendor, 0x6C3A);
    EXPECT_EQ(b.descriptor.idProduct, 0xA003);
    EXPECT_EQ(tqsim::wire_log(Wire::Open, dev).size(), 1u);
    EXPECT_EQ(tqsim::open_handles(dev), 1);
    {
        UsbLock hold;
        EXPECT_EQ(usbDevs[0], a.handle);
        EXPECT_EQ(usbDevsUsage[0], 2);
        EXPECT_EQ(usb_usage, 2);

        // A close with another id or another handle changes nothing.
        libusb_device_handle* other = reinterpret_cast<libusb_device_handle*>(0x1000);
        // A copy, so that a.lock stays intact for the real close below. The three calls each get
        // one thing wrong, in turn the handle, the id and the transport, and the use count must
        // stay at 2.
        HANDLE lock = a.lock;
        CloseDevice(&other, a.id, &lock, 0);
        libusb_device_handle* same = a.handle;
        CloseDevice(&same, static_cast<uint16_t>(a.id + 1), &lock, 0);
        CloseDevice(&same, a.id, &lock, 1);
        EXPECT_EQ(same, a.handle);
        EXPECT_EQ(usbDevsUsage[0], 2);
        EXPECT_EQ(usb_usage, 2);
    }

    transport_close(a);
    EXPECT_EQ(a.handle, no_usb_handle());
    EXPECT_EQ(tqsim::open_handles(dev), 1) << "the other use keeps the device open";
    EXPECT_NE(usb_ctx, nullptr);
    EXPECT_TRUE(tqsim::wire_log(Wire::Release, dev).empty());

    // Cleared so that the two entries expected below can only come from the last close.
    tqsim::clear_wire_log();
    transport_close(b);
    EXPECT_EQ(b.lock, nullptr);
    EXPECT_EQ(tqsim::open_handles(dev), 0);
    const auto log = tqsim::wire_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].kind, Wire::Release) << "interface 0 is released before the close";
    EXPECT_EQ(log[1].kind, Wire::Close);
    EXPECT_EQ(usb_ctx, nullptr);
}

TEST_F(Usb, EachTransportHasSixteenEntries) {
    std::vector<int> devs;
    for (int i = 0; i < 17; ++i)
        devs.push_back(ScriptDevice::add(0x6C3A, 0xA003));
    const int usb3 = ScriptDevice::add(0x6C3A, 0x3001);
    std::vector<Open> opens;
    for (int i = 0; i < 16; ++i) {
        opens.push_back(opened(devs[i], 0));
        ASSERT_TRUE(transport_open(opens.back())) << i;
    }
    // The camera itself is fine; the open fails because all sixteen USB 2.0 entries are taken. The
    // USB 3.0 camera still gets in, at kRegistryRange, and the count of 17 is 16 + 1, without the
    // failed open.
    Open seventeenth = opened(devs[16], 0);
    EXPECT_FALSE(transport_open(seventeenth));
    EXPECT_EQ(tqsim::open_handles(devs[16]), 0);
    Open u3 = opened(usb3, 1);
    ASSERT_TRUE(transport_open(u3));
    {
        UsbLock hold;
        EXPECT_EQ(usbDevs[kRegistryRange], u3.handle);
        EXPECT_EQ(usb_usage, 17);
    }
    for (Open& o : opens)
        transport_close(o);
    transport_close(u3);
    EXPECT_EQ(usb_ctx, nullptr);
}

TEST_F(Usb, FailedRegistryOpensLeaveNothingBehind) {
    const int u2 = ScriptDevice::add(0x6C3A, 0xA003);
    const int u3 = ScriptDevice::add(0x6C3A, 0x3001);
    struct Case {
        const char* what;
        int device;
        int usb3;
        tqsim::Call fail;
        int error;
    } cases[] = {
        {"device list", u2, 0, tqsim::Call::GetDeviceList, LIBUSB_ERROR_NO_MEM},
        {"libusb_open", u2, 0, tqsim::Call::Open, LIBUSB_ERROR_ACCESS},
        {"claim", u2, 0, tqsim::Call::ClaimInterface, LIBUSB_ERROR_BUSY},
        {"other transport's id", u3, 0, tqsim::Call::Init, 0},
        {"USB 2.0 camera on USB 3.0", u2, 1, tqsim::Call::Init, 0},
    };
    for (const Case& c : cases) {
        tqsim::clear_wire_log();
        // The last two cases have error 0 and inject nothing: their open fails because the
        // camera's id does not belong to the transport asked for, and the Call in their row is not
        // used.
        if (c.error) tqsim::fail_calls(c.fail, c.error);
        Open o = opened(c.device, c.usb3);
        EXPECT_FALSE(transport_open(o)) << c.what;
        EXPECT_EQ(o.handle, no_usb_handle()) << c.what;
        EXPECT_EQ(tqsim::open_handles(c.device), 0) << c.what;
        // Only opens with status 0 produced a handle that needs closing. The claim case should
        // show one open and one close, the libusb_open case none of either.
        size_t opens = 0;
        for (const tqsim::WireEntry& e : tqsim::wire_log(Wire::Open))
            opens += e.status == 0;
        EXPECT_EQ(opens, tqsim::wire_log(Wire::Close).size()) << c.what << ": every handle opened is closed";
        // Taken only after transport_open has returned, because that function takes the same lock.
        UsbLock hold;
        EXPECT_EQ(usb_usage, 0) << c.what;
        EXPECT_EQ(usb_ctx, nullptr) << c.what;
        for (libusb_device_handle* h : usbDevs)
            EXPECT_EQ(h, nullptr) << c.what;
    }
    tqsim::fail_calls(tqsim::Call::Init, LIBUSB_ERROR_NO_MEM);
    Open o = opened(u2, 0);
    EXPECT_FALSE(transport_open(o)) << "no context";
}

TEST_F(Usb, ContextAndEventThreadLiveFromFirstOpenToLastClose) {
    const int a = ScriptDevice::add(0x6C3A, 0xA003);
    const int b = ScriptDevice::add(0x6C3A, 0x3001);
    // The second round shows that the context and its thread can be started again after a full
    // shutdown.
    for (int round = 0; round < 2; ++round) {
        Open oa = opened(a, 0), ob = opened(b, 1);
        ASSERT_TRUE(transport_open(oa));
        {
            UsbLock hold;
            EXPECT_NE(usb_ctx, nullptr);
            EXPECT_EQ(usb_event_thread_running(), 1);
        }
        // The thread may be running without having entered libusb_handle_events yet. Waiting for
        // it makes the later count of 1 reliable and ensures the last close has a blocked thread
        // to wake.
        while (tqsim::threads_in_handle_events() == 0)
            std::this_thread::yield();
        ASSERT_TRUE(transport_open(ob));
        EXPECT_EQ(tqsim::live_contexts(), 1) << "one shared context";
        transport_close(oa);
        EXPECT_EQ(tqsim::threads_in_handle_events(), 1) << "a use is left";

        // The event thread is woken, not left to the 60 s a libusb_handle_events round waits when nothing comes:
        // several seconds tell the two apart on a loaded machine too.
        const auto start = std::chrono::steady_clock::now();
        transport_close(ob);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(usb_ctx, nullptr);
        EXPECT_EQ(tqsim::live_contexts(), 0);
        EXPECT_EQ(tqsim::threads_in_handle_events(), 0);
        const tqsim::EventStats s = tqsim::event_stats();
        EXPECT_EQ(s.calls, s.returns) << "the thread left libusb_handle_events itself";
        // libusb_exit with the thread still inside would be a violation; the fixture fails on it.
    }
}

TEST_F(Usb, CyclesOfStreamingLeakNothing) {
    std::shared_ptr<ScriptDevice> dev;
    const int id = ScriptDevice::add(0x6C3A, 0x3001, &dev);
    tqsim::set_wire_log_enabled(false);
    for (int cycle = 0; cycle < 100; ++cycle) {
        Open o = opened(id, 1);
        ASSERT_TRUE(transport_open(o));
        dev->stream_in(0x82, 512);
        Slot slot(512);
        for (int i = 0; i < 3; ++i) {
            ASSERT_NE(slot.queue(o.handle, 0x82, 512), nullptr);
            ASSERT_TRUE(slot.wait());
            EXPECT_EQ(slot.s.ov.status, LIBUSB_TRANSFER_COMPLETED);
        }
        // With the stream stopped, the next transfer stays pending, so the cancel can't lose a
        // race against arriving data.
        dev->stream_in(0x82, 0);
        libusb_transfer* last = slot.queue(o.handle, 0x82, 512);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(libusb_cancel_transfer(last), 0);
        // libusb_cancel_transfer only asks for the cancel; the result arrives through
        // process_event. The wait keeps the slot alive until then.
        ASSERT_TRUE(slot.wait());
        EXPECT_EQ(slot.s.ov.transfer.load(), nullptr);
        EXPECT_EQ(slot.s.ov.status, LIBUSB_TRANSFER_CANCELLED);
        transport_close(o);
    }
    EXPECT_EQ(tqsim::live_transfers(), 0);
    EXPECT_EQ(tqsim::live_contexts(), 0);
}

TEST_F(Usb, EventThreadSurvivesInterruptionAndTimeOut) {
    std::shared_ptr<ScriptDevice> dev;
    const int id = ScriptDevice::add(0x6C3A, 0x3001, &dev);
    Open o = opened(id, 1);
    ASSERT_TRUE(transport_open(o));
    for (int error : {LIBUSB_ERROR_INTERRUPTED, LIBUSB_ERROR_TIMEOUT}) {
        // Read before the injection, so that a change proves the thread has come back from the
        // wait with this error before the next one is injected.
        const uint64_t before = tqsim::event_stats().returns;
        tqsim::inject_handle_events_result(error);
        while (tqsim::event_stats().returns == before)
            std::this_thread::yield();
    }
    Slot slot(64);
    dev->queue_in(0x82, {1, 2, 3, 4});
    ASSERT_NE(slot.queue(o.handle, 0x82, 64), nullptr);
    ASSERT_TRUE(slot.wait()) << "completions still arrive";
    EXPECT_EQ(slot.s.ov.actual_length, 4);
    EXPECT_EQ(slot.buffer[3], 4);
    transport_close(o);
}

TEST_F(Usb, EventThreadEndsOnOtherErrors) {
    const int id = ScriptDevice::add(0x6C3A, 0x3001);
    Open o = opened(id, 1);
    // Set up before the open, so that it is already capturing when the event thread prints its
    // message.
    tqtest::CaptureStderr err;
    ASSERT_TRUE(transport_open(o));
    tqsim::inject_handle_events_result(LIBUSB_ERROR_IO);
    while (err.text().find("USB events processing thread ended abnormally!\n") == std::string::npos)
        std::this_thread::yield();
    // The event thread has already ended by itself here; the close must still get through its
    // shutdown and end the context.
    transport_close(o);
    EXPECT_EQ(usb_ctx, nullptr);
}

TEST_F(Usb, CallbackRecordsEveryOutcomeAndSetsTheEvent) {
    std::shared_ptr<ScriptDevice> dev;
    const int id = ScriptDevice::add(0x6C3A, 0x3001, &dev);
    Open o = opened(id, 1);
    ASSERT_TRUE(transport_open(o));
    struct Case {
        int status;
        int actual;
        bool logged;
    } cases[] = {
        {LIBUSB_TRANSFER_COMPLETED, 100, false}, // a short transfer keeps its length
        {LIBUSB_TRANSFER_CANCELLED, 0, false},   {LIBUSB_TRANSFER_ERROR, 0, true},
        {LIBUSB_TRANSFER_TIMED_OUT, 0, true},    {LIBUSB_TRANSFER_STALL, 0, true},
        {LIBUSB_TRANSFER_NO_DEVICE, 0, true},    {LIBUSB_TRANSFER_OVERFLOW, 512, true},
    };
    for (const Case& c : cases) {
        Slot slot(512);
        // Neither -1 is an expected result, so the values checked below must have been written by
        // process_event.
        slot.s.ov.status = -1;
        slot.s.ov.actual_length = -1;
        // Completed gets 100 bytes for a request of 512 and overflow gets 600, of which 512 are
        // reported. Cancelled gets nothing, so it stays pending until the cancel; the other
        // outcomes are injected as transfer failures.
        if (c.status == LIBUSB_TRANSFER_COMPLETED) dev->queue_in(0x82, std::vector<uint8_t>(100, 7));
        if (c.status == LIBUSB_TRANSFER_OVERFLOW) dev->queue_in(0x82, std::vector<uint8_t>(600, 7)); // more than asked
        if (c.status != LIBUSB_TRANSFER_COMPLETED && c.status != LIBUSB_TRANSFER_CANCELLED &&
            c.status != LIBUSB_TRANSFER_OVERFLOW)
            tqsim::fail_transfers(id, 0x82, c.status);
        tqtest::CaptureStderr err;
        libusb_transfer* t = slot.queue(o.handle, 0x82, 512);
        ASSERT_NE(t, nullptr);
        if (c.status == LIBUSB_TRANSFER_CANCELLED) libusb_cancel_transfer(t);
        ASSERT_TRUE(slot.wait()) << "status " << c.status;
        EXPECT_EQ(slot.s.ov.transfer.load(), nullptr) << c.status;
        EXPECT_EQ(slot.s.ov.status, c.status);
        EXPECT_EQ(slot.s.ov.actual_length, c.actual) << c.status;
        char line[128];
        // Type 2 is a bulk transfer and 130 is endpoint 0x82 in decimal. The text is read right
        // after wait(), so process_event has to print before it sets the event.
        snprintf(line, sizeof line, "USB transfer type 2 endpt 130 length %d (out of 512) failed with status %d!\n",
                 c.actual, c.status);
        EXPECT_EQ(err.text().find(line) != std::string::npos, c.logged) << err.text();
    }
    transport_close(o); // joins the event thread, which frees each transfer after its callback
    EXPECT_EQ(tqsim::live_transfers(), 0);
}

} // namespace
