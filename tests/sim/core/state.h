// Internal state of the USB camera simulator, shared by its files. Everything here is guarded by
// State::m unless said otherwise; models are called without it.
#pragma once

#include <libusb.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/core/tqsim.h"

namespace tqsim::detail {

struct SimDevice;

// One attachment of a device: what the host sees between a plug and the next unplug.
struct Attachment {
    std::shared_ptr<SimDevice> device;
    DeviceDesc desc;
    uint8_t bus = 1;
    uint8_t address = 0;
    uint64_t plug_seq = 0;
    uint64_t visible_at_us = 0; // re-enumeration: hidden until then
    bool attached = true;
    uint8_t alt = 0;
    libusb_device_handle* claimant = nullptr; // of interface 0
    std::set<uint8_t> halted;
    int open_handles = 0;
};

struct Fault {
    enum Kind { Fail, Short, Delay } kind;
    int skip;
    int count;
    int param; // status, bytes or milliseconds
};

struct EndpointState {
    std::vector<Fault> faults;
    std::deque<std::vector<uint8_t>> injected_in; // sent ahead of the model's next reply
    bool duplicate_next = false;
    uint64_t sending_until_us = 0; // a paced endpoint sends its last answer until then
};

struct SimDevice {
    int id = 0;
    DeviceDesc desc;
    std::shared_ptr<Model> model;
    std::recursive_mutex model_mutex; // serialises the calls into the model
    std::shared_ptr<Attachment> current;
    std::map<uint8_t, EndpointState> endpoints;
};

// What the faults of an endpoint do to one transfer, decided when it starts.
struct Plan {
    int fail_status = -1;
    int short_to = -1;
    uint32_t delay_ms = 0;
};

struct CallFault {
    Call call;
    int error;
    int skip;
    int count;
};

// Private part in front of every libusb_transfer the simulator allocates.
struct alignas(16) XferPriv {
    enum class Stage { Idle, InFlight, Serving, Completed };
    Stage stage = Stage::Idle;
    bool cancel_requested = false;
    int forced_status = -1; // a reset while the device served it: ends so whatever the device answers
    libusb_context* ctx = nullptr;
    std::shared_ptr<Attachment> at;
    Plan plan;
    int status = 0;
    int actual = 0;
    uint64_t due_us = 0;
    bool answered = false;      // served; completes with status and actual at due_us (a paced endpoint)
    uint64_t timeout_at_us = 0; // 0: none
    uint64_t tried_generation = ~uint64_t{0};
};

inline XferPriv* priv(libusb_transfer* t) {
    return reinterpret_cast<XferPriv*>(reinterpret_cast<char*>(t) - sizeof(XferPriv));
}

struct State {
    std::mutex m;
    std::condition_variable changed; // kicks, submits, cancels, plugs: engines and waiting callers
    uint64_t generation = 0;

    std::map<int, std::shared_ptr<SimDevice>> devices;
    int next_id = 1;
    uint64_t plug_seq = 0;
    std::map<uint8_t, uint8_t> last_address; // per bus

    std::set<libusb_context*> contexts;
    libusb_context* default_ctx = nullptr;
    int default_refs = 0;
    std::set<libusb_device*> device_objects;
    std::set<libusb_device_handle*> handles; // open ones and recently closed ones
    std::deque<libusb_device_handle*> closed_handles;
    std::set<libusb_transfer*> transfers;

    std::deque<int> injected_events;
    std::vector<CallFault> call_faults;
    bool fast = false;

    bool wire_enabled = true;
    std::deque<WireEntry> wire;
    FILE* wire_file = nullptr;
    std::vector<std::string> violations;
    EventStats stats{};
};

// The one simulator of this process (never destroyed: threads of the product may outlive main).
State& state();

// ---- helpers (callers hold State::m unless said otherwise) ----

uint64_t clock_now();
void clock_sleep(uint32_t ms); // without State::m
bool real_clock();
// Waits on State::changed until pred() holds or the simulator clock reaches deadline_us (0: no
// deadline); answers pred().
template <class Pred> bool wait_until(std::unique_lock<std::mutex>& lock, uint64_t deadline_us, Pred pred);

void violation(const std::string& what);
void log_wire(WireEntry e);
WireEntry wire_entry(Wire kind, const Attachment* at, uint8_t endpoint);
void set_head(WireEntry& e, const uint8_t* data, int length);
int take_call_fault(Call call); // 0 or the error to answer
Plan take_plan(SimDevice& dev, uint8_t endpoint);
void ensure_setup(); // without State::m
void unplug_locked(SimDevice& dev);
void bump(); // generation++ and wake every waiter

libusb_context* resolve(libusb_context* ctx);
// The handle when it is one the simulator made and is still open; records a violation otherwise.
libusb_device_handle* checked_handle(libusb_device_handle* h, const char* call);
bool endpoint_exists(const Attachment& at, uint8_t endpoint);
int transfer_error(int status); // libusb_transfer_status -> libusb_error of the synchronous calls

// Descriptor bytes as the device sends them.
std::vector<uint8_t> device_descriptor_bytes(const DeviceDesc& d);
std::vector<uint8_t> config_descriptor_bytes(const DeviceDesc& d);
std::vector<uint8_t> string_descriptor_bytes(const DeviceDesc& d, uint8_t index);

void stop_engine(libusb_context* ctx, std::unique_lock<std::mutex>& lock);
void complete_locked(libusb_transfer* t, int status, int actual);
// Ends every transfer in flight on the attachment with `status` (those the device is serving end so when
// it answers).
void end_transfers_locked(const Attachment* at, int status);

template <class Pred> bool wait_until(std::unique_lock<std::mutex>& lock, uint64_t deadline_us, Pred pred) {
    State& g = state();
    if (deadline_us == 0) {
        g.changed.wait(lock, pred);
        return true;
    }
    if (real_clock()) {
        const auto until = std::chrono::steady_clock::time_point(std::chrono::microseconds(deadline_us));
        return g.changed.wait_until(lock, until, pred);
    }
    while (!pred()) {
        if (clock_now() >= deadline_us) return false;
        lock.unlock();
        clock_sleep(1);
        lock.lock();
    }
    return true;
}

} // namespace tqsim::detail

// The opaque libusb types, as this simulator keeps them.
struct libusb_context {
    std::vector<libusb_device*> devices;
    std::list<libusb_transfer*> in_flight;  // submitted and not yet complete, in submit order
    std::deque<libusb_transfer*> completed; // complete, callback not yet run
    std::condition_variable events;         // wakes libusb_handle_events
    int handling = 0;                       // threads inside libusb_handle_events
    bool interrupted = false;
    int handles = 0;
    std::thread engine;
    bool engine_stop = false;
};

struct libusb_device {
    int refs = 1;
    libusb_context* ctx = nullptr; // null once the context has ended
    std::shared_ptr<tqsim::detail::Attachment> at;
};

struct libusb_device_handle {
    libusb_device* dev = nullptr;
    libusb_context* ctx = nullptr;
    bool closed = false;
};
