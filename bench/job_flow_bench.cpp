// A burst of 1,000 job events from the test relay through the whole job flow (feed, message
// loop, history, pipeline, private CUPS), timed until every job is recorded and submitted to
// the spooler (argument 0), or for jobs rejected on arrival (no url, argument 1) until every
// record is readable; beside it, in the same run, the parts alone: 1,000 bare history inserts,
// 1,000 jobs handed to the pipeline directly (download, composition, submission), and the
// composed PDF of such a job submitted 1,000 times straight through libcups at the pipeline's
// concurrency towards CUPS.
// The queue is paused meanwhile so CUPS only takes the jobs in; they are cancelled afterwards.
//
//   build/bench/job_flow_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "harness/job_flow_rig.h"
#include "harness/private_cups.h"
#include "harness/sample_records.h"
#include "harness/sample_pdf.h"
#include "quireline_ext/platform/pdf_composer.h"
#include "quireline_ext/platform/print_queue.h"
#include "quireline_ext/utils/clock.h"

namespace lumaquill {
namespace {

using namespace std::chrono_literals;
using test::PrivateCups;
constexpr int kJobs = 1000;
constexpr const char* kQueue = PrivateCups::kColorQueue;

// Holds the queue's jobs in CUPS for the length of a run, then purges them, so that every run
// starts with a scheduler as empty as the first (cupsd slows down as its job list grows).
struct PausedQueue {
  PausedQueue() { PrivateCups::shared().run_tool({"cupsdisable", "-h", PrivateCups::shared().server(), kQueue}); }
  ~PausedQueue() {
    PrivateCups::shared().run_tool({"cancel", "-h", PrivateCups::shared().server(), "-a", "-x", kQueue});
    PrivateCups::shared().run_tool({"cupsenable", "-h", PrivateCups::shared().server(), kQueue});
  }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_BurstOfJobEvents(benchmark::State& state) {
  const bool rejected = state.range(0) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    PausedQueue paused;
    test::JobFlowRig rig;
    std::string printer_id = rig.bind_printer(kQueue);
    if (!rig.connect_feed(printer_id)) {
      state.SkipWithError("the feed did not subscribe");
      return;
    }
    // No callback address: callbacks are spaced a second apart by design and are not part of
    // getting a job printed.
    const std::string event =
        rig.wrap(rejected ? R"({"copies":1})" : R"({"url":")" + rig.documents.url("/doc.pdf") + R"(","copies":1})");
    state.ResumeTiming();

    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kJobs; ++i) rig.relay.publish(printer_id, event);
    double published = seconds_since(start);
    double recorded = 0;
    size_t submitted = 0;
    for (;;) {
      // What the management API's history list reads.
      auto records = rig.records();
      if (recorded == 0 && records.size() >= kJobs) recorded = seconds_since(start);
      submitted = 0;
      for (const auto& r : records) submitted += r.print_result == "success" || r.print_result == "failed";
      if (submitted >= kJobs) break;
      if (seconds_since(start) > 900) {
        state.SkipWithError("the burst did not finish in 15 minutes");
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    state.SetIterationTime(seconds_since(start));
    state.counters["published_s"] = published;
    state.counters["all_recorded_s"] = recorded;
    state.counters["readable_after_publish_s"] = recorded - published;
    int failed = 0;
    for (const auto& r : rig.records()) failed += r.print_result != "success";
    state.counters["failed"] = failed;
  }
  state.counters["jobs_per_s"] = benchmark::Counter(kJobs, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BurstOfJobEvents)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The history's share: the inserts the message loop makes, alone, into an empty history.
void BM_ThousandHistoryInserts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    test::JobFlowRig rig;
    std::vector<HistoryRecord> records;
    for (int i = 0; i < kJobs; ++i) records.push_back(test::realistic_record(i, quireline::now_ms()));
    state.ResumeTiming();
    for (auto& r : records) {
      auto inserted = rig.run(rig.services->history->insert_record(std::move(r)));
      if (!inserted.ok()) state.SkipWithError(inserted.error().c_str());
    }
  }
  state.counters["inserts_per_s"] = benchmark::Counter(kJobs, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ThousandHistoryInserts)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The printing share: the same 1,000 jobs handed straight to the pipeline.
class CountingSink : public quireline::StatusSink {
 public:
  void report(const std::string&, quireline::PrintStatus status,
              const std::optional<quireline::JobFailure>& failure) override {
    if (status == quireline::PrintStatus::Success) ++succeeded;
    if (status == quireline::PrintStatus::Failed) {
      std::lock_guard lock(mutex);
      if (failed++ == 0) first_failure = failure ? failure->message : "";
    }
  }
  std::atomic<int> succeeded{0}, failed{0};
  std::mutex mutex;
  std::string first_failure;  // guarded by mutex
};

void BM_ThousandPipelineJobs(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    PausedQueue paused;
    test::JobFlowRig rig;
    auto sink = std::make_shared<CountingSink>();
    state.ResumeTiming();
    for (int i = 0; i < kJobs; ++i) {
      quireline::PrintJob job{std::to_string(i), rig.documents.url("/doc.pdf"), kQueue, {}};
      rig.run(rig.services->pipeline->submit(std::move(job), sink));
    }
    while (sink->succeeded + sink->failed < kJobs) std::this_thread::sleep_for(20ms);
    state.counters["failed"] = sink->failed.load();
    if (sink->failed > 0) std::fprintf(stderr, "first failure: %s\n", sink->first_failure.c_str());
  }
  state.counters["jobs_per_s"] = benchmark::Counter(kJobs, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ThousandPipelineJobs)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The spooler's share: the PDF such a job composes, submitted 1,000 times through libcups by
// four threads, as many as the pipeline lets talk to CUPS at once.
void BM_ThousandComposedSubmissions(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    PausedQueue paused;
    test::TempDir dir;
    const auto source = test::write_sample_pdf(dir.path() / "doc.pdf", 1);
    const auto composed = dir.path() / "composed.pdf";
    const quireline::SheetLayout a4{595.276, 841.89, 12, 12, 600, 600};
    if (auto made = quireline::composePdf(source, composed, a4); !made.ok()) {
      state.SkipWithError(made.error().c_str());
      return;
    }
    std::atomic<int> next{0}, failed{0};
    state.ResumeTiming();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        while (next.fetch_add(1) < kJobs) {
          failed += !quireline::submitPdfJob(kQueue, composed, "doc.pdf", {}).ok();
        }
      });
    }
    for (auto& t : threads) t.join();
    state.counters["failed"] = failed.load();
  }
  state.counters["jobs_per_s"] = benchmark::Counter(kJobs, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ThousandComposedSubmissions)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace lumaquill

int main(int argc, char** argv) {
  // The private CUPS is tied to the thread that starts it: the main thread, before any run.
  if (!lumaquill::test::PrivateCups::shared().ok()) {
    std::fprintf(stderr, "private CUPS: %s\n", lumaquill::test::PrivateCups::shared().failure().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
