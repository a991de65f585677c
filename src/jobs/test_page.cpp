#include "jobs/test_page.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "jobs/job.h"
#include "jobs/task_runner.h"
#include "quireline_ext/platform/pdf_composer.h"
#include "quireline_ext/platform/temp_file.h"
#include "quireline_ext/platform/test_page.h"
#include "quireline_ext/ticket/print_ticket.h"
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

// The paper the page is drawn on: the sheet the job prints on, under the name the printer
// gives that paper, else A4.
struct Paper {
  std::string name = "A4 (the printer names no default)";
  double width_pt = 210000 * kPointsPerMicrometre;
  double height_pt = 297000 * kPointsPerMicrometre;
};

Paper paper_of(const quireline::PrintSchemaDocument& capabilities, const quireline::SheetLayout& sheet) {
  Paper paper;
  if (!(sheet.width_pt > 0 && sheet.height_pt > 0)) return paper;
  paper.width_pt = sheet.width_pt;
  paper.height_pt = sheet.height_pt;
  char size[48];
  std::snprintf(size, sizeof size, "%.0f x %.0f mm", sheet.width_pt / kPointsPerMicrometre / 1000,
                sheet.height_pt / kPointsPerMicrometre / 1000);
  paper.name = size;
  // The printer's paper of that size, either way round, to the millimetre.
  auto near = [](double micrometres, double points) { return std::abs(micrometres - points / kPointsPerMicrometre) <= 1000; };
  const quireline::Feature* sizes = quireline::findFeature(capabilities, "PageMediaSize");
  if (!sizes) return paper;
  for (const auto& option : sizes->options) {
    const auto offered = quireline::pageDimensions(option, capabilities.parameter_defs);
    const bool same = (near(offered.width_micrometres, sheet.width_pt) && near(offered.height_micrometres, sheet.height_pt)) ||
                      (near(offered.width_micrometres, sheet.height_pt) && near(offered.height_micrometres, sheet.width_pt));
    if (!same) continue;
    if (auto name = quireline::optionDisplayName(option)) {
      paper.name = *name;
      break;
    }
  }
  return paper;
}

// The page drawn on `paper`, in a private temporary file.
quireline::Result<quireline::OwnedPath> draw_page(const std::string& printer, std::uint64_t now_ms, const Paper& paper) {
  quireline::TestPageContent content;
  content.width_pt = paper.width_pt;
  content.height_pt = paper.height_pt;
  content.title = "Lumaquill test page";
  content.lines = {"Printer: " + printer, "Printed: " + utc_text(now_ms), "Paper: " + paper.name,
                   "Above the grey bar, a colour bar; below the title, this text."};
  auto file = quireline::TempFile::create(quireline::temp_folder(), ".tmp", ".pdf");
  if (!file) return quireline::Err("Test page could not be drawn: " + file.error());
  auto path = file->close_and_release();
  if (!path) return quireline::Err("Test page could not be drawn: " + path.error());
  auto drawn = quireline::drawTestPage(path->path(), content);
  if (!drawn) return quireline::Err("Test page could not be drawn: " + drawn.error());
  return std::move(*path);
}

}  // namespace

HistoryRecord test_page_record(const std::string& printer, std::uint64_t now_ms) {
  Arrival asked;
  asked.binding = PrinterBinding{printer, std::string(kTestPagePlatform)};
  HistoryRecord record = new_job_record(asked, now_ms);
  // Nothing to take up again at start-up: the page was never anywhere but in this run's memory.
  record.resumable = false;
  return record;
}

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

  HistoryRecord record = test_page_record(printer, quireline::now_ms());
  auto staging = services->history->stage_insert(record);
  auto staged = co_await std::move(staging);
  if (!staged) co_return quireline::Err(staged.error());
  auto publishing = services->events->publish_summary();
  co_await std::move(publishing);

  // Drawn for the job's own reading of the printer, on the sheet the job prints on: the one
  // reading the page takes, at the spooler's slots like any job's.
  quireline::PrintJob job{record.id, "", printer, {}};
  job.options.copies = 1;
  quireline::DocumentMaker draw = [printer, now = record.created_at](const quireline::PrintSchemaDocument& capabilities,
                                                                     const quireline::SheetLayout& sheet) {
    return draw_page(printer, now, paper_of(capabilities, sheet));
  };
  auto pipeline = services->pipeline;
  asio::co_spawn(services->executor,
                 pipeline->submitMade(std::move(job), "pdf", std::move(draw), job_status_sink(services)),
                 asio::detached);
  co_return std::optional<std::string>(record.id);
}

}  // namespace lumaquill
