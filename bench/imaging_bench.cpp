// Image and XPS printing beside the tools people would otherwise reach for, in one run:
//   - a 24-megapixel JPEG on A4, composed and handed to a private CUPS queue, against img2pdf of
//     the same file handed to the same queue: time to the queue, and the spooled PDF's size
//     ("spool_bytes", "spool_per_jpeg");
//   - a 100-megapixel PNG composed on A4: the growth of the process's peak resident memory
//     ("peak_growth_MiB"), which must follow the sheet, not the picture;
//   - a 50-page XPS document to PDF against xpstopdf of the same file ("pages_per_s").
// Run: build/bench/imaging_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "harness/image_fixtures.h"
#include "harness/private_cups.h"
#include "harness/temp_dir.h"
#include "quireline_ext/platform/image_composer.h"
#include "quireline_ext/platform/print_queue.h"

namespace fs = std::filesystem;
using lumaquill::test::PrivateCups;

namespace {

const quireline::SheetLayout kA4{595.276, 841.89, 12, 12, 600, 600};

// Files made once for the whole run.
struct Fixtures {
  lumaquill::test::TempDir dir;
  fs::path jpeg = dir.path() / "photo-24mp.jpg";
  fs::path png = dir.path() / "scan-100mp.png";
  fs::path xps = dir.path() / "report-50.xps";
  std::string failure;

  Fixtures() {
    if (!lumaquill::test::write_picture(jpeg.string() + "[Q=92]", {6000, 4000})) failure = "JPEG fixture";
    if (!lumaquill::test::write_picture(png.string() + "[compression=1]", {10000, 10000})) failure = "PNG fixture";
    std::vector<std::pair<int, int>> pages(50, {816, 1056});
    if (!lumaquill::test::write_xps(xps, pages, 400)) failure = "XPS fixture";
  }
  static Fixtures& get() {
    static Fixtures fixtures;
    return fixtures;
  }
};

long proc_status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Hands `pdf` to the colour queue on A4, as every job ends.
bool submit(const fs::path& pdf) {
  auto queue = quireline::systemPrintQueues()->read(PrivateCups::kColorQueue);
  if (!queue) return false;
  return (*queue)->submitPdfJob(pdf, pdf.filename().string(), {{"media", "iso_a4_210x297mm"}}).ok();
}

void BM_Jpeg24MpToQueue_Agent(benchmark::State& state) {
  auto& f = Fixtures::get();
  if (!f.failure.empty()) return state.SkipWithError(f.failure.c_str());
  if (!PrivateCups::shared().ok()) return state.SkipWithError(PrivateCups::shared().failure().c_str());
  const fs::path out = f.dir.path() / "agent.pdf";
  for (auto _ : state) {
    auto pages = quireline::composeImage(f.jpeg, out, kA4, {true, 300});
    if (!pages) return state.SkipWithError(pages.error().c_str());
    if (!submit(out)) return state.SkipWithError("submission failed");
  }
  state.counters["spool_bytes"] = static_cast<double>(fs::file_size(out));
  state.counters["spool_per_jpeg"] = static_cast<double>(fs::file_size(out)) / fs::file_size(f.jpeg);
}

void BM_Jpeg24MpToQueue_Img2pdf(benchmark::State& state) {
  auto& f = Fixtures::get();
  if (!f.failure.empty()) return state.SkipWithError(f.failure.c_str());
  if (!PrivateCups::shared().ok()) return state.SkipWithError(PrivateCups::shared().failure().c_str());
  const fs::path out = f.dir.path() / "img2pdf.pdf";
  for (auto _ : state) {
    if (!run("img2pdf --pagesize A4 --auto-orient -o '" + out.string() + "' '" + f.jpeg.string() + "'"))
      return state.SkipWithError("img2pdf failed");
    if (!submit(out)) return state.SkipWithError("submission failed");
  }
  state.counters["spool_bytes"] = static_cast<double>(fs::file_size(out));
  state.counters["spool_per_jpeg"] = static_cast<double>(fs::file_size(out)) / fs::file_size(f.jpeg);
}

void BM_Png100MpPeakRss_Agent(benchmark::State& state) {
  auto& f = Fixtures::get();
  if (!f.failure.empty()) return state.SkipWithError(f.failure.c_str());
  const fs::path out = f.dir.path() / "png.pdf";
  double growth_mib = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from what is resident now
    const long before = proc_status_kib("VmRSS");
    auto pages = quireline::composeImage(f.png, out, kA4, {true, 300});
    if (!pages) return state.SkipWithError(pages.error().c_str());
    growth_mib = std::max(growth_mib, (proc_status_kib("VmHWM") - before) / 1024.0);
  }
  state.counters["peak_growth_MiB"] = growth_mib;
}

void BM_Xps50Pages_Agent(benchmark::State& state) {
  auto& f = Fixtures::get();
  if (!f.failure.empty()) return state.SkipWithError(f.failure.c_str());
  const fs::path out = f.dir.path() / "xps-agent.pdf";
  int pages_done = 0;
  for (auto _ : state) {
    auto pages = quireline::composeXps(f.xps, out, kA4);
    if (!pages) return state.SkipWithError(pages.error().c_str());
    pages_done += *pages;
  }
  state.counters["pages_per_s"] = benchmark::Counter(pages_done, benchmark::Counter::kIsRate);
}

void BM_Xps50Pages_Xpstopdf(benchmark::State& state) {
  auto& f = Fixtures::get();
  if (!f.failure.empty()) return state.SkipWithError(f.failure.c_str());
  const fs::path out = f.dir.path() / "xpstopdf.pdf";
  int pages_done = 0;
  for (auto _ : state) {
    if (!run("xpstopdf '" + f.xps.string() + "' '" + out.string() + "'")) return state.SkipWithError("xpstopdf failed");
    pages_done += 50;
  }
  state.counters["pages_per_s"] = benchmark::Counter(pages_done, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_Jpeg24MpToQueue_Agent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Jpeg24MpToQueue_Img2pdf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Png100MpPeakRss_Agent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Xps50Pages_Agent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Xps50Pages_Xpstopdf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
