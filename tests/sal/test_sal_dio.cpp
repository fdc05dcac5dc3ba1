// The kd and kg digital-I/O handlers and the frame-rate registers against the simulated camera's FPGA.
#include <gtest/gtest.h>

#include "core/tq_device_setup.h"
#include "sal/sal_dio.h"
#include "sal/sal_fixture.h"

namespace saltest {
namespace {

using W = std::vector<std::pair<int, int>>;

// The one write of `reg` a case expects, or none (written < 0).
W expected_write(int reg, int written) {
    // A negative value and not 0 means no write, since 0 is a value some rows do expect to be
    // written.
    return written < 0 ? W{} : W{{reg, written}};
}

// Opens a camera for each test and gives access to its setup record and to I/O register 3. A test
// presets a register, calls one handler and compares the complete list of FPGA writes as pairs of
// register and value, which checks the order of the writes and the absence of others together with
// the values.
class SalDio : public SalTest {
  protected:
    void SetUp() override {
        SalTest::SetUp();
        open();
    }
    TQ_DEVICE_SETUP& setup() { return tq_device_setup(camera()); }
    // Register 3 as the camera holds it, its input line at `line`.
    void io_register(uint16_t value, bool line) {
        // The input line is set apart from the value, because the camera reports the line's level
        // in bit 11 whatever was stored there. The record is cleared last, so that it holds only
        // what the handler under test sends.
        sim_->set_fpga_register(kKdRegIo, value);
        sim_->set_input_line(line);
        sim_->clear_commands();
    }
};

// Three bits of register 3 are at stake: 0x2000 for an input trigger, 0x4000 for the negative
// edge, and 0x8000, which selectors 0 and 2 set and 1 and 3 leave clear. Selector 2 with a
// negative edge gives 0xE000 on top of the old 0x0FFF. In trigger modes 0 and 4 all three are
// clear, even where a negative edge is configured.
TEST_F(SalDio, KdTriggerModeSetsTheTriggerBitsThenTheFrameRateRegisters) {
    struct Case {
        int trigger_mode;
        uint32_t selector;
        int negative_edge;
        uint32_t sensor;
        int written;
    } cases[] = {
        {1, 0, 0, kSensorCMV2000, 0xAFFF}, {1, 1, 0, kSensorCMV2000, 0x2FFF},
        {1, 2, 1, kSensorCMV2000, 0xEFFF}, {1, 3, 1, kSensorCMV2000, 0x6FFF},
        {0, 0, 1, kSensorCMV2000, 0x0FFF}, {4, 0, 0, kSensorCMV2000, 0x0FFF}, // software trigger: no input trigger
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        // The low twelve bits are all set beforehand, the input level among them, so a handler
        // that loses a neighbour's bit is caught.
        io_register(0x0FFF, true);
        camera()->iTriggerMode = c.trigger_mode;
        camera()->iNegativeEdge = c.negative_edge;
        setup().dwTriggerSelector = c.selector;
        setup().dwFrameBurstCount = 5;
        h_->sal.sensor_type = c.sensor;
        EXPECT_EQ(KD_SetTriggerMode(ctx()), 0);
        const W writes = fpga_writes();
        ASSERT_GE(writes.size(), 1u);
        EXPECT_EQ(writes[0], std::make_pair(3, c.written));
        // Then the trigger timing, register 98 and the burst count.
        const int timing = c.selector == 2 || c.selector == 3 ? 0x11 : 0;
        const int r98 = c.selector == 1 ? 0x0100 : 0;
        // The burst count of 5 is configured for every row but reaches the register with selector
        // 2 alone; otherwise 0 is written so that no older count stays active.
        const int burst = c.selector == 2 ? 5 : 0;
        EXPECT_EQ(writes, (W{{3, c.written}, {99, timing}, {98, r98}, {102, burst}}));
    }
    h_->sal.sensor_type = kSensorCMV2000;

    // A failed read of register 3 is 3 with nothing written.
    sim_->clear_commands();
    sim_->fail_requests(kU3FpgaRead);
    EXPECT_EQ(KD_SetTriggerMode(ctx()), 3);
    EXPECT_TRUE(fpga_writes().empty());
    // The read succeeds this time and the write fails, which gives the same status 3.
    sim_->fail_requests(kU3FpgaWrite);
    EXPECT_EQ(KD_SetTriggerMode(ctx()), 3);
}

TEST_F(SalDio, FrameRateModeWritesThePeriodHeldAtTheRegistersLongest) {
    setup().dwAcqTimingMode = 1;
    // The period counts steps of 10 ns over two registers, the low 16 bits in 100 and the rest in
    // 101: 100000000 is 0x05F5E100. The longest period of 27 bits is 0x07FFFFFF, about 1.34 s, so
    // a limit of 0.5 frames per second is held there. A limit of 0 has no period to compute and
    // gets the same value.
    const struct {
        float limit;
        int low, high;
    } cases[] = {
        {1.0f, 0xE100, 0x05F5}, // 1 s: 100000000 × 10 ns
        {0.5f, 0xFFFF, 0x07FF}, // 2 s does not fit 27 bits: the longest period, not its low bits
        {0.0f, 0xFFFF, 0x07FF}, // no limit set
    };
    for (const auto& c : cases) {
        camera()->fFrameRateLimit = c.limit;
        sim_->set_fpga_register(98, 0xFFFF);
        sim_->clear_commands();
        EXPECT_EQ(SAL_SetFPSmode(ctx()), 0);
        // The period is written before register 99 gets the timing mode. Register 98 loses only
        // 0x0100 and keeps its other bits.
        EXPECT_EQ(fpga_writes(), (W{{100, c.low}, {101, c.high}, {99, 1}, {98, 0xFEFF}, {102, 0}})) << c.limit;
    }
}

TEST_F(SalDio, TriggerSelectorsAndBurstCounts) {
    // The EV76C5x0 sensors have no exposure-active trigger: register 99 is written, then 1.
    h_->sal.sensor_type = kSensorEV76C560;
    setup().dwTriggerSelector = 1;
    EXPECT_EQ(SAL_SetFPSmode(ctx()), 1);
    EXPECT_EQ(fpga_writes(), (W{{99, 0}}));

    h_->sal.sensor_type = kSensorCMV2000;
    setup().dwTriggerSelector = 2;
    // One more than 12 bits can hold. The count is refused after registers 99 and 98 were written,
    // so status 1 does not mean that the camera is unchanged.
    setup().dwFrameBurstCount = 4096;
    sim_->set_fpga_register(98, 0x0100);
    sim_->clear_commands();
    EXPECT_EQ(SAL_SetFPSmode(ctx()), 1);
    EXPECT_EQ(fpga_writes(), (W{{99, 0x11}, {98, 0}}));

    setup().dwFrameBurstCount = 4095;
    sim_->clear_commands();
    EXPECT_EQ(SAL_SetFPSmode(ctx()), 0);
    EXPECT_EQ(fpga_writes(), (W{{99, 0x11}, {98, 0}, {102, 4095}}));

    // Register 98 unread: nothing is written over it.
    sim_->clear_commands();
    // Register 98 must therefore be read before register 99 is written, or the write of 99 would
    // show up here.
    sim_->fail_requests(kU3FpgaRead);
    EXPECT_EQ(SAL_SetFPSmode(ctx()), 3);
    EXPECT_TRUE(fpga_writes().empty());
}

TEST_F(SalDio, KdLinesAndOutputs) {
    struct Case {
        const char* what;
        int (*call)(SAL_ctx_t*);
        uint16_t before;
        int status;
        int written; // -1: nothing written
    };
    // Source 1 starts from 0x0031 to show that the bits of an earlier source are cleared: 0x0010
    // is all that remains. Sources 0 and 6 lie just outside the accepted range. The output
    // inverter treats 7 like 1, any nonzero value setting the one bit. Setting the trigger source
    // succeeds without a write, hence status 0 with -1.
    const Case cases[] = {
        {"source 5", [](SAL_ctx_t* c) { return KD_SetOutputSource(c, 0, 5); }, 0xFFFF, 0, 0xFFEF},
        {"source 1", [](SAL_ctx_t* c) { return KD_SetOutputSource(c, 0, 1); }, 0x0031, 0, 0x0010},
        {"source 4", [](SAL_ctx_t* c) { return KD_SetOutputSource(c, 0, 4); }, 0x0000, 0, 0x0001},
        {"source 0", [](SAL_ctx_t* c) { return KD_SetOutputSource(c, 0, 0); }, 0x0000, 1, -1},
        {"source 6", [](SAL_ctx_t* c) { return KD_SetOutputSource(c, 0, 6); }, 0x0000, 1, -1},
        {"level on", [](SAL_ctx_t* c) { return KD_SetOutputState(c, 0, 1); }, 0x0000, 0, 0x0080},
        {"level off", [](SAL_ctx_t* c) { return KD_SetOutputState(c, 0, 0); }, 0x00FF, 0, 0x007F},
        {"output inverter", [](SAL_ctx_t* c) { return KD_SetOutputInverter(c, 0, 7); }, 0x0000, 0, 0x0040},
        {"input inverter", [](SAL_ctx_t* c) { return KD_SetInputInverter(c, 0, 1); }, 0x0000, 0, 0x1000},
        {"input inverter off", [](SAL_ctx_t* c) { return KD_SetInputInverter(c, 0, 0); }, 0x1000, 0, 0x0000},
        {"trigger source", [](SAL_ctx_t* c) { return KD_SetTriggerSource(c, 1); }, 0x0000, 0, -1},
    };
    for (const Case& c : cases) {
        // The line follows bit 11 of the preset, so that the handler reads the register exactly as
        // the row gives it. With 0xFFFF and a low line it would read 0xF7FF and the expected value
        // would be wrong.
        io_register(c.before, c.before & kKdIoInputLevel);
        EXPECT_EQ(c.call(ctx()), c.status) << c.what;
        EXPECT_EQ(fpga_writes(), expected_write(3, c.written)) << c.what;
    }
    // A failed read: 4, nothing written.
    io_register(0, false);
    sim_->fail_requests(kU3FpgaRead);
    // These handlers report a failed transfer as 4, where KD_SetTriggerMode reports 3.
    EXPECT_EQ(KD_SetOutputState(ctx(), 0, 1), 4);
    EXPECT_TRUE(fpga_writes().empty());
    sim_->fail_requests(kU3FpgaWrite);
    EXPECT_EQ(KD_SetOutputInverter(ctx(), 0, 1), 4);

    // The input level is bit 11, whatever the host writes there.
    for (bool line : {true, false, true}) {
        sim_->set_input_line(line);
        EXPECT_EQ(KD_GetInputState(ctx(), 0), line ? 1 : 0);
    }
    EXPECT_EQ(KD_SetOutputState(ctx(), 0, 1), 0);
    EXPECT_EQ(KD_GetInputState(ctx(), 0), 1) << "a write kept the line's level";
    sim_->fail_requests(kU3FpgaRead);
    EXPECT_EQ(KD_GetInputState(ctx(), 0), 4);
}

TEST_F(SalDio, KdLeds) {
    struct Case {
        int led, state;
        uint16_t before;
        int status;
        int written;
    } cases[] = {
        {1, 0, 0xFFFF, 0, 0xFFE8}, {1, 1, 0x0007, 0, 0x0010}, {1, 2, 0x0004, 0, 0x0003},
        {2, 0, 0xFFFF, 0, 0xE8FF}, {2, 1, 0x0700, 0, 0x1000}, {2, 2, 0x0400, 0, 0x0300},
        {3, 1, 0x1234, 1, -1},     {0, 1, 0x1234, 1, -1},     {1, 3, 0x1234, 1, -1},
    };
    for (const Case& c : cases) {
        sim_->set_fpga_register(kKdRegLed, c.before);
        sim_->clear_commands();
        EXPECT_EQ(KD_SetLEDState(ctx(), c.led, c.state), c.status) << c.led << "/" << c.state;
        EXPECT_EQ(fpga_writes(), expected_write(7, c.written)) << c.led << "/" << c.state;
        // A refused LED or state must also leave the register's content as it was.
        if (c.written < 0) {
            EXPECT_EQ(sim_->fpga_register(kKdRegLed), c.before);
        }
    }
}

TEST_F(SalDio, KgLinesOutputsAndTrigger) {
    h_->sal.sensor_type = kSensorKgCCD;
    struct Case {
        const char* what;
        int (*call)(SAL_ctx_t*);
        uint16_t before;
        int status;
        int written;
    };
    // Each output has four bits of the low byte, output 1 the upper four, with the inverter on
    // top. Source 5 is coded as 6, so output 1 gets 0x0060, and source 6 as 5, so 0x00FF becomes
    // 0x00FD with output 1's bits kept. The levels are 0x0100 and 0x0200, the input inverters
    // 0x0400 and 0x0800. Outputs other than 0 and 1 are refused, -1 included, before anything is
    // written.
    const Case cases[] = {
        {"output 1 source 5", [](SAL_ctx_t* c) { return KGIO_SetOutputSource(c, 1, 5); }, 0x0000, 0, 0x0060},
        {"output 0 source 6", [](SAL_ctx_t* c) { return KGIO_SetOutputSource(c, 0, 6); }, 0x00FF, 0, 0x00FD},
        {"source 7", [](SAL_ctx_t* c) { return KGIO_SetOutputSource(c, 0, 7); }, 0x0000, 1, -1},
        {"output 2 source", [](SAL_ctx_t* c) { return KGIO_SetOutputSource(c, 2, 1); }, 0x0000, 1, -1},
        {"output 8 source", [](SAL_ctx_t* c) { return KGIO_SetOutputSource(c, 8, 1); }, 0x0000, 1, -1},
        {"output 1 inverter", [](SAL_ctx_t* c) { return KGIO_SetOutputInverter(c, 1, 1); }, 0x0000, 0, 0x0080},
        {"output 2 inverter", [](SAL_ctx_t* c) { return KGIO_SetOutputInverter(c, 2, 1); }, 0x0000, 1, -1},
        {"output -1 inverter", [](SAL_ctx_t* c) { return KGIO_SetOutputInverter(c, -1, 1); }, 0x0000, 1, -1},
        {"output 0 level", [](SAL_ctx_t* c) { return KGIO_SetOutputState(c, 0, 1); }, 0x0000, 0, 0x0100},
        {"output 1 level", [](SAL_ctx_t* c) { return KGIO_SetOutputState(c, 1, 1); }, 0x0000, 0, 0x0200},
        {"input 1 inverter", [](SAL_ctx_t* c) { return KGIO_SetInputInverter(c, 1, 1); }, 0x0000, 0, 0x0800},
        {"input 0 inverter", [](SAL_ctx_t* c) { return KGIO_SetInputInverter(c, 0, 1); }, 0x0000, 0, 0x0400},
        {"trigger source 1", [](SAL_ctx_t* c) { return KGIO_SetTriggerSource(c, 1); }, 0x0000, 0, 0x1000},
        {"trigger source 2", [](SAL_ctx_t* c) { return KGIO_SetTriggerSource(c, 2); }, 0x0000, 1, -1},
    };
    for (const Case& c : cases) {
        io_register(c.before, c.before & 0x0800);
        EXPECT_EQ(c.call(ctx()), c.status) << c.what;
        EXPECT_EQ(fpga_writes(), expected_write(3, c.written)) << c.what;
    }

    // The kg trigger has no selector rule, and no frame-rate registers.
    camera()->iTriggerMode = 1;
    camera()->iNegativeEdge = 1;
    // On the kd board this selector would leave 0x8000 clear; here the result is 0xE000, and
    // register 3 is the only one written.
    tq_device_setup(camera()).dwTriggerSelector = 1;
    io_register(0x0000, false);
    EXPECT_EQ(KGIO_SetTriggerMode(ctx()), 0);
    EXPECT_EQ(fpga_writes(), (W{{3, 0xE000}}));
    io_register(0x0000, false);
    sim_->fail_requests(kU3FpgaRead);
    // The kg handler answers a failed read with 4, the kd one with 3.
    EXPECT_EQ(KGIO_SetTriggerMode(ctx()), 4);
    EXPECT_TRUE(fpga_writes().empty());

    // Input 1 is bit 9 of this register. With that bit alone set, input 0 has to read 0, which
    // catches a wrong shift.
    sim_->set_fpga_register(kKgRegInputs, 0x0200);
    EXPECT_EQ(KGIO_GetInputState(ctx(), 0), 0);
    EXPECT_EQ(KGIO_GetInputState(ctx(), 1), 1);
    sim_->fail_requests(kU3FpgaRead);
    // Failure is 4, a value no level can have, so callers can tell it from the answers 0 and 1.
    EXPECT_EQ(KGIO_GetInputState(ctx(), 1), 4);
}

} // namespace
} // namespace saltest
