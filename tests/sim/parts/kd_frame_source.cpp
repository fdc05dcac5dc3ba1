// The kd camera's image stream: frames headed by an IH on a transfer boundary, the payload packed as the
// flags announce, the end marker, and the faults injected by frame or transfer count.
#include "sim/parts/kd_frame_source.h"

#include <algorithm>
#include <cstring>

#include "sim/core/tqsim.h"
#include "sim/parts/kf_image_source.h"

namespace tqsim {

namespace {

// Produces a camera's frames on demand and cuts them into transfers. fill_transfer drives it: when
// no frame is under way it calls start_frame, which lets the gate adjust the frame, renders or
// fetches the samples, packs them, and fills in header and marker; copy_frame then copies out the
// next stretch. The setters record settings and faults that start_frame or fill_transfer looks up
// by number, so a fault must be set before its frame or transfer is reached. Setters, queries and
// transfers share their state under one mutex.
constexpr uint8_t kDepthMask = 0x0F;
constexpr uint8_t kGrouped = 0x10;

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

// Neighbours differ by 1 along a row, by 64 down a column and by 1 from frame to frame, modulo
// 16384: frame 2, column 3, row 1 gives 64 + 3 + 2 = 69.
uint16_t KdFrameSource::pattern(uint64_t frame, uint32_t x, uint32_t y) {
    return static_cast<uint16_t>((uint64_t{y} * 64 + x + frame) & 0x3FFF);
}

size_t KdFrameSource::payload_bytes(uint32_t width, uint32_t height, uint8_t flags, bool words) {
    const int bits = flags & kDepthMask;
    // Starts from two bytes a sample, or one for plain 8-bit data; grouping then scales that down.
    // Eight samples are 16 bytes, which become 10 at 10 bits, 12 at 12 bits and 14 at 14 bits.
    size_t bytes = size_t{width} * height * (bits == 8 && !words ? 1 : 2);
    if (flags & kGrouped) {
        if (bits == 10) bytes = bytes * 5 >> 3;
        if (bits == 12) bytes = bytes * 3 >> 2;
        if (bits == 14) bytes = bytes * 7 >> 3;
    }
    return bytes;
}

std::vector<uint8_t> KdFrameSource::payload(uint64_t frame, uint32_t width, uint32_t height, uint8_t flags,
                                            const KdImageFunction& image, bool words) {
    std::vector<uint16_t> samples;
    std::vector<uint8_t> out;
    make_payload(frame, width, height, flags, image, words, samples, out);
    return out;
}

// The caller supplies both buffers so that their memory can be reused from frame to frame; on
// return samples holds the masked values.
void KdFrameSource::make_payload(uint64_t frame, uint32_t width, uint32_t height, uint8_t flags,
                                 const KdImageFunction& image, bool words, std::vector<uint16_t>& samples,
                                 std::vector<uint8_t>& out) {
    samples.resize(size_t{width} * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            samples[size_t{y} * width + x] = image ? image(frame, x, y) : pattern(frame, x, y);
    pack_into(samples, width, height, flags, words, out);
}

void KdFrameSource::make_pattern(uint64_t frame, uint32_t width, uint32_t height, const KdPatternWindow& window,
                                 std::vector<uint16_t>& samples) {
    samples.resize(size_t{width} * height);
    // pattern() along a row: each output steps `step` sensor columns, one way or the other.
    const uint32_t step = window.step;
    for (uint32_t y = 0; y < height; ++y) {
        // Mirroring reverses the order in which the window is read, so output row 0 takes the
        // window's last sensor row.
        const uint32_t row = window.mirror_rows ? height - 1 - y : y;
        const uint32_t first_column = window.mirror_columns ? width - 1 : 0;
        // Gives pattern() at the sensor position of the first output. With width 4, step 2, x0 10,
        // y0 0, frame 0 and mirrored columns it starts at 10 + 3 * 2 = 16, and the row reads 16,
        // 14, 12, 10.
        uint64_t v = uint64_t{window.y0 + row * step} * 64 + window.x0 + first_column * step + frame;
        uint16_t* out = samples.data() + size_t{y} * width;
        if (window.mirror_columns) {
            for (uint32_t x = 0; x < width; ++x, v -= step)
                out[x] = static_cast<uint16_t>(v & 0x3FFF);
        } else {
            for (uint32_t x = 0; x < width; ++x, v += step)
                out[x] = static_cast<uint16_t>(v & 0x3FFF);
        }
    }
}

// Masks the samples in place, so the caller's buffer loses the bits above the depth.
void KdFrameSource::pack_into(std::vector<uint16_t>& samples, uint32_t width, uint32_t height, uint8_t flags,
                              bool words, std::vector<uint8_t>& out) {
    const int bits = flags & kDepthMask;
    // A depth of 0 names none and keeps all 16 bits; 10 gives the mask 0x3FF.
    const uint16_t mask = static_cast<uint16_t>(bits > 0 && bits < 16 ? (1u << bits) - 1 : 0xFFFF);
    for (uint16_t& v : samples)
        v &= mask;
    if ((flags & kGrouped) && (bits == 8 || bits == 10 || bits == 12 || bits == 14)) {
        kf_pack_into(samples, bits, out);
    } else if (bits == 8 && !words) {
        out.resize(samples.size());
        for (size_t i = 0; i < samples.size(); ++i)
            out[i] = static_cast<uint8_t>(samples[i]);
    } else {
        out.resize(samples.size() * 2);
        for (size_t i = 0; i < samples.size(); ++i)
            put16(out.data() + 2 * i, samples[i]);
    }
    // Shrunk to what was packed first, so that the padding grows as zeros.
    out.resize(payload_bytes(width, height, flags, words), 0);
}

std::shared_ptr<const std::vector<uint8_t>> KdFrameSource::scene_payload(const SceneRenderer::Frame& scene,
                                                                         uint8_t flags, bool words) {
    ScenePayload& c = scene_cache_;
    // Geometry needs no place in the key: start_frame accepts a scene only when its sample count
    // equals width times height, and the packed bytes depend on that count, not on the shape.
    if (c.payload && c.scene == scene && c.flags == flags && c.words == words) return c.payload;
    // The FPGA sends the sensor's samples at the depth the flags announce (16 when they name none).
    const int bits = flags & kDepthMask;
    std::vector<uint16_t> samples(scene->size());
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = scene_sample_at_depth((*scene)[i], bits > 0 ? bits : 16);
    // A new buffer each time, because payload_ may still share the cached one.
    auto packed = std::make_shared<std::vector<uint8_t>>();
    pack_into(samples, width_, height_, flags, words, *packed);
    c = {scene, flags, words, std::move(packed)};
    return c.payload;
}

void KdFrameSource::set_geometry(uint32_t width, uint32_t height) {
    std::lock_guard lock(m_);
    width_ = width;
    height_ = height;
}

void KdFrameSource::set_image(KdImageFunction image) {
    std::lock_guard lock(m_);
    image_ = std::move(image);
}

void KdFrameSource::set_registers(const KdStreamRegisters& registers) {
    // Read when a frame starts; the header and payload of the frame under way are already built
    // and do not change.
    std::lock_guard lock(m_);
    registers_ = registers;
}

void KdFrameSource::set_flags(uint64_t frame, uint8_t flags) {
    std::lock_guard lock(m_);
    flags_[frame] = flags;
}

void KdFrameSource::set_mark(uint64_t frame, uint16_t mark) {
    std::lock_guard lock(m_);
    marks_[frame] = mark;
}

void KdFrameSource::drop_marker(uint64_t frame) {
    std::lock_guard lock(m_);
    no_marker_.insert(frame);
}

void KdFrameSource::repeat_frame(uint64_t frame) {
    std::lock_guard lock(m_);
    repeat_.insert(frame);
}

void KdFrameSource::drop_transfer(uint64_t transfer) {
    std::lock_guard lock(m_);
    drop_.insert(transfer);
}

void KdFrameSource::limit_frames(uint64_t frames) {
    std::lock_guard lock(m_);
    limit_ = frames;
}

void KdFrameSource::set_gate(std::shared_ptr<KdFrameGate> gate) {
    std::lock_guard lock(m_);
    gate_ = std::move(gate);
}

bool KdFrameSource::ready() const {
    std::lock_guard lock(m_);
    // There is something to send while a frame is unfinished, a repeat is due, or the limit and
    // the gate allow a new frame. The gate is asked with m_ held, so locks are taken in the order
    // source, then gate.
    return (in_frame_ && at_ < frame_size()) || repeat_pending_ ||
           (frames_ < limit_ && (!gate_ || gate_->frame_ready()));
}

uint64_t KdFrameSource::frames_started() const {
    std::lock_guard lock(m_);
    return frames_;
}

uint64_t KdFrameSource::transfers_made() const {
    std::lock_guard lock(m_);
    return transfers_;
}

void KdFrameSource::start_frame(size_t max) {
    if (repeat_pending_) {
        // The same frame again, header and all.
        repeat_pending_ = false;
        // Header, payload and marker are still those of the last frame, and neither frames_ nor
        // index_ advances for the repeat.
        at_ = 0;
        return;
    }
    KdFrame frame{width_, height_, image_, nullptr};
    if (gate_) gate_->take_frame(&frame);
    // What the gate changed is kept, so it also becomes the starting point for the next frame.
    width_ = frame.width;
    height_ = frame.height;
    image_ = std::move(frame.image);
    const uint64_t number = frames_++;
    // Flags set for this frame number win over the register's low byte; the high byte goes into
    // the header separately.
    const uint8_t flags = flags_.count(number) ? flags_[number] : static_cast<uint8_t>(registers_.fpga8);
    const bool words = (flags & kDepthMask) == 8 && registers_.fpga9 == 1;
    // A scene whose size does not match the frame is passed over and the pattern or image is sent
    // instead.
    if (frame.scene && frame.scene->size() == size_t{width_} * height_) {
        payload_ = scene_payload(frame.scene, flags, words);
    } else {
        // The buffer is reused once no one else holds the last frame's payload.
        payload_.reset();
        if (!pattern_payload_ || pattern_payload_.use_count() != 1)
            pattern_payload_ = std::make_shared<std::vector<uint8_t>>();
        if (frame.pattern.on) {
            make_pattern(number, width_, height_, frame.pattern, pattern_samples_);
            pack_into(pattern_samples_, width_, height_, flags, words, *pattern_payload_);
        } else {
            make_payload(number, width_, height_, flags, image_, words, pattern_samples_, *pattern_payload_);
        }
        payload_ = pattern_payload_;
    }
    uint8_t* h = header_;
    // The low 16 bits carry the transfer index and bits 16 to 19 the inputs: index 5 with inputs 3
    // gives 0x00030005.
    put32(h + 0, (index_ & 0xFFFFu) | uint32_t{static_cast<uint32_t>(registers_.inputs & 0xF)} << 16);
    // Cut to 32 bits, so the microsecond stamp wraps after about 71.6 minutes.
    put32(h + 4, static_cast<uint32_t>(now_us()));
    h[8] = flags;
    h[9] = static_cast<uint8_t>(registers_.fpga8 >> 8);
    put16(h + 10, marks_.count(number) ? marks_[number] : kMark);
    put32(h + 12, static_cast<uint32_t>(number));
    // A dropped marker is sent as zeros, so the frame keeps its length.
    put16(marker_, no_marker_.count(number) ? 0 : kEndMarker);
    // Advances by the transfers this frame needs, rounded up, after the header has taken the old
    // value: 1000 bytes in transfers of 512 count as 2. This relies on max staying the same for
    // the whole frame.
    index_ += static_cast<uint32_t>((frame_size() + max - 1) / max);
    repeat_pending_ = repeat_.count(number) != 0;
    in_frame_ = true;
    at_ = 0;
}

// The range may span several parts, and each pass copies up to the end of one. The caller must
// keep from + n within frame_size(), or the loop would run out of bytes to copy.
void KdFrameSource::copy_frame(uint8_t* out, size_t from, size_t n) const {
    // Header, payload and marker follow each other.
    const size_t payload = payload_->size();
    while (n > 0) {
        size_t part;
        if (from < kHeader) {
            part = std::min(n, kHeader - from);
            std::memcpy(out, header_ + from, part);
        } else if (from < kHeader + payload) {
            part = std::min(n, kHeader + payload - from);
            std::memcpy(out, payload_->data() + (from - kHeader), part);
        } else {
            part = std::min(n, frame_size() - from);
            std::memcpy(out, marker_ + (from - kHeader - payload), part);
        }
        out += part;
        from += part;
        n -= part;
    }
}

size_t KdFrameSource::fill_transfer(uint8_t* data, size_t max, size_t) {
    std::lock_guard lock(m_);
    // Also protects start_frame, which divides by max.
    if (max == 0) return 0;
    for (;;) {
        // Neither the frame limit nor the gate's readiness is checked here, so callers consult
        // ready() first.
        if (!in_frame_ || at_ >= frame_size()) start_frame(max);
        const size_t n = std::min(max, frame_size() - at_);
        // Transfers are numbered from 0 and dropped ones count too, so one dropped number does not
        // shift the later ones.
        const bool dropped = drop_.count(transfers_) != 0;
        ++transfers_;
        if (!dropped) copy_frame(data, at_, n);
        // Moves on even when nothing was copied: the lost bytes become a gap and the loop delivers
        // the next transfer in the same call, starting a new frame if the lost one was the last.
        at_ += n;
        // A frame that ends exactly with a transfer sends nothing more in it; its marker came last.
        if (!dropped) return n;
    }
}

void KdFrameSource::fill(uint8_t* packet, size_t size) {
    // The length is discarded, so after a short last transfer the rest of the packet keeps its
    // earlier contents.
    fill_transfer(packet, size, size);
}

} // namespace tqsim
