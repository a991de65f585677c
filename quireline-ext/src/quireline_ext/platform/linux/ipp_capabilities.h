// What a queue can do, read from IPP attributes: the spooler's record of a queue, or the
// attributes a printer answers a Get-Printer-Attributes request with. One reading for both, so
// what a printer says is turned into capabilities by the same code whichever way it came.
#pragma once

#include <cups/cups.h>

#include "quireline_ext/platform/print_queue.h"

namespace quireline {

// Where the attributes of one queue are looked up.
class CapabilityAttributes {
 public:
  virtual ~CapabilityAttributes() = default;
  // The "<option>-supported" attribute, or null.
  virtual ipp_attribute_t* supported(const char* option) = 0;
  // The "<option>-default" attribute, or null.
  virtual ipp_attribute_t* default_value(const char* option) = 0;
  // Size and margins of a media keyword (hundredths of a millimetre); false when not known here,
  // and the keyword's own PWG dimensions are used.
  virtual bool media_size(const char* keyword, cups_size_t& size) = 0;
};

QueueCapabilities readCapabilities(CapabilityAttributes& attributes);

// Over a printer's attributes as IPP carries them (any groups; the first attribute of each name
// counts). Media sizes come from the PWG names.
QueueCapabilities capabilitiesFromPrinterAttributes(ipp_t* attributes);

}  // namespace quireline
