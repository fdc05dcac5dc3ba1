// A fork and the library: the fork waits for the listing, open or close in progress, and the child starts with
// the process-wide mutexes free and knows whether its parent had cameras open.
#include <pthread.h>

#include "platform/handle.h"
#include "platform/platform.h"

namespace {

HANDLE g_enum_taken; // the enumeration mutex, held from the prepare handler to the fork's end
bool g_cameras_open; // the parent had device handles at the fork (sampled under the enumeration mutex)
std::atomic<bool> g_forked_with_cameras{false};

void before_fork() {
    // Listings, opens and closes change the handle set, the device list and the USB registry under the
    // enumeration mutex: with it taken here, the child gets them whole. Only this process's mutex: the fork waits
    // for no other process.
    HANDLE m = RetInterProcessData()->enum_mutex;
    g_enum_taken = nullptr;
    if (m) {
        uint32_t r;
        while ((r = WaitForSingleObject(m, INFINITE)) == WAIT_TIMEOUT) {
        }
        if (r == WAIT_OBJECT_0) g_enum_taken = m;
    }
    g_cameras_open = g_open_device_handles.load() > 0;
}

void after_fork_parent() {
    if (g_enum_taken) ReleaseMutex(g_enum_taken);
    g_enum_taken = nullptr;
}

void after_fork_child() {
    // The parent's cameras are served by its threads (the libusb event thread, status threads, workers), which the
    // child does not have, over USB handles the parent has claimed: the child leaves them and every USB context
    // alone. A child of such a child inherits the same state.
    if (g_cameras_open) g_forked_with_cameras.store(true);
    named_mutexes_after_fork(); // the enumeration mutex taken above among them
    g_enum_taken = nullptr;
}

const int g_fork_handlers = pthread_atfork(before_fork, after_fork_parent, after_fork_child);

} // namespace

bool forked_with_cameras() {
    (void)g_fork_handlers;
    return g_forked_with_cameras.load();
}
