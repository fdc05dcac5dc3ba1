// The mixed-thread test's table of the public surface: one row per exported entry point (tq, kv, kv77, kvfs and
// the flash-file calls, the pixel kernels, the GenTL producer's calls) and one per tq parameter name, each row with
// the call it makes on a live camera, how the test drives it, and the answers the documented codes allow.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "param_catalogue.h"
#include "tqcam/kv.h"

namespace tqmix {

// The answers a row allows (docs/status-codes.md gives each code's causes; the rows' comments say which cause a
// code stands for where it is not plain).
struct Codes {
    int list[24] = {};
    int count = 0;
    constexpr Codes(std::initializer_list<int> codes) {
        for (int c : codes)
            list[count++] = c;
    }
    constexpr bool has(int rc) const {
        for (int i = 0; i < count; ++i)
            if (list[i] == rc) return true;
        return false;
    }
};

// What a callable answers when it made no call of its subject (what it needs was not there, such as a field to
// merge): not counted as an answer.
constexpr int kNotCalled = INT_MIN;
// What a callable answers when it checked its subject's answers itself (several calls of it, each against the row):
// counted as a call.
constexpr int kChecked = INT_MIN + 1;

enum class Drive : uint8_t {
    Any,    // drawn by the mixing threads, each dealing the whole table in a seeded order
    Serial, // drawn like Any, but one such call at a time (the calls documented for one thread at a time)
    Rounds, // the rounds thread's starts and stops
    Images, // the image threads' steps (tq images under both policies, the kv field road)
    Gentl,  // the GenTL thread's sessions, in table order
    No,     // not driven: `why` says why
};

enum class Camera { Kf9p, Kd2c, Kdev, Kdno };

class Random {
  public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return n ? static_cast<uint32_t>(next() % n) : 0; }
    bool coin() { return next() & 1; }

  private:
    uint64_t state_;
};

struct Mix;
struct Draw;
using Call = int (*)(Mix&, Draw&);

struct Row {
    const char* name; // the exported entry point
    Drive drive;
    Call call;
    Codes allowed;
    const char* why = nullptr; // why a row is not driven
};

// A tq parameter name: how the mix writes it (the two values it alternates between, chosen at set-up) and the
// answers its reads and writes allow.
enum class Values : uint8_t {
    ReadOnly,  // every write answers 109
    Fixed,     // the two values of the row
    Range,     // the range's ends read at set-up (":min" and ":max")
    Keep,      // the value read at set-up, written back (a change would end the images: see the row)
    Scenario,  // the row's own write (`write` below)
    Command,   // a command: written 1
    Text,      // a text: the row's two texts
    HandleLess // written without a handle
};

struct ParamRow {
    const char* name;
    tqtest::Kind kind;
    Values values;
    double a, b;                                    // Fixed: the two values
    Codes write_allowed;                            // answers of a write
    Codes read_allowed;                             // answers of a read of the value or a range
    int (*write)(Mix&, Draw&, int which) = nullptr; // Scenario
    const char* texts[2] = {nullptr, nullptr};      // Text
    bool lifted = false; // a refusal at set-up that another row's call lifts (then the write answers 0)
};

// One row's answers over a run.
struct Tally {
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> micros{0};                         // CPU time of the calling thread in the row's calls
    std::atomic<uint64_t> wall_micros{0}, longest_micros{0}; // wall time of the row's calls, and its longest call
    void add_wall(uint64_t us) {
        wall_micros += us;
        for (uint64_t seen = longest_micros; us > seen && !longest_micros.compare_exchange_weak(seen, us);) {
        }
    }
    std::mutex lock;
    std::vector<std::pair<int, uint64_t>> answers; // answer, count
    void add(int rc);
};

// A planned write of a parameter on this camera: its two values, and whether the camera takes them.
struct ParamPlan {
    const ParamRow* row = nullptr;
    double values[2] = {};
    std::atomic<uint32_t> writes{1}; // which value comes next: the set-up left the first
    bool writable = false;           // both values answered 0 in the set-up's pass
    int refusal = 0;                 // the set-up's answer when not writable
};

// The camera of a case and what the threads share.
struct Mix {
    Camera camera;
    int family = 0;
    uint32_t serial = 0;
    char serial_text[16] = {};
    char inst_path[256] = {};
    char user_id[64] = {};
    bool colour = false;
    uint32_t model = 0;
    uint32_t devices = 0;        // cameras listed at set-up: the case's one
    void* h = nullptr;           // the tq handle of the case, open throughout
    void* hk = nullptr;          // a kv handle of the same camera, open throughout
    std::deque<ParamPlan> plans; // one per parameter row, in the table's order
    std::mutex serial_calls;     // Drive::Serial
    // The rounds thread hands the stopped camera to the GenTL thread for a session, which opens it, starts its
    // stream (a start while the camera runs answers -1001), stops it and closes it, and takes it back afterwards.
    std::mutex turn_lock;
    std::condition_variable turn_changed;
    bool gentl_turn = false;
    // Held by the tq image thread for each image call and by the GenTL thread for its session.
    std::mutex image_calls;
    // A raw-data snapshot of a frame the kv road merged, for the offline calls to load.
    std::mutex snapshot_lock;
    std::vector<uint8_t> snapshot;
    std::atomic<bool> done{false};
    std::atomic<bool> rounds_over{false}; // the long run's rounds ended: the mixing threads make up their rows
    std::atomic<uint64_t> dealt{0};       // the mixing threads' deals so far
    std::atomic<int> made_up{0};          // mixing threads whose every row did something
    std::atomic<uint32_t> passes[2] = {}; // passes over the whole table each mixing thread completed (the long run)
    std::chrono::steady_clock::time_point dealt_at{}; // when the mixing threads were through (the report's)
    std::atomic<uint64_t> tq_images{0}, own_buffer_images{0}, library_buffer_images{0}, kv_frames{0}, gentl_buffers{0};

    // Every answer by the row or parameter it came from ("write <name>", "read <name>" for the parameters), made
    // before the threads start.
    std::map<std::string, Tally, std::less<>> tallies;
    // Answers a row gave outside its allowed set (row name and answer), kept for the test's report.
    std::mutex failures_lock;
    std::vector<std::pair<std::string, uint64_t>> failures; // each distinct one with its count
    void fail(const char* row, int rc, const char* what = "");
    // Tallies an answer under `name` and checks it against `allowed`; `via` names the row that made the call.
    void record(const std::string& name, int rc, const Codes& allowed, const char* via);
    // A parameter's write against its plan (what the camera takes, or its refusal), a read against its row.
    void check_write(const ParamPlan& plan, int rc, const char* via);
    void check_read(const ParamRow& row, int rc, const char* via);
};

// A thread's draw: its random source and what its steps hand on to each other.
struct Draw {
    explicit Draw(uint64_t seed) : random(seed) {}
    Random random;
    void* field = nullptr; // the kv road's field
    KVSHADING planes{};    // the kv road's shading planes, made at its first shading merge
    std::vector<uint8_t> scratch;
    // GenTL session of the thread.
    void* tl = nullptr;
    void* iface = nullptr;
    void* dev = nullptr;
    void* port = nullptr;
    void* ds = nullptr;
    void* event = nullptr;
    void* buffers[3] = {};
    bool started = false; // the session's stream acquires
    std::vector<uint8_t> own;
    std::string device_id;
    // Checks an answer of a call the row makes beside its subject.
    Mix* mix = nullptr;
    const char* row = nullptr;
    void expect(int rc, const Codes& allowed, const char* what);
    // The answers this draw of the row allows, where the draw decides them (a subset of the row's own): a row's call
    // narrows them before it makes its call, and the caller holds the answer to them.
    bool narrowed = false;
    Codes narrowed_to{};
    void allow(const Codes& codes) {
        narrowed = true;
        narrowed_to = codes;
    }
    // A value the call read that differs from what the set-up found.
    void check_value(bool same, const char* what);
};

std::span<const Row> tq_rows();
std::span<const Row> kv_rows();
std::span<const Row> legacy_rows(); // kv77, kvfs and the flash-file calls
std::span<const Row> kernel_rows();
std::span<const Row> gentl_rows();
std::span<const ParamRow> param_rows();

// The whole table of entry points, in one list.
std::vector<const Row*> all_rows();
const Row* find_row(const char* name);

// The entry point a parameter is written or read by: tqSetParam/tqGetParam, or their Int, Float and String forms.
enum Variant { kParam, kInt, kFloat, kString };

// A parameter row's two values as the write of `which` gives them.
int write_param(Mix& m, Draw& d, const ParamPlan& plan, int which, int variant);
int read_param(Mix& m, Draw& d, const ParamRow& row, int suffix, int variant);

} // namespace tqmix
