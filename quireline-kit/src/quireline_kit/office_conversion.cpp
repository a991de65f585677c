#include "quireline_kit/office_conversion.h"

#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>

#include "quireline_ext/platform/environment.h"

namespace quireline {
namespace {

// One conversion, including the printing of its PDF, at a time in the whole process: the warm
// office serves one document at a time, and a document's PDF is printed before the next one
// is converted. Waiters are served in the order they came. Released from whichever thread
// drops the converted document, which a mutex would not allow.
class ConversionSlot {
 public:
  static ConversionSlot& process() {
    static ConversionSlot slot;  // created on first use, lives for the process
    return slot;
  }

  void take() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
  }

  void give_back() {
    {
      std::lock_guard lock(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;  // with mutex_: the ticket being served changed
  std::uint64_t next_ticket_ = 0;  // guarded by mutex_
  std::uint64_t serving_ = 0;      // guarded by mutex_
};

class HeldSlot {
 public:
  HeldSlot() { ConversionSlot::process().take(); }
  ~HeldSlot() { ConversionSlot::process().give_back(); }
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;
};

// The output guard: owns the PDF's path from the moment it is chosen and deletes the file when
// the job is done with it. A PDF that cannot be deleted, or was never made, is said on standard
// error, the only place left to say it.
class OutputGuard {
 public:
  explicit OutputGuard(std::filesystem::path pdf) : pdf_(std::move(pdf)) {}
  OutputGuard(const OutputGuard&) = delete;
  OutputGuard& operator=(const OutputGuard&) = delete;
  ~OutputGuard() {
    std::error_code error;
    if (!std::filesystem::remove(pdf_, error) && !error) error = std::make_error_code(std::errc::no_such_file_or_directory);
    if (error) std::cerr << "[TempFileGuard] Failed to remove '" << pdf_.string() << "': " << error.message() << '\n';
  }
  const std::filesystem::path& path() const { return pdf_; }

 private:
  const std::filesystem::path pdf_;
};

class GuardedPdf final : public ConvertedOffice {
 public:
  GuardedPdf(std::unique_ptr<HeldSlot> slot, std::unique_ptr<OutputGuard> pdf)
      : slot_(std::move(slot)), pdf_(std::move(pdf)) {}
  const std::filesystem::path& pdf() const override { return pdf_->path(); }

 private:
  // In this order: the PDF is deleted before the slot is given back.
  std::unique_ptr<HeldSlot> slot_;
  std::unique_ptr<OutputGuard> pdf_;
};

bool installed(const EnvProbePaths& helpers, OfficeApp app) {
  auto found = detect_office_components(helpers);
  if (app == OfficeApp::Excel) return found.calc;
  if (app == OfficeApp::PowerPoint) return found.impress;
  return found.writer;
}

}  // namespace

const char* officeAppName(OfficeApp app) {
  switch (app) {
    case OfficeApp::Word: return "LibreOffice Writer";
    case OfficeApp::Excel: return "LibreOffice Calc";
    case OfficeApp::PowerPoint: return "LibreOffice Impress";
  }
  return "LibreOffice";
}

namespace {

// Whether a path's name is text the converter can be handed: UTF-8 bytes where paths are bytes,
// UTF-16 without unpaired surrogates where they are UTF-16. Each system uses one of the two.
[[maybe_unused]] bool name_is_text(const std::string& name) { return is_valid_utf8(name); }

[[maybe_unused]] bool name_is_text(const std::wstring& name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto unit = static_cast<std::uint32_t>(name[i]);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 == name.size()) return false;
      const auto next = static_cast<std::uint32_t>(name[i + 1]);
      if (next < 0xDC00 || next > 0xDFFF) return false;
      ++i;
    }
  }
  return true;
}

bool path_is_text(const std::filesystem::path& path) { return name_is_text(path.native()); }

}  // namespace

Result<std::unique_ptr<ConvertedOffice>> convertOfficeForPrinting(OfficeConverter& converter,
                                                                  const EnvProbePaths& helpers,
                                                                  const std::filesystem::path& document, OfficeApp app,
                                                                  const std::function<void()>& on_slot_taken) {
  if (!path_is_text(document)) return Err("Input path contains invalid UTF-8");
  if (!installed(helpers, app)) {
    return Err(std::string(officeAppName(app)) + " is not installed. Office printing requires LibreOffice 7.4+.");
  }
  auto slot = std::make_unique<HeldSlot>();
  on_slot_taken();
  std::filesystem::path pdf = document;
  pdf.replace_extension("pdf");
  auto guard = std::make_unique<OutputGuard>(std::move(pdf));
  if (!path_is_text(guard->path())) return Err("Output path contains invalid UTF-8");
  if (auto converted = converter.convert(document, guard->path()); !converted) {
    return Err("Office to PDF conversion failed: " + converted.error());
  }
  return std::unique_ptr<ConvertedOffice>(std::make_unique<GuardedPdf>(std::move(slot), std::move(guard)));
}

}  // namespace quireline
