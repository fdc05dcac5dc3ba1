// Simulator state, clock hook, wire log, violations, named set-ups, reset and introspection.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sim/core/state.h"

namespace tqsim {

namespace detail {

namespace {

// Keeps the simulator's single State and the services around it: clock, wire log, violations, call
// faults and named set-ups. The public functions take State::m and then use the detail helpers,
// which mostly expect it to be held already. The clock hooks are atomics outside State, so time
// can be read with or without the lock. Changes that waiting threads must notice end in bump, and
// reset returns the simulator to an empty start between tests.
uint64_t real_now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void real_sleep_ms(uint32_t ms) {
    // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // A signal cuts nanosleep short and leaves the remaining time in left, so the loop sleeps just
    // the rest.
    while (nanosleep(&left, &left) != 0) {
    }
}

std::atomic<uint64_t (*)()> g_now{real_now_us};
std::atomic<void (*)(uint32_t)> g_sleep{real_sleep_ms};

struct SetupTable {
    std::mutex m;
    std::map<std::string, std::vector<SetupFn>> fns;
};

SetupTable& setup_table() {
    // Built on first use because SetupRegistration objects in other files may be constructed
    // before this file's statics. It is never deleted, so it stays usable during process exit.
    static SetupTable* table = new SetupTable;
    return *table;
}

const char* wire_name(Wire k) {
    switch (k) {
    case Wire::Open:
        return "open";
    case Wire::Close:
        return "close";
    case Wire::Claim:
        return "claim";
    case Wire::Release:
        return "release";
    case Wire::AltSetting:
        return "alt-setting";
    case Wire::Control:
        return "control";
    case Wire::Bulk:
        return "bulk";
    case Wire::Submit:
        return "submit";
    case Wire::Complete:
        return "complete";
    case Wire::Cancel:
        return "cancel";
    case Wire::ClearHalt:
        return "clear-halt";
    case Wire::Reset:
        return "reset";
    }
    return "?";
}

// Bounds the log in memory only: the oldest entry is dropped for a new one, while the file keeps
// growing.
constexpr size_t kWireLogCap = 200000;

} // namespace

State& state() {
    // The initialiser runs once, on first use, so TQSIM_WIRELOG has to be set before the first
    // simulator call; later changes have no effect. Mode "w" empties an existing file.
    static State* s = [] {
        auto* st = new State;
        if (const char* path = getenv("TQSIM_WIRELOG"); path && *path) {
            st->wire_file = fopen(path, "w");
            if (!st->wire_file) fprintf(stderr, "tqsim: cannot write the wire log to %s\n", path);
        }
        return st;
    }();
    return *s;
}

uint64_t clock_now() {
    return g_now.load()();
}

void clock_sleep(uint32_t ms) {
    g_sleep.load()(ms);
}

bool real_clock() {
    // wait_until depends on this: real time allows a timed condition wait, any other clock is
    // polled in 1 ms sleeps.
    return g_now.load() == real_now_us;
}

// Needs State::m held; code without the lock goes through report_violation, as the mutex is not
// recursive.
void violation(const std::string& what) {
    state().violations.push_back(what);
    fprintf(stderr, "tqsim: violation: %s\n", what.c_str());
}

void log_wire(WireEntry e) {
    State& g = state();
    if (!g.wire_enabled) return;
    if (g.wire_file) {
        fprintf(g.wire_file, "%s\n", e.text().c_str());
        // Flushed per line so that the log is complete up to the last entry if the process
        // crashes.
        fflush(g.wire_file);
    }
    if (g.wire.size() >= kWireLogCap) g.wire.pop_front();
    g.wire.push_back(e);
}

WireEntry wire_entry(Wire kind, const Attachment* at, uint8_t endpoint) {
    WireEntry e{};
    e.time_us = clock_now();
    e.kind = kind;
    e.endpoint = endpoint;
    if (at) {
        e.device = at->device ? at->device->id : 0;
        // Bus 1 and address 5 give 0x0105.
        e.usb_id = static_cast<uint16_t>(at->bus << 8 | at->address);
    }
    return e;
}

void set_head(WireEntry& e, const uint8_t* data, int length) {
    e.head_size = 0;
    if (!data || length <= 0) return;
    // Capped at the size of head: a 40-byte transfer keeps its first 16 bytes.
    e.head_size = static_cast<uint8_t>(length < 16 ? length : 16);
    memcpy(e.head, data, e.head_size);
}

// The first listed fault for this call decides alone; later ones for the same call wait until it
// is used up. With skip 1 and count 2, the first call passes, the next two fail and the entry is
// erased.
int take_call_fault(Call call) {
    State& g = state();
    for (auto it = g.call_faults.begin(); it != g.call_faults.end(); ++it) {
        if (it->call != call) continue;
        if (it->skip > 0) {
            --it->skip;
            return 0;
        }
        // Copied first, because the erase below destroys the entry.
        const int error = it->error;
        if (--it->count <= 0) g.call_faults.erase(it);
        return error;
    }
    return 0;
}

void bump() {
    State& g = state();
    // Raised under State::m before the wake-up, so a thread that remembers the generation it last
    // tried can tell that something has changed since.
    ++g.generation;
    g.changed.notify_all();
    // Threads in libusb_handle_events sleep on their context's own condition variable, which
    // notifying changed does not reach.
    for (libusb_context* c : g.contexts)
        c->events.notify_all();
}

int transfer_error(int status) {
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    // Cancelled transfers end up here too, along with plain errors.
    default:
        return LIBUSB_ERROR_IO;
    }
}

void ensure_setup() {
    static std::once_flag once;
    // Runs the set-up functions inside call_once, so none of them may call reset: it would enter
    // ensure_setup again and wait on itself.
    std::call_once(once, [] {
        const char* name = getenv("TQSIM_SETUP");
        if (!name || !*name || strcmp(name, "none") == 0) return;
        if (!install_setup(name)) fprintf(stderr, "tqsim: unknown set-up \"%s\"\n", name);
    });
}

} // namespace detail

using namespace detail;

std::string WireEntry::text() const {
    char line[512];
    // Time is printed as seconds and microseconds, so 1500000 becomes 1.500000; usb_id 0x0105
    // prints as 001:005.
    int n = snprintf(
        line, sizeof line, "%llu.%06llu dev=%d usb=%03u:%03u %s", static_cast<unsigned long long>(time_us / 1000000u),
        static_cast<unsigned long long>(time_us % 1000000u), device, usb_id >> 8, usb_id & 0xFFu, wire_name(kind));
    auto add = [&](const char* fmt, auto... args) {
        // snprintf returns the length it wanted to write, so n can pass the buffer size after a
        // cut. The test then drops further parts and keeps sizeof line - n from wrapping.
        if (n > 0 && static_cast<size_t>(n) < sizeof line) n += snprintf(line + n, sizeof line - n, fmt, args...);
    };
    switch (kind) {
    case Wire::Control:
        add(" setup=%02x %02x %02x %02x %02x %02x %02x %02x", setup[0], setup[1], setup[2], setup[3], setup[4],
            setup[5], setup[6], setup[7]);
        add(" len=%d actual=%d status=%d", length, actual, status);
        break;
    case Wire::Bulk:
    case Wire::Submit:
    case Wire::Complete:
        add(" ep=0x%02x len=%d actual=%d status=%d", endpoint, length, actual, status);
        break;
    case Wire::Cancel:
    case Wire::ClearHalt:
        add(" ep=0x%02x status=%d", endpoint, status);
        break;
    case Wire::AltSetting:
        // length carries the alternate setting number here, and the interface number for Claim and
        // Release.
        add(" alt=%d status=%d", length, status);
        break;
    case Wire::Claim:
    case Wire::Release:
        add(" interface=%d status=%d", length, status);
        break;
    default:
        add(" status=%d", status);
        break;
    }
    if (head_size) {
        add(" data=");
        for (int i = 0; i < head_size; ++i)
            add(i ? " %02x" : "%02x", head[i]);
    }
    return line;
}

std::vector<WireEntry> wire_log() {
    State& g = state();
    std::lock_guard lock(g.m);
    return {g.wire.begin(), g.wire.end()};
}

std::vector<WireEntry> wire_log(Wire kind, int device) {
    State& g = state();
    std::lock_guard lock(g.m);
    std::vector<WireEntry> out;
    for (const WireEntry& e : g.wire)
        if (e.kind == kind && (device < 0 || e.device == device)) out.push_back(e);
    return out;
}

void clear_wire_log() {
    State& g = state();
    std::lock_guard lock(g.m);
    g.wire.clear();
}

void set_wire_log_enabled(bool on) {
    State& g = state();
    std::lock_guard lock(g.m);
    g.wire_enabled = on;
}

void report_violation(const std::string& what) {
    State& g = state();
    std::lock_guard lock(g.m);
    violation(what);
}

std::vector<std::string> violations() {
    State& g = state();
    std::lock_guard lock(g.m);
    return g.violations;
}

void clear_violations() {
    State& g = state();
    std::lock_guard lock(g.m);
    g.violations.clear();
}

void set_clock(const Clock* clock) {
    // The function pointers are copied, so the Clock object itself need not outlive the call. They
    // are stored before bump so that the threads it wakes read the new clock.
    g_now = clock ? clock->now_us : real_now_us;
    g_sleep = clock ? clock->sleep_ms : real_sleep_ms;
    State& g = state();
    std::lock_guard lock(g.m);
    bump();
}

uint64_t now_us() {
    return clock_now();
}

void set_fast_timeouts(bool on) {
    State& g = state();
    std::lock_guard lock(g.m);
    g.fast = on;
    bump();
}

SetupRegistration::SetupRegistration(const char* name, SetupFn fn) {
    SetupTable& t = setup_table();
    std::lock_guard lock(t.m);
    // Indexing creates the name even when fn is null, which makes "default" a known set-up before
    // a model adds to it.
    auto& list = t.fns[name];
    if (fn) list.push_back(fn);
}

bool install_setup(const std::string& name) {
    std::vector<SetupFn> fns;
    {
        SetupTable& t = setup_table();
        std::lock_guard lock(t.m);
        auto it = t.fns.find(name);
        // "none" is accepted without being registered and installs nothing.
        if (it == t.fns.end()) return name == "none";
        // Copied so that the functions run without the table's lock and may themselves install or
        // register a set-up.
        fns = it->second;
    }
    for (SetupFn fn : fns)
        fn();
    return true;
}

// "default" is what `make run` asks for; the camera models add their cameras to it.
static SetupRegistration g_default_setup("default", nullptr);

void reset() {
    // Comes before the lock because set-up functions run without State::m. It also uses up the
    // one-time set-up here, so a later ensure_setup cannot add devices after this clearing.
    ensure_setup();
    State& g = state();
    std::lock_guard lock(g.m);
    for (auto& [id, dev] : g.devices)
        unplug_locked(*dev);
    // Contexts, handles and transfers are not cleared, so what a test leaves open still counts in
    // live_contexts and live_transfers afterwards.
    g.devices.clear();
    g.last_address.clear();
    g.injected_events.clear();
    g.call_faults.clear();
    g.fast = false;
    g.wire.clear();
    g.wire_enabled = true;
    g.violations.clear();
    g.stats = {};
    g_now = real_now_us;
    g_sleep = real_sleep_ms;
    bump();
}

int live_contexts() {
    State& g = state();
    std::lock_guard lock(g.m);
    return static_cast<int>(g.contexts.size());
}

int live_transfers() {
    State& g = state();
    std::lock_guard lock(g.m);
    return static_cast<int>(g.transfers.size());
}

int transfers_in_flight() {
    State& g = state();
    std::lock_guard lock(g.m);
    size_t n = 0;
    // Completed transfers count as well, since their callbacks have not run yet.
    for (libusb_context* c : g.contexts)
        n += c->in_flight.size() + c->completed.size();
    return static_cast<int>(n);
}

int threads_in_handle_events() {
    State& g = state();
    std::lock_guard lock(g.m);
    int n = 0;
    for (libusb_context* c : g.contexts)
        n += c->handling;
    return n;
}

EventStats event_stats() {
    State& g = state();
    std::lock_guard lock(g.m);
    return g.stats;
}

} // namespace tqsim
