// File interface by path: path and volume-name resolution, file and directory handles over the volume
// adapter, the control call and the interface's initialisation.
#include <cstring>
#include <mutex>

#include "flashfs/ifm.h"
#include "flashfs/mfm_fm_api.h"
#include "flashfs/mfm_low_kv77.h"
#include "flashfs/os_api.h"

namespace {

// Turns a path, volume name or handle into a row of IFM_VolumeLT and forwards the call through
// that row's operations table with its context. Path calls resolve through lookup_path_api and
// pass on the text after the volume name. File calls that use with_file work on a copy of the
// registered handle and compare its epoch before touching the stream. A refusal sets the error
// number and returns -1, a null pointer or, from IFM_Ioctl, 0. IFM_Initialize has to succeed
// first, because it prepares the contexts handed on here.
constexpr uint32_t kPathLimit = 256;
// Results are int with -1 for failure, so a count of 0x80000000 or more could not be told from an
// error.
constexpr uint32_t kMaxInt = 0x7FFFFFFF;

// Both volume contexts are cleared once per process.
std::once_flag g_contexts_initialised;

// Borrows everything it points to: the table row's operations and context, and the caller's path
// through rest, so it must not outlive that string.
struct Resolved {
    uint32_t volume = 0;
    const V_MFM_API_T* operations = nullptr;
    MFM_CONTEXT* context = nullptr;
    const char* rest = nullptr;
};

// Sets the error number only; the extended number and the thread's last file-manager status keep
// their earlier values.
int refuse(uint32_t error) {
    ifm_set_errno(error);
    return -1;
}

template <typename T> T* refuse_null(uint32_t error) {
    ifm_set_errno(error);
    return nullptr;
}

// 0, or the error number (set) of a path that is NULL, empty or 256 characters or longer.
uint32_t is_valid_name(const char* path) {
    uint32_t error = 0;
    // The null test comes first because the next one reads the path. strnlen stops after 256
    // characters, so a longer string is not scanned to its end.
    if (!path || path[0] == '\0')
        error = IFM_ERR_NO_VOLUME;
    else if (strnlen(path, kPathLimit) >= kPathLimit)
        error = IFM_ERR_TOO_LONG;
    if (error) ifm_set_errno(error);
    return error;
}

// Indexes the table without a range check; volume must be below IFM_VOLUME_COUNT.
Resolved row(uint32_t volume, const char* rest) {
    return Resolved{volume, IFM_VolumeLT[volume].operations, IFM_VolumeLT[volume].context, rest};
}

// The volume named by a path's first component (after any leading '/'), and the rest of the path from
// the '/' that follows it. 0, or the error number set.
uint32_t lookup_path_api(const char* path, Resolved* out) {
    const uint32_t error = is_valid_name(path);
    if (error) return error;
    while (*path == '/')
        ++path;
    // For "/vol/dir/a" the length is 3 and the rest becomes "/dir/a"; for "vol" alone the rest is
    // an empty string.
    const size_t length = strcspn(path, "/");
    for (uint32_t v = 0; v < IFM_VOLUME_COUNT; ++v) {
        const char* name = IFM_VolumeLT[v].name;
        // Without the length comparison a prefix would match: "kv" would be accepted for a volume
        // called "kvf1".
        if (strlen(name) == length && strncmp(name, path, length) == 0) {
            *out = row(v, path + length);
            return 0;
        }
    }
    ifm_set_errno(IFM_ERR_NO_VOLUME);
    return IFM_ERR_NO_VOLUME;
}

// The volume of exactly this name. 0, or the error number set.
uint32_t lookup_volume_api(const char* name, Resolved* out) {
    // No slash is skipped or split off here, so a leading '/' counts as part of the name.
    const uint32_t error = is_valid_name(name);
    if (error) return error;
    for (uint32_t v = 0; v < IFM_VOLUME_COUNT; ++v) {
        if (strcmp(IFM_VolumeLT[v].name, name) == 0) {
            *out = row(v, "");
            return 0;
        }
    }
    ifm_set_errno(IFM_ERR_NO_VOLUME);
    return IFM_ERR_NO_VOLUME;
}

// A handle opened before its volume's last unmount: its stream is gone (13 while the volume stays
// unmounted) or may belong to a newer open (bad handle once it is mounted again).
bool stale(uint32_t volume, uint32_t epoch) {
    // Meaningful only while the volume's gate is held; otherwise an unmount could slip in between
    // this comparison and the use of the stream.
    return ifm_volume_epoch(volume) != epoch;
}
uint32_t stale_error(uint32_t volume, uint32_t other_error) {
    // The caller supplies the error for the remounted case: bad handle for files, not found for
    // listings.
    return mfm_mounted(IFM_VolumeLT[volume].context) ? other_error : IFM_ERR_NOT_MOUNTED;
}

// Runs a call on a live file handle under its volume's gate.
template <typename Call> int with_file(IFM_FILE* file, Call call) {
    IFM_FILE h;
    // The copy is needed before the gate, since it tells which volume's gate to take. It also
    // keeps the call independent of the handle's memory, which a concurrent IFM_Close may free.
    if (!ifm_lookup_file(file, &h)) return refuse(IFM_ERR_BAD_HANDLE);
    SharedGate gate(h.volume);
    if (stale(h.volume, h.epoch)) return refuse(stale_error(h.volume, IFM_ERR_BAD_HANDLE));
    return call(h);
}

// The volume row whose table and context a search record names (compared, never followed).
bool search_record_volume(const IFM_SEARCH_RECORD* record, uint32_t* volume) {
    for (uint32_t v = 0; v < IFM_VOLUME_COUNT; ++v) {
        // Both pointers must match the same row. On false, volume is left unwritten.
        if (record->operations == IFM_VolumeLT[v].operations && record->context == IFM_VolumeLT[v].context) {
            *volume = v;
            return true;
        }
    }
    return false;
}

} // namespace

IFM_FILE* IFM_Open(const char* path, int mode, uint16_t attributes) {
    Resolved r;
    if (lookup_path_api(path, &r) != 0) return nullptr;
    // Creating a directory takes no stream: a handle would name someone else's stream.
    if (mode == MFM_OPEN_DIRECTORY) return refuse_null<IFM_FILE>(IFM_ERR_INVALID);
    // Held until the epoch has been recorded, so that an unmount cannot fall between opening the
    // stream and stamping the handle.
    SharedGate gate(r.volume);
    const int stream = r.operations->Open(r.context, r.rest, mode, attributes);
    if (stream < 0) return nullptr;
    IFM_FILE* file = ffs_new<IFM_FILE>();
    if (!file) {
        // The stream is already open at this point and no handle will ever name it, so it has to
        // be given back here.
        r.operations->Close(r.context, static_cast<uint32_t>(stream));
        return refuse_null<IFM_FILE>(IFM_ERR_NO_MEMORY);
    }
    *file = IFM_FILE{static_cast<uint32_t>(stream), r.operations, r.context, r.volume, ifm_volume_epoch(r.volume)};
    // Registered last: lookups copy the contents, which must be complete by then.
    ifm_register_file(file);
    return file;
}

int IFM_Close(IFM_FILE* file) {
    IFM_FILE h;
    if (!ifm_lookup_file(file, &h)) return refuse(IFM_ERR_BAD_HANDLE);
    int result;
    bool released;
    {
        // The inner block releases the gate before the handle is unregistered and freed.
        SharedGate gate(h.volume);
        if (stale(h.volume, h.epoch)) {
            // The unmount closed the stream already.
            result = refuse(stale_error(h.volume, IFM_ERR_BAD_HANDLE));
            released = true;
        } else {
            // A failed close is judged by this thread's own last status, so a failure on another
            // thread cannot decide whether the handle is kept.
            result = h.operations->Close(h.context, h.stream);
            // The volume frees the stream whatever its commit did; only a stream it does not know stays.
            released = result == 0 || ifm_thread_status() != FFS_StatusBadStream;
        }
    }
    // Unregistering succeeds for one caller only, so two threads closing the same handle cannot
    // both free it.
    if (released && ifm_unregister_file(file)) ffs_free(file);
    return result;
}

int IFM_Read(IFM_FILE* file, void* buffer, uint32_t count) {
    return with_file(file, [&](const IFM_FILE& h) {
        // Checked after the handle, so a dead handle with an excessive count reports the handle
        // error.
        if (count > kMaxInt) return refuse(IFM_ERR_INVALID);
        return h.operations->Read(h.context, h.stream, buffer, count);
    });
}

int IFM_Write(IFM_FILE* file, const void* buffer, uint32_t count) {
    return with_file(file, [&](const IFM_FILE& h) {
        if (count > kMaxInt) return refuse(IFM_ERR_INVALID);
        return h.operations->Write(h.context, h.stream, buffer, count);
    });
}

int IFM_Fstat(IFM_FILE* file, IFM_STAT* status) {
    // Tested before the handle, so a null status is reported as invalid even when the handle is
    // dead too.
    if (!status) return refuse(IFM_ERR_INVALID);
    return with_file(file, [&](const IFM_FILE& h) { return h.operations->Fstat(h.context, h.stream, status); });
}

int IFM_Lseek(IFM_FILE* file, int32_t offset, int origin) {
    return with_file(file, [&](const IFM_FILE& h) { return h.operations->Lseek(h.context, h.stream, offset, origin); });
}

int IFM_Ftell(IFM_FILE* file) {
    return with_file(file, [&](const IFM_FILE& h) { return h.operations->Ftell(h.context, h.stream); });
}

int IFM_Ftruncate(IFM_FILE* file, uint32_t size) {
    return with_file(file, [&](const IFM_FILE& h) {
        // A size whose positions a result could not report is refused.
        if (size > kMaxInt) return refuse(IFM_ERR_INVALID);
        return h.operations->Ftruncate(h.context, h.stream, size);
    });
}

int IFM_Fsync(IFM_FILE*) {
    // Fails for any argument; the handle is not looked up.
    return refuse(IFM_ERR_NOT_SUPPORTED);
}

int IFM_Fchmod(IFM_FILE* file, uint16_t mode) {
    return with_file(file, [&](const IFM_FILE& h) { return h.operations->Fchmod(h.context, h.stream, mode); });
}

int IFM_Stat(const char* path, IFM_STAT* status) {
    if (!status) return refuse(IFM_ERR_INVALID);
    Resolved r;
    // The lookup has set the error number already, so a bare -1 is enough.
    if (lookup_path_api(path, &r) != 0) return -1;
    SharedGate gate(r.volume);
    return r.operations->Stat(r.context, r.rest, status);
}

int IFM_Chmod(const char* path, uint16_t mode) {
    Resolved r;
    if (lookup_path_api(path, &r) != 0) return -1;
    return r.operations->Chmod(r.context, r.rest, mode);
}

int IFM_Mkdir(const char* path, uint16_t mode) {
    Resolved r;
    if (lookup_path_api(path, &r) != 0) return -1;
    SharedGate gate(r.volume);
    return r.operations->Mkdir(r.context, r.rest, mode);
}

int IFM_Rmdir(const char* path) {
    Resolved r;
    if (lookup_path_api(path, &r) != 0) return -1;
    SharedGate gate(r.volume);
    return r.operations->Rmdir(r.context, r.rest);
}

int IFM_Unlink(const char* path) {
    Resolved r;
    if (lookup_path_api(path, &r) != 0) return -1;
    SharedGate gate(r.volume);
    return r.operations->Unlink(r.context, r.rest);
}

int IFM_Rename(const char* old_path, const char* new_path) {
    Resolved to, from;
    // The target's error is kept while the source is resolved. If both fail, the source's error
    // number is set last and is the one reported.
    const uint32_t to_error = lookup_path_api(new_path, &to);
    if (lookup_path_api(old_path, &from) != 0) return -1;
    // A target that names no volume, or a different volume from the source, is invalid; only an
    // overlong target keeps its own error.
    if (to_error != 0 || to.volume != from.volume)
        return refuse(to_error == IFM_ERR_TOO_LONG ? IFM_ERR_TOO_LONG : IFM_ERR_INVALID);
    // One gate is enough, because both paths are now known to lie on the same volume.
    SharedGate gate(from.volume);
    return from.operations->Rename(from.context, from.rest, to.rest);
}

int IFM_Utime(const char* path, const uint32_t* times) {
    Resolved r;
    if (lookup_path_api(path, &r) != 0) return -1;
    uint32_t now_times[2];
    // Null times mean the current time for both entries.
    if (!times) {
        uint32_t now = 0;
        if (OS_GetSystemTime(&now) != 1) {
            // Goes through the translation instead of refuse so that the extended number records
            // the clock status as well.
            IFM_Do_Translation(FFS_StatusClockFailed);
            return -1;
        }
        now_times[0] = now_times[1] = now;
        times = now_times;
    }
    SharedGate gate(r.volume);
    return r.operations->Utime(r.context, r.rest, times);
}

IFM_DIR* IFM_Opendir(const char* path) {
    Resolved r;
    if (lookup_path_api(path, &r) != 0) return nullptr;
    SharedGate gate(r.volume);
    IFM_DIR* dir = r.operations->Opendir(r.context, r.rest);
    if (!dir) return nullptr;
    // The fields that later calls rely on are filled in here, under the same gate as the open, and
    // before the listing is registered.
    dir->operations = r.operations;
    dir->context = r.context;
    dir->volume = r.volume;
    dir->epoch = ifm_volume_epoch(r.volume);
    ifm_register_dir(dir);
    return dir;
}

IFM_DIRENT* IFM_Readdir(IFM_DIR* dir) {
    IFM_DIR h;
    if (!ifm_lookup_dir(dir, &h)) return refuse_null<IFM_DIRENT>(IFM_ERR_NOT_FOUND);
    SharedGate gate(h.volume);
    if (stale(h.volume, h.epoch)) return refuse_null<IFM_DIRENT>(stale_error(h.volume, IFM_ERR_NOT_FOUND));
    // The copy serves the checks and picks the table. The volume gets the caller's own listing, so
    // that any change it makes there is not lost with the copy.
    return h.operations->Readdir(h.context, dir);
}

void IFM_Rewinddir(IFM_DIR* dir) {
    IFM_DIR h;
    if (!ifm_lookup_dir(dir, &h)) {
        // Nothing is returned, so the error number is the only sign of an unknown listing.
        ifm_set_errno(IFM_ERR_NOT_FOUND);
        return;
    }
    h.operations->Rewinddir(dir);
}

int IFM_Closedir(IFM_DIR* dir) {
    IFM_DIR h;
    // Unregistering before the release makes a second or simultaneous close fail here instead of
    // releasing the listing twice.
    if (!ifm_lookup_dir(dir, &h) || !ifm_unregister_dir(dir)) return refuse(IFM_ERR_NOT_FOUND);
    // A listing is the interface's own memory: it goes even when its volume went first.
    return h.operations->Closedir(dir);
}

// Returns 1 for success and 0 for a refusal, unlike the -1 of the other calls. The command decides
// what argument is: a volume name, a path, a file handle or a record.
int IFM_Ioctl(void* argument, uint32_t argument_size, void* output, uint32_t output_size, void* extra,
              uint8_t command) {
    Resolved r;
    auto invalid = [] {
        ifm_set_errno(IFM_ERR_INVALID);
        return 0;
    };
    switch (command) {
    case IFM_IOCTL_RECLAIM:
    case IFM_IOCTL_STATISTICS: {
        if (lookup_volume_api(static_cast<const char*>(argument), &r) != 0) return 0;
        SharedGate gate(r.volume);
        return r.operations->Ioctl(r.context, argument, argument_size, output, output_size, extra, command);
    }
    case IFM_IOCTL_UNMOUNT: {
        if (lookup_volume_api(static_cast<const char*>(argument), &r) != 0) return 0;
        // Exclusive, so that no call holding the shared gate is using a stream while the unmount
        // closes it.
        ExclusiveGate gate(r.volume);
        const bool was_mounted = mfm_mounted(r.context);
        const uint8_t result =
            r.operations->Ioctl(r.context, argument, argument_size, output, output_size, extra, command);
        // Only a real change from mounted to unmounted makes older handles stale; a failed
        // unmount, or one of an unmounted volume, leaves them as they are.
        if (was_mounted && !mfm_mounted(r.context)) ifm_volume_unmounted(r.volume);
        return result;
    }
    // Refused as invalid, whereas unlisted commands are refused as not supported.
    case 3:
    case 13:
        return invalid();
    case 4:
        if (lookup_volume_api(static_cast<const char*>(argument), &r) != 0) return 0;
        // Comes after the name lookup, so an unknown volume is reported ahead of a zero size.
        if (argument_size == 0) return invalid();
        return r.operations->Ioctl(r.context, nullptr, argument_size, output, output_size, extra, command);
    case 5:
    case 9: {
        if (argument_size <= 7) return invalid();
        IFM_FILE h;
        if (!ifm_lookup_file(static_cast<IFM_FILE*>(argument), &h)) {
            ifm_set_errno(IFM_ERR_BAD_HANDLE);
            return 0;
        }
        return h.operations->Ioctl(h.context, &h.stream, 4, output, output_size, extra, command);
    }
    case IFM_IOCTL_LAST_ERROR: {
        if (lookup_volume_api(static_cast<const char*>(argument), &r) != 0) return 0;
        if (!output || output_size < 4) return invalid();
        // The volume name is only checked. The numbers are process-wide, and the second may stem
        // from an earlier failure than the first, because ifm_set_errno does not update it.
        const uint32_t numbers[2] = {IFM_Errno.load(), IFM_ExtendedErrno.load()};
        // An output of 4 to 7 bytes gets the error number alone; from 8 bytes on the extended
        // number follows it.
        memcpy(output, numbers, output_size > 7 ? 8 : 4);
        return 1;
    }
    case IFM_IOCTL_FORMAT:
    case IFM_IOCTL_MOUNT: {
        const auto* request = static_cast<const IM_init_opts*>(argument);
        // The size must match exactly, while the search and set-info records may be larger than
        // their structure.
        if (!request || argument_size != sizeof(IM_init_opts)) return invalid();
        if (lookup_volume_api(request->volume_name, &r) != 0) return 0;
        ExclusiveGate gate(r.volume);
        return r.operations->Ioctl(r.context, argument, argument_size, output, output_size, extra, command);
    }
    case IFM_IOCTL_FIND_FIRST: {
        if (lookup_path_api(static_cast<const char*>(argument), &r) != 0) return 0;
        auto* record = static_cast<IFM_SEARCH_RECORD*>(output);
        if (!record || output_size < sizeof(IFM_SEARCH_RECORD)) return invalid();
        // Stamps the record with its row, which is how a later find-next recognises the volume.
        record->operations = r.operations;
        record->context = r.context;
        SharedGate gate(r.volume);
        return r.operations->Ioctl(r.context, const_cast<char*>(r.rest), argument_size, output, output_size, extra,
                                   command);
    }
    case IFM_IOCTL_FIND_NEXT: {
        auto* previous = static_cast<IFM_SEARCH_RECORD*>(argument);
        auto* record = static_cast<IFM_SEARCH_RECORD*>(output);
        if (!previous || argument_size < sizeof(IFM_SEARCH_RECORD) || !record ||
            output_size < sizeof(IFM_SEARCH_RECORD))
            return invalid();
        uint32_t volume;
        if (!search_record_volume(previous, &volume)) {
            ifm_set_errno(IFM_ERR_NOT_FOUND);
            return 0;
        }
        // The new record is stamped too, so it can serve as the argument of the following
        // find-next.
        record->operations = previous->operations;
        record->context = previous->context;
        r = row(volume, "");
        SharedGate gate(volume);
        return r.operations->Ioctl(r.context, argument, argument_size, output, output_size, extra, command);
    }
    case IFM_IOCTL_SET_INFO: {
        const auto* record = static_cast<const IFM_SET_INFO*>(argument);
        if (!record || argument_size < sizeof(IFM_SET_INFO)) return invalid();
        if (lookup_path_api(record->path, &r) != 0) return 0;
        // The volume sees the record with the path inside the volume; the caller's record is not touched.
        IFM_SET_INFO inside = *record;
        // Points into the caller's path string, which has to stay valid until the call returns.
        inside.path = r.rest;
        SharedGate gate(r.volume);
        return r.operations->Ioctl(r.context, &inside, argument_size, output, output_size, extra, command);
    }
    default:
        ifm_set_errno(IFM_ERR_NOT_SUPPORTED);
        return 0;
    }
}

int IFM_Initialize(const IM_OS_INIT_OPTS* options) {
    if (!options) return refuse(IFM_ERR_INVALID);
    // The two layers report success differently: 1 from the OS layer, 0 from the flash driver.
    if (OS_Initialize() != 1) return refuse(IFM_ERR_OTHER);
    if (FLASH_DriverInit(options->sub_arrays, options->sub_array_count) != 0) return refuse(IFM_ERR_OTHER);
    // Reached only after both layers are up, so a failed attempt does not use up the single run. A
    // repeated initialisation leaves the contexts, and any mounted volume, untouched.
    std::call_once(g_contexts_initialised, [] {
        for (const IFM_VOLUME_ROW& v : IFM_VolumeLT)
            v.operations->ContextInit(v.context);
    });
    return 0;
}

int IFM_Terminate() {
    // Shuts down in the reverse order of IFM_Initialize. Volumes are not unmounted here.
    FLASH_DriverShutdown();
    OS_Terminate();
    return 0;
}

void IFM_HandleError() {}

// The binding in kvfs.cpp uses this to decide whether a failed mount gives the binding up and
// whether a closing device still has a session.
bool ifm_any_volume_mounted() {
    for (const IFM_VOLUME_ROW& v : IFM_VolumeLT)
        if (mfm_mounted(v.context)) return true;
    return false;
}
