// The spooler under Wine against the check's private CUPS (scripts/windows-check.sh): the
// printer list, the DEVMODE a job prints with, and a GDI job whose paper size, duplex and copies
// reach the printer.
#include <gtest/gtest.h>
#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <filesystem>

#include "harness/wine_printers.h"
#include "quireline_ext/platform/print_queue.h"
#include "quireline_ext/platform/windows/print_ticket_services.h"
#include "quireline_ext/platform/windows/wide_text.h"

namespace quireline {
namespace {

constexpr const char* kOffice = "Lumaquill_Office";

TEST(Spooler, ListsThePrintersOfTheSpooler) {
  REQUIRE_PRIVATE_CUPS();
  auto printers = listPrinters();
  ASSERT_TRUE(printers.ok()) << printers.error();
  std::vector<std::string> names;
  for (const auto& p : *printers) names.push_back(p.name);
  for (const char* expected : {"Lumaquill_Office", "Lumaquill_Label"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  for (const auto& p : *printers) {
    EXPECT_FALSE(p.name.empty());
    if (p.name == kOffice) {
      EXPECT_FALSE(p.server.has_value()) << "a local printer has no server";
    }
  }
}

const DEVMODEW& as_devmode(const std::vector<std::uint8_t>& bytes) {
  return *reinterpret_cast<const DEVMODEW*>(bytes.data());
}

TEST(Spooler, DefaultDevmodeComesFromTheDriver) {
  REQUIRE_PRIVATE_CUPS();
  auto devmode = windows::defaultDevmode(kOffice);
  ASSERT_TRUE(devmode.ok()) << devmode.error();
  ASSERT_GE(devmode->size(), offsetof(DEVMODEW, dmFields) + sizeof(DWORD));
  const DEVMODEW& dm = as_devmode(*devmode);
  EXPECT_EQ(devmode->size(), std::size_t{dm.dmSize} + dm.dmDriverExtra);
  EXPECT_EQ(windows::from_wide(dm.dmDeviceName), std::string(kOffice).substr(0, CCHDEVICENAME - 1));

  auto missing = windows::defaultDevmode("No such printer");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), windows::kOpenPrinterFailed);
}

// Wine's own PTConvertPrintTicketToDevMode: the paper and copies of a ticket reach the DEVMODE
// (the printer's default is Letter and one copy); a ticket it cannot read gives the printer's
// default DEVMODE.
TEST(Spooler, TicketsBecomeTheDevmodeTheDriverMakesOfThem) {
  REQUIRE_PRIVATE_CUPS();
  auto defaults = windows::defaultDevmode(kOffice);
  ASSERT_TRUE(defaults.ok()) << defaults.error();
  ASSERT_EQ(as_devmode(*defaults).dmPaperSize, DMPAPER_LETTER);

  const std::string a4_two_copies =
      R"(<psf:PrintTicket version="1" xmlns:psf="http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework" )"
      R"(xmlns:psk="http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords" )"
      R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema">)"
      R"(<psf:Feature name="psk:PageMediaSize"><psf:Option name="psk:ISOA4">)"
      R"(<psf:ScoredProperty name="psk:MediaSizeWidth"><psf:Value xsi:type="xsd:integer">210000</psf:Value></psf:ScoredProperty>)"
      R"(<psf:ScoredProperty name="psk:MediaSizeHeight"><psf:Value xsi:type="xsd:integer">297000</psf:Value></psf:ScoredProperty>)"
      R"(</psf:Option></psf:Feature>)"
      R"(<psf:ParameterInit name="psk:JobCopiesAllDocuments"><psf:Value xsi:type="xsd:integer">2</psf:Value></psf:ParameterInit>)"
      R"(</psf:PrintTicket>)";
  struct Case {
    const char* name;
    std::string ticket;
    short paper;
    short copies;
  };
  const Case cases[] = {
      {"A4 and two copies", a4_two_copies, DMPAPER_A4, 2},
      {"not a ticket", "not a print ticket", DMPAPER_LETTER, as_devmode(*defaults).dmCopies},
  };
  for (const auto& c : cases) {
    auto devmode = windows::ticketToDevmode(kOffice, c.ticket);
    ASSERT_TRUE(devmode.ok()) << c.name << ": " << devmode.error();
    const DEVMODEW& dm = as_devmode(*devmode);
    EXPECT_EQ(dm.dmPaperSize, c.paper) << c.name;
    EXPECT_EQ(dm.dmCopies, c.copies) << c.name;
  }

  auto missing = windows::ticketToDevmode("No such printer", a4_two_copies);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kOpenProviderFailed);
}

TEST(Spooler, TicketServicesOpenOnlyKnownPrinters) {
  REQUIRE_PRIVATE_CUPS();
  auto services = windows::prntvptServices();
  auto unknown = services->openProvider("No such printer");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), kOpenProviderFailed);

  auto provider = services->openProvider(kOffice);
  ASSERT_TRUE(provider.ok()) << provider.error();
  // Wine has no PTGetPrintCapabilities: there the fixed failure text is all that can be checked.
  auto capabilities = (*provider)->capabilities();
  if (capabilities.ok()) {
    EXPECT_NE(capabilities->find("PrintCapabilities"), std::string::npos);
  } else {
    EXPECT_EQ(capabilities.error(), kGetCapabilitiesFailed);
  }
}

// Prints one page through GDI with `devmode` and returns what reached the printer.
std::string print_one_page(const std::vector<std::uint8_t>& devmode, const std::wstring& document) {
  auto out = *lumaquill::test::printer_output() / (std::string(kOffice) + ".ps");
  std::error_code ec;
  std::filesystem::remove(out, ec);
  HDC dc = ::CreateDCW(L"WINSPOOL", windows::to_wide(kOffice).c_str(), nullptr,
                       reinterpret_cast<const DEVMODEW*>(devmode.data()));
  EXPECT_NE(dc, nullptr);
  if (dc == nullptr) return {};
  DOCINFOW info{};
  info.cbSize = sizeof info;
  info.lpszDocName = document.c_str();
  EXPECT_GT(::StartDocW(dc, &info), 0);
  EXPECT_GT(::StartPage(dc), 0);
  ::Rectangle(dc, 100, 100, 1000, 1000);
  ::TextOutW(dc, 200, 200, L"Lumaquill", 9);
  EXPECT_GT(::EndPage(dc), 0);
  EXPECT_GT(::EndDoc(dc), 0);
  ::DeleteDC(dc);
  return lumaquill::test::wait_for_printed(out);
}

TEST(Spooler, AGdiJobReachesThePrinterWithPaperDuplexAndCopies) {
  REQUIRE_PRIVATE_CUPS();
  auto devmode = windows::defaultDevmode(kOffice);
  ASSERT_TRUE(devmode.ok()) << devmode.error();
  auto& dm = *reinterpret_cast<DEVMODEW*>(devmode->data());
  dm.dmPaperSize = DMPAPER_A4;
  dm.dmDuplex = DMDUP_VERTICAL;
  dm.dmCopies = 2;
  dm.dmFields |= DM_PAPERSIZE | DM_DUPLEX | DM_COPIES;

  // The name ends in ".pdf" like a job's document: the check's cupsd must not take the
  // PostScript that Wine sends for PDF.
  std::string printed = print_one_page(*devmode, L"invoice.pdf");
  ASSERT_FALSE(printed.empty()) << "nothing reached the printer";
  // What Wine's PostScript driver wrote for the DEVMODE, as the printer received it.
  for (const char* expected : {"%%Title: invoice.pdf", "%%BeginFeature: *PageSize A4", "<</PageSize[595 842]",
                               "%%BeginFeature: *Duplex DuplexNoTumble", "numcopies(2)", "%%Pages: 1"}) {
    EXPECT_NE(printed.find(expected), std::string::npos) << expected << "\n" << printed.substr(0, 3000);
  }
}

}  // namespace
}  // namespace quireline
