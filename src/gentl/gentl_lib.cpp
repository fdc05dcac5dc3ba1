// GenTL library state, the handle registry, log lines, port records and the library calls GCInitLib,
// GCCloseLib, GCGetInfo and GCGetLastError.
#include "gentl/gentl_lib.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cinttypes>
#include <cstdio>
#include <new>
#include <unordered_map>

#include "gentl/gentl_backend.h"

namespace gentl {

namespace {

using Registry = std::unordered_map<const void*, int32_t>;

// The lock and the registry live in static storage and are never destroyed: a consumer may still call in while
// the process ends, and a producer that is unloaded leaves nothing on the heap (see release_registry).
alignas(Registry) unsigned char g_registry_storage[sizeof(Registry)];
// Raw, correctly aligned bytes; tree_mutex() builds the mutex in them on first use.
alignas(std::recursive_mutex) unsigned char g_tree_storage[sizeof(std::recursive_mutex)];

// The pointer is set once and stays valid even after a fork, since the child builds its new map at
// this same address. Callers hold the tree lock.
Registry& registry() {
    static Registry* map = new (g_registry_storage) Registry();
    return *map;
}

// A code not in this list gives an empty text, for which GCGetLastError reports a needed size of
// 1.
const char* error_name(int32_t code) {
    switch (code) {
    case GC_ERR_SUCCESS:
        return "GC_ERR_SUCCESS";
    case GC_ERR_ERROR:
        return "GC_ERR_ERROR";
    case GC_ERR_NOT_INITIALIZED:
        return "GC_ERR_NOT_INITIALIZED";
    case GC_ERR_NOT_IMPLEMENTED:
        return "GC_ERR_NOT_IMPLEMENTED";
    case GC_ERR_RESOURCE_IN_USE:
        return "GC_ERR_RESOURCE_IN_USE";
    case GC_ERR_ACCESS_DENIED:
        return "GC_ERR_ACCESS_DENIED";
    case GC_ERR_INVALID_HANDLE:
        return "GC_ERR_INVALID_HANDLE";
    case GC_ERR_INVALID_ID:
        return "GC_ERR_INVALID_ID";
    case GC_ERR_NO_DATA:
        return "GC_ERR_NO_DATA";
    case GC_ERR_INVALID_PARAMETER:
        return "GC_ERR_INVALID_PARAMETER";
    case GC_ERR_IO:
        return "GC_ERR_IO";
    case GC_ERR_TIMEOUT:
        return "GC_ERR_TIMEOUT";
    case GC_ERR_ABORT:
        return "GC_ERR_ABORT";
    case GC_ERR_CUSTOM_ID:
        return "GC_ERR_CUSTOM_ID";
    default:
        return "";
    }
}

} // namespace

Lib_Handle& lib() {
    static Lib_Handle state;
    return state;
}

// Null until GCInitLib fills it in; make_port uses it to find the embedded description files.
HMODULE& MyModule() {
    static HMODULE module = nullptr;
    return module;
}

// Recursion is required, not a convenience: IFOpenDevice calls IFUpdateDeviceList, which calls
// DevClose and register_handle, and the nested calls lock again on the same thread.
std::recursive_mutex& tree_mutex() {
    static std::recursive_mutex* mutex = new (g_tree_storage) std::recursive_mutex();
    return *mutex;
}

namespace {

// A forked child: the producer's tree (system, interfaces, devices, streams and their threads) and the cameras
// under it are the parent's. The child starts with the library closed and no handle known, so a call on a handle
// it inherited answers at once (not initialised, or an invalid handle) and never waits for the tree lock, which a
// thread of the parent may have held at the fork. The parent's records stay where they are, unused.
void forget_parent_tree() {
    // The old map is overwritten without being destroyed. Another thread of the parent may have
    // been changing it at the fork, so walking its nodes to free them could fail.
    new (g_registry_storage) Registry();
    pthread_mutexattr_t recursive;
    pthread_mutexattr_init(&recursive);
    // A default mutex would deadlock on the first nested call, so the recursive type is set
    // explicitly.
    pthread_mutexattr_settype(&recursive, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(tree_mutex().native_handle(), &recursive);
    pthread_mutexattr_destroy(&recursive);
    lib() = Lib_Handle{};
}

// Registered while the library is being loaded, before a consumer can call in. Only the child has
// a handler; the parent goes on unchanged.
const int g_tree_fork_handler = pthread_atfork(nullptr, nullptr, forget_parent_tree);

} // namespace

void release_registry() {
    (void)g_tree_fork_handler;
    TreeLock hold(tree_mutex());
    // Erasing entries keeps the bucket array allocated. The swap moves it into a temporary that is
    // destroyed at the end of the statement. With records still registered nothing happens, and
    // their handles stay known.
    if (registry().empty()) Registry().swap(registry()); // gives back the bucket array
}

// Assignment rather than insertion: an address that is already known takes the new type.
void register_handle(const void* handle, int32_t type) {
    TreeLock hold(tree_mutex());
    registry()[handle] = type;
}

// An address that is not registered is ignored, so callers need no check of their own.
void forget_handle(const void* handle) {
    TreeLock hold(tree_mutex());
    registry().erase(handle);
}

size_t registered_handles() {
    TreeLock hold(tree_mutex());
    return registry().size();
}

int32_t GetModuleType(const void* handle) {
    if (!handle) return kTypeNone;
    TreeLock hold(tree_mutex());
    const auto& map = registry();
    // Uses find, because operator[] would add an entry for each unknown pointer a consumer passes
    // in.
    auto it = map.find(handle);
    return it == map.end() ? kTypeNone : it->second;
}

void LogLine::append(const char* format, va_list args) {
    if (length_ >= sizeof text_ - 1) return;
    int n = vsnprintf(text_ + length_, sizeof text_ - length_, format, args);
    // vsnprintf returns the length the text would have had, not what fitted. At length 500 with a
    // text of 40 the sum is 540, and the cap brings it to 511, the place of the terminating zero.
    // A negative result leaves the length as it was.
    if (n > 0) length_ = std::min(length_ + static_cast<size_t>(n), sizeof text_ - 1);
}

void LogLine::add(const char* format, ...) {
    va_list args;
    va_start(args, format);
    append(format, args);
    va_end(args);
}

// The old text is wiped before the new one is formatted, so no argument may point into this line's
// own text().
void LogLine::reset(const char* format, ...) {
    length_ = 0;
    text_[0] = '\0';
    va_list args;
    va_start(args, format);
    append(format, args);
    va_end(args);
}

void LogLine::write() const {
    // One write per line, and every write ends its line: with several cameras streaming, no line of the log
    // carries pieces of two calls.
    if (length_ == 0) return;
    // The line end is added here for a text that was cut at the limit and so lost its own.
    fprintf(stderr, "%s%s", text_, text_[length_ - 1] == '\n' ? "" : "\n");
}

// Only logs and hands the code back; it does not touch last_error, so a call that wants its code
// kept sets that itself.
GC_ERROR LogLine::end(GC_ERROR code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    append(format, args);
    va_end(args);
    write();
    return code;
}

// The texts are copied, so the caller's strings may change afterwards. The record is not
// registered, and the caller owns it.
PORT_Record* make_port(void* owner, const PortTexts& t) {
    auto* port = new (std::nothrow) PORT_Record;
    if (!port) return nullptr;
    port->owner = owner;
    set_text(port->id, t.id);
    set_text(port->vendor, t.vendor);
    set_text(port->model, t.model);
    set_text(port->tl_type, t.tl_type);
    set_text(port->module, t.module);
    set_text(port->port_name, t.port_name);
    const GentlBackend& backend = gentl_backend();
    // Kept as a pointer into the embedded resource, not as a copy, so deleting the port leaves the
    // description text alone.
    port->xml_text = static_cast<const char*>(backend.LoadResource(MyModule(), t.resource));
    port->xml_address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(port->xml_text));
    port->xml_size = static_cast<uint32_t>(backend.SizeofResource(MyModule(), t.resource));
    // Address and size are upper-case hex without a prefix: a file of 416 bytes at 0x7F00A000
    // gives "local:<name>;7F00A000;1A0?SchemaVersion=1.1.0".
    snprintf(port->url, sizeof port->url, "local:%s;%" PRIX64 ";%X?SchemaVersion=1.1.0", t.xml_name, port->xml_address,
             port->xml_size);
    return port;
}

const char* library_path() {
    static char path[kText];
    Dl_info info{};
    // The address of one of the library's own functions leads the loader to the file that contains
    // it. The buffer is static and rewritten by each call.
    if (dladdr(reinterpret_cast<const void*>(&GCInitLib), &info) && info.dli_fname)
        set_text(path, info.dli_fname);
    else
        path[0] = '\0';
    return path;
}

// For an unknown command it returns before writing to `answer` or `detail`, so the caller's
// initial values stay.
bool tl_info(TL_INFO_CMD command, char (&answer)[kText], const char** detail) {
    const char* text = nullptr;
    switch (command) {
    case TL_INFO_ID:
        text = library_path();
        *detail = "TL_INFO_ID";
        break;
    case TL_INFO_VENDOR:
        text = "Telqa GmbH.";
        *detail = " - TL_INFO_CMD = TL_INFO_VENDOR";
        break;
    case TL_INFO_MODEL:
        text = "tqAPI";
        *detail = " - TL_INFO_CMD = TL_INFO_MODEL";
        break;
    case TL_INFO_VERSION:
        text = "V4.01.16";
        *detail = " - TL_INFO_CMD = TL_INFO_VERSION";
        break;
    case TL_INFO_TLTYPE:
        text = "Mixed";
        *detail = " - TL_INFO_CMD = TL_INFO_TLTYPE";
        break;
    case TL_INFO_NAME: {
        text = library_path();
        // Keeps what follows the last slash, so "/opt/lib/a.cti" gives "a.cti"; a path without a
        // slash is used whole.
        const char* slash = strrchr(text, '/');
        if (slash) text = slash + 1;
        *detail = " - TL_INFO_CMD = TL_INFO_NAME";
        break;
    }
    case TL_INFO_PATHNAME:
        text = library_path();
        *detail = " - TL_INFO_CMD = TL_INFO_PATHNAME";
        break;
    case TL_INFO_DISPLAYNAME:
        text = "Telqa GmbH. GenICam GenTL Producer";
        *detail = " - TL_INFO_CMD = TL_INFO_DISPLAYNAME";
        break;
    default:
        return false;
    }
    // The copy also detaches the answer from library_path's shared buffer.
    set_text(answer, text);
    return true;
}

} // namespace gentl

using namespace gentl;

extern "C" {

TQ_API GC_ERROR GCInitLib(void) {
    TreeLock hold(tree_mutex());
    LogLine line("GCInitLib");
    Lib_Handle& state = lib();
    // Initialisations are not counted: a second one is refused and changes nothing but last_error,
    // and a single GCCloseLib closes the library.
    if (state.initialised) {
        line.add(" - Library Interface has already been initialized.\n");
        line.write();
        state.last_error = GC_ERR_RESOURCE_IN_USE;
        return GC_ERR_RESOURCE_IN_USE;
    }
    state.initialised = true;
    state.last_error = GC_ERR_SUCCESS;
    state.system = nullptr;
    // Finds the module by an address inside it. This has to happen before the first make_port,
    // which loads its description file from that module.
    GetModuleHandleEx(0, reinterpret_cast<const void*>(&GCInitLib), &MyModule());
    return line.end(GC_ERR_SUCCESS, " - Library Interface initialized.\n");
}

TQ_API GC_ERROR GCCloseLib(void) {
    TreeLock hold(tree_mutex());
    LogLine line("GCCloseLib");
    Lib_Handle& state = lib();
    if (!state.initialised) {
        line.add(" - Library Interface is not initialized.\n");
        line.write();
        state.last_error = GC_ERR_NOT_INITIALIZED;
        return GC_ERR_NOT_INITIALIZED;
    }
    // The system is closed while the library still counts as initialised, since calls that test
    // the flag would refuse to work otherwise. The registry follows, because it can give its
    // memory back only once the records are gone.
    if (state.system) TLClose(state.system);
    release_registry();
    state.initialised = false;
    line.add(" - Library Interface closed.\n");
    line.write();
    state.last_error = GC_ERR_SUCCESS;
    return GC_ERR_SUCCESS;
}

// The size pointer may be null only for calls that fail: both the copy and the size query need it.
// The type is written before the command is checked, so it is set even for an unknown command.
TQ_API GC_ERROR GCGetInfo(TL_INFO_CMD command, INFO_DATATYPE* type, void* data, size_t* size) {
    TreeLock hold(tree_mutex());
    LogLine line("GCGetInfo");
    if (!lib().initialised) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Library Interface not initiated.\n");
    }
    if (!type) {
        return line.end(GC_ERR_INVALID_PARAMETER, " - Error; Invalid buffer type pointer.\n");
    }
    *type = INFO_DATATYPE_STRING;
    char answer[kText];
    const char* detail = "";
    if (!tl_info(command, answer, &detail)) {
        return line.end(GC_ERR_NOT_IMPLEMENTED, " - TL_INFO_CMD = UNKNOWN TL_INFO_CMD");
    }
    line.add("%s", detail);
    const size_t needed = strlen(answer) + 1;
    if (data) {
        if (!size) {
            return line.end(GC_ERR_INVALID_PARAMETER, " - Error; invalid piSize for buffer.\n");
        }
        if (*size < needed) {
            return line.end(GC_ERR_INVALID_PARAMETER, " - Error; buffer for error text too small.\n");
        }
        copy_text(data, answer, *size);
        line.add("; piType = 0x%X; pBuffer = 0x%X, piSize = %i", p32(type), p32(data), static_cast<int>(*size));
        return line.end(GC_ERR_SUCCESS, ", Info = %s\n", answer);
    }
    if (!size) return GC_ERR_INVALID_PARAMETER;
    *size = needed;
    return line.end(GC_ERR_SUCCESS, ", Info = %s\n", answer);
}

// Reading does not clear the stored code, and an error of this call itself is not stored, so
// asking again gives the same answer.
TQ_API GC_ERROR GCGetLastError(GC_ERROR* code, char* text, size_t* size) {
    TreeLock hold(tree_mutex());
    LogLine line("GCGetLastError.\n");
    if (!lib().initialised) {
        return line.end(GC_ERR_NOT_INITIALIZED, " - Error; Library Interface not initiated.\n");
    }
    if (!code || !size) return GC_ERR_INVALID_PARAMETER;
    *code = lib().last_error;
    const char* name = error_name(*code);
    const size_t needed = strlen(name) + 1;
    if (text) {
        if (*size < needed) {
            return line.end(GC_ERR_INVALID_BUFFER, " - Error; buffer too small.\n");
        }
        copy_text(text, name, *size);
    } else {
        *size = needed;
    }
    return line.end(GC_ERR_SUCCESS, "\n");
}

} // extern "C"
