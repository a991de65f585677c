/*
 * Exercises the printer credential store on a test backend in a temporary directory, from the JSON
 * form of an entry up to listing, searching, relabelling and deleting. Most tests create entries
 * through the public calls and read them back by handle. Others place hand-written JSON or raw
 * bytes straight into the backend, to show how the store treats entries it did not write itself.
 * Errors are compared by their text, so the messages are part of what is tested.
 */
#include "store/printer_credentials.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "harness/secret_backends.h"
#include "harness/temp_dir.h"

namespace lumaquill {
namespace {

using test::TempDir;

// Counts pieces, not bytes: a piece may be a character of several UTF-8 bytes.
std::string repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// directory and freshly opened stores.
class CredTest : public ::testing::Test {
 protected:
  void SetUp() override { stores_ = open_secret_stores(test::fresh_test_backend(dir_.path() / "Lumaquill")); }

  // Uses EXPECT because ASSERT can only be used in functions returning void. After a failure the
  // caller goes on with an empty entry.
  CredEntry create(const std::string& printer, const std::string& label) {
    auto entry = create_entry(stores_, printer, label);
    EXPECT_TRUE(entry.ok()) << entry.error();
    return entry.ok() ? *entry : CredEntry{};
  }
  CredListing listing() {
    auto listed = list_entries_by_printer(stores_);
    EXPECT_TRUE(listed.ok()) << listed.error();
    return listed.ok() ? *listed : CredListing{};
  }
  std::vector<std::string> search_handles(const std::string& query) {
    auto found = search_entries(stores_, query);
    EXPECT_TRUE(found.ok()) << found.error();
    // Keeps the handles in the order of the search result, so the tests can check the order too.
    std::vector<std::string> handles;
    if (found.ok()) {
      for (const auto& entry : *found) handles.push_back(entry.handle);
    }
    return handles;
  }
  // Stores a raw JSON blob under a handle, as a foreign or older writer might have.
  void store_raw(const std::string& handle, const std::string& json) {
    // Reading unprotects a blob before parsing it, so the JSON has to be protected here or it
    // would fail before its content is looked at.
    auto sealed = stores_.protection->protect(Bytes(json.begin(), json.end()));
    // A failed ASSERT leaves only this helper. The calling test carries on, already marked as
    // failed.
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    ASSERT_TRUE(stores_.credentials->write("Creds.Lumaquill." + handle, "Creds", *sealed).ok());
  }

  // Declared before the stores so that it is destroyed after them, as members are destroyed in
  // reverse order.
  TempDir dir_;
  SecretStores stores_;
};

TEST(CredEntryJsonTest, WritesMembersInDeclaredOrder) {
  CredEntry entry{"Büro \"A\"", std::string(64, 'a'), "0011223344556677", "Platform 1", 1700000000123};
  EXPECT_EQ(cred_entry_json(entry),
            "{\"printer\":\"Büro \\\"A\\\"\",\"id\":\"" + std::string(64, 'a') +
                "\",\"handle\":\"0011223344556677\",\"label\":\"Platform 1\",\"createdAt\":1700000000123}");
  auto back = parse_cred_entry(cred_entry_json(entry));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, entry);
}

TEST(CredEntryJsonTest, ReadsWithTheRulesForMissingAndUnknownMembers) {
  struct Case {
    std::string json;
    std::string expected_error;  // empty: parses
  };
  // Only createdAt may be missing. Member order does not matter and unknown members are ignored,
  // but their values must still parse: the oversized number in extra fails the whole entry.
  const std::vector<Case> cases = {
      {R"({"printer":"P","id":"i","handle":"h","label":"l"})", ""},
      {R"({"label":"l","handle":"h","id":"i","printer":"P","createdAt":5,"extra":[1]})", ""},
      {R"({"id":"i","handle":"h","label":"l"})", "missing field `printer`"},
      {R"({"printer":"P","handle":"h","label":"l"})", "missing field `id`"},
      {R"({"printer":"P","id":"i","label":"l"})", "missing field `handle`"},
      {R"({"printer":"P","id":"i","handle":"h"})", "missing field `label`"},
      {R"({"printer":"P","id":"i","handle":"h","label":7})", "invalid type for field `label`, expected a string"},
      {R"({"printer":"P","id":"i","handle":"h","label":"l","createdAt":-1})",
       "invalid type for field `createdAt`, expected an unsigned integer"},
      {R"(["P"])", "invalid type: expected a credential object"},
      // A number no double holds: the parser gives up with out_of_range rather than parse_error.
      {R"({"printer":"P","id":"i","handle":"h","label":"l","createdAt":1e400})",
       "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {R"({"printer":"P","id":"i","handle":"h","label":"l","extra":-1e999})",
       "[json.exception.out_of_range.406] number overflow parsing '-1e999'"},
  };
  for (const auto& c : cases) {
    auto entry = parse_cred_entry(c.json);
    if (c.expected_error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(entry.ok()) << c.json << ": " << entry.error();
    } else {
      ASSERT_FALSE(entry.ok()) << c.json;
      EXPECT_EQ(entry.error(), c.expected_error) << c.json;
    }
  }
  // The first case has no createdAt, which reads as 0. It must stay first in the table for this
  // line.
  EXPECT_EQ(parse_cred_entry(cases[0].json)->created_at, 0u);
  EXPECT_FALSE(parse_cred_entry("{not json").ok());
}

TEST(CheckLabelTest, CountsUnicodeScalarValues) {
  // The limit of 200 is inclusive, and an empty label is allowed.
  EXPECT_TRUE(check_label(""));
  EXPECT_TRUE(check_label(repeat("a", 200)));
  EXPECT_FALSE(check_label(repeat("a", 201)));
  // Counting bytes or UTF-16 units would refuse this label: the printer signs take two units each,
  // giving 100 + 50 + 100 = 250 units for 200 characters.
  EXPECT_TRUE(check_label(repeat("é", 100) + repeat("打", 50) + repeat("🖨", 50)));  // 200 scalars, 600 bytes
  EXPECT_FALSE(check_label(repeat("🖨", 201)));
}

TEST_F(CredTest, CreatedEntriesAreStoredWithFreshIdsAndListedUnderTheirPrinter) {
  CredEntry first = create("Office", "Platform 1");
  CredEntry second = create("Office", "Platform 2");
  CredEntry other = create("Lab", "");
  const std::regex id_form("[0-9a-f]{64}");
  const std::regex handle_form("[0-9a-f]{16}");
  for (const auto& entry : {first, second, other}) {
    EXPECT_TRUE(std::regex_match(entry.id, id_form)) << entry.id;
    EXPECT_TRUE(std::regex_match(entry.handle, handle_form)) << entry.handle;
    EXPECT_GT(entry.created_at, 1600000000000u);
    auto read = read_entry(stores_, entry.handle);
    // The result has two layers: the outer one tells whether the read worked, the inner one
    // whether the handle exists. Hence the double dereference below.
    ASSERT_TRUE(read.ok() && read->has_value());
    EXPECT_EQ(**read, entry);
  }
  EXPECT_NE(first.id, second.id);
  EXPECT_NE(first.handle, second.handle);

  CredListing listed = listing();
  // Fatal, because operator[] below would quietly insert an empty list for a missing printer.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed.begin()->first, "Lab") << "printers in byte order of their names";
  EXPECT_EQ(listed["Lab"], std::vector<CredEntry>{other});
  // Compared as a set, since the handles are random and the order within a printer is not what is
  // tested here.
  std::set<std::string> office_handles;
  for (const auto& entry : listed["Office"]) office_handles.insert(entry.handle);
  EXPECT_EQ(office_handles, (std::set<std::string>{first.handle, second.handle}));

  // The blob is protected, not readable JSON.
  auto blob = stores_.credentials->read("Creds.Lumaquill." + first.handle);
  ASSERT_TRUE(blob.ok() && blob->has_value());
  // Looks for the label in the raw bytes. Finding it would mean the entry was stored as plain
  // text.
  EXPECT_EQ(std::string((*blob)->begin(), (*blob)->end()).find("Platform 1"), std::string::npos);
}

TEST_F(CredTest, RelabelAndDeleteCheckHandleAndPrinter) {
  CredEntry entry = create("Office", "Platform 1");
  struct Case {
    std::string printer;
    std::string handle;
    std::string expected;
  };
  // A known handle under the wrong printer reports the printer, and an unknown handle reports the
  // credential even though the printer exists. Printer names are compared with case, so office
  // does not match Office.
  const std::vector<Case> refused = {
      {"Lab", entry.handle, "Printer not found"},
      {"office", entry.handle, "Printer not found"},
      {"Office", "ffffffffffffffff", "Credential not found"},
  };
  for (const auto& c : refused) {
    auto relabelled = relabel_entry(stores_, c.printer, c.handle, "changed");
    ASSERT_FALSE(relabelled.ok());
    EXPECT_EQ(relabelled.error(), c.expected);
    auto deleted = delete_entry(stores_, c.printer, c.handle);
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error(), c.expected);
  }
  // Runs after all refusals, so it covers both the relabel and the delete calls.
  EXPECT_EQ(read_entry(stores_, entry.handle)->value(), entry) << "refused calls change nothing";

  ASSERT_TRUE(relabel_entry(stores_, "Office", entry.handle, "Shop ✓").ok());
  CredEntry relabelled = read_entry(stores_, entry.handle)->value();
  EXPECT_EQ(relabelled.label, "Shop ✓");
  // A relabel changes the label only. Id and creation time stay, and the entry is still found
  // under its old handle.
  EXPECT_EQ(relabelled.id, entry.id);
  EXPECT_EQ(relabelled.created_at, entry.created_at);

  ASSERT_TRUE(delete_entry(stores_, "Office", entry.handle).ok());
  // Reading a deleted handle succeeds with no value, while deleting it again is an error.
  EXPECT_FALSE(read_entry(stores_, entry.handle)->has_value());
  auto again = delete_entry(stores_, "Office", entry.handle);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Credential not found");
  // A printer leaves the listing together with its last credential.
  EXPECT_TRUE(listing().empty());
}

TEST_F(CredTest, SearchMatchesPrinterIdAndLabelCaseSensitivelyOncePerHandle) {
  CredEntry office = create("OFFICE Laser", "Shop platform");
  CredEntry lab = create("Lab", "ERP");
  struct Case {
    std::string query;
    std::vector<std::string> handles;
  };
  // Queries are trimmed before matching, including the no-break space U+00A0 and the ideographic
  // space U+3000, and an empty query matches every entry. Where both match, Lab comes before
  // OFFICE Laser, in byte order of the printer names.
  const std::vector<Case> cases = {
      {office.id.substr(0, 8), {office.handle}},
      {"OFFICE", {office.handle}},
      {"office", {}},
      {"  ERP\t", {lab.handle}},
      {"   ", {lab.handle, office.handle}},
      {"", {lab.handle, office.handle}},
      {"\u00A0Lab\u3000", {lab.handle}},
      {"nothing like it", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(search_handles(c.query), c.handles) << '"' << c.query << '"';
  // The handle is not searched (its 16 random digits occur in no id or name here).
  EXPECT_TRUE(search_handles(lab.handle).empty());
}

TEST_F(CredTest, SearchGivesOneResultPerHandleEvenForCopiedCredentials) {
  // Two credentials whose entries carry the same handle (one copied by hand under a new name).
  const std::string json = R"({"printer":"P","id":"1234","handle":"00000000000000cc","label":"copy"})";
  // Both blobs name handle cc inside, though the second is stored under dd. The listing counts
  // stored credentials and gives two, while the search goes by the handle inside the entry and
  // gives one.
  store_raw("00000000000000cc", json);
  store_raw("00000000000000dd", json);
  EXPECT_EQ(listing()["P"].size(), 2u);
  EXPECT_EQ(search_handles("1234"), std::vector<std::string>{"00000000000000cc"});
}

TEST_F(CredTest, EntryWithoutCreatedAtListsWithZero) {
  // The JSON leaves out createdAt, as an entry from another writer might.
  store_raw("00000000000000aa", R"({"printer":"P","id":"ab","handle":"00000000000000aa","label":"old"})");
  CredListing listed = listing();
  ASSERT_EQ(listed["P"].size(), 1u);
  EXPECT_EQ(listed["P"][0].created_at, 0u);
  EXPECT_EQ(listed["P"][0].label, "old");
}

TEST_F(CredTest, OneDamagedEntryFailsTheWholeListingAndSearch) {
  // A sound entry under another printer, to show that no partial result is returned when a
  // different entry is damaged.
  create("Office", "fine");
  store_raw("00000000000000bb", R"({"printer":"P","id":"ab","handle":"00000000000000bb"})");
  auto listed = list_entries_by_printer(stores_);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "missing field `label`");
  // The empty query matches everything, so the error cannot come from the search text.
  auto found = search_entries(stores_, "");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), "missing field `label`");

  // A number the parser cannot hold is one more damaged entry, named by the parser's message.
  store_raw("00000000000000bb",
            R"({"printer":"P","id":"ab","handle":"00000000000000bb","label":"l","createdAt":1e400})");
  // The second blob replaced the first under the same handle, so the message now names the number
  // and no longer the missing label.
  listed = list_entries_by_printer(stores_);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "[json.exception.out_of_range.406] number overflow parsing '1e400'");
  found = search_entries(stores_, "");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), listed.error());

  // These bytes did not come from protect, so reading fails at the unprotect step, before any JSON
  // is parsed.
  ASSERT_TRUE(stores_.credentials->write("Creds.Lumaquill.00000000000000bb", "Creds", Bytes{1, 2, 3}).ok());
  listed = list_entries_by_printer(stores_);
  ASSERT_FALSE(listed.ok());
  // rfind with position 0 tests whether the message starts with this text. What follows the prefix
  // is left open.
  EXPECT_EQ(listed.error().rfind("CryptUnprotectData failed: ", 0), 0u) << listed.error();
}

}  // namespace
}  // namespace lumaquill
