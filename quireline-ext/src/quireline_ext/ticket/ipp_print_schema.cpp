/*
 * Translates between a print queue's IPP capabilities and Print Schema documents in both
 * directions. It writes a capabilities document and a default ticket as XML text, and reads a
 * parsed ticket back into IPP job options. The same lookup tables serve both ways; an IPP keyword
 * without a counterpart there is written under a namespace of our own with its spelling unchanged,
 * so that reading can recover it, or left out if it cannot be an XML name. Apart from copies, what
 * a ticket asks for becomes a job option only if the queue lists it.
 */
#include "quireline_ext/ticket/ipp_print_schema.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace quireline {
namespace {

// Paper sizes that have a Print Schema keyword, with the name people call them by.
struct KnownMedia {
  std::string_view pwg, keyword, display;
};
// Both the pwg and the keyword column should stay unique, since media_name() searches by the one
// and media_option_keyword() by the other.
constexpr std::array<KnownMedia, 27> kKnownMedia{{
    {"iso_a0_841x1189mm", "ISOA0", "A0"},
    {"iso_a1_594x841mm", "ISOA1", "A1"},
    {"iso_a2_420x594mm", "ISOA2", "A2"},
    {"iso_a3_297x420mm", "ISOA3", "A3"},
    {"iso_a4_210x297mm", "ISOA4", "A4"},
    {"iso_a5_148x210mm", "ISOA5", "A5"},
    {"iso_a6_105x148mm", "ISOA6", "A6"},
    {"iso_b4_250x353mm", "ISOB4", "B4"},
    {"iso_b5_176x250mm", "ISOB5Envelope", "Envelope B5"},
    {"iso_c3_324x458mm", "ISOC3Envelope", "Envelope C3"},
    {"iso_c4_229x324mm", "ISOC4Envelope", "Envelope C4"},
    {"iso_c5_162x229mm", "ISOC5Envelope", "Envelope C5"},
    {"iso_c6_114x162mm", "ISOC6Envelope", "Envelope C6"},
    {"iso_dl_110x220mm", "ISODLEnvelope", "Envelope DL"},
    {"jis_b4_257x364mm", "JISB4", "B4 (JIS)"},
    {"jis_b5_182x257mm", "JISB5", "B5 (JIS)"},
    {"jpn_hagaki_100x148mm", "JapanHagakiPostcard", "Hagaki"},
    {"na_letter_8.5x11in", "NorthAmericaLetter", "Letter"},
    {"na_legal_8.5x14in", "NorthAmericaLegal", "Legal"},
    {"na_executive_7.25x10.5in", "NorthAmericaExecutive", "Executive"},
    {"na_ledger_11x17in", "NorthAmericaTabloid", "Tabloid"},
    {"na_invoice_5.5x8.5in", "NorthAmericaStatement", "Statement"},
    {"na_number-10_4.125x9.5in", "NorthAmericaNumber10Envelope", "Envelope #10"},
    {"na_monarch_3.875x7.5in", "NorthAmericaMonarchEnvelope", "Envelope Monarch"},
    {"na_index-4x6_4x6in", "NorthAmerica4x6", "4 x 6 in"},
    {"na_5x7_5x7in", "NorthAmerica5x7", "5 x 7 in"},
    {"na_foolscap_8.5x13in", "NorthAmericaGermanLegalFanfold", "Foolscap"},
}};

struct KnownKeyword {
  std::string_view ipp, keyword, display;
};
constexpr std::array<KnownKeyword, 3> kSides{{
    {"one-sided", "OneSided", "One-sided"},
    {"two-sided-long-edge", "TwoSidedLongEdge", "Two-sided long edge"},
    {"two-sided-short-edge", "TwoSidedShortEdge", "Two-sided short edge"},
}};
// IPP's monochrome is shades of grey, its bi-level pure black and white: Print Schema's
// Grayscale and Monochrome respectively.
constexpr std::array<KnownKeyword, 3> kColorModes{{
    {"color", "Color", "Color"},
    {"monochrome", "Grayscale", "Grayscale"},
    {"bi-level", "Monochrome", "Monochrome"},
}};
struct KnownOrientation {
  int ipp;
  std::string_view keyword, display;
};
constexpr std::array<KnownOrientation, 4> kOrientations{{
    {3, "Portrait", "Portrait"},
    {4, "Landscape", "Landscape"},
    {5, "ReverseLandscape", "Reverse landscape"},
    {6, "ReversePortrait", "Reverse portrait"},
}};

// ---- writing -----------------------------------------------------------------------------

std::string escaped(std::string_view text) {
  // Covers text and double-quoted attribute values alike. Each input character is looked at once,
  // so the ampersands of the inserted references are not escaped again.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// IPP keywords become local names of our namespace; one that is not a valid XML name cannot.
bool is_name(std::string_view s) {
  // A leading digit fails, so "4x6" is refused while "na_4x6" passes. The casts matter because the
  // character functions are undefined for negative char values.
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

std::string words(std::string_view keyword) {
  // Gives a readable label to keywords outside the tables: "auto-monochrome" becomes "Auto
  // monochrome".
  std::string out(keyword);
  std::replace(out.begin(), out.end(), '-', ' ');
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// "100x150mm" -> "100 x 150 mm", from the last part of a PWG self-describing name.
std::string size_words(std::string_view pwg) {
  // For "om_small-photo_100x150mm" the part after the last underscore is "100x150mm"; the unit
  // comes off, and the x at index 3 splits the rest into 100 and 150.
  auto underscore = pwg.rfind('_');
  std::string_view dims = underscore == std::string_view::npos ? pwg : pwg.substr(underscore + 1);
  std::string_view unit;
  if (dims.size() > 2 && (dims.substr(dims.size() - 2) == "mm" || dims.substr(dims.size() - 2) == "in")) {
    unit = dims.substr(dims.size() - 2);
    dims.remove_suffix(2);
  }
  auto x = dims.find('x');
  if (unit.empty() || x == std::string_view::npos || x == 0 || x + 1 == dims.size()) return std::string(pwg);
  return std::string(dims.substr(0, x)) + " x " + std::string(dims.substr(x + 1)) + " " + std::string(unit);
}

// The name goes into the name attribute with its prefix, so that prefix must be one that Writer
// declares on the root.
struct Named {
  std::string name;     // "psk:ISOA4" or "ipp:om_small-photo_100x150mm"
  std::string display;  // DisplayName
};

std::optional<Named> media_name(std::string_view pwg) {
  for (const auto& m : kKnownMedia)
    if (m.pwg == pwg) return Named{"psk:" + std::string(m.keyword), std::string(m.display)};
  if (!is_name(pwg)) return std::nullopt;
  return Named{std::string(kIppOptionPrefix) + ":" + std::string(pwg), size_words(pwg)};
}

// Known keywords map through the table, so with kColorModes "monochrome" gives psk:Grayscale.
// Others keep their IPP spelling in our namespace, where keyword_option() can read them back
// directly.
template <size_t N>
std::optional<Named> keyword_name(const std::array<KnownKeyword, N>& table, std::string_view ipp) {
  for (const auto& k : table)
    if (k.ipp == ipp) return Named{"psk:" + std::string(k.keyword), std::string(k.display)};
  if (!is_name(ipp)) return std::nullopt;
  return Named{std::string(kIppOptionPrefix) + ":" + std::string(ipp), words(ipp)};
}

std::optional<Named> orientation_name(int ipp) {
  for (const auto& o : kOrientations)
    if (o.ipp == ipp) return Named{"psk:" + std::string(o.keyword), std::string(o.display)};
  return std::nullopt;  // 7 (none) and unknown values have no page orientation to offer
}

Named resolution_name(const QueueResolution& r) {
  // Equal directions are shown once: 600 by 600 gives Resolution600x600 and "600 dpi", 600 by 1200
  // gives Resolution600x1200 and "600 x 1200 dpi".
  std::string xy = std::to_string(r.x_dpi) + "x" + std::to_string(r.y_dpi);
  return {std::string(kIppOptionPrefix) + ":Resolution" + xy,
          r.x_dpi == r.y_dpi ? std::to_string(r.x_dpi) + " dpi"
                             : std::to_string(r.x_dpi) + " x " + std::to_string(r.y_dpi) + " dpi"};
}

// Appends XML straight to a string and checks no nesting: each open() or feature_start() needs a
// close() with the same element name before finish().
class Writer {
 public:
  explicit Writer(std::string_view root) : root_(root) {
    // The prefixes used later in element, type and option names are declared here once, so the
    // pieces written below need no declarations.
    out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<psf:" + root_ + " version=\"1\" xmlns:psf=\"" +
           std::string(kPrintSchemaFrameworkNamespace) + "\" xmlns:psk=\"" +
           std::string(kPrintSchemaKeywordsNamespace) + "\" xmlns:xsi=\"" +
           std::string(kXmlSchemaInstanceNamespace) + "\" xmlns:xsd=\"" + std::string(kXmlSchemaNamespace) +
           "\" xmlns:" + std::string(kIppOptionPrefix) + "=\"" + std::string(kIppOptionNamespace) + "\">\n";
  }
  std::string finish() { return out_ + "</psf:" + root_ + ">\n"; }

  void open(std::string_view element, std::string_view name) {
    indent();
    out_ += "<psf:" + std::string(element) + " name=\"" + escaped(name) + "\">\n";
    ++depth_;
  }
  void close(std::string_view element) {
    --depth_;
    indent();
    out_ += "</psf:" + std::string(element) + ">\n";
  }
  // <psf:{element} name="{name}"><psf:Value xsi:type="{type}">{text}</psf:Value></psf:{element}>
  void valued(std::string_view element, std::string_view name, std::string_view type, std::string_view text) {
    indent();
    out_ += "<psf:" + std::string(element) + " name=\"" + escaped(name) + "\"><psf:Value xsi:type=\"" +
            std::string(type) + "\">" + escaped(text) + "</psf:Value></psf:" + std::string(element) + ">\n";
  }
  void display_name(std::string_view text) { valued("Property", "psk:DisplayName", "xsd:string", text); }
  void integer(std::string_view element, std::string_view name, int value) {
    valued(element, name, "xsd:integer", std::to_string(value));
  }

  void feature_start(std::string_view keyword, std::string_view display, bool with_selection) {
    // Leaves the feature open so the caller can add options and then close it. Capabilities pass
    // true and a display name; the default ticket passes false and an empty one, which gives a
    // bare feature.
    open("Feature", "psk:" + std::string(keyword));
    if (with_selection) valued("Property", "psf:SelectionType", "xsd:QName", "psk:PickOne");
    if (!display.empty()) display_name(display);
  }

 private:
  // Depth 0 is a child of the root, so it already gets two spaces; a scored property in an option
  // in a feature has depth 2 and gets six.
  void indent() { out_.append(2 * (depth_ + 1), ' '); }
  std::string root_;
  std::string out_;
  int depth_ = 0;
};

// An option with two integer scored properties: a paper's width and height, a resolution's
// two directions.
void two_value_option(Writer& w, const Named& n, const char* first_name, int first, const char* second_name, int second,
                      bool with_display) {
  w.open("Option", n.name);
  w.integer("ScoredProperty", first_name, first);
  w.integer("ScoredProperty", second_name, second);
  if (with_display) w.display_name(n.display);
  w.close("Option");
}

void media_option(Writer& w, const Named& n, const QueueMedia& m, bool with_display) {
  // Sizes go out unconverted, so QueueMedia must hold them in the Print Schema's unit, thousandths
  // of a millimetre.
  two_value_option(w, n, "psk:MediaSizeWidth", m.width, "psk:MediaSizeHeight", m.height, with_display);
}

void resolution_option(Writer& w, const QueueResolution& r, bool with_display) {
  two_value_option(w, resolution_name(r), "psk:ResolutionX", r.x_dpi, "psk:ResolutionY", r.y_dpi, with_display);
}

void plain_option(Writer& w, const Named& n, bool with_display) {
  w.open("Option", n.name);
  if (with_display) w.display_name(n.display);
  w.close("Option");
}

// ---- reading a ticket ---------------------------------------------------------------------

const Option* chosen_option(const PrintSchemaDocument& ticket, std::string_view feature) {
  // The first option is taken as the choice and others are ignored. The pointer leads into the
  // ticket, so it is valid only while the ticket lives.
  const Feature* f = findFeature(ticket, feature);
  return f && !f->options.empty() ? &f->options.front() : nullptr;
}

bool in_our_namespace(const QualifiedName& name) {
  return name.namespace_uri && *name.namespace_uri == kIppOptionNamespace;
}

// A scored property's integer: its own value or that of the ticket's initialiser it refers to.
std::optional<std::int32_t> ticket_integer(const Option& option, std::string_view keyword,
                                           const PrintSchemaDocument& ticket) {
  // The first property with the keyword decides: if it holds no integer, the search ends with
  // nothing even when a later one has the same name.
  for (const ScoredProperty& p : option.scored_properties) {
    if (!p.name || !p.name->isKeyword(keyword)) continue;
    // A direct value wins over a reference. Among initialisers of the same name the last one
    // stands, as the loop does not stop at a match.
    std::optional<TypedValue> value = p.value;
    if (!value && p.parameter_ref)
      for (const ParameterInit& init : ticket.parameter_inits)
        if (init.name && *init.name == *p.parameter_ref) value = init.value;
    if (value)
      if (const auto* n = std::get_if<std::int32_t>(&*value)) return *n;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> media_option_keyword(const Option& option, const PrintSchemaDocument& ticket,
                                                const QueueCapabilities& queue) {
  auto listed = [&](std::string_view k) {
    return std::any_of(queue.media.begin(), queue.media.end(), [&](const QueueMedia& m) { return m.keyword == k; });
  };
  if (option.name) {
    // An option in our namespace carries the IPP keyword as its local name, so it needs no table,
    // only a check that the queue offers it.
    if (in_our_namespace(*option.name) && listed(option.name->local_name)) return option.name->local_name;
    for (const auto& m : kKnownMedia)
      if (option.name->isKeyword(m.keyword) && listed(m.pwg)) return std::string(m.pwg);
  }
  // Named by a keyword the queue lists under another IPP name, or by its size alone: the
  // queue's paper of that size, to the millimetre.
  auto width = ticket_integer(option, "MediaSizeWidth", ticket);
  auto height = ticket_integer(option, "MediaSizeHeight", ticket);
  if (!width || !height) return std::nullopt;
  // The limit includes exactly 1000: a ticket width of 209000 still meets a 210000 paper, 208999
  // does not. The first paper in the queue's order that fits wins, not the nearest, and width and
  // height are not swapped.
  for (const QueueMedia& m : queue.media)
    if (std::abs(m.width - *width) <= 1000 && std::abs(m.height - *height) <= 1000) return m.keyword;
  return std::nullopt;
}

// Reverse of keyword_name(): psk:TwoSidedLongEdge becomes "two-sided-long-edge", a name in our
// namespace is taken as it stands, and a result the queue does not list is discarded.
template <size_t N>
std::optional<std::string> keyword_option(const Option& option, const std::array<KnownKeyword, N>& table,
                                          const std::vector<std::string>& listed) {
  if (!option.name) return std::nullopt;
  std::optional<std::string> ipp;
  if (in_our_namespace(*option.name)) ipp = option.name->local_name;
  for (const auto& k : table)
    if (option.name->isKeyword(k.keyword)) ipp = std::string(k.ipp);
  if (!ipp || std::find(listed.begin(), listed.end(), *ipp) == listed.end()) return std::nullopt;
  return ipp;
}

}  // namespace

// An empty list writes no feature at all, so no choice is offered that the queue lacks. Values
// that have no usable name are skipped one by one.
std::string capabilitiesDocument(const QueueCapabilities& queue) {
  Writer w("PrintCapabilities");

  if (!queue.media.empty()) {
    w.feature_start("PageMediaSize", "Paper Size", true);
    // Remembers the display names already used. If two papers outside the table both end in
    // "_100x150mm", the first shows "100 x 150 mm" and the second gets its IPP keyword added in
    // brackets.
    std::vector<std::string> taken;
    for (const QueueMedia& m : queue.media) {
      auto n = media_name(m.keyword);
      if (!n) continue;
      // Two papers under one display name could never both be chosen.
      if (std::find(taken.begin(), taken.end(), n->display) != taken.end()) n->display += " (" + m.keyword + ")";
      taken.push_back(n->display);
      media_option(w, *n, m, true);
    }
    w.close("Feature");
  }
  if (!queue.sides.empty()) {
    w.feature_start("JobDuplexAllDocumentsContiguously", "Two-Sided Printing", true);
    for (const auto& s : queue.sides)
      if (auto n = keyword_name(kSides, s)) plain_option(w, *n, true);
    w.close("Feature");
  }
  if (!queue.color_modes.empty()) {
    w.feature_start("PageOutputColor", "Color Mode", true);
    for (const auto& c : queue.color_modes)
      if (auto n = keyword_name(kColorModes, c)) plain_option(w, *n, true);
    w.close("Feature");
  }
  if (!queue.orientations.empty()) {
    w.feature_start("PageOrientation", "Orientation", true);
    for (int o : queue.orientations)
      if (auto n = orientation_name(o)) plain_option(w, *n, true);
    w.close("Feature");
  }
  if (!queue.resolutions.empty()) {
    w.feature_start("PageResolution", "Resolution", true);
    for (const auto& r : queue.resolutions) resolution_option(w, r, true);
    w.close("Feature");
  }

  // Written for every queue, unlike the features. The name must match the ParameterInit of the
  // default ticket and the one jobOptionsFromTicket() looks for.
  w.open("ParameterDef", "psk:JobCopiesAllDocuments");
  w.valued("Property", "psf:DataType", "xsd:QName", "xsd:integer");
  w.integer("Property", "psf:DefaultValue", 1);
  w.integer("Property", "psf:MinValue", 1);
  // Keeps the maximum from falling below the minimum: a copies_max of 0 is written as 1.
  w.integer("Property", "psf:MaxValue", std::max(1, queue.copies_max));
  w.integer("Property", "psf:Multiple", 1);
  w.valued("Property", "psf:Mandatory", "xsd:QName", "psk:Unconditional");
  w.valued("Property", "psf:UnitType", "xsd:string", "copies");
  w.display_name("Copies");
  w.close("ParameterDef");
  return w.finish();
}

// A default that the queue does not itself list gets no feature, which keeps the ticket within
// what capabilitiesDocument() offers.
std::string defaultTicketDocument(const QueueCapabilities& queue) {
  Writer t("PrintTicket");
  t.integer("ParameterInit", "psk:JobCopiesAllDocuments", 1);
  // Looks up the whole media entry and not just its name, because the option also needs the
  // paper's width and height.
  auto media = std::find_if(queue.media.begin(), queue.media.end(),
                            [&](const QueueMedia& m) { return m.keyword == queue.media_default; });
  if (media != queue.media.end())
    if (auto n = media_name(media->keyword)) {
      t.feature_start("PageMediaSize", "", false);
      media_option(t, *n, *media, false);
      t.close("Feature");
    }
  auto listed = [](const std::vector<std::string>& list, const std::string& v) {
    return !v.empty() && std::find(list.begin(), list.end(), v) != list.end();
  };
  if (listed(queue.sides, queue.sides_default))
    if (auto n = keyword_name(kSides, queue.sides_default)) {
      t.feature_start("JobDuplexAllDocumentsContiguously", "", false);
      plain_option(t, *n, false);
      t.close("Feature");
    }
  if (listed(queue.color_modes, queue.color_mode_default))
    if (auto n = keyword_name(kColorModes, queue.color_mode_default)) {
      t.feature_start("PageOutputColor", "", false);
      plain_option(t, *n, false);
      t.close("Feature");
    }
  // A queue without an orientation default prints as the document is laid out: portrait.
  int orientation = queue.orientation_default ? queue.orientation_default : 3;
  // The assumed 3 is subject to this test as well: a queue without a default that lists only 4
  // gets no orientation in its ticket.
  if (std::find(queue.orientations.begin(), queue.orientations.end(), orientation) != queue.orientations.end())
    if (auto n = orientation_name(orientation)) {
      t.feature_start("PageOrientation", "", false);
      plain_option(t, *n, false);
      t.close("Feature");
    }
  if (queue.resolution_default &&
      std::find(queue.resolutions.begin(), queue.resolutions.end(), *queue.resolution_default) !=
          queue.resolutions.end()) {
    t.feature_start("PageResolution", "", false);
    resolution_option(t, *queue.resolution_default, false);
    t.close("Feature");
  }
  return t.finish();
}

// Adds options in a fixed order, starting with copies. A feature that is missing, names nothing
// known or asks for something the queue does not list adds no option, so the result may be empty.
JobOptions jobOptionsFromTicket(const PrintSchemaDocument& ticket, const QueueCapabilities& queue) {
  JobOptions options;
  for (const ParameterInit& init : ticket.parameter_inits)
    if (init.name && init.name->isKeyword("JobCopiesAllDocuments"))
      if (const auto* n = std::get_if<std::int32_t>(&init.value); n && *n >= 1)
        options.push_back({"copies", std::to_string(*n)});

  // Media can be recognised by size alone, so this option may lack a name; the sides and colour
  // options below need one.
  if (const Option* o = chosen_option(ticket, "PageMediaSize"))
    if (auto k = media_option_keyword(*o, ticket, queue)) options.push_back({"media", *k});
  if (const Option* o = chosen_option(ticket, "JobDuplexAllDocumentsContiguously"))
    if (auto k = keyword_option(*o, kSides, queue.sides)) options.push_back({"sides", *k});
  if (const Option* o = chosen_option(ticket, "PageOutputColor"))
    if (auto k = keyword_option(*o, kColorModes, queue.color_modes)) options.push_back({"print-color-mode", *k});
  // Matched by keyword alone, with no route through our namespace, since orientation_name() gives
  // nothing but psk names.
  if (const Option* o = chosen_option(ticket, "PageOrientation"); o && o->name)
    for (const auto& k : kOrientations)
      if (o->name->isKeyword(k.keyword) &&
          std::find(queue.orientations.begin(), queue.orientations.end(), k.ipp) != queue.orientations.end())
        options.push_back({"orientation-requested", std::to_string(k.ipp)});
  // Read from the two integers and not from the option's name, so an option under an unfamiliar
  // name still counts if its numbers match.
  if (const Option* o = chosen_option(ticket, "PageResolution")) {
    auto x = ticket_integer(*o, "ResolutionX", ticket);
    auto y = ticket_integer(*o, "ResolutionY", ticket);
    if (x && y) {
      QueueResolution r{*x, *y};
      // Both directions must match a listed pair. 600 by 600 is sent as "600dpi" and 600 by 1200
      // as "600x1200dpi".
      if (std::find(queue.resolutions.begin(), queue.resolutions.end(), r) != queue.resolutions.end())
        options.push_back({"printer-resolution", r.x_dpi == r.y_dpi ? std::to_string(r.x_dpi) + "dpi"
                                                                    : std::to_string(r.x_dpi) + "x" +
                                                                          std::to_string(r.y_dpi) + "dpi"});
    }
  }
  return options;
}

}  // namespace quireline
