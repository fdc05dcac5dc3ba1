// The mix table's rows of the legacy kv77 interface, the flash-file interface (kvfs and the IFM calls by path) and
// the pixel kernels.
#include <cstring>

#include "mix_table.h"
#include "tqcam/kv.h"
#include "tqcam/kv77.h"
#include "tqcam/kvfs.h"

namespace tqmix {
namespace legacy_table {

// Lists calls to check, each with its driving mode, the lambda that makes it and the codes it may
// answer. A lambda returns the code of the call under test, while the calls that set up or clean
// up around it are judged separately through d.expect. The flash rows share one order: bind,
// mount, use, unmount, close. Most take it from FlashSession by way of on_volume, and the rows
// that test one of those steps write the order out by hand. The pixel kernels sit in a second
// table with no call at all, and both tables are handed out as spans.
void* either(Mix& m, Draw& d) {
    return d.random.coin() ? m.h : m.hk;
}

// A flash session: the camera's flash bound to this thread and "kvf1" mounted, the subject's calls, then the
// volume unmounted and the binding released. A kf camera's flash cannot be used (kvfsInit 1): the calls on the
// volume are then not made. The kvfs rows run one at a time (Drive::Serial): the binding belongs to one thread,
// and another thread's kvfs call waits up to 10 s for it.
struct FlashSession {
    // A failed bind is noted and tolerated, a failed mount is not: kvfsInit's answer is reduced to
    // 0 or 1 and both are in its list, while a failed mount passes 1 against a list that holds
    // only 0.
    FlashSession(Mix& m, Draw& d) : d_(d) {
        bound_ = kvfsInit(either(m, d)) == 0;
        d.expect(bound_ ? 0 : 1, {0, 1}, "kvfsInit");
        if (bound_) {
            mounted_ = kvfsMount("kvf1") == 0;
            d.expect(mounted_ ? 0 : 1, {0}, "kvfsMount");
        }
    }
    // Undoes the steps in reverse, each only if it succeeded: after a failed mount the binding is
    // still released. It runs once the row's result is already computed, so a failing clean-up
    // shows up through expect and never replaces that result.
    ~FlashSession() {
        if (mounted_) d_.expect(kvfsUnmount("kvf1"), {0}, "kvfsUnmount");
        if (bound_) d_.expect(kvfsClose(), {0}, "kvfsClose");
    }
    bool mounted() const { return mounted_; }
    // A copy would carry the same flags and unmount and close a second time.
    FlashSession(const FlashSession&) = delete;
    FlashSession& operator=(const FlashSession&) = delete;

  private:
    // Held by reference and used again in the destructor, so the Draw must outlive the session.
    Draw& d_;
    bool bound_ = false;
    bool mounted_ = false;
};

// A file call's result: 0 when it did what it should, -1 when it failed on the mounted volume.
int done(bool ok) {
    // The rows that use it list only 0, so -1 lands outside their codes.
    return ok ? 0 : -1;
}

// A file of the mix on the volume, written whole.
bool put_file(const char* path, const char* text) {
    IFM_FILE* f = IFM_Open(path, IFM_O_WRITE_NEW, 0);
    // An open can fail in two ways, null or -1 cast to a pointer, and neither may reach IFM_Write
    // or IFM_Close.
    if (!f || f == reinterpret_cast<IFM_FILE*>(-1)) return false;
    // The length leaves out the terminating zero: "mixed threads\n" puts 14 bytes in the file, the
    // number the read and fstat rows look for.
    const int n = IFM_Write(f, text, static_cast<uint32_t>(strlen(text)));
    // The close comes first in the condition, so the file is closed even after a short or failed
    // write. With the operands swapped, && would skip the close and leave the file open.
    return IFM_Close(f) == 0 && n == static_cast<int>(strlen(text));
}

// Folds the -1 failure into null, so that callers have a single value to test.
IFM_FILE* open_file(const char* path, int mode) {
    IFM_FILE* f = IFM_Open(path, mode, 0);
    return f == reinterpret_cast<IFM_FILE*>(-1) ? nullptr : f;
}

// Shared by the file rows. Those that need its content write it themselves first, so none depends
// on another having run. The name's last part is repeated in the IFM_Readdir row's comparison and
// must change with it.
constexpr const char* kFile = "kvf1/mix.txt";

// Runs `use` between mount and unmount and returns its int. The session is a local, so the volume
// is released on every return inside `use` as well. kNotCalled covers both a camera that does not
// bind and a failed mount, and the second has already been reported by the constructor.
template <typename Use> int on_volume(Mix& m, Draw& d, Use use) {
    FlashSession session(m, d);
    if (!session.mounted()) return kNotCalled;
    return use();
}

// The kv77 calls of the old generation that have no counterpart: 12 whatever they are given.
constexpr Codes kStub = {KV_ERR_NOT_SUPPORTED};

// The name serves both as the row's text and as the function called, with one handle as its only
// argument. A function that needs more arguments cannot use this macro.
#define TQMIX_STUB(name)                                                                                               \
    {                                                                                                                  \
#name, Drive::Any, [](Mix & m, Draw & d) { return name(either(m, d)); }, kStub                                 \
    }

// The name is only turned into text, never referred to, so the kernel need not be declared here
// and a misspelt one still compiles.
#define TQMIX_KERNEL(name)                                                                                             \
    { #name, Drive::No, nullptr, {0 }, "a pixel kernel: no camera and no state, checked against its scalar reference" }

// An entry holds the name, how it is driven, the call, the codes allowed and, where the call is
// null, the reason for it.
constexpr Row kRows[] = {
    // ---- kv77: forwarders to the kv calls of the same name ----
    {"kv77GetNumberDevices",
     Drive::Any,
     [](Mix&, Draw&) {
         uint32_t n = 0;
         return kv77GetNumberDevices(nullptr, &n);
     },
     {0}},
    {"kv77GetDevice",
     Drive::Any,
     [](Mix&, Draw&) {
         uint32_t s = 0;
         return kv77GetDevice(0, &s);
     },
     {0}},
    {"kv77Initialize",
     Drive::Any,
     [](Mix& m, Draw& d) {
         void* h = KV_NO_DEVICE;
         const int rc = kv77Initialize(nullptr, m.serial, &h);
         // Closed only after a successful open, so that repeated runs do not pile up handles. The
         // row's answer stays the one from kv77Initialize.
         if (rc == 0) d.expect(kv77Uninitialize(h), {0}, "kv77Uninitialize");
         return rc;
     },
     {0}},
    {"kv77Uninitialize",
     Drive::Any,
     [](Mix& m, Draw& d) {
         void* h = KV_NO_DEVICE;
         d.expect(kv77Initialize(nullptr, m.serial, &h), {0}, "kv77Initialize");
         // A handle still at KV_NO_DEVICE means there is nothing to close. The failed open has
         // then been reported by the expect above, and the row counts as not called.
         return h == KV_NO_DEVICE ? kNotCalled : kv77Uninitialize(h);
     },
     {0}},
    {"kv77GetDLLVersion",
     Drive::Any,
     [](Mix&, Draw&) {
         uint32_t v = 0;
         return kv77GetDLLVersion(&v);
     },
     {0}},
    {"kv77GetFWVersion",
     Drive::Any,
     [](Mix& m, Draw& d) {
         uint32_t v = 0;
         return kv77GetFWVersion(either(m, d), &v);
     },
     {0}},
    {"kv77GetSYSVersion",
     Drive::Any,
     [](Mix& m, Draw& d) {
         uint32_t v = 0;
         return kv77GetSYSVersion(either(m, d), &v);
     },
     {0, KV_ERR_NOT_SUPPORTED}},
    {"kv77GetModelName",
     Drive::Any,
     [](Mix& m, Draw& d) {
         uint32_t v = 0;
         return kv77GetModelName(either(m, d), &v);
     },
     {0}},
    {"kv77GetHWN2",
     Drive::Any,
     [](Mix& m, Draw& d) {
         uint32_t v = 0;
         return kv77GetHWN2(either(m, d), &v);
     },
     {0}},
    {"kv77GetSerialNumber",
     Drive::Any,
     [](Mix& m, Draw& d) {
         uint32_t v = 0;
         return kv77GetSerialNumber(either(m, d), &v);
     },
     {0}},
    {"kv77IsDeviceExist", Drive::Any, [](Mix& m, Draw& d) { return kv77IsDeviceExist(either(m, d)); }, {0}},
    // ---- kv77: the transport's registers and blocks ----
    // The streaming chunk-size register every transport reads (2 when the read fails).
    {"kv77ReadQlet",
     Drive::Any,
     [](Mix& m, Draw& d) {
         uint32_t v = 0;
         return kv77ReadQlet(either(m, d), 0x48BC, &v);
     },
     {0, KV_ERR_READ, KV_ERR_NOT_SUPPORTED}},
    {"kv77WriteQlet",
     Drive::No,
     nullptr,
     {0},
     "writes a camera register directly, under the family driver that programs the same registers"},
    {"kv77ReadBlockRaw",
     Drive::Any,
     [](Mix& m, Draw& d) {
         // The buffer is left unset because only the return code is judged, not the bytes.
         uint8_t b[16];
         return kv77ReadBlockRaw(either(m, d), 0, 0, sizeof b, b);
     },
     {0, KV_ERR_READ, KV_ERR_NOT_SUPPORTED}},
    // A write of nothing: the call's checks, no bytes to the camera's raw space.
    {"kv77WriteBlockRaw",
     Drive::Any,
     [](Mix& m, Draw& d) {
         uint8_t b[4] = {};
         return kv77WriteBlockRaw(either(m, d), 0, 0, 0, b);
     },
     {0, KV_ERR_NOT_SUPPORTED}},
    // No transport fills them.
    {"kv77ReadBlock", Drive::Any,
     [](Mix& m, Draw& d) {
         uint8_t b[16];
         return kv77ReadBlock(either(m, d), 0, sizeof b, b);
     },
     kStub},
    {"kv77WriteBlock", Drive::Any,
     [](Mix& m, Draw& d) {
         uint8_t b[16] = {};
         return kv77WriteBlock(either(m, d), 0, sizeof b, b);
     },
     kStub},
    // ---- kv77: the old generation's calls without a counterpart ----
    TQMIX_STUB(kv77BusReset),
    TQMIX_STUB(kv77StartImageAcquisition),
    TQMIX_STUB(kv77StartImageShooting),
    TQMIX_STUB(kv77AcquireImage),
    TQMIX_STUB(kv77AcquireFirstImage),
    TQMIX_STUB(kv77StopImageAcquisition),
    TQMIX_STUB(kv77IsImageReady),
    TQMIX_STUB(kv77WaitForImage),
    TQMIX_STUB(kv77GetLastTimeStamp),
    TQMIX_STUB(kv77StartImageStreaming),
    TQMIX_STUB(kv77StopImageStreaming),
    TQMIX_STUB(kv77GetStreamingChunkSize),
    TQMIX_STUB(kv77StartImageCapture),
    TQMIX_STUB(kv77CaptureImage),
    TQMIX_STUB(kv77StopImageCapture),
    TQMIX_STUB(kv77GetModeCount),
    TQMIX_STUB(kv77SetMode),
    TQMIX_STUB(kv77SetModeEx),
    TQMIX_STUB(kv77GetMode),
    TQMIX_STUB(kv77SetExposure),
    TQMIX_STUB(kv77GetExposure),
    TQMIX_STUB(kv77SetTemperature),
    TQMIX_STUB(kv77GetTemperature),
    TQMIX_STUB(kv77GetCurrTemp),
    TQMIX_STUB(kv77SetOffset),
    TQMIX_STUB(kv77GetOffset),
    TQMIX_STUB(kv77SetGain),
    TQMIX_STUB(kv77GetGain),
    TQMIX_STUB(kv77SetSerialNumber),
    TQMIX_STUB(kv77GetModeExtension),
    TQMIX_STUB(kv77GetModeShooting),
    TQMIX_STUB(kv77EnableTrigger),
    TQMIX_STUB(kv77SetTrigger),
    TQMIX_STUB(kv77GetTrigger),
    TQMIX_STUB(kv77PingTrigger),
    TQMIX_STUB(kv77IsBufferOK),
    TQMIX_STUB(kv77GetResolution),

    // ---- kvfs: the flash binding and its volumes (one session at a time) ----
    // 1: a kf camera, whose flash cannot be used.
    {"kvfsInit",
     Drive::Serial,
     [](Mix& m, Draw& d) {
         // A kf camera's flash holds no volume (1); a kd camera's binds.
         d.allow({m.camera == Camera::Kf9p ? 1 : 0});
         const int rc = kvfsInit(either(m, d));
         // The binding belongs to this thread, so it is given back at once; a refused bind leaves
         // nothing to close.
         if (rc == 0) d.expect(kvfsClose(), {0}, "kvfsClose");
         return rc;
     },
     {0, 1}},
    {"kvfsMount",
     Drive::Serial,
     [](Mix& m, Draw& d) {
         // Written out without FlashSession, which would already have mounted the volume before
         // the call under test.
         if (kvfsInit(either(m, d)) != 0) return kNotCalled;
         const int rc = kvfsMount("kvf1");
         if (rc == 0) d.expect(kvfsUnmount("kvf1"), {0}, "kvfsUnmount");
         // Outside the condition above: the bind succeeded, so it is released whether or not the
         // mount did.
         d.expect(kvfsClose(), {0}, "kvfsClose");
         return rc;
     },
     {0}},
    {"kvfsUnmount",
     Drive::Serial,
     [](Mix& m, Draw& d) {
         if (kvfsInit(either(m, d)) != 0) return kNotCalled;
         // Here the mount is only preparation, so its failure goes to expect and the unmount's own
         // code is what the row returns.
         d.expect(kvfsMount("kvf1"), {0}, "kvfsMount");
         const int rc = kvfsUnmount("kvf1");
         d.expect(kvfsClose(), {0}, "kvfsClose");
         return rc;
     },
     {0}},
    {"kvfsStat",
     Drive::Serial,
     [](Mix& m, Draw& d) {
         return on_volume(m, d, [] {
             KVFS_STAT s{};
             return kvfsStat("kvf1", &s, sizeof s);
         });
     },
     {0}},
    // The volume formatted again (its files go, the camera's profile and list among them, which the camera
    // writes again at the next save).
    {"kvfsFormat",
     Drive::Serial,
     [](Mix& m, Draw& d) {
         if (kvfsInit(either(m, d)) != 0) return kNotCalled;
         // Called on a bound but unmounted flash. The unmount that follows a success shows that
         // the row takes a formatted volume to be left mounted.
         const int rc = kvfsFormat("kvf1");
         if (rc == 0) d.expect(kvfsUnmount("kvf1"), {0}, "kvfsUnmount");
         d.expect(kvfsClose(), {0}, "kvfsClose");
         return rc;
     },
     {0}},
    {"kvfsClose",
     Drive::Serial,
     [](Mix& m, Draw& d) {
         if (kvfsInit(either(m, d)) != 0) return kNotCalled;
         return kvfsClose();
     },
     {0}},
    // ---- The files by path ----
    {"IFM_Open",
     Drive::Serial,
     [](Mix& m, Draw& d) {
         return on_volume(m, d, [] {
             IFM_FILE* f = open_file(kFile, IFM_O_WRITE_NEW);
             // The && keeps a null file from reaching IFM_Close.
             return done(f && IFM_Close(f) == 0);
         });
     },
     {0}},
    {"IFM_Close",
     Drive::Serial,
     [](Mix& m, Draw& d) {
         return on_volume(m, d, [] {
             IFM_FILE* f = open_file(kFile, IFM_O_WRITE_NEW);
             // Returns the close's own code, where the IFM_Open row reduces everything to 0 or -1.
             return f ? IFM_Close(f) : -1;
         });
     },
     {0}},
    {"IFM_Write",
     Drive::Serial,
     [](Mix& m, Draw& d) { return on_volume(m, d, [] { return done(put_file(kFile, "mixed threads\n")); }); },
     {0}},
    {"IFM_Read",
     Drive::Serial,
     [](Mix& m, Draw& d) {
         return on_volume(m, d, [] {
             if (!put_file(kFile, "mixed threads\n")) return -1;
             IFM_FILE* f = open_file(kFile, IFM_O_RDONLY);
             if (!f) return -1;
             char text[32] = {};
             // Asks for 32 bytes of a 14-byte file, so the read has to stop at the end of the file
             // and answer 14.
             const int n = IFM_Read(f, text, sizeof text);
             // The close stands first so that it happens even when the count or the text is wrong.
             return done(IFM_Close(f) == 0 && n == 14 && !memcmp(text, "mixed threads\n", 14));
         });
     },
     {0}},
    {"IFM_Fstat",
     Drive::Serial,
     [](Mix& m, Draw& d) {
         return on_volume(m, d, [] {
             if (!put_file(kFile, "mixed threads\n")) return -1;
             IFM_FILE* f = open_file(kFile, IFM_O_RDONLY);
             if (!f) return -1;
             IFM_STAT s{};
             // The code is kept rather than tested here, so that the file is closed before the
             // verdict.
             const int rc = IFM_Fstat(f, &s);
             return done(IFM_Close(f) == 0 && rc == 0 && s.size == 14);
         });
     },
     {0}},
    // The volume's statistics (1 success).
    {"IFM_Ioctl",
     Drive::Serial,
     [](Mix& m, Draw& d) {
         return on_volume(m, d, [] {
             KVFS_STAT s{};
             uint32_t filled = 0;
             // Success is 1 for this call, so it is compared and turned into the 0 that the row
             // allows.
             return done(IFM_Ioctl(const_cast<char*>("kvf1"), 16, &s, sizeof s, &filled, IFM_IOCTL_STATISTICS) == 1);
         });
     },
     {0}},
    {"IFM_Mkdir",
     Drive::Serial,
     [](Mix& m, Draw& d) {
         return on_volume(m, d, [] {
             const bool made = IFM_Mkdir("kvf1/mixdir", 0) == 0;
             // The directory is removed only if it was made. One left behind would be in the way
             // of the next IFM_Mkdir, here or in the IFM_Rmdir row, which uses the same path.
             return done(made && IFM_Rmdir("kvf1/mixdir") == 0);
         });
     },
     {0}},
    {"IFM_Rmdir",
     Drive::Serial,
     [](Mix& m, Draw& d) {
         return on_volume(m, d, [] {
             if (IFM_Mkdir("kvf1/mixdir", 0) != 0) return -1;
             return IFM_Rmdir("kvf1/mixdir");
         });
     },
     {0}},
    {"IFM_Unlink",
     Drive::Serial,
     [](Mix& m, Draw& d) {
         return on_volume(m, d, [] {
             // A separate file, so that the unlink does not take away the one the other rows
             // share.
             if (!put_file("kvf1/mix.tmp", "x")) return -1;
             return IFM_Unlink("kvf1/mix.tmp");
         });
     },
     {0}},
    // A listing finds at least the mix's file (a pattern nothing matches answers null).
    {"IFM_Opendir",
     Drive::Serial,
     [](Mix& m, Draw& d) {
         return on_volume(m, d, [] {
             if (!put_file(kFile, "mixed threads\n")) return -1;
             IFM_DIR* dir = IFM_Opendir("kvf1/*");
             // Both failure values are caught before the listing is used, as with files.
             if (!dir || dir == reinterpret_cast<IFM_DIR*>(-1)) return -1;
             return IFM_Closedir(dir);
         });
     },
     {0}},
    // Every entry of the volume's root, then the end (null).
    {"IFM_Readdir",
     Drive::Serial,
     [](Mix& m, Draw& d) {
         return on_volume(m, d, [] {
             if (!put_file(kFile, "mixed threads\n")) return -1;
             IFM_DIR* dir = IFM_Opendir("kvf1/*");
             if (!dir || dir == reinterpret_cast<IFM_DIR*>(-1)) return -1;
             bool found = false;
             // The bound ends the loop even if null never comes. A root with more than 64 entries
             // is read only in part, and mix.txt has to be among those read.
             for (int i = 0; i < 64; ++i) {
                 IFM_DIRENT* e = IFM_Readdir(dir);
                 if (!e) break;
                 // Collects the match without leaving the loop, so that the listing is still read
                 // on to its end.
                 found |= !strcmp(e->name, "mix.txt");
             }
             return done(IFM_Closedir(dir) == 0 && found);
         });
     },
     {0}},
    {"IFM_Closedir",
     Drive::Serial,
     [](Mix& m, Draw& d) {
         // The same steps as the IFM_Opendir row, but here the returned code is that of the call
         // under test.
         return on_volume(m, d, [] {
             if (!put_file(kFile, "mixed threads\n")) return -1;
             IFM_DIR* dir = IFM_Opendir("kvf1/*");
             if (!dir || dir == reinterpret_cast<IFM_DIR*>(-1)) return -1;
             return IFM_Closedir(dir);
         });
     },
     {0}},
};

constexpr Row kKernels[] = {
    TQMIX_KERNEL(C64BGRA32_90_x64),
    TQMIX_KERNEL(C64BGRA32_x64),
    TQMIX_KERNEL(C64BW8_90_x64),
    TQMIX_KERNEL(C64BW8_x64),
    TQMIX_KERNEL(CR16BGRA64_1_x64),
    TQMIX_KERNEL(CR16BGRA64_2_x64),
    TQMIX_KERNEL(CR64BGRA32_x64),
    TQMIX_KERNEL(CR64BGRA64_x64),
    TQMIX_KERNEL(CR64BW16_x64),
    TQMIX_KERNEL(CR64BW8_x64),
    TQMIX_KERNEL(KB16BGRA64_0_x64),
    TQMIX_KERNEL(KB16BGRA64_1_x64),
    TQMIX_KERNEL(KB16BGRA64_2_x64),
    TQMIX_KERNEL(KB16BW16_0_x64),
    TQMIX_KERNEL(KB16BW16_1_x64),
    TQMIX_KERNEL(KB16BW16_2_x64),
    TQMIX_KERNEL(KB16BWBMP16_x64),
    TQMIX_KERNEL(KB16BWBMP8_x64),
    TQMIX_KERNEL(M16BGRA64_0_x64),
    TQMIX_KERNEL(M16BGRA64_1_x64),
    TQMIX_KERNEL(M16BGRA64_2_x64),
    TQMIX_KERNEL(M16BWBMP8_x64),
    TQMIX_KERNEL(M16MEAN_x64),
    TQMIX_KERNEL(RDTSC_x64),
    TQMIX_KERNEL(U10_16_x64),
    TQMIX_KERNEL(U12_16_x64),
    TQMIX_KERNEL(U14_16_x64),
    TQMIX_KERNEL(U8_16_x64),
    TQMIX_KERNEL(kb_DarkSideInfo_x64),
    TQMIX_KERNEL(kb_Lock),
    TQMIX_KERNEL(kb_unLock),
    TQMIX_KERNEL(kvU12_16_x64),
    TQMIX_KERNEL(kv_DarkSideInfo_x64),
    TQMIX_KERNEL(xmmcpyColor8to16_x64),
    TQMIX_KERNEL(xmmcpyColorShadingRaw_x64),
    TQMIX_KERNEL(xmmcpyColorShading_x64),
    TQMIX_KERNEL(xmmcpyColor_x64),
    TQMIX_KERNEL(xmmcpy_x64),
    TQMIX_KERNEL(xmmcpyshading_x64),
};

#undef TQMIX_STUB
#undef TQMIX_KERNEL

} // namespace legacy_table

// The span views a constexpr array of static lifetime, so it stays valid and nothing is copied.
std::span<const Row> legacy_rows() {
    return legacy_table::kRows;
}

// Every row here has a null call, so a caller must not call through it.
std::span<const Row> kernel_rows() {
    return legacy_table::kKernels;
}

} // namespace tqmix
