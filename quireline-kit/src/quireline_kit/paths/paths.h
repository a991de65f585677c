// The document paths of the table in document_path.cpp, one file each.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>

#include "quireline_kit/document_path.h"

namespace quireline::paths {

// The one instance of a path: paths keep no state, the table refers to them for ever.
template <class Path>
const DocumentPath& onlyInstance() {
  static const Path path;
  return path;
}

const DocumentPath& pdf();
const DocumentPath& image();
const DocumentPath& xps();
const DocumentPath& office();
const DocumentPath& webPage();

// The PDF path's work on a PDF file, for the paths that end in one: laid out on the pool, then
// submitted at the spooler. Failures read "PDF printing failed: ...".
boost::asio::awaitable<std::optional<JobFailure>> printPdfFile(PrintWork& work, const std::filesystem::path& pdf);

}  // namespace quireline::paths
