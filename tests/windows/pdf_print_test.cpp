// The PDF path on Windows end to end under Wine: a printer's capabilities read from its driver,
// a job's ticket merged and turned into the DEVMODE it prints with by the Print Ticket services,
// and a PDF printed through PDFium (the tests' stand-in pdfium.dll beside this program), one
// metafile per page played into a GDI job, reaching the check's private CUPS with the paper,
// duplex and copies the job asked for.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <tuple>

#include "harness/sample_pdf.h"
#include "harness/temp_dir.h"
#include "harness/wine_printers.h"
#include "quireline_ext/platform/print_queue.h"
#include "quireline_ext/platform/windows/print_ticket_services.h"
#include "quireline_ext/ticket/document/reader.h"
#include "quireline_ext/ticket/document/writer.h"
#include "quireline_ext/ticket/ipp_print_schema.h"
#include "quireline_ext/ticket/merge.h"
#include "quireline_kit/spooler_print_backend.h"

namespace quireline {
namespace {

using lumaquill::test::printer_output;
using lumaquill::test::TempDir;
using lumaquill::test::wait_for_printed;
using lumaquill::test::write_sample_pdf;

constexpr const char* kOffice = "Lumaquill_Office";

// Where the office printer writes the next job, emptied.
std::filesystem::path fresh_printer_output() {
  auto out = *printer_output() / (std::string(kOffice) + ".ps");
  std::error_code ec;
  std::filesystem::remove(out, ec);
  return out;
}

void expect_printed(const std::string& printed, std::initializer_list<const char*> expected) {
  ASSERT_FALSE(printed.empty()) << "nothing reached the printer";
  for (const char* text : expected) {
    EXPECT_NE(printed.find(text), std::string::npos) << text << "\n" << printed.substr(0, 3000);
  }
}

// A job on the office printer the way the print pipeline takes it: one reading of the printer,
// the ticket built for `options`, the PDF laid out for that ticket and submitted with it.
struct PrintedJob {
  std::string ticket;
  Status submitted;
};
PrintedJob print_job(std::shared_ptr<PrintQueues> queues, const std::filesystem::path& pdf, const PrintOptions& options) {
  SpoolerPrintBackend backend(std::move(queues));
  auto snapshot = backend.readPrinter(kOffice);
  if (!snapshot) return {{}, Err(snapshot.error())};
  auto ticket = (*snapshot)->buildTicket(options);
  if (!ticket) return {{}, Err(ticket.error())};
  auto composed = (*snapshot)->composePdf(pdf, *ticket);
  if (!composed) return {*ticket, Err(composed.error())};
  return {*ticket, (*snapshot)->submit(*composed)};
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

// Stand-ins for a printer driver behind our interfaces, where Wine's Print Ticket services fall
// short: Wine has no PTGetPrintCapabilities, and its PTMergeAndValidatePrintTicket drops the
// duplex feature and names every paper psk:ISOA4 (with the paper's own size), which its
// PTConvertPrintTicketToDevMode then makes DMPAPER_A4. The tests below that use
// them check our side of the interfaces (what reaches the services, and that the DEVMODE they
// give is what the job prints with); the real services are checked for what Wine does do by
// TheDriversServicesMergeAndConvertTheJobsTicket.

// Print Ticket services of a printer whose PrintCapabilities document is `document`; a merge puts
// the delta's features and parameters into the base ticket as a driver would (without
// resolving conflicts, which these tests do not make). Counts the merges asked of it.
class StandInTicketServices final : public PrintTicketServices {
 public:
  explicit StandInTicketServices(std::string document) : document_(std::move(document)) {}

  Result<std::unique_ptr<PrintTicketProvider>> openProvider(std::string_view) override {
    return std::unique_ptr<PrintTicketProvider>(std::make_unique<Provider>(document_, merges_));
  }
  int merges() const { return merges_; }

 private:
  class Provider final : public PrintTicketProvider {
   public:
    Provider(const std::string& document, std::atomic<int>& merges) : document_(document), merges_(merges) {}
    Result<std::string> capabilities() override { return document_; }
    Result<std::string> mergeAndValidate(std::string_view base, std::string_view delta) override {
      ++merges_;
      auto base_read = readPrintSchema(base);
      auto delta_read = readPrintSchema(delta);
      if (!base_read || !delta_read) return Err(std::string(kMergeFailed));
      PrintSchemaDocument merged = std::move(base_read).document();
      mergeTicket(merged, delta_read.document());
      return writePrintTicket(merged);
    }

   private:
    const std::string& document_;
    std::atomic<int>& merges_;
  };

  const std::string document_;
  std::atomic<int> merges_{0};
};

// A driver's ticket-to-DEVMODE conversion: the printer's default DEVMODE (what the user default
// is in the check's prefix) with the ticket's paper, duplex and copies written in, the way a
// Windows driver converts them; or the failure it is told to give. Keeps the last ticket.
class StandInDevmodeConverter final : public windows::DevmodeConverter {
 public:
  explicit StandInDevmodeConverter(std::optional<std::string> failure = std::nullopt) : failure_(std::move(failure)) {}

  Result<std::vector<std::uint8_t>> convert(std::string_view printer_name, std::string_view ticket) override {
    {
      std::lock_guard lock(mutex_);
      last_ticket_ = std::string(ticket);
    }
    if (failure_) return Err(*failure_);
    auto read = readPrintSchema(ticket);
    if (!read) return Err(std::string(windows::kConvertFailed));
    auto bytes = windows::defaultDevmode(printer_name);
    if (!bytes) return Err(std::string(windows::kConvertFailed));
    auto& devmode = *reinterpret_cast<DEVMODEW*>(bytes->data());
    const PrintSchemaDocument& document = read.document();
    auto chosen = [&](const char* feature) -> std::string {
      const Feature* found = findFeature(document, feature);
      if (!found || found->options.empty() || !found->options.front().name) return {};
      return found->options.front().name->local_name;
    };
    const std::string paper = chosen("PageMediaSize");
    if (paper == "ISOA4") devmode.dmPaperSize = DMPAPER_A4;
    if (paper == "ISOA5") devmode.dmPaperSize = DMPAPER_A5;
    if (paper == "NorthAmericaLetter") devmode.dmPaperSize = DMPAPER_LETTER;
    devmode.dmFields &= ~static_cast<DWORD>(DM_FORMNAME | DM_PAPERLENGTH | DM_PAPERWIDTH);
    const std::string duplex = chosen("JobDuplexAllDocumentsContiguously");
    if (duplex == "TwoSidedLongEdge") devmode.dmDuplex = DMDUP_VERTICAL;
    if (duplex == "OneSided") devmode.dmDuplex = DMDUP_SIMPLEX;
    for (const auto& init : document.parameter_inits) {
      if (init.name && init.name->isKeyword("JobCopiesAllDocuments") && std::holds_alternative<std::int32_t>(init.value)) {
        devmode.dmCopies = static_cast<short>(std::get<std::int32_t>(init.value));
      }
    }
    devmode.dmFields |= DM_PAPERSIZE | DM_DUPLEX | DM_COPIES;
    return bytes;
  }

  std::string last_ticket() const {
    std::lock_guard lock(mutex_);
    return last_ticket_;
  }

 private:
  const std::optional<std::string> failure_;
  mutable std::mutex mutex_;
  std::string last_ticket_;  // guarded by mutex_
};

// A5, A4 and Letter, one-sided or two-sided on the long edge, up to five copies.
std::string duplex_printer() {
  QueueCapabilities stated;
  stated.media = {{"iso_a5_148x210mm", 148'000, 210'000},
                  {"iso_a4_210x297mm", 210'000, 297'000},
                  {"na_letter_8.5x11in", 215'900, 279'400}};
  stated.sides = {"one-sided", "two-sided-long-edge"};
  stated.color_modes = {"monochrome"};
  stated.orientations = {3, 4};
  stated.resolutions = {{600, 600}};
  stated.copies_max = 5;
  return capabilitiesDocument(stated);
}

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
  return std::make_shared<StandInTicketServices>(capabilitiesDocument(stated));
}

TEST(GdiPrintQueue, CapabilitiesComeFromTheTicketServicesDocument) {
  REQUIRE_PRIVATE_CUPS();
  auto reading = windows::gdiPrintQueues(narrow_printer(), windows::prntvptDevmodeConverter())->read(kOffice);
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

// Wine's own services: the job's ticket is merged by the driver (which adds its own choices for
// what the job left open, such as the orientation) and converted to the DEVMODE the job prints
// with. The printer's default is Letter and one copy, so A4 and two copies came from the ticket.
// Two-sided is not asked: Wine's merge drops it (see the stand-in tests).
TEST(GdiPrintJob, TheDriversServicesMergeAndConvertTheJobsTicket) {
  REQUIRE_PRIVATE_CUPS();
  TempDir dir;
  auto pdf = write_sample_pdf(dir.path() / "invoice.pdf", 3);
  auto out = fresh_printer_output();
  PrintOptions options;
  options.pageSize = "A4";
  options.copies = 2;
  auto job = print_job(systemPrintQueues(), pdf, options);
  ASSERT_TRUE(job.submitted.ok()) << job.submitted.error();
  for (const char* expected : {"psk:ISOA4", "psk:JobCopiesAllDocuments", "psk:PageOrientation"}) {
    EXPECT_NE(job.ticket.find(expected), std::string::npos) << expected << "\n" << job.ticket;
  }
  expect_printed(wait_for_printed(out), {"%%Title: invoice.pdf", "%%BeginFeature: *PageSize A4",
                                         "<</PageSize[595 842]", "numcopies(2)", "%%Pages: 3", "%%Page: 3 3"});
}

// Stand-ins for the driver's merge and conversion (see above): the job's A4, two-sided and two
// copies go through the services' merges into the ticket, and the DEVMODE the converter makes of
// that ticket is what reaches the printer.
TEST(GdiPrintJob, TheJobPrintsWithTheDevmodeMadeOfItsTicket) {
  REQUIRE_PRIVATE_CUPS();
  TempDir dir;
  auto pdf = write_sample_pdf(dir.path() / "invoice.pdf", 3);
  auto out = fresh_printer_output();
  auto services = std::make_shared<StandInTicketServices>(duplex_printer());
  auto converter = std::make_shared<StandInDevmodeConverter>();
  PrintOptions options;
  options.pageSize = "A4";
  options.duplex = "Two-sided long edge";
  options.copies = 2;
  auto job = print_job(windows::gdiPrintQueues(services, converter), pdf, options);
  ASSERT_TRUE(job.submitted.ok()) << job.submitted.error();
  EXPECT_EQ(services->merges(), 3) << "copies, paper and duplex, each merged by the services";
  EXPECT_EQ(converter->last_ticket(), job.ticket) << "the job's ticket is what the converter got";
  for (const char* expected : {"psk:ISOA4", "psk:TwoSidedLongEdge", "psk:JobCopiesAllDocuments"}) {
    EXPECT_NE(job.ticket.find(expected), std::string::npos) << expected << "\n" << job.ticket;
  }
  expect_printed(wait_for_printed(out), {"%%Title: invoice.pdf", "%%BeginFeature: *PageSize A4",
                                         "%%BeginFeature: *Duplex DuplexNoTumble", "numcopies(2)", "%%Pages: 3"});
}

// A ticket the driver cannot convert prints with the printer's defaults (Letter, one copy, as in
// the check's prefix); services that cannot be asked at all fail the job.
TEST(GdiPrintJob, ATicketTheDriverCannotConvertPrintsWithThePrintersDefaults) {
  REQUIRE_PRIVATE_CUPS();
  TempDir dir;
  auto pdf = write_sample_pdf(dir.path() / "memo.pdf", 1);
  PrintOptions options;
  options.pageSize = "A4";
  options.duplex = "Two-sided long edge";
  options.copies = 2;

  auto out = fresh_printer_output();
  auto converter = std::make_shared<StandInDevmodeConverter>(std::string(windows::kConvertFailed));
  auto job = print_job(windows::gdiPrintQueues(std::make_shared<StandInTicketServices>(duplex_printer()), converter),
                       pdf, options);
  ASSERT_TRUE(job.submitted.ok()) << job.submitted.error();
  EXPECT_EQ(converter->last_ticket(), job.ticket);
  std::string printed = wait_for_printed(out);
  expect_printed(printed, {"%%Title: memo.pdf", "%%BeginFeature: *PageSize Letter", "%%Pages: 1"});
  EXPECT_EQ(printed.find("numcopies(2)"), std::string::npos);
  EXPECT_EQ(printed.find("DuplexNoTumble"), std::string::npos);

  auto unreachable = std::make_shared<StandInDevmodeConverter>(std::string(kOpenProviderFailed));
  job = print_job(windows::gdiPrintQueues(std::make_shared<StandInTicketServices>(duplex_printer()), unreachable),
                  pdf, options);
  ASSERT_FALSE(job.submitted.ok());
  EXPECT_EQ(job.submitted.error(), "Print Ticker Error");
}

// A driver whose PrintCapabilities name papers the system has no DMPAPER_ number for: its own
// postcard, and Hagaki under its Print Schema keyword.
constexpr const char* kDriverPapers =
    R"(<psf:PrintCapabilities version="1" xmlns:psf="http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework" )"
    R"(xmlns:psk="http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords" )"
    R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema" )"
    R"(xmlns:drv="http://schemas.example.com/printing/driver">)"
    R"(<psf:Feature name="psk:PageMediaSize">)"
    R"(<psf:Option name="psk:ISOA4">)"
    R"(<psf:ScoredProperty name="psk:MediaSizeWidth"><psf:Value xsi:type="xsd:integer">210000</psf:Value></psf:ScoredProperty>)"
    R"(<psf:ScoredProperty name="psk:MediaSizeHeight"><psf:Value xsi:type="xsd:integer">297000</psf:Value></psf:ScoredProperty>)"
    R"(</psf:Option>)"
    R"(<psf:Option name="drv:Postcard4x6">)"
    R"(<psf:ScoredProperty name="psk:MediaSizeWidth"><psf:Value xsi:type="xsd:integer">101600</psf:Value></psf:ScoredProperty>)"
    R"(<psf:ScoredProperty name="psk:MediaSizeHeight"><psf:Value xsi:type="xsd:integer">152400</psf:Value></psf:ScoredProperty>)"
    R"(<psf:Property name="psk:DisplayName"><psf:Value xsi:type="xsd:string">Postcard</psf:Value></psf:Property>)"
    R"(</psf:Option>)"
    R"(<psf:Option name="psk:JapanHagakiPostcard">)"
    R"(<psf:ScoredProperty name="psk:MediaSizeWidth"><psf:ParameterRef name="drv:HagakiWidth"/></psf:ScoredProperty>)"
    R"(<psf:ScoredProperty name="psk:MediaSizeHeight"><psf:Value xsi:type="xsd:integer">148000</psf:Value></psf:ScoredProperty>)"
    R"(</psf:Option>)"
    R"(<psf:Option name="drv:Roll"/>)"
    R"(</psf:Feature>)"
    R"(<psf:ParameterDef name="drv:HagakiWidth">)"
    R"(<psf:Property name="psf:DefaultValue"><psf:Value xsi:type="xsd:integer">100000</psf:Value></psf:Property>)"
    R"(</psf:ParameterDef>)"
    R"(</psf:PrintCapabilities>)";

// Such papers are offered under a custom name from their size (a paper of no size cannot be laid
// out on and is left out), and a job on one hands the driver's services its own option, which
// only the driver can turn into a DEVMODE (its form). What paper then reaches the printer is the
// driver's doing, not checked here: Wine's PostScript driver with the check's generic PPD has no
// custom sizes.
TEST(GdiPrintJob, APaperWithoutADevmodeNumberPrintsAsTheDriversOwn) {
  REQUIRE_PRIVATE_CUPS();
  auto services = std::make_shared<StandInTicketServices>(kDriverPapers);
  auto converter = std::make_shared<StandInDevmodeConverter>();
  auto queues = windows::gdiPrintQueues(services, converter);
  auto reading = queues->read(kOffice);
  ASSERT_TRUE(reading.ok()) << reading.error();
  std::vector<std::tuple<std::string, std::int32_t, std::int32_t>> media;
  for (const auto& m : (*reading)->capabilities().media) media.emplace_back(m.keyword, m.width, m.height);
  EXPECT_EQ(media, (decltype(media){{"iso_a4_210x297mm", 210'000, 297'000},
                                    {"om_postcard4x6_101.6x152.4mm", 101'600, 152'400},
                                    {"om_japanhagakipostcard_100x148mm", 100'000, 148'000}}));
  EXPECT_EQ((*reading)->supportedJobOptions({{"media", "om_postcard4x6_101.6x152.4mm"}}),
            (JobOptions{{"media", "om_postcard4x6_101.6x152.4mm"}}));

  TempDir dir;
  auto pdf = write_sample_pdf(dir.path() / "card.pdf", 1, 288, 432);
  auto out = fresh_printer_output();
  PrintOptions options;
  options.pageSize = "101.6 x 152.4 mm";
  auto job = print_job(queues, pdf, options);
  ASSERT_TRUE(job.submitted.ok()) << job.submitted.error();
  auto converted = readPrintSchema(converter->last_ticket());
  ASSERT_TRUE(converted.ok()) << converter->last_ticket();
  const Feature* size = findFeature(converted.document(), "PageMediaSize");
  ASSERT_TRUE(size != nullptr && size->options.size() == 1 && size->options.front().name) << converter->last_ticket();
  EXPECT_EQ(size->options.front().name->local_name, "Postcard4x6");
  EXPECT_EQ(size->options.front().name->namespace_uri, std::optional<std::string>("http://schemas.example.com/printing/driver"));
  expect_printed(wait_for_printed(out), {"%%Title: card.pdf", "%%Pages: 1"});
}

}  // namespace
}  // namespace quireline
