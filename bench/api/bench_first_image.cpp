// The first image after an open, in a fresh process, beside a steady-state image of the same camera: each
// measurement is a child process (bench/child.h) that opens the camera, starts the acquisition, and takes its first
// image and then a run of steady ones, each with its frame already waiting, and counts the CPU time of the calling
// thread and the page faults of the whole process inside each call. Triggered entries take each frame by software
// trigger (no stream shares the core while an image is taken); the free-running ones (`..._free`) let the camera
// stream for 1.5 s before the first image, as an application that starts and then asks. tq cameras: one tqGetImage
// (merge, processing, bitmap) of the simulated colour KF9P (BGR24, 2592 x 1944) and monochrome KD2C (8-bit grey and
// BGR24, 2048 x 1088); the virtual B274 through the kv calls an application chains (merge, kvProcessFrame,
// kvRetrieveBitmapAdv to BGR24). The entry's time is the median over the children of their first image's CPU time,
// its baseline the median of their steady medians; `first_faults` and `steady_faults` are the page faults (medians),
// `first_wall_ms` and `steady_wall_ms` the wall times beside them.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ccd/b274_filter.h"
#include "child.h"
#include "interleave.h"
#include "sim/core/tqsim.h"
#include "sim/models/usb20_camera.h"
#include "sim/models/usb30_camera.h"
#include "sim/parts/kf_image_source.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

namespace {

constexpr uint32_t kWaitMs = 5000;
constexpr uint32_t kSoftwareTrigger = 4; // a frame per kvPingTrigger
constexpr int kSteadyImages = 9;
constexpr int kChildren = 7;
constexpr double kFirstImageGoal = 0.5;                        // the first image at most twice a steady one's CPU time
constexpr double kExtraFaultsGoal = 64;                        // and at most this many page faults more
constexpr auto kFreeRunLead = std::chrono::milliseconds(1500); // streaming before the first image of a free run

using Clock = std::chrono::steady_clock;

// The whole process's page faults: the library's own threads (the family worker, the stream's transfers) take
// the first touches of what an image needs as well as the calling thread does.
long process_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt + u.ru_majflt;
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// One timed call: the calling thread's CPU seconds in it, its wall seconds and the page faults the process took
// meanwhile.
struct Call {
    double cpu = 0, wall = 0;
    long faults = 0;
    Call& operator+=(const Call& c) {
        cpu += c.cpu, wall += c.wall, faults += c.faults;
        return *this;
    }
};

template <class F> Call timed(F&& f, int& rc) {
    const long faults = process_faults();
    const double cpu = thread_cpu_seconds();
    const auto start = Clock::now();
    rc = f();
    return {thread_cpu_seconds() - cpu, std::chrono::duration<double>(Clock::now() - start).count(),
            process_faults() - faults};
}

// Takes the first image and kSteadyImages more with `image` (0 or a failure) and keeps their calls; 0 or 1.
template <class Image> int take_images(Image&& image, Call& first, std::vector<Call>& steady) {
    steady.assign(kSteadyImages, Call{});
    if (image(first)) return 1;
    for (Call& c : steady)
        if (image(c)) return 1;
    return 0;
}

// Prints "first_cpu first_faults first_wall steady_cpu steady_faults steady_wall" (seconds; the steady values:
// medians) and answers 0.
int report(const Call& first, const std::vector<Call>& steady) {
    std::vector<double> cpu, faults, wall;
    for (const Call& c : steady)
        cpu.push_back(c.cpu), faults.push_back(static_cast<double>(c.faults)), wall.push_back(c.wall);
    std::printf("%.9f %ld %.9f %.9f %.0f %.9f\n", first.cpu, first.faults, first.wall, tqbench::median(cpu),
                tqbench::median(faults), tqbench::median(wall));
    return 0;
}

int fail(const char* what, int rc) {
    std::fprintf(stderr, "first_image child: %s answered %d\n", what, rc);
    return 1;
}

// The child's camera handle, stopped and closed on every way out (its context then leaves /dev/shm).
struct Opened {
    void* h = KV_NO_DEVICE;
    bool tq = true;
    KVGETBITMAP bitmap{};
    ~Opened() {
        if (h == KV_NO_DEVICE) return;
        if (tq) {
            tqStopAcquisition(h);
            tqCloseDevice(h);
            return;
        }
        if (bitmap.pData) kvFreeBitmap(h, &bitmap.pData);
        kvStopAcquisition(h);
        kvUninitialize(h);
    }
};

// A tq camera of the simulator: opened by serial, the format set, on software trigger or free-running.
int tq_child(const std::string& model, uint32_t format, bool free_run) {
    uint32_t serial = 0;
    if (model == "KF9P") {
        tqsim::Usb20CameraConfig config = tqsim::Usb20CameraConfig::ready(3);
        std::shared_ptr<tqsim::Usb20Camera> camera;
        if (tqsim::Usb20Camera::add(config, &camera) < 0) return fail("adding the KF9P", -1);
        camera->set_source(std::make_shared<tqsim::KfImageSource>());
        serial = config.serial;
    } else {
        serial = 0x13320250;
        if (tqsim::Usb30Camera::add(tqsim::Usb30CameraConfig::kd2c_sensor(serial)) < 0)
            return fail("adding the KD2C", -1);
    }
    char id[16];
    std::snprintf(id, sizeof id, "%08X", serial);
    Opened opened;
    if (int rc = tqOpenDeviceBy(TQ_OPEN_BY_SERIAL, id, &opened.h)) return fail("tqOpenDeviceBy", rc);
    void* h = opened.h;
    if (int rc = tqSetParamInt(h, "imgdataformat", static_cast<int>(format))) return fail("imgdataformat", rc);
    if (!free_run)
        if (int rc = kvSetTrigger(h, kSoftwareTrigger, 0)) return fail("kvSetTrigger", rc);
    if (int rc = tqStartAcquisition(h)) return fail("tqStartAcquisition", rc);
    if (free_run) std::this_thread::sleep_for(kFreeRunLead);
    TQ_IMG img{};
    img.size = sizeof img;
    auto image = [&](Call& call) {
        if (!free_run)
            if (int rc = kvPingTrigger(h)) return fail("kvPingTrigger", rc);
        if (int rc = kvWaitForField(h, kWaitMs)) return fail("kvWaitForField", rc);
        int rc = 0;
        call = timed([&] { return tqGetImage(h, kWaitMs, &img); }, rc);
        return rc ? fail("tqGetImage", rc) : 0;
    };
    Call first;
    std::vector<Call> steady;
    if (take_images(image, first, steady)) return 1;
    return report(first, steady);
}

// The virtual B274 through the kv calls: each image is the merge of the fields of one frame (the waits for
// them not timed), the processing and the bitmap.
int b274_child() {
    Opened opened{.tq = false};
    if (int rc = kvInitialize("B274", 0x800080, &opened.h)) return fail("kvInitialize", rc);
    void* h = opened.h;
    if (int rc = kvInitializeHardware(h)) return fail("kvInitializeHardware", rc);
    if (int rc = kvSetMode(h, 50000, 0, 0, 0, 0, 0)) return fail("kvSetMode", rc);
    if (int rc = tqbench::set_b274_colour_filter(h)) return fail("kvSetupFilter", rc);
    if (int rc = kvSetBitmapFormat(h, 1)) return fail("kvSetBitmapFormat", rc);
    if (int rc = kvStartAcquisition(h)) return fail("kvStartAcquisition", rc);
    KVGETBITMAP& bitmap = opened.bitmap;
    const KVGETBITMAPOPT options = {1, 0, 0, 1};
    auto image = [&](Call& call) {
        call = {};
        for (;;) {
            if (int rc = kvWaitForField(h, kWaitMs)) return fail("kvWaitForField", rc);
            FLD* field = nullptr;
            if (kvAcquireField(h, &field) != KV_SUCCESS) continue;
            int rc = 0;
            call += timed([&] { return kvUpdateFrame(h, field); }, rc);
            if (rc) return fail("kvUpdateFrame", rc);
            if (kvIsFrameComplete(h) == 1) break;
        }
        int rc = 0;
        call += timed(
            [&] {
                const int p = kvProcessFrame(h);
                return p ? p : kvRetrieveBitmapAdv(h, &bitmap, &options);
            },
            rc);
        return rc ? fail("processing", rc) : 0;
    };
    Call first;
    std::vector<Call> steady;
    if (take_images(image, first, steady)) return 1;
    return report(first, steady);
}

const bool child_registered = tqbench::register_child("first_image", [](const std::vector<std::string>& args) {
    if (args.empty()) return 2;
    if (args[0] == "B274") return b274_child();
    return tq_child(args[0], args.size() > 1 ? static_cast<uint32_t>(std::stoul(args[1])) : 2,
                    args.size() > 2 && args[2] == "free");
});

void first_image(benchmark::State& state, const std::string& key, const std::vector<std::string>& args, uint32_t width,
                 uint32_t height) {
    std::vector<double> firsts, steadies, first_faults, steady_faults, first_walls, steady_walls;
    for (auto _ : state) {
        for (int child = 0; child < kChildren; ++child) {
            std::string out;
            if (!tqbench::run_child("first_image", args, out))
                return state.SkipWithError(("the child for " + args[0] + " failed").c_str());
            std::istringstream in(out);
            double first = 0, first_wall = 0, steady = 0, steady_f = 0, steady_wall = 0;
            long first_f = 0;
            if (!(in >> first >> first_f >> first_wall >> steady >> steady_f >> steady_wall))
                return state.SkipWithError(("the child for " + args[0] + " printed no times").c_str());
            firsts.push_back(first), steadies.push_back(steady);
            first_faults.push_back(static_cast<double>(first_f)), steady_faults.push_back(steady_f);
            first_walls.push_back(first_wall), steady_walls.push_back(steady_wall);
        }
        state.SetIterationTime(tqbench::median(firsts));
    }
    tqbench::keep(state, key, {tqbench::median(firsts), tqbench::median(steadies), 0, static_cast<int>(firsts.size())},
                  {{"pixels", static_cast<double>(width) * height},
                   {"goal_ratio", kFirstImageGoal},
                   {"first_faults", tqbench::median(first_faults)},
                   {"steady_faults", tqbench::median(steady_faults)},
                   {"faults_goal", kExtraFaultsGoal},
                   {"first_wall_ms", 1e3 * tqbench::median(first_walls)},
                   {"steady_wall_ms", 1e3 * tqbench::median(steady_walls)}});
}

const bool registered = [] {
    const struct {
        const char* name;
        std::vector<std::string> args;
        uint32_t width, height;
    } cameras[] = {{"KF9P_BGR24", {"KF9P", "2"}, 2592, 1944},
                   {"KD2C_MONO8", {"KD2C", "0"}, 2048, 1088},
                   {"KD2C_BGR24", {"KD2C", "2"}, 2048, 1088},
                   {"KF9P_BGR24_free", {"KF9P", "2", "free"}, 2592, 1944},
                   {"KD2C_BGR24_free", {"KD2C", "2", "free"}, 2048, 1088},
                   {"B274_BGR24", {"B274"}, 1652, 1247}};
    for (const auto& c : cameras) {
        const std::vector<std::string> args = c.args;
        const uint32_t w = c.width, h = c.height;
        tqbench::register_pair(
            std::string("first_image/") + c.name + "/",
            [args, w, h](benchmark::State& s, const std::string& key) { first_image(s, key, args, w, h); });
    }
    return true;
}();

} // namespace
