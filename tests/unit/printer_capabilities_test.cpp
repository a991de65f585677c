/*
 * Checks the path from a driver's capabilities document to the lists shown to a user and their
 * JSON text, and the fetch that obtains such a document. List tests start from the driver fixture
 * or from hand-filled lists, and compare either the JSON text itself or its parsed form. Fetch
 * tests use a scripted service that fails at a chosen stage, so each error message can be tied to
 * its cause.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "harness/print_schema_fixtures.h"
#include "quireline_ext/ticket/document/reader.h"
#include "quireline_ext/ticket/document/writer.h"
#include "quireline_ext/ticket/printer_capabilities.h"

using namespace quireline;
using lumaquill::test::print_schema_fixture;
using lumaquill::test::read_print_schema_ok;

namespace {

// Returns an empty document when the fixture cannot be read, so the document is not taken from a
// failed result. The failure is recorded here, and the caller's own checks run on.
PrintSchemaDocument driverCapabilities() {
  PrintSchemaReadResult result = readPrintSchema(print_schema_fixture("driver_capabilities.xml"));
  EXPECT_TRUE(result.ok());
  return result.ok() ? std::move(result).document() : PrintSchemaDocument{};
}

// Services that hand out a fixed document, or fail where told to.
class FixedTicketServices : public PrintTicketServices {
 public:
  // When set, openProvider fails with this text and no provider is created.
  std::optional<std::string> open_error;
  // Held as a Result so that one field can script either the text a provider returns or the
  // failure of its capabilities call.
  Result<std::string> document = std::string();

  Result<std::unique_ptr<PrintTicketProvider>> openProvider(std::string_view) override {
    if (open_error) return Err(*open_error);
    // The provider receives its own copy of the document, so assigning a new one to the services
    // affects only providers opened later.
    return std::unique_ptr<PrintTicketProvider>(std::make_unique<Provider>(document));
  }

 private:
  class Provider : public PrintTicketProvider {
   public:
    explicit Provider(Result<std::string> document) : document_(std::move(document)) {}
    Result<std::string> capabilities() override { return document_; }
    Result<std::string> mergeAndValidate(std::string_view, std::string_view) override { return Err(std::string(kMergeFailed)); }

   private:
    Result<std::string> document_;
  };
};

}  // namespace

TEST(PrinterCapabilities, ListsDisplayNamesInDocumentOrder) {
  PrinterCapabilities lists = toPrinterCapabilities(driverCapabilities());
  EXPECT_EQ(lists.pageSize, (std::vector<std::string>{"Letter", "A4", "A5", "Custom Size"}));
  EXPECT_EQ(lists.duplex, (std::vector<std::string>{"None", "Flip on Long Edge", "Flip on Short Edge"}));
  EXPECT_EQ(lists.color, (std::vector<std::string>{"Color", "Grayscale"}));
  EXPECT_EQ(lists.orientation, (std::vector<std::string>{"Portrait", "Landscape"}));
  EXPECT_EQ(lists.resolution, (std::vector<std::string>{"300 dpi", "600 dpi"}));
  ASSERT_EQ(lists.pageSizes.size(), 4u);  // the vendor size without a display name is not listed

  // Compares the raw text, because parsing would hide the member order and the number format.
  // Sizes are micrometres divided by 25400: 210000 / 25400 gives 8.26771653543307, and a whole
  // number of inches is written as 11, not 11.0.
  EXPECT_EQ(toJsonText(lists),
            "{\"pageSize\":[\"Letter\",\"A4\",\"A5\",\"Custom Size\"],"
            "\"duplex\":[\"None\",\"Flip on Long Edge\",\"Flip on Short Edge\"],"
            "\"color\":[\"Color\",\"Grayscale\"],\"orientation\":[\"Portrait\",\"Landscape\"],"
            "\"resolution\":[\"300 dpi\",\"600 dpi\"],\"pageSizes\":["
            "{\"display_name\":\"Letter\",\"width_inches\":8.5,\"height_inches\":11},"
            "{\"display_name\":\"A4\",\"width_inches\":8.26771653543307,\"height_inches\":11.692913385826772},"
            "{\"display_name\":\"A5\",\"width_inches\":5.826771653543307,\"height_inches\":8.26771653543307},"
            // width through its parameter's default; height's parameter has none
            "{\"display_name\":\"Custom Size\",\"width_inches\":8.5,\"height_inches\":0}]}");
}

TEST(PrinterCapabilities, MissingFeaturesGiveEmptyLists) {
  PrintSchemaDocument capabilities = driverCapabilities();
  // The predicate is negated, so everything but PageOrientation is removed.
  std::erase_if(capabilities.features, [](const Feature& f) { return !f.name.isKeyword("PageOrientation"); });
  // A feature of the same local name outside the keywords namespace does not count.
  capabilities.features.push_back(Feature{QualifiedName{"PageOutputColor", "urn:vendor", "v"}, {}, {}, {}});
  // The option carries proper keyword names and a display name, so the feature's namespace is all
  // that keeps Color out of the list.
  capabilities.features.back().options.push_back(Option{QualifiedName::keyword("Color"), {}, {Property{QualifiedName::keyword("DisplayName"), std::string("Color"), {}}}});
  PrinterCapabilities lists = toPrinterCapabilities(capabilities);
  EXPECT_TRUE(lists.pageSize.empty() && lists.duplex.empty() && lists.color.empty() && lists.resolution.empty());
  EXPECT_EQ(lists.orientation.size(), 2u);
  // Lists without entries are still written, as empty arrays.
  EXPECT_EQ(toJsonText(lists),
            "{\"pageSize\":[],\"duplex\":[],\"color\":[],\"orientation\":[\"Portrait\",\"Landscape\"],"
            "\"resolution\":[],\"pageSizes\":[]}");
}

TEST(PrinterCapabilities, InchesAreShortestRoundTripNumbers) {
  // Every size from 0 to 2 m in steps of 37 µm: the text reads back as exactly the quotient,
  // and no shorter text would (checked against the standard library's shortest form).
  PrinterCapabilities lists;
  // Gives 54055 sizes, the last at 37 * 54054 = 1999998 µm. Dividing by 25400.0 keeps the
  // fraction.
  for (std::int32_t um = 0; um <= 2'000'000; um += 37) lists.pageSizes.push_back({"x", um / 25400.0, 0});
  nlohmann::json parsed = nlohmann::json::parse(toJsonText(lists));
  const std::string text = toJsonText(lists);
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < lists.pageSizes.size(); ++i) {
    const double expected = lists.pageSizes[i].width_inches;
    // Exact comparison of doubles is intended, since a round trip must restore the same value.
    // ASSERT stops at the first mismatch instead of reporting thousands.
    ASSERT_EQ(parsed["pageSizes"][i]["width_inches"].get<double>(), expected);
    char shortest[64];
    // Without a format argument, to_chars writes the shortest text that reads back as the same
    // double.
    auto end = std::to_chars(shortest, shortest + 64, expected).ptr;
    // The closing comma makes the match cover the whole number. Without it, 1.2 would also be
    // found in 1.23.
    const std::string needle = "\"width_inches\":" + std::string(shortest, end) + ",";
    // The search resumes at the previous match, which checks the order of the sizes and avoids
    // rescanning the text from its start.
    cursor = text.find(needle, cursor);
    ASSERT_NE(cursor, std::string::npos) << needle;
  }
}

TEST(PrinterCapabilities, JsonEscapesNamesAndNeverThrows) {
  PrinterCapabilities lists;
  // The byte 0xFF never occurs in UTF-8. The space after it also ends the hex escape, which would
  // otherwise take in any hex digits that follow.
  lists.color = {"Quote \" and \\ and \n", "bad \xff utf-8"};
  nlohmann::json parsed = nlohmann::json::parse(toJsonText(lists));
  EXPECT_EQ(parsed["color"][0], "Quote \" and \\ and \n");
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, so the bad byte is replaced
  // and the text around it is kept.
  EXPECT_EQ(parsed["color"][1], "bad \xEF\xBF\xBD utf-8");
}

TEST(FetchCapabilities, ReadsTheDocumentOrSaysWhyNot) {
  FixedTicketServices services;
  services.document = print_schema_fixture("driver_capabilities.xml");
  Result<PrintSchemaDocument> fetched = fetchCapabilities(services, "Office Laser");
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  EXPECT_EQ(*fetched, driverCapabilities());

  // Covers one failure on opening, two from the capabilities call and two on parsing. The base
  // ticket is well-formed XML but of the wrong kind, and gets the same message as broken XML.
  // Messages are spelled out so that a changed constant shows up.
  struct Case {
    std::optional<std::string> open_error;
    Result<std::string> document;
    std::string message;
  } cases[] = {
      {std::string(kOpenProviderFailed), std::string(), "Failed to open print ticket provider"},
      {std::nullopt, Err(std::string(kGetCapabilitiesFailed)), "Cannot get print capabilities"},
      {std::nullopt, Err(std::string(kReadStreamFailed)), "Failed to read stream"},
      {std::nullopt, std::string("<psf:PrintCapabilities"), "Failed to parse print capabilities"},
      {std::nullopt, std::string(kBasePrintTicket), "Failed to parse print capabilities"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Both fields are set on each pass because the services object is shared. An open error left
    // from the first case would hide the later ones.
    services.open_error = c.open_error;
    services.document = c.document;
    Result<PrintSchemaDocument> failed = fetchCapabilities(services, "Office Laser");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), c.message);
  }
}
