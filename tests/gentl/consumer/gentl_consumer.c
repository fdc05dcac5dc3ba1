/* A GenTL consumer in plain C, written against the GenTL standard alone: it finds the producer's .cti in
 * GENICAM_GENTL64_PATH, lists the simulated cameras, reads their description through the XML URL, acquires
 * images into announced buffers and checks them, then closes everything. It trusts no answer of the producer.
 * A step whose entry points the producer does not export yet is skipped with a printed reason.
 * Exit status: 0 when every check that ran passed, 1 otherwise. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stddef.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "gentl_standard.h"
#include "sim_link.h"

/* ---- Remote-device registers and values this consumer relies on. ---- */

enum {
    /* Each register is read and written here as four bytes, least significant first, by
       read_register and write_register. */
    REG_PAYLOAD_SIZE = 0x106600,
    REG_TRIGGER_MODE = 0x103700,
    REG_TRIGGER_SOURCE = 0x103900,
    REG_ACQUISITION_TIMEOUT = 0x107800,
};
enum { TRIGGER_SOURCE_SOFTWARE = 0, TRIGGER_MODE_ON = 1 };
enum { PFNC_MONO8 = 0x01080001, PFNC_BAYER_RG8 = 0x01080009 };
/* A close must not wait out the 60 s acquisition timeout, nor a wait go on for ever after EventKill: each must be
 * over within several seconds, far above what a loaded machine makes of them (a sanitizer build's stream stop
 * alone has taken about a second) and far below the waits they end. An image is waited for 10 s, 60 s in a
 * sanitizer build, where the simulated USB 2.0 camera's first 5 MB frame has taken 10 s under load. */
static const double kCloseBound = 10.0;
/* Less than the 10 s that kill_waiting_thread gives the join: a wait that ends after 7 s is joined
   normally and then fails on its time, while one still going at 10 s fails as not ended at all. */
static const double kKillBound = 5.0;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
static const uint64_t kImageWaitMs = 60000;
#else
static const uint64_t kImageWaitMs = 10000;
#endif
/* Fills a buffer before it is queued, so that bytes the producer never wrote can be told from
   image data and a write past the image's end shows. */
#define SENTINEL 0xA5
/* More images than buffers on purpose: with 10 images and 4 buffers, at least 6 deliveries must
   come from a buffer that was checked and queued again. */
#define IMAGES 10
/* The first two buffers are allocated here and the other two by the producer, so one run goes
   through both ways of announcing. */
#define BUFFERS 4

/* ---- Results ---- */

static int failures;
/* Skips are printed and counted in the last line but do not change the exit status. */
static int skips;

/* Counts the failure and returns, so the caller decides whether the run can go on. The flush keeps
   the line even if the producer crashes the process right after. The counter is a plain int: the
   waiting thread stores its result in its Waiter and leaves the reporting to the thread that joins
   it. */
static void fail(const char* where, const char* format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stdout, "FAIL %s: ", where);
    vfprintf(stdout, format, args);
    fputc('\n', stdout);
    fflush(stdout);
    va_end(args);
    ++failures;
}

static void skip(const char* what, const char* format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stdout, "SKIPPED %s: ", what);
    vfprintf(stdout, format, args);
    fputc('\n', stdout);
    fflush(stdout);
    va_end(args);
    ++skips;
}

static void note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    fputc('\n', stdout);
    fflush(stdout);
    va_end(args);
}

/* A call that must succeed: names the call and its status on failure. */
#define CHECK_OK(where, call)                                                                                          \
    ((status = (call)) == GC_ERR_SUCCESS ? 1 : (fail(where, "%s answered %d", #call, (int)status), 0))

/* The monotonic clock, because its readings are only subtracted from each other: a change of the
   system's wall clock during a wait must not lengthen or shorten the measured time. */
static double now_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* ---- Answers that are not trusted ---- */

/* A string answer: the needed size first, then the text into our own buffer. The size must fit the
 * buffer, and the text must end within the size the producer reported. */
typedef GC_ERROR (*StringQuery)(void* context, char* text, size_t* size);

/* Answers 1 only when both queries succeeded and the text is terminated; each other way out has
   already reported its failure under `where`, so callers need not report it again. */
static int read_string(const char* where, StringQuery query, void* context, char* text, size_t capacity) {
    size_t needed = 0;
    GC_ERROR status = query(context, NULL, &needed);
    if (status != GC_ERR_SUCCESS) {
        fail(where, "size query answered %d", (int)status);
        return 0;
    }
    /* Zero is refused as well, since even an empty string needs one byte for its terminator. */
    if (needed == 0 || needed > capacity) {
        fail(where, "needs %zu bytes, outside 1..%zu", needed, capacity);
        return 0;
    }
    /* Cleared first so that nothing from an earlier use of the buffer can pass for the producer's
       answer, and so that a short text is followed by zeros. */
    memset(text, 0, capacity);
    /* The size goes both ways: the buffer's capacity on the way in, the length the producer claims
       on the way out. It is therefore set anew and not carried over from the size query. */
    size_t size = capacity;
    status = query(context, text, &size);
    if (status != GC_ERR_SUCCESS) {
        fail(where, "answered %d", (int)status);
        return 0;
    }
    if (size > capacity || memchr(text, '\0', capacity) == NULL) {
        fail(where, "reported %zu bytes for a buffer of %zu, or left the text unterminated", size, capacity);
        /* Ends the text by force, so that the buffer holds a C string after this failure too. */
        text[capacity - 1] = '\0';
        return 0;
    }
    return 1;
}

/* A fixed-width number answer: the type and the size must be the expected ones. */
static int read_number(const char* where, GC_ERROR status, INFO_DATATYPE type, INFO_DATATYPE expected_type, size_t size,
                       size_t expected_size) {
    if (status != GC_ERR_SUCCESS) {
        fail(where, "answered %d", (int)status);
        return 0;
    }
    /* Both must match before the caller uses its variable: a 4-byte answer in an 8-byte variable
       would leave half of it unwritten. */
    if (type != expected_type || size != expected_size) {
        fail(where, "answered type %d size %zu, expected type %d size %zu", (int)type, size, (int)expected_type,
             expected_size);
        return 0;
    }
    return 1;
}

/* ---- The tree ---- */

struct Interface {
    /* The key that find_interface compares; it is also the id passed to TLOpenInterface. */
    char id[256];
    IF_HANDLE handle;
    /* The producer's own number, stored before it is checked. open_tree answers 0 when it exceeds
       the 16 rows of `devices`, and main then does not walk the lists. */
    uint32_t count;
    char devices[16][256];
};

struct Consumer {
    struct Producer p;
    /* Stays NULL unless TLOpen succeeded, which is how main knows whether there is a system to
       close. */
    TL_HANDLE tl;
    /* Raised only after an interface has opened, so the entries below this number hold open
       handles. */
    uint32_t interface_count;
    struct Interface interfaces[8];
};

/* What a StringQuery gets through its void pointer. `handle` is whatever the chosen query needs:
   the system for interface ids, an interface for device ids, a device for the model, a port for
   the URL. `index` counts only for the two id queries. */
struct Query {
    struct Consumer* c;
    void* handle;
    uint32_t index;
    const char* id;
};

static GC_ERROR query_interface_id(void* context, char* text, size_t* size) {
    struct Query* q = context;
    return q->c->p.TLGetInterfaceID(q->handle, q->index, text, size);
}

static GC_ERROR query_device_id(void* context, char* text, size_t* size) {
    struct Query* q = context;
    return q->c->p.IFGetDeviceID(q->handle, q->index, text, size);
}

/* Needs no handle, so it can run before TLOpen. A successful answer of another type than string is
   turned into GC_ERR_ERROR, which read_string then reports like a failed call; the model and URL
   queries do the same. */
static GC_ERROR query_path(void* context, char* text, size_t* size) {
    struct Query* q = context;
    INFO_DATATYPE type = 0;
    GC_ERROR status = q->c->p.GCGetInfo(TL_INFO_PATHNAME, &type, text, size);
    if (status == GC_ERR_SUCCESS && type != INFO_DATATYPE_STRING) return GC_ERR_ERROR;
    return status;
}

static GC_ERROR query_device_model(void* context, char* text, size_t* size) {
    struct Query* q = context;
    INFO_DATATYPE type = 0;
    GC_ERROR status = q->c->p.DevGetInfo(q->handle, DEVICE_INFO_MODEL, &type, text, size);
    if (status == GC_ERR_SUCCESS && type != INFO_DATATYPE_STRING) return GC_ERR_ERROR;
    return status;
}

/* Asks for the port's first URL only, at index 0. */
static GC_ERROR query_url(void* context, char* text, size_t* size) {
    struct Query* q = context;
    INFO_DATATYPE type = 0;
    GC_ERROR status = q->c->p.GCGetPortURLInfo(q->handle, 0, URL_INFO_URL, &type, text, size);
    if (status == GC_ERR_SUCCESS && type != INFO_DATATYPE_STRING) return GC_ERR_ERROR;
    return status;
}

/* The pointer leads into the consumer's own array and stays good as long as the consumer does.
   NULL when no interface has the id. */
static struct Interface* find_interface(struct Consumer* c, const char* id) {
    for (uint32_t i = 0; i < c->interface_count; ++i)
        if (strcmp(c->interfaces[i].id, id) == 0) return &c->interfaces[i];
    return NULL;
}

/* A NULL interface lists nothing, so the result of find_interface can be passed straight in. */
static int lists(const struct Interface* in, const char* device) {
    for (uint32_t i = 0; in && i < in->count; ++i)
        if (strcmp(in->devices[i], device) == 0) return 1;
    return 0;
}

/* Opens the system and every interface and lists their devices. */
static int open_tree(struct Consumer* c, const char* cti) {
    /* CHECK_OK stores the call's answer in a variable of this name, so each function that uses the
       macro has to declare one. */
    GC_ERROR status;
    struct Query q = {c, NULL, 0, NULL};
    char path[4096];
    if (read_string("GCGetInfo(TL_INFO_PATHNAME)", query_path, &q, path, sizeof path) && strcmp(path, cti) != 0) {
        /* The loader may name the file by its link target; both must be the same file. */
        char* a = realpath(path, NULL);
        /* realpath with a NULL buffer allocates its result, and answers NULL when the path cannot
           be resolved. That counts as a mismatch, and free accepts NULL. */
        char* b = realpath(cti, NULL);
        if (!a || !b || strcmp(a, b) != 0) fail("GCGetInfo(TL_INFO_PATHNAME)", "\"%s\" is not \"%s\"", path, cti);
        free(a);
        free(b);
    }
    /* A wrong path name above is reported without ending the run; from here on a failure returns
       0, because the later calls need what the earlier ones gave. */
    if (!CHECK_OK("TLOpen", c->p.TLOpen(&c->tl))) return 0;
    bool8_t changed = 0;
    if (!CHECK_OK("TLUpdateInterfaceList", c->p.TLUpdateInterfaceList(c->tl, &changed, 1000))) return 0;
    uint32_t count = 0;
    if (!CHECK_OK("TLGetNumInterfaces", c->p.TLGetNumInterfaces(c->tl, &count))) return 0;
    /* The count comes from the producer and would index a fixed array of 8, so it is checked
       before the loop. No interfaces at all is a failure too. */
    if (count == 0 || count > sizeof c->interfaces / sizeof c->interfaces[0]) {
        fail("TLGetNumInterfaces", "%u interfaces", count);
        return 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        /* Equal to entry i, since a failure in any round leaves the function and no round is
           passed over. */
        struct Interface* in = &c->interfaces[c->interface_count];
        q.handle = c->tl;
        q.index = i;
        if (!read_string("TLGetInterfaceID", query_interface_id, &q, in->id, sizeof in->id)) return 0;
        if (!CHECK_OK("TLOpenInterface", c->p.TLOpenInterface(c->tl, in->id, &in->handle))) return 0;
        ++c->interface_count;
        if (!CHECK_OK("IFUpdateDeviceList", c->p.IFUpdateDeviceList(in->handle, &changed, 1000))) return 0;
        if (!CHECK_OK("IFGetNumDevices", c->p.IFGetNumDevices(in->handle, &in->count))) return 0;
        /* Must come before the device loop, which writes one row of `devices` for each counted
           device. */
        if (in->count > sizeof in->devices / sizeof in->devices[0]) {
            fail("IFGetNumDevices", "%u devices on %s", in->count, in->id);
            return 0;
        }
        for (uint32_t d = 0; d < in->count; ++d) {
            q.handle = in->handle;
            q.index = d;
            if (!read_string("IFGetDeviceID", query_device_id, &q, in->devices[d], sizeof in->devices[d])) return 0;
            note("interface \"%s\" lists \"%s\"", in->id, in->devices[d]);
        }
    }
    return 1;
}

/* ---- One camera ---- */

struct Camera {
    /* These two ids select the camera in the opened tree; the two fields after them are what
       acquire compares with each delivered image. */
    const char* interface_id;
    const char* device_id;
    uint64_t pixel_format;
    unsigned bytes_per_pixel;
};

/* Fewer than 4 bytes count as a failure, and `value` is written only on success. The bytes are put
   together by shifts, so the result does not depend on the host's byte order: 00 10 00 00 gives
   0x1000, that is 4096. */
static int read_register(struct Consumer* c, PORT_HANDLE port, uint64_t address, uint32_t* value, const char* name) {
    uint8_t bytes[4] = {0};
    size_t size = sizeof bytes;
    GC_ERROR status = c->p.GCReadPort(port, address, bytes, &size);
    if (status != GC_ERR_SUCCESS || size != sizeof bytes) {
        fail(name, "GCReadPort(0x%llX) answered %d with size %zu", (unsigned long long)address, (int)status, size);
        return 0;
    }
    *value = (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 | (uint32_t)bytes[3] << 24;
    return 1;
}

/* The reverse of read_register, least significant byte first: 60000 is 0xEA60 and goes out as 60
   EA 00 00. The producer must also report that it took all 4 bytes. */
static int write_register(struct Consumer* c, PORT_HANDLE port, uint64_t address, uint32_t value, const char* name) {
    const uint8_t bytes[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
    size_t size = sizeof bytes;
    GC_ERROR status = c->p.GCWritePort(port, address, bytes, &size);
    if (status != GC_ERR_SUCCESS || size != sizeof bytes) {
        fail(name, "GCWritePort(0x%llX, %u) answered %d with size %zu", (unsigned long long)address, value, (int)status,
             size);
        return 0;
    }
    return 1;
}

/* The remote device's URL and section; PayloadSize at its register. Answers 1 with the port when it ran. */
static int read_description(struct Consumer* c, DEV_HANDLE dev, const char* where, const char* model, PORT_HANDLE* port,
                            uint32_t* payload) {
    GC_ERROR status;
    char missing[256];
    /* MISSING puts the names of the absent entry points into the text, so a first character other
       than the terminator means that something is lacking. */
    if (*MISSING(missing, c->p.DevGetPort, c->p.GCGetPortURLInfo, c->p.GCReadPort)) {
        skip(where, "description read: the producer does not export %s", missing);
        return 0;
    }
    status = c->p.DevGetPort(dev, port);
    /* The same status is a skip or a failure depending on the circumstances: with the environment
       variable set, or for a camera without a model name, it is expected; otherwise it falls
       through to the failure below. */
    if (status == GC_ERR_ERROR && getenv("TQ_GENTL_NO_DESCRIPTIONS")) {
        skip(where, "description read: the build's device description file is a placeholder without camera sections "
                    "(DevGetPort -1001)");
        return 0;
    }
    if (status == GC_ERR_ERROR && strcmp(model, "UNKNOWN DEVICE") == 0) {
        skip(where, "description read: the camera has no model name yet, so no section (DevGetPort -1001)");
        return 0;
    }
    /* Success with a null port is refused as well, since the port is used for the reads that
       follow. */
    if (status != GC_ERR_SUCCESS || !*port) {
        fail(where, "DevGetPort answered %d", (int)status);
        return 0;
    }
    char url[1024];
    struct Query q = {c, *port, 0, NULL};
    if (!read_string(where, query_url, &q, url, sizeof url)) return 0;
    uint64_t address = 0, size = 0;
    char file[64];
    /* The URL has to name this one file, and it supplies the address and length of the section
       that is then read through the same port. */
    if (!parse_url(url, file, sizeof file, &address, &size) || strcmp(file, "Telqa_gentl.xml") != 0) {
        fail(where, "URL \"%s\" is not of the form local:Telqa_gentl.xml;<address>;<size>?SchemaVersion=1.1.0", url);
        return 0;
    }
    /* One byte more than the URL's size, kept as a guard: the read must stop at the size it was given. */
    char* xml = malloc((size_t)size + 2);
    if (!xml) {
        fail(where, "no memory for %llu bytes", (unsigned long long)size);
        return 0;
    }
    /* Any fixed byte would serve as a guard, provided that it is still in place at index `size`
       after the read. */
    memset(xml, 0x5A, (size_t)size + 2);
    size_t read = (size_t)size;
    status = c->p.GCReadPort(*port, address, xml, &read);
    int ok = 1;
    /* Three separate checks: the status, the full length, and the guard byte just behind the
       section. */
    if (status != GC_ERR_SUCCESS || read != size || (uint8_t)xml[size] != 0x5A) {
        fail(where, "section read answered %d, %zu of %llu bytes, guard byte %s", (int)status, read,
             (unsigned long long)size, (uint8_t)xml[size] == 0x5A ? "kept" : "overwritten");
        ok = 0;
    }
    /* Only now may the guard byte be replaced, as it has been checked above. The terminator turns
       the section into a C string for strncmp and strstr. */
    xml[size] = '\0';
    static const char start[] = "\n<RegisterDescription";
    /* sizeof counts the terminator of `start`, so one is taken off; otherwise only a section that
       ended right there would match. */
    if (ok && strncmp(xml, start, sizeof start - 1) != 0) {
        fail(where, "the section does not start with \"\\n<RegisterDescription\"");
        ok = 0;
    }
    if (ok && !strstr(xml, "ModelName=\"tqAPI\"")) {
        fail(where, "the section's ModelName is not \"tqAPI\"");
        ok = 0;
    }
    free(xml);
    if (!ok) return 0;
    /* The text has been freed by now, and only the port is still needed. `payload` leaves this
       function non-zero only together with the answer 1, and acquire relies on that to tell
       whether the image size is known. */
    if (!read_register(c, *port, REG_PAYLOAD_SIZE, payload, where)) return 0;
    note("%s: URL %s, section of %llu bytes, PayloadSize %u", where, url, (unsigned long long)size, *payload);
    if (*payload == 0) {
        fail(where, "PayloadSize is 0");
        return 0;
    }
    return 1;
}

/* The address of `tag` is given to the producer as the buffer's user pointer and compared on
   delivery and on revoking, so an element must stay where it is while its buffer is announced. */
struct Buffer {
    BUFFER_HANDLE handle;
    uint8_t* memory; /* ours, or the producer's base */
    int ours;
    int tag;    /* what the user pointer points at */
    int queued; /* in the input pool, as far as this consumer knows */
};

/* For the 8-byte properties only. The number goes into a local first and reaches `value` only once
   status, type and size have all been found right. */
static int buffer_number(struct Consumer* c, DS_HANDLE ds, BUFFER_HANDLE b, int command, INFO_DATATYPE type_wanted,
                         uint64_t* value, const char* where) {
    INFO_DATATYPE type = 0;
    uint64_t v = 0;
    size_t size = sizeof v;
    GC_ERROR status = c->p.DSGetBufferInfo(ds, b, command, &type, &v, &size);
    char what[96];
    snprintf(what, sizeof what, "%s: DSGetBufferInfo(%d)", where, command);
    if (!read_number(what, status, type, type_wanted, size, sizeof v)) return 0;
    *value = v;
    return 1;
}

/* Shared by the waiting thread and its starter without a lock: the thread writes `status` and
   `returned`, and the starter reads them only after the join. */
struct Waiter {
    struct Producer* p;
    EVENT_HANDLE event;
    GC_ERROR status;
    double returned;
};

static void* wait_for_ever(void* arg) {
    struct Waiter* w = arg;
    EVENT_NEW_BUFFER_DATA data;
    size_t size = sizeof data;
    /* No time limit, so the wait ends only through the producer: by an image, by EventKill or by
       the event being unregistered. */
    w->status = w->p->EventGetData(w->event, &data, &size, GENTL_INFINITE);
    w->returned = now_seconds();
    return NULL;
}

/* How a consumer stops its acquisition thread: the thread waits for the next buffer without a time limit, and
 * EventKill ends that wait at once with GC_ERR_ABORT. */
static void kill_waiting_thread(struct Consumer* c, DS_HANDLE ds, EVENT_HANDLE event, const char* where) {
    GC_ERROR status;
    /* Lives on this function's stack while the thread writes to it, so neither way out after the
       thread has started may skip the join. */
    struct Waiter w = {&c->p, event, 1, 0.0};
    pthread_t thread;
    if (pthread_create(&thread, NULL, wait_for_ever, &w) != 0) {
        fail(where, "no thread for the EventKill check");
        return;
    }
    /* Taken before the call, so the measured time includes EventKill itself. Nothing here waits
       for the thread to reach EventGetData: the kill may come before the wait or during it, and in
       both cases the wait has to end with GC_ERR_ABORT. */
    const double killed = now_seconds();
    CHECK_OK(where, c->p.EventKill(event));
    struct timespec deadline;
    /* pthread_timedjoin_np takes an absolute time on the realtime clock, so the monotonic clock of
       now_seconds cannot be used for this deadline. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    if (pthread_timedjoin_np(thread, NULL, &deadline) != 0) {
        fail(where, "EventGetData still waits 10 s after EventKill");
        c->p.GCUnregisterEvent(ds, EVENT_NEW_BUFFER); /* which ends the wait */
        /* A plain join is needed even after the failure, as the thread still holds a pointer to
           `w`. */
        pthread_join(thread, NULL);
        return;
    }
    if (w.status != GC_ERR_ABORT) fail(where, "EventGetData after EventKill answered %d", (int)w.status);
    if (w.returned - killed > kKillBound)
        fail(where, "EventGetData returned %.3f s after EventKill (%.1f s at most)", w.returned - killed, kKillBound);
}

/* Announces, acquires IMAGES images through the stream's new-buffer event and checks each one. */
static void acquire(struct Consumer* c, DS_HANDLE ds, const char* where, const struct Camera* cam, uint32_t payload) {
    GC_ERROR status;
    char missing[512];
    struct Producer* p = &c->p;
    /* Everything the function and its cleanup will call is checked up front, so a partial producer
       is skipped before any buffer is announced. */
    if (*MISSING(missing, p->DSAnnounceBuffer, p->DSAllocAndAnnounceBuffer, p->DSQueueBuffer, p->DSGetBufferInfo,
                 p->GCRegisterEvent, p->GCUnregisterEvent, p->EventGetData, p->EventKill, p->DSStartAcquisition,
                 p->DSStopAcquisition, p->DSFlushQueue, p->DSRevokeBuffer)) {
        skip(where, "acquisition: the producer does not export %s", missing);
        return;
    }
    /* Without the remote port the image size is not known beforehand: buffers that fit any image of these
     * cameras, and the payload check left to the delivered sizes. */
    const size_t buffer_size = payload ? (size_t)payload + 4096 : (size_t)16 * 1024 * 1024;
    /* With a known payload the buffer is 4096 bytes longer than the image, and that tail is where
       writes past the end are looked for. A payload of 1000000 gives buffers of 1004096 bytes. */
    if (!payload) skip(where, "PayloadSize check: no remote-device port, buffers of 16 MiB instead");
    struct Buffer buffers[BUFFERS];
    /* The cleanup depends on these zeros: a handle that was never given is NULL and is passed
       over. */
    memset(buffers, 0, sizeof buffers);
    /* How many buffers, counted from the first, the producer has accepted. The cleanup revokes
       just these, so it must be raised as soon as an announcement succeeds. */
    int announced = 0;
    EVENT_HANDLE event = NULL;
    for (int i = 0; i < BUFFERS; ++i) {
        struct Buffer* b = &buffers[i];
        b->tag = 100 + i;
        b->ours = i < 2;
        if (b->ours) {
            b->memory = malloc(buffer_size);
            if (!b->memory) {
                fail(where, "no memory");
                goto cleanup;
            }
            if (!CHECK_OK(where, p->DSAnnounceBuffer(ds, b->memory, buffer_size, &b->tag, &b->handle))) {
                /* Freed here because this buffer is not counted in `announced`, and the cleanup
                   loop will not reach it. */
                free(b->memory);
                b->memory = NULL;
                goto cleanup;
            }
        } else {
            if (!CHECK_OK(where, p->DSAllocAndAnnounceBuffer(ds, buffer_size, &b->tag, &b->handle))) goto cleanup;
            uint64_t base = 0;
            INFO_DATATYPE type = 0;
            size_t size = sizeof base;
            status = p->DSGetBufferInfo(ds, b->handle, BUFFER_INFO_BASE, &type, &base, &size);
            if (!read_number("DSGetBufferInfo(BUFFER_INFO_BASE)", status, type, INFO_DATATYPE_PTR, size, 8) ||
                base == 0) {
                /* The producer already holds this buffer although its base is unusable, so it is
                   counted before the jump and still gets revoked. */
                ++announced;
                goto cleanup;
            }
            b->memory = (uint8_t*)(uintptr_t)base;
        }
        ++announced;
        if (!b->handle) {
            fail(where, "a null buffer handle");
            goto cleanup;
        }
        /* Must come before the queueing, since from then on the buffer is the producer's to fill. */
        memset(b->memory, SENTINEL, buffer_size);
        if (!CHECK_OK(where, p->DSQueueBuffer(ds, b->handle))) goto cleanup;
        b->queued = 1;
    }
    /* Registered before the acquisition starts, so that the first image cannot arrive while no
       event is there to announce it. */
    if (!CHECK_OK(where, p->GCRegisterEvent(ds, EVENT_NEW_BUFFER, &event))) goto cleanup;
    if (!CHECK_OK(where, p->DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, IMAGES))) goto cleanup;

    uint64_t last_frame = 0;
    /* A wrong property of an image is reported and the loop goes on, so one run can show several
       faults. It breaks off only when the next step would lack something it needs: an event, a
       known buffer, its numbers or a successful queueing. */
    for (int n = 0; n < IMAGES; ++n) {
        EVENT_NEW_BUFFER_DATA data;
        memset(&data, 0, sizeof data);
        size_t size = sizeof data;
        status = p->EventGetData(event, &data, &size, kImageWaitMs);
        if (status != GC_ERR_SUCCESS || size != sizeof data) {
            fail(where, "image %d: EventGetData answered %d with size %zu", n, (int)status, size);
            break;
        }
        struct Buffer* b = NULL;
        /* The handle from the event is only compared with our own, never used directly; from here
           on the work is done with the matching entry. */
        for (int i = 0; i < BUFFERS; ++i)
            if (buffers[i].handle == data.BufferHandle) b = &buffers[i];
        if (!b) {
            fail(where, "image %d: the event names a buffer that was not announced", n);
            break;
        }
        if (data.pUserPointer != &b->tag) fail(where, "image %d: the event's user pointer is not its buffer's", n);
        /* Only a buffer of the input pool can be filled: one queued and not delivered since. */
        if (!b->queued) fail(where, "image %d: buffer %d was delivered twice without being queued", n, b->tag);
        /* Cleared on delivery and set again after DSQueueBuffer, so a second delivery in between
           is noticed. */
        b->queued = 0;
        uint64_t filled = 0, width = 0, height = 0, frame = 0, format = 0, format_namespace = 0;
        /* Evaluation stops at the first property that cannot be read, and the image loop ends
           there, because the checks below need all six numbers. */
        if (!buffer_number(c, ds, b->handle, BUFFER_INFO_SIZE_FILLED, INFO_DATATYPE_SIZET, &filled, where) ||
            !buffer_number(c, ds, b->handle, BUFFER_INFO_WIDTH, INFO_DATATYPE_SIZET, &width, where) ||
            !buffer_number(c, ds, b->handle, BUFFER_INFO_HEIGHT, INFO_DATATYPE_SIZET, &height, where) ||
            !buffer_number(c, ds, b->handle, BUFFER_INFO_FRAMEID, INFO_DATATYPE_UINT64, &frame, where) ||
            !buffer_number(c, ds, b->handle, BUFFER_INFO_PIXELFORMAT, INFO_DATATYPE_UINT64, &format, where) ||
            !buffer_number(c, ds, b->handle, BUFFER_INFO_PIXELFORMAT_NAMESPACE, INFO_DATATYPE_UINT64, &format_namespace,
                           where))
            break;
        if (format_namespace != PIXELFORMAT_NAMESPACE_PFNC_32BIT)
            fail(where, "image %d: pixel format namespace %llu, expected PFNC (%d)", n,
                 (unsigned long long)format_namespace, PIXELFORMAT_NAMESPACE_PFNC_32BIT);
        if (n == 0)
            note("%s: %llux%llu, pixel format 0x%llX, %llu bytes", where, (unsigned long long)width,
                 (unsigned long long)height, (unsigned long long)format, (unsigned long long)filled);
        /* Ids have to rise but may leave gaps: 5 after 3 passes, 5 after 5 does not. The first
           image may carry any id, as there is nothing to compare it with. */
        if (n > 0 && frame <= last_frame)
            fail(where, "image %d: frame id %llu after %llu", n, (unsigned long long)frame,
                 (unsigned long long)last_frame);
        last_frame = frame;
        /* Computed in 64 bits, so large images do not wrap. At one byte per pixel, 640x480 must
           report exactly 307200 bytes. The comparison with PayloadSize follows only when this
           check has passed, so that one wrong size is not reported twice. */
        if (filled != width * height * cam->bytes_per_pixel || filled == 0 || filled > buffer_size)
            fail(where, "image %d: size filled %llu for %llux%llu at %u bytes per pixel", n, (unsigned long long)filled,
                 (unsigned long long)width, (unsigned long long)height, cam->bytes_per_pixel);
        else if (payload && filled != payload)
            fail(where, "image %d: size filled %llu, PayloadSize %u", n, (unsigned long long)filled, payload);
        if (format != cam->pixel_format)
            fail(where, "image %d: pixel format 0x%llX, expected 0x%llX", n, (unsigned long long)format,
                 (unsigned long long)cam->pixel_format);
        /* A reported size beyond the buffer has failed above; the loops here would then run past
           its end, so they are left out. */
        if (filled <= buffer_size) {
            /* Walks from the image's end towards the buffer's end and stops at the first changed
               byte, whose offset is what the message names. An image that fills its buffer has no
               tail, and the check passes at once. */
            size_t kept = filled;
            while (kept < buffer_size && b->memory[kept] == SENTINEL)
                ++kept;
            if (kept != buffer_size) fail(where, "image %d: byte %zu past the image lost its sentinel", n, kept);
            /* Starting from the opposite extremes, the two meet only if all image bytes are the
               same. A buffer reported as filled but never written is caught this way: it still
               holds the sentinel, and the message says 165 (0xA5). */
            uint8_t low = 0xFF, high = 0;
            for (size_t i = 0; i < filled; ++i) {
                if (b->memory[i] < low) low = b->memory[i];
                if (b->memory[i] > high) high = b->memory[i];
            }
            if (filled && low == high) fail(where, "image %d: every byte is %u", n, low);
            /* Puts the sentinel back over the image just checked, so that its next delivery cannot
               pass on the old pixels. */
            memset(b->memory, SENTINEL, filled);
        }
        if (!CHECK_OK(where, p->DSQueueBuffer(ds, b->handle))) break;
        b->queued = 1;
    }
    /* Also reached when the loop broke off, so a started acquisition is stopped before its buffers
       are taken back. */
    CHECK_OK(where, p->DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT));
    /* After the stop and while the event is still registered: once all images have been fetched
       none is due, and only the kill can end the thread's wait. */
    kill_waiting_thread(c, ds, event, where);

/* Reached from any stage of the set-up and after a full run, so each step first checks whether
   there is something to undo. The order matters: event first, then the buffers out of the queues,
   then the revoking. */
cleanup:
    if (event) CHECK_OK(where, p->GCUnregisterEvent(ds, EVENT_NEW_BUFFER));
    if (announced) CHECK_OK(where, p->DSFlushQueue(ds, ACQ_QUEUE_ALL_DISCARD));
    for (int i = 0; i < announced; ++i) {
        struct Buffer* b = &buffers[i];
        if (!b->handle) continue;
        void* memory = NULL;
        void* user = NULL;
        if (CHECK_OK(where, p->DSRevokeBuffer(ds, b->handle, &memory, &user))) {
            if (user != &b->tag) fail(where, "DSRevokeBuffer gave back another user pointer");
            /* Compared only for our own memory; for the other buffers the producer allocated the
               memory, and it is not freed here either. */
            if (b->ours && memory != b->memory) fail(where, "DSRevokeBuffer gave back other memory");
        }
        if (b->ours) free(b->memory);
    }
}

/* With the software trigger on and no trigger sent, the stream thread waits in the camera's image wait for
 * the whole acquisition timeout; closing the stream must end that wait at once. */
static void close_while_waiting(struct Consumer* c, DS_HANDLE* ds, PORT_HANDLE port, const char* where) {
    /* Runs on the stream that acquire has emptied. If it returns early `*ds` is left set and
       run_camera closes the stream; once DSClose has been called it is NULL, so that the stream is
       not closed twice. */
    GC_ERROR status;
    char missing[512];
    struct Producer* p = &c->p;
    if (*MISSING(missing, p->GCWritePort, p->DSAllocAndAnnounceBuffer, p->DSQueueBuffer, p->GCRegisterEvent,
                 p->EventGetData, p->DSStartAcquisition)) {
        skip(where, "close during the trigger wait: the producer does not export %s", missing);
        return;
    }
    /* The trigger can only be set through the port's registers, so without a port the wait cannot
       be brought about. */
    if (!port) {
        skip(where, "close during the trigger wait: no remote-device port");
        return;
    }
    /* The 60000 ms have to stay far above kCloseBound: a close that waits the timeout out then
       takes about 60 s against a bound of 10 s and cannot be mistaken for a quick one. */
    if (!write_register(c, port, REG_ACQUISITION_TIMEOUT, 60000, where) ||
        !write_register(c, port, REG_TRIGGER_SOURCE, TRIGGER_SOURCE_SOFTWARE, where) ||
        !write_register(c, port, REG_TRIGGER_MODE, TRIGGER_MODE_ON, where))
        return;
    uint32_t payload = 0;
    if (!read_register(c, port, REG_PAYLOAD_SIZE, &payload, where)) return;
    BUFFER_HANDLE buffer = NULL;
    EVENT_HANDLE event = NULL;
    /* One buffer is enough, as no image is expected, and the endless image count keeps the
       acquisition from finishing by itself. The buffer is neither flushed nor revoked: DSClose has
       to cope with one that is still queued. */
    if (!CHECK_OK(where, p->DSAllocAndAnnounceBuffer(*ds, payload, NULL, &buffer)) ||
        !CHECK_OK(where, p->DSQueueBuffer(*ds, buffer)) ||
        !CHECK_OK(where, p->GCRegisterEvent(*ds, EVENT_NEW_BUFFER, &event)) ||
        !CHECK_OK(where, p->DSStartAcquisition(*ds, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE)))
        return;
    /* Two short event waits let the thread reach the camera's wait; no image may come without a trigger. */
    for (int i = 0; i < 2; ++i) {
        EVENT_NEW_BUFFER_DATA data;
        size_t size = sizeof data;
        /* Each wait must run out its 100 ms, so the stream has been running for about 200 ms when
           it is closed. Any status but a timeout, success included, is a failure. */
        status = p->EventGetData(event, &data, &size, 100);
        if (status != GC_ERR_TIMEOUT) fail(where, "without a trigger EventGetData answered %d", (int)status);
    }
    double start = now_seconds();
    /* Closed with the event still registered and the acquisition still running, which is the case
       under test; calling DSStopAcquisition first would end the wait that the close is supposed to
       end. */
    status = p->DSClose(*ds);
    double took = now_seconds() - start;
    *ds = NULL;
    if (status != GC_ERR_SUCCESS) fail(where, "DSClose during the trigger wait answered %d", (int)status);
    note("%s: DSClose during the trigger wait took %.3f s", where, took);
    if (took >= kCloseBound)
        fail(where, "DSClose during the trigger wait took %.3f s (%.0f s at most)", took, kCloseBound);
}

static void run_camera(struct Consumer* c, const struct Camera* cam) {
    GC_ERROR status;
    char where[128];
    /* This label opens the camera's messages, so the results of the two cameras can be told apart
       in the output. */
    snprintf(where, sizeof where, "%s on %s", cam->device_id, cam->interface_id);
    struct Interface* in = find_interface(c, cam->interface_id);
    if (!in || !lists(in, cam->device_id)) return; /* reported by the listing checks */
    DEV_HANDLE dev = NULL;
    if (!CHECK_OK(where, c->p.IFOpenDevice(in->handle, cam->device_id, DEVICE_ACCESS_CONTROL, &dev))) return;
    char model[256];
    struct Query q = {c, dev, 0, NULL};
    if (read_string(where, query_device_model, &q, model, sizeof model)) note("%s: model \"%s\"", where, model);
    /* The access status is an INT32: 4 bytes. */
    INFO_DATATYPE type = 0;
    size_t size = 0;
    int32_t access = -1;
    /* The query without a buffer comes first and sets `type` and `size`; the second one fetches
       the value, which is compared only after read_number has accepted the answer. */
    if (CHECK_OK(where, c->p.DevGetInfo(dev, DEVICE_INFO_ACCESS_STATUS, &type, NULL, &size)) &&
        read_number("DevGetInfo(DEVICE_INFO_ACCESS_STATUS)",
                    c->p.DevGetInfo(dev, DEVICE_INFO_ACCESS_STATUS, &type, &access, &size), type, INFO_DATATYPE_INT32,
                    size, sizeof access) &&
        access != DEVICE_ACCESS_STATUS_READWRITE)
        fail(where, "access status %d, expected read-write (%d)", (int)access, DEVICE_ACCESS_STATUS_READWRITE);

    PORT_HANDLE port = NULL;
    uint32_t payload = 0;
    /* From here on a NULL port means that the description did not pass, whatever DevGetPort gave.
       Acquisition then runs with payload 0 and large buffers, while the trigger test and the
       stale-handle check are left out. */
    if (!read_description(c, dev, where, model, &port, &payload)) port = NULL;

    DS_HANDLE ds = NULL;
    uint32_t streams = 0;
    if (CHECK_OK(where, c->p.DevGetNumDataStreams(dev, &streams)) && streams != 1)
        fail(where, "%u data streams, expected 1", streams);
    /* Opened by a fixed id, so a wrong number of streams above is reported but does not prevent
       the acquisition. */
    if (CHECK_OK(where, c->p.DevOpenDataStream(dev, "Stream1", &ds))) {
        acquire(c, ds, where, cam, payload);
        close_while_waiting(c, &ds, port, where);
        /* Only when close_while_waiting returned before its own DSClose. */
        if (ds) CHECK_OK(where, c->p.DSClose(ds));
    }
    CHECK_OK(where, c->p.DevClose(dev));
    /* The closed device's port is a stale handle. */
    if (port) {
        /* The old handle is used on purpose after DevClose: the producer has to recognise it and
           answer GC_ERR_INVALID_HANDLE, and even a successful read fails the check. */
        uint32_t payload_after = 0;
        size = sizeof payload_after;
        status = c->p.GCReadPort(port, REG_PAYLOAD_SIZE, &payload_after, &size);
        if (status != GC_ERR_INVALID_HANDLE)
            fail(where, "GCReadPort on the port of the closed device answered %d", (int)status);
    }
}

/* What the library made in /dev/shm (names starting "tqcam_" after the test's name prefix) and left after
 * GCCloseLib: camera contexts ("tqcam_" and eight hexadecimal digits), camera open locks and the enumeration
 * lock. Only the count of processes that have the library loaded stays while it is loaded. */
static int objects_left(void) {
    const char* prefix = getenv("TQCAM_SHM_PREFIX");
    char start[256];
    /* With the prefix "t1_" the names looked for start with "t1_tqcam_", 9 characters, and
       "t1_tqcam_SharedDataMap" is the one that may stay. Without the variable the prefix is empty. */
    snprintf(start, sizeof start, "%stqcam_", prefix ? prefix : "");
    size_t length = strlen(start);
    int left = 0;
    DIR* dir = opendir("/dev/shm");
    if (!dir) return 0;
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        const char* name = entry->d_name;
        if (strncmp(name, start, length) != 0 || strcmp(name + length, "SharedDataMap") == 0) continue;
        /* Each leftover is counted as a failure here, which is why main can ignore the returned
           number. */
        fail("close", "\"%s\" is left in /dev/shm", name);
        ++left;
    }
    closedir(dir);
    return left;
}

int main(void) {
    /* Set before the first output, as setvbuf requires. Line buffering keeps these messages in
       order with other output even when stdout is a pipe or a file. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    char cti[4096];
    if (!find_cti(cti, sizeof cti)) {
        fail("GENICAM_GENTL64_PATH", "no .cti found in \"%s\"", getenv("GENICAM_GENTL64_PATH") ?: "(unset)");
        return 1;
    }
    note("producer %s", cti);
    /* RTLD_NOW makes an unresolved symbol fail here and not in the middle of a check. RTLD_LOCAL
       keeps the producer's symbols out of the global scope, so they are fetched through this
       handle. */
    void* library = dlopen(cti, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fail("dlopen", "%s", dlerror());
        return 1;
    }
    /* Done before GCInitLib, so the rate is already fixed when the producer starts up. */
    if (fix_simulated_link_rate(library) != 0) {
        fail("test set-up", "the link rate cannot be fixed");
        return 1;
    }
    /* Static for two reasons: it starts zeroed, so `tl` is NULL and no interface is counted, and
       its device lists alone take 32 KiB (8 interfaces of 16 ids of 256 bytes). */
    static struct Consumer consumer;
    struct Consumer* c = &consumer;
    bind_producer(library, &c->p);
    char missing[1024];
    struct Producer* p = &c->p;
    /* Without these entry points the tree cannot be walked or closed, so a gap is a failure here;
       the image and description steps check their own lists and skip instead. */
    if (*MISSING(missing, p->GCInitLib, p->GCCloseLib, p->GCGetInfo, p->TLOpen, p->TLClose, p->TLUpdateInterfaceList,
                 p->TLGetNumInterfaces, p->TLGetInterfaceID, p->TLOpenInterface, p->IFUpdateDeviceList,
                 p->IFGetNumDevices, p->IFGetDeviceID, p->IFOpenDevice, p->IFClose, p->DevGetInfo,
                 p->DevGetNumDataStreams, p->DevOpenDataStream, p->DSClose, p->DevClose)) {
        fail("dlsym", "the producer lacks %s", missing);
        return 1;
    }

    GC_ERROR status;
    if (!CHECK_OK("GCInitLib", p->GCInitLib())) return 1;
    /* A tree that opened only in part is not used: neither the listing checks nor the cameras run,
       and the way leads straight to TLClose. */
    if (open_tree(c, cti)) {
        /* The kd cameras on "USB3", the KF9P on "UVC", nothing on the other two. */
        const struct Interface* usb3 = find_interface(c, "USB3");
        const struct Interface* uvc = find_interface(c, "UVC");
        if (!lists(usb3, "13320150")) fail("listing", "the KDEV (13320150) is not listed on \"USB3\"");
        if (!lists(uvc, "13370059")) fail("listing", "the KF9P (13370059) is not listed on \"UVC\"");
        if (uvc && uvc->count != 1) fail("listing", "\"UVC\" lists %u devices, expected the KF9P alone", uvc->count);
        for (uint32_t i = 0; i < c->interface_count; ++i) {
            const struct Interface* in = &c->interfaces[i];
            /* The two expected interfaces are left out by pointer; since a NULL never equals an
               entry's address, an interface that was not found excludes nothing. */
            if (in != usb3 && in != uvc && in->count) fail("listing", "\"%s\" lists %u devices", in->id, in->count);
        }
        static const struct Camera cameras[] = {
            {"USB3", "13320150", PFNC_MONO8, 1},    /* KDEV: monochrome, image format 0 */
            {"UVC", "13370059", PFNC_BAYER_RG8, 1}, /* KF9P: raw (format 5), RGGB mosaic */
        };
        for (size_t i = 0; i < sizeof cameras / sizeof cameras[0]; ++i)
            run_camera(c, &cameras[i]);
        /* After both cameras, whose devices run_camera has closed by now: devices are closed
           before interfaces, and interfaces before the system. */
        for (uint32_t i = 0; i < c->interface_count; ++i)
            CHECK_OK("IFClose", p->IFClose(c->interfaces[i].handle));
    }
    if (c->tl) CHECK_OK("TLClose", p->TLClose(c->tl));
    CHECK_OK("GCCloseLib", p->GCCloseLib());
    /* Has to follow GCCloseLib, because before it the library's shared objects may still be in
       use. */
    objects_left();
    /* The library stays loaded: the simulator it brought in keeps per-process state until exit. */
    note("%s: %d failed, %d skipped", failures ? "FAILED" : "PASSED", failures, skips);
    return failures ? 1 : 0;
}
