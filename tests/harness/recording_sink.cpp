/*
 * Drives one print job for a test: refresh the printers, submit, then poll the sink until its last
 * report is no longer Printing or time runs out.
 */
#include "harness/recording_sink.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/runtime.h"

namespace lumaquill::test {

namespace asio = boost::asio;

std::vector<Report> print_through_pipeline(std::shared_ptr<quireline::PrintBackend> backend, const std::string& url,
                                           const std::string& queue, const quireline::PrintOptions& options,
                                           std::chrono::milliseconds limit) {
  lumaquill::Runtime runtime(2);
  auto pipeline = std::make_shared<quireline::PrintPipeline>(runtime.executor(), runtime.blocking(), backend);
  auto sink = std::make_shared<RecordingSink>();
  runtime.run([&]() -> asio::awaitable<int> {
    auto names = co_await pipeline->refreshPrinters();
    // Nothing is submitted yet, so a failed refresh gives the caller an empty vector.
    if (!names) co_return 1;
    // A named job: GCC 12 destroys a braced temporary inside a co_await expression twice.
    quireline::PrintJob job{"job", url, queue, options};
    co_await pipeline->submit(job, sink);
    // The limit counts from here; time spent in the refresh and the submit comes on top.
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!sink->ended() && std::chrono::steady_clock::now() < give_up) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return 0;
  });
  // After a timeout the job may still be reporting, so the copy is made under the lock.
  std::lock_guard lock(sink->mutex);
  return sink->reports;
}

}  // namespace lumaquill::test
