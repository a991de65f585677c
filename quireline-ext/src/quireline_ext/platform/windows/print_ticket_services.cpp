/*
 * Wraps the Print Ticket API and the driver's DEVMODE calls so that tickets pass in and out as
 * plain byte strings. Tickets travel through in-memory COM streams, and each failure is reported
 * as one of a fixed set of texts. A provider opened for a printer serves repeated capability and
 * merge calls, while DEVMODE conversion opens and closes its own provider each time. When
 * conversion itself fails, the printer's default DEVMODE is used instead; other errors go back to
 * the caller.
 */
#include "quireline_ext/platform/windows/print_ticket_services.h"

#include <windows.h>
#include <objbase.h>
#include <prntvpt.h>
#include <shlwapi.h>
#include <winspool.h>

#include <cstddef>
#include <optional>

#include "quireline_ext/platform/windows/com_scope.h"
#include "quireline_ext/platform/windows/wide_text.h"

namespace quireline::windows {
namespace {

struct StreamRelease {
  void operator()(IStream* s) const { s->Release(); }
};
using Stream = std::unique_ptr<IStream, StreamRelease>;

// The stream starts with a copy of the bytes, or empty for an output stream. It is null when
// allocation fails, so callers test it before use.
Stream memory_stream(std::string_view bytes = {}) {
  return Stream(::SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<UINT>(bytes.size())));
}

// The whole stream from its start.
std::optional<std::string> read_all(IStream* stream) {
  // Writing left the position at the end; without this seek the read would find nothing.
  LARGE_INTEGER start{};
  if (FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr))) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  for (;;) {
    ULONG got = 0;
    HRESULT hr = stream->Read(buffer, sizeof buffer, &got);
    if (FAILED(hr)) return std::nullopt;
    bytes.append(buffer, got);
    // A short read alone does not end the loop. For 40000 bytes the reads give 16384, 16384 and
    // 7232; the end shows as S_FALSE or as a further read of 0 bytes.
    if (got == 0 || hr == S_FALSE) break;
  }
  return bytes;
}

// The services may hand back a message whether or not they succeed, so callers free it before
// looking at the HRESULT. Its text is dropped in favour of the fixed error texts.
void free_message(BSTR message) {
  if (message != nullptr) ::SysFreeString(message);
}

// Owns one open provider handle. The destructor body closes it before the members are destroyed,
// which is what keeps com_ alive long enough.
class PrntvptProvider final : public PrintTicketProvider {
 public:
  PrntvptProvider(std::unique_ptr<ComForThread> com, HPTPROVIDER provider) : com_(std::move(com)), provider_(provider) {}
  ~PrntvptProvider() override { ::PTCloseProvider(provider_); }

  Result<std::string> capabilities() override {
    Stream out = memory_stream();
    if (!out) return Err(std::string(kGetCapabilitiesFailed));
    BSTR message = nullptr;
    HRESULT hr = ::PTGetPrintCapabilities(provider_, nullptr, out.get(), &message);
    free_message(message);
    if (FAILED(hr)) return Err(std::string(kGetCapabilitiesFailed));
    auto bytes = read_all(out.get());
    if (!bytes) return Err(std::string(kReadStreamFailed));
    return std::move(*bytes);
  }

  Result<std::string> mergeAndValidate(std::string_view base_ticket, std::string_view delta_ticket) override {
    Stream base = memory_stream(base_ticket);
    Stream delta = memory_stream(delta_ticket);
    Stream result = memory_stream();
    // One check covers all three streams; those that were created are released on return.
    if (!base || !delta || !result) return Err(std::string(kStreamNotAllocated));
    BSTR message = nullptr;
    HRESULT hr = ::PTMergeAndValidatePrintTicket(provider_, base.get(), delta.get(), kPTJobScope, result.get(), &message);
    free_message(message);
    // A success that reports resolved conflicts is the driver's resolution, accepted as is.
    if (FAILED(hr)) return Err(std::string(kMergeFailed));
    auto bytes = read_all(result.get());
    if (!bytes) return Err(std::string(kDecodeTicketFailed));
    return std::move(*bytes);
  }

 private:
  const std::unique_ptr<ComForThread> com_;  // COM stays initialised until the provider is closed
  const HPTPROVIDER provider_;
};

class PrntvptServices final : public PrintTicketServices {
 public:
  Result<std::unique_ptr<PrintTicketProvider>> openProvider(std::string_view printer_name) override {
    // Set up before the provider is opened, then moved into the provider object. If opening fails,
    // it is released on return.
    auto com = std::make_unique<ComForThread>();
    HPTPROVIDER provider = nullptr;
    if (FAILED(::PTOpenProvider(to_wide(printer_name).c_str(), 1, &provider))) {
      return Err(std::string(kOpenProviderFailed));
    }
    return std::unique_ptr<PrintTicketProvider>(std::make_unique<PrntvptProvider>(std::move(com), provider));
  }
};

}  // namespace

std::shared_ptr<PrintTicketServices> prntvptServices() { return std::make_shared<PrntvptServices>(); }

Result<std::vector<std::uint8_t>> defaultDevmode(std::string_view printer_name) {
  std::wstring name = to_wide(printer_name);
  HANDLE printer = nullptr;
  if (!::OpenPrinterW(name.data(), &printer, nullptr)) return Err(std::string(kOpenPrinterFailed));
  // With no output buffer and mode 0 the call only returns the bytes needed, including the
  // driver's private part.
  LONG size = ::DocumentPropertiesW(nullptr, printer, name.data(), nullptr, nullptr, 0);
  if (size < 1) {
    ::ClosePrinter(printer);
    return Err(std::string(kDevmodeSizeFailed));
  }
  // Some drivers write past the size they reported: room to spare. No input DEVMODE is given,
  // so DM_IN_BUFFER merges nothing into the driver's defaults.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size) * 2 + 8192);
  auto* devmode = reinterpret_cast<DEVMODEW*>(buffer.data());
  LONG result = ::DocumentPropertiesW(nullptr, printer, name.data(), devmode, nullptr, DM_IN_BUFFER | DM_OUT_BUFFER);
  ::ClosePrinter(printer);
  if (result != IDOK) return Err(std::string(kDevmodeFailed));
  // Cuts the spare room off again, to the public part plus the driver's private data. A reported
  // size of 1220 allocates 10632 bytes; with dmSize 220 and dmDriverExtra 1000, 1220 are returned.
  // The min keeps resize from growing the buffer beyond what was allocated.
  buffer.resize(std::min<std::size_t>(buffer.size(), devmode->dmSize + devmode->dmDriverExtra));
  return buffer;
}

namespace {

// Keeps no state between calls: COM, provider and stream are all local to convert, so one object
// can serve several threads.
class PrntvptDevmodeConverter final : public DevmodeConverter {
 public:
  Result<std::vector<std::uint8_t>> convert(std::string_view printer_name, std::string_view ticket) override {
    // Declared first so that it is destroyed last, after the stream is released and the provider
    // closed.
    ComForThread com;
    HPTPROVIDER provider = nullptr;
    if (FAILED(::PTOpenProvider(to_wide(printer_name).c_str(), 1, &provider))) {
      return Err(std::string(kOpenProviderFailed));
    }
    Stream in = memory_stream(ticket);
    if (!in) {
      ::PTCloseProvider(provider);
      return Err(std::string(kStreamNotAllocated));
    }
    ULONG size = 0;
    PDEVMODEW devmode = nullptr;
    BSTR message = nullptr;
    HRESULT hr = ::PTConvertPrintTicketToDevMode(provider, in.get(), kUserDefaultDevmode, kPTJobScope, &size,
                                                 &devmode, &message);
    free_message(message);
    // Stays empty if the call failed, gave no DEVMODE or gave one too short; the single check at
    // the end turns all three into kConvertFailed.
    std::vector<std::uint8_t> bytes;
    // Anything shorter than a DEVMODE up to its form name is no DEVMODE a DC can be made with.
    if (SUCCEEDED(hr) && devmode != nullptr && size >= offsetof(DEVMODEW, dmFormName)) {
      bytes.assign(reinterpret_cast<const std::uint8_t*>(devmode), reinterpret_cast<const std::uint8_t*>(devmode) + size);
    }
    // The DEVMODE was allocated by the services and must go back through their own release call,
    // once its bytes are copied.
    if (devmode != nullptr) ::PTReleaseMemory(devmode);
    ::PTCloseProvider(provider);
    if (bytes.empty()) return Err(std::string(kConvertFailed));
    return bytes;
  }
};

}  // namespace

std::shared_ptr<DevmodeConverter> prntvptDevmodeConverter() { return std::make_shared<PrntvptDevmodeConverter>(); }

Result<std::vector<std::uint8_t>> ticketToDevmode(DevmodeConverter& converter, std::string_view printer_name,
                                                  std::string_view ticket) {
  auto converted = converter.convert(printer_name, ticket);
  if (converted) return converted;
  // The error text is the signal here: a converter must return exactly kConvertFailed to get the
  // fallback. A provider that cannot be opened, for example, fails the job instead of printing
  // with defaults.
  if (converted.error() != kConvertFailed) return Err(converted.error());
  return defaultDevmode(printer_name);
}

Result<std::vector<std::uint8_t>> ticketToDevmode(std::string_view printer_name, std::string_view ticket) {
  PrntvptDevmodeConverter converter;
  return ticketToDevmode(converter, printer_name, ticket);
}

}  // namespace quireline::windows
