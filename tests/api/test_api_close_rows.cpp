// A close beside every entry point of the mix table (mix_table.h), on the KF9P and a KD2C. The table's rows are dealt
// into groups, which take turns on the two cameras; each row of a group runs on a thread of its own on one handle of
// the camera (the group's flash rows on one thread, in turn: the flash binding serves one thread at a time), and once
// every thread made its first call they all call on in a loop while the test's thread closes the handle, until the
// close has begun. The close returns, every call ends, and afterwards each row answers on the closed handle as the
// same draw answers given no handle at all: a closed handle is refused as none is, and a row that takes no handle
// answers as it does. The groups' closes take turns among the three calls that close a device handle (tqCloseDevice,
// kvUninitialize, kv77Uninitialize). The table's GenTL session (its rows in their order) runs on through the groups on
// a thread of its own, so that the closes fall beside its steps in turn.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/device.h"
#include "mix_table.h"
#include "sim/models/usb20_camera.h"
#include "sim/models/usb30_camera.h"
#include "sim/parts/kf_image_source.h"
#include "tq_sim_test.h"
#include "tqcam/kv.h"
#include "tqcam/kv77.h"
#include "tqcam/kvfs.h"
#include "tqcam/tq.h"

namespace {

using tqmix::Camera;
using tqmix::Drive;
using tqmix::Row;

struct CloseRowsCase {
    Camera camera;
    const char* name;
};

// The calls that close a device handle, one a group in turn.
struct Closer {
    const char* name;
    int (*close)(void* handle);
};
constexpr Closer kClosers[] = {
    {"tqCloseDevice", tqCloseDevice}, {"kvUninitialize", kvUninitialize}, {"kv77Uninitialize", kv77Uninitialize}};

// How long the calls may take to end after the close: far beyond any row's own waits (a field's 200 ms, a flash
// binding's 10 s), so that only a call that never ends reaches it.
constexpr auto kEndLimit = std::chrono::seconds(60);

// A thread of a group: the rows it calls in turn (one, or the flash rows, which take the binding one at a time, or
// the GenTL session, which goes on from one group to the next), and where it is.
struct Lane {
    std::vector<const Row*> rows;
    size_t next = 0;
    tqmix::Draw draw{0};
    bool done = false;
    void step(tqmix::Mix& m) {
        draw.row = rows[next]->name;
        rows[next]->call(m, draw);
        next = (next + 1) % rows.size();
    }
};

// Counts a group's threads through a stage, for the test's thread to wait on.
class Gate {
  public:
    void arrive() {
        std::lock_guard hold(lock_);
        ++count_;
        changed_.notify_all();
    }
    template <typename Duration> bool wait_for(int count, Duration limit) {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, limit, [&] { return count_ >= count; });
    }
    void open() {
        std::lock_guard hold(lock_);
        open_ = true;
        changed_.notify_all();
    }
    void wait_open() {
        std::unique_lock hold(lock_);
        changed_.wait(hold, [&] { return open_; });
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    int count_ = 0;
    bool open_ = false;
};

class CloseBesideRows : public tqtest::TqSimTest, public ::testing::WithParamInterface<CloseRowsCase> {
  protected:
    void SetUp() override {
        TqSimTest::SetUp();
        m_.camera = GetParam().camera;
        if (m_.camera == Camera::Kf9p) {
            std::shared_ptr<tqsim::Usb20Camera> kf;
            ASSERT_GE(tqsim::Usb20Camera::add(tqsim::Usb20CameraConfig::ready(3), &kf), 0);
            kf->set_source(std::make_shared<tqsim::KfImageSource>());
        } else {
            ASSERT_GE(tqsim::Usb30Camera::add(tqsim::Usb30CameraConfig::kd2c_sensor()), 0);
        }
        uint32_t count = 0;
        ASSERT_EQ(tqGetNumberDevices(&count), 0);
        ASSERT_EQ(count, 1u);
        // The handle that stays open: the camera's set-up is done once, and each group's handle is one more.
        ASSERT_EQ(tqOpenDevice(0, &h_), 0);
        ASSERT_EQ(kvGetSerialNumber(h_, &m_.serial), 0);
        ASSERT_EQ(tqGetParamString(h_, "device_sn", m_.serial_text, sizeof m_.serial_text), 0);
        ASSERT_EQ(tqGetDeviceInfoString(0, "device_inst_path", m_.inst_path, sizeof m_.inst_path), 0);
        ASSERT_EQ(kvGetModelFamily(h_, &m_.family), 0);
        int colour = 0;
        ASSERT_EQ(tqGetParamInt(h_, "iscolor", &colour), 0);
        m_.colour = colour != 0;
        if (m_.camera == Camera::Kf9p) {
            // Starts of a small stream: a binned mode, few packets a transfer.
            SETMODE r{};
            r.wSize = sizeof r;
            ASSERT_EQ(kvGetModeEx(h_, &r), 0);
            r.dwPPTB = 8;
            ASSERT_EQ(kvSetModeEx(h_, &r), 0);
            ASSERT_EQ(tqSetParamInt(h_, "downsampling", 2), 0);
        } else {
            ASSERT_EQ(tqSetParamInt(h_, "acq_transport_buffer_size", 131072), 0);
            // The flash rows find a formatted volume.
            ASSERT_EQ(kvfsInit(h_), 0);
            ASSERT_EQ(kvfsFormat("kvf1"), 0);
            ASSERT_EQ(kvfsUnmount("kvf1"), 0);
            ASSERT_EQ(kvfsClose(), 0);
        }
        // Each parameter row writes its row's two values (what the camera makes of them does not matter here).
        for (const tqmix::ParamRow& row : tqmix::param_rows()) {
            tqmix::ParamPlan& p = m_.plans.emplace_back();
            p.row = &row;
            p.values[0] = row.a;
            p.values[1] = row.b;
        }
    }

    int call(const Row& row, uint64_t seed) {
        tqmix::Draw d(seed);
        d.mix = &m_;
        d.row = row.name;
        return row.call(m_, d);
    }

    tqmix::Mix m_;
};

// The groups: the table's rows in its order, a few to a group, the groups taking turns on the two cameras; the flash
// rows go to the KD2C's groups (the KF9P has no flash to bind).
constexpr size_t kGroups = 16;

TEST_P(CloseBesideRows, EveryCallEndsAndAnswersAsWithoutAHandleAfterwards) {
    std::vector<const Row*> serial, others;
    Lane gentl;
    gentl.draw = tqmix::Draw(7);
    gentl.draw.mix = &m_;
    for (const Row* r : tqmix::all_rows()) {
        if (!r->call || r->drive == Drive::No) continue;
        if (r->drive == Drive::Gentl)
            gentl.rows.push_back(r);
        else
            (r->drive == Drive::Serial ? serial : others).push_back(r);
    }
    ASSERT_FALSE(others.empty());
    const size_t mine = GetParam().camera == Camera::Kf9p ? 0 : 1; // this camera's groups: g % 2 == mine
    const size_t per_group = (others.size() + kGroups - 1) / kGroups;
    const size_t serial_per_group = (serial.size() + kGroups / 2 - 1) / (kGroups / 2);
    uint64_t seed = 1000;
    for (size_t g = mine; g < kGroups; g += 2) {
        std::deque<Lane> lanes;
        for (size_t i = g * per_group; i < std::min(others.size(), (g + 1) * per_group); ++i)
            lanes.emplace_back().rows = {others[i]};
        if (mine == 1) {
            Lane flash;
            for (size_t i = g / 2 * serial_per_group; i < std::min(serial.size(), (g / 2 + 1) * serial_per_group); ++i)
                flash.rows.push_back(serial[i]);
            if (!flash.rows.empty()) lanes.push_back(std::move(flash));
        }
        std::string names;
        for (Lane& lane : lanes) {
            lane.draw = tqmix::Draw(++seed);
            lane.draw.mix = &m_;
            for (const Row* r : lane.rows)
                names += std::string(names.empty() ? "" : ", ") + r->name;
        }
        const bool with_gentl = !gentl.rows.empty();
        if (with_gentl) lanes.push_back(std::move(gentl));
        const Closer& closer = kClosers[g / 2 % std::size(kClosers)];
        SCOPED_TRACE("group " + std::to_string(g) + ", closed by " + closer.name + ": " + names);

        void* closing = KV_NO_DEVICE;
        ASSERT_EQ(tqOpenDevice(0, &closing), 0);
        m_.h = m_.hk = closing;
        Gate first, done;
        std::atomic<bool> closed{false};
        std::vector<std::thread> threads;
        for (Lane& lane : lanes)
            threads.emplace_back([&] {
                lane.step(m_);
                first.arrive();
                first.wait_open();
                // Calls until the close has begun, and two more beside it (refused, or on another handle): what the
                // close must end is under way when it begins.
                for (int beside = 0; !closed && beside < 2; beside += handle_closing(closing))
                    lane.step(m_);
                lane.done = true;
                done.arrive();
            });
        const int total = static_cast<int>(lanes.size());
        // Every thread made a call: they call on, and the handle closes beside them.
        const bool all_first = first.wait_for(total, kEndLimit);
        first.open();
        EXPECT_TRUE(all_first) << "a row's first call did not end";
        EXPECT_EQ(closer.close(closing), 0);
        closed = true;
        if (!done.wait_for(total, kEndLimit)) {
            // A call that never ends cannot be joined: name the rows whose calls are still under way, and stop.
            for (const Lane& lane : lanes)
                if (!lane.done)
                    fprintf(stderr, "the close did not end a call of %s\n", lane.rows[(lane.next) % lane.rows.size()]->name);
            fprintf(stderr, "calls went on %lld s after the close of their handle\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kEndLimit).count()));
            abort();
        }
        for (std::thread& t : threads)
            t.join();
        if (with_gentl) {
            gentl = std::move(lanes.back());
            lanes.pop_back();
        }
        // Each row once more on the closed handle, between two calls of the same draw given no handle: its answer is
        // one of theirs. A row whose answer depends on what the process holds (an offline snapshot, which a
        // retrieval uses up, the flash binding) meets the same state as one of them; a row that takes the handle
        // answers as the calls without one do.
        for (const Lane& lane : lanes)
            for (const Row* r : lane.rows) {
                m_.h = m_.hk = KV_NO_DEVICE;
                const int before = call(*r, ++seed);
                m_.h = m_.hk = closing;
                const int after_close = call(*r, seed);
                m_.h = m_.hk = KV_NO_DEVICE;
                const int after = call(*r, seed);
                EXPECT_TRUE(after_close == before || after_close == after)
                    << r->name << " answered " << after_close << " after the close of its handle, the same draw "
                    << before << " and " << after << " given no handle";
            }
    }
    // The GenTL session runs to its end.
    m_.h = m_.hk = h_;
    while (gentl.next != 0)
        gentl.step(m_);
}

INSTANTIATE_TEST_SUITE_P(Cameras, CloseBesideRows,
                         ::testing::Values(CloseRowsCase{Camera::Kf9p, "Kf9p"}, CloseRowsCase{Camera::Kd2c, "Kd2c"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
