// Phone makers from Debian's IEEE list (/usr/share/ieee-data/oui.txt): the
// first lookup, which builds the index, and lookups after it, with the
// index's size as a counter.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "admin/device_names.h"

namespace {

// MACs spread over the prefix space, most of them some maker's.
std::string MacNumber(uint32_t i) {
  char buf[18];
  const uint32_t prefix = (i * 2654435761u) & 0xfcffff;  // never a private address
  std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:00:00:01", prefix >> 16, (prefix >> 8) & 0xff, prefix & 0xff);
  return buf;
}

void BM_MakerFirstLookup(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    quenlark::admin::DeviceNames names({});
    benchmark::DoNotOptimize(names.Maker("58:85:E9:00:00:01"));
    bytes = names.IndexBytes();
  }
  state.counters["index_kb"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_MakerFirstLookup)->Unit(benchmark::kMillisecond);

void BM_MakerLookup(benchmark::State& state) {
  quenlark::admin::DeviceNames names({});
  (void)names.Maker("58:85:E9:00:00:01");
  uint32_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(names.Maker(MacNumber(i++ % 4096)));
  state.counters["index_kb"] = static_cast<double>(names.IndexBytes()) / 1024;
}
BENCHMARK(BM_MakerLookup)->Unit(benchmark::kMicrosecond);

}  // namespace
