/*
 * Takes a PDF from merged ticket to spooler job. The ticket is turned into job options, the
 * options and the queue's capabilities give the sheet, and the document is composed onto that
 * sheet in a temporary file, which is then submitted with the same options and ticket. Composing
 * and submitting are separate steps joined by ComposedPdf, so other document kinds can supply
 * their own composition and reuse the submission.
 */
#include "quireline_ext/printing/pdf_printing.h"

#include <charconv>

#include "quireline_ext/platform/temp_file.h"
#include "quireline_ext/ticket/queue_print_tickets.h"

namespace quireline {
namespace {

// An inch is 25,400 micrometres or 72 points, so 210,000 micrometres come to about 595.3 points.
constexpr double kPointsPerMicrometre = 72.0 / 25'400.0;

// The first option of that name wins. The pointer aims into `options` and holds only while that
// list is left unchanged.
const std::string* option_value(const JobOptions& options, std::string_view name) {
  for (const auto& option : options) {
    if (option.name == name) return &option.value;
  }
  return nullptr;
}

// "600dpi" or "1200x600dpi".
std::optional<QueueResolution> parse_resolution(std::string_view text) {
  if (!text.ends_with("dpi")) return std::nullopt;
  text.remove_suffix(3);
  QueueResolution r;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), r.x_dpi);
  // A number too large for the field ends here too, as from_chars reports it as an error.
  if (ec != std::errc()) return std::nullopt;
  // A single number stands for both directions; a second one after the "x" overwrites this.
  r.y_dpi = r.x_dpi;
  if (end != text.data() + text.size()) {
    if (*end != 'x') return std::nullopt;
    auto [end2, ec2] = std::from_chars(end + 1, text.data() + text.size(), r.y_dpi);
    // Everything up to the removed "dpi" must be used up: "1200x600dpi" passes, while "1200x600
    // dpi" fails on the space.
    if (ec2 != std::errc() || end2 != text.data() + text.size()) return std::nullopt;
  }
  if (r.x_dpi <= 0 || r.y_dpi <= 0) return std::nullopt;
  return r;
}

}  // namespace

SheetLayout sheetForJob(const QueueCapabilities& queue, const JobOptions& options) {
  const QueueMedia* media = nullptr;
  const std::string* wanted = option_value(options, "media");
  const std::string& keyword = wanted ? *wanted : queue.media_default;
  for (const auto& m : queue.media) {
    // There is no break, so the last usable entry wins if a keyword occurs twice.
    if (m.keyword == keyword && m.width > 0 && m.height > 0) media = &m;
  }
  // Reached when the paper is not listed or is listed without a size; the first paper with a real
  // size stands in.
  if (!media) {
    for (const auto& m : queue.media) {
      if (m.width > 0 && m.height > 0) { media = &m; break; }
    }
  }
  SheetLayout sheet;
  if (media) {
    sheet.width_pt = media->width * kPointsPerMicrometre;
    sheet.height_pt = media->height * kPointsPerMicrometre;
    sheet.printable_left_pt = media->left * kPointsPerMicrometre;
    sheet.printable_top_pt = media->top * kPointsPerMicrometre;
  } else {
    // A4. The margins keep the values a new SheetLayout starts with.
    sheet.width_pt = 210'000 * kPointsPerMicrometre;
    sheet.height_pt = 297'000 * kPointsPerMicrometre;
  }
  // With landscape orientation the spooler turns the page a quarter onto the paper, so the page
  // is laid out on the sheet as a landscape printer sees it: the paper's sides swapped.
  if (const std::string* orientation = option_value(options, "orientation-requested");
      orientation && (*orientation == "4" || *orientation == "5")) {
    // A4 of 210 by 297 mm becomes 297 by 210, and the margins must change places along with the
    // sides.
    std::swap(sheet.width_pt, sheet.height_pt);
    std::swap(sheet.printable_left_pt, sheet.printable_top_pt);
  }
  std::optional<QueueResolution> resolution = resolutionOption(options);
  // An option that is present but unreadable counts as absent here.
  if (!resolution) resolution = queue.resolution_default;
  // If this fails as well, the sheet keeps the resolution it was created with.
  if (resolution && resolution->x_dpi > 0 && resolution->y_dpi > 0) {
    sheet.dpi_x = resolution->x_dpi;
    sheet.dpi_y = resolution->y_dpi;
  }
  return sheet;
}

std::optional<QueueResolution> resolutionOption(const JobOptions& options) {
  const std::string* value = option_value(options, "printer-resolution");
  if (!value) return std::nullopt;
  return parse_resolution(*value);
}

Result<ComposedPdf> composePdfForJob(QueueReading& queue, const std::filesystem::path& pdf, std::string_view ticket) {
  ComposedPdf composed;
  composed.options = ticketToJobOptions(queue, ticket);
  composed.ticket = std::string(ticket);
  const SheetLayout sheet = sheetForJob(queue.capabilities(), composed.options);

  auto file = TempFile::create(temp_folder(), ".tmp", ".pdf");
  if (!file) return Err("File I/O error");
  auto released = file->close_and_release();
  if (!released) return Err("File I/O error");
  // From here `composed` owns the file, so an error from composePdf deletes it on return.
  composed.file = std::move(*released);
  auto pages = composePdf(pdf, composed.file.path(), sheet);
  if (!pages) return Err(pages.error());

  composed.job_name = pdf.filename().string();
  if (composed.job_name.empty()) composed.job_name = pdf.string();
  return composed;
}

Result<int> submitComposedPdf(QueueReading& queue, const ComposedPdf& composed) {
  auto job = queue.submitPdfJobWithTicket(composed.file.path(), composed.job_name, composed.options, composed.ticket);
  if (!job) return Err(composed.submission_failure ? composed.submission_failure(job.error()) : job.error());
  return *job;
}

Status printPdf(const std::string& printer_name, const std::filesystem::path& pdf, const std::string& ticket) {
  auto queue = systemPrintQueues()->read(printer_name);
  if (!queue) {
    // Only the start of the text is compared, because the rest varies.
    if (queue.error().rfind("Printer not found: ", 0) == 0) return Err("Print Ticker Error");
    return Err("Failed to open printer");
  }
  // `composed` lives until this function returns, which keeps the temporary file in place
  // throughout the submission.
  auto composed = composePdfForJob(**queue, pdf, ticket);
  if (!composed) return Err(composed.error());
  auto submitted = submitComposedPdf(**queue, *composed);
  if (!submitted) return Err(submitted.error());
  return {};
}

}  // namespace quireline
