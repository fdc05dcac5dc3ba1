// Child process for multi-process camera tests: opens, holds and closes cameras on command.
// One command per stdin line, one answer per stdout line:
//   open <name> <serial hex>   -> "rc=<n> slot=<i> access=<a>" (name "-": a USB camera)
//   close <slot>               -> "rc=<n>"
//   family <slot>              -> "rc=<n> family=<f>"
//   init <slot>                -> "rc=<n>" (kvInitializeHardware)
//   status <slot> <start>      -> "rc=<n>" (StartCameraStatus, 1 starts, 0 stops)
//   scribble <slot>            -> "ok" (writes nonsense into the shared filter block)
//   mode <slot>                -> "rc=<n>" (kvGetModeDescriptor of mode 0)
//   handles <slot>             -> "handles=<n>": the open handles of the camera in all processes
//   writes <slot>              -> the answers of the calls that write the camera's flash, registers
//                                 or recorded flash geometry: "erase=<n> write=<n> detect=<n> qlet=<n> raw=<n>"
//   preset-owner <serial hex> <pid> -> "ok": creates the context object with that owner, as an
//                                 earlier process would have left it
//   tqopen <slot> <serial hex> -> "rc=<n> tq=<i>": counts a tq open of the kv handle in the slot (the camera
//                                 was set up by another process's first open)
//   tqnoauto                   -> "rc=<n>": no bandwidth measurement at open (auto_bandwidth_calculation 0)
//   tqopenby <serial text>     -> "rc=<n> tq=<i> access=<a>": tqOpenDeviceBy with the serial ("device_sn")
//   tqstart <tq>               -> "rc=<n>" (tqStartAcquisition)
//   tqimage <tq>               -> "rc=<n> width=<w> height=<h>" (tqGetImage, 10 s)
//   tqget <tq> <name>          -> "rc=<n> value=<v>" (tqGetParamInt)
//   tqset <tq> <name> <value>  -> "rc=<n>" (tqSetParamInt)
//   tqlock <tq>                -> "rc=<n>": BlockIt without waiting, released again (1: this process's own mutex)
//   tqclose <tq>               -> "rc=<n>"
//   leader-exit                -> "ok": the main thread leaves (pthread_exit) and another thread serves the
//                                 commands from here on; answered once the main thread shows as a zombie
//   crash                      -> ends at once, without closing anything or unloading
//   quit                       -> closes what is open and ends
// Start it with "--as-nobody" to drop to user 65534 first (for owner tests run as root).
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "api/tq_device.h"
#include "api/tq_setup.h"
#include "core/camera.h"
#include "core/context.h"
#include "core/device.h"
#include "tqcam/kv.h"
#include "tqcam/kv77.h"
#include "tqcam/tq.h"

namespace {

// What the commands opened; kept outside any thread's stack, since the main thread may leave before the end.
std::vector<void*> handles;
std::vector<void*> tq_handles;

// Waits until the process's main thread shows as a zombie, as a process does whose main thread left while others
// run on.
void wait_for_leader_zombie() {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/stat", static_cast<int>(getpid()), static_cast<int>(getpid()));
    for (;;) {
        FILE* f = fopen(path, "r");
        char text[512] = {};
        const size_t n = f ? fread(text, 1, sizeof text - 1, f) : 0;
        if (f) fclose(f);
        const char* paren = n > 0 ? strrchr(text, ')') : nullptr;
        if (paren && paren[1] == ' ' && paren[2] == 'Z') return;
        usleep(1000);
    }
}

void close_all() {
    for (void* h : tq_handles)
        if (h) tqCloseDevice(h);
    for (void* h : handles)
        if (h) kvUninitialize(h);
}

void serve();

// Hands the commands to a new thread and ends the main thread.
[[noreturn]] void leave_main_thread() {
    const pthread_t main_thread = pthread_self();
    pthread_t server;
    pthread_create(
        &server, nullptr,
        [](void* main) -> void* {
            const pthread_t leader = *static_cast<pthread_t*>(main);
            delete static_cast<pthread_t*>(main);
            pthread_join(leader, nullptr);
            wait_for_leader_zombie();
            printf("ok\n");
            serve();
            close_all();
            exit(0);
        },
        new pthread_t(main_thread));
    pthread_exit(nullptr);
}

void serve() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "open") {
            std::string name;
            std::string serial_hex;
            in >> name >> serial_hex;
            void* h = nullptr;
            int rc = kvInitialize(name == "-" ? nullptr : name.c_str(),
                                  static_cast<uint32_t>(strtoul(serial_hex.c_str(), nullptr, 16)), &h);
            int access = rc == 0 ? static_cast<_DEVICE*>(h)->access : -1;
            handles.push_back(rc == 0 ? h : nullptr);
            printf("rc=%d slot=%zu access=%d\n", rc, handles.size() - 1, access);
        } else if (cmd == "close") {
            size_t slot = 0;
            in >> slot;
            int rc = slot < handles.size() ? kvUninitialize(handles[slot]) : -1;
            if (slot < handles.size()) handles[slot] = nullptr;
            printf("rc=%d\n", rc);
        } else if (cmd == "family") {
            size_t slot = 0;
            in >> slot;
            int32_t family = -1;
            int rc = slot < handles.size() ? kvGetModelFamily(handles[slot], &family) : -1;
            printf("rc=%d family=%d\n", rc, family);
        } else if (cmd == "init") {
            size_t slot = 0;
            in >> slot;
            printf("rc=%d\n", slot < handles.size() ? kvInitializeHardware(handles[slot]) : -1);
        } else if (cmd == "status") {
            size_t slot = 0;
            int start = 0;
            in >> slot >> start;
            printf("rc=%d\n", slot < handles.size() ? StartCameraStatus(handles[slot], nullptr, start) : -1);
        } else if (cmd == "scribble") {
            size_t slot = 0;
            in >> slot;
            auto* h = static_cast<_DEVICE*>(handles.at(slot));
            memset(&h->camera->filter, 0x5A, sizeof h->camera->filter);
            h->camera->defaultWB[0] = 7.0;
            printf("ok\n");
        } else if (cmd == "mode") {
            size_t slot = 0;
            in >> slot;
            KVMODE mode{};
            printf("rc=%d\n", slot < handles.size() ? kvGetModeDescriptor(handles[slot], 0, &mode) : -1);
        } else if (cmd == "handles") {
            size_t slot = 0;
            in >> slot;
            auto* h = static_cast<_DEVICE*>(handles.at(slot));
            printf("handles=%d\n", h->camera->iOpenHandles);
        } else if (cmd == "writes") {
            size_t slot = 0;
            in >> slot;
            void* h = handles.at(slot);
            uint8_t bytes[4] = {1, 2, 3, 4};
            const int erase = kvEraseEEPROMUSB30(h, 0x100000, 0);
            const int write = kvWriteEEPROMUSB30(h, 0x100000, sizeof bytes, bytes);
            const int detect = kvDetectEEPROMsizeUSB30(h);
            const int qlet = kv77WriteQlet(h, 0x4800, 1);
            const int raw = kv77WriteBlockRaw(h, 0, 0x4800, sizeof bytes, bytes);
            printf("erase=%d write=%d detect=%d qlet=%d raw=%d\n", erase, write, detect, qlet, raw);
        } else if (cmd == "preset-owner") {
            std::string serial_hex;
            long pid = 0;
            in >> serial_hex >> pid;
            char name[32];
            snprintf(name, sizeof name, "tqcam_%08lX", strtoul(serial_hex.c_str(), nullptr, 16));
            int fd = shm_open(shm_object_path(name).c_str(), O_RDWR | O_CREAT, 0600);
            bool ok = fd >= 0 && ftruncate(fd, kContextObjectSize) == 0;
            int32_t owner = static_cast<int32_t>(pid);
            ok = ok && pwrite(fd, &owner, sizeof owner, offsetof(_CAMERA, ownerPID)) == sizeof owner;
            if (fd >= 0) close(fd);
            printf(ok ? "ok\n" : "failed\n");
        } else if (cmd == "tqopen") {
            size_t slot = 0;
            std::string serial_hex;
            in >> slot >> serial_hex;
            const uint32_t serial = static_cast<uint32_t>(strtoul(serial_hex.c_str(), nullptr, 16));
            void* out = KV_NO_DEVICE;
            int rc = slot < handles.size() ? tq_open_initialised_handle(handles[slot], {serial, 1, 0}, &out) : -1;
            if (slot < handles.size()) handles[slot] = nullptr; // the tq handle owns it now
            tq_handles.push_back(rc == 0 ? out : nullptr);
            printf("rc=%d tq=%zu\n", rc, tq_handles.size() - 1);
        } else if (cmd == "tqnoauto") {
            printf("rc=%d\n", tqSetParamInt(nullptr, "auto_bandwidth_calculation", 0));
        } else if (cmd == "tqopenby") {
            std::string serial;
            in >> serial;
            void* out = KV_NO_DEVICE;
            const int rc = tqOpenDeviceBy(1, serial.c_str(), &out);
            tq_handles.push_back(rc == 0 ? out : nullptr);
            printf("rc=%d tq=%zu access=%d\n", rc, tq_handles.size() - 1,
                   rc == 0 ? static_cast<_DEVICE*>(out)->access : -1);
        } else if (cmd == "tqstart") {
            size_t slot = 0;
            in >> slot;
            printf("rc=%d\n", tqStartAcquisition(tq_handles.at(slot)));
        } else if (cmd == "tqimage") {
            size_t slot = 0;
            in >> slot;
            TQ_IMG image{};
            image.size = sizeof image;
            const int rc = tqGetImage(tq_handles.at(slot), 10000, &image);
            printf("rc=%d width=%u height=%u\n", rc, image.width, image.height);
        } else if (cmd == "tqget") {
            size_t slot = 0;
            std::string name;
            in >> slot >> name;
            int value = 0;
            int rc = tqGetParamInt(tq_handles.at(slot), name.c_str(), &value);
            printf("rc=%d value=%d\n", rc, value);
        } else if (cmd == "tqset") {
            size_t slot = 0;
            std::string name;
            int value = 0;
            in >> slot >> name >> value;
            printf("rc=%d\n", tqSetParamInt(tq_handles.at(slot), name.c_str(), value));
        } else if (cmd == "tqlock") {
            size_t slot = 0;
            in >> slot;
            TQ_DEVICE_SETUP* setup = tqGetContext(tq_handles.at(slot));
            tq_set_block_wait_ms(0);
            const int rc = setup ? BlockIt(1, setup) : -1;
            if (rc == 1) UnBlockIt(1, setup);
            printf("rc=%d\n", rc);
        } else if (cmd == "tqclose") {
            size_t slot = 0;
            in >> slot;
            printf("rc=%d\n", tqCloseDevice(tq_handles.at(slot)));
            tq_handles.at(slot) = nullptr;
        } else if (cmd == "leader-exit") {
            leave_main_thread();
        } else if (cmd == "crash") {
            _exit(0);
        } else if (cmd == "quit") {
            break;
        } else {
            printf("unknown command\n");
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--as-nobody") {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            printf("setuid failed\n");
            return 1;
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    serve();
    close_all();
    return 0;
}
