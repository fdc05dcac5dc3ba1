// Acquisition and bus-speed threads, streaming over the transport, the field ring and the merges.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/acquisition.h"
#include "core/context.h"
#include "core/device.h"
#include "core/enum_lock.h"
#include "core/field_ring.h"
#include "core/recording_family.h"
#include "support/case_watchdog.h"
#include "support/mutex_watch.h"
#include "support/virtual_clock.h"
#include "tqcam/kv.h"
#include "transport/qlets.h"
#include "transport/virtual.h"

namespace {

using tqtest::kVirtualClock;
using tqtest::virtual_now;

_CAMERA* camera_of(void* h) {
    return static_cast<_DEVICE*>(h)->camera;
}

// What the test worker does once started.
enum class Worker { Runs, StartStatus15, Exits9, Exits0, NeverEnds, SlowEnd };
std::atomic<Worker> g_worker{Worker::Runs};
std::atomic<bool> g_release_stuck{false};
// SlowEnd: once stopped, the worker reports it is ending and goes on until released, as a stream's end takes time.
std::atomic<bool> g_worker_ending{false};
std::atomic<int> g_workers_ended{0};

// A worker with a field ring of four records holding a counter, like a family worker.
uint32_t test_worker(void* device) {
    auto* h = static_cast<_DEVICE*>(device);
    _CAMERA* c = h->camera;
    CameraLocal* local = camera_local(h);
    std::atomic_ref<int32_t> running(c->bAcquisitionRunning);
    switch (g_worker.load()) {
    case Worker::StartStatus15:
        std::atomic_ref<int32_t>(c->iWorkerStartStatus) = 15;
        return 0;
    case Worker::Exits9:
        return 9;
    case Worker::Exits0:
        return 0;
    default:
        break;
    }
    std::atomic_ref<int32_t>(h->worker_running) = 1; // before it reports running, as a family worker does
    running = 1;
    while (running.load())
        std::this_thread::yield();
    // Polled, not spun: the stop it never answers waits out its 31 waits meanwhile.
    while (g_worker == Worker::NeverEnds && !g_release_stuck)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (g_worker == Worker::SlowEnd) {
        g_worker_ending = true;
        g_worker_ending.notify_all();
        while (!g_release_stuck)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A handle freed under the worker would fault here: the test sees the early close instead.
        if (!device_is_valid(h)) return 0;
    }
    std::atomic_ref<int32_t>(h->worker_running) = 0;
    (void)local;
    c->iWorkerResult = 0;
    ++g_workers_ended;
    return 0;
}

class Acquisition : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(kvInitialize("B274", 0x800080, &h_), 0);
        recording::reset();
        recording::install(h_);
        family_table(dev())->WorkerThread = test_worker;
        g_worker = Worker::Runs;
        g_release_stuck = false;
    }
    void TearDown() override {
        platform_set_clock(nullptr);
        g_release_stuck = true;
        EXPECT_EQ(kvUninitialize(h_), 0);
    }
    _DEVICE* dev() const { return static_cast<_DEVICE*>(h_); }
    CameraLocal* local() const { return camera_local(dev()); }
    void* h_ = nullptr;
};

TEST_F(Acquisition, StartAndStopAnswerTheWorkersStatus) {
    EXPECT_EQ(kvStopAcquisition(h_), 0) << "idle, fresh context";
    EXPECT_EQ(kvStartAcquisition(h_), 0);
    EXPECT_EQ(kvIsAcquisition(h_), 1);
    EXPECT_EQ(kvStartAcquisition(h_), 41);
    EXPECT_EQ(kvStopAcquisition(h_), 0);
    EXPECT_EQ(kvIsAcquisition(h_), 0);
    EXPECT_EQ(local()->worker_thread, nullptr) << "joined";

    struct Case {
        Worker worker;
        int start;
    };
    const Case cases[] = {{Worker::StartStatus15, 15}, {Worker::Exits9, 9}, {Worker::Exits0, 45}};
    for (const auto& c : cases) {
        g_worker = c.worker;
        EXPECT_EQ(kvStartAcquisition(h_), c.start);
        EXPECT_EQ(kvIsAcquisition(h_), 0);
    }
    g_worker = Worker::Runs;
    EXPECT_EQ(kvStartAcquisition(h_), 0) << "the ended worker is joined first";
    EXPECT_EQ(kvStopAcquisition(h_), 0);
    recording::clear_entry(h_, recording::slot_of("WorkerThread"));
    EXPECT_EQ(kvStartAcquisition(h_), 12) << "no worker entry: never a null call";
}

// The virtual clock without the yield of each sleep, for a stop's polls of a worker that cannot end before the test
// lets it: given way to every other runnable thread of the machine, 310,000 polls of 1 ms took a minute and a half
// of wall time beside two busy loops on the test's two cores (2.5 s without them).
void sleep_without_yield(uint32_t ms) {
    tqtest::g_virtual_us += uint64_t{ms} * 1000;
}
const PlatformClock kVirtualClockNoYield{virtual_now, sleep_without_yield};

TEST_F(Acquisition, AWorkerThatNeverEndsIsLetGoAfter31Waits) {
    g_worker = Worker::NeverEnds;
    ASSERT_EQ(kvStartAcquisition(h_), 0);
    platform_set_clock(&kVirtualClockNoYield);
    const uint64_t t0 = virtual_now();
    EXPECT_EQ(kvStopAcquisition(h_), 10);
    EXPECT_GE(virtual_now() - t0, 31u * 10000u * 1000u);
    EXPECT_EQ(local()->worker_thread, nullptr);
    EXPECT_EQ(camera_of(h_)->iWorkerResult, 10);
    const int ended = g_workers_ended;
    g_release_stuck = true; // the detached thread ends by itself
    while (g_workers_ended == ended)
        std::this_thread::yield();
}

TEST_F(Acquisition, BusSpeedByFamily) {
    uint32_t speed = 0;
    int32_t errors = -1;
    _CAMERA* c = camera_of(h_);
    c->iBusSpeed = 480;
    for (int32_t family : {1, 3}) {
        c->iModelFamily = family;
        EXPECT_EQ(kvTuneBusSpeed(h_, &speed, &errors, 10), 0);
        EXPECT_EQ(speed, 480u);
        EXPECT_EQ(errors, 0);
    }
    c->iModelFamily = 2;
    family_table(dev())->BusSpeedThread = [](void* device) -> uint32_t {
        _CAMERA* cam = static_cast<_DEVICE*>(device)->camera;
        std::atomic_ref<int32_t> running(cam->bBusSpeedRunning);
        running = 1;
        while (running.load())
            std::this_thread::yield();
        cam->iMeasuredBusSpeed = 104;
        cam->iBusErrors = 2;
        return 0;
    };
    platform_set_clock(&kVirtualClock);
    EXPECT_EQ(kvTuneBusSpeed(h_, &speed, &errors, 1000), 0);
    EXPECT_EQ(speed, 104u);
    EXPECT_EQ(errors, 2);
    int32_t available = 0, errs = 0;
    EXPECT_EQ(kvGetAvailableBusSpeed(h_, &available, &errs), 0);
    EXPECT_EQ(available, 104);
    EXPECT_EQ(kvTuneBusSpeed(h_, nullptr, &errors, 10), 11);
    recording::clear_entry(h_, recording::slot_of("BusSpeedThread"));
    EXPECT_EQ(kvTuneBusSpeed(h_, &speed, &errors, 10), 12);
    platform_set_clock(nullptr);
    ASSERT_EQ(kvStartAcquisition(h_), 0);
    EXPECT_EQ(kvStartBusSpeed(h_), 41);
    EXPECT_EQ(kvStopAcquisition(h_), 0);
}

// A measurement thread as the families' threads end: the first of a test measures nothing (the camera sent no data)
// and says so once stopped, after it told g_stopping and was let go by g_may_end; the later ones run until stopped.
std::atomic<int> g_measurements{0};
std::atomic<bool> g_stopping{false}, g_may_end{false};
uint32_t measuring_nothing_first(void* device) {
    _CAMERA* cam = static_cast<_DEVICE*>(device)->camera;
    const int n = g_measurements++;
    std::atomic_ref<int32_t>(cam->iMeasuredBusSpeed).store(0); // no figure of an earlier measurement stands
    std::atomic_ref<int32_t> running(cam->bBusSpeedRunning);
    running = 1;
    while (running.load())
        std::this_thread::yield();
    if (n == 0) {
        g_stopping = true;
        g_stopping.notify_all();
        g_may_end.wait(false);
        std::atomic_ref<int32_t>(cam->iBusSpeedStartStatus).store(38);
    }
    return 0;
}

// A measurement that another thread starts as kvTuneBusSpeed ends its own is not read as the tune's: the tune whose
// measurement measured nothing answers 38, not 0 with a speed of 0 read from the other's just begun. The test's
// thread takes the state lock as the tune stops its measurement, and holds it while the tune, the measurement ended,
// waits for it to read what was left; the other thread starts a measurement then, unless the tune still holds the turn
// of starts and stops (then the start waits for the tune).
TEST_F(Acquisition, AMeasurementStartedAsATuneEndsIsNotReadAsTheTunes) {
    camera_of(h_)->iModelFamily = 2;
    g_measurements = 0;
    g_stopping = g_may_end = false;
    family_table(dev())->BusSpeedThread = measuring_nothing_first;
    std::atomic<pid_t> tuner{0};
    uint32_t speed = 99;
    int32_t errors = -1;
    std::atomic<int> tuned{-1}, started{-1};
    std::thread tune([&] {
        tuner = tqtest::thread_id();
        tuned = kvTuneBusSpeed(h_, &speed, &errors, 10);
    });
    g_stopping.wait(false);
    std::thread other;
    {
        StateLock state(h_);
        g_may_end = true;
        g_may_end.notify_all();
        const bool reading = tqtest::until([&] { return tqtest::waits_in_turn(local()->context_mutex, tuner); });
        EXPECT_TRUE(reading) << "the tune did not come to read what its measurement left";
        if (reading) {
            other = std::thread([&] { started = kvStartBusSpeed(h_); });
            EXPECT_TRUE(tqtest::until(
                [&] { return started != -1 || tqtest::mutex_holder(local()->acquisition_mutex) == tuner; }));
        }
    }
    tune.join();
    if (other.joinable()) other.join();
    EXPECT_EQ(tuned, 38) << "speed " << speed << ": the tune read the measurement started after its own";
    EXPECT_EQ(started, 0);
    EXPECT_EQ(g_measurements, 2);
    EXPECT_EQ(kvStopBusSpeed(h_), 0);
}

// A transport whose streaming entries record their order and fail on request.
std::vector<std::string> g_steps;
std::string g_fail;
int step(const char* name) {
    g_steps.push_back(name);
    return g_fail == name ? 13 : 0;
}
uint32_t g_wait_result;
int g_present = 0;
uint32_t g_chunk = 0;
int g_chunk_status = 0;

void install_streaming_transport(_DEVICE* h) {
    DeviceFtbl& t = h->ftbl;
    t.CalculateResources = [](_DEVICE*, _CAMERA*, uint32_t) { return step("CalculateResources"); };
    t.InitResources = [](_DEVICE*, _CAMERA*, int, uint32_t, uint32_t) { return step("InitResources"); };
    t.StartImageAcquisition = [](_DEVICE*, _CAMERA*, uint32_t) { return step("StartImageAcquisition"); };
    t.StartVideoStream = [](_DEVICE*, int, _CAMERA*) { return step("StartVideoStream"); };
    t.StopVideoStream = [](_DEVICE*) { return step("StopVideoStream"); };
    t.StopImageAcquisition = [](_DEVICE*, _CAMERA*) { return step("StopImageAcquisition"); };
    t.FreeResources = [](_DEVICE*, _CAMERA*) { return step("FreeResources"); };
    t.IsDeviceExist = [](_DEVICE*) { return g_present; };
    t.WaitForImage = [](_DEVICE*, _CAMERA*, uint32_t) { return g_wait_result; };
    t.AcquireFirstImage = [](_DEVICE*, _CAMERA*) { return step("AcquireFirstImage"); };
    t.ReadQlet = [](_DEVICE*, uint32_t, uint32_t* v) {
        *v = g_chunk;
        return g_chunk_status;
    };
}

TEST_F(Acquisition, StreamingStepsAndTheirUndo) {
    _CAMERA* c = camera_of(h_);
    EXPECT_EQ(kvStartDataStreaming(h_, c, 128, 9, 0, 10), 12) << "the virtual transport has no data stream";
    uint32_t size = 0;
    EXPECT_EQ(kvWaitForImage(h_, c, 200), 12) << "nor a transfer wait";
    install_streaming_transport(dev());
    struct Case {
        const char* fail;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"", {"CalculateResources", "InitResources", "StartImageAcquisition", "StartVideoStream"}},
        {"InitResources", {"CalculateResources", "InitResources"}},
        {"StartImageAcquisition", {"CalculateResources", "InitResources", "StartImageAcquisition", "FreeResources"}},
        {"StartVideoStream",
         {"CalculateResources", "InitResources", "StartImageAcquisition", "StartVideoStream", "StopImageAcquisition",
          "FreeResources"}},
    };
    for (const auto& cs : cases) {
        g_steps.clear();
        g_fail = cs.fail;
        EXPECT_EQ(kvStartImageStreaming(h_, c, 128, 9, 0, 10), *cs.fail ? 13 : 0) << cs.fail;
        EXPECT_EQ(g_steps, cs.steps) << cs.fail;
    }
    g_fail.clear();
    g_steps.clear();
    EXPECT_EQ(kvStartImageStreaming(h_, c, 128, 9, 0, 2), 11);
    EXPECT_EQ(kvStartImageStreaming(h_, c, 128, 9, 0, 33), 11);
    EXPECT_TRUE(g_steps.empty());

    g_present = 1; // gone: the stream cannot be told to stop
    EXPECT_EQ(kvStopImageStreaming(h_, c), 0);
    EXPECT_EQ(g_steps, (std::vector<std::string>{"StopImageAcquisition", "FreeResources"}));

    struct Wait {
        uint32_t wait;
        int present;
        int answer;
    };
    for (const Wait& w : {Wait{0, 0, 0}, Wait{258, 0, 10}, Wait{0xFFFFFFFF, 0, 9}, Wait{0xFFFFFFFF, 1, 1}}) {
        g_wait_result = w.wait;
        g_present = w.present;
        EXPECT_EQ(kvWaitForImage(h_, c, 200), w.answer) << w.wait << "/" << w.present;
    }
    g_present = 0;
    g_fail = "AcquireFirstImage";
    void* buffer = reinterpret_cast<void*>(1);
    EXPECT_EQ(kvAcquireFirstImage(h_, c, &buffer), 13);
    EXPECT_EQ(buffer, nullptr);
    g_fail.clear();
    c->pTransferBuffer = &size;
    EXPECT_EQ(kvAcquireFirstImage(h_, c, &buffer), 0);
    EXPECT_EQ(buffer, &size);

    for (auto [chunk, status, expected] : {std::tuple{5200u, 0, 5200u}, {0u, 0, 2048u}, {77u, 2, 2048u}}) {
        g_chunk = chunk;
        g_chunk_status = status;
        EXPECT_EQ(kvGetStreamingChunkSize(h_, &size), status);
        EXPECT_EQ(size, expected);
    }
}

// Publishes n fields into the ring as a worker would.
void publish(void* h, int n) {
    CameraLocal* local = camera_local(static_cast<_DEVICE*>(h));
    _CAMERA* c = camera_of(h);
    MutexGuard hold(local->field_ring_mutex, 1000);
    for (int i = 0; i < n; ++i) {
        FLD* f = local->ring[c->dwRingWrite];
        memset(f, 0, sizeof *f);
        static uint32_t counter;
        ++counter;
        f->frameNumber = static_cast<int32_t>(counter);
        c->dwRingWrite = (c->dwRingWrite + 1) % c->dwRingSize;
    }
    SetEvent(local->field_ready);
}

uint32_t counter_of(const FLD* f) {
    return static_cast<uint32_t>(f->frameNumber);
}

class Ring : public Acquisition {
  protected:
    void SetUp() override {
        Acquisition::SetUp();
        _CAMERA* c = camera_of(h_);
        c->dwRingSize = 4;
        c->dwRingRead = c->dwRingWrite = 0;
        local()->ring = ring_ptrs_;
        local()->ring_slots = 4;
        for (int i = 0; i < 4; ++i)
            ring_ptrs_[i] = &fields_[i];
        ResetEvent(local()->field_ready); // the camera's own, made with its record
        ASSERT_EQ(kvStartAcquisition(h_), 0);
    }
    void TearDown() override {
        kvStopAcquisition(h_);
        local()->ring = nullptr;
        local()->ring_slots = 0;
        Acquisition::TearDown();
    }
    FLD fields_[4];
    FLD* ring_ptrs_[4];
};

TEST_F(Ring, FieldsComeOutInOrderAndTheEventFollowsTheRing) {
    FLD* f = reinterpret_cast<FLD*>(1);
    EXPECT_EQ(kvIsFieldReady(h_), 9);
    EXPECT_EQ(kvAcquireField(h_, &f), 9);
    EXPECT_EQ(f, nullptr);
    publish(h_, 3);
    EXPECT_EQ(kvIsFieldReady(h_), 0);
    ASSERT_EQ(kvWaitForField(h_, 100), 0);
    std::vector<uint32_t> got;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(kvAcquireField(h_, &f), 0);
        got.push_back(counter_of(f));
    }
    EXPECT_EQ(got[1], got[0] + 1);
    EXPECT_EQ(got[2], got[0] + 2);
    EXPECT_EQ(kvWaitForField(h_, 20), 10) << "the last take reset the event";

    FIELDINFO info{4, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    publish(h_, 2);
    EXPECT_EQ(kvWaitForFieldEx(h_, 100, &info), 0);
    EXPECT_EQ(kvIsFieldReady(h_), 0) << "WaitForFieldEx does not take the field";
    EXPECT_EQ(kvResetFieldBuffersQueue(h_), 0);
    EXPECT_EQ(kvIsFieldReady(h_), 9);
    SetEvent(local()->field_ready); // as if set before the reset
    EXPECT_EQ(kvWaitForFieldEx(h_, 100, &info), 9);
    info.wSize = 6;
    EXPECT_EQ(kvWaitForFieldEx(h_, 100, &info), 11);

    HANDLE ring_mutex = local()->field_ring_mutex;
    HANDLE release = CreateEvent(nullptr, 1, 0, nullptr);
    std::atomic<bool> held{false};
    std::thread holder([&] {
        MutexGuard hold(ring_mutex, 1000);
        held = true;
        WaitForSingleObject(release, 10000);
    });
    while (!held)
        std::this_thread::yield();
    EXPECT_EQ(kvAcquireField(h_, &f), 10) << "the ring mutex is waited for 200 ms";
    EXPECT_EQ(kvIsFieldReady(h_), 10);
    SetEvent(release);
    holder.join();
    CloseHandle(release);
}

TEST_F(Ring, RingSettingsEventsAndIdleAnswers) {
    struct Case {
        uint32_t count;
        int expected;
    };
    for (auto c : {Case{2, 11}, Case{129, 11}, Case{3, 41}})
        EXPECT_EQ(kvSetNumberFieldBuffers(h_, c.count), c.expected);
    EXPECT_EQ(kvWaitForEvent(h_, 2, 10), 11);
    EXPECT_EQ(kvWaitForEvent(h_, -1, 10), 11);
    EXPECT_EQ(kvWaitForEvent(h_, 0, 10), 43) << "no snapshot events";
    EXPECT_EQ(kvSetAcquisitionBufferSize(h_, 4096), 0) << "the recording family has the entry";
    recording::clear_entry(h_, recording::slot_of("SetAcquisitionBufferSize"));
    EXPECT_EQ(kvSetAcquisitionBufferSize(h_, 4096), 12);
    EXPECT_EQ(kvStopAcquisition(h_), 0);
    local()->ring = nullptr; // as the worker's end releases it: the size is the next start's again
    for (auto c : {Case{3, 0}, Case{128, 0}})
        EXPECT_EQ(kvSetNumberFieldBuffers(h_, c.count), c.expected);
    FLD* f = nullptr;
    EXPECT_EQ(kvWaitForField(h_, 10), 45);
    EXPECT_EQ(kvIsFieldReady(h_), 45);
    EXPECT_EQ(kvWaitForNewMode(h_, 10), 9);
    FIELDINFO info{4, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(kvGetFieldInfo(h_, &info), 45);
    EXPECT_EQ(kvAcquireField(h_, &f), 9);
    camera_of(h_)->dwRingSize = 4;
    ASSERT_EQ(kvStartAcquisition(h_), 0);
}

// A close of the handle while another thread waits on it for a field that does not come: the wait ends as at a
// stop (45), the close waits for it to leave, and a wait after the close answers as on a closed handle.
TEST_F(Acquisition, CloseEndsAFieldWaitOnItsHandle) {
    constexpr uint32_t kLongWaitMs = 60000;
    ASSERT_EQ(kvStartAcquisition(h_), 0);
    const int ended = g_workers_ended;
    std::atomic<int> waited{-1};
    std::thread waiter([&] { waited = kvWaitForField(h_, kLongWaitMs); });
    while (device_calls_inside(h_) < 1)
        std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kvUninitialize(h_), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kLongWaitMs));
    waiter.join();
    EXPECT_EQ(waited, 45);
    EXPECT_EQ(g_workers_ended, ended + 1) << "the close stopped the acquisition";
    EXPECT_EQ(kvWaitForField(h_, 0), 1);
    ASSERT_EQ(kvInitialize("B274", 0x800080, &h_), 0); // the fixture's camera again
}

// A stop on another handle of the camera ends the worker that runs on the closing one: it clears the running flag and
// joins the worker, which takes a while to end. The close waits for that end before the handle goes, though the flag
// says the acquisition stopped (the handle was freed under the ending worker, which faulted in its stream's stop).
TEST_F(Acquisition, ACloseWaitsForItsWorkerThatAnotherHandlesStopEnds) {
    void* other = nullptr;
    ASSERT_EQ(kvInitialize("B274", 0x800080, &other), 0);
    // Served in turn, the camera's acquisition lock shows which threads wait for it: the close, once it waits for the
    // stop that holds the lock while it joins the worker.
    const HANDLE acquisition = local()->acquisition_mutex;
    ASSERT_EQ(camera_local(static_cast<_DEVICE*>(other))->acquisition_mutex, acquisition);
    MutexServeInTurn(acquisition);
    g_worker = Worker::SlowEnd;
    g_worker_ending = false;
    ASSERT_EQ(kvStartAcquisition(h_), 0);
    std::atomic<int> stopped{-1};
    std::thread stop([&] { stopped = kvStopAcquisition(other); });
    g_worker_ending.wait(false);
    std::atomic<pid_t> closer{0};
    std::atomic<bool> closed{false};
    std::thread close([&] {
        closer = tqtest::thread_id();
        EXPECT_EQ(kvUninitialize(h_), 0);
        closed = true;
    });
    // The worker still runs on the handle: the close must wait for the stop that ends it, not end meanwhile.
    EXPECT_TRUE(tqtest::until([&] { return closed || (closer && tqtest::waits_in_turn(acquisition, closer)); }));
    EXPECT_FALSE(closed) << "the close freed the handle while its worker was ending";
    g_release_stuck = true;
    stop.join();
    close.join();
    EXPECT_EQ(stopped, 0);
    EXPECT_EQ(kvUninitialize(other), 0);
    ASSERT_EQ(kvInitialize("B274", 0x800080, &h_), 0); // the fixture's camera again
    recording::install(h_);
    family_table(dev())->WorkerThread = test_worker;
}

// A worker on the field ring's worker body, as a family's is, whose source's start (under the state lock, before the
// ring is made) waits until it may go on. Both flags are relaxed atomics, which order nothing for ThreadSanitizer:
// what the worker does once let go is ordered with the other threads' calls only by the library's own locks.
std::atomic<bool> g_source_starting{false};
std::atomic<bool> g_source_may_start{false};

uint32_t ring_worker(void* device) {
    FieldSource source{};
    source.start = [](_DEVICE*, _CAMERA*) {
        g_source_starting.store(true, std::memory_order_relaxed);
        tqtest::until([] { return g_source_may_start.load(std::memory_order_relaxed); });
        return 0;
    };
    source.run = [](_DEVICE*, _CAMERA* c, CameraLocal&) {
        std::atomic_ref<int32_t> running(c->bAcquisitionRunning);
        while (running.load())
            std::this_thread::yield();
    };
    return run_field_worker(static_cast<_DEVICE*>(device), source);
}

// The field-ready event is the camera's, shared by its handles: a close of one handle sets it without a lock, so that
// waits on the others wake. A close of a second handle while the worker the first one started makes its ring must
// find the event the ring's opening uses, not one being made. The worker is held as its source starts, before its
// ring is made; the close runs to its end (or until it waits for the state lock, which the worker holds), and the
// worker goes on then. An event the ring's opening made would race the close's read (ThreadSanitizer reports it).
TEST_F(Acquisition, ACloseOnAnotherHandleBesideAStartingWorkerFindsTheCamerasEvents) {
    void* other = nullptr;
    ASSERT_EQ(kvInitialize("B274", 0x800080, &other), 0);
    EXPECT_NE(local()->field_ready, nullptr) << "the camera's events come with its record, before any start";
    EXPECT_NE(local()->new_mode, nullptr);
    const HANDLE state_mutex = local()->context_mutex;
    family_table(dev())->WorkerThread = ring_worker;
    g_source_starting = false;
    g_source_may_start = false;
    std::atomic<int> started{-1}, closed{-1};
    std::atomic<pid_t> closer{0};
    std::thread start([&] { started = kvStartAcquisition(h_); });
    EXPECT_TRUE(tqtest::until([] { return g_source_starting.load(std::memory_order_relaxed); }));
    std::thread close([&] {
        closer = tqtest::thread_id();
        closed = kvUninitialize(other);
    });
    EXPECT_TRUE(tqtest::until([&] { return closed != -1 || tqtest::waits_in_turn(state_mutex, closer); }));
    g_source_may_start.store(true, std::memory_order_relaxed);
    start.join();
    close.join();
    EXPECT_EQ(started, 0);
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(kvIsAcquisition(h_), 1);
    EXPECT_EQ(kvWaitForField(h_, 0), 10) << "the ring's opening reset the event the close set";
    EXPECT_EQ(kvStopAcquisition(h_), 0);
    EXPECT_EQ(kvWaitForField(other, 0), 1);
}

// The camera's presence as the status thread's own handle sees it: gone once the test says so.
std::atomic<bool> g_camera_gone{false};
int presence_for_test(_DEVICE*) {
    return g_camera_gone.load(std::memory_order_relaxed) ? 1 : 0;
}
void answer_presence_from_test(_DEVICE* h) {
    h->ftbl.IsDeviceExist = presence_for_test;
}

// A worker held as it begins, before anything of its own, until it may go on; relaxed flags, as above.
std::atomic<bool> g_worker_begun{false};
std::atomic<bool> g_worker_may_go{false};
uint32_t held_worker(void* device) {
    g_worker_begun.store(true, std::memory_order_relaxed);
    tqtest::until([] { return g_worker_may_go.load(std::memory_order_relaxed); });
    return test_worker(device);
}

// The status thread's wake event is the camera's: a start on the application's handle sets it (pending mode requests
// are applied at once) under the acquisition mutex only. When the camera goes away the thread ends by itself and its
// own close stops it; a start beside that close must find the event the record keeps, never one the close clears and
// closes. The test holds the enumeration lock, so that the thread's close waits there after its last round until the
// start has set the event and its worker has begun; the worker is held there, so that nothing the start does after
// its read is ordered before the close. An event the close cleared would race that read (ThreadSanitizer reports it).
TEST_F(Acquisition, AStartBesideTheStatusThreadsOwnCloseSetsTheCamerasWakeEvent) {
    const HANDLE wake = local()->status_wake;
    EXPECT_NE(wake, nullptr) << "the wake event comes with the record, before any status thread";
    _CAMERA* c = camera_of(h_);
    g_camera_gone = false;
    set_virtual_table_hook(answer_presence_from_test); // for the status thread's own handle
    const int status_started = StartCameraStatus(h_, nullptr, 1);
    set_virtual_table_hook(nullptr);
    ASSERT_EQ(status_started, 0);
    ASSERT_EQ(std::atomic_ref<int32_t>(c->iOpenHandles).load(), 2) << "the status thread's own handle";
    family_table(dev())->WorkerThread = held_worker;
    g_worker_begun = false;
    g_worker_may_go = false;
    std::atomic<int> started{-1};
    std::thread start;
    {
        const EnumLock enumeration; // the status thread's own close waits for it, before it stops the thread
        g_camera_gone.store(true, std::memory_order_relaxed);
        SetEvent(local()->status_wake); // a round now
        EXPECT_TRUE(tqtest::until([&] { return std::atomic_ref<int32_t>(c->bStatusRunning).load() == 0; }));
        start = std::thread([&] { started = kvStartAcquisition(h_); });
        EXPECT_TRUE(tqtest::until([] { return g_worker_begun.load(std::memory_order_relaxed); }));
    }
    EXPECT_TRUE(tqtest::until([&] { return std::atomic_ref<int32_t>(c->iOpenHandles).load() == 1; }))
        << "the status thread closed its own handle";
    g_worker_may_go.store(true, std::memory_order_relaxed);
    start.join();
    EXPECT_EQ(started, 0);
    EXPECT_EQ(kvStopAcquisition(h_), 0);
    EXPECT_EQ(local()->status_wake, wake) << "kept for the next status thread";
    ASSERT_EQ(StartCameraStatus(h_, nullptr, 1), 0) << "a new thread on the same event";
    EXPECT_EQ(std::atomic_ref<int32_t>(c->bStatusRunning).load(), 1);
    EXPECT_EQ(StartCameraStatus(h_, nullptr, 0), 0);
    EXPECT_EQ(std::atomic_ref<int32_t>(c->bStatusRunning).load(), 0);
    EXPECT_EQ(local()->status_wake, wake);
    family_table(dev())->WorkerThread = test_worker;
    g_camera_gone = false;
}

// A family SetMode held as it begins, under the state lock its call holds, until it may go on; relaxed flags, as above.
std::atomic<bool> g_set_mode_held{false};
std::atomic<bool> g_set_mode_may_go{false};
int held_set_mode(_DEVICE*, _CAMERA*, uint32_t, uint32_t, KVMODE*, uint32_t, uint32_t, uint32_t, uint32_t) {
    g_set_mode_held.store(true, std::memory_order_relaxed);
    tqtest::until([] { return g_set_mode_may_go.load(std::memory_order_relaxed); });
    return 0;
}

// kvSetMode answers 39 when no status thread runs to apply its request: it reads the thread's running flag under the
// state lock, which the thread itself and a start or stop of it (StartCameraStatus, on any thread) write without that
// lock. A mode set is held in its family entry, holding the state lock, while another thread starts the status thread
// (the thread sets the flag as it begins) or stops it (the stop clears the flag, then waits for the thread, whose last
// round waits for the lock the mode set holds). The mode set then reads the flag with nothing between the write and its
// read that orders the two: a plain read races the write (ThreadSanitizer reports it), and answers by what it finds.
TEST_F(Acquisition, AModeSetBesideAStartOrStopOfTheStatusThreadAnswersByTheFlagItLeft) {
    std::atomic_ref<int32_t> running(camera_of(h_)->bStatusRunning);
    family_table(dev())->SetMode = held_set_mode;
    struct Case {
        int start; // StartCameraStatus's flag on the other thread
        int answer;
    };
    for (const Case& k : {Case{1, 0}, Case{0, KV_ERR_STATUS_THREAD}}) {
        SCOPED_TRACE(k.start ? "beside a start" : "beside a stop");
        ASSERT_EQ(StartCameraStatus(h_, nullptr, 1 - k.start), 0) << "the thread as it was before";
        ASSERT_EQ(running.load(), 1 - k.start);
        g_set_mode_held = false;
        g_set_mode_may_go = false;
        std::atomic<int> set{-1}, changed{-1};
        std::thread mode([&] { set = kvSetMode(h_, 1000, 0, 0, 0, 0, 0); });
        EXPECT_TRUE(tqtest::until([] { return g_set_mode_held.load(std::memory_order_relaxed); }));
        std::thread status([&] { changed = StartCameraStatus(h_, nullptr, k.start); });
        EXPECT_TRUE(tqtest::until([&] { return running.load() == k.start; }));
        g_set_mode_may_go.store(true, std::memory_order_relaxed);
        mode.join();
        status.join();
        EXPECT_EQ(set, k.answer);
        EXPECT_EQ(changed, 0);
    }
    EXPECT_EQ(running.load(), 0);
}

// The starts and stops of the status thread take turns. A stop clears the running flag and waits for the thread to see
// it in its next round, which takes the state lock: the test holds that lock, so that the thread waits there while a
// start on a third thread begins. The start must wait for its turn (read off the acquisition mutex, which serves its
// waiters in turn) until the stop has ended. A start that went on beside the stop made a thread of its own, which set
// the flag again: the stopped thread ran on, and its stop waited for it without end.
TEST_F(Acquisition, AStartBesideAStopOfTheStatusThreadWaitsUntilTheStopHasEnded) {
    const tqtest::CaseWatchdog watchdog(std::chrono::seconds(60), "a stop of the status thread beside a start");
    std::atomic_ref<int32_t> running(camera_of(h_)->bStatusRunning);
    const HANDLE acquisition = local()->acquisition_mutex;
    MutexServeInTurn(acquisition);
    ASSERT_EQ(StartCameraStatus(h_, nullptr, 1), 0);
    std::atomic<int> stopped{-1}, started{-1};
    std::atomic<pid_t> starter{0};
    std::thread stop, start;
    {
        const StateLock state(h_); // the thread's next round waits here
        stop = std::thread([&] { stopped = StartCameraStatus(h_, nullptr, 0); });
        EXPECT_TRUE(tqtest::until([&] { return running.load() == 0; }));
        start = std::thread([&] {
            starter = tqtest::thread_id();
            started = StartCameraStatus(h_, nullptr, 1);
        });
        EXPECT_TRUE(
            tqtest::until([&] { return started != -1 || (starter && tqtest::waits_in_turn(acquisition, starter)); }));
        EXPECT_EQ(started, -1) << "the start went on beside the stop";
    }
    // A start that went on left a thread that runs on and a stop that waits for it: a stop of the start's thread clears
    // the flag for both, so that the case ends.
    if (started != -1) StartCameraStatus(h_, nullptr, 0);
    stop.join();
    start.join();
    EXPECT_EQ(stopped, 0);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(running.load(), 1) << "the start's thread runs";
    EXPECT_EQ(StartCameraStatus(h_, nullptr, 0), 0);
    EXPECT_EQ(running.load(), 0);
}

// The bring-up's read of the camera's model from the transport, held until it may go on; relaxed flags, as above.
std::atomic<bool> g_model_read_held{false};
std::atomic<bool> g_model_read_may_go{false};
decltype(DeviceFtbl::ReadQlet) g_transport_read_qlet = nullptr;
int held_model_read(_DEVICE* h, uint32_t address, uint32_t* value) {
    if (address == kQletModel && !g_model_read_may_go.load(std::memory_order_relaxed)) {
        g_model_read_held.store(true, std::memory_order_relaxed);
        tqtest::until([] { return g_model_read_may_go.load(std::memory_order_relaxed); });
    }
    return g_transport_read_qlet(h, address, value);
}

// Every open of the camera marks it as come through a simulated transport, under the enumeration lock only; the
// bring-up (kvInitializeHardware, under the state lock) reads the mark to lay the test pattern over its family. An
// open of another handle runs beside a bring-up: the status thread's own at each start, or an application's second.
// The bring-up is held as it reads the camera's model, attached and not yet at the mark, while the test's thread opens
// a second handle to its end; the bring-up goes on then. What the open takes after its write (the handle's check, the
// enumeration lock) the bring-up does not take before its read, and the flags order nothing: a plain write and read
// race (ThreadSanitizer reports it).
TEST_F(Acquisition, ABringUpBesideAnOpenOfAnotherHandleReadsTheSimulatedMarkWhole) {
    const tqtest::CaseWatchdog watchdog(std::chrono::seconds(60), "a bring-up beside an open of another handle");
    g_transport_read_qlet = dev()->ftbl.ReadQlet;
    dev()->ftbl.ReadQlet = held_model_read;
    g_model_read_held = false;
    g_model_read_may_go = false;
    std::atomic<int> brought_up{-1};
    std::thread bring_up([&] { brought_up = kvInitializeHardware(h_); });
    EXPECT_TRUE(tqtest::until([] { return g_model_read_held.load(std::memory_order_relaxed); }));
    void* other = nullptr;
    const int opened = kvInitialize("B274", 0x800080, &other);
    g_model_read_may_go.store(true, std::memory_order_relaxed);
    bring_up.join();
    dev()->ftbl.ReadQlet = g_transport_read_qlet;
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(brought_up, 0);
    if (opened == 0) {
        EXPECT_EQ(kvUninitialize(other), 0);
    }
}

int g_merge_result;
int merge_entry(_CAMERA*, tFLW*& frame, FLD*) {
    static tFLW storage;
    frame = &storage;
    storage.blackLevel = 99.9;
    return g_merge_result;
}
int g_averaged;
int count_averaging(_CAMERA*) {
    return ++g_averaged;
}

TEST_F(Acquisition, MergesAndTheirAfterSteps) {
    CameraFtbl* t = family_table(dev());
    t->UpdateFrameBuffer = merge_entry;
    t->UpdateBayerFrameBuffer = merge_entry;
    set_averaging_step(count_averaging);
    FLD field{};
    // The camera's own list while a case wants one: a point and the end record.
    BADPIXEL list[2] = {{BP_BRIGHT, 1, 1, 0, {}, {}}, {BP_END, 0, 0, 0, {}, {}}};
    struct Case {
        int merge;
        int dobpc;
        bool list;
        int correction;
        int answer;
        bool dark, averaged, corrected;
    };
    const Case cases[] = {
        {0, 0, true, 0, 0, true, true, false},
        {5, 0, true, 0, 5, false, false, false},
        {5, 1, true, 0, 5, false, false, false},
        {0, 1, true, 30, 30, true, false, true},
        {0, 1, true, 0, 0, true, true, true},
        // Without a list there is nothing to correct: the image goes on as with correction off.
        {0, 1, false, 30, 0, true, true, false},
    };
    for (const auto& c : cases) {
        recording::reset();
        g_averaged = 0;
        g_merge_result = c.merge;
        camera_of(h_)->bDoBPC = c.dobpc;
        local()->bad_pixels = c.list ? list : nullptr;
        local()->bad_pixel_count = c.list ? 2 : 0;
        camera_of(h_)->dwBlackLevel = 0;
        recording::set_result(recording::slot_of("CorrectBadPixels"), c.correction);
        EXPECT_EQ(kvUpdateFrame(h_, &field), c.answer);
        bool dark = false;
        for (int s : recording::slots_called())
            dark |= s == recording::slot_of("DarkSideInfo");
        EXPECT_EQ(dark, c.dark);
        EXPECT_EQ(g_averaged == 1, c.averaged);
        EXPECT_EQ(camera_of(h_)->dwBlackLevel, c.merge == 0 ? 99u : 0u);
        const std::vector<int> called = recording::slots_called();
        EXPECT_EQ(std::count(called.begin(), called.end(), recording::slot_of("CorrectBadPixels")) == 1, c.corrected);
    }
    local()->bad_pixels = list; // for the raw merge's case below
    local()->bad_pixel_count = 2;
    camera_of(h_)->bDoBPC = 1;
    recording::set_result(recording::slot_of("CorrectBadPixels"), 30);
    g_merge_result = 0;
    EXPECT_EQ(kvUpdateBayerFrame(h_, &field), 0) << "no correction on the raw merge";
    EXPECT_EQ(kvUpdateFrame(h_, nullptr), 11);
    KVSHADING shading{};
    EXPECT_EQ(kvUpdateFrameShading(h_, &field, nullptr), 11);
    EXPECT_EQ(kvUpdateFrameShading(KV_NO_DEVICE, &field, &shading), 1);
    local()->current_frame = nullptr;
    local()->bad_pixels = nullptr;
    local()->bad_pixel_count = 0;
    set_averaging_step(nullptr);

    EXPECT_EQ(black_level_word(NAN), 0u);
    EXPECT_EQ(black_level_word(-3.0), 0u);
    EXPECT_EQ(black_level_word(1e20), 0xFFFFFFFFu);
}

} // namespace
