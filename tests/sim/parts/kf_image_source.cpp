// The kf camera's image stream: packing, scrambling, packet headers and injected faults.
#include "sim/parts/kf_image_source.h"

#include <algorithm>
#include <cstring>

#include "kf_lfsr.h"

namespace tqsim {

namespace {

// Makes the stream a packet at a time, as transfers ask for it. fill_transfer() either writes
// counter packets in the test state or calls fill(), whose make_packet() starts a frame when none
// is under way, cuts its packed samples into payloads, scrambles them and writes the header.
// Faults are looked up by running packet or frame number as each packet is made. The public calls
// take the lock m_; start_frame(), scrambled(), make_packet() and make_test_packet() rely on their
// caller holding it.
constexpr size_t kHeader = 16;
constexpr uint16_t kMarkNormal = 0xDEDA;
constexpr double kFramePeriod = 0.05; // camera seconds between frames, for the time stamps

void put16(uint8_t* p, uint16_t v) {
    std::memcpy(p, &v, 2);
}
void put32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

// Payload word i of a packet goes out XORed with LFSR[i].
void scramble(uint8_t* payload, size_t bytes) {
    // Words past the end of the table go out as they are, and so does an odd last byte.
    for (size_t i = 0; i < bytes / 2 && i < LFSR.size(); ++i) {
        uint16_t w;
        std::memcpy(&w, payload + 2 * i, 2);
        put16(payload + 2 * i, static_cast<uint16_t>(w ^ LFSR[i]));
    }
}

} // namespace

// set_state() cuts a frame off when this is false. The test and triggered settings are not
// compared, so changing only those lets the frame under way finish.
bool KfStreamState::operator==(const KfStreamState& o) const {
    const SensorWindow &a = window, &b = o.window;
    return a.runs == b.runs && a.width == b.width && a.height == b.height && a.bin_x == b.bin_x && a.bin_y == b.bin_y &&
           a.skip_x == b.skip_x && a.skip_y == b.skip_y && a.col_start == b.col_start && a.row_start == b.row_start &&
           a.mirror_rows == b.mirror_rows && a.mirror_columns == b.mirror_columns && bits == o.bits && slot == o.slot &&
           shutter == o.shutter && gain == o.gain && exposure_us == o.exposure_us && gain_factor == o.gain_factor;
}

// Sixteen samples make a group of 2 × bits bytes: first their high bytes, then the low bits
// gathered in nibbles, pairs or both. At 12 bits, samples 0xABC and 0x123 give bytes 0 and 1 as
// 0xAB and 0x12, and byte 16 as 0x3C. An incomplete last group is filled up with zero samples.
// bits must be at least 8, or the shift by low is undefined.
void kf_pack_into(std::span<const uint16_t> samples, int bits, std::vector<uint8_t>& out) {
    const size_t group_bytes = static_cast<size_t>(2 * bits);
    const size_t groups = (samples.size() + 15) / 16;
    out.resize(groups * group_bytes);
    const int low = bits - 8; // bits below the high byte
    const unsigned mask = (1u << bits) - 1;
    const bool nibbles = bits == 12 || bits == 14, pairs = bits == 10 || bits == 14;
    // At 14 bits the six low bits are split: bits 2-5 go to the nibbles, bits 0-1 to the pairs
    // behind them at byte 24.
    const int nibble_shift = bits == 14 ? 2 : 0;
    const size_t pairs_at = bits == 10 ? 16 : 24;
    const size_t used = 16 + (nibbles ? 8 : 0) + (pairs ? 4 : 0);
    for (size_t n = 0; n < groups; ++n) {
        unsigned v[16];
        for (size_t j = 0; j < 16; ++j) {
            const size_t i = n * 16 + j;
            v[j] = i < samples.size() ? samples[i] & mask : 0;
        }
        uint8_t* g = out.data() + n * group_bytes;
        for (size_t j = 0; j < 16; ++j)
            g[j] = static_cast<uint8_t>(v[j] >> low);
        if (nibbles)
            for (size_t k = 0; k < 8; ++k)
                g[16 + k] = static_cast<uint8_t>(((v[2 * k] >> nibble_shift) & 0xF) |
                                                 ((v[2 * k + 1] >> nibble_shift) & 0xF) << 4);
        if (pairs)
            for (size_t k = 0; k < 4; ++k)
                g[pairs_at + k] = static_cast<uint8_t>((v[4 * k] & 3) | (v[4 * k + 1] & 3) << 2 |
                                                       (v[4 * k + 2] & 3) << 4 | (v[4 * k + 3] & 3) << 6);
        // At 8, 10, 12 and 14 bits the group is already full here; at another depth the bytes left
        // over would keep old data, since out is reused.
        for (size_t k = used; k < group_bytes; ++k)
            g[k] = 0;
    }
}

uint32_t kf_bus_stamp(double seconds) {
    // Whole seconds go from bit 17 up and the 1/8000 s count to bits 4-16, then bytes 0 and 2
    // change places. 1.05 s is 8400 counts, so 0x21900, returned as 0x1902. The seconds wrap after
    // 32768.
    const uint64_t counts = static_cast<uint64_t>(seconds * 8000.0 + 0.5);
    const uint32_t v = static_cast<uint32_t>(((counts / 8000) << 17) | ((counts % 8000) << 4));
    return (v & 0xFF00FF00u) | ((v & 0xFFu) << 16) | ((v >> 16) & 0xFFu);
}

uint16_t KfImageSource::pattern(uint64_t frame, uint32_t row, uint32_t column, double, double) {
    // Wraps at 12 bits, so row 64 repeats row 0.
    return static_cast<uint16_t>((uint64_t{row} * 64 + column + frame) & 0xFFF);
}

uint16_t KfFlatField::operator()(uint64_t, uint32_t row, uint32_t column, double shutter, double gain) const {
    if (row < dark_rows || column < dark_columns) return black;
    // The cast goes by the parity of the row and column passed in, which start_frame() gives as
    // sensor positions, so it stays with the sensor's cells when the window moves.
    const double v = black + level(shutter, gain) * cast[(row % 2) * 2 + column % 2];
    return static_cast<uint16_t>(std::clamp(v, 0.0, 4095.0));
}

void KfImageSource::set_image(KfImageFunction image) {
    std::lock_guard lock(m_);
    image_ = std::move(image);
}

// A cut-off frame leaves frame_ alone, so its replacement carries the same frame number, while
// frames_started_ counts both. The trigger it used is not given back.
void KfImageSource::set_state(const KfStreamState& state) {
    std::lock_guard lock(m_);
    // A frame taken with other settings is cut off: the next packet starts a frame with the new ones.
    if (in_frame_ && !(state == frame_state_)) in_frame_ = false;
    state_ = state;
    have_state_ = true;
}

void KfImageSource::set_scene(std::shared_ptr<SceneRenderer> scene) {
    std::lock_guard lock(m_);
    // A frame under way is already packed and goes on unchanged; the scene counts from the next
    // start_frame().
    scene_ = std::move(scene);
}

void KfImageSource::start_frame() {
    frame_state_ = state_;
    const SensorWindow& w = frame_state_.window;
    if (scene_) {
        // The rendered outputs include the one past the window that a mirrored read-out starts with.
        const uint32_t columns = w.columns_reached(), lines = w.lines_reached();
        const SceneRenderer::Frame frame =
            scene_->render({w.col_start, w.row_start, columns, lines, w.skip_x, w.skip_y, w.bin_x, w.bin_y,
                            frame_state_.exposure_us, frame_state_.gain_factor});
        // Settings that hold serve the packed frame again.
        const int mirror = (w.mirror_rows ? 1 : 0) | (w.mirror_columns ? 2 : 0);
        // Depth and mirroring are applied here and not passed to render(), so the same rendered
        // frame can still need packing again.
        if (frame != scene_frame_ || frame_state_.bits != scene_bits_ || mirror != scene_mirror_) {
            samples_.resize(size_t{w.width} * w.height);
            const int bits = frame_state_.bits;
            for (uint32_t r = 0; r < w.height; ++r) {
                // The stride is the rendered width, which can exceed the window's.
                const uint16_t* line = frame->data() + size_t{w.line_of(r)} * columns;
                uint16_t* out = samples_.data() + size_t{r} * w.width;
                if (w.mirror_columns) {
                    for (uint32_t c = 0; c < w.width; ++c)
                        out[c] = scene_sample_at_depth(line[w.column_of(c)], bits);
                } else {
                    for (uint32_t c = 0; c < w.width; ++c)
                        out[c] = scene_sample_at_depth(line[c], bits);
                }
            }
            kf_pack_into(samples_, frame_state_.bits, packed_);
            scene_frame_ = frame;
            scene_bits_ = frame_state_.bits;
            scene_mirror_ = mirror;
            // Makes scrambled() work from the new packed_ instead of its old copy.
            scrambled_.clear();
        }
    } else {
        samples_.resize(static_cast<size_t>(w.width) * w.height);
        const KfImageFunction& f = image_ ? image_ : KfImageFunction(pattern);
        for (uint32_t r = 0; r < w.height; ++r)
            for (uint32_t c = 0; c < w.width; ++c)
                samples_[size_t{r} * w.width + c] =
                    f(frame_, w.row_start + w.line_of(r) * w.skip_y, w.col_start + w.column_of(c) * w.skip_x,
                      frame_state_.shutter, frame_state_.gain);
        // Values from an image function are masked, not scaled: 0x123 at 8 bits is sent as 0x23.
        kf_pack_into(samples_, frame_state_.bits, packed_);
        // make_packet() chooses its path by scene_frame_, and packed_ no longer holds the scene,
        // so a scene set later must be packed anew.
        scene_frame_.reset();
    }
    next_index_ = 0;
    in_frame_ = true;
    ++frames_started_;
}

const std::vector<uint8_t>& KfImageSource::scrambled(size_t payload) {
    // The copy holds for one payload size, as each packet starts again at LFSR[0]. The last packet
    // is filled up with zeros before scrambling: 1000 bytes in payloads of 496 make 3 packets,
    // 1488 bytes.
    if (!scrambled_.empty() && scrambled_payload_ == payload) return scrambled_;
    const size_t packets = (packed_.size() + payload - 1) / payload;
    scrambled_.assign(packets * payload, 0);
    std::memcpy(scrambled_.data(), packed_.data(), packed_.size());
    for (size_t p = 0; p < packets; ++p)
        scramble(scrambled_.data() + p * payload, payload);
    scrambled_payload_ = payload;
    return scrambled_;
}

void KfImageSource::trigger() {
    std::lock_guard lock(m_);
    // Triggers add up: one that comes during a frame starts another frame later.
    ++pending_triggers_;
}

void KfImageSource::limit_frames(uint64_t frames) {
    std::lock_guard lock(m_);
    frame_limit_ = frames;
}

bool KfImageSource::ready() const {
    std::lock_guard lock(m_);
    if (state_.test) return test_transfers_ < test_limit_;
    // A frame under way is finished even when the limit is reached or no trigger is left.
    if (in_frame_) return true;
    return state_.triggered ? pending_triggers_ > 0 : frames_started_ < frame_limit_;
}

void KfImageSource::make_packet(uint8_t* packet, size_t size) {
    std::memset(packet, 0, size);
    if (size <= kHeader) return;
    const size_t payload = size - kHeader;
    if (!in_frame_) {
        // A triggered camera pads the transfer after its frame with packets of bits 0; so does a free-running one
        // at its frame limit.
        if (state_.triggered) {
            // Padding packets use up packet numbers too, so faults set by packet number must count
            // them.
            if (pending_triggers_ == 0) {
                ++made_;
                return;
            }
            --pending_triggers_;
        } else if (frames_started_ >= frame_limit_) {
            ++made_;
            return;
        }
        start_frame();
    }
    const uint64_t number = made_++;
    uint32_t packets = static_cast<uint32_t>((packed_.size() + payload - 1) / payload);
    // Can only shorten a frame; a count of 0 still sends one packet, because the end is checked
    // after it is made.
    if (auto it = short_.find(frame_); it != short_.end()) packets = std::min(packets, it->second);
    const uint32_t index = next_index_++;
    const size_t at = size_t{index} * payload;
    if (scene_frame_) {
        // A scene frame is scrambled once; its packets are copies.
        const std::vector<uint8_t>& stream = scrambled(payload);
        if (at < stream.size())
            std::memcpy(packet + kHeader, stream.data() + at, std::min(payload, stream.size() - at));
    } else {
        if (at < packed_.size())
            std::memcpy(packet + kHeader, packed_.data() + at, std::min(payload, packed_.size() - at));
        scramble(packet + kHeader, payload);
    }
    // Only the header's index changes; the payload stays that of the true position.
    uint32_t wire_index = index;
    if (auto it = indices_.find(number); it != indices_.end()) wire_index = it->second;
    put32(packet + 0, wire_index);
    put32(packet + 4, kf_bus_stamp(static_cast<double>(frame_) * kFramePeriod));
    packet[8] = zero_bits_.count(number) ? 0 : static_cast<uint8_t>(frame_state_.bits);
    packet[9] = frame_state_.slot;
    uint16_t status = kMarkNormal;
    // A mark set for this very packet wins and does not use up one of the mark_next() run.
    if (auto mark = marks_.find(number); mark != marks_.end()) {
        status = mark->second;
    } else if (next_marks_left_ > 0) {
        status = next_mark_;
        --next_marks_left_;
    }
    put16(packet + 10, status);
    // Frame numbers on the wire start at 1; all bits set reads as -1 in a signed field.
    put32(packet + 12, negative_.count(number) ? 0xFFFFFFFFu : static_cast<uint32_t>(frame_ + 1));
    if (next_index_ >= packets) {
        in_frame_ = false;
        ++frame_;
    }
}

void KfImageSource::fill(uint8_t* packet, size_t size) {
    std::lock_guard lock(m_);
    make_packet(packet, size);
    // A lost packet is made in full and overwritten by the next, so numbers and index move on and
    // the reader sees a gap.
    while (lost_.count(made_ - 1))
        make_packet(packet, size);
}

// Word 0 is the packet counter, the rest a running 16-bit value XORed with the table from LFSR[0].
// Each direction has its own counters and resumes where it stopped.
void KfImageSource::make_test_packet(uint8_t* packet, size_t size, bool down) {
    TestCounters& c = down ? test_down_ : test_up_;
    put16(packet, c.packet++);
    for (size_t w = 1; w < size / 2; ++w) {
        put16(packet + 2 * w, static_cast<uint16_t>(c.value ^ (w - 1 < LFSR.size() ? LFSR[w - 1] : 0)));
        c.value = static_cast<uint16_t>(down ? c.value - 1 : c.value + 1);
    }
}

size_t KfImageSource::fill_transfer(uint8_t* data, size_t max, size_t packet) {
    {
        // The lock is released before the image loop below, since fill() takes it for each packet.
        std::lock_guard lock(m_);
        if (state_.test) {
            // The pattern repeats over the running transfer count; without one, the values count
            // up.
            const bool down = !directions_.empty() && directions_[test_transfers_ % directions_.size()];
            ++test_transfers_;
            size_t at = 0;
            // Only whole packets are written: a max of 1000 with packets of 512 returns 512.
            for (; packet > 0 && at + packet <= max; at += packet) {
                do
                    make_test_packet(data + at, packet, down);
                while (test_drops_.count(test_packets_++));
            }
            return at;
        }
    }
    size_t at = 0;
    for (; packet > 0 && at + packet <= max; at += packet)
        fill(data + at, packet);
    return at;
}

void KfImageSource::lose_packet(uint64_t packet) {
    std::lock_guard lock(m_);
    lost_[packet] = 1;
}
void KfImageSource::lose_packet_ahead(uint64_t ahead) {
    std::lock_guard lock(m_);
    // 0 means the next packet to be made.
    lost_[made_ + ahead] = 1;
}
void KfImageSource::set_mark(uint64_t packet, uint16_t mark) {
    std::lock_guard lock(m_);
    marks_[packet] = mark;
}
void KfImageSource::mark_next(uint16_t mark, uint64_t count) {
    std::lock_guard lock(m_);
    next_mark_ = mark;
    // Replaces what is left of an earlier run.
    next_marks_left_ = count;
}
void KfImageSource::zero_bits(uint64_t packet) {
    std::lock_guard lock(m_);
    zero_bits_[packet] = 1;
}
void KfImageSource::negative_frame(uint64_t packet) {
    std::lock_guard lock(m_);
    negative_[packet] = 1;
}
void KfImageSource::set_index(uint64_t packet, uint32_t index) {
    std::lock_guard lock(m_);
    indices_[packet] = index;
}
void KfImageSource::short_frame(uint64_t frame, uint32_t packets) {
    std::lock_guard lock(m_);
    short_[frame] = packets;
}
void KfImageSource::set_test_directions(std::vector<bool> pattern) {
    std::lock_guard lock(m_);
    directions_ = std::move(pattern);
}
void KfImageSource::drop_test_packet(uint64_t packet) {
    std::lock_guard lock(m_);
    test_drops_[packet] = 1;
}
void KfImageSource::limit_test_transfers(uint64_t transfers) {
    std::lock_guard lock(m_);
    // Checked in ready() alone; fill_transfer() goes on making transfers past it.
    test_limit_ = transfers;
}
uint64_t KfImageSource::test_transfers() const {
    std::lock_guard lock(m_);
    return test_transfers_;
}
uint64_t KfImageSource::frames_started() const {
    std::lock_guard lock(m_);
    return frames_started_;
}
uint64_t KfImageSource::packets_made() const {
    std::lock_guard lock(m_);
    // Includes lost and padding packets.
    return made_;
}

} // namespace tqsim
