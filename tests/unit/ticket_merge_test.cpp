/*
 * Builds print tickets as plain structs and checks three operations on them: merging a delta into
 * a ticket, fitting a ticket to what a printer offers, and both in sequence on serialized XML. The
 * small builders fill in only a name and a value or option list, so expected documents can be
 * written out and compared whole. Merging and validating change the ticket passed in; the combined
 * operation takes two texts and returns a new text or an error.
 */
#include <gtest/gtest.h>

#include "quireline_ext/platform/print_tickets.h"
#include "quireline_ext/ticket/document/reader.h"
#include "quireline_ext/ticket/document/writer.h"
#include "quireline_ext/ticket/merge.h"

using namespace quireline;

namespace {

// The remaining members stay empty here and in the builders below, so an option compares equal to
// any other built from the same keyword.
Option named(const char* keyword) { return Option{QualifiedName::keyword(keyword), {}, {}}; }

Feature feature(const char* keyword, std::vector<Option> options) {
  return Feature{QualifiedName::keyword(keyword), std::move(options), {}, {}};
}

ParameterInit init(const char* keyword, std::int32_t value) { return ParameterInit{QualifiedName::keyword(keyword), value}; }

Property integerProperty(QualifiedName name, std::int32_t value) { return Property{std::move(name), value, {}}; }

// A printer with sizes A4 and Letter, colour modes Color and Grayscale, and copies 1 to 99.
PrintSchemaDocument printer() {
  PrintSchemaDocument capabilities;
  capabilities.kind = PrintSchemaKind::Capabilities;
  capabilities.features = {feature("PageMediaSize", {named("ISOA4"), named("NorthAmericaLetter")}),
                           feature("PageOutputColor", {named("Color"), named("Grayscale")})};
  // The range works as a clamp in the validation test: 500 copies become 99 and -3 become 1.
  ParameterDef copies{QualifiedName::keyword("JobCopiesAllDocuments"), {}};
  copies.properties = {integerProperty(QualifiedName::framework("MinValue"), 1),
                       integerProperty(QualifiedName::framework("MaxValue"), 99),
                       integerProperty(QualifiedName::framework("DefaultValue"), 1)};
  capabilities.parameter_defs = {copies};
  return capabilities;
}

}  // namespace

TEST(MergeTicket, ReplacesByNameInPlaceAndAppendsTheRest) {
  PrintSchemaDocument ticket;
  ticket.features = {feature("PageMediaSize", {named("ISOA4")}), feature("PageOutputColor", {named("Color")})};
  // Only the ticket's feature has this property, so its absence after the merge tells a whole
  // replacement from a member-by-member one.
  ticket.features[0].properties.push_back(integerProperty(QualifiedName::keyword("Stale"), 1));
  ticket.parameter_inits = {init("JobCopiesAllDocuments", 2), init("Other", 7)};
  ticket.properties = {integerProperty(QualifiedName::keyword("Root"), 1)};

  PrintSchemaDocument delta;
  // The new feature comes first in the delta on purpose: the merged order of size, colour,
  // orientation shows that replaced features keep the ticket's position and new ones go to the
  // end.
  delta.features = {feature("PageOrientation", {named("Landscape")}), feature("PageMediaSize", {named("NorthAmericaLetter")})};
  // Same keyword written with another prefix is the same feature.
  delta.features[1].name.prefix = "k";
  delta.parameter_inits = {init("JobCopiesAllDocuments", 5)};
  delta.properties = {integerProperty(QualifiedName::keyword("Root"), 2)};

  mergeTicket(ticket, delta);
  // A fatal check, because the lines below index up to features[2].
  ASSERT_EQ(ticket.features.size(), 3u);
  EXPECT_EQ(ticket.features[0], feature("PageMediaSize", {named("NorthAmericaLetter")}));  // whole: the stale property went
  EXPECT_TRUE(ticket.features[1].name.isKeyword("PageOutputColor"));
  EXPECT_TRUE(ticket.features[2].name.isKeyword("PageOrientation"));
  ASSERT_EQ(ticket.parameter_inits.size(), 2u);
  EXPECT_EQ(std::get<std::int32_t>(ticket.parameter_inits[0].value), 5);
  // A parameter the delta does not mention keeps its value and its place.
  EXPECT_EQ(std::get<std::int32_t>(ticket.parameter_inits[1].value), 7);
  ASSERT_EQ(ticket.properties.size(), 1u);
  EXPECT_EQ(std::get<std::int32_t>(*ticket.properties[0].value), 2);
}

TEST(ValidateTicket, ResolvesWhatThePrinterCannotDo) {
  PrintSchemaDocument defaults;
  defaults.features = {feature("PageMediaSize", {named("NorthAmericaLetter")}),
                       feature("PageOutputColor", {named("Sepia")})};  // a default it does not offer

  struct Case {
    const char* name;
    PrintSchemaDocument ticket;
    PrintSchemaDocument expected;
  };
  auto ticketWith = [](std::vector<Feature> features, std::vector<ParameterInit> inits = {}) {
    PrintSchemaDocument t;
    t.features = std::move(features);
    t.parameter_inits = std::move(inits);
    return t;
  };
  // The option rows follow one order of choice: an offered option stays, else the printer's
  // default is taken if it is offered, else the first option offered. Monochrome is not offered
  // and neither is its default Sepia, so Color results. Features the printer does not advertise
  // are removed, while parameters it does not define are kept.
  Case cases[] = {
      {"offered options stay", ticketWith({feature("PageMediaSize", {named("ISOA4")})}),
       ticketWith({feature("PageMediaSize", {named("ISOA4")})})},
      {"unoffered size takes the printer default", ticketWith({feature("PageMediaSize", {named("ISOA3")})}),
       ticketWith({feature("PageMediaSize", {named("NorthAmericaLetter")})})},
      {"unusable default falls back to the first option", ticketWith({feature("PageOutputColor", {named("Monochrome")})}),
       ticketWith({feature("PageOutputColor", {named("Color")})})},
      {"empty feature gets the default", ticketWith({feature("PageMediaSize", {})}),
       ticketWith({feature("PageMediaSize", {named("NorthAmericaLetter")})})},
      {"unadvertised feature goes", ticketWith({feature("JobStapleAllDocuments", {named("StapleTopLeft")}), feature("PageOutputColor", {named("Grayscale")})}),
       ticketWith({feature("PageOutputColor", {named("Grayscale")})})},
      {"copies above the maximum", ticketWith({}, {init("JobCopiesAllDocuments", 500)}),
       ticketWith({}, {init("JobCopiesAllDocuments", 99)})},
      {"copies below the minimum", ticketWith({}, {init("JobCopiesAllDocuments", -3)}),
       ticketWith({}, {init("JobCopiesAllDocuments", 1)})},
      {"undefined parameter kept", ticketWith({}, {init("Vendor", 12345)}), ticketWith({}, {init("Vendor", 12345)})},
  };
  const PrintSchemaDocument capabilities = printer();
  // Taken by non-const reference because validateTicket rewrites the ticket in place.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    validateTicket(c.ticket, capabilities, defaults);
    EXPECT_EQ(c.ticket, c.expected);
  }

  // Without any defaults the first option stands in.
  PrintSchemaDocument ticket = ticketWith({feature("PageMediaSize", {named("ISOA3")})});
  validateTicket(ticket, capabilities, PrintSchemaDocument{});
  EXPECT_EQ(ticket.features[0].options[0], named("ISOA4"));
}

TEST(MergeAndValidateTicket, WorksOnBytesAndRefusesWhatIsNoTicket) {
  PrintSchemaDocument delta;
  delta.features = {feature("PageOutputColor", {named("Grayscale")})};
  delta.parameter_inits = {init("JobCopiesAllDocuments", 2)};
  Result<std::string> merged = mergeAndValidateTicket(kBasePrintTicket, writePrintTicket(delta), printer(), {});
  ASSERT_TRUE(merged.ok()) << merged.error();
  PrintSchemaReadResult back = readPrintSchema(*merged);
  ASSERT_TRUE(back.ok());
  // Both entries of the delta are valid for this printer, so equality here also shows that the
  // base ticket brings no features or parameters of its own into the result.
  EXPECT_EQ(back.document(), delta);

  const std::string capabilities_text =
      "<psf:PrintCapabilities xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\"/>";
  // Each pair is a base and a delta. The rows cover a delta that is no XML, an empty base, and a
  // delta that is well-formed XML but describes capabilities instead of a ticket; the same message
  // answers all three.
  const std::string not_tickets[][2] = {
      {std::string(kBasePrintTicket), "<not xml"},
      {"", std::string(kBasePrintTicket)},
      {std::string(kBasePrintTicket), capabilities_text},
  };
  for (const auto& pair : not_tickets) {
    Result<std::string> failed = mergeAndValidateTicket(pair[0], pair[1], printer(), {});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Failed to merge print tickets");
  }
}
