// Print queues through libcups. See platform/print_queue.h.
#include "quireline_ext/platform/print_queue.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "quireline_ext/platform/linux/file_descriptor.h"
#include "quireline_ext/platform/linux/ipp_capabilities.h"
#include "quireline_ext/platform/linux/spooler_connection.h"

namespace quireline {
namespace {

struct DestsDeleter {
  int count;
  void operator()(cups_dest_t* d) const { cupsFreeDests(count, d); }
};
struct DestDeleter {
  void operator()(cups_dest_t* d) const { cupsFreeDests(1, d); }
};
struct InfoDeleter {
  void operator()(cups_dinfo_t* i) const { cupsFreeDestInfo(i); }
};
struct IppDeleter {
  void operator()(ipp_t* i) const { ippDelete(i); }
};
using DestPtr = std::unique_ptr<cups_dest_t, DestDeleter>;
using InfoPtr = std::unique_ptr<cups_dinfo_t, InfoDeleter>;
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;
using HttpPtr = platform::SpoolerConnection;

// A queue with its capability record; the info is only valid with the dest it came from.
struct OpenQueue {
  DestPtr dest;
  InfoPtr info;
};

// The printers behind ipp:// queues that did not answer their last question, by "host:port":
// until their rest is over, jobs for them take the spooler's resolutions without asking. A
// printer switched off or gone from the network stays so for minutes; asking it again for each
// job would cost each the whole limit. Safe from several threads at once.
class SilentDevices {
 public:
  bool resting(const std::string& device) {
    std::lock_guard lock(mutex_);
    auto it = until_.find(device);
    if (it == until_.end()) return false;
    if (std::chrono::steady_clock::now() < it->second) return true;
    until_.erase(it);
    return false;
  }
  void answered(const std::string& device, bool answered) {
    std::lock_guard lock(mutex_);
    if (answered) until_.erase(device);
    else until_[device] = std::chrono::steady_clock::now() + kSilentDeviceRest;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> until_;  // guarded by mutex_
};

// How a reading asks the printer behind its queue.
struct DeviceQuestions {
  std::chrono::milliseconds limit = kDeviceAnswerLimit;
  std::shared_ptr<SilentDevices> silent = std::make_shared<SilentDevices>();
};

// The free functions' questions: one memory of silent printers for the process.
const DeviceQuestions& process_device_questions() {
  static const DeviceQuestions questions;
  return questions;
}

// Hundredths of a millimetre (IPP, PWG) to micrometres (Print Schema).
std::int32_t micrometres(int hundredths) { return hundredths * 10; }

std::string host_of(const char* uri) {
  if (!uri) return {};
  char scheme[32], userpass[256], host[256], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof scheme, userpass, sizeof userpass, host,
                      sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
    return {};
  return host;
}

// The queue's record and capabilities, on a connection of their own bounded by `limit`.
Result<OpenQueue> open_queue(const std::string& name, std::chrono::milliseconds limit) {
  HttpPtr http = platform::connect_spooler({}, limit);
  if (!http) return Err("Cannot get print capabilities (" + platform::unanswered_text(nullptr, limit) + ")");
  // From the spooler's list, not cupsGetNamedDest: when the spooler does not answer for a name,
  // that looks for it again on libcups' default connection, which has no time-out.
  cups_dest_t* raw = nullptr;
  int count = cupsGetDests2(http.get(), &raw);
  std::unique_ptr<cups_dest_t, DestsDeleter> dests(raw, DestsDeleter{count});
  if (count == 0 && cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND)
    return Err("Cannot get print capabilities (" + platform::unanswered_text(http.get(), limit) + ")");
  cups_dest_t* listed = cupsGetDest(name.c_str(), nullptr, count, raw);
  if (!listed) return Err("Printer not found: " + name);
  cups_dest_t* copy = nullptr;
  if (cupsCopyDest(listed, 0, &copy) != 1 || !copy) return Err("Cannot get print capabilities");
  DestPtr dest(copy);
  dests.reset();
  InfoPtr info(cupsCopyDestInfo(http.get(), dest.get()));
  if (!info) return Err("Cannot get print capabilities");
  return OpenQueue{std::move(dest), std::move(info)};
}

void add_unique(std::vector<std::string>& list, std::string value) {
  if (!value.empty() && std::find(list.begin(), list.end(), value) == list.end())
    list.push_back(std::move(value));
}

std::vector<std::string> keywords(ipp_attribute_t* attr) {
  std::vector<std::string> out;
  for (int i = 0; attr && i < ippGetCount(attr); ++i)
    if (const char* s = ippGetString(attr, i, nullptr)) add_unique(out, s);
  return out;
}

std::optional<QueueResolution> resolution_at(ipp_attribute_t* attr, int i) {
  if (!attr || ippGetValueTag(attr) != IPP_TAG_RESOLUTION) return std::nullopt;
  int y = 0;
  ipp_res_t units = IPP_RES_PER_INCH;
  int x = ippGetResolution(attr, i, &y, &units);
  if (units == IPP_RES_PER_CM) {  // dots per centimetre: 2.54 cm to the inch
    x = (x * 254 + 50) / 100;
    y = (y * 254 + 50) / 100;
  }
  if (x <= 0 || y <= 0) return std::nullopt;
  return QueueResolution{x, y};
}

void read_resolutions(ipp_attribute_t* supported, ipp_attribute_t* def, QueueCapabilities& caps) {
  caps.resolutions.clear();
  for (int i = 0; supported && i < ippGetCount(supported); ++i)
    if (auto r = resolution_at(supported, i);
        r && std::find(caps.resolutions.begin(), caps.resolutions.end(), *r) == caps.resolutions.end())
      caps.resolutions.push_back(*r);
  caps.resolution_default = resolution_at(def, 0);
}

// The printer behind an ipp/ipps queue, asked for its own resolutions. False when the queue
// has no such printer or it does not answer; the spooler's list then stands. The name lookup,
// the connect and the answer together take at most the questions' limit, and a printer that
// did not answer is not asked again until its rest is over.
bool read_printer_resolutions(const char* device_uri, QueueCapabilities& caps, const DeviceQuestions& questions) {
  if (!device_uri) return false;
  char scheme[32], userpass[256], host[256], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, device_uri, scheme, sizeof scheme, userpass, sizeof userpass,
                      host, sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
    return false;
  bool tls = std::strcmp(scheme, "ipps") == 0;
  if (!tls && std::strcmp(scheme, "ipp") != 0) return false;
  const std::string device = std::string(host) + ":" + std::to_string(port);
  if (questions.silent->resting(device)) return false;

  const auto deadline = std::chrono::steady_clock::now() + questions.limit;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  http_addrlist_t* addresses = platform::lookup_bounded(host, port, questions.limit);
  HttpPtr http;
  if (addresses && left().count() > 0) {
    http.reset(httpConnect2(host, port, addresses, AF_UNSPEC,
                            tls ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_IF_REQUESTED, 1,
                            static_cast<int>(left().count()), nullptr));
  }
  httpAddrFreeList(addresses);
  if (!http || left().count() == 0) {
    questions.silent->answered(device, false);
    return false;
  }
  httpSetTimeout(http.get(), std::chrono::duration<double>(left()).count(),
                 [](http_t*, void*) { return 0; }, nullptr);
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, device_uri);
  static const char* const wanted[] = {"printer-resolution-supported", "printer-resolution-default"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, wanted);
  IppPtr response(cupsDoRequest(http.get(), request, resource));
  questions.silent->answered(device, response != nullptr);
  if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_EVENTS_COMPLETE) return false;
  ipp_attribute_t* supported =
      ippFindAttribute(response.get(), "printer-resolution-supported", IPP_TAG_RESOLUTION);
  if (!supported) return false;
  read_resolutions(supported, ippFindAttribute(response.get(), "printer-resolution-default", IPP_TAG_RESOLUTION),
                   caps);
  return !caps.resolutions.empty();
}

// The spooler's record of a queue. These read the capability record in hand: no request goes to
// the spooler, so the default connection they name never waits on it.
class DestAttributes final : public CapabilityAttributes {
 public:
  explicit DestAttributes(const OpenQueue& q) : dest_(q.dest.get()), info_(q.info.get()) {}
  ipp_attribute_t* supported(const char* option) override {
    return cupsFindDestSupported(CUPS_HTTP_DEFAULT, dest_, info_, option);
  }
  ipp_attribute_t* default_value(const char* option) override {
    return cupsFindDestDefault(CUPS_HTTP_DEFAULT, dest_, info_, option);
  }
  bool media_size(const char* keyword, cups_size_t& size) override {
    return cupsGetDestMediaByName(CUPS_HTTP_DEFAULT, dest_, info_, keyword, CUPS_MEDIA_FLAGS_DEFAULT, &size) != 0;
  }

 private:
  cups_dest_t* dest_;
  cups_dinfo_t* info_;
};

// A printer's own answer.
class AnswerAttributes final : public CapabilityAttributes {
 public:
  explicit AnswerAttributes(ipp_t* attributes) : attributes_(attributes) {}
  ipp_attribute_t* supported(const char* option) override { return find(option, "-supported"); }
  ipp_attribute_t* default_value(const char* option) override { return find(option, "-default"); }
  bool media_size(const char*, cups_size_t&) override { return false; }

 private:
  ipp_attribute_t* find(const char* option, const char* suffix) {
    std::string name = std::string(option) + suffix;
    return ippFindAttribute(attributes_, name.c_str(), IPP_TAG_ZERO);
  }
  ipp_t* attributes_;
};

// The queue's capabilities as the spooler states them; asks no printer.
QueueCapabilities spooler_capabilities(const OpenQueue& q) {
  DestAttributes attributes(q);
  return readCapabilities(attributes);
}

// The printer's own resolutions in place of the spooler's, when it gives them.
void ask_device(const OpenQueue& q, QueueCapabilities& caps, const DeviceQuestions& questions) {
  QueueCapabilities printer;
  if (read_printer_resolutions(cupsGetOption("device-uri", q.dest->num_options, q.dest->options), printer,
                               questions)) {
    caps.resolutions = std::move(printer.resolutions);
    caps.resolution_default = printer.resolution_default;
  }
}

QueueCapabilities read_capabilities(const OpenQueue& q, const DeviceQuestions& questions) {
  QueueCapabilities caps = spooler_capabilities(q);
  ask_device(q, caps, questions);
  return caps;
}

std::string resolution_text(const QueueResolution& r) {
  return r.x_dpi == r.y_dpi ? std::to_string(r.x_dpi) + "dpi"
                            : std::to_string(r.x_dpi) + "x" + std::to_string(r.y_dpi) + "dpi";
}

std::string ipp_status_text(ipp_status_t status) { return ippErrorString(status); }
std::string http_status_text(http_status_t status) {
  // httpStatus gives words for the common codes; the number keeps the rest recognisable.
  const char* text = httpStatus(status);
  return text && *text ? std::string(text) : std::to_string(static_cast<int>(status));
}

// The options of `options` the queue takes. The printer's own resolutions decide a resolution
// the queue states only flattened; they are read only when needed and the caller lacks them.
JobOptions supported_options(const OpenQueue& queue, const JobOptions& options, const QueueCapabilities* known) {
  std::optional<QueueCapabilities> caps;
  if (known) caps = *known;
  JobOptions kept;
  for (const JobOption& option : options) {
    bool ok = cupsCheckDestSupported(CUPS_HTTP_DEFAULT, queue.dest.get(), queue.info.get(), option.name.c_str(),
                                     option.value.c_str()) != 0;
    if (!ok && option.name == "printer-resolution") {
      if (!caps) caps = read_capabilities(queue, process_device_questions());
      ok = std::any_of(caps->resolutions.begin(), caps->resolutions.end(),
                       [&](const QueueResolution& r) { return resolution_text(r) == option.value; });
    }
    if (ok) kept.push_back(option);
  }
  return kept;
}

// Cancels a job the submission created; nobody is told if that fails too.
void cancel_job(const OpenQueue& q, int job_id, std::chrono::milliseconds silence_limit) {
  char resource[1024] = {};
  HttpPtr http = platform::connect_queue(q.dest.get(), silence_limit, resource, sizeof resource);
  const char* uri = cupsGetOption("printer-uri-supported", q.dest->num_options, q.dest->options);
  if (!http || !uri) return;
  ipp_t* request = ippNewRequest(IPP_OP_CANCEL_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  IppPtr response(cupsDoRequest(http.get(), request, resource));
}

// Sends the file as one job to the open queue; see submitPdfJob.
Result<int> submit_pdf(const OpenQueue& q, const std::filesystem::path& pdf, const std::string& job_name,
                       const JobOptions& options, std::chrono::milliseconds silence_limit) {
  platform::FileDescriptor file(::open(pdf.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return Err("File I/O error");

  // The job gets a connection of its own, so a transfer broken half-way cannot leave the
  // thread's shared connection in the middle of a request when the job is cancelled.
  HttpPtr http = platform::connect_queue(q.dest.get(), silence_limit);
  if (!http) return Err("Failed to open printer");

  cups_option_t* cups_options = nullptr;
  int option_count = 0;
  for (const JobOption& o : options)
    option_count = cupsAddOption(o.name.c_str(), o.value.c_str(), option_count, &cups_options);
  struct OptionsFreer {
    int& n;
    cups_option_t*& o;
    ~OptionsFreer() { cupsFreeOptions(n, o); }
  } free_options{option_count, cups_options};

  int job_id = 0;
  ipp_status_t created = cupsCreateDestJob(http.get(), q.dest.get(), q.info.get(), &job_id, job_name.c_str(),
                                           option_count, cups_options);
  if (created > IPP_STATUS_OK_EVENTS_COMPLETE || job_id <= 0)
    return Err("cupsCreateDestJob failed (returned " + ipp_status_text(created) + ")");

  auto abort_job = [&](std::string text) -> Result<int> {
    http.reset();
    // On a connection of its own too: the spooler that just failed the job may be the silent one.
    cancel_job(q, job_id, silence_limit);
    return Err(std::move(text));
  };

  http_status_t started = cupsStartDestDocument(http.get(), q.dest.get(), q.info.get(), job_id, job_name.c_str(),
                                                CUPS_FORMAT_PDF, 0, nullptr, 1);
  if (started != HTTP_STATUS_CONTINUE)
    return abort_job("cupsStartDestDocument failed (returned " + http_status_text(started) + ")");

  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abort_job("File I/O error");
    if (n == 0) break;
    http_status_t written = cupsWriteRequestData(http.get(), buffer, static_cast<size_t>(n));
    if (written != HTTP_STATUS_CONTINUE)
      return abort_job("cupsWriteRequestData failed (returned " + http_status_text(written) + ")");
  }

  ipp_status_t finished = cupsFinishDestDocument(http.get(), q.dest.get(), q.info.get());
  if (finished > IPP_STATUS_OK_EVENTS_COMPLETE)
    return abort_job("cupsFinishDestDocument failed (returned " + ipp_status_text(finished) + ")");
  return job_id;
}

class CupsQueueReading final : public QueueReading {
 public:
  CupsQueueReading(std::string name, OpenQueue queue, QueueCapabilities capabilities,
                   std::chrono::milliseconds silence_limit, DeviceQuestions questions)
      : name_(std::move(name)), queue_(std::move(queue)), capabilities_(std::move(capabilities)),
        silence_limit_(silence_limit), questions_(std::move(questions)),
        job_server_(platform::queue_server(queue_.dest.get())) {}

  const std::string& name() const override { return name_; }
  const QueueCapabilities& capabilities() const override { return capabilities_; }
  void askDevice() override { ask_device(queue_, capabilities_, questions_); }
  std::string jobServer() const override { return job_server_; }
  JobOptions supportedJobOptions(const JobOptions& options) override {
    return supported_options(queue_, options, &capabilities_);
  }
  Result<int> submitPdfJob(const std::filesystem::path& pdf, const std::string& job_name,
                           const JobOptions& options) override {
    return submit_pdf(queue_, pdf, job_name, options, silence_limit_);
  }

 private:
  const std::string name_;
  const OpenQueue queue_;
  QueueCapabilities capabilities_;  // the spooler's, then the printer's resolutions by askDevice()
  const std::chrono::milliseconds silence_limit_;
  const DeviceQuestions questions_;
  const std::string job_server_;
};

Result<std::vector<PrinterEntry>> list_printers(std::chrono::milliseconds limit);

class CupsPrintQueues final : public PrintQueues {
 public:
  CupsPrintQueues(std::chrono::milliseconds silence_limit, std::chrono::milliseconds device_limit)
      : silence_limit_(silence_limit), questions_{device_limit, std::make_shared<SilentDevices>()} {}

  Result<std::vector<PrinterEntry>> list() override { return list_printers(silence_limit_); }
  Result<std::unique_ptr<QueueReading>> read(const std::string& printer_name) override {
    auto reading = readSpooler(printer_name);
    if (reading) (*reading)->askDevice();
    return reading;
  }
  Result<std::unique_ptr<QueueReading>> readSpooler(const std::string& printer_name) override {
    auto queue = open_queue(printer_name, silence_limit_);
    if (!queue) return Err(queue.error());
    QueueCapabilities capabilities = spooler_capabilities(*queue);
    return std::unique_ptr<QueueReading>(std::make_unique<CupsQueueReading>(
        printer_name, std::move(*queue), std::move(capabilities), silence_limit_, questions_));
  }

 private:
  const std::chrono::milliseconds silence_limit_;
  const DeviceQuestions questions_;
};

Result<std::vector<PrinterEntry>> list_printers(std::chrono::milliseconds limit) {
  HttpPtr http = platform::connect_spooler({}, limit);
  if (!http) return Err("Failed to retrieve printer list");
  cups_dest_t* raw = nullptr;
  int count = cupsGetDests2(http.get(), &raw);
  std::unique_ptr<cups_dest_t, DestsDeleter> dests(raw, DestsDeleter{count});
  // No destinations and an error means the spooler could not be asked, except "not found",
  // which is how a spooler without a single queue answers.
  if (count == 0 && cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND)
    return Err("Failed to retrieve printer list");
  std::vector<PrinterEntry> entries;
  for (int i = 0; i < count; ++i) {
    const cups_dest_t& d = raw[i];
    if (d.instance) continue;  // saved option sets of a queue, not queues of their own
    PrinterEntry entry;
    entry.name = d.name;
    if (const char* type = cupsGetOption("printer-type", d.num_options, d.options))
      entry.attributes = static_cast<std::uint32_t>(std::strtoul(type, nullptr, 10));
    if (entry.attributes & CUPS_PRINTER_REMOTE) {
      std::string host = host_of(cupsGetOption("printer-uri-supported", d.num_options, d.options));
      if (!host.empty()) entry.server = host;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

QueueCapabilities readCapabilities(CapabilityAttributes& attributes) {
  QueueCapabilities caps;
  auto default_keyword = [&](const char* option) -> std::string {
    ipp_attribute_t* a = attributes.default_value(option);
    const char* s = a ? ippGetString(a, 0, nullptr) : nullptr;
    return s ? s : "";
  };

  for (const std::string& keyword : keywords(attributes.supported(CUPS_MEDIA))) {
    QueueMedia media;
    media.keyword = keyword;
    cups_size_t size{};
    if (attributes.media_size(keyword.c_str(), size)) {
      media.width = micrometres(size.width);
      media.height = micrometres(size.length);
      media.left = micrometres(size.left);
      media.bottom = micrometres(size.bottom);
      media.right = micrometres(size.right);
      media.top = micrometres(size.top);
    } else if (pwg_media_t* pwg = pwgMediaForPWG(keyword.c_str())) {
      media.width = micrometres(pwg->width);
      media.height = micrometres(pwg->length);
    } else {
      continue;  // a size nobody can tell cannot be laid out
    }
    caps.media.push_back(std::move(media));
  }
  caps.media_default = default_keyword(CUPS_MEDIA);

  caps.sides = keywords(attributes.supported(CUPS_SIDES));
  caps.sides_default = default_keyword(CUPS_SIDES);
  caps.color_modes = keywords(attributes.supported(CUPS_PRINT_COLOR_MODE));
  caps.color_mode_default = default_keyword(CUPS_PRINT_COLOR_MODE);

  if (ipp_attribute_t* a = attributes.supported(CUPS_ORIENTATION))
    for (int i = 0; i < ippGetCount(a); ++i) {
      int v = ippGetInteger(a, i);
      if (std::find(caps.orientations.begin(), caps.orientations.end(), v) == caps.orientations.end())
        caps.orientations.push_back(v);
    }
  if (ipp_attribute_t* a = attributes.default_value(CUPS_ORIENTATION); a && ippGetValueTag(a) == IPP_TAG_ENUM)
    caps.orientation_default = ippGetInteger(a, 0);

  read_resolutions(attributes.supported("printer-resolution"), attributes.default_value("printer-resolution"), caps);

  if (ipp_attribute_t* a = attributes.supported(CUPS_COPIES)) {
    int upper = 1;
    if (ippGetValueTag(a) == IPP_TAG_RANGE) ippGetRange(a, 0, &upper);
    else if (ippGetValueTag(a) == IPP_TAG_INTEGER) upper = ippGetInteger(a, 0);
    caps.copies_max = std::max(1, upper);
  }
  return caps;
}

QueueCapabilities capabilitiesFromPrinterAttributes(ipp_t* attributes) {
  AnswerAttributes answer(attributes);
  return readCapabilities(answer);
}

Result<std::vector<PrinterEntry>> listPrinters() { return list_printers(kSpoolerSilenceLimit); }

Result<QueueCapabilities> queueCapabilities(const std::string& printer_name) {
  auto queue = open_queue(printer_name, kSpoolerSilenceLimit);
  if (!queue) return Err(queue.error());
  return read_capabilities(*queue, process_device_questions());
}

Result<JobOptions> supportedJobOptions(const std::string& printer_name, const JobOptions& options,
                                       const QueueCapabilities* known) {
  auto queue = open_queue(printer_name, kSpoolerSilenceLimit);
  if (!queue) return Err(queue.error());
  return supported_options(*queue, options, known);
}

Result<int> submitPdfJob(const std::string& printer_name, const std::filesystem::path& pdf,
                         const std::string& job_name, const JobOptions& options) {
  auto queue = open_queue(printer_name, kSpoolerSilenceLimit);
  if (!queue) return Err("Failed to open printer");
  return submit_pdf(*queue, pdf, job_name, options, kSpoolerSilenceLimit);
}

std::shared_ptr<PrintQueues> systemPrintQueues() {
  static const auto queues = std::make_shared<CupsPrintQueues>(kSpoolerSilenceLimit, kDeviceAnswerLimit);
  return queues;
}

std::shared_ptr<PrintQueues> makeSystemPrintQueues(std::chrono::milliseconds silence_limit,
                                                   std::chrono::milliseconds device_limit) {
  return std::make_shared<CupsPrintQueues>(silence_limit, device_limit);
}

}  // namespace quireline
