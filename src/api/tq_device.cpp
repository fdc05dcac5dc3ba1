// Device lifecycle of the tq interface: listing, opening by index or identifier, the first open's set-up, closing.
#include "api/tq_device.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "api/tq_bandwidth.h"
#include "api/tq_modes.h"
#include "api/tq_param.h"
#include "api/tq_setup.h"
#include "core/catalogue.h"
#include "core/context.h"
#include "core/device.h"
#include "core/enumerate.h"
#include "tqcam/kv.h"
#include "tqcam/kv77.h"
#include "tqcam/tq.h"

namespace {

constexpr uint32_t kFamilyNone = 4;

std::mutex g_live_lock;
// The handles tqOpenDevice gave out and no close has taken back, under g_live_lock. Never destroyed: every close of
// a handle looks here (through the core's kvUninitialize), a status thread's close of its own handle too, and threads
// of open cameras may still close handles while the process exits.
std::set<void*>* g_live;
std::set<void*>* g_parent_live; // in a forked child: the parent's, unused (see forget_parent_opens)
std::set<void*>& live() {
    if (!g_live) g_live = new std::set<void*>;
    return *g_live;
}

std::mutex g_open_locks_lock;
std::map<uint32_t, std::unique_ptr<std::mutex>> g_open_locks;

std::mutex& open_mutex(uint32_t serial) {
    std::lock_guard hold(g_open_locks_lock);
    std::unique_ptr<std::mutex>& m = g_open_locks[serial];
    if (!m) m = std::make_unique<std::mutex>();
    return *m;
}

// A forked child has none of its parent's opens (the core refuses the handles it inherited) and none of its opens
// in progress: the set and the open locks are made anew, as a thread of the parent may have held them at the fork.
// The parent's stay where they are, unused.
void forget_parent_opens() {
    g_parent_live = g_live;
    g_live = nullptr;
    pthread_mutex_init(g_live_lock.native_handle(), nullptr);
    new (std::nothrow) std::map<uint32_t, std::unique_ptr<std::mutex>>(std::move(g_open_locks));
    g_open_locks.clear();
    pthread_mutex_init(g_open_locks_lock.native_handle(), nullptr);
}

const int g_opens_fork_handler = pthread_atfork(nullptr, nullptr, forget_parent_opens);

void add_live(void* handle) {
    std::lock_guard hold(g_live_lock);
    live().insert(handle);
}

bool take_live(void* handle) {
    std::lock_guard hold(g_live_lock);
    return live().erase(handle) == 1;
}

bool is_live(const void* handle) {
    std::lock_guard hold(g_live_lock);
    return live().count(const_cast<void*>(handle)) == 1;
}

std::atomic_ref<uint32_t> open_count(TQ_DEVICE_SETUP* s) {
    return std::atomic_ref<uint32_t>(s->dwOpenCount);
}

void set_line_modes(void* handle, TQ_DEVICE_SETUP* s) {
    s->dwInputSelector = s->dwOutputSelector = s->dwLEDSelector = 1;
    for (int i = 0; i < 16; ++i) {
        s->iLineModes[i] = 0;
        s->iLineModes[16 + i] = 0;
        s->iLineModes[32 + i] = 3;
    }
    // Their rows belong to the trigger and line catalogue; until it is there these writes answer 100.
    tqSetParamInt(handle, "gpi_mode", s->iLineModes[s->dwInputSelector]);
    tqSetParamInt(handle, "gpo_mode", s->iLineModes[16 + s->dwOutputSelector]);
    tqSetParamInt(handle, "led_mode", s->iLineModes[32 + s->dwLEDSelector]);
}

void set_filter(void* handle, TQ_DEVICE_SETUP* s) {
    s->filter = KVFILTER{};
    kvGetFilter(handle, &s->filter);
    s->filter.sharpness = 0.0;
    s->filter.gamma_y = 0.47;
    s->filter.gamma_c = 0.8;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            s->filter.matrix[r][c] = r == c ? 1.0 : 0.0;
}

void set_bit_depth(uint8_t* field, uint8_t value, uint8_t min, uint8_t max) {
    field[0] = value;
    field[1] = min;
    field[2] = max;
}

// Bandwidth fields and bit depths by family.
int set_family_defaults(void* handle, TQ_DEVICE_SETUP* s) {
    const uint32_t family = s->dwFamily;
    const auto all_bandwidth = [s](uint32_t v) {
        s->dwMeasuredBandwidth = s->dwAvailableBandwidth = s->dwBandwidthLimit = v;
        s->dwBandwidthLimitMax = s->dwBandwidthLimitMin = v;
    };
    switch (family) {
    case 0:
    case 1:
        all_bandwidth(400);
        set_bit_depth(s->sensorBitDepth, 14, 14, 14);
        break;
    case 2:
        if (int rc = AutoSetBandwidth(handle, s, 5)) return rc;
        set_bit_depth(s->sensorBitDepth, 12, 12, 12);
        break;
    case 3: {
        all_bandwidth(800);
        const uint8_t depth = model_has(s->dwModelCode, kTwelveBitSensor) ? 12 : 10;
        set_bit_depth(s->sensorBitDepth, depth, depth, depth);
        break;
    }
    case 5:
        if (int rc = AutoSetBandwidth(handle, s, 10)) return rc;
        set_bit_depth(s->sensorBitDepth, 10, 10, 10);
        break;
    case 6:
        all_bandwidth(3600);
        s->dwBandwidthLimitMin = 200;
        if (int rc = AutoSetBandwidth(handle, s, 10)) return rc;
        set_bit_depth(s->sensorBitDepth, 14, 14, 14);
        break;
    default:
        return KV_SUCCESS; // no family: bandwidth and bit depths stay as they are
    }
    set_bit_depth(s->outputBitDepth, 12, 8, 14);
    return KV_SUCCESS;
}

// The first open of the camera: every default of the block, the camera mode and the bandwidth limit.
int first_open(void* handle, TQ_DEVICE_SETUP* s, uint32_t serial, const TqTestIdentity* identity) {
    s->dwSerial = serial;
    s->bitmap = KVGETBITMAP{};
    s->bitmap.dwScale = s->bitmap.dwStride = s->bitmap.dwLines = s->bitmap.dwOffsetY = 1;
    s->dwBufferPolicy = 0;
    if (!identity) {
        const int rc = kvInitializeHardware(handle);
        if (rc != KV_SUCCESS && rc != KV_ERR_ACCESS) return rc;
    }
    kvApplyCameraProfile(handle);
    if (identity) {
        s->dwFamily = identity->family;
    } else {
        int32_t family = 0;
        if (int rc = kvGetModelFamily(handle, &family)) return rc;
        s->dwFamily = static_cast<uint32_t>(family);
    }
    s->dwSensorTaps = 1;
    if (!UpdateDownsampleTable(handle, s)) return KV_ERR_UNKNOWN_MODEL;
    s->dwDownsampling = 1;
    s->dwDownsamplingMax = s->dwBinningMax;
    s->dwDownsamplingType = 0;
    s->dwImgDataFormat = 0;
    s->dwIsColor = kvIsColorCamera(handle) == 1 ? 1 : 0;
    SetParams(handle, s);
    s->dwCameraMode = s->binning8[1] != kNoMode ? s->binning8[1] : s->binning[1][1];
    kvGetModeDescriptor(handle, s->dwCameraMode, &s->modeDescriptor);
    s->dwWidth = s->modeDescriptor.dwCx;
    s->dwHeight = s->modeDescriptor.dwCy;
    set_line_modes(handle, s);
    s->dwAcqBufferSize = 53248000;
    s->dwTransportBufferSize = 0x100000;
    s->dwQueueSize = 4;
    kvGetNumberFieldBuffers(handle, &s->dwQueueSize);
    set_filter(handle, s);
    s->fExpPriority = 0.8f;
    s->dwAEMaxLimit = 100000;
    s->dwAEAGLevel = 40;
    if (identity) {
        s->dwModelCode = identity->model_code;
    } else if (int rc = kvGetModelName(handle, &s->dwModelCode)) {
        return rc;
    }
    if (int rc = set_family_defaults(handle, s)) return rc;
    s->dwTriggerSource = 0;
    s->dwTriggerSelector = 0;
    s->dwAcqTimingMode = 0;
    s->dwFrameBurstCount = 1;
    kvSetTrigger(handle, 3, 0);
    {
        ApiLock lock(s); // released only when taken
        if (int rc = reapply_mode(handle, s)) return rc;
    }
    refresh_gain_limits(handle, s);
    s->fAGMaxLimit = s->fGainMax;
    s->fTargetTemp = 20.0f;
    s->dwCooling = 0;
    return KV_SUCCESS;
}

// A later open of a camera another process set up. A restricted process (the owner lives) gets 52 from
// kvInitializeHardware and nothing changes. A process that took the owner's role over (the owner left or was
// killed while others kept the camera open) finds the camera and the block as they were, but nothing of the
// owner's process: its hardware initialisation starts the status thread that applies modes, here.
int take_over_camera(void* handle, uint32_t serial) {
    const int rc = kvInitializeHardware(handle);
    if (rc == KV_ERR_ACCESS) return KV_SUCCESS;
    if (rc == KV_SUCCESS)
        TQ_LOG(3, "TQA: camera %08X taken over from a process that left\n", serial);
    else
        TQ_LOG(5, "TQA: camera %08X could not be taken over (%d)\n", serial, rc);
    return rc;
}

// Counts an open of an initialised handle and, for the camera's first, sets the block up. Runs under the
// camera's open lock. On failure the count and this process's record are as before and the handle is closed.
int open_handle(void* handle, uint32_t serial, const TqTestIdentity* identity, void** out) {
    TQ_DEVICE_SETUP* s = tqGetContext(handle);
    if (!s) {
        kvUninitialize(handle);
        return KV_ERR_NO_CONTEXT;
    }
    const bool first_in_process = tq_process_record(s) == nullptr;
    if (!tq_process_record_open(s)) {
        kvUninitialize(handle);
        return KV_ERR_NO_MEMORY;
    }
    const bool first_of_camera = open_count(s).fetch_add(1) + 1 == 1;
    // Live before the set-up, whose own parameter writes are tq calls on the handle; no other thread has it yet.
    add_live(handle);
    int rc = KV_SUCCESS;
    if (first_of_camera) {
        // The set-up writes the block and the camera's settings: under the camera's state lock, and the API mutex
        // before it, which its writes take.
        ApiLock api(s);
        StateLock state(handle);
        rc = first_open(handle, s, serial, identity);
    } else if (first_in_process && !identity) {
        rc = take_over_camera(handle, serial);
    }
    if (rc != KV_SUCCESS) {
        take_live(handle);
        open_count(s).fetch_sub(1);
        tq_process_record_close(s);
        kvUninitialize(handle);
        return rc;
    }
    *out = handle;
    return KV_SUCCESS;
}

// The close of a device handle, whichever call closes it (tqCloseDevice, kvUninitialize, kv77Uninitialize): the open
// is counted down, and this process's last open of the camera takes its record (its image buffers and API mutex)
// with it; then the core closes the handle. Handed down to the core as the library starts. False, doing nothing, for
// a handle this interface did not give out or took back, or one whose close another thread began.
bool close_tq_handle(void* handle, int* status) {
    TQ_DEVICE_SETUP* s = tq_open_handle_setup(handle);
    if (!s) return false;
    // Other threads' calls on the handle are shut out and ended before anything they use goes. The thread that
    // begins the close takes the handle back; a close on another thread then finds it begun, and answers as on a
    // closed handle.
    if (!close_handle_calls(handle, [s] { tq_wake_image_turns(s); }) || !take_live(handle)) return false;
    CameraOpenLock lock(s->dwSerial);
    uint32_t n = open_count(s).load();
    while (n > 0 && !open_count(s).compare_exchange_weak(n, n - 1)) {
    }
    tq_process_record_close(s);
    *status = close_device_handle(handle);
    return true;
}

[[maybe_unused]] const bool kCloserHandedDown = (set_interface_handle_closer(close_tq_handle), true);

int open_serial(uint32_t serial, void** out) {
    CameraOpenLock lock(serial);
    void* handle = KV_NO_DEVICE;
    if (int rc = kv77Initialize("", serial, &handle)) return rc;
    return open_handle(handle, serial, nullptr, out);
}

} // namespace

CameraOpenLock::CameraOpenLock(uint32_t serial) : mutex_(&open_mutex(serial)) {
    static_cast<std::mutex*>(mutex_)->lock();
    snprintf(name_, sizeof name_, "tqcam_OpenLock_%08X", serial);
    file_.take(); // a file that cannot be used (logged) leaves the lock to this process's mutex
}

CameraOpenLock::~CameraOpenLock() {
    file_.release();
    static_cast<std::mutex*>(mutex_)->unlock();
}

size_t tq_live_handle_count() {
    (void)g_opens_fork_handler;
    std::lock_guard hold(g_live_lock);
    return live().size();
}

bool tq_handle_is_open(const void* handle) {
    return handle != KV_NO_DEVICE && is_live(handle);
}

TQ_DEVICE_SETUP* tq_open_handle_setup(void* handle) {
    return tq_handle_is_open(handle) ? tqGetContext(handle) : nullptr;
}

int tq_open_initialised_handle(void* handle, const TqTestIdentity& identity, void** out) {
    if (!out) return KV_ERR_INVALID_ARG;
    *out = KV_NO_DEVICE;
    CameraOpenLock lock(identity.serial);
    return open_handle(handle, identity.serial, &identity, out);
}

extern "C" {

TQ_API int tqGetNumberDevices(uint32_t* count) {
    return kvGetNumberDevices("", count);
}

TQ_API int tqOpenDevice(uint32_t index, void** out) {
    if (!out) return KV_ERR_INVALID_ARG;
    *out = KV_NO_DEVICE;
    uint32_t serial = 0;
    if (kv77GetDevice(index, &serial) != KV_SUCCESS) {
        uint32_t count = 0;
        if (int rc = kvGetNumberDevices("", &count)) return rc;
        if (count == 0) return KV_ERR_NO_CAMERA;
        if (int rc = kv77GetDevice(index, &serial)) return rc;
    }
    return open_serial(serial, out);
}

TQ_API int tqOpenDeviceBy(uint32_t kind, const char* identifier, void** out) {
    if (!identifier) return KV_ERR_INVALID_ARG;
    static const char* const kNames[] = {"device_inst_path", "device_sn", "device_user_id"};
    uint32_t count = 0;
    if (tqGetNumberDevices(&count) != KV_SUCCESS) return KV_ERR_INVALID_HANDLE;
    for (uint32_t i = 0; i < count; ++i) {
        if (kind > 2) return TQ_ERR_FAMILY;
        char buffer[1024] = {};
        if (tqGetDeviceInfoString(i, kNames[kind], buffer, sizeof buffer) == KV_SUCCESS && !strcmp(buffer, identifier))
            return tqOpenDevice(i, out);
    }
    return KV_ERR_INVALID_HANDLE;
}

TQ_API int tqCloseDevice(void* handle) {
    HandleCall call(handle);
    if (handle == KV_NO_DEVICE) return KV_SUCCESS;
    // A device handle closes through close_tq_handle, as under kvUninitialize; a handle of kvInitialize closes as
    // there, and a repeated or stale close is refused there.
    kvUninitialize(handle);
    return KV_SUCCESS;
}

} // extern "C"
