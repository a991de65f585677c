/*
 * Checks writePrintTicket by building PrintSchemaDocument values in code or loading one from a
 * fixture, writing them as XML and, in most tests, reading the text back to compare it with the
 * source. The round trip shows that content survives, while substring searches pin what the
 * comparison alone would not show: element order, prefixes and exact spelling. Names, namespaces
 * and characters that XML treats specially get tests of their own.
 */
#include <gtest/gtest.h>


#include "harness/print_schema_fixtures.h"
#include "quireline_ext/ticket/document/reader.h"
#include "quireline_ext/ticket/document/writer.h"

using namespace quireline;
using lumaquill::test::print_schema_fixture;
using lumaquill::test::read_print_schema_ok;

namespace {

Property stringProperty(QualifiedName name, std::string value) { return Property{std::move(name), std::move(value), {}}; }

// Position of `needle` in `text`, failing the test when it is missing.
std::size_t at(const std::string& text, std::string_view needle) {
  // Finds the first occurrence only. The expectation is not fatal, so a missing needle still
  // returns npos, the largest size_t. An EXPECT_LT with npos on its right would then pass, but the
  // test has already been marked as failed here.
  const std::size_t position = text.find(needle);
  EXPECT_NE(position, std::string::npos) << needle << " missing in\n" << text;
  return position;
}

}  // namespace

TEST(PrintTicketWriter, EmptyTicketIsTheBaseTicket) {
  // Pins the length apart from the content. The next comparison alone would still hold if the
  // constant and the writer's output changed together.
  EXPECT_EQ(kBasePrintTicket.size(), 319u);
  EXPECT_EQ(writePrintTicket(PrintSchemaDocument{}), kBasePrintTicket);
  PrintSchemaDocument base = read_print_schema_ok(kBasePrintTicket);
  EXPECT_EQ(base.kind, PrintSchemaKind::Ticket);
  EXPECT_TRUE(base.features.empty() && base.parameter_inits.empty() && base.properties.empty());
}

TEST(PrintTicketWriter, WritesChildrenInTicketOrder) {
  PrintSchemaDocument ticket;
  Feature media{QualifiedName::keyword("PageMediaSize"), {}, {}, {}};
  media.features.push_back(Feature{QualifiedName::keyword("Nested"), {}, {}, {}});
  media.properties.push_back(stringProperty(QualifiedName::keyword("FeatureNote"), "n"));
  Option a4{QualifiedName::keyword("ISOA4"), {}, {}};
  a4.properties.push_back(stringProperty(QualifiedName::keyword("DisplayName"), "A4"));
  ScoredProperty width;
  width.name = QualifiedName::keyword("MediaSizeWidth");
  width.value = std::int32_t{210000};
  width.properties.push_back(stringProperty(QualifiedName::keyword("WidthNote"), "w"));
  ScoredProperty height;
  height.name = QualifiedName::keyword("MediaSizeHeight");
  height.parameter_ref = QualifiedName::keyword("PageMediaSizeMediaSizeHeight");
  // push_back copies, so the parts are finished from the inside out: height goes into width, width
  // into a4, a4 into media. A change made to a part after its copy would not reach the ticket.
  width.scored_properties.push_back(height);
  a4.scored_properties.push_back(width);
  media.options.push_back(a4);
  ticket.features.push_back(media);
  // 2147483648 does not fit a 32-bit int, so the smallest value is spelled as a subtraction that
  // stays in range at each step.
  ticket.parameter_inits.push_back(ParameterInit{QualifiedName::keyword("JobCopiesAllDocuments"), std::int32_t{-2147483647 - 1}});
  ticket.properties.push_back(stringProperty(QualifiedName::keyword("RootNote"), "r"));

  const std::string xml = writePrintTicket(ticket);
  // Root: properties, then initialisers, then features.
  EXPECT_LT(at(xml, "psk:RootNote"), at(xml, "<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\">"));
  EXPECT_LT(at(xml, "<psf:ParameterInit"), at(xml, "<psf:Feature name=\"psk:PageMediaSize\">"));
  // Feature: options, then properties, then nested features.
  EXPECT_LT(at(xml, "<psf:Option name=\"psk:ISOA4\">"), at(xml, "psk:FeatureNote"));
  EXPECT_LT(at(xml, "psk:FeatureNote"), at(xml, "psk:Nested"));
  // Option: scored properties, then properties. Scored property: value, nested, properties.
  EXPECT_LT(at(xml, "psk:MediaSizeWidth"), at(xml, "psk:DisplayName"));
  EXPECT_LT(at(xml, "<psf:Value xsi:type=\"xsd:integer\">210000</psf:Value>"), at(xml, "psk:MediaSizeHeight"));
  // The name in the parameter reference, psk:PageMediaSizeMediaSizeHeight, does not contain this
  // needle, so the match is the nested scored property itself.
  EXPECT_LT(at(xml, "psk:MediaSizeHeight"), at(xml, "psk:WidthNote"));
  // The returned positions are dropped here and on the next two lines, because only the presence
  // of the exact text matters.
  at(xml, "<psf:ParameterRef name=\"psk:PageMediaSizeMediaSizeHeight\"/>");
  at(xml, "<psf:Value xsi:type=\"xsd:integer\">-2147483648</psf:Value>");
  at(xml, "<psf:Value xsi:type=\"xsd:string\">A4</psf:Value>");

  PrintSchemaDocument back = read_print_schema_ok(xml);
  EXPECT_EQ(back, ticket);
}

TEST(PrintTicketWriter, DriverDocumentSurvivesWriteAndRead) {
  PrintSchemaDocument capabilities = read_print_schema_ok(print_schema_fixture("driver_capabilities.xml"));
  PrintSchemaDocument ticket = capabilities;
  ticket.kind = PrintSchemaKind::Ticket;
  ticket.parameter_defs.clear();  // definitions are not part of a ticket
  // The definitions were cleared from the copy only. They are still looked up in capabilities,
  // which must therefore stay unchanged up to this call.
  ticket.parameter_inits = parameterInitsForOption(findFeature(capabilities, "PageMediaSize")->options[4], capabilities);
  ASSERT_EQ(ticket.parameter_inits.size(), 1u);

  const std::string xml = writePrintTicket(ticket);
  PrintSchemaDocument back = read_print_schema_ok(xml);
  EXPECT_EQ(back, ticket);
  // The vendor's names kept their prefix and namespace.
  at(xml, "xmlns:ns0000=\"http://schemas.example.com/2026/printing/vendor-private\"");
  at(xml, "<psf:Option name=\"ns0000:_300dpi\">");
  // The indexes rely on the reader keeping features and options in document order. Checking the
  // URI shows that the prefix in the text was bound to the right namespace.
  EXPECT_EQ(back.features[2].options[3].name->namespace_uri, "http://schemas.example.com/2026/printing/vendor-private");
}

TEST(PrintTicketWriter, NamesKeepTheirMeaning) {
  const std::string vendor = "urn:vendor:one";
  const std::string other = "urn:vendor:two";
  PrintSchemaDocument ticket;
  ticket.properties = {
      stringProperty(QualifiedName{"Own", vendor, "v"}, "1"),
      // The same prefix for another namespace cannot be declared twice: a new one is made.
      stringProperty(QualifiedName{"Clash", other, "v"}, "2"),
      // "psk" is taken by the keywords namespace.
      stringProperty(QualifiedName{"Hijack", other, "psk"}, "3"),
      // No namespace: written bare so that the declared psk cannot capture it.
      stringProperty(QualifiedName{"Unbound", std::nullopt, "psk"}, "4"),
      // No namespace and a colon in the local part (read from "a:b:c" with "a" undeclared):
      // written bare, "b" would be taken for a prefix.
      stringProperty(QualifiedName{"b:c", std::nullopt, "a"}, "4b"),
      stringProperty(QualifiedName{"unbound0:x", std::nullopt, std::nullopt}, "4c"),
      stringProperty(QualifiedName{"NoPrefix", vendor, std::nullopt}, "5"),
      stringProperty(QualifiedName{"Reserved", "urn:x", "xmlfoo"}, "6"),
      stringProperty(QualifiedName{"OtherKeywordPrefix", std::string(kPrintSchemaKeywordsNamespace), "k"}, "7"),
      Property{QualifiedName::keyword("QNameValue"), QualifiedName{"Choice", other, "w"}, {}},
      Property{QualifiedName::keyword("QNameValueWithColon"), QualifiedName{"b:c", std::nullopt, "a"}, {}},
  };
  const std::string xml = writePrintTicket(ticket);
  PrintSchemaDocument back = read_print_schema_ok(xml);
  // Fatal, because the loop below indexes back.properties with the ticket's positions.
  ASSERT_EQ(back.properties.size(), ticket.properties.size());
  for (std::size_t i = 0; i < ticket.properties.size(); ++i) {
    SCOPED_TRACE(ticket.properties[i].name.local_name);
    EXPECT_EQ(back.properties[i].name, ticket.properties[i].name);
    EXPECT_EQ(back.properties[i].name.namespace_uri, ticket.properties[i].name.namespace_uri);
  }
  // Name equality has to overlook prefixes for this to hold: Clash returns under a newly made
  // prefix and Unbound under none, yet both must equal their sources.
  EXPECT_EQ(back, ticket);
  // A prefix that is free is kept as given. That includes k, although the keywords namespace
  // already has psk.
  at(xml, "name=\"v:Own\"");
  at(xml, "name=\"Unbound\"");
  at(xml, "name=\"k:OtherKeywordPrefix\"");
}

TEST(PrintTicketWriter, EscapesTextAndAttributes) {
  PrintSchemaDocument ticket;
  // An XML parser turns a raw CR LF into a single LF, so the carriage return survives only as a
  // character reference. The sequence ]]> may not stand unescaped in character data either.
  ticket.properties.push_back(stringProperty(QualifiedName::keyword("Text"), "a < b && c > \"d\"\r\n\ttab ]]> end"));
  // The name is written into an attribute, where a parser replaces raw tabs and line feeds with
  // spaces. They too must be written as references to come back unchanged.
  ticket.properties.push_back(Property{QualifiedName{"we\"ird&<name>\t\n", std::nullopt, std::nullopt}, {}, {}});
  ticket.properties.push_back(stringProperty(QualifiedName::keyword("Unicode"), "Größe – 尺寸"));
  ticket.properties.push_back(stringProperty(QualifiedName::keyword("Empty"), ""));
  PrintSchemaDocument back = read_print_schema_ok(writePrintTicket(ticket));
  EXPECT_EQ(back, ticket);
  EXPECT_EQ(back.properties[1].name.local_name, "we\"ird&<name>\t\n");
}
