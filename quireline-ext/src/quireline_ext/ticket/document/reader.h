// Reads a PrintCapabilities or PrintTicket document into the Print Schema model.
//
// One pass with namespace processing. Only elements of the framework namespace count; elements
// of any other namespace (a driver's private extensions) are passed over as if their tags were
// not there, so what they contain is read as content of the enclosing element. Every failure
// ends the read: no partial document comes back.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quireline_ext/ticket/document/print_schema_document.h"
#include "quireline_ext/utils/result.h"

namespace quireline {

// Where in the text a read failed: line and column from 1, byte offset from 0.
struct TextPosition {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::int64_t byte_offset = 0;
};

struct PrintSchemaReadError {
  std::string message;                  // exact text, e.g. "Feature name not found"
  std::optional<TextPosition> position;  // absent where the XML reader does not know it

  // The message with its position, for logs and diagnostics.
  std::string describe() const;
};

class [[nodiscard]] PrintSchemaReadResult {
 public:
  PrintSchemaReadResult(PrintSchemaDocument document) : v_(std::move(document)) {}  // NOLINT
  PrintSchemaReadResult(PrintSchemaReadError error) : v_(std::move(error)) {}       // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const PrintSchemaDocument& document() const& { assert(ok()); return std::get<0>(v_); }
  PrintSchemaDocument document() && { assert(ok()); return std::get<0>(std::move(v_)); }
  const PrintSchemaReadError& error() const { assert(!ok()); return std::get<1>(v_); }

  // As a plain Result whose failure text is the message alone.
  Result<PrintSchemaDocument> toResult() &&;

 private:
  std::variant<PrintSchemaDocument, PrintSchemaReadError> v_;
};

PrintSchemaReadResult readPrintSchema(std::string_view xml);

}  // namespace quireline
