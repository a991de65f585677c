// Capabilities of a real queue on a private CUPS: the IPP round trips alone, the whole fetch the
// pipeline does once per printer (provider, PrintCapabilities document, reading it back), and
// turning a job's ticket into the IPP options it is printed with.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "harness/private_cups.h"
#include "quireline_ext/platform/print_queue.h"
#include "quireline_ext/ticket/document/reader.h"
#include "quireline_ext/ticket/ipp_print_schema.h"
#include "quireline_ext/ticket/queue_print_tickets.h"

using lumaquill::test::PrivateCups;

namespace {

bool ready(benchmark::State& state) {
  PrivateCups& cups = PrivateCups::shared();
  if (!cups.ok()) state.SkipWithError(cups.failure().c_str());
  return cups.ok();
}

void BM_QueueCapabilities(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    auto caps = quireline::queueCapabilities(PrivateCups::kColorQueue);
    if (!caps) state.SkipWithError(caps.error().c_str());
    benchmark::DoNotOptimize(caps);
  }
}
BENCHMARK(BM_QueueCapabilities)->Unit(benchmark::kMillisecond);

void BM_FetchCapabilities(benchmark::State& state) {
  if (!ready(state)) return;
  auto services = quireline::makeQueuePrintTicketServices();
  size_t bytes = 0;
  for (auto _ : state) {
    auto provider = services->openProvider(PrivateCups::kColorQueue);
    if (!provider) { state.SkipWithError(provider.error().c_str()); break; }
    auto xml = (*provider)->capabilities();
    if (!xml) { state.SkipWithError(xml.error().c_str()); break; }
    bytes = xml->size();
    auto doc = quireline::readPrintSchema(*xml);
    benchmark::DoNotOptimize(doc);
  }
  state.counters["document_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FetchCapabilities)->Unit(benchmark::kMillisecond);

void BM_TicketToJobOptions(benchmark::State& state) {
  if (!ready(state)) return;
  auto queue = quireline::queueCapabilities(PrivateCups::kColorQueue);
  if (!queue) { state.SkipWithError(queue.error().c_str()); return; }
  std::string ticket = quireline::defaultTicketDocument(*queue);
  for (auto _ : state) {
    auto options = quireline::ticketToJobOptions(PrivateCups::kColorQueue, ticket);
    benchmark::DoNotOptimize(options);
  }
}
BENCHMARK(BM_TicketToJobOptions)->Unit(benchmark::kMillisecond);

}  // namespace
