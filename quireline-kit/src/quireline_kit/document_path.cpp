/*
 * Picks the path object for a document type and carries a composed document to the spooler. A path
 * is handed a PrintWork and can end in its submit, which waits for a spooler slot, runs the
 * blocking call on the pool and turns the outcome into a failure or a report.
 */
#include "quireline_kit/document_path.h"

#include "quireline_kit/file_type.h"
#include "quireline_kit/paths/paths.h"

namespace quireline {

PrintWork::PrintWork(const PrintJob& job, std::string type, std::shared_ptr<PrinterSnapshot> printer,
                     PrintBackend& backend, std::shared_ptr<JobReporter> reporter, BlockingPool& pool,
                     PipelineSlots slots)
    : job_(job), type_(std::move(type)), printer_(std::move(printer)), backend_(backend),
      reporter_(std::move(reporter)), pool_(pool), slots_(slots) {}

boost::asio::awaitable<std::optional<JobFailure>> PrintWork::submit(const ComposedPdf& document,
                                                                    std::string_view prefix) {
  PrinterSnapshot* printer = printer_.get();
  const ComposedPdf* composed = &document;
  // Raw pointers suffice because this coroutine stays suspended until the call ends; the caller
  // must keep `document` alive that long.
  auto hand_over = [printer, composed] { return printer->submitJob(*composed); };
  auto submitted = co_await at_spooler(hand_over);
  auto failure = callFailure(submitted, prefix);
  // callFailure has ruled out both error layers, so the double dereference is valid; a job number
  // of 0 or less is not reported.
  if (!failure && **submitted > 0) reporter_->submitted(job_.printerName, **submitted, printer->jobServer());
  co_return failure;
}

boost::asio::awaitable<std::optional<JobFailure>> DocumentPath::checkPresence(PrintWork&) const {
  co_return std::nullopt;
}

const DocumentPath* documentPathFor(std::string_view type) {
  struct Entry {
    bool (*prints)(std::string_view type);
    const DocumentPath& path;
  };
  static const Entry kTable[] = {
      {[](std::string_view t) { return t == "pdf"; }, paths::pdf()},
      {isImage, paths::image()},
      {[](std::string_view t) { return t == "xps"; }, paths::xps()},
      {isOffice, paths::office()},
      {isWebPage, paths::webPage()},
  };
  // The tests don't overlap, so row order is free; "PDF" in capitals matches none and yields null.
  for (const Entry& entry : kTable) {
    if (entry.prints(type)) return &entry.path;
  }
  return nullptr;
}

}  // namespace quireline
