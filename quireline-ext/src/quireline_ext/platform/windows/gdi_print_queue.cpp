// The print queues on Windows: what a printer can do, from the Print Ticket services'
// PrintCapabilities document or else its driver (DeviceCapabilitiesW), with the defaults of its
// default DEVMODE, in the portable capabilities, and a PDF sent as one GDI job: PDFium
// renders each page into an enhanced metafile whose reference device is the printer, and the
// metafile is played onto the printer's page, fitted and centred. A job's ticket is merged and
// validated by the driver through the Print Ticket services, and the DEVMODE the driver makes
// of it is what the job prints with, so the driver makes the copies, the two-sided printing and
// the paper.
#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "quireline_ext/platform/print_queue.h"
#include "quireline_ext/platform/print_tickets.h"
#include "quireline_ext/platform/windows/gdi_job.h"
#include "quireline_ext/platform/windows/print_ticket_services.h"
#include "quireline_ext/platform/windows/wide_text.h"
#include "quireline_ext/ticket/document/reader.h"
#include "quireline_ext/ticket/document/writer.h"
#include "quireline_ext/ticket/ipp_print_schema.h"
#include "quireline_ext/ticket/printer_capabilities.h"

namespace quireline {
namespace {

using windows::to_wide;

// PWG 5101.1 names of the papers Windows knows by number (DMPAPER_*), with their sizes in
// micrometres: drivers report sizes rounded to tenths of a millimetre (A4 as 209.9 mm).
// The Print Schema keyword of each, as the Print Ticket services name it.
struct KnownPaper {
  short id;
  const char* keyword;
  const char* schema_keyword;
  std::int32_t width, height;
};
constexpr KnownPaper kKnownPapers[] = {
    {DMPAPER_LETTER, "na_letter_8.5x11in", "NorthAmericaLetter", 215'900, 279'400},
    {DMPAPER_LEGAL, "na_legal_8.5x14in", "NorthAmericaLegal", 215'900, 355'600},
    {DMPAPER_TABLOID, "na_ledger_11x17in", "NorthAmericaTabloid", 279'400, 431'800},
    {DMPAPER_EXECUTIVE, "na_executive_7.25x10.5in", "NorthAmericaExecutive", 184'150, 266'700},
    {DMPAPER_A3, "iso_a3_297x420mm", "ISOA3", 297'000, 420'000},
    {DMPAPER_A4, "iso_a4_210x297mm", "ISOA4", 210'000, 297'000},
    {DMPAPER_A5, "iso_a5_148x210mm", "ISOA5", 148'000, 210'000},
    {DMPAPER_A6, "iso_a6_105x148mm", "ISOA6", 105'000, 148'000},
    {DMPAPER_B4, "jis_b4_257x364mm", "JISB4", 257'000, 364'000},
    {DMPAPER_B5, "jis_b5_182x257mm", "JISB5", 182'000, 257'000},
    {DMPAPER_ENV_10, "na_number-10_4.125x9.5in", "NorthAmericaNumber10Envelope", 104'775, 241'300},
    {DMPAPER_ENV_DL, "iso_dl_110x220mm", "ISODLEnvelope", 110'000, 220'000},
    {DMPAPER_ENV_C5, "iso_c5_162x229mm", "ISOC5Envelope", 162'000, 229'000},
};

// The paper as the queue lists it: the known name and size for its number, else a
// self-describing custom name from the size the driver reports in tenths of a millimetre.
QueueMedia paper_media(short id, POINT tenths_mm) {
  QueueMedia media;
  for (const auto& paper : kKnownPapers) {
    if (paper.id != id) continue;
    media.keyword = paper.keyword;
    media.width = paper.width;
    media.height = paper.height;
    return media;
  }
  char text[64];
  std::snprintf(text, sizeof text, "om_paper%d_%gx%gmm", id, tenths_mm.x / 10.0, tenths_mm.y / 10.0);
  media.keyword = text;
  media.width = tenths_mm.x * 100;
  media.height = tenths_mm.y * 100;
  return media;
}

std::string resolution_text(const QueueResolution& r) {
  return r.x_dpi == r.y_dpi ? std::to_string(r.x_dpi) + "dpi"
                            : std::to_string(r.x_dpi) + "x" + std::to_string(r.y_dpi) + "dpi";
}

// DeviceCapabilitiesW's list for `what`, of `Item`s of `item_size` bytes each.
template <typename Item>
std::vector<Item> device_list(const std::wstring& printer, WORD what, std::size_t item_size = sizeof(Item)) {
  int count = ::DeviceCapabilitiesW(printer.c_str(), nullptr, what, nullptr, nullptr);
  if (count <= 0) return {};
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(count) * item_size + 64);
  count = ::DeviceCapabilitiesW(printer.c_str(), nullptr, what, reinterpret_cast<wchar_t*>(buffer.data()), nullptr);
  if (count <= 0) return {};
  std::vector<Item> items(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) std::memcpy(&items[i], buffer.data() + i * item_size, sizeof(Item));
  return items;
}

void add_once(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// A paper the driver's PrintCapabilities name that has no DMPAPER_ number: the driver's own
// option (with the parameters it refers to), which only the driver can turn into a DEVMODE.
struct DriverPaper {
  Option option;
  std::vector<ParameterInit> parameter_inits;
};
using DriverPapers = std::map<std::string, DriverPaper>;  // media keyword -> the driver's paper

// The media keyword of such a paper: a PWG custom name from the option's name and size, e.g.
// "om_postcard_100x148mm".
std::string driver_paper_keyword(const Option& option, std::int32_t width, std::int32_t height) {
  std::string name;
  for (char c : option.name ? option.name->local_name : std::string("paper")) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (word || (!name.empty() && name.back() != '-')) name += word ? c : '-';
  }
  while (!name.empty() && name.back() == '-') name.pop_back();
  if (name.empty()) name = "paper";
  char size[48];
  std::snprintf(size, sizeof size, "_%gx%gmm", width / 1000.0, height / 1000.0);
  return "om_" + name + size;
}

// The ticket services of one reading, whose deltas name a driver's paper by our media keyword
// (as the capabilities the job's options were matched against do): each such option is handed
// to the services as the driver's own option, so its driver validates and converts it.
class DriverPaperTicketServices final : public PrintTicketServices {
 public:
  DriverPaperTicketServices(std::shared_ptr<PrintTicketServices> services, std::shared_ptr<const DriverPapers> papers)
      : services_(std::move(services)), papers_(std::move(papers)) {}

  Result<std::unique_ptr<PrintTicketProvider>> openProvider(std::string_view printer_name) override {
    auto opened = services_->openProvider(printer_name);
    if (!opened) return Err(opened.error());
    return std::unique_ptr<PrintTicketProvider>(std::make_unique<Provider>(std::move(*opened), papers_));
  }

 private:
  class Provider final : public PrintTicketProvider {
   public:
    Provider(std::unique_ptr<PrintTicketProvider> inner, std::shared_ptr<const DriverPapers> papers)
        : inner_(std::move(inner)), papers_(std::move(papers)) {}

    Result<std::string> capabilities() override { return inner_->capabilities(); }
    Result<std::string> mergeAndValidate(std::string_view base_ticket, std::string_view delta_ticket) override {
      auto read = readPrintSchema(delta_ticket);
      if (!read) return inner_->mergeAndValidate(base_ticket, delta_ticket);
      PrintSchemaDocument delta = std::move(read).document();
      Feature* sizes = findFeature(delta, "PageMediaSize");
      if (!sizes || sizes->options.size() != 1 || !sizes->options.front().name ||
          sizes->options.front().name->namespace_uri != std::string(kIppOptionNamespace)) {
        return inner_->mergeAndValidate(base_ticket, delta_ticket);
      }
      auto paper = papers_->find(sizes->options.front().name->local_name);
      if (paper == papers_->end()) return inner_->mergeAndValidate(base_ticket, delta_ticket);
      sizes->options.front() = paper->second.option;
      delta.parameter_inits = paper->second.parameter_inits;
      return inner_->mergeAndValidate(base_ticket, writePrintTicket(delta));
    }

   private:
    const std::unique_ptr<PrintTicketProvider> inner_;
    const std::shared_ptr<const DriverPapers> papers_;
  };

  const std::shared_ptr<PrintTicketServices> services_;
  const std::shared_ptr<const DriverPapers> papers_;
};

// One reading of a printer: its capabilities, the paper number behind each media name, and the
// services its job tickets are merged through and turned into the job's DEVMODE by.
class GdiQueueReading final : public QueueReading {
 public:
  GdiQueueReading(std::string name, QueueCapabilities capabilities, std::map<std::string, short> paper_ids,
                  DriverPapers driver_papers, std::shared_ptr<PrintTicketServices> services,
                  std::shared_ptr<windows::DevmodeConverter> converter)
      : name_(std::move(name)),
        capabilities_(std::move(capabilities)),
        paper_ids_(std::move(paper_ids)),
        driver_papers_(std::make_shared<const DriverPapers>(std::move(driver_papers))),
        services_(driver_papers_->empty() ? std::move(services)
                                          : std::make_shared<DriverPaperTicketServices>(std::move(services), driver_papers_)),
        converter_(std::move(converter)) {}

  const std::string& name() const override { return name_; }
  const QueueCapabilities& capabilities() const override { return capabilities_; }

  JobOptions supportedJobOptions(const JobOptions& options) override {
    JobOptions kept;
    const auto& caps = capabilities_;
    auto listed = [](const std::vector<std::string>& list, const std::string& value) {
      return std::find(list.begin(), list.end(), value) != list.end();
    };
    for (const auto& option : options) {
      bool supported = false;
      if (option.name == "copies") {
        int copies = std::atoi(option.value.c_str());
        supported = copies >= 1 && copies <= caps.copies_max;
      } else if (option.name == "media") {
        supported = paper_ids_.contains(option.value) || driver_papers_->contains(option.value);
      } else if (option.name == "sides") {
        supported = listed(caps.sides, option.value);
      } else if (option.name == "print-color-mode") {
        supported = listed(caps.color_modes, option.value);
      } else if (option.name == "orientation-requested") {
        int value = std::atoi(option.value.c_str());
        supported = std::find(caps.orientations.begin(), caps.orientations.end(), value) != caps.orientations.end();
      } else if (option.name == "printer-resolution") {
        for (const auto& r : caps.resolutions) supported = supported || resolution_text(r) == option.value;
      }
      if (supported) kept.push_back(option);
    }
    return kept;
  }

  std::shared_ptr<PrintTicketServices> ticketServices() override { return services_; }

  // A GDI job's settings are the DEVMODE its driver makes of a ticket: options alone do not
  // reach it, and without a ticket the job prints with the printer's defaults.
  Result<int> submitPdfJob(const std::filesystem::path& pdf, const std::string& job_name,
                           const JobOptions& options) override {
    return submitPdfJobWithTicket(pdf, job_name, options, {});
  }

  Result<int> submitPdfJobWithTicket(const std::filesystem::path& pdf, const std::string& job_name, const JobOptions&,
                                     std::string_view ticket) override {
    auto devmode = windows::ticketToDevmode(*converter_, name_, ticket);
    if (!devmode) return Err("Print Ticker Error");
    auto printed = windows::printPdfWithGdi(name_, *devmode, pdf, job_name);
    if (!printed) return Err(printed.error());
    // The job ended in the spooler's hands with EndDoc; it is not followed further.
    return 0;
  }

 private:
  const std::string name_;
  const QueueCapabilities capabilities_;
  const std::map<std::string, short> paper_ids_;  // media keyword -> DMPAPER number
  const std::shared_ptr<const DriverPapers> driver_papers_;
  const std::shared_ptr<PrintTicketServices> services_;  // with driver_papers_ translated
  const std::shared_ptr<windows::DevmodeConverter> converter_;
};

// The capabilities a PrintCapabilities document states, in the queue's terms: papers (those the
// system knows by number under their PWG names, the driver's others under a custom name from
// their size, kept in `driver_papers`), duplex, colour, orientation, resolutions and copies.
// Defaults are not part of the document: they stay empty.
QueueCapabilities capabilities_from_document(const PrintSchemaDocument& document, std::map<std::string, short>& paper_ids,
                                             DriverPapers& driver_papers) {
  QueueCapabilities caps;
  auto keyword_of = [](const Option& option) -> std::string {
    return option.name && option.name->namespace_uri == std::string(kPrintSchemaKeywordsNamespace)
               ? option.name->local_name
               : std::string();
  };
  if (const Feature* sizes = findFeature(document, "PageMediaSize")) {
    for (const auto& option : sizes->options) {
      const std::string keyword = keyword_of(option);
      bool numbered = false;
      for (const auto& paper : kKnownPapers) {
        if (keyword != paper.schema_keyword) continue;
        numbered = true;
        QueueMedia media;
        media.keyword = paper.keyword;
        media.width = scoredPropertyValue(option, "MediaSizeWidth", document.parameter_defs).value_or(paper.width);
        media.height = scoredPropertyValue(option, "MediaSizeHeight", document.parameter_defs).value_or(paper.height);
        if (paper_ids.emplace(media.keyword, paper.id).second) caps.media.push_back(media);
      }
      if (numbered) continue;
      // Only a paper of known size can be laid out on.
      auto width = scoredPropertyValue(option, "MediaSizeWidth", document.parameter_defs);
      auto height = scoredPropertyValue(option, "MediaSizeHeight", document.parameter_defs);
      if (!width || !height || *width <= 0 || *height <= 0) continue;
      QueueMedia media;
      media.keyword = driver_paper_keyword(option, *width, *height);
      media.width = *width;
      media.height = *height;
      if (paper_ids.contains(media.keyword)) continue;
      if (driver_papers.emplace(media.keyword, DriverPaper{option, parameterInitsForOption(option, document)}).second) {
        caps.media.push_back(media);
      }
    }
  }
  struct Word {
    const char* schema;
    const char* queue;
  };
  auto words = [&](const char* feature, std::initializer_list<Word> table, std::vector<std::string>& out) {
    const Feature* found = findFeature(document, feature);
    if (!found) return;
    for (const auto& option : found->options) {
      const std::string keyword = keyword_of(option);
      for (const auto& word : table) {
        if (keyword == word.schema) add_once(out, word.queue);
      }
    }
  };
  words("JobDuplexAllDocumentsContiguously",
        {{"OneSided", "one-sided"}, {"TwoSidedLongEdge", "two-sided-long-edge"}, {"TwoSidedShortEdge", "two-sided-short-edge"}},
        caps.sides);
  words("PageOutputColor", {{"Color", "color"}, {"Grayscale", "monochrome"}, {"Monochrome", "bi-level"}},
        caps.color_modes);
  std::vector<std::string> orientations;
  words("PageOrientation", {{"Portrait", "3"}, {"Landscape", "4"}, {"ReverseLandscape", "5"}, {"ReversePortrait", "6"}},
        orientations);
  for (const auto& o : orientations) caps.orientations.push_back(std::atoi(o.c_str()));
  if (const Feature* resolutions = findFeature(document, "PageResolution")) {
    for (const auto& option : resolutions->options) {
      auto x = scoredPropertyValue(option, "ResolutionX", document.parameter_defs);
      auto y = scoredPropertyValue(option, "ResolutionY", document.parameter_defs);
      if (!x || !y || *x <= 0 || *y <= 0) continue;
      QueueResolution r{*x, *y};
      if (std::find(caps.resolutions.begin(), caps.resolutions.end(), r) == caps.resolutions.end()) {
        caps.resolutions.push_back(r);
      }
    }
  }
  caps.copies_max = 1;
  if (const ParameterDef* copies = findParameterDef(document.parameter_defs, QualifiedName::keyword("JobCopiesAllDocuments"))) {
    for (const auto& property : copies->properties) {
      if (property.name.isKeyword("MaxValue") || property.name == QualifiedName::framework("MaxValue")) {
        if (property.value && std::holds_alternative<std::int32_t>(*property.value)) {
          caps.copies_max = std::max(1, std::get<std::int32_t>(*property.value));
        }
      }
    }
  }
  return caps;
}

bool printer_exists(const std::string& name) {
  std::wstring wide = to_wide(name);
  HANDLE printer = nullptr;
  if (!::OpenPrinterW(wide.data(), &printer, nullptr)) return false;
  ::ClosePrinter(printer);
  return true;
}

// What the driver itself reports (DeviceCapabilitiesW): the capabilities where the Print Ticket
// services give no document.
QueueCapabilities capabilities_from_driver(const std::wstring& wide, std::map<std::string, short>& paper_ids) {
  QueueCapabilities caps;
  auto ids = device_list<WORD>(wide, DC_PAPERS);
  auto sizes = device_list<POINT>(wide, DC_PAPERSIZE);
  for (std::size_t i = 0; i < ids.size() && i < sizes.size(); ++i) {
    if (sizes[i].x <= 0 || sizes[i].y <= 0) continue;
    QueueMedia media = paper_media(static_cast<short>(ids[i]), sizes[i]);
    if (paper_ids.emplace(media.keyword, static_cast<short>(ids[i])).second) caps.media.push_back(media);
  }
  caps.sides = {"one-sided"};
  if (::DeviceCapabilitiesW(wide.c_str(), nullptr, DC_DUPLEX, nullptr, nullptr) == 1) {
    add_once(caps.sides, "two-sided-long-edge");
    add_once(caps.sides, "two-sided-short-edge");
  }
  caps.color_modes = {"monochrome"};
  if (::DeviceCapabilitiesW(wide.c_str(), nullptr, DC_COLORDEVICE, nullptr, nullptr) == 1) {
    caps.color_modes.push_back("color");
  }
  caps.orientations = {3};
  if (::DeviceCapabilitiesW(wide.c_str(), nullptr, DC_ORIENTATION, nullptr, nullptr) > 0) caps.orientations.push_back(4);
  struct ResolutionPair {
    LONG x, y;
  };
  for (const auto& pair : device_list<ResolutionPair>(wide, DC_ENUMRESOLUTIONS)) {
    QueueResolution r{static_cast<std::int32_t>(pair.x), static_cast<std::int32_t>(pair.y)};
    if (r.x_dpi > 0 && r.y_dpi > 0 && std::find(caps.resolutions.begin(), caps.resolutions.end(), r) == caps.resolutions.end()) {
      caps.resolutions.push_back(r);
    }
  }
  int copies = ::DeviceCapabilitiesW(wide.c_str(), nullptr, DC_COPIES, nullptr, nullptr);
  caps.copies_max = copies > 0 ? copies : 1;
  return caps;
}

// The defaults of the printer's default DEVMODE, where the capabilities list them.
void apply_defaults(QueueCapabilities& caps, const DEVMODEW& defaults, const std::map<std::string, short>& paper_ids) {
  auto listed = [](const std::vector<std::string>& list, const char* value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  };
  if (defaults.dmFields & DM_PAPERSIZE) {
    for (const auto& [keyword, id] : paper_ids) {
      if (id == defaults.dmPaperSize) caps.media_default = keyword;
    }
  }
  const char* sides = "one-sided";
  if ((defaults.dmFields & DM_DUPLEX) && defaults.dmDuplex == DMDUP_VERTICAL) sides = "two-sided-long-edge";
  if ((defaults.dmFields & DM_DUPLEX) && defaults.dmDuplex == DMDUP_HORIZONTAL) sides = "two-sided-short-edge";
  if (listed(caps.sides, sides)) caps.sides_default = sides;
  const char* color = (defaults.dmFields & DM_COLOR) && defaults.dmColor == DMCOLOR_COLOR ? "color" : "monochrome";
  if (listed(caps.color_modes, color)) caps.color_mode_default = color;
  int orientation = (defaults.dmFields & DM_ORIENTATION) && defaults.dmOrientation == DMORIENT_LANDSCAPE ? 4 : 3;
  if (std::find(caps.orientations.begin(), caps.orientations.end(), orientation) != caps.orientations.end()) {
    caps.orientation_default = orientation;
  }
  if ((defaults.dmFields & DM_PRINTQUALITY) && defaults.dmPrintQuality > 0) {
    int y = (defaults.dmFields & DM_YRESOLUTION) && defaults.dmYResolution > 0 ? defaults.dmYResolution
                                                                               : defaults.dmPrintQuality;
    QueueResolution r{defaults.dmPrintQuality, y};
    caps.resolution_default = r;
    // A driver that lists no resolutions still prints at its default one.
    if (caps.resolutions.empty()) caps.resolutions.push_back(r);
  }
}

// The printer read once: its capabilities from the Print Ticket services' PrintCapabilities
// document, else (no provider, or no document, as under Wine) from the driver; its defaults
// from its default DEVMODE.
Result<std::unique_ptr<GdiQueueReading>> read_queue(const std::shared_ptr<PrintTicketServices>& services,
                                                    const std::shared_ptr<windows::DevmodeConverter>& converter,
                                                    const std::string& name) {
  if (!printer_exists(name)) return Err("Printer not found: " + name);
  auto default_bytes = windows::defaultDevmode(name);
  if (!default_bytes) return Err(std::string(kGetCapabilitiesFailed));
  const auto* defaults = reinterpret_cast<const DEVMODEW*>(default_bytes->data());

  QueueCapabilities caps;
  std::map<std::string, short> paper_ids;
  DriverPapers driver_papers;
  auto document = fetchCapabilities(*services, name);
  if (document) caps = capabilities_from_document(*document, paper_ids, driver_papers);
  if (!document || caps.media.empty()) {
    paper_ids.clear();
    driver_papers.clear();
    caps = capabilities_from_driver(to_wide(name), paper_ids);
  }
  apply_defaults(caps, *defaults, paper_ids);
  return std::make_unique<GdiQueueReading>(name, std::move(caps), std::move(paper_ids), std::move(driver_papers),
                                           services, converter);
}

class GdiPrintQueues final : public PrintQueues {
 public:
  GdiPrintQueues(std::shared_ptr<PrintTicketServices> services, std::shared_ptr<windows::DevmodeConverter> converter)
      : services_(std::move(services)), converter_(std::move(converter)) {}

  Result<std::vector<PrinterEntry>> list() override { return listPrinters(); }
  Result<std::unique_ptr<QueueReading>> read(const std::string& printer_name) override {
    auto reading = read_queue(services_, converter_, printer_name);
    if (!reading) return Err(reading.error());
    return std::unique_ptr<QueueReading>(std::move(*reading));
  }

 private:
  const std::shared_ptr<PrintTicketServices> services_;
  const std::shared_ptr<windows::DevmodeConverter> converter_;
};

}  // namespace

namespace windows {

std::shared_ptr<PrintQueues> gdiPrintQueues(std::shared_ptr<PrintTicketServices> services,
                                            std::shared_ptr<DevmodeConverter> converter) {
  return std::make_shared<GdiPrintQueues>(std::move(services), std::move(converter));
}

}  // namespace windows

Result<QueueCapabilities> queueCapabilities(const std::string& printer_name) {
  auto reading = systemPrintQueues()->read(printer_name);
  if (!reading) return Err(reading.error());
  return (*reading)->capabilities();
}

Result<JobOptions> supportedJobOptions(const std::string& printer_name, const JobOptions& options,
                                       const QueueCapabilities*) {
  auto reading = systemPrintQueues()->read(printer_name);
  if (!reading) return Err(reading.error());
  return (*reading)->supportedJobOptions(options);
}

Result<int> submitPdfJob(const std::string& printer_name, const std::filesystem::path& pdf, const std::string& job_name,
                         const JobOptions& options) {
  auto reading = systemPrintQueues()->read(printer_name);
  if (!reading) return Err("Failed to open printer");
  return (*reading)->submitPdfJob(pdf, job_name, options);
}

std::shared_ptr<PrintQueues> systemPrintQueues() {
  return windows::gdiPrintQueues(windows::prntvptServices(), windows::prntvptDevmodeConverter());
}

// GDI hands the document to the spooler page by page; there is no silence to limit.
std::shared_ptr<PrintQueues> makeSystemPrintQueues(std::chrono::milliseconds, std::chrono::milliseconds) {
  return systemPrintQueues();
}

}  // namespace quireline
