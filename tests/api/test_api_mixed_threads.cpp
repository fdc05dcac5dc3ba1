// The public surface called from several threads at once on one camera of each kind (the KF9P, a CMV2000 KD2C, the
// EV76C560 KDEV and the VITA1300 KDNO), the calls drawn from the mix table (mix_table.h): two mixing threads deal
// every entry point and every parameter's write and read in a seeded order, an image thread takes tq images into a
// buffer of its own and into the library's under both buffer policies, a kv thread takes fields and merges them, a
// GenTL thread runs consumer sessions on the same camera (a second thread reading its port as its stream runs), and
// the test's thread starts and stops the acquisition, and puts calls that share camera state side by side (Beside):
// link measurements beside mode requests, snapshot-event waits beside the first start, frame-origin reads beside
// every stop, flash bindings beside the flash size detection. Every answer must be one its draw allows, values read
// must agree with the set-up, every writable parameter alternates between two values the camera took before the
// threads started, every row must have done something (not only found the camera busy, stopped or without a frame),
// every image thread must get images, and afterwards the camera answers in step.
// TQ_STRESS_SECONDS runs each case's rounds that long (make stress); TQ_MIX_SEED replays a seed, TQ_MIX_ONLY="a,b"
// deals only those rows and parameters, and TQ_MIX_REPORT=1 prints every row's answers and wall time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/tq_device.h"
#include "api/tq_setup.h"
#include "mix_table.h"
#include "sim/models/usb20_camera.h"
#include "sim/models/usb30_camera.h"
#include "sim/core/tqsim.h"
#include "sim/parts/kd_frame_source.h"
#include "sim/parts/kf_image_source.h"
#include "tq_sim_test.h"
#include "tqcam/kv.h"
#include "tqcam/kvfs.h"
#include "tqcam/tq.h"

namespace {

using tqmix::Camera;
using tqmix::Codes;
using tqmix::Drive;
using tqmix::Mix;
using tqmix::ParamPlan;
using tqmix::ParamRow;
using tqmix::Row;
using tqmix::Values;

struct MixedCase {
    Camera camera;
    const char* name;
};

constexpr int kImageWaitMs = 300;
constexpr int32_t kFamilyKf = 2;
constexpr int kMixers = 2;
// The short run ends once the mixing threads dealt their share of the table and every image thread had images,
// or at kRunCap; the long run's rounds acquire kRound each. Between two acquisitions the camera stays stopped for
// kStopped.
constexpr auto kRunCap = std::chrono::seconds(90);
constexpr auto kRound = std::chrono::seconds(2);
constexpr auto kSessionCap = std::chrono::seconds(60);
constexpr auto kStopped = std::chrono::milliseconds(300);
// Link measurements of each kind a measuring pass makes, and flash bindings a flash pass makes.
constexpr int kMeasurements = 3, kMeasurementStarts = 16, kBindings = 8;
// The camera sends a frame this often at most (Pacer).
constexpr auto kFramePeriod = std::chrono::milliseconds(50);
// The image threads take an image, or merge a field, this often at most: they are there to meet the other calls,
// not to keep up with the camera.
constexpr auto kImagePace = std::chrono::milliseconds(100);
// Room for the images of the mix's small windows; a mode's whole frame, which a mode write leaves until the window
// is written again, does not fit (105 under buffer policy 1).
constexpr size_t kOwnBytes = size_t{1} << 20;

// Seconds of the run: 0 for the short run, TQ_STRESS_SECONDS when that is set.
int stress_seconds() {
    const char* seconds = getenv("TQ_STRESS_SECONDS");
    return seconds ? atoi(seconds) : 0;
}

uint64_t seed_of(int case_index) {
    const char* seed = getenv("TQ_MIX_SEED");
    return seed ? strtoull(seed, nullptr, 0) : static_cast<uint64_t>(case_index) + 1;
}

// The calling thread's CPU time, for the report: what a row costs its caller (the library's own threads aside).
uint64_t thread_cpu_micros() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_nsec) / 1000;
}

uint64_t wall_micros() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A row's call, its answer held to what the draw allows (the row's own answers where the draw does not decide).
int run_row(Mix& m, tqmix::Draw& d, const Row& row) {
    d.row = row.name;
    d.narrowed = false;
    const uint64_t start = thread_cpu_micros(), wall = wall_micros();
    const int rc = row.call(m, d);
    m.tallies.at(row.name).micros += thread_cpu_micros() - start;
    m.tallies.at(row.name).add_wall(wall_micros() - wall);
    if (rc == tqmix::kNotCalled) return rc;
    if (rc == tqmix::kChecked) {
        ++m.tallies.at(row.name).calls;
        return rc;
    }
    if (d.narrowed && !row.allowed.has(rc)) m.fail(row.name, rc, "not an answer of the row");
    m.record(row.name, rc, d.narrowed ? d.narrowed_to : row.allowed, row.name);
    return rc;
}

// Answers that say the call found the camera in a state where it does nothing (busy, not acquiring, no frame, no
// data, no snapshot, a time-out): a row that gave only these was not driven.
constexpr Codes kNothingDone = {KV_ERR_BUSY,        KV_ERR_NOT_ACQUIRING, KV_ERR_NO_FRAME,   KV_ERR_NO_DATA,
                                KV_ERR_NO_SNAPSHOT, KV_ERR_TIMEOUT,       KV_ERR_NO_CONTEXT, KV_ERR_WAIT_FAILED};

bool did_something(const Row& row, tqmix::Tally& t) {
    // No camera of the mix has its snapshot input wired: the wait for it ends with its time-out, having waited.
    if (!strcmp(row.name, "kvWaitForEvent")) return t.calls > 0;
    std::lock_guard hold(t.lock);
    if (t.answers.empty() && t.calls) return true; // a row that checked its subject's answers itself
    for (auto [rc, count] : t.answers) {
        if (!kNothingDone.has(rc)) return true;
        // "No field yet" is the readiness query's answer about a running camera, not a refusal: the image threads
        // take each field as it comes, so that one is seen waiting only by chance.
        if (rc == KV_ERR_NO_DATA && !strcmp(row.name, "kvIsFieldReady")) return true;
    }
    return false;
}

// The flash rows on a camera whose flash holds no volume (the kf): they make no call of their subject.
bool flash_less(const Mix& m, const Row& row) {
    const bool on_flash = !strncmp(row.name, "kvfs", 4) || !strncmp(row.name, "IFM_", 4);
    return on_flash && m.camera == Camera::Kf9p;
}

// A call made again and again on a thread of its own, from before a subject begins until after it ended: the
// subject's owner waits for calls begun on each side of it (events, not time), so that the two overlap whatever the
// scheduler does.
class Beside {
  public:
    template <typename Loop> explicit Beside(Loop loop) {
        thread_ = std::thread([this, loop]() mutable {
            while (!stop_) {
                loop();
                {
                    std::lock_guard hold(lock_);
                    ++calls_;
                }
                changed_.notify_all();
            }
        });
        wait(1);
    }
    ~Beside() { end(); }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;
    // Until `more` further calls ended: the second of two began after whatever the caller did before.
    void wait(uint64_t more) {
        std::unique_lock hold(lock_);
        const uint64_t target = calls_ + more;
        changed_.wait(hold, [&] { return calls_ >= target; });
    }
    void end() {
        if (!thread_.joinable()) return;
        wait(2);
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::condition_variable changed_;
    uint64_t calls_ = 0;
    std::thread thread_;
};

class MixedThreads : public tqtest::TqSimTest, public ::testing::WithParamInterface<MixedCase> {
  protected:
    void SetUp() override {
        TqSimTest::SetUp();
        m_.camera = GetParam().camera;
        switch (m_.camera) {
        case Camera::Kf9p: {
            std::shared_ptr<tqsim::Usb20Camera> kf;
            ASSERT_GE(tqsim::Usb20Camera::add(tqsim::Usb20CameraConfig::ready(3), &kf), 0);
            kf_ = std::make_shared<tqsim::KfImageSource>();
            kf->set_source(kf_);
            break;
        }
        case Camera::Kd2c:
            ASSERT_GE(tqsim::Usb30Camera::add(tqsim::Usb30CameraConfig::kd2c_sensor(), &kd_), 0);
            break;
        case Camera::Kdev:
            ASSERT_GE(tqsim::Usb30Camera::add(tqsim::Usb30CameraConfig::kdev(), &kd_), 0);
            break;
        case Camera::Kdno:
            ASSERT_GE(tqsim::Usb30Camera::add(tqsim::Usb30CameraConfig::kdno(), &kd_), 0);
            break;
        }
        uint32_t count = 0;
        ASSERT_EQ(tqGetNumberDevices(&count), 0); // the listing of the case's camera, not of the one before
        ASSERT_EQ(count, 1u);
        m_.devices = count;
        ASSERT_EQ(tqOpenDevice(0, &h_), 0);
        m_.h = h_;
        ASSERT_EQ(kvGetSerialNumber(h_, &m_.serial), 0);
        ASSERT_EQ(kvGetModelName(h_, &m_.model), 0);
        ASSERT_EQ(kvInitialize(nullptr, m_.serial, &m_.hk), 0);
        ASSERT_EQ(tqGetParamString(h_, "device_sn", m_.serial_text, sizeof m_.serial_text), 0);
        ASSERT_EQ(tqGetDeviceInfoString(0, "device_inst_path", m_.inst_path, sizeof m_.inst_path), 0);
        ASSERT_EQ(kvGetModelFamily(h_, &m_.family), 0);
        int colour = 0;
        ASSERT_EQ(tqGetParamInt(h_, "iscolor", &colour), 0);
        m_.colour = colour != 0;
        // Small transfers keep each start cheap: the kd cameras take the size as a parameter, the kf as a mode
        // request's packets per transfer.
        if (m_.camera != Camera::Kf9p) {
            ASSERT_EQ(tqSetParamInt(h_, "acq_transport_buffer_size", 131072), 0);
            // A kd camera a test adds has its flash volume erased: formatted here, the flash rows find it.
            ASSERT_EQ(kvfsInit(h_), 0);
            ASSERT_EQ(kvfsFormat("kvf1"), 0);
            ASSERT_EQ(kvfsUnmount("kvf1"), 0);
            ASSERT_EQ(kvfsClose(), 0);
        } else {
            SETMODE r{};
            r.wSize = sizeof r;
            ASSERT_EQ(kvGetModeEx(h_, &r), 0);
            r.dwPPTB = 8;
            ASSERT_EQ(kvSetModeEx(h_, &r), 0);
            // The frames of a binned mode (see plan()).
            ASSERT_EQ(tqSetParamInt(h_, "downsampling", 2), 0);
        }
        for (const Row* r : tqmix::all_rows())
            m_.tallies[r->name];
        for (const ParamRow& p : tqmix::param_rows()) {
            m_.tallies[std::string("write ") + p.name];
            m_.tallies[std::string("read ") + p.name];
        }
        plan();
        ASSERT_TRUE(m_.failures.empty()) << failures();
    }

    void TearDown() override {
        if (m_.hk) kvUninitialize(m_.hk);
        TqSimTest::TearDown();
    }

    std::string failures() {
        std::string text;
        for (const auto& [f, count] : m_.failures)
            text += "  " + f + (count > 1 ? " (" + std::to_string(count) + " times)" : "") + "\n";
        return text;
    }

    // Each parameter's two values on this camera, and one write of each and every read of it before the threads
    // start: a value both writes take makes the parameter writable here; another answer is the camera's refusal,
    // which every write in the mix must then give. Reads and writes answer as their rows allow.
    void plan() {
        tqmix::Draw d(seed_of(0));
        d.mix = &m_;
        d.row = "set-up";
        for (const ParamRow& row : tqmix::param_rows()) {
            ParamPlan& p = m_.plans.emplace_back();
            p.row = &row;
            p.values[0] = row.a;
            p.values[1] = row.b;
            const auto read = [&](const char* suffix, double* value) {
                char name[96];
                snprintf(name, sizeof name, "%s%s", row.name, suffix);
                float f = 0;
                int i = 0;
                const bool ok = row.kind == tqtest::Kind::Float ? tqGetParamFloat(h_, name, &f) == 0
                                                                : tqGetParamInt(h_, name, &i) == 0;
                if (ok) *value = row.kind == tqtest::Kind::Float ? double{f} : double(i);
                return ok;
            };
            const auto range = [&](const char* suffix) {
                double v = 0;
                read(suffix, &v);
                return v;
            };
            // A fixed value the camera's range does not reach is its range's end (a region of a camera without
            // the horizontal window has the whole width only).
            double lo = 0, hi = 0;
            if (row.values == Values::Fixed && read(":min", &lo) && read(":max", &hi))
                for (double& v : p.values)
                    v = std::clamp(v, lo, hi);
            if (row.values == Values::Range || (row.values == Values::Scenario && strstr(row.name, "sampling")) ||
                !strcmp(row.name, "sensor_mode")) {
                p.values[0] = range(":min");
                p.values[1] = range(":max");
                // A kf frame holds the mode's whole lines whatever the window: the mix keeps to the binned and
                // skipped modes, whose frames are a fraction of the sensor's.
                if (m_.family == kFamilyKf && !strcmp(row.name, "downsampling")) p.values[0] = 2;
                if (m_.family == kFamilyKf && !strcmp(row.name, "sensor_mode")) p.values[0] = p.values[1] - 1;
            } else if (row.values == Values::Keep) {
                p.values[0] = p.values[1] = range("");
            } else if (!strcmp(row.name, "limit_bandwidth")) {
                p.values[0] = range("");
                p.values[1] = range(":max");
            }
            int answers[2];
            for (int which : {1, 0})
                answers[which] = tqmix::write_param(m_, d, p, which, tqmix::kInt);
            p.writable = answers[0] == 0 && answers[1] == 0;
            p.refusal = answers[1] != 0 ? answers[1] : answers[0];
            for (int a : answers)
                m_.record(std::string("write ") + row.name, a, row.write_allowed, "set-up");
            if (!p.writable && answers[0] != answers[1])
                m_.fail(
                    row.name, answers[0],
                    ("set-up: the two values answered differently, the other " + std::to_string(answers[1])).c_str());
            // The value and one of the range suffixes, by the read calls in turn (the mix reads on).
            const int k = static_cast<int>(m_.plans.size());
            for (int suffix : {0, 1 + k % 3})
                if (strcmp(row.name, "available_bandwidth") || suffix != 0)
                    m_.check_read(row, tqmix::read_param(m_, d, row, suffix, (suffix + k) % 4), "set-up");
        }
        // The small window the writes left (a mode write resets the region), in grey.
        tqSetParamInt(h_, "imgdataformat", 0);
        tqSetParamInt(h_, "width", 128);
        tqSetParamInt(h_, "height", 64);
    }

    Mix m_;
    std::shared_ptr<tqsim::KfImageSource> kf_;
    std::shared_ptr<tqsim::Usb30Camera> kd_;
};

// Lets the camera send one frame each kFramePeriod: a simulated camera sends as fast as it is read, which under the
// sanitizers would spend most of the run's CPU time on frames no call looks at. The limit is lifted at the end.
class Pacer {
  public:
    explicit Pacer(std::shared_ptr<tqsim::KfImageSource> kf) : kf_(std::move(kf)) { start(); }
    explicit Pacer(const std::shared_ptr<tqsim::Usb30Camera>& kd) : kd_(kd->sensor_frames()) { start(); }
    ~Pacer() { end(); }
    Pacer(const Pacer&) = delete;
    Pacer& operator=(const Pacer&) = delete;
    void end() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
        limit(~uint64_t{0});
    }

  private:
    void start() {
        thread_ = std::thread([this] {
            while (!stop_) {
                limit(started() + 1);
                tqsim::kick();
                std::this_thread::sleep_for(kFramePeriod);
            }
        });
    }
    uint64_t started() const { return kf_ ? kf_->frames_started() : kd_->frames_started(); }
    void limit(uint64_t frames) {
        if (kf_) kf_->limit_frames(frames);
        if (kd_) kd_->limit_frames(frames);
        tqsim::kick();
    }
    std::shared_ptr<tqsim::KfImageSource> kf_;
    std::shared_ptr<tqsim::KdFrameSource> kd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The table, dealt in a seeded order: every Any and Serial row, and every parameter's write and read.
struct Deal {
    const Row* row = nullptr;
    ParamPlan* plan = nullptr;
    bool write = false;
};

// TQ_MIX_ONLY="a,b" deals only the rows and parameters of those names (a replay of one call's answers).
bool dealt(const char* name) {
    const char* only = getenv("TQ_MIX_ONLY");
    if (!only) return true;
    const std::string list = std::string(",") + only + ",";
    return list.find(std::string(",") + name + ",") != std::string::npos;
}

// The entry points a case deals. The long run deals every one on every camera; the short run deals every one on
// the KF9P (the one USB 2.0 camera, of the kf family) and shares them out between the three kd cameras, a third each,
// so that a make test run calls each on a camera of each family. The flash rows (the flash-file calls and the flash
// and EEPROM calls, which share the camera's flash geometry) go to one kd camera together. Every case deals every
// parameter.
bool in_share(const Mix& m, const Row& row, size_t row_index, bool short_run) {
    if (!short_run || m.camera == Camera::Kf9p) return true;
    const size_t third = m.camera == Camera::Kd2c ? 0 : m.camera == Camera::Kdev ? 1 : 2;
    const std::string name = row.name;
    if (name.rfind("kvfs", 0) == 0 || name.rfind("IFM_", 0) == 0 || name.find("EEPROM") != std::string::npos)
        return third == 0;
    return row_index % 3 == third;
}

std::vector<Deal> deck(Mix& m, bool short_run) {
    std::vector<Deal> deals;
    const std::vector<const Row*> rows = tqmix::all_rows();
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row* r = rows[i];
        if ((r->drive == Drive::Any || r->drive == Drive::Serial) && dealt(r->name) && in_share(m, *r, i, short_run))
            deals.push_back({r, nullptr, false});
    }
    for (ParamPlan& p : m.plans) {
        if (!dealt(p.row->name)) continue;
        // A write of the value the set-up did not leave (the long run's passes alternate on), and a read.
        deals.push_back({nullptr, &p, true});
        deals.push_back({nullptr, &p, false});
    }
    return deals;
}

// Mixing thread `index` of kMixers. The short run deals the table once, shared out between the threads (every row
// once, two at a time); the long run deals each thread the whole table again and again, each in its own order, until
// its rounds are over.
void mixer(Mix& m, uint64_t seed, int index, bool once, std::atomic<int>& finished) {
    tqmix::Draw d(once ? seed : seed + 1 + static_cast<uint64_t>(index));
    d.mix = &m;
    std::vector<Deal> deals = deck(m, once);
    const auto dealing = [&] { return !m.done && (once || !m.rounds_over); };
    for (int pass = 0; once ? pass < 1 : dealing(); ++pass, ++m.passes[index]) {
        for (size_t i = deals.size(); i > 1; --i)
            std::swap(deals[i - 1], deals[d.random.below(static_cast<uint32_t>(i))]);
        for (size_t k = 0; k < deals.size(); ++k) {
            if (!dealing()) break;
            if (once && k % kMixers != static_cast<size_t>(index)) continue;
            const Deal& deal = deals[k];
            ++m.dealt;
            if (deal.row) {
                if (deal.row->drive == Drive::Serial) {
                    std::lock_guard one(m.serial_calls);
                    run_row(m, d, *deal.row);
                } else {
                    run_row(m, d, *deal.row);
                }
            } else if (deal.write) {
                d.row = deal.plan->row->name;
                const int which = static_cast<int>(deal.plan->writes++ % 2);
                const uint64_t start = thread_cpu_micros(), wall = wall_micros();
                m.check_write(*deal.plan, tqmix::write_param(m, d, *deal.plan, which, d.random.below(4)), nullptr);
                tqmix::Tally& t = m.tallies.at(std::string("write ") + deal.plan->row->name);
                t.micros += thread_cpu_micros() - start;
                t.add_wall(wall_micros() - wall);
            } else {
                d.row = deal.plan->row->name;
                const uint64_t start = thread_cpu_micros(), wall = wall_micros();
                m.check_read(*deal.plan->row,
                             tqmix::read_param(m, d, *deal.plan->row, d.random.below(4), d.random.below(4)), nullptr);
                tqmix::Tally& t = m.tallies.at(std::string("read ") + deal.plan->row->name);
                t.micros += thread_cpu_micros() - start;
                t.add_wall(wall_micros() - wall);
            }
        }
    }
    if (++finished == kMixers) m.dealt_at = std::chrono::steady_clock::now();
    // A row of the share that found the camera only where it does nothing (not acquiring, no frame yet, busy) is
    // dealt again, as the camera is stopped and started once more, until it did something: a refusal does not count
    // as driving it. In the long run the rounds stop the camera for long stretches (link measurements, flash
    // bindings, GenTL sessions), so a row dealt once a pass may meet it stopped every time.
    // The shares split the deck in the table's order: the long run's threads shuffle their decks each its own way, so
    // that positions in a dealt order would leave some rows in neither share and others in both.
    std::vector<const Row*> share;
    const std::vector<Deal> table = deck(m, once);
    for (size_t k = 0; k < table.size(); ++k)
        if (table[k].row && k % kMixers == static_cast<size_t>(index) && !flash_less(m, *table[k].row))
            share.push_back(table[k].row);
    while (!m.done) {
        bool left = false;
        for (const Row* r : share) {
            if (m.done || did_something(*r, m.tallies.at(r->name))) continue;
            left = true;
            if (r->drive == Drive::Serial) {
                std::lock_guard one(m.serial_calls);
                run_row(m, d, *r);
            } else {
                run_row(m, d, *r);
            }
        }
        if (!left) {
            ++m.made_up;
            return;
        }
        std::this_thread::sleep_for(kImagePace);
    }
}

// tq images into a buffer of the thread's own and into the library's: under policy 1 the library's buffer is one it
// allocated for this record and reuses; under policy 0 the record gets the library's image, which the next call
// replaces (its buffer is never handed back as the caller's).
void tq_images(Mix& m) {
    const Row& row = *tqmix::find_row("tqGetImage");
    std::vector<uint8_t> own(kOwnBytes);
    void* library = nullptr;
    uint32_t library_size = 0;
    for (uint64_t i = 0; !m.done; ++i) {
        TQ_IMG img{};
        img.size = sizeof img;
        const bool mine = i % 2 == 0;
        img.bp = mine ? own.data() : library;
        img.bp_size = mine ? static_cast<uint32_t>(own.size()) : library_size;
        int rc;
        {
            // Not beside a GenTL session: its stream copies the library's image, which under policy 0 this call
            // would replace (a policy-0 image stays the caller's only until the process's next image call).
            std::lock_guard one(m.image_calls);
            rc = tqGetImage(m.h, kImageWaitMs, &img);
        }
        m.record(row.name, rc, row.allowed, nullptr);
        if (rc == KV_ERR_NOT_ACQUIRING) std::this_thread::sleep_for(kImagePace);
        if (rc != 0) continue;
        std::this_thread::sleep_for(kImagePace);
        ++m.tq_images;
        ++(mine ? m.own_buffer_images : m.library_buffer_images);
        if (img.frm > 6 || img.width == 0 || img.height == 0 || !img.bp)
            m.fail("tqGetImage", rc, "an image record without an image");
        if (!mine && img.bp_size != library_size) {
            library = img.bp; // policy 1 made or grew the record's buffer
            library_size = img.bp_size;
        }
    }
}

// The kv road on the kv handle: a field waited for and taken, merged one of three ways.
void kv_fields(Mix& m, uint64_t seed) {
    tqmix::Draw d(seed);
    d.mix = &m;
    const Row* wait[] = {tqmix::find_row("kvWaitForField"), tqmix::find_row("kvWaitForFieldEx")};
    const Row* take = tqmix::find_row("kvAcquireField");
    const Row* take_raw = tqmix::find_row("kvRetrieveRaw");
    const Row* merges[] = {tqmix::find_row("kvUpdateFrame"), tqmix::find_row("kvUpdateBayerFrame"),
                           tqmix::find_row("kvUpdateFrameShading")};
    uint64_t merged = 0, waits = 0;
    while (!m.done) {
        d.field = nullptr;
        const int waited = run_row(m, d, *wait[waits++ % 2]);
        if (waited == KV_ERR_NOT_ACQUIRING) std::this_thread::sleep_for(kImagePace);
        if (waited != 0 || run_row(m, d, *take) != 0) continue;
        // The three merges in turn.
        if (run_row(m, d, *merges[merged++ % 3]) != 0) continue;
        // Every eighth merged frame becomes the snapshot the offline calls load.
        if (m.kv_frames++ % 8 == 0) {
            void* snapshot = nullptr;
            uint32_t size = 0;
            m.record("kvRetrieveRaw", kvRetrieveRaw(m.hk, &snapshot, &size), take_raw->allowed, "the kv road");
            if (snapshot) {
                {
                    std::lock_guard hold(m.snapshot_lock);
                    const auto* bytes = static_cast<const uint8_t*>(snapshot);
                    m.snapshot.assign(bytes, bytes + size);
                }
                m.record("kvReleaseRaw", kvReleaseRaw(snapshot), {0}, "the kv road");
            }
        }
        std::this_thread::sleep_for(kImagePace);
    }
    if (d.planes.offsets) kvReleaseShadingRaw(&d.planes);
}

// GenTL consumer sessions, each the GenTL rows in order, one whenever the rounds thread hands over the camera.
void gentl_sessions(Mix& m, uint64_t seed) {
    tqmix::Draw d(seed);
    d.mix = &m;
    for (;;) {
        {
            std::unique_lock hold(m.turn_lock);
            m.turn_changed.wait(hold, [&] { return m.gentl_turn || m.done; });
            if (!m.gentl_turn) return;
        }
        {
            std::lock_guard one(m.image_calls);
            // While the session's stream acquires, a second thread reads its port and its stream's figures.
            std::optional<Beside> reads;
            for (const Row& row : tqmix::gentl_rows()) {
                if (!strcmp(row.name, "DSStopAcquisition")) reads.reset();
                run_row(m, d, row);
                if (!strcmp(row.name, "DSStartAcquisition") && d.started)
                    reads.emplace([&m, rd = tqmix::Draw(d.random.next()), port = d.port, ds = d.ds]() mutable {
                        rd.mix = &m;
                        rd.port = port;
                        rd.ds = ds;
                        run_row(m, rd, *tqmix::find_row(rd.random.coin() ? "GCReadPort" : "DSGetInfo"));
                    });
            }
        }
        {
            std::lock_guard hold(m.turn_lock);
            m.gentl_turn = false;
        }
        m.turn_changed.notify_all();
    }
}

TEST_P(MixedThreads, EveryEntryPointAndParameterFromSeveralThreadsAnswersAsDocumented) {
    const int seconds = stress_seconds();
    const uint64_t seed = seed_of(static_cast<int>(GetParam().camera));
    SCOPED_TRACE(testing::Message() << "TQ_MIX_SEED=" << seed);
    // Every mixing thread's share of the deck, together.
    const uint64_t dealt_total = deck(m_, seconds == 0).size();
    std::unique_ptr<Pacer> paced = kf_ ? std::make_unique<Pacer>(kf_) : std::make_unique<Pacer>(kd_);
    Pacer& pacer = *paced;
    std::atomic<int> mixed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kMixers; ++i)
        threads.emplace_back(mixer, std::ref(m_), seed * 100, i, seconds == 0, std::ref(mixed));
    threads.emplace_back(tq_images, std::ref(m_));
    threads.emplace_back(kv_fields, std::ref(m_), seed * 100 + 50);
    threads.emplace_back(gentl_sessions, std::ref(m_), seed * 100 + 60);

    // The acquisitions. While the mixing threads deal, the camera runs (its frames paced, see Pacer), and is stopped
    // and started again halfway; a camera with a GenTL session in the short run (every camera in the long run)
    // first hands the stopped camera to it: the session opens it, starts its stream, takes buffers, stops it and
    // closes it. The short run's last acquisition goes on into the in-step check below; the long run goes through
    // tq, kv and GenTL rounds of kRound each until its time is up (and each mixing thread dealt the whole table).
    const Row* starts[] = {tqmix::find_row("tqStartAcquisition"), tqmix::find_row("kvStartAcquisition")};
    const Row* stops[] = {tqmix::find_row("tqStopAcquisition"), tqmix::find_row("kvStopAcquisition")};
    tqmix::Draw d(seed * 100 + 70);
    d.mix = &m_;
    const auto begin = std::chrono::steady_clock::now();
    const auto session = [&] {
        std::unique_lock hold(m_.turn_lock);
        m_.gentl_turn = true;
        m_.turn_changed.notify_all();
        if (!m_.turn_changed.wait_for(hold, kSessionCap, [&] { return !m_.gentl_turn; }))
            m_.fail("GenTL session", -1, "not over within 60 s");
    };
    const auto wait_until = [&](auto done, std::chrono::steady_clock::time_point cap) {
        while (!done() && std::chrono::steady_clock::now() < cap)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    // A start that meets a mixing thread's link measurement answers 41: the camera is started again once it ends.
    const auto start = [&](int kind) {
        const auto cap = std::chrono::steady_clock::now() + kSessionCap;
        while (run_row(m_, d, *starts[kind]) == KV_ERR_BUSY && std::chrono::steady_clock::now() < cap)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    // Each stop meets reads of the frame origin (kd extension codes 1096, 1097), which look at the acquisition flag
    // the ending worker clears.
    const auto stop = [&](int kind) {
        Beside origins([this, od = tqmix::Draw(seed * 100 + 71)]() mutable {
            od.mix = &m_;
            od.row = "beside a stop";
            double v = 0;
            void* h = od.random.coin() ? m_.h : m_.hk;
            od.expect(kvGetExtentionDouble(h, od.random.coin() ? KV_EXT_ORIGIN_X : KV_EXT_ORIGIN_Y, &v),
                      {0, KV_ERR_NO_FRAME, KV_ERR_NOT_ACQUIRING, KV_ERR_INVALID_ARG, KV_ERR_NOT_SUPPORTED},
                      "kvGetExtentionDouble");
        });
        return run_row(m_, d, *stops[kind]);
    };
    // The camera stopped: link measurements of every kind, beside mode requests that change the transfer size the
    // measurement streams with (and the mixing threads' calls). Each must measure (or be refused by the family).
    const Row* measurements[] = {tqmix::find_row("kvTuneBusSpeed"), tqmix::find_row("kvStartBusSpeed"),
                                 tqmix::find_row("kvGetAvailableBusSpeed")};
    const auto measure = [&] {
        Beside modes([this, md = tqmix::Draw(seed * 100 + 72)]() mutable {
            md.mix = &m_;
            run_row(m_, md, *tqmix::find_row(md.random.coin() ? "kvSetModeEx" : "kvSetMode"));
        });
        tqmix::Draw ld(seed * 100 + 73);
        ld.mix = &m_;
        for (int i = 0; i < kMeasurements; ++i)
            for (const Row* r : measurements)
                run_row(m_, ld, *r);
        // A short measurement that no transfer reached in its time (a loaded machine) answers 38, measuring nothing:
        // measured again until one measured, so that the row is driven whatever the machine's load.
        const auto cap = std::chrono::steady_clock::now() + kSessionCap;
        while (!did_something(*measurements[0], m_.tallies.at(measurements[0]->name)) &&
               std::chrono::steady_clock::now() < cap)
            run_row(m_, ld, *measurements[0]);
        // The measurement's start, where its thread takes the transfer size, again and again.
        for (int i = 0; i < kMeasurementStarts; ++i)
            run_row(m_, ld, *measurements[1]);
    };
    // The flash bound and released beside its size detection, which records the geometry the binding reads.
    const auto flash = [&] {
        if (m_.camera == Camera::Kf9p) return; // no flash volume
        Beside detect([this, fd = tqmix::Draw(seed * 100 + 74)]() mutable {
            fd.mix = &m_;
            run_row(m_, fd, *tqmix::find_row("kvDetectEEPROMsizeUSB30"));
        });
        tqmix::Draw bd(seed * 100 + 75);
        bd.mix = &m_;
        std::lock_guard one(m_.serial_calls);
        for (int i = 0; i < kBindings; ++i)
            run_row(m_, bd, *tqmix::find_row("kvfsInit"));
    };
    // The camera's first start (the GenTL session's, or the rounds' first) makes the kf snapshot events, which
    // kvWaitForEvent reads: reads from before it until frames came.
    std::optional<Beside> events;
    events.emplace([this, ed = tqmix::Draw(seed * 100 + 76)]() mutable {
        ed.mix = &m_;
        ed.row = "beside the first start";
        const int rc = kvWaitForEvent(ed.random.coin() ? m_.h : m_.hk, static_cast<int32_t>(ed.random.below(2)), 1);
        ed.expect(rc, {KV_ERR_TIMEOUT, KV_ERR_WAIT_FAILED}, "kvWaitForEvent");
        if (rc == KV_ERR_WAIT_FAILED) std::this_thread::sleep_for(std::chrono::milliseconds(1)); // none made yet
    });
    int round = 0;
    // The image threads' steps too must each have done something (a merge of a field the transport had reused first
    // answers 36): they go on until then.
    const auto images_done = [&] {
        for (const Row* r : tqmix::all_rows())
            if (r->drive == Drive::Images && !did_something(*r, m_.tallies.at(r->name))) return false;
        return true;
    };
    auto cap = begin + kRunCap;
    if (seconds) {
        // Its time, and at least until each mixing thread dealt the whole table and every image thread had images.
        const auto end = begin + std::chrono::seconds(seconds);
        const auto over = [&] {
            const auto now = std::chrono::steady_clock::now();
            return now > end + kRunCap || (now > end && m_.passes[0] && m_.passes[1] && m_.own_buffer_images &&
                                           m_.library_buffer_images && m_.kv_frames >= 3 && m_.gentl_buffers);
        };
        measure();
        for (; !over(); ++round) {
            const int kind = round % 5; // 0 tq, 1 kv, 2 GenTL, 3 the link, 4 the flash
            if (kind == 2) {
                session();
                continue;
            }
            if (kind > 2) {
                kind == 3 ? measure() : flash();
                continue;
            }
            start(kind);
            if (events) {
                wait_until([&] { return m_.tq_images || m_.kv_frames; }, std::chrono::steady_clock::now() + kRunCap);
                events.reset();
            }
            wait_until([] { return false; }, std::chrono::steady_clock::now() + kRound);
            stop(kind);
            std::this_thread::sleep_for(kStopped);
        }
        // The mixing threads leave their passes and make up the rows that did nothing yet, as in the short run.
        m_.rounds_over = true;
        start(1);
        cap = std::chrono::steady_clock::now() + kRunCap;
    } else {
        measure();
        session();
        start(0);
        wait_until([&] { return m_.tq_images || m_.kv_frames; }, cap);
        events.reset();
        wait_until([&] { return 2 * m_.dealt >= dealt_total; }, cap);
        stop(1);
        flash();
        std::this_thread::sleep_for(kStopped);
        start(1);
    }
    wait_until(
        [&] {
            return mixed == kMixers && m_.own_buffer_images && m_.library_buffer_images && m_.kv_frames >= 3 &&
                   images_done();
        },
        cap);
    // Rows that found the camera only where they do nothing meet it stopped and running once more.
    for (int again = 0; (m_.made_up < kMixers || !images_done()) && again < 2; ++again, ++round) {
        const auto made_up = [&] { return m_.made_up == kMixers && images_done(); };
        // In a processed format: the processing rows do nothing with the frames of a raw one (44).
        d.row = "again";
        d.expect(tqSetParamInt(h_, "imgdataformat", 2), {0}, "imgdataformat");
        d.expect(tqSetParamInt(h_, "height", 64), {0}, "height");
        stop(1);
        wait_until(made_up, std::chrono::steady_clock::now() + std::chrono::seconds(2));
        start(1);
        wait_until(made_up, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    }
    // The session beside the dealing threads drops every image while their last mode write left the whole frame,
    // which its buffers do not hold: a session that took none has its turn again once they are done.
    for (int again = 0; !m_.gentl_buffers && again < 2; ++again, ++round) {
        stop(1);
        std::this_thread::sleep_for(kStopped);
        session();
        start(1);
    }
    {
        std::lock_guard hold(m_.turn_lock);
        m_.done = true;
    }
    m_.turn_changed.notify_all();
    for (std::thread& t : threads)
        t.join();

    if (getenv("TQ_MIX_REPORT")) {
        const auto ms = [&](std::chrono::steady_clock::time_point t) {
            return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - begin).count());
        };
        printf(
            "%d rounds in %ld ms, the table dealt after %ld ms; images: tq %lu (own buffer %lu), kv %lu, GenTL %lu\n",
            round, ms(std::chrono::steady_clock::now()), ms(m_.dealt_at), static_cast<unsigned long>(m_.tq_images),
            static_cast<unsigned long>(m_.own_buffer_images), static_cast<unsigned long>(m_.kv_frames),
            static_cast<unsigned long>(m_.gentl_buffers));
        for (auto& [name, tally] : m_.tallies) {
            std::string answers;
            for (auto [rc, count] : tally.answers)
                answers += " " + std::to_string(rc) + "x" + std::to_string(count);
            printf("%-40s %6lu calls %8lu ms CPU %8lu ms wall (longest %lu):%s\n", name.c_str(),
                   static_cast<unsigned long>(tally.calls.load()), static_cast<unsigned long>(tally.micros / 1000),
                   static_cast<unsigned long>(tally.wall_micros / 1000),
                   static_cast<unsigned long>(tally.longest_micros / 1000), answers.c_str());
        }
    }
    EXPECT_TRUE(m_.failures.empty()) << "answers outside their rows:\n" << failures();
    EXPECT_GT(m_.own_buffer_images, 0u) << "tq images into the thread's own buffer";
    EXPECT_GT(m_.library_buffer_images, 0u) << "tq images into the library's buffer";
    EXPECT_GT(m_.kv_frames, 0u) << "fields merged on the kv road";
    EXPECT_GT(m_.gentl_buffers, 0u) << "buffers of the GenTL stream";
    // Each parameter was written while the others ran. One the camera takes, and whose row allows no answer that
    // another thread's call can cause, was taken there (beyond the two writes of the set-up).
    for (const ParamPlan& p : m_.plans) {
        if (!dealt(p.row->name)) continue;
        const tqmix::Tally& t = m_.tallies.at(std::string("write ") + p.row->name);
        EXPECT_GT(t.calls.load(), 2u) << p.row->name;
        if (p.writable && p.row->write_allowed.count == 1) {
            EXPECT_GT(t.accepted.load(), 2u) << p.row->name << " taken in the mix";
        }
    }

    // In step afterwards: every setting that shapes the image is written and taken, the block reads the request the
    // camera keeps, and the next image carries it.
    ASSERT_EQ(tqSetParamInt(nullptr, "auto_bandwidth_calculation", 0), 0);
    ASSERT_EQ(tqSetParamInt(nullptr, "debug_level", 3), 0);
    for (const char* name : {"aeag", "trigger_source", "imgdataformat", "offsetX", "offsetY"})
        ASSERT_EQ(tqSetParamInt(h_, name, 0), 0) << name;
    // A camera that reads whole lines (a KD2C without the horizontal window) takes only the whole width.
    int width_min = 0, width_max = 0;
    ASSERT_EQ(tqGetParamInt(h_, "width:min", &width_min), 0);
    ASSERT_EQ(tqGetParamInt(h_, "width:max", &width_max), 0);
    const int width_written = width_min == width_max ? width_max : 128;
    ASSERT_EQ(tqSetParamInt(h_, "width", width_written), 0);
    ASSERT_EQ(tqSetParamInt(h_, "height", 64), 0);
    ASSERT_EQ(tqSetParamInt(h_, "exposure", 1500), 0);
    d.row = "in step";
    ASSERT_EQ(kvIsAcquisition(h_), 1);
    SETMODE now{};
    now.wSize = sizeof now;
    ASSERT_EQ(kvGetModeEx(h_, &now), 0);
    int offset_x = -1, offset_y = -1, width = 0, height = 0, exposure = 0;
    ASSERT_EQ(tqGetParamInt(h_, "offsetX", &offset_x), 0);
    ASSERT_EQ(tqGetParamInt(h_, "offsetY", &offset_y), 0);
    ASSERT_EQ(tqGetParamInt(h_, "width", &width), 0);
    ASSERT_EQ(tqGetParamInt(h_, "height", &height), 0);
    ASSERT_EQ(tqGetParamInt(h_, "exposure", &exposure), 0);
    EXPECT_EQ(offset_x, 0);
    EXPECT_EQ(offset_y, 0);
    EXPECT_EQ(width, width_written);
    EXPECT_EQ(height, 64);
    // A kd request keeps the exposure its sensor applies, which lies within a step below the value written: the
    // CMV2000's steps of about 2.7 microseconds, the EV76C560's sixteenths of a line (the clock the mix left).
    EXPECT_LE(now.dwExposure, static_cast<uint32_t>(exposure));
    EXPECT_LT(static_cast<uint32_t>(exposure) - now.dwExposure, 16u);
    EXPECT_EQ(now.dwMode, tqGetContext(h_)->dwCameraMode);
    EXPECT_EQ(now.dwOffsetX, static_cast<uint32_t>(offset_x));
    EXPECT_EQ(now.dwOffsetY, static_cast<uint32_t>(offset_y));
    EXPECT_EQ(now.dwWidth, static_cast<uint32_t>(width));
    EXPECT_EQ(now.dwHeight, static_cast<uint32_t>(height));
    TQ_IMG img{};
    img.size = sizeof img;
    ASSERT_EQ(tqGetImage(h_, 10000, &img), 0);
    EXPECT_EQ(img.width, static_cast<uint32_t>(width));
    EXPECT_EQ(img.height, static_cast<uint32_t>(height));
    EXPECT_EQ(img.frm, 0u);
    EXPECT_EQ(stop(0), 0);
    pacer.end();
    // Every row of the case's share driven, but for the flash rows on a camera whose flash cannot be used.
    const std::vector<const Row*> rows = tqmix::all_rows();
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row* r = rows[i];
        const bool dealt_here =
            (r->drive != Drive::Any && r->drive != Drive::Serial) || in_share(m_, *r, i, seconds == 0);
        if (r->drive == Drive::No || !dealt(r->name) || !dealt_here || flash_less(m_, *r)) continue;
        EXPECT_TRUE(did_something(*r, m_.tallies.at(r->name))) << r->name << " driven (not only refused)";
    }
}

INSTANTIATE_TEST_SUITE_P(EachKind, MixedThreads,
                         ::testing::Values(MixedCase{Camera::Kf9p, "KF9P"}, MixedCase{Camera::Kd2c, "KD2C"},
                                           MixedCase{Camera::Kdev, "KDEV"}, MixedCase{Camera::Kdno, "KDNO"}),
                         [](const ::testing::TestParamInfo<MixedCase>& info) { return std::string(info.param.name); });

} // namespace
