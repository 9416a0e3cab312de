// CPU cost of the library's calls against the virtual module, next to the
// floor: the virtual module's own exchange (one write and one read through
// the device seam) without the library. Also counts heap allocations per
// call, through the allocator wrapped at link time.
//
//   build/bench/purlane-benchmark
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "purlane.h"
#include "virtual_backend.h"

extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
static unsigned long g_allocations;
void *__wrap_malloc(size_t n) { g_allocations++; return __real_malloc(n); }
void *__wrap_calloc(size_t n, size_t m) { g_allocations++; return __real_calloc(n, m); }
void *__wrap_realloc(void *p, size_t n) { g_allocations++; return __real_realloc(p, n); }
}

namespace {

void Connect(benchmark::State &state)
{
    vm_reset();
    if (PRL_Connect() != 1)
        state.SkipWithError("no virtual module");
    g_allocations = 0;
}

void Report(benchmark::State &state)
{
    state.counters["allocs_per_call"] =
        benchmark::Counter((double)g_allocations / (double)state.iterations());
}

// The floor: what the virtual module costs for one exchange on its own.
void BM_VirtualExchangeFloor(benchmark::State &state)
{
    Connect(state);
    unsigned char request[REPORT_SIZE] = {0, CMD_GET_VERSION};
    unsigned char reply[REPORT_SIZE];
    for (auto _ : state) {
        prl_dev_write(WriteHandle(), request);
        prl_dev_read(ReadHandle(), reply);
        benchmark::DoNotOptimize(reply);
    }
    Report(state);
}
BENCHMARK(BM_VirtualExchangeFloor);

void BM_GetVersion(benchmark::State &state)
{
    Connect(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(PRL_GetVersion());
    Report(state);
}
BENCHMARK(BM_GetVersion);

void BM_GetSerialNumber(benchmark::State &state)
{
    Connect(state);
    unsigned char serial[PRL_SERIAL_MAX];
    for (auto _ : state)
        benchmark::DoNotOptimize(PRL_GetSerialNumber(serial));
    Report(state);
}
BENCHMARK(BM_GetSerialNumber);

void BM_ReadRele(benchmark::State &state)
{
    Connect(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(PRL_ReadRele(2));
    Report(state);
}
BENCHMARK(BM_ReadRele);

void BM_WriteRele(benchmark::State &state)
{
    Connect(state);
    unsigned char on = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(PRL_WriteRele(1, on));
        on ^= 1;
    }
    Report(state);
}
BENCHMARK(BM_WriteRele);

// PRL_Connect with N other HID interfaces listed before the module.
void BM_Connect(benchmark::State &state)
{
    vm_reset();
    vm_device(0)->others = (uint32_t)state.range(0);
    g_allocations = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(PRL_Connect());
    state.SetComplexityN(state.range(0));
    Report(state);
}
BENCHMARK(BM_Connect)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Complexity(benchmark::oN);

} // namespace

BENCHMARK_MAIN();
