// The named parameters on the simulated colour KF9P: every name with its kind, the GenTL producer's names and
// range queries, triggering, lines, LEDs, temperatures, presence, link, queue and versions, and the refused
// values that once slipped through, negative numbers in every type, type words outside the enumeration (from C), the
// suffixes a write ignores and the read-only names; on every simulated camera, writes outside the range each parameter
// reports and of its ends in every format; on the KD2C, refused writes that change nothing.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "api/tq_device.h"
#include "api/tq_param.h"
#include "api/tq_setup.h"
#include "param_catalogue.h"
#include "platform/platform.h"
#include "sim/core/sim_fixture.h"
#include "sim/core/sim_platform_clock.h"
#include "tq_sim_test.h"
#include "sim/models/usb20_camera.h"
#include "sim/models/usb30_camera.h"
#include "support/virtual_clock.h"
#include "tqcam/kv.h"
#include "transport/usb30.h"
#include "tq_type_words.h"
#include "tqcam/tq.h"

namespace {

using tqtest::Kind;

constexpr uint32_t kSerial = 0x13370059;
constexpr uint8_t kFpgaWrite = 0xB3; // vendor request: value = register, index = 16-bit value
constexpr uint8_t kTemperatureChip = 0x70;

// What the KF9P (family 2) refuses by its family, on reads and writes alike.
const std::set<std::string> kKf9pRefused = {
    "LUTEnable",
    "LUTIndex",
    "LUTValue",
    "led_selector",
    "led_mode",
    "acq_buffer_size",
    "acq_transport_buffer_size",
    "hdr",
    "hdr_t1",
    "hdr_t2",
    "hdr_kneepoint1",
    "hdr_kneepoint2",
};

class TqParams : public tqtest::TqSimTest {
  protected:
    void SetUp() override {
        TqSimTest::SetUp();
        tqsim::Usb20CameraConfig config = tqsim::Usb20CameraConfig::ready(3);
        config.serial = kSerial;
        dev_ = tqsim::Usb20Camera::add(config, &sim_);
        ASSERT_GE(dev_, 0);
        ASSERT_EQ(tqOpenDevice(0, &h_), 0);
        s_ = tqGetContext(h_);
        ASSERT_NE(s_, nullptr);
    }
    // The FPGA register writes since the log was last cleared, as (register, value).
    std::vector<std::pair<int, int>> fpga_writes() {
        std::vector<std::pair<int, int>> out;
        for (const tqsim::WireEntry& e : tqsim::wire_log(tqsim::Wire::Control, dev_))
            if (e.setup[1] == kFpgaWrite) out.emplace_back(e.setup[2] | e.setup[3] << 8, e.setup[4] | e.setup[5] << 8);
        return out;
    }
    std::string read_string(const char* name) {
        char buf[256];
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(tqGetParamString(h_, name, buf, sizeof buf), 0) << name;
        EXPECT_NE(memchr(buf, '\0', sizeof buf), nullptr) << name << " is terminated";
        return std::string(buf, strnlen(buf, sizeof buf));
    }
    int read_int(const char* name) {
        int v = -12345;
        EXPECT_EQ(tqGetParamInt(h_, name, &v), 0) << name;
        return v;
    }

    int dev_ = -1;
    std::shared_ptr<tqsim::Usb20Camera> sim_;
    TQ_DEVICE_SETUP* s_ = nullptr;
};

// Every public name is known and answers a size query with its kind; the family's refusals are named.
TEST_F(TqParams, EveryNameAnswersItsSizeQueryWithItsKind) {
    for (const tqtest::NamedParam& p : tqtest::kCatalogue) {
        SCOPED_TRACE(p.name);
        uint32_t size = 0;
        TQ_PRM_TYPE type = static_cast<TQ_PRM_TYPE>(9);
        const int rc = tqGetParam(h_, p.name, nullptr, &size, &type);
        ASSERT_NE(rc, TQ_ERR_UNKNOWN_PARAM);
        if (kKf9pRefused.count(p.name)) {
            EXPECT_EQ(rc, TQ_ERR_FAMILY);
            continue;
        }
        if (p.kind == Kind::Command) {
            EXPECT_EQ(rc, TQ_ERR_SUFFIX) << "a command has nothing to read";
            continue;
        }
        ASSERT_EQ(rc, 0);
        switch (p.kind) {
        case Kind::Int:
            EXPECT_EQ(size, 4u);
            EXPECT_EQ(type, TQ_PRM_INT);
            break;
        case Kind::Float:
            EXPECT_EQ(size, 4u);
            EXPECT_EQ(type, TQ_PRM_FLOAT);
            break;
        case Kind::String:
            EXPECT_EQ(size, 1024u);
            EXPECT_EQ(type, TQ_PRM_STRING);
            break;
        default:
            EXPECT_EQ(size, 64u);
            EXPECT_EQ(type, TQ_PRM_STRING);
        }
    }
    // And the catalogue holds no row beyond the public names.
    std::set<std::string> names;
    for (const tqtest::NamedParam& p : tqtest::kCatalogue)
        names.insert(p.name);
    for (auto rows : {image_parameter_rows(), colour_parameter_rows(), io_parameter_rows(), system_parameter_rows()})
        for (const TqParamRow& row : rows)
            EXPECT_TRUE(names.count(row.name)) << row.name;
}

// The GenTL producer's reads and range queries answer, or refuse with the family's code.
TEST_F(TqParams, GentlNamesAndRangesAnswerOnTheKf9p) {
    for (const tqtest::ContractRead& c : tqtest::kGentlReads) {
        SCOPED_TRACE(c.name);
        int rc = 0;
        if (c.type == 0) {
            int v = 0;
            rc = tqGetParamInt(h_, c.name, &v);
        } else if (c.type == 1) {
            float v = 0;
            rc = tqGetParamFloat(h_, c.name, &v);
        } else {
            char buf[64];
            memset(buf, 'x', sizeof buf);
            rc = tqGetParamString(h_, c.name, buf, sizeof buf);
            if (rc == 0) {
                EXPECT_NE(memchr(buf, '\0', sizeof buf), nullptr) << "terminated";
            }
        }
        int expected = 0;
        if (kKf9pRefused.count(c.name)) expected = TQ_ERR_FAMILY;
        if (!strcmp(c.name, "manual_wb")) expected = TQ_ERR_SUFFIX;
        if (!strcmp(c.name, "device_user_id")) expected = KV_ERR_NOT_SUPPORTED; // kf cameras keep no user id
        EXPECT_EQ(rc, expected);
    }
    for (const char* name : tqtest::kGentlRanges) {
        SCOPED_TRACE(name);
        const std::string base(name, strchr(name, ':'));
        float v = 0;
        EXPECT_EQ(tqGetParamFloat(h_, name, &v), kKf9pRefused.count(base) ? TQ_ERR_FAMILY : 0);
    }
    EXPECT_EQ(read_string("device_type"), "USB2.0");
    EXPECT_EQ(read_string("device_sn"), "13370059");
}

TEST_F(TqParams, SoftwareTriggerIsOnePulseOnTheTriggerRegister) {
    ASSERT_EQ(tqSetParamInt(h_, "trigger_source", 3), 0);
    ASSERT_EQ(s_->dwTriggerSelector, 0u);
    tqsim::clear_wire_log();
    ASSERT_EQ(tqSetParamInt(h_, "trigger_software", 1), 0);
    std::vector<std::pair<int, int>> pulse;
    for (auto w : fpga_writes())
        if (w.first == 2) pulse.push_back(w);
    EXPECT_EQ(pulse, (std::vector<std::pair<int, int>>{{2, 1}, {2, 0}}));
    EXPECT_EQ(read_int("trigger_software"), 1);
    EXPECT_EQ(tqSetParamInt(h_, "trigger_source", 4), TQ_ERR_VALUE);
    EXPECT_EQ(read_int("trigger_source"), 3);
}

// Output and input modes land in register 6's field of the selected line and read back through the tables.
TEST_F(TqParams, LineModesWriteTheirFunctionCodesAndReadBack) {
    const uint16_t output_codes[] = {0, 1, 3, 5, 6, 7};
    ASSERT_EQ(tqSetParamInt(h_, "gpo_selector", 1), 0);
    for (int mode = 0; mode <= 5; ++mode) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(tqSetParamInt(h_, "gpo_mode", mode), 0);
        EXPECT_EQ(sim_->fpga_register(6) & 0xF, output_codes[mode]);
        EXPECT_EQ(read_int("gpo_mode"), mode);
    }
    EXPECT_EQ(tqSetParamInt(h_, "gpo_mode", 7), TQ_ERR_VALUE) << "kf outputs stop at mode 5";
    const uint16_t input_codes[] = {8, 4, 2};
    ASSERT_EQ(tqSetParamInt(h_, "gpi_selector", 2), 0);
    for (int mode = 0; mode <= 2; ++mode) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(tqSetParamInt(h_, "gpi_mode", mode), 0);
        EXPECT_EQ((sim_->fpga_register(6) >> 4) & 0xF, input_codes[mode]);
        EXPECT_EQ(read_int("gpi_mode"), mode);
    }
    EXPECT_EQ(tqSetParamInt(h_, "gpi_selector", 5), KV_ERR_INVALID_ARG);
    EXPECT_EQ(s_->dwInputSelector, 2u);
    ASSERT_EQ(tqSetParamInt(h_, "gpi_selector", 1), 0);
    sim_->set_input_line(true);
    EXPECT_EQ(read_int("gpi_level"), 1);
    sim_->set_input_line(false);
    EXPECT_EQ(read_int("gpi_level"), 0);
    EXPECT_EQ(tqSetParamInt(h_, "gpi_level", 1), TQ_ERR_READ_ONLY);
    int v = 0;
    EXPECT_EQ(tqGetParamInt(h_, "led_selector", &v), TQ_ERR_FAMILY);
    EXPECT_EQ(tqSetParamInt(h_, "led_mode", 1), TQ_ERR_FAMILY);
}

TEST_F(TqParams, TemperaturesReadTheSensorAndReportAFailedRead) {
    sim_->set_i2c_register(kTemperatureChip, 0, 0xF6); // -10 degrees
    float chip = 0, housing = 0;
    ASSERT_EQ(tqGetParamFloat(h_, "chip_temp", &chip), 0);
    ASSERT_EQ(tqGetParamFloat(h_, "hous_temp", &housing), 0);
    EXPECT_EQ(chip, -10.0f);
    EXPECT_EQ(housing, -10.0f);
    sim_->fail_temperature_reads(1);
    float untouched = 99.0f;
    EXPECT_EQ(tqGetParamFloat(h_, "chip_temp", &untouched), KV_ERR_READ);
    EXPECT_EQ(untouched, 99.0f);
    EXPECT_EQ(tqGetParamFloat(h_, "chip_temp:max", &untouched), TQ_ERR_UNKNOWN_PARAM);
    EXPECT_EQ(tqSetParamFloat(h_, "target_temp", 5.0f), TQ_ERR_FAMILY) << "kf cameras have no cooler";
}

// A write ignores a suffix other than ":direct_update" (a range suffix, an unknown one, one of 10 KiB) and takes the
// value, where a read of the same name answers 107; ":direct_update" on another name than "exposure" and "gain"
// answers 107.
TEST_F(TqParams, WritesIgnoreEverySuffixButDirectUpdate) {
    const std::string long_suffix = ":" + std::string(10 * 1024, 'x');
    struct Case {
        std::string name;
        float value;
        int read; // what a read of the suffixed name answers
    };
    const Case cases[] = {
        {"exposure:bogus", 7000, TQ_ERR_SUFFIX},
        {"exposure:min", 3000, 0},
        {"exposure" + long_suffix, 4000, TQ_ERR_SUFFIX},
        {"gain:xyz", 6, TQ_ERR_SUFFIX},
        {"gain:max", 2, 0},
        {"gain" + long_suffix, 3, TQ_ERR_SUFFIX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20));
        const bool gain = c.name.rfind("gain", 0) == 0;
        EXPECT_EQ(gain ? tqSetParamFloat(h_, c.name.c_str(), c.value)
                       : tqSetParamInt(h_, c.name.c_str(), static_cast<int>(c.value)),
                  0);
        float now = -1;
        ASSERT_EQ(tqGetParamFloat(h_, gain ? "gain" : "exposure", &now), 0);
        EXPECT_FLOAT_EQ(now, c.value);
        EXPECT_EQ(tqGetParamFloat(h_, c.name.c_str(), &now), c.read);
    }
    EXPECT_EQ(tqSetParamInt(h_, "width:direct_update", 640), TQ_ERR_SUFFIX);
    EXPECT_EQ(tqSetParamInt(h_, (std::string(1024, 'e') + ":x").c_str(), 1), TQ_ERR_UNKNOWN_PARAM);
}

// Every read-only name answers 109 to a write of any type.
TEST_F(TqParams, ReadOnlyNamesAnswer109) {
    for (const char* name : {"iscolor", "cfa", "gpi_level", "available_bandwidth", "iscooled", "chip_temp", "hous_temp",
                             "isexist", "api_version", "drv_version", "version_mcu1", "version_mcu2", "version_fpga1",
                             "device_name", "device_type", "device_inst_path", "device_sn"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tqSetParamInt(h_, name, 1), TQ_ERR_READ_ONLY);
        EXPECT_EQ(tqSetParamFloat(h_, name, 1.0f), TQ_ERR_READ_ONLY);
        EXPECT_EQ(tqSetParamString(h_, name, "1", 2), TQ_ERR_READ_ONLY);
    }
}

TEST_F(TqParams, IsexistFollowsThePlug) {
    EXPECT_EQ(read_int("isexist"), 1);
    EXPECT_EQ(read_int("isexist:max"), 1);
    tqsim::unplug(dev_);
    EXPECT_EQ(read_int("isexist"), 0);
}

// The queue's bounds, and a queue change refused while acquiring; the link measured when idle and the last
// measurement while acquiring.
TEST_F(TqParams, QueueAndLinkDuringAcquisition) {
    EXPECT_EQ(tqSetParamInt(h_, "buffers_queue_size", 2), TQ_ERR_VALUE);
    EXPECT_EQ(tqSetParamInt(h_, "buffers_queue_size", 129), TQ_ERR_VALUE);
    EXPECT_EQ(read_int("buffers_queue_size:max"), 128);
    const int measured = read_int("available_bandwidth");
    EXPECT_GT(measured, 0);
    EXPECT_EQ(s_->dwMeasuredBandwidth, static_cast<uint32_t>(measured));
    const uint32_t queue = s_->dwQueueSize;
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    EXPECT_EQ(tqSetParamInt(h_, "buffers_queue_size", 5), KV_ERR_BUSY);
    EXPECT_EQ(s_->dwQueueSize, queue);
    s_->dwMeasuredBandwidth = 77;
    EXPECT_EQ(read_int("available_bandwidth"), 77);
    ASSERT_EQ(tqStopAcquisition(h_), 0);
    EXPECT_EQ(tqSetParamInt(h_, "buffers_queue_size", 5), 0);
    EXPECT_EQ(read_int("buffers_queue_size"), 5);
}

TEST_F(TqParams, VersionsInTheirFormats) {
    EXPECT_EQ(read_string("api_version"), "4.01.00.16");
    EXPECT_EQ(read_int("api_version"), 67174416);
    const std::regex decimal(R"(\d+\.\d{2,3}\.\d{2,3}\.\d{2,3})");
    const std::regex hex(R"([0-9a-f]+\.[0-9a-f]{2}\.[0-9a-f]{2}\.[0-9a-f]{2})");
    for (const char* name : {"drv_version", "version_mcu1"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(std::regex_match(read_string(name), decimal)) << read_string(name);
    }
    char buf[64];
    EXPECT_EQ(tqGetParamString(h_, "version_mcu2", buf, sizeof buf), KV_ERR_NOT_SUPPORTED) << "kf has one controller";
    uint32_t fpga = 0;
    ASSERT_EQ(kvGetVersion(h_, 4, &fpga), 0);
    char expected[64];
    snprintf(expected, sizeof expected, "%x.%02x.%02x.%02x", fpga >> 24, (fpga >> 16) & 0xFF, (fpga >> 8) & 0xFF,
             fpga & 0xFF);
    EXPECT_EQ(read_string("version_fpga1"), expected);
    EXPECT_TRUE(std::regex_match(read_string("version_fpga1"), hex));
    EXPECT_EQ(tqSetParamInt(h_, "api_version", 1), TQ_ERR_READ_ONLY);
}

// Float limits are inclusive; commands take any value; the default matrix reaches the stored matrix.
TEST_F(TqParams, ColourRowsAndCommands) {
    struct Case {
        const char* name;
        float value;
        int expected;
    };
    const Case cases[] = {
        {"wb_kr", 8.0f, 0},
        {"wb_kr", 8.01f, TQ_ERR_VALUE},
        {"wb_kg", -0.01f, TQ_ERR_VALUE},
        {"gammaY", 0.29f, TQ_ERR_VALUE},
        {"gammaY", 0.3f, 0},
        {"gammaC", 1.0f, 0},
        {"sharpness", -4.0f, 0},
        {"sharpness", 4.01f, TQ_ERR_VALUE},
        {"ccMTX33", -8.0f, 0},
        {"ccMTX21", 8.5f, TQ_ERR_VALUE},
        {"exp_priority", 1.0f, 0},
        {"aeag_level", 90.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.value);
        EXPECT_EQ(tqSetParamFloat(h_, c.name, c.value), c.expected);
        if (c.expected) continue;
        float back = 0;
        ASSERT_EQ(tqGetParamFloat(h_, c.name, &back), 0);
        EXPECT_FLOAT_EQ(back, c.value);
    }
    float gmax = 0;
    ASSERT_EQ(tqGetParamFloat(h_, "gain:max", &gmax), 0);
    EXPECT_EQ(tqSetParamFloat(h_, "ag_max_limit", gmax + 1), TQ_ERR_VALUE);
    EXPECT_EQ(tqSetParamFloat(h_, "ag_max_limit", gmax), 0);
    // Commands: nothing to read, any value written.
    int v = 0;
    EXPECT_EQ(tqGetParamInt(h_, "manual_wb:value", &v), TQ_ERR_SUFFIX);
    EXPECT_EQ(tqSetParamString(h_, "manual_wb", "x", 1), 0);
    EXPECT_EQ(s_->dwManualWB, 1u);
    ASSERT_EQ(tqSetParamFloat(h_, "ccMTX00", 3.0f), 0);
    ASSERT_EQ(tqSetParamInt(h_, "defccMTX", 0), 0);
    KVFILTER filter{};
    ASSERT_EQ(kvGetFilter(h_, &filter), 0);
    float first = 0;
    ASSERT_EQ(tqGetParamFloat(h_, "ccMTX00", &first), 0);
    EXPECT_FLOAT_EQ(first, static_cast<float>(filter.matrix[0][0]));
    EXPECT_NE(first, 3.0f);
    // Colour management keeps its mode and names.
    ASSERT_EQ(tqSetParamString(h_, "input_cms_profile", "in.icc", 7), 0);
    ASSERT_EQ(tqSetParamInt(h_, "cms", 2), 0);
    EXPECT_EQ(read_int("cms"), 2);
    EXPECT_EQ(read_string("input_cms_profile"), "in.icc");
    EXPECT_EQ(tqSetParamInt(h_, "cms", 3), TQ_ERR_VALUE);
}

// ---- Writes outside the reported range, on every simulated camera ----

// Values above the maximum a parameter's range read reports that a camera gives a meaning to, so they are taken:
// trigger selector 3 (frame burst active), the USB 3.0 families' output modes 6 to 9, and a kd queue longer than
// the acquisition buffer's estimate (the ring holds any count from 3 to 128).
bool kept_above_max(const char* name, const char* camera) {
    const bool kd = !strncmp(camera, "TQ-KD", 5);
    return !strcmp(name, "trigger_selector") || (kd && !strcmp(name, "gpo_mode")) ||
           (kd && !strcmp(name, "buffers_queue_size"));
}

// Writes whose result is not a parameter value (read-only, commands) or whose read measures the link.
const std::set<std::string> kNotProbed = {"iscolor",   "cfa",       "gpi_level", "available_bandwidth",
                                          "iscooled",  "isexist",   "device_sn", "chip_temp",
                                          "hous_temp", "manual_wb", "defccMTX"};

class EveryCameraParams : public tqsim::SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_TRUE(tqsim::install_setup("default"));
        ASSERT_EQ(tqSetParamInt(nullptr, "auto_bandwidth_calculation", 0), 0);
    }
    void TearDown() override {
        if (h_ != KV_NO_DEVICE) tqCloseDevice(h_);
        tqSetParamInt(nullptr, "auto_bandwidth_calculation", 1);
        EXPECT_EQ(tq_live_handle_count(), 0u);
        SimTest::TearDown();
    }
    // A numeric parameter (or one of its ranged reads) as a double, read in the parameter's own type.
    int read_number(const std::string& full, bool is_float, double* out) {
        if (is_float) {
            float v = 0;
            const int rc = tqGetParamFloat(h_, full.c_str(), &v);
            *out = v;
            return rc;
        }
        int v = 0;
        const int rc = tqGetParamInt(h_, full.c_str(), &v);
        *out = v;
        return rc;
    }
    void* h_ = KV_NO_DEVICE;
};

// A written value as the test sends it: an int, or a float for the float parameters.
struct Probe {
    const char* what;
    double value;
};

// Below the minimum (":min" - 1, INT_MIN, minus infinity) a write answers what the parameter answers above its
// maximum (INT_MAX, infinity); NaN and ":max" + 1 are refused too, apart from the values a camera gives a meaning
// to. No refused write changes the value read back.
TEST_F(EveryCameraParams, WritesOutsideTheReportedRangeAreRefusedAndChangeNothing) {
    uint32_t count = 0;
    ASSERT_EQ(tqGetNumberDevices(&count), 0);
    ASSERT_EQ(count, 6u);
    const double inf = std::numeric_limits<double>::infinity();
    for (uint32_t index = 0; index < count; ++index) {
        ASSERT_EQ(tqOpenDevice(index, &h_), 0);
        char camera[64] = {};
        ASSERT_EQ(tqGetParamString(h_, "device_name", camera, sizeof camera), 0);
        SCOPED_TRACE(camera);
        int probed = 0;
        for (const tqtest::NamedParam& p : tqtest::kCatalogue) {
            if ((p.kind != Kind::Int && p.kind != Kind::Float) || kNotProbed.count(p.name)) continue;
            SCOPED_TRACE(p.name);
            const bool is_float = p.kind == Kind::Float;
            const std::string name = p.name;
            double lo = 0, hi = 0;
            const auto read = [&](const std::string& full, double* out) { return read_number(full, is_float, out); };
            // No range on this camera (a family's refusal, or a value without one): nothing to probe.
            if (read(name + ":min", &lo) != 0 || read(name + ":max", &hi) != 0) continue;
            const auto write = [&](double v) {
                if (is_float) return tqSetParamFloat(h_, p.name, static_cast<float>(v));
                return tqSetParamInt(h_, p.name, static_cast<int>(v));
            };
            double before = 0;
            ASSERT_EQ(read(name, &before), 0);
            const auto expect_unchanged = [&](const char* what) {
                double now = 0;
                ASSERT_EQ(read(name, &now), 0);
                EXPECT_EQ(now, before) << what << " changed the value";
            };
            ++probed;
            const int above = write(is_float ? inf : INT_MAX);
            EXPECT_NE(above, 0) << "above the maximum";
            expect_unchanged("above the maximum");
            std::vector<Probe> below = {{"min - 1", lo - 1}};
            if (is_float)
                below.push_back({"minus infinity", -inf});
            else
                below.push_back({"INT_MIN", INT_MIN});
            for (const Probe& b : below) {
                EXPECT_EQ(write(b.value), above) << b.what;
                expect_unchanged(b.what);
            }
            if (is_float) {
                EXPECT_NE(write(std::numeric_limits<double>::quiet_NaN()), 0) << "NaN";
                expect_unchanged("NaN");
            }
            const int next = write(hi + 1);
            if (kept_above_max(p.name, camera)) {
                EXPECT_EQ(next, 0) << "max + 1 is taken";
                ASSERT_EQ(write(before), 0);
            } else {
                EXPECT_NE(next, 0) << "max + 1";
            }
            expect_unchanged("max + 1");
        }
        EXPECT_GT(probed, 40);
        ASSERT_EQ(tqCloseDevice(h_), 0);
        h_ = KV_NO_DEVICE;
    }
}

// ---- Writes of the range ends, on every simulated camera and in every format ----

// Names whose writes answer 109 whatever the value: their ranges describe what they read.
const std::set<std::string> kReadOnly = {"iscolor",  "cfa",     "gpi_level", "available_bandwidth",
                                         "iscooled", "isexist", "device_sn"};

// The refusal the reference lists for a write of a range end on this camera in this format, or 0: the write
// is taken.
int listed_refusal(const std::string& name, const TQ_DEVICE_SETUP* s, void* h, const char* camera) {
    const uint32_t family = s->dwFamily;
    const bool eight_bit = s->dwImgDataFormat == TQ_IMG_MONO8 || s->dwImgDataFormat == TQ_IMG_RAW8;
    if (kReadOnly.count(name)) return TQ_ERR_READ_ONLY;
    if (name == "sensor_bit_depth") return TQ_ERR_FAMILY;
    if (name == "sensor_taps" && family != 6) return TQ_ERR_FAMILY;
    if (name == "output_bit_depth" && eight_bit) return TQ_ERR_VALUE;
    if (name == "output_bit_packing") {
        if (eight_bit) return TQ_ERR_VALUE;
        if (family != 5 && family != 6) return TQ_ERR_FAMILY;
        uint32_t capable = 0;
        kvGetExtention(h, 1326, &capable);
        const bool packs = strstr(camera, "KD42") || strstr(camera, "KD26") || strstr(camera, "KD46") ||
                           strstr(camera, "KD2C") || strstr(camera, "KD4C");
        if (family == 5 && (!packs || !capable)) return KV_ERR_NOT_SUPPORTED;
    }
    if (name == "cooling" && (family == 0 || family == 2 || family == 3 || family == 5)) return TQ_ERR_FAMILY;
    if (name == "recent_frame" && family <= 2) return TQ_ERR_FAMILY;
    if (name == "acq_buffer_size") return family == 5 ? TQ_ERR_FAMILY : KV_ERR_NOT_SUPPORTED;
    if (name == "bpc") {
        BADPIXELSTATISTICS* list = nullptr;
        if (kvGetBadPixelsList(h, &list) != 0 || !list || list->record_count == 0) return KV_ERR_NOT_SUPPORTED;
    }
    return 0;
}

// What the other writes of the test rely on: the format of the pass, the log level and the link measurement.
const std::set<std::string> kPutBack = {"imgdataformat", "debug_level", "auto_bandwidth_calculation"};

// Each end a range read reports, read just before it is written, is taken (0) or refused with what the reference
// lists. In each camera's first format the value read before the ends is written back, and taken too; later
// formats start from the ends the earlier ones left (each write of a mode costs USB commands).
TEST_F(EveryCameraParams, TheRangeEndsEveryParameterReportsAreWritableInEveryFormat) {
    tqtest::VirtualTime virtual_time;   // the line and mode settling waits of each write cost nothing
    tqsim::set_wire_log_enabled(false); // thousands of mode changes: their transfers need no record
    uint32_t count = 0;
    ASSERT_EQ(tqGetNumberDevices(&count), 0);
    ASSERT_EQ(count, 6u);
    for (uint32_t index = 0; index < count; ++index) {
        ASSERT_EQ(tqOpenDevice(index, &h_), 0);
        const TQ_DEVICE_SETUP* s = tqGetContext(h_);
        ASSERT_NE(s, nullptr);
        char camera[64] = {};
        ASSERT_EQ(tqGetParamString(h_, "device_name", camera, sizeof camera), 0);
        SCOPED_TRACE(camera);
        for (int format = TQ_IMG_MONO8; format <= TQ_IMG_RAW16; ++format) {
            SCOPED_TRACE(testing::Message() << "imgdataformat " << format);
            ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", format), 0);
            int written = 0;
            for (const tqtest::NamedParam& p : tqtest::kCatalogue) {
                if (p.kind != Kind::Int && p.kind != Kind::Float) continue;
                SCOPED_TRACE(p.name);
                const bool is_float = p.kind == Kind::Float;
                const std::string name = p.name;
                const auto read = [&](const std::string& full, double* out) {
                    return read_number(full, is_float, out);
                };
                const auto write = [&](double v) {
                    if (is_float) return tqSetParamFloat(h_, p.name, static_cast<float>(v));
                    return tqSetParamInt(h_, p.name, static_cast<int>(v));
                };
                double end = 0;
                // No range on this camera (the family refuses the name, or it has a value only): nothing to write.
                if (read(name + ":min", &end) != 0 || read(name + ":max", &end) != 0) continue;
                const int refusal = listed_refusal(name, s, h_, camera);
                double before = 0;
                if (!kReadOnly.count(name)) {
                    ASSERT_EQ(read(name, &before), 0);
                }
                double min = 0, max = 0;
                ASSERT_EQ(read(name + ":min", &min), 0);
                const int at_min = write(min);
                EXPECT_EQ(at_min, refusal) << ":min " << min;
                ASSERT_EQ(read(name + ":max", &max), 0);
                const int at_max = at_min == 0 && max == min ? 0 : write(max); // a range of one value is written
                EXPECT_EQ(at_max, refusal) << ":max " << max;
                if (at_min != 0 && at_max != 0) continue;
                ++written;
                if (format == TQ_IMG_MONO8 || kPutBack.count(name)) {
                    EXPECT_EQ(write(before), 0) << "back to " << before;
                }
            }
            EXPECT_GT(written, 40);
        }
        ASSERT_EQ(tqCloseDevice(h_), 0);
        h_ = KV_NO_DEVICE;
    }
}

// ---- Refused writes change nothing ----

// The simulated KD2C of the set-up (mono, the set-up's second camera).
constexpr uint32_t kKd2cSerial = 0x13340250;
std::shared_ptr<tqsim::Usb30Camera> kd2c() {
    for (int id : tqsim::devices())
        if (auto kd = std::dynamic_pointer_cast<tqsim::Usb30Camera>(tqsim::model(id));
            kd && kd->serial() == kKd2cSerial)
            return kd;
    return nullptr;
}

// A kd LED takes some of the modes 0 to 8: LEDs 1 and 2 all but 0, 2 and 6, LED 3 only off (7) and on (8). Each
// LED's range ends at modes it takes; below it a write answers 101, a hole inside it the camera's 11, and a refused
// mode leaves the LED's mode as it was.
TEST_F(EveryCameraParams, KdLedModesTheLedHasNotAreRefusedAndChangeNothing) {
    ASSERT_EQ(tqOpenDevice(1, &h_), 0);
    const std::set<int> has[] = {{1, 3, 4, 5, 7, 8}, {1, 3, 4, 5, 7, 8}, {7, 8}};
    for (int led = 1; led <= 3; ++led) {
        SCOPED_TRACE(testing::Message() << "LED " << led);
        const std::set<int>& modes = has[led - 1];
        ASSERT_EQ(tqSetParamInt(h_, "led_selector", led), 0);
        int min = -1, max = -1;
        ASSERT_EQ(tqGetParamInt(h_, "led_mode:min", &min), 0);
        ASSERT_EQ(tqGetParamInt(h_, "led_mode:max", &max), 0);
        EXPECT_EQ(min, *modes.begin());
        EXPECT_EQ(max, *modes.rbegin());
        ASSERT_EQ(tqSetParamInt(h_, "led_mode", max), 0);
        for (int mode = 0; mode <= 8; ++mode) {
            SCOPED_TRACE(mode);
            int before = -1, after = -1;
            ASSERT_EQ(tqGetParamInt(h_, "led_mode", &before), 0);
            const int rc = tqSetParamInt(h_, "led_mode", mode);
            ASSERT_EQ(tqGetParamInt(h_, "led_mode", &after), 0);
            if (modes.count(mode)) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(after, mode);
            } else {
                EXPECT_EQ(rc, mode < min ? TQ_ERR_VALUE : KV_ERR_INVALID_ARG);
                EXPECT_EQ(after, before);
            }
        }
    }
}

// A write the camera refuses (its line handlers, or the mode applied after the value) answers the camera's status
// and leaves the value read back, and what the camera applies at its next mode, as they were.
TEST_F(EveryCameraParams, WritesTheCameraRefusesChangeNothing) {
    tqtest::VirtualTime virtual_time; // a failed request's reply time-out costs nothing
    tqsim::bind_clock_to_platform();
    ASSERT_EQ(tqOpenDevice(1, &h_), 0);
    const std::shared_ptr<tqsim::Usb30Camera> kd = kd2c();
    ASSERT_NE(kd, nullptr);
    ASSERT_EQ(tqSetParamInt(h_, "led_selector", 1), 0);
    struct Case {
        const char* name;
        int value;
        uint8_t failing; // the request the camera fails once
        int expected;
    };
    const Case cases[] = {
        {"led_mode", 4, kU3FpgaWrite, KV_ERR_WRITE},
        {"led_mode", 5, kU3FpgaRead, KV_ERR_READ},
        {"gpo_mode", 2, kU3FpgaWrite, KV_ERR_SENSOR_LAYER}, // the line's handlers
        {"gpo_mode", 2, kU3SensorWrite, KV_ERR_WRITE},      // the mode applied after it
        {"gpo_mode", 4, kU3SensorWrite, KV_ERR_WRITE},
        {"gpi_mode", 1, kU3SensorWrite, KV_ERR_WRITE},
        {"hdr_t1", 50, kU3SensorWrite, KV_ERR_WRITE},
        {"trigger_source", 3, kU3SensorWrite, KV_ERR_WRITE},
        {"imgdataformat", TQ_IMG_RAW16, kU3SensorWrite, KV_ERR_WRITE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.value << " failing request " << int(c.failing));
        int before = -1, after = -1;
        ASSERT_EQ(tqGetParamInt(h_, c.name, &before), 0);
        ASSERT_NE(before, c.value);
        int32_t trigger = -1, edge = -1;
        ASSERT_EQ(kvGetTrigger(h_, &trigger, &edge), 0);
        kd->fail_requests(c.failing);
        EXPECT_EQ(tqSetParamInt(h_, c.name, c.value), c.expected);
        ASSERT_EQ(tqGetParamInt(h_, c.name, &after), 0);
        EXPECT_EQ(after, before);
        // The mode the next write applies still runs with the trigger it had.
        ASSERT_EQ(tqSetParamInt(h_, "exposure", 1000), 0);
        int32_t trigger_now = -1, edge_now = -1;
        ASSERT_EQ(kvGetTrigger(h_, &trigger_now, &edge_now), 0);
        EXPECT_EQ(trigger_now, trigger);
        EXPECT_EQ(edge_now, edge);
        ASSERT_EQ(tqGetParamInt(h_, c.name, &after), 0);
        EXPECT_EQ(after, before) << "after the next mode";
    }
}

// An int written to a float parameter keeps its sign, and a negative float or string reaches an int parameter as
// a negative number (refused where the range starts above it).
TEST_F(TqParams, NegativeNumbersKeepTheirSignInEveryType) {
    struct Case {
        const char* name;
        TQ_PRM_TYPE type;
        const char* text; // the value as written: an int, a float or a string
        int expected;
        float read_back; // as a float, when taken
    };
    const Case cases[] = {
        {"sharpness", TQ_PRM_INT, "-1", 0, -1.0f},
        {"ccMTX12", TQ_PRM_INT, "-8", 0, -8.0f},
        {"ccMTX12", TQ_PRM_INT, "-9", TQ_ERR_VALUE, 0},
        {"wb_kr", TQ_PRM_INT, "-1", TQ_ERR_VALUE, 0},
        {"sharpness", TQ_PRM_STRING, "-2.5", 0, -2.5f},
        {"sharpness", TQ_PRM_FLOAT, "-3.25", 0, -3.25f},
        {"aeag_level", TQ_PRM_FLOAT, "-50", TQ_ERR_VALUE, 0},
        {"aeag_level", TQ_PRM_STRING, "-50", TQ_ERR_VALUE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.text << " type " << c.type);
        float before = 0;
        ASSERT_EQ(tqGetParamFloat(h_, c.name, &before), 0);
        int rc = 0;
        if (c.type == TQ_PRM_INT)
            rc = tqSetParamInt(h_, c.name, atoi(c.text));
        else if (c.type == TQ_PRM_FLOAT)
            rc = tqSetParamFloat(h_, c.name, strtof(c.text, nullptr));
        else
            rc = tqSetParamString(h_, c.name, c.text, static_cast<uint32_t>(strlen(c.text) + 1));
        EXPECT_EQ(rc, c.expected);
        float back = 0;
        ASSERT_EQ(tqGetParamFloat(h_, c.name, &back), 0);
        EXPECT_FLOAT_EQ(back, c.expected ? before : c.read_back);
    }
    // A negative float parameter read as an int is truncated toward zero.
    ASSERT_EQ(tqSetParamFloat(h_, "sharpness", -1.75f), 0);
    EXPECT_EQ(read_int("sharpness"), -1);
}

// A C caller may hand any 32-bit word as the type. One outside the enumeration is refused before the name is looked up,
// by a write with 11 and by a read into a buffer with 103, and changes nothing; a size query answers the name's kind
// whatever the word.
TEST_F(TqParams, TypeWordsOutsideTheEnumerationAreRefused) {
    const uint32_t words[] = {
        0xFFFFFFFFu, TQ_PRM_STRING + 1u, static_cast<uint32_t>(TQ_PRM_TYPE_FORCE_32) + 1u,
        static_cast<uint32_t>(-7), // a negative int
    };
    int exposure = 0;
    ASSERT_EQ(tqGetParamInt(h_, "exposure", &exposure), 0);
    const uint8_t trace = TraceLevel.load();
    const int level = trace == 0 ? 1 : 0; // a level the write would change to
    for (const uint32_t word : words) {
        SCOPED_TRACE(testing::Message() << "type word " << std::hex << word);
        const int other = exposure + 100;
        EXPECT_EQ(tq_set_param_word(h_, "exposure", &other, 4, word), KV_ERR_INVALID_ARG);
        EXPECT_EQ(tq_set_param_word(nullptr, "debug_level", &level, 4, word), KV_ERR_INVALID_ARG) << "without a handle";
        // A name no row has answers as a known one does.
        EXPECT_EQ(tq_set_param_word(h_, "no_such_parameter", &other, 4, word), KV_ERR_INVALID_ARG);

        struct Read {
            const char* name;
            uint32_t size; // of the size query
            TQ_PRM_TYPE kind;
        };
        for (const Read& r : {Read{"exposure", 4, TQ_PRM_INT}, Read{"gain", 4, TQ_PRM_FLOAT},
                              Read{"device_name", 1024, TQ_PRM_STRING}, Read{"api_version", 64, TQ_PRM_STRING}}) {
            SCOPED_TRACE(r.name);
            char buffer[64];
            memset(buffer, 'x', sizeof buffer);
            uint32_t size = sizeof buffer, type = word;
            EXPECT_EQ(tq_get_param_word(h_, r.name, buffer, &size, &type), TQ_ERR_TYPE);
            EXPECT_EQ(size, sizeof buffer);
            EXPECT_EQ(type, word);
            EXPECT_EQ(buffer[0], 'x') << "the buffer is left as it was";
            size = 0;
            EXPECT_EQ(tq_get_param_word(h_, r.name, nullptr, &size, &type), 0) << "a size query";
            EXPECT_EQ(size, r.size);
            EXPECT_EQ(type, static_cast<uint32_t>(r.kind));
        }
        char text[16] = {};
        uint32_t size = sizeof text, type = word;
        EXPECT_EQ(tq_get_param_word(h_, "no_such_parameter", text, &size, &type), TQ_ERR_TYPE) << "not 100";
        EXPECT_EQ(type, word);
        for (const char* name : {"device_sn", "no_such_name"}) {
            SCOPED_TRACE(name);
            size = sizeof text;
            type = word;
            EXPECT_EQ(tq_get_device_info_word(0, name, text, &size, &type), TQ_ERR_TYPE) << "not 106";
            EXPECT_EQ(type, word);
        }
    }
    int after = 0;
    ASSERT_EQ(tqGetParamInt(h_, "exposure", &after), 0);
    EXPECT_EQ(after, exposure);
    EXPECT_EQ(TraceLevel.load(), trace) << "the trace level stays";
}
} // namespace
