/* The GenApi evaluation of one port's description with Aravis: an ArvDevice whose memory and register accesses
 * go through the port's read and write calls, and every feature read, and written back when it is writable. */
#include "genapi_eval.h"

#include <fnmatch.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "../consumer/gentl_url.h"

/* Loads the GenApi XML that a port serves, builds an Aravis node tree over a small ArvDevice
   subclass and drives the features through it. One path reads features and writes the same values
   back, one steps the image region through its range, and one writes the entries and limits
   offered. Library errors go through passed(), which looks for an exemption before it counts a
   failure. While a tree is being watched, after_write() rereads its enumerations following a
   write. The counters, the exemption table and the watched tree are file-wide state, so one
   description is handled at a time. */
enum { URL_INFO_URL = 0, INFO_DATATYPE_STRING = 1 };

/* The counters run on across ports and descriptions; the code here only adds to them. A figure for
   one port is therefore the difference between two readings. */
int genapi_failures;
int genapi_features_read;
int genapi_features_written;

/* Reports to standard output and returns, so the caller decides whether to go on. The feature
   argument may also be a label in parentheses, such as "(URL)", when the trouble is not tied to
   one feature. */
void genapi_fail(const char* port, const char* feature, const char* format, ...) {
    va_list args;
    va_start(args, format);
    printf("FAIL port %s, feature %s: ", port, feature);
    vprintf(format, args);
    putchar('\n');
    va_end(args);
    ++genapi_failures;
}

/* Failures whose cause lies outside the producer's freedom: the description file and the register map are both
 * fixed as they are, or the camera interface refuses. Each occurrence is printed and counted apart, not as a
 * failure. Patterns are shell patterns over the port name, the feature name and the evaluation step. */
struct Exemption {
    /* The three patterns must all match, and fnmatch compares the whole text: "TQ-13[01] Color on
       IIDC" takes the names with TQ-130 and TQ-131 and no longer name around them. */
    const char* port;
    const char* feature;
    /* Matched against the step text that the caller passes, so rewording a step in the code below
       can silently switch an exemption off. */
    const char* step;
    const char* reason;
    /* Raised by exempt() at run time, which is why the table is not const. */
    int count;
};
/* The table is searched from the top and the first match takes the count, so a broad pattern
   placed early hides a narrower one after it. */
static struct Exemption exemptions[] = {
    {"*", "*M[ai][nx]Reg", "write back",
     "the range registers are declared read-write, while the remote-device map serves them read-only (-1001 on a "
     "write)",
     0},
    {"TQ-13[01] Color on IIDC", "PixelFormat", "no entry",
     "the section offers GR Bayer entries only, while the mosaic table gives the camera RG (no key is GR); kb "
     "cameras are never enumerated, so the file keeps its entry sets",
     0},
    {"TQ-118 CC on IIDC", "PixelFormat", "no entry",
     "the one BG kb key has no BG section (its section is RG); kb cameras are never enumerated, so the file keeps "
     "its entry sets",
     0},
    {"TQ-13[01] Color on IIDC", "PixelFormatReg", "write back",
     "the register reads the camera's RG format, which the GR section does not list (PixelFormat above), and a "
     "format the section does not list is refused (-1001), the register keeping its value",
     0},
    {"TQ-118 CC on IIDC", "PixelFormatReg", "write back",
     "the register reads the camera's BG format, which the RG section does not list (PixelFormat above), and a "
     "format the section does not list is refused (-1001), the register keeping its value",
     0},
    {"Remote 13370059", "Binning[HV]*", "write [0-9]*",
     "the KF9P takes the binning factors of its modes only, and \"downsampling:max\" follows the factor in force, "
     "while the sections offer every factor from 1 to the maximum",
     0},
    {"Remote 13370059", "Decimation[HV]*", "write [0-9]*",
     "the KF9P takes the decimation factors of its modes only, while the sections offer every factor from 1 to the "
     "maximum",
     0},
};

int genapi_exempted;
int genapi_enumerations_read;

/* Every enumeration of the description under evaluation, read after each write the reader makes (live mode):
 * whatever a write changes, each enumeration must still read a value that one of its entries names. */
static struct {
    /* NULL while nothing is watched; after_write() then returns at once. */
    ArvGc* gc;
    /* The array borrows its nodes from the tree, so it must be dropped before the tree is
       released. */
    GPtrArray* enumerations; /* ArvGcEnumeration*, in document order */
} watched;

/* Answers 1 (and reports it) when the failure is exempt. */
static int exempt(const char* port, const char* feature, const char* step, const char* detail) {
    for (size_t i = 0; i < sizeof exemptions / sizeof exemptions[0]; ++i) {
        struct Exemption* e = &exemptions[i];
        /* With no flags set, a star also matches slashes and leading dots. "write [0-9]*" matches
           "write 4 (1 to 8)" but neither "write back" nor "walk write 4 (1 to 8 by 1)", because
           the match starts at the first character. */
        if (fnmatch(e->port, port, 0) != 0 || fnmatch(e->feature, feature, 0) != 0 || fnmatch(e->step, step, 0) != 0)
            continue;
        printf("EXEMPT port %s, feature %s: %s: %s\n", port, feature, step, detail);
        /* The hit counts twice: for its own row, which genapi_report_exemptions() prints, and in
           the total over the table. */
        ++e->count;
        ++genapi_exempted;
        return 1;
    }
    return 0;
}

void genapi_report_exemptions(void) {
    for (size_t i = 0; i < sizeof exemptions / sizeof exemptions[0]; ++i) {
        const struct Exemption* e = &exemptions[i];
        /* Rows that were not hit stay silent, so the summary lists just the exemptions this run
           needed. */
        if (e->count) printf("exempt %d times: %s (%s) on %s: %s\n", e->count, e->feature, e->step, e->port, e->reason);
    }
}

/* A feature the reader may write now: implemented, available, read-write and not locked (GenApi's pIsLocked
 * makes a feature read-only while it holds). */
static int writable_now(ArvGcFeatureNode* feature) {
    GError* error = NULL;
    /* The error is tested after each query because a failed query may still return a value. The
       chain stops at the first failure, so no later query is handed an error that is already set,
       which GLib does not allow. */
    gboolean usable = arv_gc_feature_node_is_implemented(feature, &error) && !error &&
                      arv_gc_feature_node_is_available(feature, &error) && !error &&
                      arv_gc_feature_node_get_actual_access_mode(feature) == ARV_GC_ACCESS_MODE_RW &&
                      !arv_gc_feature_node_is_locked(feature, &error) && !error;
    /* A failed query makes the feature count as not writable and is dropped without a report;
       evaluate_feature() is the place that reports such errors. */
    g_clear_error(&error);
    return usable;
}

static void collect_enumerations(ArvDomNode* parent, GPtrArray* list) {
    for (ArvDomNode* node = arv_dom_node_get_first_child(parent); node; node = arv_dom_node_get_next_sibling(node)) {
        /* Groups are descended into at the point where they stand, which keeps the list in
           document order. */
        if (ARV_IS_GC_GROUP_NODE(node))
            collect_enumerations(node, list);
        else if (ARV_IS_GC_ENUMERATION(node))
            g_ptr_array_add(list, node);
    }
}

static void watch(ArvGc* gc) {
    watched.gc = gc;
    /* Created without a free function for its elements, since the nodes belong to the document. */
    watched.enumerations = g_ptr_array_new();
    ArvDomElement* root = arv_dom_document_get_document_element(ARV_DOM_DOCUMENT(gc));
    if (root) collect_enumerations(ARV_DOM_NODE(root), watched.enumerations);
}

static void unwatch(void) {
    /* TRUE releases the pointer storage as well; the nodes stay untouched. The NULL test lets
       callers run this even when watch() was not called. */
    if (watched.enumerations) g_ptr_array_free(watched.enumerations, TRUE);
    watched.gc = NULL;
    watched.enumerations = NULL;
}

/* After a write of the reader: every implemented and available enumeration reads a value with an entry. */
static void after_write(const char* port, const char* feature, const char* what) {
    /* Lets the write paths call this without asking first whether watching is on. */
    if (!watched.gc) return;
    for (guint i = 0; i < watched.enumerations->len; ++i) {
        ArvGcEnumeration* node = g_ptr_array_index(watched.enumerations, i);
        ArvGcFeatureNode* f = ARV_GC_FEATURE_NODE(node);
        const char* name = arv_gc_feature_node_get_name(f);
        GError* error = NULL;
        /* An enumeration that cannot be asked whether it exists, or that is absent in the present
           state, is passed over without a report. The state may differ after the next write, so
           the question is put again each time. */
        if (!arv_gc_feature_node_is_implemented(f, &error) || error || !arv_gc_feature_node_is_available(f, &error) ||
            error) {
            g_clear_error(&error);
            continue;
        }
        const gint64 value = arv_gc_enumeration_get_int_value(node, &error);
        /* The name lookup runs only after a clean read, so the error still holds the first cause
           when the detail text is built. */
        const char* entry = error ? NULL : arv_gc_enumeration_get_string_value(node, &error);
        if (error || !entry) {
            char detail[256];
            /* The detail names the feature that was written, while the report is filed under the
               enumeration that went wrong. For a write of LineSelector that upsets LineSource,
               LineSource is the feature named and LineSelector appears after "after". */
            snprintf(detail, sizeof detail, "after %s %s: reads %" G_GINT64_FORMAT "%s%s", feature, what, value,
                     error ? ", " : "", error ? error->message : "");
            /* The step text "no entry" is the same as in evaluate_enumeration(), so one exemption
               row covers the direct read and the reread after a write. */
            if (!exempt(port, name, "no entry", detail)) genapi_fail(port, name, "%s: no entry", detail);
        } else {
            ++genapi_enumerations_read;
        }
        g_clear_error(&error);
    }
}

/* ---- The Aravis device over one GenTL port ---- */

typedef struct {
    /* The parent instance must stay the first member: GObject treats a pointer to this struct as a
       pointer to its parent, and the casts in the access functions rely on it. */
    ArvDevice parent;
    /* Held by value. GObject hands out zeroed instances, so port.read is NULL until port_device()
       fills this in, and that NULL is what selects the memory below. */
    struct GenapiPort port; /* or, without its read call, the fixture's register space: */
    /* Borrowed from the caller of genapi_memory_device_new(); this type has no finalizer that
       would free it. */
    guint8* memory;
    size_t memory_size;
} TqPortDevice;

typedef struct {
    /* As with the instance, the parent class comes first so that the class pointer can be used as
       an ArvDeviceClass. */
    ArvDeviceClass parent_class;
} TqPortDeviceClass;

/* The macro generates tq_port_device_get_type() and expects the functions tq_port_device_init()
   and tq_port_device_class_init(), so these names have to change together. */
G_DEFINE_TYPE(TqPortDevice, tq_port_device, ARV_TYPE_DEVICE)

static GQuark port_error_quark(void) {
    /* GLib keeps the pointer instead of copying the text, so the argument has to be a string that
       lives as long as the process, as a literal does. */
    return g_quark_from_static_string("gentl-port");
}

static gboolean port_read_memory(ArvDevice* device, guint64 address, guint32 size, void* buffer, GError** error) {
    TqPortDevice* self = (TqPortDevice*)device;
    if (!self->port.read) {
        /* The bound is checked in two steps because address + size could wrap around 64 bits. With
           16 bytes of memory, address 12 and size 4 pass (4 is not above 16 - 12), and size 5 is
           refused. The first test also keeps the subtraction from going below zero. */
        if (address > self->memory_size || size > self->memory_size - address) {
            g_set_error(error, port_error_quark(), 1, "no register at 0x%" G_GINT64_MODIFIER "X", address);
            return FALSE;
        }
        memcpy(buffer, self->memory + address, size);
        return TRUE;
    }
    /* The call takes the length by pointer and puts its own count there, so it gets a size_t copy
       and the requested size stays available for the comparison. */
    size_t done = size;
    int32_t status = self->port.read(self->port.handle, address, buffer, &done);
    /* A transfer that reports success with another length is an error too; otherwise the caller
       would use bytes that were not delivered. */
    if (status != 0 || done != size) {
        g_set_error(error, port_error_quark(), 1, "GCReadPort(0x%" G_GINT64_MODIFIER "X, %u) answered %d, size %zu",
                    address, size, (int)status, done);
        return FALSE;
    }
    return TRUE;
}

static gboolean port_write_memory(ArvDevice* device, guint64 address, guint32 size, void* buffer, GError** error) {
    TqPortDevice* self = (TqPortDevice*)device;
    /* Tests the read call here as well, so reads and writes of one device always choose the same
       backing, memory or port. */
    if (!self->port.read) {
        /* Same two-step bound as for reads, so a write cannot reach past the end of the fixture's
           memory. */
        if (address > self->memory_size || size > self->memory_size - address) {
            g_set_error(error, port_error_quark(), 2, "no register at 0x%" G_GINT64_MODIFIER "X", address);
            return FALSE;
        }
        memcpy(self->memory + address, buffer, size);
        return TRUE;
    }
    size_t done = size;
    int32_t status = self->port.write(self->port.handle, address, buffer, &done);
    /* A partly accepted write counts as failed, although some of its bytes may already have
       changed the register. */
    if (status != 0 || done != size) {
        g_set_error(error, port_error_quark(), 2, "GCWritePort(0x%" G_GINT64_MODIFIER "X, %u) answered %d, size %zu",
                    address, size, (int)status, done);
        return FALSE;
    }
    return TRUE;
}

/* The ports are little endian: a 4-byte register is its bytes in that order. */
static gboolean port_read_register(ArvDevice* device, guint64 address, guint32* value, GError** error) {
    /* The bytes are assembled by hand, so the result does not depend on the host's byte order: 78
       56 34 12 gives 0x12345678. Each byte is widened to guint32 before the shift, because a byte
       promoted to int and shifted by 24 could run into the sign bit. */
    guint8 bytes[4];
    /* On failure the value is left as the caller had it and the error is already set. */
    if (!port_read_memory(device, address, sizeof bytes, bytes, error)) return FALSE;
    *value = (guint32)bytes[0] | (guint32)bytes[1] << 8 | (guint32)bytes[2] << 16 | (guint32)bytes[3] << 24;
    return TRUE;
}

static gboolean port_write_register(ArvDevice* device, guint64 address, guint32 value, GError** error) {
    /* The reverse of the read: 0x12345678 goes out as 78 56 34 12, each cast keeping the low eight
       bits. */
    guint8 bytes[4] = {(guint8)value, (guint8)(value >> 8), (guint8)(value >> 16), (guint8)(value >> 24)};
    return port_write_memory(device, address, sizeof bytes, bytes, error);
}

/* G_DEFINE_TYPE needs this function. There is nothing to set, because the instance arrives zeroed
   and its creators fill in either the port or the memory. */
static void tq_port_device_init(TqPortDevice* self) {
    (void)self;
}

/* Replaces just the four access functions; the other virtual methods stay as ArvDevice leaves
   them. The register pair ends in the memory pair, so bounds and status checks exist in one place. */
static void tq_port_device_class_init(TqPortDeviceClass* klass) {
    ArvDeviceClass* device_class = ARV_DEVICE_CLASS(klass);
    device_class->read_memory = port_read_memory;
    device_class->write_memory = port_write_memory;
    device_class->read_register = port_read_register;
    device_class->write_register = port_write_register;
}

/* ---- Evaluating one description ---- */

/* Takes the error (if any) and reports it; answers 1 when there was none. */
static int passed(GError** error, const char* port, const char* feature, const char* what) {
    /* Works on the caller's error variable and leaves it NULL, so the same variable can go
       straight into the next Aravis call. */
    if (!*error) return 1;
    /* The step name doubles as the text matched by the exemptions. An exempt error still answers
       0: the step did not succeed, it just is not counted as a failure. */
    if (!exempt(port, feature, what, (*error)->message)) genapi_fail(port, feature, "%s: %s", what, (*error)->message);
    g_clear_error(error);
    return 0;
}

static void evaluate_enumeration(ArvGcEnumeration* node, const char* port, const char* name, int writable) {
    GError* error = NULL;
    gint64 value = arv_gc_enumeration_get_int_value(node, &error);
    if (!passed(&error, port, name, "read")) return;
    const char* entry = arv_gc_enumeration_get_string_value(node, &error);
    /* A value without an entry can show up as an error or as a NULL name, and both are handled as
       the same finding. Such a feature is not counted as read. */
    if (error || !entry) {
        char detail[64];
        snprintf(detail, sizeof detail, "reads %" G_GINT64_FORMAT " (0x%" G_GINT64_MODIFIER "X)", value, value);
        if (!exempt(port, name, "no entry", detail))
            genapi_fail(port, name, "value %" G_GINT64_FORMAT " has no entry%s%s", value, error ? ": " : "",
                        error ? error->message : "");
        g_clear_error(&error);
        return;
    }
    ++genapi_features_read;
    if (!writable) return;
    /* Writes by entry name although the value was read as an integer, so the translation from name
       to value is exercised as well. */
    arv_gc_enumeration_set_string_value(node, entry, &error);
    /* The result is kept because the watched enumerations are to be read even after a refused
       write, and only then does the function decide whether to go on. */
    const int ok = passed(&error, port, name, "write back");
    after_write(port, name, "write back");
    if (!ok) return;
    gint64 again = arv_gc_enumeration_get_int_value(node, &error);
    if (!passed(&error, port, name, "read after write")) return;
    /* A mismatch adds a failure, yet the feature still counts as written: that counter means the
       write and the reread both went through without an error. */
    if (again != value)
        genapi_fail(port, name, "wrote %s (%" G_GINT64_FORMAT "), reads %" G_GINT64_FORMAT, entry, value, again);
    ++genapi_features_written;
}

static void evaluate_integer(ArvGcInteger* node, const char* port, const char* name, int writable) {
    GError* error = NULL;
    gint64 value = arv_gc_integer_get_value(node, &error);
    if (!passed(&error, port, name, "read")) return;
    ++genapi_features_read;
    if (!writable) return;
    /* Writing back the value just read should leave the device as it was, and still sends the
       value through the range check, the access check and the port's write call. */
    arv_gc_integer_set_value(node, value, &error);
    const int ok = passed(&error, port, name, "write back");
    after_write(port, name, "write back");
    if (!ok) return;
    gint64 again = arv_gc_integer_get_value(node, &error);
    if (!passed(&error, port, name, "read after write")) return;
    if (again != value) genapi_fail(port, name, "wrote %" G_GINT64_FORMAT ", reads %" G_GINT64_FORMAT, value, again);
    ++genapi_features_written;
}

static void evaluate_float(ArvGcFloat* node, const char* port, const char* name, int writable) {
    GError* error = NULL;
    double value = arv_gc_float_get_value(node, &error);
    if (!passed(&error, port, name, "read")) return;
    ++genapi_features_read;
    if (!writable) return;
    arv_gc_float_set_value(node, value, &error);
    const int ok = passed(&error, port, name, "write back");
    after_write(port, name, "write back");
    if (!ok) return;
    double again = arv_gc_float_get_value(node, &error);
    if (!passed(&error, port, name, "read after write")) return;
    /* The comparison is exact because the value written came from this same feature.
       exercise_float() writes values of its own choice and accepts any result within the range. */
    if (again != value) genapi_fail(port, name, "wrote %.9g, reads %.9g", value, again);
    ++genapi_features_written;
}

static void evaluate_boolean(ArvGcBoolean* node, const char* port, const char* name, int writable) {
    GError* error = NULL;
    gboolean value = arv_gc_boolean_get_value(node, &error);
    if (!passed(&error, port, name, "read")) return;
    ++genapi_features_read;
    if (!writable) return;
    arv_gc_boolean_set_value(node, value, &error);
    const int ok = passed(&error, port, name, "write back");
    after_write(port, name, "write back");
    if (!ok) return;
    gboolean again = arv_gc_boolean_get_value(node, &error);
    if (!passed(&error, port, name, "read after write")) return;
    /* A gboolean is an int, so both sides are reduced to 0 or 1 first; 1 and another nonzero value
       count as the same. */
    if (!again != !value) genapi_fail(port, name, "wrote %d, reads %d", value, again);
    ++genapi_features_written;
}

static void evaluate_string(ArvGcString* node, const char* port, const char* name, int writable) {
    GError* error = NULL;
    const char* read = arv_gc_string_get_value(node, &error);
    if (!passed(&error, port, name, "read")) return;
    ++genapi_features_read;
    if (!writable) return;
    /* The text read belongs to the node, so a private copy is kept to compare with after the node
       has been written and read again. A NULL text is written back as an empty string. */
    char* value = g_strdup(read ? read : "");
    arv_gc_string_set_value(node, value, &error);
    const int ok = passed(&error, port, name, "write back");
    after_write(port, name, "write back");
    if (ok) {
        const char* again = arv_gc_string_get_value(node, &error);
        if (passed(&error, port, name, "read after write")) {
            if (!again || strcmp(again, value) != 0)
                genapi_fail(port, name, "wrote \"%s\", reads \"%s\"", value, again);
            ++genapi_features_written;
        }
    }
    g_free(value);
}

static void evaluate_register(ArvGcRegister* node, const char* port, const char* name, int writable) {
    GError* error = NULL;
    guint64 length = arv_gc_register_get_length(node, &error);
    if (!passed(&error, port, name, "length")) return;
    /* The length comes from the description or the device, so it is limited to 1 to 4096 bytes
       before it sizes two allocations. */
    if (length == 0 || length > 4096) {
        genapi_fail(port, name, "register length %" G_GUINT64_FORMAT, length);
        return;
    }
    guint8* value = g_malloc0(length);
    guint8* again = g_malloc0(length);
    arv_gc_register_get(node, value, length, &error);
    /* From here the steps are nested instead of returning early, so that each path reaches the two
       g_free calls at the end. */
    if (passed(&error, port, name, "read")) {
        ++genapi_features_read;
        if (writable) {
            arv_gc_register_set(node, value, length, &error);
            const int ok = passed(&error, port, name, "write back");
            after_write(port, name, "write back");
            if (ok) {
                arv_gc_register_get(node, again, length, &error);
                if (passed(&error, port, name, "read after write")) {
                    if (memcmp(value, again, length) != 0) genapi_fail(port, name, "reads other bytes than written");
                    ++genapi_features_written;
                }
            }
        }
    }
    g_free(value);
    g_free(again);
}

/* One feature: skipped when not implemented or not available (its description says so), read when readable,
 * written back when writable. Commands, categories and ports carry no value. */
static void evaluate_feature(ArvGcFeatureNode* node, const char* port) {
    const char* name = arv_gc_feature_node_get_name(node);
    if (!name) name = "(unnamed)";
    /* Leaves before the availability queries, so these nodes can cause no report. They do still
       count as seen in evaluate_children(). */
    if (ARV_IS_GC_COMMAND(node) || ARV_IS_GC_CATEGORY(node) || ARV_IS_GC_PORT(node)) return;
    GError* error = NULL;
    gboolean implemented = arv_gc_feature_node_is_implemented(node, &error);
    if (!passed(&error, port, name, "is implemented")) return;
    gboolean available = arv_gc_feature_node_is_available(node, &error);
    if (!passed(&error, port, name, "is available")) return;
    if (!implemented || !available) return;
    ArvGcAccessMode access = arv_gc_feature_node_get_actual_access_mode(node);
    /* A write-only feature has no value to read, and so none that could be written back. */
    if (access == ARV_GC_ACCESS_MODE_WO) return;
    /* The lock is asked for only when the access mode is read-write; otherwise the error stays
       NULL and the check that follows passes. */
    int writable = access == ARV_GC_ACCESS_MODE_RW && !arv_gc_feature_node_is_locked(node, &error);
    if (!passed(&error, port, name, "is locked")) return;
    /* The order of the tests matters, because an Aravis node can offer several of these
       interfaces. An enumeration also answers as an integer, and an integer register also answers
       as a register, so the enumeration is tested first and the plain register last. */
    if (ARV_IS_GC_ENUMERATION(node))
        evaluate_enumeration(ARV_GC_ENUMERATION(node), port, name, writable);
    else if (ARV_IS_GC_BOOLEAN(node))
        evaluate_boolean(ARV_GC_BOOLEAN(node), port, name, writable);
    else if (ARV_IS_GC_INTEGER(node))
        evaluate_integer(ARV_GC_INTEGER(node), port, name, writable);
    else if (ARV_IS_GC_FLOAT(node))
        evaluate_float(ARV_GC_FLOAT(node), port, name, writable);
    else if (ARV_IS_GC_STRING(node))
        evaluate_string(ARV_GC_STRING(node), port, name, writable);
    else if (ARV_IS_GC_REGISTER(node))
        evaluate_register(ARV_GC_REGISTER(node), port, name, writable);
}

/* The features below a node, in document order: Group elements only gather them, so they are walked into. */
static int evaluate_children(ArvDomNode* parent, const char* port) {
    int seen = 0;
    for (ArvDomNode* node = arv_dom_node_get_first_child(parent); node; node = arv_dom_node_get_next_sibling(node)) {
        if (ARV_IS_GC_GROUP_NODE(node)) {
            seen += evaluate_children(node, port);
        } else if (ARV_IS_GC_FEATURE_NODE(node)) {
            /* Counted before evaluation, so the total includes commands, categories and features
               that are then skipped. A total of zero thus means that no feature node was found in
               the tree. */
            ++seen;
            evaluate_feature(ARV_GC_FEATURE_NODE(node), port);
        }
    }
    return seen;
}

/* A feature node of the description that is implemented, available and read-write, or NULL. */
static ArvGcFeatureNode* writable_feature(ArvGc* gc, const char* name) {
    ArvGcNode* node = arv_gc_get_node(gc, name);
    /* The type test also answers false for NULL, which covers a name the description does not
       have. The node returned belongs to the tree and must not be unreferenced. */
    if (!ARV_IS_GC_FEATURE_NODE(node)) return NULL;
    return writable_now(ARV_GC_FEATURE_NODE(node)) ? ARV_GC_FEATURE_NODE(node) : NULL;
}

/* Reads LineSource after a UserOutputValue write: it must name one of its entries. */
static void line_source_after(ArvGcEnumeration* source, const char* port, const char* after) {
    GError* error = NULL;
    gint64 value = arv_gc_enumeration_get_int_value(source, &error);
    if (!passed(&error, port, "LineSource", after)) return;
    const char* entry = arv_gc_enumeration_get_string_value(source, &error);
    /* Reported directly, without asking the exemptions, unlike the same finding in after_write(). */
    if (error || !entry) genapi_fail(port, "LineSource", "%s: value %" G_GINT64_FORMAT " has no entry", after, value);
    g_clear_error(&error);
}

/* LineSource and UserOutputValue drive one output of the camera. LineSource must read one of its entries after
 * every UserOutputValue write (the evaluation's write-back, then true and false), and, on every line LineSelector
 * offers, take each entry it offers for that line and read it back. The selected line, LineSource and
 * UserOutputValue are put back as read. */
static void check_line_source(ArvGc* gc, const char* port) {
    ArvGcFeatureNode* source_node = writable_feature(gc, "LineSource");
    ArvGcFeatureNode* value_node = writable_feature(gc, "UserOutputValue");
    /* Returns without a report when either feature is missing, is not writable now or has another
       type, since the check has nothing to work on then. */
    if (!ARV_IS_GC_ENUMERATION(source_node) || !ARV_IS_GC_BOOLEAN(value_node)) return;
    ArvGcEnumeration* source = ARV_GC_ENUMERATION(source_node);
    ArvGcBoolean* value = ARV_GC_BOOLEAN(value_node);
    ArvGcFeatureNode* selector_node = writable_feature(gc, "LineSelector");
    /* The selector is optional. Without it the check covers the one line that LineSource and
       UserOutputValue act on. */
    ArvGcEnumeration* selector = ARV_IS_GC_ENUMERATION(selector_node) ? ARV_GC_ENUMERATION(selector_node) : NULL;
    GError* error = NULL;
    /* The state to restore is taken before the first write below. The LineSource value belongs to
       the line selected at this moment, so the two must be kept together. */
    const gint64 line = selector ? arv_gc_enumeration_get_int_value(selector, &error) : 0;
    const gint64 initial = arv_gc_enumeration_get_int_value(source, &error);
    const gboolean level = arv_gc_boolean_get_value(value, &error);
    if (!passed(&error, port, "LineSource", "read after the evaluation")) return;
    line_source_after(source, port, "read after the evaluation's UserOutputValue write-back");

    /* True first, then false, so the output ends low before the lines are walked; the level read
       above is restored at the end. */
    for (int on = 1; on >= 0; --on) {
        arv_gc_boolean_set_value(value, on, &error);
        if (passed(&error, port, "UserOutputValue", on ? "write true" : "write false"))
            line_source_after(source, port,
                              on ? "read after UserOutputValue true" : "read after UserOutputValue false");
        after_write(port, "UserOutputValue", on ? "true" : "false");
    }

    /* Stays 1 without a selector, which gives a single pass of the loop; line_values is then NULL
       and is not indexed. With a selector the call replaces it by the number of available lines. */
    guint lines = 1;
    gint64* line_values = selector ? arv_gc_enumeration_dup_available_int_values(selector, &lines, &error) : NULL;
    if (!passed(&error, port, "LineSelector", "entries")) return;
    guint written = 0;
    for (guint l = 0; l < lines; ++l) {
        char step[96];
        if (selector) {
            snprintf(step, sizeof step, "write %" G_GINT64_FORMAT, line_values[l]);
            arv_gc_enumeration_set_int_value(selector, line_values[l], &error);
            const int ok = passed(&error, port, "LineSelector", step);
            after_write(port, "LineSelector", step);
            /* If the line could not be selected, writing entries would hit whichever line is still
               selected, so this line is skipped. */
            if (!ok) continue;
        }
        guint count = 0;
        /* Asked anew for each line, because the entries on offer may depend on the line just
           selected. */
        gint64* entries = arv_gc_enumeration_dup_available_int_values(source, &count, &error);
        if (!passed(&error, port, "LineSource", "entries")) continue;
        for (guint i = 0; i < count; ++i) {
            snprintf(step, sizeof step, "write %" G_GINT64_FORMAT " on line %" G_GINT64_FORMAT, entries[i],
                     selector ? line_values[l] : 0);
            arv_gc_enumeration_set_int_value(source, entries[i], &error);
            const int ok = passed(&error, port, "LineSource", step);
            after_write(port, "LineSource", step);
            if (!ok) continue;
            gint64 again = arv_gc_enumeration_get_int_value(source, &error);
            /* The comparison runs only after a clean read, so a failed read gives one report and
               not a second one about a meaningless value. */
            if (passed(&error, port, "LineSource", "read after write") && again != entries[i])
                genapi_fail(port, "LineSource", "%s: reads %" G_GINT64_FORMAT, step, again);
            ++written;
        }
        g_free(entries);
    }
    g_free(line_values);
    printf("port %s: LineSource read after UserOutputValue true and false, %u entries written and read back on %u "
           "lines\n",
           port, written, lines);
    /* The order matters: the line first, because LineSource applies to the selected line, and
       LineSource last, because a UserOutputValue write can change it. */
    if (selector) arv_gc_enumeration_set_int_value(selector, line, &error);
    arv_gc_boolean_set_value(value, level, &error);
    arv_gc_enumeration_set_int_value(source, initial, &error);
    passed(&error, port, "LineSource", "put back as read");
}

static ArvGc* new_gc(ArvDevice* device, const char* xml, size_t size, const char* port) {
    ArvGc* gc = arv_gc_new(device, xml, size);
    if (!gc) {
        genapi_fail(port, "(description)", "Aravis does not parse it");
        return NULL;
    }
    /* With both policies on, Aravis itself refuses values outside the declared range and accesses
       that the declared mode forbids, so such conflicts surface as errors for passed() to report. */
    arv_gc_set_range_check_policy(gc, ARV_RANGE_CHECK_POLICY_ENABLE);
    arv_gc_set_access_check_policy(gc, ARV_ACCESS_CHECK_POLICY_ENABLE);
    return gc;
}

/* Nonzero makes genapi_evaluate_description() and genapi_walk_region() watch the enumerations
   after their writes. genapi_exercise_port() watches whatever this says. */
int genapi_watch_writes;

/* Evaluates every feature of a description on the given device. Answers the number of features seen. */
int genapi_evaluate_description(ArvDevice* device, const char* xml, size_t size, const char* port) {
    /* The text is still the caller's: it is neither copied nor freed here, and
       genapi_evaluate_port() frees it only after this function has released the tree. */
    ArvGc* gc = new_gc(device, xml, size, port);
    if (!gc) return 0;
    if (genapi_watch_writes) watch(gc);
    ArvDomElement* root = arv_dom_document_get_document_element(ARV_DOM_DOCUMENT(gc));
    int seen = root ? evaluate_children(ARV_DOM_NODE(root), port) : 0;
    if (seen == 0) genapi_fail(port, "(description)", "no feature");
    /* Runs after the walk over the features because its first check looks at what the write-back
       of UserOutputValue left in LineSource. */
    check_line_source(gc, port);
    /* Must come before the tree is released, since the watched list points at its nodes. */
    unwatch();
    g_object_unref(gc);
    return seen;
}

/* ---- A port of the producer ---- */

static int32_t port_url(const struct GenapiPort* port, char* url, size_t capacity) {
    int32_t type = 0;
    size_t needed = 0;
    /* Asked twice: with a NULL buffer the call gives the size it needs, and the second call
       fetches the text once that size is known to fit. */
    int32_t status = port->url_info(port->handle, 0, URL_INFO_URL, &type, NULL, &needed);
    if (status != 0) return status;
    if (needed == 0 || needed > capacity) return -1009;
    /* Zeroed so that a text delivered without its terminator still ends inside the buffer, unless
       it fills it completely. */
    memset(url, 0, capacity);
    size_t size = capacity;
    status = port->url_info(port->handle, 0, URL_INFO_URL, &type, url, &size);
    if (status != 0) return status;
    /* Parsing treats the result as a C string, so a terminator within the buffer is required,
       along with the string type and a size that does not exceed the capacity. */
    if (type != INFO_DATATYPE_STRING || size > capacity || !memchr(url, '\0', capacity)) return -1001;
    return 0;
}

/* Reads the port's URL and its description (exactly the URL's size) into a new string; NULL (reported) when
 * either fails. */
static char* port_description(const struct GenapiPort* port, const char* port_name, char* file, size_t file_size,
                              uint64_t* size) {
    char url[1024];
    int32_t status = port_url(port, url, sizeof url);
    if (status != 0) {
        genapi_fail(port_name, "(URL)", "GCGetPortURLInfo answered %d or an unusable text", (int)status);
        return NULL;
    }
    uint64_t address = 0;
    /* Fills in the file name, the address and the size. The size then governs the allocation and
       the read below. */
    if (!parse_url(url, file, file_size, &address, size)) {
        genapi_fail(port_name, "(URL)", "\"%s\" is not local:<file>;<address>;<size>?SchemaVersion=1.1.0", url);
        return NULL;
    }
    /* One byte more than the description. For a size of 100 the buffer has 101 bytes, and index
       100 is a guard that the read must not touch. */
    char* xml = g_malloc((gsize)*size + 1);
    memset(xml, 0x5A, (size_t)*size + 1);
    size_t read = (size_t)*size;
    status = port->read(port->handle, address, xml, &read);
    /* Three conditions must hold: status zero, exactly the announced number of bytes, and the
       guard byte still 0x5A. A changed guard shows that the port wrote past the length it was
       given. */
    if (status != 0 || read != *size || (guint8)xml[*size] != 0x5A) {
        genapi_fail(port_name, "(description)", "read answered %d, %zu of %" G_GUINT64_FORMAT " bytes%s", (int)status,
                    read, *size, (guint8)xml[*size] != 0x5A ? ", past its size" : "");
        g_free(xml);
        return NULL;
    }
    /* The guard has done its work and becomes the terminator. The size handed on does not include
       it. */
    xml[*size] = '\0';
    return xml;
}

/* A device over the port, with the port's description in `xml` (to be freed); NULL when the description cannot
 * be read (reported). */
static TqPortDevice* port_device(const struct GenapiPort* port, const char* port_name, char** xml, uint64_t* size,
                                 char* file, size_t file_size) {
    *xml = port_description(port, port_name, file, file_size, size);
    /* The device is created only after the description has been read, so there is nothing to
       release on this path. */
    if (!*xml) return NULL;
    TqPortDevice* device = g_object_new(tq_port_device_get_type(), NULL);
    /* Copies the structure, so the caller's own copy may go away; the handle inside it must stay
       valid as long as the device is used. */
    device->port = *port;
    return device;
}

/* Reads the port's URL and its description, and evaluates it on a device of that port. */
void genapi_evaluate_port(const struct GenapiPort* port, const char* port_name) {
    char file[256];
    uint64_t size = 0;
    char* xml = NULL;
    TqPortDevice* device = port_device(port, port_name, &xml, &size, file, sizeof file);
    if (!device) return;
    /* The counters cover the whole run, so the readings taken here are subtracted below to give
       this port's share. */
    int before_read = genapi_features_read, before_written = genapi_features_written;
    int seen = genapi_evaluate_description(ARV_DEVICE(device), xml, (size_t)size, port_name);
    printf("port %s (%s, %" G_GUINT64_FORMAT " bytes): %d features, %d read, %d written back\n", port_name, file, size,
           seen, genapi_features_read - before_read, genapi_features_written - before_written);
    g_object_unref(device);
    g_free(xml);
}

/* Writes every value of an integer feature from its minimum to its maximum by its increment, each read back.
 * Answers the number of values written; the first refusal ends the walk. The enumerations are read once the walk
 * is done: a region's thousands of steps would read them some hundred thousand times. */
static int walk_integer(ArvGcInteger* node, const char* port, const char* name) {
    GError* error = NULL;
    const gint64 min = arv_gc_integer_get_min(node, &error);
    /* Once one query has failed the remaining ones are skipped, so the error keeps the first cause
       and is not passed on while set. */
    const gint64 max = error ? 0 : arv_gc_integer_get_max(node, &error);
    const gint64 inc = error ? 0 : arv_gc_integer_get_inc(node, &error);
    if (!passed(&error, port, name, "range")) return 0;
    /* An increment below 1 would keep the loop from advancing, so the declaration is reported and
       not walked. */
    if (inc < 1 || max < min) {
        genapi_fail(port, name,
                    "declares minimum %" G_GINT64_FORMAT ", maximum %" G_GINT64_FORMAT ", increment %" G_GINT64_FORMAT,
                    min, max, inc);
        return 0;
    }
    int written = 0;
    /* The range was read once, before the first write, and is not refreshed. From 16 to 64 by 16
       the loop writes 16, 32, 48 and 64, and the answer is 4 when each is accepted and read back
       equal. */
    for (gint64 value = min; value <= max; value += inc) {
        char step[96];
        snprintf(step, sizeof step,
                 "walk write %" G_GINT64_FORMAT " (%" G_GINT64_FORMAT " to %" G_GINT64_FORMAT " by %" G_GINT64_FORMAT
                 ")",
                 value, min, max, inc);
        arv_gc_integer_set_value(node, value, &error);
        if (!passed(&error, port, name, step)) break;
        const gint64 again = arv_gc_integer_get_value(node, &error);
        if (!passed(&error, port, name, "walk read")) break;
        /* Unlike in the evaluation, a value that reads back differently ends the walk and is not
           counted. */
        if (again != value) {
            genapi_fail(port, name, "%s: reads %" G_GINT64_FORMAT, step, again);
            break;
        }
        ++written;
    }
    after_write(port, name, "walked");
    return written;
}

/* Looks at the type alone, not at whether the feature is writable now; a refused write then
   appears as a failure of the step that made it. */
static ArvGcInteger* integer_feature(ArvGc* gc, const char* name) {
    ArvGcNode* node = arv_gc_get_node(gc, name);
    return ARV_IS_GC_INTEGER(node) ? ARV_GC_INTEGER(node) : NULL;
}

static void set_integer(ArvGcInteger* node, gint64 value, const char* port, const char* name, const char* step) {
    GError* error = NULL;
    arv_gc_integer_set_value(node, value, &error);
    /* The result is dropped on purpose of the signature: a refusal is reported, and the caller
       carries on with its sequence. */
    passed(&error, port, name, step);
    after_write(port, name, step);
}

void genapi_walk_region(const struct GenapiPort* port, const char* port_name) {
    char file[256];
    uint64_t size = 0;
    char* xml = NULL;
    TqPortDevice* device = port_device(port, port_name, &xml, &size, file, sizeof file);
    if (!device) return;
    ArvGc* gc = new_gc(ARV_DEVICE(device), xml, (size_t)size, port_name);
    /* The tree may be missing when Aravis could not parse the text. The lines below allow for
       that, so that the common clean-up at the end still runs. */
    if (gc && genapi_watch_writes) watch(gc);
    ArvGcInteger* width = gc ? integer_feature(gc, "Width") : NULL;
    ArvGcInteger* height = gc ? integer_feature(gc, "Height") : NULL;
    ArvGcInteger* offset_x = gc ? integer_feature(gc, "OffsetX") : NULL;
    ArvGcInteger* offset_y = gc ? integer_feature(gc, "OffsetY") : NULL;
    if (width && height && offset_x && offset_y) {
        GError* error = NULL;
        /* The region is saved before anything moves; if one of the four reads fails, nothing is
           written at all. */
        const gint64 w = arv_gc_integer_get_value(width, &error), h = arv_gc_integer_get_value(height, &error),
                     x = arv_gc_integer_get_value(offset_x, &error), y = arv_gc_integer_get_value(offset_y, &error);
        if (passed(&error, port_name, "(region)", "read")) {
            /* The sizes over the whole sensor, then the offsets with the smallest region. */
            set_integer(offset_x, 0, port_name, "OffsetX", "walk start");
            set_integer(offset_y, 0, port_name, "OffsetY", "walk start");
            /* walk_integer() reads the range when it is called, so the offsets have to be 0 by now
               for a maximum that depends on them to reach its full size. */
            const int widths = walk_integer(width, port_name, "Width");
            const int heights = walk_integer(height, port_name, "Height");
            /* The size walks normally end at the maximum, which can leave the offsets no room to
               move. Shrinking the region first opens their range before walk_integer() reads it. */
            set_integer(width, arv_gc_integer_get_min(width, NULL), port_name, "Width", "walk start");
            set_integer(height, arv_gc_integer_get_min(height, NULL), port_name, "Height", "walk start");
            const int xs = walk_integer(offset_x, port_name, "OffsetX");
            const int ys = walk_integer(offset_y, port_name, "OffsetY");
            /* The offsets return to 0 before the sizes are restored. On a sensor 640 wide, with a
               saved width of 600 and offset of 40, a width of 600 would not fit while the offset
               still stands at 624. The saved offsets follow once the sizes are back. */
            set_integer(offset_x, 0, port_name, "OffsetX", "put back");
            set_integer(offset_y, 0, port_name, "OffsetY", "put back");
            set_integer(width, w, port_name, "Width", "put back");
            set_integer(height, h, port_name, "Height", "put back");
            set_integer(offset_x, x, port_name, "OffsetX", "put back");
            set_integer(offset_y, y, port_name, "OffsetY", "put back");
            printf("port %s: region walked, %d widths, %d heights, %d x offsets, %d y offsets written and read back\n",
                   port_name, widths, heights, xs, ys);
        }
    } else if (gc) {
        /* A description without the four region features is a plain message, not a failure. */
        printf("port %s: no region to walk\n", port_name);
    }
    /* Called whether or not watching was on; the list has to go before the tree it points into. */
    unwatch();
    if (gc) g_object_unref(gc);
    g_object_unref(device);
    g_free(xml);
}

/* ---- Every entry and value a remote port offers ---- */

static int finite_limit(double v) {
    /* The comparison of v with itself is false for NaN. The bounds turn away infinities and huge
       limits such as the largest double, which mean in practice that no limit was declared. */
    return v == v && v > -1e30 && v < 1e30;
}

/* Each entry of an enumeration that is available now, written and read back; then the value read first. An entry
 * named Once (a one-shot automatic setting) reads back as what the feature returns to when done. */
static int exercise_enumeration(ArvGcEnumeration* node, const char* port, const char* name) {
    GError* error = NULL;
    const gint64 initial = arv_gc_enumeration_get_int_value(node, &error);
    if (!passed(&error, port, name, "read before the entries")) return 0;
    guint count = 0, named = 0;
    gint64* values = arv_gc_enumeration_dup_available_int_values(node, &count, &error);
    /* The two lists are used in parallel, values[i] with entries[i], which is why differing
       lengths stop the exercise below. */
    const char** entries = error ? NULL : arv_gc_enumeration_dup_available_string_values(node, &named, &error);
    if (!passed(&error, port, name, "entries") || named != count) {
        g_free(values);
        /* Frees the array alone; the names in it belong to the entry nodes. */
        g_free(entries);
        return 0;
    }
    int written = 0;
    for (guint i = 0; i < count; ++i) {
        char step[160];
        snprintf(step, sizeof step, "entry %s (%" G_GINT64_FORMAT ")", entries[i], values[i]);
        arv_gc_enumeration_set_int_value(node, values[i], &error);
        const int ok = passed(&error, port, name, step);
        after_write(port, name, step);
        if (!ok) continue;
        const gint64 again = arv_gc_enumeration_get_int_value(node, &error);
        /* For Once the value read back may differ, but the write and the read themselves must
           still succeed. */
        if (passed(&error, port, name, "read after write") && again != values[i] && strcmp(entries[i], "Once") != 0)
            genapi_fail(port, name, "%s: reads %" G_GINT64_FORMAT, step, again);
        ++written;
    }
    g_free(values);
    g_free(entries);
    /* Also runs when some entries were refused, because the accepted ones have changed the
       feature. */
    arv_gc_enumeration_set_int_value(node, initial, &error);
    passed(&error, port, name, "put back");
    after_write(port, name, "put back");
    return written;
}

static int exercise_boolean(ArvGcBoolean* node, const char* port, const char* name) {
    GError* error = NULL;
    const gboolean initial = arv_gc_boolean_get_value(node, &error);
    if (!passed(&error, port, name, "read before the values")) return 0;
    int written = 0;
    for (int i = 0; i < 2; ++i) {
        /* The opposite value goes first and the value read initially second, so the second round
           also restores the feature and no separate step is needed. */
        const gboolean value = i == 0 ? !initial : initial;
        const char* step = value ? "true" : "false";
        arv_gc_boolean_set_value(node, value, &error);
        const int ok = passed(&error, port, name, step);
        after_write(port, name, step);
        if (!ok) continue;
        const gboolean again = arv_gc_boolean_get_value(node, &error);
        if (passed(&error, port, name, "read after write") && !again != !value)
            genapi_fail(port, name, "wrote %s, reads %d", step, again);
        ++written;
    }
    return written;
}

/* The minimum, the middle (on the increment's grid) and the maximum, each written and read back inside the
 * range; then the value read first. */
static int exercise_integer(ArvGcInteger* node, const char* port, const char* name) {
    GError* error = NULL;
    const gint64 initial = arv_gc_integer_get_value(node, &error);
    const gint64 min = error ? 0 : arv_gc_integer_get_min(node, &error);
    const gint64 max = error ? 0 : arv_gc_integer_get_max(node, &error);
    const gint64 inc = error ? 0 : arv_gc_integer_get_inc(node, &error);
    if (!passed(&error, port, name, "range")) return 0;
    if (inc < 1 || max < min) {
        genapi_fail(port, name,
                    "declares minimum %" G_GINT64_FORMAT ", maximum %" G_GINT64_FORMAT ", increment %" G_GINT64_FORMAT,
                    min, max, inc);
        return 0;
    }
    /* Halving before subtracting keeps the difference within 64 bits even for the full integer
       range. The division and multiplication by the increment then drop the remainder: from 16 to
       1000 by 8, 500 - 8 = 492 becomes 488, and the middle is 504. */
    const gint64 values[3] = {min, min + (max / 2 - min / 2) / inc * inc, max};
    int written = 0;
    for (int i = 0; i < 3; ++i) {
        char step[128];
        /* The text starts with "write" and the number, the form that the exemption pattern "write
           [0-9]*" matches; changing it would turn exempt refusals into failures. */
        snprintf(step, sizeof step, "write %" G_GINT64_FORMAT " (%" G_GINT64_FORMAT " to %" G_GINT64_FORMAT ")",
                 values[i], min, max);
        arv_gc_integer_set_value(node, values[i], &error);
        const int ok = passed(&error, port, name, step);
        after_write(port, name, step);
        /* A refused value does not end the exercise; the remaining ones are still tried, and the
           initial value is put back in any case. */
        if (!ok) continue;
        const gint64 again = arv_gc_integer_get_value(node, &error);
        if (passed(&error, port, name, "read after write") && again != values[i])
            genapi_fail(port, name, "%s: reads %" G_GINT64_FORMAT, step, again);
        ++written;
    }
    arv_gc_integer_set_value(node, initial, &error);
    passed(&error, port, name, "put back");
    after_write(port, name, "put back");
    return written;
}

/* As for integers, where the range is declared (a float without limits offers no particular value); a camera may
 * round a float, so the value read back need only lie in the range. */
static int exercise_float(ArvGcFloat* node, const char* port, const char* name) {
    GError* error = NULL;
    const double initial = arv_gc_float_get_value(node, &error);
    const double min = error ? 0 : arv_gc_float_get_min(node, &error);
    const double max = error ? 0 : arv_gc_float_get_max(node, &error);
    if (!passed(&error, port, name, "range")) return 0;
    /* Answers 0 without a report. The caller still counts the feature among the writable ones,
       with no values written. */
    if (!finite_limit(min) || !finite_limit(max)) return 0;
    /* From -10 to 30 the middle is -10 + 40 / 2 = 10. The limits passed finite_limit(), so the
       difference cannot overflow. */
    const double values[3] = {min, min + (max - min) / 2, max};
    int written = 0;
    for (int i = 0; i < 3; ++i) {
        char step[128];
        snprintf(step, sizeof step, "write %.9g (%.9g to %.9g)", values[i], min, max);
        arv_gc_float_set_value(node, values[i], &error);
        const int ok = passed(&error, port, name, step);
        after_write(port, name, step);
        if (!ok) continue;
        const double again = arv_gc_float_get_value(node, &error);
        /* Written as a negated "inside" test so that a NaN, for which both comparisons are false,
           is reported as well. */
        if (passed(&error, port, name, "read after write") && !(again >= min && again <= max))
            genapi_fail(port, name, "%s: reads %.9g", step, again);
        ++written;
    }
    arv_gc_float_set_value(node, initial, &error);
    passed(&error, port, name, "put back");
    after_write(port, name, "put back");
    return written;
}

static void exercise_children(ArvDomNode* parent, const char* port, int* features, int* written) {
    for (ArvDomNode* node = arv_dom_node_get_first_child(parent); node; node = arv_dom_node_get_next_sibling(node)) {
        if (ARV_IS_GC_GROUP_NODE(node)) {
            exercise_children(node, port, features, written);
            continue;
        }
        /* Strings and registers are left out because they declare no set of entries or limits to
           try. The register test also drops integer registers, so a number is exercised through
           the features built on such a register. */
        if (!ARV_IS_GC_FEATURE_NODE(node) || ARV_IS_GC_COMMAND(node) || ARV_IS_GC_CATEGORY(node) ||
            ARV_IS_GC_PORT(node) || ARV_IS_GC_REGISTER(node) || ARV_IS_GC_STRING(node))
            continue;
        ArvGcFeatureNode* feature = ARV_GC_FEATURE_NODE(node);
        /* Asked when the walk reaches the feature, not beforehand, since earlier writes can lock
           or unlock later features. */
        if (!writable_now(feature)) continue;
        const char* name = arv_gc_feature_node_get_name(feature);
        int n = 0;
        if (ARV_IS_GC_ENUMERATION(node))
            n = exercise_enumeration(ARV_GC_ENUMERATION(node), port, name);
        else if (ARV_IS_GC_BOOLEAN(node))
            n = exercise_boolean(ARV_GC_BOOLEAN(node), port, name);
        else if (ARV_IS_GC_INTEGER(node))
            n = exercise_integer(ARV_GC_INTEGER(node), port, name);
        else if (ARV_IS_GC_FLOAT(node))
            n = exercise_float(ARV_GC_FLOAT(node), port, name);
        else
            continue;
        /* Counts the features tried, including those for which no value was accepted. */
        ++*features;
        *written += n;
    }
}

void genapi_exercise_port(const struct GenapiPort* port, const char* port_name) {
    char file[256];
    uint64_t size = 0;
    char* xml = NULL;
    TqPortDevice* device = port_device(port, port_name, &xml, &size, file, sizeof file);
    if (!device) return;
    ArvGc* gc = new_gc(ARV_DEVICE(device), xml, (size_t)size, port_name);
    if (gc) {
        /* The reread after each write is part of this exercise, so it does not depend on
           genapi_watch_writes. */
        watch(gc);
        /* Remembered so that the summary shows the enumeration reads of this port and not of the
           whole run. */
        const int before = genapi_enumerations_read;
        int features = 0, written = 0;
        ArvDomElement* root = arv_dom_document_get_document_element(ARV_DOM_DOCUMENT(gc));
        if (root) exercise_children(ARV_DOM_NODE(root), port_name, &features, &written);
        printf("port %s: %d writable features, %d entries and values written, %d enumeration reads after them\n",
               port_name, features, written, genapi_enumerations_read - before);
        /* Before the release of the tree, for the same reason as elsewhere: the list holds
           borrowed nodes. */
        unwatch();
        g_object_unref(gc);
    }
    g_object_unref(device);
    g_free(xml);
}

/* The port is left zeroed, so the access functions use the given memory. The memory is neither
   copied nor owned: the caller keeps it alive for as long as the device, sees feature writes in
   it, and releases the device with g_object_unref. */
ArvDevice* genapi_memory_device_new(guint8* memory, size_t size) {
    TqPortDevice* device = g_object_new(tq_port_device_get_type(), NULL);
    device->memory = memory;
    device->memory_size = size;
    return ARV_DEVICE(device);
}
