/*
 * Turns a job's options and URL into a render request and runs it into a fresh temporary PDF. The
 * paper is looked up by display name in the printer's capabilities and converted to inches, while
 * orientation is passed as a plain landscape flag. The caller receives ownership of the finished
 * file.
 */
#include "quireline_ext/printing/web_page_printing.h"

#include "quireline_ext/platform/temp_file.h"
#include "quireline_ext/ticket/print_ticket.h"

namespace quireline {
namespace {

constexpr double kMicrometresPerInch = 25'400.0;

bool names_landscape(std::string_view orientation) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = orientation.find_first_not_of(kSpace);
  // Without this, text that is empty or all whitespace would pass npos to substr, which throws.
  if (first == std::string_view::npos) return false;
  // For " Landscape " the first letter is at 1 and the last at 9, so 9 characters remain.
  orientation = orientation.substr(first, orientation.find_last_not_of(kSpace) - first + 1);
  constexpr std::string_view kLandscape = "landscape";
  // Equal lengths also keep the index into kLandscape in range.
  if (orientation.size() != kLandscape.size()) return false;
  for (std::size_t i = 0; i < orientation.size(); ++i) {
    char c = orientation[i];
    // Folds ASCII letters by hand, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kLandscape[i]) return false;
  }
  return true;
}

}  // namespace

WebRenderRequest webRenderRequestFor(const PrintSchemaDocument& capabilities, const PrintOptions& options,
                                     std::string url, std::filesystem::path output) {
  WebRenderRequest request;
  request.url = std::move(url);
  request.output = std::move(output);
  request.landscape = options.orientation && names_landscape(*options.orientation);
  if (options.pageSize) {
    if (const Option* paper = findOptionByDisplayName(findFeature(capabilities, "PageMediaSize"), *options.pageSize)) {
      const PageDimensions size = pageDimensions(*paper, capabilities.parameter_defs);
      // A size the printer leaves unknown would make a page of nothing.
      if (size.width_micrometres > 0 && size.height_micrometres > 0) {
        // A width of 210,000 micrometres gives about 8.27 inches. Both sides are set together or
        // not at all.
        request.page_width_inches = size.width_micrometres / kMicrometresPerInch;
        request.page_height_inches = size.height_micrometres / kMicrometresPerInch;
      }
    }
  }
  return request;
}

Result<OwnedPath> renderWebPageForJob(WebPageRenderer& renderer, const PrintSchemaDocument& capabilities,
                                      const std::string& url, const PrintOptions& options) {
  auto created = TempFile::create(temp_folder(), ".tmp", ".pdf");
  if (!created) return created.prefixed("Failed to create temp file: ");
  // Closes the file but keeps its path, which the renderer is then given to write to.
  auto output = created->close_and_release();
  if (!output) return output.prefixed("Failed to create temp file: ");
  auto rendered = renderer.render(webRenderRequestFor(capabilities, options, url, output->path()));
  if (!rendered) return Err(rendered.error());
  // Hands the file on to the caller; on the error return above, `output` still owns it and deletes
  // it.
  return std::move(*output);
}

}  // namespace quireline
