/*
 * Fills a history record from an index: the ids are random, while the other fields depend only on
 * the index and the given time, so outcomes are predictable.
 */
#include "harness/sample_records.h"

#include "quireline_ext/platform/random.h"

namespace lumaquill::test {

HistoryRecord realistic_record(int i, std::uint64_t now) {
  HistoryRecord r;
  r.id = quireline::random_hex(16);
  r.key_id = quireline::random_hex(32);
  r.encrypted = i % 2 == 0;
  r.platform = "Shop platform";
  r.ip = "203.0.113." + std::to_string(i % 250);
  r.printer_name = "Office Laser 4000";
  r.url = "https://files.example.com/documents/invoice-2026-" + std::to_string(100000 + i) + ".pdf";
  r.copies = 1 + i % 3;
  r.page_size = "A4";
  r.duplex = "long";
  r.color = "color";
  r.orientation = "portrait";
  r.resolution = "600";
  r.external_id = "order-" + std::to_string(500000 + i);
  r.callback_url = "https://shop.example.com/api/print/callback";
  r.resumable = true;
  // Index 0 fails, then 10, 20 and so on; these are even, so every failed record is also
  // encrypted.
  r.print_result = i % 10 == 0 ? "failed" : "success";
  if (i % 10 == 0) r.print_error = "Download failed: HTTP 404";
  r.callback_result = "success";
  // Unsigned arithmetic: now must be at least i * 1000, or the time wraps to a huge value.
  r.created_at = now - static_cast<std::uint64_t>(i) * 1000;
  return r;
}

}  // namespace lumaquill::test
