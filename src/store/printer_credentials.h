// Printer credentials: the printer IDs that make a local printer reachable for integrators.
// Each `CredEntry` is one credential "Creds.Lumaquill.<handle>" (user "Creds") whose blob is
// the protected compact JSON of the entry; nothing is cached, every call goes to the store.
//
// Every operation blocks on the credential store: call from the blocking pool. There is no
// lock here: each change is a single credential write or delete.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/credential_store.h"
#include "quireline_ext/utils/result.h"

namespace lumaquill {

struct CredEntry {
  std::string printer;      // the local printer the ID is bound to, as the system names it
  std::string id;           // the printer ID: 64 lowercase hex digits (32 random bytes)
  std::string handle;       // the entry's key: 16 lowercase hex digits (8 random bytes)
  std::string label;        // free text, at most 200 Unicode scalar values
  std::uint64_t created_at = 0;  // "createdAt", milliseconds since the Unix epoch
  bool operator==(const CredEntry&) const = default;
};

// Compact JSON with the members printer, id, handle, label, createdAt in that order. Text that
// is not valid UTF-8 is written with U+FFFD in its place.
std::string cred_entry_json(const CredEntry& entry);

// Reads an entry: printer, id, handle and label must be present ("missing field `label`"),
// a missing createdAt reads as 0, unknown members are ignored. Text the JSON parser refuses
// (malformed, or a number it cannot hold) fails with the parser's own message.
quireline::Result<CredEntry> parse_cred_entry(std::string_view json);

// False when the label has more than 200 Unicode scalar values; the empty label is fine.
bool check_label(std::string_view label);

// One group per printer name, in ascending byte order of the names; inside a group the
// entries in the order the credential store lists them.
using CredListing = std::map<std::string, std::vector<CredEntry>>;

// A new entry with fresh random id and handle, created now, stored. The printer name is not
// checked against the installed printers.
quireline::Result<CredEntry> create_entry(const SecretStores& stores, std::string_view printer, std::string_view label);

// The entry of that handle, or nothing when there is none.
quireline::Result<std::optional<CredEntry>> read_entry(const SecretStores& stores, std::string_view handle);

// Creates or replaces the credential of the entry's handle.
quireline::Status write_entry(const SecretStores& stores, const CredEntry& entry);

// "Credential not found" for an unknown handle, "Printer not found" when the handle belongs
// to another printer (exact comparison); nothing changes then.
quireline::Status relabel_entry(const SecretStores& stores, std::string_view printer, std::string_view handle,
                                std::string_view label);
quireline::Status delete_entry(const SecretStores& stores, std::string_view printer, std::string_view handle);

// Every entry. One unreadable entry fails the whole listing with its message; an entry that
// vanishes while the listing runs is skipped.
quireline::Result<CredListing> list_entries_by_printer(const SecretStores& stores);

// Entries whose printer name, printer ID or label contains the query (white space trimmed
// from both ends; case-sensitive); an empty query matches all. One result per handle, in
// listing order, each with its printer name.
quireline::Result<std::vector<CredEntry>> search_entries(const SecretStores& stores, std::string_view query);

}  // namespace lumaquill
