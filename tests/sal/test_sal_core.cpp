// The sensor abstraction layer's core: binding, status translation, the SensorFtbl operations, register
// access in each sensor's format and the controller's streaming requests, over a simulated KD2C.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "ccd2/kg.h"
#include "records/frame.h"
#include "sal/recording_sal.h"
#include "sal/sal_dio.h"
#include "sal/kd_black_models.h"
#include "sal/sal_cmv.h"
#include "sal/sal_ev.h"
#include "sal/sal_fixture.h"
#include "support/capture_stderr.h"

namespace saltest {
namespace {

// Checks how a sensor type is bound to its operations and handlers, how the operations call those
// handlers and turn their statuses into interface codes, and how register and streaming requests
// reach the simulated camera. Calls run from the SensorFtbl operations through the per-process
// handler slots to the controller. Some tests keep the real handlers, others put a recorder into
// the slots to program statuses and see the order of calls. Binding needs an open camera, and
// tests that change the sensor type or empty a slot do so on that open handle. The function here
// is an operation no binding installs, so finding its pointer afterwards shows that the entry was
// left alone.
int sentinel_preprocess(_DEVICE*, _CAMERA*) {
    return 77;
}

using SalBinding = SalTest;

TEST_F(SalBinding, EverySensorTypeGetsTheLayersOperationsAndItsDigitalIoSet) {
    open();
    // As the core chose it at the open.
    EXPECT_EQ(h_->sal.device, h_);
    EXPECT_EQ(h_->sal.camera, camera());
    EXPECT_EQ(h_->sal.sensor_type, kSensorCMV2000);

    // The initialisers are positional and must follow the order of the members. Entry 7, counted
    // from 0, is PreProcess.
    const SensorFtbl30 expected{
        SAL_KD_TQCAM_StartVideoStream, SAL_KD_TQCAM_StopVideoStream, SAL_KD_TQCAM_SetMode2Device,
        SAL_KD_TQCAM_EnableSensor,     SAL_KD_TQCAM_DisableSensor,   SAL_KD_TQCAM_DisableDevice,
        SAL_KD_TQCAM_DarkSideInfo,     sentinel_preprocess,          SAL_KD_TQCAM_SetLUT,
        SAL_KD_TQCAM_SetMode,          SAL_KD_TQCAM_SetExposure,     SAL_KD_TQCAM_SetOffsetX,
        SAL_KD_TQCAM_SetOffsetY,       SAL_KD_TQCAM_SetWidth,        SAL_KD_TQCAM_SetHeight,
        SAL_KD_TQCAM_SetGain};
    // 7 stands for a type the layer does not know; the others are known to it.
    for (uint32_t type : {0u, 1u, 2u, 3u, 4u, 5u, 7u}) {
        SCOPED_TRACE(type);
        sensors().PreProcess = sentinel_preprocess; // entry 7 is the sensor driver's alone
        // Emptied so that the binding itself has to fill the entry in, for the types without a
        // model of their own too.
        sensors().DarkSideInfo = nullptr;
        slots() = SAL_Handlers{}; // as a fresh process's slots: no set of an earlier binding stays behind
        std::string log;
        {
            // The capture ends with this block, after its text is copied, so that later output
            // goes to the real stderr again.
            tqtest::CaptureStderr err;
            SAL_tqCAM_InitFtbl(h_, type);
            log = err.text();
        }
        // The sensors with a black-level model install it with their PreProcess operation.
        SensorFtbl30 want = expected;
        // Types with a model replace two entries together; for the others PreProcess keeps the
        // sentinel and DarkSideInfo is the general operation.
        if (type == kSensorEV76C560 || type == kSensorEV76C570) {
            want.DarkSideInfo = kdDarkSideInfoEV;
            want.PreProcess = kdPreProcessEV;
        } else if (type == kSensorVITA1300) {
            want.DarkSideInfo = kdDarkSideInfoVITA1300;
            want.PreProcess = kdPreProcessVITA1300;
        } else if (type == kSensorCMV2000) {
            want.DarkSideInfo = kdDarkSideInfoCMV2;
            want.PreProcess = kdPreProcessCMV2;
        } else if (type == kSensorCMV300) {
            want.DarkSideInfo = kdDarkSideInfoCMV300;
            want.PreProcess = kdPreProcessCMV300;
        }
        // A byte comparison covers the whole table at once, so an entry added to it is checked
        // without a new line here, provided the expected table names it.
        EXPECT_EQ(memcmp(&sensors(), &want, sizeof want), 0);
        // A reference to the live slots, so it also shows what later bindings write.
        const SAL_Handlers& s = slots();
        const bool kg = type == kSensorKgCCD;
        // The VITA1300 has a trigger-mode handler of its own.
        EXPECT_EQ(s.SetTriggerMode, kg                        ? KGIO_SetTriggerMode
                                    : type == kSensorVITA1300 ? SAL_KD_VITA1300_SetTriggerMode
                                                              : KD_SetTriggerMode);
        EXPECT_EQ(s.GetInputState, kg ? KGIO_GetInputState : KD_GetInputState);
        EXPECT_EQ(s.SetInputInverter, kg ? KGIO_SetInputInverter : KD_SetInputInverter);
        EXPECT_EQ(s.SetTriggerSource, kg ? KGIO_SetTriggerSource : KD_SetTriggerSource);
        EXPECT_EQ(s.SetOutputState, kg ? KGIO_SetOutputState : KD_SetOutputState);
        EXPECT_EQ(s.SetOutputInverter, kg ? KGIO_SetOutputInverter : KD_SetOutputInverter);
        EXPECT_EQ(s.SetOutputSource, kg ? KGIO_SetOutputSource : KD_SetOutputSource);
        EXPECT_EQ(s.SetLEDState, KD_SetLEDState) << "the kg set leaves the LEDs to the kd handler";
        EXPECT_EQ(camera()->sal.handlers_set, 1);
        EXPECT_EQ(h_->sal.device, h_);
        EXPECT_EQ(h_->sal.camera, camera());
        EXPECT_EQ(h_->sal.sensor_type, type);
        // An unknown type is logged but still gets the operations table and the kd digital-I/O
        // set. Its sensor slots stay empty, and the operation that needs one answers 1 instead of
        // calling a null pointer.
        if (type == 7) {
            EXPECT_NE(log.find("SAL_tqCAM_InitFtbl - error: unknown SAL sensor type 7\n"), std::string::npos) << log;
            EXPECT_EQ(s.EnableSensor, nullptr);
            EXPECT_EQ(SAL_KD_TQCAM_EnableSensor(h_, camera()), 1);
        } else {
            EXPECT_EQ(log.find("unknown SAL sensor type"), std::string::npos) << log;
        }

        // A second binding writes the same pointers.
        const SensorFtbl30 first = sensors();
        // This has to be a copy: s refers to the slots the second binding is about to write, and
        // comparing them with themselves would always succeed.
        const SAL_Handlers first_slots = s;
        SAL_tqCAM_InitFtbl(h_, type);
        EXPECT_EQ(memcmp(&sensors(), &first, sizeof first), 0);
        EXPECT_EQ(memcmp(&slots(), &first_slots, sizeof first_slots), 0);
    }
    // The shared context's pointer slots stay empty: every process keeps its own.
    for (void* p : camera()->sal.handlers)
        EXPECT_EQ(p, nullptr);
}

// Statuses from 7 up share the code 1000. That includes 0xFFFFFFFF, which is what an int status of
// -1 becomes when converted to uint32_t.
TEST(SalTranslation, EveryStatusHasItsInterfaceCode) {
    const struct {
        uint32_t status, code;
    } cases[] = {{0, 0},  {1, 11},   {2, 21},   {3, 3},      {4, 40},           {5, 26},
                 {6, 49}, {7, 1000}, {8, 1000}, {255, 1000}, {0xFFFFFFFF, 1000}};
    for (const auto& c : cases)
        EXPECT_EQ(ParseSALErrorToAPIError(c.status), c.code) << c.status;
}

// Puts a recorder into all handler slots of an open camera, so that a test can program each
// handler's status and read back which slots were called and in what order.
class SalOperations : public SalTest {
  protected:
    void SetUp() override {
        SalTest::SetUp();
        // The camera has to be open before the recorder goes in, as opening binds the real
        // handlers and install takes the handle.
        open();
        rec_.install(h_, RecordingSal::Fill::All);
    }
    RecordingSal rec_;
};

// Every step runs after a failure, and the first failure's code is the answer: ORed, a failed write (3) and a time-out
// (40) would answer 43, a failed wait.
TEST_F(SalOperations, StartVideoStreamRunsAllThreeStepsAndAnswersTheFirstFailure) {
    // The inputs are handler statuses, the expected value is an interface code. In {0, 3, 4, 3}
    // the streaming failure 3 stays 3 and the later 4, which would be 40, is dropped; in {0, 4, 3,
    // 40} it is the other way round.
    struct Case {
        int trigger, streaming, acquisition, expected;
    } cases[] = {
        {0, 0, 0, 0}, {0, 3, 4, 3}, {0, 4, 3, 40}, {0, 0, 4, 40}, {1, 0, 0, 11}, {6, 2, 9, 49}, {0, 7, 6, 1000},
    };
    for (const Case& c : cases) {
        rec_.clear();
        rec_.answer(kSetTriggerMode, c.trigger);
        rec_.answer(kStartStreaming, c.streaming);
        rec_.answer(kStartAcquisition, c.acquisition);
        EXPECT_EQ(SAL_KD_TQCAM_StartVideoStream(h_, 0, camera()), c.expected);
        EXPECT_EQ(rec_.slots(), (std::vector<int>{kSetTriggerMode, kStartStreaming, kStartAcquisition}));
    }
    // One empty slot stops the operation before its first step: not even the trigger-mode handler,
    // which is still there, is called. The answer is a plain 1, unlike the 11 into which a
    // handler's own status 1 is translated.
    slots().StartStreaming = nullptr;
    rec_.clear();
    EXPECT_EQ(SAL_KD_TQCAM_StartVideoStream(h_, 0, camera()), 1);
    EXPECT_TRUE(rec_.calls().empty());
}

TEST_F(SalOperations, StopVideoStreamStopsAcquisitionThenStreamingWhateverTheyAnswer) {
    rec_.answer(kStopAcquisition, 3);
    rec_.answer(kStopStreaming, 4);
    // Both handlers fail, yet the answer is 0 and the second one still runs, so a failed stop of
    // the acquisition does not leave the stream running.
    EXPECT_EQ(SAL_KD_TQCAM_StopVideoStream(h_), 0);
    EXPECT_EQ(rec_.slots(), (std::vector<int>{kStopAcquisition, kStopStreaming}));

    for (auto empty : {&SAL_Handlers::StopAcquisition, &SAL_Handlers::StopStreaming}) {
        // Refills the slots, because the previous round left one of them empty and would spoil
        // this one.
        rec_.install(h_, RecordingSal::Fill::All);
        slots().*empty = nullptr;
        rec_.clear();
        EXPECT_EQ(SAL_KD_TQCAM_StopVideoStream(h_), 1);
        EXPECT_TRUE(rec_.calls().empty());
    }
}

TEST_F(SalOperations, EnableDisableAndTheSimpleEntries) {
    EXPECT_EQ(SAL_KD_TQCAM_EnableSensor(h_, camera()), 0);
    // The status is not translated here: whatever the handler reports, a failure is 49. Through
    // the translation 3 would have stayed 3 and 4 become 40.
    for (int status : {1, 3, 4, 6, 99}) {
        rec_.answer(kEnableSensor, status);
        EXPECT_EQ(SAL_KD_TQCAM_EnableSensor(h_, camera()), 49) << status;
    }
    // Disabling always answers 1 after calling its handler.
    rec_.clear();
    EXPECT_EQ(SAL_KD_TQCAM_DisableSensor(h_), 1);
    EXPECT_EQ(SAL_KD_TQCAM_DisableDevice(h_), 1);
    // DisableDevice goes to the ResetSensor slot; there is no slot named after it.
    EXPECT_EQ(rec_.slots(), (std::vector<int>{kDisableSensor, kResetSensor}));

    slots().EnableSensor = slots().DisableSensor = slots().ResetSensor = nullptr;
    rec_.clear();
    EXPECT_EQ(SAL_KD_TQCAM_EnableSensor(h_, camera()), 1);
    // The answer is 1 with or without a handler, so only the call record can tell the two apart.
    EXPECT_EQ(SAL_KD_TQCAM_DisableSensor(h_), 1);
    EXPECT_EQ(SAL_KD_TQCAM_DisableDevice(h_), 1);
    EXPECT_TRUE(rec_.calls().empty());

    auto frame = std::make_unique<tFLW>();
    // A value other than 0, to show that the operation writes the level and does not merely leave
    // it.
    frame->blackLevel = 123.5;
    EXPECT_EQ(SAL_KD_TQCAM_DarkSideInfo(h_, camera(), frame.get()), 0);
    EXPECT_EQ(frame->blackLevel, 0.0);

    LUT lut{};
    lut.table[7] = 9;
    // 26 is the code of status 5. The operation refuses without changing the caller's table and
    // without sending a request.
    EXPECT_EQ(SAL_KD_TQCAM_SetLUT(h_, camera(), &lut), 26);
    EXPECT_EQ(lut.table[7], 9);
    EXPECT_TRUE(sim_->commands().empty());

    for (uint32_t type : {0u, 1u, 2u, 3u, 4u, 5u, 7u}) {
        h_->sal.sensor_type = type;
        EXPECT_EQ(SAL_KD_isEV_Sensor(h_, camera()), type == 1 || type == 2 ? 1 : 0) << type;
    }
    // The loop ends on type 7, so the type that belongs to the open camera is put back.
    h_->sal.sensor_type = kSensorCMV2000;
}

TEST_F(SalBinding, RecordingSensorSetStaysThroughARebindingAndCanDriveTheStream) {
    open();
    RecordingSal rec;
    // Only the sensor slots are recorded, and the last argument keeps them in place when the
    // camera is bound again.
    rec.install(h_, RecordingSal::Fill::Sensor, true);
    SAL_tqCAM_InitFtbl(h_, kSensorCMV2000); // as a later open of the camera does
    EXPECT_EQ(slots().SetTriggerMode, KD_SetTriggerMode) << "the digital-I/O slots keep the real handlers";

    // The real trigger-mode handler programs register 3, the recorder's streaming slot starts the stream.
    EXPECT_EQ(SAL_KD_TQCAM_StartVideoStream(h_, 0, camera()), 0);
    // The trigger mode is missing from the record because its slot holds the real handler, whose
    // work shows up as FPGA writes instead.
    EXPECT_EQ(rec.slots(), (std::vector<int>{kStartStreaming, kStartAcquisition}));
    EXPECT_EQ(sim_->stream(), Usb30Camera::Stream::Images);
    EXPECT_FALSE(sent(kU3FpgaWrite).empty());
    EXPECT_EQ(SAL_KD_TQCAM_StopVideoStream(h_), 0);
    EXPECT_EQ(sim_->stream(), Usb30Camera::Stream::Off);

    // A failed request is the handler's failure.
    sim_->fail_requests(0xD0);
    EXPECT_EQ(SAL_KD_TQCAM_StartVideoStream(h_, 0, camera()), 3);
    // GetFPS writes the programmed rates.
    rec.fps(30.0f, 60.0f);
    float now = 0, max = 0;
    EXPECT_EQ(slots().GetFPS(ctx(), &now, &max), 0);
    EXPECT_EQ(now, 30.0f);
    EXPECT_EQ(max, 60.0f);
}

// ---- Register access ------------------------------------------------------------------------------------

using SalRegisters = SalTest;

TEST_F(SalRegisters, SensorRegistersGoOutInTheFormatOfTheSensorType) {
    // The formats differ in how the address marks a write and in the width of the value. The
    // VITA1300 sends a two-byte address shifted left with the lowest bit set, 0x1A3 x 2 + 1 =
    // 0x0347. The others set 0x80 in one address byte, 0x21 becoming 0xA1. Values go out high byte
    // first, but the CMV sensors take one byte, so 0x12AB is sent and read back as 0xAB.
    struct Case {
        uint32_t type;
        int format;
        uint16_t address, value;
        Bytes wire;
        uint16_t read_back;
    } cases[] = {
        {kSensorVITA1300, 2, 0x1A3, 0x1234, {0x03, 0x47, 0x12, 0x34}, 0x1234},
        {kSensorEV76C560, 0, 0x21, 0xBEEF, {0xA1, 0xBE, 0xEF}, 0xBEEF},
        {kSensorEV76C570, 0, 0x05, 0x0102, {0x85, 0x01, 0x02}, 0x0102},
        {kSensorCMV2000, 1, 0x41, 0x12AB, {0xC1, 0xAB}, 0x00AB},
        {kSensorCMV300, 3, 0x7F, 0x0055, {0xFF, 0x55}, 0x0055},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        open(c.format);
        // Set after the open, which binds the type of the simulated model.
        h_->sal.sensor_type = c.type;
        EXPECT_EQ(SAL_SetSensorRegister(ctx(), c.address, c.value), 0);
        EXPECT_EQ(sent(kU3SensorWrite), std::vector<Bytes>{c.wire});
        // With all bits set beforehand, the 0x00AB of the CMV2000 proves that a read replaces the
        // high byte as well.
        uint16_t v = 0xFFFF;
        EXPECT_EQ(SAL_GetSensorRegister(ctx(), c.address, &v), 0);
        EXPECT_EQ(v, c.read_back);
        // The next row needs a camera with another register format, so the handle is closed before
        // the simulated camera behind it is dropped.
        close();
        sim_.reset();
        tqsim::reset();
    }
}

TEST_F(SalRegisters, FpgaRegistersAndTheFailures) {
    open();
    EXPECT_EQ(SAL_SetFPGARegister(ctx(), 9, 0xA55A), 0);
    // A write sets 0x80 in the address, 9 becoming 0x89, and sends the value high byte first.
    EXPECT_EQ(sent(kU3FpgaWrite), (std::vector<Bytes>{{0x89, 0xA5, 0x5A}}));
    EXPECT_EQ(sim_->fpga_register(9), 0xA55A);
    uint16_t v = 0;
    EXPECT_EQ(SAL_GetFPGARegister(ctx(), 9, &v), 0);
    EXPECT_EQ(v, 0xA55A);

    // The kg board has no sensor registers; its FPGA registers are reached as on every camera.
    h_->sal.sensor_type = kSensorKgCCD;
    sim_->clear_commands();
    EXPECT_EQ(SetRegisterType(ctx(), 5, 0x11, kSalRegisterSensor), 2);
    EXPECT_EQ(GetRegisterType(ctx(), 5, &v, kSalRegisterSensor), 2);
    EXPECT_TRUE(sim_->commands().empty());
    EXPECT_EQ(SetRegisterType(ctx(), 5, 0x1234, kSalRegisterFpga), 0);
    EXPECT_EQ(sim_->fpga_register(5), 0x1234);
    h_->sal.sensor_type = kSensorCMV2000;

    // Registers beyond the format's range are refused unsent.
    sim_->clear_commands();
    // One address bit marks the write, which leaves 7 for the register, so 127 is the highest. 128
    // would reach the camera as register 0.
    EXPECT_EQ(SAL_SetFPGARegister(ctx(), 128, 1), 3);
    EXPECT_EQ(SAL_GetFPGARegister(ctx(), 128, &v), 3);
    EXPECT_EQ(SAL_SetSensorRegister(ctx(), 128, 1), 3);
    EXPECT_EQ(SAL_GetSensorRegister(ctx(), 200, &v), 3);
    EXPECT_TRUE(sim_->commands().empty());

    // A transfer that fails is 3, and a failed read leaves the caller's value.
    sim_->fail_requests(kU3FpgaWrite);
    EXPECT_EQ(SAL_SetFPGARegister(ctx(), 9, 1), 3);
    sim_->fail_requests(kU3SensorWrite);
    EXPECT_EQ(SAL_SetSensorRegister(ctx(), 9, 1), 3);
    sim_->fail_requests(kU3FpgaRead);
    v = 0x7777;
    EXPECT_EQ(SAL_GetFPGARegister(ctx(), 9, &v), 3);
    EXPECT_EQ(v, 0x7777);
    // The failed write of 1 has not changed the register; it still holds the value from the start
    // of the test.
    EXPECT_EQ(sim_->fpga_register(9), 0xA55A);
}

TEST_F(SalRegisters, StreamingRequestsGoToTheController) {
    open();
    EXPECT_EQ(SAL_FX3StartStreaming(ctx()), 0);
    EXPECT_EQ(sim_->stream(), Usb30Camera::Stream::Images);
    EXPECT_EQ(SAL_FX3StopStreaming(ctx()), 0);
    EXPECT_EQ(sim_->stream(), Usb30Camera::Stream::Off);
    const auto commands = sim_->commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].request, 0xD0);
    EXPECT_EQ(commands[1].request, 0xD1);
    // The OR is 0 only if both the value and the index of the request are 0.
    EXPECT_EQ(commands[0].value | commands[0].index, 0);

    sim_->fail_requests(0xD0);
    EXPECT_EQ(SAL_FX3StartStreaming(ctx()), 3);
    sim_->fail_requests(0xD1);
    EXPECT_EQ(SAL_FX3StopStreaming(ctx()), 3);
}

// ---- The kg board (type 5) ---------------------------------------------------------------------------

TEST_F(SalBinding, KgBoardTakesTwoLinesButNoSoftwareTriggerValueOrFrameLevels) {
    open();
    slots() = SAL_Handlers{}; // a process that binds the kg board has no CMV2000 slots
    SAL_tqCAM_InitFtbl(h_, kSensorKgCCD);
    // Its sensor handlers are the kg timing code's.
    EXPECT_EQ(slots().UpdateCameraSettings, SAL_KG_UpdateCameraSettings);
    EXPECT_EQ(slots().SetTriggerMode, KGIO_SetTriggerMode);
    // 11 is the code of handler status 1, so the refusal arrives translated.
    EXPECT_EQ(SAL_TQCAM_SetSWTriggerValue(h_, camera(), 1), 11);
    // A value that must survive, because a refused read may not touch the caller's variable.
    uint32_t level = 9;
    EXPECT_EQ(SAL_TQCAM_GetGPIO(h_, camera(), -1, nullptr, &level), 11);
    EXPECT_EQ(level, 9u);
    // Line 2 drives the board's second output (function 1: level high, bit 9).
    EXPECT_EQ(SAL_TQCAM_SetGPIO(h_, camera(), 2, 1), 0);
    EXPECT_EQ(sim_->fpga_register(3) & 0x0200, 0x0200);
    EXPECT_EQ(SAL_TQCAM_SetGPIO(h_, camera(), 3, 1), 11);
}

} // namespace
} // namespace saltest
