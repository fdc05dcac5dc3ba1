/* The GenTL standard's types, codes and 52 entry points, declared from the standard alone (nothing of the
 * producer's own header), and the loading of a producer found through GENICAM_GENTL64_PATH: shared by the C
 * consumer and the GenApi reader. */
#ifndef TQ_TESTS_GENTL_STANDARD_H
#define TQ_TESTS_GENTL_STANDARD_H

#include <dirent.h>
#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gentl_url.h"

/* ---- Declarations of the GenTL standard ---- */

typedef int32_t GC_ERROR;
typedef uint8_t bool8_t;
/* All handle types are the same void*, so the compiler accepts a stream handle where a device
   handle belongs; keeping them apart is up to the caller. */
typedef void* TL_HANDLE;
typedef void* IF_HANDLE;
typedef void* DEV_HANDLE;
typedef void* DS_HANDLE;
typedef void* PORT_HANDLE;
typedef void* BUFFER_HANDLE;
typedef void* EVENTSRC_HANDLE;
typedef void* EVENT_HANDLE;
/* The command and flag types are int32_t rather than C enums, whose size the compiler may choose.
   These values cross a binary interface, so their width has to be fixed; the enumerators below
   convert to it. */
typedef int32_t INFO_DATATYPE;
typedef int32_t TL_INFO_CMD;
typedef int32_t INTERFACE_INFO_CMD;
typedef int32_t DEVICE_INFO_CMD;
typedef int32_t DEVICE_ACCESS_FLAGS;
typedef int32_t STREAM_INFO_CMD;
typedef int32_t BUFFER_INFO_CMD;
typedef int32_t PORT_INFO_CMD;
typedef int32_t URL_INFO_CMD;
typedef int32_t EVENT_TYPE;
typedef int32_t EVENT_INFO_CMD;
typedef int32_t EVENT_DATA_INFO_CMD;
typedef int32_t ACQ_QUEUE_TYPE;
typedef int32_t ACQ_START_FLAGS;
typedef int32_t ACQ_STOP_FLAGS;

/* Shared with the producer in memory, so the order and width of the fields must not change. On a
   64-bit target the three 8-byte fields give 24 bytes without padding. GCReadPortStacked and
   GCWritePortStacked take an array of these. */
typedef struct S_PORT_REGISTER_STACK_ENTRY {
    uint64_t Address;
    void* pBuffer;
    size_t Size;
} PORT_REGISTER_STACK_ENTRY;

/* Filled by the producer through DSGetBufferChunkData, so its layout is fixed in the same way. The
   offset counts from the start of the buffer. */
typedef struct S_SINGLE_CHUNK_DATA {
    uint64_t ChunkID;
    ptrdiff_t ChunkOffset;
    size_t ChunkLength;
} SINGLE_CHUNK_DATA;

/* The new-buffer event's data. */
typedef struct S_EVENT_NEW_BUFFER {
    /* The handle to pass on to DSGetBufferInfo, and to DSQueueBuffer when the buffer is to be
       filled again. */
    BUFFER_HANDLE BufferHandle;
    void* pUserPointer;
} EVENT_NEW_BUFFER_DATA;

/* Success is zero and the errors are negative, so a test against GC_ERR_SUCCESS catches codes that
   are not listed here too. GC_ERR_TIMEOUT and GC_ERR_ABORT end a wait in EventGetData without
   data: the first when its time runs out, the second when EventKill cancels it. */
enum {
    GC_ERR_SUCCESS = 0,
    GC_ERR_ERROR = -1001,
    GC_ERR_INVALID_HANDLE = -1006,
    GC_ERR_TIMEOUT = -1011,
    GC_ERR_ABORT = -1012,
};
/* What an info call reports through its INFO_DATATYPE pointer. It tells how the bytes in the
   untyped buffer are to be read, so check it before reading the buffer as a number, pointer or
   text. */
enum {
    INFO_DATATYPE_STRING = 1,
    INFO_DATATYPE_INT32 = 5,
    INFO_DATATYPE_UINT64 = 8,
    INFO_DATATYPE_PTR = 10,
    INFO_DATATYPE_SIZET = 12
};
enum { TL_INFO_PATHNAME = 6 };
enum { DEVICE_INFO_MODEL = 2, DEVICE_INFO_ACCESS_STATUS = 5 };
enum { DEVICE_ACCESS_STATUS_READWRITE = 1 };
enum { DEVICE_ACCESS_CONTROL = 3 };
enum { URL_INFO_URL = 0 };
enum {
    BUFFER_INFO_BASE = 0,
    BUFFER_INFO_SIZE_FILLED = 9,
    BUFFER_INFO_WIDTH = 10,
    BUFFER_INFO_HEIGHT = 11,
    BUFFER_INFO_FRAMEID = 16,
    BUFFER_INFO_PIXELFORMAT = 20,
    /* A pixel format value has a meaning only together with its namespace, so the two are read as
       a pair. */
    BUFFER_INFO_PIXELFORMAT_NAMESPACE = 21,
};
enum { PIXELFORMAT_NAMESPACE_PFNC_32BIT = 4 };
enum { EVENT_NEW_BUFFER = 1 };
enum { ACQ_START_FLAGS_DEFAULT = 0, ACQ_STOP_FLAGS_DEFAULT = 0 };
enum { ACQ_QUEUE_ALL_DISCARD = 4 };
/* The largest uint64_t. EventGetData takes it as a wait without end, DSStartAcquisition as an
   acquisition without a set number of frames. */
#define GENTL_INFINITE 0xFFFFFFFFFFFFFFFFULL

/* The 52 entry points, in the standard's order. */
#define GENTL_FUNCTIONS(X)                                                                                             \
    X(GCGetInfo, (TL_INFO_CMD, INFO_DATATYPE*, void*, size_t*))                                                        \
    X(GCGetLastError, (GC_ERROR*, char*, size_t*))                                                                     \
    X(GCInitLib, (void))                                                                                               \
    X(GCCloseLib, (void))                                                                                              \
    X(GCReadPort, (PORT_HANDLE, uint64_t, void*, size_t*))                                                             \
    X(GCWritePort, (PORT_HANDLE, uint64_t, const void*, size_t*))                                                      \
    X(GCGetPortURL, (PORT_HANDLE, char*, size_t*))                                                                     \
    X(GCGetPortInfo, (PORT_HANDLE, PORT_INFO_CMD, INFO_DATATYPE*, void*, size_t*))                                     \
    X(GCRegisterEvent, (EVENTSRC_HANDLE, EVENT_TYPE, EVENT_HANDLE*))                                                   \
    X(GCUnregisterEvent, (EVENTSRC_HANDLE, EVENT_TYPE))                                                                \
    X(EventGetData, (EVENT_HANDLE, void*, size_t*, uint64_t))                                                          \
    X(EventGetDataInfo, (EVENT_HANDLE, const void*, size_t, EVENT_DATA_INFO_CMD, INFO_DATATYPE*, void*, size_t*))      \
    X(EventGetInfo, (EVENT_HANDLE, EVENT_INFO_CMD, INFO_DATATYPE*, void*, size_t*))                                    \
    X(EventFlush, (EVENT_HANDLE))                                                                                      \
    X(EventKill, (EVENT_HANDLE))                                                                                       \
    X(TLOpen, (TL_HANDLE*))                                                                                            \
    X(TLClose, (TL_HANDLE))                                                                                            \
    X(TLGetInfo, (TL_HANDLE, TL_INFO_CMD, INFO_DATATYPE*, void*, size_t*))                                             \
    X(TLGetNumInterfaces, (TL_HANDLE, uint32_t*))                                                                      \
    X(TLGetInterfaceID, (TL_HANDLE, uint32_t, char*, size_t*))                                                         \
    X(TLGetInterfaceInfo, (TL_HANDLE, const char*, INTERFACE_INFO_CMD, INFO_DATATYPE*, void*, size_t*))                \
    X(TLOpenInterface, (TL_HANDLE, const char*, IF_HANDLE*))                                                           \
    X(TLUpdateInterfaceList, (TL_HANDLE, bool8_t*, uint64_t))                                                          \
    X(IFClose, (IF_HANDLE))                                                                                            \
    X(IFGetInfo, (IF_HANDLE, INTERFACE_INFO_CMD, INFO_DATATYPE*, void*, size_t*))                                      \
    X(IFGetNumDevices, (IF_HANDLE, uint32_t*))                                                                         \
    X(IFGetDeviceID, (IF_HANDLE, uint32_t, char*, size_t*))                                                            \
    X(IFUpdateDeviceList, (IF_HANDLE, bool8_t*, uint64_t))                                                             \
    X(IFGetDeviceInfo, (IF_HANDLE, const char*, DEVICE_INFO_CMD, INFO_DATATYPE*, void*, size_t*))                      \
    X(IFOpenDevice, (IF_HANDLE, const char*, DEVICE_ACCESS_FLAGS, DEV_HANDLE*))                                        \
    X(DevGetPort, (DEV_HANDLE, PORT_HANDLE*))                                                                          \
    X(DevGetNumDataStreams, (DEV_HANDLE, uint32_t*))                                                                   \
    X(DevGetDataStreamID, (DEV_HANDLE, uint32_t, char*, size_t*))                                                      \
    X(DevOpenDataStream, (DEV_HANDLE, const char*, DS_HANDLE*))                                                        \
    X(DevGetInfo, (DEV_HANDLE, DEVICE_INFO_CMD, INFO_DATATYPE*, void*, size_t*))                                       \
    X(DevClose, (DEV_HANDLE))                                                                                          \
    X(DSAnnounceBuffer, (DS_HANDLE, void*, size_t, void*, BUFFER_HANDLE*))                                             \
    X(DSAllocAndAnnounceBuffer, (DS_HANDLE, size_t, void*, BUFFER_HANDLE*))                                            \
    X(DSFlushQueue, (DS_HANDLE, ACQ_QUEUE_TYPE))                                                                       \
    X(DSStartAcquisition, (DS_HANDLE, ACQ_START_FLAGS, uint64_t))                                                      \
    X(DSStopAcquisition, (DS_HANDLE, ACQ_STOP_FLAGS))                                                                  \
    X(DSGetInfo, (DS_HANDLE, STREAM_INFO_CMD, INFO_DATATYPE*, void*, size_t*))                                         \
    X(DSGetBufferID, (DS_HANDLE, uint32_t, BUFFER_HANDLE*))                                                            \
    X(DSClose, (DS_HANDLE))                                                                                            \
    X(DSRevokeBuffer, (DS_HANDLE, BUFFER_HANDLE, void**, void**))                                                      \
    X(DSQueueBuffer, (DS_HANDLE, BUFFER_HANDLE))                                                                       \
    X(DSGetBufferInfo, (DS_HANDLE, BUFFER_HANDLE, BUFFER_INFO_CMD, INFO_DATATYPE*, void*, size_t*))                    \
    X(GCGetNumPortURLs, (PORT_HANDLE, uint32_t*))                                                                      \
    X(GCGetPortURLInfo, (PORT_HANDLE, uint32_t, URL_INFO_CMD, INFO_DATATYPE*, void*, size_t*))                         \
    X(GCReadPortStacked, (PORT_HANDLE, PORT_REGISTER_STACK_ENTRY*, size_t*))                                           \
    X(GCWritePortStacked, (PORT_HANDLE, PORT_REGISTER_STACK_ENTRY*, size_t*))                                          \
    X(DSGetBufferChunkData, (DS_HANDLE, BUFFER_HANDLE, SINGLE_CHUNK_DATA*, size_t*))

/* Turns one list entry into a function pointer field: X(GCInitLib, (void)) becomes
   GC_ERROR(*GCInitLib) (void);. The argument list carries its own parentheses, so its commas do
   not split the macro's arguments. */
#define DECLARE_POINTER(name, args) GC_ERROR(*name) args;
/* One pointer per entry point, named like the function, so a call reads p->TLOpen(...).
   bind_producer fills it from the same list, which keeps fields and symbol names in step. A field
   may be null after binding, and calling it would crash; check the ones needed with MISSING first. */
struct Producer {
    GENTL_FUNCTIONS(DECLARE_POINTER)
};
#undef DECLARE_POINTER

/* ---- Finding and loading the producer ---- */

/* The first *.cti (by name) in the first folder of GENICAM_GENTL64_PATH that has one. */
static inline int find_cti(char* path, size_t size) {
    const char* list = getenv("GENICAM_GENTL64_PATH");
    /* An unset variable and an empty one both count as "no producer found". */
    if (!list || !*list) return 0;
    const char* start = list;
    for (;;) {
        /* Cuts the list at the colons without changing the environment's own text. "/a::/b" gives
           "/a", an empty piece and "/b". */
        const char* end = strchr(start, ':');
        size_t length = end ? (size_t)(end - start) : strlen(start);
        char folder[4096];
        /* Skips empty pieces, and folders of 4096 bytes or more, which would leave no room for the
           terminator. A skipped folder does not end the search. */
        if (length > 0 && length < sizeof folder) {
            memcpy(folder, start, length);
            folder[length] = '\0';
            struct dirent** entries = NULL;
            /* For a folder that cannot be read scandir returns -1 and entries stays NULL: the loop
               does not run, free(NULL) does nothing, and the next folder is tried. */
            int n = scandir(folder, &entries, NULL, alphasort);
            int found = 0;
            for (int i = 0; i < n; ++i) {
                const char* name = entries[i]->d_name;
                size_t name_length = strlen(name);
                /* The length test keeps out a file named just ".cti". snprintf returns the full
                   length it needed, so a path that was cut off is not accepted: "/opt/a.cti" has
                   10 characters and needs a size of 11 or more. Once found is set the test stops
                   early, so later names cannot overwrite path. */
                if (!found && name_length > 4 && strcmp(name + name_length - 4, ".cti") == 0 &&
                    snprintf(path, size, "%s/%s", folder, name) < (int)size)
                    found = 1;
                /* scandir allocates each entry by itself, so the loop runs to the end even after a
                   match, to free them all. */
                free(entries[i]);
            }
            free(entries);
            if (found) return 1;
        }
        if (!end) return 0;
        start = end + 1;
    }
}

/* Binds every entry point that the library exports; the missing ones stay null. */
static inline int bind_producer(void* library, struct Producer* p) {
    int missing = 0;
/* The pointer is stored through a void** because ISO C defines no conversion from the object
   pointer that dlsym returns to a function pointer. A missing symbol is reported and counted but
   does not stop the binding, so one run names all the gaps. */
#define BIND(name, args)                                                                                               \
    *(void**)&p->name = dlsym(library, #name);                                                                         \
    if (!p->name) {                                                                                                    \
        printf("the producer does not export %s\n", #name);                                                            \
        ++missing;                                                                                                     \
    }
    GENTL_FUNCTIONS(BIND)
#undef BIND
    return missing;
}

/* The names of the null entries among the given ones, or an empty text when all are there. */
static inline const char* missing_of(const char* names, void* const* pointers, size_t count, char* text, size_t size) {
    /* Must come first: the names are appended at strlen(text), which needs a terminated text. The
       size must be at least 1. */
    text[0] = '\0';
    const char* name = names;
    for (size_t i = 0; i < count; ++i) {
        /* The names are one text separated by commas and the pointers an array in the same order,
           so both advance together, one name per pointer. */
        size_t length = strcspn(name, ",");
        if (!pointers[i]) {
            /* "p->DSQueueBuffer" names DSQueueBuffer. */
            size_t skip_to = length;
            /* Walks back from the end of the name to the last '>' or '.'. "p->DSQueueBuffer" has
               16 characters; skip_to stops at 3 and the 13 characters of DSQueueBuffer are
               printed. A plain name goes back to 0 and is printed whole. */
            while (skip_to > 0 && name[skip_to - 1] != '>' && name[skip_to - 1] != '.')
                --skip_to;
            /* The text stays shorter than size, so size - used is at least 1 and snprintf can
               still write its terminator. A list that does not fit is cut off. */
            size_t used = strlen(text);
            snprintf(text + used, size - used, "%s%.*s", used ? ", " : "", (int)(length - skip_to), name + skip_to);
        }
        name += length;
        /* Steps over the separator to the next name; after the last name it stays on the
           terminator. */
        while (*name == ',' || *name == ' ')
            ++name;
    }
    return text;
}
/* Uses its arguments twice, as source text and as values, so names and pointers cannot drift
   apart. The text must be a real array, since sizeof on a pointer would give the pointer's size,
   and no argument may hold a comma of its own, which would shift the names against the pointers. */
#define MISSING(text, ...)                                                                                             \
    missing_of(#__VA_ARGS__, (void* const[]){__VA_ARGS__}, sizeof((void* const[]){__VA_ARGS__}) / sizeof(void*), text, \
               sizeof text)

#endif
