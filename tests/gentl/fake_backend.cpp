// The fake camera interface of the producer's white-box tests.
#include "gentl/fake_backend.h"

#include <chrono>
#include <cstring>

#include "tqcam/kv.h"

namespace gentl_test {

namespace {

// These results are plain ints, with 0 for success, as the table's functions return them.
constexpr int kUnknownParam = 100;   // tq: unknown or null parameter name
constexpr int kTypeMismatch = 103;   // tq: wrong value type
constexpr int kStringTooSmall = 104; // tq: string buffer too small
constexpr int kNotAcquiring = 45;
constexpr int kTimeout = 10;
constexpr int kBadHandle = 1;
// Answered by tqOpenDevice for an index past the present cameras and for any index of a mass
// enumeration.
constexpr int kNoCamera = 56;

// Lower-case digits without a prefix or leading zeros. Both the device_sn parameter and the
// tqCloseDevice log line use it, so a test can compare the two as text.
std::string hex(uint32_t v) {
    char text[16];
    snprintf(text, sizeof text, "%x", v);
    return text;
}

// Sets the size of the image that tqGetImage builds. Formats not named here count as one byte per
// pixel.
uint32_t bytes_per_pixel(int format) {
    switch (format) {
    case TQ_IMG_MONO16:
    case TQ_IMG_RAW16:
        return 2;
    case TQ_IMG_BGR24:
    case TQ_IMG_PLANAR:
        return 3;
    case TQ_IMG_BGRA32:
        return 4;
    default:
        return 1;
    }
}

} // namespace

// The table's functions take no context argument, so each of them reaches the shared state through
// this one object. It is created at the first use and lives to the end of the program.
FakeBackend& FakeBackend::instance() {
    static FakeBackend fake;
    return fake;
}

// The initialiser goes by position, so its order must follow the members of GentlBackend. The
// table is a member rather than a local because its address is handed over and has to stay valid
// after the return.
void FakeBackend::install() {
    table_ = GentlBackend{kvGetNumberDevices, kvGetDevice,        kvGetExtention,    kvSetExtention,  tqOpenDevice,
                          tqCloseDevice,      tqStartAcquisition, tqStopAcquisition, tqGetImage,      tqGetParamInt,
                          tqGetParamFloat,    tqGetParamString,   tqSetParamInt,     tqSetParamFloat, tqSetParamString,
                          kvGetBadPixelsList, SizeofResource,     LoadResource};
    gentl_set_backend(&table_);
}

// Leaves the cameras, open handles and scripts as they are; reset clears those.
void FakeBackend::uninstall() {
    gentl_set_backend(nullptr);
}

// Handles given out before are unknown afterwards, and calls that need one answer kBadHandle.
// waiting_ is left alone because each tqGetImage in progress takes its own count back.
void FakeBackend::reset() {
    std::lock_guard hold(mutex_);
    cameras_.clear();
    for (auto& [handle, open] : opens_)
        delete open;
    opens_.clear();
    scripts_.clear();
    log_.clear();
    blobs_.clear();
    mass_ = 0;
    delay_ms_ = 0;
    delivered_ = 0;
    stuck_stops_ = 0;
    fault_count_ = 0;
    prefilled_ = false;
    call_log_ = true;
}

// Returns the index by which the tests name this camera. It holds until reset, since cameras are
// only appended and set_present hides one without removing it.
size_t FakeBackend::add_camera(const FakeCamera& camera) {
    std::lock_guard hold(mutex_);
    Camera c;
    c.identity = camera;
    // The type given here decides which setter works later: "exposure" holds an int, so
    // tqSetParamFloat on it answers kTypeMismatch.
    c.params = {
        {"exposure", 20000},
        {"exposure:min", 10},
        {"exposure:max", 1000000},
        {"imgdataformat", 0},
        {"acq_timing_mode", 0},
        {"width", 64},
        {"width:min", 8},
        {"width:max", 1280},
        {"height", 48},
        {"height:min", 8},
        {"height:max", 1024},
        {"iscolor", camera.iscolor},
        {"gain", 0.0f},
        {"gain:min", 0.0f},
        {"gain:max", 24.0f},
        {"device_name", camera.device_name},
        {"device_type", camera.device_type},
        {"device_sn", hex(camera.serial)},
    };
    // Code 1005 reads 12 on a new camera; other codes answer KV_ERR_INVALID_ARG until they are
    // set.
    c.extensions[1005] = 12;
    cameras_.push_back(std::move(c));
    return cameras_.size() - 1;
}

// The camera keeps its slot and its open handles; just the enumeration passes over it, which moves
// the enumeration index of the cameras behind it. An unknown camera index throws std::out_of_range
// from at().
void FakeBackend::set_present(size_t camera, bool present) {
    std::lock_guard hold(mutex_);
    cameras_.at(camera).identity.present = present;
}

size_t FakeBackend::camera_count() {
    std::lock_guard hold(mutex_);
    return cameras_.size();
}

// Creates the parameter or replaces it, even by a value of another type. The type check applies to
// the producer's setters, not to the tests.
void FakeBackend::set_param(size_t camera, const std::string& name, const Value& value) {
    std::lock_guard hold(mutex_);
    cameras_.at(camera).params[name] = value;
}

bool FakeBackend::get_param(size_t camera, const std::string& name, Value* value) {
    std::lock_guard hold(mutex_);
    auto& params = cameras_.at(camera).params;
    auto it = params.find(name);
    if (it == params.end()) return false;
    *value = it->second;
    return true;
}

// From then on the getters and setters answer kUnknownParam for this name, and tqGetImage takes a
// dropped width, height or format as 0.
void FakeBackend::drop_param(size_t camera, const std::string& name) {
    std::lock_guard hold(mutex_);
    cameras_.at(camera).params.erase(name);
}

void FakeBackend::set_extension(size_t camera, uint32_t code, uint32_t value) {
    std::lock_guard hold(mutex_);
    cameras_.at(camera).extensions[code] = value;
}

// The key is the call's name, for the parameter calls followed by a space and the parameter, as in
// "tqSetParamInt exposure". With skip 1 and count 2 the first call runs normally, the second and
// third answer result, and the fourth runs normally again.
void FakeBackend::script(const std::string& key, int result, int count, int skip) {
    std::lock_guard hold(mutex_);
    scripts_[key].push_back({skip, count, result});
}

// A count other than 0 hides the added cameras behind that many made-up serials; 0 brings them
// back.
void FakeBackend::set_mass_enumeration(uint32_t count) {
    std::lock_guard hold(mutex_);
    mass_ = count;
}

std::vector<std::string> FakeBackend::calls() {
    std::lock_guard hold(mutex_);
    return log_;
}

// Switching the log off keeps the lines already there, but count_calls does not see later calls.
void FakeBackend::set_call_log(bool on) {
    std::lock_guard hold(mutex_);
    call_log_ = on;
}

void FakeBackend::clear_calls() {
    std::lock_guard hold(mutex_);
    log_.clear();
}

// rfind with position 0 matches at the start of the line alone. "tqSetParamInt exposure" also
// counts lines for "exposure:min"; a space at the end of the prefix keeps those out.
size_t FakeBackend::count_calls(const std::string& prefix) {
    std::lock_guard hold(mutex_);
    size_t n = 0;
    for (const std::string& line : log_)
        if (line.rfind(prefix, 0) == 0) ++n;
    return n;
}

size_t FakeBackend::open_handles() {
    std::lock_guard hold(mutex_);
    return opens_.size();
}

void FakeBackend::set_frame_delay(uint32_t delay_ms) {
    std::lock_guard hold(mutex_);
    delay_ms_ = delay_ms;
    stop_.notify_all(); // waits in progress end by the new delay
}

// Lets a test hold back its stop or close until a tqGetImage is really inside its wait.
uint32_t FakeBackend::images_waiting() {
    std::lock_guard hold(mutex_);
    return waiting_;
}

void FakeBackend::set_stuck_stops(int count) {
    std::lock_guard hold(mutex_);
    stuck_stops_ = count;
}

// Applies to the next count images that are delivered into a structure; tqGetImage counts them
// down.
void FakeBackend::set_image_fault(ImageFault fault, int count) {
    std::lock_guard hold(mutex_);
    fault_ = fault;
    fault_count_ = count;
}

void FakeBackend::set_prefilled(bool prefilled) {
    std::lock_guard hold(mutex_);
    prefilled_ = prefilled;
}

// The times sit in a ring, so a frame's entry is overwritten once as many further frames as the
// ring holds have come. Ask for recent frames.
int64_t FakeBackend::image_time_ns(uint32_t frame) {
    std::lock_guard hold(mutex_);
    return image_times_[frame % image_times_.size()];
}

uint64_t FakeBackend::frames_delivered() {
    std::lock_guard hold(mutex_);
    return delivered_;
}

// The stored bytes take the place of the real resource of this id. A pointer obtained from
// LoadResource refers to them, so it must not be used after the id is set again or after reset.
void FakeBackend::set_resource(int id, const std::string& bytes) {
    std::lock_guard hold(mutex_);
    blobs_[id] = bytes;
}

int FakeBackend::camera_of(void* handle) {
    std::lock_guard hold(mutex_);
    Open* open = open_of(handle);
    return open ? static_cast<int>(open->camera) : -1;
}

// Called with mutex_ held. Scripts of one key are tried in order, and an answer ends the loop
// before later ones count their skips. With A (skip 0, count 1) and B (skip 1, count 1), A answers
// the first call, the second uses up B's skip and runs normally, and B answers the third.
bool FakeBackend::scripted(const std::string& key, int* result) {
    auto it = scripts_.find(key);
    if (it == scripts_.end()) return false;
    for (Script& s : it->second) {
        if (s.skip > 0) {
            --s.skip;
            continue;
        }
        if (s.count > 0) {
            --s.count;
            *result = s.result;
            return true;
        }
    }
    return false;
}

void FakeBackend::log(const std::string& line) {
    if (call_log_) log_.push_back(line);
}

// Looks the handle up by its address before anything reads through it, so a null or closed handle
// gives nullptr instead of a bad access. The result holds just while mutex_ is held, as a close
// deletes the object.
FakeBackend::Open* FakeBackend::open_of(void* handle) {
    auto it = opens_.find(handle);
    return it == opens_.end() ? nullptr : it->second;
}

// Maps an enumeration index to a serial and a camera slot, with mutex_ held. In mass enumeration
// the slot is SIZE_MAX, meaning no camera behind it, which tqOpenDevice has to check before
// indexing. Index 0x123 gives the serial 0x102350.
bool FakeBackend::enumerated(uint32_t index, uint32_t* serial, size_t* camera) {
    if (mass_) {
        if (index >= mass_) return false;
        // Product type 0x50, variant 0; the index in bits the identification key ignores.
        *serial = 0x50 | (index & 0xFF) << 8 | (index >> 8) << 20;
        *camera = SIZE_MAX;
        return true;
    }
    uint32_t n = 0;
    for (size_t i = 0; i < cameras_.size(); ++i) {
        if (!cameras_[i].identity.present) continue;
        // Counts present cameras only: with slots 0, 1 and 2 and slot 1 absent, index 1 gives slot
        // 2.
        if (n++ == index) {
            *serial = cameras_[i].identity.serial;
            *camera = i;
            return true;
        }
    }
    return false;
}

int FakeBackend::kvGetNumberDevices(const char* name, uint32_t* count) {
    FakeBackend& f = instance();
    std::lock_guard hold(f.mutex_);
    f.log(std::string("kvGetNumberDevices \"") + (name ? name : "(null)") + "\"");
    int result = 0;
    // The script is asked after logging and before the arguments are checked, so a scripted
    // failure still shows in the log and leaves *count untouched.
    if (f.scripted("kvGetNumberDevices", &result)) return result;
    if (!count) return KV_ERR_INVALID_ARG;
    uint32_t n = f.mass_;
    if (!n)
        for (const Camera& c : f.cameras_)
            if (c.identity.present) ++n;
    *count = n;
    return 0;
}

// Writes no log line, so count_calls cannot count it. An index past the end answers 1.
int FakeBackend::kvGetDevice(uint32_t index, uint32_t* serial) {
    FakeBackend& f = instance();
    std::lock_guard hold(f.mutex_);
    int result = 0;
    if (f.scripted("kvGetDevice", &result)) return result;
    if (!serial) return KV_ERR_INVALID_ARG;
    size_t camera = 0;
    return f.enumerated(index, serial, &camera) ? 0 : 1;
}

int FakeBackend::kvGetExtention(void* handle, uint32_t code, uint32_t* value) {
    FakeBackend& f = instance();
    std::lock_guard hold(f.mutex_);
    f.log("kvGetExtention " + std::to_string(code));
    int result = 0;
    if (f.scripted("kvGetExtention", &result)) return result;
    Open* open = f.open_of(handle);
    if (!open) return kBadHandle;
    auto& ext = f.cameras_[open->camera].extensions;
    auto it = ext.find(code);
    if (it == ext.end()) return KV_ERR_INVALID_ARG;
    *value = it->second;
    return 0;
}

int FakeBackend::kvSetExtention(void* handle, uint32_t code, uint32_t value) {
    FakeBackend& f = instance();
    std::lock_guard hold(f.mutex_);
    f.log("kvSetExtention " + std::to_string(code) + " " + std::to_string(value));
    int result = 0;
    if (f.scripted("kvSetExtention", &result)) return result;
    Open* open = f.open_of(handle);
    if (!open) return kBadHandle;
    // Creates the code if the camera does not have it yet, unlike a parameter, which must exist
    // before it can be set.
    f.cameras_[open->camera].extensions[code] = value;
    return 0;
}

int FakeBackend::tqOpenDevice(uint32_t index, void** handle) {
    FakeBackend& f = instance();
    std::lock_guard hold(f.mutex_);
    f.log("tqOpenDevice " + std::to_string(index));
    // The handle is set to KV_NO_DEVICE before the script is asked, so every failure after this
    // check leaves that value behind.
    if (!handle) return KV_ERR_INVALID_ARG;
    *handle = KV_NO_DEVICE;
    int result = 0;
    if (f.scripted("tqOpenDevice", &result)) return result;
    uint32_t serial = 0;
    size_t camera = 0;
    if (!f.enumerated(index, &serial, &camera) || camera == SIZE_MAX) return kNoCamera;
    // Each open gets its own acquisition state, frame counter and image, while parameters and
    // extensions belong to the camera and are shared by all its opens. The object's address serves
    // as both handle and key.
    auto* open = new Open;
    open->camera = camera;
    f.opens_[open] = open;
    *handle = open;
    return 0;
}

int FakeBackend::tqCloseDevice(void* handle) {
    FakeBackend& f = instance();
    std::unique_lock hold(f.mutex_);
    Open* open = f.open_of(handle);
    f.log("tqCloseDevice " + (open ? hex(f.cameras_[open->camera].identity.serial) : std::string("?")));
    // Closing an unknown handle succeeds, and its log line shows "?" instead of a serial.
    if (!open) return 0;
    // The handle leaves the map before the object is deleted. A tqGetImage woken here cannot go on
    // until the mutex is free, and then finds no entry instead of freed memory.
    f.opens_.erase(handle);
    open->acquiring = false;
    f.stop_.notify_all();
    delete open;
    return 0;
}

int FakeBackend::tqStartAcquisition(void* handle) {
    FakeBackend& f = instance();
    std::lock_guard hold(f.mutex_);
    f.log("tqStartAcquisition");
    int result = 0;
    if (f.scripted("tqStartAcquisition", &result)) return result;
    Open* open = f.open_of(handle);
    if (!open) return kBadHandle;
    // A second start without a stop in between is refused. The frame counter is not touched by
    // start or stop, so the numbers run on across a restart of the same open.
    if (open->acquiring) return 41;
    open->acquiring = true;
    return 0;
}

int FakeBackend::tqStopAcquisition(void* handle) {
    FakeBackend& f = instance();
    std::lock_guard hold(f.mutex_);
    f.log("tqStopAcquisition");
    Open* open = f.open_of(handle);
    if (!open) return kBadHandle;
    // A stuck stop reports success but leaves the acquisition running and wakes no waiting
    // tqGetImage. With a count of 2 the third stop takes effect.
    if (f.stuck_stops_ > 0) {
        --f.stuck_stops_;
        return 0;
    }
    open->acquiring = false;
    f.stop_.notify_all();
    return 0;
}

int FakeBackend::tqGetImage(void* handle, uint32_t timeout_ms, TQ_IMG* image) {
    FakeBackend& f = instance();
    std::unique_lock hold(f.mutex_);
    int result = 0;
    if (f.scripted("tqGetImage", &result)) return result;
    Open* open = f.open_of(handle);
    if (!open) return kBadHandle;
    if (!open->acquiring) return kNotAcquiring;
    // Waits out the frame delay (as it stands, so a change ends a wait early), never past the time-out; a stop
    // or a close ends the wait.
    const auto start = std::chrono::steady_clock::now();
    // Worked out anew at each use from the current delay. With a delay of 50 and a time-out of 20
    // the wait lasts 20 ms and ends in kTimeout; with 20 and 50 an image comes after 20 ms.
    auto due = [&] { return start + std::chrono::milliseconds(std::min(f.delay_ms_, timeout_ms)); };
    bool stopped = false;
    // Changed under the mutex, which wait_until releases, so images_waiting sees the count while
    // the wait is on.
    ++f.waiting_;
    for (;;) {
        // The mutex was free during the wait, so the open may have been deleted meanwhile; the old
        // pointer must not be used before this fresh lookup.
        Open* still = f.open_of(handle);
        if (!still || !still->acquiring) {
            stopped = true;
            break;
        }
        // The clock decides, not the wake-up: a notification meant for another handle, or a
        // spurious one, just leads back into the wait.
        if (std::chrono::steady_clock::now() >= due()) break;
        f.stop_.wait_until(hold, due());
    }
    --f.waiting_;
    open = f.open_of(handle);
    if (stopped || !open) return kNotAcquiring;
    // A delay equal to the time-out still delivers the image.
    if (f.delay_ms_ > timeout_ms) return kTimeout;
    const auto& params = f.cameras_[open->camera].params;
    // A missing parameter, or one that is not an int, counts as 0, so a dropped width gives an
    // empty image.
    auto number = [&params](const char* name) {
        auto it = params.find(name);
        return it != params.end() && std::holds_alternative<int>(it->second) ? std::get<int>(it->second) : 0;
    };
    const uint32_t width = static_cast<uint32_t>(number("width"));
    const uint32_t height = static_cast<uint32_t>(number("height"));
    const int format = number("imgdataformat");
    const size_t bytes = static_cast<size_t>(width) * height * bytes_per_pixel(format);
    // Every byte carries the low 8 bits of the frame number, so frame 257 is filled with 1. The
    // default 64 x 48 camera gives 3072 bytes in a one-byte format. With prefilled_ set, a buffer
    // of the right size keeps its content and the fill is saved. The buffer belongs to the open
    // and is used again, so the caller must copy the image before its next call.
    if (!f.prefilled_ || open->image.size() != bytes) open->image.assign(bytes, static_cast<uint8_t>(open->frame));
    if (image) {
        // Copies no more than the caller's size field allows, so a shorter structure is not
        // overrun; its size field comes back unchanged.
        const uint32_t size = std::min<uint32_t>(image->size, sizeof(TQ_IMG));
        TQ_IMG out{};
        out.size = image->size;
        out.bp = open->image.data();
        out.bp_size = static_cast<uint32_t>(open->image.size());
        out.frm = static_cast<uint32_t>(format);
        out.width = width;
        out.height = height;
        out.nframe = static_cast<uint32_t>(open->frame);
        // A fault changes the description, not the image itself: the last case reports a width of
        // 65 for a buffer made for 64.
        if (f.fault_count_ > 0) {
            --f.fault_count_;
            if (f.fault_ == ImageFault::NullAddress)
                out.bp = nullptr;
            else if (f.fault_ == ImageFault::SmallSize)
                out.bp_size = 1;
            else
                ++out.width;
        }
        memcpy(image, &out, size);
    }
    // Stored before the frame counter goes up, so the entry belongs to the number just reported in
    // nframe. The steady clock allows it to be compared with other times taken from that clock.
    f.image_times_[open->frame % f.image_times_.size()] =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    ++open->frame;
    ++f.delivered_;
    return 0;
}

// Expects mutex_ to be held, and copies the value out so that the getters can check its type
// afterwards.
int FakeBackend::get_param_locked(void* handle, const char* name, Value* value) {
    if (!name) return kUnknownParam;
    Open* open = open_of(handle);
    if (!open) return kBadHandle;
    auto& params = cameras_[open->camera].params;
    auto it = params.find(name);
    if (it == params.end()) return kUnknownParam;
    *value = it->second;
    return 0;
}

int FakeBackend::set_param_locked(void* handle, const char* call, const char* name, const Value& value) {
    int result = 0;
    // The key joins call and name, as in "tqSetParamInt exposure". It is asked before the handle
    // and the name are checked, so a script answers even for a handle that is not open.
    if (scripted(std::string(call) + " " + (name ? name : ""), &result)) return result;
    if (!name) return kUnknownParam;
    Open* open = open_of(handle);
    if (!open) return kBadHandle;
    auto& params = cameras_[open->camera].params;
    auto it = params.find(name);
    if (it == params.end()) return kUnknownParam;
    // The variant's index is its type, so a setter cannot change the type of a parameter.
    if (it->second.index() != value.index()) return kTypeMismatch;
    it->second = value;
    return 0;
}

int FakeBackend::tqGetParamInt(void* handle, const char* name, int* value) {
    FakeBackend& f = instance();
    std::lock_guard hold(f.mutex_);
    f.log(std::string("tqGetParamInt ") + (name ? name : "(null)"));
    int result = 0;
    if (f.scripted(std::string("tqGetParamInt ") + (name ? name : ""), &result)) return result;
    Value v;
    if (int rc = f.get_param_locked(handle, name, &v)) return rc;
    if (!std::holds_alternative<int>(v)) return kTypeMismatch;
    *value = std::get<int>(v);
    return 0;
}

int FakeBackend::tqGetParamFloat(void* handle, const char* name, float* value) {
    FakeBackend& f = instance();
    std::lock_guard hold(f.mutex_);
    f.log(std::string("tqGetParamFloat ") + (name ? name : "(null)"));
    int result = 0;
    if (f.scripted(std::string("tqGetParamFloat ") + (name ? name : ""), &result)) return result;
    Value v;
    if (int rc = f.get_param_locked(handle, name, &v)) return rc;
    // An int parameter can be read as a float, so "exposure" gives 20000.0. The reverse does not
    // hold: tqGetParamInt on "gain" answers kTypeMismatch.
    if (std::holds_alternative<float>(v))
        *value = std::get<float>(v);
    else if (std::holds_alternative<int>(v))
        *value = static_cast<float>(std::get<int>(v));
    else
        return kTypeMismatch;
    return 0;
}

int FakeBackend::tqGetParamString(void* handle, const char* name, char* buffer, uint32_t size) {
    FakeBackend& f = instance();
    std::lock_guard hold(f.mutex_);
    f.log(std::string("tqGetParamString ") + (name ? name : "(null)"));
    int result = 0;
    if (f.scripted(std::string("tqGetParamString ") + (name ? name : ""), &result)) return result;
    Value v;
    if (int rc = f.get_param_locked(handle, name, &v)) return rc;
    if (!std::holds_alternative<std::string>(v)) return kTypeMismatch;
    const std::string& text = std::get<std::string>(v);
    // The size includes the terminator: a text of 3 characters needs 4. When it is too small the
    // buffer is left untouched.
    if (!buffer || text.size() + 1 > size) return kStringTooSmall;
    memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

int FakeBackend::tqSetParamInt(void* handle, const char* name, int value) {
    FakeBackend& f = instance();
    std::lock_guard hold(f.mutex_);
    // Logged before the outcome is known, so refused and scripted sets appear in the log as well.
    f.log(std::string("tqSetParamInt ") + (name ? name : "(null)") + " " + std::to_string(value));
    return f.set_param_locked(handle, "tqSetParamInt", name, value);
}

int FakeBackend::tqSetParamFloat(void* handle, const char* name, float value) {
    FakeBackend& f = instance();
    std::lock_guard hold(f.mutex_);
    // std::to_string writes six decimals, so 1.5 is logged as "1.500000"; a prefix for count_calls
    // has to match that.
    f.log(std::string("tqSetParamFloat ") + (name ? name : "(null)") + " " + std::to_string(value));
    return f.set_param_locked(handle, "tqSetParamFloat", name, value);
}

int FakeBackend::tqSetParamString(void* handle, const char* name, const char* value, uint32_t size) {
    FakeBackend& f = instance();
    std::lock_guard hold(f.mutex_);
    // strnlen stops at size, so the text needs no terminator within it. A null value is stored as
    // an empty text.
    std::string text = value ? std::string(value, strnlen(value, size)) : std::string();
    f.log(std::string("tqSetParamString ") + (name ? name : "(null)") + " " + text);
    return f.set_param_locked(handle, "tqSetParamString", name, text);
}

// The camera's list as the interface hands it out: its count of records, one record standing for all of them.
int FakeBackend::kvGetBadPixelsList(void* handle, BADPIXELSTATISTICS** list) {
    FakeBackend& f = instance();
    std::lock_guard hold(f.mutex_);
    f.log("kvGetBadPixelsList");
    int result = 0;
    if (f.scripted("kvGetBadPixelsList", &result)) return result;
    if (!list) return KV_ERR_INVALID_ARG;
    Open* open = f.open_of(handle);
    if (!open) return kBadHandle;
    // The list lives in the open, so the pointer handed out is valid until the handle is closed,
    // and the next call on that handle rewrites it.
    open->bad_pixels = BADPIXELSTATISTICS{};
    open->bad_pixels.record_count = f.cameras_[open->camera].bad_pixels;
    // Null when the count is 0. For larger counts just one record exists behind the pointer, so a
    // reader must not go past the first.
    open->bad_pixels.records = open->bad_pixels.record_count ? &open->bad_pixel : nullptr;
    *list = &open->bad_pixels;
    return 0;
}

void FakeBackend::set_bad_pixels(size_t camera, uint32_t records) {
    std::lock_guard hold(mutex_);
    cameras_.at(camera).bad_pixels = records;
}

size_t FakeBackend::SizeofResource(HMODULE module, int id) {
    FakeBackend& f = instance();
    std::lock_guard hold(f.mutex_);
    auto it = f.blobs_.find(id);
    // The leading :: names the global function; without it the member would call itself. The
    // lookup is the same as in LoadResource, so size and bytes come from the same source for an
    // id.
    return it != f.blobs_.end() ? it->second.size() : ::SizeofResource(module, id);
}

const void* FakeBackend::LoadResource(HMODULE module, int id) {
    FakeBackend& f = instance();
    std::lock_guard hold(f.mutex_);
    auto it = f.blobs_.find(id);
    return it != f.blobs_.end() ? it->second.data() : ::LoadResource(module, id);
}

} // namespace gentl_test
