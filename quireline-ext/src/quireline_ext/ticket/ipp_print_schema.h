// How a CUPS queue's IPP vocabulary reads in Print Schema terms, both ways: the capabilities
// document a queue is described by, and the IPP job options a merged ticket stands for.
//
// Names: an IPP value with a standard Print Schema keyword gets it (iso_a4_210x297mm is
// psk:ISOA4, two-sided-long-edge is psk:TwoSidedLongEdge); any other value is named in our own
// namespace (kIppOptionNamespace) after the IPP keyword itself, so it maps back without a table.
//
// Display names, the words integrators choose options by, follow one fixed convention:
//   paper size   the common name for well-known sizes ("A4", "Letter", "Legal", "Envelope DL",
//                "B5 (JIS)"); otherwise the size the PWG name carries, "100 x 150 mm",
//                "3.5 x 5 in"; a name taken already gets the IPP keyword in brackets
//   duplex       "One-sided", "Two-sided long edge", "Two-sided short edge"
//   color        "Color" (IPP color), "Grayscale" (monochrome), "Monochrome" (bi-level); any
//                other mode its keyword in words, first letter capital ("Auto", "Process
//                monochrome")
//   orientation  "Portrait", "Landscape", "Reverse landscape", "Reverse portrait"
//   resolution   "600 dpi"; "1200 x 600 dpi" when the two directions differ
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quireline_ext/platform/print_queue.h"
#include "quireline_ext/ticket/document/print_schema_document.h"

namespace quireline {

// The namespace of option names that have no Print Schema keyword.
inline constexpr std::string_view kIppOptionNamespace = "http://schemas.lumaquill.com/printing/ipp";
inline constexpr std::string_view kIppOptionPrefix = "ipp";

// The PrintCapabilities document (UTF-8 XML, psf/psk namespaces) describing the queue: features
// psk:PageMediaSize, psk:JobDuplexAllDocumentsContiguously, psk:PageOutputColor,
// psk:PageOrientation, psk:PageResolution (each only when the queue lists a value for it) and the
// parameter psk:JobCopiesAllDocuments.
std::string capabilitiesDocument(const QueueCapabilities& queue);

// The PrintTicket (UTF-8 XML) that states the queue's defaults: one option per feature the
// queue has a default for, and copies 1. What a driver's default ticket is on other systems.
std::string defaultTicketDocument(const QueueCapabilities& queue);

// The IPP job options a (merged) ticket stands for: copies, media, sides, print-color-mode,
// orientation-requested, printer-resolution, in this order, each only when the ticket says it
// and the value names something the queue lists. `queue` resolves paper sizes named by
// dimensions only.
JobOptions jobOptionsFromTicket(const PrintSchemaDocument& ticket, const QueueCapabilities& queue);

}  // namespace quireline
