// The printer test page: one PDF page of the paper's size with a title, a few lines of text, a
// colour bar and a greyscale bar. Drawn by the imaging module, loaded on first use.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "quireline_ext/utils/result.h"

namespace quireline {

struct TestPageContent {
  double width_pt = 0;   // the page; A4 when 0
  double height_pt = 0;
  std::string title;
  std::vector<std::string> lines;  // printed under the title, one a line
};

// Writes the page to `output`. Blocking. Errors: "Failed to create PDF surface (<why the
// imaging module is missing>)", "Failed to create PDF surface", "Failed to finish PDF surface".
Status drawTestPage(const std::filesystem::path& output, const TestPageContent& content);

}  // namespace quireline
