// kl cooler extension on the fake kb camera: the status-thread step (status block, both PID blocks, the
// control byte), the temperature reader, the extension codes, and callers beside the step on threads.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "ccd/families.h"
#include "ccd/kb.h"
#include "ccd/kb_fake_device.h"
#include "ccd/kl.h"
#include "core/context.h"
#include "platform/model_code.h"

namespace {

using kbfake::device;
using kbfake::KbCamera;
using Block = std::array<uint16_t, 11>;

using kbfake::kCooledKlSerial;

// Runs kl_Cooler by hand in place of the status thread, against a fake device that records each
// write and can fail chosen addresses. A step reads the status block, sends the PID words held in
// camera->tuning while cooling is on, and writes the control byte last. The public calls then work
// on the same context: they report temperatures from the status block and change the PID words
// that a later step sends.
class KlCooler : public KbCamera {
  protected:
    void SetUp() override {
        KbCamera::SetUp();
        camera->dwModelCode = model_code("L112");
        camera->dwSerial = kCooledKlSerial;
        ASSERT_EQ(kl_InitFtbl(h, camera), 0);
    }
    // Gives each word its own value, so a block sent from the wrong place shows up. loaded is set
    // because a step on this model sends the defaults while it is 0.
    void words(uint16_t first) {
        for (int i = 0; i < kPidWords; ++i)
            camera->tuning.pid[i] = static_cast<uint16_t>(first + i);
        camera->tuning.loaded = 1;
    }
    // The 22 words are two blocks of 11: side 0 is words 0 to 10 (camera), side 1 is words 11 to
    // 21 (cooler).
    Block block_of(int side) const {
        Block b;
        for (int k = 0; k < 11; ++k)
            b[k] = camera->tuning.pid[11 * side + k];
        return b;
    }
    // The addresses written, in order.
    std::vector<uint32_t> written() const {
        std::vector<uint32_t> out;
        for (const auto& w : device().writes)
            out.push_back(w.address);
        return out;
    }
};

TEST_F(KlCooler, TableReplacesTheCoolerOperationsOfKb) {
    CameraFtbl& t = *family_table(h);
    EXPECT_EQ(t.Cooler, &kl_Cooler);
    EXPECT_EQ(t.GetTemperatureEx, &kl_GetTemperatureEx);
    EXPECT_EQ(t.SetExtention, &kl_SetExtention);
    EXPECT_EQ(t.GetExtention, &kl_GetExtention);
    // kl_InitFtbl leaves these two entries at the kb functions, so switching the cooling still
    // goes through kb.
    EXPECT_EQ(t.SetCooling, &kb_SetCooling);
    EXPECT_EQ(t.InitHardware, &kb_InitHardware);
}

TEST_F(KlCooler, StepSendsBothPidBlocksThenLowersTheCoolerLine) {
    words(100);
    camera->cooling.coolingOn = 1;
    ASSERT_EQ(kl_Cooler(h, camera), 0);
    EXPECT_EQ(device().reads_of(kKlStatus), 1);
    // The order matters as much as the content: both blocks go out before the control byte that
    // switches the cooler on.
    EXPECT_EQ(written(), (std::vector<uint32_t>{kKlCameraPid, kKlCoolerPid, kKbControl}));
    EXPECT_EQ(device().pid_writes(kKlCameraPid), std::vector<Block>{block_of(0)});
    EXPECT_EQ(device().pid_writes(kKlCoolerPid), std::vector<Block>{block_of(1)});
    EXPECT_EQ(device().pid_writes(kKlCameraPid)[0][0], 100);
    // With words(100) the camera block holds 100 to 110 and the cooler block 111 to 121, so its
    // last word is 121.
    EXPECT_EQ(device().pid_writes(kKlCoolerPid)[0][10], 121);
    // The line is active low: 0x00 is cooling on, and 0x80 in the step below is cooling off.
    EXPECT_EQ(device().control_bytes(), std::vector<uint8_t>{0x00});

    device().writes.clear();
    camera->cooling.coolingOn = 0;
    ASSERT_EQ(kl_Cooler(h, camera), 0);
    // With cooling off the step sends no PID block, just the control byte.
    EXPECT_EQ(written(), std::vector<uint32_t>{kKbControl});
    EXPECT_EQ(device().control_bytes(), std::vector<uint8_t>{0x80});
}

TEST_F(KlCooler, FailingCameraSideBlockStopsTheStep) {
    words(1);
    camera->cooling.coolingOn = 1;
    device().fail[kKlCameraPid] = KV_ERR_WRITE;
    EXPECT_EQ(kl_Cooler(h, camera), KV_ERR_WRITE);
    // The error returns before the cooler block and the control byte, so the line keeps its
    // previous state.
    EXPECT_TRUE(device().writes.empty());
    // Replaces the whole map, so the camera block succeeds again. A failed cooler block is
    // reported but does not hold back the control byte, which still goes out as 0x00.
    device().fail = {{kKlCoolerPid, KV_ERR_WRITE}};
    EXPECT_EQ(kl_Cooler(h, camera), KV_ERR_WRITE) << "the cooler side's status";
    EXPECT_EQ(device().control_bytes(), std::vector<uint8_t>{0x00});
}

TEST_F(KlCooler, UnloadedTuningSendsTheDefaultsNotZeros) {
    camera->cooling.coolingOn = 1;
    ASSERT_EQ(camera->tuning.loaded, 0);
    ASSERT_EQ(kl_Cooler(h, camera), 0);
    Block camera_defaults, cooler_defaults;
    std::copy(kDefaultPid, kDefaultPid + 11, camera_defaults.begin());
    // kDefaultPid is laid out like tuning.pid, with the cooler side from word 11 on.
    std::copy(kDefaultPid + 11, kDefaultPid + 22, cooler_defaults.begin());
    EXPECT_EQ(device().pid_writes(kKlCameraPid), std::vector<Block>{camera_defaults});
    EXPECT_EQ(device().pid_writes(kKlCoolerPid), std::vector<Block>{cooler_defaults});

    // A model without a tuning file sends what its context holds.
    device().writes.clear();
    camera->dwModelCode = model_code("L215");
    // Also clears loaded. For this model that does not select the defaults, and the zeros go out
    // as they are.
    camera->tuning = {};
    ASSERT_EQ(kl_Cooler(h, camera), 0);
    EXPECT_EQ(device().pid_writes(kKlCameraPid), std::vector<Block>{Block{}});
}

TEST_F(KlCooler, FailedStatusReadKeepsTheLastBlockAndReportsNoTemperature) {
    device().set_kl_temperatures({1234, 0, -550, 0, 0, 0, 0, 0});
    // Readings are hundredths of a degree and offsets whole degrees: the chip is 12.34 + 0.5 =
    // 12.84. The housing is the third reading, whose offset is 0, so -550 gives -5.5.
    camera->tuning.offsets[0] = 0.5;
    ASSERT_EQ(kl_Cooler(h, camera), 0);
    float housing = 1, chip = 1;
    EXPECT_EQ(kvGetTemperatureEx(handle, &housing, &chip), 0);
    EXPECT_FLOAT_EQ(housing, -5.5f);
    EXPECT_FLOAT_EQ(chip, 12.84f);

    device().fail[kKlStatus] = KV_ERR_READ;
    // New values on the device make a read that landed despite the error visible: status[1], the
    // first temperature, would be 999.
    device().set_kl_temperatures({999, 0, 999, 0, 0, 0, 0, 0});
    EXPECT_EQ(kl_Cooler(h, camera), KV_ERR_READ);
    EXPECT_EQ(camera->tuning.status[1], 1234) << "the failed read landed nowhere";
    EXPECT_EQ(kvGetTemperatureEx(handle, &housing, &chip), KV_ERR_READ);
    // On failure both outputs are set to 0, so the earlier -5.5 and 12.84 do not linger in the
    // caller's variables.
    EXPECT_EQ(housing, 0.0f);
    EXPECT_EQ(chip, 0.0f);

    device().fail.clear();
    // One good step clears the error: 9.99 + 0.5 = 10.49.
    ASSERT_EQ(kl_Cooler(h, camera), 0);
    EXPECT_EQ(kvGetTemperatureEx(handle, &housing, &chip), 0);
    EXPECT_FLOAT_EQ(chip, 10.49f);
}

TEST_F(KlCooler, ExtensionCodesAndTheirEdges) {
    device().set_kl_temperatures({1234, -250, 300, 400, 500, 600, 700, 100});
    ASSERT_EQ(kl_Cooler(h, camera), 0);
    const double offsets[8] = {0.5, -0.25, 0, 0, 0.01, 5, 5, 1e12};
    std::copy(offsets, offsets + 8, camera->tuning.offsets);
    // The codes from 1300 work on the HST row that the current mode names: mode 2 has HSSEL 1, so
    // row 1 is filled with distinct values.
    camera->dwModeIndex = 2;
    camera->modes[2].HSSEL = 1;
    for (int i = 0; i < 3; ++i) {
        camera->HST[1].H1LOC[i] = 10 + i;
        camera->HST[1].SHLOC[i] = 50 + i;
    }

    struct Case {
        uint32_t code;
        uint32_t set_value;
        int set_result;
        int get_result;
        uint32_t got; // after the set
    };
    // Codes 1015 to 1036 map to pid[code - 1015], so 1026 is pid[11], the first cooler word. Codes
    // 1037 to 1044 give temperature code - 1037 plus its offset times 100, so 1038 is -250 - 25 =
    // -275. Those are read-only: a set returns 11, as it does for a code that is not known.
    // Neighbours such as 1014, 1045 and 1315 pin the ends of the ranges.
    const Case cases[] = {
        {1014, 1, 11, 11, 0},
        {1015, 0x12345, 0, 0, 0x2345},                      // camera-side TTP, low 16 bits
        {1020, 0x1FFFF, 0, 0, 0xFFFF},                      // camera-side TMAX0
        {1025, 7, 0, 0, 7},                                 // camera-side FMAX
        {1026, 8, 0, 0, 8},                                 // cooler-side TTP
        {1036, 9, 0, 0, 9},                                 // cooler-side FMAX
        {1037, 1, 11, 0, 1284},                             // T0 + 50
        {1038, 1, 11, 0, static_cast<uint32_t>(-275)},      // negative
        {1041, 1, 11, 0, 501},                              // 0.01 x 100 = 1
        {1042, 1, 11, 0, 600},                              // T5 without its offset
        {1043, 1, 11, 0, 700},                              // T6 without its offset
        {1044, 1, 11, 0, static_cast<uint32_t>(INT32_MAX)}, // offset x 100 held within 32 bits
        {1045, 1, 11, 11, 0},
        {1299, 1, 11, 11, 0},
        {1300, 77, 0, 0, 77}, // H1LOC[0] of HST row 1
        {1302, 78, 0, 0, 78}, // H1LOC[2]
        {1314, 79, 0, 0, 79}, // SHLOC[2]
        {1315, 1, 11, 11, 0},
        {1007, 1, 11, 0, 0}, // read from the camera
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(kvSetExtention(handle, c.code, c.set_value), c.set_result);
        uint32_t v = 0;
        EXPECT_EQ(kvGetExtention(handle, c.code, &v), c.get_result);
        // A refused get promises nothing about v, so the value is compared only after success.
        if (c.get_result == 0) {
            EXPECT_EQ(v, c.got);
        }
    }
    // Code 1020 is word 5, which kept the low 16 bits of 0x1FFFF.
    EXPECT_EQ(camera->tuning.pid[5], 0xFFFF);
    EXPECT_EQ(camera->HST[1].H1LOC[2], 78);
    EXPECT_EQ(camera->HST[1].SHLOC[2], 79);
    EXPECT_EQ(camera->HST[1].H1LOC[1], 11) << "only its own entry";

    // A zero reading stays 0 whatever its offset; the kb codes are kb's.
    device().set_kl_temperatures({0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(kl_Cooler(h, camera), 0);
    // Starts at 1, so the 0 expected below must have been written by the call. The offset of 0.5
    // would otherwise have made it 50.
    uint32_t v = 1;
    EXPECT_EQ(kvGetExtention(handle, 1037, &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(kvSetExtention(handle, 1002, 5), 0);
    EXPECT_EQ(kvGetExtention(handle, 1002, &v), 0);
    EXPECT_EQ(v, 5u);

    // A mode whose HSSEL names no row.
    for (int32_t bad : {-1, 32}) {
        camera->modes[2].HSSEL = bad;
        // The row index is checked before HST is used, in both set and get, and the error differs
        // from the 11 of an unknown code.
        EXPECT_EQ(kvSetExtention(handle, 1300, 1), KV_ERR_INVALID_ARG);
        EXPECT_EQ(kvGetExtention(handle, 1314, &v), KV_ERR_INVALID_ARG);
    }
}

// Callers set PID words and cooling and read temperatures while the step runs (run under tsan).
TEST_F(KlCooler, CallersBesideTheStep) {
    device().set_kl_temperatures({1234, 0, 2500, 0, 0, 0, 0, 0});
    std::atomic<bool> stop{false};
    constexpr int kRounds = 3000;
    // The step thread sets the length of the test: after its 3000 rounds it raises stop, and the
    // other three loops end.
    std::thread cooler([&] {
        for (int i = 0; i < kRounds; ++i)
            kl_Cooler(h, camera);
        stop = true;
    });
    std::thread pid([&] {
        for (uint32_t i = 0; !stop; ++i)
            EXPECT_EQ(kvSetExtention(handle, 1015 + i % 22, i), 0);
    });
    std::thread cooling([&] {
        // Switches cooling on and off in turn, so steps with and without PID blocks both occur.
        for (int i = 0; !stop; ++i)
            EXPECT_EQ(kvSetCooling(handle, i & 1, 10.0f), 0);
    });
    std::thread reader([&] {
        while (!stop) {
            float housing = 0, chip = 0;
            EXPECT_EQ(kvGetTemperatureEx(handle, &housing, &chip), 0);
            uint32_t v = 0;
            EXPECT_EQ(kvGetExtention(handle, 1037, &v), 0);
            EXPECT_EQ(kvGetExtention(handle, 1020, &v), 0);
        }
    });
    for (auto* t : {&cooler, &pid, &cooling, &reader})
        t->join();
    std::lock_guard hold(kbfake::device_lock());
    // How many steps see cooling on depends on scheduling, so the check asks only for some write.
    // The main result is the absence of data races and of failed calls.
    EXPECT_GT(device().pid_writes(kKlCameraPid).size() + device().control_bytes().size(), 0u);
}

} // namespace
