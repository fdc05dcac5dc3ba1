// Simulated devices: plugging, unplugging, re-enumeration, descriptors and fault injection.
#include <algorithm>
#include <cstring>

#include "sim/core/state.h"

namespace tqsim {

namespace detail {

namespace {

// Keeps the simulated USB devices and lets tests plug, unplug, re-enumerate and disturb them. A
// SimDevice lasts from add_device to remove, while each plugging gives it a fresh Attachment with
// its own address, descriptor copy, alternate setting and halted endpoints. Faults and injected
// data hang on the SimDevice, so they outlast an unplug; take_plan uses up the faults. The shared
// state has one mutex, which the functions for tests take themselves. The helpers, including the
// ones ending in _locked, do not take it and must be called with it held.
std::shared_ptr<SimDevice> find_device(int id) {
    State& g = state();
    auto it = g.devices.find(id);
    return it == g.devices.end() ? nullptr : it->second;
}

// Linux gives addresses from 2 up per bus (1 is the root hub), wrapping after 127.
uint8_t next_address(uint8_t bus) {
    State& g = state();
    // Attachments that are not visible yet count too, so a device still waiting to reappear keeps
    // its address reserved.
    std::set<uint8_t> used;
    for (auto& [id, dev] : g.devices)
        if (dev->current && dev->current->attached && dev->current->bus == bus) used.insert(dev->current->address);
    // Starting from the last address given out, not from the lowest free one, means a replugged
    // device normally gets a new address. A bus without history starts at 1, so its first device
    // gets 2.
    uint8_t a = g.last_address.count(bus) ? g.last_address[bus] : 1;
    // 126 steps visit each address from 2 to 127 once.
    for (int tries = 0; tries < 126; ++tries) {
        a = a >= 127 ? 2 : static_cast<uint8_t>(a + 1);
        if (!used.count(a)) break;
    }
    g.last_address[bus] = a;
    return a;
}

// Overwrites dev->current without ending the old attachment, so the caller must have unplugged the
// device or know that it has none. The descriptor is copied, so a later change to dev->desc shows
// only after the next attach.
void attach_locked(const std::shared_ptr<SimDevice>& dev, uint64_t visible_at_us) {
    State& g = state();
    auto at = std::make_shared<Attachment>();
    at->device = dev;
    at->desc = dev->desc;
    at->bus = dev->desc.bus;
    at->address = next_address(at->bus);
    at->plug_seq = ++g.plug_seq;
    at->visible_at_us = visible_at_us;
    dev->current = at;
    bump();
}

// An unknown device id is ignored without an error. The endpoint is not checked against the
// descriptor: its entry is created on first use.
void add_fault(int device, uint8_t endpoint, Fault f) {
    State& g = state();
    std::lock_guard lock(g.m);
    if (auto dev = find_device(device)) dev->endpoints[endpoint].faults.push_back(f);
}

void put_le16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

} // namespace

void unplug_locked(SimDevice& dev) {
    State& g = state();
    // Moved out first, so the device already counts as unplugged while its transfers are ended.
    // The local pointer keeps the attachment alive for the comparisons below.
    std::shared_ptr<Attachment> at = std::move(dev.current);
    if (!at) return;
    at->attached = false;
    for (libusb_context* c : g.contexts) {
        for (auto it = c->devices.begin(); it != c->devices.end();) {
            libusb_device* d = *it;
            if (d->at != at) {
                ++it;
                continue;
            }
            // The context's list owned one reference, which is dropped here. An object that the
            // program still references stays allocated, but without a context.
            it = c->devices.erase(it);
            d->ctx = nullptr;
            if (--d->refs == 0) {
                g.device_objects.erase(d);
                delete d;
            }
        }
        // Gathered first and completed afterwards, so that in_flight is not being walked while
        // complete_locked works on its transfers.
        std::vector<libusb_transfer*> ended;
        for (libusb_transfer* t : c->in_flight)
            if (priv(t)->at == at && priv(t)->stage == XferPriv::Stage::InFlight) ended.push_back(t);
        for (libusb_transfer* t : ended)
            complete_locked(t, LIBUSB_TRANSFER_NO_DEVICE, 0);
    }
    bump();
}

// Works out what the faults do to one transfer and uses them up, so it must run exactly once per
// transfer. Faults that are due together are merged: the first failure status wins, the last short
// length wins and delays add up.
Plan take_plan(SimDevice& dev, uint8_t endpoint) {
    Plan plan;
    auto it = dev.endpoints.find(endpoint);
    if (it == dev.endpoints.end()) return plan;
    auto& faults = it->second.faults;
    for (auto f = faults.begin(); f != faults.end();) {
        // A fault still being skipped only counts down. With skip 2 and count 1 it lets two
        // transfers pass and acts on the third.
        if (f->skip > 0) {
            --f->skip;
            ++f;
            continue;
        }
        switch (f->kind) {
        case Fault::Fail:
            if (plan.fail_status < 0) plan.fail_status = f->param;
            break;
        case Fault::Short:
            plan.short_to = f->param;
            break;
        case Fault::Delay:
            plan.delay_ms += static_cast<uint32_t>(f->param);
            break;
        }
        // The count drops after the fault has acted, so a count of 0 still acts once.
        f = --f->count <= 0 ? faults.erase(f) : f + 1;
    }
    return plan;
}

bool endpoint_exists(const Attachment& at, uint8_t endpoint) {
    for (const AltSetting& a : at.desc.alt_settings) {
        // Only endpoints of the alternate setting now selected count; the same address in another
        // setting does not.
        if (a.number != at.alt) continue;
        for (const Endpoint& e : a.endpoints)
            if (e.address == endpoint) return true;
    }
    return false;
}

std::vector<uint8_t> device_descriptor_bytes(const DeviceDesc& d) {
    std::vector<uint8_t> v{18, LIBUSB_DT_DEVICE};
    put_le16(v, d.bcd_usb);
    v.push_back(d.device_class);
    v.push_back(0);
    v.push_back(0);
    v.push_back(d.max_packet0);
    put_le16(v, d.vendor);
    put_le16(v, d.product);
    put_le16(v, d.bcd_device);
    // An empty string gets index 0, meaning no string. The indexes 1 to 3 must match those that
    // string_descriptor_bytes answers.
    v.push_back(d.manufacturer.empty() ? 0 : 1);
    v.push_back(d.product_name.empty() ? 0 : 2);
    v.push_back(d.serial_number.empty() ? 0 : 3);
    v.push_back(1);
    return v;
}

std::vector<uint8_t> config_descriptor_bytes(const DeviceDesc& d) {
    std::vector<uint8_t> v{9, LIBUSB_DT_CONFIG, 0, 0, 1, 1, 0, 0x80, 250};
    for (const AltSetting& a : d.alt_settings) {
        v.insert(v.end(), {9, LIBUSB_DT_INTERFACE, 0, a.number, static_cast<uint8_t>(a.endpoints.size()),
                           a.interface_class, 0, 0, 0});
        for (const Endpoint& e : a.endpoints) {
            v.insert(v.end(), {7, LIBUSB_DT_ENDPOINT, e.address, e.type});
            put_le16(v, e.max_packet);
            v.push_back(e.interval);
        }
    }
    // The total length is known only now and replaces the two zero bytes set at the start. One
    // setting with two endpoints makes 9 + 9 + 2 x 7 = 32 bytes.
    v[2] = static_cast<uint8_t>(v.size());
    v[3] = static_cast<uint8_t>(v.size() >> 8);
    return v;
}

std::vector<uint8_t> string_descriptor_bytes(const DeviceDesc& d, uint8_t index) {
    if (index == 0) return {4, LIBUSB_DT_STRING, 0x09, 0x04};
    const std::string* s = index == 1   ? &d.manufacturer
                           : index == 2 ? &d.product_name
                           : index == 3 ? &d.serial_number
                                        : nullptr;
    // An unknown index and an unset string both give an empty result, which no real descriptor can
    // be.
    if (!s || s->empty()) return {};
    std::vector<uint8_t> v{0, LIBUSB_DT_STRING};
    // Each byte becomes one 16-bit unit. The cast to unsigned comes first, as a negative char
    // would otherwise fill the high byte with ones.
    for (char c : *s)
        put_le16(v, static_cast<uint8_t>(c));
    // The length has to fit in one byte, and 254 keeps whole 16-bit units: two header bytes and at
    // most 126 characters.
    v[0] = static_cast<uint8_t>(std::min<size_t>(v.size(), 254));
    v.resize(v[0]);
    return v;
}

} // namespace detail

using namespace detail;

// These defaults are what a device added without a model gets: control requests stall, written
// data is accepted and dropped, and reads stay pending.
Answer Model::control(const Setup&, const std::vector<uint8_t>&, std::vector<uint8_t>&) {
    return Answer::Stall;
}
Answer Model::bulk_out(uint8_t, const uint8_t*, size_t) {
    return Answer::Ok;
}
Answer Model::bulk_in(uint8_t, size_t, std::vector<uint8_t>&) {
    return Answer::Pending;
}
Answer Model::bulk_in_to(uint8_t endpoint, uint8_t* data, size_t max, size_t* length) {
    // Reused from call to call, so that a model's replies take no fresh memory either.
    thread_local std::vector<uint8_t> in;
    in.clear();
    const Answer a = bulk_in(endpoint, max, in);
    *length = in.size();
    // The reported length is the model's full reply even when it exceeds max, so the caller can
    // notice an overlong reply; only max bytes are copied.
    const size_t n = std::min(max, in.size());
    if (a == Answer::Ok && n > 0) std::memcpy(data, in.data(), n);
    return a;
}
// Appends a reply to the vector: it grows by max, then shrinks to what arrived, or to its old size
// if the answer is not Ok. A model that builds bulk_in on this needs its own bulk_in_to, because
// the default one calls bulk_in and the two would recurse without end.
Answer Model::bulk_in_through_buffer(uint8_t endpoint, size_t max, std::vector<uint8_t>& in) {
    const size_t at = in.size();
    in.resize(at + max);
    size_t length = 0;
    const Answer a = bulk_in_to(endpoint, in.data() + at, max, &length);
    in.resize(at + (a == Answer::Ok ? std::min(max, length) : 0));
    return a;
}

int add_device(const DeviceDesc& desc, std::shared_ptr<Model> model) {
    State& g = state();
    std::lock_guard lock(g.m);
    auto dev = std::make_shared<SimDevice>();
    dev->id = g.next_id++;
    dev->desc = desc;
    dev->model = model ? std::move(model) : std::make_shared<Model>();
    g.devices[dev->id] = dev;
    attach_locked(dev, 0);
    return dev->id;
}

void unplug(int device) {
    State& g = state();
    std::lock_guard lock(g.m);
    if (auto dev = find_device(device)) unplug_locked(*dev);
}

void plug(int device) {
    State& g = state();
    std::lock_guard lock(g.m);
    auto dev = find_device(device);
    if (!dev || dev->current) return;
    attach_locked(dev, 0);
}

// The new descriptor must be in place before attach_locked copies it. An unplugged device is
// simply attached. During the delay the new attachment exists, but plugged() and usb_id() treat it
// as absent.
void reenumerate(int device, uint32_t delay_ms, std::optional<DeviceDesc> desc) {
    State& g = state();
    std::lock_guard lock(g.m);
    auto dev = find_device(device);
    if (!dev) return;
    unplug_locked(*dev);
    if (desc) dev->desc = std::move(*desc);
    // Widened before multiplying, since a delay above about 4294967 ms would overflow 32 bits in
    // microseconds.
    attach_locked(dev, clock_now() + uint64_t{delay_ms} * 1000u);
}

void remove(int device) {
    State& g = state();
    std::lock_guard lock(g.m);
    auto dev = find_device(device);
    if (!dev) return;
    // Unplugging first ends the transfers in flight and clears the contexts' lists, which erasing
    // the entry alone would not do.
    unplug_locked(*dev);
    g.devices.erase(device);
}

bool plugged(int device) {
    State& g = state();
    std::lock_guard lock(g.m);
    auto dev = find_device(device);
    return dev && dev->current && dev->current->visible_at_us <= clock_now();
}

uint16_t usb_id(int device) {
    State& g = state();
    std::lock_guard lock(g.m);
    auto dev = find_device(device);
    if (!dev || !dev->current || dev->current->visible_at_us > clock_now()) return 0;
    // Bus in the high byte, address in the low one: bus 2, address 5 gives 0x0205. Since addresses
    // start at 2, 0 is free to mean not there.
    return static_cast<uint16_t>(dev->current->bus << 8 | dev->current->address);
}

// The pointer leads into the device itself and is used after the lock is released. It is valid
// only until the device is removed, and reenumerate() can change what it points to.
const DeviceDesc* description(int device) {
    State& g = state();
    std::lock_guard lock(g.m);
    auto dev = find_device(device);
    return dev ? &dev->desc : nullptr;
}

std::vector<int> devices() {
    State& g = state();
    std::lock_guard lock(g.m);
    std::vector<int> ids;
    for (const auto& entry : g.devices)
        ids.push_back(entry.first);
    return ids;
}

std::shared_ptr<Model> model(int device) {
    State& g = state();
    std::lock_guard lock(g.m);
    auto dev = find_device(device);
    return dev ? dev->model : nullptr;
}

// Counts the present attachment only, so handles opened before a re-enumeration are not included.
int open_handles(int device) {
    State& g = state();
    std::lock_guard lock(g.m);
    auto dev = find_device(device);
    return dev && dev->current ? dev->current->open_handles : 0;
}

uint8_t alt_setting(int device) {
    State& g = state();
    std::lock_guard lock(g.m);
    auto dev = find_device(device);
    return dev && dev->current ? dev->current->alt : 0;
}

void kick() {
    State& g = state();
    std::lock_guard lock(g.m);
    bump();
}

// Fault takes skip before count, the reverse of the parameters here. With count 2 and skip 1 the
// first transfer passes and the next two fail.
void fail_transfers(int device, uint8_t endpoint, int status, int count, int skip) {
    add_fault(device, endpoint, {Fault::Fail, skip, count, status});
}

void short_transfer(int device, uint8_t endpoint, int bytes, int skip) {
    add_fault(device, endpoint, {Fault::Short, skip, 1, bytes});
}

void delay_completion(int device, uint8_t endpoint, uint32_t ms, int skip) {
    add_fault(device, endpoint, {Fault::Delay, skip, 1, static_cast<int>(ms)});
}

void queue_stale_in(int device, uint8_t endpoint, std::vector<uint8_t> bytes) {
    State& g = state();
    std::lock_guard lock(g.m);
    if (auto dev = find_device(device)) dev->endpoints[endpoint].injected_in.push_back(std::move(bytes));
    bump();
}

void duplicate_next_in(int device, uint8_t endpoint) {
    State& g = state();
    std::lock_guard lock(g.m);
    if (auto dev = find_device(device)) dev->endpoints[endpoint].duplicate_next = true;
}

void stall(int device, uint8_t endpoint) {
    State& g = state();
    std::lock_guard lock(g.m);
    auto dev = find_device(device);
    // The halt belongs to the attachment, so plugging the device in again ends it, unlike the
    // faults above.
    if (dev && dev->current) dev->current->halted.insert(endpoint);
    bump();
}

void inject_handle_events_result(int libusb_error) {
    State& g = state();
    std::lock_guard lock(g.m);
    g.injected_events.push_back(libusb_error);
    bump();
}

void fail_calls(Call call, int libusb_error, int count, int skip) {
    State& g = state();
    std::lock_guard lock(g.m);
    // These faults belong to no device. As with Fault, skip is stored before count.
    g.call_faults.push_back({call, libusb_error, skip, count});
}

} // namespace tqsim
