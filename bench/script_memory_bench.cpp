// What counting a run's memory costs the rest of the process, and what it costs a run. The
// process's operator new and delete are the counting allocator's (src/script/allocator.cpp):
// outside a run a block must cost what malloc's costs, in time and in bytes.
//
//   NewDeleteOutsideARun      a new and a delete of 32 bytes, no run on the thread
//   NewDeleteInsideARun       the same while a run's scope is open (counted and recorded)
//   MallocFree                malloc and free of 32 bytes, for comparison
//   SmallStringsOutsideARun   2,000,000 strings of 40 bytes: the counter "bytes_per_string" is
//                             what the process's heap grew by per string (mallinfo2)
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "script/limits.h"

namespace {

void NewDeleteOutsideARun(benchmark::State& state) {
  for (auto _ : state) {
    void* block = ::operator new(32);
    benchmark::DoNotOptimize(block);
    ::operator delete(block);
  }
}
BENCHMARK(NewDeleteOutsideARun);

void NewDeleteInsideARun(benchmark::State& state) {
  vesk::script::ScriptMemoryBudget budget;
  vesk::script::ScriptMemoryScope scope(budget);
  for (auto _ : state) {
    void* block = ::operator new(32);
    benchmark::DoNotOptimize(block);
    ::operator delete(block);
  }
}
BENCHMARK(NewDeleteInsideARun);

void MallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* block = std::malloc(32);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}
BENCHMARK(MallocFree);

void SmallStringsOutsideARun(benchmark::State& state) {
  constexpr size_t kStrings = 2000000;
  for (auto _ : state) {
    const size_t before = ::mallinfo2().uordblks;
    std::vector<std::unique_ptr<std::string>> strings;
    strings.reserve(kStrings);
    const size_t reserved = ::mallinfo2().uordblks;
    for (size_t i = 0; i < kStrings; ++i) {
      strings.push_back(std::make_unique<std::string>(40, 's'));
    }
    const size_t after = ::mallinfo2().uordblks;
    state.counters["bytes_per_string"] = static_cast<double>(after - reserved) / kStrings;
    benchmark::DoNotOptimize(before);
  }
}
BENCHMARK(SmallStringsOutsideARun)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
