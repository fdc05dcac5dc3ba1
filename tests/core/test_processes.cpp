// One camera seen from two processes: restricted access, orphan takeover, an owner we may not signal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "core/context.h"
#include "sim/core/tqsim.h"
#include "support/spawn.h"
#include "tqcam/kv.h"

namespace {

_DEVICE* dev(void* h) {
    return static_cast<_DEVICE*>(h);
}

bool b274_context_exists() {
    return access(("/dev/shm" + shm_object_path("tqcam_00800080")).c_str(), F_OK) == 0;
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

// A killed owner that its parent has not waited for yet (a zombie) still answers a signal, yet it has ended: the
// next open takes the camera over at once, and the dead owner's handle stops counting.
TEST(TwoProcesses, OwnerKilledAndNotYetReapedIsTakenOver) {
    tqtest::Child holder(TQ_CAMERA_HOLDER, {});
    holder.write_line("open B274 800080");
    ASSERT_EQ(holder.read_line(), "rc=0 slot=0 access=0");
    holder.write_line("scribble 0");
    ASSERT_EQ(holder.read_line(), "ok");
    holder.kill_unreaped();

    void* h = nullptr;
    ASSERT_EQ(kvInitialize("B274", 0x800080, &h), 0);
    EXPECT_EQ(dev(h)->access, 0);
    EXPECT_EQ(dev(h)->camera->ownerPID, getpid());
    EXPECT_EQ(dev(h)->camera->iOpenHandles, 1) << "the dead owner's handle no longer counts";
    EXPECT_EQ(dev(h)->camera->filter.sharpness, 0.0) << "nobody else uses the context: it starts afresh";
    EXPECT_EQ(kvUninitialize(h), 0);
    EXPECT_FALSE(b274_context_exists()) << "the last close removes it";
}

// An owner whose main thread has left while another of its threads goes on using the camera is alive, though its
// main thread shows as a zombie: nothing of it is taken over.
TEST(TwoProcesses, OwnerWhoseMainThreadLeftKeepsTheCamera) {
    tqtest::Child owner(TQ_CAMERA_HOLDER, {});
    owner.write_line("open B274 800080");
    ASSERT_EQ(owner.read_line(), "rc=0 slot=0 access=0");
    owner.write_line("init 0");
    ASSERT_EQ(owner.read_line(), "rc=0");
    owner.write_line("leader-exit");
    ASSERT_EQ(owner.read_line(), "ok");

    void* h = nullptr;
    ASSERT_EQ(kvInitialize("B274", 0x800080, &h), 0);
    EXPECT_EQ(dev(h)->access, 2);
    owner.write_line("handles 0");
    EXPECT_EQ(owner.read_line(), "handles=3") << "ours and the owner's two (its status thread's) still count";
    owner.write_line("mode 0");
    EXPECT_EQ(owner.read_line(), "rc=0");
    EXPECT_EQ(kvUninitialize(h), 0);
    owner.write_line("quit");
    EXPECT_EQ(owner.wait(), 0);
    EXPECT_FALSE(b274_context_exists());
}

TEST(TwoProcesses, OwnerWeMayNotSignalCountsAsAlive) {
    // A live process of another user cannot be signalled (EPERM): that owner is alive.
    std::vector<std::string> args;
    if (geteuid() == 0) args.push_back("--as-nobody");
    tqtest::Child newcomer(TQ_CAMERA_HOLDER, args);
    newcomer.write_line("preset-owner 800080 1");
    std::string preset = newcomer.read_line();
    if (preset == "setuid failed") {
        GTEST_SKIP() << "cannot drop privileges here";
    }
    ASSERT_EQ(preset, "ok");
    newcomer.write_line("open B274 800080");
    EXPECT_EQ(newcomer.read_line(), "rc=0 slot=0 access=2");
    newcomer.write_line("close 0");
    EXPECT_EQ(newcomer.read_line(), "rc=0");
    newcomer.write_line("quit");
    EXPECT_EQ(newcomer.wait(), 0);
}

// The owner is killed while a restricted process still uses the context: the next opener takes over
// the owner's role only, and the object stays until the last live process leaves it.
TEST(TwoProcesses, TakeoverKeepsTheContextOfAProcessStillAttached) {
    tqtest::Child owner(TQ_CAMERA_HOLDER, {});
    owner.write_line("open B274 800080");
    ASSERT_EQ(owner.read_line(), "rc=0 slot=0 access=0");
    owner.write_line("init 0");
    ASSERT_EQ(owner.read_line(), "rc=0");
    tqtest::Child viewer(TQ_CAMERA_HOLDER, {});
    viewer.write_line("open B274 800080");
    ASSERT_EQ(viewer.read_line(), "rc=0 slot=0 access=2");
    owner.kill_now();

    void* h = nullptr;
    ASSERT_EQ(kvInitialize("B274", 0x800080, &h), 0);
    EXPECT_EQ(dev(h)->access, 0);
    EXPECT_EQ(dev(h)->camera->ownerPID, getpid());
    EXPECT_EQ(dev(h)->camera->iOpenHandles, 2) << "the viewer's handle and ours; the dead owner's are gone";
    viewer.write_line("mode 0");
    EXPECT_EQ(viewer.read_line(), "rc=0") << "the viewer's context was not cleared";
    viewer.write_line("handles 0");
    EXPECT_EQ(viewer.read_line(), "handles=2");
    EXPECT_EQ(kvUninitialize(h), 0);
    EXPECT_TRUE(b274_context_exists()) << "the viewer still maps it";

    // A later opener shares the viewer's context and, with no live owner left, owns it.
    tqtest::Child fourth(TQ_CAMERA_HOLDER, {});
    fourth.write_line("open B274 800080");
    EXPECT_EQ(fourth.read_line(), "rc=0 slot=0 access=0");
    fourth.write_line("handles 0");
    EXPECT_EQ(fourth.read_line(), "handles=2");
    fourth.write_line("mode 0");
    EXPECT_EQ(fourth.read_line(), "rc=0");
    fourth.write_line("quit");
    EXPECT_EQ(fourth.wait(), 0);
    viewer.write_line("mode 0");
    EXPECT_EQ(viewer.read_line(), "rc=0");
    viewer.write_line("quit");
    EXPECT_EQ(viewer.wait(), 0);
    EXPECT_FALSE(b274_context_exists()) << "the last live process took it with it";
}

TEST(TwoProcesses, KilledRestrictedProcessDoesNotKeepTheContext) {
    void* h = nullptr;
    ASSERT_EQ(kvInitialize("B274", 0x800080, &h), 0);
    {
        tqtest::Child viewer(TQ_CAMERA_HOLDER, {});
        viewer.write_line("open B274 800080");
        ASSERT_EQ(viewer.read_line(), "rc=0 slot=0 access=2");
        viewer.kill_now();
    }
    EXPECT_EQ(kvUninitialize(h), 0);
    EXPECT_FALSE(b274_context_exists()) << "the killed process's handle does not count";
    // Killed after the owner closed: the next open starts afresh, without the dead process's count.
    {
        tqtest::Child viewer(TQ_CAMERA_HOLDER, {});
        viewer.write_line("open B274 800080");
        ASSERT_EQ(viewer.read_line(), "rc=0 slot=0 access=0");
        viewer.kill_now();
    }
    ASSERT_EQ(kvInitialize("B274", 0x800080, &h), 0);
    EXPECT_EQ(dev(h)->camera->iOpenHandles, 1);
    EXPECT_EQ(kvUninitialize(h), 0);
    EXPECT_FALSE(b274_context_exists());
}

// Each process has its own simulated KD2C with the same serial number, so both map one context.
TEST(TwoProcesses, RestrictedProcessGets52OnFlashAndRawWrites) {
    ASSERT_TRUE(tqsim::install_setup("default"));
    void* h = nullptr;
    ASSERT_EQ(kvInitialize(nullptr, 0x13340250, &h), 0);
    ASSERT_EQ(dev(h)->access, 0);
    {
        tqtest::Child other(TQ_CAMERA_HOLDER, {}, {"TQSIM_SETUP=default"});
        other.write_line("open - 13340250");
        ASSERT_EQ(other.read_line(), "rc=0 slot=0 access=2");
        dev(h)->camera->flashSize = 0;
        other.write_line("writes 0");
        EXPECT_EQ(other.read_line(), "erase=52 write=52 detect=52 qlet=52 raw=52");
        EXPECT_EQ(dev(h)->camera->flashSize, 0) << "the geometry is the owner's to record";
        other.write_line("quit");
        EXPECT_EQ(other.wait(), 0);
    }
    EXPECT_EQ(kvDetectEEPROMsizeUSB30(h), 0) << "the owner still may";
    EXPECT_NE(dev(h)->camera->flashSize, 0);
    EXPECT_EQ(kvUninitialize(h), 0);
    tqsim::reset();
}

} // namespace
