/*
 * Turns Print Schema XML into the document model in a single expat pass. The callbacks keep a
 * stack of open framework elements: a start tag pushes a frame, character data goes into an open
 * value, and an end tag pops the frame and moves it into its parent or the document. Children are
 * therefore complete before their parent is attached, and whether an element may stand where it
 * does is mostly checked at its end. Prefix declarations are tracked alongside, because expat does
 * not expand names written inside values. The first error is stored, stops the parser and replaces
 * the document.
 */
#include "quireline_ext/ticket/document/reader.h"

#include <expat.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

namespace quireline {

std::string PrintSchemaReadError::describe() const {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + ", column " + std::to_string(position->column);
}

Result<PrintSchemaDocument> PrintSchemaReadResult::toResult() && {
  if (ok()) return std::move(*this).document();
  return Err(error().message);
}

namespace {

// Expat joins a namespace URI and a local name with this character. A control character can
// appear neither in a name nor, after XML 1.0's character rules, in a namespace URI.
constexpr char kNamespaceSeparator = '\x01';

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

struct RootFrame {};
struct ParameterInitFrame {
  std::optional<QualifiedName> name;
  std::optional<TypedValue> value;
};
struct ParameterRefFrame {
  std::optional<QualifiedName> name;
};
struct ValueFrame {
  enum class Type { String, Integer, QName, Unrecognised } type = Type::String;
  std::string text;
};

// One open framework element. Nodes are built in place and moved into their parent when they end.
using Frame = std::variant<RootFrame, ParameterDef, ParameterInitFrame, Feature, Option, ScoredProperty, Property,
                           ParameterRefFrame, ValueFrame>;

// Splits expat's "uri<sep>local" (or plain "local" for a name in no namespace).
struct ExpandedName {
  std::string_view namespace_uri;  // empty when none
  std::string_view local_name;
};

ExpandedName splitExpandedName(const XML_Char* name) {
  std::string_view text(name);
  const std::size_t separator = text.find(kNamespaceSeparator);
  if (separator == std::string_view::npos) return {{}, text};
  return {text.substr(0, separator), text.substr(separator + 1)};
}

std::string_view trimXmlSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::optional<std::int32_t> parseInt32(std::string_view text) {
  text = trimXmlSpace(text);
  // std::from_chars takes no leading plus, so one is dropped here: "+5" reads as 5. The look at
  // the next character keeps "+-5" from turning into -5, and a lone "+" stays and fails below.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  std::int32_t number = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, number, 10);
  // The whole trimmed text must be a number in range: "12a" stops early and 2147483648 gives an
  // out-of-range error, so both yield nothing.
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return number;
}

class Reader {
 public:
  Reader() : parser_(XML_ParserCreateNS(nullptr, kNamespaceSeparator)) {
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Reader::onStart, &Reader::onEnd);
    XML_SetCharacterDataHandler(parser_, &Reader::onText);
    // Expat reports an element's declarations before its start tag and withdraws them after its
    // end tag, so resolve() sees the right scope in both start() and end().
    XML_SetNamespaceDeclHandler(parser_, &Reader::onNamespaceStart, &Reader::onNamespaceEnd);
    prefixes_["xml"].push_back(std::string(kXmlNamespace));
  }
  ~Reader() { XML_ParserFree(parser_); }
  // The parser holds a pointer to this object and is freed by the destructor, so a copy would
  // receive no callbacks and free the parser a second time.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  PrintSchemaReadResult read(std::string_view xml) {
    if (!parser_) return PrintSchemaReadError{"out of memory", std::nullopt};
    // Expat takes an int length; larger texts go in pieces.
    constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
    // Runs at least once, so an empty text still reaches expat as a final piece and is reported as
    // having no element.
    do {
      const std::size_t piece = std::min(xml.size(), kMaxPiece);
      const bool last = piece == xml.size();
      if (XML_Parse(parser_, xml.data(), static_cast<int>(piece), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
        // A failure raised by the handlers comes first: expat's own code would then only say that
        // parsing was aborted.
        if (error_) return std::move(*error_);
        const XML_Error code = XML_GetErrorCode(parser_);
        // Expat's word for a text without any element; say what is missing in our terms.
        if (code == XML_ERROR_NO_ELEMENTS && !any_element_) return PrintSchemaReadError{"No valid root element found", std::nullopt};
        return failureHere(XML_ErrorString(code));
      }
      xml.remove_prefix(piece);
    } while (!xml.empty());
    // Reached by well-formed XML whose elements all belong to other namespaces; no single place is
    // to blame, hence no position.
    if (!root_seen_) return PrintSchemaReadError{"No valid root element found", std::nullopt};
    return std::move(document_);
  }

 private:
  PrintSchemaReadError failureHere(std::string message) const {
    TextPosition position;
    // Expat counts lines from 1 but columns from 0, so only the column is shifted.
    position.line = XML_GetCurrentLineNumber(parser_);
    position.column = XML_GetCurrentColumnNumber(parser_) + 1;
    position.byte_offset = XML_GetCurrentByteIndex(parser_);
    return PrintSchemaReadError{std::move(message), position};
  }

  void fail(std::string message) {
    // Expat may still deliver a callback after being stopped, such as the end of an empty element;
    // the first message stands, with the position it was raised at.
    if (error_) return;
    error_ = failureHere(std::move(message));
    XML_StopParser(parser_, XML_FALSE);
  }

  // A name written as "prefix:local" in an attribute value or a QName value. Only declared
  // prefixes give a namespace; a name without a prefix has none (the default namespace is for
  // element names, not for names inside text).
  QualifiedName resolve(std::string_view text) const {
    // "psk:ISOA4" splits into prefix psk and local name ISOA4, with the namespace psk has in this
    // scope. An undeclared prefix is kept on the name but leaves the namespace unset. Only the
    // first colon counts, so "a:b:c" has the local name "b:c".
    QualifiedName name;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
      name.local_name = std::string(text);
      return name;
    }
    const std::string_view prefix = text.substr(0, colon);
    name.local_name = std::string(text.substr(colon + 1));
    auto scope = prefixes_.find(prefix);
    if (scope != prefixes_.end() && !scope->second.empty() && scope->second.back()) {
      name.namespace_uri = *scope->second.back();
    }
    name.prefix = std::string(prefix);
    return name;
  }

  static const XML_Char* attribute(const XML_Char** attributes, std::string_view expanded_name) {
    // Expat passes names and values alternately, ended by a null, and expands only prefixed
    // attribute names; "name" thus matches the unprefixed attribute alone.
    for (const XML_Char** a = attributes; *a; a += 2) {
      if (expanded_name == a[0]) return a[1];
    }
    return nullptr;
  }

  std::optional<QualifiedName> nameAttribute(const XML_Char** attributes) const {
    if (const XML_Char* text = attribute(attributes, "name")) return resolve(text);
    return std::nullopt;
  }

  void start(const XML_Char* element, const XML_Char** attributes) {
    // Set before the namespace test, so elements of other namespaces count too; read() uses it to
    // tell a text without elements from one cut short.
    any_element_ = true;
    const ExpandedName name = splitExpandedName(element);
    // Nothing is pushed for other namespaces; end() applies the same test, and the two must agree
    // or the wrong frame would be popped.
    if (name.namespace_uri != kPrintSchemaFrameworkNamespace) return;
    const std::string_view local = name.local_name;

    if (local == "PrintCapabilities" || local == "PrintTicket") {
      // An outer element of another namespace does not count as enclosing, but an open framework
      // element or an earlier root, even a closed one, does.
      if (root_seen_ || !stack_.empty()) return fail(std::string(local) + " should be root element");
      root_seen_ = true;
      document_.kind = local == "PrintCapabilities" ? PrintSchemaKind::Capabilities : PrintSchemaKind::Ticket;
      stack_.emplace_back(RootFrame{});
    } else if (local == "Feature") {
      std::optional<QualifiedName> feature_name = nameAttribute(attributes);
      if (!feature_name) return fail("Feature name not found");
      stack_.emplace_back(Feature{std::move(*feature_name), {}, {}, {}});
    } else if (local == "Property") {
      std::optional<QualifiedName> property_name = nameAttribute(attributes);
      if (!property_name) return fail("Property name not found");
      stack_.emplace_back(Property{std::move(*property_name), {}, {}});
    } else if (local == "Option") {
      stack_.emplace_back(Option{nameAttribute(attributes), {}, {}});
    } else if (local == "ScoredProperty") {
      ScoredProperty scored;
      scored.name = nameAttribute(attributes);
      stack_.emplace_back(std::move(scored));
    } else if (local == "ParameterDef") {
      stack_.emplace_back(ParameterDef{nameAttribute(attributes), {}});
    } else if (local == "ParameterInit") {
      stack_.emplace_back(ParameterInitFrame{nameAttribute(attributes), std::nullopt});
    } else if (local == "ParameterRef") {
      stack_.emplace_back(ParameterRefFrame{nameAttribute(attributes)});
    } else if (local == "Value") {
      stack_.emplace_back(ValueFrame{valueType(attributes), {}});
    } else {
      fail("Invalid element: " + std::string(local));
    }
  }

  // A Value without a type reads as a string; one with a type outside the three of the Print
  // Schema is read but not kept, so its text never passes for a value of another type.
  ValueFrame::Type valueType(const XML_Char** attributes) const {
    // Built in the form in which expat delivers xsi:type, so it matches whatever prefix the text
    // uses for that namespace.
    static const std::string expanded = std::string(kXmlSchemaInstanceNamespace) + kNamespaceSeparator + "type";
    const XML_Char* text = attribute(attributes, expanded);
    if (!text) return ValueFrame::Type::String;
    // The type is itself a prefixed name, such as "xsd:integer", so it is compared by namespace
    // and local name and not by its spelling.
    const QualifiedName type = resolve(text);
    if (type.namespace_uri != kXmlSchemaNamespace) return ValueFrame::Type::Unrecognised;
    if (type.local_name == "string") return ValueFrame::Type::String;
    if (type.local_name == "integer") return ValueFrame::Type::Integer;
    if (type.local_name == "QName") return ValueFrame::Type::QName;
    return ValueFrame::Type::Unrecognised;
  }

  void end(const XML_Char* element) {
    const ExpandedName name = splitExpandedName(element);
    if (name.namespace_uri != kPrintSchemaFrameworkNamespace || stack_.empty()) return;
    // The frame is moved out and popped first, so that the back of the stack is the parent.
    // attach() must not push to stack_, since that could invalidate the parent pointer.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    Frame* parent = stack_.empty() ? nullptr : &stack_.back();
    std::visit([&](auto& node) { attach(std::move(node), parent); }, frame);
  }

  template <class Node>
  static Node* as(Frame* frame) {
    return frame ? std::get_if<Node>(frame) : nullptr;
  }

  void attach(RootFrame&&, Frame*) {}

  void attach(ParameterDef&& definition, Frame* parent) {
    if (!as<RootFrame>(parent)) return fail("ParameterDef cannot be here");
    document_.parameter_defs.push_back(std::move(definition));
  }

  void attach(ParameterInitFrame&& init, Frame* parent) {
    if (!as<RootFrame>(parent)) return fail("ParameterInit cannot be here");
    // A Value of unrecognised type leaves this empty as well, so an initialiser holding only such
    // a value fails here.
    if (!init.value) return fail("ParameterInit value not found");
    document_.parameter_inits.push_back(ParameterInit{std::move(init.name), std::move(*init.value)});
  }

  void attach(Feature&& feature, Frame* parent) {
    if (as<RootFrame>(parent)) return document_.features.push_back(std::move(feature));
    if (Feature* outer = as<Feature>(parent)) return outer->features.push_back(std::move(feature));
    fail("Feature cannot be here");
  }

  void attach(Option&& option, Frame* parent) {
    if (Feature* feature = as<Feature>(parent)) return feature->options.push_back(std::move(option));
    fail("Option cannot be here");
  }

  void attach(ScoredProperty&& scored, Frame* parent) {
    if (Option* option = as<Option>(parent)) return option->scored_properties.push_back(std::move(scored));
    if (ScoredProperty* outer = as<ScoredProperty>(parent)) return outer->scored_properties.push_back(std::move(scored));
    fail("ScoredProperty cannot be here");
  }

  void attach(Property&& property, Frame* parent) {
    // Six kinds of parent take properties; inside a ParameterInit, ParameterRef or Value the list
    // stays null and the read fails.
    std::vector<Property>* list = nullptr;
    if (as<RootFrame>(parent)) list = &document_.properties;
    else if (Feature* feature = as<Feature>(parent)) list = &feature->properties;
    else if (Option* option = as<Option>(parent)) list = &option->properties;
    else if (ScoredProperty* scored = as<ScoredProperty>(parent)) list = &scored->properties;
    else if (Property* outer = as<Property>(parent)) list = &outer->properties;
    else if (ParameterDef* definition = as<ParameterDef>(parent)) list = &definition->properties;
    if (!list) return fail("Property cannot be here");
    list->push_back(std::move(property));
  }

  void attach(ParameterRefFrame&& ref, Frame* parent) {
    ScoredProperty* scored = as<ScoredProperty>(parent);
    if (!scored) return fail("ParameterRef cannot be here");
    if (!ref.name) return;  // refers to nothing: nothing to record
    // A reference and a direct value exclude each other: whichever ends last stands and clears the
    // other, as the value branch below does in reverse.
    scored->parameter_ref = std::move(ref.name);
    scored->value.reset();
  }

  void attach(ValueFrame&& frame, Frame* parent) {
    std::optional<TypedValue> value;
    switch (frame.type) {
      case ValueFrame::Type::String:
        // String text is kept exactly, surrounding spaces included, while integers and qualified
        // names are trimmed.
        value = std::move(frame.text);
        break;
      case ValueFrame::Type::Integer: {
        std::optional<std::int32_t> number = parseInt32(frame.text);
        if (!number) return fail("Invalid integer");
        value = *number;
        break;
      }
      case ValueFrame::Type::QName:
        // The element's scope is still open here, so prefixes declared on it or its ancestors can
        // be resolved.
        value = resolve(trimXmlSpace(frame.text));
        break;
      case ValueFrame::Type::Unrecognised:
        break;
    }
    // Several values under one node: the last one stands.
    if (ScoredProperty* scored = as<ScoredProperty>(parent)) {
      // An unrecognised value changes nothing: an earlier value or reference of this property
      // stays.
      if (!value) return;
      scored->value = std::move(value);
      scored->parameter_ref.reset();
    } else if (Property* property = as<Property>(parent)) {
      if (value) property->value = std::move(value);
    } else if (ParameterInitFrame* init = as<ParameterInitFrame>(parent)) {
      if (value) init->value = std::move(value);
    } else {
      fail("Value cannot be here");
    }
  }

  void text(const XML_Char* data, int length) {
    if (stack_.empty()) return;
    // Expat may split one run of text over several calls, so pieces are appended. Text between
    // elements, such as indentation, finds no open Value on top and is dropped.
    if (ValueFrame* value = std::get_if<ValueFrame>(&stack_.back())) value->text.append(data, static_cast<std::size_t>(length));
  }

  static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char** attributes) {
    static_cast<Reader*>(self)->start(name, attributes);
  }
  static void XMLCALL onEnd(void* self, const XML_Char* name) { static_cast<Reader*>(self)->end(name); }
  static void XMLCALL onText(void* self, const XML_Char* data, int length) { static_cast<Reader*>(self)->text(data, length); }
  static void XMLCALL onNamespaceStart(void* self, const XML_Char* prefix, const XML_Char* uri) {
    if (!prefix) return;  // the default namespace never applies to names inside text
    auto* reader = static_cast<Reader*>(self);
    // A prefix can be bound to no namespace; storing an empty entry hides the outer binding and
    // keeps each end call paired with one push.
    std::optional<std::string> bound;
    if (uri && *uri) bound = uri;
    reader->prefixes_[prefix].push_back(std::move(bound));
  }
  static void XMLCALL onNamespaceEnd(void* self, const XML_Char* prefix) {
    if (!prefix) return;
    auto* reader = static_cast<Reader*>(self);
    auto scope = reader->prefixes_.find(prefix);
    if (scope != reader->prefixes_.end() && !scope->second.empty()) scope->second.pop_back();
  }

  XML_Parser parser_;
  PrintSchemaDocument document_;
  std::vector<Frame> stack_;
  // Prefix to the namespaces bound to it, innermost declaration last.
  std::map<std::string, std::vector<std::optional<std::string>>, std::less<>> prefixes_;
  std::optional<PrintSchemaReadError> error_;
  bool root_seen_ = false;
  bool any_element_ = false;
};

}  // namespace

PrintSchemaReadResult readPrintSchema(std::string_view xml) {
  Reader reader;
  return reader.read(xml);
}

}  // namespace quireline
