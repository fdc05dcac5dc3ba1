// A fake camera interface behind the producer's backend table: cameras, a typed parameter store, a frame
// source, scripted results and a call log. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "gentl/gentl_backend.h"

namespace gentl_test {

using Value = std::variant<int, float, std::string>;

struct FakeCamera {
    uint32_t serial = 0;
    std::string device_name = "TQ-KDEV Mono";
    std::string device_type = "USB3.0";
    int iscolor = 0;
    bool present = true;
};

class FakeBackend {
  public:
    // The one fake; install() puts its table into the producer, uninstall() restores the real backend.
    static FakeBackend& instance();
    void install();
    void uninstall();
    // Forgets cameras, open handles, scripts, the log, blobs and the frame settings.
    void reset();

    // Adds a camera (present) with the parameters every camera has; answers its camera index.
    size_t add_camera(const FakeCamera& camera);
    void set_present(size_t camera, bool present);
    size_t camera_count();

    // Parameters of one camera by name (":min"/":max" are names of their own).
    void set_param(size_t camera, const std::string& name, const Value& value);
    bool get_param(size_t camera, const std::string& name, Value* value);
    // Removes a parameter: reads and writes of it then answer 100 (unknown name).
    void drop_param(size_t camera, const std::string& name);
    void set_extension(size_t camera, uint32_t code, uint32_t value);
    // The number of records of the camera's bad-pixel list (0 after add_camera: no list).
    void set_bad_pixels(size_t camera, uint32_t records);

    // The next `count` calls with this key, after `skip` of them pass, answer `result`. Keys are the call name,
    // or the call name, a blank and the parameter name ("tqSetParamInt exposure").
    void script(const std::string& key, int result, int count = 1, int skip = 0);
    // Makes the enumeration answer `count` cameras however many are present (distinct serials of product type
    // 0x50, variant 0, listed on "USB3"; they do not open), for list-size tests; 0 switches it off.
    void set_mass_enumeration(uint32_t count);

    // Every call the producer made, one line each ("tqOpenDevice 0", "tqSetParamInt exposure 10000", ...).
    std::vector<std::string> calls();
    // Whether calls are logged at all (on after reset; benchmarks turn it off, a running stream makes millions).
    void set_call_log(bool on);
    void clear_calls();
    size_t count_calls(const std::string& prefix);
    // Cameras opened through tqOpenDevice and not closed.
    size_t open_handles();

    // Frame source: each tqGetImage waits `delay_ms` (never past its time-out) and delivers the next frame of
    // the current "width" x "height" at the "imgdataformat" depth; a stop ends the wait.
    void set_frame_delay(uint32_t delay_ms);
    uint64_t frames_delivered();
    // Calls of tqGetImage waiting for their frame now.
    uint32_t images_waiting();
    // The next `count` tqStopAcquisition calls are ignored by the camera: it keeps acquiring and a waiting
    // tqGetImage goes on waiting (a camera that does not stop in time).
    void set_stuck_stops(int count);
    // The next `count` image records come out broken: no image address, a bp_size of 1, or a width one more
    // than the parameter (an image taken before a change).
    enum class ImageFault { NullAddress, SmallSize, OtherWidth };
    void set_image_fault(ImageFault fault, int count);
    // Keeps one image per open and fills it only when its size changes (benchmarks: the copy is the producer's).
    void set_prefilled(bool prefilled);
    // Steady-clock time (ns) at which tqGetImage handed out this frame number; the last 4096 frames are kept.
    int64_t image_time_ns(uint32_t frame);

    // A resource blob served in place of the library's own for `id`.
    void set_resource(int id, const std::string& bytes);

    // The camera a handle opened, or -1.
    int camera_of(void* handle);

    // Entry points of the table.
    static int kvGetNumberDevices(const char* name, uint32_t* count);
    static int kvGetDevice(uint32_t index, uint32_t* serial);
    static int kvGetExtention(void* handle, uint32_t code, uint32_t* value);
    static int kvSetExtention(void* handle, uint32_t code, uint32_t value);
    static int tqOpenDevice(uint32_t index, void** handle);
    static int tqCloseDevice(void* handle);
    static int tqStartAcquisition(void* handle);
    static int tqStopAcquisition(void* handle);
    static int tqGetImage(void* handle, uint32_t timeout_ms, TQ_IMG* image);
    static int tqGetParamInt(void* handle, const char* name, int* value);
    static int tqGetParamFloat(void* handle, const char* name, float* value);
    static int tqGetParamString(void* handle, const char* name, char* buffer, uint32_t size);
    static int tqSetParamInt(void* handle, const char* name, int value);
    static int tqSetParamFloat(void* handle, const char* name, float value);
    static int tqSetParamString(void* handle, const char* name, const char* value, uint32_t size);
    static int kvGetBadPixelsList(void* handle, BADPIXELSTATISTICS** list);
    static size_t SizeofResource(HMODULE module, int id);
    static const void* LoadResource(HMODULE module, int id);

  private:
    struct Camera {
        FakeCamera identity;
        std::map<std::string, Value> params;
        std::map<uint32_t, uint32_t> extensions;
        uint32_t bad_pixels = 0;
    };
    struct Open {
        size_t camera;
        bool acquiring = false;
        uint64_t frame = 0;
        std::vector<uint8_t> image;
        BADPIXELSTATISTICS bad_pixels{};
        BADPIXEL bad_pixel{};
    };
    struct Script {
        int skip, count, result;
    };

    // The scripted answer of this call, if any (under the lock).
    bool scripted(const std::string& key, int* result);
    void log(const std::string& line);
    Open* open_of(void* handle); // under the lock
    int get_param_locked(void* handle, const char* name, Value* value);
    int set_param_locked(void* handle, const char* call, const char* name, const Value& value);
    // Serial of the enumeration index, or false.
    bool enumerated(uint32_t index, uint32_t* serial, size_t* camera);

    std::mutex mutex_;
    std::condition_variable stop_;
    std::vector<Camera> cameras_;
    std::map<void*, Open*> opens_;
    std::map<std::string, std::vector<Script>> scripts_;
    std::vector<std::string> log_;
    std::map<int, std::string> blobs_;
    uint32_t mass_ = 0;
    uint32_t delay_ms_ = 0;
    uint64_t delivered_ = 0;
    uint32_t waiting_ = 0;
    int stuck_stops_ = 0;
    ImageFault fault_ = ImageFault::NullAddress;
    int fault_count_ = 0;
    bool prefilled_ = false;
    bool call_log_ = true;
    std::vector<int64_t> image_times_ = std::vector<int64_t>(4096);
    GentlBackend table_{};
};

} // namespace gentl_test
