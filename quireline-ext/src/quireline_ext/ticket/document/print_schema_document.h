// The in-memory model of a Print Schema document: a printer's PrintCapabilities or a PrintTicket.
//
// The reader fills it, the ticket writer writes it, and the rest of printing asks it the few
// questions below. It keeps every feature, option and property as found, whatever keyword it
// has; meaning is given only by the queries, which look at keywords of the Print Schema
// keywords namespace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quireline {

// The namespaces of the Print Schema as published with it, and the two XML Schema ones that
// type values.
inline constexpr std::string_view kPrintSchemaFrameworkNamespace =
    "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework";
inline constexpr std::string_view kPrintSchemaKeywordsNamespace =
    "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords";
inline constexpr std::string_view kXmlSchemaInstanceNamespace = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr std::string_view kXmlSchemaNamespace = "http://www.w3.org/2001/XMLSchema";

// A name such as psk:PageMediaSize. The prefix is kept only so that a name can be written back
// as it was read; it takes no part in comparison.
struct QualifiedName {
  std::string local_name;
  std::optional<std::string> namespace_uri;
  std::optional<std::string> prefix;

  // A name in the keywords namespace, written with the usual psk prefix.
  static QualifiedName keyword(std::string_view local_name);
  // A name in the framework namespace, written with the usual psf prefix.
  static QualifiedName framework(std::string_view local_name);

  bool isKeyword(std::string_view local) const;

  friend bool operator==(const QualifiedName& a, const QualifiedName& b) {
    return a.local_name == b.local_name && a.namespace_uri == b.namespace_uri;
  }
};

// A typed value: xsd:string, xsd:integer (signed 32-bit) or xsd:QName.
using TypedValue = std::variant<std::string, std::int32_t, QualifiedName>;

struct Property {
  QualifiedName name;
  std::optional<TypedValue> value;
  std::vector<Property> properties;

  // Equal in meaning: names compare without their prefixes.
  friend bool operator==(const Property&, const Property&) = default;
};

// A scored property has either a value of its own or refers to a parameter (or, in a document
// that gave it neither, nothing).
struct ScoredProperty {
  std::optional<QualifiedName> name;
  std::optional<TypedValue> value;
  std::optional<QualifiedName> parameter_ref;
  std::vector<ScoredProperty> scored_properties;
  std::vector<Property> properties;

  friend bool operator==(const ScoredProperty&, const ScoredProperty&) = default;
};

struct Option {
  std::optional<QualifiedName> name;
  std::vector<ScoredProperty> scored_properties;
  std::vector<Property> properties;

  friend bool operator==(const Option&, const Option&) = default;
};

struct Feature {
  QualifiedName name;
  std::vector<Option> options;
  std::vector<Property> properties;
  std::vector<Feature> features;

  friend bool operator==(const Feature&, const Feature&) = default;
};

struct ParameterDef {
  std::optional<QualifiedName> name;
  std::vector<Property> properties;

  friend bool operator==(const ParameterDef&, const ParameterDef&) = default;
};

struct ParameterInit {
  std::optional<QualifiedName> name;
  TypedValue value;

  friend bool operator==(const ParameterInit&, const ParameterInit&) = default;
};

enum class PrintSchemaKind { Capabilities, Ticket };

struct PrintSchemaDocument {
  PrintSchemaKind kind = PrintSchemaKind::Ticket;
  std::vector<Property> properties;
  std::vector<ParameterDef> parameter_defs;
  std::vector<ParameterInit> parameter_inits;
  std::vector<Feature> features;

  friend bool operator==(const PrintSchemaDocument&, const PrintSchemaDocument&) = default;
};

// The first top-level feature named `keyword` in the keywords namespace, or none.
const Feature* findFeature(const PrintSchemaDocument& document, std::string_view keyword);
Feature* findFeature(PrintSchemaDocument& document, std::string_view keyword);

// The string value of the option's psk:DisplayName property; none when the option has no such
// property, or it has no value, or the value is not a string. Options without one cannot be
// chosen by name.
std::optional<std::string> optionDisplayName(const Option& option);

// The parameter definition of that name, or none.
const ParameterDef* findParameterDef(const std::vector<ParameterDef>& definitions, const QualifiedName& name);

// The value of a definition's psf:DefaultValue property, or none.
std::optional<TypedValue> parameterDefaultValue(const ParameterDef& definition);

// The integer value of the option's top-level scored property named `keyword` (keywords
// namespace): its own value or, when it refers to a parameter, that parameter's default value.
// None when the property, the parameter or an integer value is missing.
std::optional<std::int32_t> scoredPropertyValue(const Option& option, std::string_view keyword,
                                                const std::vector<ParameterDef>& definitions);

// Initialisers for every parameter that the option's scored properties (at any depth) refer
// to and that `document` defines with a default value, in the order of first reference, each
// parameter once. Copying an option into a ticket copies these along, so the ticket states the
// values the option was advertised with.
std::vector<ParameterInit> parameterInitsForOption(const Option& option, const PrintSchemaDocument& document);

}  // namespace quireline
