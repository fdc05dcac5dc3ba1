// The kd extension codes over the simulated KD2C: every code's set and get, the calibration-table bounds,
// the FPGA and sensor registers, the origins of a merged frame and the access check of a restricted process.
#include <cmath>
#include <cstring>

#include "cmos/families.h"
#include "cmos/kd.h"
#include "cmos/kd_profile.h"
#include "core/context.h"
#include "records/frame.h"
#include "sal/sal_fixture.h"

namespace saltest {
namespace {

// Fixture for the extension codes on an opened simulated camera with the kd functions bound. Its
// helpers go through the kv calls, while the tests look at the camera records, calibration tables
// and simulated registers directly to see where a value landed.
class KdExt : public SalTest {
  protected:
    void SetUp() override {
        SalTest::SetUp();
        open();
        ASSERT_EQ(kd_InitFtbl(h_, camera()), 0);
    }
    void TearDown() override {
        // Undoes what the tests plant by hand before the base fixture tears down: a current_frame
        // pointing at a static record, a running flag set without a started stream, and restricted
        // access. h_ is null when the camera did not open.
        if (h_) {
            camera_local(h_)->current_frame = nullptr;
            camera()->bAcquisitionRunning = 0;
            h_->access = kAccessOwner;
        }
        SalTest::TearDown();
    }
    int set(uint32_t code, uint32_t value) { return kvSetExtention(h_, code, value); }
    int get(uint32_t code, uint32_t* value) { return kvGetExtention(h_, code, value); }
    // Sets the shared bounds and rebuilds both tables from them. The two are separate state: the
    // codes can move the bounds later while a table keeps the minimum and step it was built with.
    void tables(uint16_t min, uint16_t max, uint16_t step) {
        io().kdCalibFreq = {min, max, max, step};
        kd_calib_rebuild(camera_local(h_), kKdTableCMV2000, min, max, step);
        kd_calib_rebuild(camera_local(h_), kKdTableCMV300, min, max, step);
    }
    // Points into the live table, so fetch it again after a rebuild. Word 0 of an entry holds the
    // frequency itself.
    uint16_t* entry(int which, uint32_t freq) { return kd_calib_entry(kd_calib_table(h_, which), freq); }
};

TEST_F(KdExt, IntegerCodesSetAndGet) {
    // A 64-bit type keeps -1 distinct from every 32-bit reading, 0xFFFFFFFF included.
    constexpr int64_t kNone = -1; // the get answers 11
    struct Case {
        uint32_t code;
        uint32_t value;
        int64_t got;
    } cases[] = {
        {1012, 0x12345, kNone},
        {1046, 3, kNone},
        {1052, 2, kNone},
        {1008, 1, kNone},
        {1053, 1, kNone},
        {1061, 1, kNone},
        {1070, 9, 1},
        {1071, 0x1FF, 0xFF},
        {1072, 30, 30},
        {1074, 0x10040, 0x40},
        {1075, 60, 60},
        {1082, 0x10030, 0x30},
        {1088, 0x10123, 0x123},
        {1089, 625, 625},
        {1150, 77, 77},
        {1099, 88, 88},
        {1094, 0x123456, 0x123456},
        {1098, 0x85, 5},
        {1090, 0x18000, 0x18000},
        {1093, 0x30000, 0x30000},
        {1095, 4, 1},
        {1100, 7, kNone},
        {4000, 0x1A3, 0xA3},
    };
    // Several readings differ from what was set because the code keeps only part of the value:
    // 0x1FF at 1071 reads 0xFF, 0x10123 at 1088 reads 0x123, and 0x85 at 1098 reads 5.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(set(c.code, c.value), 0);
        uint32_t got = 12345;
        if (c.got == kNone) {
            EXPECT_EQ(get(c.code, &got), KV_ERR_INVALID_ARG);
        } else {
            EXPECT_EQ(get(c.code, &got), 0);
            EXPECT_EQ(got, static_cast<uint32_t>(c.got));
        }
    }
    EXPECT_EQ(io().wLinLog, 0x2345);
    // The flips: the KD2C's CMV2000 has none, so it takes neither, and reads neither (the KDEV's are tested
    // with its images).
    for (uint32_t code : {1013u, 1014u}) {
        // A value no code would return, so the check below shows that a refused get leaves the
        // caller's variable alone.
        uint32_t got = 12345;
        EXPECT_EQ(set(code, 1), KV_ERR_INVALID_ARG) << code;
        EXPECT_EQ(get(code, &got), KV_ERR_INVALID_ARG) << code;
        EXPECT_EQ(got, 12345u);
    }
    EXPECT_EQ(io().dwVerticalFlip, 0u);
    EXPECT_EQ(io().dwHorizontalFlip, 0u);
    EXPECT_EQ(camera()->bAltModeBank, 1);
    EXPECT_EQ(io().dwKeepNewest, 1u); // the field ring's keep-newest flag
    EXPECT_EQ(io().dwDirectUpdate, 7u);
    // 1090 takes 16.16 fixed point: 0x18000 / 65536 = 1.5. The mask of 9 has bits 0 and 3 set,
    // matching codes 1090 and 1093 in the table above.
    EXPECT_FLOAT_EQ(io().kdBlFreqModel.BL25_offset, 1.5f);
    EXPECT_EQ(io().kdBlFreqModel.mask, 9u);

    camera()->dwOutBits = 12;
    // An unsupported depth is ignored yet still answers 0, so the return value alone does not show
    // that a depth was taken.
    EXPECT_EQ(set(1005, 16), 0);
    EXPECT_EQ(camera()->dwOutBits, 12u);
    EXPECT_EQ(set(1005, 10), 0);
    EXPECT_EQ(camera()->dwOutBits, 10u);
    uint32_t v = 0;
    EXPECT_EQ(get(1005, &v), KV_ERR_INVALID_ARG);
}

TEST_F(KdExt, UnlistedCodesAnswer11InAllFourOperations) {
    // Many of these sit right beside a listed code (1047, 1314, 1327, 4002), which catches a range
    // test that is one too wide.
    for (uint32_t code : {1004u, 1047u, 1062u, 1073u, 1076u, 1084u, 1208u, 1314u, 1327u, 3999u, 4002u}) {
        SCOPED_TRACE(code);
        uint32_t v = 0;
        double d = 0;
        EXPECT_EQ(set(code, 1), KV_ERR_INVALID_ARG);
        EXPECT_EQ(get(code, &v), KV_ERR_INVALID_ARG);
        EXPECT_EQ(kvSetExtentionDouble(h_, code, 1.0), KV_ERR_INVALID_ARG);
        EXPECT_EQ(kvGetExtentionDouble(h_, code, &d), KV_ERR_INVALID_ARG);
    }
}

TEST_F(KdExt, DoubleCodesAndFixedPointReadings) {
    // Stores 0.5 to 7.5 in eight consecutive codes. Each sets its own mask bit, hence 0xFF.
    for (uint32_t code = 1315; code <= 1322; ++code)
        ASSERT_EQ(kvSetExtentionDouble(h_, code, code - 1314.5), 0);
    EXPECT_EQ(io().kdCornerGains.mask, 0xFF);
    double d = 0;
    ASSERT_EQ(kvGetExtentionDouble(h_, 1322, &d), 0);
    EXPECT_DOUBLE_EQ(d, 7.5);
    // -2.25 * 65536 = -147456, which is 0xFFFDC000 in 32-bit two's complement.
    ASSERT_EQ(kvSetExtentionDouble(h_, 1090, -2.25), 0);
    uint32_t v = 0;
    ASSERT_EQ(get(1090, &v), 0);
    EXPECT_EQ(v, 0xFFFDC000u);
    // Converting NaN to an integer is undefined in C++, so the integer reading needs its own case
    // and gives 0.
    ASSERT_EQ(kvSetExtentionDouble(h_, 1091, NAN), 0);
    ASSERT_EQ(get(1091, &v), 0);
    EXPECT_EQ(v, 0u);
    // Scaled by 65536 this exceeds even 64 bits. The largest signed 64-bit value has all ones in
    // its low half; clamping to 32 bits would give 0x7FFFFFFF instead.
    ASSERT_EQ(kvSetExtentionDouble(h_, 1092, 1e30), 0);
    ASSERT_EQ(get(1092, &v), 0);
    EXPECT_EQ(v, 0xFFFFFFFFu); // saturated, low 32 bits
    ASSERT_EQ(kvGetExtentionDouble(h_, 1090, &d), 0);
    EXPECT_DOUBLE_EQ(d, -2.25);
}

TEST_F(KdExt, CalibrationTableCodesStayInsideTheEntries) {
    tables(25, 48, 1);
    // 1085 selects the entry for a frequency and writes that frequency into both tables. 1086 and
    // 1205 then write into the selected entry, so 1085 must come first.
    ASSERT_EQ(set(1085, 30), 0);
    EXPECT_EQ(entry(kKdTableCMV2000, 30)[0], 30);
    EXPECT_EQ(entry(kKdTableCMV300, 30)[0], 30);
    ASSERT_EQ(set(1086, 7), 0);
    EXPECT_EQ(entry(kKdTableCMV2000, 30)[1], 7);
    ASSERT_EQ(set(1205, 9), 0);
    EXPECT_EQ(entry(kKdTableCMV300, 30)[3], 9);
    uint32_t v = 0;
    ASSERT_EQ(get(1086, &v), 0);
    EXPECT_EQ(v, 7u);
    // 49 is above the maximum of 48: the set answers 0, but the selection stays at 30.
    ASSERT_EQ(set(1085, 49), 0);
    ASSERT_EQ(get(1085, &v), 0);
    EXPECT_EQ(v, 30u);

    // A zero step for the CMV300 table leaves the CMV2000 table indexed by its own step.
    ASSERT_EQ(set(1206, 0), 0);
    EXPECT_EQ(kd_calib_table(h_, kKdTableCMV300), nullptr);
    EXPECT_EQ(set(1085, 31), 0);
    EXPECT_EQ(set(1086, 3), 0);
    EXPECT_EQ(entry(kKdTableCMV2000, 31)[1], 3);
    ASSERT_EQ(set(1083, 0), 0);
    EXPECT_EQ(kd_calib_table(h_, kKdTableCMV2000), nullptr);
    // With no table the get still answers 0 and leaves the output as it was, so a caller cannot
    // tell this from a real reading by the return code.
    v = 55;
    EXPECT_EQ(get(1086, &v), 0);
    EXPECT_EQ(v, 55u);

    // Bounds moved without a new table: the stored minimum and step still index it.
    tables(30, 48, 2);
    ASSERT_EQ(set(1080, 10), 0);
    ASSERT_EQ(set(1085, 40), 0);
    ASSERT_EQ(set(1086, 7), 0);
    const KdCalibTable* t = kd_calib_table(h_, kKdTableCMV2000);
    // (40 - 30) / 2 = 5 by the table's own minimum and step, at three words an entry. The moved
    // minimum of 10 would give entry 15, beyond the ten entries for 30 to 48.
    EXPECT_EQ(t->entries[5 * 3 + 0], 40);
    EXPECT_EQ(t->entries[5 * 3 + 1], 7);
    ASSERT_EQ(set(1085, 12), 0); // inside the new bounds, below the table: nothing written
    ASSERT_EQ(get(1085, &v), 0);
    EXPECT_EQ(v, 40u);
    ASSERT_EQ(set(1081, 200), 0);
    // (150 - 30) / 2 = 60, while the last entry is 9. Raising the maximum to 200 does not make the
    // table longer.
    ASSERT_EQ(set(1085, 150), 0); // past the table's entries
    ASSERT_EQ(get(1085, &v), 0);
    EXPECT_EQ(v, 40u);
}

TEST_F(KdExt, FpgaAndSensorRegisterCodes) {
    // Bit 13 is set beforehand to show that the codes keep bits they do not own. 1048 switches bit
    // 15, 1051 bit 14, and 1049 replaces bits 0 to 12, so 0xFFFF turns 0xA000 into 0xBFFF.
    sim_->set_fpga_register(5, 0x2000);
    ASSERT_EQ(set(1048, 1), 0);
    EXPECT_EQ(sim_->fpga_register(5), 0xA000);
    ASSERT_EQ(set(1049, 0xFFFF), 0);
    EXPECT_EQ(sim_->fpga_register(5), 0xBFFF);
    ASSERT_EQ(set(1051, 1), 0);
    EXPECT_EQ(sim_->fpga_register(5), 0xFFFF);
    ASSERT_EQ(set(1048, 0), 0);
    EXPECT_EQ(sim_->fpga_register(5), 0x7FFF);
    ASSERT_EQ(set(1050, 0xFFFF), 0);
    EXPECT_EQ(sim_->fpga_register(6), 0x1FFF);

    sim_->clear_commands();
    // The codes read the register, change their bits and write it back. When the read fails
    // nothing may be written, or the other bits would be lost.
    sim_->fail_requests(kU3FpgaRead);
    EXPECT_EQ(set(1049, 1), KV_ERR_READ);
    EXPECT_TRUE(fpga_writes().empty());
    EXPECT_EQ(sim_->fpga_register(5), 0x7FFF);

    ASSERT_EQ(set(4000, 0x123), 0); // register 0x23 of the bound sensor, in its own format
    ASSERT_EQ(set(4001, 0x1234), 0);
    EXPECT_EQ(sim_->sensor_register(0x23), 0x34); // an 8-bit register of this sensor takes the low byte
    // Differs from the 0x34 written above, so the get must read the sensor and not return a
    // remembered value.
    sim_->set_sensor_register(0x23, 0x56);
    uint32_t v = 0;
    ASSERT_EQ(get(4001, &v), 0);
    EXPECT_EQ(v, 0x56u);
}

TEST_F(KdExt, TransportAndCapabilityFacts) {
    uint32_t v = 9;
    ASSERT_EQ(get(1101, &v), 0);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(get(1103, &v), 0);
    EXPECT_EQ(v, static_cast<uint32_t>(usb30_context(h_)->below_super));
    uint32_t rev = 0;
    ASSERT_EQ(kvReadQletUSB30(h_, 14, &rev), 0);
    ASSERT_EQ(get(1102, &v), 0);
    EXPECT_EQ(v, rev);
    // Codes 1323 to 1326 read bits 0 to 3 in turn, so this pattern gives 0, 1, 0, 1.
    io().qwCapability = 0b1010;
    for (uint32_t code = 1323; code <= 1326; ++code) {
        ASSERT_EQ(get(code, &v), 0);
        EXPECT_EQ(v, (code - 1323) % 2);
    }
    io().qwCapability = 0;
}

TEST_F(KdExt, OriginsOfTheMergedFrame) {
    uint32_t v = 0;
    double d = 0;
    // The running check comes before the frame check: a stopped camera answers
    // KV_ERR_NOT_ACQUIRING, a running one without a frame KV_ERR_NO_FRAME.
    EXPECT_EQ(get(1096, &v), KV_ERR_NOT_ACQUIRING);
    EXPECT_EQ(kvGetExtentionDouble(h_, 1097, &d), KV_ERR_NOT_ACQUIRING);
    camera()->bAcquisitionRunning = 1;
    EXPECT_EQ(get(1096, &v), KV_ERR_NO_FRAME);

    static tFLW frame; // zeroed
    // A field other than 0, so reading the wrong field would give zero origins.
    frame.currentField = 1;
    KBMODE& a = frame.fields[1].mode.mode;
    a.Horigin = 40;
    a.Vorigin = 30;
    a.HactvStart = 4;
    a.VactvStart = 2;
    camera()->ModeCnt = 3;
    camera()->modes[1].Horigin = 100;
    camera()->modes[1].Vorigin = 50;
    camera_local(h_)->current_frame = &frame;
    struct Case {
        int32_t alt;
        uint32_t mode;
        uint32_t h, v;
    } cases[] = {{0, 4, 40, 30}, {1, 4, 96, 48}, {1, 1, 40, 30}};
    // With the alternate bank on, mode 4 lies past ModeCnt 3 and uses modes[4 - 3], less the
    // field's active start: 100 - 4 = 96 and 50 - 2 = 48. The other two cases take the field's own
    // origin, 40 and 30.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        camera()->bAltModeBank = c.alt;
        camera()->dwModeIndex = c.mode;
        ASSERT_EQ(get(1096, &v), 0);
        EXPECT_EQ(v, c.h);
        ASSERT_EQ(kvGetExtentionDouble(h_, 1097, &d), 0);
        EXPECT_EQ(d, c.v);
    }
}

TEST_F(KdExt, RestrictedProcessGetsNoOwnerHeapValues) {
    tables(25, 48, 1);
    // Running and with tables built, so the refusals below come from the access check. There is no
    // current frame either, so 1096 must check access before it looks for one.
    camera()->bAcquisitionRunning = 1;
    h_->access = kAccessRestricted;
    uint32_t v = 0;
    EXPECT_EQ(kd_GetExtention(h_, camera(), 1096, &v), KV_ERR_ACCESS);
    EXPECT_EQ(kd_GetExtention(h_, camera(), 1086, &v), KV_ERR_ACCESS);
    EXPECT_EQ(kd_GetExtention(h_, camera(), 1204, &v), KV_ERR_ACCESS);
    // The minimum is in the io record, not in a table, so a restricted process may still read it.
    EXPECT_EQ(kd_GetExtention(h_, camera(), 1080, &v), 0);
}

} // namespace
} // namespace saltest
