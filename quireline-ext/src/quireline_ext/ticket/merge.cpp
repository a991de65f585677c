/*
 * Lays one PrintTicket over another on the parsed model and then bends the result to what a
 * printer offers. mergeAndValidateTicket reads both byte strings, lets the delta overwrite the
 * base, validates the merged ticket in place and writes it out again. Validation has to come after
 * the merge, so that choices from the delta are checked against the capabilities just like those
 * of the base.
 */
#include "quireline_ext/ticket/merge.h"

#include <algorithm>

#include "quireline_ext/platform/print_tickets.h"
#include "quireline_ext/ticket/document/reader.h"
#include "quireline_ext/ticket/document/writer.h"

namespace quireline {

namespace {

// A replaced item keeps its place and new ones follow in the order of `from`. The search also
// covers items appended earlier in the same loop, so of two items in `from` with equal names the
// later one wins.
template <class Item, class NameOf>
void replaceOrAppend(std::vector<Item>& into, const std::vector<Item>& from, NameOf name_of) {
  for (const Item& item : from) {
    auto same = std::find_if(into.begin(), into.end(), [&](const Item& existing) { return name_of(existing) == name_of(item); });
    if (same != into.end()) {
      *same = item;
    } else {
      into.push_back(item);
    }
  }
}

const Feature* featureNamed(const std::vector<Feature>& features, const QualifiedName& name) {
  for (const Feature& feature : features) {
    if (feature.name == name) return &feature;
  }
  return nullptr;
}

// Options are identified by name; unnamed options (rare, e.g. a driver's custom entry) by
// their scored properties.
bool sameOption(const Option& a, const Option& b) {
  // An option with a name never equals one without, because an engaged optional differs from an
  // empty one; properties count only when both names are absent.
  if (a.name || b.name) return a.name == b.name;
  return a.scored_properties == b.scored_properties;
}

bool offered(const Option& option, const Feature& printer_feature) {
  return std::any_of(printer_feature.options.begin(), printer_feature.options.end(),
                     [&](const Option& candidate) { return sameOption(candidate, option); });
}

// The printer's default option for a feature, as the printer describes it.
const Option* defaultOption(const Feature& printer_feature, const PrintSchemaDocument& defaults) {
  if (const Feature* chosen = featureNamed(defaults.features, printer_feature.name)) {
    for (const Option& option : chosen->options) {
      for (const Option& candidate : printer_feature.options) {
        // The pointer goes into `printer_feature`, not `defaults`, and stays valid only as long as
        // the capabilities document.
        if (sameOption(candidate, option)) return &candidate;
      }
    }
  }
  // Null only for a feature without options, which validateTicket then drops.
  return printer_feature.options.empty() ? nullptr : &printer_feature.options.front();
}

// Gives no value for a missing or non-integer property; the caller then skips that bound.
std::optional<std::int32_t> integerProperty(const ParameterDef& definition, std::string_view framework_name) {
  const QualifiedName name = QualifiedName::framework(framework_name);
  for (const Property& property : definition.properties) {
    if (property.name == name && property.value) {
      if (const auto* number = std::get_if<std::int32_t>(&*property.value)) return *number;
    }
  }
  return std::nullopt;
}

}  // namespace

void mergeTicket(PrintSchemaDocument& ticket, const PrintSchemaDocument& delta) {
  replaceOrAppend(ticket.properties, delta.properties, [](const Property& p) { return p.name; });
  replaceOrAppend(ticket.parameter_inits, delta.parameter_inits, [](const ParameterInit& p) { return p.name; });
  replaceOrAppend(ticket.features, delta.features, [](const Feature& f) { return f.name; });
}

void validateTicket(PrintSchemaDocument& ticket, const PrintSchemaDocument& capabilities,
                    const PrintSchemaDocument& defaults) {
  std::vector<Feature> kept;
  kept.reserve(ticket.features.size());
  for (Feature& feature : ticket.features) {
    const Feature* printer_feature = featureNamed(capabilities.features, feature.name);
    if (!printer_feature) continue;
    // all_of is true for an empty list, hence the separate emptiness test. One option that is not
    // offered is enough to lose the whole choice: with A offered and X not, a feature choosing
    // both ends up with the default alone.
    const bool honoured = !feature.options.empty() &&
                          std::all_of(feature.options.begin(), feature.options.end(),
                                      [&](const Option& option) { return offered(option, *printer_feature); });
    if (!honoured) {
      const Option* fallback = defaultOption(*printer_feature, defaults);
      if (!fallback) continue;
      feature.options = {*fallback};
    }
    kept.push_back(std::move(feature));
  }
  ticket.features = std::move(kept);

  for (ParameterInit& init : ticket.parameter_inits) {
    auto* number = std::get_if<std::int32_t>(&init.value);
    if (!number || !init.name) continue;
    const ParameterDef* definition = findParameterDef(capabilities.parameter_defs, *init.name);
    if (!definition) continue;
    // `number` points into the initialiser, so the ticket itself changes. With bounds 1 and 99, 0
    // becomes 1 and 150 becomes 99.
    if (auto low = integerProperty(*definition, "MinValue"); low && *number < *low) *number = *low;
    if (auto high = integerProperty(*definition, "MaxValue"); high && *number > *high) *number = *high;
  }
}

Result<std::string> mergeAndValidateTicket(std::string_view base_ticket, std::string_view delta_ticket,
                                           const PrintSchemaDocument& capabilities,
                                           const PrintSchemaDocument& defaults) {
  PrintSchemaReadResult base = readPrintSchema(base_ticket);
  PrintSchemaReadResult delta = readPrintSchema(delta_ticket);
  // The order of the tests matters: document() is asked for only once both reads are known to have
  // succeeded.
  if (!base.ok() || !delta.ok() || base.document().kind != PrintSchemaKind::Ticket ||
      delta.document().kind != PrintSchemaKind::Ticket) {
    return Err(std::string(kMergeFailed));
  }
  PrintSchemaDocument merged = std::move(base).document();
  mergeTicket(merged, delta.document());
  validateTicket(merged, capabilities, defaults);
  return writePrintTicket(merged);
}

}  // namespace quireline
