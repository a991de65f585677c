#include <gtest/gtest.h>

#include <set>

#include "harness/print_schema_fixtures.h"
#include "quireline_ext/ticket/document/reader.h"
#include "quireline_ext/ticket/document/writer.h"
#include "quireline_ext/ticket/merge.h"
#include "quireline_ext/ticket/print_ticket.h"

using namespace quireline;
using lumaquill::test::print_schema_fixture;
using lumaquill::test::read_print_schema_ok;

namespace {

// Ticket services that do on the model what a driver does: a real merge and validation
// against one printer's capabilities and defaults. Records every delta and can be told to fail
// the n-th merge.
class ModelTicketServices : public PrintTicketServices {
 public:
  // Both documents are held by value. A test that edits the fixture's capabilities afterwards
  // changes what buildTicket sees, not what this printer validates against.
  ModelTicketServices(std::string printer, PrintSchemaDocument capabilities, PrintSchemaDocument defaults)
      : printer_(std::move(printer)), capabilities_(std::move(capabilities)), defaults_(std::move(defaults)) {}

  // The attempt is counted before the name is compared, so `opened` staying at 0 proves that no
  // printer was asked for, not even a wrong one.
  Result<std::unique_ptr<PrintTicketProvider>> openProvider(std::string_view printer_name) override {
    ++opened;
    if (printer_name != printer_) return Err(std::string(kOpenProviderFailed));
    return std::unique_ptr<PrintTicketProvider>(std::make_unique<Provider>(*this));
  }

  // Grows by one for each merge and is not reset between builds, so a test that builds more than
  // once has to clear it.
  std::vector<PrintSchemaDocument> deltas;
  int opened = 0;
  // Compared with the size of `deltas`, so it counts merges since the last clear rather than
  // within one build.
  int fail_merge_number = 0;  // 1-based; 0: never
  std::string failure = std::string(kMergeFailed);

 private:
  class Provider : public PrintTicketProvider {
   public:
    explicit Provider(ModelTicketServices& services) : services_(services) {}
    Result<std::string> capabilities() override { return writePrintTicket(services_.capabilities_); }
    Result<std::string> mergeAndValidate(std::string_view base, std::string_view delta) override {
      // The delta is recorded before the failure check, so the failing merge is counted too: with
      // fail_merge_number at 3, three deltas remain.
      services_.deltas.push_back(read_print_schema_ok(delta));
      if (static_cast<int>(services_.deltas.size()) == services_.fail_merge_number) return Err(services_.failure);
      return mergeAndValidateTicket(base, delta, services_.capabilities_, services_.defaults_);
    }

   private:
    // A plain reference, so a provider must not outlive the services that opened it.
    ModelTicketServices& services_;
  };

  std::string printer_;
  PrintSchemaDocument capabilities_;
  PrintSchemaDocument defaults_;
};

// The printer's defaults: Letter, one-sided, colour.
PrintSchemaDocument driverDefaults() {
  // Each feature carries exactly one option, the form in which a ticket expresses a choice;
  // chosenOption relies on the same form.
  PrintSchemaDocument defaults;
  defaults.features.push_back(Feature{QualifiedName::keyword("PageMediaSize"), {Option{QualifiedName::keyword("NorthAmericaLetter"), {}, {}}}, {}, {}});
  defaults.features.push_back(Feature{QualifiedName::keyword("PageOutputColor"), {Option{QualifiedName::keyword("Color"), {}, {}}}, {}, {}});
  return defaults;
}

class BuildTicket : public ::testing::Test {
 protected:
  // Must stay above `services`: members are initialised in the order of declaration, and
  // `services` copies this document.
  PrintSchemaDocument capabilities = read_print_schema_ok(print_schema_fixture("driver_capabilities.xml"));
  ModelTicketServices services{"Office Laser", capabilities, driverDefaults()};

  // The default printer name has to equal the one given to `services`, or every build would fail
  // when it opens the provider.
  Result<std::string> build(const PrintOptions& options, std::string_view printer = "Office Laser") {
    return buildTicket(services, printer, capabilities, options);
  }

  // An absent feature, a feature with several options and an option without a name all give
  // nullopt, so a match proves that exactly one named option was chosen.
  static std::optional<QualifiedName> chosenOption(const PrintSchemaDocument& ticket, std::string_view keyword) {
    const Feature* feature = findFeature(ticket, keyword);
    if (!feature || feature->options.size() != 1) return std::nullopt;
    return feature->options[0].name;
  }

  // Gives nullopt when the ticket has no copy count, so a missing count cannot pass for 0 or 1.
  static std::optional<std::int32_t> copies(const PrintSchemaDocument& ticket) {
    for (const ParameterInit& init : ticket.parameter_inits) {
      if (init.name == QualifiedName::keyword("JobCopiesAllDocuments")) return std::get<std::int32_t>(init.value);
    }
    return std::nullopt;
  }
};

}  // namespace

TEST_F(BuildTicket, RefusesZeroCopiesBeforeTouchingThePrinter) {
  PrintOptions options;
  // Three things are wrong at once: the count, the colour and the printer name. The error shows
  // that the count is checked first.
  options.copies = 0;
  options.color = "Sepia";
  Result<std::string> ticket = build(options, "No Such Printer");
  ASSERT_FALSE(ticket.ok());
  EXPECT_EQ(ticket.error(), "copies must be greater than 0");
  EXPECT_EQ(services.opened, 0);
}

TEST_F(BuildTicket, UnknownPrinterFailsToCreateTheBuilder) {
  Result<std::string> ticket = build(PrintOptions{}, "No Such Printer");
  ASSERT_FALSE(ticket.ok());
  // The text after the colon is the provider's own error, passed on behind the name of the step.
  EXPECT_EQ(ticket.error(), "Failed to create print ticket builder: Failed to open print ticket provider");
}

TEST_F(BuildTicket, OneCopyStillWritesTheCopyCountAndLeavesTheRestToThePrinter) {
  Result<std::string> ticket = build(PrintOptions{});
  ASSERT_TRUE(ticket.ok()) << ticket.error();
  // Exactly one merge, from the empty base ticket, holding only the copy count.
  ASSERT_EQ(services.deltas.size(), 1u);
  // With no option set there is no feature to send, yet the copy count is written even when it is
  // 1.
  EXPECT_TRUE(services.deltas[0].features.empty());
  ASSERT_EQ(services.deltas[0].parameter_inits.size(), 1u);
  PrintSchemaDocument merged = read_print_schema_ok(*ticket);
  EXPECT_EQ(merged.kind, PrintSchemaKind::Ticket);
  EXPECT_EQ(copies(merged), 1);
  // The printer's defaults are not copied into the ticket, so choices nobody made stay open.
  EXPECT_TRUE(merged.features.empty());
}

TEST_F(BuildTicket, MatchesEveryOptionByTrimmedCaseInsensitiveDisplayName) {
  // Each value differs from the printer's display name in case, in surrounding white space or in
  // both, except Landscape, which matches as written.
  PrintOptions options;
  options.copies = 3;
  options.pageSize = " a4 ";
  options.duplex = "FLIP ON LONG EDGE";
  options.color = "\tgrayscale\n";
  options.orientation = "Landscape";
  options.resolution = "600 DPI";
  Result<std::string> ticket = build(options);
  ASSERT_TRUE(ticket.ok()) << ticket.error();

  // Copies first, then the five options in their fixed order, one merge each.
  const char* order[] = {"PageMediaSize", "JobDuplexAllDocumentsContiguously", "PageOutputColor", "PageOrientation",
                         "PageResolution"};
  // One merge for the copies plus five for the options. The option at order[i] is therefore found
  // in deltas[i + 1].
  ASSERT_EQ(services.deltas.size(), 6u);
  EXPECT_TRUE(services.deltas[0].features.empty());
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(services.deltas[i + 1].features.size(), 1u);
    EXPECT_TRUE(services.deltas[i + 1].features[0].name.isKeyword(order[i]));
  }
  // The delta carries the printer's option unchanged.
  const Option& a4 = findFeature(capabilities, "PageMediaSize")->options[1];
  EXPECT_EQ(services.deltas[1].features[0].options[0], a4);

  PrintSchemaDocument merged = read_print_schema_ok(*ticket);
  EXPECT_EQ(copies(merged), 3);
  EXPECT_EQ(chosenOption(merged, "PageMediaSize"), QualifiedName::keyword("ISOA4"));
  EXPECT_EQ(chosenOption(merged, "JobDuplexAllDocumentsContiguously"), QualifiedName::keyword("TwoSidedLongEdge"));
  EXPECT_EQ(chosenOption(merged, "PageOutputColor"), QualifiedName::keyword("Grayscale"));
  EXPECT_EQ(chosenOption(merged, "PageOrientation"), QualifiedName::keyword("Landscape"));
  ASSERT_TRUE(chosenOption(merged, "PageResolution"));
  // The resolution is a vendor name outside the keyword namespace, so it is compared by its parts.
  // Matching by display name is what lets "600 DPI" reach an option called _600dpi.
  EXPECT_EQ(chosenOption(merged, "PageResolution")->local_name, "_600dpi");
  EXPECT_EQ(chosenOption(merged, "PageResolution")->namespace_uri, "http://schemas.example.com/2026/printing/vendor-private");
}

TEST_F(BuildTicket, NamesWhatThePrinterSupportsWhenAValueIsUnknown) {
  struct Case {
    const char* name;
    PrintOptions options;
    std::string message;
    std::size_t merges_before_failure;
  };
  // Takes a pointer to a PrintOptions member, so each case sets one field and leaves the others at
  // their defaults.
  auto with = [](auto member, const char* value) {
    PrintOptions options;
    options.*member = value;
    return options;
  };
  // A5 is supported, so the copies and the page size are merged before the colour fails; hence two
  // merges in this case and one in the others.
  PrintOptions later_option_fails = with(&PrintOptions::pageSize, "A5");
  later_option_fails.color = " Sepia ";
  // Matching trims the value, but the message quotes it as it was sent, spaces included. The
  // supported list holds display names in document order and leaves out options without one: the
  // media feature has five options but lists four.
  const Case cases[] = {
      {"page size lists only named sizes", with(&PrintOptions::pageSize, "Postcard4x6"),
       "Printer does not support paper size 'Postcard4x6'. Supported: Letter, A4, A5, Custom Size", 1},
      {"colour, value kept as sent", later_option_fails,
       "Printer does not support color mode ' Sepia '. Supported: Color, Grayscale", 2},
      {"orientation", with(&PrintOptions::orientation, "Reverse Landscape"),
       "Printer does not support orientation 'Reverse Landscape'. Supported: Portrait, Landscape", 1},
      {"resolution", with(&PrintOptions::resolution, "1200 dpi"),
       "Printer does not support resolution '1200 dpi'. Supported: 300 dpi, 600 dpi", 1},
      {"display name is not the keyword", with(&PrintOptions::duplex, "TwoSidedLongEdge"),
       "Printer does not support duplex 'TwoSidedLongEdge'. Supported: None, Flip on Long Edge, Flip on Short Edge", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services.deltas.clear();
    Result<std::string> ticket = build(c.options);
    ASSERT_FALSE(ticket.ok());
    EXPECT_EQ(ticket.error(), c.message);
    EXPECT_EQ(services.deltas.size(), c.merges_before_failure);  // nothing after the failing option
  }
}

TEST_F(BuildTicket, FeatureThePrinterLacksGivesAnEmptyList) {
  // The index depends on the order of the fixture, so the next line makes sure that the duplex
  // feature is the one that went.
  capabilities.features.erase(capabilities.features.begin() + 1);  // no duplex unit
  ASSERT_EQ(findFeature(capabilities, "JobDuplexAllDocumentsContiguously"), nullptr);
  PrintOptions options;
  options.duplex = "Flip on Long Edge";
  Result<std::string> ticket = build(options);
  ASSERT_FALSE(ticket.ok());
  EXPECT_EQ(ticket.error(), "Printer does not support duplex 'Flip on Long Edge'. Supported: ");
}

TEST_F(BuildTicket, PrefixesAMergeFailureWithTheStepThatFailed) {
  // Every option is set, to a value the printer has, so all six merges take place and each can be
  // made to fail in turn.
  PrintOptions options;
  options.copies = 2;
  options.pageSize = "Letter";
  options.duplex = "None";
  options.color = "Color";
  options.orientation = "Portrait";
  options.resolution = "300 dpi";
  const char* prefixes[] = {"Failed to set copies: ", "Failed to set page size: ", "Failed to set duplex: ",
                            "Failed to set color: ", "Failed to set orientation: ", "Failed to set resolution: "};
  const std::string service_errors[] = {std::string(kMergeFailed), std::string(kStreamNotAllocated),
                                        std::string(kDecodeTicketFailed)};
  for (int step = 1; step <= 6; ++step) {
    for (const std::string& error : service_errors) {
      SCOPED_TRACE(step);
      // Without this the second pass would start with one delta already recorded, its first merge
      // would count as number 2, and step 1 would never fail.
      services.deltas.clear();
      services.fail_merge_number = step;
      services.failure = error;
      Result<std::string> ticket = build(options);
      ASSERT_FALSE(ticket.ok());
      // Steps count from 1 and the array from 0. The service's error follows the prefix unchanged,
      // whichever of the three it is.
      EXPECT_EQ(ticket.error(), prefixes[step - 1] + error);
      EXPECT_EQ(services.deltas.size(), static_cast<std::size_t>(step));
    }
  }
}

TEST_F(BuildTicket, CustomSizeCarriesItsParameterDefaults) {
  PrintOptions options;
  options.pageSize = "custom size";
  Result<std::string> ticket = build(options);
  ASSERT_TRUE(ticket.ok()) << ticket.error();
  // Index 0 is the copy count, so the page size is the second delta. at() throws if that merge did
  // not happen, where [] would read past the end.
  const PrintSchemaDocument& delta = services.deltas.at(1);
  // The width parameter has a default; the height parameter has none and is left to the driver.
  ASSERT_EQ(delta.parameter_inits.size(), 1u);
  EXPECT_EQ(delta.parameter_inits[0].name, QualifiedName::keyword("PageMediaSizeMediaSizeWidth"));
  EXPECT_EQ(std::get<std::int32_t>(delta.parameter_inits[0].value), 215900);
  PrintSchemaDocument merged = read_print_schema_ok(*ticket);
  EXPECT_EQ(chosenOption(merged, "PageMediaSize"), QualifiedName::keyword("CustomMediaSize"));
  EXPECT_EQ(merged.parameter_inits.size(), 2u);  // copies and the width
}

TEST_F(BuildTicket, ThePrintersValidationHasTheLastWord) {
  PrintOptions options;
  // Only zero is refused up front. Too high a count goes to the merge, which lowers 5000 to 999,
  // and the build still succeeds.
  options.copies = 5000;  // above the printer's 999
  Result<std::string> ticket = build(options);
  ASSERT_TRUE(ticket.ok()) << ticket.error();
  EXPECT_EQ(copies(read_print_schema_ok(*ticket)), 999);
}

TEST(PageDimensions, DirectValuesParameterDefaultsAndMissingOnes) {
  PrintSchemaDocument capabilities = read_print_schema_ok(print_schema_fixture("driver_capabilities.xml"));
  const Feature* media = findFeature(capabilities, "PageMediaSize");
  ASSERT_NE(media, nullptr);
  struct Case {
    // Index into the media options of the fixture. A dimension without a value comes back as 0:
    // option 4 gets its width from a parameter default, but its height has none, giving 215900 by
    // 0.
    std::size_t option;
    std::int32_t width, height;
  } cases[] = {{0, 215900, 279400}, {1, 210000, 297000}, {3, 101600, 152400}, {4, 215900, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    PageDimensions size = pageDimensions(media->options[c.option], capabilities.parameter_defs);
    EXPECT_EQ(size.width_micrometres, c.width);
    EXPECT_EQ(size.height_micrometres, c.height);
  }
  // A reference to a parameter the document does not define, and a non-integer value.
  Option odd;
  // The width goes through a reference that leads nowhere. The height holds the right digits as a
  // string, and they are not converted. Both end as 0 rather than as an error.
  ScoredProperty width;
  width.name = QualifiedName::keyword("MediaSizeWidth");
  width.parameter_ref = QualifiedName::keyword("Undefined");
  ScoredProperty height;
  height.name = QualifiedName::keyword("MediaSizeHeight");
  height.value = std::string("297000");
  odd.scored_properties = {width, height};
  PageDimensions size = pageDimensions(odd, capabilities.parameter_defs);
  EXPECT_EQ(size.width_micrometres, 0);
  EXPECT_EQ(size.height_micrometres, 0);
}

TEST(FindOptionByDisplayName, FirstMatchInDocumentOrder) {
  Feature feature{QualifiedName::keyword("PageOutputColor"), {}, {}, {}};
  // Passing nullptr builds an option without any DisplayName property, which is not the same as
  // one with an empty text.
  auto option = [](const char* name, const char* display) {
    Option o{QualifiedName::keyword(name), {}, {}};
    if (display) o.properties.push_back(Property{QualifiedName::keyword("DisplayName"), std::string(display), {}});
    return o;
  };
  feature.options = {option("NoName", nullptr), option("First", " Mono "), option("Second", "mono")};
  // Both sides are trimmed and compared without regard to case, so " Mono " and "mono" both match,
  // and the earlier one is returned.
  EXPECT_EQ(findOptionByDisplayName(&feature, "MONO")->name->local_name, "First");
  // An empty search text does not match the option that has no display name.
  EXPECT_EQ(findOptionByDisplayName(&feature, ""), nullptr);
  // A null feature is accepted, so the result of findFeature can be passed on without a check.
  EXPECT_EQ(findOptionByDisplayName(nullptr, "mono"), nullptr);
}
