// The history file's text once unsealed: the reader must refuse or accept without harm, and
// whatever it accepts must be written and read back to the same records.
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "store/history_json.h"

using lumaquill::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = lumaquill::parse_history_json(text);
  if (!entries.ok()) return 0;

  // What the file holds after a write: texts in their stored form.
  lumaquill::HistoryEntries stored = *entries;
  for (auto& [key, record] : stored) lumaquill::to_stored_text(record);

  std::string written = lumaquill::write_history_json(*entries);
  auto reread = lumaquill::parse_history_json(written);
  require(reread.ok(), "a written history reads back");
  require(*reread == stored, "a written history reads back as the same records");
  require(lumaquill::write_history_json(*reread) == written, "writing is stable");
  return 0;
}
