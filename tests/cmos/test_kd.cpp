// The kd family over the simulated KD2C with the recording SAL handler set: table, bring-up, the mode-mutex
// wrappers and the device operations.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cmos/families.h"
#include "cmos/kd.h"
#include "cmos/kd_profile.h"
#include "cmos/kf.h"
#include "sal/sal_dio.h"
#include "core/context.h"
#include "core/timing_text.h"
#include "platform/platform.h"
#include "sal/recording_sal.h"
#include "sal/sal_fixture.h"
#include "sim/core/tqsim.h"
#include "support/capture_stderr.h"
#include "support/mutex_holder.h"

namespace saltest {
namespace {

constexpr int kTextKF9P = 101; // a CMOS timing text with seven listed modes

// The KF9P text with its first two modes listed (full frame, binning 2 x 2) and no dummy line, as a kd text: the
// other modes step by more than two, which no kd sensor does, and a kd frame holds no line below the image.
char* two_mode_text() {
    char* text = nullptr;
    if (load_timing_text(nullptr, kTextKF9P, &text) != 0) return nullptr;
    std::string edited(text);
    std::free(text);
    // Each search string starts with a line break, so it matches only at the start of a line. The
    // mode count goes from 7 to 2, while the seven-value dummy-line row keeps its length and just
    // turns to zeros.
    for (const auto& [from, to] : {std::pair{"\n:ModeCnt = 7", "\n:ModeCnt = 2"},
                                   std::pair{"\n:VdummyB = 1 1 1 1 1 1 1", "\n:VdummyB = 0 0 0 0 0 0 0"}}) {
        const size_t at = edited.find(from);
        // A missing line ends the edit with null, so a test can't go on with a text that still
        // lists seven modes or a dummy line.
        if (at == std::string::npos) return nullptr;
        edited.replace(at, strlen(from), to);
    }
    return strdup(edited.c_str());
}

using tqtest::MutexHolder;

// Splits the set-up in two: start() opens the camera and binds the table and handlers, bring_up()
// runs the hardware initialisation. A test can therefore change the table, the handler answers or
// the registers between the two.
class Kd : public SalTest {
  protected:
    void SetUp() override { SalTest::SetUp(); }
    void TearDown() override {
        // The text comes from strdup, hence free and not delete; a test that made none passes
        // null, which free accepts.
        std::free(text_);
        SalTest::TearDown();
    }
    // Opens a KD2C as configured, fills the kd table and installs the recording set.
    void start(const Usb30CameraConfig& config = Usb30CameraConfig::kd2c(kSerial)) {
        dev_ = Usb30Camera::add(config, &sim_);
        void* handle = nullptr;
        ASSERT_EQ(kvInitialize(nullptr, kSerial, &handle), 0);
        h_ = static_cast<_DEVICE*>(handle);
        // The kd table is filled directly, without kvInitializeHardware, so the tests can call the
        // kd functions one by one before a bring-up.
        ASSERT_EQ(kd_InitFtbl(h_, camera()), 0);
        rec_.install(h_, RecordingSal::Fill::All);
        rec_.fps(25.0f, 50.0f);
        // Opening the camera and filling the table may leave traffic behind; both logs are emptied
        // so that a test's checks see just what follows start().
        sim_->clear_commands();
        rec_.clear();
        // A test that calls start() in a loop makes the text once and uses it again for each
        // camera; TearDown frees it.
        if (!text_) {
            text_ = two_mode_text();
            ASSERT_NE(text_, nullptr);
        }
    }
    int bring_up() {
        if (!text_) return -1;
        // kd_InitHardware takes a writable buffer, so each bring-up gets its own copy and text_
        // stays whole for the next one. Without a text the answer is -1, apart from the codes the
        // tests expect.
        std::string copy(text_);
        return kd_InitHardware(h_, camera(), copy.data());
    }
    CameraFtbl& table() { return *family_table(h_); }
    std::vector<uint8_t> requests() {
        std::vector<uint8_t> out;
        for (const Usb30Camera::Command& c : sim_->commands())
            out.push_back(c.request);
        return out;
    }

    RecordingSal rec_;
    char* text_ = nullptr;
    int dev_ = -1;
};

TEST_F(Kd, TableOverridesAndTheSalEntriesWhenBound) {
    start();
    const CameraFtbl& t = table();
    EXPECT_EQ(t.LoadTG, nullptr);
    EXPECT_EQ(t.IsReady, nullptr);
    EXPECT_EQ(t.Cooler, nullptr);
    EXPECT_EQ(t.ParseProfile, nullptr);
    EXPECT_EQ(t.ParseBadPixelsListNFFS, nullptr);
    EXPECT_EQ(t.GetMaxBPLSize, nullptr);
    EXPECT_EQ(t.InitHardware, kd_InitHardware);
    EXPECT_EQ(t.SetMode, kd_SetMode);
    EXPECT_EQ(t.SetModeEx, kd_SetModeEx);
    EXPECT_EQ(t.GetTemperatureEx, kd_GetTemperatureEx);
    EXPECT_EQ(t.ParseCCDparams, kf_ParseCCDparams);
    EXPECT_NE(t.ParseLine, nullptr);
    EXPECT_NE(t.GetModeDescriptor, nullptr);
    // The core binds the KD2C at open: the SAL trigger and GPIO glue.
    EXPECT_EQ(t.PingTrigger, SAL_TQCAM_PingTrigger);
    EXPECT_EQ(t.SetGPIO, SAL_TQCAM_SetGPIO);
    EXPECT_EQ(t.GetGPIO, SAL_TQCAM_GetGPIO);
    // With the handlers flagged as unset, filling the table again must bind the kd functions that
    // write the FPGA themselves. The flag is set back below, before the later fills.
    camera()->sal.handlers_set = 0;
    ASSERT_EQ(kd_InitFtbl(h_, camera()), 0);
    EXPECT_EQ(table().PingTrigger, kd_PingTrigger);
    EXPECT_EQ(table().SetSWTriggerValue, kd_SetSWTriggerValue);
    EXPECT_NE(table().SetGPIO, SAL_TQCAM_SetGPIO);
    camera()->sal.handlers_set = 1;
    // Bad pixels are corrected by the kd rule (8-bit frames of second-bank modes), not kh's.
    ASSERT_EQ(kh_InitFtbl(h_, camera()), 0);
    // The kh entry is kept by value, because the next fill writes over the same table; without the
    // copy there would be nothing to compare the kd entry with.
    const auto kh_correct = table().CorrectBadPixels;
    ASSERT_EQ(kd_InitFtbl(h_, camera()), 0);
    EXPECT_NE(table().CorrectBadPixels, nullptr);
    EXPECT_NE(table().CorrectBadPixels, kh_correct);
}

// Start state 5 shows the firmware split: with minor 7 the bring-up succeeds without a reset, with
// minor 6 it resets the camera once and ends with 55. An FPGA type of 0 ends with 21 before the
// state is read.
TEST_F(Kd, BringUpChecksTheFpgaTypeAndRecoversTheStartState) {
    struct Case {
        uint16_t type;
        uint16_t state;
        uint8_t minor;
        int result;
        int resets;
        bool state_read;
    } cases[] = {
        {0x4B44, 0, 7, 0, 0, true}, {0x434C, 0, 7, 0, 0, true},  {0x0000, 0, 7, 21, 0, false},
        {0x4B44, 5, 7, 0, 0, true}, {0x4B44, 5, 6, 55, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.type << " state " << c.state << " fw 2." << int(c.minor));
        Usb30CameraConfig config = Usb30CameraConfig::kd2c(kSerial);
        config.fpga_type = c.type;
        config.device_state = c.state;
        config.firmware_minor = c.minor;
        start(config);
        tqtest::CaptureStderr err;
        EXPECT_EQ(bring_up(), c.result);
        EXPECT_EQ(sim_->resets(), c.resets);
        EXPECT_EQ(camera()->bHardwareInitialised, c.result == 0 ? 1 : 0);
        if (c.type == 0) {
            EXPECT_NE(err.text().find("Error: kd_InitHardware unknown FPGA KD type:x0000"), std::string::npos);
        }
        // The type read alone, or the state read after it (firmware before 2.7 reads on another request).
        if (c.minor == 7) {
            EXPECT_EQ(sent(kU3FpgaRead).size() > 1, c.state_read);
        }
        if (c.result == 0) {
            // Holds for the case that began in state 5 as well, so a successful bring-up leaves
            // register 2 at 0 whatever the start state was.
            EXPECT_EQ(sim_->fpga_register(2), 0);
        }
        // Each case opens its camera under the same serial, so the previous one is closed and
        // unplugged before the next start().
        close();
        tqsim::remove(dev_);
    }
}

TEST_F(Kd, BringUpFailuresEndItWithTheirCodes) {
    start();
    // The injected failure is spent by the first bring-up: the next one gets past the FPGA read
    // and fails at the sensor enable with 49.
    sim_->fail_requests(kU3FpgaRead);
    EXPECT_EQ(bring_up(), 2);
    rec_.answer(kEnableSensor, 1);
    // Clears the recorded calls but not the answer set just before, which the next bring-up still
    // meets.
    rec_.clear();
    EXPECT_EQ(bring_up(), 49);
    EXPECT_EQ(camera()->bHardwareInitialised, 0);
    for (int s : rec_.slots())
        EXPECT_NE(s, kSetWidth) << "no SetMode after a failed sensor enable";
    rec_.answer(kEnableSensor, 0);
    // A text whose check fails: its code, the flag clear, no mode applied.
    table().ParseCCDparams = [](_DEVICE*, _CAMERA*, char*) { return 23; };
    rec_.clear();
    EXPECT_EQ(bring_up(), 23);
    EXPECT_EQ(camera()->bHardwareInitialised, 0);
    EXPECT_EQ(camera()->iXModeRing, 0u);
    // A failing profile parse is only logged.
    table().ParseCCDparams = kf_ParseCCDparams;
    table().ParseProfileNFFS = [](_DEVICE*, char*) { return 7; };
    tqtest::CaptureStderr err;
    EXPECT_EQ(bring_up(), 0);
    EXPECT_NE(err.text().find("Error parsing Profile (7)"), std::string::npos);
}

TEST_F(Kd, BringUpSetsDefaultsAndAppliesAFirstMode) {
    start();
    // Zero stands for a depth not yet chosen, so the 12 checked below must come from the bring-up.
    camera()->dwOutBits = 0;
    ASSERT_EQ(bring_up(), 0);
    EXPECT_EQ(camera()->iBusSpeed, 3600);
    EXPECT_EQ(camera()->iPPTB, 1024);
    EXPECT_EQ(camera()->dwOutBits, 12u);
    EXPECT_EQ(camera()->bEdgeRepair, 1);
    EXPECT_EQ(camera()->dwRingSize, 4u);
    EXPECT_DOUBLE_EQ(camera()->filter.red_gain, camera()->defaultWB[0]);
    EXPECT_EQ(io().dwGpiMode[0], 8u);
    EXPECT_EQ(io().dwGpoMode[0], 0u);
    EXPECT_EQ(io().byHdrT1, 60);
    EXPECT_EQ(io().byHdrT2, 30);
    EXPECT_EQ(io().wHdrKneePoint1, 40);
    EXPECT_EQ(io().wHdrKneePoint2, 60);
    EXPECT_EQ(io().wLinLog, 1);
    // Entry 0 is left out of the check: one mode has been applied and the ring index stands at 1,
    // so the other 255 entries must still carry the -1 mark.
    for (int k = 1; k < 256; ++k)
        ASSERT_EQ(camera()->XModeRing[k].iSeq, -1);
    // The first mode went to the sensor: the ring moved and the handler log holds the push.
    EXPECT_EQ(camera()->iXModeRing, 1u);
    const std::vector<int> slots = rec_.slots();
    EXPECT_NE(std::find(slots.begin(), slots.end(), kSetDataRate), slots.end());
    EXPECT_NE(std::find(slots.begin(), slots.end(), kSetWidth), slots.end());
    // A second call touches no register and renews the bit depth and edge repair.
    camera()->dwOutBits = 0;
    camera()->bEdgeRepair = 0;
    sim_->clear_commands();
    rec_.clear();
    EXPECT_EQ(bring_up(), 0);
    EXPECT_TRUE(sim_->commands().empty());
    EXPECT_TRUE(rec_.calls().empty());
    EXPECT_EQ(camera()->dwOutBits, 12u);
    EXPECT_EQ(camera()->bEdgeRepair, 1);
}

TEST_F(Kd, PacketsPerTransferFromConfigIni) {
    // A value within range is kept (512), and one somewhat too large is cut to 1024 without a
    // message (1234). Values of 0 and 5000 are refused: the default of 1024 stays and a message
    // naming PPTB is logged.
    const struct {
        const char* ini;
        int pptb;
        bool logged;
    } cases[] = {{nullptr, 1024, false},
                 {"PPTB=1234\n", 1024, false},
                 {"PPTB=512\n", 512, false},
                 {"PPTB=0\n", 1024, true},
                 {"PPTB=5000\n", 1024, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini ? c.ini : "absent");
        // Written before start() so that the file is in place for the bring-up; the absent case
        // still has the section header, just no PPTB key.
        write_resource("config.ini", std::string("[BrimCode\\kv77api]\n") + (c.ini ? c.ini : ""));
        start();
        tqtest::CaptureStderr err;
        ASSERT_EQ(bring_up(), 0);
        EXPECT_EQ(camera()->iPPTB, c.pptb);
        EXPECT_EQ(err.text().find("PPTB") != std::string::npos, c.logged) << err.text();
        close();
        tqsim::remove(dev_);
    }
}

TEST_F(Kd, HighSpeedLinkGetsItsBusSpeed) {
    Usb30CameraConfig config = Usb30CameraConfig::kd2c(kSerial);
    config.super_speed = false;
    start(config);
    ASSERT_EQ(bring_up(), 0);
    EXPECT_EQ(camera()->iBusSpeed, 384);
}

TEST_F(Kd, WrappersTimeOutOnABusyModeMutexAndFallBackOnSetMode) {
    start();
    ASSERT_EQ(bring_up(), 0);
    const uint32_t timeouts = camera()->dwLoadTGTimeout;
    const uint64_t begin = usbtest::virtual_ms();
    {
        // The mutex is held for this block alone. The wrapper gives up after at least 5000 ms of
        // virtual time, although the call passes 1000, and counts the timeout; the calls after the
        // block find the mutex free.
        MutexHolder hold(camera_local(h_)->mode_mutex);
        tqtest::CaptureStderr err;
        EXPECT_EQ(kd_SetMode(h_, camera(), 1000, 0, nullptr, 0, 0, 0, 0), KV_ERR_TIMEOUT);
        EXPECT_NE(err.text().find("LoadTG dwLoadTGTimeout\r\n"), std::string::npos);
        EXPECT_GE(usbtest::virtual_ms() - begin, 5000u);
    }
    EXPECT_EQ(camera()->dwLoadTGTimeout, timeouts + 1);

    // Without a SensorFtbl setter: SetMode with the stored arguments, the new value and word 4 = 1.
    ASSERT_EQ(kd_SetMode(h_, camera(), 1000, 1, nullptr, 4, 2, 400, 300), 0);
    sensors().SetWidth = nullptr;
    EXPECT_EQ(kd_SetWidth(h_, camera(), 200), 0);
    EXPECT_EQ(camera()->XModeCurrent.dwRoiWidth, 200u);
    EXPECT_EQ(camera()->XModeCurrent.dwRoiX, 4u);
    EXPECT_EQ(camera()->XModeCurrent.dwRoiHeight, 300u);
    EXPECT_EQ(camera()->XModeCurrent.bKfExposureOnly, 1u);
    EXPECT_EQ(camera()->XModeCurrent.dwModeIndex, 1u);
    // With neither the setter nor SetMode there is nothing to fall back on, so both wrappers
    // answer 12.
    sensors().SetMode = nullptr;
    EXPECT_EQ(kd_SetWidth(h_, camera(), 200), 12);
    EXPECT_EQ(kd_SetMode(h_, camera(), 1000, 1, nullptr, 0, 0, 0, 0), 12);
    EXPECT_EQ(kd_IsSetModeComplete(h_, camera()), 1);
}

TEST_F(Kd, SetModeExTakesOnlyTheTransferSize) {
    start();
    camera()->iPPTB = 1024;
    SETMODE request{};
    // The accepted range is 128 to 1024, both ends included. These are the values just outside it,
    // and a refused one must leave the stored size as it was.
    for (uint32_t pptb : {127u, 1025u}) {
        request.dwPPTB = pptb;
        EXPECT_EQ(kd_SetModeEx(h_, camera(), &request), 11);
        EXPECT_EQ(camera()->iPPTB, 1024);
    }
    for (uint32_t pptb : {128u, 1024u}) {
        request.dwPPTB = pptb;
        EXPECT_EQ(kd_SetModeEx(h_, camera(), &request), 0);
        EXPECT_EQ(camera()->iPPTB, static_cast<int32_t>(pptb));
    }
    EXPECT_TRUE(rec_.calls().empty());
}

TEST_F(Kd, LedSettingsInRegisterSeven) {
    start();
    // Led 1 uses the low byte and led 2 the high byte. Led 1 in mode 4 turns 0x0017 into 0x0011:
    // the low bits go from 7 to 1 and 0x10 stays. Led 2 in mode 8 turns 0x0700 into 0x1000: the
    // low bits are cleared and the byte's 0x10 is set. For led 3, mode 7 sets bit 15 and mode 8
    // clears it, with bit 0 untouched.
    const struct {
        uint32_t led, mode;
        uint16_t before;
        int result;
        int after;
    } cases[] = {
        {3, 1, 0x0000, 11, 0x0000}, {1, 4, 0x0017, 0, 0x0011},  {2, 8, 0x0700, 0, 0x1000},  {1, 7, 0x0017, 0, 0x0000},
        {3, 7, 0x0001, 0, 0x8001},  {3, 8, 0x8001, 0, 0x0001},  {0, 7, 0x0000, 11, 0x0000}, {1, 2, 0x0000, 11, 0x0000},
        {1, 6, 0x0000, 11, 0x0000}, {1, 9, 0x0000, 11, 0x0000}, {2, 3, 0x1000, 0, 0x1300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "led " << c.led << " mode " << c.mode);
        sim_->set_fpga_register(7, c.before);
        sim_->clear_commands();
        EXPECT_EQ(kd_SetLED(h_, camera(), c.led, c.mode), c.result);
        EXPECT_EQ(sim_->fpga_register(7), c.after);
        EXPECT_EQ(sent(kU3FpgaRead).size(), 1u); // read first, also for a refused setting
    }
    sim_->fail_requests(kU3FpgaRead);
    // Led 7 would be refused with 11, but the register is read before the arguments are checked,
    // so the read failure's 2 comes first.
    EXPECT_EQ(kd_SetLED(h_, camera(), 7, 7), 2);
    sim_->fail_requests(kU3FpgaWrite);
    EXPECT_EQ(kd_SetLED(h_, camera(), 1, 1), 3);
}

TEST_F(Kd, TemperatureFromTheChipSignedAndFailuresReported) {
    start();
    const struct {
        uint16_t word;
        float celsius;
    } cases[] = {{0x1900, 25.0f}, {0xFF00, -1.0f}, {0x0000, 0.0f}, {0x7FF0, 127.9375f}, {0xE700, -25.0f}};
    // The word is a signed number of 1/256 degrees: 0x1900 is 6400, and 6400 / 256 = 25; 0xE700 is
    // -6400 as a signed word, which gives -25.
    for (const auto& c : cases) {
        sim_->set_temperature(c.word);
        // Starts both outputs at a value no case yields, so a field left unwritten shows up. On a
        // failed read they must become 0 and not keep the -99.
        float housing = -99, chip = -99;
        EXPECT_EQ(kd_GetTemperatureEx(h_, &housing, &chip), 0);
        EXPECT_FLOAT_EQ(housing, c.celsius);
        EXPECT_FLOAT_EQ(chip, c.celsius);
    }
    sim_->fail_requests(kU3I2cRead);
    float housing = -99, chip = -99;
    EXPECT_EQ(kd_GetTemperatureEx(h_, &housing, &chip), 2);
    EXPECT_EQ(housing, 0.0f);
    EXPECT_EQ(chip, 0.0f);
}

TEST_F(Kd, TriggerResetLutAndTimestamp) {
    start();
    EXPECT_EQ(kd_PingTrigger(h_, camera()), 0);
    EXPECT_EQ(kd_SetSWTriggerValue(h_, camera(), 5), 0);
    EXPECT_EQ(kd_SetSWTriggerValue(h_, camera(), 0), 0);
    // The ping writes 1 to register 4. A software trigger value is reduced to on or off: 5 writes
    // 2, and 0 writes 0.
    EXPECT_EQ(fpga_writes(), (std::vector<std::pair<int, int>>{{4, 1}, {4, 2}, {4, 0}}));
    sim_->fail_requests(kU3FpgaWrite);
    EXPECT_EQ(kd_PingTrigger(h_, camera()), 3);
    EXPECT_EQ(kd_ResetCamera(h_, camera()), 0);
    EXPECT_EQ(sim_->resets(), 1);
    EXPECT_EQ(kd_SetLUT(h_, camera(), nullptr), 12);
    uint32_t s = 7, us = 7;
    EXPECT_EQ(kd_GetTimestamp(h_, camera(), &s, &us), KV_ERR_NO_FRAME);
    // The same call gave the no-frame code a moment ago, so the access check comes before the look
    // for a frame. The field is reset afterwards for the teardown.
    h_->access = kAccessRestricted;
    EXPECT_EQ(kd_GetTimestamp(h_, camera(), &s, &us), KV_ERR_ACCESS);
    h_->access = 0;
}

} // namespace
} // namespace saltest

namespace saltest {
namespace {

// The public path: kvInitializeHardware, kvSetMode and kvUninitialize over the kd driver and the layer.
class KdEndToEnd : public Kd {
  protected:
    // Unlike start(), this neither fills the kd table nor installs the recording set, so that
    // kvInitializeHardware does the family's set-up itself and each test chooses its handlers.
    void open_kd2c() {
        dev_ = Usb30Camera::add(Usb30CameraConfig::kd2c(kSerial), &sim_);
        void* handle = nullptr;
        ASSERT_EQ(kvInitialize(nullptr, kSerial, &handle), 0);
        h_ = static_cast<_DEVICE*>(handle);
    }
};

TEST_F(KdEndToEnd, WithoutASensorDriverBringUpAnswersOne) {
    open_kd2c();
    slots() = SAL_Handlers{}; // a sensor whose handler set is empty
    EXPECT_EQ(kvInitializeHardware(h_), 1);
    EXPECT_EQ(camera()->bStatusRunning, 0);
}

TEST_F(KdEndToEnd, BringUpReadsTheBinaryProfileIntoTheContext) {
    char* text = two_mode_text();
    ASSERT_NE(text, nullptr);
    write_resource("KD_CMV2000.TM", text);
    std::free(text);
    open_kd2c();
    // {type 1: 25..26 step 1}, {type 2: two entries}, {type 3: 500}
    const std::vector<uint8_t> list = {12, 0, 1, 0, 25, 0, 26, 0, 26, 0, 1, 0, 16, 0, 2,    0, 25, 0,
                                       1,  0, 2, 0, 26, 0, 3,  0, 4,  0, 8, 0, 3,  0, 0xF4, 1, 0,  0};
    // The list has to be in the flash before kvInitializeHardware, which reads the profile during
    // the bring-up.
    std::copy(list.begin(), list.end(), sim_->flash().memory().begin() + kKdListAddress);
    rec_.install(h_, RecordingSal::Fill::Sensor);
    rec_.fps(20.0f, 40.0f);
    ASSERT_EQ(kvInitializeHardware(h_), 0);
    EXPECT_EQ(io().kdCalibFreq.freq_max, 26);
    EXPECT_EQ(io().kdTwoPoint.bl_2p_990ms, 625u);
    const uint16_t* entry = kd_calib_entry(kd_calib_table(h_, kKdTableCMV2000), 26);
    ASSERT_NE(entry, nullptr);
    // The entry found for 26 is the triple {26, 3, 4}, so its third word is 4.
    EXPECT_EQ(entry[2], 4);
}

TEST_F(KdEndToEnd, BringUpModeAndCloseThroughTheLayer) {
    char* text = two_mode_text();
    ASSERT_NE(text, nullptr);
    write_resource("KD_CMV2000.TM", text);
    std::free(text);
    open_kd2c();
    rec_.install(h_, RecordingSal::Fill::Sensor);
    rec_.fps(20.0f, 40.0f);
    ASSERT_EQ(kvInitializeHardware(h_), 0);
    EXPECT_NE(camera()->bStatusRunning, 0);
    camera()->dwOutBits = 10;
    camera()->bDataPacking = 1;
    sim_->clear_commands();
    ASSERT_EQ(kvSetMode(h_, 1000, 1, 0, 0, 0, 0), 0);
    const uint32_t slot = camera()->XModeCurrent.bySlot;
    // The high byte carries the mode's slot. The low byte 0x1A is the depth 10 in the low nibble
    // plus 0x10 for packing.
    EXPECT_EQ(sim_->fpga_register(8), (slot << 8) | 0x1A);
    EXPECT_EQ(sim_->fpga_register(9), 34);
    float t1 = 0, t2 = 0, t3 = 0, period = 0;
    ASSERT_EQ(kvGetModeTiming(h_, &t1, &t2, &t3, &period), 0);
    EXPECT_FLOAT_EQ(period, 1 / 20.0f);
    // A new bus speed reaches the data rate at the next mode.
    camera()->iBusSpeed = 1000;
    rec_.clear();
    ASSERT_EQ(kvSetMode(h_, 1000, 1, 0, 0, 0, 0), 0);
    bool rate = false;
    // Keeps the verdict of the last data rate call. A bus speed of 1000 Mbit/s is handed over in
    // bytes: 1000000000 / 8 = 125000000 per second.
    for (const Call& c : rec_.calls())
        if (c.slot == kSetDataRate) rate = c.args == std::vector<double>{1, 125000000.0};
    EXPECT_TRUE(rate);
    rec_.clear();
    close();
    // The whole list is compared, so the close must disable the sensor before it resets it and
    // call no other recorded handler.
    EXPECT_EQ(rec_.slots(), (std::vector<int>{kDisableSensor, kResetSensor}));
}

} // namespace
} // namespace saltest
