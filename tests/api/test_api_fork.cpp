// A forked child and the library: the child's calls on the handle it inherited (tq reads and writes, image
// calls, kv calls, the close) answer at once as on a closed handle while threads of the parent took images,
// wrote gain and held the camera's locks at the fork; the child lists and opens no camera; its detach harms
// nothing of the parent's, which keeps delivering images. The GenTL producer's handles the same. A child forked
// while no camera was open opens a camera of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/tq_device.h"
#include "api/tq_setup.h"
#include "core/context.h"
#include "gentl/gentl_lib.h"
#include "sim/models/usb30_camera.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"
#include "tq_sim_test.h"

namespace {

constexpr uint32_t kCamera = 0x13340250; // a KD2C whose sensor streams images
constexpr uint32_t kWaitMs = 10000;
// A child that hangs is ended by this alarm (its status then says SIGALRM), generous for the sanitizer builds.
constexpr unsigned kChildAlarmSeconds = 60;

// Runs `body` in a forked child, which writes what went wrong to a pipe and leaves with _exit, and `meanwhile` in
// the parent; answers what the child wrote, and how it ended when that was not an exit with 0.
std::string in_child(const std::function<void(std::string& failures)>& body,
                     const std::function<void()>& meanwhile = {}) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        alarm(kChildAlarmSeconds);
        std::string failures;
        body(failures);
        if (!failures.empty() && write(fds[1], failures.data(), failures.size()) < 0) _exit(3);
        _exit(failures.empty() ? 0 : 1);
    }
    close(fds[1]);
    if (meanwhile) meanwhile();
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return out + "no child";
    if (WIFSIGNALED(status)) out += " child ended by signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status) && WEXITSTATUS(status) > 1) out += " child exit " + std::to_string(WEXITSTATUS(status));
    return out;
}

// The smallest region the camera takes: images cost little.
int smallest_region(void* h) {
    for (const char* name : {"width", "height"}) {
        int min = 0;
        if (int rc = tqGetParamInt(h, (std::string(name) + ":min").c_str(), &min)) return rc;
        if (int rc = tqSetParamInt(h, name, min)) return rc;
    }
    return 0;
}

void expect_code(std::string& failures, const char* call, int rc, int expected) {
    if (rc != expected)
        failures += std::string(call) + " answered " + std::to_string(rc) + ", not " + std::to_string(expected) + "\n";
}

// One call of every kind on a handle; each answers its status.
struct Call {
    const char* name;
    std::function<int(void*)> run;
};

const std::vector<Call>& calls_on_a_handle() {
    static const std::vector<Call> calls = {
        {"tqGetParamInt exposure",
         [](void* h) {
             int v = 0;
             return tqGetParamInt(h, "exposure", &v);
         }},
        {"tqGetParamString device_sn",
         [](void* h) {
             char text[32];
             return tqGetParamString(h, "device_sn", text, sizeof text);
         }},
        {"tqSetParamFloat gain", [](void* h) { return tqSetParamFloat(h, "gain", 2.0f); }},
        {"tqSetParamInt exposure", [](void* h) { return tqSetParamInt(h, "exposure", 3000); }},
        {"tqGetImage",
         [](void* h) {
             TQ_IMG img{};
             return tqGetImage(h, 50, &img);
         }},
        {"tqStartAcquisition", [](void* h) { return tqStartAcquisition(h); }},
        {"tqStopAcquisition", [](void* h) { return tqStopAcquisition(h); }},
        {"kvGetModelName",
         [](void* h) {
             uint32_t m = 0;
             return kvGetModelName(h, &m);
         }},
        {"kvSetTrigger", [](void* h) { return kvSetTrigger(h, 3, 0); }},
        {"kvGetGainInfo",
         [](void* h) {
             float min = 0, max = 0;
             uint32_t steps = 0, offset = 0;
             return kvGetGainInfo(h, &min, &max, &steps, &offset);
         }},
        {"kvWaitForImage", [](void* h) { return kvWaitForImage(h, nullptr, 50); }},
        {"kvStopAcquisition", [](void* h) { return kvStopAcquisition(h); }},
        {"tqCloseDevice", [](void* h) { return tqCloseDevice(h); }},
        {"kvUninitialize", [](void* h) { return kvUninitialize(h); }},
    };
    return calls;
}

class ForkedChild : public tqtest::TqSimTest {
  protected:
    void plug() {
        ASSERT_GE(tqsim::Usb30Camera::add(tqsim::Usb30CameraConfig::kd2c_sensor(kCamera)), 0);
        uint32_t count = 0;
        ASSERT_EQ(tqGetNumberDevices(&count), 0); // the listing of this camera, not of a test before
        ASSERT_EQ(tqOpenDevice(0, &h_), 0);
        ASSERT_EQ(tqSetParamInt(h_, "exposure", 1000), 0);
        // Small transfers and a small region: the parent's images cost little.
        ASSERT_EQ(tqSetParamInt(h_, "acq_transport_buffer_size", 131072), 0);
        ASSERT_EQ(smallest_region(h_), 0);
    }
    void expect_images(int n) {
        for (int i = 0; i < n; ++i) {
            TQ_IMG img{};
            img.size = sizeof img;
            ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0) << "image " << i;
        }
    }
};

// A thread that holds one of the library's locks until told to let go.
class Holder {
  public:
    template <class Lock> explicit Holder(std::function<Lock*()> take) {
        thread_ = std::thread([this, take] {
            Lock* lock = take();
            {
                std::unique_lock hold(m_);
                held_ = true;
                cv_.notify_all();
                cv_.wait(hold, [this] { return release_; });
            }
            delete lock;
        });
        std::unique_lock hold(m_);
        cv_.wait(hold, [this] { return held_; });
    }
    ~Holder() { release(); }
    void release() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard hold(m_);
            release_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false, release_ = false;
    std::thread thread_;
};

TEST_F(ForkedChild, CallsOnAnInheritedHandleAnswerAtOnceAndTheParentKeepsDelivering) {
    plug();
    // What each call answers on a closed handle: a handle opened and closed before the fork.
    void* closed = KV_NO_DEVICE;
    ASSERT_EQ(tqOpenDevice(0, &closed), 0);
    ASSERT_EQ(tqCloseDevice(closed), 0);
    std::vector<int> on_closed;
    for (const Call& c : calls_on_a_handle()) {
        on_closed.push_back(c.run(closed));
        if (strcmp(c.name, "tqCloseDevice") && strcmp(c.name, "tqStopAcquisition")) {
            EXPECT_NE(on_closed.back(), 0) << c.name << " refuses a closed handle";
        }
    }

    TQ_DEVICE_SETUP* s = tqGetContext(h_);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    expect_images(1);
    std::atomic<bool> stop{false};
    std::atomic<int> gain_errors{0};
    std::mutex counts_lock;
    std::condition_variable counted;
    int images = 0, image_errors = 0;
    std::thread imager([&] {
        while (!stop) {
            TQ_IMG img{};
            img.size = sizeof img;
            const int rc = tqGetImage(h_, kWaitMs, &img);
            {
                std::lock_guard hold(counts_lock);
                ++(rc == 0 ? images : image_errors);
            }
            counted.notify_all();
        }
    });
    // True once the image thread has `n` images, false at its first failure or after a long wait.
    const auto images_reach = [&](int n) {
        std::unique_lock hold(counts_lock);
        counted.wait_for(hold, std::chrono::milliseconds(3 * kWaitMs), [&] { return images >= n || image_errors; });
        return images >= n && !image_errors;
    };
    EXPECT_TRUE(images_reach(2));
    std::string failures;
    {
        // Locks threads of the parent hold at the fork: the camera's state lock and its parameter lock, which the
        // image thread and the gain writer then wait for.
        Holder state(std::function<StateLock*()>([this] { return new StateLock(h_); }));
        Holder api(std::function<ApiLock*()>([s] { return new ApiLock(s); }));
        std::thread gain_writer([&] {
            for (float gain = 0; !stop; gain = gain == 0 ? 3.0f : 0.0f)
                gain_errors += tqSetParamFloat(h_, "gain", gain) != 0;
        });
        failures = in_child([&](std::string& f) {
            const std::vector<Call>& calls = calls_on_a_handle();
            for (size_t i = 0; i < calls.size(); ++i)
                expect_code(f, calls[i].name, calls[i].run(h_), on_closed[i]);
            // The parent's cameras are not the child's: it lists none and opens none.
            uint32_t count = 7;
            expect_code(f, "tqGetNumberDevices", tqGetNumberDevices(&count), KV_ERR_ACCESS);
            if (count != 0) f += "tqGetNumberDevices listed " + std::to_string(count) + "\n";
            void* h = KV_NO_DEVICE;
            expect_code(f, "tqOpenDevice", tqOpenDevice(0, &h), KV_ERR_ACCESS);
            expect_code(f, "kvInitialize", kvInitialize("", kCamera, &h), KV_ERR_ACCESS);
            if (h != KV_NO_DEVICE) f += "an open gave a handle\n";
            // The process-wide enumeration lock is free in the child, whoever held it in the parent.
            expect_code(f, "LockMultipleProcessAccess", LockMultipleProcessAccess(1), 1);
            unLockMultipleProcessAccess(1);
            // What exit would run: the library's detach, which must leave the parent's shared state alone.
            DllMain(nullptr, 0, nullptr);
        });
        api.release();
        state.release();
        // The parent goes on: the same handle delivers while the gain writer writes.
        int before = 0;
        {
            std::lock_guard hold(counts_lock);
            before = images;
        }
        EXPECT_TRUE(images_reach(before + 3));
        stop = true;
        gain_writer.join();
    }
    imager.join();
    EXPECT_EQ(failures, "");
    EXPECT_EQ(image_errors, 0);
    EXPECT_EQ(gain_errors.load(), 0);
    int exposure = 0;
    EXPECT_EQ(tqGetParamInt(h_, "exposure", &exposure), 0);
    EXPECT_EQ(exposure, 1000);
    const std::string map = std::string("/dev/shm/") + shm_prefix() + "tqcam_SharedDataMap";
    EXPECT_EQ(access(map.c_str(), F_OK), 0) << map;
    void* second = KV_NO_DEVICE;
    EXPECT_EQ(tqOpenDevice(0, &second), 0) << "the parent still lists and opens";
    tqCloseDevice(second);
}

// The producer's handles belong to the parent too: a thread of the parent held the producer's lock at the fork,
// and the child's calls answer at once; it may start the producer afresh.
TEST_F(ForkedChild, GentlCallsOnInheritedHandlesAnswerAtOnce) {
    ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    TL_HANDLE tl = nullptr;
    ASSERT_EQ(TLOpen(&tl), GC_ERR_SUCCESS);
    std::string failures;
    {
        Holder tree(std::function<std::lock_guard<std::recursive_mutex>*()>(
            [] { return new std::lock_guard<std::recursive_mutex>(gentl::tree_mutex()); }));
        failures = in_child([&](std::string& f) {
            uint32_t n = 0;
            expect_code(f, "TLGetNumInterfaces", TLGetNumInterfaces(tl, &n), GC_ERR_NOT_INITIALIZED);
            expect_code(f, "TLClose", TLClose(tl), GC_ERR_NOT_INITIALIZED);
            expect_code(f, "GCCloseLib", GCCloseLib(), GC_ERR_NOT_INITIALIZED);
            expect_code(f, "GCInitLib", GCInitLib(), GC_ERR_SUCCESS);
            TL_HANDLE own = nullptr;
            expect_code(f, "TLOpen", TLOpen(&own), GC_ERR_SUCCESS);
            if (own == tl) f += "the child's system is the parent's\n";
            expect_code(f, "TLClose inherited", TLClose(tl), GC_ERR_NOT_INITIALIZED);
            expect_code(f, "TLClose own", TLClose(own), GC_ERR_SUCCESS);
            expect_code(f, "GCCloseLib", GCCloseLib(), GC_ERR_SUCCESS);
        });
    }
    EXPECT_EQ(failures, "");
    EXPECT_EQ(TLClose(tl), GC_ERR_SUCCESS);
    EXPECT_EQ(GCCloseLib(), GC_ERR_SUCCESS);
}

// With no camera open at the fork the child is a process like any other: it opens a camera and takes an image,
// though a thread of the parent was opening that camera when it forked. That open's lock is the child's to wait
// for while the parent holds it, and no longer.
TEST_F(ForkedChild, ChildForkedWithNoCameraOpenOpensItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a child of a process with threads that starts threads";
#endif
    ASSERT_GE(tqsim::Usb30Camera::add(tqsim::Usb30CameraConfig::kd2c_sensor(kCamera)), 0);
    uint32_t count = 0;
    ASSERT_EQ(tqGetNumberDevices(&count), 0);
    ASSERT_EQ(count, 1u);
    std::string failures;
    {
        Holder opening(std::function<CameraOpenLock*()>([] { return new CameraOpenLock(kCamera); }));
        failures = in_child(
            [](std::string& f) {
                void* h = KV_NO_DEVICE;
                expect_code(f, "tqOpenDevice", tqOpenDevice(0, &h), 0);
                if (h == KV_NO_DEVICE) return;
                expect_code(f, "tqSetParamInt exposure", tqSetParamInt(h, "exposure", 1000), 0);
                expect_code(f, "smallest_region", smallest_region(h), 0);
                expect_code(f, "tqStartAcquisition", tqStartAcquisition(h), 0);
                TQ_IMG img{};
                img.size = sizeof img;
                expect_code(f, "tqGetImage", tqGetImage(h, kWaitMs, &img), 0);
                expect_code(f, "tqStopAcquisition", tqStopAcquisition(h), 0);
                expect_code(f, "tqCloseDevice", tqCloseDevice(h), 0);
            },
            [&opening] { opening.release(); });
    }
    EXPECT_EQ(failures, "");
}

} // namespace
