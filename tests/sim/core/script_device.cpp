// The scriptable simulated device.
#include "sim/core/script_device.h"

namespace tqsim {

// Plays a device whose behaviour the test scripts: replies, fixed answers and IN data sit in maps
// keyed by request code or endpoint, and control, bulk_out and bulk_in answer from them while
// recording what the host did. Both sides may run on different threads, so the tables are touched
// only under m_. New IN data is followed by a kick, which gets transfers that were answered
// Pending tried again.
DeviceDesc ScriptDevice::describe(uint16_t vendor, uint16_t product, uint16_t bcd_device) {
    DeviceDesc d;
    d.vendor = vendor;
    d.product = product;
    d.bcd_device = bcd_device;
    d.alt_settings = {AltSetting{0, {Endpoint{0x02}, Endpoint{0x82}}},
                      AltSetting{1, {Endpoint{0x81, LIBUSB_TRANSFER_TYPE_BULK, 1024}}}};
    return d;
}

int ScriptDevice::add(uint16_t vendor, uint16_t product, std::shared_ptr<ScriptDevice>* out) {
    auto dev = std::make_shared<ScriptDevice>();
    if (out) *out = dev;
    return add_device(describe(vendor, product), dev);
}

void ScriptDevice::reply(uint8_t request, std::vector<uint8_t> bytes) {
    std::lock_guard lock(m_);
    // control looks at fixed_ first, so an earlier silence or stall has to go or these bytes would
    // not be sent.
    fixed_.erase(request);
    replies_[request].push_back(std::move(bytes));
}

void ScriptDevice::silence(uint8_t request) {
    std::lock_guard lock(m_);
    fixed_[request] = Answer::Pending;
}

void ScriptDevice::stall_request(uint8_t request) {
    std::lock_guard lock(m_);
    fixed_[request] = Answer::Stall;
}

void ScriptDevice::queue_in(uint8_t endpoint, std::vector<uint8_t> bytes) {
    {
        std::lock_guard lock(m_);
        in_queue_[endpoint].push_back(std::move(bytes));
    }
    // Called after m_ is released, so a retried transfer can enter bulk_in without waiting for
    // this thread.
    kick();
}

void ScriptDevice::stream_in(uint8_t endpoint, size_t bytes) {
    {
        std::lock_guard lock(m_);
        stream_[endpoint] = bytes;
    }
    kick();
}

std::vector<Setup> ScriptDevice::requests() {
    std::lock_guard lock(m_);
    return requests_;
}

std::vector<uint8_t> ScriptDevice::out_data(uint8_t endpoint) {
    std::lock_guard lock(m_);
    return out_[endpoint];
}

int ScriptDevice::in_transfers(uint8_t endpoint) {
    std::lock_guard lock(m_);
    return in_count_[endpoint];
}

Answer ScriptDevice::control(const Setup& setup, const std::vector<uint8_t>& out, std::vector<uint8_t>& in) {
    std::lock_guard lock(m_);
    // Recorded before the answer is chosen, so stalled and silenced requests appear in requests()
    // too.
    requests_.push_back(setup);
    if (auto f = fixed_.find(setup.request); f != fixed_.end()) return f->second;
    if (!setup.in()) return Answer::Ok;
    auto r = replies_.find(setup.request);
    if (r == replies_.end() || r->second.empty()) return Answer::Stall;
    in = r->second.front();
    // The last reply stays in the list: with A and B queued, three requests get A, B, B.
    if (r->second.size() > 1) r->second.erase(r->second.begin());
    return Answer::Ok;
}

Answer ScriptDevice::bulk_out(uint8_t endpoint, const uint8_t* data, size_t length) {
    std::lock_guard lock(m_);
    auto& v = out_[endpoint];
    v.insert(v.end(), data, data + length);
    return Answer::Ok;
}

Answer ScriptDevice::bulk_in(uint8_t endpoint, size_t max, std::vector<uint8_t>& in) {
    std::lock_guard lock(m_);
    auto& q = in_queue_[endpoint];
    if (!q.empty()) {
        in = std::move(q.front());
        q.erase(q.begin());
    } else if (size_t n = stream_[endpoint]) {
        // Queued replies go first; the stream fills in only when the queue is empty. Byte i is the
        // number of transfers answered so far plus i, modulo 256, so after two answers the next
        // reply starts 02 03 04, and a lost or repeated transfer shows in the data.
        in.resize(n);
        for (size_t i = 0; i < n; ++i)
            in[i] = static_cast<uint8_t>(in_count_[endpoint] + i);
    } else {
        return Answer::Pending;
    }
    ++in_count_[endpoint];
    return Answer::Ok;
}

} // namespace tqsim
