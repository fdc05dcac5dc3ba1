// The EV76C560 and EV76C570 handlers against a simulated KDEV and KDE2: start-up lists, acquisition start and
// stop, exposure, gain, trigger, window, black shift, frame rate and the per-frame black level.
#include <cstring>
#include <string>
#include <vector>

#include "core/tq_device_setup.h"
#include "records/frame.h"
#include "sal/ev_fixture.h"
#include "sim/parts/kd_profile_records.h"
#include "support/capture_stderr.h"

namespace saltest {
namespace {

// The EV76C560's start-up list after register 9, with the three values the choices set.
std::vector<RegWrite> ev560_list(int r65, int r70, int r79) {
    // The lists are compared as ordered vectors, so the position of a pair matters as much as its
    // value: register 70 is expected between 65 and 68, not in numerical order.
    return {{57, 0x145A}, {65, r65},    {70, r70},    {68, 0x5C00},  {69, 0xA7A5}, {71, 0x0013},
            {74, 0x8EAF}, {76, 0x0A1E}, {77, 0x016F}, {78, 0x798D},  {79, r79},    {80, 0x0A0A},
            {81, 0x0207}, {82, 0x017B}, {83, 0x053E}, {85, 0x053C},  {86, 0x3F59}, {87, 0x3F44},
            {88, 0x053C}, {90, 0x073D}, {91, 0x053E}, {100, 0x011B}, {122, 0x0004}};
}

// The first list is taken by value and returned, so calls can be nested: the start-up test joins
// the two opening writes, the main list and the closing writes into one expected sequence.
std::vector<RegWrite> cat(std::vector<RegWrite> a, const std::vector<RegWrite>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class EvHandlers : public EvTest {};

// Each case opens a fresh camera, gives it one calibration profile and compares the complete
// sensor write log, so an extra, absent or reordered write fails as surely as a wrong value.
TEST_F(EvHandlers, Ev560StartUpListFollowsSerialRevisionAndProfile) {
    enum Profile { None, TwoPoint, Knee };
    struct Case {
        const char* name;
        uint32_t serial;
        uint16_t revision;
        Profile profile;
        int r65, r70, r79;
    };
    // Register 65 is 0x9703 with a two-point profile and 0x9730 otherwise, a knee profile counting
    // as none. Register 70 drops to 0x0200 when three things meet: a two-point profile, revision 5
    // and a serial other than 0x13300142. Register 79 follows the serial alone. Cases next to each
    // other change one of these inputs, which shows which one moved a register.
    const Case cases[] = {
        {"no profile", 0x13320150, 5, None, 0x9730, 0x0300, 0x555A},
        {"two-point, revision 5", 0x13320150, 5, TwoPoint, 0x9703, 0x0200, 0x555A},
        {"two-point, revision 4", 0x13320150, 4, TwoPoint, 0x9703, 0x0300, 0x555A},
        {"two-point, Tovvy coding", 0x13300142, 5, TwoPoint, 0x9703, 0x0300, 0x565A},
        {"Tovvy model byte with a variant", 0x13320142, 5, TwoPoint, 0x9703, 0x0200, 0x555A},
        {"knee model", 0x13320150, 5, Knee, 0x9730, 0x0300, 0x555A},
        {"knee, Tovvy coding", 0x13300142, 5, Knee, 0x9730, 0x0300, 0x565A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Usb30CameraConfig config = Usb30CameraConfig::kdev(c.serial);
        // The revision belongs to the configuration the simulated camera is built from, so it has
        // to be set before open_ev.
        config.info.revision = c.revision;
        open_ev(config);
        // Both models are zeroed before one is filled, because a nonzero word left in the other
        // could change which profile the handler finds.
        io().kdTwoPoint = {};
        io().kdKnee = {};
        if (c.profile == TwoPoint) io().kdTwoPoint = {40, 60};
        if (c.profile == Knee) io().kdKnee = {40, 60, 5000, 3};
        set_clock(114);
        ASSERT_EQ(SAL_KD_EV76C560_EnableSensor(ctx()), kSalOk);
        // 114 MHz with the DLL: register 8 before the calibration and after the list is the fast setting.
        const std::vector<RegWrite> want = cat(cat({{8, 0x5F21}, {9, 0x634B}}, ev560_list(c.r65, c.r70, c.r79)),
                                               {{8, 0x5F21}, {73, 0x7B71}, {6, 0xD05A}, {13, 0}, {16, 0}, {5, 0}});
        EXPECT_EQ(sensor_writes(), want);
        const std::vector<std::pair<int, int>> fpga = fpga_writes();
        // The assertion guards the three index reads that follow. Register 96 must come first,
        // then 32 with the clock word (29184 - 157 = 29027 at 114 MHz), then 33. Sensor and FPGA
        // writes are read as two separate logs, so their order relative to one another is not
        // checked here.
        ASSERT_GE(fpga.size(), 3u);
        EXPECT_EQ(fpga[0], (std::pair<int, int>{96, 16}));
        EXPECT_EQ(fpga[1], (std::pair<int, int>{32, 114 * 256 - 157}));
        EXPECT_EQ(fpga[2], (std::pair<int, int>{33, 0xF0}));
        EXPECT_EQ(io().dwSensorReady, 1u);
        close();
        tqsim::reset();
    }
}

// This covers the two registers that depend on the hardware found at start-up. Bit 8 of FPGA
// register 2 selects the value of register 9, and the two sensors differ when it is set (0x6348
// and 0x6359). The last value of register 8 depends on the clock on the EV76C560 with a DLL:
// 0x5F21 at 114 MHz, 0x5C21 at 60 MHz. Without a DLL, 60 MHz still ends in 0x5F21.
TEST_F(EvHandlers, StartUpRegistersNineAndEightFollowFpgaAndDll) {
    struct Case {
        const char* name;
        bool ev570;
        uint16_t fpga2;
        bool dll;
        uint32_t clock;
        int reg9, reg8_last;
        bool calibrated;
    };
    const Case cases[] = {
        {"560, bit 8 clear, DLL, 114", false, 0, true, 114, 0x634B, 0x5F21, true},
        {"560, bit 8 set", false, 0x100, true, 114, 0x6348, 0x5F21, true},
        {"560, DLL, 60 MHz", false, 0, true, 60, 0x634B, 0x5C21, true},
        {"560, no DLL, 60 MHz", false, 0, false, 60, 0x634B, 0x5F21, false},
        {"570, bit 8 set", true, 0x100, true, 122, 0x6359, 0x5C21, true},
        {"570, bit 8 clear, no DLL", true, 0, false, 122, 0x634B, 0x5C21, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Usb30CameraConfig config =
            c.ev570 ? Usb30CameraConfig::kde2(kKde2Serial) : Usb30CameraConfig::kdev(kKdevSerial);
        config.dll.present = c.dll;
        open_ev(config);
        // FPGA register 2 is set after opening and before the start-up call, so the value is in
        // place when the handler chooses register 9.
        sim_->set_fpga_register(2, c.fpga2);
        set_clock(c.clock);
        ASSERT_EQ(slots().EnableSensor(ctx()), kSalOk);
        const std::vector<RegWrite> w = sensor_writes();
        EXPECT_EQ(values_of(w, 9), std::vector<int>{c.reg9});
        // Register 8 can be written more than once, before and after the list, so the last value
        // is the one that stays in force. The emptiness check must come first, since back() on an
        // empty vector is undefined.
        ASSERT_FALSE(values_of(w, 8).empty());
        EXPECT_EQ(values_of(w, 8).back(), c.reg8_last);
        // With a DLL the start-up calibrates exactly once, and without one not at all. Register 96
        // ends at 16 on the EV76C560 and reads 0 on the EV76C570.
        EXPECT_EQ(sim_->dll()->calibrations(), c.calibrated ? 1 : 0);
        EXPECT_EQ(sim_->fpga_register(96), c.ev570 ? 0 : 16);
        close();
        tqsim::reset();
    }
}

// The whole sequence is pinned at 122 MHz. It opens and closes around the list with the same
// register 8 value, and ends in the same register order as the EV76C560 (8, 73, 6, 13, 16, 5),
// though with its own value in 73.
TEST_F(EvHandlers, Ev570StartUpListIsFixed) {
    open_kde2();
    set_clock(122);
    ASSERT_EQ(SAL_KD_EV76C570_EnableSensor(ctx()), kSalOk);
    const std::vector<RegWrite> want = {
        {8, 0x5C21},   {9, 0x634B},   {57, 0x145A},  {58, 0x80AF},  {63, 0x1E1E},  {65, 0x773F},  {67, 0x0104},
        {68, 0x5C00},  {69, 0xA7A5},  {70, 0x4300},  {71, 0x036F},  {72, 0xFFFD},  {74, 0xBAC8},  {75, 0x0127},
        {76, 0x0B1E},  {77, 0x161C},  {78, 0xA0B9},  {79, 0x0124},  {80, 0x0A0A},  {81, 0x308C},  {82, 0x8383},
        {83, 0x053D},  {84, 0x6F8C},  {85, 0x053C},  {86, 0x3F44},  {87, 0x3F4E},  {88, 0x053C},  {89, 0x708B},
        {90, 0x0760},  {91, 0x053D},  {92, 0x6F8C},  {94, 0x5257},  {100, 0x011B}, {103, 0x4452}, {104, 0x0541},
        {105, 0x5471}, {106, 0x0941}, {107, 0x5470}, {108, 0x0871}, {109, 0x516E}, {110, 0x0941}, {111, 0x0745},
        {112, 0x0541}, {113, 0x5471}, {115, 0x5053}, {121, 0x2000}, {122, 0x308A}, {123, 0x0101}, {8, 0x5C21},
        {73, 0x8D6F},  {6, 0xD05A},   {13, 0},       {16, 0},       {5, 0}};
    EXPECT_EQ(sensor_writes(), want);
}

TEST_F(EvHandlers, FailingStartUpWriteStopsTheListAndClearsTheReadyWord) {
    open_kdev();
    set_clock(114);
    // The ready word starts at 1 so that the final check proves the failing call cleared it, and
    // did not merely leave it at 0.
    io().dwSensorReady = 1;
    sim_->fail_requests(kU3SensorWrite, 1, 3); // the fourth sensor write: register 65
    EXPECT_EQ(SAL_KD_EV76C560_EnableSensor(ctx()), kSalTransfer);
    const std::vector<RegWrite> w = sensor_writes(); // 8, 9, 57, then the failed one: nothing after it
    // The simulator logs the refused write too, which is why the count is four and the last entry
    // is register 65. A fifth entry would mean the handler went on after the error.
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w.back().first, 65);
    EXPECT_EQ(io().dwSensorReady, 0u);
}

TEST_F(EvHandlers, GainCodes) {
    struct Case {
        double gain;
        int ev560, ev570;
    };
    // Gains below 1 give the code of 1, and 200 is held at 0x06FF. The two handlers agree except
    // at 63.75, which falls between two codes: the EV76C560 yields 0x06BF and the EV76C570 the
    // next one up, 0x06C0. Sharing one routine between them would therefore break one of the two.
    const Case cases[] = {
        {1.0, 0x0000, 0x0000}, {2.5, 0x0210, 0x0210},   {1.6, 0x0104, 0x0104},
        {200, 0x06FF, 0x06FF}, {63.75, 0x06BF, 0x06C0}, {0.5, 0x0000, 0x0000},
    };
    open_kdev();
    for (const Case& c : cases) {
        sim_->clear_commands();
        ASSERT_EQ(SAL_KD_EV76C560_SetGain(ctx(), static_cast<float>(c.gain)), kSalOk);
        ASSERT_EQ(SAL_KD_EV76C570_SetGain(ctx(), static_cast<float>(c.gain)), kSalOk);
        // Both handlers run against the same open camera and write register 17, so the log holds
        // two values in call order: EV76C560 first, EV76C570 second.
        EXPECT_EQ(values_of(sensor_writes(), 17), (std::vector<int>{c.ev560, c.ev570})) << c.gain;
    }
}

TEST_F(EvHandlers, ExposureRowsAreAFunctionOfTheRowTime) {
    struct Case {
        uint32_t exposure_us, trow;
        uint16_t rows;
        uint32_t stored;
    };
    // Row times are in sixteenths of a microsecond, so 249 means 15.56 µs. For 1000 µs: 1000 * 16
    // / 249 = 64.3, cut to 64 rows, and 64 * 249 / 16 gives back 996 µs. The stored exposure is
    // therefore what the rows deliver and can be shorter than the request.
    const Case cases[] = {
        {0, 300, 1, 18},                 // raised to 19 µs: one row of 18.75 µs
        {1000, 249, 64, 996},            // 15.56 µs rows
        {2000000, 249, 0xFFFF, 1019888}, // 128514 rows do not fit the register: its longest exposure is kept
        {100000000, 249, 0xFFFF, 1019888},
    };
    for (const Case& c : cases) {
        const ev::ExposureRows e = ev::exposure_rows(c.exposure_us, c.trow);
        EXPECT_EQ(e.rows, c.rows) << c.exposure_us;
        EXPECT_EQ(e.exposure_us, c.stored) << c.exposure_us;
    }
}

TEST_F(EvHandlers, ExposureWritesRowsAndKeepsTheExposureTheyGive) {
    open_kdev();
    set_clock(114);
    set_window(1280, 1024); // TRow 249
    // Two seconds would need 128514 rows, so the register takes 65535 and the getter must report
    // about 1.02 s, the exposure really in force, not the value asked for.
    ASSERT_EQ(SAL_KD_EV76C560_SetExposure(ctx(), 2000000), kSalOk);
    EXPECT_EQ(values_of(sensor_writes(), 14), std::vector<int>{0xFFFF});
    EXPECT_EQ(SAL_GetExposureTime(ctx()), (249u * 0xFFFF) >> 4);
    sim_->clear_commands();
    // One microsecond over 100 s is refused outright, not clamped, and the refusal comes before
    // any sensor write.
    EXPECT_EQ(SAL_KD_EV76C560_SetExposure(ctx(), 100000001), kSalInvalid);
    EXPECT_TRUE(sensor_writes().empty());
}

TEST_F(EvHandlers, BlackShiftRunsToOneSecondAndHoldsItsByte) {
    struct Case {
        uint32_t offset, exposure_us;
        int reg56;
    };
    // The shift is a line from the offset at zero exposure to 127 at one second, continued beyond
    // it and held to 0..255 in the high byte. With offset 0, half a second gives 63.5, cut to 63.
    // With offset 200 the line falls by 73 per second, so three seconds give 200 - 219 = -19, held
    // at 0.
    const Case cases[] = {
        {0, 0, 0},
        {0, 500000, 63 << 8},
        {0, 1000000, 127 << 8},
        {0, 3000000, 255 << 8},   // 381 would wrap to 125
        {0, 100000000, 255 << 8}, // the 32-bit product would wrap
        {200, 1000000, 127 << 8}, // an offset above 127 falls to 127 at one second
        {200, 3000000, 0},        // and below 0 after it: held at 0
    };
    open_kdev();
    for (const Case& c : cases) {
        sim_->clear_commands();
        io().kdKnee.bl_2p_offs = c.offset;
        // The exposure is put straight into the camera structure, bypassing SetExposure, so it is
        // neither rounded to whole rows nor range-checked before the black shift uses it.
        camera()->dwExposure = c.exposure_us;
        ASSERT_EQ(SAL_KD_EV76C560_SetDefaultBlackShift(ctx()), kSalOk);
        EXPECT_EQ(values_of(sensor_writes(), 56), std::vector<int>{c.reg56}) << c.offset << " " << c.exposure_us;
    }
}

TEST_F(EvHandlers, DownsamplingAndReadoutControl) {
    open_kdev();
    const uint8_t skip[4] = {2, 2, 1, 1}, none[4] = {1, 1, 1, 1};
    ASSERT_EQ(SAL_KD_EV76C560_SetDownsampling(ctx(), skip), kSalOk);
    ASSERT_EQ(SAL_KD_EV76C560_SetDownsampling(ctx(), none), kSalOk);
    EXPECT_EQ(SAL_KD_EV76C560_SetDownsampling(ctx(), nullptr), kSalInvalid);
    // Two entries for three calls: the null pointer is refused without a write, and factors of 1
    // write 0 explicitly, which undoes an earlier skip.
    EXPECT_EQ(values_of(sensor_writes(), 10), (std::vector<int>{0x0201, 0}));
    // Register 7 reads out mirrored as the request in force does, which took the flip words when it was made: a
    // word written since waits for the next request.
    io().wLinLog = 1;
    io().dwVerticalFlip = 1;
    // The first call runs with the flip word set but no mirroring in the current request, and must
    // give the unmirrored 0x0AC1. Setting wMirrorLines alone then clears bit 6, giving 0x0A81.
    camera()->XModeCurrent.wMirrorLines = camera()->XModeCurrent.wMirrorColumns = 0;
    ASSERT_EQ(SAL_KD_EV76C560_SetSensorSpecificStuff(ctx()), kSalOk);
    camera()->XModeCurrent.wMirrorLines = 1024;
    ASSERT_EQ(SAL_KD_EV76C560_SetSensorSpecificStuff(ctx()), kSalOk);
    EXPECT_EQ(values_of(sensor_writes(), 7), (std::vector<int>{0x0AC1, 0x0A81}));
}

TEST_F(EvHandlers, AcquisitionStartsWhenTheStatusShowsIt) {
    struct Case {
        int reads; // reads of register 62 until it follows register 11
        int status;
        int polls;
    };
    // Start polls the status until the sensor follows, and counts the successful read: a sensor
    // that follows on the third read costs three polls. One that never follows is given up after
    // ten.
    const Case cases[] = {{1, kSalOk, 1}, {3, kSalOk, 3}, {tqsim::Ev76c5x0Sensor::kNever, kSalTimeout, 10}};
    open_kdev();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reads);
        sim_->set_sensor_register(11, 0);
        sim_->ev_sensor()->set_status_reads(c.reads);
        ASSERT_EQ(SAL_KD_EV76C560_StopAcquisition(ctx()), kSalOk);
        // The counter is sampled after the stop, because stopping reads the same status register
        // and would otherwise be counted with the start's polls.
        const uint64_t before = sim_->ev_sensor()->status_polls();
        EXPECT_EQ(SAL_KD_EV76C560_StartAcquisition(ctx()), c.status);
        EXPECT_EQ(sim_->ev_sensor()->status_polls() - before, static_cast<uint64_t>(c.polls));
        // The simulated sensor is made responsive again so that the closing stop finishes at once
        // and the next case begins from a stopped sensor.
        sim_->ev_sensor()->set_status_reads(1);
        SAL_KD_EV76C560_StopAcquisition(ctx());
    }
}

TEST_F(EvHandlers, ControlWordsOfTheTriggerModes) {
    struct Case {
        const char* name;
        bool ev570;
        int trigger_mode; // the camera's iTriggerMode: 0 free run, 1 input line, 4 software
        uint32_t selector, timing;
        uint16_t fpga2;
        int control, fpga4;
    };
    // The expected words differ in bit 2 alone: 0x140 or 0x144. On the EV76C560, bit 9 of FPGA
    // register 2 sets it, as the two input-line rows show; the EV76C570 ignores that bit. Exposure
    // active on a software trigger sets it on both. FPGA register 4 gets 2 in free run and 0 in
    // the triggered modes.
    const Case cases[] = {
        {"560 free run", false, 0, 0, 0, 0x200, 0x144, 2},
        {"560 free run, frame-rate mode", false, 0, 0, 1, 0, 0x140, 2},
        {"560 input line", false, 1, 0, 0, 0, 0x140, 0},
        {"560 input line, FPGA bit 9", false, 1, 0, 0, 0x200, 0x144, 0},
        {"560 software, exposure active", false, 4, 1, 0, 0, 0x144, 0},
        {"560 software, frame-rate mode, bit 9", false, 4, 1, 1, 0x200, 0x144, 0},
        {"570 input line, FPGA bit 9 ignored", true, 1, 0, 0, 0x200, 0x140, 0},
        {"570 software, exposure active", true, 4, 1, 0, 0, 0x144, 0},
        {"570 free run", true, 0, 0, 0, 0, 0x144, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ev570)
            open_kde2();
        else
            open_kdev();
        camera()->iTriggerMode = c.trigger_mode;
        tq_device_setup(camera()).dwTriggerSelector = c.selector;
        tq_device_setup(camera()).dwAcqTimingMode = c.timing;
        sim_->set_fpga_register(2, c.fpga2);
        ASSERT_EQ(slots().StartAcquisition(ctx()), kSalOk);
        EXPECT_EQ(values_of(sensor_writes(), 11), std::vector<int>{c.control});
        EXPECT_EQ(sim_->fpga_register(4), c.fpga4);
        close();
        tqsim::reset();
    }
}

// The EV76C560 clears bits 8 and 1 of the control word when stopping, the EV76C570 bit 1 alone.
// The other bits must survive, so the handler works from what it reads back and does not write a
// constant.
TEST_F(EvHandlers, StopClearsItsBitsAndTimesOutAfterThreeHundredReads) {
    struct Case {
        bool ev570;
        int mask;
    };
    for (const Case& c : {Case{false, 0xFEFD}, Case{true, 0xFFFD}}) {
        SCOPED_TRACE(c.ev570);
        if (c.ev570)
            open_kde2();
        else
            open_kdev();
        ASSERT_EQ(slots().StartAcquisition(ctx()), kSalOk); // free run: 0x144, shown as state 3
        // This value has both maskable bits set, plus bits 9 and 2 that must be kept. Read back it
        // is 0x03C6, so the EV76C560 writes 0x02C4 and the EV76C570 0x03C4.
        sim_->set_sensor_register(11, 0x0346);
        sim_->clear_commands();
        ASSERT_EQ(slots().StopAcquisition(ctx()), kSalOk);
        // The status read back echoes the control word with state 3 in bits 6-7.
        EXPECT_EQ(values_of(sensor_writes(), 11), std::vector<int>{(0x0346 | 0xC0) & c.mask});
        EXPECT_EQ(sim_->fpga_register(4), 0);
        close();
        tqsim::reset();
    }
    open_kdev();
    ASSERT_EQ(slots().StartAcquisition(ctx()), kSalOk);
    // From here the status no longer changes, so stop has to run into its limit. At least 3000 ms
    // must pass on the virtual clock, which makes it 10 ms or more per poll.
    sim_->ev_sensor()->set_status_reads(tqsim::Ev76c5x0Sensor::kNever);
    const uint64_t polls = sim_->ev_sensor()->status_polls();
    const uint64_t before = usbtest::virtual_ms();
    EXPECT_EQ(slots().StopAcquisition(ctx()), kSalTimeout);
    EXPECT_EQ(sim_->ev_sensor()->status_polls() - polls, 301u); // the first read, then 300 polls
    EXPECT_GE(usbtest::virtual_ms() - before, 3000u);
}

TEST_F(EvHandlers, SoftwareTrigger) {
    open_kdev();
    // Exposure active on a software trigger: the level drives FPGA register 4.
    camera()->iTriggerMode = 4;
    // The selector decides what the level argument means. With 1 the level is passed on, 2 for on
    // and 0 for off, so a caller has to send both edges; with 0 a single call is a complete
    // trigger.
    tq_device_setup(camera()).dwTriggerSelector = 1;
    ASSERT_EQ(SAL_KD_EV76C560_SoftwareTrigger(ctx(), 1), kSalOk);
    EXPECT_EQ(sim_->fpga_register(4), 2);
    ASSERT_EQ(SAL_KD_EV76C560_SoftwareTrigger(ctx(), 0), kSalOk);
    EXPECT_EQ(sim_->fpga_register(4), 0);
    // Frame start: one pulse, unless the FPGA is busy; level 0 does nothing.
    tq_device_setup(camera()).dwTriggerSelector = 0;
    // The level writes above are still in the log and would spoil the emptiness checks below.
    sim_->clear_commands();
    ASSERT_EQ(SAL_KD_EV76C560_SoftwareTrigger(ctx(), 0), kSalOk);
    EXPECT_TRUE(fpga_writes().empty());
    sim_->set_trigger_busy(true);
    EXPECT_EQ(SAL_KD_EV76C560_SoftwareTrigger(ctx(), 1), kSalBusy);
    EXPECT_TRUE(fpga_writes().empty());
    sim_->set_trigger_busy(false);
    ASSERT_EQ(SAL_KD_EV76C560_SoftwareTrigger(ctx(), 1), kSalOk);
    // The pulse is a single write of 1 with no write of 0 after it, and the refused call while
    // busy has left nothing queued.
    EXPECT_EQ(fpga_writes(), (std::vector<std::pair<int, int>>{{4, 1}}));
}

TEST_F(EvHandlers, WindowWritesSensorUnitsWithActiveOffsetsAndRefusesOutOfBounds) {
    open_kdev();
    // The clock and window are set before the handlers run because the line length and exposure
    // rows they rewrite are worked out from both.
    set_clock(114);
    set_window(640, 480, 1, 1000);
    ASSERT_EQ(SAL_KD_EV76C560_SetOffsetX(ctx(), 64), kSalOk);
    ASSERT_EQ(SAL_KD_EV76C560_SetOffsetY(ctx(), 32), kSalOk);
    ASSERT_EQ(SAL_KD_EV76C560_SetWidth(ctx(), 640), kSalOk);
    ASSERT_EQ(SAL_KD_EV76C560_SetHeight(ctx(), 480), kSalOk);
    const std::vector<RegWrite> w = sensor_writes();
    EXPECT_EQ(values_of(w, 20), std::vector<int>{64 + 16});
    EXPECT_EQ(values_of(w, 18), std::vector<int>{32 + 8});
    EXPECT_EQ(values_of(w, 21), std::vector<int>{640});
    EXPECT_EQ(values_of(w, 19), std::vector<int>{480});
    EXPECT_EQ(values_of(w, 4).size(), 1u);  // the line length follows the width
    EXPECT_EQ(values_of(w, 14).size(), 2u); // and the exposure both
    // Skipped by two: sensor units are twice the output units.
    set_window(320, 256, 2, 1000);
    sim_->clear_commands();
    ASSERT_EQ(SAL_KD_EV76C560_SetOffsetX(ctx(), 10), kSalOk);
    ASSERT_EQ(SAL_KD_EV76C560_SetWidth(ctx(), 320), kSalOk);
    EXPECT_EQ(values_of(sensor_writes(), 20), std::vector<int>{20 + 16});
    EXPECT_EQ(values_of(sensor_writes(), 21), std::vector<int>{640});
    // Beyond the mode's size: 1 and nothing written.
    set_window(640, 480, 1, 1000);
    sim_->clear_commands();
    // The offset is checked together with the current width: 642 + 640 = 1282, two more than the
    // 1280 columns.
    EXPECT_EQ(SAL_KD_EV76C560_SetOffsetX(ctx(), 1280 - 640 + 2), kSalInvalid);
    // In 32 bits this offset plus the height of 480 would wrap to 479 and look valid, so the
    // bounds check must not rest on the wrapped sum.
    EXPECT_EQ(SAL_KD_EV76C560_SetOffsetY(ctx(), 0xFFFFFFFF), kSalInvalid);
    EXPECT_EQ(SAL_KD_EV76C560_SetWidth(ctx(), 1282), kSalInvalid);
    EXPECT_EQ(SAL_KD_EV76C560_SetHeight(ctx(), 1026), kSalInvalid);
    EXPECT_TRUE(sensor_writes().empty());
}

TEST_F(EvHandlers, FrameRateAndFrameLength) {
    open_kdev();
    set_clock(114);
    set_window(1280, 1024, 1, 1000); // TRow 249, R = 1036, E = 64
    float now = 0, max = 0;
    // GetFPS is more than a query: it also writes the frame length to register 12. Row times are
    // in sixteenths of a microsecond, hence 1.6e7 units per second, and 1036 rows of 249 give
    // about 62 frames per second. The 64 exposure rows fit inside the frame, so the current rate
    // equals the maximum.
    ASSERT_EQ(SAL_KD_EV76C560_GetFPS(ctx(), &now, &max), kSalOk);
    EXPECT_FLOAT_EQ(max, static_cast<float>(1.6e7 / (1036.0 * 249)));
    EXPECT_FLOAT_EQ(now, max);
    EXPECT_EQ(values_of(sensor_writes(), 12), std::vector<int>{1036});
    // A long exposure in free run: the frame length follows it, held at the register's 16 bits.
    camera()->dwExposure = 100000000;
    sim_->clear_commands();
    ASSERT_EQ(SAL_KD_EV76C560_GetFPS(ctx(), &now, &max), kSalOk);
    EXPECT_EQ(values_of(sensor_writes(), 12), std::vector<int>{0xFFFF});
    // The reported rate uses the full 6425702 exposure rows, about 0.01 frames per second,
    // although the register was held at 65535.
    EXPECT_FLOAT_EQ(now, static_cast<float>(1.6e7 / (249.0 * (100000000ull * 16 / 249))));
    // Triggered: the frame is the rows plus the exposure.
    camera()->dwExposure = 1000;
    camera()->iTriggerMode = 1;
    sim_->clear_commands();
    ASSERT_EQ(SAL_KD_EV76C560_GetFPS(ctx(), &now, &max), kSalOk);
    EXPECT_EQ(values_of(sensor_writes(), 12), std::vector<int>{1036 + 64});
    // In triggered mode exposure and readout follow one another: 1100 rows of 249 plus a fixed 208
    // units make 274108, or about 58.4 frames per second.
    EXPECT_FLOAT_EQ(now, static_cast<float>(1.6e7 / ((1036.0 + 64) * 249 + 208)));
}

TEST_F(EvHandlers, DisableAndResetHoldTheSensorInResetAndClearTheReadyWord) {
    open_kdev();
    for (auto handler : {SAL_KD_EV76C560_DisableSensor, SAL_KD_EV76C560_ResetSensor}) {
        io().dwSensorReady = 1;
        // Register 96 is preset to the 16 that start-up leaves and the ready word to 1, so both
        // handlers must actively change them.
        sim_->set_fpga_register(96, 16);
        ASSERT_EQ(handler(ctx()), kSalOk);
        EXPECT_EQ(sim_->fpga_register(96), 1);
        EXPECT_EQ(io().dwSensorReady, 0u);
    }
    // The pixel depth is expected in FPGA register 9, and the calls succeed although the sensor is
    // held in reset at this point. The codes do not follow the depth in order, so each of the
    // three is checked.
    EXPECT_EQ(SAL_KD_EV76C560_SetPixelBitDepth(ctx(), 16), kSalOk);
    EXPECT_EQ(sim_->fpga_register(9), 2);
    EXPECT_EQ(SAL_KD_EV76C560_SetPixelBitDepth(ctx(), 8), kSalOk);
    EXPECT_EQ(sim_->fpga_register(9), 17);
    EXPECT_EQ(SAL_KD_EV76C560_SetPixelBitDepth(ctx(), 12), kSalOk);
    EXPECT_EQ(sim_->fpga_register(9), 1);
}

// ---- Black level ------------------------------------------------------------------------------------------

TEST_F(EvHandlers, BlackLevelFromTheTwoPointAndKneeModels) {
    struct Case {
        const char* name;
        // Levels are calibrated on a 10-bit scale and converted to the frame's depth: 50 becomes
        // 200 at 12 bits and 12 at 8 bits, the fraction being dropped. A filled knee model takes
        // precedence over the two-point one, and erased words count as 1023. The result is held to
        // 0..1023 before scaling, hence tops of 255 and 4092. The 14-bit row scales by 4 like 12
        // bits: 90 * 4 = 360.
        KdTwoPointModel two;
        KdKneeModel knee;
        uint32_t exposure_us;
        uint32_t bits;
        double level;
    };
    const Case cases[] = {
        {"below the first point", {40, 60}, {}, 500, 12, 160},
        {"below the first point, 8 bits", {40, 60}, {}, 500, 8, 10},
        {"halfway, 8 bits", {40, 60}, {}, 495500, 8, 12},
        {"halfway, 10 bits", {40, 60}, {}, 495500, 10, 50},
        {"halfway, 12 bits", {40, 60}, {}, 495500, 12, 200},
        {"100 s, beyond the 32-bit product: held at the sensor's top", {40, 100}, {}, 100000000, 10, 1023},
        {"100 s, beyond the 32-bit product: 12 bits", {40, 100}, {}, 100000000, 12, 4092},
        {"erased two-point words, 8 bits", {0xFFFFFFFF, 0xFFFFFFFF}, {}, 500, 8, 255},
        {"erased two-point words at 1 s, 12 bits", {0xFFFFFFFF, 0xFFFFFFFF}, {}, 1000000, 12, 4092},
        {"an erased second point: the line runs to the top", {0, 0xFFFFFFFF}, {}, 495500, 10, 511},
        {"erased knee words", {40, 60}, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, 6000, 12, 4092},
        {"falling calibration at 1 s", {100, 40}, {}, 1000000, 10, 39},
        {"falling calibration at 100 s: held at 0", {100, 40}, {}, 100000000, 10, 0},
        {"knee: first point", {40, 60}, {30, 90, 11000, 0}, 900, 10, 30},
        {"knee: on the line", {40, 60}, {30, 90, 11000, 0}, 6000, 10, 60},
        {"knee: past the knee", {40, 60}, {30, 90, 11000, 0}, 50000, 14, 360},
    };
    open_kdev();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        io().kdTwoPoint = c.two;
        io().kdKnee = c.knee;
        tFLW frame;
        std::memset(&frame, 0, sizeof frame);
        // The exposure comes from the frame's own mode record, not from the camera's current
        // setting, so a frame is judged by the exposure it was taken with. The flags word carries
        // the bit depth.
        frame.fields[0].mode.dwExposure = c.exposure_us;
        frame.flags = c.bits;
        // Zero is a valid result in one case, so the level starts at -1 to expose a call that
        // leaves it untouched.
        frame.blackLevel = -1;
        sensors().DarkSideInfo(h_, camera(), &frame);
        EXPECT_DOUBLE_EQ(frame.blackLevel, c.level);
        EXPECT_DOUBLE_EQ(frame.darkStats[0], c.level) << "the level the colour conversion takes off";
    }
    // Another depth keeps the level it has.
    tFLW frame;
    std::memset(&frame, 0, sizeof frame);
    // A depth of 16 is not converted. The preset 7 must come through unchanged, which callers that
    // already filled in a level can rely on.
    frame.flags = 16;
    frame.blackLevel = 7;
    kdDarkSideInfoEV(h_, camera(), &frame);
    EXPECT_EQ(frame.blackLevel, 7);
    EXPECT_EQ(sensors().PreProcess(h_, camera()), 1);
}

} // namespace
} // namespace saltest
