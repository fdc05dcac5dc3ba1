// Fixture of the EV76C5x0 driver tests: a simulated KDEV or KDE2 opened with kvInitialize (so the core has
// bound the layer to its sensor type), the sensor and FPGA writes it received, and a request in XModeCurrent
// to give the handlers a window and an exposure.
#pragma once

#include <utility>
#include <vector>

#include "records/txmode.h"
#include "sal/sal_access.h"
#include "sal/sal_ev.h"
#include "sal/sal_fixture.h"

namespace saltest {

using RegWrite = std::pair<int, int>; // {register, value}

class EvTest : public SalTest {
  protected:
    static constexpr uint32_t kKdevSerial = 0x13320150;
    static constexpr uint32_t kKde2Serial = 0x13320251;

    void open_ev(Usb30CameraConfig config) {
        Usb30Camera::add(config, &sim_);
        void* handle = nullptr;
        ASSERT_EQ(kvInitialize(nullptr, config.info.serial, &handle), 0);
        h_ = static_cast<_DEVICE*>(handle);
        sim_->clear_commands();
    }
    void open_kdev() { open_ev(Usb30CameraConfig::kdev(kKdevSerial)); }
    void open_kde2() { open_ev(Usb30CameraConfig::kde2(kKde2Serial)); }

    // Sensor register writes (format 0: 0x80 | address, value high, value low), in order.
    std::vector<RegWrite> sensor_writes() {
        std::vector<RegWrite> out;
        for (const Bytes& d : sent(kU3SensorWrite))
            out.push_back({d[0] & 0x7F, d[1] << 8 | d[2]});
        return out;
    }
    // The writes to one register, in order.
    static std::vector<int> values_of(const std::vector<RegWrite>& writes, int reg) {
        std::vector<int> out;
        for (const RegWrite& w : writes)
            if (w.first == reg) out.push_back(w.second);
        return out;
    }
    // A request in XModeCurrent: a full-frame record of 1280 x 1024 (or skipped by 2) with active offsets.
    void set_window(uint32_t width, uint32_t height, uint32_t skip = 1, uint32_t exposure_us = 1000) {
        tXMODE& x = camera()->XModeCurrent;
        x.mode.dwCx = 1280 / skip;
        x.mode.dwCy = 1024 / skip;
        x.mode.Htotal = static_cast<int32_t>(1280 / skip);
        x.mode.Vtotal = static_cast<int32_t>(1024 / skip);
        x.mode.effSkpX = x.mode.effSkpY = skip;
        x.mode.HactvStart = 16;
        x.mode.VactvStart = 8;
        x.dwOutX = x.dwOutY = 0;
        x.dwOutWidth = width;
        x.dwOutLines = height;
        camera()->dwExposure = exposure_us;
    }
    void set_clock(uint32_t mhz) { SAL_SetClockFrequency(ctx(), mhz); }
};

} // namespace saltest
