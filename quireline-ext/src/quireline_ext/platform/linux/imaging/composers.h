// The module's two composers, as image_composer.h describes them.
#pragma once

#include <filesystem>

#include "quireline_ext/platform/image_composer.h"

namespace quireline::imaging {

Result<int> composeImageWithVips(const std::filesystem::path& source, const std::filesystem::path& output,
                                 const SheetLayout& sheet, const ImageLayoutRequest& request);
Result<int> composeXpsWithGxps(const std::filesystem::path& source, const std::filesystem::path& output,
                               const SheetLayout& sheet);

}  // namespace quireline::imaging
