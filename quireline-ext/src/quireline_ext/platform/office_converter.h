// OfficeConverter: Office documents (doc, docx, odt, xls, xlsx, ods, ppt, pptx, odp) to PDF
// through the platform's office suite. On Linux that is one LibreOffice kept warm: started on
// the first conversion with a private profile, reused by the next ones, stopped after a spell
// without work and with the converter, and started afresh when it crashed, hung or was killed
// at the time limit. Documents open hidden and read-only, and macros never run.
//
// One conversion runs at a time: callers serialise their calls (the print pipeline's Office slot),
// and a call that overlaps another fails at once instead of waiting. Any thread may call.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "quireline_ext/utils/result.h"

namespace quireline {

struct OfficeConverterSettings {
  // Where the suite's programs are; the same folder the presence check looks at.
  std::filesystem::path program_dir = "/usr/lib/libreoffice/program";
  // The Python that has the suite's UNO bridge (Debian's python3-uno imports only here).
  std::filesystem::path python = "/usr/bin/python3";
  // The suite's private profile (created 0700 when missing). Required: without one every
  // conversion fails to start.
  std::filesystem::path profile_dir;
  // The whole conversion, start of the suite included; past it the suite is killed.
  std::chrono::seconds conversion_limit{120};
  // The warm suite is stopped after this long without a conversion.
  std::chrono::milliseconds idle_limit{60'000};
};

class OfficeConverter {
 public:
  virtual ~OfficeConverter() = default;

  static std::shared_ptr<OfficeConverter> create(OfficeConverterSettings settings);

  // Converts `document` into the PDF file `pdf`. Errors, as the job reports them after its
  // prefix: "Unable to get file extension: {document}", "Unsupported file format: {ext}",
  // "Failed to start LibreOffice: {why}", "Conversion timed out after {n} seconds", and
  // "Conversion failed (exit code: Some({n}))\n{message}" (also when the suite said it succeeded
  // but left no PDF, with code 0).
  virtual Status convert(const std::filesystem::path& document, const std::filesystem::path& pdf) = 0;

  // The process group of the warm suite while one runs: everything it started is in it.
  virtual std::optional<int> warmProcessGroup() const = 0;

  // Stops the warm suite now (the agent is ending); the next conversion starts a new one.
  virtual void stop() = 0;
};

}  // namespace quireline
