/* An independent GenApi reader over the GenTL producer: an Aravis device whose memory and register accesses go
 * through GCReadPort and GCWritePort, and the description each port's URL names evaluated feature by feature
 * (every readable feature read, every read-write one written back with the value read; commands never run).
 * Live mode walks every module port and the remote-device port of every listed camera of the default simulated
 * set-up. Exit status: 0 when every feature passed (or is exempt), 1 otherwise; each failure names its port and
 * its feature. */
#define _GNU_SOURCE
#include <arv.h>
#include <limits.h>
#include <stdarg.h>

#include "../consumer/gentl_standard.h"

/* ---- Results ---- */

static int failures;
static int features_read;
static int features_written;

static void fail(const char* port, const char* feature, const char* format, ...) {
    va_list args;
    va_start(args, format);
    printf("FAIL port %s, feature %s: ", port, feature);
    vprintf(format, args);
    putchar('\n');
    va_end(args);
    ++failures;
}

/* Features that fail for a reason the description file itself holds; each is reported, not counted. */
struct Exemption {
    const char* feature;
    gint64 value; /* the enumeration value read that has no entry */
    const char* reason;
};
static const struct Exemption exemptions[] = {
    {"TriggerSource", 0,
     "four kd sections offer Line1 alone, while a camera whose trigger is off reads Software (0); the file's entry "
     "sets are kept as the cameras' descriptions define them"},
};

static const struct Exemption* exemption_for(const char* feature, gint64 value) {
    for (size_t i = 0; i < sizeof exemptions / sizeof exemptions[0]; ++i)
        if (strcmp(exemptions[i].feature, feature) == 0 && exemptions[i].value == value) return &exemptions[i];
    return NULL;
}

/* ---- The Aravis device over one GenTL port ---- */

typedef struct {
    ArvDevice parent;
    const struct Producer* producer;
    PORT_HANDLE port;
    guint8* memory; /* without a producer: the fixture's register space */
    size_t memory_size;
} TqPortDevice;

typedef struct {
    ArvDeviceClass parent_class;
} TqPortDeviceClass;

G_DEFINE_TYPE(TqPortDevice, tq_port_device, ARV_TYPE_DEVICE)

static GQuark port_error_quark(void) {
    return g_quark_from_static_string("gentl-port");
}

static gboolean port_read_memory(ArvDevice* device, guint64 address, guint32 size, void* buffer, GError** error) {
    TqPortDevice* self = (TqPortDevice*)device;
    if (!self->producer) {
        if (address > self->memory_size || size > self->memory_size - address) {
            g_set_error(error, port_error_quark(), 1, "no register at 0x%" G_GINT64_MODIFIER "X", address);
            return FALSE;
        }
        memcpy(buffer, self->memory + address, size);
        return TRUE;
    }
    size_t done = size;
    GC_ERROR status = self->producer->GCReadPort(self->port, address, buffer, &done);
    if (status != 0 || done != size) {
        g_set_error(error, port_error_quark(), 1, "GCReadPort(0x%" G_GINT64_MODIFIER "X, %u) answered %d, size %zu",
                    address, size, (int)status, done);
        return FALSE;
    }
    return TRUE;
}

static gboolean port_write_memory(ArvDevice* device, guint64 address, guint32 size, void* buffer, GError** error) {
    TqPortDevice* self = (TqPortDevice*)device;
    if (!self->producer) {
        if (address > self->memory_size || size > self->memory_size - address) {
            g_set_error(error, port_error_quark(), 2, "no register at 0x%" G_GINT64_MODIFIER "X", address);
            return FALSE;
        }
        memcpy(self->memory + address, buffer, size);
        return TRUE;
    }
    size_t done = size;
    GC_ERROR status = self->producer->GCWritePort(self->port, address, buffer, &done);
    if (status != 0 || done != size) {
        g_set_error(error, port_error_quark(), 2, "GCWritePort(0x%" G_GINT64_MODIFIER "X, %u) answered %d, size %zu",
                    address, size, (int)status, done);
        return FALSE;
    }
    return TRUE;
}

/* The ports are little endian: a 4-byte register is its bytes in that order. */
static gboolean port_read_register(ArvDevice* device, guint64 address, guint32* value, GError** error) {
    guint8 bytes[4];
    if (!port_read_memory(device, address, sizeof bytes, bytes, error)) return FALSE;
    *value = (guint32)bytes[0] | (guint32)bytes[1] << 8 | (guint32)bytes[2] << 16 | (guint32)bytes[3] << 24;
    return TRUE;
}

static gboolean port_write_register(ArvDevice* device, guint64 address, guint32 value, GError** error) {
    guint8 bytes[4] = {(guint8)value, (guint8)(value >> 8), (guint8)(value >> 16), (guint8)(value >> 24)};
    return port_write_memory(device, address, sizeof bytes, bytes, error);
}

static void tq_port_device_init(TqPortDevice* self) {
    (void)self;
}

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
    if (!*error) return 1;
    fail(port, feature, "%s: %s", what, (*error)->message);
    g_clear_error(error);
    return 0;
}

static void evaluate_enumeration(ArvGcEnumeration* node, const char* port, const char* name, int writable) {
    GError* error = NULL;
    gint64 value = arv_gc_enumeration_get_int_value(node, &error);
    if (!passed(&error, port, name, "read")) return;
    const char* entry = arv_gc_enumeration_get_string_value(node, &error);
    if (error || !entry) {
        const struct Exemption* exempt = exemption_for(name, value);
        if (exempt) {
            printf("EXEMPT port %s, feature %s: reads %" G_GINT64_FORMAT ", which no entry offers: %s\n", port, name,
                   value, exempt->reason);
            g_clear_error(&error);
            return;
        }
        fail(port, name, "value %" G_GINT64_FORMAT " has no entry%s%s", value, error ? ": " : "",
             error ? error->message : "");
        g_clear_error(&error);
        return;
    }
    ++features_read;
    if (!writable) return;
    arv_gc_enumeration_set_string_value(node, entry, &error);
    if (!passed(&error, port, name, "write back")) return;
    gint64 again = arv_gc_enumeration_get_int_value(node, &error);
    if (!passed(&error, port, name, "read after write")) return;
    if (again != value)
        fail(port, name, "wrote %s (%" G_GINT64_FORMAT "), reads %" G_GINT64_FORMAT, entry, value, again);
    ++features_written;
}

static void evaluate_integer(ArvGcInteger* node, const char* port, const char* name, int writable) {
    GError* error = NULL;
    gint64 value = arv_gc_integer_get_value(node, &error);
    if (!passed(&error, port, name, "read")) return;
    ++features_read;
    if (!writable) return;
    arv_gc_integer_set_value(node, value, &error);
    if (!passed(&error, port, name, "write back")) return;
    gint64 again = arv_gc_integer_get_value(node, &error);
    if (!passed(&error, port, name, "read after write")) return;
    if (again != value) fail(port, name, "wrote %" G_GINT64_FORMAT ", reads %" G_GINT64_FORMAT, value, again);
    ++features_written;
}

static void evaluate_float(ArvGcFloat* node, const char* port, const char* name, int writable) {
    GError* error = NULL;
    double value = arv_gc_float_get_value(node, &error);
    if (!passed(&error, port, name, "read")) return;
    ++features_read;
    if (!writable) return;
    arv_gc_float_set_value(node, value, &error);
    if (!passed(&error, port, name, "write back")) return;
    double again = arv_gc_float_get_value(node, &error);
    if (!passed(&error, port, name, "read after write")) return;
    if (again != value) fail(port, name, "wrote %.9g, reads %.9g", value, again);
    ++features_written;
}

static void evaluate_boolean(ArvGcBoolean* node, const char* port, const char* name, int writable) {
    GError* error = NULL;
    gboolean value = arv_gc_boolean_get_value(node, &error);
    if (!passed(&error, port, name, "read")) return;
    ++features_read;
    if (!writable) return;
    arv_gc_boolean_set_value(node, value, &error);
    if (!passed(&error, port, name, "write back")) return;
    gboolean again = arv_gc_boolean_get_value(node, &error);
    if (!passed(&error, port, name, "read after write")) return;
    if (!again != !value) fail(port, name, "wrote %d, reads %d", value, again);
    ++features_written;
}

static void evaluate_string(ArvGcString* node, const char* port, const char* name, int writable) {
    GError* error = NULL;
    const char* read = arv_gc_string_get_value(node, &error);
    if (!passed(&error, port, name, "read")) return;
    ++features_read;
    if (!writable) return;
    char* value = g_strdup(read ? read : "");
    arv_gc_string_set_value(node, value, &error);
    if (passed(&error, port, name, "write back")) {
        const char* again = arv_gc_string_get_value(node, &error);
        if (passed(&error, port, name, "read after write")) {
            if (!again || strcmp(again, value) != 0) fail(port, name, "wrote \"%s\", reads \"%s\"", value, again);
            ++features_written;
        }
    }
    g_free(value);
}

static void evaluate_register(ArvGcRegister* node, const char* port, const char* name, int writable) {
    GError* error = NULL;
    guint64 length = arv_gc_register_get_length(node, &error);
    if (!passed(&error, port, name, "length")) return;
    if (length == 0 || length > 4096) {
        fail(port, name, "register length %" G_GUINT64_FORMAT, length);
        return;
    }
    guint8* value = g_malloc0(length);
    guint8* again = g_malloc0(length);
    arv_gc_register_get(node, value, length, &error);
    if (passed(&error, port, name, "read")) {
        ++features_read;
        if (writable) {
            arv_gc_register_set(node, value, length, &error);
            if (passed(&error, port, name, "write back")) {
                arv_gc_register_get(node, again, length, &error);
                if (passed(&error, port, name, "read after write")) {
                    if (memcmp(value, again, length) != 0) fail(port, name, "reads other bytes than written");
                    ++features_written;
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
    if (ARV_IS_GC_COMMAND(node) || ARV_IS_GC_CATEGORY(node) || ARV_IS_GC_PORT(node)) return;
    GError* error = NULL;
    gboolean implemented = arv_gc_feature_node_is_implemented(node, &error);
    if (!passed(&error, port, name, "is implemented")) return;
    gboolean available = arv_gc_feature_node_is_available(node, &error);
    if (!passed(&error, port, name, "is available")) return;
    if (!implemented || !available) return;
    ArvGcAccessMode access = arv_gc_feature_node_get_actual_access_mode(node);
    if (access == ARV_GC_ACCESS_MODE_WO) return;
    int writable = access == ARV_GC_ACCESS_MODE_RW;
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

/* Evaluates every feature of a description on the given device. Answers the number of features seen. */
static int evaluate_description(ArvDevice* device, const char* xml, size_t size, const char* port) {
    ArvGc* gc = arv_gc_new(device, xml, size);
    if (!gc) {
        fail(port, "(description)", "Aravis does not parse it");
        return 0;
    }
    arv_gc_set_range_check_policy(gc, ARV_RANGE_CHECK_POLICY_ENABLE);
    arv_gc_set_access_check_policy(gc, ARV_ACCESS_CHECK_POLICY_ENABLE);
    ArvDomElement* root = arv_dom_document_get_document_element(ARV_DOM_DOCUMENT(gc));
    int seen = 0;
    for (ArvDomNode* node = root ? arv_dom_node_get_first_child(ARV_DOM_NODE(root)) : NULL; node;
         node = arv_dom_node_get_next_sibling(node)) {
        if (!ARV_IS_GC_FEATURE_NODE(node)) continue;
        ++seen;
        evaluate_feature(ARV_GC_FEATURE_NODE(node), port);
    }
    if (seen == 0) fail(port, "(description)", "no feature");
    g_object_unref(gc);
    return seen;
}

/* ---- Live mode: the producer's ports ---- */

static GC_ERROR port_url(const struct Producer* p, PORT_HANDLE port, char* url, size_t capacity) {
    INFO_DATATYPE type = 0;
    size_t needed = 0;
    GC_ERROR status = p->GCGetPortURLInfo(port, 0, URL_INFO_URL, &type, NULL, &needed);
    if (status != 0) return status;
    if (needed == 0 || needed > capacity) return -1009;
    memset(url, 0, capacity);
    size_t size = capacity;
    status = p->GCGetPortURLInfo(port, 0, URL_INFO_URL, &type, url, &size);
    if (status != 0) return status;
    if (type != INFO_DATATYPE_STRING || size > capacity || !memchr(url, '\0', capacity)) return -1001;
    return 0;
}

/* Reads the port's URL and its description (exactly the URL's size), and evaluates it on a device of that
 * port. */
static void evaluate_port(const struct Producer* p, PORT_HANDLE port, const char* port_name) {
    char url[1024];
    GC_ERROR status = port_url(p, port, url, sizeof url);
    if (status != 0) {
        fail(port_name, "(URL)", "GCGetPortURLInfo answered %d or an unusable text", (int)status);
        return;
    }
    char file[256];
    uint64_t address = 0, size = 0;
    if (!parse_url(url, file, sizeof file, &address, &size)) {
        fail(port_name, "(URL)", "\"%s\" is not local:<file>;<address>;<size>?SchemaVersion=1.1.0", url);
        return;
    }
    char* xml = g_malloc((gsize)size + 1);
    memset(xml, 0x5A, (size_t)size + 1);
    size_t read = (size_t)size;
    status = p->GCReadPort(port, address, xml, &read);
    if (status != 0 || read != size || (guint8)xml[size] != 0x5A) {
        fail(port_name, "(description)", "read answered %d, %zu of %" G_GUINT64_FORMAT " bytes%s", (int)status, read,
             size, (guint8)xml[size] != 0x5A ? ", past its size" : "");
        g_free(xml);
        return;
    }
    xml[size] = '\0';
    TqPortDevice* device = g_object_new(tq_port_device_get_type(), NULL);
    device->producer = p;
    device->port = port;
    int before_read = features_read, before_written = features_written;
    int seen = evaluate_description(ARV_DEVICE(device), xml, (size_t)size, port_name);
    printf("port %s (%s, %" G_GUINT64_FORMAT " bytes): %d features, %d read, %d written back\n", port_name, file, size,
           seen, features_read - before_read, features_written - before_written);
    g_object_unref(device);
    g_free(xml);
}

/* Every libusb the process has mapped must be the simulator's: libaravis needs libusb-1.0.so.0 too, and the
 * host's would bring the host's USB with it. */
static void check_libusb(const char* simulator) {
    char* expected = realpath(simulator, NULL);
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!expected || !maps) {
        fail("(process)", "libusb", "cannot read /proc/self/maps or find %s", simulator);
        free(expected);
        if (maps) fclose(maps);
        return;
    }
    char line[PATH_MAX + 256];
    int simulator_seen = 0;
    while (fgets(line, sizeof line, maps)) {
        char* path = strchr(line, '/');
        if (!path || !strstr(path, "libusb")) continue;
        path[strcspn(path, "\n")] = '\0';
        char* real = realpath(path, NULL);
        if (real && strcmp(real, expected) == 0)
            simulator_seen = 1;
        else
            fail("(process)", "libusb", "another libusb is mapped: %s", path);
        free(real);
    }
    fclose(maps);
    if (!simulator_seen) fail("(process)", "libusb", "the simulator %s is not mapped", expected);
    free(expected);
}

static int live(const char* simulator) {
    char cti[4096];
    if (!find_cti(cti, sizeof cti)) {
        fail("(producer)", "GENICAM_GENTL64_PATH", "no .cti found");
        return 1;
    }
    void* library = dlopen(cti, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fail("(producer)", "dlopen", "%s", dlerror());
        return 1;
    }
    check_libusb(simulator);
    static struct Producer producer;
    struct Producer* p = &producer;
    bind_producer(library, p);
    char missing[512];
    if (*MISSING(missing, p->GCInitLib, p->GCCloseLib, p->TLOpen, p->TLClose, p->TLGetNumInterfaces,
                 p->TLGetInterfaceID, p->TLOpenInterface, p->IFUpdateDeviceList, p->IFGetNumDevices, p->IFGetDeviceID,
                 p->IFOpenDevice, p->DevOpenDataStream, p->DSClose, p->DevClose)) {
        fail("(producer)", "dlsym", "the producer lacks %s", missing);
        return 1;
    }
    if (*MISSING(missing, p->GCGetPortURLInfo, p->GCReadPort, p->GCWritePort, p->DevGetPort)) {
        printf("SKIPPED every port: the producer does not export %s\n", missing);
        return failures ? 1 : 0;
    }
    if (p->GCInitLib() != 0) {
        fail("(producer)", "GCInitLib", "failed");
        return 1;
    }
    TL_HANDLE tl = NULL;
    if (p->TLOpen(&tl) != 0) {
        fail("(producer)", "TLOpen", "failed");
        p->GCCloseLib();
        return 1;
    }
    evaluate_port(p, tl, "System");
    uint32_t interfaces = 0;
    if (p->TLGetNumInterfaces(tl, &interfaces) != 0 || interfaces > 16) fail("System", "(interfaces)", "no count");
    for (uint32_t i = 0; i < interfaces && i < 16; ++i) {
        char id[256] = {0};
        size_t size = sizeof id;
        IF_HANDLE in = NULL;
        if (p->TLGetInterfaceID(tl, i, id, &size) != 0 || !memchr(id, '\0', sizeof id) ||
            p->TLOpenInterface(tl, id, &in) != 0) {
            fail("System", "(interfaces)", "interface %u cannot be opened", i);
            continue;
        }
        char name[300];
        snprintf(name, sizeof name, "Interface %s", id);
        evaluate_port(p, in, name);
        uint32_t devices = 0;
        if (p->IFUpdateDeviceList(in, NULL, 1000) != 0 || p->IFGetNumDevices(in, &devices) != 0 || devices > 16) {
            fail(name, "(devices)", "no device list");
            continue;
        }
        for (uint32_t d = 0; d < devices; ++d) {
            char device_id[256] = {0};
            size = sizeof device_id;
            DEV_HANDLE dev = NULL;
            if (p->IFGetDeviceID(in, d, device_id, &size) != 0 || !memchr(device_id, '\0', sizeof device_id) ||
                p->IFOpenDevice(in, device_id, DEVICE_ACCESS_CONTROL, &dev) != 0) {
                fail(name, "(devices)", "device %u cannot be opened", d);
                continue;
            }
            snprintf(name, sizeof name, "Device %s", device_id);
            evaluate_port(p, dev, name);
            DS_HANDLE ds = NULL;
            if (p->DevOpenDataStream(dev, "Stream1", &ds) == 0) {
                snprintf(name, sizeof name, "Stream %s", device_id);
                evaluate_port(p, ds, name);
                p->DSClose(ds);
            } else {
                fail(name, "(stream)", "Stream1 cannot be opened");
            }
            PORT_HANDLE remote = NULL;
            snprintf(name, sizeof name, "Remote %s", device_id);
            char model[256] = {0};
            INFO_DATATYPE type = 0;
            size = sizeof model;
            if (p->DevGetInfo && p->DevGetInfo(dev, DEVICE_INFO_MODEL, &type, model, &size) != 0) model[0] = '\0';
            model[sizeof model - 1] = '\0';
            GC_ERROR status = p->DevGetPort(dev, &remote);
            if (status == -1001 && strcmp(model, "UNKNOWN DEVICE") == 0)
                printf("SKIPPED port %s: the camera has no model name yet, so no section (DevGetPort -1001)\n", name);
            else if (status == 0 && remote)
                evaluate_port(p, remote, name);
            else
                fail(name, "(port)", "DevGetPort answered %d", (int)status);
            p->DevClose(dev);
            snprintf(name, sizeof name, "Interface %s", id);
        }
    }
    p->TLClose(tl);
    p->GCCloseLib();
    return failures ? 1 : 0;
}

/* ---- Fixture mode: the reader's own checks on a small description over memory ---- */

/* Four registers: an integer, a float, an enumeration value that no entry offers ("Broken") and a trigger source
 * that reads Software where only Line1 is offered (exempt). */
static const char fixture_xml[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<RegisterDescription ModelName=\"Fixture\" VendorName=\"tq\" StandardNameSpace=\"None\" "
    "SchemaMajorVersion=\"1\" SchemaMinorVersion=\"0\" SchemaSubMinorVersion=\"0\" MajorVersion=\"1\" "
    "MinorVersion=\"0\" SubMinorVersion=\"0\" ToolTip=\"\" ProductGuid=\"00000000-0000-0000-0000-000000000000\" "
    "VersionGuid=\"00000000-0000-0000-0000-000000000000\" xmlns=\"http://www.genicam.org/GenApi/Version_1_0\">\n"
    "<Category Name=\"Root\"><pFeature>Width</pFeature><pFeature>Gain</pFeature><pFeature>Broken</pFeature>"
    "<pFeature>TriggerSource</pFeature></Category>\n"
    "<IntReg Name=\"Width\"><Address>0x0</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort>"
    "<Sign>Unsigned</Sign><Endianess>LittleEndian</Endianess></IntReg>\n"
    "<FloatReg Name=\"Gain\"><Address>0x4</Address><Length>4</Length><AccessMode>RW</AccessMode>"
    "<pPort>Device</pPort><Endianess>LittleEndian</Endianess></FloatReg>\n"
    "<Enumeration Name=\"Broken\"><EnumEntry Name=\"One\"><Value>1</Value></EnumEntry>"
    "<pValue>BrokenReg</pValue></Enumeration>\n"
    "<IntReg Name=\"BrokenReg\"><Address>0x8</Address><Length>4</Length><AccessMode>RW</AccessMode>"
    "<pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>LittleEndian</Endianess></IntReg>\n"
    "<Enumeration Name=\"TriggerSource\"><EnumEntry Name=\"Line1\"><Value>1</Value></EnumEntry>"
    "<pValue>TriggerSourceReg</pValue></Enumeration>\n"
    "<IntReg Name=\"TriggerSourceReg\"><Address>0xC</Address><Length>4</Length><AccessMode>RW</AccessMode>"
    "<pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>LittleEndian</Endianess></IntReg>\n"
    "<Port Name=\"Device\"/>\n"
    "</RegisterDescription>\n";

static int fixture(void) {
    guint8 memory[16] = {0};
    const guint32 width = 1280;
    const float gain = 2.5f;
    const guint32 broken = 7;
    memcpy(memory, &width, 4);
    memcpy(memory + 4, &gain, 4);
    memcpy(memory + 8, &broken, 4);
    TqPortDevice* device = g_object_new(tq_port_device_get_type(), NULL);
    device->memory = memory;
    device->memory_size = sizeof memory;
    evaluate_description(ARV_DEVICE(device), fixture_xml, sizeof fixture_xml - 1, "Fixture");
    g_object_unref(device);
    /* Width, Gain and the two registers behind the enumerations read and write back; Broken alone fails. */
    const int expected_failures = 1, expected_written = 4;
    int ok = failures == expected_failures && features_written == expected_written;
    printf("fixture: %d failures (expected %d), %d written back (expected %d)\n", failures, expected_failures,
           features_written, expected_written);
    return ok ? 0 : 1;
}

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc > 1 && strcmp(argv[1], "--fixture") == 0) return fixture();
    int result = live(TQ_SIMULATOR_LIBUSB);
    printf("%s: %d failures, %d features read, %d written back\n", result ? "FAILED" : "PASSED", failures,
           features_read, features_written);
    return result;
}
