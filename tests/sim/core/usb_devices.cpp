// libusb entry points for contexts, device lists, descriptors, handles, interfaces and endpoints.
#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "sim/core/state.h"

using namespace tqsim;
using namespace tqsim::detail;

namespace tqsim::detail {

namespace {

// Once a 257th closed handle is queued, close_locked frees the oldest. A later use of that one is
// reported by checked_handle as never opened instead of closed.
constexpr size_t kClosedHandlesKept = 256;

// Looks the address up without following it, so a pointer to a device already deleted can be
// tested too. The caller holds State::m.
bool known_device(libusb_device* d) {
    return d && state().device_objects.count(d);
}

// Drops one reference under State::m. At zero the object leaves both the list of its context and
// the set that known_device reads before it is deleted, so neither keeps a dangling pointer.
void unref_locked(libusb_device* d) {
    State& g = state();
    if (--d->refs > 0) return;
    // ctx is null once libusb_exit has detached the device; there is then no list left to take it
    // from.
    if (d->ctx) {
        auto& list = d->ctx->devices;
        list.erase(std::remove(list.begin(), list.end(), d), list.end());
    }
    g.device_objects.erase(d);
    delete d;
}

// Frees the handle for good. It must leave both containers first: checked_handle looks pointers up
// in handles, and close_locked takes its next victim from closed_handles.
void forget_handle(libusb_device_handle* h) {
    State& g = state();
    g.handles.erase(h);
    auto& q = g.closed_handles;
    q.erase(std::remove(q.begin(), q.end(), h), q.end());
    delete h;
}

// Ends a handle: gives up its claim and its device reference. The object is kept for a while so
// that a later use is reported rather than touching freed memory.
void close_locked(libusb_device_handle* h) {
    State& g = state();
    Attachment& at = *h->dev->at;
    // Another handle on the same attachment may hold the claim; closing this one must not take it
    // away.
    if (at.claimant == h) at.claimant = nullptr;
    --at.open_handles;
    --h->ctx->handles;
    // From here on checked_handle refuses the handle, so its dev pointer, which may dangle after
    // the next line, is not followed through the public calls.
    h->closed = true;
    // May delete the device, and with it a reference to the attachment, so it comes after the last
    // use of at.
    unref_locked(h->dev);
    g.closed_handles.push_back(h);
    if (g.closed_handles.size() > kClosedHandlesKept) forget_handle(g.closed_handles.front());
}

// Returns a pointer into d.alt_settings, good only while that vector is unchanged, or null when no
// setting has this number.
const AltSetting* find_alt(const DeviceDesc& d, uint8_t number) {
    for (const AltSetting& a : d.alt_settings)
        if (a.number == number) return &a;
    return nullptr;
}

// Builds the descriptor tree libusb hands out: one config, one interface, an array of alternate
// settings and one endpoint array per setting. Each piece is its own calloc block because
// libusb_free_config_descriptor frees them one by one. Fields not set here stay zero or null.
libusb_config_descriptor* build_config(const DeviceDesc& d) {
    auto* config = static_cast<libusb_config_descriptor*>(calloc(1, sizeof(libusb_config_descriptor)));
    auto* iface = static_cast<libusb_interface*>(calloc(1, sizeof(libusb_interface)));
    const size_t n_alt = d.alt_settings.size();
    // At least one element is asked for, since calloc of zero bytes may return null.
    auto* alts =
        static_cast<libusb_interface_descriptor*>(calloc(n_alt ? n_alt : 1, sizeof(libusb_interface_descriptor)));
    const std::vector<uint8_t> raw = config_descriptor_bytes(d);
    config->bLength = LIBUSB_DT_CONFIG_SIZE;
    config->bDescriptorType = LIBUSB_DT_CONFIG;
    // The length is that of the serialized descriptor, the same bytes a GET_DESCRIPTOR request is
    // answered from, so both views agree.
    config->wTotalLength = static_cast<uint16_t>(raw.size());
    // The free function walks this count, and the claim, release and alternate setting calls
    // accept interface 0 alone.
    config->bNumInterfaces = 1;
    // Must stay equal to the value that libusb_get_configuration reports and that
    // libusb_set_configuration and libusb_get_config_descriptor_by_value accept.
    config->bConfigurationValue = 1;
    config->bmAttributes = 0x80;
    config->MaxPower = 250;
    config->interface = iface;
    iface->altsetting = alts;
    iface->num_altsetting = static_cast<int>(n_alt);
    for (size_t i = 0; i < n_alt; ++i) {
        const AltSetting& a = d.alt_settings[i];
        libusb_interface_descriptor& x = alts[i];
        x.bLength = LIBUSB_DT_INTERFACE_SIZE;
        x.bDescriptorType = LIBUSB_DT_INTERFACE;
        x.bInterfaceNumber = 0;
        x.bAlternateSetting = a.number;
        x.bNumEndpoints = static_cast<uint8_t>(a.endpoints.size());
        x.bInterfaceClass = a.interface_class;
        // One endpoint array per setting, again with room for at least one; a setting without
        // endpoints has bNumEndpoints 0 and an array nobody needs to read.
        auto* eps = static_cast<libusb_endpoint_descriptor*>(
            calloc(a.endpoints.empty() ? 1 : a.endpoints.size(), sizeof(libusb_endpoint_descriptor)));
        for (size_t k = 0; k < a.endpoints.size(); ++k) {
            eps[k].bLength = LIBUSB_DT_ENDPOINT_SIZE;
            eps[k].bDescriptorType = LIBUSB_DT_ENDPOINT;
            eps[k].bEndpointAddress = a.endpoints[k].address;
            eps[k].bmAttributes = a.endpoints[k].type;
            eps[k].wMaxPacketSize = a.endpoints[k].max_packet;
            eps[k].bInterval = a.endpoints[k].interval;
        }
        x.endpoint = eps;
    }
    return config;
}

} // namespace

// Maps the context argument of a public call to a live context. Null stands for the default
// context, which is itself null before libusb_init(NULL) and after its last exit; an address not
// in contexts gives null as well. The caller holds State::m.
libusb_context* resolve(libusb_context* ctx) {
    State& g = state();
    if (!ctx) return g.default_ctx;
    return g.contexts.count(ctx) ? ctx : nullptr;
}

// Turns a handle from the application into one that may be used, or reports a violation naming the
// call and returns null, on which callers must give up. The caller holds State::m.
libusb_device_handle* checked_handle(libusb_device_handle* h, const char* call) {
    State& g = state();
    // Membership is tested by address first; only a handle still in the set may be read for its
    // closed flag.
    if (!h || !g.handles.count(h)) {
        violation(std::string(call) + " with a handle the simulator never opened (closed long ago?)");
        return nullptr;
    }
    if (h->closed) {
        violation(std::string("use of a closed device handle in ") + call);
        return nullptr;
    }
    return h;
}

} // namespace tqsim::detail

extern "C" {

int libusb_init(libusb_context** ctx) {
    ensure_setup();
    State& g = state();
    std::lock_guard lock(g.m);
    // An injected fault ends the call before anything is created, so *ctx is not written.
    if (int e = take_call_fault(Call::Init)) return e;
    if (!ctx) {
        // The default context is shared and counted. Two libusb_init(NULL) calls take the count to
        // 2 and create one context; the first libusb_exit(NULL) brings it to 1 and returns early,
        // the second tears the context down.
        if (g.default_refs++ == 0) {
            g.default_ctx = new libusb_context;
            g.contexts.insert(g.default_ctx);
        }
        return 0;
    }
    *ctx = new libusb_context;
    g.contexts.insert(*ctx);
    return 0;
}

// Tears a context down in a fixed order: engine, transfers, handles, devices, then the context
// itself. Misuse such as open handles or transfers in flight is reported as a violation, but the
// teardown still goes on.
void libusb_exit(libusb_context* ctx) {
    State& g = state();
    // A unique_lock, because stop_engine has to release State::m while it joins the engine thread.
    std::unique_lock lock(g.m);
    libusb_context* c = resolve(ctx);
    if (!c) return;
    if (!ctx && --g.default_refs > 0) return;
    if (c->handling > 0) violation("libusb_exit while a thread is inside libusb_handle_events");
    if (!c->in_flight.empty() || !c->completed.empty()) violation("libusb_exit with transfers in flight");
    if (c->handles > 0) violation("libusb_exit with open device handles");
    // The engine goes first: it may be serving a transfer without the lock, and the lists below
    // must have no other user when they are emptied.
    stop_engine(c, lock);
    // Their memory is the application's; they are only forgotten.
    for (libusb_transfer* t : c->in_flight)
        priv(t)->stage = XferPriv::Stage::Idle;
    // Idle is the stage libusb_free_transfer asks for, so the application can still free these
    // transfers after the exit.
    for (libusb_transfer* t : c->completed)
        priv(t)->stage = XferPriv::Stage::Idle;
    c->in_flight.clear();
    c->completed.clear();
    std::vector<libusb_device_handle*> mine;
    for (libusb_device_handle* h : g.handles)
        if (h->ctx == c) mine.push_back(h);
    for (libusb_device_handle* h : mine) {
        if (!h->closed) close_locked(h);
        forget_handle(h);
    }
    for (libusb_device* d : std::vector<libusb_device*>(c->devices)) {
        // A device object that still has references outlives the context. With ctx null,
        // libusb_open answers NO_DEVICE for it, and its last unreference leaves the old context's
        // list alone.
        d->ctx = nullptr;
        unref_locked(d);
    }
    c->devices.clear();
    g.contexts.erase(c);
    // resolve(NULL) finds nothing from now on, until the next libusb_init(NULL) makes a new
    // default context.
    if (!ctx) g.default_ctx = nullptr;
    if (c->handling > 0) {
        // A thread still waits inside the context: it is left to it rather than freed under it.
        c->interrupted = true;
        c->events.notify_all();
        return;
    }
    delete c;
}

// Accepted and ignored, like the log callback below.
void libusb_set_debug(libusb_context*, int) {}

void libusb_set_log_cb(libusb_context*, libusb_log_cb, int) {}

// Succeeds for every option without reading the variable arguments.
int libusb_set_option(libusb_context*, enum libusb_option, ...) {
    return 0;
}

// The structure is static, so the pointer stays valid for the life of the process and the caller
// must not free it.
const struct libusb_version* libusb_get_version(void) {
    static const libusb_version v{1, 0, 26, 11724, "", "tqsim"};
    return &v;
}

// Answers 1 for the query about this call itself and 0 for every other capability.
int libusb_has_capability(uint32_t capability) {
    return capability == LIBUSB_CAP_HAS_CAPABILITY;
}

// Returns string literals that the caller must not free. A code without a case of its own, a
// positive one included, is named LIBUSB_ERROR_OTHER.
const char* libusb_error_name(int code) {
    switch (code) {
    case LIBUSB_SUCCESS:
        return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO:
        return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM:
        return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS:
        return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE:
        return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND:
        return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY:
        return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT:
        return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW:
        return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE:
        return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED:
        return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM:
        return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return "LIBUSB_ERROR_NOT_SUPPORTED";
    default:
        return "LIBUSB_ERROR_OTHER";
    }
}

// Gives the name of the constant, not a sentence describing the error.
const char* libusb_strerror(int code) {
    return libusb_error_name(code);
}

// Any locale is accepted, as libusb_strerror has no translated text.
int libusb_setlocale(const char*) {
    return 0;
}

// Lists the attached and visible devices. Each context has one libusb_device per attachment, so
// listing twice gives the same pointers with one more reference each. A device with a new
// attachment gets a new object, while an old object keeps pointing at the attachment it was made
// for.
ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
    State& g = state();
    std::lock_guard lock(g.m);
    libusb_context* c = resolve(ctx);
    if (!c || !list) return LIBUSB_ERROR_INVALID_PARAM;
    if (int e = take_call_fault(Call::GetDeviceList)) return e;
    const uint64_t now = clock_now();
    std::vector<std::shared_ptr<Attachment>> visible;
    // A device can be plugged in yet not listed: it appears only once the simulator clock has
    // reached visible_at_us.
    for (auto& [id, dev] : g.devices)
        if (dev->current && dev->current->attached && dev->current->visible_at_us <= now)
            visible.push_back(dev->current);
    // g.devices is ordered by its own key; sorting by plug_seq lists the devices in the order they
    // were plugged in.
    std::sort(visible.begin(), visible.end(), [](auto& a, auto& b) { return a->plug_seq < b->plug_seq; });
    // The extra zeroed slot is the null terminator that libusb_free_device_list walks to. Without
    // devices the caller still gets an array, holding just the terminator, and a count of 0.
    auto** out = static_cast<libusb_device**>(calloc(visible.size() + 1, sizeof(libusb_device*)));
    if (!out) return LIBUSB_ERROR_NO_MEM;
    size_t n = 0;
    for (auto& at : visible) {
        libusb_device* d = nullptr;
        for (libusb_device* x : c->devices)
            if (x->at == at) d = x;
        if (!d) {
            d = new libusb_device;
            d->ctx = c;
            d->at = at;
            // The context's list lets the next call find this object again; device_objects makes
            // known_device accept it.
            c->devices.push_back(d);
            g.device_objects.insert(d);
        }
        // This reference belongs to the list. It is given back by libusb_free_device_list with
        // unref_devices set, or by the caller's own libusb_unref_device.
        ++d->refs;
        out[n++] = d;
    }
    *list = out;
    return static_cast<ssize_t>(n);
}

void libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (!list) return;
    State& g = state();
    {
        std::lock_guard lock(g.m);
        // With unref_devices zero the references pass to the caller. Entries that are no longer
        // known are skipped silently here, while libusb_unref_device reports them.
        if (unref_devices)
            for (libusb_device** d = list; *d; ++d)
                if (known_device(*d)) unref_locked(*d);
    }
    free(list);
}

// Returns dev in either case, also after reporting an unknown device, whose count is left
// untouched.
libusb_device* libusb_ref_device(libusb_device* dev) {
    State& g = state();
    std::lock_guard lock(g.m);
    if (known_device(dev))
        ++dev->refs;
    else
        violation("libusb_ref_device of an unknown device");
    return dev;
}

// Null is ignored. Any other pointer is looked up before it is used, so one reference dropped too
// many is reported once the object is gone.
void libusb_unref_device(libusb_device* dev) {
    if (!dev) return;
    State& g = state();
    std::lock_guard lock(g.m);
    if (known_device(dev))
        unref_locked(dev);
    else
        violation("libusb_unref_device of an unknown device (unreferenced too often?)");
}

// Needs no open handle. The description is kept in the attachment, so a device object still
// answers after its device was unplugged.
int libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
    State& g = state();
    std::lock_guard lock(g.m);
    if (!known_device(dev) || !desc) return LIBUSB_ERROR_INVALID_PARAM;
    // Single-byte fields are copied from the serialized form, while the 16-bit ones come from
    // DeviceDesc, because the wire form is little-endian and the caller expects host order: vendor
    // 0x1234 travels as the bytes 34 12.
    const std::vector<uint8_t> raw = device_descriptor_bytes(dev->at->desc);
    // Checks at compile time that the libusb structure has the 18 bytes of a USB device
    // descriptor.
    static_assert(sizeof(libusb_device_descriptor) == 18);
    const DeviceDesc& d = dev->at->desc;
    desc->bLength = raw[0];
    desc->bDescriptorType = raw[1];
    desc->bcdUSB = d.bcd_usb;
    desc->bDeviceClass = raw[4];
    desc->bDeviceSubClass = raw[5];
    desc->bDeviceProtocol = raw[6];
    desc->bMaxPacketSize0 = raw[7];
    desc->idVendor = d.vendor;
    desc->idProduct = d.product;
    desc->bcdDevice = d.bcd_device;
    desc->iManufacturer = raw[14];
    desc->iProduct = raw[15];
    desc->iSerialNumber = raw[16];
    desc->bNumConfigurations = raw[17];
    return 0;
}

// Index 0 is the only configuration, hence also the active one. No lock is taken here, since the
// call below takes State::m and a std::mutex cannot be locked twice by one thread.
int libusb_get_active_config_descriptor(libusb_device* dev, struct libusb_config_descriptor** config) {
    return libusb_get_config_descriptor(dev, 0, config);
}

// On success the caller owns the tree and returns it with libusb_free_config_descriptor. On an
// error *config is not written.
int libusb_get_config_descriptor(libusb_device* dev, uint8_t index, struct libusb_config_descriptor** config) {
    State& g = state();
    std::lock_guard lock(g.m);
    if (!known_device(dev) || !config) return LIBUSB_ERROR_INVALID_PARAM;
    if (index != 0) return LIBUSB_ERROR_NOT_FOUND;
    *config = build_config(dev->at->desc);
    return 0;
}

// Selects by bConfigurationValue, not by position: value 1 is the configuration at index 0.
int libusb_get_config_descriptor_by_value(libusb_device* dev, uint8_t value, struct libusb_config_descriptor** config) {
    if (value != 1) return LIBUSB_ERROR_NOT_FOUND;
    return libusb_get_config_descriptor(dev, 0, config);
}

// Frees the tree of build_config from the leaves up, since each level is reached through the one
// above it. It relies on the counts in the structure, so the caller must not have changed them.
// The casts drop the const that libusb puts on these pointers.
void libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
    if (!config) return;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& iface = config->interface[i];
        for (int k = 0; k < iface.num_altsetting; ++k)
            free(const_cast<libusb_endpoint_descriptor*>(iface.altsetting[k].endpoint));
        free(const_cast<libusb_interface_descriptor*>(iface.altsetting));
    }
    free(const_cast<libusb_interface*>(config->interface));
    free(config);
}

// Answers 0 for an unknown device, as the address and port calls below do; no violation is
// reported.
uint8_t libusb_get_bus_number(libusb_device* dev) {
    State& g = state();
    std::lock_guard lock(g.m);
    return known_device(dev) ? dev->at->bus : 0;
}

uint8_t libusb_get_device_address(libusb_device* dev) {
    State& g = state();
    std::lock_guard lock(g.m);
    return known_device(dev) ? dev->at->address : 0;
}

// The port is the low seven bits of the simulated device's id: id 5 gives port 5, and id 130 gives
// 2.
uint8_t libusb_get_port_number(libusb_device* dev) {
    State& g = state();
    std::lock_guard lock(g.m);
    return known_device(dev) ? static_cast<uint8_t>(dev->at->device->id & 0x7F) : 0;
}

// The path has one entry, the port itself, which fits libusb_get_parent knowing no parent. Locking
// is left to libusb_get_port_number.
int libusb_get_port_numbers(libusb_device* dev, uint8_t* ports, int len) {
    if (len < 1 || !ports) return LIBUSB_ERROR_OVERFLOW;
    ports[0] = libusb_get_port_number(dev);
    return 1;
}

libusb_device* libusb_get_parent(libusb_device*) {
    return nullptr;
}

int libusb_get_device_speed(libusb_device* dev) {
    State& g = state();
    std::lock_guard lock(g.m);
    return known_device(dev) ? dev->at->desc.speed : LIBUSB_SPEED_UNKNOWN;
}

// Searches every alternate setting in order, not just the selected one, and the first match wins:
// if the first setting gives endpoint 0x81 a size of 512 and the second 1024, the answer is 512.
int libusb_get_max_packet_size(libusb_device* dev, unsigned char endpoint) {
    State& g = state();
    std::lock_guard lock(g.m);
    if (!known_device(dev)) return LIBUSB_ERROR_INVALID_PARAM;
    for (const AltSetting& a : dev->at->desc.alt_settings)
        for (const Endpoint& e : a.endpoints)
            if (e.address == endpoint) return e.max_packet;
    return LIBUSB_ERROR_NOT_FOUND;
}

// Opens the device and logs the attempt, failed ones included; only bad arguments return before
// there is a log entry. *handle is written on success alone.
int libusb_open(libusb_device* dev, libusb_device_handle** handle) {
    State& g = state();
    std::lock_guard lock(g.m);
    if (!known_device(dev) || !handle) return LIBUSB_ERROR_INVALID_PARAM;
    Attachment& at = *dev->at;
    WireEntry e = wire_entry(Wire::Open, &at, 0);
    e.status = take_call_fault(Call::Open);
    // The injected fault is asked for first and takes precedence. A null ctx means the context of
    // this device object has already been shut down.
    if (!e.status && (!at.attached || !dev->ctx)) e.status = LIBUSB_ERROR_NO_DEVICE;
    if (!e.status) {
        auto* h = new libusb_device_handle;
        h->dev = dev;
        h->ctx = dev->ctx;
        // The handle's own reference keeps the device alive after the list it came from is freed.
        // This line and the two counters below are undone in close_locked.
        ++dev->refs;
        ++at.open_handles;
        ++h->ctx->handles;
        g.handles.insert(h);
        *handle = h;
    }
    log_wire(e);
    return e.status;
}

// Ends the handle's waiting transfers, logs the close and then gives up the handle. The
// application still gets the callbacks of those transfers from a later libusb_handle_events.
void libusb_close(libusb_device_handle* handle) {
    if (!handle) return;
    State& g = state();
    std::lock_guard lock(g.m);
    libusb_device_handle* h = checked_handle(handle, "libusb_close");
    if (!h) return;
    Attachment& at = *h->dev->at;
    // Collected first, because complete_locked removes the transfer from in_flight and would break
    // the loop over it.
    std::vector<libusb_transfer*> pending;
    // A transfer in stage Serving is left out: the engine is using its buffer without the lock and
    // finishes it itself.
    for (libusb_transfer* t : h->ctx->in_flight)
        if (t->dev_handle == h && priv(t)->stage == XferPriv::Stage::InFlight) pending.push_back(t);
    // After an unplug, transfers still pending at close are expected; with the device attached
    // they are a violation.
    if (!pending.empty() && at.attached) violation("libusb_close with transfers in flight");
    for (libusb_transfer* t : pending)
        complete_locked(t, LIBUSB_TRANSFER_NO_DEVICE, 0);
    // Logged before close_locked, which may release the last reference to the attachment at refers
    // to.
    log_wire(wire_entry(Wire::Close, &at, 0));
    close_locked(h);
}

// Adds no reference: the pointer is held by the handle, so a caller that needs it after
// libusb_close must reference it first.
libusb_device* libusb_get_device(libusb_device_handle* handle) {
    State& g = state();
    std::lock_guard lock(g.m);
    libusb_device_handle* h = checked_handle(handle, "libusb_get_device");
    return h ? h->dev : nullptr;
}

// Built from the public calls, each of which takes State::m itself, so this function must not hold
// the lock.
libusb_device_handle* libusb_open_device_with_vid_pid(libusb_context* ctx, uint16_t vendor, uint16_t product) {
    libusb_device** list = nullptr;
    if (libusb_get_device_list(ctx, &list) < 0) return nullptr;
    libusb_device_handle* h = nullptr;
    // Stops at the first match that opens; a match that fails to open is passed over and the
    // search goes on.
    for (libusb_device** d = list; *d && !h; ++d) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(*d, &desc) == 0 && desc.idVendor == vendor && desc.idProduct == product)
            if (libusb_open(*d, &h) != 0) h = nullptr;
    }
    // Drops the references of the list. The opened device stays alive through the reference its
    // handle took.
    libusb_free_device_list(list, 1);
    return h;
}

// Reports configuration 1 while the device is attached; config may be null.
int libusb_get_configuration(libusb_device_handle* handle, int* config) {
    State& g = state();
    std::lock_guard lock(g.m);
    libusb_device_handle* h = checked_handle(handle, "libusb_get_configuration");
    if (!h) return LIBUSB_ERROR_NO_DEVICE;
    if (int e = take_call_fault(Call::GetConfiguration)) return e;
    if (!h->dev->at->attached) return LIBUSB_ERROR_NO_DEVICE;
    if (config) *config = 1;
    return 0;
}

int libusb_set_configuration(libusb_device_handle* handle, int config) {
    State& g = state();
    std::lock_guard lock(g.m);
    libusb_device_handle* h = checked_handle(handle, "libusb_set_configuration");
    if (!h || !h->dev->at->attached) return LIBUSB_ERROR_NO_DEVICE;
    // The value -1, by which libusb asks for the unconfigured state, is accepted like 1, and
    // neither changes anything.
    return config == 1 || config == -1 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

// Claims are kept in the attachment, so handles from different contexts compete for the same
// interface. Claiming again with the handle that holds it succeeds.
int libusb_claim_interface(libusb_device_handle* handle, int number) {
    State& g = state();
    std::lock_guard lock(g.m);
    libusb_device_handle* h = checked_handle(handle, "libusb_claim_interface");
    if (!h) return LIBUSB_ERROR_NO_DEVICE;
    Attachment& at = *h->dev->at;
    WireEntry e = wire_entry(Wire::Claim, &at, 0);
    // The log entry carries the interface number in its length field; release does the same, and
    // the alternate setting call puts the setting there.
    e.length = number;
    e.status = take_call_fault(Call::ClaimInterface);
    // An injected fault already set the status, so the claim stays as it was.
    if (e.status) {
    } else if (!at.attached) {
        e.status = LIBUSB_ERROR_NO_DEVICE;
    } else if (number != 0) {
        e.status = LIBUSB_ERROR_NOT_FOUND;
    } else if (at.claimant && at.claimant != h) {
        e.status = LIBUSB_ERROR_BUSY;
    } else {
        at.claimant = h;
    }
    log_wire(e);
    return e.status;
}

// Only the handle that holds the claim can release it; any other handle, or an interface other
// than 0, gets NOT_FOUND.
int libusb_release_interface(libusb_device_handle* handle, int number) {
    State& g = state();
    std::lock_guard lock(g.m);
    libusb_device_handle* h = checked_handle(handle, "libusb_release_interface");
    if (!h) return LIBUSB_ERROR_NO_DEVICE;
    Attachment& at = *h->dev->at;
    WireEntry e = wire_entry(Wire::Release, &at, 0);
    e.length = number;
    if (number != 0 || at.claimant != h) {
        e.status = LIBUSB_ERROR_NOT_FOUND;
    } else {
        at.claimant = nullptr;
        // After an unplug the claim is dropped all the same, but the caller learns that the device
        // is gone.
        if (!at.attached) e.status = LIBUSB_ERROR_NO_DEVICE;
    }
    log_wire(e);
    return e.status;
}

// Changes the attachment's state under State::m, then tells the device model with that lock
// released, as the clear halt and reset calls do.
int libusb_set_interface_alt_setting(libusb_device_handle* handle, int number, int alt) {
    State& g = state();
    std::unique_lock lock(g.m);
    libusb_device_handle* h = checked_handle(handle, "libusb_set_interface_alt_setting");
    if (!h) return LIBUSB_ERROR_NO_DEVICE;
    Attachment& at = *h->dev->at;
    // The shared pointer keeps the simulated device alive after the lock is released, when another
    // thread could close the handle.
    std::shared_ptr<SimDevice> dev = at.device;
    WireEntry e = wire_entry(Wire::AltSetting, &at, 0);
    e.length = alt;
    e.status = take_call_fault(Call::SetAltSetting);
    // The range of alt is tested before it is narrowed to uint8_t; otherwise 256 would become 0
    // and match alternate setting 0.
    if (e.status) {
    } else if (!at.attached) {
        e.status = LIBUSB_ERROR_NO_DEVICE;
    } else if (number != 0 || at.claimant != h || alt < 0 || alt > 255 ||
               !find_alt(at.desc, static_cast<uint8_t>(alt))) {
        e.status = LIBUSB_ERROR_NOT_FOUND;
    } else {
        at.alt = static_cast<uint8_t>(alt);
        at.halted.clear(); // SET_INTERFACE resets the endpoints of the interface
    }
    log_wire(e);
    const int rc = e.status;
    // The model has its own mutex; State::m is released first so that the two are not held
    // together.
    lock.unlock();
    if (rc == 0) {
        std::lock_guard model_lock(dev->model_mutex);
        dev->model->alt_setting_changed(static_cast<uint8_t>(alt));
    }
    return rc;
}

int libusb_clear_halt(libusb_device_handle* handle, unsigned char endpoint) {
    State& g = state();
    std::unique_lock lock(g.m);
    libusb_device_handle* h = checked_handle(handle, "libusb_clear_halt");
    if (!h) return LIBUSB_ERROR_NO_DEVICE;
    Attachment& at = *h->dev->at;
    std::shared_ptr<SimDevice> dev = at.device;
    WireEntry e = wire_entry(Wire::ClearHalt, &at, endpoint);
    // No claim is needed here: the device must be attached and the endpoint must exist. Clearing
    // an endpoint that is not halted succeeds as well.
    if (!at.attached)
        e.status = LIBUSB_ERROR_NO_DEVICE;
    else if (!endpoint_exists(at, endpoint))
        e.status = LIBUSB_ERROR_NOT_FOUND;
    else
        at.halted.erase(endpoint);
    log_wire(e);
    // Lets the engine and waiting synchronous transfers try again, since they retry a pending
    // transfer only after the generation has moved.
    bump();
    const int rc = e.status;
    lock.unlock();
    if (rc == 0) {
        std::lock_guard model_lock(dev->model_mutex);
        dev->model->halt_cleared(endpoint);
    }
    return rc;
}

// Returns the attachment to alternate setting 0 with no halted endpoint. The handle and its claim
// stay valid, while transfers in flight on this attachment end with an error.
int libusb_reset_device(libusb_device_handle* handle) {
    State& g = state();
    std::unique_lock lock(g.m);
    libusb_device_handle* h = checked_handle(handle, "libusb_reset_device");
    if (!h) return LIBUSB_ERROR_NO_DEVICE;
    Attachment& at = *h->dev->at;
    std::shared_ptr<SimDevice> dev = at.device;
    WireEntry e = wire_entry(Wire::Reset, &at, 0);
    if (!at.attached) {
        e.status = LIBUSB_ERROR_NO_DEVICE;
    } else {
        at.alt = 0;
        at.halted.clear();
    }
    log_wire(e);
    const int rc = e.status;
    // Done while State::m is still held, so the transfers are ended or marked before the model
    // hears of the reset.
    if (rc == 0) end_transfers_locked(&at, LIBUSB_TRANSFER_ERROR);
    lock.unlock();
    if (rc == 0) {
        std::lock_guard model_lock(dev->model_mutex);
        dev->model->device_reset();
    }
    return rc;
}

// No kernel driver is modelled: none is reported active, detach and attach find nothing, and the
// automatic mode is accepted without effect.
int libusb_kernel_driver_active(libusb_device_handle*, int) {
    return 0;
}

int libusb_detach_kernel_driver(libusb_device_handle*, int) {
    return LIBUSB_ERROR_NOT_FOUND;
}

int libusb_attach_kernel_driver(libusb_device_handle*, int) {
    return LIBUSB_ERROR_NOT_FOUND;
}

int libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int) {
    return 0;
}

// Reduces the UTF-16LE string to one byte per unit: 41 00 gives A, while AC 20 has a non-zero high
// byte and gives a question mark. Returns the count without the terminating zero.
int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index, unsigned char* data, int length) {
    State& g = state();
    std::lock_guard lock(g.m);
    libusb_device_handle* h = checked_handle(handle, "libusb_get_string_descriptor_ascii");
    if (!h || !h->dev->at->attached) return LIBUSB_ERROR_NO_DEVICE;
    // Index 0 is the language table of a USB device, not a string, so it is refused.
    if (index == 0 || !data || length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    const std::vector<uint8_t> raw = string_descriptor_bytes(h->dev->at->desc, index);
    if (raw.size() < 2) return LIBUSB_ERROR_PIPE;
    int n = 0;
    // Starts behind the two-byte header and keeps one place for the terminator: a length of 4
    // takes three characters at most. An odd last byte is ignored.
    for (size_t i = 2; i + 1 < raw.size() && n < length - 1; i += 2)
        data[n++] = raw[i + 1] ? '?' : raw[i];
    data[n] = 0;
    return n;
}

// Hotplug is not offered (libusb_has_capability says so); libraries that link these calls, such as libaravis,
// still load, and a registration answers as a libusb built without hotplug does.
int libusb_hotplug_register_callback(libusb_context*, int, int, int, int, int, libusb_hotplug_callback_fn, void*,
                                     libusb_hotplug_callback_handle* handle) {
    // The handle is set even though the registration fails, so the caller does not go on with an
    // unset value.
    if (handle) *handle = 0;
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

// No registration ever succeeds, so there is nothing to remove.
void libusb_hotplug_deregister_callback(libusb_context*, libusb_hotplug_callback_handle) {}

} // extern "C"
