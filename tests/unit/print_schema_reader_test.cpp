/*
 * Feeds Print Schema XML to readPrintSchema and checks either the document model that comes back
 * or the exact error that stops the read. The input is a driver fixture or a short body that
 * capabilities() wraps in a root with its namespace declarations, so a case spells out only the
 * elements it is about. Successful reads go through read_print_schema_ok and are then examined
 * field by field or with the lookup helpers findFeature, optionDisplayName and
 * scoredPropertyValue. Failing reads keep the PrintSchemaReadResult, whose error holds a message
 * and, where checked, a position. The closing test builds QualifiedName values by hand, because
 * the other tests lean on how they compare.
 */
#include <gtest/gtest.h>


#include "harness/print_schema_fixtures.h"
#include "quireline_ext/ticket/document/reader.h"

using namespace quireline;
using lumaquill::test::print_schema_fixture;
using lumaquill::test::read_print_schema_ok;

namespace {

// A root element with the usual declarations around `body`.
std::string capabilities(const std::string& body, const std::string& root = "psf:PrintCapabilities") {
  // The same `root` goes into the start and the end tag, so passing "psf:PrintTicket" turns the
  // text into a ticket. The declarations hold no line break: a newline in `body` is the first one
  // in the text, and the position test counts lines on that basis.
  return "<" + root +
         " xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\""
         " xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\""
         " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
         " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" version=\"1\">" +
         body + "</" + root + ">";
}

// `type` gets the xsd prefix here, while `name` must bring its own. `text` goes in unescaped, so
// markup inside it becomes real elements; the nesting test uses this to split a display name.
std::string property(const std::string& name, const std::string& type, const std::string& text) {
  return "<psf:Property name=\"" + name + "\"><psf:Value xsi:type=\"xsd:" + type + "\">" + text +
         "</psf:Value></psf:Property>";
}

// The same URI that capabilities() binds to psk, for names that are built without reading a
// document.
const std::string kKeywords = "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords";

}  // namespace

TEST(PrintSchemaReader, ReadsADriverShapedCapabilitiesDocument) {
  PrintSchemaDocument doc = read_print_schema_ok(print_schema_fixture("driver_capabilities.xml"));
  EXPECT_EQ(doc.kind, PrintSchemaKind::Capabilities);
  // The counts are asserted rather than expected, because the lines below index into these lists
  // and would read past the end of a shorter one.
  ASSERT_EQ(doc.features.size(), 6u);
  ASSERT_EQ(doc.properties.size(), 1u);
  EXPECT_EQ(doc.parameter_defs.size(), 3u);

  const Feature* media = findFeature(doc, "PageMediaSize");
  ASSERT_NE(media, nullptr);
  // The vendor's private element inside the feature neither broke the read nor hid options.
  ASSERT_EQ(media->options.size(), 5u);
  EXPECT_EQ(media->properties.size(), 2u);
  // Options keep document order, so the fixed indexes here and in the ticket tests depend on the
  // order of the fixture.
  const Option& a4 = media->options[1];
  ASSERT_TRUE(a4.name);
  EXPECT_EQ(*a4.name, QualifiedName::keyword("ISOA4"));
  // Equality of names ignores the prefix, so the line above would pass with any prefix; the
  // spelling used in the document needs its own check.
  EXPECT_EQ(a4.name->prefix, "psk");
  EXPECT_EQ(optionDisplayName(a4), "A4");
  // Sizes are in micrometres: 210000 is the 210 mm width of A4.
  EXPECT_EQ(scoredPropertyValue(a4, "MediaSizeWidth", doc.parameter_defs), 210000);
  EXPECT_EQ(optionDisplayName(media->options[3]), std::nullopt);  // vendor size without a display name
  EXPECT_EQ(media->options[3].name->namespace_uri, "http://schemas.example.com/2026/printing/vendor-private");

  const Option& custom = media->options[4];
  ASSERT_EQ(custom.scored_properties.size(), 2u);
  // This option holds no width of its own, only the name of a parameter. scoredPropertyValue
  // follows that name into doc.parameter_defs and returns the default found there, 215900, which
  // is 8.5 inches at 25400 micrometres each. The height takes the same route but ends at a
  // definition with no default, so it gives no value instead of zero.
  EXPECT_EQ(custom.scored_properties[0].parameter_ref, QualifiedName::keyword("PageMediaSizeMediaSizeWidth"));
  EXPECT_FALSE(custom.scored_properties[0].value);
  EXPECT_EQ(scoredPropertyValue(custom, "MediaSizeWidth", doc.parameter_defs), 215900);
  EXPECT_EQ(scoredPropertyValue(custom, "MediaSizeHeight", doc.parameter_defs), std::nullopt);  // no DefaultValue

  const Feature* duplex = findFeature(doc, "JobDuplexAllDocumentsContiguously");
  ASSERT_NE(duplex, nullptr);
  ASSERT_EQ(duplex->options.size(), 3u);
  // A scored property can hold a qualified name as well as a number. std::get throws if the
  // variant holds another type, so the next line checks the type together with the value.
  const TypedValue& mode = *duplex->options[1].scored_properties[0].value;
  EXPECT_EQ(std::get<QualifiedName>(mode), QualifiedName::keyword("Automatic"));

  // A feature the document lacks is an ordinary null result, not an error, so callers have to test
  // the pointer.
  EXPECT_EQ(findFeature(doc, "PageOutputQuality"), nullptr);
}

TEST(PrintSchemaReader, ReadsATicketRootAsTicket) {
  PrintSchemaDocument doc = read_print_schema_ok(capabilities(
      "<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value xsi:type=\"xsd:integer\">3</psf:Value>"
      "</psf:ParameterInit>",
      "psf:PrintTicket"));
  // The kind follows from the root element's name alone; both kinds share one document type.
  EXPECT_EQ(doc.kind, PrintSchemaKind::Ticket);
  ASSERT_EQ(doc.parameter_inits.size(), 1u);
  EXPECT_EQ(doc.parameter_inits[0].name, QualifiedName::keyword("JobCopiesAllDocuments"));
  // The value is read without a dereference, unlike that of a property: an initialiser without a
  // value fails the whole read, so one that exists has a value.
  EXPECT_EQ(std::get<std::int32_t>(doc.parameter_inits[0].value), 3);
}

TEST(PrintSchemaReader, ReadsIntegersTrimmedWithinSigned32Bits) {
  // Accepted is one optional sign followed by decimal digits, with white space around them but not
  // between them. Both ends of the range are tried with their neighbours: 2147483647 is read and
  // 2147483648 fails, so an overflow neither wraps nor sticks at the limit. The minimum comes from
  // numeric_limits because the literal 2147483648 does not fit an int.
  struct Case {
    const char* text;
    std::optional<std::int32_t> value;  // none: "Invalid integer"
  } cases[] = {
      {" 42 ", 42},
      {"\n\t-7\r\n", -7},
      {"+5", 5},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"4.2", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"12abc", std::nullopt},
      {"0x10", std::nullopt},
      {"+-1", std::nullopt},
      {"4 2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    // A bad integer fails the whole read. It does not leave a property with an empty value, which
    // is what an unsupported type does in ValueTypesAndLeftovers.
    PrintSchemaReadResult result = readPrintSchema(capabilities(property("psk:N", "integer", c.text)));
    if (c.value) {
      ASSERT_TRUE(result.ok()) << result.error().describe();
      EXPECT_EQ(std::get<std::int32_t>(*result.document().properties[0].value), *c.value);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, "Invalid integer");
    }
  }
}

TEST(PrintSchemaReader, FailsWithExactTexts) {
  // Most cases put one element where it does not belong. The ScoredProperty directly under a
  // Feature has no name either, yet the error is about its place. The vendor root that encloses a
  // Feature is passed over and does not count as a root, so that Feature has nowhere to go.
  struct Case {
    std::string name;
    std::string xml;
    std::string message;
  } cases[] = {
      {"empty text", "", "No valid root element found"},
      {"only white space", "  \n", "No valid root element found"},
      {"foreign root only", "<a xmlns=\"urn:other\"><b/></a>", "No valid root element found"},
      {"framework root with another name",
       "<psf:PrintSettings xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\"/>",
       "Invalid element: PrintSettings"},
      {"nested capabilities", capabilities("<psf:PrintCapabilities/>"), "PrintCapabilities should be root element"},
      {"ticket inside capabilities", capabilities("<psf:PrintTicket/>"), "PrintTicket should be root element"},
      {"unknown framework element", capabilities("<psf:Feature name=\"psk:A\"><psf:Choice/></psf:Feature>"),
       "Invalid element: Choice"},
      {"feature without name", capabilities("<psf:Feature><psf:Option/></psf:Feature>"), "Feature name not found"},
      {"property without name", capabilities("<psf:Property/>"), "Property name not found"},
      {"option under root", capabilities("<psf:Option name=\"psk:A4\"/>"), "Option cannot be here"},
      {"option under option",
       capabilities("<psf:Feature name=\"psk:F\"><psf:Option><psf:Option/></psf:Option></psf:Feature>"),
       "Option cannot be here"},
      {"feature under option",
       capabilities("<psf:Feature name=\"psk:F\"><psf:Option><psf:Feature name=\"psk:G\"/></psf:Option></psf:Feature>"),
       "Feature cannot be here"},
      {"scored property under feature", capabilities("<psf:Feature name=\"psk:F\"><psf:ScoredProperty/></psf:Feature>"),
       "ScoredProperty cannot be here"},
      {"scored property under root", capabilities("<psf:ScoredProperty name=\"psk:S\"/>"), "ScoredProperty cannot be here"},
      {"parameter definition in a feature",
       capabilities("<psf:Feature name=\"psk:F\"><psf:ParameterDef name=\"psk:P\"/></psf:Feature>"),
       "ParameterDef cannot be here"},
      {"parameter initialiser in a feature",
       capabilities("<psf:Feature name=\"psk:F\"><psf:ParameterInit name=\"psk:P\">"
                    "<psf:Value xsi:type=\"xsd:integer\">1</psf:Value></psf:ParameterInit></psf:Feature>"),
       "ParameterInit cannot be here"},
      {"parameter initialiser without value", capabilities("<psf:ParameterInit name=\"psk:P\"/>"),
       "ParameterInit value not found"},
      {"property under parameter initialiser",
       capabilities("<psf:ParameterInit name=\"psk:P\">" + property("psk:X", "string", "x") + "</psf:ParameterInit>"),
       "Property cannot be here"},
      {"feature outside any root", "<v:Root xmlns:v=\"urn:vendor\" xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\">"
                                   "<psf:Feature name=\"x\"/></v:Root>",
       "Feature cannot be here"},
      {"parameter reference under property",
       capabilities("<psf:Property name=\"psk:P\"><psf:ParameterRef name=\"psk:X\"/></psf:Property>"),
       "ParameterRef cannot be here"},
      {"value under feature",
       capabilities("<psf:Feature name=\"psk:F\"><psf:Value xsi:type=\"xsd:string\">x</psf:Value></psf:Feature>"),
       "Value cannot be here"},
      {"integer inside a scored property",
       capabilities("<psf:Feature name=\"psk:F\"><psf:Option><psf:ScoredProperty name=\"psk:S\">"
                    "<psf:Value xsi:type=\"xsd:integer\">4.2</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>"),
       "Invalid integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrintSchemaReadResult result = readPrintSchema(c.xml);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.message);
    // toResult() is called on a moved result, so it has to be the last use of it. The plain Result
    // carries the bare message, without the position that describe() adds.
    EXPECT_EQ(std::move(result).toResult().error(), c.message);
  }
}

TEST(PrintSchemaReader, ReportsWhereTheTextWentWrong) {
  // Our own rule, broken on line 3.
  PrintSchemaReadResult own = readPrintSchema(capabilities("\n\n  <psf:Feature/>"));
  ASSERT_FALSE(own.ok());
  ASSERT_TRUE(own.error().position);
  EXPECT_EQ(own.error().position->line, 3u);
  EXPECT_EQ(own.error().position->column, 3u);
  EXPECT_EQ(own.error().describe(), "Feature name not found at line 3, column 3");

  // Malformed XML: the XML reader's own words, with its position.
  PrintSchemaReadResult broken = readPrintSchema("<a>\n<b></a>");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message, "mismatched tag");
  ASSERT_TRUE(broken.error().position);
  EXPECT_EQ(broken.error().position->line, 2u);

  // A truncated document is malformed, not empty.
  PrintSchemaReadResult truncated = readPrintSchema(capabilities("").substr(0, 40));
  // Forty characters end inside the first namespace URI, so not even the start tag is complete.
  // The parser's wording is left open; what counts is that the error differs from the one for
  // empty text.
  ASSERT_FALSE(truncated.ok());
  EXPECT_NE(truncated.error().message, "No valid root element found");

  // An undeclared prefix on an element is a namespace error of the XML itself.
  PrintSchemaReadResult unbound = readPrintSchema("<psf:PrintTicket/>");
  ASSERT_FALSE(unbound.ok());
  // This applies to element names. An undeclared prefix inside a name attribute is only text to
  // the XML parser, and the next test shows that such a name is read without failing.
  EXPECT_EQ(unbound.error().message, "unbound prefix");
}

TEST(PrintSchemaReader, ResolvesNamesOnlyThroughDeclaredPrefixes) {
  PrintSchemaDocument doc = read_print_schema_ok(
      "<psf:PrintCapabilities xmlns=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\""
      " xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\""
      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
      "<psf:Feature name=\"PageMediaSize\"/>"         // no prefix: no namespace, the default does not apply
      "<psf:Feature name=\"psk:PageOutputColor\"/>"   // psk is not declared here
      "<psf:Feature name=\"k:PageOrientation\" xmlns:k=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\">"
      "<psf:Property name=\"k:Inner\"><psf:Value xsi:type=\"xsd:QName\"> k:Portrait </psf:Value></psf:Property>"
      "</psf:Feature>"
      "<psf:Property name=\"k:Outside\"/>"            // k went out of scope with its element
      "<psf:Property name=\"a:b:c\"/>"
      "</psf:PrintCapabilities>");
  // None of the odd names fails the read. Each keeps its local part and any prefix, and just lacks
  // a namespace when the prefix cannot be resolved.
  ASSERT_EQ(doc.features.size(), 3u);
  EXPECT_EQ(doc.features[0].name.local_name, "PageMediaSize");
  EXPECT_FALSE(doc.features[0].name.namespace_uri);
  EXPECT_FALSE(doc.features[0].name.prefix);
  EXPECT_EQ(doc.features[1].name.local_name, "PageOutputColor");
  EXPECT_EQ(doc.features[1].name.prefix, "psk");
  EXPECT_FALSE(doc.features[1].name.namespace_uri);
  // The local names match, but findFeature wants the keyword namespace too, so a name that did not
  // resolve is not found by its keyword.
  EXPECT_EQ(findFeature(doc, "PageMediaSize"), nullptr);
  EXPECT_EQ(findFeature(doc, "PageOutputColor"), nullptr);
  ASSERT_NE(findFeature(doc, "PageOrientation"), nullptr);
  // Here k is declared on the very element whose name uses it, and that is enough. The lookup goes
  // by URI, so the unusual prefix does not matter.
  EXPECT_EQ(findFeature(doc, "PageOrientation")->name.prefix, "k");
  const TypedValue& portrait = *doc.features[2].properties[0].value;
  // The padding around k:Portrait is trimmed before the prefix is resolved, and the prefix is
  // still in scope inside the feature.
  EXPECT_EQ(std::get<QualifiedName>(portrait), QualifiedName::keyword("Portrait"));
  ASSERT_EQ(doc.properties.size(), 2u);
  EXPECT_FALSE(doc.properties[0].name.namespace_uri);
  // Only the first colon separates the prefix: "a:b:c" becomes "a" and "b:c".
  EXPECT_EQ(doc.properties[1].name.prefix, "a");
  EXPECT_EQ(doc.properties[1].name.local_name, "b:c");
}

TEST(PrintSchemaReader, ForeignElementsDoNotChangeNesting) {
  // The options sit inside vendor elements; they still belong to the feature around them.
  PrintSchemaDocument doc = read_print_schema_ok(capabilities(
      "<psf:Feature name=\"psk:PageOutputColor\" xmlns:v=\"urn:vendor\">"
      "<v:Group><psf:Option name=\"psk:Color\"><v:Note>text <v:b>bold</v:b></v:Note>" +
      property("psk:DisplayName", "string", "Co<v:i>lo</v:i>ur") +
      "</psf:Option></v:Group><v:Empty/>"
      "<psf:Option name=\"psk:Monochrome\"/>"
      "</psf:Feature>"));
  const Feature* color = findFeature(doc, "PageOutputColor");
  ASSERT_NE(color, nullptr);
  ASSERT_EQ(color->options.size(), 2u);
  // Text inside a foreign element still counts towards the value around it, so "Co", "lo" and "ur"
  // join into one string. The note's text lies outside a Value and leaves no trace.
  EXPECT_EQ(optionDisplayName(color->options[0]), "Colour");
  EXPECT_FALSE(color->options[1].scored_properties.size());
}

TEST(PrintSchemaReader, ValueTypesAndLeftovers) {
  PrintSchemaDocument doc = read_print_schema_ok(capabilities(
      "<psf:Property name=\"psk:Untyped\"><psf:Value>plain &amp; simple</psf:Value></psf:Property>"
      "<psf:Property name=\"psk:Decimal\"><psf:Value xsi:type=\"xsd:decimal\">1.5</psf:Value></psf:Property>"
      "<psf:Property name=\"psk:WrongNamespace\"><psf:Value xsi:type=\"psk:integer\">1</psf:Value></psf:Property>"
      "<psf:Property name=\"psk:Twice\"><psf:Value xsi:type=\"xsd:integer\">1</psf:Value>"
      "<psf:Value xsi:type=\"xsd:integer\">2</psf:Value></psf:Property>"
      "<psf:Property name=\"psk:Spaces\"><psf:Value xsi:type=\"xsd:string\"> a b </psf:Value></psf:Property>"
      "<psf:Feature name=\"psk:F\"><psf:Option><psf:ScoredProperty name=\"psk:S\">"
      "<psf:Value xsi:type=\"xsd:integer\">5</psf:Value><psf:ParameterRef name=\"psk:P\"/>"
      "<psf:ScoredProperty name=\"psk:Inner\"><psf:Value xsi:type=\"xsd:string\">x</psf:Value></psf:ScoredProperty>"
      "</psf:ScoredProperty></psf:Option></psf:Feature>"));
  ASSERT_EQ(doc.properties.size(), 5u);
  // Without an xsi:type the value is read as a string, with entities already decoded.
  EXPECT_EQ(std::get<std::string>(*doc.properties[0].value), "plain & simple");
  // An unsupported type drops the value but keeps the property, hence five properties above. The
  // type is matched by namespace as well: psk:integer is not xsd:integer, so the following
  // property has no value either, although its text is a valid integer.
  EXPECT_FALSE(doc.properties[1].value);
  EXPECT_FALSE(doc.properties[2].value);
  // With two Value elements the later one wins.
  EXPECT_EQ(std::get<std::int32_t>(*doc.properties[3].value), 2);
  EXPECT_EQ(std::get<std::string>(*doc.properties[4].value), " a b ");  // strings are kept as they are
  const ScoredProperty& scored = doc.features[0].options[0].scored_properties[0];
  EXPECT_FALSE(scored.value);  // the later reference replaced the value
  EXPECT_EQ(scored.parameter_ref, QualifiedName::keyword("P"));
  // The string "x" belongs to the inner property and does not fill the empty value of the outer
  // one.
  ASSERT_EQ(scored.scored_properties.size(), 1u);
  EXPECT_EQ(scored.scored_properties[0].name, QualifiedName::keyword("Inner"));
}

// A prefix is local shorthand that each document may choose for itself, so names read from
// different documents have to match without it. A missing namespace equals only another missing
// one.
TEST(QualifiedName, ComparesLocalNameAndNamespaceOnly) {
  QualifiedName a{"A4", kKeywords, "psk"};
  QualifiedName b{"A4", kKeywords, "k"};
  QualifiedName no_namespace{"A4", std::nullopt, "psk"};
  QualifiedName other{"A5", kKeywords, "psk"};
  EXPECT_EQ(a, b);
  EXPECT_NE(a, no_namespace);
  EXPECT_NE(a, other);
  EXPECT_EQ(no_namespace, (QualifiedName{"A4", std::nullopt, std::nullopt}));
}
