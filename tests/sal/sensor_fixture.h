// Fixture of the CMV2000, CMV300 and VITA1300 driver tests: a simulated kd camera of the model opened with
// kvInitialize (so the core has bound its sensor driver and brought it up), its sensor link, its
// calibration, its settings, and the log lines the driver writes.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cmos/families.h"
#include "cmos/kd_profile.h"
#include "core/tq_device_setup.h"
#include "sal/sal_access.h"
#include "sal/sal_cmv.h"
#include "sal/sal_fixture.h"
#include "support/capture_stderr.h"

namespace saltest {

using tqsim::SensorLink;
using usbtest::virtual_ms;
using Writes = std::vector<std::pair<uint16_t, uint16_t>>;

constexpr uint32_t kMonoSerial = 0x13380050; // serial model byte 0x50: monochrome

struct SensorModel {
    const char* code;
    SensorLink::Kind kind;
    int format;
};
constexpr SensorModel kKD2C{"KD2C", SensorLink::Kind::Cmv2000, 1};
constexpr SensorModel kKD3C{"KD3C", SensorLink::Kind::Cmv300, 3};
constexpr SensorModel kKDNO{"KDNO", SensorLink::Kind::Vita1300, 2};

class SensorTest : public SalTest {
  protected:
    void TearDown() override {
        log_.reset();
        TraceLevel = 3;
        SalTest::TearDown();
    }
    void open_model(const SensorModel& m, uint32_t serial = kMonoSerial) {
        Usb30CameraConfig config = Usb30CameraConfig::kd2c(serial);
        config.info.model = m.code;
        config.link_sensor = m.kind;
        config.sensor_format = m.format;
        config.capabilities = capabilities_;
        Usb30Camera::add(config, &sim_);
        void* handle = nullptr;
        ASSERT_EQ(kvInitialize(nullptr, serial, &handle), 0);
        h_ = static_cast<_DEVICE*>(handle);
        ASSERT_EQ(kd_InitFtbl(h_, camera()), 0); // the family table (temperature, extension codes)
        sim_->clear_commands();
        link().clear_sensor_writes();
        TraceLevel = 1; // the bring-up traces these tests look for print below 2
        log_ = std::make_unique<tqtest::CaptureStderr>();
    }
    SensorLink& link() { return sim_->sensor_link(); }
    std::string log() { return log_ ? log_->text() : std::string(); }
    uint16_t fpga(uint16_t reg) { return sim_->fpga_register(reg); }
    uint16_t sensor(uint16_t reg) { return sim_->sensor_register(reg); }
    TQ_DEVICE_SETUP& setup() { return tq_device_setup(camera()); }
    void set_clock(uint32_t mhz) { camera()->Frequency = static_cast<int32_t>(mhz); }
    uint32_t clock() { return static_cast<uint32_t>(camera()->Frequency); }
    bool ready() { return io().dwSensorReady != 0; }
    void set_frame(uint32_t width, uint32_t height, uint32_t bits) {
        camera()->XModeCurrent.dwOutWidth = width;
        camera()->XModeCurrent.dwOutLines = height;
        io().dwTransferBits = bits;
    }
    // A frequency record and, with `words` 3 or 4, a table whose entry i holds {frequency, i words...}
    // made by `entry`.
    void calibrate(KdCalibFreq f, int which = -1,
                   const std::function<void(uint16_t*, uint32_t, uint16_t)>& entry = nullptr) {
        io().kdCalibFreq = f;
        if (which < 0) return;
        KdCalibTable* t = kd_calib_rebuild(camera_local(h_), which, f.freq_min, f.freq_max, f.freq_step);
        ASSERT_NE(t, nullptr);
        for (uint32_t i = 0; i < t->count; ++i) {
            uint16_t* e = t->entries + i * t->words;
            const uint16_t mhz = static_cast<uint16_t>(f.freq_min + i * f.freq_step);
            e[0] = mhz;
            if (entry) entry(e, i, mhz);
        }
    }
    // Sensor writes to one register, in order.
    std::vector<uint16_t> writes_to(uint16_t reg) {
        std::vector<uint16_t> out;
        for (const auto& [r, v] : link().sensor_writes())
            if (r == reg) out.push_back(v);
        return out;
    }
    // FPGA writes to one register, in order.
    std::vector<int> fpga_writes_to(int reg) {
        std::vector<int> out;
        for (const auto& [r, v] : fpga_writes())
            if (r == reg) out.push_back(v);
        return out;
    }
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    uint16_t capabilities_ = 0;
    std::unique_ptr<tqtest::CaptureStderr> log_;
};

} // namespace saltest
