// Office to PDF: the agent's warm LibreOffice against `soffice --headless --convert-to pdf` started
// once per document, on the same 20 documents (docx, xlsx, pptx, odt; made by LibreOffice when
// the program starts). Both use a profile that has already run once, as the agent's does.
//   ColdCommand20Docs    one soffice per document                 docs_per_s, s_per_doc
//   AgentWarm20Docs      the agent's converter, already warm      docs_per_s, s_per_doc
//   FirstDocumentSideBySide  the first document: one soffice, then the agent's converter started
//                        for it (start + conversion), in turn         cold_s, agent_s
//   AgentMemory          the agent's resident memory before, with the warm instance, after it
//                        stopped; the instance's own (all of its process group)
// Run: build/bench/office_convert_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>

#include "harness/office_fixtures.h"
#include "harness/temp_dir.h"
#include "harness/wait.h"
#include "quireline_ext/platform/child_process.h"
#include "quireline_ext/platform/office_converter.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Documents {
  lumaquill::test::TempDir dir;
  std::vector<fs::path> files;
  std::string failure;
  fs::path cold_profile;
  fs::path agent_profile;
};

Documents& documents() {
  static Documents* docs = [] {
    auto* d = new Documents;
    auto made = lumaquill::test::make_office_fixtures(d->dir.path(), {"docx", "xlsx", "pptx", "odt"}, 5);
    d->failure = made.failure;
    for (int n = 0; n < 5 && made.ok(); ++n) {
      for (const char* type : {"docx", "xlsx", "pptx", "odt"}) d->files.push_back(made.by_type[type][n]);
    }
    d->cold_profile = d->dir.path() / "cold-profile";
    d->agent_profile = d->dir.path() / "agent-profile";
    lumaquill::test::prepare_office_profile(d->cold_profile);
    return d;
  }();
  return *docs;
}

quireline::OfficeConverterSettings agent_settings() {
  quireline::OfficeConverterSettings settings;
  settings.profile_dir = documents().agent_profile;
  return settings;
}

double resident_mib(int pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

bool cold_convert(const fs::path& document, const fs::path& out_dir) {
  quireline::ChildProgram soffice;
  soffice.program = "/usr/lib/libreoffice/program/soffice";
  soffice.args = {"--headless", "--norestore", "--nolockcheck",
                  "-env:UserInstallation=file://" + documents().cold_profile.string(), "--convert-to", "pdf",
                  "--outdir", out_dir.string(), document.string()};
  auto run = quireline::ChildProcess::start(soffice);
  if (!run) return false;
  (*run)->wait(3min);
  (*run)->stop(1s);
  return fs::exists(out_dir / (document.stem().string() + ".pdf"));
}

void BM_ColdCommand20Docs(benchmark::State& state) {
  auto& docs = documents();
  if (!docs.failure.empty()) return state.SkipWithError(docs.failure.c_str());
  cold_convert(docs.files.front(), docs.dir.path() / "warm-up");  // the profile's first run is not measured
  for (auto _ : state) {
    lumaquill::test::TempDir out;
    for (const fs::path& file : docs.files) {
      if (!cold_convert(file, out.path())) return state.SkipWithError(("no PDF for " + file.string()).c_str());
    }
  }
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(docs.files.size()), benchmark::Counter::kIsRate);
  state.counters["s_per_doc"] = benchmark::Counter(static_cast<double>(docs.files.size()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_AgentWarm20Docs(benchmark::State& state) {
  auto& docs = documents();
  if (!docs.failure.empty()) return state.SkipWithError(docs.failure.c_str());
  auto converter = quireline::OfficeConverter::create(agent_settings());
  if (auto warm = converter->convert(docs.files.front(), docs.dir.path() / "warm-up.pdf"); !warm) {
    return state.SkipWithError(warm.error().c_str());
  }
  for (auto _ : state) {
    lumaquill::test::TempDir out;
    for (const fs::path& file : docs.files) {
      auto converted = converter->convert(file, out.path() / (file.stem().string() + ".pdf"));
      if (!converted) return state.SkipWithError(converted.error().c_str());
    }
  }
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(docs.files.size()), benchmark::Counter::kIsRate);
  state.counters["s_per_doc"] = benchmark::Counter(static_cast<double>(docs.files.size()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The first document, the cold command and the agent's converter started for it, one after the
// other in each iteration so that both see the same load on the machine.
void BM_FirstDocumentSideBySide(benchmark::State& state) {
  auto& docs = documents();
  if (!docs.failure.empty()) return state.SkipWithError(docs.failure.c_str());
  // Each profile's first run is not measured.
  cold_convert(docs.files.front(), docs.dir.path() / "warm-up");
  if (auto first = quireline::OfficeConverter::create(agent_settings())->convert(docs.files.front(), docs.dir.path() / "warm-up.pdf"); !first) {
    return state.SkipWithError(first.error().c_str());
  }
  double cold_s = 0, agent_s = 0;
  for (auto _ : state) {
    lumaquill::test::TempDir out;
    auto began = std::chrono::steady_clock::now();
    if (!cold_convert(docs.files.front(), out.path())) return state.SkipWithError("no PDF from the cold command");
    cold_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    auto converter = quireline::OfficeConverter::create(agent_settings());
    began = std::chrono::steady_clock::now();
    auto converted = converter->convert(docs.files.front(), out.path() / "agent.pdf");
    agent_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (!converted) return state.SkipWithError(converted.error().c_str());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["cold_s"] = cold_s / n;
  state.counters["agent_s"] = agent_s / n;
  state.counters["agent_over_cold"] = agent_s / cold_s;
}

void BM_AgentMemory(benchmark::State& state) {
  auto& docs = documents();
  if (!docs.failure.empty()) return state.SkipWithError(docs.failure.c_str());
  double before = 0, warm = 0, after = 0, office = 0;
  for (auto _ : state) {
    before = resident_mib(::getpid());
    auto converter = quireline::OfficeConverter::create(agent_settings());
    lumaquill::test::TempDir out;
    for (const fs::path& file : docs.files) {
      if (auto converted = converter->convert(file, out.path() / (file.stem().string() + ".pdf")); !converted) {
        return state.SkipWithError(converted.error().c_str());
      }
    }
    warm = resident_mib(::getpid());
    office = 0;
    if (auto group = converter->warmProcessGroup()) {
      for (int pid : lumaquill::test::processes_in_group(*group)) office += resident_mib(pid);
    }
    converter->stop();
    converter.reset();
    after = resident_mib(::getpid());
  }
  state.counters["agent_rss_mib_before"] = before;
  state.counters["agent_rss_mib_warm"] = warm;
  state.counters["agent_rss_mib_after_stop"] = after;
  state.counters["office_rss_mib"] = office;
}

}  // namespace

BENCHMARK(BM_ColdCommand20Docs)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_AgentWarm20Docs)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FirstDocumentSideBySide)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_AgentMemory)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
