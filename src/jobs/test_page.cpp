#include "jobs/test_page.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdio>

#include "jobs/job.h"
#include "jobs/task_runner.h"
#include "quireline_ext/platform/print_queue.h"
#include "quireline_ext/platform/random.h"
#include "quireline_ext/platform/temp_file.h"
#include "quireline_ext/platform/test_page.h"
#include "quireline_ext/utils/clock.h"

namespace lumaquill {

namespace asio = boost::asio;

namespace {

constexpr double kPointsPerMicrometre = 72.0 / 25400.0;

// "2026-12-17 13:45:02 UTC"
std::string utc_text(std::uint64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> at{milliseconds(ms)};
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(at - day)};
  char text[40] = {};
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld UTC", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return text;
}

// The page drawn for the queue's default paper, in a private temporary file.
quireline::Result<quireline::OwnedPath> draw_page(const std::string& printer, std::uint64_t now_ms) {
  quireline::TestPageContent content;
  std::string paper = "A4 (the printer names no default)";
  if (auto queue = quireline::systemPrintQueues()->read(printer)) {
    const auto& caps = (*queue)->capabilities();
    for (const auto& media : caps.media) {
      if (media.keyword != caps.media_default) continue;
      content.width_pt = media.width * kPointsPerMicrometre;
      content.height_pt = media.height * kPointsPerMicrometre;
      paper = media.keyword;
    }
  }
  content.title = "Lumaquill test page";
  content.lines = {"Printer: " + printer, "Printed: " + utc_text(now_ms), "Paper: " + paper,
                   "Above the grey bar, a colour bar; below the title, this text."};
  auto file = quireline::TempFile::create(quireline::temp_folder(), ".tmp", ".pdf");
  if (!file) return quireline::Err(file.error());
  auto path = file->close_and_release();
  if (!path) return quireline::Err(path.error());
  auto drawn = quireline::drawTestPage(path->path(), content);
  if (!drawn) return quireline::Err(drawn.error());
  return std::move(*path);
}

}  // namespace

asio::awaitable<quireline::Result<std::optional<std::string>>> print_test_page(std::shared_ptr<JobServices> services,
                                                                              std::string printer) {
  auto listing = services->pipeline->printers();
  auto known = co_await std::move(listing);
  auto has = [&](const std::vector<quireline::PrinterEntry>& list) {
    for (const auto& entry : list) {
      if (entry.name == printer) return true;
    }
    return false;
  };
  if (!has(known)) {
    // The list the pipeline holds is the page's last refresh; a queue added since is looked for.
    auto refreshing = services->pipeline->refreshPrinters();
    (void)co_await std::move(refreshing);
    auto relisting = services->pipeline->printers();
    known = co_await std::move(relisting);
    if (!has(known)) co_return std::optional<std::string>();
  }

  const std::uint64_t now = quireline::now_ms();
  auto draw = [printer, now] { return draw_page(printer, now); };
  auto drawing = quireline::run_blocking_caught(*services->blocking, std::move(draw));
  auto drawn = co_await std::move(drawing);
  if (!drawn) co_return quireline::Err(drawn.error());
  if (!*drawn) co_return quireline::Err(drawn->error());

  HistoryRecord record;
  record.id = quireline::random_hex(16);
  record.platform = std::string(kTestPagePlatform);
  record.printer_name = printer;
  record.copies = 1.0;
  record.print_result = std::string(print_status::kQueued);
  // Nothing to take up again at start-up: the page was never anywhere but in this run's memory.
  record.resumable = false;
  record.created_at = now;
  auto staging = services->history->stage_insert(record);
  auto staged = co_await std::move(staging);
  if (!staged) co_return quireline::Err(staged.error());
  auto publishing = services->events->publish_summary();
  co_await std::move(publishing);

  quireline::PrintJob job{record.id, "", printer, {}};
  job.options.copies = 1;
  auto pipeline = services->pipeline;
  asio::co_spawn(services->executor,
                 pipeline->submitFile(std::move(job), std::move(**drawn), "pdf", job_status_sink(services)),
                 asio::detached);
  co_return std::optional<std::string>(record.id);
}

}  // namespace lumaquill
