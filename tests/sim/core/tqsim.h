// Test-side interface of the USB camera simulator: devices, models, faults, wire log, violations, clock.
#pragma once

#include <libusb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tqsim {

// ---- Device description ---------------------------------------------------------------------------------

struct Endpoint {
    uint8_t address;                          // bit 7 set for IN
    uint8_t type = LIBUSB_TRANSFER_TYPE_BULK; // bmAttributes transfer type
    uint16_t max_packet = 512;                // wMaxPacketSize
    uint8_t interval = 0;
};

struct AltSetting {
    uint8_t number;
    std::vector<Endpoint> endpoints;
    uint8_t interface_class = LIBUSB_CLASS_VENDOR_SPEC;
};

// What the device tells the host: its device descriptor and configuration 1 with interface 0.
struct DeviceDesc {
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint16_t bcd_device = 0;
    uint16_t bcd_usb = 0x0200;
    uint8_t device_class = LIBUSB_CLASS_VENDOR_SPEC;
    uint8_t max_packet0 = 64;
    int speed = LIBUSB_SPEED_HIGH;
    uint8_t bus = 1;
    std::vector<AltSetting> alt_settings{AltSetting{0, {}}}; // interface 0
    std::string manufacturer;                                // string descriptor 1 when not empty
    std::string product_name;                                // string descriptor 2
    std::string serial_number;                               // string descriptor 3
};

// ---- Device models ----------------------------------------------------------------------------------------

struct Setup {
    uint8_t request_type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
    bool in() const { return request_type & LIBUSB_ENDPOINT_IN; }
};

enum class Answer {
    Ok,      // done: an IN reply is in `in` (fewer bytes than asked: short; more: overflow)
    Stall,   // control: the request stalls; bulk: the endpoint halts until its halt is cleared
    Pending, // no answer yet: the transfer waits (until its time-out) and is retried after kick()
    Error,   // a bus error
};

// The device side of one simulated camera. Calls on one device are serialised and made without the
// simulator's own lock held, so a model may call any tqsim function (kick, reenumerate, ...).
class Model {
  public:
    virtual ~Model() = default;
    // Vendor and class control requests (standard requests are answered by the simulator). For OUT
    // requests `out` holds the data stage; IN requests append their reply to `in`.
    virtual Answer control(const Setup& setup, const std::vector<uint8_t>& out, std::vector<uint8_t>& in);
    // Bulk OUT data as it arrived at the endpoint.
    virtual Answer bulk_out(uint8_t endpoint, const uint8_t* data, size_t length);
    // Bulk IN: append at most `max` bytes to `in` (more is an overflow).
    virtual Answer bulk_in(uint8_t endpoint, size_t max, std::vector<uint8_t>& in);
    // Bulk IN written straight into the transfer's buffer of `max` bytes, which spares a stream a copy; `*length`
    // is the reply's length (above `max`: an overflow, of which `max` bytes arrived). The simulator asks this one;
    // by default it answers through bulk_in.
    virtual Answer bulk_in_to(uint8_t endpoint, uint8_t* data, size_t max, size_t* length);
    virtual void alt_setting_changed(uint8_t alt) {}
    virtual void halt_cleared(uint8_t endpoint) {}
    // After a USB reset, which ends the transfers in flight on the device in error.
    virtual void device_reset() {}
    // Bytes per second of simulator time at which the IN data the model has just answered with leaves the
    // device: the transfer completes when the endpoint has sent it (0: at once). Asked after each bulk IN
    // answer.
    virtual uint64_t in_pace(uint8_t endpoint) { return 0; }

  protected:
    // bulk_in through bulk_in_to, for a model whose bulk_in_to is its own answer.
    Answer bulk_in_through_buffer(uint8_t endpoint, size_t max, std::vector<uint8_t>& in);
};

// ---- Devices ----------------------------------------------------------------------------------------------

// Plugs a new device in; it is listed after the devices plugged before it. Answers its id.
int add_device(const DeviceDesc& desc, std::shared_ptr<Model> model);
void unplug(int device); // leaves the lists; in-flight transfers end NO_DEVICE
void plug(int device);   // back at a new address
// Unplugs now and plugs back after `delay_ms` of simulator time at a new address, with a new
// description when one is given.
void reenumerate(int device, uint32_t delay_ms, std::optional<DeviceDesc> desc = std::nullopt);
void remove(int device);     // unplugs and forgets it
bool plugged(int device);    // attached and visible to the host now
uint16_t usb_id(int device); // bus << 8 | address while plugged, else 0
const DeviceDesc* description(int device);
std::shared_ptr<Model> model(int device);
std::vector<int> devices();      // the ids of the devices held (plugged or not), in the order they were added
int open_handles(int device);    // libusb handles open on its current attachment
uint8_t alt_setting(int device); // current alternate setting of interface 0
// Tells the simulator that models have new data: waiting transfers are tried again.
void kick();

// ---- Faults (by count: `skip` transfers pass first) -------------------------------------------------------

// The next `count` transfers on the endpoint (0 for control) end with this libusb_transfer_status.
void fail_transfers(int device, uint8_t endpoint, int status, int count = 1, int skip = 0);
// The next transfer on the endpoint moves only `bytes` bytes.
void short_transfer(int device, uint8_t endpoint, int bytes, int skip = 0);
// The next transfer on the endpoint completes `ms` later than it would.
void delay_completion(int device, uint8_t endpoint, uint32_t ms, int skip = 0);
// An IN reply that the device sends ahead of the next real one (stale data in its FIFO).
void queue_stale_in(int device, uint8_t endpoint, std::vector<uint8_t> bytes);
// The next IN reply of the endpoint is sent twice.
void duplicate_next_in(int device, uint8_t endpoint);
// The endpoint stalls every transfer until libusb_clear_halt.
void stall(int device, uint8_t endpoint);
// The next libusb_handle_events call (or the one running now) returns this code at once.
void inject_handle_events_result(int libusb_error);

enum class Call { Init, GetDeviceList, Open, ClaimInterface, SetAltSetting, GetConfiguration, Submit };
// The next `count` calls of this kind fail with the libusb error code.
void fail_calls(Call call, int libusb_error, int count = 1, int skip = 0);

// ---- Wire log ---------------------------------------------------------------------------------------------

enum class Wire { Open, Close, Claim, Release, AltSetting, Control, Bulk, Submit, Complete, Cancel, ClearHalt, Reset };

struct WireEntry {
    uint64_t time_us;
    int device;      // simulator id
    uint16_t usb_id; // bus << 8 | address
    Wire kind;
    uint8_t endpoint;
    uint8_t setup[8];         // control transfers
    int length;               // bytes asked for or sent
    int actual;               // bytes moved
    int status;               // libusb error code (calls) or libusb_transfer_status (Complete)
    uint8_t head_size;        // bytes in head
    uint8_t head[16];         // first data bytes (sent, or received)
    std::string text() const; // the line TQSIM_WIRELOG writes
};

std::vector<WireEntry> wire_log();
std::vector<WireEntry> wire_log(Wire kind, int device = -1);
void clear_wire_log();
void set_wire_log_enabled(bool on); // on by default

// ---- Violations -------------------------------------------------------------------------------------------

// Misuses of libusb the simulator noticed (and models report); tests fail on unexpected ones.
void report_violation(const std::string& what);
std::vector<std::string> violations();
void clear_violations();

// ---- Clock and set-ups ------------------------------------------------------------------------------------

// Where the simulator's own delays (time-outs, delayed completions, re-enumeration) take their
// time from. Waits inside libusb_handle_events always use real time.
struct Clock {
    uint64_t (*now_us)();
    void (*sleep_ms)(uint32_t);
};
void set_clock(const Clock* clock); // nullptr: real time
uint64_t now_us();
void set_fast_timeouts(bool on); // a transfer without an answer times out at once

// Named sets of devices; TQSIM_SETUP chooses one at load ("none" by default; `make run` asks for
// "default"). Models register theirs with a static SetupRegistration.
using SetupFn = void (*)();
struct SetupRegistration {
    SetupRegistration(const char* name, SetupFn fn);
};
bool install_setup(const std::string& name); // false for an unknown name

// Removes every device, fault, log entry and violation, and restores real time.
void reset();

// ---- Introspection ----------------------------------------------------------------------------------------

int live_contexts();
int live_transfers();      // allocated and not yet freed
int transfers_in_flight(); // submitted, callback not yet run
int threads_in_handle_events();
struct EventStats {
    uint64_t calls;
    uint64_t returns;
    uint64_t callbacks;
};
EventStats event_stats();
// CPU time in nanoseconds that the engine threads (which serve the asynchronous transfers, so the cameras'
// streams) have spent since the process started; synchronous transfers run on their callers' threads.
uint64_t engine_cpu_ns();

} // namespace tqsim
