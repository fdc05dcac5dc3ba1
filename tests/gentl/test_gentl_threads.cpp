// Four consumer threads on one handle tree: opening and closing interfaces, devices and streams while the others
// query, list and close beneath them. Every call answers (a handle closed by another thread is refused) and
// nothing is left open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gentl/gentl_fixture.h"

namespace gentl_test {
namespace {

// Workers 0 and 1 share the USB3 interface with a camera each, worker 2 has UVC to itself, and the
// querier reads the system and plugs the mono camera in and out. Most results go unchecked, since
// any handle may be closed between two calls.
TEST_F(GentlTest, ConcurrentConsumersOnOneTree) {
    QuietStderr quiet;
    const size_t mono = add(kMonoUsb3);
    add(kColourUsb3, "TQ-KD2C Color", "USB3.0", 1);
    add(kColourUsb2, "TQ-89 Color", "USB2.0", 1);
    TL_HANDLE tl = open_system();

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> opened{0};
    auto worker = [&](int which) {
        const char* iface_id = which == 2 ? "UVC" : "USB3";
        const uint32_t serial = which == 0 ? kMonoUsb3 : which == 1 ? kColourUsb3 : kColourUsb2;
        char id[16];
        snprintf(id, sizeof id, "%x", serial);
        while (!stop.load()) {
            IF_HANDLE iface = nullptr;
            TLOpenInterface(tl, iface_id, &iface);
            if (!iface) {
                // Another thread has it open: find it through the system's list.
                size_t size = 0;
                TLGetInterfaceID(tl, which == 2 ? 1 : 3, nullptr, &size);
                // The lock covers only the walk, so that no record goes away while its id is
                // compared. Once it is released, worker 1 may close the interface found here, and
                // the calls below then have to cope with a stale handle, or with null if none was
                // found.
                gentl::TreeLock hold(gentl::tree_mutex());
                for (gentl::IF_Record* i : static_cast<gentl::TL_Record*>(tl)->interfaces)
                    if (i && !strcmp(i->id, iface_id)) iface = i;
            }
            IFUpdateDeviceList(iface, nullptr, 0);
            DEV_HANDLE dev = nullptr;
            if (IFOpenDevice(iface, id, DEVICE_ACCESS_CONTROL, &dev) == GC_ERR_SUCCESS) {
                ++opened;
                DS_HANDLE ds = nullptr;
                DevOpenDataStream(dev, "Stream1", &ds);
                INFO_DATATYPE type = 0;
                char text[256];
                size_t size = sizeof text;
                DevGetInfo(dev, DEVICE_INFO_MODEL, &type, text, &size);
                // The stream may be gone already, because closing an interface closes what is
                // below it, so neither close is checked.
                DSClose(ds);
                DevClose(dev);
            }
            if (which == 1) IFClose(iface); // pulls the interface from under thread 0
        }
    };
    auto querier = [&] {
        while (!stop.load()) {
            for (uint32_t index = 0; index < 4; ++index) {
                char id[32];
                size_t size = sizeof id;
                if (TLGetInterfaceID(tl, index, id, &size) != GC_ERR_SUCCESS) continue;
                INFO_DATATYPE type = 0;
                char text[256];
                size = sizeof text;
                TLGetInterfaceInfo(tl, id, INTERFACE_INFO_DISPLAYNAME, &type, text, &size);
                size = sizeof text;
                GCGetInfo(TL_INFO_PATHNAME, &type, text, &size);
            }
            GC_ERROR code = 0;
            size_t size = 0;
            GCGetLastError(&code, nullptr, &size);
            // The parity of the call log serves as a changing switch: 7 logged calls plug the mono
            // camera in, 8 or none unplug it. Clearing the log afterwards starts a new count and
            // keeps it from growing.
            fake().set_present(mono, !fake().calls().empty() && fake().calls().size() % 2);
            fake().clear_calls();
        }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back(worker, i);
    threads.emplace_back(querier);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The run ends after two seconds or 200000 opens, whichever comes first.
    while (std::chrono::steady_clock::now() < end && opened.load() < 200000)
        std::this_thread::yield();
    stop = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_GT(opened.load(), 0u);
    // The library is closed only after the joins, with interfaces still open beneath it, so this
    // also covers a close from the top.
    EXPECT_EQ(GCCloseLib(), GC_ERR_SUCCESS);
}

} // namespace
} // namespace gentl_test
