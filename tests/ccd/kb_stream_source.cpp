// The stream source of the fake kb camera.
#include "ccd/kb_stream_source.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/camera.h"
#include "core/device.h"
#include "tqcam/kv.h"

namespace kbfake {

namespace {

StreamSource* g_stream = new StreamSource; // lives as long as any worker of the process

// This slot and the others that just return KV_SUCCESS let the driver go through its full start
// and stop sequence with no resources behind it.
int calculate(_DEVICE*, _CAMERA*, uint32_t) {
    return KV_SUCCESS;
}
int init(_DEVICE*, _CAMERA*, int, uint32_t, uint32_t) {
    return KV_SUCCESS;
}
int start_acquisition(_DEVICE*, _CAMERA* camera, uint32_t) {
    // Passes on the packet count the driver settled on, so that a test can cut its transfers to
    // packets_per_transfer().
    g_stream->started(static_cast<uint32_t>(camera->iPPTBInUse));
    return KV_SUCCESS;
}
int start_video(_DEVICE*, int, _CAMERA*) {
    return KV_SUCCESS;
}
int stop_video(_DEVICE*) {
    return KV_SUCCESS;
}
int stop_acquisition(_DEVICE*, _CAMERA*) {
    g_stream->stopped();
    return KV_SUCCESS;
}
int free_resources(_DEVICE*, _CAMERA*) {
    return KV_SUCCESS;
}
uint32_t wait_for_image(_DEVICE*, _CAMERA*, uint32_t timeout_ms) {
    return g_stream->wait(timeout_ms);
}
// Succeeds even when nothing is queued; pTransferBuffer is then null. The buffer belongs to the
// source and is good only until the next acquire.
int acquire_first(_DEVICE*, _CAMERA* camera) {
    camera->pTransferBuffer = g_stream->acquire();
    return KV_SUCCESS;
}
// Goes against the name of its slot: 1 means the device is gone, 0 that it is still there.
int device_exists(_DEVICE*) {
    return g_stream->gone() ? 1 : 0;
}

} // namespace

std::vector<uint8_t> pack(const std::vector<uint16_t>& samples, int bits) {
    // Sixteen samples of `bits` bits take 2 * bits bytes: at 12 bits 24, which are 16 high bytes
    // and 8 bytes of nibbles. Seventeen samples make two groups, 48 bytes, the rest being zero
    // samples.
    const size_t group_bytes = static_cast<size_t>(2 * bits);
    const size_t groups = (samples.size() + 15) / 16;
    std::vector<uint8_t> out(groups * group_bytes, 0);
    for (size_t i = 0; i < groups * 16; ++i) {
        // Bits above the depth are cut off, so 0x1005 at 12 bits is packed as 0x005.
        const unsigned v = i < samples.size() ? samples[i] & ((1u << bits) - 1) : 0;
        uint8_t* g = out.data() + (i / 16) * group_bytes;
        const unsigned j = i % 16;
        const int low = bits - 8; // bits below the high byte
        g[j] = static_cast<uint8_t>(v >> low);
        if (bits == 12 || bits == 14) {
            // At 14 bits the nibble is bits 2 to 5, as the lowest two go to the pairs: 0x2ABC
            // splits into 0xAA, 0xF and 0. Even pixels take the low half of the byte.
            const unsigned nibble = (v >> (bits == 14 ? 2 : 0)) & 0xF;
            g[16 + j / 2] |= static_cast<uint8_t>(nibble << (4 * (j % 2)));
        }
        if (bits == 10 || bits == 14) {
            // The pairs follow the high bytes directly at 10 bits, but come after the 8 nibble
            // bytes at 14 bits.
            const size_t pairs_at = bits == 10 ? 16 : 24;
            g[pairs_at + j / 4] |= static_cast<uint8_t>((v & 3) << (2 * (j % 4)));
        }
    }
    return out;
}

std::vector<Packet> field_packets(const std::vector<uint16_t>& image, const FieldShape& shape) {
    const std::vector<uint8_t> bytes = pack(image, shape.bits);
    std::vector<Packet> out;
    // The payload size must not be zero, or the loop would never advance. At 12 bits, 1600 samples
    // give 2400 bytes: with payloads of 1000 that is three packets, the last with 400 bytes of
    // data and 600 zeros.
    for (size_t at = 0, k = 0; at < bytes.size(); at += shape.payload, ++k) {
        Packet p{};
        p.header.dwIndex = static_cast<uint32_t>(k);
        p.header.dwBusTime = shape.bus_time;
        p.header.byFlags = static_cast<uint8_t>(shape.bits);
        p.header.bySlot = shape.slot;
        p.header.iFrame = shape.frame;
        p.payload.assign(shape.payload, 0);
        std::copy(bytes.begin() + static_cast<ptrdiff_t>(at),
                  bytes.begin() + static_cast<ptrdiff_t>(std::min(bytes.size(), at + shape.payload)),
                  p.payload.begin());
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<std::vector<uint8_t>> cut_transfers(const std::vector<Packet>& packets, uint32_t chunk,
                                                uint32_t per_transfer) {
    std::vector<std::vector<uint8_t>> out;
    for (size_t first = 0; first < packets.size(); first += per_transfer) {
        // Zero filling gives unused places a header with depth 0. Five packets at two per transfer
        // make three transfers, the last with one such place.
        std::vector<uint8_t> t(static_cast<size_t>(chunk) * per_transfer, 0);
        for (size_t j = 0; j < per_transfer && first + j < packets.size(); ++j) {
            const Packet& p = packets[first + j];
            std::memcpy(t.data() + j * chunk, &p.header, sizeof p.header);
            // A payload longer than the room after the header is cut short. The chunk must be at
            // least as large as IH, since the subtraction is unsigned.
            std::memcpy(t.data() + j * chunk + sizeof(IH), p.payload.data(),
                        std::min<size_t>(p.payload.size(), chunk - sizeof(IH)));
        }
        out.push_back(std::move(t));
    }
    return out;
}

void StreamSource::push(std::vector<uint8_t> transfer) {
    std::lock_guard hold(m_);
    queue_.push_back(std::move(transfer));
    // Both wait() and wait_drained() sleep on this one condition variable, so waking a single
    // thread could pick the wrong one.
    cv_.notify_all();
}

void StreamSource::push(const std::vector<std::vector<uint8_t>>& transfers) {
    for (const auto& t : transfers)
        push(t);
}

bool StreamSource::wait_drained(uint32_t timeout_ms) {
    std::unique_lock hold(m_);
    // An empty queue alone is not enough: the worker may still be busy with the transfer it took
    // last. Only its return to wait() sets waiting_ again.
    return cv_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return queue_.empty() && waiting_; });
}

void StreamSource::set_gone(bool gone) {
    std::lock_guard hold(m_);
    gone_ = gone;
    cv_.notify_all();
}

int StreamSource::starts() const {
    std::lock_guard hold(m_);
    return starts_;
}
int StreamSource::stops() const {
    std::lock_guard hold(m_);
    return stops_;
}
uint32_t StreamSource::packets_per_transfer() const {
    std::lock_guard hold(m_);
    return packets_;
}

uint32_t StreamSource::wait(uint32_t timeout_ms) {
    std::unique_lock hold(m_);
    // A gone device wins over transfers still queued. It is checked again after the sleep, because
    // set_gone() may be what ended it.
    if (gone_) return WAIT_FAILED;
    waiting_ = true;
    // Wakes wait_drained(), whose condition depends on waiting_.
    cv_.notify_all();
    const bool ready =
        cv_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return !queue_.empty() || gone_; });
    waiting_ = false;
    if (gone_) return WAIT_FAILED;
    return ready ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

void* StreamSource::acquire() {
    std::lock_guard hold(m_);
    if (queue_.empty()) return nullptr;
    // Frees the previous transfer, so pointers into it end here. The new one can be read without
    // the lock, since push() changes only the queue.
    current_ = std::move(queue_.front());
    queue_.pop_front();
    return current_.data();
}

void StreamSource::started(uint32_t packets) {
    std::lock_guard hold(m_);
    ++starts_;
    packets_ = packets;
}

void StreamSource::stopped() {
    std::lock_guard hold(m_);
    ++stops_;
}

bool StreamSource::gone() const {
    std::lock_guard hold(m_);
    return gone_;
}

StreamSource& stream() {
    return *g_stream;
}

void install_stream(_DEVICE* h) {
    // No worker may still be using the old source, and references obtained earlier from stream()
    // end here.
    delete g_stream;
    g_stream = new StreamSource;
    DeviceFtbl& t = h->ftbl;
    t.CalculateResources = calculate;
    t.InitResources = init;
    t.StartImageAcquisition = start_acquisition;
    t.StartVideoStream = start_video;
    t.StopVideoStream = stop_video;
    t.StopImageAcquisition = stop_acquisition;
    t.FreeResources = free_resources;
    t.WaitForImage = wait_for_image;
    t.AcquireFirstImage = acquire_first;
    t.IsDeviceExist = device_exists;
}

} // namespace kbfake
