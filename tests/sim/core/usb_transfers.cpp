// libusb transfers: synchronous control and bulk in the caller's thread, asynchronous transfers
// completed on the simulator's engine thread and delivered inside libusb_handle_events.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sim/core/state.h"

using namespace tqsim;
using namespace tqsim::detail;

namespace tqsim::detail {

namespace {

constexpr uint64_t kClockStepUs = 1000; // the clock hook sleeps whole milliseconds

// Lies outside libusb_transfer_status, whose values start at 0. It stays internal: run_sync and
// the engine turn it into waiting, a timeout or a cancellation.
constexpr int kPending = -1;

// What one attempt to serve a transfer gave. status holds transfer status values, not libusb error
// codes; run_sync converts them at its end.
struct Result {
    int status = LIBUSB_TRANSFER_COMPLETED; // or kPending
    int actual = 0;
    uint64_t pace = 0; // bulk IN: bytes per second at which the endpoint sends the answer (0: at once)
};

// One transfer as it goes over the wire.
struct Request {
    uint8_t type;     // LIBUSB_TRANSFER_TYPE_*
    uint8_t endpoint; // 0 for control
    Setup setup{};
    // Borrowed from the caller or the transfer. It must stay valid while serve runs, since serve
    // works on it without State::m.
    uint8_t* data; // control: the data stage; bulk: the buffer
    int length;    // control: wLength; bulk: bytes asked or sent
    int short_to;  // a short-transfer fault, or -1
};

// Tests the two type bits of bmRequestType: 0x80 has them clear and is a standard request, while
// 0xC0 leaves 0x40 and goes to the model.
bool standard(const Setup& s) {
    return (s.request_type & 0x60) == LIBUSB_REQUEST_TYPE_STANDARD;
}

// What arrives of an IN reply of `length` bytes: at most the bytes asked (more is an overflow), fewer under a
// short-transfer fault.
Result in_result(size_t length, const Request& rq) {
    Result r;
    size_t n = length;
    // A reply of 600 bytes to a request for 512 ends as OVERFLOW with 512 bytes.
    if (n > static_cast<size_t>(rq.length)) {
        r.status = LIBUSB_TRANSFER_OVERFLOW;
        n = static_cast<size_t>(rq.length);
    }
    // The fault shortens the count but keeps the status: with short_to 100, a reply of 300
    // completes with 100 bytes, and one that overflowed still reports OVERFLOW.
    if (rq.short_to >= 0 && n > static_cast<size_t>(rq.short_to)) n = static_cast<size_t>(rq.short_to);
    r.actual = static_cast<int>(n);
    return r;
}

Result reply_in(const std::vector<uint8_t>& in, const Request& rq) {
    const Result r = in_result(in.size(), rq);
    // Copies only what in_result let through, so the rest of the caller's buffer is unchanged. An
    // empty reply skips the copy, as its vector may have a null data pointer.
    if (r.actual > 0) memcpy(rq.data, in.data(), static_cast<size_t>(r.actual));
    return r;
}

// Maps a model's answer that moved no data. Callers handle Ok themselves, because only they know
// the byte count.
Result from_answer(Answer a) {
    switch (a) {
    case Answer::Stall:
        return {LIBUSB_TRANSFER_STALL, 0};
    case Answer::Pending:
        return {kPending, 0};
    case Answer::Error:
        return {LIBUSB_TRANSFER_ERROR, 0};
    case Answer::Ok:
        break;
    }
    return {LIBUSB_TRANSFER_COMPLETED, 0};
}

// Standard requests the simulator answers for the device (with State::m held).
Result standard_request(Attachment& at, const Request& rq, bool& alt_changed, bool& halt_cleared) {
    const Setup& s = rq.setup;
    // The low five bits of bmRequestType name the recipient: device, interface or endpoint.
    const uint8_t recipient = s.request_type & 0x1F;
    std::vector<uint8_t> in;
    switch (s.request) {
    case LIBUSB_REQUEST_GET_STATUS:
        in = {static_cast<uint8_t>(recipient == LIBUSB_RECIPIENT_ENDPOINT && at.halted.count(s.index & 0xFF)), 0};
        break;
    case LIBUSB_REQUEST_CLEAR_FEATURE:
    case LIBUSB_REQUEST_SET_FEATURE:
        // The one feature supported is the endpoint halt, feature 0, on an endpoint that exists;
        // everything else stalls.
        if (recipient != LIBUSB_RECIPIENT_ENDPOINT || s.value != 0 || !endpoint_exists(at, s.index & 0xFF))
            return {LIBUSB_TRANSFER_STALL, 0};
        if (s.request == LIBUSB_REQUEST_SET_FEATURE) {
            at.halted.insert(s.index & 0xFF);
        } else {
            at.halted.erase(s.index & 0xFF);
            // The flags tell serve what to pass on to the model, which must wait until State::m is
            // released.
            halt_cleared = true;
        }
        return {};
    case LIBUSB_REQUEST_GET_DESCRIPTOR:
        switch (s.value >> 8) {
        case LIBUSB_DT_DEVICE:
            in = device_descriptor_bytes(at.desc);
            break;
        case LIBUSB_DT_CONFIG:
            // There is one configuration, so any other descriptor index stalls.
            if ((s.value & 0xFF) != 0) return {LIBUSB_TRANSFER_STALL, 0};
            in = config_descriptor_bytes(at.desc);
            break;
        case LIBUSB_DT_STRING:
            in = string_descriptor_bytes(at.desc, s.value & 0xFF);
            if (in.empty()) return {LIBUSB_TRANSFER_STALL, 0};
            break;
        default:
            return {LIBUSB_TRANSFER_STALL, 0};
        }
        // An 18-byte device descriptor asked for with length 8 thus completes with 8 bytes.
        // Without the cut, reply_in would call it an overflow.
        if (static_cast<int>(in.size()) > rq.length) in.resize(rq.length); // descriptors are cut, not overflowed
        break;
    case LIBUSB_REQUEST_GET_CONFIGURATION:
        in = {1};
        break;
    case LIBUSB_REQUEST_SET_CONFIGURATION:
        return s.value == 1 ? Result{} : Result{LIBUSB_TRANSFER_STALL, 0};
    case LIBUSB_REQUEST_GET_INTERFACE:
        if (s.index != 0) return {LIBUSB_TRANSFER_STALL, 0};
        in = {at.alt};
        break;
    case LIBUSB_REQUEST_SET_INTERFACE: {
        bool known = false;
        // The number is compared with the full 16-bit value, so 257 is not mistaken for setting 1
        // before the narrowing below.
        for (const AltSetting& a : at.desc.alt_settings)
            known |= s.index == 0 && a.number == s.value;
        if (!known) return {LIBUSB_TRANSFER_STALL, 0};
        at.alt = static_cast<uint8_t>(s.value);
        at.halted.clear();
        alt_changed = true;
        return {};
    }
    default:
        return {LIBUSB_TRANSFER_STALL, 0};
    }
    // A request without the IN direction bit gets no data back, even if a reply was prepared
    // above.
    return s.in() ? reply_in(in, rq) : Result{};
}

// Carries one transfer to the device and back; called without State::m.
Result serve(const std::shared_ptr<Attachment>& at, const Request& rq) {
    State& g = state();
    SimDevice& dev = *at->device;
    if (rq.type == LIBUSB_TRANSFER_TYPE_CONTROL) {
        // Standard requests never reach the model's control function; it is only told of their
        // effects on alternate settings and halts.
        if (standard(rq.setup)) {
            bool alt_changed = false, halt_cleared = false;
            Result r;
            {
                std::lock_guard lock(g.m);
                r = standard_request(*at, rq, alt_changed, halt_cleared);
                // A cleared halt can let a waiting transfer proceed, so the waiters are made to
                // look again.
                if (halt_cleared) bump();
            }
            std::lock_guard model_lock(dev.model_mutex);
            if (alt_changed) dev.model->alt_setting_changed(at->alt);
            if (halt_cleared) dev.model->halt_cleared(rq.setup.index & 0xFF);
            return r;
        }
        std::vector<uint8_t> out, in;
        // Under a short-transfer fault the model sees only the first part, and the count reported
        // is the same: of 64 bytes with short_to 10, it gets 10.
        if (!rq.setup.in() && rq.length > 0) {
            int n = rq.short_to >= 0 && rq.short_to < rq.length ? rq.short_to : rq.length;
            out.assign(rq.data, rq.data + n);
        }
        Answer a;
        {
            std::lock_guard model_lock(dev.model_mutex);
            // The model runs under its own mutex without State::m, so a slow model does not hold
            // up other calls.
            a = dev.model->control(rq.setup, out, in);
        }
        if (a != Answer::Ok) return from_answer(a);
        if (rq.setup.in()) return reply_in(in, rq);
        return {LIBUSB_TRANSFER_COMPLETED, static_cast<int>(out.size())};
    }
    if (rq.endpoint & LIBUSB_ENDPOINT_IN) {
        {
            std::lock_guard lock(g.m);
            auto& ep = dev.endpoints[rq.endpoint];
            // Injected replies go out before the model is asked, one per transfer and oldest
            // first. They carry no pace and so complete at once.
            if (!ep.injected_in.empty()) {
                const std::vector<uint8_t> in = std::move(ep.injected_in.front());
                ep.injected_in.pop_front();
                return reply_in(in, rq);
            }
        }
        // The model writes its reply straight into the transfer's buffer, but under a short-transfer fault into a
        // staging buffer first, so that the bytes past the transfer's end stay as they were. Reused from transfer
        // to transfer: a stream's transfers of a megabyte each take no fresh memory.
        thread_local std::vector<uint8_t> staged;
        const size_t max = static_cast<size_t>(rq.length);
        uint8_t* into = rq.data;
        if (rq.short_to >= 0) {
            staged.resize(max);
            into = staged.data();
        }
        Answer a;
        size_t length = 0;
        uint64_t pace = 0;
        {
            std::lock_guard model_lock(dev.model_mutex);
            // length may come back greater than max; in_result turns that into an overflow.
            a = dev.model->bulk_in_to(rq.endpoint, into, max, &length);
            // Read under the same lock as the answer, so that no other call to the model comes
            // between the two.
            if (a == Answer::Ok) pace = dev.model->in_pace(rq.endpoint);
        }
        if (a == Answer::Stall) {
            std::lock_guard lock(g.m);
            // The halt outlasts this transfer: later ones on the endpoint fail without reaching
            // the model until the halt is cleared or the interface or device is reset.
            at->halted.insert(rq.endpoint);
        }
        if (a != Answer::Ok) return from_answer(a);
        Result r = in_result(length, rq);
        // Only the staged case needs a copy; otherwise the bytes are already in the transfer's
        // buffer.
        if (into != rq.data && r.actual > 0) memcpy(rq.data, into, static_cast<size_t>(r.actual));
        {
            std::lock_guard lock(g.m);
            auto& ep = dev.endpoints[rq.endpoint];
            // Queues the whole reply, not the part left by a short-transfer fault, at the front,
            // so the next IN transfer on this endpoint receives it again. The flag works once.
            if (ep.duplicate_next) {
                ep.duplicate_next = false;
                ep.injected_in.push_front(std::vector<uint8_t>(into, into + std::min(length, max)));
            }
        }
        r.pace = pace;
        return r;
    }
    // An OUT transfer cut by a fault still completes, with the smaller count as the only sign.
    const int n = rq.short_to >= 0 && rq.short_to < rq.length ? rq.short_to : rq.length;
    Answer a;
    {
        std::lock_guard model_lock(dev.model_mutex);
        a = dev.model->bulk_out(rq.endpoint, rq.data, static_cast<size_t>(n));
    }
    if (a == Answer::Stall) {
        std::lock_guard lock(g.m);
        at->halted.insert(rq.endpoint);
    }
    if (a != Answer::Ok) return from_answer(a);
    return {LIBUSB_TRANSFER_COMPLETED, n};
}

// When a served transfer's answer has left a paced endpoint (State::m held): its bytes follow what the
// endpoint is still sending. 0 for an endpoint that is not paced.
uint64_t paced_due(SimDevice& dev, uint8_t endpoint, const Result& r, uint64_t now) {
    // Answers that failed, or that are still pending, take no sending time and leave the
    // endpoint's schedule alone.
    if (r.pace == 0 || r.status != LIBUSB_TRANSFER_COMPLETED) return 0;
    EndpointState& ep = dev.endpoints[endpoint];
    // A simulator clock that moves in whole milliseconds makes the host come back up to one step late: an
    // endpoint that finished within that step goes on from where it finished, so the pace holds on average.
    const bool just_finished = ep.sending_until_us <= now && now - ep.sending_until_us < kClockStepUs;
    // If the endpoint was busy until 16384 and now is 16900, the gap is under one step and the
    // next answer starts at 16384. If now is 20000, it starts at 20000.
    const uint64_t start = ep.sending_until_us > now || just_finished ? ep.sending_until_us : now;
    // At 1000000 bytes per second, 16384 bytes take 16384 microseconds, so two such answers from
    // time 0 are due at 16384 and 32768. The product is formed in 64 bits, as it would not fit in
    // 32.
    ep.sending_until_us = start + uint64_t(r.actual) * 1000000u / r.pace;
    return ep.sending_until_us;
}

// Checks that can fail a transfer before it reaches the device (State::m held); 0 or an error.
int check_bulk(libusb_device_handle* h, uint8_t endpoint, const char* call) {
    Attachment& at = *h->dev->at;
    if (!at.attached) return LIBUSB_ERROR_NO_DEVICE;
    if (!endpoint_exists(at, endpoint)) return LIBUSB_ERROR_IO;
    // An unclaimed interface is reported, but the transfer still goes ahead.
    if (at.claimant != h) violation(std::string("bulk transfer on an unclaimed interface (") + call + ")");
    return 0;
}

// A synchronous transfer in the caller's thread; answers the libusb error code and the bytes moved.
int run_sync(std::unique_lock<std::mutex>& lock, libusb_device_handle* h, Request rq, unsigned timeout_ms, int* moved,
             WireEntry& e) {
    State& g = state();
    // Copies of the shared pointers, because the lock is released below and the handle may be
    // closed meanwhile.
    std::shared_ptr<Attachment> at = h->dev->at;
    std::shared_ptr<SimDevice> dev = at->device;
    // Taken once, before the loop, so a transfer that is tried several times uses up one plan.
    const Plan plan = take_plan(*dev, rq.endpoint);
    rq.short_to = plan.short_to;
    if (plan.delay_ms) {
        lock.unlock();
        clock_sleep(plan.delay_ms);
        lock.lock();
    }
    // Computed after the injected delay, which therefore does not count against the timeout. Zero
    // stands for no deadline; a timeout of 500 ends 500000 microseconds from now.
    const uint64_t deadline = timeout_ms ? clock_now() + uint64_t{timeout_ms} * 1000u : 0;
    Result r;
    for (;;) {
        // Asked again in every round, as the device may have been unplugged while the lock was
        // released.
        if (!at->attached) {
            r = {LIBUSB_TRANSFER_NO_DEVICE, 0};
            break;
        }
        // An injected failure ends the transfer without the device seeing it.
        if (plan.fail_status >= 0) {
            r = {plan.fail_status, 0};
            break;
        }
        // Endpoint 0 is left out: a control transfer is not held back by a halt.
        if (rq.endpoint && at->halted.count(rq.endpoint)) {
            r = {LIBUSB_TRANSFER_STALL, 0};
            break;
        }
        // Read before the lock is released. A change during serve then makes the wait below return
        // at once instead of being missed.
        const uint64_t seen = g.generation;
        lock.unlock();
        r = serve(at, rq);
        lock.lock();
        if (r.status != kPending) {
            const uint64_t due = paced_due(*dev, rq.endpoint, r, clock_now());
            while (due > clock_now() && at->attached) {
                lock.unlock();
                clock_sleep(static_cast<uint32_t>((due - clock_now() + 999) / 1000));
                lock.lock();
            }
            break;
        }
        // In fast mode nobody waits for the device: a pending answer is a timeout straight away,
        // even when the caller set no limit.
        if (g.fast) {
            r = {LIBUSB_TRANSFER_TIMED_OUT, 0};
            break;
        }
        // Wakes for a new generation or an unplug and then tries the device again; false means
        // that the deadline passed first.
        if (!wait_until(lock, deadline, [&] { return g.generation != seen || !at->attached; })) {
            r = {LIBUSB_TRANSFER_TIMED_OUT, 0};
            break;
        }
    }
    // An unplug while the lock was released overrides an answer already received, and its bytes
    // are not counted.
    if (!at->attached) r = {LIBUSB_TRANSFER_NO_DEVICE, 0};
    *moved = r.actual;
    e.actual = r.actual;
    e.status = transfer_error(r.status);
    return e.status;
}

} // namespace

// Moves a transfer from in_flight to its context's completed queue, under State::m. The outcome is
// parked in XferPriv: the application's fields are filled in and the callback is run by
// handle_events, not here.
void complete_locked(libusb_transfer* t, int status, int actual) {
    XferPriv* p = priv(t);
    libusb_context* c = p->ctx;
    // Invalidates iterators to this entry, so a loop over in_flight must step past t first or walk
    // a copy.
    c->in_flight.remove(t);
    p->stage = XferPriv::Stage::Completed;
    p->status = status;
    p->actual = actual;
    c->completed.push_back(t);
    WireEntry e = wire_entry(Wire::Complete, p->at.get(), t->endpoint);
    // For control transfers the buffer starts with the 8-byte setup packet, so a transfer length
    // of 72 is logged as 64 data bytes.
    e.length = t->type == LIBUSB_TRANSFER_TYPE_CONTROL ? t->length - LIBUSB_CONTROL_SETUP_SIZE : t->length;
    e.actual = actual;
    // This is a transfer status, whereas the synchronous calls log a libusb error code.
    e.status = status;
    if (t->endpoint & LIBUSB_ENDPOINT_IN)
        set_head(e, t->buffer + (t->type == LIBUSB_TRANSFER_TYPE_CONTROL ? LIBUSB_CONTROL_SETUP_SIZE : 0), actual);
    log_wire(e);
    c->events.notify_all();
}

namespace {

// Describes a submitted transfer in the form serve takes, the same as for synchronous calls. The
// result points into the transfer's buffer and owns nothing.
Request request_of(libusb_transfer* t) {
    Request rq{};
    rq.type = t->type;
    rq.endpoint = t->endpoint;
    rq.short_to = priv(t)->plan.short_to;
    if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
        // The application fills the setup packet in USB byte order; the 16-bit fields are
        // converted to host order for the model.
        const auto* s = reinterpret_cast<const libusb_control_setup*>(t->buffer);
        rq.setup = {s->bmRequestType, s->bRequest, libusb_le16_to_cpu(s->wValue), libusb_le16_to_cpu(s->wIndex),
                    libusb_le16_to_cpu(s->wLength)};
        rq.endpoint = 0;
        rq.data = t->buffer + LIBUSB_CONTROL_SETUP_SIZE;
        rq.length = rq.setup.length;
    } else {
        rq.data = t->buffer;
        rq.length = t->length;
    }
    return rq;
}

// CPU time the engines have spent so far, each adding its own as it goes.
std::atomic<uint64_t> g_engine_cpu_ns{0};

// Counts the calling thread alone, so two readings can be compared only when taken on the same
// thread.
uint64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// The engine of one context: carries its submitted transfers to the devices, one at a time per
// endpoint in submit order, and queues their completions for libusb_handle_events.
void engine(libusb_context* c) {
    State& g = state();
    std::unique_lock lock(g.m);
    uint64_t counted = thread_cpu_ns();
    // Adds what was spent since the last reading and moves the mark, so no stretch is counted
    // twice. It runs in every round and before each wait, which keeps the total close to current.
    const auto count_cpu = [&counted] {
        const uint64_t now = thread_cpu_ns();
        g_engine_cpu_ns += now - counted;
        counted = now;
    };
    while (!c->engine_stop) {
        count_cpu();
        const uint64_t now = clock_now();
        uint64_t deadline = 0;
        // Keeps the earliest time at which something is due. Zero means no time and is ignored:
        // noting 5000, 0 and 3000 leaves 3000.
        auto note = [&](uint64_t t) {
            if (t && (!deadline || t < deadline)) deadline = t;
        };
        bool worked = false;
        // Endpoints whose first unfinished transfer must wait during this scan. Later transfers on
        // them are skipped, which keeps the submit order. The attachment is part of the key, so
        // equal endpoint addresses on two devices do not hold each other up.
        std::set<std::pair<Attachment*, uint8_t>> blocked;
        for (auto it = c->in_flight.begin(); it != c->in_flight.end() && !c->engine_stop;) {
            libusb_transfer* t = *it;
            XferPriv* p = priv(t);
            const std::pair<Attachment*, uint8_t> key{p->at.get(), t->endpoint};
            ++it; // completing t removes it from the list
            if (blocked.count(key)) continue;
            if (!p->at->attached) {
                complete_locked(t, LIBUSB_TRANSFER_NO_DEVICE, 0);
                worked = true;
                continue;
            }
            // Covers both an injected delay before the first try and the sending time of an answer
            // already received.
            if (p->due_us > now) {
                blocked.insert(key);
                note(p->due_us);
                continue;
            }
            // The device has answered earlier and the sending time is now over; the stored result
            // is delivered without asking it again.
            if (p->answered) {
                complete_locked(t, p->status, p->actual);
                worked = true;
                continue;
            }
            if (p->plan.fail_status >= 0) {
                complete_locked(t, p->plan.fail_status, 0);
                worked = true;
                continue;
            }
            if (t->endpoint && p->at->halted.count(t->endpoint) && t->type != LIBUSB_TRANSFER_TYPE_CONTROL) {
                complete_locked(t, LIBUSB_TRANSFER_STALL, 0);
                worked = true;
                continue;
            }
            // The device already said pending and nothing has changed since. The timeout is looked
            // at only after a try, so a transfer is offered to the device at least once, even with
            // a timeout that has already run out.
            if (p->tried_generation == g.generation) {
                if (p->timeout_at_us && now >= p->timeout_at_us) {
                    complete_locked(t, LIBUSB_TRANSFER_TIMED_OUT, 0);
                    worked = true;
                    continue;
                }
                note(p->timeout_at_us);
                blocked.insert(key);
                continue;
            }
            // Warns other threads that serve is using the buffer without the lock: cancel, close
            // and end_transfers_locked do not complete a transfer in this stage.
            p->stage = XferPriv::Stage::Serving;
            // Recorded before the lock is released, so a change during serve leads to another try.
            p->tried_generation = g.generation;
            const Request rq = request_of(t);
            std::shared_ptr<Attachment> at = p->at;
            lock.unlock();
            const Result r = serve(at, rq);
            lock.lock();
            p->stage = XferPriv::Stage::InFlight;
            worked = true;
            const uint64_t due = paced_due(*at->device, t->endpoint, r, clock_now());
            // The order decides which outcome wins: unplug, forced end, the device's answer,
            // cancellation, timeout. A cancelled transfer whose data arrived is therefore
            // completed with that data.
            if (!at->attached) {
                complete_locked(t, LIBUSB_TRANSFER_NO_DEVICE, 0);
            } else if (p->forced_status >= 0) {
                complete_locked(t, p->forced_status, 0);
            } else if (due > clock_now()) {
                // Sent at the endpoint's pace: completes when its last byte has left.
                p->answered = true;
                p->status = r.status;
                p->actual = r.actual;
                p->due_us = due;
            } else if (r.status != kPending) {
                complete_locked(t, r.status, r.actual);
            } else if (p->cancel_requested) {
                complete_locked(t, LIBUSB_TRANSFER_CANCELLED, 0);
            } else if (p->timeout_at_us && clock_now() >= p->timeout_at_us) {
                complete_locked(t, LIBUSB_TRANSFER_TIMED_OUT, 0);
            } else {
                blocked.insert(key);
            }
            it = c->in_flight.begin(); // the list may have changed while the device was served
            // Rebuilt by the new scan from the front, where a transfer just found pending is held
            // by its tried_generation.
            blocked.clear();
        }
        // A completion may have made room for the next transfer on its endpoint, so the list is
        // scanned once more before sleeping.
        if (worked || c->engine_stop) continue;
        const uint64_t seen = g.generation;
        count_cpu();
        // Sleeps until something changes, the engine is stopped or the earliest noted time
        // arrives.
        wait_until(lock, deadline, [&] { return g.generation != seen || c->engine_stop; });
    }
    count_cpu();
}

} // namespace

// Ends every transfer on one attachment, whichever context it belongs to, under State::m. Those
// being served are only marked, since their buffers are in use; the engine completes them with the
// forced status once serve returns.
void end_transfers_locked(const Attachment* at, int status) {
    State& g = state();
    for (libusb_context* c : g.contexts) {
        const std::list<libusb_transfer*> flying = c->in_flight; // completing one changes the list
        for (libusb_transfer* t : flying) {
            XferPriv* p = priv(t);
            if (p->at.get() != at) continue;
            if (p->stage == XferPriv::Stage::Serving)
                p->forced_status = status;
            else if (p->stage == XferPriv::Stage::InFlight)
                complete_locked(t, status, 0);
        }
    }
    bump();
}

// Stops and joins a context's engine. The lock is held on entry and on return but released in
// between, so the caller must not rely on state read earlier. A context that never submitted a
// transfer has no engine, and nothing happens.
void stop_engine(libusb_context* c, std::unique_lock<std::mutex>& lock) {
    if (!c->engine.joinable()) return;
    c->engine_stop = true;
    bump();
    // Moved out first, so the context no longer shows a joinable engine while the lock is
    // released.
    std::thread t = std::move(c->engine);
    // The engine needs State::m to see the stop flag and leave; joining with the lock held would
    // never end.
    lock.unlock();
    t.join();
    lock.lock();
}

} // namespace tqsim::detail

// Sums the engines of all contexts. The counter is atomic, so no lock is needed to read it.
uint64_t tqsim::engine_cpu_ns() {
    return detail::g_engine_cpu_ns.load();
}

namespace {

// Common body of the event calls: waits for completions, takes them all and runs their callbacks
// in the calling thread. An empty batch after the timeout is a success, not an error.
int handle_events(libusb_context* ctx, std::chrono::microseconds timeout, int* completed) {
    State& g = state();
    std::unique_lock lock(g.m);
    libusb_context* c = resolve(ctx);
    if (!c) return LIBUSB_ERROR_INVALID_PARAM;
    ++g.stats.calls;
    // Counts the threads inside, which libusb_exit looks at before it frees the context.
    ++c->handling;
    // The wait runs on real time, not on the simulator's clock.
    const auto until = std::chrono::steady_clock::now() + timeout;
    int rc = 0;
    for (;;) {
        // An injected code is used up by the first call that finds it. If it is not zero, the
        // completed transfers stay queued for the next call.
        if (!g.injected_events.empty()) {
            rc = g.injected_events.front();
            g.injected_events.pop_front();
            break;
        }
        if (!c->completed.empty() || c->interrupted || (completed && *completed)) break;
        if (c->events.wait_until(lock, until) == std::cv_status::timeout) break;
    }
    std::deque<libusb_transfer*> batch;
    if (rc == 0) {
        // Taken under the lock in one step, so with several threads handling events each
        // completion goes to exactly one of them.
        batch.swap(c->completed);
        // The flag is consumed here. Completions taken at the same time are still delivered before
        // INTERRUPTED is returned.
        if (c->interrupted) {
            c->interrupted = false;
            rc = LIBUSB_ERROR_INTERRUPTED;
        }
    }
    for (libusb_transfer* t : batch) {
        XferPriv* p = priv(t);
        // Set before the callback runs, so that the callback may submit or free the transfer.
        p->stage = XferPriv::Stage::Idle;
        p->at.reset();
        t->status = static_cast<libusb_transfer_status>(p->status);
        t->actual_length = p->actual;
    }
    g.stats.callbacks += batch.size();
    // Callbacks call back into functions that lock State::m, which would deadlock if it were still
    // held.
    lock.unlock();
    for (libusb_transfer* t : batch) {
        const uint8_t flags = t->flags; // the callback may free or resubmit the transfer
        if (t->callback) t->callback(t);
        if (flags & LIBUSB_TRANSFER_FREE_TRANSFER) libusb_free_transfer(t);
    }
    lock.lock();
    --c->handling;
    ++g.stats.returns;
    return rc;
}

// A null timeval means the same 60 seconds that libusb_handle_events uses; 2 s and 500000 us give
// 2.5 seconds.
std::chrono::microseconds from_timeval(const timeval* tv) {
    if (!tv) return std::chrono::seconds(60);
    return std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
}

// Shared by the bulk and interrupt calls, which differ only in the name used in violation
// messages. The log entry is written when the transfer is over, not when it starts.
int sync_bulk(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length, int* transferred,
              unsigned int timeout, const char* call) {
    State& g = state();
    std::unique_lock lock(g.m);
    // Cleared before any check, so the caller reads 0 after an early refusal as well.
    if (transferred) *transferred = 0;
    libusb_device_handle* h = checked_handle(handle, call);
    if (!h) return LIBUSB_ERROR_NO_DEVICE;
    if (length < 0 || (length > 0 && !data)) return LIBUSB_ERROR_INVALID_PARAM;
    WireEntry e = wire_entry(Wire::Bulk, h->dev->at.get(), endpoint);
    e.length = length;
    // OUT data is recorded before the transfer; IN data can be recorded only once it has arrived.
    if (!(endpoint & LIBUSB_ENDPOINT_IN)) set_head(e, data, length);
    int moved = 0;
    // A refused transfer never gets to run_sync and so uses up no injected plan.
    if (int err = check_bulk(h, endpoint, call)) {
        e.status = err;
    } else {
        Request rq{LIBUSB_TRANSFER_TYPE_BULK, endpoint, {}, data, length, -1};
        run_sync(lock, h, rq, timeout, &moved, e);
        if (endpoint & LIBUSB_ENDPOINT_IN) set_head(e, data, moved);
    }
    if (transferred) *transferred = moved;
    log_wire(e);
    return e.status;
}

} // namespace

extern "C" {

int libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t request, uint16_t value,
                            uint16_t index, unsigned char* data, uint16_t length, unsigned int timeout) {
    State& g = state();
    std::unique_lock lock(g.m);
    libusb_device_handle* h = checked_handle(handle, "libusb_control_transfer");
    if (!h) return LIBUSB_ERROR_NO_DEVICE;
    if (length > 0 && !data) return LIBUSB_ERROR_INVALID_PARAM;
    std::shared_ptr<Attachment> at = h->dev->at;
    WireEntry e = wire_entry(Wire::Control, at.get(), 0);
    // The setup packet as it would travel, low byte first: value 0x0102 is stored as 02 01.
    const uint8_t setup[8] = {request_type,
                              request,
                              static_cast<uint8_t>(value),
                              static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(index),
                              static_cast<uint8_t>(index >> 8),
                              static_cast<uint8_t>(length),
                              static_cast<uint8_t>(length >> 8)};
    memcpy(e.setup, setup, sizeof setup);
    e.length = length;
    const bool in = request_type & LIBUSB_ENDPOINT_IN;
    if (!in) set_head(e, data, length);
    int moved = 0;
    if (!at->attached) {
        e.status = LIBUSB_ERROR_NO_DEVICE;
    } else {
        // The -1 is a placeholder for short_to, which run_sync fills from the plan of endpoint 0.
        Request rq{LIBUSB_TRANSFER_TYPE_CONTROL, 0, {request_type, request, value, index, length}, data, length, -1};
        run_sync(lock, h, rq, timeout, &moved, e);
        if (in) set_head(e, data, moved);
    }
    log_wire(e);
    // Returns the bytes of the data stage or a negative error; the bytes moved are not reported
    // along with an error.
    return e.status < 0 ? e.status : moved;
}

int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                         int* transferred, unsigned int timeout) {
    return sync_bulk(handle, endpoint, data, length, transferred, timeout, "libusb_bulk_transfer");
}

int libusb_interrupt_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                              int* transferred, unsigned int timeout) {
    return sync_bulk(handle, endpoint, data, length, transferred, timeout, "libusb_interrupt_transfer");
}

// One block holds XferPriv, the libusb_transfer and the iso descriptors, in that order. The
// application gets a pointer into the middle, so only libusb_free_transfer can release it.
struct libusb_transfer* libusb_alloc_transfer(int iso_packets) {
    if (iso_packets < 0) return nullptr;
    const size_t bytes = sizeof(XferPriv) + sizeof(libusb_transfer) +
                         static_cast<size_t>(iso_packets) * sizeof(libusb_iso_packet_descriptor);
    void* mem = ::operator new(bytes, std::align_val_t(alignof(XferPriv)), std::nothrow);
    if (!mem) return nullptr;
    // Zeroed before XferPriv is constructed; the other way round would wipe its initial values.
    memset(mem, 0, bytes);
    new (mem) XferPriv;
    auto* t = reinterpret_cast<libusb_transfer*>(static_cast<char*>(mem) + sizeof(XferPriv));
    t->num_iso_packets = iso_packets;
    State& g = state();
    std::lock_guard lock(g.m);
    // The registration lets the free, submit and cancel calls test a pointer before following it.
    g.transfers.insert(t);
    return t;
}

void libusb_free_transfer(struct libusb_transfer* t) {
    if (!t) return;
    State& g = state();
    {
        std::lock_guard lock(g.m);
        if (!g.transfers.count(t)) {
            violation("libusb_free_transfer of a transfer that is not allocated (freed twice?)");
            return;
        }
        // A completed transfer whose callback has not run yet is not idle either. A refused
        // transfer stays allocated, since the engine or the completed queue still points to it.
        if (priv(t)->stage != XferPriv::Stage::Idle) {
            violation("libusb_free_transfer of an in-flight transfer");
            return;
        }
        g.transfers.erase(t);
    }
    if ((t->flags & LIBUSB_TRANSFER_FREE_BUFFER) && t->buffer) free(t->buffer);
    XferPriv* p = priv(t);
    // XferPriv was made by placement new, so it is destroyed by hand, and the block goes back
    // through the aligned delete that matches its allocation.
    p->~XferPriv();
    ::operator delete(static_cast<void*>(p), std::align_val_t(alignof(XferPriv)));
}

// Checks and logs the transfer, resets its private state and queues it for the context's engine.
// Nothing is sent in the caller's thread, so a problem met on the way to the device shows up in
// the callback.
int libusb_submit_transfer(struct libusb_transfer* t) {
    State& g = state();
    std::unique_lock lock(g.m);
    if (!t || !g.transfers.count(t)) {
        violation("libusb_submit_transfer of a transfer the simulator did not allocate");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    XferPriv* p = priv(t);
    // Also refuses a transfer that has completed but was not yet delivered by handle_events.
    if (p->stage != XferPriv::Stage::Idle) return LIBUSB_ERROR_BUSY;
    libusb_device_handle* h = checked_handle(t->dev_handle, "libusb_submit_transfer");
    if (!h) return LIBUSB_ERROR_NO_DEVICE;
    std::shared_ptr<Attachment> at = h->dev->at;
    WireEntry e = wire_entry(Wire::Submit, at.get(), t->endpoint);
    e.length = t->length;
    e.status = take_call_fault(Call::Submit);
    if (!e.status) {
        switch (t->type) {
        case LIBUSB_TRANSFER_TYPE_CONTROL:
            if (t->length < static_cast<int>(LIBUSB_CONTROL_SETUP_SIZE) || !t->buffer) {
                e.status = LIBUSB_ERROR_INVALID_PARAM;
            } else {
                memcpy(e.setup, t->buffer, LIBUSB_CONTROL_SETUP_SIZE);
                e.length = t->length - LIBUSB_CONTROL_SETUP_SIZE;
                if (!(t->buffer[0] & LIBUSB_ENDPOINT_IN)) set_head(e, t->buffer + LIBUSB_CONTROL_SETUP_SIZE, e.length);
                if (!at->attached) e.status = LIBUSB_ERROR_NO_DEVICE;
            }
            break;
        case LIBUSB_TRANSFER_TYPE_BULK:
        case LIBUSB_TRANSFER_TYPE_INTERRUPT:
            if (t->length < 0 || (t->length > 0 && !t->buffer)) {
                e.status = LIBUSB_ERROR_INVALID_PARAM;
            } else {
                e.status = check_bulk(h, t->endpoint, "libusb_submit_transfer");
                if (!(t->endpoint & LIBUSB_ENDPOINT_IN)) set_head(e, t->buffer, t->length);
            }
            break;
        default:
            e.status = LIBUSB_ERROR_NOT_SUPPORTED;
            break;
        }
    }
    // Written before the transfer is queued, and for refused submissions too.
    log_wire(e);
    if (e.status) return e.status;
    const uint8_t ep = t->type == LIBUSB_TRANSFER_TYPE_CONTROL ? 0 : t->endpoint;
    // Taken only now that the transfer is accepted, so a refused submission leaves the injected
    // plans for the next one.
    p->plan = take_plan(*at->device, ep);
    p->stage = XferPriv::Stage::InFlight;
    p->cancel_requested = false;
    p->forced_status = -1;
    p->answered = false;
    p->ctx = h->ctx;
    // Keeps the attachment alive while the transfer is out, even if the handle is closed.
    p->at = at;
    p->status = 0;
    p->actual = 0;
    // No generation the engine meets is expected to equal this, so the first look always offers
    // the transfer to the device.
    p->tried_generation = ~uint64_t{0};
    const uint64_t now = clock_now();
    p->due_us = p->plan.delay_ms ? now + uint64_t{p->plan.delay_ms} * 1000u : 0;
    // In fast mode the time is up at once, and the transfer ends as soon as the device first says
    // pending. A timeout of 0 sets no limit in either mode.
    p->timeout_at_us = t->timeout ? (g.fast ? now : now + uint64_t{t->timeout} * 1000u) : 0;
    h->ctx->in_flight.push_back(t);
    // The engine starts with the first submission, or again after stop_engine; the stop flag must
    // be cleared before the new thread reads it.
    if (!h->ctx->engine.joinable()) {
        h->ctx->engine_stop = false;
        h->ctx->engine = std::thread(engine, h->ctx);
    }
    bump();
    return 0;
}

int libusb_cancel_transfer(struct libusb_transfer* t) {
    State& g = state();
    std::lock_guard lock(g.m);
    if (!t || !g.transfers.count(t)) {
        violation("libusb_cancel_transfer of a transfer the simulator did not allocate");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    XferPriv* p = priv(t);
    WireEntry e = wire_entry(Wire::Cancel, p->at.get(), t->endpoint);
    // A transfer waiting in the queue ends at once, but its callback still comes through
    // handle_events.
    if (p->stage == XferPriv::Stage::InFlight && !p->cancel_requested) {
        complete_locked(t, LIBUSB_TRANSFER_CANCELLED, 0);
    } else if (p->stage == XferPriv::Stage::Serving && !p->cancel_requested) {
        p->cancel_requested = true; // ends CANCELLED unless the device answers first
    } else {
        // Idle, already completed or already being cancelled: there is nothing left to cancel.
        e.status = LIBUSB_ERROR_NOT_FOUND;
    }
    // A transfer that is not out has no attachment to log against.
    if (p->at) log_wire(e);
    return e.status;
}

void libusb_transfer_set_stream_id(struct libusb_transfer*, uint32_t) {}

uint32_t libusb_transfer_get_stream_id(struct libusb_transfer*) {
    return 0;
}

int libusb_handle_events(libusb_context* ctx) {
    return handle_events(ctx, std::chrono::seconds(60), nullptr);
}

// Also returns early once *completed is non-zero, so a thread does not sleep on after another has
// delivered the transfer it waits for.
int libusb_handle_events_completed(libusb_context* ctx, int* completed) {
    return handle_events(ctx, std::chrono::seconds(60), completed);
}

int libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv) {
    return handle_events(ctx, from_timeval(tv), nullptr);
}

int libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv, int* completed) {
    return handle_events(ctx, from_timeval(tv), completed);
}

// Runs the same code as the timeout variant; there is no separate event lock here.
int libusb_handle_events_locked(libusb_context* ctx, struct timeval* tv) {
    return handle_events(ctx, from_timeval(tv), nullptr);
}

void libusb_interrupt_event_handler(libusb_context* ctx) {
    State& g = state();
    std::lock_guard lock(g.m);
    if (libusb_context* c = resolve(ctx)) {
        // The flag stays set until an event call consumes it, so an interrupt sent before the wait
        // begins is not lost.
        c->interrupted = true;
        c->events.notify_all();
    }
}

int libusb_event_handler_active(libusb_context* ctx) {
    State& g = state();
    std::lock_guard lock(g.m);
    libusb_context* c = resolve(ctx);
    return c && c->handling > 0;
}

// Reports no pending timeout and leaves the timeval alone; the engine watches the transfer
// timeouts itself.
int libusb_get_next_timeout(libusb_context*, struct timeval*) {
    return 0;
}

} // extern "C"
