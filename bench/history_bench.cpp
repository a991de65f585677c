// The history's cost per operation at 100, 1,000 and 10,000 records, and the parts of it
// measured one by one in the same run: file I/O with fsync, the cipher, JSON reading and
// JSON writing. Reads are served from memory; every change writes the file whole (durable),
// and changes that arrive during a write share the next one. Beside them: the memory the
// records take once loaded.
//
//   build/bench/history_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <malloc.h>
#include <memory>
#include <optional>

#include "store/protected_storage.h"
#include "harness/sample_records.h"
#include "harness/temp_dir.h"
#include "store/history.h"
#include "store/history_json.h"
#include "platform/atomic_file.h"

namespace lumaquill {
namespace {

namespace asio = boost::asio;

template <class T>
T await(asio::awaitable<T> operation) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(operation)); },
                 [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
  return std::move(*result);
}

constexpr std::uint64_t kNow = 1765000000000;

HistoryRecord realistic_record(int i) { return test::realistic_record(i, kNow); }

// A history file of `count` records in a fresh folder, with a History over it.
struct Fixture {
  explicit Fixture(int count)
      : data_dir(dir.path() / "Lumaquill"), storage(make_storage(dir.path() / "keys")),
        history(data_dir, storage, pool, [] { return kNow; }) {
    for (int i = 0; i < count; ++i) {
      HistoryRecord r = realistic_record(i);
      entries.emplace_back(r.id, r);
    }
    json = write_history_json(entries);
    sealed = *storage->protect(as_bytes(json));
    auto written = atomic_file::replace(data_dir / History::kFileName, sealed);
    if (!written.ok()) std::fprintf(stderr, "%s\n", written.error().c_str());
  }

  // Reads the file into memory, as the agent's first operation does; not part of the figures.
  Fixture& loaded() {
    (void)await(history.compute_summary());
    return *this;
  }

  static std::shared_ptr<ProtectedStorage> make_storage(const std::filesystem::path& key_dir) {
    SecretBackendOptions options;
    options.force = SecretBackendKind::kFile;
    return open_protected_storage(key_dir, options);
  }
  static std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }

  test::TempDir dir;
  std::filesystem::path data_dir;
  std::shared_ptr<ProtectedStorage> storage;
  boost::asio::io_context pool_owner;  // each operation is awaited on a context of its own
  quireline::BlockingPool& pool = quireline::BlockingPool::install(pool_owner, 4);
  History history;
  HistoryEntries entries;
  std::string json;
  Bytes sealed;
};

void report_size(benchmark::State& state, const Fixture& f) {
  state.counters["file_kB"] = static_cast<double>(f.sealed.size()) / 1000.0;
}

// ---- whole operations ----

void BM_Insert(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  f.loaded();
  HistoryRecord r = realistic_record(1);
  r.id = "bench-insert";  // replaced each time, so the file keeps its size
  for (auto _ : state) {
    if (!await(f.history.insert_record(r)).ok()) state.SkipWithError("insert failed");
  }
  report_size(state, f);
}

void BM_SetPrintResult(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  f.loaded();
  const std::string id = f.entries[f.entries.size() / 2].first;
  (void)await(f.history.set_print_result(id, "queued", std::nullopt, std::nullopt));
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    if (!await(f.history.set_print_result(id, flip ? "printing" : "queued", std::nullopt, std::nullopt)).ok()) {
      state.SkipWithError("set_print_result failed");
    }
  }
  report_size(state, f);
}

void BM_QueryRecords(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  f.loaded();
  HistoryQuery query;
  query.q = "INVOICE-2026-1000";  // matches a few records after lowercasing every searched field
  for (auto _ : state) benchmark::DoNotOptimize(await(f.history.query_records(query)));
  report_size(state, f);
}

// The management page's list request: the newest 20, no filter.
void BM_QueryDefaultPage(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  f.loaded();
  for (auto _ : state) benchmark::DoNotOptimize(await(f.history.query_records({})));
  report_size(state, f);
}

// 100 changes made at once by as many callers, as the job flow makes them during a burst.
void BM_HundredConcurrentInserts(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  f.loaded();
  int round = 0;
  for (auto _ : state) {
    asio::io_context io;
    int failed = 0;
    for (int i = 0; i < 100; ++i) {
      HistoryRecord r = realistic_record(i);
      r.id = "concurrent-" + std::to_string(i);  // replaced each round, so the file keeps its size
      r.created_at += static_cast<std::uint64_t>(round);
      asio::co_spawn(io, f.history.insert_record(std::move(r)), [&](std::exception_ptr, quireline::Status s) {
        failed += !s.ok();
      });
    }
    io.run();
    ++round;
    if (failed) state.SkipWithError("an insert failed");
  }
  state.counters["changes_per_s"] = benchmark::Counter(100, benchmark::Counter::kIsIterationInvariantRate);
  report_size(state, f);
}

// What the records cost in memory once loaded, per 1,000 records (heap in use, before and
// after the history reads its file).
void BM_MemoryHeld(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Fixture f(count);
    state.PauseTiming();
    f.entries.clear();
    f.entries.shrink_to_fit();
    std::string().swap(f.json);
    ::malloc_trim(0);
    const auto before = ::mallinfo2().uordblks;
    state.ResumeTiming();
    benchmark::DoNotOptimize(await(f.history.compute_summary()));
    state.PauseTiming();
    const auto after = ::mallinfo2().uordblks;
    state.counters["MiB_per_1000"] =
        static_cast<double>(after - before) / (1024.0 * 1024.0) * 1000.0 / static_cast<double>(count);
    state.counters["held"] = static_cast<double>(f.history.records_held());
    state.ResumeTiming();
  }
}

void BM_ComputeSummary(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  f.loaded();
  for (auto _ : state) benchmark::DoNotOptimize(await(f.history.compute_summary()));
  report_size(state, f);
}

// ---- the parts ----

void BM_Part_FileRead(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(atomic_file::read_if_exists(f.data_dir / History::kFileName));
}

void BM_Part_FileReplaceWithFsync(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!atomic_file::replace(f.data_dir / History::kFileName, f.sealed).ok()) state.SkipWithError("write failed");
  }
}

void BM_Part_Unprotect(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(f.storage->unprotect(f.sealed));
}

void BM_Part_Protect(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(f.storage->protect(Fixture::as_bytes(f.json)));
}

void BM_Part_JsonParse(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse_history_json(f.json));
}

void BM_Part_JsonWrite(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(write_history_json(f.entries));
}

// The general-purpose library on the same text, for comparison with the dedicated reader and
// writer above.
void BM_Compare_NlohmannParse(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(f.json));
}

void BM_Compare_NlohmannWrite(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [key, record] : f.entries) doc[key] = to_json(record);
    benchmark::DoNotOptimize(doc.dump());
  }
}

void BM_Part_SearchAndPage(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  std::vector<HistoryRecord> records;
  for (const auto& e : f.entries) records.push_back(e.second);
  HistoryQuery query;
  query.q = "INVOICE-2026-1000";
  for (auto _ : state) benchmark::DoNotOptimize(select_page(records, query));
}

#define HISTORY_SIZES(bm) BENCHMARK(bm)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()

HISTORY_SIZES(BM_Insert);
HISTORY_SIZES(BM_SetPrintResult);
HISTORY_SIZES(BM_QueryRecords);
HISTORY_SIZES(BM_QueryDefaultPage);
HISTORY_SIZES(BM_ComputeSummary);
HISTORY_SIZES(BM_HundredConcurrentInserts);
BENCHMARK(BM_MemoryHeld)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
HISTORY_SIZES(BM_Part_FileRead);
HISTORY_SIZES(BM_Part_FileReplaceWithFsync);
HISTORY_SIZES(BM_Part_Unprotect);
HISTORY_SIZES(BM_Part_Protect);
HISTORY_SIZES(BM_Part_JsonParse);
HISTORY_SIZES(BM_Part_JsonWrite);
HISTORY_SIZES(BM_Part_SearchAndPage);
HISTORY_SIZES(BM_Compare_NlohmannParse);
HISTORY_SIZES(BM_Compare_NlohmannWrite);

}  // namespace
}  // namespace lumaquill
