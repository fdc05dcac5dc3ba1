// The remote-device port's registers: every address read and written against the camera calls it must make,
// the size it stores and its log line; the feature handlers' mappings; and the values a closed device answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gentl/gentl_fixture.h"
#include "gentl/gentl_handlers.h"
#include "gentl/gentl_remote_map.h"
#include "support/capture_stderr.h"

namespace gentl_test {
namespace {

using gentl::gentl_getParam;
using gentl::gentl_setParam;

// A null pointer differs from "" here: null means the direction is refused with code 100, while ""
// means it succeeds without reaching the camera. Tests check `if (!e.read)` before they
// dereference or compare the text.
constexpr const char* kNone = nullptr; // not served in this direction: 100

// What one address must do, written out independently of the producer's table. Calls are the fake's call log
// lines joined by "; " ("" when the register is served without the camera). Writes send 1, 1.0 or "user"
// (PixelFormat sends Mono8, LineSource FrameActive).
struct Expect {
    // Used both as the register address and to pick special cases in value_for and the loops
    // below, so changing an address here means looking for its literal there.
    uint32_t address;
    // Compared with the text directly behind "READ_PORT " or "WRITE_PORT " in the log line, so it
    // must match the producer's spelling exactly, including case.
    const char* log_name;
    // Length in bytes of the whole register. It is what a write sends and what a read must report
    // back, and value_for treats 48 as the mark of a text register.
    uint32_t size;
    // Expected calls of a read made just after this entry's own write. add_params also parses this
    // text, so "; " between calls and single blanks inside a call are part of the format.
    const char* read;
    // Expected calls of the one write that value_for prepares. Entries run in table order, so a
    // selector written here changes what later entries call: the temperature selector gets 1, and
    // the temperature read further down then asks for hous_temp.
    const char* write;
};

// clang-format off
const Expect kExpected[] = {
    {0x100800, "DeviceVendorNameReg", 32, "", kNone},
    {0x100900, "DeviceModelNameReg", 32, "tqGetParamString device_name", kNone},
    {0x101000, "DeviceManufacturerInfoReg", 48, "", kNone},
    {0x101100, "DeviceFirmwareVersionReg", 32, "", kNone},
    {0x101200, "DeviceIDReg", 48, "tqGetParamString device_sn", kNone},
    {0x101300, "DeviceUserIDReg", 48, "tqGetParamString device_user_id", "tqSetParamString device_user_id user"},
    {0x101400, "DeviceTemperatureSelectorReg", 4, "", ""},
    {0x101600, "DeviceTemperatureReg", 4, "tqGetParamFloat hous_temp", kNone}, // selector 1 after the write above
    {0x101700, "SensorWidthReg", 4, "", kNone},
    {0x101800, "SensorHeightReg", 4, "", kNone},
    {0x102100, "WidthReg", 4, "tqGetParamInt width", "tqSetParamInt width 1"},
    {0x102200, "HeightReg", 4, "tqGetParamInt height", "tqSetParamInt height 1"},
    {0x102300, "PixelFormatReg", 4, "tqGetParamInt imgdataformat", "kvSetExtention 1005 8; tqSetParamInt imgdataformat 0"},
    {0x102400, "BinningHorizontalReg", 4, "tqGetParamInt downsampling", "tqSetParamInt downsampling_type 0; tqSetParamInt downsampling 1"},
    {0x102500, "BinningVerticalReg", 4, "tqGetParamInt downsampling", "tqSetParamInt downsampling_type 0; tqSetParamInt downsampling 1"},
    {0x102600, "DecimationHorizontalReg", 4, "tqGetParamInt downsampling", "tqSetParamInt downsampling_type 1; tqSetParamInt downsampling 1"},
    {0x102700, "DecimationVerticalReg", 4, "tqGetParamInt downsampling", "tqSetParamInt downsampling_type 1; tqSetParamInt downsampling 1"},
    {0x102800, "OffsetXReg", 4, "tqGetParamInt offsetX", "tqSetParamInt offsetX 1"},
    {0x102900, "OffsetYReg", 4, "tqGetParamInt offsetY", "tqSetParamInt offsetY 1"},
    {0x103000, "AcquisitionModeReg", 4, "", ""},
    {0x103100, "AcquisitionStartReg", 4, kNone, ""},
    {0x103200, "AcquisitionStopReg", 4, kNone, ""},
    {0x103300, "ExposureModeReg", 4, "", ""},
    {0x103400, "ExposureTimeReg", 4, "tqGetParamInt exposure", "tqSetParamInt exposure 1"},
    {0x103600, "TriggerSelectorReg", 4, "tqGetParamInt trigger_selector", "tqSetParamInt acq_timing_mode 0; tqSetParamInt trigger_selector 1"},
    {0x103700, "TriggerModeReg", 4, "tqGetParamInt trigger_source", "tqSetParamInt trigger_source 3"},
    {0x103800, "TriggerSoftwareReg", 4, kNone, "tqSetParamInt trigger_software 1"},
    {0x103900, "TriggerSourceReg", 4, "tqGetParamInt trigger_source", "tqSetParamInt gpi_selector 1; tqSetParamInt gpi_mode 1"},
    {0x104000, "TriggerActivationReg", 4, "", ""},
    {0x104200, "LineSelectorReg", 4, "tqGetParamInt gpo_selector", "tqSetParamInt gpo_selector 2"},
    {0x104300, "LineModeReg", 4, "", kNone},
    {0x104400, "LineInverterReg", 4, "", ""},
    {0x104500, "LineStatusReg", 4, "tqGetParamInt gpi_level", kNone},
    {0x104700, "LineSourceReg", 4, "tqGetParamInt gpo_mode", "tqSetParamInt gpo_mode 2; tqGetParamInt gpo_selector"},
    {0x104800, "LineFormatReg", 4, "", ""},
    {0x104900, "UserOutputSelectorReg", 4, "tqGetParamInt gpo_selector", "tqSetParamInt gpo_selector 1"},
    {0x105000, "UserOutputValueReg", 4, "tqGetParamInt gpo_mode", "tqSetParamInt gpo_mode 1; tqGetParamInt gpo_selector"},
    {0x105300, "GainSelectorReg", 4, "", ""},
    {0x105400, "GainReg", 4, "tqGetParamFloat gain", "tqSetParamFloat gain 1.000000"},
    {0x105500, "WhiteBalanceRedReg", 4, "tqGetParamFloat wb_kr", "tqSetParamFloat wb_kr 1.000000"},
    {0x105600, "WhiteBalanceGreenReg", 4, "tqGetParamFloat wb_kg", "tqSetParamFloat wb_kg 1.000000"},
    {0x105700, "WhiteBalanceBlueReg", 4, "tqGetParamFloat wb_kb", "tqSetParamFloat wb_kb 1.000000"},
    {0x105800, "GammaYReg", 4, "tqGetParamFloat gammaY", "tqSetParamFloat gammaY 1.000000"},
    {0x105900, "GammaCReg", 4, "tqGetParamFloat gammaC", "tqSetParamFloat gammaC 1.000000"},
    {0x106000, "SharpnessReg", 4, "tqGetParamFloat sharpness", "tqSetParamFloat sharpness 1.000000"},
    {0x106100, "LUTEnableReg", 4, "tqGetParamInt LUTEnable", "tqSetParamInt LUTEnable 1"},
    {0x106200, "LUTIndexReg", 4, "tqGetParamInt LUTIndex", "tqSetParamInt LUTIndex 1"},
    {0x106300, "LUTValueReg", 4, "tqGetParamInt LUTValue", "tqSetParamInt LUTValue 1"},
    {0x106600, "PayloadSizeReg", 4, "tqGetParamInt width; tqGetParamInt height; tqGetParamInt imgdataformat", kNone},
    {0x107500, "LEDSelectorReg", 4, "tqGetParamInt led_selector", "tqSetParamInt led_selector 1"},
    {0x107600, "LEDSourceReg", 4, "tqGetParamInt led_mode", "tqSetParamInt led_mode 1"},
    {0x107800, "AcquisitionTimeoutReg", 4, "", ""},
    {0x108200, "CoolingEnableReg", 4, "tqGetParamInt cooling", "tqSetParamInt cooling 1"},
    {0x108300, "TargetTemperatureReg", 4, "tqGetParamFloat target_temp", "tqSetParamFloat target_temp 1.000000"},
    {0x108400, "AEAGEnableReg", 4, "tqGetParamInt aeag", "tqSetParamInt aeag 1"},
    {0x108500, "AEAGExpPrioReg", 4, "tqGetParamFloat exp_priority", "tqSetParamFloat exp_priority 1.000000"},
    {0x108600, "AEAGExpLimReg", 4, "tqGetParamInt ae_max_limit", "tqSetParamInt ae_max_limit 1"},
    {0x108700, "AEAGGainLimReg", 4, "tqGetParamFloat ag_max_limit", "tqSetParamFloat ag_max_limit 1.000000"},
    {0x108800, "AEAGLevelReg", 4, "tqGetParamInt aeag_level", "tqSetParamInt aeag_level 1"},
    {0x108900, "colorCorrectionMatrixSelectReg", 4, "", ""},
    {0x109000, "colorMatrixValueReg", 4, "tqGetParamFloat ccMTX01", "tqSetParamFloat ccMTX01 1.000000"},
    {0x109100, "BadpixelCorrectionReg", 4, "tqGetParamInt bpc", "tqSetParamInt bpc 1"},
    {0x109400, "BalanceWhiteAutoReg", 4, "tqGetParamInt auto_wb", "tqSetParamInt manual_wb 1"},
    {0x110900, "TLParamsLockedReg", 4, "", ""},
    {0x111000, "DeviceResetReg", 4, kNone, ""},
    {0x111400, "DeviceLinkThroughputLimitReg", 4, "tqGetParamInt limit_bandwidth", "tqSetParamInt limit_bandwidth 1"},
    {0x111900, "AcquisitionFrameRateReg", 4, "tqGetParamFloat framerate", "tqSetParamFloat framerate 1.000000"},
    {0x112000, "AcquisitionTransportBufferSizeReg", 4, "tqGetParamInt acq_transport_buffer_size", "tqSetParamInt acq_transport_buffer_size 1"},
    {0x112100, "AcquisitionBuffersQueueSizeReg", 4, "tqGetParamInt buffers_queue_size", "tqSetParamInt buffers_queue_size 1"},
    {0x112200, "AcquisitionBurstFrameCountReg", 4, "tqGetParamInt acq_frame_burst_count", "tqSetParamInt acq_frame_burst_count 1"},
    {0x202100, "WidthMinReg", 4, "tqGetParamInt width:min", kNone},
    {0x202200, "HeightMinReg", 4, "tqGetParamInt height:min", kNone},
    {0x205400, "GainMinReg", 4, "tqGetParamFloat gain:min", kNone},
    {0x205500, "WhiteBalanceRedMinReg", 4, "tqGetParamFloat wb_kr:min", kNone},
    {0x205800, "GammaYMinReg", 4, "tqGetParamFloat gammaY:min", kNone},
    {0x205900, "GammaCMinReg", 4, "tqGetParamFloat gammaC:min", kNone},
    {0x208600, "AEAGExpLimMinReg", 4, "tqGetParamInt ae_max_limit:min", kNone},
    {0x208700, "AEAGGainLimMinReg", 4, "tqGetParamFloat ag_max_limit:min", kNone},
    {0x208800, "AEAGLevelMinReg", 4, "tqGetParamInt aeag_level:min", kNone},
    {0x211400, "DeviceLinkThroughputLimitMinReg", 4, "tqGetParamInt limit_bandwidth:min", kNone},
    {0x211900, "AcquisitionFrameRateMinReg", 4, "tqGetParamFloat framerate:min", kNone},
    {0x212000, "AcquisitionTransportBufferSizeMinReg", 4, "tqGetParamInt acq_transport_buffer_size:min", kNone},
    {0x212100, "AcquisitionBuffersQueueSizeMinReg", 4, "tqGetParamInt buffers_queue_size:min", kNone},
    {0x212200, "AcquisitionBurstFrameCountMinReg", 4, "tqGetParamInt acq_frame_burst_count:min", kNone},
    {0x302100, "WidthMaxReg", 4, "tqGetParamInt width:max", kNone},
    {0x302200, "HeightMaxReg", 4, "tqGetParamInt height:max", kNone},
    {0x302400, "BinningHorizontalMaxReg", 4, "tqGetParamInt downsampling:max", kNone},
    {0x302500, "BinningVerticalMaxReg", 4, "tqGetParamInt downsampling:max", kNone},
    {0x302600, "DecimationHorizontalMaxReg", 4, "tqGetParamInt downsampling:max", kNone},
    {0x302700, "DecimationVerticalMaxReg", 4, "tqGetParamInt downsampling:max", kNone},
    {0x302800, "OffsetXMaxReg", 4, "tqGetParamInt offsetX:max", kNone},
    {0x302900, "OffsetYMaxReg", 4, "tqGetParamInt offsetY:max", kNone},
    {0x303400, "ExposureTimeMaxReg", 4, "tqGetParamInt exposure:max", kNone},
    {0x305400, "GainMaxReg", 4, "tqGetParamFloat gain:max", kNone},
    {0x305500, "WhiteBalanceRedMaxReg", 4, "tqGetParamFloat wb_kr:max", kNone},
    {0x305800, "GammaYMaxReg", 4, "tqGetParamFloat gammaY:max", kNone},
    {0x305900, "GammaCMaxReg", 4, "tqGetParamFloat gammaC:max", kNone},
    {0x306200, "LUTIndexMaxReg", 4, "tqGetParamInt LUTIndex:max", kNone},
    {0x306300, "LUTValueMaxReg", 4, "tqGetParamInt LUTValue:max", kNone},
    {0x308600, "AEAGExpLimMaxReg", 4, "tqGetParamInt ae_max_limit:max", kNone},
    {0x308700, "AEAGGainLimMaxReg", 4, "tqGetParamFloat ag_max_limit:max", kNone},
    {0x308800, "AEAGLevelMaxReg", 4, "tqGetParamInt aeag_level:max", kNone},
    {0x311400, "DeviceLinkThroughputLimitMaxReg", 4, "tqGetParamInt limit_bandwidth:max", kNone},
    {0x311900, "AcquisitionFrameRateMaxReg", 4, "tqGetParamFloat framerate:max", kNone},
    {0x312000, "AcquisitionTransportBufferSizeMaxReg", 4, "tqGetParamInt acq_transport_buffer_size:max", kNone},
    {0x312100, "AcquisitionBuffersQueueSizeMaxReg", 4, "tqGetParamInt buffers_queue_size:max", kNone},
    {0x312200, "AcquisitionBurstFrameCountMaxReg", 4, "tqGetParamInt acq_frame_burst_count:max", kNone},
    {0x382100, "WidthIncReg", 4, "tqGetParamInt width:inc", kNone},
    {0x382200, "HeightIncReg", 4, "tqGetParamInt height:inc", kNone},
    {0x382800, "OffsetXIncReg", 4, "tqGetParamInt offsetX:inc", kNone},
    {0x382900, "OffsetYIncReg", 4, "tqGetParamInt offsetY:inc", kNone},
    {0x3C9100, "BadpixelCorrectionLockedReg", 4, "kvGetBadPixelsList", kNone},
};
// clang-format on

std::string joined(const std::vector<std::string>& calls) {
    // An empty call log gives "", which is what the table holds for registers served without the
    // camera, so one string comparison covers both cases.
    std::string out;
    for (const std::string& c : calls)
        out += (out.empty() ? "" : "; ") + c;
    return out;
}

// "tqGetParamInt width; ..." → the typed parameters a camera needs for these calls to succeed.
void add_params(size_t camera, const char* calls) {
    // A null entry (direction not served) needs no parameters. An empty string passes this check
    // and simply never enters the loop.
    if (!calls) return;
    std::string rest = calls;
    while (!rest.empty()) {
        // Cuts one call off the front per round. For the last call find answers npos, so substr
        // takes all that is left and the next line empties rest; without that branch npos + 2
        // would wrap round to 1 and the loop would go on with a wrong remainder.
        const size_t end = rest.find("; ");
        const std::string call = rest.substr(0, end);
        rest = end == std::string::npos ? "" : rest.substr(end + 2);
        // "tqSetParamInt width 1" splits into kind "tqSetParamInt" and "width 1", and the second
        // cut drops the value, leaving "width". A suffix such as ":min" stays in the name because
        // it has no blank before it. For a call without arguments blank is npos, blank + 1 is 0,
        // and the name becomes the whole call.
        const size_t blank = call.find(' ');
        const std::string kind = call.substr(0, blank);
        std::string name = call.substr(blank + 1);
        name = name.substr(0, name.find(' '));
        // Parameters the camera already has keep their value and type, so the fixture's camera is
        // not overwritten and a name used by several registers is created once.
        Value existing;
        if (FakeBackend::instance().get_param(camera, name, &existing)) continue;
        // The type comes from the call's name, since the fake stores typed values. Calls that
        // contain none of the three words, such as kvSetExtention and kvGetBadPixelsList, create
        // nothing.
        if (kind.find("Int") != std::string::npos)
            FakeBackend::instance().set_param(camera, name, 0);
        else if (kind.find("Float") != std::string::npos)
            FakeBackend::instance().set_param(camera, name, 0.0f);
        else if (kind.find("String") != std::string::npos)
            FakeBackend::instance().set_param(camera, name, std::string("camera text"));
    }
}

// The bytes each write of the table sends: "user", 1.0, Mono8, FrameActive (LineSource) or 1.
void value_for(const Expect& e, unsigned char (&value)[48]) {
    // Clearing all 48 bytes leaves zeros behind the short values, so the 4-byte integers written
    // through value[0] have zero upper bytes. The array reference keeps sizeof at 48; a pointer
    // parameter would give the size of a pointer.
    memset(value, 0, sizeof value);
    if (e.size == 48) {
        // Five bytes take the terminating zero along with "user".
        memcpy(value, "user", 5);
    } else if (e.address == 0x102300) {
        // Sent as a real pixel format code because an arbitrary number such as 1 would be refused
        // with 101 and the expected calls would not appear.
        const uint32_t mono8 = 0x01080001;
        memcpy(value, &mono8, 4);
    } else if (e.address == 0x104700) {
        // LineSource takes 2 rather than 1, since 1 is not one of its entries and would be
        // answered with 101. Setting the first byte makes the integer 2 on a little-endian host.
        value[0] = 2;
    } else if (gentl::find_remote_register(e.address)->type == gentl::RegisterType::Float) {
        // The float branch asks the producer's own table for the type and uses the result without
        // a null check, so an address in kExpected that the producer does not know would crash
        // here instead of failing an expectation.
        const float one = 1.0f;
        memcpy(value, &one, 4);
    } else {
        // Integer 1 in little-endian order. The 32-byte text registers end up here too; they are
        // read-only in the table, so the content of their refused write does not matter.
        value[0] = 1;
    }
}

// Opens one fake camera down the chain of system, interface and device, then drives gentl_getParam
// and gentl_setParam directly on the device record. Tests set up camera values through fake(), act
// through read and write, and judge by the answer code, the call log and the record's fields.
class RemoteMap : public GentlTest {
  protected:
    void SetUp() override {
        // The camera has to be added before the system is opened and the interface searched, and
        // each handle is needed to open the next one. The call log is emptied last so that calls
        // made while opening do not count in the tests.
        GentlTest::SetUp();
        camera_ = add(kMonoUsb3);
        tl_ = open_system();
        iface_ = open_interface(tl_, "USB3");
        dev_ = static_cast<gentl::DEV_Record*>(open_device(iface_, kMonoUsb3));
        fake().clear_calls();
    }
    // One read (with the caller's bytes preset to 0xEE) and its log; answers the code.
    int read(uint64_t address, void* data, size_t* size, std::string* log = nullptr) {
        // The capture covers just the one producer call, so the log holds that call's lines alone.
        // Without a log pointer the captured text is dropped.
        tqtest::CaptureStderr capture;
        const int rc = gentl_getParam(dev_, address, data, size);
        if (log) *log = capture.text();
        return rc;
    }
    // The size is taken by value and its local copy is handed on by address, so whatever the
    // producer stores there does not reach the caller. Tests that care about the returned size use
    // read.
    int write(uint64_t address, const void* data, size_t size, std::string* log = nullptr) {
        tqtest::CaptureStderr capture;
        const int rc = gentl_setParam(dev_, address, data, &size);
        if (log) *log = capture.text();
        return rc;
    }
    int write_int(uint32_t address, int32_t value) { return write(address, &value, 4); }
    int32_t read_int(uint32_t address, int* rc = nullptr) {
        // The preset pattern shows whether the register was filled: a read that stores nothing
        // returns 0x5A5A5A5A, which several tests expect after a refused or failed read.
        int32_t value = 0x5A5A5A5A;
        size_t size = 4;
        const int code = read(address, &value, &size);
        if (rc) *rc = code;
        return value;
    }
    int param(const char* name) { return param_int(camera_, name); }

    // Number of the camera in the fake backend; set_param, get_param and drop_param take it as
    // their first argument.
    size_t camera_ = 0;
    TL_HANDLE tl_ = nullptr;
    IF_HANDLE iface_ = nullptr;
    // The producer's record behind the device handle, so tests can look at and preset its fields.
    // The closed-device test still passes it to read and write after DevClose, so the record must
    // outlive the close. A test that reopens the device has to store the new handle here.
    gentl::DEV_Record* dev_ = nullptr;
};

// Runs the whole table as one sequence on one open device. State left by an entry is deliberately
// carried into the next ones, so inserting or moving an entry can change the calls expected of
// later entries.
TEST_F(RemoteMap, EveryAddressReadsAndWritesItsParameterWithSizeAndLogLine) {
    // With equal counts, a register added to the producer without a table entry fails here, before
    // the loop. The loop itself only visits addresses that the table names.
    ASSERT_EQ(std::size(kExpected), gentl::kRemoteRegisterCount);
    // Parameters for both directions are created before the first access, because a missing one
    // would make the call fail and the answer differ from 0.
    for (const Expect& e : kExpected) {
        add_params(camera_, e.read);
        add_params(camera_, e.write);
    }
    // Matrix element 1 goes by the name ccMTX01, which is the parameter the table expects at
    // 0x109000.
    dev_->registers.ccm_selector = 1;

    for (const Expect& e : kExpected) {
        SCOPED_TRACE(e.log_name);
        // Write first, so that the selector writes steer the reads that follow them.
        fake().clear_calls();
        // Aligned to 4 bytes because the producer may take the buffer as an int32 or a float.
        alignas(4) unsigned char value[48] = {};
        value_for(e, value);
        std::string log;
        const int wrc = write(e.address, value, e.size, &log);
        // A refused direction must leave no trace: code 100, no log line and no camera call.
        if (!e.write) {
            EXPECT_EQ(wrc, gentl::kRemoteNotServed);
            EXPECT_EQ(log, "");
            EXPECT_TRUE(fake().calls().empty());
        } else {
            // The call list is compared as a whole, so a missing, extra or reordered call fails.
            // For the log, rfind with start position 0 can only match at the beginning, which
            // makes it a prefix check; the value behind " = " is left open.
            EXPECT_EQ(wrc, 0);
            EXPECT_EQ(joined(fake().calls()), e.write);
            if (e.address == 0x101300)
                EXPECT_EQ(log, "") << "the user id's write writes no line";
            else
                EXPECT_EQ(log.rfind(std::string("WRITE_PORT ") + e.log_name + " = ", 0), 0u) << log;
        }

        fake().clear_calls();
        // Four bytes more than the size passed in. Even for a 48-byte register data[e.size] lies
        // inside the array, so the check for an overrun reads valid memory.
        alignas(4) unsigned char data[64];
        memset(data, 0xEE, sizeof data);
        size_t size = 60; // more than any register: the register's own length comes back
        const int rrc = read(e.address, data, &size, &log);
        if (!e.read) {
            // On refusal the size stays at 60 and the first byte keeps its preset, so the caller's
            // buffer and length are both untouched.
            EXPECT_EQ(rrc, gentl::kRemoteNotServed);
            EXPECT_EQ(size, 60u);
            EXPECT_EQ(log, "");
            EXPECT_EQ(data[0], 0xEE);
        } else {
            EXPECT_EQ(rrc, 0);
            // For 4-byte registers 60 becomes 4 and data[4] must still be 0xEE. For the text
            // registers this last check holds because the texts here are shorter than the
            // register; one that fills it gets a zero behind it when there is room.
            EXPECT_EQ(size, e.size);
            EXPECT_EQ(joined(fake().calls()), e.read);
            EXPECT_EQ(log.rfind(std::string("READ_PORT ") + e.log_name + " = ", 0), 0u) << log;
            EXPECT_NE(log.find(", result 0\n"), std::string::npos) << log;
            EXPECT_EQ(data[e.size], 0xEE) << "nothing past the register";
        }
    }
    // Values that went through: the reads above answer what the writes left.
    EXPECT_EQ(dev_->registers.acquisition_mode, 1);
    // The line selector's value 1 stored 2 in gpo_selector, and the later user output selector's
    // value 1 stored 1, so 1 proves the order of the writes.
    EXPECT_EQ(param("gpo_selector"), 1) << "the user output selector was written after the line selector";
}

TEST_F(RemoteMap, AClosedDeviceAnswersOneWithoutCallingTheCamera) {
    // The parameters exist on the camera, so an answer of 1 below comes from the closed device and
    // not from an unknown parameter name.
    for (const Expect& e : kExpected) {
        add_params(camera_, e.read);
        add_params(camera_, e.write);
    }
    ASSERT_EQ(DevClose(dev_), GC_ERR_SUCCESS);
    // Closing may log calls of its own; clearing afterwards makes the emptiness check cover the
    // register accesses alone.
    fake().clear_calls();
    for (const Expect& e : kExpected) {
        SCOPED_TRACE(e.log_name);
        alignas(4) unsigned char data[48];
        value_for(e, data);
        // 48 bytes suffice for the largest register, so a short buffer cannot be the reason for an
        // answer. The size is set again before the write because the read has changed it to the
        // register's length.
        size_t size = sizeof data;
        if (e.read) {
            // The first character tells the two kinds apart: a non-empty call list means the
            // camera is needed and the answer is 1, an empty one means the record or a constant
            // serves the register and the answer is 0.
            EXPECT_EQ(read(e.address, data, &size), *e.read ? 1 : 0);
        }
        size = sizeof data;
        // TriggerSource is left out because its answer depends on the value written; both outcomes
        // are checked after the loop.
        if (e.write && e.address != 0x103900) {
            EXPECT_EQ(write(e.address, data, size), *e.write ? 1 : 0);
        }
    }
    EXPECT_TRUE(fake().calls().empty()) << joined(fake().calls());
    EXPECT_EQ(write_int(0x103900, 2), 1) << "a trigger line needs the camera";
    EXPECT_EQ(write_int(0x103900, 0), 0) << "the software source is only remembered";
}

TEST_F(RemoteMap, ShortOrMissingBuffersAreRefusedBeforeAnything) {
    // Gives the camera a readable user id, so that the length is what remains to refuse the
    // access.
    fake().set_param(camera_, "device_user_id", std::string("x"));
    char text[48];
    // One byte short of the 48-byte register. The refused read must leave the size at 47 and not
    // report the length it would have needed.
    size_t size = 47;
    EXPECT_EQ(read(0x101300, text, &size), gentl::kRemoteShortBuffer);
    EXPECT_EQ(size, 47u);
    size = 3;
    EXPECT_EQ(read(0x102100, text, &size), gentl::kRemoteShortBuffer);
    EXPECT_EQ(write(0x102100, text, 3), gentl::kRemoteShortBuffer);
    EXPECT_EQ(write(0x101300, text, 47), gentl::kRemoteShortBuffer);
    // Here the size is sufficient and only the pointer is missing; the answer is the same
    // short-buffer code.
    size = 4;
    EXPECT_EQ(read(0x102100, nullptr, &size), gentl::kRemoteShortBuffer);
    EXPECT_TRUE(fake().calls().empty());
    // Any 64-bit address outside the table: 100, no line.
    std::string log;
    // 0x102101 lies one byte past the start of WidthReg, so addresses must match exactly.
    // 0x100000102100 has 0x00102100 as its low 32 bits and would reach WidthReg if the address
    // were cut to 32 bits before the lookup.
    for (uint64_t address : {0x0ull, 0x100000ull, 0x102101ull, 0xFFFFFFFFFFFFFFFFull, 0x100000102100ull}) {
        size = 4;
        EXPECT_EQ(read(address, text, &size, &log), gentl::kRemoteNotServed) << std::hex << address;
        EXPECT_EQ(write(address, text, 4), gentl::kRemoteNotServed) << std::hex << address;
        EXPECT_EQ(log, "");
    }
}

TEST_F(RemoteMap, UserIdWriteEndsAtTheFirstZeroWithinTheRegister) {
    fake().set_param(camera_, "device_user_id", std::string());
    char text[64];
    // The caller offers 64 bytes without a zero, yet the id sent must stop at the register's 48.
    memset(text, 'A', sizeof text); // no terminating zero anywhere near
    EXPECT_EQ(write(0x101300, text, sizeof text), 0);
    EXPECT_EQ(fake().calls().back(), "tqSetParamString device_user_id " + std::string(48, 'A'));
    // Copies all eight bytes including the zero in the middle. The rest of the buffer still holds
    // 'A', so anything read beyond that zero would show up in the logged id.
    memcpy(text, "cam\0tail", 8);
    EXPECT_EQ(write(0x101300, text, 48), 0);
    EXPECT_EQ(fake().calls().back(), "tqSetParamString device_user_id cam");
}

// Every string register reads its whole text into the register, whatever room the caller gives: zeros behind a
// shorter text, none where the text fills the register (one behind it where the caller has room), and the first
// characters of a longer one (tq keeps user ids of up to 56). Nothing goes past that.
TEST_F(RemoteMap, StringRegistersHoldTheirTextWhateverItsLength) {
    struct Register {
        uint64_t address;
        const char* param;
        size_t length;
    } registers[] = {{0x100900, "device_name", 32}, {0x101200, "device_sn", 48}, {0x101300, "device_user_id", 48}};
    for (const Register& r : registers) {
        // Covers empty, short, one below, exactly at and eight above the register's length; for a
        // 48-byte register that is 0, 5, 47, 48 and 56 characters.
        for (size_t n : {size_t{0}, size_t{5}, r.length - 1, r.length, r.length + 8}) {
            // The fill letter follows from the length: 48 % 26 is 22, which gives 'w'.
            const std::string stored(n, static_cast<char>('a' + n % 26));
            fake().set_param(camera_, r.param, stored);
            // Always exactly r.length bytes. For 5 characters in a 48-byte register that is the
            // text and 43 zeros; for 56 characters substr keeps 48 and std::min brings the padding
            // to 0 instead of letting the unsigned subtraction wrap.
            std::string expected = stored.substr(0, r.length) + std::string(r.length - std::min(n, r.length), '\0');
            for (size_t room : {r.length, r.length + 1, size_t{64}, size_t{256}}) {
                SCOPED_TRACE(std::string(r.param) + " of " + std::to_string(n) + " into " + std::to_string(room));
                // One byte more than the producer is told about, all preset to 0x7F, so a write
                // past the given room is caught even when the room equals the register.
                std::string out(room + 1, '\x7F');
                size_t size = room;
                ASSERT_EQ(read(r.address, out.data(), &size), 0);
                // The reported size is the register's length even when a terminating zero was
                // stored behind it.
                EXPECT_EQ(size, r.length);
                // 56 characters in a 48-byte register with room 49 give 48 letters and one zero,
                // 49 bytes in all. With room 48 the extra zero has no place and is left out. The
                // remaining bytes must still be 0x7F.
                const std::string want = expected + (n >= r.length && room > r.length ? std::string(1, '\0') : "");
                EXPECT_EQ(out.substr(0, want.size()), want);
                EXPECT_EQ(out.substr(want.size()), std::string(room + 1 - want.size(), '\x7F'));
            }
        }
    }
    // The producer's own texts.
    const std::pair<uint64_t, std::string> fixed[] = {
        {0x100800, "Telqa GmbH"}, {0x101000, "https://www.telqa.example"}, {0x101100, "V4.01.16"}};
    for (const auto& [address, text] : fixed) {
        // The 49th byte lies outside the size passed. The size of 48 is enough for both the
        // 32-byte and the 48-byte registers, and the zeros behind the short texts end the string
        // for the comparison.
        char out[49];
        memset(out, '\x7F', sizeof out);
        size_t size = 48;
        EXPECT_EQ(read(address, out, &size), 0);
        EXPECT_STREQ(out, text.c_str());
    }
}

// A user id that fills the register is written whole and reads back whole. A longer one that tq wrote reads its
// first 48 characters, and that reading written back (as GenApi consumers write their features back) keeps the
// camera's whole id; a changed text replaces it.
TEST_F(RemoteMap, UserIdFillingTheRegisterReadsBackWholeAndALongerOneSurvivesItsWriteBack) {
    const std::string full(48, 'U');
    fake().set_param(camera_, "device_user_id", std::string());
    EXPECT_EQ(write(0x101300, full.data(), 48), 0);
    // Exactly as large as the register, so a full id arrives without a terminating zero and
    // strings must be built with an explicit length.
    char text[48];
    size_t size = sizeof text;
    ASSERT_EQ(read(0x101300, text, &size), 0);
    EXPECT_EQ(std::string(text, sizeof text), full);

    // 48 letters and 8 more characters make 56, the longest id that tq keeps.
    const std::string longer = full + "-56chars";
    fake().set_param(camera_, "device_user_id", longer);
    ASSERT_EQ(read(0x101300, text, &size), 0);
    EXPECT_EQ(std::string(text, sizeof text), full);
    // The write answers 0 although its 48 bytes are only the beginning of the stored id; the 56
    // characters on the camera must come through unshortened.
    EXPECT_EQ(write(0x101300, text, sizeof text), 0);
    Value stored;
    ASSERT_TRUE(fake().get_param(camera_, "device_user_id", &stored));
    EXPECT_EQ(std::get<std::string>(stored), longer);
    // Also 48 characters long but different from what was read, so a full register by itself must
    // not stop the write.
    const std::string changed(48, 'V');
    EXPECT_EQ(write(0x101300, changed.data(), 48), 0);
    ASSERT_TRUE(fake().get_param(camera_, "device_user_id", &stored));
    EXPECT_EQ(std::get<std::string>(stored), changed);
}

TEST_F(RemoteMap, CachedRegistersStayInTheRecord) {
    // Acquisition mode is kept in the device record and read back as written; the value is not
    // checked against a list here.
    EXPECT_EQ(write_int(0x103000, 5), 0);
    EXPECT_EQ(read_int(0x103000), 5);
    fake().set_param(camera_, "width:max", 640); // binning changed the current maximum
    EXPECT_EQ(read_int(0x101700), 1280) << "the sensor width as it was at open";
    EXPECT_EQ(read_int(0x107800), 1000) << "the acquisition time-out set at open";
    // The stream thread waits this long: values outside 0..1 000 000 are refused and nothing changes.
    for (int32_t bad : {-1, 1000001, INT32_MIN})
        EXPECT_EQ(write_int(0x107800, bad), 101) << bad;
    // The refused values must not have replaced the 1000 set at open. The two writes that follow
    // show that both limits, 1 000 000 and 0, are themselves allowed.
    EXPECT_EQ(dev_->registers.acquisition_timeout_ms, 1000);
    EXPECT_EQ(write_int(0x107800, 1000000), 0);
    EXPECT_EQ(write_int(0x107800, 0), 0);

    EXPECT_EQ(dev_->registers.acquisition_timeout_ms, 0);
    // Holds for the whole test: the cached registers answered all accesses without the camera, and
    // set_param on the fake does not count as a camera call.
    EXPECT_TRUE(fake().calls().empty());
}

TEST_F(RemoteMap, PixelFormatFollowsFormatDepthAndMosaic) {
    dev_->mosaic = 2; // RG
    // Any Bayer phase selects the camera's 8-bit raw format 5. The phase itself is fixed by the
    // sensor, so the write of BG succeeds and the read answers RG.
    EXPECT_EQ(write_int(0x102300, 0x0108000B), 0) << "BayerBG8";
    EXPECT_EQ(param("imgdataformat"), 5);
    EXPECT_EQ(read_int(0x102300), 0x01080009) << "the camera's own phase: BayerRG8";
    // The camera's "cfa" (the current mode's mosaic) names the phase; the table's code stands in where it names
    // none: no colour filters (0), CMYG (2), two reds and a green (3).
    const struct {
        int cfa;
        int32_t code;
    } phases[] = {{1, 0x01080009}, {4, 0x0108000B}, {5, 0x01080008}, {6, 0x0108000A},
                  {0, 0x01080009}, {2, 0x01080009}, {3, 0x01080009}};
    for (const auto& p : phases) {
        fake().set_param(camera_, "cfa", p.cfa);
        EXPECT_EQ(read_int(0x102300), p.code) << "cfa " << p.cfa;
    }
    // Without the parameter the reads below depend on dev_->mosaic again.
    fake().drop_param(camera_, "cfa");

    EXPECT_EQ(write_int(0x102300, 0x01100005), 0) << "Mono12";
    // The depth lives in the device record, apart from imgdataformat. Reading combines the two:
    // format 1 with depth 12 answers Mono12.
    EXPECT_EQ(dev_->output_bit_depth, 12u);
    fake().set_param(camera_, "imgdataformat", 1); // 16-bit mono set elsewhere
    EXPECT_EQ(read_int(0x102300), 0x01100005);

    // A refused depth answers 108, keeps the depth that was in force and leaves the format.
    fake().script("kvSetExtention", 3);
    EXPECT_EQ(write_int(0x102300, 0x01100003), 108) << "Mono10";
    EXPECT_EQ(dev_->output_bit_depth, 12u);
    EXPECT_EQ(read_int(0x102300), 0x01100005);

    // A code that is not in the table is refused with 101 and the camera keeps format 1.
    EXPECT_EQ(write_int(0x102300, 0x12345678), 101);
    EXPECT_EQ(param("imgdataformat"), 1);

    // 16-bit raw at a depth with no code: 0, never the caller's own bytes.
    fake().set_param(camera_, "imgdataformat", 6);
    // Format 6 is raw at 16 bits. Depth 14 has no matching code and answers 0, while depth 10 with
    // the RG mosaic answers 0x0110000D.
    dev_->output_bit_depth = 14;
    EXPECT_EQ(read_int(0x102300), 0);
    dev_->output_bit_depth = 10;
    EXPECT_EQ(read_int(0x102300), 0x0110000D);
    fake().set_param(camera_, "imgdataformat", 7);
    int rc = 0;
    // A camera format outside the mapping is an error, unlike the missing depth above: the answer
    // is 101 and the caller's bytes stay as they were.
    EXPECT_EQ(read_int(0x102300, &rc), 0x5A5A5A5A);
    EXPECT_EQ(rc, 101);
}

// The camera has one trigger_source for what the consumer sees as source, activation and mode. The
// record keeps source and activation until TriggerMode is written, which then combines them: off
// is 0, a line with FallingEdge is 2 and software is 3.
TEST_F(RemoteMap, TriggerFeaturesMeetInTheApiTriggerSource) {
    for (const char* p : {"trigger_source", "gpi_selector", "gpi_mode", "trigger_selector"})
        fake().set_param(camera_, p, 0);
    // TriggerSource Line2, FallingEdge, then TriggerMode On.
    EXPECT_EQ(write_int(0x103900, 2), 0);
    EXPECT_EQ(write_int(0x104000, 1), 0);
    EXPECT_EQ(param("trigger_source"), 0) << "source and activation only prepare";
    EXPECT_EQ(read_int(0x103900), 2) << "with the trigger off, the prepared source reads back";
    EXPECT_EQ(write_int(0x103700, 1), 0);
    // Source Line2 went to gpi_selector and the falling edge became trigger_source 2; the two 2s
    // have nothing to do with each other.
    EXPECT_EQ(param("trigger_source"), 2);
    EXPECT_EQ(param("gpi_selector"), 2);
    EXPECT_EQ(read_int(0x103700), 1);
    EXPECT_EQ(read_int(0x103900), 2);

    fake().clear_calls();
    // The trigger is still on with the line source. Changing to Software is only stored, and the
    // following write of TriggerMode turns it into trigger_source 3.
    EXPECT_EQ(write_int(0x103900, 0), 0) << "Software";
    EXPECT_TRUE(fake().calls().empty()) << "nothing reaches the camera until TriggerMode is written";
    EXPECT_EQ(write_int(0x103700, 1), 0);
    EXPECT_EQ(param("trigger_source"), 3);
    EXPECT_EQ(read_int(0x103900), 0);

    EXPECT_EQ(write_int(0x103700, 2), 101);
    // Answers 1, yet 5 is still kept as the prepared source, which the last read of this test
    // shows once the trigger is off.
    EXPECT_EQ(write_int(0x103900, 5), 1);
    EXPECT_EQ(write_int(0x103700, 0), 0);
    EXPECT_EQ(read_int(0x103700), 0);
    EXPECT_EQ(read_int(0x103900), 5) << "the trigger is off: the last prepared source";
}

// LineSelector is gpo_selector minus 1, while UserOutputSelector passes the same parameter through
// unchanged. Both address one camera setting, so writing either moves the other.
TEST_F(RemoteMap, LineSelectorCountsLinesFromZero) {
    fake().set_param(camera_, "gpo_selector", 1);
    EXPECT_EQ(read_int(0x104200), 0) << "output 1 is Line1";
    EXPECT_EQ(write_int(0x104200, 0), 0);
    EXPECT_EQ(param("gpo_selector"), 1) << "Line1 selects output 1, inside the API's range";
    EXPECT_EQ(write_int(0x104200, 2), 0);
    EXPECT_EQ(param("gpo_selector"), 3);
    EXPECT_EQ(read_int(0x104900), 3) << "the user output selector counts from 1";
    // Adding 1 to the largest int32 would overflow, so the value is refused before the conversion.
    EXPECT_EQ(write_int(0x104200, INT32_MAX), 101);
}

// LineSource against "gpo_mode": every mode reads as an entry (Off, FrameActive 2, ExposureActive 4, UserOutputN
// 100 + N), every entry writes the mode of its meaning, and a line its user output drives reads UserOutputN at
// either level, where Off reads Off.
TEST_F(RemoteMap, LineSourceTranslatesItsEntriesAndTheOutputModes) {
    // Output 1 belongs to entry 100 and output 2 to entry 101, so the selector decides which
    // UserOutput value is expected below.
    fake().set_param(camera_, "gpo_selector", 1);
    fake().set_param(camera_, "gpo_mode", 0);
    // Several modes share an entry: 2 and 3 read 2, 4 and 5 read 4. Modes without an entry, 6 and
    // 9 here, read as Off.
    const struct {
        int mode;
        int32_t source;
    } reads[] = {{0, 0}, {1, 100}, {2, 2}, {3, 2}, {4, 4}, {5, 4}, {6, 0}, {9, 0}};
    for (const auto& c : reads) {
        fake().set_param(camera_, "gpo_mode", c.mode);
        EXPECT_EQ(read_int(0x104700), c.source) << "mode " << c.mode;
    }
    // Choosing UserOutput keeps a level that is already set and otherwise starts low: 100 over
    // mode 1 stays 1, but 100 over mode 4 becomes 0.
    const struct {
        int32_t source;
        int mode_before, mode_after;
    } writes[] = {{2, 0, 2}, {4, 1, 4}, {0, 4, 0}, {100, 4, 0}, {100, 1, 1}, {0, 1, 0}, {100, 0, 0}};
    for (const auto& c : writes) {
        SCOPED_TRACE(testing::Message() << c.source << " over mode " << c.mode_before);
        fake().set_param(camera_, "gpo_mode", c.mode_before);
        EXPECT_EQ(write_int(0x104700, c.source), 0);
        EXPECT_EQ(param("gpo_mode"), c.mode_after);
        // Mode 0 stands both for Off and for a user output at low level, so the mode alone cannot
        // give this answer. The choice between 0 and 100 has to be remembered from the last write.
        EXPECT_EQ(read_int(0x104700), c.source);
    }
    // UserOutputValue drives the line with its level; Off switches it off again.
    EXPECT_EQ(write_int(0x104700, 0), 0);
    // Writing a level makes the user output the line's source without a LineSource write. Level 0
    // then puts the mode back to 0, but the source still reads 100 until Off is written.
    EXPECT_EQ(write_int(0x105000, 1), 0);
    EXPECT_EQ(read_int(0x104700), 100);
    EXPECT_EQ(write_int(0x105000, 0), 0);
    EXPECT_EQ(read_int(0x104700), 100);
    EXPECT_EQ(write_int(0x104700, 0), 0);
    EXPECT_EQ(read_int(0x104700), 0);
    // Output 2 takes its own user output only; values that are no entry change nothing.
    fake().set_param(camera_, "gpo_selector", 2);
    fake().set_param(camera_, "gpo_mode", 2);
    for (int32_t refused : {100, 103, 1, 3, 5, 99, 104, -1})
        EXPECT_EQ(write_int(0x104700, refused), 101) << refused;
    EXPECT_EQ(param("gpo_mode"), 2);
    EXPECT_EQ(write_int(0x104700, 101), 0);
    EXPECT_EQ(read_int(0x104700), 101);
    // A user output level on a line without a UserOutput entry reads Off.
    fake().set_param(camera_, "gpo_selector", 5);
    fake().set_param(camera_, "gpo_mode", 1);
    EXPECT_EQ(read_int(0x104700), 0);
}

// The region's increments are the camera's own; where it reports none (0) the register answers 4, since a GenApi
// increment of 0 leaves no value to write. A failed read answers its code.
TEST_F(RemoteMap, RegionIncrementsAreTheCamerasStepsAndNeverZero) {
    const struct {
        const char* param;
        uint32_t address;
        int camera, answer;
    } cases[] = {{"width:inc", 0x382100, 16, 16}, {"width:inc", 0x382100, 0, 4},  {"offsetX:inc", 0x382800, 2, 2},
                 {"offsetX:inc", 0x382800, 0, 4}, {"height:inc", 0x382200, 2, 2}, {"offsetY:inc", 0x382900, 2, 2}};
    for (const auto& c : cases) {
        fake().set_param(camera_, c.param, c.camera);
        // Starts at -1 so that the 0 checked below must have come from the read itself.
        int rc = -1;
        EXPECT_EQ(read_int(c.address, &rc), c.answer) << c.param << " " << c.camera;
        EXPECT_EQ(rc, 0);
    }
    // The replacement value 4 is for a successful answer of 0 only; a failing call passes its code
    // 7 on.
    fake().script("tqGetParamInt width:inc", 7);
    int rc = 0;
    read_int(0x382100, &rc);
    EXPECT_EQ(rc, 7);
}

TEST_F(RemoteMap, SmallerHandlers) {
    for (const char* p : {"auto_wb", "manual_wb", "gpo_mode", "downsampling", "downsampling_type"})
        fake().set_param(camera_, p, 0);
    // White balance: Once runs a manual balance and reads back Off while "auto_wb" is 0.
    EXPECT_EQ(write_int(0x109400, 1), 0);
    // Writing 1 goes to manual_wb and leaves auto_wb at 0, which is why the register does not read
    // back the value just written.
    EXPECT_EQ(param("manual_wb"), 1);
    EXPECT_EQ(read_int(0x109400), 0);
    EXPECT_EQ(write_int(0x109400, 2), 0);
    EXPECT_EQ(read_int(0x109400), 2);
    EXPECT_EQ(write_int(0x109400, 3), 101);

    // Payload: 16-bit raw of 1000 x 800.
    fake().set_param(camera_, "width", 1000);
    fake().set_param(camera_, "height", 800);
    // Two bytes per pixel for 16-bit raw: 1000 x 800 x 2 = 1 600 000.
    fake().set_param(camera_, "imgdataformat", 6);
    EXPECT_EQ(read_int(0x106600), 1600000);

    // Temperature: another selector answers 1 and the last value read.
    fake().set_param(camera_, "chip_temp", 41.5f);
    float t = 0;
    size_t size = 4;
    EXPECT_EQ(read(0x101600, &t, &size), 0);
    EXPECT_EQ(t, 41.5f);
    EXPECT_EQ(write_int(0x101400, 2), 0);
    // Cleared so that 41.5 must be stored by the failing read. The answer 1 tells the caller that
    // it is an old value.
    t = 0;
    EXPECT_EQ(read(0x101600, &t, &size), 1);
    EXPECT_EQ(t, 41.5f);

    // Colour matrix: selector 16 and -1 name "unknown", passed to the API as it is.
    fake().clear_calls();
    // The names cover 0 to 15, so these are the first value above and below the range. The
    // selector write accepts them; the failure shows when the matrix value is read.
    for (int32_t selector : {16, -1}) {
        EXPECT_EQ(write_int(0x108900, selector), 0);
        EXPECT_EQ(read_int(0x109000), 0x5A5A5A5A) << "unknown parameter";
        EXPECT_EQ(fake().calls().back(), "tqGetParamFloat unknown");
    }
    // The number splits into row and column of a 4 x 4 matrix: 6 is row 1, column 2, and 15 is row
    // 3, column 3.
    EXPECT_STREQ(gentl::getCCParamName(0), "ccMTX00");
    EXPECT_STREQ(gentl::getCCParamName(6), "ccMTX12");
    EXPECT_STREQ(gentl::getCCParamName(15), "ccMTX33");

    // User output, binning and decimation, identity strings, registers without effect.
    EXPECT_EQ(write_int(0x105000, 7), 0);
    EXPECT_EQ(param("gpo_mode"), 1);
    EXPECT_EQ(read_int(0x105000), 1);
    // Decimation and binning share the downsampling parameter and differ in downsampling_type, so
    // a decimation of 4 is also what the binning register reads.
    EXPECT_EQ(write_int(0x102600, 4), 0);
    EXPECT_EQ(param("downsampling_type"), 1);
    EXPECT_EQ(read_int(0x102400), 4);
    char text[48];
    size = sizeof text;
    EXPECT_EQ(read(0x101000, text, &size), 0);
    EXPECT_STREQ(text, "https://www.telqa.example");
    // size holds the 48 reported by the read before, which still covers this 32-byte register.
    EXPECT_EQ(read(0x101100, text, &size), 0);
    EXPECT_STREQ(text, "V4.01.16");
    // The two model names share their leading letters, so a match on those alone would fail the
    // second check.
    EXPECT_EQ(gentl::isLegacyKbModel("TQ-KB1300 Classic"), 1);
    EXPECT_EQ(gentl::isLegacyKbModel("TQ-KDEV Mono"), 0);
}

// TLParamsLocked keeps what the consumer writes, 0 or 1, until the device is opened again; BadpixelCorrection is
// locked while the camera has no bad-pixel list with entries, which is when "bpc" takes no write.
TEST_F(RemoteMap, TransportLayerLockIsKeptAndTheBadPixelLockFollowsTheList) {
    EXPECT_EQ(read_int(0x110900), 0);
    EXPECT_EQ(write_int(0x110900, 1), 0);
    EXPECT_EQ(read_int(0x110900), 1);
    EXPECT_EQ(write_int(0x110900, 2), 101);
    EXPECT_EQ(write_int(0x110900, -1), 101);
    EXPECT_EQ(read_int(0x110900), 1) << "a refused value changes nothing";
    EXPECT_EQ(write_int(0x110900, 0), 0);
    EXPECT_EQ(read_int(0x110900), 0);
    EXPECT_EQ(write_int(0x110900, 1), 0);
    // The lock is part of the open device's state. The new handle must replace dev_, since
    // read_int and write_int work on that member.
    ASSERT_EQ(DevClose(dev_), GC_ERR_SUCCESS);
    dev_ = static_cast<gentl::DEV_Record*>(open_device(iface_, kMonoUsb3));
    EXPECT_EQ(read_int(0x110900), 0) << "a new open starts unlocked";

    EXPECT_EQ(read_int(0x3C9100), 1) << "no list";
    // Three entries unlock the feature. The register asks the camera on each read, so the later
    // change to an empty list is seen without reopening.
    fake().set_bad_pixels(camera_, 3);
    EXPECT_EQ(read_int(0x3C9100), 0);
    fake().set_bad_pixels(camera_, 0);
    EXPECT_EQ(read_int(0x3C9100), 1) << "a list without entries";
    // A failing list call counts as no list: the register reads 1, locked, instead of leaving the
    // caller's bytes unset.
    fake().script("kvGetBadPixelsList", 33);
    EXPECT_EQ(read_int(0x3C9100), 1) << "no list to be had";
}

TEST_F(RemoteMap, FailingApiCallsAnswerTheirCodeAndLogIt) {
    // Scripted codes must reach the caller unchanged, and the access still writes its log line
    // with the code at the end.
    fake().script("tqGetParamInt width", 7);
    std::string log;
    int32_t value = 0;
    size_t size = 4;
    EXPECT_EQ(read(0x102100, &value, &size, &log), 7);
    EXPECT_EQ(log, "READ_PORT WidthReg = 0, result 7\n");
    fake().script("tqSetParamFloat gain", 9);
    // The log prints floats with two decimals, 2.5 as 2.50. A failed write logs the value that was
    // sent.
    const float gain = 2.5f;
    EXPECT_EQ(write(0x105400, &gain, 4, &log), 9);
    EXPECT_EQ(log, "WRITE_PORT GainReg = 2.50, result 9\n");
}

} // namespace
} // namespace gentl_test
