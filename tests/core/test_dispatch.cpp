// The dispatch pattern over every kv call of the mode, processing and control groups: handle
// and access checks, the context lock, the entry reached, the attach count restored, and the answers on a
// handle another thread closes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/kv_call_table.h"
#include "core/recording_family.h"
#include "support/spawn.h"
#include "tqcam/kv.h"

namespace {

const char* g_self;

// Two mono modes of 1392 x 1040 written into the context, as a timing text would.
void write_modes(_CAMERA* c) {
    for (int m = 0; m < 4; ++m) {
        c->modes[m].dwCx = 1392;
        c->modes[m].dwCy = 1040;
        c->modes[m].dwFields = 1;
        c->modes[m].dwBinX = c->modes[m].dwBinY = 1;
        c->modes[m].dwRDO = 1;
    }
}

bool called(int slot) {
    for (const auto& c : recording::calls())
        if (c.slot == slot) return true;
    return false;
}

class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(kvInitialize("B274", 0x800080, &h_), 0);
        recording::reset();
        recording::install(h_);
        write_modes(camera());
    }
    void TearDown() override { EXPECT_EQ(kvUninitialize(h_), 0); }
    _CAMERA* camera() const { return static_cast<_DEVICE*>(h_)->camera; }
    void* h_ = nullptr;
};

TEST_F(Dispatch, EveryCallFollowsItsChecksLockAndEntry) {
    for (const auto& call : kv_calls()) {
        SCOPED_TRACE(call.name);
        const int bad = call.checks == Checks::None ? 20 : call.checks == Checks::NoHandle ? 0 : 1;
        recording::reset();
        EXPECT_EQ(call.invoke(KV_NO_DEVICE), bad);
        EXPECT_TRUE(recording::calls().empty());

        const uint32_t attached = camera()->dwAcquireCount;
        recording::reset();
        EXPECT_EQ(call.invoke(h_), call.owner_result);
        EXPECT_EQ(camera()->dwAcquireCount, attached) << "attach count restored";
        if (call.slot >= 0) {
            bool found = false;
            for (const auto& c : recording::calls()) {
                if (c.slot != call.slot || found) continue;
                found = true;
                EXPECT_EQ(c.lock_held, call.lock == 1) << "context mutex during the entry";
            }
            EXPECT_TRUE(found) << "entry " << call.slot << " not reached";
        }
    }
}

// While another thread closes the handle, every call that comes answers what it answers on a closed handle (as
// on the no-device value) and reaches no entry; so does every call once the close is done.
TEST_F(Dispatch, CallsOnAClosingHandleAnswerAsOnAClosedOne) {
    const auto expect_closed_answers = [this](const char* when) {
        for (const auto& call : kv_calls()) {
            SCOPED_TRACE(testing::Message() << call.name << " " << when);
            recording::reset();
            EXPECT_EQ(call.invoke(h_), call.checks == Checks::None ? 20 : call.checks == Checks::NoHandle ? 0 : 1);
            EXPECT_TRUE(recording::calls().empty());
        }
    };
    std::atomic<int> stage{0}; // 1: the close began; 2: the calls are done
    std::thread closer([&] {
        EXPECT_TRUE(handle_close_begin(h_));
        stage = 1;
        stage.notify_all();
        stage.wait(1);
        EXPECT_EQ(kvUninitialize(h_), 0);
    });
    stage.wait(0);
    EXPECT_FALSE(handle_close_begin(h_)) << "another thread closes it";
    expect_closed_answers("while closing");
    EXPECT_EQ(kvUninitialize(h_), 1);
    stage = 2;
    stage.notify_all();
    closer.join();
    expect_closed_answers("after the close");
    ASSERT_EQ(kvInitialize("B274", 0x800080, &h_), 0); // the fixture's camera again
    recording::install(h_);
    write_modes(camera());
}

TEST_F(Dispatch, SecondProcessIsRefusedOrServedFromItsOwnTable) {
    tqtest::Child child(g_self, {"--restricted-child"});
    std::string line;
    std::map<std::string, std::pair<int, int>> answers; // name -> (result, own entry reached)
    while (!(line = child.read_line()).empty()) {
        std::istringstream in(line);
        std::string name;
        int rc = 0, reached = 0;
        in >> name >> rc >> reached;
        answers[name] = {rc, reached};
    }
    EXPECT_EQ(child.wait(), 0);
    ASSERT_EQ(answers.count("access"), 1u);
    EXPECT_EQ(answers["access"].first, 2);
    for (const auto& call : kv_calls()) {
        SCOPED_TRACE(call.name);
        ASSERT_EQ(answers.count(call.name), 1u);
        const auto [rc, reached] = answers[call.name];
        switch (call.checks) {
        case Checks::Full:
        case Checks::NoAttach:
            EXPECT_EQ(rc, 52);
            EXPECT_EQ(reached, 0);
            break;
        case Checks::None:
        case Checks::HandleOnly:
            EXPECT_NE(rc, 52);
            if (call.slot >= 0) {
                EXPECT_EQ(reached, 1);
            }
            break;
        case Checks::NoHandle:
            EXPECT_EQ(rc, 0);
            break;
        }
    }
    EXPECT_EQ(answers["kvApplyCameraProfile"].first, 52);
    EXPECT_EQ(answers["kvSaveCameraProfile"].first, 52);
    EXPECT_TRUE(recording::calls().empty()) << "the owner's table was not used";
}

// The second process: opens the camera the parent holds, installs the recording family in its
// own table and runs every call once.
int restricted_child() {
    void* h = nullptr;
    if (kvInitialize("B274", 0x800080, &h) != 0) return 1;
    recording::reset();
    recording::install(h);
    std::cout << "access " << static_cast<_DEVICE*>(h)->access << " 0\n";
    for (const auto& call : kv_calls()) {
        recording::reset();
        int rc = call.invoke(h);
        std::cout << call.name << ' ' << rc << ' ' << (call.slot >= 0 && called(call.slot) ? 1 : 0) << '\n';
    }
    // The profile entry points never touch a camera another process owns.
    std::cout << "kvApplyCameraProfile " << kvApplyCameraProfile(h) << " 0\n";
    std::cout << "kvSaveCameraProfile " << kvSaveCameraProfile(h) << " 0\n";
    std::cout.flush();
    return kvUninitialize(h);
}

} // namespace

int main(int argc, char** argv) {
    (void)argv;
    g_self = "/proc/self/exe";
    if (argc > 1 && std::string(argv[1]) == "--restricted-child") return restricted_child();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
