/*
 * Answers questions about a Print Schema document already in memory: finding features and
 * parameter definitions, and reading display names, defaults and scored values. Lookups are linear
 * scans that return the first match, and names are compared by local name and namespace, leaving
 * the prefix out. Parameter references are resolved through findParameterDef and then
 * parameterDefaultValue, both for a single value and when collecting initialisers for a ticket.
 * Returned pointers aim into the caller's document and last only as long as its vectors are
 * unchanged.
 */
#include "quireline_ext/ticket/document/print_schema_document.h"

#include <algorithm>

namespace quireline {

QualifiedName QualifiedName::keyword(std::string_view local_name) {
  return {std::string(local_name), std::string(kPrintSchemaKeywordsNamespace), "psk"};
}

QualifiedName QualifiedName::framework(std::string_view local_name) {
  return {std::string(local_name), std::string(kPrintSchemaFrameworkNamespace), "psf"};
}

bool QualifiedName::isKeyword(std::string_view local) const {
  // A name without a namespace never matches, even if its local part does.
  return local_name == local && namespace_uri && *namespace_uri == kPrintSchemaKeywordsNamespace;
}

namespace {

// One loop serves both the const and the mutable overload of findFeature.
template <class Document, class FeatureT>
FeatureT* findFeatureIn(Document& document, std::string_view keyword) {
  for (auto& feature : document.features) {
    if (feature.name.isKeyword(keyword)) return &feature;
  }
  return nullptr;
}

void collectParameterRefs(const std::vector<ScoredProperty>& scored, std::vector<QualifiedName>& out) {
  for (const ScoredProperty& property : scored) {
    // The search of `out` drops repeats while keeping the order of first reference, which a set
    // would lose.
    if (property.parameter_ref && std::find(out.begin(), out.end(), *property.parameter_ref) == out.end()) {
      out.push_back(*property.parameter_ref);
    }
    // `out` is shared through the recursion, so a name met at one depth is not added again at
    // another.
    collectParameterRefs(property.scored_properties, out);
  }
}

}  // namespace

const Feature* findFeature(const PrintSchemaDocument& document, std::string_view keyword) {
  return findFeatureIn<const PrintSchemaDocument, const Feature>(document, keyword);
}

Feature* findFeature(PrintSchemaDocument& document, std::string_view keyword) {
  return findFeatureIn<PrintSchemaDocument, Feature>(document, keyword);
}

std::optional<std::string> optionDisplayName(const Option& option) {
  for (const Property& property : option.properties) {
    if (!property.name.isKeyword("DisplayName")) continue;
    if (property.value) {
      if (const auto* text = std::get_if<std::string>(&*property.value)) return *text;
    }
    // The first DisplayName decides: if it holds no string, later ones are not tried.
    return std::nullopt;
  }
  return std::nullopt;
}

const ParameterDef* findParameterDef(const std::vector<ParameterDef>& definitions, const QualifiedName& name) {
  for (const ParameterDef& definition : definitions) {
    // Definitions without a name are passed over.
    if (definition.name && *definition.name == name) return &definition;
  }
  return nullptr;
}

std::optional<TypedValue> parameterDefaultValue(const ParameterDef& definition) {
  const QualifiedName default_value = QualifiedName::framework("DefaultValue");
  for (const Property& property : definition.properties) {
    // May still be empty, when the property is there but carries no value.
    if (property.name == default_value) return property.value;
  }
  return std::nullopt;
}

std::optional<std::int32_t> scoredPropertyValue(const Option& option, std::string_view keyword,
                                                const std::vector<ParameterDef>& definitions) {
  for (const ScoredProperty& property : option.scored_properties) {
    if (!property.name || !property.name->isKeyword(keyword)) continue;
    std::optional<TypedValue> value = property.value;
    // The property's own value takes precedence, and the parameter is looked up only in its
    // absence.
    if (!value && property.parameter_ref) {
      if (const ParameterDef* definition = findParameterDef(definitions, *property.parameter_ref)) {
        value = parameterDefaultValue(*definition);
      }
    }
    if (value) {
      // A value of another type yields none; an own value that is a string does not fall back to
      // the parameter's default.
      if (const auto* number = std::get_if<std::int32_t>(&*value)) return *number;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<ParameterInit> parameterInitsForOption(const Option& option, const PrintSchemaDocument& document) {
  std::vector<QualifiedName> referenced;
  collectParameterRefs(option.scored_properties, referenced);
  std::vector<ParameterInit> inits;
  for (const QualifiedName& name : referenced) {
    const ParameterDef* definition = findParameterDef(document.parameter_defs, name);
    // A reference with no definition, or one without a default, is left out silently, so the
    // result can be shorter than `referenced`.
    if (!definition) continue;
    if (std::optional<TypedValue> value = parameterDefaultValue(*definition)) {
      inits.push_back(ParameterInit{name, std::move(*value)});
    }
  }
  return inits;
}

}  // namespace quireline
