// Composition rate: a 100-page PDF (text and a full-page fill on each page, mixed portrait and
// landscape) laid out on A4, in pages per second ("pages_per_s").
// Run: build/bench/pdf_compose_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include "harness/pdf_fixtures.h"
#include "harness/temp_dir.h"
#include "quireline_ext/platform/pdf_composer.h"

namespace {

void BM_Compose100Pages(benchmark::State& state) {
  lumaquill::test::TempDir temp;
  std::vector<lumaquill::test::PdfPageSpec> pages;
  for (int i = 0; i < 100; ++i) {
    pages.push_back(i % 4 == 3 ? lumaquill::test::PdfPageSpec{842, 595, "landscape page " + std::to_string(i)}
                               : lumaquill::test::PdfPageSpec{595, 842, "portrait page " + std::to_string(i)});
  }
  const auto source = temp.path() / "source.pdf";
  lumaquill::test::write_test_pdf(source, pages);
  const quireline::SheetLayout a4{595.276, 841.89, 12, 12, 600, 600};
  int composed = 0;
  for (auto _ : state) {
    auto result = quireline::composePdf(source, temp.path() / "out.pdf", a4);
    if (!result.ok()) {
      state.SkipWithError(result.error().c_str());
      break;
    }
    composed += *result;
  }
  state.counters["pages_per_s"] = benchmark::Counter(composed, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_Compose100Pages)->Unit(benchmark::kMillisecond)->UseRealTime();
