// The kf camera's image stream: the sensor's output window filled by an image function, packed in 16-pixel
// groups, scrambled with the LFSR words, cut into packets that each start with a packet header (IH), and
// faults injected by packet or frame count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "sim/parts/kf_sensors.h"
#include "sim/parts/packet_source.h"
#include "sim/parts/scene.h"

namespace tqsim {

// What the camera streams with, read from its FPGA and sensor when a frame starts.
struct KfStreamState {
    SensorWindow window;
    int bits = 12;          // 8, 10 or 12 (FPGA register 4: 0, 1, 2)
    uint8_t slot = 0;       // FPGA register 7
    double shutter = 0;     // sensor shutter setting as the camera reads it (raw register value)
    double gain = 0;        // sensor gain register
    double exposure_us = 0; // what the sensor's timing makes of the shutter setting
    double gain_factor = 1; // what the gain register sets, linear
    bool test = false;      // FPGA register 9 = 1: the counter test stream instead of images
    bool triggered = false; // FPGA register 8 not 1: a frame per trigger
    bool operator==(const KfStreamState& o) const;
};

// Sample value (low `bits` bits used) at a frame number (from 0), sensor row and column.
using KfImageFunction =
    std::function<uint16_t(uint64_t frame, uint32_t row, uint32_t column, double shutter, double gain)>;

// A scene for the exposure and white-balance controls: every sample at the black level plus `per_row` x shutter
// rows x linear gain, times the cast of its Bayer position (row parity x 2 + column parity), clipped at 12-bit
// full scale. Sensor rows below `dark_rows` and columns below `dark_columns` are the dark border, at black.
struct KfFlatField {
    double per_row = 1;
    double cast[4] = {1, 1, 1, 1};
    uint16_t black = 0;
    uint32_t dark_rows = 0, dark_columns = 0;
    uint16_t operator()(uint64_t frame, uint32_t row, uint32_t column, double shutter, double gain) const;
    double level(double shutter, double gain) const { return per_row * shutter * mt9p031_linear_gain(gain); }
};

class KfImageSource : public PacketSource {
  public:
    // The default image: (row × 64 + column + frame) modulo 4096, so that every sample tells its place.
    static uint16_t pattern(uint64_t frame, uint32_t row, uint32_t column, double shutter, double gain);

    void set_image(KfImageFunction image);
    // Stream the scene instead (null: the image function): each frame rendered for its window, exposure and
    // gain, rendered and packed once while they hold.
    void set_scene(std::shared_ptr<SceneRenderer> scene);
    // Set by the camera before each transfer; a frame in progress ends when it changes.
    void set_state(const KfStreamState& state);

    // One triggered frame more to send.
    void trigger();
    // After `frames` frames (counted over the source's life) a free-running camera has nothing more to send until
    // the limit is raised (and tqsim::kick()); the camera keeps the stream's transfers waiting meanwhile.
    void limit_frames(uint64_t frames);
    // There is something to send: a frame under way, a free-running camera, a pending trigger or the test
    // stream.
    bool ready() const override;

    void fill(uint8_t* packet, size_t size) override;
    size_t fill_transfer(uint8_t* data, size_t max, size_t packet) override;

    // Faults, by the count of packets made (from 0 over the source's life) or by frame number (from 0).
    void lose_packet(uint64_t packet);                  // never sent: the next packet takes its place
    // Loses the packet `ahead` packets after the next one made, counted under the lock the camera makes them under.
    void lose_packet_ahead(uint64_t ahead);
    void set_mark(uint64_t packet, uint16_t mark);      // 0xBEDA, 0xBEBE, 0xBABA or any other mark
    // The next `count` frame packets made carry `mark` (one set by set_mark keeps its own); a new call replaces
    // what is left of the last, count 0 ends it. Counted where packets are made, so no packet the camera is
    // making meanwhile slips past, as a set_mark from packets_made() can.
    void mark_next(uint16_t mark, uint64_t count);
    void zero_bits(uint64_t packet);                    // bits per pixel 0
    void negative_frame(uint64_t packet);               // frame number -1
    void set_index(uint64_t packet, uint32_t index);    // e.g. above 100000
    void short_frame(uint64_t frame, uint32_t packets); // the frame ends after that many packets

    // The test stream: word 0 of each packet counts packets, words 1 on a 16-bit counter scrambled with the
    // LFSR words; each direction keeps its own counters (up from 0, down from 0x8000). Transfer k (from 0)
    // runs down when pattern[k mod size] is true (default: always up). A dropped test packet is made and not
    // sent: the next takes its place.
    void set_test_directions(std::vector<bool> pattern);
    void drop_test_packet(uint64_t packet);
    uint64_t test_transfers() const;
    // After `transfers` test transfers (counted over the source's life) the test stream sends nothing more until the
    // limit is raised (and tqsim::kick()); the camera keeps the stream's transfers waiting meanwhile.
    void limit_test_transfers(uint64_t transfers);

    uint64_t frames_started() const;
    uint64_t packets_made() const;

  private:
    void start_frame();
    void make_packet(uint8_t* packet, size_t size);
    void make_test_packet(uint8_t* packet, size_t size, bool down);

    // The packed scene frame scrambled packet by packet, for packets of `payload` bytes.
    const std::vector<uint8_t>& scrambled(size_t payload);

    mutable std::mutex m_;
    KfImageFunction image_;
    std::shared_ptr<SceneRenderer> scene_;
    SceneRenderer::Frame scene_frame_; // the rendered frame behind packed_ (null: an image function made it)
    int scene_bits_ = 0;
    int scene_mirror_ = 0; // the flips behind packed_: 1 rows, 2 columns
    std::vector<uint8_t> scrambled_;
    size_t scrambled_payload_ = 0;
    KfStreamState state_;
    KfStreamState frame_state_;
    bool have_state_ = false;
    bool in_frame_ = false;
    uint64_t frame_ = 0; // frame being sent (from 0)
    uint64_t frames_started_ = 0;
    uint64_t frame_limit_ = ~uint64_t{0};
    uint64_t pending_triggers_ = 0;
    std::vector<uint8_t> packed_; // the frame's payload stream
    // The frame's samples before packing, kept: a frame-sized block per frame costs more under the sanitizers than
    // making the frame.
    std::vector<uint16_t> samples_;
    uint32_t next_index_ = 0;    // next packet index of the frame
    uint32_t frame_packets_ = 0; // packets of the frame
    uint64_t made_ = 0;
    std::map<uint64_t, int> lost_;
    std::map<uint64_t, uint16_t> marks_;
    uint16_t next_mark_ = 0;
    uint64_t next_marks_left_ = 0;
    std::map<uint64_t, int> zero_bits_;
    std::map<uint64_t, int> negative_;
    std::map<uint64_t, uint32_t> indices_;
    std::map<uint64_t, uint32_t> short_;
    struct TestCounters {
        uint16_t packet;
        uint16_t value;
    };
    TestCounters test_up_{0, 0}, test_down_{0, 0x8000};
    std::vector<bool> directions_;
    std::map<uint64_t, int> test_drops_;
    uint64_t test_packets_ = 0, test_transfers_ = 0;
    uint64_t test_limit_ = ~uint64_t{0};
};

// Grouped packing of samples at 8, 10, 12 or 14 bits: per 16 pixels the 16 high bytes, then the low nibbles
// (12, 14 bits) and the low bit pairs (10, 14 bits). Padded to whole groups. Into `out`, which keeps its storage
// from frame to frame; every byte of it is written.
void kf_pack_into(std::span<const uint16_t> samples, int bits, std::vector<uint8_t>& out);
// The bus time stamp of a camera time in seconds (byte 0 and 2 exchanged; seconds from bit 17, 1/8000 s from
// bit 4).
uint32_t kf_bus_stamp(double seconds);

} // namespace tqsim
