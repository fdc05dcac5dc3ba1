// A fuzz target is a function of one input. The fuzzing build wraps one of them in libFuzzer's
// entry point; the replay test runs every target over its seed and regression files.
#pragma once

#include <cstddef>
#include <cstdint>

using FuzzTarget = int (*)(const uint8_t* data, size_t size);

#ifdef TQ_FUZZ_ENTRY
#define TQ_FUZZ_EXPORT(target)                                                                                         \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {                                          \
        return target(data, size);                                                                                     \
    }
#else
#define TQ_FUZZ_EXPORT(target)
#endif

int fuzz_timing_text(const uint8_t* data, size_t size);
int fuzz_bad_pixel_list(const uint8_t* data, size_t size);
int fuzz_flash_mount(const uint8_t* data, size_t size);
int fuzz_raw_snapshot(const uint8_t* data, size_t size);
int fuzz_usb20_sections(const uint8_t* data, size_t size);
int fuzz_usb30_reply(const uint8_t* data, size_t size);
int fuzz_cooler_tuning(const uint8_t* data, size_t size);
int fuzz_kv_timing_text(const uint8_t* data, size_t size);
int fuzz_nb_timing_text(const uint8_t* data, size_t size);
int fuzz_kv_stream(const uint8_t* data, size_t size);
int fuzz_kg_link_stream(const uint8_t* data, size_t size);
int fuzz_gentl_ports(const uint8_t* data, size_t size);
int fuzz_gentl_section(const uint8_t* data, size_t size);
