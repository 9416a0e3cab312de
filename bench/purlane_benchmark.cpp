// CPU cost of the library's calls against the virtual module, next to the
// floor: the virtual module's own exchange (one write and one read through
// the device seam) without the library. Also counts heap allocations per
// call, through the allocator wrapped at link time. The six functions, the
// same commands on a module handle, listing N modules, the bounded wait
// for a module that another user keeps busy, and the wait of a caller behind
// a neighbour that exchanges back to back.
//
//   build/bench/purlane-benchmark
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "internal.h"
#include "purlane.h"
#include "purlane_modules.h"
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

// The same exchange in its turn: the module's exchange lock taken and given
// back around it, as every library call does, still without the library.
void BM_VirtualExchangeInTurnFloor(benchmark::State &state)
{
    Connect(state);
    prl_lock lock = prl_dev_lock_open("vm:module");
    unsigned char request[REPORT_SIZE] = {0, CMD_GET_VERSION};
    unsigned char reply[REPORT_SIZE];
    for (auto _ : state) {
        prl_dev_lock_take(lock, PRL_BUSY_TIMEOUT_MS);
        prl_dev_write(WriteHandle(), request);
        prl_dev_read(ReadHandle(), reply);
        prl_dev_lock_give(lock);
        benchmark::DoNotOptimize(reply);
    }
    prl_dev_lock_close(lock);
    Report(state);
}
BENCHMARK(BM_VirtualExchangeInTurnFloor);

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

// ---- the same commands on a module handle --------------------------------

struct Handle {
    prl_module *m = nullptr;
    ~Handle() { prl_close(m); }
};

void Open(benchmark::State &state, Handle &h)
{
    vm_reset();
    if (prl_open_first(&h.m) != PRL_OK)
        state.SkipWithError("no virtual module");
    g_allocations = 0;
}

void BM_HandleGetVersion(benchmark::State &state)
{
    Handle h;
    Open(state, h);
    unsigned char v = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(prl_get_version(h.m, &v));
    Report(state);
}
BENCHMARK(BM_HandleGetVersion);

void BM_HandleGetSerial(benchmark::State &state)
{
    Handle h;
    Open(state, h);
    unsigned char serial[PRL_SERIAL_MAX];
    size_t n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(prl_get_serial(h.m, serial, sizeof serial, &n));
    Report(state);
}
BENCHMARK(BM_HandleGetSerial);

void BM_HandleGetRelay(benchmark::State &state)
{
    Handle h;
    Open(state, h);
    int on = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(prl_get_relay(h.m, 2, &on));
    Report(state);
}
BENCHMARK(BM_HandleGetRelay);

void BM_HandleSetRelay(benchmark::State &state)
{
    Handle h;
    Open(state, h);
    int on = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(prl_set_relay(h.m, 1, on));
        on ^= 1;
    }
    Report(state);
}
BENCHMARK(BM_HandleSetRelay);

// Listing N modules: each is opened, identified, asked for its serial
// number and version, and closed.
void BM_ListModules(benchmark::State &state)
{
    vm_reset();
    vm_set_modules(static_cast<int>(state.range(0)));
    std::vector<prl_module_info> infos(static_cast<size_t>(state.range(0)));
    size_t count = 0;
    g_allocations = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(prl_list_modules(infos.data(), infos.size(), &count));
    if (count != infos.size())
        state.SkipWithError("not every module listed");
    state.SetComplexityN(state.range(0));
    Report(state);
}
BENCHMARK(BM_ListModules)->Arg(1)->Arg(10)->Arg(100)->Complexity(benchmark::oN);

// A command on a module whose exchange lock someone else keeps: it waits
// its bound (PRL_BUSY_TIMEOUT_MS) and fails with PRL_E_BUSY. Wall time.
void BM_BusyModuleWait(benchmark::State &state)
{
    Handle h;
    Open(state, h);
    prl_lock other = prl_dev_lock_open(prl_module_path(h.m));
    if (other == nullptr || prl_dev_lock_take(other, 0) != PRL_IO_OK)
        state.SkipWithError("could not hold the module");
    for (auto _ : state)
        if (prl_set_relay(h.m, 1, 1) != PRL_E_BUSY)
            state.SkipWithError("not busy");
    prl_dev_lock_close(other);
    Report(state);
}
BENCHMARK(BM_BusyModuleWait)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A caller behind a neighbour (another handle on another thread) that
// exchanges with the same module back to back: how many of the neighbour's
// exchanges pass while one call of the caller waits for its turn and runs.
// Reported as the median and the maximum over the calls, in exchanges.
void BM_WaitBehindBusyNeighbour(benchmark::State &state)
{
    Handle busy, caller;
    Open(state, busy);
    if (prl_open_first(&caller.m) != PRL_OK)
        state.SkipWithError("no second handle");
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> done{0};
    std::thread neighbour([&] {
        unsigned char v = 0;
        while (!stop)
            if (prl_get_version(busy.m, &v) == PRL_OK)
                done++;
    });
    while (done < 100)
        std::this_thread::yield();
    std::vector<double> waits;
    int on = 0, failures = 0;
    for (auto _ : state) {
        const unsigned long before = done;
        failures += prl_get_relay(caller.m, 1, &on) != PRL_OK;
        waits.push_back(static_cast<double>(done - before));
    }
    stop = true;
    neighbour.join();
    if (failures != 0)
        state.SkipWithError("a call of the caller failed");
    std::sort(waits.begin(), waits.end());
    state.counters["median_exchanges"] = waits.empty() ? 0 : waits[waits.size() / 2];
    state.counters["max_exchanges"] = waits.empty() ? 0 : waits.back();
}
BENCHMARK(BM_WaitBehindBusyNeighbour)->Iterations(10000)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
