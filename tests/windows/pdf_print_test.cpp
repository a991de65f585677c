// The PDF path on Windows end to end under Wine: a printer's capabilities read from its driver,
// and a PDF printed through PDFium (the tests' stand-in pdfium.dll beside this program), one
// metafile per page played into a GDI job, reaching the check's private CUPS with the paper,
// duplex and copies the job asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "harness/files.h"
#include "harness/sample_pdf.h"
#include "harness/temp_dir.h"
#include "harness/wait.h"
#include "quireline_ext/platform/print_queue.h"
#include "quireline_ext/platform/windows/print_ticket_services.h"
#include "quireline_ext/ticket/ipp_print_schema.h"

namespace quireline {
namespace {

using lumaquill::test::TempDir;
using lumaquill::test::write_sample_pdf;

constexpr const char* kOffice = "Lumaquill_Office";

std::optional<std::filesystem::path> printer_output() {
  const char* out = std::getenv("LUMAQUILL_TEST_CUPS_OUT");
  if (out == nullptr || *out == '\0') return std::nullopt;
  return std::filesystem::path(out);
}

#define REQUIRE_PRIVATE_CUPS()                                                         \
  if (!printer_output()) GTEST_SKIP() << "needs the private CUPS of windows-check.sh"

// What the printer received for the next job, once its file is complete.
std::string wait_for_printed(const std::filesystem::path& out) {
  std::string printed;
  lumaquill::test::wait_until([&] {
    printed = lumaquill::test::read_file(out);
    return printed.find("%%EOF") != std::string::npos;
  }, std::chrono::seconds(60));
  return printed;
}

TEST(GdiPrintQueue, CapabilitiesComeFromTheDriver) {
  REQUIRE_PRIVATE_CUPS();
  auto caps = queueCapabilities(kOffice);
  ASSERT_TRUE(caps.ok()) << caps.error();
  auto has_media = [&](const std::string& keyword) {
    return std::any_of(caps->media.begin(), caps->media.end(), [&](const QueueMedia& m) { return m.keyword == keyword; });
  };
  EXPECT_TRUE(has_media("iso_a4_210x297mm"));
  EXPECT_TRUE(has_media("na_letter_8.5x11in"));
  for (const auto& m : caps->media) {
    if (m.keyword == "iso_a4_210x297mm") {
      EXPECT_EQ(m.width, 210'000);
      EXPECT_EQ(m.height, 297'000);
    }
  }
  EXPECT_TRUE(has_media(caps->media_default)) << caps->media_default;
  EXPECT_NE(std::find(caps->sides.begin(), caps->sides.end(), "two-sided-long-edge"), caps->sides.end());
  EXPECT_EQ(caps->sides_default, "one-sided");
  EXPECT_FALSE(caps->resolutions.empty());
  EXPECT_GE(caps->copies_max, 2);

  auto missing = queueCapabilities("No such printer");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Printer not found: No such printer");
}

TEST(GdiPrintQueue, KeepsOnlyTheOptionsThePrinterTakes) {
  REQUIRE_PRIVATE_CUPS();
  auto reading = systemPrintQueues()->read(kOffice);
  ASSERT_TRUE(reading.ok()) << reading.error();
  JobOptions asked = {{"copies", "2"},           {"copies", "100000"},          {"media", "iso_a4_210x297mm"},
                      {"media", "iso_a0_841x1189mm"}, {"sides", "two-sided-long-edge"}, {"sides", "three-sided"},
                      {"orientation-requested", "4"},  {"orientation-requested", "9"}, {"finishings", "staple"}};
  JobOptions expected = {{"copies", "2"}, {"media", "iso_a4_210x297mm"}, {"sides", "two-sided-long-edge"},
                         {"orientation-requested", "4"}};
  EXPECT_EQ((*reading)->supportedJobOptions(asked), expected);
}

TEST(GdiPrintQueue, APdfReachesThePrinterWithPaperDuplexAndCopies) {
  REQUIRE_PRIVATE_CUPS();
  TempDir dir;
  auto pdf = write_sample_pdf(dir.path() / "invoice.pdf", 3);
  auto out = *printer_output() / (std::string(kOffice) + ".ps");
  std::error_code ec;
  std::filesystem::remove(out, ec);

  auto reading = systemPrintQueues()->read(kOffice);
  ASSERT_TRUE(reading.ok()) << reading.error();
  JobOptions options = {{"copies", "2"}, {"sides", "two-sided-long-edge"}, {"media", "iso_a4_210x297mm"}};
  auto job = (*reading)->submitPdfJob(pdf, "invoice.pdf", options);
  ASSERT_TRUE(job.ok()) << job.error();
  EXPECT_EQ(*job, 0) << "a GDI job is done at EndDoc and not followed";

  std::string printed = wait_for_printed(out);
  ASSERT_FALSE(printed.empty()) << "nothing reached the printer";
  for (const char* expected : {"%%Title: invoice.pdf", "%%BeginFeature: *PageSize A4", "<</PageSize[595 842]",
                               "%%BeginFeature: *Duplex DuplexNoTumble", "numcopies(2)", "%%Pages: 3",
                               "%%Page: 3 3"}) {
    EXPECT_NE(printed.find(expected), std::string::npos) << expected << "\n" << printed.substr(0, 3000);
  }
}

TEST(GdiPrintQueue, AnEmptyDocumentIsAnEmptyJob) {
  REQUIRE_PRIVATE_CUPS();
  TempDir dir;
  auto pdf = write_sample_pdf(dir.path() / "empty.pdf", 0);
  auto reading = systemPrintQueues()->read(kOffice);
  ASSERT_TRUE(reading.ok()) << reading.error();
  auto job = (*reading)->submitPdfJob(pdf, "empty.pdf", {});
  EXPECT_TRUE(job.ok()) << job.error();
}

TEST(GdiPrintQueue, FailuresCarryThePathsTexts) {
  REQUIRE_PRIVATE_CUPS();
  TempDir dir;
  auto locked = dir.path() / "locked.pdf";
  {
    std::ofstream file(locked, std::ios::binary);
    file << "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\ntrailer << /Encrypt 3 0 R >>\n%%EOF\n";
  }
  auto not_pdf = dir.path() / "notes.pdf";
  {
    std::ofstream file(not_pdf, std::ios::binary);
    file << "just some text";
  }
  auto reading = systemPrintQueues()->read(kOffice);
  ASSERT_TRUE(reading.ok()) << reading.error();
  struct Case {
    const char* name;
    std::filesystem::path file;
    std::string text;
  };
  const Case cases[] = {
      {"a document that needs a password", locked, "PDFium failed to load the document (error 4)"},
      {"not a PDF", not_pdf, "PDFium failed to load the document (error 3)"},
      {"no such file", dir.path() / "gone.pdf", "File I/O error"},
  };
  for (const auto& c : cases) {
    auto job = (*reading)->submitPdfJob(c.file, c.file.filename().string(), {});
    ASSERT_FALSE(job.ok()) << c.name;
    EXPECT_EQ(job.error(), c.text) << c.name;
  }

  auto unknown = submitPdfJob("No such printer", locked, "locked.pdf", {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Failed to open printer");
}

// Print Ticket services whose provider answers with a fixed PrintCapabilities document. Wine has
// no PTGetPrintCapabilities (there the queue falls back to the driver's capabilities, as the
// tests above show), so the path from the services' document is tested with this stand-in.
class FixedCapabilities final : public PrintTicketServices {
 public:
  explicit FixedCapabilities(std::string document) : document_(std::move(document)) {}
  Result<std::unique_ptr<PrintTicketProvider>> openProvider(std::string_view) override {
    return std::unique_ptr<PrintTicketProvider>(std::make_unique<Provider>(document_));
  }

 private:
  class Provider final : public PrintTicketProvider {
   public:
    explicit Provider(std::string document) : document_(std::move(document)) {}
    Result<std::string> capabilities() override { return document_; }
    Result<std::string> mergeAndValidate(std::string_view, std::string_view) override {
      return Err(std::string(kMergeFailed));
    }

   private:
    const std::string document_;
  };
  const std::string document_;
};

// A5 and Letter, one-sided only, up to five copies: narrower than the driver, so what the queue
// offers can only have come from the document.
std::shared_ptr<PrintTicketServices> narrow_printer() {
  QueueCapabilities stated;
  stated.media = {{"iso_a5_148x210mm", 148'000, 210'000}, {"na_letter_8.5x11in", 215'900, 279'400}};
  stated.sides = {"one-sided"};
  stated.color_modes = {"monochrome", "color"};
  stated.orientations = {3, 4};
  stated.resolutions = {{600, 600}};
  stated.copies_max = 5;
  return std::make_shared<FixedCapabilities>(capabilitiesDocument(stated));
}

TEST(GdiPrintQueue, CapabilitiesComeFromTheTicketServicesDocument) {
  REQUIRE_PRIVATE_CUPS();
  auto reading = windows::gdiPrintQueues(narrow_printer())->read(kOffice);
  ASSERT_TRUE(reading.ok()) << reading.error();
  const QueueCapabilities& caps = (*reading)->capabilities();
  std::vector<std::string> media;
  for (const auto& m : caps.media) media.push_back(m.keyword);
  EXPECT_EQ(media, (std::vector<std::string>{"iso_a5_148x210mm", "na_letter_8.5x11in"}));
  EXPECT_EQ(caps.sides, std::vector<std::string>{"one-sided"});
  EXPECT_EQ(caps.color_modes, (std::vector<std::string>{"monochrome", "color"}));
  EXPECT_EQ(caps.orientations, (std::vector<int>{3, 4}));
  EXPECT_EQ(caps.resolutions, (std::vector<QueueResolution>{{600, 600}}));
  EXPECT_EQ(caps.copies_max, 5);
  // The defaults are the driver's default DEVMODE's (Wine's: Letter, one-sided).
  EXPECT_EQ(caps.media_default, "na_letter_8.5x11in");
  EXPECT_EQ(caps.sides_default, "one-sided");

  JobOptions asked = {{"copies", "5"}, {"copies", "6"}, {"media", "iso_a4_210x297mm"}, {"media", "iso_a5_148x210mm"},
                      {"sides", "two-sided-long-edge"}};
  JobOptions expected = {{"copies", "5"}, {"media", "iso_a5_148x210mm"}};
  EXPECT_EQ((*reading)->supportedJobOptions(asked), expected);
}

TEST(GdiPrintQueue, APaperOfTheServicesDocumentReachesThePrinter) {
  REQUIRE_PRIVATE_CUPS();
  TempDir dir;
  auto pdf = write_sample_pdf(dir.path() / "leaflet.pdf", 1, 419.53, 595.28);
  auto out = *printer_output() / (std::string(kOffice) + ".ps");
  std::error_code ec;
  std::filesystem::remove(out, ec);
  auto reading = windows::gdiPrintQueues(narrow_printer())->read(kOffice);
  ASSERT_TRUE(reading.ok()) << reading.error();
  auto job = (*reading)->submitPdfJob(pdf, "leaflet.pdf", {{"media", "iso_a5_148x210mm"}});
  ASSERT_TRUE(job.ok()) << job.error();
  std::string printed = wait_for_printed(out);
  for (const char* expected : {"%%Title: leaflet.pdf", "%%BeginFeature: *PageSize A5", "%%Pages: 1"}) {
    EXPECT_NE(printed.find(expected), std::string::npos) << expected << "\n" << printed.substr(0, 3000);
  }
}

}  // namespace
}  // namespace quireline
