// The Print Schema documents under tests/fixtures/print_schema/, and a reader that fails the
// test on a document it cannot read.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "harness/files.h"
#include "quireline_ext/ticket/document/reader.h"

namespace lumaquill::test {

inline std::string print_schema_fixture(const std::string& name) {
  return read_file(std::string(LUMAQUILL_SOURCE_DIR) + "/tests/fixtures/print_schema/" + name);
}

inline quireline::PrintSchemaDocument read_print_schema_ok(std::string_view xml) {
  quireline::PrintSchemaReadResult result = quireline::readPrintSchema(xml);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().describe()) << "\n" << xml;
  if (!result.ok()) return {};
  return std::move(result).document();
}

}  // namespace lumaquill::test
