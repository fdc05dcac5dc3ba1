// Volume adapter: the operation table of the volumes "kvf1" and "kvf2" over the file manager, with its
// status conversions, status records, directory listings and volume commands; the volume table and gates.
#include <cstring>

#include "flashfs/ffs_string.h"
#include "flashfs/ifm.h"
#include "flashfs/mfm_fm_api.h"
#include "flashfs/os_api.h"

// Binds each volume name to a context and to one shared operation table, whose functions call the
// file manager and turn its statuses into the file interface's results. A failing status goes
// through fail, which sets the error numbers and yields -1; checks made here go through refuse. A
// listing carries its search state from one Readdir to the next. The operations do not take the
// volume gates themselves: a caller holds the gate across both the check of a handle's unmount
// count and the operation.
MFM_CONTEXT V_MFM_Context[IFM_VOLUME_COUNT];
const char* const IFM_MFM_Names[IFM_VOLUME_COUNT] = {"kvf1", "kvf2"};
IFM_VOLUME_ROW IFM_VolumeLT[IFM_VOLUME_COUNT] = {
    {IFM_MFM_Names[0], &V_MFM_API, &V_MFM_Context[0]},
    {IFM_MFM_Names[1], &V_MFM_API, &V_MFM_Context[1]},
};

namespace {

// Largest count a read or write accepts: the bytes done are returned as an int, where a larger
// number would turn negative and look like a failure.
constexpr uint32_t kMaxInt = 0x7FFFFFFF;

VolumeGate g_gates[IFM_VOLUME_COUNT];
std::atomic<uint32_t> g_epochs[IFM_VOLUME_COUNT];

int fail(uint32_t status) {
    IFM_Do_Translation(status);
    return -1;
}

// For checks made before the file manager is called: there is no status to record, so the error
// number alone is set.
int refuse(uint32_t error) {
    ifm_set_errno(error);
    return -1;
}

// Needed after calls that signal failure by 0 or a negative position and leave the status in the
// context. The relaxed atomic load gives a whole value but orders no other memory.
uint32_t last_error(MFM_CONTEXT* context) {
    return __atomic_load_n(&context->last_error, __ATOMIC_RELAXED);
}

// The path names the volume's root: empty or only slashes.
bool is_root(const char* path) {
    while (*path == '/')
        ++path;
    return *path == '\0';
}

void fill_stat(IFM_STAT* out, const MFM_STAT& in) {
    memset(out, 0, sizeof *out);
    out->time = in.time;
    out->size = in.size;
    out->mode = in.mode;
    out->info_byte = in.info_byte;
}

void fill_entry(IFM_DIRENT* entry, const MFM_FILE_INFO& info, uint32_t size) {
    memset(entry, 0, sizeof *entry);
    entry->mode = info.mode;
    entry->size = size;
    entry->time = info.time;
    entry->time2 = info.time;
    char name[MFM_NAME_BYTES];
    flt_name_of(info, name);
    // The length leaves out the NUL, the copy below includes it: "ab" gives name_length 2 and
    // copies three bytes.
    entry->name_length = static_cast<uint32_t>(strlen(name));
    memcpy(entry->name, name, entry->name_length + 1);
}

// An information record with every byte 0xFF but those given.
MFM_FILE_INFO blank_info(uint32_t time, uint16_t mode, uint8_t info_byte, const char* name) {
    MFM_FILE_INFO info;
    memset(&info, 0xFF, sizeof info);
    info.time = time;
    info.mode = mode;
    info.info_byte = info_byte;
    mfm_set_info_name(&info, name);
    return info;
}

int V_MFM_Open(MFM_CONTEXT* context, const char* path, int mode, uint16_t attributes) {
    if (!context) return refuse(IFM_ERR_INVALID);
    const uint32_t stream = MFM_Open(context, path, mode, attributes);
    // Stream number 0 is the failure sign, so a valid stream is never 0.
    if (stream == 0) return fail(last_error(context));
    return static_cast<int>(stream);
}

int V_MFM_Close(MFM_CONTEXT* context, uint32_t stream) {
    if (!context) return refuse(IFM_ERR_INVALID);
    const uint32_t status = MFM_Close(context, stream);
    return status == 0 ? 0 : fail(status);
}

int V_MFM_Read(MFM_CONTEXT* context, uint32_t stream, void* buffer, uint32_t count) {
    if (!context) return refuse(IFM_ERR_INVALID);
    if (count > kMaxInt) return refuse(IFM_ERR_INVALID);
    uint32_t done = 0;
    const uint32_t status = MFM_Read(context, buffer, &done, count, stream);
    // 0xF002 is accepted like success: the caller gets the bytes read so far, which may be 0, and
    // the error numbers stay as they were.
    if (status == 0 || status == 0xF002) return static_cast<int>(done);
    return fail(status);
}

int V_MFM_Write(MFM_CONTEXT* context, uint32_t stream, const void* buffer, uint32_t count) {
    if (!context) return refuse(IFM_ERR_INVALID);
    if (count > kMaxInt) return refuse(IFM_ERR_INVALID);
    // Decides what a full volume means: 100 bytes taken out of 300 returns 100, while none taken
    // is a failure instead of a return of 0.
    uint32_t done = 0;
    const uint32_t status = MFM_Write(context, buffer, &done, count, stream);
    // A write the volume could only partly take is a short write, as POSIX has it.
    if (status == 0 || (status == FFS_StatusMediaFull && done > 0)) return static_cast<int>(done);
    return fail(status);
}

int V_MFM_Fsync(MFM_CONTEXT* context, uint32_t stream) {
    if (!context) return refuse(IFM_ERR_INVALID);
    const uint32_t status = MFM_Flush(context, stream);
    // A full volume does not fail the flush; the call returns 0 and leaves the error numbers
    // alone.
    return status == 0 || status == FFS_StatusMediaFull ? 0 : fail(status);
}

int V_MFM_Mkdir(MFM_CONTEXT* context, const char* path, uint16_t mode) {
    if (!context) return refuse(IFM_ERR_INVALID);
    // Directories are made through MFM_Open. Its non-zero result only shows success here and is
    // not handed out as a stream.
    if (MFM_Open(context, path, MFM_OPEN_DIRECTORY, mode) != 0) return 0;
    const uint32_t status = last_error(context);
    if (status == FFS_StatusInvalidName && path && is_root(path)) {
        // The order matters: the translation records the status and its own error number, then
        // refuse replaces just the error number. The other way round, the translated number would
        // win.
        IFM_Do_Translation(status);
        return refuse(IFM_ERR_EXISTS); // the root always exists
    }
    return fail(status);
}

int V_MFM_Rmdir(MFM_CONTEXT* context, const char* path) {
    if (!context) return refuse(IFM_ERR_INVALID);
    const uint32_t status = MFM_Delete(context, path, 1);
    if (status == 0) return 0;
    if (status == FFS_StatusInvalidName && path && is_root(path)) {
        // Same order as in V_MFM_Mkdir, so that the busy number is the one that stays.
        IFM_Do_Translation(status);
        return refuse(IFM_ERR_BUSY); // the root cannot go
    }
    return fail(status);
}

int V_MFM_Lseek(MFM_CONTEXT* context, uint32_t stream, int32_t offset, int origin) {
    if (!context) return refuse(IFM_ERR_INVALID);
    const int32_t position = MFM_Seek(context, stream, offset, static_cast<uint32_t>(origin));
    // A negative position is no status itself; the reason is fetched from the context.
    return position < 0 ? fail(last_error(context)) : position;
}

int V_MFM_Ftell(MFM_CONTEXT* context, uint32_t stream) {
    if (!context) return refuse(IFM_ERR_INVALID);
    const int32_t position = MFM_Tell(context, stream);
    return position < 0 ? fail(last_error(context)) : position;
}

int V_MFM_Ftruncate(MFM_CONTEXT* context, uint32_t stream, uint32_t size) {
    if (!context) return refuse(IFM_ERR_INVALID);
    const uint32_t status = MFM_Truncate(context, stream, size);
    return status == 0 ? 0 : fail(status);
}

int V_MFM_Stat(MFM_CONTEXT* context, const char* path, IFM_STAT* status_out) {
    if (!context) return refuse(IFM_ERR_INVALID);
    // Filled locally first, so the caller's record stays untouched when the call fails.
    MFM_STAT st{};
    const uint32_t status = MFM_Stat(context, path, &st);
    if (status != 0) return fail(status);
    fill_stat(status_out, st);
    return 0;
}

int V_MFM_Fstat(MFM_CONTEXT* context, uint32_t stream, IFM_STAT* status_out) {
    if (!context) return refuse(IFM_ERR_INVALID);
    MFM_STAT st{};
    const uint32_t status = MFM_FileStat(context, stream, &st);
    if (status != 0) return fail(status);
    fill_stat(status_out, st);
    return 0;
}

// Refused before any argument is looked at, so even a null context gives "not supported" rather
// than "invalid".
int V_MFM_Chmod(MFM_CONTEXT*, const char*, uint16_t) {
    return refuse(IFM_ERR_NOT_SUPPORTED);
}

int V_MFM_Fchmod(MFM_CONTEXT*, uint32_t, uint16_t) {
    return refuse(IFM_ERR_NOT_SUPPORTED);
}

int V_MFM_Unlink(MFM_CONTEXT* context, const char* path) {
    if (!context) return refuse(IFM_ERR_INVALID);
    // The final 0 sets this apart from V_MFM_Rmdir, which passes 1 to the same call.
    const uint32_t status = MFM_Delete(context, path, 0);
    return status == 0 ? 0 : fail(status);
}

int V_MFM_Rename(MFM_CONTEXT* context, const char* old_path, const char* new_path) {
    if (!context) return refuse(IFM_ERR_INVALID);
    const uint32_t status = MFM_Move(context, old_path, new_path);
    return status == 0 ? 0 : fail(status);
}

// Also takes a half-built listing from V_MFM_Opendir, whose parts may be null. The path goes first
// because it is reached through the state.
void free_listing(IFM_DIR* dir) {
    if (!dir) return;
    if (dir->state) ffs_free(dir->state->path);
    ffs_free(dir->state);
    ffs_free(dir->entry);
    ffs_free(dir);
}

IFM_DIR* V_MFM_Opendir(MFM_CONTEXT* context, const char* path) {
    if (!context) {
        refuse(IFM_ERR_INVALID);
        return nullptr;
    }
    if (!path) {
        refuse(IFM_ERR_INVALID);
        return nullptr;
    }
    IFM_DIR* dir = ffs_new<IFM_DIR>();
    if (dir) {
        dir->state = ffs_new<V_SEARCH_STATE>();
        dir->entry = ffs_new<IFM_DIRENT>();
    }
    // The listing keeps its own copy of the path: the caller's string may be gone by the next Readdir.
    const uint32_t length = static_cast<uint32_t>(strlen(path));
    // One null check covers all four allocations: the copy is attempted only when the three
    // records exist.
    char* copy = dir && dir->state && dir->entry ? static_cast<char*>(OS_Mem_Malloc_FuncPtr(length + 1)) : nullptr;
    if (!copy) {
        free_listing(dir);
        refuse(IFM_ERR_NO_MEMORY);
        return nullptr;
    }
    memcpy(copy, path, length + 1);
    dir->state->path = copy;
    uint32_t size = 0;
    // Searching already at open makes a bad path fail here instead of at the first Readdir.
    const uint32_t status = MFM_FindFirst(context, copy, &dir->state->info, &dir->state->search, &size);
    if (status != 0) {
        free_listing(dir);
        fail(status);
        return nullptr;
    }
    fill_entry(dir->entry, dir->state->info, size);
    // The entry found above is not returned to the caller, so the first Readdir must search from
    // the start. With entries a and b, open finds a, the first Readdir finds a again and the
    // second finds b.
    dir->state->restart = 1;
    return dir;
}

IFM_DIRENT* V_MFM_Readdir(MFM_CONTEXT* context, IFM_DIR* dir) {
    if (!context || !dir || !dir->entry || !dir->state) {
        ifm_set_errno(IFM_ERR_NOT_FOUND);
        return nullptr;
    }
    V_SEARCH_STATE* state = dir->state;
    uint32_t size = 0;
    uint32_t status;
    if (state->restart == 1) {
        state->restart = 0;
        status = MFM_FindFirst(context, state->path, &state->info, &state->search, &size);
    } else {
        status = MFM_FindNext(context, &state->info, &state->search, &size);
    }
    if (status != 0) {
        fail(status);
        return nullptr;
    }
    fill_entry(dir->entry, state->info, size);
    // The same record is handed out each time: the next Readdir overwrites it and Closedir frees
    // it, so callers must copy what they keep.
    return dir->entry;
}

void V_MFM_Rewinddir(IFM_DIR* dir) {
    if (!dir || !dir->state) {
        ifm_set_errno(IFM_ERR_NOT_FOUND);
        return;
    }
    // Only marks the listing; the new search runs at the next Readdir and reports its errors
    // there.
    dir->state->restart = 1;
}

int V_MFM_Closedir(IFM_DIR* dir) {
    if (!dir) return refuse(IFM_ERR_NOT_FOUND);
    int result = 0;
    // An incomplete listing is reported as an error but still freed, so the handle is gone
    // whatever the result.
    if (!dir->entry || !dir->state) result = refuse(IFM_ERR_NOT_FOUND);
    free_listing(dir);
    return result;
}

int V_MFM_Utime(MFM_CONTEXT* context, const char* path, const uint32_t* times) {
    if (!context) return refuse(IFM_ERR_INVALID);
    if (!path || !times) return refuse(IFM_ERR_INVALID);
    MFM_STAT st{};
    // The current record is read first because the update takes a whole information record: mode,
    // info byte and parent are carried over, and the name comes from the path, so that the time is
    // what changes. Only times[0] is used.
    uint32_t status = MFM_Stat(context, path, &st);
    if (status != 0) return fail(status);
    MFM_FILE_INFO info = blank_info(times[0], st.mode, st.info_byte, IFM_Get_Name_From_Path(path));
    info.parent_id = st.parent_id;
    status = MFM_UpdateInfo(context, path, &info);
    return status == 0 ? 0 : fail(status);
}

// Results run opposite to the other operations: 1 is success and 0 is failure, with the error
// numbers set. Which arguments are needed depends on the command, so each case checks its own.
uint8_t V_MFM_Ioctl(MFM_CONTEXT* context, void* argument, uint32_t size, void* output, uint32_t output_size,
                    void* extra, uint8_t command) {
    if (!context) {
        ifm_set_errno(IFM_ERR_INVALID);
        return 0;
    }
    auto check = [](bool ok) {
        if (!ok) ifm_set_errno(IFM_ERR_INVALID);
        return ok;
    };
    auto result = [](uint32_t status) -> uint8_t {
        if (status == 0) return 1;
        IFM_Do_Translation(status);
        return 0;
    };
    switch (command) {
    case IFM_IOCTL_RECLAIM:
        return result(MFM_Reclaim(context));
    case IFM_IOCTL_STATISTICS: {
        // Twelve bytes hold the three 32-bit values; the number of bytes written goes to `extra`.
        // Both are copied with memcpy, so the caller's pointers need no alignment.
        if (!check(output && extra && output_size >= 12)) return 0;
        uint32_t values[3];
        const uint32_t status = MFM_Statistics(context, &values[0], &values[1], &values[2]);
        if (status != 0) return result(status);
        memcpy(output, values, sizeof values);
        const uint32_t twelve = 12;
        memcpy(extra, &twelve, sizeof twelve);
        return 1;
    }
    case IFM_IOCTL_UNMOUNT:
        // Does not raise the unmount count; that takes a separate call of ifm_volume_unmounted,
        // without which old handles would still match.
        return result(MFM_Terminate(context));
    case IFM_IOCTL_FORMAT:
    case IFM_IOCTL_MOUNT: {
        const auto* request = static_cast<const IM_INIT_OPTS*>(argument);
        if (!check(request && request->volume_name)) return 0;
        // Formatting uses just the volume name, mounting the whole request.
        return result(command == IFM_IOCTL_FORMAT ? MFM_Format(context, request->volume_name)
                                                  : MFM_Init(context, request));
    }
    case IFM_IOCTL_FIND_FIRST: {
        auto* record = static_cast<IFM_SEARCH_RECORD*>(output);
        if (!check(record && output_size >= 32)) return 0;
        uint32_t found = 0;
        // The record holds pointers to the caller's own buffers, which the search fills directly.
        // The size found is dropped.
        return result(MFM_FindFirst(context, static_cast<const char*>(argument),
                                    static_cast<MFM_FILE_INFO*>(record->info_buffer),
                                    static_cast<MFM_SEARCH*>(record->search_state), &found));
    }
    case IFM_IOCTL_FIND_NEXT: {
        auto* previous = static_cast<IFM_SEARCH_RECORD*>(argument);
        auto* record = static_cast<IFM_SEARCH_RECORD*>(output);
        if (!check(previous && record && output_size >= 32)) return 0;
        uint32_t found = 0;
        // The search advances in the previous record's state, while the found file goes to the new
        // record's buffer.
        const uint32_t status = MFM_FindNext(context, static_cast<MFM_FILE_INFO*>(record->info_buffer),
                                             static_cast<MFM_SEARCH*>(previous->search_state), &found);
        // When the two records have separate states, the advanced one is copied so that the next
        // call can continue from the new record. Equal pointers are skipped, since memcpy must not
        // overlap.
        if (status == 0 && record->search_state != previous->search_state && record->search_state &&
            previous->search_state)
            memcpy(record->search_state, previous->search_state, sizeof(MFM_SEARCH));
        return result(status);
    }
    case IFM_IOCTL_SET_INFO: {
        const auto* record = static_cast<const IFM_SET_INFO*>(argument);
        if (!check(record && size >= sizeof(IFM_SET_INFO) && record->new_name)) return 0;
        // The name and its NUL must fit in MFM_NAME_BYTES. strnlen stops at that bound, so an
        // unterminated name is refused without reading past it.
        if (strnlen(record->new_name, MFM_NAME_BYTES) >= MFM_NAME_BYTES) return result(FFS_StatusNameTooLong);
        const MFM_FILE_INFO info = blank_info(record->time, record->mode, record->attribute, record->new_name);
        return result(MFM_UpdateInfo(context, record->path, &info));
    }
    default:
        ifm_set_errno(IFM_ERR_NOT_SUPPORTED);
        return 0;
    }
}

void V_MFM_ContextInit(MFM_CONTEXT* context) {
    if (context) memset(context, 0, sizeof *context);
}

} // namespace

// Initialised by position, so the order must follow the fields of V_MFM_API_T. Swapping two
// entries of the same signature, such as Rmdir and Unlink, would still compile.
const V_MFM_API_T V_MFM_API = {
    V_MFM_Open,      V_MFM_Close,    V_MFM_Read,   V_MFM_Write,     V_MFM_Fsync,       V_MFM_Mkdir,
    V_MFM_Rmdir,     V_MFM_Lseek,    V_MFM_Ftell,  V_MFM_Ftruncate, V_MFM_Stat,        V_MFM_Fstat,
    V_MFM_Chmod,     V_MFM_Fchmod,   V_MFM_Unlink, V_MFM_Rename,    V_MFM_Opendir,     V_MFM_Readdir,
    V_MFM_Rewinddir, V_MFM_Closedir, V_MFM_Utime,  V_MFM_Ioctl,     V_MFM_ContextInit,
};

const char* IFM_Get_Name_From_Path(const char* path) {
    return get_name_from_path(path);
}

void VolumeGate::lock_shared() {
    std::unique_lock hold(mutex_);
    // Waiting writers hold back new readers, so a steady flow of calls cannot starve an unmount. A
    // thread must therefore not take the gate shared twice: a writer arriving in between would
    // wait for the first hold and block the second.
    changed_.wait(hold, [&] { return !writer_ && writers_waiting_ == 0; });
    ++readers_;
}

void VolumeGate::unlock_shared() {
    std::lock_guard hold(mutex_);
    // Readers and writers wait on one condition, so everyone is woken; a single wake-up could go
    // to a waiter that still has to wait.
    if (--readers_ == 0) changed_.notify_all();
}

void VolumeGate::lock() {
    std::unique_lock hold(mutex_);
    // Counted before the wait, which is what stops new readers while the present ones finish.
    ++writers_waiting_;
    changed_.wait(hold, [&] { return !writer_ && readers_ == 0; });
    // Dropped under the same mutex that sets writer_, so no reader can slip in between the two.
    --writers_waiting_;
    writer_ = true;
}

void VolumeGate::unlock() {
    std::lock_guard hold(mutex_);
    writer_ = false;
    // Wakes both kinds; if another writer is waiting, its count keeps the readers out until it has
    // had its turn.
    changed_.notify_all();
}

// The row is not range-checked here: it must be below IFM_VOLUME_COUNT, as for the two functions
// below.
VolumeGate& ifm_volume_gate(uint32_t volume) {
    return g_gates[volume];
}

uint32_t ifm_volume_epoch(uint32_t volume) {
    // Acquire pairs with the increment below: a thread that sees the new count also sees what the
    // unmounting thread wrote before it.
    return g_epochs[volume].load(std::memory_order_acquire);
}

void ifm_volume_unmounted(uint32_t volume) {
    // A handle opened at count 4 no longer matches once this makes it 5, which marks it stale
    // without visiting any handle.
    g_epochs[volume].fetch_add(1, std::memory_order_acq_rel);
}
