// A parameter read by name (tqGetParamInt of "exposure" at the default log level 3) against a lookup of the
// same name in a std::unordered_map<std::string, int>.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include "platform/platform.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

namespace {

void tq_get_param_int_ours(benchmark::State& state) {
    TraceLevel.store(3);
    void* h = KV_NO_DEVICE;
    // A read needs only the camera context behind the handle: the virtual camera has one.
    if (kvInitialize("B274", 0x800080, &h) != KV_SUCCESS) {
        state.SkipWithError("no virtual camera");
        return;
    }
    int value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tqGetParamInt(h, "exposure", &value));
        benchmark::DoNotOptimize(value);
    }
    kvUninitialize(h);
}

void tq_get_param_int_unordered_map(benchmark::State& state) {
    std::unordered_map<std::string, int> params;
    for (const char* name : {"exposure", "gain", "limit_bandwidth", "device_name", "api_version", "debug_level",
                             "auto_bandwidth_calculation"})
        params[name] = 1000;
    const char* name = "exposure";
    for (auto _ : state) {
        auto it = params.find(name);
        benchmark::DoNotOptimize(it->second);
    }
}

} // namespace

BENCHMARK(tq_get_param_int_ours);
BENCHMARK(tq_get_param_int_unordered_map);
