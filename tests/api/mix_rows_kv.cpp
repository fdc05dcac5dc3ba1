// The mix table's rows of the kv interface: identification, modes, processing, controls, bad-pixel lists and
// profiles, shading, raw snapshots, the flash and EEPROM, the field road, acquisition and the link.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "mix_table.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

// The family operations exported for callers of the old generation (not in the public headers).
extern "C" int kv_StartCameraStatus(void* handle, void* camera, int flag);
extern "C" int StartCameraStatus(void* handle, void* camera, int start);

namespace tqmix {
namespace kv_table {

// Either of the case's handles: the tq handle and the kv handle reach the same camera.
void* any_handle(Mix& m, Draw& d) {
    return d.random.coin() ? m.h : m.hk;
}

// The camera's modes: the kd cameras list a few, the KF9P more (11 beyond the count).
uint32_t some_mode(Draw& d) {
    return d.random.below(4);
}

uint32_t current_mode(void* h) {
    SETMODE r{};
    r.wSize = sizeof r;
    return kvGetModeEx(h, &r) == 0 ? r.dwMode : 0;
}

// A region the mix keeps small; a mode another thread chose may not hold it (11).
void small_region(Draw& d, uint32_t* x, uint32_t* y, uint32_t* w, uint32_t* h) {
    const bool big = d.random.coin();
    *x = d.random.coin() ? 16 : 0;
    *y = d.random.coin() ? 8 : 0;
    *w = big ? 128 : 64;
    *h = big ? 64 : 32;
}

// The frame calls: no frame merged yet (36), a raw frame the call cannot take (44), a rectangle or plane the frame
// does not hold (11), an operation the family does not offer (12).
constexpr Codes kFrame = {0, KV_ERR_NO_FRAME, KV_ERR_RAW_FRAME, KV_ERR_INVALID_ARG, KV_ERR_NOT_SUPPORTED};
// A setting of the family's table: 12 where the family does not offer it, 11 for a value it refuses.
constexpr Codes kFamilyCall = {0, KV_ERR_NOT_SUPPORTED, KV_ERR_INVALID_ARG};
// A region or mode request: 11 for a region outside the mode another thread chose. A kd change stops the sensor,
// changes it and restarts it: 40 when the sensor did not reach the wanted state in time.
constexpr Codes kRequest = {0, KV_ERR_INVALID_ARG, KV_ERR_NOT_SUPPORTED};
// The flash and EEPROM calls: 2 a failed read, 3 a failed write; 1 on a camera of the other transport (the USB
// 3.0 flash calls on the KF9P).
constexpr Codes kMemory = {0, KV_ERR_INVALID_HANDLE, KV_ERR_READ, KV_ERR_WRITE, KV_ERR_INVALID_ARG};
// The offline snapshot calls: 38 while no snapshot is loaded (the filter and CE calls 20), 11 for a snapshot they
// cannot process (an 8-bit one), 12 for a kv-family snapshot's Dn bitmap.
// A bitmap without a processed frame of the snapshot (its processing refused it) answers 15.
constexpr Codes kOffline = {0,
                            KV_ERR_NO_SNAPSHOT,
                            KV_ERR_NO_CONTEXT,
                            KV_ERR_INVALID_ARG,
                            KV_ERR_NOT_SUPPORTED,
                            KV_ERR_NO_FRAME,
                            KV_ERR_NO_MEMORY};

// The flash sector of the kd cameras' simulated flash that nothing uses: the last 64 KiB of the 2 MiB.
constexpr uint32_t kScratchSector = 0x1F0000;

// The camera's factory texts are copied with strcpy: room for any of them.
struct FactoryTexts {
    char t[4][1024];
};

// A bitmap of the frame the handle's last processing made: processed first.
int bitmap_once(void* h, Draw& d, bool dn) {
    d.expect(kvProcessFrame(h), kFrame, "kvProcessFrame");
    KVGETBITMAP bitmap{};
    KVGETBITMAPOPT options{};
    options.dwGrey = d.random.coin();
    options.dwScale = 1;
    const int rc = dn ? kvRetrieveBitmapDn(h, &bitmap, &options, nullptr) : kvRetrieveBitmapAdv(h, &bitmap, &options);
    if (bitmap.pData) d.expect(kvFreeBitmap(h, &bitmap.pData), {0}, "kvFreeBitmap");
    return rc;
}

// A small list of the camera's own (two points), parsed, evaluated and released.
int with_list(Mix& m, Draw& d, int (*use)(Mix&, Draw&, BADPIXELSTATISTICS&)) {
    BADPIXELSTATISTICS list{};
    static const char* const kText = "POINTS total : 2\nBright Point at 20, 20\nDark Point at 40, 30\n";
    const int parsed = kvParseBadPixelsList(any_handle(m, d), kText, &list, m.colour ? 1 : 0);
    d.expect(parsed, {0}, "kvParseBadPixelsList");
    const int rc = parsed == 0 ? use(m, d, list) : kNotCalled;
    d.expect(kvReleaseBadPixelsList(any_handle(m, d), &list), {0}, "kvReleaseBadPixelsList");
    return rc;
}

// A family's correction of the two points of with_list.
template <int (*Correct)(void*, BADPIXELSTATISTICS*)> int correct_with_list(Mix& m, Draw& d) {
    return with_list(m, d, [](Mix& mm, Draw& dd, BADPIXELSTATISTICS& l) { return Correct(any_handle(mm, dd), &l); });
}
constexpr Codes kFamilyCorrection{0, KV_ERR_INVALID_ARG, KV_ERR_NOT_SUPPORTED};

using Samples = std::vector<uint16_t>;

// Shading planes of a small frame, calculated from a dark and a flat frame of that size.
int with_planes(Mix& m, Draw& d, int (*use)(Mix&, Draw&, KVSHADING&, Samples&, Samples&)) {
    constexpr uint32_t kWidth = 64, kLines = 16;
    std::vector<uint16_t> dark(kWidth * kLines, 100), flat(kWidth * kLines, 2000);
    KVSHADING planes{};
    const int rc = use(m, d, planes, dark, flat);
    if (planes.offsets || planes.gains) d.expect(kvReleaseShadingRaw(&planes), {0}, "kvReleaseShadingRaw");
    return rc;
}

// The kv road's last snapshot of a frame, loaded for the offline calls (one thread at a time: Drive::Serial); a
// snapshot of a merged frame loads. Before the road's first one the calls answer as without a snapshot.
int with_snapshot(Mix& m, Draw& d, int (*use)(Draw&)) {
    {
        std::lock_guard hold(m.snapshot_lock);
        if (!m.snapshot.empty()) d.expect(kvSetRawData(m.snapshot.data()), {0}, "kvSetRawData");
    }
    return use(d);
}

int raw_bitmap(Draw& d, bool dn) {
    KVGETBITMAP bitmap{};
    KVGETBITMAPOPT options{};
    options.dwScale = 1;
    const int rc = dn ? kvRetrieveBitmapDnRaw(&bitmap, &options, nullptr) : kvRetrieveBitmapAdvRaw(&bitmap, &options);
    if (bitmap.pData) d.expect(kvFreeBitmapRaw(&bitmap.pData), {0}, "kvFreeBitmapRaw");
    return rc;
}

constexpr Row kRows[] = {
    // ---- Listing, opening, identification ----
    {"kvGetNumberDevices", Drive::Any, [](Mix& m, Draw& d) {
         uint32_t n = 0;
         const int rc = kvGetNumberDevices(nullptr, &n);
         d.check_value(n == m.devices, "the number of cameras");
         return rc;
     }, {0}},
    {"kvGetDevice", Drive::Any, [](Mix& m, Draw& d) {
         uint32_t s = 0;
         const int rc = kvGetDevice(0, &s);
         d.check_value(s == m.serial, "the serial");
         return rc;
     }, {0}},
    {"kvGetDeviceInstancePathById", Drive::Any, [](Mix&, Draw&) {
         char t[256];
         return kvGetDeviceInstancePathById(0, t, sizeof t);
     }, {0}},
    {"kvGetDeviceNameBySerialNumber", Drive::Any, [](Mix& m, Draw&) {
         char t[256];
         return kvGetDeviceNameBySerialNumber(m.serial, t, sizeof t);
     }, {0}},
    {"kvGetDeviceUserIDById", Drive::Any, [](Mix&, Draw&) {
         char t[256];
         return kvGetDeviceUserIDById(0, t, sizeof t);
     }, {0}},
    {"kvGetModelFamilyById", Drive::Any, [](Mix& m, Draw& d) {
         uint32_t k = 0;
         const int rc = kvGetModelFamilyById(0, &k);
         d.check_value(static_cast<int>(k) == m.family, "the family");
         return rc;
     }, {0}},
    // Another handle of the camera by its serial, a read, its close.
    {"kvInitialize", Drive::Any, [](Mix& m, Draw& d) {
         void* h = KV_NO_DEVICE;
         const int rc = kvInitialize(nullptr, m.serial, &h);
         if (rc != 0) return rc;
         uint32_t serial = 0;
         d.expect(kvGetSerialNumber(h, &serial), {0}, "kvGetSerialNumber");
         if (serial != m.serial) m.fail(d.row, -1, "opened another camera");
         d.expect(kvUninitialize(h), {0}, "kvUninitialize");
         return rc;
     }, {0}},
    {"kvUninitialize", Drive::Any, [](Mix& m, Draw& d) {
         void* h = KV_NO_DEVICE;
         d.expect(kvInitialize(nullptr, m.serial, &h), {0}, "kvInitialize");
         if (h == KV_NO_DEVICE) return kNotCalled;
         const int rc = kvUninitialize(h);
         d.expect(kvUninitialize(h), {KV_ERR_INVALID_HANDLE}, "a second kvUninitialize");
         return rc;
     }, {0}},
    {"kvGetModelName", Drive::Any, [](Mix& m, Draw& d) {
         uint32_t v = 0;
         const int rc = kvGetModelName(any_handle(m, d), &v);
         d.check_value(v == m.model, "the model");
         return rc;
     }, {0}},
    {"kvGetSerialNumber", Drive::Any, [](Mix& m, Draw& d) {
         uint32_t v = 0;
         const int rc = kvGetSerialNumber(any_handle(m, d), &v);
         d.check_value(v == m.serial, "the serial");
         return rc;
     }, {0}},
    {"kvGetHWN2", Drive::Any, [](Mix& m, Draw& d) { uint32_t v = 0; return kvGetHWN2(any_handle(m, d), &v); }, {0}},
    {"kvGetFWVersion", Drive::Any, [](Mix& m, Draw& d) {
         uint32_t v = 0;
         return kvGetFWVersion(any_handle(m, d), &v);
     }, {0}},
    {"kvGetSYSVersion", Drive::Any, [](Mix& m, Draw& d) {
         uint32_t v = 0;
         return kvGetSYSVersion(any_handle(m, d), &v);
     }, {0, KV_ERR_NOT_SUPPORTED}},
    {"kvGetDLLVersion", Drive::Any, [](Mix&, Draw&) { uint32_t v = 0; return kvGetDLLVersion(&v); }, {0}},
    // Kinds 0 (library), 1 (system), 2 (firmware), and one past them (11).
    {"kvGetVersion", Drive::Any, [](Mix& m, Draw& d) {
         uint32_t v = 0;
         const uint32_t kind = d.random.below(4);
         // A kind past them is refused (11, or 12 where the family has no version calls at all).
         d.allow(kind > 2 ? Codes{KV_ERR_INVALID_ARG, KV_ERR_NOT_SUPPORTED} : Codes{0, KV_ERR_NOT_SUPPORTED});
         return kvGetVersion(any_handle(m, d), kind, &v);
     }, kFamilyCall},
    {"kvGetModelFamily", Drive::Any, [](Mix& m, Draw& d) {
         int32_t v = 0;
         const int rc = kvGetModelFamily(any_handle(m, d), &v);
         d.check_value(v == m.family, "the family");
         return rc;
     }, {0}},
    {"kvGetDeviceName", Drive::Any, [](Mix& m, Draw& d) {
         char t[256];
         return kvGetDeviceName(any_handle(m, d), t, sizeof t);
     }, {0}},
    {"kvGetDeviceInstancePath", Drive::Any, [](Mix& m, Draw& d) {
         char t[256];
         return kvGetDeviceInstancePath(any_handle(m, d), t, sizeof t);
     }, {0}},
    {"kvGetDeviceUserID", Drive::Any, [](Mix& m, Draw& d) {
         char t[256];
         uint32_t n = sizeof t;
         return kvGetDeviceUserID(any_handle(m, d), t, &n);
     }, kFamilyCall},
    // The kd cameras keep it in their EEPROM (12 elsewhere).
    {"kvSetDeviceUserID", Drive::Any, [](Mix& m, Draw& d) {
         return kvSetDeviceUserID(any_handle(m, d), d.random.coin() ? "kv one" : "kv two");
     }, kFamilyCall},
    // The kf sensor's register 0; the kd table keeps kf's entry, whose read a kd camera does not answer (2).
    {"kvReadReg", Drive::Any, [](Mix& m, Draw& d) { uint32_t v = 0; return kvReadReg(any_handle(m, d), 0, &v); },
     {0, KV_ERR_READ, KV_ERR_NOT_SUPPORTED}},
    // 0 while the transport finds the camera.
    {"kvIsDeviceExist", Drive::Any, [](Mix& m, Draw& d) { return kvIsDeviceExist(any_handle(m, d)); }, {0}},

    // ---- Modes, exposure, region and gain ----
    {"kvGetModeDescriptor", Drive::Any, [](Mix& m, Draw& d) {
         KVMODE v{};
         return kvGetModeDescriptor(any_handle(m, d), some_mode(d), &v);
     }, {0, KV_ERR_INVALID_ARG}},
    {"kvGetModeDescriptorEx", Drive::Any, [](Mix& m, Draw& d) {
         KVMODEX v{};
         return kvGetModeDescriptorEx(any_handle(m, d), some_mode(d), &v);
     }, kFamilyCall},
    {"kvGetCurrentModeDescriptorEx", Drive::Any, [](Mix& m, Draw& d) {
         KVMODEX v{};
         return kvGetCurrentModeDescriptorEx(any_handle(m, d), &v);
     }, kFamilyCall},
    {"kvGetModeSkipping", Drive::Any, [](Mix& m, Draw& d) {
         uint32_t x = 0, y = 0;
         int s = 0;
         return kvGetModeSkipping(any_handle(m, d), some_mode(d), &x, &y, &s);
     }, kFamilyCall},
    {"kvGetModeDescriptorString", Drive::Any, [](Mix& m, Draw& d) {
         char t[256];
         return kvGetModeDescriptorString(any_handle(m, d), some_mode(d), t, sizeof t);
     }, kFamilyCall},
    {"kvSetMode", Drive::Any, [](Mix& m, Draw& d) {
         void* h = any_handle(m, d);
         uint32_t x, y, w, hh;
         small_region(d, &x, &y, &w, &hh);
         // The mode in force: the mode rows choose the modes (a KF9P's whole-frame mode would make every frame
         // of the mix the sensor's size).
         return kvSetMode(h, 1000 + 500 * d.random.below(3), current_mode(h), x, y, w, hh);
     }, kRequest},
    // The request read back, a new exposure in it; the packets per transfer stay (a kd camera takes only them).
    {"kvSetModeEx", Drive::Any, [](Mix& m, Draw& d) {
         void* h = any_handle(m, d);
         SETMODE r{};
         r.wSize = sizeof r;
         d.expect(kvGetModeEx(h, &r), {0}, "kvGetModeEx");
         r.dwExposure = 1000 + 500 * d.random.below(3);
         return kvSetModeEx(h, &r);
     }, kRequest},
    {"kvGetModeEx", Drive::Any, [](Mix& m, Draw& d) {
         SETMODE r{};
         r.wVersion = static_cast<uint16_t>(d.random.below(4));
         r.wSize = sizeof r;
         return kvGetModeEx(any_handle(m, d), &r);
     }, {0}},
    {"kvSetExposure", Drive::Any, [](Mix& m, Draw& d) {
         return kvSetExposure(any_handle(m, d), 1000 + 1000 * d.random.below(2));
     }, kRequest},
    {"kvSetOffsetX", Drive::Any, [](Mix& m, Draw& d) {
         return kvSetOffsetX(any_handle(m, d), d.random.coin() ? 16 : 0);
     }, kRequest},
    {"kvSetOffsetY", Drive::Any, [](Mix& m, Draw& d) {
         return kvSetOffsetY(any_handle(m, d), d.random.coin() ? 8 : 0);
     }, kRequest},
    {"kvSetWidth", Drive::Any, [](Mix& m, Draw& d) {
         return kvSetWidth(any_handle(m, d), d.random.coin() ? 128 : 64);
     }, kRequest},
    {"kvSetHeight", Drive::Any, [](Mix& m, Draw& d) {
         return kvSetHeight(any_handle(m, d), d.random.coin() ? 64 : 32);
     }, kRequest},
    {"kvIsSetModeComplete", Drive::Any, [](Mix& m, Draw& d) { return kvIsSetModeComplete(any_handle(m, d)); }, {0, 1}},
    {"kvIsReady", Drive::Any, [](Mix& m, Draw& d) { return kvIsReady(any_handle(m, d)); }, {0, 1}},
    {"kvGetModeTiming", Drive::Any, [](Mix& m, Draw& d) {
         float t[4];
         return kvGetModeTiming(any_handle(m, d), &t[0], &t[1], &t[2], &t[3]);
     }, {0}},
    {"kvGetModeTimingMaximum", Drive::Any, [](Mix& m, Draw& d) {
         float t[4];
         return kvGetModeTimingMaximum(any_handle(m, d), &t[0], &t[1], &t[2], &t[3]);
     }, {0, KV_ERR_NOT_SUPPORTED}},
    // The rate in force, written again.
    {"kvSetFPS", Drive::Any, [](Mix& m, Draw& d) {
         void* h = any_handle(m, d);
         float fps = 0;
         d.expect(kvGetFPS(h, &fps), {0}, "kvGetFPS");
         return kvSetFPS(h, fps);
     }, kFamilyCall},
    {"kvGetFPS", Drive::Any, [](Mix& m, Draw& d) { float v = 0; return kvGetFPS(any_handle(m, d), &v); }, {0}},
    {"kvSetGain", Drive::Any, [](Mix& m, Draw& d) { return kvSetGain(any_handle(m, d), 0); }, kFamilyCall},
    // The lower end of the range the camera reports, or a step above it.
    {"kvSetGainVal", Drive::Any, [](Mix& m, Draw& d) {
         void* h = any_handle(m, d);
         float lo = 0, hi = 0;
         uint32_t steps = 0, offset = 0;
         if (kvGetGainInfo(h, &lo, &hi, &steps, &offset) != 0) lo = hi = 0;
         return kvSetGainVal(h, d.random.coin() ? lo : (lo + hi) / 2);
     }, kFamilyCall},
    {"kvSetGainAsync", Drive::Any, [](Mix& m, Draw& d) {
         void* h = any_handle(m, d);
         float lo = 0, hi = 0;
         uint32_t steps = 0, offset = 0;
         if (kvGetGainInfo(h, &lo, &hi, &steps, &offset) != 0) lo = hi = 0;
         return kvSetGainAsync(h, d.random.coin() ? lo : (lo + hi) / 2);
     }, kFamilyCall},
    {"kvGetGain", Drive::Any, [](Mix& m, Draw& d) { int16_t v = 0; return kvGetGain(any_handle(m, d), &v); }, {0}},
    {"kvGetGainVal", Drive::Any, [](Mix& m, Draw& d) { float v = 0; return kvGetGainVal(any_handle(m, d), &v); }, {0}},
    {"kvGetGainInfo", Drive::Any, [](Mix& m, Draw& d) {
         float lo = 0, hi = 0;
         uint32_t steps = 0, offset = 0;
         return kvGetGainInfo(any_handle(m, d), &lo, &hi, &steps, &offset);
     }, {0, KV_ERR_NOT_SUPPORTED}},

    // ---- Processing and bitmaps ----
    {"kvSetupFilter", Drive::Any, [](Mix& m, Draw& d) {
         void* h = any_handle(m, d);
         KVFILTER f{};
         d.expect(kvGetFilter(h, &f), {0}, "kvGetFilter");
         return kvSetupFilter(h, &f);
     }, {0}},
    {"kvGetFilter", Drive::Any, [](Mix& m, Draw& d) { KVFILTER f{}; return kvGetFilter(any_handle(m, d), &f); }, {0}},
    {"kvApplyDefaultColorCorrectionMatrix", Drive::Any, [](Mix& m, Draw& d) {
         return kvApplyDefaultColorCorrectionMatrix(any_handle(m, d));
     }, {0}},
    {"kvApplyDefaultWhiteBalance", Drive::Any, [](Mix& m, Draw& d) {
         return kvApplyDefaultWhiteBalance(any_handle(m, d));
     }, {0}},
    {"kvSetupCE", Drive::Any, [](Mix& m, Draw& d) { return kvSetupCE(any_handle(m, d), 0, 4095); }, {0}},
    {"kvSetBitmapFormat", Drive::Any, [](Mix& m, Draw& d) {
         return kvSetBitmapFormat(any_handle(m, d), static_cast<int32_t>(d.random.below(3)));
     }, {0}},
    {"kvProcessFrame", Drive::Any, [](Mix& m, Draw& d) { return kvProcessFrame(any_handle(m, d)); }, kFrame},
    {"kvRetrieveBitmapAdv", Drive::Any, [](Mix& m, Draw& d) {
         return bitmap_once(any_handle(m, d), d, false);
     }, kFrame},
    {"kvRetrieveBitmapDn", Drive::Any, [](Mix& m, Draw& d) { return bitmap_once(any_handle(m, d), d, true); }, kFrame},
    {"kvFreeBitmap", Drive::Any, [](Mix& m, Draw& d) {
         void* none = nullptr;
         return kvFreeBitmap(any_handle(m, d), &none);
     }, {0}},
    {"kvInitCMS", Drive::Any, [](Mix& m, Draw& d) {
         return kvInitCMS(any_handle(m, d), nullptr, nullptr, nullptr);
     }, {0}},
    {"kvUninitCMS", Drive::Any, [](Mix& m, Draw& d) { return kvUninitCMS(any_handle(m, d)); }, {0}},
    {"kvApplyPCS", Drive::Any, [](Mix& m, Draw& d) { return kvApplyPCS(any_handle(m, d), nullptr); }, {0}},
    {"kvIsBufferOK", Drive::Any, [](Mix& m, Draw& d) { return kvIsBufferOK(any_handle(m, d)); }, {0, 1}},

    // ---- Device controls ----
    // LED 1 to 3, off or on.
    {"kvSetLED", Drive::Any, [](Mix& m, Draw& d) {
         return kvSetLED(any_handle(m, d), 1 + d.random.below(3), d.random.coin() ? 7 : 8);
     }, kFamilyCall},
    // Free run, as the camera runs (a trigger mode would stop the images).
    {"kvSetTrigger", Drive::Any, [](Mix& m, Draw& d) { return kvSetTrigger(any_handle(m, d), 0, 0); }, kFamilyCall},
    {"kvSetTriggerEx", Drive::Any, [](Mix& m, Draw& d) {
         KVTRIGGER t{};
         t.wApply = static_cast<uint16_t>(d.random.coin());
         return kvSetTriggerEx(any_handle(m, d), &t);
     }, kFamilyCall},
    {"kvGetTrigger", Drive::Any, [](Mix& m, Draw& d) {
         int32_t mode = 0, edge = 0;
         return kvGetTrigger(any_handle(m, d), &mode, &edge);
     }, {0}},
    // A camera busy with its frame refuses a software trigger (49).
    {"kvSetSWTriggerValue", Drive::Any, [](Mix& m, Draw& d) {
         return kvSetSWTriggerValue(any_handle(m, d), static_cast<int32_t>(d.random.coin()));
     }, {0, KV_ERR_NOT_SUPPORTED, KV_ERR_SENSOR_LAYER}},
    {"kvPingTrigger", Drive::Any, [](Mix& m, Draw& d) { return kvPingTrigger(any_handle(m, d)); },
     {0, KV_ERR_NOT_SUPPORTED, KV_ERR_SENSOR_LAYER}},
    // The first line as an input (function 0); the kf cameras answer 40 on a register failure.
    {"kvSetGPIO", Drive::Any, [](Mix& m, Draw& d) { return kvSetGPIO(any_handle(m, d), 1, 0); }, kFamilyCall},
    // A line, or the merged frame's input levels (line -1 on kd).
    {"kvGetGPIO", Drive::Any, [](Mix& m, Draw& d) {
         uint32_t state = 0, level = 0;
         return kvGetGPIO(any_handle(m, d), d.random.coin() ? 1u : 0xFFFFFFFFu, &state, &level);
     }, {0, KV_ERR_NOT_SUPPORTED, KV_ERR_INVALID_ARG, KV_ERR_NO_FRAME, KV_ERR_SENSOR_LAYER}},
    {"kvSetFlashMode", Drive::Any, [](Mix& m, Draw& d) { return kvSetFlashMode(any_handle(m, d), 0); }, {0}},
    {"kvGetFlashMode", Drive::Any, [](Mix& m, Draw& d) {
         int32_t v = 0;
         return kvGetFlashMode(any_handle(m, d), &v);
     }, {0}},
    // The kb family's entry, which the kf and kd tables keep: it marks the mode to be applied again.
    {"kvResetHardware", Drive::Any, [](Mix& m, Draw& d) { return kvResetHardware(any_handle(m, d)); },
     {0, KV_ERR_NOT_SUPPORTED}},
    {"kvResetCamera", Drive::No, nullptr, {0},
     "resets the camera under the other threads, which would then meet a camera starting up again"},
    // The vertical flip on or off (refused where the sensor cannot mirror: 12), or the newest-frame setting off.
    {"kvSetExtention", Drive::Any, [](Mix& m, Draw& d) {
         const bool flip = d.random.coin();
         return kvSetExtention(any_handle(m, d), flip ? KV_EXT_FLIP_VERTICAL : KV_EXT_RECENT_FRAME,
                               flip ? d.random.below(2) : 0);
     }, kFamilyCall},
    // Codes each family reads; the frame origin answers 36 before a frame is merged and 45 while not acquiring.
    {"kvGetExtention", Drive::Any, [](Mix& m, Draw& d) {
         static constexpr uint32_t kCodes[] = {KV_EXT_OUTPUT_BIT_DEPTH, KV_EXT_HARDWARE_VERSION, KV_EXT_RECENT_FRAME,
                                               KV_EXT_ORIGIN_X, KV_EXT_CAP_FREE_HROI, KV_EXT_CAP_BIT_PACKING,
                                               KV_EXT_SENSOR_CLOCK, KV_EXT_TRANSPORT_VARIANT};
         uint32_t v = 0;
         const uint32_t code = kCodes[d.random.below(8)];
         // Only the frame origin depends on the acquisition and a merged frame.
         if (code != KV_EXT_ORIGIN_X)
             d.allow({0, KV_ERR_INVALID_ARG, KV_ERR_NOT_SUPPORTED, KV_ERR_READ});
         return kvGetExtention(any_handle(m, d), code, &v);
     }, {0, KV_ERR_INVALID_ARG, KV_ERR_NOT_SUPPORTED, KV_ERR_NO_FRAME, KV_ERR_NOT_ACQUIRING, KV_ERR_READ}},
    {"kvSetExtentionDouble", Drive::Any, [](Mix& m, Draw& d) {
         return kvSetExtentionDouble(any_handle(m, d), KV_EXT_FLIP_HORIZONTAL, d.random.coin() ? 1.0 : 0.0);
     }, kFamilyCall},
    {"kvGetExtentionDouble", Drive::Any, [](Mix& m, Draw& d) {
         double v = 0;
         const uint32_t code = d.random.coin() ? KV_EXT_SENSOR_CLOCK : KV_EXT_OUTPUT_BIT_DEPTH;
         return kvGetExtentionDouble(any_handle(m, d), code, &v);
     }, {0, KV_ERR_INVALID_ARG, KV_ERR_NOT_SUPPORTED, KV_ERR_READ}},
    {"kvGetFactoryInfo", Drive::Any, [](Mix& m, Draw& d) {
         FactoryTexts t{};
         uint32_t n = 0;
         return kvGetFactoryInfo(any_handle(m, d), t.t[0], t.t[1], t.t[2], t.t[3], &n);
     }, {0, KV_ERR_READ, KV_ERR_NOT_SUPPORTED}},
    {"kvSetLUT", Drive::Any, [](Mix& m, Draw& d) {
         static LUT identity = [] {
             LUT l{};
             l.wVersion = 1;
             l.wSize = sizeof l;
             for (int i = 0; i < 4096; ++i) l.table[i] = static_cast<uint8_t>(i >> 4);
             l.wLast = 4095;
             l.dwBypass = 1;
             return l;
         }();
         LUT copy = identity;
         return kvSetLUT(any_handle(m, d), &copy);
     }, kFamilyCall},
    {"kvGetTimestamp", Drive::Any, [](Mix& m, Draw& d) {
         uint32_t s = 0, us = 0;
         return kvGetTimestamp(any_handle(m, d), &s, &us);
     }, {0, KV_ERR_NOT_SUPPORTED, KV_ERR_NO_FRAME}},
    {"kvSetCooling", Drive::Any, [](Mix& m, Draw& d) { return kvSetCooling(any_handle(m, d), 0, 20.0f); }, kFamilyCall},
    {"kvGetTemperature", Drive::Any, [](Mix& m, Draw& d) {
         uint32_t v = 0;
         return kvGetTemperature(any_handle(m, d), &v);
     }, {0, KV_ERR_NOT_SUPPORTED, KV_ERR_READ}},
    {"kvGetTemperatureEx", Drive::Any, [](Mix& m, Draw& d) {
         float a = 0, b = 0;
         return kvGetTemperatureEx(any_handle(m, d), &a, &b);
     }, {0, KV_ERR_NOT_SUPPORTED, KV_ERR_READ}},
    // The kb family's calibration, which the kf and kd tables keep.
    {"kvCalibrateTemperature", Drive::Any, [](Mix& m, Draw& d) {
         return kvCalibrateTemperature(any_handle(m, d), 20.0f, 25.0f);
     }, {0, KV_ERR_NOT_SUPPORTED}},
    {"kvCalibrateTemperature2P", Drive::Any, [](Mix& m, Draw& d) {
         return kvCalibrateTemperature2P(any_handle(m, d), 20.0f, 25.0f);
     }, {0, KV_ERR_NOT_SUPPORTED}},
    {"kvGetMaxBPLSize", Drive::Any, [](Mix& m, Draw& d) {
         int32_t v = 0;
         return kvGetMaxBPLSize(any_handle(m, d), &v);
     }, {0, KV_ERR_NOT_SUPPORTED}},
    {"kvCheckPrivileges", Drive::Any, [](Mix& m, Draw& d) { return kvCheckPrivileges(any_handle(m, d)); }, {0}},
    {"kvIsCooledCamera", Drive::Any, [](Mix& m, Draw& d) { return kvIsCooledCamera(any_handle(m, d)); }, {0}},
    {"kvIsColorCamera", Drive::Any, [](Mix& m, Draw& d) {
         d.allow({m.colour ? 1 : 0});
         return kvIsColorCamera(any_handle(m, d));
     }, {0, 1}},

    // ---- Bad-pixel lists and profiles ----
    // The camera's own list (none: 11), or a list of two points (a point outside the frame is left alone).
    {"kvCorrectBadPixels", Drive::Any, [](Mix& m, Draw& d) {
         if (d.random.coin()) return kvCorrectBadPixels(any_handle(m, d), nullptr);
         return with_list(m, d, [](Mix& mm, Draw& dd, BADPIXELSTATISTICS& l) {
             return kvCorrectBadPixels(any_handle(mm, dd), &l);
         });
     }, {0, KV_ERR_INVALID_ARG}},
    // A family's own correction: on a camera of another family's frames, 12.
    {"kb_CorrectBadPixels", Drive::Any, correct_with_list<kb_CorrectBadPixels>, kFamilyCorrection},
    {"kv_CorrectBadPixels", Drive::Any, correct_with_list<kv_CorrectBadPixels>, kFamilyCorrection},
    {"kf_CorrectBadPixels", Drive::Any, correct_with_list<kf_CorrectBadPixels>, kFamilyCorrection},
    {"kd_CorrectBadPixels", Drive::Any, correct_with_list<kd_CorrectBadPixels>, kFamilyCorrection},
    {"kvParseBadPixelsList", Drive::Any, [](Mix& m, Draw& d) {
         return with_list(m, d, [](Mix&, Draw&, BADPIXELSTATISTICS&) { return 0; });
     }, {0}},
    {"kvEvaluateCorrectionPixels", Drive::Any, [](Mix& m, Draw& d) {
         return with_list(m, d, [](Mix& mm, Draw& dd, BADPIXELSTATISTICS& l) {
             return kvEvaluateCorrectionPixels(any_handle(mm, dd), &l, mm.colour ? 1 : 0);
         });
     }, {0}},
    // The list becomes the camera's: "bpc" takes writes from then on.
    {"kvSetBadPixelsList", Drive::Any, [](Mix& m, Draw& d) {
         return with_list(m, d, [](Mix& mm, Draw& dd, BADPIXELSTATISTICS& l) {
             return kvSetBadPixelsList(any_handle(mm, dd), &l);
         });
     }, {0}},
    {"kvGetBadPixelsList", Drive::Any, [](Mix& m, Draw& d) {
         BADPIXELSTATISTICS* list = nullptr;
         return kvGetBadPixelsList(any_handle(m, d), &list);
     }, {0}},
    {"kvReleaseBadPixelsList", Drive::Any, [](Mix& m, Draw& d) {
         BADPIXELSTATISTICS empty{};
         return kvReleaseBadPixelsList(any_handle(m, d), &empty);
     }, {0}},
    // The camera's list to its flash volume or EEPROM (40 not written, 3 a failed EEPROM write; 33 a volume that
    // cannot be mounted).
    {"kvSaveBadPixelsList", Drive::Any, [](Mix& m, Draw& d) { return kvSaveBadPixelsList(any_handle(m, d)); },
     {0, KV_ERR_BPL_WRITE, KV_ERR_WRITE, KV_ERR_FLASH_FS, KV_ERR_NOT_SUPPORTED}},
    {"kv_SaveBadPixelsList", Drive::No, nullptr, {0},
     "a family operation exported for the old generation: it takes the camera context, which only "
     "kvSaveBadPixelsList holds under the state lock"},
    {"kf_SaveBadPixelsList", Drive::No, nullptr, {0},
     "a family operation exported for the old generation: it takes the camera context, which only "
     "kvSaveBadPixelsList holds under the state lock"},
    // Read once per camera: later calls answer at once.
    {"kvApplyCameraProfile", Drive::Any, [](Mix& m, Draw& d) { return kvApplyCameraProfile(any_handle(m, d)); },
     {0, KV_ERR_SYNTAX, KV_ERR_FLASH_FS}},
    {"kvSaveCameraProfile", Drive::Any, [](Mix& m, Draw& d) { return kvSaveCameraProfile(any_handle(m, d)); },
     {0, KV_ERR_FLASH_FS, KV_ERR_PROFILE_WRITE, KV_ERR_READ, KV_ERR_WRITE}},
    // A kv-family profile text: the families of the mix do not take one (12).
    {"kvParseProfile", Drive::Any, [](Mix& m, Draw& d) {
         char text[] = "-DefGain=0\n";
         return kvParseProfile(any_handle(m, d), text);
     }, {0, KV_ERR_NOT_SUPPORTED}},

    // ---- Shading ----
    {"kvInitializeShading", Drive::Any, [](Mix& m, Draw& d) {
         return with_planes(m, d, [](Mix& mm, Draw& dd, KVSHADING& p, Samples&, Samples&) {
             return kvInitializeShading(any_handle(mm, dd), &p, 64, 16, 0, 16384);
         });
     }, {0}},
    {"kvCalculateShading", Drive::Any, [](Mix& m, Draw& d) {
         return with_planes(m, d, [](Mix& mm, Draw& dd, KVSHADING& p, Samples& dark, Samples& flat) {
             return kvCalculateShading(any_handle(mm, dd), &p, 64, 16, dark.data(), flat.data());
         });
     }, {0}},
    // The offline calls work on the loaded snapshot (38 without one).
    {"kvCalculateShadingRaw", Drive::Serial, [](Mix& m, Draw& d) {
         return with_planes(m, d, [](Mix&, Draw&, KVSHADING& p, Samples& dark, Samples& flat) {
             return kvCalculateShadingRaw(&p, 64, 16, dark.data(), flat.data());
         });
     }, {0, KV_ERR_NO_SNAPSHOT}},
    {"kvReleaseShadingRaw", Drive::Serial, [](Mix&, Draw&) { KVSHADING none{}; return kvReleaseShadingRaw(&none); },
     {0, KV_ERR_NO_SNAPSHOT}},

    // ---- Raw snapshots and the offline calls (one thread at a time) ----
    {"kvRetrieveRaw", Drive::Any, [](Mix& m, Draw& d) {
         void* snapshot = nullptr;
         uint32_t size = 0;
         const int rc = kvRetrieveRaw(any_handle(m, d), &snapshot, &size);
         if (snapshot) d.expect(kvReleaseRaw(snapshot), {0}, "kvReleaseRaw");
         return rc;
     }, {0}},
    // No snapshot to free (36).
    {"kvReleaseRaw", Drive::Any, [](Mix&, Draw&) { return kvReleaseRaw(nullptr); }, {KV_ERR_NO_FRAME}},
    // A snapshot of the camera as it stands: between a stop and the next merge the camera has no frame, and the
    // snapshot is its header alone, which the loader refuses (38).
    {"kvSetRawData", Drive::Serial, [](Mix& m, Draw& d) {
         void* snapshot = nullptr;
         uint32_t size = 0;
         if (kvRetrieveRaw(any_handle(m, d), &snapshot, &size) != 0 || !snapshot) return kNotCalled;
         const int rc = kvSetRawData(snapshot);
         d.expect(kvReleaseRaw(snapshot), {0}, "kvReleaseRaw");
         return rc;
     }, {0, KV_ERR_NO_SNAPSHOT}},
    {"kvSetSrcData", Drive::Serial, [](Mix&, Draw&) { return kvSetSrcData(); }, {KV_ERR_NOT_SUPPORTED}},
    {"kvSetupFilterRaw", Drive::Serial, [](Mix& m, Draw& d) {
         return with_snapshot(m, d, [](Draw& dd) {
             KVFILTER f{};
             dd.expect(kvGetFilterRaw(&f), kOffline, "kvGetFilterRaw");
             return kvSetupFilterRaw(&f);
         });
     }, kOffline},
    {"kvGetFilterRaw", Drive::Serial, [](Mix& m, Draw& d) {
         return with_snapshot(m, d, [](Draw&) { KVFILTER f{}; return kvGetFilterRaw(&f); });
     }, kOffline},
    {"kvSetupCERaw", Drive::Serial, [](Mix& m, Draw& d) {
         return with_snapshot(m, d, [](Draw&) { return kvSetupCERaw(0, 4095); });
     }, kOffline},
    {"kvRetrieveRawFrameEx", Drive::Serial, [](Mix& m, Draw& d) {
         return with_snapshot(m, d, [](Draw&) { KVGETFRAMEEX f{}; return kvRetrieveRawFrameEx(&f); });
     }, kOffline},
    {"kvProcessRawFrame", Drive::Serial, [](Mix& m, Draw& d) {
         return with_snapshot(m, d, [](Draw&) { return kvProcessRawFrame(); });
     }, kOffline},
    {"kvRetrieveBitmapAdvRaw", Drive::Serial, [](Mix& m, Draw& d) {
         return with_snapshot(m, d, [](Draw& dd) {
             dd.expect(kvProcessRawFrame(), kOffline, "kvProcessRawFrame");
             return raw_bitmap(dd, false);
         });
     }, kOffline},
    {"kvRetrieveBitmapDnRaw", Drive::Serial, [](Mix& m, Draw& d) {
         return with_snapshot(m, d, [](Draw& dd) {
             dd.expect(kvProcessRawFrame(), kOffline, "kvProcessRawFrame");
             return raw_bitmap(dd, true);
         });
     }, kOffline},
    {"kvFreeBitmapRaw", Drive::Serial, [](Mix&, Draw&) { void* none = nullptr; return kvFreeBitmapRaw(&none); }, {0}},
    {"kvGetRawMeans", Drive::Serial, [](Mix& m, Draw& d) {
         return with_snapshot(m, d, [](Draw&) {
             float means[16] = {};
             return kvGetRawMeans(0, 0, 16, 16, means);
         });
     }, kOffline},
    {"kvSetShadingRaw", Drive::Serial, [](Mix& m, Draw& d) {
         return with_snapshot(m, d, [](Draw& dd) {
             KVGETFRAMEEX f{};
             KVSHADING planes{};
             if (kvRetrieveRawFrameEx(&f) != 0 || f.dwPitch == 0) return kvSetShadingRaw(&planes); // none loaded
             std::vector<uint16_t> dark(size_t{f.dwPitch} * f.dwLines, 100), flat(dark.size(), 2000);
             dd.expect(kvCalculateShadingRaw(&planes, f.dwPitch, f.dwLines, dark.data(), flat.data()), {0},
                       "kvCalculateShadingRaw");
             const int rc = kvSetShadingRaw(&planes);
             dd.expect(kvReleaseShadingRaw(&planes), {0}, "kvReleaseShadingRaw");
             return rc;
         });
     }, kOffline},

    // ---- Flash and EEPROM ----
    {"kvReadEEPROMVIRT", Drive::Any, [](Mix& m, Draw& d) {
         uint8_t b[16];
         return kvReadEEPROMVIRT(any_handle(m, d), 0, sizeof b, b);
     }, {0}},
    {"kvReadEEPROMUSB20", Drive::Any, [](Mix& m, Draw& d) {
         uint8_t b[64];
         return kvReadEEPROMUSB20(any_handle(m, d), 0, sizeof b, b);
     }, {0, KV_ERR_INVALID_HANDLE, KV_ERR_NOT_SUPPORTED}},
    {"kvDetectEEPROMsizeUSB20", Drive::Any, [](Mix& m, Draw& d) { return kvDetectEEPROMsizeUSB20(any_handle(m, d)); },
     {0, KV_ERR_INVALID_HANDLE, KV_ERR_NOT_SUPPORTED}},
    {"kvReadEEPROMUSB30", Drive::Any, [](Mix& m, Draw& d) {
         uint8_t b[256];
         return kvReadEEPROMUSB30(any_handle(m, d), d.random.coin() ? 0x40000u : kScratchSector, sizeof b, b);
     }, kMemory},
    // Only the scratch sector: a page written, the sector erased.
    {"kvWriteEEPROMUSB30", Drive::Any, [](Mix& m, Draw& d) {
         uint8_t b[256];
         memset(b, static_cast<int>(d.random.below(256)), sizeof b);
         return kvWriteEEPROMUSB30(any_handle(m, d), kScratchSector + 256 * d.random.below(16), sizeof b, b);
     }, kMemory},
    {"kvEraseEEPROMUSB30", Drive::Any, [](Mix& m, Draw& d) {
         return kvEraseEEPROMUSB30(any_handle(m, d), kScratchSector, 0);
     }, kMemory},
    {"kvDetectEEPROMsizeUSB30", Drive::Any, [](Mix& m, Draw& d) { return kvDetectEEPROMsizeUSB30(any_handle(m, d)); },
     kMemory},

    // ---- The field road (the kv image thread) and the frame ----
    // 0 with a field in the ring, 9 without, 45 while not acquiring.
    {"kvIsFieldReady", Drive::Any, [](Mix& m, Draw& d) { return kvIsFieldReady(any_handle(m, d)); },
     {0, KV_ERR_NO_DATA, KV_ERR_NOT_ACQUIRING}},
    // Not acquiring (45), no field in time (10), a stop on another thread (9).
    {"kvWaitForField", Drive::Images, [](Mix& m, Draw&) { return kvWaitForField(m.hk, 200); },
     {0, KV_ERR_TIMEOUT, KV_ERR_NOT_ACQUIRING, KV_ERR_NO_DATA}},
    {"kvAcquireField", Drive::Images, [](Mix& m, Draw& d) {
         d.field = nullptr;
         FLD* field = nullptr;
         const int rc = kvAcquireField(m.hk, &field);
         d.field = field;
         return rc;
     }, {0, KV_ERR_NO_DATA, KV_ERR_NOT_ACQUIRING}},
    {"kvGetFieldInfo", Drive::Any, [](Mix& m, Draw& d) {
         FIELDINFO info{};
         info.wVersion = 4;
         info.wSize = sizeof info;
         return kvGetFieldInfo(any_handle(m, d), &info);
     }, {0, KV_ERR_NOT_SUPPORTED, KV_ERR_NO_DATA, KV_ERR_NOT_ACQUIRING}},
    {"kvWaitForFieldEx", Drive::Images, [](Mix& m, Draw&) {
         FIELDINFO info{};
         info.wVersion = 4;
         info.wSize = sizeof info;
         return kvWaitForFieldEx(m.hk, 200, &info);
     }, {0, KV_ERR_TIMEOUT, KV_ERR_NOT_ACQUIRING, KV_ERR_NO_DATA}},
    // The camera's snapshot input: none comes (10).
    {"kvWaitForEvent", Drive::Any, [](Mix& m, Draw& d) {
         return kvWaitForEvent(any_handle(m, d), static_cast<int32_t>(d.random.below(2)), 5);
     }, {KV_ERR_TIMEOUT, KV_ERR_WAIT_FAILED}},
    {"kvWaitForNewMode", Drive::Any, [](Mix& m, Draw& d) { return kvWaitForNewMode(any_handle(m, d), 20); },
     {0, KV_ERR_TIMEOUT, KV_ERR_NOT_ACQUIRING, KV_ERR_WAIT_FAILED, KV_ERR_NO_DATA}},
    {"kvResetFieldBuffersQueue", Drive::Any, [](Mix& m, Draw& d) { return kvResetFieldBuffersQueue(any_handle(m, d)); },
     {0}},
    // 41 while acquiring.
    {"kvSetNumberFieldBuffers", Drive::Any, [](Mix& m, Draw& d) {
         return kvSetNumberFieldBuffers(any_handle(m, d), d.random.coin() ? 4 : 6);
     }, {0, KV_ERR_BUSY, KV_ERR_INVALID_ARG}},
    {"kvGetNumberFieldBuffers", Drive::Any, [](Mix& m, Draw& d) {
         uint32_t n = 0;
         return kvGetNumberFieldBuffers(any_handle(m, d), &n);
     }, {0}},
    // No family takes a size.
    {"kvSetAcquisitionBufferSize", Drive::Any, [](Mix& m, Draw& d) {
         return kvSetAcquisitionBufferSize(any_handle(m, d), 32768000);
     }, {KV_ERR_NOT_SUPPORTED}},
    {"kvEnableDataPacking", Drive::Any, [](Mix& m, Draw& d) { return kvEnableDataPacking(any_handle(m, d), 0); },
     {0, KV_ERR_NOT_SUPPORTED, KV_ERR_BUSY}},
    // The field the road took: a field the transport reused first, or one of a stopped acquisition, answers 36.
    {"kvUpdateFrame", Drive::Images, [](Mix& m, Draw& d) {
         return d.field ? kvUpdateFrame(m.hk, static_cast<FLD*>(d.field)) : kNotCalled;
     }, {0, KV_ERR_NO_FRAME, KV_ERR_RAW_FRAME, KV_ERR_INVALID_ARG, KV_ERR_TIMEOUT}},
    {"kvUpdateBayerFrame", Drive::Images, [](Mix& m, Draw& d) {
         return d.field ? kvUpdateBayerFrame(m.hk, static_cast<FLD*>(d.field)) : kNotCalled;
     }, {0, KV_ERR_NO_FRAME, KV_ERR_INVALID_ARG, KV_ERR_TIMEOUT}},
    // Planes made for the frames of the mix: a kd frame holds the small window, a KF9P frame the whole lines of its
    // binned mode. A merge they do not cover (a mode's whole frame, which a mode write leaves until the window is
    // written again) answers 11.
    {"kvUpdateFrameShading", Drive::Images, [](Mix& m, Draw& d) {
         if (!d.field) return kNotCalled;
         const bool kf = m.camera == Camera::Kf9p;
         if (!d.planes.offsets)
             d.expect(kvInitializeShading(m.hk, &d.planes, kf ? 1408 : 320, kf ? 1000 : 160, 0, 16384), {0},
                      "kvInitializeShading");
         return kvUpdateFrameShading(m.hk, static_cast<FLD*>(d.field), &d.planes);
     }, {0, KV_ERR_NO_FRAME, KV_ERR_RAW_FRAME, KV_ERR_INVALID_ARG, KV_ERR_TIMEOUT}},
    // Averaging on (a running average) or off.
    {"kvAverageFrame", Drive::Any, [](Mix& m, Draw& d) {
         KVAVERAGE a{};
         a.dwMode = 2;
         a.dwEnable = d.random.coin();
         a.dwWeight = 50;
         return kvAverageFrame(any_handle(m, d), &a);
     }, {0}},
    {"kvIsFrameComplete", Drive::Any, [](Mix& m, Draw& d) { return kvIsFrameComplete(any_handle(m, d)); },
     {0, 1, KV_ERR_NOT_SUPPORTED}},
    {"kvRetrieveFrame", Drive::Any, [](Mix& m, Draw& d) {
         KVGETFRAME f{};
         return kvRetrieveFrame(any_handle(m, d), &f);
     }, kFrame},
    {"kvRetrieveFrameEx", Drive::Any, [](Mix& m, Draw& d) {
         KVGETFRAMEEX f{};
         return kvRetrieveFrameEx(any_handle(m, d), &f);
     }, kFrame},
    {"kvRetrieveFrameBayerEx", Drive::Any, [](Mix& m, Draw& d) {
         KVGETFRAMEEX f{};
         return kvRetrieveFrameBayerEx(any_handle(m, d), &f);
     }, kFrame},
    {"kvRetrieveFramePlaneEx", Drive::Any, [](Mix& m, Draw& d) {
         KVGETFRAMEEX f{};
         return kvRetrieveFramePlaneEx(any_handle(m, d), &f, d.random.below(4));
     }, kFrame},
    {"kvRetrieveFrameType", Drive::Any, [](Mix& m, Draw& d) {
         int32_t t = 0;
         return kvRetrieveFrameType(any_handle(m, d), &t);
     }, {0}},
    {"kvGetMeans", Drive::Any, [](Mix& m, Draw& d) {
         float means[16] = {};
         return kvGetMeans(any_handle(m, d), 0, 0, 16, 16, means);
     }, kFrame},
    {"kvGetBlackLevel", Drive::Any, [](Mix& m, Draw& d) {
         uint32_t v = 0;
         return kvGetBlackLevel(any_handle(m, d), &v);
     }, {0}},
    {"kvGetRawPixel", Drive::Any, [](Mix& m, Draw& d) {
         uint16_t v = 0;
         return kvGetRawPixel(any_handle(m, d), 4, 4, &v);
     }, kFrame},
    {"kvGetRawPixelEx", Drive::Any, [](Mix& m, Draw& d) {
         uint16_t v = 0;
         return kvGetRawPixelEx(any_handle(m, d), 4, 4, &v);
     }, kFrame},

    // ---- Acquisition, the status thread and the link ----
    {"kvStartAcquisition", Drive::Rounds, [](Mix& m, Draw&) { return kvStartAcquisition(m.hk); }, {0, KV_ERR_BUSY}},
    {"kvStopAcquisition", Drive::Rounds, [](Mix& m, Draw&) { return kvStopAcquisition(m.hk); }, {0}},
    {"kvIsAcquisition", Drive::Any, [](Mix& m, Draw& d) { return kvIsAcquisition(any_handle(m, d)); }, {0, 1}},
    // A measurement thread started and ended again (41 while acquiring).
    {"kvStartBusSpeed", Drive::Any, [](Mix& m, Draw& d) {
         void* h = any_handle(m, d);
         const int rc = kvStartBusSpeed(h);
         d.expect(kvStopBusSpeed(h), {0}, "kvStopBusSpeed");
         return rc;
     }, {0, KV_ERR_BUSY, KV_ERR_NOT_SUPPORTED}},
    {"kvStopBusSpeed", Drive::Any, [](Mix& m, Draw& d) { return kvStopBusSpeed(any_handle(m, d)); }, {0}},
    // A short measurement: 41 while acquiring, 38 when it measured nothing (the camera sent nothing, or on a loaded
    // machine no transfer came in its time, or another thread's kvStopBusSpeed cut it short). Every camera of the mix
    // measures its link: an answer of 0 comes with a speed.
    {"kvTuneBusSpeed", Drive::Any, [](Mix& m, Draw& d) {
         uint32_t speed = 0;
         int32_t errors = 0;
         const int rc = kvTuneBusSpeed(any_handle(m, d), &speed, &errors, 50);
         if (rc == KV_SUCCESS) d.expect(speed > 0 ? 0 : KV_ERR_NO_SNAPSHOT, {0}, "kvTuneBusSpeed's measured speed");
         return rc;
     }, {0, KV_ERR_BUSY, KV_ERR_NO_SNAPSHOT, KV_ERR_NOT_SUPPORTED}},
    {"kvGetAvailableBusSpeed", Drive::Any, [](Mix& m, Draw& d) {
         int32_t speed = 0, errors = 0;
         return kvGetAvailableBusSpeed(any_handle(m, d), &speed, &errors);
     }, {0}},
    {"kvGetBusSpeed", Drive::Any, [](Mix& m, Draw& d) {
         int32_t v = 0;
         return kvGetBusSpeed(any_handle(m, d), &v);
     }, {0}},
    // The speed in force, written again (applied at the next mode).
    {"kvSetBusSpeed", Drive::Any, [](Mix& m, Draw& d) {
         void* h = any_handle(m, d);
         int32_t v = 0;
         d.expect(kvGetBusSpeed(h, &v), {0}, "kvGetBusSpeed");
         return kvSetBusSpeed(h, v);
     }, {0}},
    {"kvGetStreamingChunkSize", Drive::Any, [](Mix& m, Draw& d) {
         uint32_t v = 0;
         return kvGetStreamingChunkSize(any_handle(m, d), &v);
     }, {0}},
    // A start while the thread runs answers at once; a stop (start 0) would leave mode requests unapplied.
    {"StartCameraStatus", Drive::Any, [](Mix& m, Draw& d) { return StartCameraStatus(any_handle(m, d), nullptr, 1); },
     {0}},
    {"kv_StartCameraStatus", Drive::Any, [](Mix& m, Draw& d) {
         return kv_StartCameraStatus(any_handle(m, d), nullptr, 1);
     }, {0}},
    {"kvInitializeHardware", Drive::No, nullptr, {0},
     "brings the camera up from scratch under the other threads' calls; the first open runs it"},
    {"kvStartImageStreaming", Drive::No, nullptr, {0},
     "the family worker's own streaming call: a caller's call would start transfers under the running worker"},
    {"kvStopImageStreaming", Drive::No, nullptr, {0},
     "the family worker's own streaming call: a caller's call would stop the transfers under the running worker"},
    {"kvStartDataStreaming", Drive::No, nullptr, {0},
     "the bus-speed thread's own streaming call (kvTuneBusSpeed drives it)"},
    {"kvStopDataStreaming", Drive::No, nullptr, {0},
     "the bus-speed thread's own streaming call (kvTuneBusSpeed drives it)"},
    {"kvWaitForImage", Drive::No, nullptr, {0},
     "the family worker's wait for its transfer, with the camera context of the worker"},
    {"kvAcquireFirstImage", Drive::No, nullptr, {0},
     "the family worker's first transfer, with the camera context of the worker"},
    {"kvAcquireImage", Drive::No, nullptr, {0},
     "the family worker's next transfer: a caller's call would take a transfer the worker waits for"},
};

} // namespace kv_table

std::span<const Row> kv_rows() {
    return kv_table::kRows;
}

} // namespace tqmix
