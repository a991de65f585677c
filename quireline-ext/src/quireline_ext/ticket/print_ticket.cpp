/*
 * Turns a job's option texts into a ticket through a chain of small merges. buildTicket starts
 * from kBasePrintTicket, merges a delta with the copy count, then one delta for each text option
 * the job carries, and the validated output of each merge is the base of the next. A text is first
 * matched against the display names in the capabilities, so an unknown one ends the build before
 * its delta reaches the provider.
 */
#include "quireline_ext/ticket/print_ticket.h"

#include <optional>

#include "quireline_ext/ticket/document/writer.h"

namespace quireline {

namespace {

// One text option of a job and where it lands in the ticket.
struct TextOption {
  // A pointer to member, so that one loop can read a different field of PrintOptions for each row.
  const std::optional<std::string> PrintOptions::*value;
  std::string_view feature_keyword;
  std::string_view word;  // as in "Printer does not support {word} ..."
  std::string_view failure_prefix;
};

// buildTicket walks the rows from top to bottom, so their order fixes both the merge sequence and
// which failure is reported when several options are wrong.
constexpr TextOption kTextOptions[] = {
    {&PrintOptions::pageSize, "PageMediaSize", "paper size", "Failed to set page size: "},
    {&PrintOptions::duplex, "JobDuplexAllDocumentsContiguously", "duplex", "Failed to set duplex: "},
    {&PrintOptions::color, "PageOutputColor", "color mode", "Failed to set color: "},
    {&PrintOptions::orientation, "PageOrientation", "orientation", "Failed to set orientation: "},
    {&PrintOptions::resolution, "PageResolution", "resolution", "Failed to set resolution: "},
};

// Only A to Z are changed, so UTF-8 bytes beyond ASCII pass through and the locale plays no part.
// White space inside the text stays significant: "B5(JIS)" does not match "B5 (JIS)".
std::string normalised(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // The last position cannot be npos here, since a character other than white space was found. For
  // " A4 " first is 1 and last is 2, which gives a length of 2.
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string supportedList(const Feature* feature) {
  std::string list;
  if (!feature) return list;
  for (const Option& option : feature->options) {
    std::optional<std::string> name = optionDisplayName(option);
    if (!name) continue;
    // Tests the list and not the loop position, so a skipped first option leaves no leading comma.
    if (!list.empty()) list += ", ";
    list += *name;
  }
  return list;
}

}  // namespace

const Option* findOptionByDisplayName(const Feature* feature, std::string_view value) {
  if (!feature) return nullptr;
  const std::string wanted = normalised(value);
  for (const Option& option : feature->options) {
    std::optional<std::string> name = optionDisplayName(option);
    if (name && normalised(*name) == wanted) return &option;
  }
  return nullptr;
}

PageDimensions pageDimensions(const Option& option, const std::vector<ParameterDef>& definitions) {
  PageDimensions dimensions;
  dimensions.width_micrometres = scoredPropertyValue(option, "MediaSizeWidth", definitions).value_or(0);
  dimensions.height_micrometres = scoredPropertyValue(option, "MediaSizeHeight", definitions).value_or(0);
  return dimensions;
}

Result<std::string> buildTicket(PrintTicketServices& services, std::string_view printerName,
                                const PrintSchemaDocument& capabilities, const PrintOptions& options) {
  // Repeated from the overload below so that a zero count is refused before a provider is opened.
  if (options.copies == 0) return Err("copies must be greater than 0");

  Result<std::unique_ptr<PrintTicketProvider>> opened = services.openProvider(printerName);
  if (!opened) return opened.prefixed("Failed to create print ticket builder: ");
  // `opened` owns the provider and keeps it alive until the inner build has returned.
  return buildTicket(**opened, capabilities, options);
}

Result<std::string> buildTicket(PrintTicketProvider& provider, const PrintSchemaDocument& capabilities,
                                const PrintOptions& options) {
  if (options.copies == 0) return Err("copies must be greater than 0");

  // The printer's own default ticket is never the base: its defaults enter through each
  // validation, so options the job leaves out stay the printer's choice.
  std::string working(kBasePrintTicket);

  PrintSchemaDocument copies;
  // The braces permit only a widening conversion; the largest 16-bit count, 65535, fits the signed
  // 32-bit value.
  copies.parameter_inits.push_back(
      ParameterInit{QualifiedName::keyword("JobCopiesAllDocuments"), std::int32_t{options.copies}});
  Result<std::string> merged = provider.mergeAndValidate(working, writePrintTicket(copies));
  if (!merged) return merged.prefixed("Failed to set copies: ");
  working = std::move(*merged);

  for (const TextOption& text_option : kTextOptions) {
    const std::optional<std::string>& value = options.*text_option.value;
    if (!value) continue;
    // Null when the printer lacks the feature. The lookup then finds nothing, and the refusal ends
    // with an empty list after "Supported: ".
    const Feature* feature = findFeature(capabilities, text_option.feature_keyword);
    const Option* chosen = findOptionByDisplayName(feature, *value);
    if (!chosen) {
      return Err("Printer does not support " + std::string(text_option.word) + " '" + *value +
                 "'. Supported: " + supportedList(feature));
    }
    PrintSchemaDocument delta;
    // The option's parameter initialisers travel in the same delta as the option, so no validation
    // step sees the choice without them.
    delta.parameter_inits = parameterInitsForOption(*chosen, capabilities);
    delta.features.push_back(Feature{QualifiedName::keyword(text_option.feature_keyword), {*chosen}, {}, {}});
    Result<std::string> step = provider.mergeAndValidate(working, writePrintTicket(delta));
    if (!step) return step.prefixed(text_option.failure_prefix);
    working = std::move(*step);
  }
  return working;
}

}  // namespace quireline
