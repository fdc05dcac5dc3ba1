/* The GenApi evaluation of GenTL port descriptions with Aravis: a port as three calls, an Aravis device over it,
 * and the results of every feature read and written back. Usable from C and C++. */
#ifndef TQ_TESTS_GENAPI_EVAL_H
#define TQ_TESTS_GENAPI_EVAL_H

#include <arv.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A port: its handle, and the producer's GCReadPort, GCWritePort and GCGetPortURLInfo. */
struct GenapiPort {
    void* handle;
    int32_t (*read)(void* port, uint64_t address, void* data, size_t* size);
    int32_t (*write)(void* port, uint64_t address, const void* data, size_t* size);
    int32_t (*url_info)(void* port, uint32_t index, int32_t command, int32_t* type, void* data, size_t* size);
};

/* Totals over every evaluation of the process. */
extern int genapi_failures;
extern int genapi_features_read;
extern int genapi_features_written;
extern int genapi_exempted;
/* Enumerations read after the reader's writes (each must read a value one of its entries names). */
extern int genapi_enumerations_read;
/* When set, every write of an evaluation (and each walked range of a region) is followed by a read of every
 * enumeration of the description. */
extern int genapi_watch_writes;

/* Prints each exemption that applied, how often, and its reason. */
void genapi_report_exemptions(void);

/* Reports a failure, naming the port and the feature, and counts it. */
void genapi_fail(const char* port, const char* feature, const char* format, ...);

/* Reads the port's URL and exactly the description it names, and evaluates every feature on it. */
void genapi_evaluate_port(const struct GenapiPort* port, const char* port_name);

/* Reads the port's description and walks its Width, Height, OffsetX and OffsetY over their declared ranges and
 * increments: every value written and read back. The region is put back as read. */
void genapi_walk_region(const struct GenapiPort* port, const char* port_name);

/* Writes every entry and value the port's description offers now: each available entry of each writable
 * enumeration, both values of each boolean, the minimum, middle and maximum of each integer and of each float
 * whose range is declared; each read back, and every enumeration read after each write. Each feature is put back
 * as read. */
void genapi_exercise_port(const struct GenapiPort* port, const char* port_name);

/* Evaluates every feature of a description on a device; answers the number of features seen. */
int genapi_evaluate_description(ArvDevice* device, const char* xml, size_t size, const char* port_name);

/* A device over a plain register space (for the reader's own fixture). */
ArvDevice* genapi_memory_device_new(guint8* memory, size_t size);

#ifdef __cplusplus
}
#endif

#endif
