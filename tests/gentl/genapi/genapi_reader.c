/* An independent GenApi reader over the GenTL producer: an Aravis device whose memory and register accesses go
 * through GCReadPort and GCWritePort, and the description each port's URL names evaluated feature by feature
 * (every readable feature read, every read-write one written back with the value read; commands never run).
 * Live mode walks every module port and the remote-device port of every listed camera of the default simulated
 * set-up; on a remote port it also walks the region and writes every entry and value the description offers,
 * reading every enumeration after each of its writes. Exit status: 0 when every feature passed (or is exempt), 1
 * otherwise; each failure names its port and its feature. */
#define _GNU_SOURCE
#include <arv.h>
#include <limits.h>
#include <stdarg.h>

#include "../consumer/gentl_standard.h"
#include "../consumer/sim_link.h"
#include "genapi_eval.h"

/* ---- Live mode: the producer's ports ---- */

/* Every libusb the process has mapped must be the simulator's: libaravis needs libusb-1.0.so.0 too, and the
 * host's would bring the host's USB with it. */
static void check_libusb(const char* simulator) {
    char* expected = realpath(simulator, NULL);
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!expected || !maps) {
        genapi_fail("(process)", "libusb", "cannot read /proc/self/maps or find %s", simulator);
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
            genapi_fail("(process)", "libusb", "another libusb is mapped: %s", path);
        free(real);
    }
    fclose(maps);
    if (!simulator_seen) genapi_fail("(process)", "libusb", "the simulator %s is not mapped", expected);
    free(expected);
}

static int live(const char* simulator) {
    char cti[4096];
    if (!find_cti(cti, sizeof cti)) {
        genapi_fail("(producer)", "GENICAM_GENTL64_PATH", "no .cti found");
        return 1;
    }
    void* library = dlopen(cti, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        genapi_fail("(producer)", "dlopen", "%s", dlerror());
        return 1;
    }
    check_libusb(simulator);
    genapi_watch_writes = 1;
    if (fix_simulated_link_rate(library) != 0) {
        genapi_fail("(producer)", "test set-up", "the link rate cannot be fixed");
        return 1;
    }
    static struct Producer producer;
    struct Producer* p = &producer;
    bind_producer(library, p);
    char missing[512];
    if (*MISSING(missing, p->GCInitLib, p->GCCloseLib, p->TLOpen, p->TLClose, p->TLGetNumInterfaces,
                 p->TLGetInterfaceID, p->TLOpenInterface, p->IFUpdateDeviceList, p->IFGetNumDevices, p->IFGetDeviceID,
                 p->IFOpenDevice, p->DevOpenDataStream, p->DSClose, p->DevClose)) {
        genapi_fail("(producer)", "dlsym", "the producer lacks %s", missing);
        return 1;
    }
    if (*MISSING(missing, p->GCGetPortURLInfo, p->GCReadPort, p->GCWritePort, p->DevGetPort)) {
        printf("SKIPPED every port: the producer does not export %s\n", missing);
        return genapi_failures ? 1 : 0;
    }
    if (p->GCInitLib() != 0) {
        genapi_fail("(producer)", "GCInitLib", "failed");
        return 1;
    }
    TL_HANDLE tl = NULL;
    if (p->TLOpen(&tl) != 0) {
        genapi_fail("(producer)", "TLOpen", "failed");
        p->GCCloseLib();
        return 1;
    }
    genapi_evaluate_port(&(struct GenapiPort){tl, p->GCReadPort, p->GCWritePort, p->GCGetPortURLInfo}, "System");
    uint32_t interfaces = 0;
    if (p->TLGetNumInterfaces(tl, &interfaces) != 0 || interfaces > 16)
        genapi_fail("System", "(interfaces)", "no count");
    for (uint32_t i = 0; i < interfaces && i < 16; ++i) {
        char id[256] = {0};
        size_t size = sizeof id;
        IF_HANDLE in = NULL;
        if (p->TLGetInterfaceID(tl, i, id, &size) != 0 || !memchr(id, '\0', sizeof id) ||
            p->TLOpenInterface(tl, id, &in) != 0) {
            genapi_fail("System", "(interfaces)", "interface %u cannot be opened", i);
            continue;
        }
        char name[300];
        snprintf(name, sizeof name, "Interface %s", id);
        genapi_evaluate_port(&(struct GenapiPort){in, p->GCReadPort, p->GCWritePort, p->GCGetPortURLInfo}, name);
        uint32_t devices = 0;
        if (p->IFUpdateDeviceList(in, NULL, 1000) != 0 || p->IFGetNumDevices(in, &devices) != 0 || devices > 16) {
            genapi_fail(name, "(devices)", "no device list");
            continue;
        }
        for (uint32_t d = 0; d < devices; ++d) {
            char device_id[256] = {0};
            size = sizeof device_id;
            DEV_HANDLE dev = NULL;
            if (p->IFGetDeviceID(in, d, device_id, &size) != 0 || !memchr(device_id, '\0', sizeof device_id) ||
                p->IFOpenDevice(in, device_id, DEVICE_ACCESS_CONTROL, &dev) != 0) {
                genapi_fail(name, "(devices)", "device %u cannot be opened", d);
                continue;
            }
            snprintf(name, sizeof name, "Device %s", device_id);
            genapi_evaluate_port(&(struct GenapiPort){dev, p->GCReadPort, p->GCWritePort, p->GCGetPortURLInfo}, name);
            DS_HANDLE ds = NULL;
            if (p->DevOpenDataStream(dev, "Stream1", &ds) == 0) {
                snprintf(name, sizeof name, "Stream %s", device_id);
                genapi_evaluate_port(&(struct GenapiPort){ds, p->GCReadPort, p->GCWritePort, p->GCGetPortURLInfo},
                                     name);
                p->DSClose(ds);
            } else {
                genapi_fail(name, "(stream)", "Stream1 cannot be opened");
            }
            PORT_HANDLE remote = NULL;
            snprintf(name, sizeof name, "Remote %s", device_id);
            char model[256] = {0};
            INFO_DATATYPE type = 0;
            size = sizeof model;
            if (p->DevGetInfo && p->DevGetInfo(dev, DEVICE_INFO_MODEL, &type, model, &size) != 0) model[0] = '\0';
            model[sizeof model - 1] = '\0';
            GC_ERROR status = p->DevGetPort(dev, &remote);
            if (status == -1001 && getenv("TQ_GENTL_NO_DESCRIPTIONS"))
                printf("SKIPPED port %s: the build's device description file is a placeholder without camera sections "
                       "(DevGetPort -1001)\n",
                       name);
            else if (status == -1001 && strcmp(model, "UNKNOWN DEVICE") == 0)
                printf("SKIPPED port %s: the camera has no model name yet, so no section (DevGetPort -1001)\n", name);
            else if (status == 0 && remote) {
                const struct GenapiPort port = {remote, p->GCReadPort, p->GCWritePort, p->GCGetPortURLInfo};
                genapi_evaluate_port(&port, name);
                genapi_walk_region(&port, name);
                genapi_exercise_port(&port, name);
            } else
                genapi_fail(name, "(port)", "DevGetPort answered %d", (int)status);
            p->DevClose(dev);
            snprintf(name, sizeof name, "Interface %s", id);
        }
    }
    p->TLClose(tl);
    p->GCCloseLib();
    return genapi_failures ? 1 : 0;
}

/* ---- Fixture mode: the reader's own checks on a small description over memory ---- */

/* Four registers: an integer, a float, an enumeration value that no entry offers ("Broken") and a pixel format
 * that reads BayerRG8 where only GR entries are offered (exempt on the port of a GR kb section). */
static const char fixture_xml[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<RegisterDescription ModelName=\"Fixture\" VendorName=\"tq\" StandardNameSpace=\"None\" "
    "SchemaMajorVersion=\"1\" SchemaMinorVersion=\"0\" SchemaSubMinorVersion=\"0\" MajorVersion=\"1\" "
    "MinorVersion=\"0\" SubMinorVersion=\"0\" ToolTip=\"\" ProductGuid=\"00000000-0000-0000-0000-000000000000\" "
    "VersionGuid=\"00000000-0000-0000-0000-000000000000\" xmlns=\"http://www.genicam.org/GenApi/Version_1_0\">\n"
    "<Category Name=\"Root\"><pFeature>Width</pFeature><pFeature>Gain</pFeature><pFeature>Broken</pFeature>"
    "<pFeature>PixelFormat</pFeature></Category>\n"
    "<IntReg Name=\"Width\"><Address>0x0</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort>"
    "<Sign>Unsigned</Sign><Endianess>LittleEndian</Endianess></IntReg>\n"
    "<FloatReg Name=\"Gain\"><Address>0x4</Address><Length>4</Length><AccessMode>RW</AccessMode>"
    "<pPort>Device</pPort><Endianess>LittleEndian</Endianess></FloatReg>\n"
    "<Enumeration Name=\"Broken\"><EnumEntry Name=\"One\"><Value>1</Value></EnumEntry>"
    "<pValue>BrokenReg</pValue></Enumeration>\n"
    "<IntReg Name=\"BrokenReg\"><Address>0x8</Address><Length>4</Length><AccessMode>RW</AccessMode>"
    "<pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>LittleEndian</Endianess></IntReg>\n"
    "<Enumeration Name=\"PixelFormat\"><EnumEntry Name=\"BayerGR8\"><Value>0x01080008</Value></EnumEntry>"
    "<pValue>PixelFormatReg</pValue></Enumeration>\n"
    "<IntReg Name=\"PixelFormatReg\"><Address>0xC</Address><Length>4</Length><AccessMode>RW</AccessMode>"
    "<pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>LittleEndian</Endianess></IntReg>\n"
    "<Port Name=\"Device\"/>\n"
    "</RegisterDescription>\n";

static int fixture(void) {
    guint8 memory[16] = {0};
    const guint32 width = 1280;
    const float gain = 2.5f;
    const guint32 broken = 7, bayer_rg8 = 0x01080009;
    memcpy(memory, &width, 4);
    memcpy(memory + 4, &gain, 4);
    memcpy(memory + 8, &broken, 4);
    memcpy(memory + 12, &bayer_rg8, 4);
    ArvDevice* device = genapi_memory_device_new(memory, sizeof memory);
    genapi_evaluate_description(device, fixture_xml, sizeof fixture_xml - 1, "TQ-130 Color on IIDC");
    g_object_unref(device);
    /* Width, Gain and the two registers behind the enumerations read and write back; Broken alone fails. */
    const int expected_failures = 1, expected_written = 4, expected_exempted = 1;
    int ok = genapi_failures == expected_failures && genapi_features_written == expected_written &&
             genapi_exempted == expected_exempted;
    printf("fixture: %d failures (expected %d), %d written back (expected %d), %d exempt (expected %d)\n",
           genapi_failures, expected_failures, genapi_features_written, expected_written, genapi_exempted,
           expected_exempted);
    return ok ? 0 : 1;
}

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc > 1 && strcmp(argv[1], "--fixture") == 0) return fixture();
    int result = live(TQ_SIMULATOR_LIBUSB);
    genapi_report_exemptions();
    printf("%s: %d failures, %d features read, %d written back, %d enumeration reads after writes\n",
           result ? "FAILED" : "PASSED", genapi_failures, genapi_features_read, genapi_features_written,
           genapi_enumerations_read);
    return result;
}
