// How much a text lookup costs once its tables are cached: the interface calls L10n on every
// evaluation of a view, from the main thread and from background tasks.
#include "localization/l10n.h"

#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using glossweave::L10n;

void configure(const char* language) {
  std::vector<std::string> preferred;
  L10n::configure(language, preferred);
}

void BM_LookupMissingKey(benchmark::State& state) {
  configure("ko");
  for (auto _ : state) benchmark::DoNotOptimize(L10n::string("bench.missing.key"));
}
BENCHMARK(BM_LookupMissingKey)->ThreadRange(1, 8);

void BM_LookupWithArguments(benchmark::State& state) {
  configure("ar");
  for (auto _ : state)
    benchmark::DoNotOptimize(L10n::string("%@: %d, %.1f", "Localizable", "name", 12, 1234.5));
}
BENCHMARK(BM_LookupWithArguments);

void BM_Configure(benchmark::State& state) {
  bool korean = false;
  for (auto _ : state) {
    configure(korean ? "ko" : "ar");
    korean = !korean;
  }
}
BENCHMARK(BM_Configure);

}  // namespace

BENCHMARK_MAIN();
