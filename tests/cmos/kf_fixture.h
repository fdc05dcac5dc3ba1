// The kf tests' camera: a simulated USB 2.0 camera opened by serial number (its sensor driver bound by the
// open), the kf table filled and, on request, brought up with an embedded timing text; the wire log read
// back as FPGA and sensor register writes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cmos/families.h"
#include "cmos/kf.h"
#include "cmos/kf_sensor.h"
#include "core/context.h"
#include "transport/usb20_fixture.h"

namespace kftest {

using usb20test::SetupOf;
using usb20test::Usb20Camera;
using usb20test::Usb20CameraConfig;

// Serials by model: a colour KF9P, a mono KF9P and a KF9J.
constexpr uint32_t kKf9pColour = 0x13370059;
constexpr uint32_t kKf9pMono = 0x13380058;
constexpr uint32_t kKf9j = 0x13380059;

// Embedded timing texts.
constexpr int kTextKF9P = 101, kTextKF9PS = 103, kTextMT9J003 = 128;

// One register write as it went over the wire.
struct Written {
    char target; // 'A' FPGA Ax register, 'S' sensor register
    uint16_t reg;
    uint16_t value;
    bool operator==(const Written&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Written& w) {
    char s[40];
    snprintf(s, sizeof s, "%c 0x%04X = 0x%04X", w.target, w.reg, w.value);
    return os << s;
}

// The FPGA and sensor register writes of a device in the wire log, in order. Sensor writes are read with
// the address width of the sensor's address (0x10: two bytes).
inline std::vector<Written> register_writes(int device) {
    std::vector<Written> out;
    for (const tqsim::WireEntry& e : usb20test::vendor_requests(device)) {
        const SetupOf s(e);
        if (s.request == kVrFpgaWrite) out.push_back({'A', s.value, s.index});
        if (s.request != kVrI2cWrite || (s.value != kI2cMT9P031 && s.value != kI2cMT9J003)) continue;
        const size_t width = s.value == kI2cMT9J003 ? 2 : 1;
        if (e.head_size < width + 2) continue;
        const uint16_t reg = width == 2 ? static_cast<uint16_t>(e.head[0] << 8 | e.head[1]) : e.head[0];
        out.push_back({'S', reg, static_cast<uint16_t>(e.head[width] << 8 | e.head[width + 1])});
    }
    return out;
}

inline std::vector<Written> to_written(const std::vector<KfWrite>& writes) {
    std::vector<Written> out;
    for (const KfWrite& w : writes)
        out.push_back({w.target == KfWrite::Fpga ? 'A' : 'S', w.reg, w.value});
    return out;
}

// The writes to one register.
inline std::vector<uint16_t> values_of(const std::vector<Written>& writes, char target, uint16_t reg) {
    std::vector<uint16_t> out;
    for (const Written& w : writes)
        if (w.target == target && w.reg == reg) out.push_back(w.value);
    return out;
}

class KfCamera : public usb20test::Usb20Test {
  protected:
    void TearDown() override {
        state.reset();
        if (handle) {
            EXPECT_EQ(kvUninitialize(handle), 0);
        }
        handle = nullptr;
        Usb20Test::TearDown();
    }
    // Plugs in and opens a camera; the kf table is filled (kh when asked). The tests drive the family's operations
    // as the kv calls do: under the camera's state lock, held from here on (release_state() lets it go for a test
    // that runs the status thread).
    void open(uint32_t serial, uint16_t bcd = 3, bool kh = false) {
        Usb20CameraConfig config = Usb20CameraConfig::ready(bcd);
        config.serial = serial;
        dev = Usb20Camera::add(config, &sim);
        ASSERT_EQ(kvInitialize(nullptr, serial, &handle), 0);
        h = static_cast<_DEVICE*>(handle);
        camera = h->camera;
        ASSERT_EQ(kh ? kh_InitFtbl(h, camera) : kf_InitFtbl(h, camera), 0);
        table = family_table(h);
        local = camera_local(h);
        state = std::make_unique<StateLock>(h);
        tqsim::clear_wire_log();
    }
    void release_state() { state.reset(); }
    // Closes the camera opened last (its state lock let go first: the close removes it) and unplugs it.
    void close_camera() {
        release_state();
        EXPECT_EQ(kvUninitialize(handle), 0);
        handle = nullptr;
        tqsim::remove(dev);
    }
    // Brings the camera up with an embedded text; the bring-up's result.
    int bring_up(int text_id) {
        text = usb20test::embedded_text(text_id);
        return kf_InitHardware(h, camera, text.data());
    }
    std::vector<Written> writes() const { return register_writes(dev); }
    // The status thread's round: the pending request applied.
    void load() { ASSERT_EQ(kf_LoadTG(h, camera), 0); }

    int dev = -1;
    std::shared_ptr<Usb20Camera> sim;
    void* handle = nullptr;
    _DEVICE* h = nullptr;
    _CAMERA* camera = nullptr;
    CameraFtbl* table = nullptr;
    CameraLocal* local = nullptr;
    std::unique_ptr<StateLock> state;
    std::string text;
};

} // namespace kftest
