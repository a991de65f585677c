/*
 * Stores each credential entry as protected JSON under a target name built from its handle, and
 * answers lookups, changes and searches by reading the store afresh. Writing runs from entry to
 * JSON to sealed blob to store, and read_target runs the same path backwards. Relabel and delete
 * first go through owned_entry, so a handle paired with the wrong printer changes nothing. Search
 * filters the full listing, so an entry that fails the listing fails the search too.
 */
#include "store/printer_credentials.h"

#include <nlohmann/json.hpp>

#include "quireline_ext/platform/random.h"
#include "quireline_ext/utils/clock.h"

namespace lumaquill {
namespace {

using quireline::Err;

constexpr std::string_view kCredsUser = "Creds";
constexpr std::size_t kMaxLabelLength = 200;

// list_names is asked for this same prefix, so changing how the name is built would hide entries
// from the listing.
std::string target_of(std::string_view handle) { return std::string(kPrinterIdTargetPrefix) + std::string(handle); }

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Unicode White_Space at the start (or end) of UTF-8 text: its length in bytes, or 0.
std::size_t leading_space(std::string_view text) {
  // These take two or three bytes in UTF-8, which is why trailing_space tries tails of up to three
  // bytes.
  static constexpr std::string_view kMultiByte[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  if (text.empty()) return 0;
  char c = text.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto space : kMultiByte) {
    if (text.substr(0, space.size()) == space) return space.size();
  }
  return 0;
}

std::size_t trailing_space(std::string_view text) {
  // The match must fill the whole tail, so " a" is not taken for a space. For the bytes 61 C2 A0
  // the tail A0 gives 0, then C2 A0 gives 2, and the no-break space is removed whole.
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    std::string_view tail = text.substr(text.size() - length);
    if (leading_space(tail) == length) return length;
  }
  return 0;
}

// Each pass removes at least one byte, so text of nothing but white space ends empty. The result
// points into the caller's buffer.
std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

quireline::Result<std::string> required_text(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return Err(std::string("missing field `") + name + "`");
  if (!it->is_string()) return Err(std::string("invalid type for field `") + name + "`, expected a string");
  return it->get<std::string>();
}

// Takes the full target name. A missing credential is a success holding nothing; errors are kept
// for a failed read, unprotect or parse.
quireline::Result<std::optional<CredEntry>> read_target(const SecretStores& stores, const std::string& target) {
  auto blob = stores.credentials->read(target);
  if (!blob.ok()) return Err(blob.error());
  if (!*blob) return std::optional<CredEntry>();
  auto json = stores.protection->unprotect(**blob);
  if (!json.ok()) return Err(json.error());
  auto entry = parse_cred_entry(std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
  if (!entry.ok()) return Err(entry.error());
  return std::optional<CredEntry>(std::move(*entry));
}

// The entry of the handle, checked to belong to the printer.
quireline::Result<CredEntry> owned_entry(const SecretStores& stores, std::string_view printer,
                                         std::string_view handle) {
  auto entry = read_entry(stores, handle);
  if (!entry.ok()) return Err(entry.error());
  if (!*entry) return Err("Credential not found");
  if ((*entry)->printer != printer) return Err("Printer not found");
  return std::move(**entry);
}

}  // namespace

std::string cred_entry_json(const CredEntry& entry) {
  // The ordered variant keeps insertion order; plain nlohmann::json would sort the keys by name.
  nlohmann::ordered_json json;
  json["printer"] = entry.printer;
  json["id"] = entry.id;
  json["handle"] = entry.handle;
  json["label"] = entry.label;
  json["createdAt"] = entry.created_at;
  // The default error handler throws on invalid UTF-8; replace writes U+FFFD instead.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

quireline::Result<CredEntry> parse_cred_entry(std::string_view text) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    // Not only malformed text: a number beyond a double's range ends the parse with
    // out_of_range, and an entry must never throw its way past the listing.
    return Err(error.what());
  }
  if (!json.is_object()) return Err("invalid type: expected a credential object");
  CredEntry entry;
  // Each name is paired with the address of the field it fills. The first bad member in this order
  // decides the error message.
  for (auto [name, member] : {std::pair{"printer", &entry.printer}, std::pair{"id", &entry.id},
                              std::pair{"handle", &entry.handle}, std::pair{"label", &entry.label}}) {
    auto value = required_text(json, name);
    if (!value.ok()) return Err(value.error());
    *member = std::move(*value);
  }
  if (auto it = json.find("createdAt"); it != json.end()) {
    // The parser marks only non-negative integers as unsigned, so -1 and 5.0 are both refused.
    if (!it->is_number_unsigned()) return Err("invalid type for field `createdAt`, expected an unsigned integer");
    entry.created_at = it->get<std::uint64_t>();
  }
  return entry;
}

bool check_label(std::string_view label) {
  std::size_t scalars = 0;
  for (char c : label) {
    // Counts every byte except UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9 and counts once,
    // so 200 of them pass although they take 400 bytes.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++scalars;
  }
  return scalars <= kMaxLabelLength;
}

quireline::Result<CredEntry> create_entry(const SecretStores& stores, std::string_view printer,
                                          std::string_view label) {
  // The initializers follow the declared order of the fields: printer, id, handle, label,
  // created_at.
  CredEntry entry{std::string(printer), quireline::random_hex(32), quireline::random_hex(8), std::string(label),
                  quireline::now_ms()};
  auto written = write_entry(stores, entry);
  if (!written.ok()) return Err(written.error());
  return entry;
}

quireline::Result<std::optional<CredEntry>> read_entry(const SecretStores& stores, std::string_view handle) {
  return read_target(stores, target_of(handle));
}

quireline::Status write_entry(const SecretStores& stores, const CredEntry& entry) {
  // Sealing comes first, so a failure here leaves the stored credential untouched.
  auto sealed = stores.protection->protect(bytes_of(cred_entry_json(entry)));
  if (!sealed.ok()) return Err(sealed.error());
  return stores.credentials->write(target_of(entry.handle), kCredsUser, *sealed);
}

quireline::Status relabel_entry(const SecretStores& stores, std::string_view printer, std::string_view handle,
                                std::string_view label) {
  // The whole entry is read and written back, so id, handle and creation time survive. With two
  // relabels at once, the later write wins.
  auto entry = owned_entry(stores, printer, handle);
  if (!entry.ok()) return Err(entry.error());
  entry->label = std::string(label);
  return write_entry(stores, *entry);
}

quireline::Status delete_entry(const SecretStores& stores, std::string_view printer, std::string_view handle) {
  auto entry = owned_entry(stores, printer, handle);
  if (!entry.ok()) return Err(entry.error());
  return stores.credentials->remove(target_of(handle));
}

quireline::Result<CredListing> list_entries_by_printer(const SecretStores& stores) {
  auto names = stores.credentials->list_names(kPrinterIdTargetPrefix);
  if (!names.ok()) return Err(names.error());
  CredListing listing;
  for (const auto& name : *names) {
    // The listed names already carry the prefix; read_entry would add it a second time.
    auto entry = read_target(stores, name);
    if (!entry.ok()) return Err(entry.error());
    if (!*entry) continue;  // deleted while we listed
    // The map key is copied from the printer name before push_back moves the entry out.
    listing[(*entry)->printer].push_back(std::move(**entry));
  }
  return listing;
}

quireline::Result<std::vector<CredEntry>> search_entries(const SecretStores& stores, std::string_view query) {
  std::string_view wanted = trim_white_space(query);
  auto listing = list_entries_by_printer(stores);
  if (!listing.ok()) return Err(listing.error());
  std::vector<CredEntry> found;
  // These views point into the listing, so its entries are copied into the result, not moved.
  std::vector<std::string_view> handles;
  for (const auto& [printer, entries] : *listing) {
    for (const auto& entry : entries) {
      bool matches = wanted.empty() || contains(printer, wanted) || contains(entry.id, wanted) ||
                     contains(entry.label, wanted);
      if (!matches) continue;
      // The handle compared comes from the blob, not from the target name. If two blobs carry the
      // same one, the first match in listing order is kept.
      if (std::find(handles.begin(), handles.end(), entry.handle) != handles.end()) continue;
      handles.push_back(entry.handle);
      found.push_back(entry);
    }
  }
  return found;
}

}  // namespace lumaquill
