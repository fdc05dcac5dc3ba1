// Trigger and GPIO operations of the family tables over recording digital-I/O handlers: argument checks,
// the handler sequences of each output function, the stored line words, and the failures.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/camera_ftbl.h"
#include "records/frame.h"
#include "sal/recording_sal.h"
#include "sal/sal_dio.h"
#include "sal/sal_fixture.h"
#include "support/virtual_clock.h"

namespace saltest {
namespace {

class SalGpio : public SalTest {
  protected:
    void SetUp() override {
        SalTest::SetUp();
        open();
        rec_.install(h_, RecordingSal::Fill::All);
        // The defaults bring-up gives line 1.
        io().dwGpiMode[0] = 8;
        io().dwGpoMode[0] = 0;
    }
    RecordingSal rec_;
};

TEST_F(SalGpio, RefusedArgumentsStoreNothing) {
    const struct {
        uint32_t line;
        int function;
    } cases[] = {{2, 1}, {0, 1}, {5, 1}, {1, 13}, {1, -1}, {1, -100}, {1, 2}};
    for (const auto& c : cases) {
        io().dwGpoMode[0] = 6;
        EXPECT_EQ(SAL_TQCAM_SetGPIO(h_, camera(), c.line, c.function), 11) << c.line << " " << c.function;
        EXPECT_EQ(io().dwGpoMode[0], 6u);
        EXPECT_EQ(io().dwGpiMode[0], 8u);
    }
    // The loop does not clear the recorder, so this one check covers the whole table.
    EXPECT_TRUE(rec_.calls().empty());
}

TEST_F(SalGpio, TheFamilyTableReachesTheGlueThroughTheCoreCalls) {
    // The entries are hooked into the table by hand, so the test covers the dispatch of the core
    // calls and the arguments they pass on. The refused function -1 leaves no entry in the list
    // compared below.
    CameraFtbl& t = *family_table(h_);
    t.SetGPIO = SAL_TQCAM_SetGPIO;
    t.GetGPIO = SAL_TQCAM_GetGPIO;
    t.PingTrigger = SAL_TQCAM_PingTrigger;
    t.SetSWTriggerValue = SAL_TQCAM_SetSWTriggerValue;
    EXPECT_EQ(kvSetGPIO(h_, 1, 0xFFFFFFFF), 11) << "function -1";
    EXPECT_EQ(kvSetGPIO(h_, 1, 1), 0);
    uint32_t mode = 0, level = 9;
    EXPECT_EQ(kvGetGPIO(h_, 0xFFFFFFFF, &mode, &level), 0) << "line -1";
    EXPECT_EQ(level, 0u);
    EXPECT_EQ(kvPingTrigger(h_), 0);
    // The value 3 reaches the handler as 1, the same call a ping makes.
    EXPECT_EQ(kvSetSWTriggerValue(h_, 3), 0);
    EXPECT_EQ(rec_.calls(),
              (std::vector<Call>{{kSetOutputState, {0, 1}}, {kSoftwareTrigger, {1}}, {kSoftwareTrigger, {1}}}));
}

TEST_F(SalGpio, EachFunctionRunsItsHandlerSequence) {
    using C = std::vector<Call>;
    struct Case {
        // The word before the call chooses the path: 0 to 1 needs one handler call, while 9 to 1
        // takes five, SetTriggerSource among them because the input word is 4.
        uint32_t gpo_before;
        uint32_t gpi_before;
        int function;
        C calls;
        uint32_t gpo_after, gpi_after;
    };
    const Case cases[] = {
        // Level to level: only the level changes.
        {0, 8, 1, C{{kSetOutputState, {0, 1}}}, 1, 8},
        {1, 8, 0, C{{kSetOutputState, {0, 0}}}, 0, 8},
        // Function 7: source 2, inverted; the line is no trigger input.
        {0, 8, 7, C{{kSetOutputSource, {0, 2}}, {kSetOutputInverter, {0, 1}}, {kSetTriggerMode, {}}}, 7, 8},
        // Function 4 makes the line the trigger input and applies the output function again.
        {7, 8, 4,
         C{{kSetOutputSource, {0, 2}}, {kSetOutputInverter, {0, 1}}, {kSetTriggerSource, {0}}, {kSetTriggerMode, {}}},
         7, 4},
        // From a signal back to a level: the level is set before the source.
        {9, 4, 1,
         C{{kSetOutputState, {0, 1}},
           {kSetOutputSource, {0, 1}},
           {kSetOutputInverter, {0, 0}},
           {kSetTriggerSource, {0}},
           {kSetTriggerMode, {}}},
         1, 4},
        {0, 8, 12, C{{kSetOutputSource, {0, 5}}, {kSetOutputInverter, {0, 1}}, {kSetTriggerMode, {}}}, 12, 8},
        {0, 8, 3, C{{kSetOutputSource, {0, 3}}, {kSetOutputInverter, {0, 0}}, {kSetTriggerMode, {}}}, 3, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        io().dwGpoMode[0] = c.gpo_before;
        io().dwGpiMode[0] = c.gpi_before;
        rec_.clear();
        // Time comes from the virtual clock, counted in microseconds, so 10000 is the 10 ms named
        // below.
        const uint64_t before = tqtest::virtual_now();
        EXPECT_EQ(SAL_TQCAM_SetGPIO(h_, camera(), 1, c.function), 0);
        EXPECT_EQ(rec_.calls(), c.calls);
        EXPECT_EQ(io().dwGpoMode[0], c.gpo_after);
        EXPECT_EQ(io().dwGpiMode[0], c.gpi_after);
        // The level-to-level cases are the ones with a single call, so the length tells which
        // cases must have settled.
        if (c.calls.size() > 1) {
            EXPECT_GE(tqtest::virtual_now() - before, 10000u) << "settles 10 ms first";
        }
    }

    uint32_t mode = 0, level = 7;
    io().dwGpiMode[0] = 8;
    io().dwGpoMode[0] = 1;
    // For this handler the answer doubles as the level: 1 is returned as level 1, while 4 in a
    // later test is a failed read.
    rec_.answer(kGetInputState, 1);
    rec_.clear();
    EXPECT_EQ(SAL_TQCAM_GetGPIO(h_, camera(), 1, &mode, &level), 0);
    // The input word goes in the upper half and the output word in the lower: 8 and 1 give
    // 0x00080001.
    EXPECT_EQ(mode, (8u << 16) | 1);
    EXPECT_EQ(level, 1u);
    EXPECT_EQ(rec_.calls(), (C{{kGetInputState, {0}}}));
    EXPECT_EQ(SAL_TQCAM_GetGPIO(h_, camera(), 2, &mode, &level), 11);
}

TEST_F(SalGpio, AFailingHandlerStopsTheSequence) {
    io().dwGpoMode[0] = 0;
    rec_.answer(kSetOutputSource, 1);
    EXPECT_EQ(SAL_TQCAM_SetGPIO(h_, camera(), 1, 6), 49);
    EXPECT_EQ(rec_.slots(), std::vector<int>{kSetOutputSource});
    EXPECT_EQ(io().dwGpoMode[0], 0u) << "a function the handlers refused is not kept";

    rec_.answer(kSetOutputSource, 0);
    rec_.answer(kSetOutputState, 4);
    rec_.clear();
    // The line already holds 0, yet the handler is called: an unchanged level is not skipped. The
    // answers 1, 4 and 3 in this test each come back as 49.
    EXPECT_EQ(SAL_TQCAM_SetGPIO(h_, camera(), 1, 0), 49);
    EXPECT_EQ(rec_.slots(), std::vector<int>{kSetOutputState});

    rec_.answer(kSetOutputState, 0);
    rec_.answer(kSetTriggerMode, 3);
    EXPECT_EQ(SAL_TQCAM_SetGPIO(h_, camera(), 1, 9), 49);

    // A missing handler: 1, nothing called.
    slots().SetOutputInverter = nullptr;
    rec_.clear();
    // SetOutputSource is present and comes first in the sequence, yet nothing is recorded: the
    // handlers a function needs are checked before the first of them runs.
    EXPECT_EQ(SAL_TQCAM_SetGPIO(h_, camera(), 1, 10), 1);
    EXPECT_EQ(SetGPIO_SAL(h_, camera(), 0), 1);
    EXPECT_TRUE(rec_.calls().empty());
    slots().SetOutputState = nullptr;
    io().dwGpoMode[0] = 0;
    EXPECT_EQ(SAL_TQCAM_SetGPIO(h_, camera(), 1, 1), 1);
}

TEST_F(SalGpio, InputLevelsAndTriggers) {
    // A level the handler could not read is a failure, never a level.
    uint32_t level = 7;
    rec_.answer(kGetInputState, 4);
    EXPECT_EQ(SAL_TQCAM_GetGPIO(h_, camera(), 1, nullptr, &level), 49);
    EXPECT_EQ(level, 7u);
    slots().GetInputState = nullptr;
    EXPECT_EQ(SAL_TQCAM_GetGPIO(h_, camera(), 1, nullptr, &level), 1);
    uint32_t mode = 0;
    EXPECT_EQ(SAL_TQCAM_GetGPIO(h_, camera(), 1, &mode, nullptr), 0) << "no level asked: no handler needed";
    EXPECT_EQ(mode, 8u << 16);

    // Line -1: the levels the current frame was taken with.
    EXPECT_EQ(SAL_TQCAM_GetGPIO(h_, camera(), -1, &mode, &level), 0);
    EXPECT_EQ(level, 0u) << "no frame yet";
    CameraLocal* local = camera_local(h_);
    // Zeroed memory leaves fields[0] at 0, so reading it instead of the field that currentField
    // names would give 0, not 0xA.
    local->current_frame = static_cast<tFLW*>(calloc(1, sizeof(tFLW)));
    local->current_frame->currentField = 1;
    local->current_frame->fields[1].dwInputLevels = 0xA;
    mode = 5;
    EXPECT_EQ(SAL_TQCAM_GetGPIO(h_, camera(), -1, &mode, &level), 0);
    EXPECT_EQ(level, 0xAu);
    EXPECT_EQ(mode, 5u) << "the mode is not written";
    EXPECT_EQ(SAL_TQCAM_GetGPIO(h_, camera(), -1, nullptr, nullptr), 0);
    // Another process's handle has no frame record to read.
    h_->access = kAccessRestricted;
    level = 3;
    EXPECT_EQ(SAL_TQCAM_GetGPIO(h_, camera(), -1, nullptr, &level), 52);
    EXPECT_EQ(level, 3u);
    h_->access = kAccessOwner;

    rec_.clear();
    EXPECT_EQ(SAL_TQCAM_SetSWTriggerValue(h_, camera(), 5), 0);
    EXPECT_EQ(SAL_TQCAM_SetSWTriggerValue(h_, camera(), 0), 0);
    EXPECT_EQ(SAL_TQCAM_PingTrigger(h_, camera()), 0);
    EXPECT_EQ(rec_.calls(),
              (std::vector<Call>{{kSoftwareTrigger, {1}}, {kSoftwareTrigger, {0}}, {kSoftwareTrigger, {1}}}));
    // A refusal by the handler gives 49 and a missing handler 1, the same split as for SetGPIO.
    rec_.answer(kSoftwareTrigger, 6);
    EXPECT_EQ(SAL_TQCAM_PingTrigger(h_, camera()), 49);
    EXPECT_EQ(SAL_TQCAM_SetSWTriggerValue(h_, camera(), 1), 49);
    slots().SoftwareTrigger = nullptr;
    EXPECT_EQ(SAL_TQCAM_PingTrigger(h_, camera()), 1);
    EXPECT_EQ(SAL_TQCAM_SetSWTriggerValue(h_, camera(), 1), 1);
}

} // namespace
} // namespace saltest
