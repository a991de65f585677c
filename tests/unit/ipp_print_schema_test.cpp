// The Print Schema reading of IPP: the capabilities document of real queues, read back with the
// reader, gives the display names integrators choose from; and a ticket turns into the IPP job
// options it stands for.
#include "quireline_ext/ticket/ipp_print_schema.h"

#include <gtest/gtest.h>

#include "harness/private_cups.h"
#include "quireline_ext/ticket/document/reader.h"

using lumaquill::test::PrivateCups;
using quireline::JobOptions;
using quireline::PrintSchemaDocument;
using quireline::QueueCapabilities;

namespace {

// Names come in document order, and options without a display name are skipped. A missing feature
// and one without named options both give an empty list.
std::vector<std::string> display_names(const PrintSchemaDocument& doc, std::string_view feature) {
  std::vector<std::string> names;
  if (const auto* f = quireline::findFeature(doc, feature))
    for (const auto& o : f->options)
      if (auto n = quireline::optionDisplayName(o)) names.push_back(*n);
  return names;
}

// The result points into doc, so doc must outlive it. An option without a display name compares
// unequal to any text, even an empty one, and the first match wins.
const quireline::Option* option_named(const PrintSchemaDocument& doc, std::string_view feature,
                                      std::string_view display) {
  if (const auto* f = quireline::findFeature(doc, feature))
    for (const auto& o : f->options)
      if (quireline::optionDisplayName(o) == std::string(display)) return &o;
  return nullptr;
}

// A read error fails the test but does not stop it: the caller goes on with an empty document, so
// later checks may fail as well. The first failure, with the XML, is the one to look at.
PrintSchemaDocument read(const std::string& xml) {
  auto result = quireline::readPrintSchema(xml);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().describe()) << "\n" << xml;
  return result.ok() ? std::move(result).document() : PrintSchemaDocument{};
}

// Takes the full path from the spooler's queue to XML and back through the reader, so a test sees
// what an integrator would read.
PrintSchemaDocument queue_capabilities(const char* queue) {
  auto caps = quireline::queueCapabilities(queue);
  EXPECT_TRUE(caps.ok()) << caps.error();
  return caps.ok() ? read(quireline::capabilitiesDocument(*caps)) : PrintSchemaDocument{};
}

// The test bodies use these prefixes without declaring them, so a prefix removed here makes their
// XML unreadable. The drv prefix is for names that belong to neither the Print Schema nor our own
// namespace.
const char* kTicketHead =
    "<psf:PrintTicket version=\"1\" "
    "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
    "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:ipp=\"http://schemas.lumaquill.com/printing/ipp\" xmlns:drv=\"urn:some-driver\">";

// The body is inserted as it is, without escaping, so it must already be well-formed XML.
std::string ticket(const std::string& body) { return kTicketHead + body + "</psf:PrintTicket>"; }

// The feature name gets the psk prefix here, but the option must bring its own, so that cases can
// choose between psk, ipp and drv names.
std::string feature(const std::string& keyword, const std::string& option, const std::string& inner = "") {
  return "<psf:Feature name=\"psk:" + keyword + "\"><psf:Option name=\"" + option + "\">" + inner +
         "</psf:Option></psf:Feature>";
}

std::string scored(const std::string& keyword, int value) {
  return "<psf:ScoredProperty name=\"psk:" + keyword + "\"><psf:Value xsi:type=\"xsd:integer\">" +
         std::to_string(value) + "</psf:Value></psf:ScoredProperty>";
}

// The values are picked for the cases below: two media of equal size, a default medium that is not
// the first, no long-edge duplex, a colour mode that is no XML name, and a resolution with unequal
// axes. Changing one changes the expected lists and tickets of several tests.
QueueCapabilities sample_queue() {
  QueueCapabilities q;
  q.media = {{"iso_a4_210x297mm", 210000, 297000},
             {"na_letter_8.5x11in", 215900, 279400},
             {"oe_photo-l_3.5x5in", 88900, 127000},
             {"custom_a4-copy_210x297mm", 210000, 297000}};
  q.media_default = "na_letter_8.5x11in";
  q.sides = {"one-sided", "two-sided-short-edge"};
  q.sides_default = "one-sided";
  q.color_modes = {"auto", "color", "monochrome", "bi-level", "9bad"};
  q.color_mode_default = "auto";
  // No orientation default is set, so the default ticket has to find one by itself.
  q.orientations = {3, 4, 7};
  q.resolutions = {{600, 600}, {1200, 600}};
  q.resolution_default = quireline::QueueResolution{600, 600};
  q.copies_max = 50;
  return q;
}

}  // namespace

// A fatal failure in SetUp keeps the test body from running, so without a working private CUPS the
// queue tests fail with its reason instead of with misleading lists.
class QueueCapabilitiesDocument : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(PrivateCups::shared().ok()) << PrivateCups::shared().failure(); }
};

TEST_F(QueueCapabilitiesDocument, ColourDuplexPrinterOffersItsOwnLists) {
  PrintSchemaDocument doc = queue_capabilities(PrivateCups::kColorQueue);
  EXPECT_EQ(doc.kind, quireline::PrintSchemaKind::Capabilities);
  EXPECT_EQ(display_names(doc, "PageMediaSize"),
            (std::vector<std::string>{"100 x 150 mm", "A4", "A5", "Legal", "Letter"}));
  EXPECT_EQ(display_names(doc, "JobDuplexAllDocumentsContiguously"),
            (std::vector<std::string>{"One-sided", "Two-sided long edge", "Two-sided short edge"}));
  // Sorted before comparing, because here only the set of colour modes matters, not the order in
  // which the queue lists them.
  auto colors = display_names(doc, "PageOutputColor");
  std::sort(colors.begin(), colors.end());
  EXPECT_EQ(colors, (std::vector<std::string>{"Color", "Grayscale"}));
  EXPECT_EQ(display_names(doc, "PageOrientation"),
            (std::vector<std::string>{"Portrait", "Landscape", "Reverse landscape", "Reverse portrait"}));
  EXPECT_EQ(display_names(doc, "PageResolution"),
            (std::vector<std::string>{"300 dpi", "600 dpi", "1200 x 600 dpi"}));

  const auto* a4 = option_named(doc, "PageMediaSize", "A4");
  ASSERT_TRUE(a4 && a4->name);
  // Display names are for people, while tickets refer to options by qualified name, so both are
  // checked, along with the dimensions.
  EXPECT_TRUE(a4->name->isKeyword("ISOA4"));
  EXPECT_EQ(quireline::scoredPropertyValue(*a4, "MediaSizeWidth", doc.parameter_defs), 210000);
  EXPECT_EQ(quireline::scoredPropertyValue(*a4, "MediaSizeHeight", doc.parameter_defs), 297000);
  const auto* letter = option_named(doc, "PageMediaSize", "Letter");
  ASSERT_TRUE(letter && letter->name);
  EXPECT_TRUE(letter->name->isKeyword("NorthAmericaLetter"));
  EXPECT_EQ(quireline::scoredPropertyValue(*letter, "MediaSizeWidth", doc.parameter_defs), 215900);
  // A size without a Print Schema keyword is named in our namespace after its IPP keyword.
  const auto* photo = option_named(doc, "PageMediaSize", "100 x 150 mm");
  ASSERT_TRUE(photo && photo->name);
  EXPECT_EQ(photo->name->local_name, "om_small-photo_100x150mm");
  EXPECT_EQ(photo->name->namespace_uri, std::string(quireline::kIppOptionNamespace));

  const auto* wide = option_named(doc, "PageResolution", "1200 x 600 dpi");
  ASSERT_TRUE(wide);
  EXPECT_EQ(quireline::scoredPropertyValue(*wide, "ResolutionX", doc.parameter_defs), 1200);
  EXPECT_EQ(quireline::scoredPropertyValue(*wide, "ResolutionY", doc.parameter_defs), 600);

  // Copies are a parameter and not a feature, so they appear among the definitions, with 1 as the
  // default.
  ASSERT_EQ(doc.parameter_defs.size(), 1u);
  EXPECT_TRUE(doc.parameter_defs[0].name && doc.parameter_defs[0].name->isKeyword("JobCopiesAllDocuments"));
  auto def = quireline::parameterDefaultValue(doc.parameter_defs[0]);
  ASSERT_TRUE(def);
  EXPECT_EQ(std::get<std::int32_t>(*def), 1);
}

// The lists are compared whole, so an option the printer lacks fails the test just as a missing
// one does. A printer without duplex still offers the one-sided choice.
TEST_F(QueueCapabilitiesDocument, MonochromeSimplexPrinterOffersOnlyWhatItHas) {
  PrintSchemaDocument doc = queue_capabilities(PrivateCups::kMonoQueue);
  EXPECT_EQ(display_names(doc, "PageMediaSize"), (std::vector<std::string>{"A4", "A5", "Letter"}));
  EXPECT_EQ(display_names(doc, "JobDuplexAllDocumentsContiguously"), std::vector<std::string>{"One-sided"});
  EXPECT_EQ(display_names(doc, "PageOutputColor"), std::vector<std::string>{"Grayscale"});
  EXPECT_EQ(display_names(doc, "PageResolution"),
            (std::vector<std::string>{"300 dpi", "600 dpi", "1200 dpi"}));
}

TEST(IppPrintSchema, NamesFollowTheConventionForEveryKindOfValue) {
  PrintSchemaDocument doc = read(quireline::capabilitiesDocument(sample_queue()));
  // Same size under another IPP name: both listed, the second told apart by its keyword.
  EXPECT_EQ(display_names(doc, "PageMediaSize"),
            (std::vector<std::string>{"A4", "Letter", "3.5 x 5 in", "210 x 297 mm"}));
  // Modes without a Print Schema keyword keep theirs in words; a keyword that is no XML name
  // cannot be offered.
  EXPECT_EQ(display_names(doc, "PageOutputColor"),
            (std::vector<std::string>{"Auto", "Color", "Grayscale", "Monochrome"}));
  // The names cross over: IPP's "monochrome" is shown as Grayscale, while "bi-level" is shown as
  // Monochrome. Mapping by equal spelling would pick the wrong mode.
  const auto* bilevel = option_named(doc, "PageOutputColor", "Monochrome");
  ASSERT_TRUE(bilevel && bilevel->name);
  EXPECT_TRUE(bilevel->name->isKeyword("Monochrome"));
  // Orientation "none" (7) is no page orientation.
  EXPECT_EQ(display_names(doc, "PageOrientation"), (std::vector<std::string>{"Portrait", "Landscape"}));

  // With empty lists no feature is written, but the copies parameter stays, as it does not depend
  // on a list.
  QueueCapabilities empty;
  PrintSchemaDocument bare = read(quireline::capabilitiesDocument(empty));
  EXPECT_TRUE(bare.features.empty()) << "a queue that lists nothing advertises no feature";
  EXPECT_EQ(bare.parameter_defs.size(), 1u);
}

// Goes the whole way round: the queue's defaults are written as a ticket, read back and turned
// into job options. Orientation comes out as 3, portrait, although the queue names no default, and
// the equal axes 600 and 600 shorten to "600dpi".
TEST(IppPrintSchema, DefaultTicketStatesTheQueueDefaults) {
  QueueCapabilities q = sample_queue();
  PrintSchemaDocument defaults = read(quireline::defaultTicketDocument(q));
  EXPECT_EQ(defaults.kind, quireline::PrintSchemaKind::Ticket);
  EXPECT_EQ(quireline::jobOptionsFromTicket(defaults, q),
            (JobOptions{{"copies", "1"},
                        {"media", "na_letter_8.5x11in"},
                        {"sides", "one-sided"},
                        {"print-color-mode", "auto"},
                        {"orientation-requested", "3"},
                        {"printer-resolution", "600dpi"}}));
}

// The cases share one queue, because a ticket's meaning depends on it: the same choice becomes an
// option on a queue that lists it and is dropped on one that does not.
TEST(IppPrintSchema, TicketBecomesTheJobOptionsItStandsFor) {
  QueueCapabilities q = sample_queue();
  struct Case {
    const char* what;
    std::string body;
    // Compared as a whole: an option the ticket does not settle must be absent, not filled in with
    // the queue's default.
    JobOptions expected;
  };
  // In the driver's case the height 279500 is 100 units, or 0.1 mm, off Letter's 279400 and still
  // matches, so sizes are compared with a tolerance; the width 215900 comes through the parameter.
  // In the last case the queue does have 600 by 600, yet nothing results: the numbers are taken
  // from the scored properties, not from the option's name. Copies of 0 are left out rather than
  // raised to 1.
  std::vector<Case> cases = {
      {"every feature by keyword",
       "<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value xsi:type=\"xsd:integer\">4</psf:Value>"
       "</psf:ParameterInit>" +
           feature("PageMediaSize", "psk:ISOA4") + feature("JobDuplexAllDocumentsContiguously", "psk:TwoSidedShortEdge") +
           feature("PageOutputColor", "psk:Grayscale") + feature("PageOrientation", "psk:Landscape") +
           feature("PageResolution", "ipp:Resolution1200x600", scored("ResolutionX", 1200) + scored("ResolutionY", 600)),
       {{"copies", "4"},
        {"media", "iso_a4_210x297mm"},
        {"sides", "two-sided-short-edge"},
        {"print-color-mode", "monochrome"},
        {"orientation-requested", "4"},
        {"printer-resolution", "1200x600dpi"}}},
      {"our own names map back without a table",
       feature("PageMediaSize", "ipp:oe_photo-l_3.5x5in") + feature("PageOutputColor", "ipp:auto"),
       {{"media", "oe_photo-l_3.5x5in"}, {"print-color-mode", "auto"}}},
      {"a driver's private size name is matched by its dimensions, also through a parameter",
       "<psf:ParameterInit name=\"drv:W\"><psf:Value xsi:type=\"xsd:integer\">215900</psf:Value></psf:ParameterInit>" +
           feature("PageMediaSize", "drv:USLetter",
                   "<psf:ScoredProperty name=\"psk:MediaSizeWidth\"><psf:ParameterRef name=\"drv:W\"/></psf:ScoredProperty>" +
                       scored("MediaSizeHeight", 279500)),
       {{"media", "na_letter_8.5x11in"}}},
      {"values the queue does not list are left to its defaults",
       feature("PageMediaSize", "psk:ISOA3", scored("MediaSizeWidth", 297000) + scored("MediaSizeHeight", 420000)) +
           feature("JobDuplexAllDocumentsContiguously", "psk:TwoSidedLongEdge") +
           feature("PageOrientation", "psk:ReversePortrait") +
           feature("PageResolution", "ipp:Resolution300x300", scored("ResolutionX", 300) + scored("ResolutionY", 300)),
       {}},
      {"copies 0 and a resolution without its numbers say nothing",
       "<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value xsi:type=\"xsd:integer\">0</psf:Value>"
       "</psf:ParameterInit>" +
           feature("PageResolution", "ipp:Resolution600x600"),
       {}},
  };
  // A failed case does not stop the loop, and its description tells which one it was.
  for (const auto& c : cases) {
    PrintSchemaDocument t = read(ticket(c.body));
    EXPECT_EQ(quireline::jobOptionsFromTicket(t, q), c.expected) << c.what;
  }
}
