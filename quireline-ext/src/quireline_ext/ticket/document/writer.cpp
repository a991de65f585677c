#include "quireline_ext/ticket/document/writer.h"

#include <array>
#include <map>
#include <utility>

namespace quireline {

const std::string_view kBasePrintTicket =
    "<psf:PrintTicket"
    " xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\""
    " xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
    " version=\"1\"></psf:PrintTicket>";

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kStandardPrefixes{{
    {"psf", kPrintSchemaFrameworkNamespace},
    {"psk", kPrintSchemaKeywordsNamespace},
    {"xsi", kXmlSchemaInstanceNamespace},
    {"xsd", kXmlSchemaNamespace},
}};

bool isNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// A prefix we may declare: an NCName (ASCII checked strictly, other characters let through as
// they came from a parsed document) that does not start with the reserved "xml".
bool isDeclarablePrefix(std::string_view prefix) {
  if (prefix.empty() || !isNameStart(prefix[0])) return false;
  for (char c : prefix) {
    if (!isNameStart(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  if (prefix.size() >= 3) {
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    if (lower(prefix[0]) == 'x' && lower(prefix[1]) == 'm' && lower(prefix[2]) == 'l') return false;
  }
  return true;
}

// Which prefix stands for which namespace in the written document. Filled by a first pass
// over every name, so that all declarations can go on the root.
class PrefixBindings {
 public:
  PrefixBindings() {
    for (const auto& [prefix, uri] : kStandardPrefixes) bind(std::string(prefix), std::string(uri));
  }

  // The prefix to write for `name`, binding a new one when needed. A name in no namespace is
  // written bare (an unbound prefix would be read back as no namespace too, but could collide
  // with one declared here), unless its local part has a colon, which would then be read as
  // ending a prefix: such a name gets a prefix that no declaration here binds.
  std::string prefixFor(const QualifiedName& name) {
    if (!name.namespace_uri) {
      if (name.local_name.find(':') == std::string::npos) return {};
      for (int n = 0;; ++n) {
        std::string unbound = "unbound" + std::to_string(n);
        if (!by_prefix_.count(unbound)) return unbound;
      }
    }
    const std::string& uri = *name.namespace_uri;
    if (name.prefix) {
      auto bound = by_prefix_.find(*name.prefix);
      if (bound != by_prefix_.end() && bound->second == uri) return *name.prefix;
      if (bound == by_prefix_.end() && isDeclarablePrefix(*name.prefix)) return bind(*name.prefix, uri);
    }
    auto known = by_uri_.find(uri);
    if (known != by_uri_.end()) return known->second;
    for (int n = 0;; ++n) {
      std::string generated = "ns" + std::string(n < 10 ? "000" : n < 100 ? "00" : n < 1000 ? "0" : "") + std::to_string(n);
      if (!by_prefix_.count(generated)) return bind(generated, uri);
    }
  }

  // Declarations beyond the four standard ones, in the order they were bound.
  const std::vector<std::pair<std::string, std::string>>& extra() const { return extra_; }

 private:
  std::string bind(const std::string& prefix, const std::string& uri) {
    const bool standard = by_prefix_.size() < kStandardPrefixes.size();
    by_prefix_.emplace(prefix, uri);
    by_uri_.emplace(uri, prefix);  // the first prefix bound to a namespace is the one reused
    if (!standard) extra_.emplace_back(prefix, uri);
    return prefix;
  }

  std::map<std::string, std::string> by_prefix_;
  std::map<std::string, std::string> by_uri_;
  std::vector<std::pair<std::string, std::string>> extra_;
};

void appendEscaped(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      // Kept as references so that neither attribute-value normalisation nor line-end
      // handling changes them on the way back in.
      case '\r': out += "&#13;"; break;
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      case '\t': out += attribute ? "&#9;" : "\t"; break;
      default: out += c;
    }
  }
}

class TicketWriter {
 public:
  explicit TicketWriter(PrefixBindings& bindings) : bindings_(bindings) {}

  std::string document(const PrintSchemaDocument& ticket) {
    out_ = "<psf:PrintTicket";
    for (const auto& [prefix, uri] : kStandardPrefixes) declare(prefix, uri);
    for (const auto& [prefix, uri] : bindings_.extra()) declare(prefix, uri);
    out_ += " version=\"1\">";
    const std::size_t before_children = out_.size();
    for (const Property& property : ticket.properties) write(property, 1);
    for (const ParameterInit& init : ticket.parameter_inits) write(init, 1);
    for (const Feature& feature : ticket.features) write(feature, 1);
    if (out_.size() != before_children) out_ += '\n';
    out_ += "</psf:PrintTicket>";
    return std::move(out_);
  }

  void write(const Property& property, int depth) {
    open("Property", &property.name, depth);
    if (property.value) value(*property.value, depth + 1);
    for (const Property& inner : property.properties) write(inner, depth + 1);
    close("Property", depth);
  }

  void write(const ParameterInit& init, int depth) {
    open("ParameterInit", init.name ? &*init.name : nullptr, depth);
    value(init.value, depth + 1);
    close("ParameterInit", depth);
  }

  void write(const Feature& feature, int depth) {
    open("Feature", &feature.name, depth);
    for (const Option& option : feature.options) write(option, depth + 1);
    for (const Property& property : feature.properties) write(property, depth + 1);
    for (const Feature& inner : feature.features) write(inner, depth + 1);
    close("Feature", depth);
  }

  void write(const Option& option, int depth) {
    open("Option", option.name ? &*option.name : nullptr, depth);
    for (const ScoredProperty& scored : option.scored_properties) write(scored, depth + 1);
    for (const Property& property : option.properties) write(property, depth + 1);
    close("Option", depth);
  }

  void write(const ScoredProperty& scored, int depth) {
    open("ScoredProperty", scored.name ? &*scored.name : nullptr, depth);
    if (scored.parameter_ref) {
      open("ParameterRef", &*scored.parameter_ref, depth + 1);
      close("ParameterRef", depth + 1);
    } else if (scored.value) {
      value(*scored.value, depth + 1);
    }
    for (const ScoredProperty& inner : scored.scored_properties) write(inner, depth + 1);
    for (const Property& property : scored.properties) write(property, depth + 1);
    close("ScoredProperty", depth);
  }

 private:
  void declare(std::string_view prefix, std::string_view uri) {
    out_ += " xmlns:";
    out_ += prefix;
    out_ += "=\"";
    appendEscaped(out_, uri, true);
    out_ += '"';
  }

  void indent(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  // Opens an element; it stays "pending" until a child or the close shows whether it is empty.
  void open(std::string_view element, const QualifiedName* name, int depth) {
    finishPendingStart();
    indent(depth);
    out_ += "<psf:";
    out_ += element;
    if (name) {
      out_ += " name=\"";
      appendName(*name, true);
      out_ += '"';
    }
    pending_start_ = true;
  }

  void close(std::string_view element, int depth) {
    if (pending_start_) {
      out_ += "/>";
      pending_start_ = false;
      return;
    }
    indent(depth);
    out_ += "</psf:";
    out_ += element;
    out_ += '>';
  }

  void finishPendingStart() {
    if (pending_start_) out_ += '>';
    pending_start_ = false;
  }

  void appendName(const QualifiedName& name, bool attribute) {
    const std::string prefix = bindings_.prefixFor(name);
    if (!prefix.empty()) {
      out_ += prefix;
      out_ += ':';
    }
    appendEscaped(out_, name.local_name, attribute);
  }

  void value(const TypedValue& typed, int depth) {
    finishPendingStart();
    indent(depth);
    out_ += "<psf:Value xsi:type=\"xsd:";
    if (const auto* text = std::get_if<std::string>(&typed)) {
      out_ += "string\">";
      appendEscaped(out_, *text, false);
    } else if (const auto* number = std::get_if<std::int32_t>(&typed)) {
      out_ += "integer\">";
      out_ += std::to_string(*number);
    } else {
      out_ += "QName\">";
      appendName(std::get<QualifiedName>(typed), false);
    }
    out_ += "</psf:Value>";
  }

  PrefixBindings& bindings_;
  std::string out_;
  bool pending_start_ = false;
};

}  // namespace

std::string writePrintTicket(const PrintSchemaDocument& ticket) {
  PrefixBindings bindings;
  // First pass only binds prefixes; its text is thrown away.
  { TicketWriter scout(bindings); (void)scout.document(ticket); }
  TicketWriter writer(bindings);
  return writer.document(ticket);
}

}  // namespace quireline
