// The virtual transport: fixed registers, every write accepted, acquisition calls that move no data.
#include "transport/virtual.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/camera.h"
#include "core/device.h"
#include "platform/model_code.h"
#include "transport/qlets.h"
#include "transport/transport.h"

namespace {

constexpr uint32_t kVirtualChunkSize = 5200;

// Each successful OpenDeviceVIRT allocates one of these with calloc and CloseDeviceVIRT frees it,
// so a context belongs to exactly one open.
struct tVIRTCTX {
    _CAMERA* camera; // only ever set by code outside the table; unused here
    uint32_t serial;
    // 1 in a context that took its identity from the camera table, 0 in one that copied it from
    // dwvDevicePTR.
    uint32_t first_instance;
    uint32_t model;
};

// The first open instance; later opens copy its identity. Opens and closes run under the
// enumeration lock.
tVIRTCTX* dwvDevicePTR;

// Folds a null handle, a null transport and the no_transport() marker into one null result, so
// callers need a single test.
tVIRTCTX* context_of(_DEVICE* h) {
    void* t = h ? h->transport : nullptr;
    return (t && t != no_transport()) ? static_cast<tVIRTCTX*>(t) : nullptr;
}

// Takes the transport context itself, unlike the other table entries, which take the device
// handle.
int CloseDeviceVIRT(void* context) {
    if (!context || context == no_transport()) return KV_ERR_INVALID_HANDLE;
    auto* ctx = static_cast<tVIRTCTX*>(context);
    // The pointer must be cleared before the free, or the next open would copy its identity from
    // released memory. Contexts that are still open hold their own serial and model, so they keep
    // answering; the next open looks its name up in the table again.
    if (ctx->first_instance && ctx == dwvDevicePTR) dwvDevicePTR = nullptr;
    free(ctx);
    return KV_SUCCESS;
}

// A null `value` is reported before a missing context, so a call with both faults answers
// KV_ERR_INVALID_ARG.
int kvReadQletVIRT(_DEVICE* h, uint32_t address, uint32_t* value) {
    tVIRTCTX* ctx = context_of(h);
    if (!value) return KV_ERR_INVALID_ARG;
    if (!ctx) return KV_ERR_INVALID_HANDLE;
    switch (address) {
    case kQletModel:
        *value = ctx->model;
        return KV_SUCCESS;
    case kQletSerial:
        *value = ctx->serial;
        return KV_SUCCESS;
    case kQletChunkSize:
        *value = kVirtualChunkSize;
        return KV_SUCCESS;
    // Any other address answers as a timeout and leaves `*value` unwritten.
    default:
        return KV_ERR_TIMEOUT;
    }
}

int kvWriteQletVIRT(_DEVICE*, uint32_t, uint32_t) {
    return KV_SUCCESS;
}
int kvReadBlockRawVIRT(_DEVICE*, uint16_t, uint32_t, uint32_t, void*) {
    return KV_SUCCESS;
}
int kvWriteBlockRawVIRT(_DEVICE*, uint16_t, uint32_t, uint32_t, void*) {
    return KV_SUCCESS;
}

int StopImageAcquisitionVIRT(_DEVICE*, _CAMERA*) {
    TQ_LOG(2, "Exit IsochStopImageAcquisition\r\n");
    return KV_SUCCESS;
}

int StartImageAcquisitionVIRT(_DEVICE*, _CAMERA*, uint32_t) {
    TQ_LOG(2, "Enter IsochStartImageAcquisition\r\n");
    TQ_LOG(2, "Exit IsochStartImageAcquisition\r\n");
    return KV_SUCCESS;
}

int AcquireFirstImageVIRT(_DEVICE*, _CAMERA*) {
    TQ_LOG(2, "Exit IsochAcquireFirstImage\r\n");
    return KV_SUCCESS;
}

int AcquireImageVIRT(_DEVICE*, _CAMERA*) {
    TQ_LOG(2, "Exit IsochAcquireImage\r\n");
    return KV_SUCCESS;
}

int FreeResourcesVIRT(_DEVICE*, _CAMERA*) {
    return KV_SUCCESS;
}
int InitResourcesVIRT(_DEVICE*, _CAMERA*, int, uint32_t, uint32_t) {
    return KV_SUCCESS;
}

// The result is inverted against a usual boolean: 0 means the handle has a virtual context, 1
// means it has none.
int IsDeviceExistVIRT(_DEVICE* h) {
    return context_of(h) ? 0 : 1;
}

// The virtual transport reports version 1 as its result and writes nothing.
int GetSYSVersionVIRT(_DEVICE*, uint32_t*) {
    return 1;
}

int CalculateResourcesVIRT(_DEVICE*, _CAMERA* camera, uint32_t) {
    TQ_LOG(2, "CalculateResources : m_maxBytes=%d m_maxBufferSize=%d\n", camera ? camera->m_maxBytes : 0,
           camera ? camera->m_maxBufferSize : 0);
    return KV_SUCCESS;
}

int StartVideoStreamVIRT(_DEVICE*, int, _CAMERA*) {
    return KV_SUCCESS;
}
int StopVideoStreamVIRT(_DEVICE*) {
    return KV_SUCCESS;
}

// Reports success without touching the buffer, so the caller finds its own earlier bytes there.
int ReadEEPROMVIRT(_DEVICE*, uint32_t, uint32_t, uint8_t*) {
    return KV_SUCCESS;
}

} // namespace

// The name a caller opens and the model text can differ: "KH04" opens with the model code of
// "KH9V".
const VirtualCamera kVirtualCameras[4] = {
    {"B274", "B274", 0x800080},
    {"KH04", "KH9V", 0x570057},
    {"KH13", "KHEV", 0x540054},
    {"KH50", "KH9P", 0x520052},
};

bool is_virtual_camera_name(const char* name) {
    if (!name) return false;
    for (const auto& v : kVirtualCameras)
        if (strcmp(name, v.name) == 0) return true;
    return false;
}

const char* virtual_camera_name(uint32_t serial) {
    for (const auto& v : kVirtualCameras)
        if (v.serial == serial) return v.name;
    return nullptr;
}

// The name selects a row only while no instance is open. With "B274" open, a second open as "KH04"
// gets serial 0x800080 too. Failure is reported as no_transport(), not null.
void* OpenDeviceVIRT(const char* name) {
    if (!name) return no_transport();
    const VirtualCamera* row = nullptr;
    if (!dwvDevicePTR) {
        for (const auto& v : kVirtualCameras)
            if (strcmp(name, v.name) == 0) row = &v;
        if (!row) return no_transport();
    }
    // The zeroed memory matters: the first instance never sets `camera`, and a copy never sets
    // `first_instance`.
    auto* ctx = static_cast<tVIRTCTX*>(calloc(1, sizeof(tVIRTCTX)));
    if (!ctx) return no_transport();
    if (!dwvDevicePTR) {
        ctx->first_instance = 1;
        // `row` cannot be null here: dwvDevicePTR was null at the lookup as well, and a name
        // without a row has already returned. This relies on the enumeration lock keeping
        // dwvDevicePTR unchanged in between.
        ctx->serial = row->serial;
        ctx->model = model_code(row->model);
        dwvDevicePTR = ctx;
    } else {
        ctx->serial = dwvDevicePTR->serial;
        ctx->model = dwvDevicePTR->model;
        ctx->camera = dwvDevicePTR->camera;
    }
    TQ_LOG(2, "Exit OpenDevice --> %d\r\n", 0);
    return ctx;
}

// Fills only the function table and hands the same handle back; `h` must not be null.
_DEVICE* DVIRT_InitFtbl(_DEVICE* h) {
    DeviceFtbl& t = h->ftbl;
    t.CloseDevice = CloseDeviceVIRT;
    t.ReadQlet = kvReadQletVIRT;
    t.WriteQlet = kvWriteQletVIRT;
    t.ReadBlockRaw = kvReadBlockRawVIRT;
    t.WriteBlockRaw = kvWriteBlockRawVIRT;
    t.StopImageAcquisition = StopImageAcquisitionVIRT;
    t.StartImageAcquisition = StartImageAcquisitionVIRT;
    t.AcquireFirstImage = AcquireFirstImageVIRT;
    t.AcquireImage = AcquireImageVIRT;
    t.FreeResources = FreeResourcesVIRT;
    t.InitResources = InitResourcesVIRT;
    t.IsDeviceExist = IsDeviceExistVIRT;
    t.GetSYSVersion = GetSYSVersionVIRT;
    t.CalculateResources = CalculateResourcesVIRT;
    t.StartVideoStream = StartVideoStreamVIRT;
    t.StopVideoStream = StopVideoStreamVIRT;
    t.ReadEEPROM = ReadEEPROMVIRT;
    return h;
}

// Calls the virtual read directly instead of going through the handle's table, so a ReadEEPROM
// entry replaced by a hook has no effect here.
extern "C" TQ_API int kvReadEEPROMVIRT(void* h, uint32_t address, uint32_t length, uint8_t* buffer) {
    HandleCall call(h);
    return ReadEEPROMVIRT(static_cast<_DEVICE*>(h), address, length, buffer);
}

namespace {

std::atomic<VirtualTableHook> g_table_hook{nullptr};

// The defaults go in first so that the hook can replace single entries; in the other order they
// would overwrite its changes.
void fill_virtual_table(_DEVICE* h) {
    DVIRT_InitFtbl(h);
    // One load serves both the null test and the call, so a hook swapped on another thread cannot
    // turn null between them.
    if (VirtualTableHook hook = g_table_hook.load()) hook(h);
}

const char* virtual_instance_path(void*) {
    return "Virtual";
}

} // namespace

// Takes effect at the next table fill; handles filled earlier keep the entries they have.
void set_virtual_table_hook(VirtualTableHook hook) {
    g_table_hook = hook;
}

// Opening goes through `open_named`, because a virtual camera is chosen by its name; `open` and
// `list` stay null.
const Transport kVirtualTransport{.list_kind = 4,
                                  .simulated = true,
                                  .first_open_pass = false,
                                  .list = nullptr,
                                  .open = nullptr,
                                  .open_named = OpenDeviceVIRT,
                                  .fill_table = fill_virtual_table,
                                  .resource_mutex = nullptr,
                                  .instance_path = virtual_instance_path,
                                  .last_close = nullptr,
                                  .user_id = nullptr,
                                  .hardware_variant = nullptr};
