// The interface page as each "/" request builds it afresh (the server keeps no copy), and the
// /app.js body.
#include <benchmark/benchmark.h>

#include "client-vh/web/ui_page.h"

namespace {

void BM_BuildUiPage(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto page = larkspool::client_vh::build_ui_page(7580, "0123456789abcdef0123456789abcdef");
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildUiPage);

void BM_BuildAppJs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(larkspool::client_vh::build_app_js(7580));
}
BENCHMARK(BM_BuildAppJs);

}  // namespace

BENCHMARK_MAIN();
