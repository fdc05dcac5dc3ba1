// Fixtures of the kg timing code's tests: the embedded G814 text, a kg camera on the simulated USB 3.0
// link board (opened with a kd model code, bound to SAL type 5 and family 6, G814 loaded), and a
// recorder of the register-writer calls that forwards each to the real writer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ccd2/families.h"
#include "ccd2/kg.h"
#include "cmos/kd.h"
#include "core/camera.h"
#include "core/context.h"
#include "core/device.h"
#include "platform/platform.h"
#include "sal/sal.h"
#include "sim/models/kg_camera.h"
#include "tqcam/kv.h"
#include "transport/usb_sim_fixture.h"

namespace kgtest {

constexpr uint32_t kSerial = 0x13380814;

inline std::string g814() {
    HMODULE module = nullptr;
    GetModuleHandleEx(0, nullptr, &module);
    const auto* blob = static_cast<const char*>(LoadResource(module, 4));
    const size_t size = SizeofResource(module, 4);
    return blob ? std::string(blob, size) : std::string();
}

// One register-writer call as the kg code made it.
struct WriterCall {
    enum Kind { Afe, Bit, B4, Read, Fram, Fr18 } kind;
    uint32_t a = 0, b = 0; // line/field and value; bank and offset; address
    uint32_t length = 0;
    std::vector<uint8_t> data;
};

// Records every writer call of this process and forwards it to the real writer; a call can be made to
// fail by its number (1: the first recorded).
struct WriterLog {
    static std::vector<WriterCall>& calls() {
        static std::vector<WriterCall> c;
        return c;
    }
    static int& fail_at() {
        static int n = 0;
        return n;
    }
    static int note(WriterCall c) {
        calls().push_back(std::move(c));
        return fail_at() != 0 && static_cast<int>(calls().size()) == fail_at() ? KV_ERR_WRITE : 0;
    }
    static int afe(_DEVICE* h, const uint8_t* p) {
        if (int rc = note({WriterCall::Afe, 0, 0, 5, std::vector<uint8_t>(p, p + 5)})) return rc;
        return xAFE_Write(h, p);
    }
    static int bit(_DEVICE* h, int line, int value) {
        if (int rc = note({WriterCall::Bit, static_cast<uint32_t>(line), static_cast<uint32_t>(value), 0, {}}))
            return rc;
        return xBit_Write(h, line, value);
    }
    static int b4(_DEVICE* h, int index, int value) {
        if (int rc = note({WriterCall::B4, static_cast<uint32_t>(index), static_cast<uint32_t>(value), 0, {}}))
            return rc;
        return xB4_Write(h, index, value);
    }
    static int read(_DEVICE* h, uint32_t address, uint32_t length, void* buffer) {
        if (int rc = note({WriterCall::Read, address, 0, length, {}})) return rc;
        return xM51_Read(h, address, length, buffer);
    }
    static int fram(_DEVICE* h, uint32_t bank, uint32_t offset, uint32_t length, const void* buffer) {
        const auto* p = static_cast<const uint8_t*>(buffer);
        if (int rc = note({WriterCall::Fram, bank, offset, length, std::vector<uint8_t>(p, p + length)})) return rc;
        return xFRAM_Write(h, bank, offset, length, buffer);
    }
    static int fr18(_DEVICE* h, uint32_t bank, uint32_t offset, uint32_t length, const void* buffer) {
        const auto* p = static_cast<const uint8_t*>(buffer);
        if (int rc = note({WriterCall::Fr18, bank, offset, length, std::vector<uint8_t>(p, p + length)})) return rc;
        return xFR18_Write(h, bank, offset, length, buffer);
    }
    static void install(_DEVICE* h) {
        calls().clear();
        fail_at() = 0;
        camera_local(h)->writers = RegisterWriterSlots{afe, bit, b4, read, xM51_Write, xX51_Write, fram, fr18};
    }
    static std::vector<WriterCall> of(WriterCall::Kind kind) {
        std::vector<WriterCall> out;
        for (const WriterCall& c : calls())
            if (c.kind == kind) out.push_back(c);
        return out;
    }
};

// A kg camera on the simulated link board with G814 loaded and mode 0 applied.
class KgSimTest : public usbtest::UsbSimTest {
  protected:
    void SetUp() override {
        UsbSimTest::SetUp();
        tqsim::set_fast_timeouts(true);
    }
    void TearDown() override {
        if (h_) {
            EXPECT_EQ(kvUninitialize(h_), 0);
        }
        h_ = nullptr;
        kg_.reset();
        UsbSimTest::TearDown();
    }
    // Plugs in a kg camera of this configuration, binds it as the device core would for a G814 and fills the kg
    // table; nothing of the timing text is loaded yet.
    void plug(tqsim::Usb30CameraConfig config = tqsim::Usb30CameraConfig::kd2c(kSerial)) {
        config.info.serial = kSerial;
        kg_ = tqsim::KgCamera::add(config);
        ASSERT_TRUE(kg_);
        void* handle = nullptr;
        ASSERT_EQ(kvInitialize(nullptr, kSerial, &handle), 0);
        h_ = static_cast<_DEVICE*>(handle);
        SAL_tqCAM_InitFtbl(h_, kSensorKgCCD);
        camera()->iModelFamily = kKgFamily;
        ASSERT_EQ(kg_InitFtbl(h_, camera()), 0);
    }
    // The next field the acquisition delivers, taken; null when none comes within 30 s.
    FLD* next_field() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            if (kvWaitForField(h_, 1000) != 0) continue;
            FLD* f = nullptr;
            if (kvAcquireField(h_, &f) == 0 && f) return f;
        }
        return nullptr;
    }
    void open(bool apply_mode = true) {
        kg_ = tqsim::KgCamera::add(tqsim::Usb30CameraConfig::kd2c(kSerial));
        ASSERT_TRUE(kg_);
        void* handle = nullptr;
        ASSERT_EQ(kvInitialize(nullptr, kSerial, &handle), 0);
        h_ = static_cast<_DEVICE*>(handle);
        // Only the model selection is bypassed: the SAL binding, family and writers of a kg camera.
        SAL_tqCAM_InitFtbl(h_, kSensorKgCCD);
        camera()->iModelFamily = kKgFamily;
        camera()->iBusSpeed = kKgBusSpeed;
        ASSERT_EQ(nb_InstallWriters(h_), 0);
        const std::string text = g814();
        ASSERT_EQ(kg_InitCCDparams(h_, camera()), 0);
        ASSERT_EQ(kg_ParseCCDparams(h_, camera(), text.c_str()), 0);
        ASSERT_EQ(kg_CheckCCDparams(h_, camera()), 0);
        camera()->dwOutBits = 12;
        SAL_KG_SetReset(ctx()); // as the hardware initialisation leaves it
        WriterLog::install(h_);
        if (apply_mode) {
            ASSERT_EQ(set_mode(0), 0);
            clear();
        }
    }
    // A mode request through the kd family's SetMode entry (under the mode mutex), as the kg table has it.
    int set_mode(uint32_t mode, uint32_t exposure_us = 10000) {
        return kd_SetMode(h_, camera(), exposure_us, mode, nullptr, 0, 0, 0, 0);
    }
    void clear() {
        kg_->with([](tqsim::CcdAddressSpace& s) { s.writes.clear(); });
        WriterLog::calls().clear();
        WriterLog::fail_at() = 0;
    }
    _CAMERA* camera() const { return h_->camera; }
    SAL_ctx_t* ctx() const { return &h_->sal; }
    tkgTWORK& up() const { return *SAL_KG_GetTWORK(ctx(), kNbUpload); }

    std::shared_ptr<tqsim::KgCamera> kg_;
    _DEVICE* h_ = nullptr;
};

} // namespace kgtest
