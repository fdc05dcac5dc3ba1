// The kd camera's image stream on EP 0x81: whole frames that each start on a transfer boundary with a packet
// header (IH), then the payload in the announced packing and the end marker 0xFFF0, the transfer ending
// short; faults injected by frame count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "sim/parts/packet_source.h"
#include "sim/parts/scene.h"

namespace tqsim {

// What the camera streams with, read from its registers as a frame starts.
struct KdStreamRegisters {
    uint16_t fpga8 = 0x000C; // low byte: flags (bits per pixel, 0x10 grouped packing); high byte: mode slot
    uint8_t inputs = 0;      // levels of the digital inputs (4 bits), carried in bits 16-19 of the packet index
    uint16_t fpga9 = 0;      // output format: 1 with an 8-bit depth sends the 8-bit samples in 16-bit words
};

// Sample value (low `bits` bits used) at a frame number (from 0), column and row.
using KdImageFunction = std::function<uint16_t(uint64_t frame, uint32_t x, uint32_t y)>;

// The default pattern as a sensor's window reads it: output (x, y) shows pattern(frame, x0 + column × step,
// y0 + row × step), where column and row are x and y, or counted from the other end where the read-out mirrors.
// Made a row at a time, so that a frame costs about what sending it does.
struct KdPatternWindow {
    bool on = false;
    uint32_t x0 = 0, y0 = 0, step = 1;
    bool mirror_rows = false, mirror_columns = false;
};

// A frame as a sensor model lets it start: its size in output pixels and lines and its image, either a function
// of the frame number and output column and row, the default pattern through a window, or a rendered scene
// (12-bit samples, row by row) that the FPGA brings to the stream's depth.
struct KdFrame {
    uint32_t width = 0, height = 0;
    KdImageFunction image;
    SceneRenderer::Frame scene;
    KdPatternWindow pattern;
};

// What decides, for a source driven by a sensor model, whether the next frame starts and with what window.
// Both are called with the source's lock held (and the camera's, inside a transfer): they must not call back
// into the source.
class KdFrameGate {
  public:
    virtual ~KdFrameGate() = default;
    // A frame may start now; false keeps the stream's transfers waiting.
    virtual bool frame_ready() = 0;
    // A frame starts: `frame` holds the source's own geometry and image, which the gate replaces.
    virtual void take_frame(KdFrame* frame) = 0;
};

class KdFrameSource : public PacketSource {
  public:
    static constexpr uint16_t kMark = 0xDEDA;
    static constexpr uint16_t kEndMarker = 0xFFF0;
    static constexpr size_t kHeader = 16;

    // The default image: (y × 64 + x + frame) modulo 2^14, so that every sample tells its place.
    static uint16_t pattern(uint64_t frame, uint32_t x, uint32_t y);
    // Payload bytes of a frame: width × height, × 2 unless 8 bits (not in words), scaled by 5/8, 3/4, 7/8 when
    // grouped.
    static size_t payload_bytes(uint32_t width, uint32_t height, uint8_t flags, bool words = false);
    // The payload of a frame in the packing the flags announce; `words`: 8-bit samples in 16-bit words.
    static std::vector<uint8_t> payload(uint64_t frame, uint32_t width, uint32_t height, uint8_t flags,
                                        const KdImageFunction& image, bool words = false);
    // The same for samples already made (low bits used), into `out`, which keeps its storage; `samples` is left
    // masked to the flags' depth.
    static void pack_into(std::vector<uint16_t>& samples, uint32_t width, uint32_t height, uint8_t flags, bool words,
                          std::vector<uint8_t>& out);

    void set_geometry(uint32_t width, uint32_t height);
    void set_image(KdImageFunction image);
    // Set by the camera before each transfer; taken when a frame starts.
    void set_registers(const KdStreamRegisters& registers);

    size_t fill_transfer(uint8_t* data, size_t max, size_t packet) override;
    void fill(uint8_t* packet, size_t size) override;

    // Faults and overrides by frame count (from 0 over the source's life).
    void set_flags(uint64_t frame, uint8_t flags); // header flags instead of FPGA 8's low byte
    void set_mark(uint64_t frame, uint16_t mark);  // another status mark (0xBEDA, 0xBEBE, 0xBABA or any other)
    void drop_marker(uint64_t frame);              // the end marker is sent as 0
    void repeat_frame(uint64_t frame);             // the frame is sent twice, with the same header (frame and slot)
    // Transfer k (from 0 over the source's life) is made and not sent: the next one takes its place.
    void drop_transfer(uint64_t transfer);

    // A sensor model that gates the frames and gives each its window (null: every frame at set_geometry).
    void set_gate(std::shared_ptr<KdFrameGate> gate);

    // After `frames` frames (from now on counted over the source's life) the source has nothing more to send.
    void limit_frames(uint64_t frames);
    // Something is left to send; the camera keeps the stream's transfers waiting otherwise.
    bool ready() const override;

    uint64_t frames_started() const;
    uint64_t transfers_made() const;

  private:
    void start_frame(size_t max);
    // payload() into buffers that keep their storage.
    static void make_payload(uint64_t frame, uint32_t width, uint32_t height, uint8_t flags,
                             const KdImageFunction& image, bool words, std::vector<uint16_t>& samples,
                             std::vector<uint8_t>& out);
    // The default pattern through a window, into `samples`.
    static void make_pattern(uint64_t frame, uint32_t width, uint32_t height, const KdPatternWindow& window,
                             std::vector<uint16_t>& samples);
    // A rendered scene at the depth and packing the flags announce; the last one is kept while it serves.
    std::shared_ptr<const std::vector<uint8_t>> scene_payload(const SceneRenderer::Frame& scene, uint8_t flags,
                                                              bool words);
    size_t frame_size() const { return kHeader + payload_->size() + 2; }
    void copy_frame(uint8_t* out, size_t from, size_t n) const;

    mutable std::mutex m_;
    KdImageFunction image_;
    std::shared_ptr<KdFrameGate> gate_;
    KdStreamRegisters registers_;
    uint32_t width_ = 64, height_ = 16;
    // The frame being sent: header, payload (shared with the scene cache while the settings hold), marker.
    uint8_t header_[kHeader] = {};
    std::shared_ptr<const std::vector<uint8_t>> payload_ = std::make_shared<const std::vector<uint8_t>>();
    uint8_t marker_[2] = {};
    bool in_frame_ = false;
    size_t at_ = 0; // bytes of it sent
    struct ScenePayload {
        SceneRenderer::Frame scene;
        uint8_t flags = 0;
        bool words = false;
        std::shared_ptr<const std::vector<uint8_t>> payload;
    } scene_cache_;
    // The image function's frames are made in these, kept from frame to frame: a frame-sized block per frame costs
    // more under the sanitizers than making the frame.
    std::vector<uint16_t> pattern_samples_;
    std::shared_ptr<std::vector<uint8_t>> pattern_payload_;
    bool repeat_pending_ = false;
    uint64_t frames_ = 0;
    uint64_t limit_ = ~uint64_t{0};
    uint64_t transfers_ = 0;
    uint32_t index_ = 0; // running transfer index of the header
    std::map<uint64_t, uint8_t> flags_;
    std::map<uint64_t, uint16_t> marks_;
    std::set<uint64_t> no_marker_;
    std::set<uint64_t> repeat_;
    std::set<uint64_t> drop_;
};

} // namespace tqsim
