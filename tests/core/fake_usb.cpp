// Fake USB transports for enumeration tests.
#include "core/fake_usb.h"

#include <cstring>
#include <map>
#include <mutex>

#include "core/device.h"
#include "transport/device_ftbl.h"
#include "transport/transport.h"
#include "transport/usb20.h"
#include "tqcam/kv.h"

namespace {

// A USB 2.0 context begins like the real one: enumeration binds the kf sensor drivers into its sensor
// table. Its device handle stays null, so the drivers' requests reach nothing.
struct FakeContext {
    // Has to stay the first member, since code that takes the context for a tUSB20CTX finds the
    // sensor table by its offset from the start.
    tUSB20CTX usb20;
    FakeUsbCamera* camera;
    uint8_t kind;
    char path[1024];
    SensorFtbl30 sensors30;
};

// Open contexts keep pointers to these elements, so the lists may be replaced or cleared only
// while no context is open.
std::vector<FakeUsbCamera> g_cams[2]; // [0] USB 2.0, [1] USB 3.0
std::map<uint32_t, HANDLE> g_mutexes;
std::vector<std::string> g_calls;
int g_open_contexts;
std::mutex g_lock;

FakeContext* ctx_of(_DEVICE* h) {
    return static_cast<FakeContext*>(h->transport);
}

// Answers how many ids it wrote, capped at `max`: with three cameras and a max of 2 it writes two
// ids and answers 2, with no sign that one was left out.
template <int K> uint32_t list(uint16_t* ids, uint32_t max) {
    uint32_t n = 0;
    for (auto& c : g_cams[K])
        if (n < max) ids[n++] = c.id;
    return n;
}

int disable_sensor(_DEVICE* h) {
    g_calls.push_back("DisableSensor " + std::to_string(h->interface_kind));
    return 0;
}
int disable_device(_DEVICE* h) {
    g_calls.push_back("DisableDevice " + std::to_string(h->interface_kind));
    return 0;
}

// Takes the first camera with this id and answers no_transport() if there is none. failing_opens
// counts down in the shared list, across calls: with 2, two opens fail and the third yields a
// context. A camera that is already open gets a second, separate context.
template <int K> void* open(uint16_t id) {
    for (auto& c : g_cams[K]) {
        if (c.id != id) continue;
        if (c.failing_opens > 0) {
            --c.failing_opens;
            return no_transport();
        }
        auto* ctx = new FakeContext{};
        ctx->camera = &c;
        ctx->kind = K ? kInterfaceUSB30 : kInterfaceUSB20;
        snprintf(ctx->path, sizeof ctx->path, "fake-usb%d-%04x", K ? 3 : 2, id);
        ctx->sensors30.DisableSensor = disable_sensor;
        ctx->sensors30.DisableDevice = disable_device;
        std::lock_guard hold(g_lock);
        // One mutex per serial, made on the first open and kept after close, so contexts of the
        // same camera share it.
        if (!g_mutexes.count(c.serial)) g_mutexes[c.serial] = CreateMutex(nullptr, 0, nullptr);
        ++g_open_contexts;
        return ctx;
    }
    return no_transport();
}

// A null or no_transport() context answers 1 and leaves the open count alone, so a failed open
// needs no matching close.
int close_device(void* context) {
    if (!context || context == no_transport()) return 1;
    delete static_cast<FakeContext*>(context);
    std::lock_guard hold(g_lock);
    --g_open_contexts;
    return 0;
}

int read_qlet(_DEVICE* h, uint32_t address, uint32_t* value) {
    FakeUsbCamera* c = ctx_of(h)->camera;
    if (address == 0x4858) {
        // The failure leaves *value untouched.
        if (c->fail_serial) return KV_ERR_READ;
        *value = c->serial;
        return 0;
    }
    if (address == 0x4830) {
        // Copies the characters as raw bytes, so the first one lands at the lowest address of the
        // value.
        memcpy(value, c->model.c_str(), 4);
        return 0;
    }
    return KV_ERR_NOT_SUPPORTED;
}

std::vector<uint32_t> g_unplugged;

// The answer runs opposite to the name: 1 means the camera is gone, 0 that it is still there.
int is_device_exist(_DEVICE* h) {
    std::lock_guard hold(g_lock);
    for (uint32_t s : g_unplugged)
        if (s == ctx_of(h)->camera->serial) return 1;
    return 0;
}

void fill_table(_DEVICE* h) {
    h->ftbl.CloseDevice = close_device;
    h->ftbl.ReadQlet = read_qlet;
    h->ftbl.IsDeviceExist = is_device_exist;
}

HANDLE resource_mutex(void* context) {
    std::lock_guard hold(g_lock);
    // The entry exists already, because open() adds it before it hands out a context.
    return g_mutexes[static_cast<FakeContext*>(context)->camera->serial];
}
const char* instance_path(void* context) {
    return static_cast<FakeContext*>(context)->path;
}
// The real transports turn off the sensor (USB 3.0: and the device) through their sensor tables.
void last_close(_DEVICE* h) {
    FakeContext* ctx = ctx_of(h);
    // USB 3.0 logs the sensor before the device. USB 2.0 logs only the sensor, and only if
    // enumeration has bound a driver, so a missing entry shows that the binding did not happen.
    if (ctx->kind == kInterfaceUSB30) {
        if (ctx->sensors30.DisableSensor) ctx->sensors30.DisableSensor(h);
        if (ctx->sensors30.DisableDevice) ctx->sensors30.DisableDevice(h);
    } else if (ctx->usb20.sensors.DisableSensor) {
        disable_sensor(h); // recorded in place of the bound driver's, which would reach no camera
    }
}
// Cuts the text to len - 1 characters plus the terminator; the answer is 1 for a camera with a
// user id and 0 for an empty one.
int user_id(_DEVICE* h, char* out, int len) {
    const std::string& id = ctx_of(h)->camera->user_id;
    snprintf(out, static_cast<size_t>(len), "%s", id.c_str());
    return id.empty() ? 0 : 1;
}

uint32_t hardware_variant(void* context) {
    return static_cast<FakeContext*>(context)->camera->variant;
}

const Transport kFake20{.list_kind = 2,
                        .simulated = false,
                        .first_open_pass = true,
                        .list = list<0>,
                        .open = open<0>,
                        .open_named = nullptr,
                        .fill_table = fill_table,
                        .resource_mutex = resource_mutex,
                        .instance_path = instance_path,
                        .last_close = last_close,
                        .user_id = nullptr,
                        .hardware_variant = hardware_variant};
const Transport kFake30{.list_kind = 5,
                        .simulated = false,
                        .first_open_pass = false,
                        .list = list<1>,
                        .open = open<1>,
                        .open_named = nullptr,
                        .fill_table = fill_table,
                        .resource_mutex = resource_mutex,
                        .instance_path = instance_path,
                        .last_close = last_close,
                        .user_id = user_id,
                        .hardware_variant = nullptr};

} // namespace

// Cameras and log are set before the transports go in, so an enumeration through them sees only
// this fixture's state.
FakeUsb::FakeUsb(std::vector<FakeUsbCamera> usb20, std::vector<FakeUsbCamera> usb30) {
    g_cams[0] = std::move(usb20);
    g_cams[1] = std::move(usb30);
    g_calls.clear();
    set_transport(kInterfaceUSB20, &kFake20);
    set_transport(kInterfaceUSB30, &kFake30);
}

// Takes the transports out first, so no new open can reach the mutexes and cameras released below.
// Contexts must be closed by then.
FakeUsb::~FakeUsb() {
    set_transport(kInterfaceUSB20, nullptr);
    set_transport(kInterfaceUSB30, nullptr);
    for (auto& [serial, m] : g_mutexes)
        CloseHandle(m);
    g_mutexes.clear();
    g_unplugged.clear();
    g_cams[0].clear();
    g_cams[1].clear();
}

std::vector<std::string>& FakeUsb::calls() {
    return g_calls;
}
int FakeUsb::open_contexts() {
    return g_open_contexts;
}

void FakeUsb::set_unplugged(uint32_t serial, bool unplugged) {
    std::lock_guard hold(g_lock);
    // Erasing first keeps at most one entry per serial, so repeated calls are harmless and one
    // `false` undoes several `true`.
    std::erase(g_unplugged, serial);
    if (unplugged) g_unplugged.push_back(serial);
}
