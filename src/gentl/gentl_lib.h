// GenTL producer internals: the records behind every handle, the library state, the tree lock, the handle
// registry, the log line and the helpers the information answers share.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/catalogue.h"
#include "gentl/gentl_types.h"
#include "platform/platform.h"
#include "tqcam/tq.h"

namespace gentl {

constexpr size_t kSlots = 256; // every list of the tree: interfaces, devices, streams, buffers, event entries
constexpr size_t kText = 256;  // every text field, terminating zero included

// Module types answered by GetModuleType.
constexpr int32_t kTypeSystem = 1;
constexpr int32_t kTypeInterface = 2;
constexpr int32_t kTypeDevice = 3;
constexpr int32_t kTypeRemotePort = 4;
constexpr int32_t kTypeStream = 5;
constexpr int32_t kTypeBuffer = 6;
constexpr int32_t kTypeEvent = 7;
constexpr int32_t kTypeNone = 1000;

// Resource numbers of the embedded module description files.
constexpr int kResourceDeviceDescription = 117;
constexpr int kResourceSystemXml = 118;
constexpr int kResourceInterfaceXml = 119;
constexpr int kResourceDeviceXml = 120;
constexpr int kResourceStreamXml = 121;

// Values the producer sets at open.
constexpr int32_t kAcquisitionTimeoutMs = 1000;
constexpr int32_t kExposureModeTimed = 1;
constexpr int32_t kAcquisitionModeContinuous = 2;
constexpr int kDefaultExposureUs = 10000;
constexpr uint32_t kExtensionOutputBitDepth = 1005;
constexpr uint64_t GENTL_INFINITE = 0xFFFFFFFFFFFFFFFFull;
constexpr int32_t kAccessStatusReadWrite = 1;

struct TL_Record;
struct IF_Record;
struct DEV_Record;
struct STREAM_Record;
struct BUFFER_Record;
struct EVENT_Record;

// One per module; the port handle of a module is the module handle itself.
struct PORT_Record {
    void* owner = nullptr;
    char id[kText] = {};
    char vendor[kText] = {};
    char model[kText] = {};
    char tl_type[kText] = {};
    char module[kText] = {};
    bool8_t little_endian = 1;
    bool8_t big_endian = 0;
    bool8_t read_access = 1;
    bool8_t write_access = 1;
    bool8_t not_available = 0;
    bool8_t not_implemented = 0;
    char version[kText] = "1.0";
    char port_name[kText] = {};
    const char* xml_text = nullptr;
    uint64_t xml_address = 0;
    uint32_t xml_size = 0;
    char url[kText] = {};
    uint32_t schema_major = 1, schema_minor = 1;
    uint32_t file_major = 1, file_minor = 0, file_subminor = 7;
};

// New-buffer event of a data stream or of one buffer: a bounded FIFO of entries under its own lock, a condition
// variable in place of a counting signal (a wake-up always finds the queue as it is), and a reference count so
// that a waiter in EventGetData keeps the record alive while the event is unregistered beneath it.
struct EVENT_Record {
    std::mutex lock;
    std::condition_variable signal;
    void* owner = nullptr;
    int32_t owner_type = 0;
    int32_t event_type = EVENT_NEW_BUFFER;
    STREAM_Record* stream = nullptr; // the stream whose thread posts; the owner's stream for a buffer's event
    int64_t fired = 0;               // entries ever posted, the dropped ones of a full queue included
    int32_t in_queue = 0;
    size_t head = 0; // place of the oldest entry
    std::array<EVENT_NEW_BUFFER_DATA, kSlots> entries{};
    int references = 1; // the owner's, plus one per waiter
    bool dead = false;  // unregistered: waiters answer abort, the last one out frees the record
    // EventKill ends every wait in progress with abort; a kill that finds no waiter ends the next wait instead,
    // so that a consumer's stop is never lost between two waits of its acquisition thread.
    int waiters = 0;
    uint64_t kills = 0;
    bool kill_pending = false;
};

struct BUFFER_Record {
    STREAM_Record* stream = nullptr;
    EVENT_Record* event = nullptr;
    HANDLE lock = nullptr;
    void* memory = nullptr;
    uint64_t size = 0;
    void* user_pointer = nullptr;
    uint64_t time_stamp = 0;
    bool8_t new_data = 0, queued = 0, acquiring = 0, incomplete = 0;
    char tl_type[260] = {};
    uint64_t size_filled = 0, width = 0, height = 0;
    uint64_t x_offset = 0, y_offset = 0, x_padding = 0, y_padding = 0;
    uint64_t frame_id = 0;
    bool8_t image_present = 0;
    uint64_t image_offset = 0, payload_type = 0, pixel_format = 0;
    uint64_t pixel_format_namespace = 0, delivered_chunk_payload_size = 0, chunk_layout_id = 0;
    uint64_t delivered_image_height = 0;
    char file_name[kText] = "filename";
    bool8_t consumer_memory = 0, in_input_pool = 0, in_output_queue = 0;
    TQ_IMG last_image{};
};

struct STREAM_Record {
    DEV_Record* device = nullptr;
    PORT_Record* port = nullptr;
    std::array<BUFFER_Record*, kSlots> buffers{};
    EVENT_Record* event = nullptr;
    char id[kText] = {};
    // Changed by the calls and by the stream thread; a decrement never passes 0.
    std::atomic<uint64_t> delivered{0}, underrun{0}, announced{0}, queued{0}, awaiting_delivery{0}, started{0};
    std::atomic<uint64_t> payload_size{0};
    std::atomic<bool8_t> grabbing{0};
    bool8_t defines_payload_size = 0;
    char tl_type[kText] = {};
    std::atomic<uint64_t> remaining{0}; // GENTL_INFINITE is never counted down
    HANDLE thread_token = nullptr;      // held by the stream thread while it runs
    std::atomic<bool8_t> stop{0};
    // Guards the buffer slots, the buffers' flags and the event pointers. The stream thread takes this one and
    // never the tree lock, so a long call on another camera does not hold up this stream's delivery. Order:
    // tree, stream, buffer, event.
    std::mutex lock;

    // The stream thread, joined before it is started again and before the record goes.
    std::thread thread;
    // The buffer the thread is filling (under `lock`); revocation clears it, so the thread's delivery never
    // touches a buffer that went while it was copying.
    BUFFER_Record* filling = nullptr;
};

// Registers of the remote-device port that the producer keeps itself.
struct RemoteRegisters {
    int32_t exposure_mode = 0;
    int32_t acquisition_mode = 0;
    int32_t width_max = 0;
    int32_t height_max = 0;
    int32_t temperature_selector = 0;
    int32_t line_inverter = 0;
    int32_t line_mode = 0;
    int32_t acquisition_timeout_ms = 0;
    int32_t trigger_activation = 0;
    int32_t trigger_source = 0;
    int32_t ccm_selector = 0;
    int32_t line_format = 0;
    float device_temperature = 0.0f;
    int32_t gain_selector = 0;
    // Bit n: output line n + 1 is driven by its user output (LineSource UserOutputN or a UserOutputValue write),
    // which tells a low user output from a line switched off: "gpo_mode" is 0 for both.
    uint32_t user_output_lines = 0;
    // TLParamsLocked as the consumer last wrote it (0 or 1): the transport layer locks its parameters around an
    // acquisition and reads the lock back.
    int32_t tl_params_locked = 0;
};

struct DEV_Record {
    IF_Record* interface = nullptr;
    std::array<STREAM_Record*, kSlots> streams{};
    PORT_Record* port = nullptr;
    int32_t device_port_register = 0;
    PORT_Record* remote_port = nullptr;
    char id[kText] = {};
    char vendor[kText] = {};
    char model[kText] = {};
    char tl_type[kText] = {};
    char display_name[kText] = {};
    int32_t access_status = 0;
    void* camera = nullptr; // tq device handle; null while not open
    uint32_t serial = 0;
    uint32_t open = 0;
    RemoteRegisters registers;
    uint32_t output_bit_depth = 0;
    uint32_t mosaic = 0;
    // The consumer's access flags of the open: a read-only open may not change the camera.
    DEVICE_ACCESS_FLAGS access_flags = DEVICE_ACCESS_UNKNOWN;
};

struct IF_Record {
    std::array<DEV_Record*, kSlots> devices{};
    PORT_Record* port = nullptr;
    int32_t device_selector = 0;
    char id[kText] = {};
    char display_name[kText] = {};
    char tl_type[kText] = {};
};

struct TL_Record {
    PORT_Record* port = nullptr;
    int32_t interface_selector = 0;
    std::array<IF_Record*, kSlots> interfaces{};
};

struct Lib_Handle {
    TL_Record* system = nullptr;
    int32_t last_error = 0;
    bool initialised = false;
};

// The library state; read and written under the tree lock.
Lib_Handle& lib();
HMODULE& MyModule();

// One recursive lock over the library state, the tree's lists and the registry. Every exported call holds it
// for its body, never across a wait.
std::recursive_mutex& tree_mutex();
using TreeLock = std::lock_guard<std::recursive_mutex>;

// The registry of live records: address to module type. Records enter it when made and leave it before they
// are freed, so a handle is classified without ever being read.
void register_handle(const void* handle, int32_t type);
void forget_handle(const void* handle);
size_t registered_handles();
// Frees the registry's own memory once no record is left (the library's close).
void release_registry();

// Module type of a handle: 1 system ... 7 event, 1000 for none.
int32_t GetModuleType(const void* handle);

// Low 32 bits of a pointer, as log lines print it.
inline unsigned p32(const void* p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// A log line of at most 511 characters, built by bounded appends and written once, with a line end where its
// text has none.
class LogLine {
  public:
    LogLine() = default;
    explicit LogLine(const char* start) { add("%s", start); }
    void add(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Drops what the line holds and starts it again with the formatted text.
    void reset(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void write() const;
    // Adds the formatted closing text, writes the line and gives back the call's answer.
    GC_ERROR end(GC_ERROR code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    const char* text() const { return text_; }

  private:
    void append(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    char text_[512] = {};
    size_t length_ = 0;
};

// An id is read at most kText bytes far: one without a terminating zero there is no id.
inline bool id_readable(const char* id) {
    return id && strnlen(id, kText) < kText;
}

// Copies a text answer into a buffer of `given` bytes (at least the text's length + 1), zero-filled behind it.
inline void copy_text(void* out, const char* text, size_t given) {
    strncpy(static_cast<char*>(out), text, given);
}

// Bounded text copy into a record field.
template <size_t N> void set_text(char (&field)[N], const char* text) {
    snprintf(field, N, "%s", text ? text : "");
}

// The values a port record takes from its module.
struct PortTexts {
    const char* id;
    const char* vendor;
    const char* model;
    const char* tl_type;
    const char* module;
    const char* port_name;
    int resource;         // embedded description file
    const char* xml_name; // its file name in the URL
};
PORT_Record* make_port(void* owner, const PortTexts& texts);

// Path of the loaded library file; empty when the loader cannot tell.
const char* library_path();

// Frees a device record (closed before); the caller empties its slot.
void free_device(DEV_Record* device);

// The transport-layer answers of GCGetInfo and TLGetInfo (commands 0 to 7): the answer (at most 255
// characters) and its log detail; false for another command.
bool tl_info(TL_INFO_CMD command, char (&answer)[kText], const char** detail);

// The interface ids in list order, with their display names.
struct InterfaceName {
    const char* id;
    const char* display_name;
};
extern const InterfaceName kInterfaces[4];

// Camera identification by the key bits of the serial number (product type, variant), from the camera
// catalogue's listing rows.
constexpr uint32_t kIdentityKeyMask = 0x000F00FF;
using GentlModel = ListedModel;
const GentlModel* gentl_models(size_t* count);
// Model name and interface id of a serial number (each buffer kText characters); an unknown key gives
// "UNKNOWN MODE" and "UNKNOWN INTERFACE", which no interface lists.
void gentl_identify(uint32_t serial, char* model_name, char* interface_id);
uint32_t gentl_mosaic(uint32_t serial);
// The colour-filter code of an open camera's images: its current mode's mosaic as "cfa" reports it, or
// `table_mosaic` (gentl_mosaic's code) where the camera cannot tell (no Bayer mosaic named, the read refused).
uint32_t gentl_camera_mosaic(void* camera, uint32_t table_mosaic);

// ---- Buffers, streams and events -------------------------------------------------------------------------

// Subtracts 1 unless the counter is 0 already.
inline void count_down(std::atomic<uint64_t>& counter) {
    uint64_t value = counter.load(std::memory_order_relaxed);
    while (value && !counter.compare_exchange_weak(value, value - 1, std::memory_order_relaxed)) {
    }
}
// The remaining count of a started stream: GENTL_INFINITE stays, 0 stays.
inline void count_down_remaining(std::atomic<uint64_t>& remaining) {
    uint64_t value = remaining.load(std::memory_order_relaxed);
    while (value && value != GENTL_INFINITE &&
           !remaining.compare_exchange_weak(value, value - 1, std::memory_order_relaxed)) {
    }
}

// Bytes per pixel of the public API's image formats 0 to 6; 0 for any other.
uint32_t bytes_per_pixel(uint32_t image_format);
// PFNC code of an image of this format, output bit depth and mosaic (1 mono, 2 RG, 3 BG, 4 GR, 5 GB); 0 when the
// combination has none.
uint64_t pfnc_pixel_format(uint32_t image_format, uint32_t bit_depth, uint32_t mosaic);

// Ends the stream's thread, however it stands: sets stop, stops the camera while the thread still runs (which
// ends a waiting tqGetImage) and joins it without a time limit. Under the tree lock.
void stream_end_thread(STREAM_Record* stream);

// Frees a buffer record and its producer memory, and removes it from its stream and events. Under the tree and
// stream locks; the buffer is not queued.
void free_buffer(BUFFER_Record* buffer);

// Appends a new-buffer entry (the queue drops its oldest when full) and wakes a waiter. Under the buffer lock.
void event_post(EVENT_Record* event, BUFFER_Record* buffer);
// Drops every entry that names this buffer. Under the stream lock.
void event_forget_buffer(EVENT_Record* event, const BUFFER_Record* buffer);
// Unregisters an event: it leaves its module and the registry, its waiters are woken to answer abort, and the
// record goes with the last reference. Under the tree and stream locks.
void event_unregister(EVENT_Record* event);

} // namespace gentl
