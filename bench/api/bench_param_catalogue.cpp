// The parameter found last by the catalogue's lookup ("device_sn", a stored value behind every other row but
// one) read by name, against a lookup of the same name in a std::unordered_map of all public names.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include "api/param_catalogue.h"
#include "platform/platform.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

namespace {

constexpr const char* kLastStoredName = "device_sn";

void tq_get_param_last_row_ours(benchmark::State& state) {
    TraceLevel.store(3);
    void* h = KV_NO_DEVICE;
    if (kvInitialize("B274", 0x800080, &h) != KV_SUCCESS) {
        state.SkipWithError("no virtual camera");
        return;
    }
    int value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tqGetParamInt(h, kLastStoredName, &value));
        benchmark::DoNotOptimize(value);
    }
    kvUninitialize(h);
}

void tq_get_param_last_row_unordered_map(benchmark::State& state) {
    std::unordered_map<std::string, int> params;
    for (const tqtest::NamedParam& p : tqtest::kCatalogue)
        params[p.name] = 1000;
    const char* name = kLastStoredName;
    for (auto _ : state) {
        auto it = params.find(name);
        benchmark::DoNotOptimize(it->second);
    }
}

} // namespace

BENCHMARK(tq_get_param_last_row_ours);
BENCHMARK(tq_get_param_last_row_unordered_map);
