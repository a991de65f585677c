// Small PDF files written by the tests themselves, so no test depends on a file of the machine.
#pragma once

#include <filesystem>

namespace lumaquill::test {

// Writes a valid PDF with `pages` pages of `width` x `height` points, each with a filled
// rectangle in its middle, and returns `path`.
std::filesystem::path write_sample_pdf(const std::filesystem::path& path, int pages = 1,
                                       double width = 595.276, double height = 841.89);

}  // namespace lumaquill::test
