// One camera seen from two processes: restricted access, orphan takeover, an owner we may not signal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "core/context.h"
#include "support/spawn.h"
#include "tqcam/kv.h"

namespace {

_DEVICE* dev(void* h) {
    return static_cast<_DEVICE*>(h);
}

TEST(TwoProcesses, SecondProcessIsRestrictedAndLeavesTheOwnerIntact) {
    void* h = nullptr;
    ASSERT_EQ(kvInitialize("B274", 0x800080, &h), 0);
    _CAMERA* camera = dev(h)->camera;
    camera->filter.sharpness = 2.5;
    {
        tqtest::Child other(TQ_CAMERA_HOLDER, {});
        other.write_line("open B274 800080");
        EXPECT_EQ(other.read_line(), "rc=0 slot=0 access=2");
        EXPECT_EQ(camera->iOpenHandles, 2);
        other.write_line("close 0");
        EXPECT_EQ(other.read_line(), "rc=0");
        other.write_line("quit");
        EXPECT_EQ(other.wait(), 0);
    }
    EXPECT_EQ(camera->iOpenHandles, 1);
    EXPECT_EQ(camera->ownerPID, getpid());
    EXPECT_EQ(camera->filter.sharpness, 2.5);
    EXPECT_EQ(camera->hContextMutex_slot, nullptr) << "no process stores its objects in the shared block";
    ContextGuard c(h, 1);
    EXPECT_TRUE(c) << "our own context mutex still works";
    EXPECT_EQ(kvUninitialize(h), 0);
}

TEST(TwoProcesses, OrphanedContextIsTakenOverWithDefaults) {
    {
        tqtest::Child holder(TQ_CAMERA_HOLDER, {});
        holder.write_line("open B274 800080");
        ASSERT_EQ(holder.read_line(), "rc=0 slot=0 access=0");
        holder.write_line("scribble 0");
        ASSERT_EQ(holder.read_line(), "ok");
        holder.write_line("crash");
        holder.wait();
    }
    void* h = nullptr;
    ASSERT_EQ(kvInitialize("B274", 0x800080, &h), 0);
    EXPECT_EQ(dev(h)->access, 0);
    const _CAMERA* c = dev(h)->camera;
    EXPECT_EQ(c->ownerPID, getpid());
    EXPECT_EQ(c->iOpenHandles, 1) << "the dead owner's count went with the takeover";
    EXPECT_EQ(c->filter.format, 0u);
    EXPECT_EQ(c->filter.red_gain, 1.0);
    EXPECT_EQ(c->filter.matrix[0][0], 1.0);
    EXPECT_EQ(c->filter.matrix[0][1], 0.0);
    EXPECT_EQ(c->filter.sharpness, 0.0);
    EXPECT_EQ(c->filter.gamma_y, 1.0);
    EXPECT_EQ(c->filter.gamma_c, 0.0);
    EXPECT_EQ(c->filter.bits, 8);
    EXPECT_EQ(c->defaultMatrix[0][0], 1.0);
    EXPECT_EQ(c->defaultWB[0], 1.0);
    EXPECT_EQ(kvUninitialize(h), 0);
}

TEST(TwoProcesses, OwnerWeMayNotSignalCountsAsAlive) {
    // A live process of another user cannot be signalled (EPERM): that owner is alive.
    std::vector<std::string> args;
    if (geteuid() == 0) args.push_back("--as-nobody");
    tqtest::Child newcomer(TQ_CAMERA_HOLDER, args);
    newcomer.write_line("preset-owner 800080 1");
    std::string preset = newcomer.read_line();
    if (preset == "setuid failed") GTEST_SKIP() << "cannot drop privileges here";
    ASSERT_EQ(preset, "ok");
    newcomer.write_line("open B274 800080");
    EXPECT_EQ(newcomer.read_line(), "rc=0 slot=0 access=2");
    newcomer.write_line("close 0");
    EXPECT_EQ(newcomer.read_line(), "rc=0");
    newcomer.write_line("quit");
    EXPECT_EQ(newcomer.wait(), 0);
}

} // namespace
