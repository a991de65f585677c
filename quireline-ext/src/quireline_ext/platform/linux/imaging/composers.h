// The module's composers, as image_composer.h and pdf_composer.h describe them.
#pragma once

#include <filesystem>

#include "quireline_ext/platform/image_composer.h"
#include "quireline_ext/platform/test_page.h"

namespace quireline::imaging {

Result<int> composeImageWithVips(const std::filesystem::path& source, const std::filesystem::path& output,
                                 const SheetLayout& sheet, const ImageLayoutRequest& request);
Result<int> composeXpsWithGxps(const std::filesystem::path& source, const std::filesystem::path& output,
                               const SheetLayout& sheet);
// Without the process's rendering slot, which the caller holds.
Result<int> composePdfWithPoppler(const std::filesystem::path& source, const std::filesystem::path& output,
                                  const SheetLayout& sheet);
Result<int> drawTestPageWithCairo(const std::filesystem::path& output, const TestPageContent& content);

}  // namespace quireline::imaging
